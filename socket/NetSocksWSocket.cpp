/*
 * Puts a SOCKS 4, 4A or 5 handshake between the TCP connect and the session the application sees;
 * without a proxy, calls go straight to the base class. Connect aims the socket at the proxy, the
 * finished TCP connect sends the first request, and TriggerDataAvailable gives incoming data to
 * the reply handler for FSocksState. That state moves from socksNegociateMethods, through
 * socksAuthenticate if the proxy wants a login, to socksConnect and finally socksData. Replies
 * collect in FRcvBuf, and target data that arrived behind the last one is served from there by
 * DoRecv. DataAvailableError ends a failed handshake by reporting it and closing the socket.
 */
#include "socket/NetSocksWSocket.h"

#include "socket/NetLibrary.h"

#include <cstring>

namespace {
constexpr int SocksRequestBufSize = 128;  // largest request this layer builds
}

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* AOwner) : TCustomWSocket(AOwner) {}

void TCustomSocksWSocket::AssignDefaultValue() {
    TCustomWSocket::AssignDefaultValue();
    SetSocksState(socksData);
    FSocksServer.clear();
    FSocksPort.clear();
    FSocksLevel = "5";
    FSocksRcvdCnt = 0;
    FSocksServerAssigned = false;
}

void TCustomSocksWSocket::SetSocksState(TSocksState s) {
    // Setting the current state again is ignored, so the log shows real changes alone.
    if (FSocksState == s) return;
    if (CheckLogOptions(loWsockInfo))
        DebugLog(loWsockInfo, "Socks state " + IntToStr(FSocksState) + " -> " + IntToStr(s));
    FSocksState = s;
}

void TCustomSocksWSocket::SetSocksLevel(const AnsiString& newValue) {
    if (FState != wsClosed) {
        RaiseException("Can't change socks level if not closed");
        return;
    }
    if (newValue != "4" && newValue != "5" && newValue != "4A" && newValue != "4a") {
        RaiseException("Invalid socks level. Must be 4, 4A or 5.");
        return;
    }
    // Stored in upper case, so later code can compare with "4A" alone; a first character of '4'
    // covers both 4 and 4A.
    FSocksLevel = NetUpperCaseA(newValue);
}

void TCustomSocksWSocket::SetSocksPort(const AnsiString& sPort) {
    if (FState != wsClosed) {
        RaiseException("Can't change socks port if not closed");
        return;
    }
    FSocksPort = NetTrimA(sPort);
}

void TCustomSocksWSocket::SetSocksServer(const AnsiString& sServer) {
    if (FState != wsClosed) {
        RaiseException("Can't change socks server if not closed");
        return;
    }
    FSocksServer = NetTrimA(sServer);
    // An empty or blank name switches the proxy off, and Connect and Listen then work directly.
    FSocksServerAssigned = !FSocksServer.empty();
}

int TCustomSocksWSocket::GetRcvdCount() {
    // While leftover target data is held, it alone is counted; what waits in the socket shows
    // after it is drained.
    if (FSocksRcvdCnt > 0) return FSocksRcvdCnt;
    return TCustomWSocket::GetRcvdCount();
}

// Serves the leftover from FRcvBuf before touching the socket, which keeps the stream in order.
// With 10 bytes held and a buffer of 4, three calls return 4, 4 and 2; FReadMore is true after the
// first two and false after the third.
int TCustomSocksWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
    if (FSocksRcvdCnt > 0) {
        // Target data that came in the same read as the proxy's last reply.
        int n = FSocksRcvdCnt < BufferSize ? FSocksRcvdCnt : BufferSize;
        if (n < 0) n = 0;
        std::memcpy(Buffer, FRcvBuf + FSocksRcvdPtr, static_cast<size_t>(n));
        // A peek leaves position and count alone, so the next call returns the same bytes.
        if (!(Flags & MSG_PEEK)) {
            FSocksRcvdPtr += n;
            FSocksRcvdCnt -= n;
        }
        // No FD_READ will come for what is left here: the receive loop must go on.
        FReadMore = FSocksRcvdCnt > 0 || n >= BufferSize;
        return n;
    }
    return TCustomWSocket::DoRecv(Buffer, BufferSize, Flags);
}

void TCustomSocksWSocket::Listen() {
    if (FSocksServerAssigned) {
        RaiseException("Listening is not supported thru socks server");
        return;
    }
    TCustomWSocket::Listen();
}

