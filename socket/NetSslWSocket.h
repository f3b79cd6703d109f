// TCustomSslWSocket: the TLS layer of the chain. With SslEnable false every operation passes
// straight through to the layers below. In TLS mode the socket keeps one SSL object whose
// network end is a BIO pair: bytes from the wire go into the pair, clear text is read through
// an SSL filter BIO, and cipher text is pulled from the pair and sent by the plain send path.
// Readiness reaches the socket's event logic as pseudo FD_READ/FD_WRITE/FD_CLOSE messages.
#pragma once

#include "socket/NetSocksWSocket.h"
#include "socket/NetSslContext.h"

#include <type_traits>

enum TSslMode {
    sslModeClient,
    sslModeServer
};
enum TSslState {
    sslNone,
    sslHandshakeInit,
    sslHandshakeStarted,
    sslHandshakeFailed,
    sslEstablished,
    sslInShutdown,
    sslShutdownComplete
};
enum TSslEvent {
    sslFdRead,
    sslFdWrite,
    sslFdClose
};
using TSslPendingEvents = TSet<TSslEvent>;

class TCustomSslWSocket;
// The default class of peer certificates.
inline TX509Base* NewX509Base(TComponent* Owner, X509* Cert) { return new TX509Base(Owner, Cert); }
using TSslVerifyPeerEvent = TEvent<TObject*, int&, TX509Base*>;
using TSslHandshakeDoneEvent = TEvent<TObject*, Word, TX509Base*, bool&>;
using TSslCliGetSession = TEvent<TObject*, SSL_SESSION*&, bool&>;
using TSslCliNewSession = TEvent<TObject*, SSL_SESSION*, bool, bool&>;
using TSslSvrNewSession = TEvent<TObject*, SSL_SESSION*, const void*, int, bool&>;
using TSslSvrGetSession = TEvent<TObject*, SSL_SESSION*&, const void*, int, bool&>;
using TSslSetSessionIDContext = TEvent<TObject*, AnsiString&>;
using TSslShutDownComplete = TEvent<TObject*, bool, int>;
using TSslCliCertRequest = TEvent<TObject*, TX509Base*&>;

class TCustomSslWSocket : public TCustomSocksWSocket, public TSslCallbackTarget {
public:
    explicit TCustomSslWSocket(TComponent* AOwner);
    ~TCustomSslWSocket() override;
    const char* ClassName() const override { return "TCustomSslWSocket"; }
    // A call into the TLS library (or one of its callbacks) is under way: an end asked now
    // is carried out when it returns.
    bool InTlsCall() const { return InsideSslCall() || FInHandshakeReport > 0; }

    void WndProc(TMessage& MsgRec) override;
    int MsgHandlersCount() override;
    void AllocateMsgHandlers() override;
    void FreeMsgHandlers() override;
    void ThreadAttach() override;
    void TryToSend() override;
    void AssignDefaultValue() override;
    void InternalClose(bool bShut, Word Error) override;
    void InternalAbort(Word ErrCode) override;
    int GetRcvdCount() override;
    void TriggerSessionConnected(Word ErrCode) override;
    int DoRecv(void* Buffer, int BufferSize, int Flags) override;
    void Do_FD_CONNECT(TSelectMsg& Msg) override;
    void Do_FD_READ(TSelectMsg& Msg) override;
    void Do_FD_WRITE(TSelectMsg& Msg) override;
    void Do_FD_ACCEPT(TSelectMsg& Msg) override;
    void Do_FD_CLOSE(TSelectMsg& Msg) override;
    void DupConnected() override;
    void Close() override;
    void Listen() override;
    TSocket Accept() override;
    void Dup(TSocket NewHSocket) override;
    void Shutdown(int How) override;
    void PutDataInSendBuffer(const void* Data, int Len) override;

    void Notification(TComponent* c, TOperation op) override;

