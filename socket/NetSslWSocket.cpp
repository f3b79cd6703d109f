// The TLS layer: pass-through with TLS off; with TLS on, an SSL object on a BIO pair between
// the wire and the clear text, driven by pseudo notifications posted to the socket's window.
#include "socket/NetSslWSocket.h"

#include "socket/NetWinsock.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int SSL_ST_OK = 3;
constexpr int SSL_ERROR_SSL = 1;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_ERROR_ZERO_RETURN = 6;
constexpr int SSL_SENT_SHUTDOWN = 1;
constexpr int SSL_RECEIVED_SHUTDOWN = 2;
constexpr int SSL_CB_LOOP = 0x01;
constexpr int SSL_CB_EXIT = 0x02;
constexpr int SSL_CB_READ = 0x04;
constexpr int SSL_CB_ALERT = 0x4000;
constexpr int SSL_CB_HANDSHAKE_START = 0x10;
constexpr int SSL_CB_HANDSHAKE_DONE = 0x20;
constexpr int BIO_CTRL_FLUSH = 11;
constexpr int BIO_C_SET_SSL = 109;
constexpr int BIO_C_DO_STATE_MACHINE = 101;
constexpr int BIO_NOCLOSE = 0;
constexpr int BIO_C_SHUTDOWN_WR = 142;
constexpr long SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int X509_V_ERR_HOSTNAME_MISMATCH = 62;
// Each fill of the BIO pair's input side costs a posted message and a handler round, so it
// takes several socket reads' worth (measured: one message per 16 KB record held downloads
// at a tenth of the speed of one per 128 KB); the output side holds a few records.
constexpr size_t SSL_PAIR_SIZE = 131072;
constexpr size_t SSL_INPUT_SIZE = 524288;

TCriticalSection& SslObjectLock() { return NetSslObjectLock(); }
TCriticalSection& InfoCallbackLock() {
    static TCriticalSection cs;
    return cs;
}

void InfoCallback(const SSL* ssl, int where, int ret) {
    TLockGuard g(InfoCallbackLock());
    try {
        auto* t = static_cast<TSslCallbackTarget*>(f_SSL_get_ex_data(ssl, 0));
        auto* sock = dynamic_cast<TCustomSslWSocket*>(t);
        if (!sock) throw Exception("ICB> Extended data not assigned fatal error!");
        sock->SslInfoCallback(where, ret);
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
    }
}

bool WantRetry(BIO* b) { return b && BIO_should_retry(b); }

// Marks a handler running inside an OpenSSL call: what it asks (Close, Abort) waits until the
// call has returned, since the library still uses the SSL object afterwards.
struct SslCallbackScope {
    int& Depth;
    explicit SslCallbackScope(int& d) : Depth(d) { ++Depth; }
    ~SslCallbackScope() { --Depth; }
};

}  // namespace

TCustomSslWSocket::TCustomSslWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {
    FSslAcceptableHosts = new TStringList;
    FPeerCertList = new TX509List(this);
    FSslBufList = new TNetBufferHandler(nullptr);
    FSslBufList->SetBufSize(4096);
    // The TLS defaults are set here, once the buffer exists: the base constructor cannot reach
    // this class's reset.
    FSslVersion = "Unknown";
    FSslCipher = "Unknown";
    FPendingWriteLen = -1;
    FSslState = sslNone;
}

TCustomSslWSocket::~TCustomSslWSocket() {
    FInInfoCallback = false;
    if (FSslState == sslHandshakeInit) FSslState = sslNone;
    // The session goes first: freeing it empties the send list. The peer certificates go
    // while the library is still loaded, and the library's load is released before the
    // lists that a reset walks.
    FreeSslSession();
    FreeAndNil(FPeerCertList);
    FinalizeSsl();
    if (FSslBufList) FSslBufList->DeleteAllData();
    FreeAndNil(FSslBufList);
    FreeAndNil(FSslAcceptableHosts);
}

bool TCustomSslWSocket::SslActive() const { return FSslEnable && FSocksState == socksData; }

void TCustomSslWSocket::Notification(TComponent* c, TOperation op) {
    TCustomSocksWSocket::Notification(c, op);
    if (op == opRemove && c == FSslContext) FSslContext = nullptr;
}

void TCustomSslWSocket::SetSslContext(TSslContext* v) {
    if (FSslContext == v) return;
    if (FSslContext) FSslContext->RemoveFreeNotification(this);
    FSslContext = v;
    if (v) v->FreeNotification(this);
}

void TCustomSslWSocket::SetSslAcceptableHosts(TStrings* v) {
    if (v == FSslAcceptableHosts) return;
    FSslAcceptableHosts->Clear();
    if (v)
        for (int i = 0; i < v->Count(); ++i) FSslAcceptableHosts->Add(v->Get(i));
}

void TCustomSslWSocket::SetAcceptableHostsList(const AnsiString& s) {
    FSslAcceptableHosts->Clear();
    AnsiString rest = s;
    size_t p;
    while ((p = rest.find(';')) != AnsiString::npos) {
        AnsiString item = Trim(rest.substr(0, p));
        if (!item.empty()) FSslAcceptableHosts->Add(item);
        rest.erase(0, p + 1);
    }
    rest = Trim(rest);
    if (!rest.empty()) FSslAcceptableHosts->Add(rest);
}

void TCustomSslWSocket::SslTrace(TLogOption o, const AnsiString& s) {
    if (CheckLogOptions(o)) DebugLog(o, ObjHex() + " " + s);
}

void TCustomSslWSocket::InitializeSsl() {
    if (FSslInitialized) return;
    LoadSsl();
    FSslInitialized = true;
}

void TCustomSslWSocket::FinalizeSsl() {
    if (!FSslInitialized) return;
    FreeSslSession();
    FSslInitialized = false;
    UnloadSsl();
}

void TCustomSslWSocket::HandleSslError() {
    if (!f_ERR_peek_error) return;
    FLastSslError = f_ERR_peek_error();
    if (FLastSslError == 0) return;
    if (CheckLogOptions(loSslErr))
        DebugLog(loSslErr,
                 ObjHex() + "  " + IntToStr(int64_t(FHSocket)) + " " + OpenSslErrorText(true));
    else
        f_ERR_clear_error();
}

bool TCustomSslWSocket::SslFailed(int R) {
    if (!FSsl || R < 0) return true;
    // 0 is also a zero-length read that found clear text: only the library's own error
    // (an alert, a bad record, an unexpected end) makes it a failure
    return f_SSL_get_error(FSsl, R) == SSL_ERROR_SSL;
}

void TCustomSslWSocket::SslFatalError() {
    HandleSslError();
    FNetworkError = WSAECONNABORTED;
    NetWs::WSASetLastError(WSAECONNABORTED);
    FLastError = WSAECONNABORTED;
    TriggerEvent(sslFdClose, 0);
    SslTrace(loSslErr, " NetworkError #" + IntToStr(FNetworkError));
}

bool TCustomSslWSocket::SslPeerEnded() {
    if (f_SSL_get_shutdown(FSsl) & SSL_RECEIVED_SHUTDOWN) return false;
    if (!FPeerEofGiven) {
        FPeerEofGiven = true;
        f_BIO_ctrl(FNBio, BIO_C_SHUTDOWN_WR, 0, nullptr);
    }
    f_ERR_clear_error();
    char dummy;
    int K = SslCall([&] { return f_BIO_read(FSslBio, &dummy, 0); });
    if (!FSsl) return true;
    if (f_BIO_ctrl_pending(FSslBio) > 0) {
        // the last records held clear text: it is read first, the close comes again after
        TriggerEvents();
        return true;
    }
    if (K == 0 && f_SSL_get_error(FSsl, 0) == SSL_ERROR_ZERO_RETURN) return false;
    // Without the peer's close_notify the stream may have been cut anywhere (the library
    // reports "unexpected eof while reading"): what arrived cannot be taken as complete.
    HandleSslError();
    SslTrace(loSslErr, "TLS stream ended without close_notify");
    FNetworkError = WSAECONNABORTED;
    return false;
}

bool TCustomSslWSocket::DeferEnd(TSslEnd End, int Arg) {
    if (!InsideSslCall() && !(End == sslEndReset && FInHandshakeReport > 0)) return false;
    if (End >= FEndRequested) {
        FEndRequested = End;
        FEndArg = Arg;
    }
    return true;
}