void TCustomSocksWSocket::Connect() {
    if (!FSocksServerAssigned) {
        TCustomWSocket::Connect();
        return;
    }
    if (NetLowerCaseA(FProtoStr) != "tcp" && NetTrimA(FProtoStr) != "6") {
        RaiseException("TCP is the only protocol supported thru socks server");
        return;
    }
    try {
        // Fsin gets the proxy's port and address, since that is where the TCP connection goes. The
        // flags make a repeated call keep values already resolved.
        if (!FPortResolved) {
            Fsin.sin_port = NetWs::htons(WSocketResolvePort(FSocksPort, FProtoStr));
            FPortResolved = true;
        }
        if (!FAddrResolved) {
            Fsin.sin_addr.s_addr = WSocketResolveHost(FSocksServer);
            FAddrResolved = true;
        }
        // The target's port goes to FPortNum for the CONNECT request, never into Fsin.
        FPortNum = WSocketResolvePort(FPortStr, FProtoStr);
    } catch (Exception& E) {
        RaiseException("Connect: " + E.Message());
        return;
    }
    // Set before the base connect, because TriggerSessionConnectedSpecial recognises a pending
    // handshake by this state. Clearing FRcvCnt drops a partial reply of an earlier attempt.
    SetSocksState(socksNegociateMethods);
    FRcvCnt = 0;
    TCustomWSocket::Connect();
}

void TCustomSocksWSocket::TriggerSocksConnected(Word ErrCode) {
    if (FOnSocksConnected) FOnSocksConnected(this, ErrCode);
}