    bool GetSslEnable() const { return FSslEnable; }
    void SetSslEnable(bool v) { FSslEnable = v; }
    TSslMode GetSslMode() const { return FSslMode; }
    void SetSslMode(TSslMode v) { FSslMode = v; }
    TSslContext* GetSslContext() const { return FSslContext; }
    void SetSslContext(TSslContext* v);
    TStrings* GetSslAcceptableHosts() const { return FSslAcceptableHosts; }
    // Copies the list (the socket keeps its own).
    void SetSslAcceptableHosts(TStrings* v);
    void SetAcceptableHostsList(const AnsiString& s);
    // The name the client asks the server for (SNI, never for an address) and, with
    // verification on and not empty, the name the server's certificate must carry (or one of
    // SslAcceptableHosts). Set before the handshake starts.
    const AnsiString& GetSslServerName() const { return FSslServerName; }
    void SetSslServerName(const AnsiString& v) { FSslServerName = v; }
    // The port of the server the session is for, when it is not the socket's own Port (a
    // proxy's tunnel); empty: Port. With the server name, it keys the sessions offered.
    const AnsiString& GetSslServerPort() const { return FSslServerPort; }
    void SetSslServerPort(const AnsiString& v) { FSslServerPort = v; }
    TSslState GetSslState() const { return FSslState; }
    // What a verdict on the server rests on: the context's trust (its store, CRLs, verification
    // mode and depth, client certificate) and the names accepted beside the certificate's. A
    // session resumes, and a connection is kept, only while this is what it was verified under.
    AnsiString TrustFingerprint() const;
    // The connection's verdict was made under the trust now in force.
    bool VerdictStillHolds();
    const AnsiString& SslVersion() const { return FSslVersion; }
    const AnsiString& SslCipher() const { return FSslCipher; }
    int SslSecretBits() const { return FSslSecretBits; }
    int SslTotalBits() const { return FSslTotalBits; }
    int SslVersionNumber() const { return FSslVersionNumber; }
    int HandshakeCount() const { return FHandshakeCount; }
    SSL* GetSsl() const { return FSsl; }
    TX509List* PeerCertList() const { return FPeerCertList; }
    int PeerVerifyResult() const { return FPeerVerifyResult; }
    // Drops the TLS session: the SSL object, its BIOs and the clear text waiting to be sent.
    // Asked for inside a TLS handler it waits until the handler's library call (or the
    // handshake's report) has returned, and the link ends with it.
    void ResetSSL();
    // A close was asked for: it waits for the clear text still buffered to be read, or for
    // the peer's end of the TLS shutdown it started.
    bool CloseUnderway() const {
        return (FCloseCalled || FShutdownState == 1) && FState != wsClosed;
    }
    void DeleteBufferedSslData();
    bool SslActive() const;

    void StartSslHandshake();
    void AcceptSslHandshake();
    bool SslStartRenegotiation();
    bool SslRenegotiatePending();
    bool SslSessionReused();
    void SslBiShutDownAsync();
    void ResetSslDelayed();
    bool SocketDataPending();
    bool TriggerEvent(TSslEvent Event, Word ErrCode);
    void TriggerEvents();

    virtual void TriggerSslHandshakeDone(Word ErrCode);
    virtual void TriggerSslVerifyPeer(int& Ok, TX509Base* Cert);
    virtual void TriggerSslCliNewSession();
    virtual void TriggerSslShutDownComplete(int ErrCode);

    // called by the context's callbacks
    int SslVerifyCallback(int Ok, X509_STORE_CTX* StoreCtx) override;
    int SslNewSessionCallback(SSL_SESSION* Session) override;
    SSL_SESSION* SslGetSessionCallback(const unsigned char* Id, int IdLen, int* Copy) override;
    int SslClientCertCallback(X509** X509Out, EVP_PKEY** PKeyOut) override;
    void SslInfoCallback(int Where, int Ret);

    TSslVerifyPeerEvent OnSslVerifyPeer;
    TSslHandshakeDoneEvent OnSslHandshakeDone;
    TSslCliGetSession OnSslCliGetSession;
    TSslCliNewSession OnSslCliNewSession;
    TSslSvrNewSession OnSslSvrNewSession;
    TSslSvrGetSession OnSslSvrGetSession;
    TSslSetSessionIDContext OnSslSetSessionIDContext;
    TSslShutDownComplete OnSslShutDownComplete;
    TSslCliCertRequest OnSslCliCertRequest;
    // The class of the peer certificates the socket makes: a factory taking (owner, X509).
    TX509List::TItemFactory X509Class = &NewX509Base;