void TCustomSslWSocket::SslCallEnded() {
    if (InsideSslCall()) return;
    if (FReadAfterSslCall) {
        FReadAfterSslCall = false;
        if (FSsl) TriggerEvent(sslFdRead, 0);
    }
    TSslEnd how = FEndRequested;
    if (how == sslEndReset && FInHandshakeReport > 0)
        how = sslEndNone;  // the report's handler is still running: its end runs the reset
    else
        FEndRequested = sslEndNone;
    if (how == sslEndAbort) {
        InternalAbort(static_cast<Word>(FEndArg));
    } else if (how == sslEndReset) {
        EndResetSession();
    } else if (how != sslEndNone && FSsl && f_SSL_state(FSsl) != SSL_ST_OK) {
        // a close or shutdown during a handshake ends it as a failed one, at once
        f_ERR_clear_error();
        FNetworkError = WSAECONNABORTED;
        FLastError = WSAECONNABORTED;
        TriggerEvent(sslFdClose, 0);
    } else if (how == sslEndClose && FSsl && FShutdownState == 0) {
        // As a Close outside the handler: the clear text already decrypted, in the caller's
        // buffer or still in the library, goes to the reader first, the close follows it.
        if (!FCloseCalled) {
            FCloseCalled = true;
            FSslBiShutdown = false;
            SslTrace(loSslInfo, "*CloseCalled");
        }
        TriggerEvents();
    } else if (how == sslEndClose) {
        Close();
    } else if (how == sslEndShutdown) {
        // the clear text of the call that ran the handler is the caller's; nothing is read after
        Shutdown(FEndArg);
    }
    NetSslRaiseCallbackException();
}

void TCustomSslWSocket::ResetSSL() {
    if (DeferEnd(sslEndReset, 0)) {
        if (FSsl) SslTrace(loSslInfo, "ResetSslSession deferred");
        return;
    }
    FreeSslSession();
}

void TCustomSslWSocket::EndResetSession() {
    // What the handshake under way, or one ended inside the call but not yet reported, is.
    bool report = FSsl && FHSocket != INVALID_SOCKET && FInHandshakeReport == 0 &&
                  (FSslState == sslHandshakeStarted || FHandshakeDone || FInRenegotiation);
    FreeSslSession();
    if (FSsl) return;
    if (report) TriggerSslHandshakeDone(1);
    if (FState != wsClosed) TCustomWSocket::InternalClose(false, WSAECONNABORTED);
}

void TCustomSslWSocket::FreeSslSession() {
    if (FInInfoCallback || InsideSslCall() || FSslState == sslHandshakeInit) return;
    if (FSsl) SslTrace(loSslInfo, "ResetSslSession");
    DeleteBufferedSslData();
    FSslVersion = "Unknown";
    FSslCipher = "Unknown";
    FSslSecretBits = FSslTotalBits = FSslVersionNumber = 0;
    FInHandshake = FHandshakeDone = false;
    FPendingWriteLen = -1;
    FInRenegotiation = false;
    FNetworkError = 0;
    FSslState = sslNone;
    FHandshakeCount = 0;
    FSecureRenegotiationSupported = false;
    FPeerEnded = FPeerEofGiven = false;
    FEndRequested = sslEndNone;
    if (FSsl) f_SSL_set_shutdown(FSsl, SSL_SENT_SHUTDOWN);
    if (FSslBio) f_BIO_free(FSslBio);
    if (FNBio) f_BIO_free(FNBio);
    FSslBio = FNBio = nullptr;
    // the SSL object owns the internal end of the pair
    if (FSsl)
        f_SSL_free(FSsl);
    else if (FIBio)
        f_BIO_free(FIBio);
    FIBio = nullptr;
    FSsl = nullptr;
}

void TCustomSslWSocket::DeleteBufferedSslData() {
    if (!FSslBufList) return;
    FSslBufList->Lock();
    FSslBufList->DeleteAllData();
    FSslBufList->UnLock();
}

void TCustomSslWSocket::ResetSslDelayed() { _PostMessage(GetHandle(), FMsgResetSsl, 0, 0); }

void TCustomSslWSocket::SslBiShutDownAsync() { _PostMessage(GetHandle(), FMsgSslBiShutdown, 0, 0); }

int TCustomSslWSocket::MsgHandlersCount() { return 5 + TCustomSocksWSocket::MsgHandlersCount(); }

void TCustomSslWSocket::AllocateMsgHandlers() {
    TCustomSocksWSocket::AllocateMsgHandlers();
    FMsgTriggerDataSent = FWndHandler->AllocateMsgHandler(this);
    FMsgSslAsyncSelect = FWndHandler->AllocateMsgHandler(this);
    FMsgResetSsl = FWndHandler->AllocateMsgHandler(this);
    FMsgSslBiShutdown = FWndHandler->AllocateMsgHandler(this);
    FMsgTriggerSslShutdownComplete = FWndHandler->AllocateMsgHandler(this);
}

void TCustomSslWSocket::FreeMsgHandlers() {
    if (FWndHandler) {
        FWndHandler->UnregisterMessage(FMsgTriggerDataSent);
        FWndHandler->UnregisterMessage(FMsgSslAsyncSelect);
        FWndHandler->UnregisterMessage(FMsgResetSsl);
        FWndHandler->UnregisterMessage(FMsgSslBiShutdown);
        FWndHandler->UnregisterMessage(FMsgTriggerSslShutdownComplete);
    }
    TCustomSocksWSocket::FreeMsgHandlers();
}

void TCustomSslWSocket::WndProc(TMessage& MsgRec) {
    UINT m = MsgRec.Msg;
    bool own =
        m != 0 && (m == FMsgTriggerDataSent || m == FMsgSslAsyncSelect || m == FMsgResetSsl ||
                   m == FMsgSslBiShutdown || m == FMsgTriggerSslShutdownComplete);
    if (!own) {
        TCustomSocksWSocket::WndProc(MsgRec);
        return;
    }
    NetGuardedCall(this, [&] {
        if (m == FMsgSslAsyncSelect)
            WMSslASyncSelect(MsgRec);
        else if (m == FMsgTriggerDataSent)
            TriggerDataSent(0);
        else if (m == FMsgResetSsl)
            ResetSSL();
        else if (m == FMsgSslBiShutdown)
            WMSslBiShutDown();
        else if (m == FMsgTriggerSslShutdownComplete)
            TriggerSslShutDownComplete(static_cast<int>(MsgRec.LParam));
        NetSslRaiseCallbackException();
    });
}

void TCustomSslWSocket::ThreadAttach() {
    TCustomSocksWSocket::ThreadAttach();
    for (TSslEvent e : {sslFdRead, sslFdWrite, sslFdClose}) {
        if (FPendingSslEvents.Contains(e)) {
            FPendingSslEvents.Exclude(e);
            TriggerEvent(e, 0);
        }
    }
}

void TCustomSslWSocket::AssignDefaultValue() {
    // The closed connection's pseudo notifications still queued go with it (the next one may
    // be given the same handle value).
    DropQueuedMessages(FMsgSslAsyncSelect);
    FPendingSslEvents = TSslPendingEvents();
    FReadAfterSslCall = false;
    ResetSSL();
    TCustomSocksWSocket::AssignDefaultValue();
}

// ---- pseudo notifications ---------------------------------------------------------------------

bool TCustomSslWSocket::TriggerEvent(TSslEvent Event, Word ErrCode) {
    if (!FSslEnable || FPaused || FPendingSslEvents.Contains(Event)) return false;
    static const Word bits[] = {FD_READ, FD_WRITE, FD_CLOSE};
    bool ok = _PostMessage(GetHandle(), FMsgSslAsyncSelect, static_cast<WPARAM>(FHSocket),
                           static_cast<LPARAM>(MakeLong(bits[Event], ErrCode))) != 0;
    if (ok) FPendingSslEvents.Include(Event);
    return ok;
}

void TCustomSslWSocket::WMSslASyncSelect(TMessage& Msg) {
    if (static_cast<TSocket>(Msg.WParam) != FHSocket) return;
    TSelectMsg m;
    m.Events = LoWord(static_cast<LongWord>(Msg.LParam));
    m.Error = HiWord(static_cast<LongWord>(Msg.LParam));
    if (m.Events & FD_READ) {
        FPendingSslEvents.Exclude(sslFdRead);
        // no real FD_READ while a pseudo one is handled
        TSocket h = FHSocket;
        bool masked =
            !FPaused && (FSelectMask & FD_READ) &&
            NetWs::WSAAsyncSelect(h, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask & ~FD_READ) == 0;
        Do_FD_READ(m);
        if (masked && FHSocket == h && !FPaused)
            NetWs::WSAAsyncSelect(h, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask);
    } else if (m.Events & FD_WRITE) {
        FPendingSslEvents.Exclude(sslFdWrite);
        Do_FD_WRITE(m);
    } else if (m.Events & FD_CLOSE) {
        FPendingSslEvents.Exclude(sslFdClose);
        Do_FD_CLOSE(m);
    }
}