void TCustomSocksWSocket::TriggerSocksError(int ErrCode, const AnsiString& Msg) {
    if (FOnSocksError) FOnSocksError(this, ErrCode, Msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState AuthState) {
    if (FOnSocksAuthState) FOnSocksAuthState(this, AuthState);
}

// Runs twice in a successful proxy connection: first for the TCP connect to the proxy, which
// starts the handshake, then from a reply handler with the state at socksData, which passes the
// event on to the application's side.
void TCustomSocksWSocket::TriggerSessionConnectedSpecial(Word ErrCode) {
    if (FSocksState != socksNegociateMethods) {
        TCustomWSocket::TriggerSessionConnectedSpecial(ErrCode);
        return;
    }
    TriggerSocksConnected(ErrCode);
    if (ErrCode != 0) {
        SetSocksState(socksData);  // the failure is the session's, not a negotiation's
        TCustomWSocket::TriggerSessionConnectedSpecial(ErrCode);
        return;
    }
    // SOCKS 4 has no method negotiation, so the CONNECT request is the first thing sent.
    if (FSocksLevel[0] == '4') {
        SocksDoConnect();
        return;
    }
    FSocksAuthNumber = FSocksAuthentication == socksAuthenticateUsercode ? 0x02 : 0x00;
    // Version 5, one method offered, and that method: 0x02 for user name and password, 0x00 for
    // none.
    const uint8_t greeting[3] = {0x05, 0x01, FSocksAuthNumber};
    SocksSend(greeting, sizeof greeting);
}

void TCustomSocksWSocket::TriggerSessionClosed(Word ErrCode) {
    if (FSocksState == socksAuthenticate) TriggerSocksAuthState(socksAuthFailure);
    // FSocksSending is true just while SocksSend is inside Send, so this catches a close caused by
    // that send. FSocksSendReported then keeps SocksSend from reporting the same failure again.
    if (FSocksSending && FSocksState != socksData) {
        // A negotiation send lost the connection: the negotiation fails with that code before
        // the close, as a failed receive does.
        if (ErrCode == 0) ErrCode = WSAECONNABORTED;
        FSocksSendReported = true;
        FailNegotiation(ErrCode, "data send error");
    }
    TCustomWSocket::TriggerSessionClosed(ErrCode);
}

bool TCustomSocksWSocket::SocksSend(const void* Data, int Len) {
    // A send failure during the negotiation ends it with the platform's code instead of
    // leaving it waiting for a reply that cannot come.
    bool failed = false;
    int code = 0;
    TNotifyEvent savedOnError = FOnError;
    // The application's handler is swapped out so that a send error is noted here and reported
    // once, as a SOCKS error. The lambda refers to a local variable, so the saved handler must be
    // back before this method returns.
    FOnError = TNotifyEvent([&](TObject*) { failed = true; });
    FSocksSending = true;
    FSocksSendReported = false;
    try {
        // A failure can show as a negative result, an error event or an exception; all three end
        // in the same flag.
        if (Send(Data, Len) < 0) failed = true;
    } catch (Exception&) {
        failed = true;
    }
    FSocksSending = false;
    FOnError = savedOnError;
    if (FSocksSendReported) return false;  // the close inside Send has reported it
    if (!failed) return true;
    // Without a recorded error code the failure counts as an aborted connection, so a zero code
    // can't pass for success.
    code = FLastError ? FLastError : WSAECONNABORTED;
    if (FState != wsClosed) DataAvailableError(code, "data send error");
    return false;
}

void TCustomSocksWSocket::SocksDoAuthenticate() {
    SetSocksState(socksAuthenticate);
    TriggerSocksAuthState(socksAuthStart);
    size_t ul = FSocksUsercode.size(), pl = FSocksPassword.size();
    // The request is 3 bytes (version and two lengths) plus both texts. User code and password may
    // thus have 125 bytes together: 100 + 25 makes 128 and fits, 100 + 26 does not.
    if (ul > 255 || pl > 255 || 3 + ul + pl > SocksRequestBufSize) {
        DataAvailableError(socksRequestTooLong, "socks user code or password too long");
        return;
    }
    AnsiString req;
    req += '\x01';
    req += static_cast<char>(ul);
    req += FSocksUsercode;
    req += static_cast<char>(pl);
    req += FSocksPassword;
    SocksSend(req.data(), static_cast<int>(req.size()));
}

void TCustomSocksWSocket::SocksDoConnect() {
    SetSocksState(socksConnect);
    AnsiString req;
    // Already in network byte order, so the two bytes are appended to either request as they lie
    // in memory.
    u_short port = NetWs::htons(static_cast<u_short>(FPortNum));
    if (FSocksLevel[0] != '4') {
        // The 7 is four head bytes, one length byte and two port bytes, which leaves 121 for the
        // name. The name goes to the proxy unresolved.
        if (FAddrStr.size() > 255 || 7 + FAddrStr.size() > SocksRequestBufSize) {
            DataAvailableError(socksRequestTooLong, "socks target name too long");
            return;
        }
        const char head[4] = {0x05, 0x01, 0x00, 0x03};  // VER, CONNECT, RSV, ATYP domain name
        // Appended with its length because the head contains a 0 byte, where a plain string append
        // would stop.
        req.append(head, sizeof head);
        req += static_cast<char>(FAddrStr.size());
        req += FAddrStr;
        req.append(reinterpret_cast<const char*>(&port), 2);
    } else {
        u_long addr;
        if (FSocksLevel == "4A") {
            addr = NetWs::htonl(1);  // 0.0.0.1: the proxy resolves the name
        } else {
            try {
                // Plain SOCKS 4 carries a four-byte address and no name, so the target must be
                // resolved on this side.
                addr = WSocketResolveHost(FAddrStr);
            } catch (Exception& E) {
                AnsiString msg = AnsiString(E.ClassName()) + " " + E.Message();
                TriggerSocksError(socksHostResolutionFailed, msg);
                InternalClose(true, socksHostResolutionFailed);
                return;
            }
        }
        // The 9 is version, command, port (2), address (4) and the 0 after the user code. 4A adds
        // the name and its own 0: user "bob" and an 11-character name need 9 + 3 + 12 = 24.
        size_t need = 9 + FSocksUsercode.size() + (FSocksLevel == "4A" ? FAddrStr.size() + 1 : 0);
        if (need > SocksRequestBufSize) {
            DataAvailableError(socksRequestTooLong, "socks user code or target name too long");
            return;
        }
        req += "\x04\x01";
        req.append(reinterpret_cast<const char*>(&port), 2);
        req.append(reinterpret_cast<const char*>(&addr), 4);
        req += FSocksUsercode;
        req += '\0';
        if (FSocksLevel == "4A") {
            req += FAddrStr;
            req += '\0';
        }
    }
    SocksSend(req.data(), static_cast<int>(req.size()));
}

// The negotiation's end as the application sees it: the SOCKS error, then the connect
// notification with the same code.
void TCustomSocksWSocket::FailNegotiation(int ErrCode, const AnsiString& Msg) {
    TriggerSocksError(ErrCode, Msg);
    // The state leaves the handshake before the application is told, so a close from its handler,
    // or the one that follows, is not taken for another handshake failure.
    SetSocksState(socksData);
    TCustomWSocket::TriggerSessionConnectedSpecial(static_cast<Word>(ErrCode));
}

// Reports first and closes afterwards, so the application learns the reason before the close.
// TriggerSessionClosed uses FailNegotiation alone, as its socket is already closing.
void TCustomSocksWSocket::DataAvailableError(int ErrCode, const AnsiString& Msg) {
    FailNegotiation(ErrCode, Msg);
    InternalClose(true, static_cast<Word>(ErrCode));
}

// Appends what has arrived to FRcvBuf, up to limit bytes held in all. True means the caller may
// judge the held bytes, which can still be an incomplete reply; false means nothing came yet or
// the failure is already reported.
bool TCustomSocksWSocket::ReceiveReply(int limit) {
    if (limit > SocksReplyBufSize - 1) limit = SocksReplyBufSize - 1;
    int room = limit - FRcvCnt;
    if (room <= 0) return true;  // full: what is held is judged as it is
    int n = TCustomWSocket::DoRecv(FRcvBuf + FRcvCnt, room, 0);
    if (n > 0) {
        FReadCount += n;
        FRcvCnt += n;
        return true;
    }
    // A read of 0 bytes is an orderly close and sets no error code, so one is supplied.
    int code = n == 0 ? WSAECONNABORTED : NetWs::WSAGetLastError();
    // Not a failure: the partial reply stays in FRcvBuf and the next notification continues it.
    if (code == WSAEWOULDBLOCK) return false;
    // The proxy closed or failed mid-negotiation: that is a failed connection, not a success.
    if (FSocksState == socksAuthenticate) TriggerSocksAuthState(socksAuthFailure);
    DataAvailableError(code, "data receive error");
    return false;
}

// Valid for codes 1 to 8, which the caller checks: 5 gives texts[4], "connection refused".
static const char* Socks5ReplyText(int rep) {
    static const char* const texts[] = {
        "general SOCKS server failure", "connection not allowed by ruleset",
        "network unreachable",          "host unreachable",
        "connection refused",           "time to live expired",
        "command not supported",        "address type not supported"};
    return texts[rep - 1];
}

// The greeting's answer: the method the proxy chose.
bool TCustomSocksWSocket::ReceiveMethodsReply() {
    if (!ReceiveReply(127)) return true;
    if (FSocksLevel[0] == '4') {
        DataAvailableError(socksProtocolError, "TWSocket logic error");
        return true;
    }
    if (FRcvCnt < 2) return true;
    // Resets the count, not the bytes: the tests below still read this reply, while the answer to
    // the next request will start at position 0.
    FRcvCnt = 0;
    if (FRcvBuf[0] != 0x05) {
        DataAvailableError(socksVersionError, "socks version error");
    } else if (FRcvBuf[1] == 0x00) {
        // The application had prepared a login but the proxy asks for none, so the handshake skips
        // to CONNECT.
        if (FSocksAuthNumber == 0x02) TriggerSocksAuthState(socksAuthNotRequired);
        SocksDoConnect();
    } else if (FRcvBuf[1] == 0x02 && FSocksAuthNumber == 0x02) {
        SocksDoAuthenticate();
    } else {
        // Includes user/password asked of a client that offered only "no authentication".
        DataAvailableError(socksAuthMethodError, "authentification method not acceptable");
    }
    return true;
}

// The user-name/password answer: version 1, status 0 for success.
bool TCustomSocksWSocket::ReceiveAuthReply() {
    if (!ReceiveReply(127)) return true;
    // The version is judged from the first byte, without waiting for the second.
    if (FRcvCnt >= 1 && FRcvBuf[0] != 0x01) {
        DataAvailableError(socksVersionError, "socks version error");
        return true;
    }
    // The reply has exactly two bytes, and nothing may follow before the CONNECT request is sent.
    if (FRcvCnt > 2) {
        DataAvailableError(socksProtocolError, "too much data availaible");
        return true;
    }
    if (FRcvCnt < 2) return true;
    if (FRcvBuf[1] != 0) {
        DataAvailableError(socksAuthenticationFailed, "socks authentication failed");
        return true;
    }
    FRcvCnt = 0;
    TriggerSocksAuthState(socksAuthSuccess);
    SocksDoConnect();
    return true;
}

// The SOCKS 4 (and 4A) CONNECT answer: eight bytes, code 90 for granted.
bool TCustomSocksWSocket::ReceiveSocks4Reply() {
    // Reads at most the eight bytes of the reply, so target data behind it stays in the socket for
    // the normal receive path.
    if (!ReceiveReply(8)) return true;
    if (FRcvCnt < 8) return true;
    FRcvCnt = 0;
    if (FRcvBuf[0] != 0) {
        DataAvailableError(socksVersionError, "socks version error");
        return true;
    }
    switch (FRcvBuf[1]) {
    case 90:
        // The state must change first: both triggers below test it and would otherwise go back
        // into the handshake.
        SetSocksState(socksData);
        TriggerSessionConnectedSpecial(0);
        return TriggerDataAvailable(0);
    case 91: DataAvailableError(socksRejectedOrFailed, "request rejected or failed"); break;
    case 92: DataAvailableError(socksConnectionRefused, "connection refused"); break;
    case 93: DataAvailableError(socksAuthenticationFailed, "authentification failed"); break;
    default: DataAvailableError(socksUnassignedError, "unassigned error #" + IntToStr(FRcvBuf[1]));
    }
    return true;
}

// The SOCKS 5 CONNECT answer: its code, then the bound address and port; the target's data
// that came in the same read stay for the application.
bool TCustomSocksWSocket::ReceiveSocks5Reply() {
    if (!ReceiveReply(127)) return true;
    if (FRcvCnt >= 1 && FRcvBuf[0] != 0x05) {
        DataAvailableError(socksVersionError, "socks version error");
        return true;
    }
    // A refusal is reported from the first two bytes; the address that may follow is not awaited.
    if (FRcvCnt >= 2 && FRcvBuf[1] != 0) {
        int rep = FRcvBuf[1];
        if (rep <= 8)
            DataAvailableError(socksGeneralFailure + rep - 1, Socks5ReplyText(rep));
        else
            DataAvailableError(socksUnassignedError, "unassigned error #" + IntToStr(rep));
        return true;
    }
    // The fifth byte is needed because it holds the name's length when the address type is 3.
    if (FRcvCnt < 5) return true;
    int atyp = FRcvBuf[3];
    // Four head bytes, address and port: 4 + 4 + 2 = 10 for IPv4, and 4 + 1 + length + 2 for a
    // name, so 16 for 9 characters. Other types get 5, already held, and go straight to the
    // unknown-type error below.
    int need = atyp == 1 ? 10 : atyp == 3 ? 7 + FRcvBuf[4] : 5;
    if (need > SocksReplyBufSize - 1) {
        // A bound name longer than the reply buffer can never complete.
        DataAvailableError(socksRequestTooLong, "socks reply too long");
        return true;
    }
    if (FRcvCnt < need) return true;
    int portOfs;
    if (atyp == 1) {
        FBoundAddr = IntToStr(FRcvBuf[4]) + "." + IntToStr(FRcvBuf[5]) + "." +
                     IntToStr(FRcvBuf[6]) + "." + IntToStr(FRcvBuf[7]);
        portOfs = 8;
    } else if (atyp == 3) {
        FBoundAddr.assign(reinterpret_cast<const char*>(FRcvBuf + 5), FRcvBuf[4]);
        portOfs = 5 + FRcvBuf[4];
    } else {
        DataAvailableError(socksUnknownAddressType, "address type not supported");
        return true;
    }
    // High byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    FBoundPort = IntToStr((FRcvBuf[portOfs] << 8) | FRcvBuf[portOfs + 1]);
    int end = portOfs + 2;
    SetSocksState(socksData);
    TriggerSessionConnectedSpecial(0);
    // With 30 bytes read and an IPv4 reply of 10, the 20 from position 10 on are the target's.
    // They are not moved; DoRecv hands them out from FRcvBuf.
    FSocksRcvdCnt = FRcvCnt - end;
    if (FSocksRcvdCnt < 0)
        FSocksRcvdCnt = 0;
    else
        FSocksRcvdPtr = end;
    FRcvCnt = 0;
    // Called directly because the leftover has already left the socket, and no further read
    // notification would announce it.
    return TriggerDataAvailable(0);
}

bool TCustomSocksWSocket::TriggerDataAvailable(Word ErrCode) {
    if (FSocksState == socksData) return TCustomWSocket::TriggerDataAvailable(ErrCode);
    if (ErrCode != 0) {
        DataAvailableError(ErrCode, "data receive error");
        return false;
    }
    // The state names the reply being awaited, which is why SocksDoAuthenticate and SocksDoConnect
    // set it before they send.
    switch (FSocksState) {
    case socksNegociateMethods: return ReceiveMethodsReply();
    case socksAuthenticate: return ReceiveAuthReply();
    case socksConnect: return FSocksLevel[0] == '4' ? ReceiveSocks4Reply() : ReceiveSocks5Reply();
    default: DataAvailableError(socksInternalError, "internal error"); return false;
    }
}