    // Raises an exception of the caller's class with the error queue's text (and CustomMsg).
    template <class E>
    [[noreturn]] void RaiseLastOpenSslError(bool Dump, const AnsiString& CustomMsg) {
        FLastSslError = f_ERR_peek_error ? f_ERR_peek_error() : 0;
        throw E(OpenSslErrorMessage(Dump, CustomMsg));
    }
    unsigned long LastSslError() const { return FLastSslError; }

    // The five private messages, in allocation order.
    UINT MsgTriggerDataSent() const { return FMsgTriggerDataSent; }
    UINT MsgSslAsyncSelect() const { return FMsgSslAsyncSelect; }
    UINT MsgResetSsl() const { return FMsgResetSsl; }
    UINT MsgSslBiShutdown() const { return FMsgSslBiShutdown; }
    UINT MsgTriggerSslShutdownComplete() const { return FMsgTriggerSslShutdownComplete; }

protected:
    void InitSSLConnection(bool ClientMode, SSL_CTX* Ctx);
    // Makes the SSL object and its BIOs and takes the handshake's first step.
    void StartSslObject(bool ClientMode, SSL_CTX* Ctx);
    void StartHandshakeGuarded();
    void WMSslASyncSelect(TMessage& Msg);
    void WMSslBiShutDown();
    void FlushQueuedCipherText();
    bool SslReadStopped(int N);
    bool SendCipherText();
    // True (events raised, error set) when the link is closed or shut down for sending.
    bool SslSendClosed();
    // A write of N bytes the library took none of (W <= 0): wait for the peer, or end the link.
    void SslWriteRefused(int W, int N);
    void InternalShutdown(int How);
    bool SslShutdownCompleted(int How);
    void HandleSslError();
    // After a read or write of the library that gave R <= 0 without a retry: true when the
    // library ended the session for good (an alert, a bad record, a cut stream).
    bool SslFailed(int R);
    // Ends the session for a fatal TLS error: the close follows with 10053.
    void SslFatalError();
    // The peer's TCP side ended while TLS was up: true (the caller stops) when records may still
    // wait undecoded; else the stream's end is given to the library, which tells a clean end
    // (close_notify) from a cut one.
    bool SslPeerEnded();
    // The error a call on the socket gets once this side has shut it down itself: no failure
    // of the network.
    bool OwnShutdownError(int E) const { return E == WSAESHUTDOWN && FShutdownState != 0; }
    // Every call into the library that may run handlers (a read, a write, a handshake step, a
    // shutdown) goes through here. A Close, Abort or Shutdown asked for by a handler inside it
    // waits until the outermost such call has returned (the library still uses the SSL object),
    // and is run then, as is a handler's exception raised. After an Abort there is no SSL
    // object left.
    template <class F> auto SslCall(F&& Call) -> decltype(Call()) {
        struct Depth {
            int& d;
            explicit Depth(int& v) : d(v) { ++d; }
            ~Depth() { --d; }
        };
        if constexpr (std::is_void_v<decltype(Call())>) {
            {
                Depth depth(FInSslCall);
                Call();
            }
            SslCallEnded();
        } else {
            decltype(Call()) r;
            {
                Depth depth(FInSslCall);
                r = Call();
            }
            SslCallEnded();
            return r;
        }
    }
    void SslCallEnded();
    // A handler's Close, Abort or Shutdown made now would pull the SSL object from under the
    // library.
    bool InsideSslCall() const { return FInSslCall > 0 || FInSslCallback > 0; }
    // A read notification came inside a library call: it is made once the call has returned.
    bool FReadAfterSslCall = false;
    // Every end or half-end a handler asks for inside a library call: kept (the strongest
    // wins) and true, to be run by SslCallEnded; false outside such a call. A reset asked for
    // while a handshake is reported waits for the report's end too.
    enum TSslEnd {
        sslEndNone,
        sslEndShutdown,
        sslEndClose,
        sslEndReset,
        sslEndAbort
    };
    bool DeferEnd(TSslEnd End, int Arg);
    // A reset that a handler asked for: the session's records still coming cannot be read
    // without it, so the link ends (10053) once the SSL object is gone; a handshake not yet
    // reported is reported failed.
    void EndResetSession();
    // Frees the SSL object, its BIOs and the clear text waiting to be sent.
    void FreeSslSession();
    // The host and port the sessions of this connection are for.
    AnsiString SessionHostPort() const;
    // Whether a session may be offered on this connection: made for its host and port under
    // the trust now in force, and, when the context verifies the server, made on a connection
    // that verified it.
    bool SessionMayResume(const SSL_SESSION* Session) const;
    // The session a resumed handshake took keeps the verdict it was made with: for this host
    // and, when verifying, a certificate that was verified and still names the host.
    bool ResumedSessionAcceptable();
    void TagSession(SSL_SESSION* Session);
    // With a server name set: the certificate names it, or the name is an acceptable host.
    bool HostAcceptable(TX509Base* Cert);
    void InitializeSsl();
    void FinalizeSsl();
    void SslTrace(TLogOption o, const AnsiString& s);