void TCustomSslWSocket::TriggerEvents() {
    if (!FSsl || !FSslEnable) return;
    int S = f_SSL_state(FSsl);
    if (FHandshakeDone) {
        FHandshakeDone = false;
        TriggerSslHandshakeDone(0);
        FInRenegotiation = false;
        if (!FSsl) return;
        S = f_SSL_state(FSsl);
    }
    if (f_BIO_ctrl_pending(FNBio) < 1) {
        if (!FAllSent && S == SSL_ST_OK && f_BIO_ctrl_get_write_guarantee(FSslBio) > 0 &&
            FMayFD_Write) {
            if (TriggerEvent(sslFdWrite, 0)) FMayFD_Write = false;
        } else if (!FSslAllSent && S == SSL_ST_OK && FMaySslTryToSend) {
            FMaySslTryToSend = false;
            TryToSend();
            if (!FSsl) return;
        } else if (FAllSent && FSslAllSent && FSendPending && S == SSL_ST_OK) {
            FSendPending = false;
            TriggerDataSent(0);
            if (!FSsl) return;
        }
    } else if (FMayFD_Write) {
        if (TriggerEvent(sslFdWrite, 0)) FMayFD_Write = false;
    }
    if (S == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) > 0) {
        if (FMayDoRecv && TriggerEvent(sslFdRead, 0)) FMayDoRecv = false;
    } else if (f_BIO_ctrl_get_write_guarantee(FNBio) > 0 && FMayFD_Read) {
        if (TriggerEvent(sslFdRead, 0)) FMayFD_Read = false;
    }
    if (((FCloseCalled && FShutdownState == 0) || (FShutdownState == 2 && !FSslBiShutdown)) &&
        S == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) == 0)
        TriggerEvent(sslFdClose, 0);
}

// ---- handshake --------------------------------------------------------------------------------

void TCustomSslWSocket::TriggerSessionConnected(Word ErrCode) {
    TCustomSocksWSocket::TriggerSessionConnected(ErrCode);
    if (FSslEnable && ErrCode == 0 && !FSsl && FHSocket != INVALID_SOCKET &&
        FSocksState == socksData)
        StartHandshakeGuarded();
}

void TCustomSslWSocket::StartHandshakeGuarded() {
    try {
        if (FSslMode == sslModeClient)
            StartSslHandshake();
        else if (FSslMode == sslModeServer)
            AcceptSslHandshake();
        else
            throw Exception("Invalid SslMode");
    } catch (Exception& E) {
        FSslEnable = false;
        ResetSSL();
        TCustomWSocket::InternalClose(false, WSAECONNABORTED);
        HandleBackGroundException(E);
    }
}

void TCustomSslWSocket::StartSslHandshake() {
    SslTrace(loSslInfo, "StartSslHandshake " + IntToStr(int64_t(FHSocket)));
    if (!FSslEnable) return;
    try {
        if (!FSslContext) throw ESslContextException("SSL requires a context object");
        if (FSsl) {
            // inside a TLS handler the session ends once the call returns: no new one on it
            ResetSSL();
            if (FSsl) return;
        }
        FSslState = sslHandshakeInit;
        FSslMode = sslModeClient;
        if (!FSslContext->IsCtxInitialized()) FSslContext->InitContext();
        InitSSLConnection(true, FSslContext->GetSslCtx());
    } catch (Exception& E) {
        FSslState = sslNone;
        SslTrace(loSslErr, "Fatal error SSL handshake " + IntToStr(int64_t(FHSocket)) + " " +
                               E.ClassName() + " " + E.Message());
        throw;
    }
}

void TCustomSslWSocket::AcceptSslHandshake() {
    SslTrace(loSslInfo, "AcceptSslHandshake " + IntToStr(int64_t(FHSocket)));
    if (!FSslEnable) return;
    try {
        if (!FSslContext) throw ESslContextException("SSL requires a context object");
        if (FSsl) {
            // inside a TLS handler the session ends once the call returns: no new one on it
            ResetSSL();
            if (FSsl) return;
        }
        FSslState = sslHandshakeInit;
        FSslMode = sslModeServer;
        if (!FSslContext->IsCtxInitialized()) FSslContext->InitContext();
        InitSSLConnection(false, FSslContext->GetSslCtx());
    } catch (Exception& E) {
        FSslState = sslNone;
        SslTrace(loSslErr, "Fatal error SSL handshake " + IntToStr(int64_t(FHSocket)) + " " +
                               E.ClassName() + " " + E.Message());
        throw;
    }
}

void TCustomSslWSocket::InitSSLConnection(bool ClientMode, SSL_CTX* Ctx) {
    if (!FSslEnable) return;
    SslTrace(loSslInfo, "InitSSLConnection");
    FPeerCertList->Clear();
    FPeerCertList->ItemFactory = X509Class;
    FShutdownHow = 1;
    FShutdownState = 0;
    FNetworkError = 0;
    FLastSslError = 0;
    FSslBiShutdown = false;
    FCloseCalled = false;
    // Pseudo notifications still queued are an earlier connection's (same handle value).
    DropQueuedMessages(FMsgSslAsyncSelect);
    FPendingSslEvents = TSslPendingEvents();
    FMayFD_Read = FMayFD_Write = FMayDoRecv = FMaySslTryToSend = true;
    FSslAllSent = true;
    FPeerEnded = FPeerEofGiven = false;
    FEndRequested = sslEndNone;
    FPeerNameOk = false;
    FVerdictTrust.clear();
    InitializeSsl();
    try {
        // the handlers asked here (the session's, the first handshake step's) are all one call
        SslCall([&] { StartSslObject(ClientMode, Ctx); });
    } catch (...) {
        FSslState = sslHandshakeFailed;
        ResetSSL();
        FSslState = sslHandshakeFailed;
        throw;
    }
}

void TCustomSslWSocket::StartSslObject(bool ClientMode, SSL_CTX* Ctx) {
    TLockGuard g(SslObjectLock());
    FSsl = f_SSL_new(Ctx);
    if (!FSsl) RaiseLastOpenSslError<Exception>(true, "Error on creating the Ssl object");
    FSslBio = f_BIO_new(f_BIO_f_ssl());
    f_BIO_new_bio_pair(&FIBio, SSL_PAIR_SIZE, &FNBio, SSL_INPUT_SIZE);
    if (!FSslBio || !FIBio || !FNBio)
        RaiseLastOpenSslError<Exception>(true, "Creating BIOs failed");
    // 3.0's own defaults plus the old "all bug work-arounds, no tickets" in 3.0's bits;
    // never the old raw mask, whose bits mean other things now.
    f_SSL_set_options(FSsl, SSL_OP_ALL_3 | SSL_OP_NO_TICKET_3 | FSslContext->GetSslOptionsMask());
    if (f_SSL_set_ex_data(FSsl, 0, static_cast<TSslCallbackTarget*>(this)) != 1)
        RaiseLastOpenSslError<Exception>(true, "SSL_set_ex_data failed");
    if (ClientMode) {
        if (FSslContext->GetSslCertFile().empty() && OnSslCliCertRequest &&
            !f_SSL_CTX_get_client_cert_cb(Ctx))
            f_SSL_CTX_set_client_cert_cb(Ctx, &NetSslClientCertCallback);
        FVerdictTrust = TrustFingerprint();
        SSL_SESSION* session = nullptr;
        bool freeSession = true;
        if (OnSslCliGetSession) OnSslCliGetSession(this, session, freeSession);
        // whatever the handler returns: a session of another host (or port), or one verified
        // under other trust, would skip the checks this connection must make
        if (session && !SessionMayResume(session)) {
            SslTrace(loSslInfo, "Session made for another connection not offered");
            if (freeSession) f_SSL_SESSION_free(session);
            session = nullptr;
        }
        if (session) {
            if (f_SSL_set_session(FSsl, session) == 1) {
                SslTrace(loSslInfo, "Reuse session [" +
                                        IntToHex(reinterpret_cast<uintptr_t>(session), 8) + "]");
                if (freeSession) f_SSL_SESSION_free(session);
            } else {
                f_SSL_set_session(FSsl, nullptr);
            }
        } else {
            f_SSL_set_session(FSsl, nullptr);
        }
        // The server name goes with the hello (SNI), never an address: a server with
        // several names picks its certificate by it. It goes without a final dot, which
        // names the same host (RFC 6066).
        std::vector<Byte> ip;
        AnsiString sni = FSslServerName;
        if (!sni.empty() && sni.back() == '.') sni.pop_back();
        if (!sni.empty() && !NetSslParseIpAddress(sni, ip))
            f_SSL_ctrl(FSsl, SSL_CTRL_SET_TLSEXT_HOSTNAME, 0, const_cast<char*>(sni.c_str()));
        f_SSL_set_connect_state(FSsl);
    } else {
        if (OnSslSetSessionIDContext) {
            AnsiString id;
            OnSslSetSessionIDContext(this, id);
            if (!id.empty()) {
                id = id.substr(0, 32);
                if (f_SSL_set_session_id_context(FSsl,
                                                 reinterpret_cast<const unsigned char*>(id.data()),
                                                 static_cast<unsigned>(id.size())) == 0)
                    SslTrace(loSslErr, "ssl_set_session_id_context failed");
                else
                    SslTrace(loSslInfo, "SessionIDContext: " + id);
            }
        }
        f_SSL_set_accept_state(FSsl);
    }
    f_SSL_set_bio(FSsl, FIBio, FIBio);
    f_SSL_set_info_callback(FSsl, &InfoCallback);
    f_ERR_clear_error();
    f_BIO_ctrl(FSslBio, BIO_C_SET_SSL, BIO_NOCLOSE, FSsl);
    char dummy;
    int K = f_BIO_read(FSslBio, &dummy, 0);
    // a library that cannot even start (no protocol left to offer) fails the handshake
    // now, instead of leaving it to wait for the time-out
    bool failed = !(K < 0 && WantRetry(FSslBio)) && SslFailed(K);
    if (failed) HandleSslError();
    if (FState == wsConnected) {
        TriggerEvent(sslFdRead, 0);
        TriggerEvent(sslFdWrite, 0);
    }
    FLastError = -1;
    FSslState = sslHandshakeStarted;
    if (failed) {
        FNetworkError = WSAECONNABORTED;
        TriggerEvent(sslFdClose, 0);
    }
}

void TCustomSslWSocket::SslInfoCallback(int Where, int Ret) {
    SslCallbackScope scope(FInSslCallback);
    FInInfoCallback = true;
    if (CheckLogOptions(loSslInfo) || CheckLogOptions(loSslErr)) {
        AnsiString role = (Where & 0x1000)   ? "SSL_connect: "
                          : (Where & 0x2000) ? "SSL_accept: "
                                             : "undefined: ";
        if (Where & SSL_CB_LOOP)
            SslTrace(loSslInfo, "ICB> " + role + f_SSL_state_string_long(FSsl));
        else if (Where & SSL_CB_ALERT)
            SslTrace(loSslInfo, AnsiString("ICB> SSL3 alert ") +
                                    ((Where & SSL_CB_READ) ? "read " : "write ") +
                                    f_SSL_alert_type_string_long(Ret) + " " +
                                    f_SSL_alert_desc_string_long(Ret));
        else if ((Where & SSL_CB_EXIT) && Ret == 0)
            SslTrace(loSslErr, "ICB> " + role + "failed in " + f_SSL_state_string_long(FSsl));
    }
    if (Where & SSL_CB_HANDSHAKE_START) {
        FInHandshake = true;
        ++FHandshakeCount;
        if (FHandshakeCount > 1) FInRenegotiation = true;
        SslTrace(loSslInfo, "ICB> SSL_CB_HANDSHAKE_START");
    }
    if (Where & SSL_CB_HANDSHAKE_DONE) {
        FInHandshake = false;
        FHandshakeDone = true;
        SslTrace(loSslInfo,
                 "ICB> SSL_CB_HANDSHAKE_DONE Error: " + IntToStr(f_SSL_get_verify_result(FSsl)));
    }
    FInInfoCallback = false;
    if (FHSocket == INVALID_SOCKET) ResetSslDelayed();
}