    SSL* FSsl = nullptr;
    BIO* FSslBio = nullptr;
    BIO* FIBio = nullptr;
    BIO* FNBio = nullptr;
    TX509List* FPeerCertList = nullptr;
    bool FSslAllSent = false;
    bool FMayFD_Read = true;
    bool FMayFD_Write = true;
    bool FMayDoRecv = true;
    bool FMaySslTryToSend = true;
    int FShutdownState = 0;
    int FShutdownHow = 1;
    unsigned long FLastSslError = 0;  // the code RaiseLastOpenSslError and HandleSslError saw
    bool FInRenegotiation = false;
    int FPendingWriteLen = -1;
    bool FSendPending = false;
    int FNetworkError = 0;
    bool FSslInitialized = false;
    bool FInHandshake = false;
    bool FHandshakeDone = false;
    int FSslVersionNumber = 0;
    bool FInInfoCallback = false;
    int FPeerVerifyResult = 0;
    AnsiString FSslVersion = "Unknown";
    AnsiString FSslCipher = "Unknown";
    int FSslSecretBits = 0;
    int FSslTotalBits = 0;
    bool FSecureRenegotiationSupported = false;
    int FHandshakeCount = 0;
    bool FSslEnable = false;
    TSslMode FSslMode = sslModeClient;
    TSslContext* FSslContext = nullptr;
    TStringList* FSslAcceptableHosts = nullptr;
    TNetBufferHandler* FSslBufList = nullptr;
    bool FCloseCalled = false;
    bool FSslBiShutdown = false;
    TSslPendingEvents FPendingSslEvents;
    TSslState FSslState = sslNone;
    AnsiString FSslServerName;
    bool FPeerEnded = false;     // the peer started the close (its TCP side ended)
    bool FPeerEofGiven = false;  // the end of the wire has been written into the BIO pair
    int FInSslCallback = 0;      // handlers running inside an OpenSSL call
    int FInSslCall = 0;          // calls into the library running (SslCall)
    int FInHandshakeReport = 0;  // OnSslHandshakeDone running
    bool FPeerNameOk = false;    // the certificate verified named the host (or one acceptable)
    AnsiString FVerdictTrust;    // TrustFingerprint when this connection's handshake began
    AnsiString FSslServerPort;
    TSslEnd FEndRequested = sslEndNone;  // asked for inside a library call
    int FEndArg = 0;                     // the Abort's error, the Shutdown's How
    UINT FMsgTriggerDataSent = 0;
    UINT FMsgSslAsyncSelect = 0;
    UINT FMsgResetSsl = 0;
    UINT FMsgSslBiShutdown = 0;
    UINT FMsgTriggerSslShutdownComplete = 0;
};