void TCustomSslWSocket::TriggerSslHandshakeDone(Word ErrCode) {
    if (FHSocket == INVALID_SOCKET) ErrCode = 1;
    // A resumed session that was not made for this connection fails it as a certificate of
    // another host would; the link ends after the event.
    bool refused = ErrCode == 0 && FSsl && !ResumedSessionAcceptable();
    if (refused) {
        SslTrace(loSslErr, "Resumed session not made for " + SessionHostPort());
        ErrCode = 1;
        FPeerVerifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    FSslState = (ErrCode == 0 && FSsl) ? sslEstablished : sslHandshakeFailed;
    TX509Base* peer = nullptr;
    bool ownPeer = false;
    if (ErrCode == 0 && FSsl) {
        FSecureRenegotiationSupported = f_SSL_get_secure_renegotiation_support(FSsl) == 1;
        FSslVersion = f_SSL_get_version(FSsl);
        FSslVersionNumber = f_SSL_version(FSsl);
        if (const SSL_CIPHER* c = f_SSL_get_current_cipher(FSsl)) {
            FSslCipher = f_SSL_CIPHER_get_name(c);
            FSslTotalBits = f_SSL_CIPHER_get_bits(c, &FSslSecretBits);
        }
        if (FSslContext && FSslContext->GetSslVerifyPeer() && !f_SSL_session_reused(FSsl)) {
            if (X509* x = f_SSL_get_peer_certificate(FSsl)) {
                peer = FPeerCertList->GetByPX509(x);
                if (!peer) {
                    peer = X509Class(nullptr, x);
                    peer->VerifyResult = static_cast<int>(f_SSL_get_verify_result(FSsl));
                    ownPeer = true;
                }
                f_X509_free(x);
            }
        }
    }
    SslTrace(loSslInfo, Format("SslHandshakeDone(%d) %d. Secure connection with %s, cipher %s, "
                               "%d secret bits (%d total)",
                               ErrCode, int64_t(FHSocket), FSslVersion, FSslCipher, FSslSecretBits,
                               FSslTotalBits));
    if (!peer) {
        peer = X509Class(nullptr, nullptr);
        ownPeer = true;
    }
    bool disconnect = false;
    try {
        SslCallbackScope report(FInHandshakeReport);
        if (OnSslHandshakeDone) OnSslHandshakeDone(this, ErrCode, peer, disconnect);
    } catch (...) {
        if (ownPeer) delete peer;
        throw;
    }
    if (ownPeer) delete peer;
    if (FEndRequested == sslEndReset && !InsideSslCall() && FInHandshakeReport == 0) {
        // the handler dropped the session it was told of: nothing more goes over it
        FEndRequested = sslEndNone;
        EndResetSession();
        return;
    }
    if (refused && FSsl) {
        FNetworkError = WSAECONNABORTED;
        FLastError = WSAECONNABORTED;
        TriggerEvent(sslFdClose, 0);
    } else if (disconnect && ErrCode == 0) {
        Close();
    } else if (ErrCode == 0) {
        TriggerSslCliNewSession();
    }
}

// At the handshake's end only a resumed session is handed on (the handler may keep it for
// the next connection); new ones come through the new-session callback.
void TCustomSslWSocket::TriggerSslCliNewSession() {
    if (FSslMode != sslModeClient || !OnSslCliNewSession || !FSsl || !SslSessionReused()) return;
    SSL_SESSION* session = FSslState == sslEstablished ? f_SSL_get_session(FSsl) : nullptr;
    TLockGuard g(SslObjectLock());
    bool incRef = false;
    OnSslCliNewSession(this, session, SslSessionReused(), incRef);
    if (incRef && session) f_SSL_get1_session(FSsl);
}

void TCustomSslWSocket::TriggerSslVerifyPeer(int& Ok, TX509Base* Cert) {
    SslTrace(loSslInfo, "TriggerSslVerifyPeer");
    if (OnSslVerifyPeer) OnSslVerifyPeer(this, Ok, Cert);
}

void TCustomSslWSocket::TriggerSslShutDownComplete(int ErrCode) {
    SslTrace(loSslInfo, Format("TriggerSslShutDownComplete(%d) %d", ErrCode, int64_t(FHSocket)));
    if (OnSslShutDownComplete) OnSslShutDownComplete(this, FSslBiShutdown, ErrCode);
}

int TCustomSslWSocket::SslVerifyCallback(int Ok, X509_STORE_CTX* StoreCtx) {
    SslCallbackScope scope(FInSslCallback);
    Pause();
    struct Resumer {
        TCustomSslWSocket* s;
        ~Resumer() { s->Resume(); }
    } resume{this};
    X509* cert = f_X509_STORE_CTX_get_current_cert(StoreCtx);
    int err = f_X509_STORE_CTX_get_error(StoreCtx);
    TX509Base* x = FPeerCertList->GetByPX509(cert);
    if (x) {
        x->VerifyResult = err;
    } else {
        x = FPeerCertList->Add(cert);
        x->VerifyResult = err;
        x->FirstVerifyResult = err;
    }
    x->VerifyDepth = f_X509_STORE_CTX_get_error_depth(StoreCtx);
    // A chain that verifies proves nothing about a certificate issued to another name: the
    // server's own certificate must name the host asked for.
    if (x->VerifyDepth == 0 && FSslMode == sslModeClient) FPeerNameOk = HostAcceptable(x);
    if (Ok && x->VerifyDepth == 0 && FSslMode == sslModeClient && !FPeerNameOk) {
        Ok = 0;
        err = X509_V_ERR_HOSTNAME_MISMATCH;
        f_X509_STORE_CTX_set_error(StoreCtx, err);
        x->VerifyResult = err;
    }
    FPeerCertList->LastVerifyResult = err;
    FPeerVerifyResult = err;
    SslTrace(loSslInfo, "VCB> VerifyPeer: Subject = " + x->SubjectOneLine());
    SslTrace(loSslInfo, "VCB> VerifyPeer: Error   = " + x->VerifyErrorMsg());
    TriggerSslVerifyPeer(Ok, x);
    if (FEndRequested != sslEndNone)
        Ok = 0;  // the handler ended the socket: the handshake stops here
    if (Ok) FPeerVerifyResult = 0;
    return Ok;
}

bool TCustomSslWSocket::HostAcceptable(TX509Base* Cert) {
    if (FSslServerName.empty() || Cert->PostConnectionCheck(FSslServerName)) return true;
    for (int i = 0; i < FSslAcceptableHosts->Count(); ++i)
        if (SameText(FSslAcceptableHosts->Get(i), FSslServerName)) return true;
    SslTrace(loSslErr, "VCB> Certificate does not name " + FSslServerName);
    return false;
}

AnsiString TCustomSslWSocket::SessionHostPort() const {
    AnsiString host = LowerCase(FSslServerName.empty() ? FAddrStr : FSslServerName);
    return host + ":" + Trim(FSslServerPort.empty() ? FPortStr : FSslServerPort);
}

AnsiString TCustomSslWSocket::TrustFingerprint() const {
    AnsiString f = FSslContext ? FSslContext->TrustFingerprint() : AnsiString("-");
    // the names are compared ignoring case, and their order means nothing
    std::vector<AnsiString> hosts;
    for (int i = 0; i < FSslAcceptableHosts->Count(); ++i)
        hosts.push_back(LowerCase(FSslAcceptableHosts->Get(i)));
    std::sort(hosts.begin(), hosts.end());
    for (const AnsiString& h : hosts) f += "|" + IntToStr(h.size()) + ":" + h;
    return f;
}

bool TCustomSslWSocket::VerdictStillHolds() {
    // A context not built yet has no store to compare: it is built now, as the next
    // handshake would build it; one that cannot be built holds no verdict.
    if (FSslContext && !FSslContext->IsCtxInitialized()) {
        try {
            FSslContext->InitContext();
        } catch (const std::exception&) {
            return false;
        }
    }
    return !FVerdictTrust.empty() && FVerdictTrust == TrustFingerprint();
}

bool TCustomSslWSocket::SessionMayResume(const SSL_SESSION* Session) const {
    const TSslSessionTag* tag = NetSslSessionTag(Session);
    if (!tag || tag->HostPort != SessionHostPort() || tag->Trust != TrustFingerprint())
        return false;
    return tag->Verified || !FSslContext || !FSslContext->GetSslVerifyPeer();
}

void TCustomSslWSocket::TagSession(SSL_SESSION* Session) {
    TSslSessionTag tag;
    tag.HostPort = SessionHostPort();
    tag.Trust = FVerdictTrust;
    tag.Verified = FSslContext && FSslContext->GetSslVerifyPeer() && FPeerNameOk &&
                   f_SSL_get_verify_result(FSsl) == 0;
    NetSslSetSessionTag(Session, tag);
}

bool TCustomSslWSocket::ResumedSessionAcceptable() {
    if (FSslMode != sslModeClient || f_SSL_session_reused(FSsl) != 1) return true;
    SSL_SESSION* session = f_SSL_get_session(FSsl);
    if (!session || !SessionMayResume(session)) return false;
    if (!FSslContext || !FSslContext->GetSslVerifyPeer()) return true;
    // the library skips the verification on a resumed handshake: its verdict is the session's,
    // and the session's certificate must still name the host
    if (f_SSL_get_verify_result(FSsl) != 0) return false;
    X509* x = f_SSL_get_peer_certificate(FSsl);
    if (!x) return false;
    TX509Base* cert = X509Class(nullptr, x);
    f_X509_free(x);
    bool ok = HostAcceptable(cert);
    delete cert;
    FPeerNameOk = ok;
    return ok;
}

int TCustomSslWSocket::SslNewSessionCallback(SSL_SESSION* Session) {
    SslCallbackScope scope(FInSslCallback);
    // A client's sessions arrive here when the library has them: in TLS 1.3 the tickets come
    // after the handshake, so the session of the handshake's end would not resume.
    if (FSslMode == sslModeClient) {
        // A session made on a resumed connection copies the tag of the one resumed (which was
        // made for this host); any other gets this connection's.
        if (f_SSL_session_reused(FSsl) != 1 || !NetSslSessionTag(Session)) TagSession(Session);
        if (!OnSslCliNewSession) return 0;
        TLockGuard g(SslObjectLock());
        bool incRef = false;
        OnSslCliNewSession(this, Session, f_SSL_session_reused(FSsl) == 1, incRef);
        return incRef ? 1 : 0;  // 1: the handler keeps the reference the library took for it
    }
    unsigned int len = 0;
    const unsigned char* id = f_SSL_SESSION_get_id(Session, &len);
    bool add = false;
    if (OnSslSvrNewSession) OnSslSvrNewSession(this, Session, id, static_cast<int>(len), add);
    return add ? 1 : 0;
}

SSL_SESSION* TCustomSslWSocket::SslGetSessionCallback(const unsigned char* Id, int IdLen,
                                                      int* Copy) {
    SslCallbackScope scope(FInSslCallback);
    SSL_SESSION* s = nullptr;
    bool inc = *Copy != 0;
    if (OnSslSvrGetSession) OnSslSvrGetSession(this, s, Id, IdLen, inc);
    *Copy = inc ? 1 : 0;
    return s;
}

int TCustomSslWSocket::SslClientCertCallback(X509** X509Out, EVP_PKEY** PKeyOut) {
    SslCallbackScope scope(FInSslCallback);
    Pause();
    int r = 0;
    try {
        if (OnSslCliCertRequest) {
            TX509Base* cert = nullptr;
            OnSslCliCertRequest(this, cert);
            // The handler ended the socket: the handshake is suspended here (-1), since with
            // the server's whole flight at hand the library would otherwise complete it in
            // this same call.
            if (FEndRequested != sslEndNone) {
                Resume();
                return -1;
            }
            if (cert && cert->GetX509() && cert->GetPrivateKey()) {
                *X509Out = f_X509_dup(cert->GetX509());
                TLockGuard g(SslObjectLock());
                f_EVP_PKEY_up_ref(cert->GetPrivateKey());
                *PKeyOut = cert->GetPrivateKey();
                r = 1;
            }
        }
    } catch (...) {
        r = 0;
    }
    Resume();
    return r;
}

bool TCustomSslWSocket::SslRenegotiatePending() {
    return SslActive() && FSsl && f_SSL_renegotiate_pending(FSsl) == 1;
}

bool TCustomSslWSocket::SslSessionReused() {
    return SslActive() && FSsl && f_SSL_session_reused(FSsl) == 1;
}

bool TCustomSslWSocket::SslStartRenegotiation() {
    if (!FSslEnable || !FSsl) return false;
    int S = f_SSL_state(FSsl), V = f_SSL_version(FSsl), P = f_SSL_renegotiate_pending(FSsl);
    // TLS 1.3 has no renegotiation
    if (S != SSL_ST_OK || V < 0x300 || V >= 0x304 || P != 0) {
        SslTrace(loSslErr, Format("! Cannot start re-negotiation  State %d Version (0x%x) "
                                  "RenegotiatePending %d HSocket %d",
                                  S, V, P, int64_t(FHSocket)));
        return false;
    }
    if (f_SSL_renegotiate(FSsl) == 0) {
        HandleSslError();
        SslTrace(loSslErr, "! SSL_renegotiate() failed");
        return false;
    }
    long R = SslCall([&] { return f_BIO_ctrl(FSslBio, BIO_C_DO_STATE_MACHINE, 0, nullptr); });
    if (!FSsl) return false;
    FPendingWriteLen = -1;
    if (R == -1 && !WantRetry(FSslBio)) {
        HandleSslError();
        SslTrace(loSslErr, "! Re-negotiation failed");
        FNetworkError = WSAECONNABORTED;
        NetWs::WSASetLastError(WSAECONNABORTED);
        TriggerEvent(sslFdClose, 0);
        return false;
    }
    SslTrace(loSslInfo, "! Re-negotiation started ");
    if (FMayFD_Write && TriggerEvent(sslFdWrite, 0)) FMayFD_Write = false;
    return true;
}

// ---- receiving --------------------------------------------------------------------------------

void TCustomSslWSocket::Do_FD_READ(TSelectMsg& Msg) {
    if (!SslActive() || !FSsl) {
        TCustomSocksWSocket::Do_FD_READ(Msg);
        return;
    }
    if (FNetworkError > 0) return;
    if (InsideSslCall()) {
        // A handler of a library callback pumps messages: the library is not entered again
        // from inside itself; the read is made once its call has returned (SslCallEnded).
        FReadAfterSslCall = true;
        return;
    }
    if (f_SSL_state(FSsl) == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) > 0) {
        TriggerDataAvailable(0);
        return;
    }
    FMayFD_Read = false;
    // The wire's bytes go straight into the pair's free space, as much as it takes: no copy,
    // and one message per pair-full rather than per fixed-size read.
    char* room = nullptr;
    int N = f_BIO_nwrite0(FNBio, &room);
    if (N <= 0 || !room) {
        FMayFD_Read = true;
        TriggerEvents();
        return;
    }
    int R = NetWs::recv(FHSocket, room, N, 0);
    SslTrace(loSslInfo, Format("Winsock recv( %d, %d) = %d", int64_t(FHSocket), N, R));
    bool kick = false;
    if (R > 0) {
        int got = R;
        f_BIO_nwrite(FNBio, &room, R);
        // The pair is a ring: a read that filled the space up to its end may find more room
        // at its start. What ends a later read (would block, close, error) is left for the
        // next notification, which reports it again.
        while (R == N) {
            N = f_BIO_nwrite0(FNBio, &room);
            if (N <= 0 || !room) break;
            R = NetWs::recv(FHSocket, room, N, 0);
            if (R <= 0) break;
            f_BIO_nwrite(FNBio, &room, R);
            got += R;
        }
        FReadCount += got;
        if (FCounter) FCounter->LastRecvTick = GetTickCount();
        kick = true;
    } else if (R == 0) {
        if (FState == wsConnected) TriggerEvent(sslFdClose, Msg.Error);
    } else {
        int E = NetWs::WSAGetLastError();
        if (E > 10000 && E != WSAEWOULDBLOCK && E != WSAENOTCONN && !OwnShutdownError(E)) {
            FNetworkError = E;
            FLastError = E;
            TriggerEvent(sslFdClose, 0);
            return;
        }
        // Nothing new from the wire, but records may still wait undecoded in the pair (one is
        // decoded per read): a record that came with the end of a handshake, or the rest of a
        // burst the reader has not reached yet.
        kick = f_BIO_ctrl_pending(FIBio) > 0;
    }
    if (kick) {
        // Received records are processed also while a write waits for its retry: the library
        // allows it, and a peer that echoes would otherwise wait for us while we wait for it.
        {
            char dummy;
            f_ERR_clear_error();
            int K = SslCall([&] { return f_BIO_read(FSslBio, &dummy, 0); });
            if (!FSsl) return;
            if (K < 0 && WantRetry(FSslBio)) {
                FMayDoRecv = true;
                NetWs::WSASetLastError(WSAEWOULDBLOCK);
                FLastError = WSAEWOULDBLOCK;
            } else if (SslFailed(K)) {
                // a fatal alert or a bad record: the session is over, also when the peer
                // keeps its TCP side open
                SslFatalError();
                return;
            } else {
                if (f_SSL_get_error(FSsl, K) == SSL_ERROR_ZERO_RETURN) {
                    if (FSslState < sslInShutdown) FSslState = sslInShutdown;
                    // The peer ended its TLS session: the close follows once the clear text
                    // is read, also when the peer keeps its TCP side open.
                    if (!FSslBiShutdown && FShutdownState != 1)
                        TriggerEvent(sslFdClose, static_cast<Word>(FNetworkError));
                }
                NetWs::WSASetLastError(WSAEWOULDBLOCK);
                FLastError = WSAEWOULDBLOCK;
                FMayDoRecv = true;
            }
        }
    }
    if (f_SSL_state(FSsl) == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) > 0) {
        TriggerDataAvailable(0);
        if (!FSsl) return;
    }
    if (FShutdownState == 1 && SslShutdownCompleted(FShutdownHow) && !FSslBiShutdown)
        TriggerEvent(sslFdClose, 0);
    else
        TriggerEvents();
}

// What stopped a read: nothing yet (would block), the peer's close_notify (the close follows
// the clear text already taken) or a fatal TLS error, which ends the session (false).
bool TCustomSslWSocket::SslReadStopped(int N) {
    if ((N == 0 && !SslFailed(0)) || (N < 0 && WantRetry(FSslBio))) {
        if (N == 0 && f_SSL_get_error(FSsl, 0) == SSL_ERROR_ZERO_RETURN) {
            if (FSslState < sslInShutdown) FSslState = sslInShutdown;
            if (!FSslBiShutdown && FShutdownState != 1) TriggerEvent(sslFdClose, 0);
        }
        return true;
    }
    SslFatalError();
    return false;
}

int TCustomSslWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
    if (!SslActive() || !FSsl) return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
    if (FNetworkError > 0) {
        if (f_BIO_ctrl_pending(FSslBio) > 0 && FShutdownState == 0)
            return SslCall([&] { return f_BIO_read(FSslBio, Buffer, BufferSize); });
        NetWs::WSASetLastError(FNetworkError);
        FLastError = FNetworkError;
        return -1;
    }
    if (FShutdownState == 1) {
        NetWs::WSASetLastError(WSAESHUTDOWN);
        FLastError = WSAESHUTDOWN;
        return -1;
    }
    if (BufferSize == 0) return 0;
    if (f_SSL_state(FSsl) == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) != 0) {
        char* out = static_cast<char*>(Buffer);
        f_ERR_clear_error();
        int N = SslCall([&] { return f_BIO_read(FSslBio, out, BufferSize); });
        // A handler that aborted or shut down the socket inside the read: what was read is
        // still the caller's, and nothing more is read.
        const auto ended = [&] { return !FSsl || FShutdownState != 0; };
        if (ended()) {
            if (N > 0) return N;
            const int e = FSsl ? WSAESHUTDOWN : WSAECONNABORTED;
            NetWs::WSASetLastError(e);
            FLastError = e;
            return -1;
        }
        if (N > 0) {
            // Every record waiting in the pair is decoded in this one call: one record per
            // call costs a message round per 16 KB, or per byte when a peer sends one-byte
            // records.
            int total = N;
            while (total < BufferSize) {
                N = SslCall([&] { return f_BIO_read(FSslBio, out + total, BufferSize - total); });
                if (ended()) return N > 0 ? total + N : total;
                if (N <= 0) break;
                total += N;
            }
            if (N <= 0) SslReadStopped(N);
            if (!FSsl) return total;
            FMayDoRecv = true;
            TriggerEvents();
            return total;
        }
        if (!SslReadStopped(N)) return -1;  // the session is over, its error set
        FMayDoRecv = true;
        TriggerEvents();
        NetWs::WSASetLastError(WSAEWOULDBLOCK);
        FLastError = WSAEWOULDBLOCK;
        return -1;
    }
    if (FState == wsClosed) return 0;
    if (FCloseCalled) {
        TriggerEvent(sslFdClose, 0);
        return 0;
    }
    if (FState == wsConnected) {
        FMayDoRecv = true;
        TriggerEvents();
        NetWs::WSASetLastError(WSAEWOULDBLOCK);
        FLastError = WSAEWOULDBLOCK;
        return -1;
    }
    NetWs::WSASetLastError(FNetworkError);
    FLastError = FNetworkError;
    return -1;
}

int TCustomSslWSocket::GetRcvdCount() {
    if (ComponentState().Contains(csDesigning)) return -1;
    if (!SslActive() || !FSsl) return TCustomSocksWSocket::GetRcvdCount();
    return static_cast<int>(f_BIO_ctrl_pending(FSslBio));
}

bool TCustomSslWSocket::SocketDataPending() {
    u_long count = 0;
    FLastError = NetWs::ioctlsocket(FHSocket, FIONREAD, &count);
    if (FLastError != 0) {
        FLastError = NetWs::WSAGetLastError();
        if (FLastError <= 10000 || FLastError == WSAEWOULDBLOCK || FLastError == WSAENOTCONN)
            FLastError = 0;
    }
    return count > 0;
}

// ---- sending ----------------------------------------------------------------------------------

void TCustomSslWSocket::PutDataInSendBuffer(const void* Data, int Len) {
    if (!SslActive()) {
        TCustomSocksWSocket::PutDataInSendBuffer(Data, Len);
        return;
    }
    if (Len < 1 || !Data) return;
    FSendPending = true;
    FSslBufList->Lock();
    FSslBufList->Write(Data, Len);
    FSslAllSent = false;
    FSslBufList->UnLock();
}

void TCustomSslWSocket::TryToSend() {
    if (!SslActive() || !FSsl) {
        TCustomSocksWSocket::TryToSend();
        return;
    }
    // Send marks the plain buffer as not all sent before it queues clear text here; only
    // cipher text really waiting there holds new records back.
    FBufHandler->Lock();
    if (FBufHandler->IsEmpty()) FAllSent = true;
    FBufHandler->UnLock();
    FSslBufList->Lock();
    struct Unlock {
        TNetBufferHandler* b;
        ~Unlock() { b->UnLock(); }
    } unlock{FSslBufList};
    if (FHSocket == INVALID_SOCKET || FSslBufList->IsEmpty()) {
        FSslAllSent = true;
        return;
    }
    for (;;) {
        int N = 0;
        char* P = FSslBufList->Peek(N);
        if (N < 1) {
            FSslAllSent = true;
            FMaySslTryToSend = true;
            TriggerEvents();
            return;
        }
        if (SslSendClosed()) return;
        if (!FSsl || f_SSL_state(FSsl) != SSL_ST_OK || f_SSL_renegotiate_pending(FSsl) == 1) break;
        // Cipher text keeps its order on the wire: while any waits in the plain send buffer,
        // nothing new enters the library (its output would overtake the queued tail).
        if (!FAllSent) break;
        if (FPendingWriteLen >= 0) N = FPendingWriteLen;
        f_ERR_clear_error();
        int W = SslCall([&] { return f_BIO_write(FSslBio, P, N); });
        if (!FSsl) return;
        if (W <= 0) {
            SslWriteRefused(W, N);
            return;
        }
        f_BIO_ctrl(FSslBio, BIO_CTRL_FLUSH, 0, nullptr);
        FPendingWriteLen = -1;
        FSslBufList->Remove(W);
        if (W < N) {
            FMaySslTryToSend = true;
            TriggerEvents();
            return;
        }
        // The cipher text goes to the wire before the next write fills the pair, here rather
        // than a message later: a message per record would bound the upload speed. Only when
        // the socket takes no more does the rest wait for FD_WRITE.
        if (f_BIO_ctrl_pending(FNBio) > 0) {
            if (FState == wsConnected && !SendCipherText()) return;
            if (!FSsl || FHSocket == INVALID_SOCKET) return;
            if (!FAllSent || f_BIO_ctrl_pending(FNBio) > 0) {
                FMaySslTryToSend = true;
                TriggerEvents();
                return;
            }
        }
    }
    FMaySslTryToSend = true;
    NetWs::WSASetLastError(WSAEWOULDBLOCK);
    FLastError = WSAEWOULDBLOCK;
}

bool TCustomSslWSocket::SslSendClosed() {
    if (FNetworkError > 0) {
        NetWs::WSASetLastError(FNetworkError);
        FLastError = FNetworkError;
        TriggerEvent(sslFdClose, 0);
        return true;
    }
    if (FCloseCalled) {
        TriggerEvent(sslFdClose, 0);
        return true;
    }
    if (FShutdownState > 0) {
        NetWs::WSASetLastError(WSAESHUTDOWN);
        FLastError = WSAESHUTDOWN;
        if (!FSslBiShutdown) TriggerEvent(sslFdClose, 0);
        return true;
    }
    return false;
}

void TCustomSslWSocket::SslWriteRefused(int W, int N) {
    if (W == 0 && !SslFailed(0)) {
        FPendingWriteLen = -1;
        f_BIO_ctrl(FSslBio, BIO_CTRL_FLUSH, 0, nullptr);
        NetWs::WSASetLastError(WSAECONNABORTED);
        FLastError = WSAECONNABORTED;
        FMaySslTryToSend = true;
        TriggerEvents();
        return;
    }
    if (WantRetry(FSslBio)) {
        FPendingWriteLen = N;
        if (FState == wsConnected) {
            FMaySslTryToSend = true;
            TriggerEvents();
            NetWs::WSASetLastError(WSAEWOULDBLOCK);
            FLastError = WSAEWOULDBLOCK;
        } else if (FState != wsClosed) {
            FLastError = FNetworkError;
        }
        return;
    }
    if (FState == wsConnected) {
        SslFatalError();
    } else {
        HandleSslError();
        if (FState != wsClosed) FLastError = FNetworkError;
    }
}

// Sends what waits in the plain send buffer until it is out or the socket refuses more.
// Winsock posts FD_WRITE again only after a send that would block, not after a partial one:
// stopping at a partial send would leave the tail waiting for an event that never comes.
void TCustomSslWSocket::FlushQueuedCipherText() {
    for (;;) {
        int64_t before = FWriteCount;
        TCustomWSocket::TryToSend();
        if (FAllSent || FHSocket == INVALID_SOCKET || FWriteCount == before) return;
    }
}

// Moves the cipher text waiting in the pair to the wire; what the socket does not take waits
// in the plain send buffer, in order. False when the link failed or went away meanwhile.
bool TCustomSslWSocket::SendCipherText() {
    char buffer[16384];
    size_t N = f_BIO_ctrl_pending(FNBio);
    if (N > sizeof buffer) N = sizeof buffer;
    int L = N > 0 ? f_BIO_read(FNBio, buffer, static_cast<int>(N)) : 0;
    if (L < 1) FMayFD_Write = true;
    while (L > 0) {
        int S = RealSend(buffer, L);
        if (S == 0 && FState == wsConnected) TriggerEvent(sslFdClose, 0);
        if (S == -1 || S < L) {
            if (S == -1) {
                int E = NetWs::WSAGetLastError();
                if (E > 10000 && E != WSAEWOULDBLOCK && E != WSAENOTCONN) {
                    FNetworkError = E;
                    FLastError = E;
                    TriggerEvent(sslFdClose, 0);
                    SslTrace(loSslErr, "Send error " + WSocketErrorDesc(E));
                    return false;
                }
                S = 0;
            }
            FAllSent = false;
            TCustomWSocket::PutDataInSendBuffer(buffer + S, L - S);
            if (S > 0) FlushQueuedCipherText();
            if (!FSsl || FHSocket == INVALID_SOCKET) return false;
        }
        if (S == 0 || !FAllSent) break;
        N = f_BIO_ctrl_pending(FNBio);
        if (N > sizeof buffer) N = sizeof buffer;
        if (N == 0) {
            FMayFD_Write = true;
            break;
        }
        L = f_BIO_read(FNBio, buffer, static_cast<int>(N));
        if (L < 1) FMayFD_Write = true;
    }
    return true;
}

void TCustomSslWSocket::Do_FD_WRITE(TSelectMsg& Msg) {
    if (!SslActive() || !FSsl) {
        TCustomSocksWSocket::Do_FD_WRITE(Msg);
        return;
    }
    if (FNetworkError > 0) return;
    FMayFD_Write = false;
    FlushQueuedCipherText();
    if (!FSsl) return;
    if (FHSocket == INVALID_SOCKET) return;
    if (!FAllSent)
        FMayFD_Write = true;
    else if (!SendCipherText())
        return;
    if (f_SSL_state(FSsl) == SSL_ST_OK) {
        if (!FSslAllSent)
            TryToSend();
        else if (FAllSent && f_BIO_ctrl_pending(FNBio) == 0 && FSendPending) {
            FSendPending = false;
            TriggerDataSent(0);
        }
    }
    if (!FSsl) return;
    if (FShutdownState == 1 && SslShutdownCompleted(FShutdownHow) && !FSslBiShutdown)
        TriggerEvent(sslFdClose, 0);
    else
        TriggerEvents();
}

// ---- closing ----------------------------------------------------------------------------------

void TCustomSslWSocket::Close() {
    NoteCloseAsked();
    if (DeferEnd(sslEndClose, 0)) return;
    if (!FCloseCalled) {
        FCloseCalled = true;
        FSslBiShutdown = false;
        SslTrace(loSslInfo, "*CloseCalled");
    }
    // Clear text still buffered goes to the reader first; the close follows once it is drained.
    if (FSslEnable && FSsl && !ComponentState().Contains(csDestroying) &&
        f_SSL_state(FSsl) == SSL_ST_OK && f_BIO_ctrl_pending(FSslBio) > 0) {
        TriggerEvents();
        return;
    }
    TCustomSocksWSocket::Close();
    FCloseCalled = false;  // ready for the next connection
}

void TCustomSslWSocket::Shutdown(int How) {
    if (FHSocket == INVALID_SOCKET || DeferEnd(sslEndShutdown, How)) return;
    if (FSslEnable && FSsl) {
        FShutdownHow = How;
        FSslBiShutdown = false;
        InternalShutdown(How);
        return;
    }
    TCustomSocksWSocket::Shutdown(How);
}

void TCustomSslWSocket::WMSslBiShutDown() {
    if (FSslEnable && FShutdownState == 0) {
        FSslBiShutdown = true;
        InternalShutdown(0);
    }
}

void TCustomSslWSocket::InternalShutdown(int How) {
    if (FHSocket == INVALID_SOCKET || !FSslEnable || !FSsl || FSslState == sslShutdownComplete)
        return;
    SslTrace(loSslInfo, "SslInternalShutdown");
    if (FShutdownState != 0) {
        if (!SslShutdownCompleted(How)) {
            TriggerEvents();
            FLastError = WSAEWOULDBLOCK;
        }
        return;
    }
    FShutdownState = 1;
    // also after the peer's close_notify: ours answers it (the call then returns 1)
    int R = SslCall([&] { return f_SSL_shutdown(FSsl); });
    if (!FSsl) return;
    if (R >= 0) {
        if (R == 0) {
            FSslState = sslInShutdown;
            // Only a shutdown both ways waits for the peer's close_notify: for one way, that
            // second call would read (and fail on) the peer's data still coming.
            if (FSslBiShutdown) SslCall([&] { return f_SSL_shutdown(FSsl); });
            if (!FSsl) return;
        }
        if (!SslShutdownCompleted(How)) {
            FMayFD_Write = true;
            TriggerEvents();
            FLastError = WSAEWOULDBLOCK;
        }
    } else {
        int E = f_SSL_get_error(FSsl, R);
        f_ERR_clear_error();
        bool retry = E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE;
        if (retry || !SslShutdownCompleted(How)) {
            TriggerEvents();
            FLastError = WSAEWOULDBLOCK;
        }
    }
}

bool TCustomSslWSocket::SslShutdownCompleted(int How) {
    if (!FSslEnable || !FSsl) {
        if (FShutdownState < 2) {
            FShutdownState = 2;
            if (FSsl) ResetSSL();
            TriggerSslShutDownComplete(FNetworkError);
            if (FState != wsClosed) {
                TCustomWSocket::Shutdown(How);
                TCustomWSocket::InternalClose(false, 0);
            }
        }
        return true;
    }
    if (FNetworkError == 0 && (FShutdownState == 0 || !FAllSent)) return false;
    if (FSslBiShutdown && FNetworkError == 0 &&
        (f_SSL_get_shutdown(FSsl) & (SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN)) !=
            (SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN))
        return false;
    char junk[1024];
    while (SslCall([&] { return f_BIO_read(FSslBio, junk, sizeof junk); }) > 0 && FSsl) {}
    if (!FSsl) return true;
    if (f_BIO_ctrl_pending(FNBio) > 0 && FNetworkError == 0) return false;
    if (FShutdownState < 2) {
        FShutdownState = 2;
        FSslState = sslShutdownComplete;
        if (FSslBiShutdown) ResetSSL();
        TriggerSslShutDownComplete(FNetworkError);
        if (!FSslBiShutdown) {
            TCustomWSocket::Shutdown(FShutdownHow);
            TriggerEvent(sslFdClose, 0);
        }
    }
    return true;
}

void TCustomSslWSocket::Do_FD_CLOSE(TSelectMsg& Msg) {
    if (!SslActive() || !FSsl) {
        TCustomSocksWSocket::Do_FD_CLOSE(Msg);
        return;
    }
    if (FState == wsConnecting || FHSocket == INVALID_SOCKET) return;
    SslTrace(loSslInfo, "TCustomSslWSocket.Do_FD_CLOSE error #" + IntToStr(Msg.Error) + " " +
                            IntToStr(int64_t(FHSocket)));
    bool ok = f_SSL_state(FSsl) == SSL_ST_OK;
    // a close we did not start: the peer ended the connection
    if (!FCloseCalled && FShutdownState == 0 && FNetworkError == 0) FPeerEnded = true;
    FCloseCalled = true;
    if (FNetworkError == 0) {
        // Clear text left waits for the reader only before our own shutdown: after it, the
        // reader gets none (or one last read), and waiting for it would hold the close forever.
        if (ok && FShutdownState == 0 && f_BIO_ctrl_pending(FSslBio) > 0) {
            TriggerEvents();
            return;
        }
        // Once our own shutdown is complete, what the peer still sends (its close_notify) is
        // not awaited. Before that, the rest is read first: the real FD_READ may already have
        // been used, so a read and this close are posted again.
        bool pending = SocketDataPending();  // also sets LastError
        if (FShutdownState < 2 && pending && FLastError == 0) {
            TriggerEvent(sslFdRead, 0);
            TriggerEvent(sslFdClose, Msg.Error);
            return;
        }
        if (FLastError > 10000 && !OwnShutdownError(FLastError))
            FNetworkError = FLastError;
        else if (Msg.Error != 0)  // the connection was reset: that is the close's error
            FNetworkError = Msg.Error;
        if (ok && FShutdownState < 2 && FNetworkError == 0) {
            if (FPeerEnded && SslPeerEnded()) return;
            if (FNetworkError == 0) {
                FSslBiShutdown = false;
                InternalShutdown(1);
                return;
            }
        }
    }
    if (FNetworkError > 0 && Msg.Error == 0) Msg.Error = static_cast<Word>(FNetworkError);
    bool destroying = ComponentState().Contains(csDestroying);
    // A handshake under way fails with the close; a session that was up and is being shut
    // down (whatever the library's state after its shutdown) had its handshake long done, and
    // one already reported as failed is not reported again.
    bool handshaking =
        FSslState == sslHandshakeStarted || (FSslState == sslEstablished && FInRenegotiation);
    if (!ok && handshaking && !destroying) {
        TriggerSslHandshakeDone(1);
        if (FState == wsConnected && FShutdownState < 2 && Msg.Error == 0)
            TCustomWSocket::Shutdown(1);
    }
    if (FHSocket != INVALID_SOCKET && !FCloseInvoked && !destroying) {
        FCloseInvoked = true;
        const unsigned connection = FConnectionCount;
        TriggerSessionClosed(Msg.Error);
        // A handler that ended this connection and made the next one keeps that one.
        if (FConnectionCount != connection) return;
    }
    FSslEnable = false;
    ResetSSL();
    if (FState != wsClosed) TCustomWSocket::InternalClose(false, Msg.Error);
}

void TCustomSslWSocket::InternalClose(bool bShut, Word Error) {
    if (DeferEnd(bShut ? sslEndClose : sslEndAbort, Error)) return;
    if (!FSslEnable || !FSsl) {
        TCustomSocksWSocket::InternalClose(bShut, Error);
        return;
    }
    if (FHSocket == INVALID_SOCKET) {
        if (FState != wsClosed) {
            ChangeState(wsClosed);
            AssignDefaultValue();
        }
        return;
    }
    if (FState != wsClosed) {
        bool destroying = ComponentState().Contains(csDestroying);
        if (bShut) {
            if (!destroying && FShutdownState == 0) {
                Shutdown(1);
                return;
            }
        } else if (FShutdownState == 0) {
            TCustomWSocket::Shutdown(1);
        }
    }
    TCustomWSocket::InternalClose(false, Error);
}

void TCustomSslWSocket::InternalAbort(Word ErrCode) {
    if (DeferEnd(sslEndAbort, ErrCode)) return;
    ResetSSL();
    CancelDnsLookup();
    // the user's linger setting holds, unless queued data is dropped: then the peer sees a reset
    if (!ResetIfUndelivered() && FState == wsConnected && FProto == IPPROTO_TCP) SetLingerOption();
    DeleteBufferedData();
    TCustomWSocket::InternalClose(false, ErrCode);
}

void TCustomSslWSocket::Do_FD_CONNECT(TSelectMsg& Msg) { TCustomSocksWSocket::Do_FD_CONNECT(Msg); }

void TCustomSslWSocket::Do_FD_ACCEPT(TSelectMsg& Msg) {
    SslTrace(loSslInfo, "Do_FD_ACCEPT " + IntToStr(int64_t(FHSocket)));
    TCustomSocksWSocket::Do_FD_ACCEPT(Msg);
}

void TCustomSslWSocket::DupConnected() { SslTrace(loSslInfo, "DupConnected"); }

void TCustomSslWSocket::Listen() {
    TCustomSocksWSocket::Listen();
    SslTrace(loSslInfo, "Listening");
}

TSocket TCustomSslWSocket::Accept() { return TCustomSocksWSocket::Accept(); }

void TCustomSslWSocket::Dup(TSocket NewHSocket) {
    SslTrace(loSslInfo, "Dup accepting accepted socket = " + IntToStr(int64_t(NewHSocket)));
    TCustomSocksWSocket::Dup(NewHSocket);
    ChangeState(wsConnected);
    if (FSslEnable) StartHandshakeGuarded();
}
