#include "socket/NetWSocketCore.h"

#include "socket/NetLibrary.h"
#include "socket/NetUtils.h"

#include <mstcpip.h>

namespace {
TWSocketCounter* NewDefaultCounter() { return new TWSocketCounter; }
constexpr long FD_MASK_CLIENT = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;  // 0x33
}  // namespace

// ---- construction and lifetime -------------------------------------------------------------

TCustomWSocket::TCustomWSocket(TComponent* AOwner) : TNetWndControl(AOwner) {
    FBufHandler = new TNetBufferHandler(nullptr);
    FBufHandler->SetBufSize(NetDefaultBufSize);
    FDnsResultList = new TStringList;
    FCounterClass = &NewDefaultCounter;
}

void TCustomWSocket::AfterConstruction() {
    TNetWndControl::AfterConstruction();
    // The object is whole now: the window takes the messages of the whole class chain.
    AllocateSocketHWnd();
    AssignDefaultValue();
    WSocketIncUsers();
    FWinsockUser = true;
}

void TCustomWSocket::BeforeDestruction() {
    SetComponentStateFlag(csDestroying, true);
    try {
        CancelDnsLookup();
    } catch (...) {}
    try {
        // Freed before its queue went: a FIN would tell the peer it had everything.
        if (FState != wsClosed) InternalClose(!ResetIfUndelivered(), 0);
    } catch (...) {}
    if (FHSocket != INVALID_SOCKET) {
        NetWs::closesocket(FHSocket);
        FHSocket = INVALID_SOCKET;
    }
    FClosePending = false;
    FreeAndNil(FDrainTimer);
    if (FWinsockUser) {
        FWinsockUser = false;
        WSocketDecUsers();
        if (SafeWSocketGCount() < 1) WSocketUnloadWinsock();
    }
    TNetWndControl::BeforeDestruction();
}

TCustomWSocket::~TCustomWSocket() {
    delete FBufHandler;
    delete FDnsResultList;
    delete FCounter;
}

void TCustomWSocket::AssignDefaultValue() {
    Fsin = {};
    Fsin.sin_family = AF_INET;
    FAddrFormat = AF_INET;
    FPortAssigned = false;
    FAddrAssigned = false;
    FAddrResolved = false;
    FPortResolved = false;
    FProtoResolved = false;
    FLocalPortResolved = false;
    FProtoAssigned = true;
    FProto = IPPROTO_TCP;
    FProtoStr = "tcp";
    FType = SOCK_STREAM;
    FLocalPortStr = "0";
    FLocalAddr = "0.0.0.0";
    // Linger off: an orderly close hands what the system still holds to the peer. Linger on
    // with 0 s would reset the connection and drop it, even after OnDataSent said all was sent.
    FLingerOnOff = wsLingerOff;
    FLingerTimeout = 0;
    FHSocket = INVALID_SOCKET;
    FSelectMask = 0;
    FState = wsClosed;
    FAllSent = true;
    FPaused = false;
    FCloseInvoked = false;
    FFlushTimeout = 60;
    FClosePending = false;
    if (FDrainTimer) FDrainTimer->SetEnabled(false);
}

void TCustomWSocket::AllocateSocketHWnd() { AllocateHWnd(); }
void TCustomWSocket::DeallocateSocketHWnd() { DeallocateHWnd(); }

int TCustomWSocket::MsgHandlersCount() { return 6 + TNetWndControl::MsgHandlersCount(); }

void TCustomWSocket::AllocateMsgHandlers() {
    TNetWndControl::AllocateMsgHandlers();
    FMsg_WM_ASYNCSELECT = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_ASYNCGETHOSTBYNAME = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_ASYNCGETHOSTBYADDR = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_CLOSE_DELAYED = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_WSOCKET_TEST_EXCEPTION = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_TRIGGER_DATA_AVAILABLE = FWndHandler->AllocateMsgHandler(this);
}

void TCustomWSocket::FreeMsgHandlers() {
    if (FWndHandler) {
        FWndHandler->UnregisterMessage(FMsg_WM_ASYNCSELECT);
        FWndHandler->UnregisterMessage(FMsg_WM_ASYNCGETHOSTBYNAME);
        FWndHandler->UnregisterMessage(FMsg_WM_ASYNCGETHOSTBYADDR);
        FWndHandler->UnregisterMessage(FMsg_WM_CLOSE_DELAYED);
        FWndHandler->UnregisterMessage(FMsg_WM_WSOCKET_TEST_EXCEPTION);
        FWndHandler->UnregisterMessage(FMsg_WM_TRIGGER_DATA_AVAILABLE);
    }
    TNetWndControl::FreeMsgHandlers();
}

void TCustomWSocket::ThreadDetach() {
    if (GetCurrentThreadId() == FThreadID && FHSocket != INVALID_SOCKET)
        NetWs::WSAAsyncSelect(FHSocket, FHandle, 0, 0);
    TNetWndControl::ThreadDetach();
}

void TCustomWSocket::ThreadAttach() {
    TNetWndControl::ThreadAttach();
    if (FHSocket != INVALID_SOCKET)
        NetWs::WSAAsyncSelect(FHSocket, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask);
}

void TCustomWSocket::CreateCounter() {
    delete FCounter;
    FCounter = nullptr;
    FCounter = FCounterClass();
}

void TCustomWSocket::DestroyCounter() {
    delete FCounter;
    FCounter = nullptr;
}

void TCustomWSocket::SetCounterClass(TWSocketCounterClass v) {
    if (!v) throw ESocketException("Property CounterClass may not be nil!");
    FCounterClass = v;
    if (FCounter) {
        TWSocketCounter* n = v();
        n->ConnectDT = FCounter->ConnectDT;
        n->ConnectTick = FCounter->ConnectTick;
        n->LastRecvTick = FCounter->LastRecvTick;
        n->LastSendTick = FCounter->LastSendTick;
        delete FCounter;
        FCounter = n;
    }
}

Byte TCustomWSocket::GetReqVerLow() const { return GReqVerLow; }
Byte TCustomWSocket::GetReqVerHigh() const { return GReqVerHigh; }

void TCustomWSocket::SetReqVerLow(Byte v) {
    if (v == GReqVerLow) return;
    if (WSocketIsLoaded()) {
        FLastError = WSAEINVAL;
        RaiseException("SetReqVerLow: WinSock version can't be changed now");
        return;
    }
    GReqVerLow = v;
}

void TCustomWSocket::SetReqVerHigh(Byte v) {
    if (v == GReqVerHigh) return;
    if (WSocketIsLoaded()) {
        FLastError = WSAEINVAL;
        RaiseException("SetReqVerHigh: WinSock version can't be changed now");
        return;
    }
    GReqVerHigh = v;
}

void TCustomWSocket::Notification(TComponent* c, TOperation op) {
    TNetWndControl::Notification(c, op);
    if (op == opRemove && c == FNetLogger) FNetLogger = nullptr;
}

void TCustomWSocket::SetNetLogger(TNetLogger* Value) {
    if (FNetLogger == Value) return;
    if (FNetLogger) FNetLogger->RemoveFreeNotification(this);
    FNetLogger = Value;
    if (Value) Value->FreeNotification(this);
}

bool TCustomWSocket::CheckLogOptions(TLogOption LogOption) {
    return FNetLogger && FNetLogger->GetLogOptions().Contains(LogOption);
}

void TCustomWSocket::DebugLog(TLogOption LogOption, const AnsiString& Msg) {
    if (FNetLogger) FNetLogger->DoDebugLog(this, LogOption, Msg);
}

void TCustomWSocket::TriggerDebugDisplay(AnsiString Msg) {
    if (FOnDebugDisplay) FOnDebugDisplay(this, Msg);
}

AnsiString TCustomWSocket::ObjHex() const {
    return IntToHex(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu, 8);
}

// ---- properties ------------------------------------------------------------------------------

void TCustomWSocket::SetAddr(const AnsiString& InAddr) {
    if (FAddrAssigned && FAddrStr == InAddr) return;
    if (FState != wsClosed) {
        RaiseException("Cannot change Addr if not closed");
        return;
    }
    FAddrStr = NetTrimA(InAddr);
    FAddrResolved = false;
    FAddrAssigned = !FAddrStr.empty();
}

void TCustomWSocket::SetRemotePort(const AnsiString& sPort) {
    if (FPortAssigned && FPortStr == sPort) return;
    if (FState != wsClosed) {
        RaiseException("Cannot change Port if not closed");
        return;
    }
    FPortStr = NetTrimA(sPort);
    FPortResolved = false;
    FPortAssigned = !FPortStr.empty();
}

void TCustomWSocket::SetProto(const AnsiString& sProto) {
    if (FProtoAssigned && FProtoStr == sProto) return;
    if (FState != wsClosed) {
        RaiseException("Cannot change Proto if not closed");
        return;
    }
    FProtoStr = NetTrimA(sProto);
    FProtoResolved = false;
    FProtoAssigned = !FProtoStr.empty();
}

void TCustomWSocket::SetLocalPort(const AnsiString& v) {
    if (FState != wsClosed) {
        RaiseException("Cannot change LocalPort if not closed");
        return;
    }
    FLocalPortStr = v;
    FLocalPortResolved = false;
}

void TCustomWSocket::SetLocalAddr(const AnsiString& v) {
    if (FState != wsClosed) {
        RaiseException("Cannot change LocalAddr if not closed");
        return;
    }
    FLocalAddr = v.empty() ? AnsiString("0.0.0.0") : v;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags v) {
    switch (v) {
    case wsSendNormal: FSendFlags = 0; break;
    case wsSendUrgent: FSendFlags = MSG_OOB; break;
    default: RaiseException("Invalid SendFlags");
    }
}

TSocketSendFlags TCustomWSocket::GetSendFlags() const {
    if (FSendFlags == 0) return wsSendNormal;
    if (FSendFlags == MSG_OOB) return wsSendUrgent;
    const_cast<TCustomWSocket*>(this)->RaiseException("Invalid internal SendFlags");
    return wsSendNormal;
}

void TCustomWSocket::SetSocketSndBufSize(int BufSize) {
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_SNDBUF, &BufSize, sizeof BufSize) ==
        SOCKET_ERROR) {
        SocketError("setsockopt(SO_SNDBUF)");
        return;
    }
    FSocketSndBufSize = BufSize;
}

void TCustomWSocket::SetSocketRcvBufSize(int BufSize) {
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_RCVBUF, &BufSize, sizeof BufSize) ==
        SOCKET_ERROR) {
        SocketError("setsockopt(SO_RCVBUF)");
        return;
    }
    FSocketRcvBufSize = BufSize;
}

void TCustomWSocket::SetBufSize(int Value) {
    FBufHandler->Lock();
    FBufHandler->SetBufSize(Value);
    FBufHandler->UnLock();
}

int TCustomWSocket::GetBufSize() { return FBufHandler->GetBufSize(); }

// ---- errors ----------------------------------------------------------------------------------

void TCustomWSocket::RaiseException(const AnsiString& Msg) {
    if (FOnError)
        TriggerError();
    else
        throw ESocketException(Msg);
}

void TCustomWSocket::TriggerError() {
    if (FOnError) FOnError(this);
}

void TCustomWSocket::SocketError(const AnsiString& SockFunc) {
    int code = NetWs::WSAGetLastError();
    AnsiString line = WSocketErrorDesc(code) + " (#" + IntToStr(code) + " in " + SockFunc + ")";
    if (code == WSAECONNRESET || code == WSAENOTCONN) {
        if (FHSocket != INVALID_SOCKET) {
            NetWs::closesocket(FHSocket);
            DropQueuedMessages(FMsg_WM_ASYNCSELECT);
        }
        FHSocket = INVALID_SOCKET;
        if (FState != wsClosed) {
            if (!FCloseInvoked) {
                FCloseInvoked = true;
                TriggerSessionClosed(static_cast<Word>(code));
            }
        }
        ChangeState(wsClosed);
    }
    FLastError = code;
    RaiseException(line);
}

void TCustomWSocket::HandleBackGroundException(Exception& E) {
    bool CanClose = true;
    if (FOnBgException) {
        try {
            FOnBgException(this, E, CanClose);
        } catch (...) {}
    }
    if (CanClose) {
        try {
            Abort();
        } catch (...) {}
    }
}

void TCustomWSocket::AbortComponent() {
    try {
        Abort();
    } catch (...) {}
}

// ---- window messages -------------------------------------------------------------------------

void TCustomWSocket::WndProc(TMessage& MsgRec) {
    if (MsgRec.Msg == FMsg_WM_ASYNCSELECT && FMsg_WM_ASYNCSELECT) {
        NetGuardedCall(this, [&] { WMASyncSelect(MsgRec); });
    } else if (MsgRec.Msg == FMsg_WM_ASYNCGETHOSTBYNAME && FMsg_WM_ASYNCGETHOSTBYNAME) {
        NetGuardedCall(this, [&] { WMAsyncGetHostByName(MsgRec); });
    } else if (MsgRec.Msg == FMsg_WM_ASYNCGETHOSTBYADDR && FMsg_WM_ASYNCGETHOSTBYADDR) {
        NetGuardedCall(this, [&] { WMAsyncGetHostByAddr(MsgRec); });
    } else if (MsgRec.Msg == FMsg_WM_CLOSE_DELAYED && FMsg_WM_CLOSE_DELAYED) {
        NetGuardedCall(this, [&] { Close(); });
    } else if (MsgRec.Msg == FMsg_WM_WSOCKET_TEST_EXCEPTION && FMsg_WM_WSOCKET_TEST_EXCEPTION) {
        NetGuardedCall(this, [&] { throw ESocketException("Test exception in WSocket"); });
    } else {
        TNetWndControl::WndProc(MsgRec);
    }
}

// A closed handle's notifications still queued name a handle value the next connection may
// be given again: they are that closed connection's, and go with it. The message number is
// this socket's own, so every one queued under it is.
void TCustomWSocket::DropQueuedMessages(UINT Msg) {
    if (Msg == 0 || !FHandle || GetCurrentThreadId() != FThreadID) return;
    MSG m;
    // A filtered peek still takes the thread's quit: it goes back for the loop that waits
    // for it, or the application would never end.
    bool quit = false;
    WPARAM code = 0;
    while (PeekMessageA(&m, FHandle, Msg, Msg, PM_REMOVE | PM_NOYIELD)) {
        if (m.message != WM_QUIT) continue;
        quit = true;
        code = m.wParam;
    }
    if (quit) PostQuitMessage(static_cast<int>(code));
}

bool TCustomWSocket::PostSelectMsg(Word Events, Word Error) {
    return PostMessageA(GetHandle(), FMsg_WM_ASYNCSELECT, static_cast<WPARAM>(FHSocket),
                        static_cast<LPARAM>(MakeLong(Events, Error))) != 0;
}

void TCustomWSocket::WMASyncSelect(TMessage& MsgRec) {
    if (static_cast<TSocket>(MsgRec.WParam) != FHSocket || FPaused) return;
    TSelectMsg m;
    m.Events = LoWord(static_cast<LongWord>(MsgRec.LParam));
    m.Error = HiWord(static_cast<LongWord>(MsgRec.LParam));
    struct Step {
        Word Bit;
        void (TCustomWSocket::*Fn)(TSelectMsg&);
    };
    static const Step steps[] = {{FD_CONNECT, &TCustomWSocket::Do_FD_CONNECT},
                                 {FD_READ, &TCustomWSocket::Do_FD_READ},
                                 {FD_WRITE, &TCustomWSocket::Do_FD_WRITE},
                                 {FD_ACCEPT, &TCustomWSocket::Do_FD_ACCEPT},
                                 {FD_CLOSE, &TCustomWSocket::Do_FD_CLOSE}};
    for (const Step& s : steps) {
        if (!(m.Events & s.Bit)) continue;
        FSelectEvent = s.Bit;
        (this->*s.Fn)(m);
        FSelectEvent = 0;
    }
}

void TCustomWSocket::Do_FD_CONNECT(TSelectMsg& Msg) {
    if (FState == wsConnected) return;
    ChangeState(wsConnected);
    TriggerSessionConnectedSpecial(Msg.Error);
    if (Msg.Error != 0 && FState != wsClosed) Close();
}

void TCustomWSocket::Do_FD_READ(TSelectMsg& Msg) {
    if (FState != wsConnected) {
        ChangeState(wsConnected);
        TriggerSessionConnectedSpecial(Msg.Error);
    }
    // Each recv re-arms FD_READ, and with data left WinSock posts a new FD_READ at once, so
    // a loop of n reads would queue n notifications that each cost a message and an empty
    // read. FD_READ is masked while the loop runs and re-armed after it; re-arming posts a
    // notification when data is waiting, so nothing is missed.
    TSocket h = FHSocket;
    bool masked =
        !FPaused && !FComponentOptions.Contains(wsoNoReceiveLoop) && (FSelectMask & FD_READ) &&
        NetWs::WSAAsyncSelect(h, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask & ~FD_READ) == 0;
    try {
        ASyncReceive(Msg.Error, FComponentOptions, false);
    } catch (...) {
        if (masked && FHSocket == h && !FPaused)
            NetWs::WSAAsyncSelect(h, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask);
        throw;
    }
    // Not when the handler closed, replaced or paused the socket.
    if (masked && FHSocket == h && !FPaused)
        NetWs::WSAAsyncSelect(h, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask);
}

void TCustomWSocket::Do_FD_WRITE(TSelectMsg& Msg) {
    TryToSend();
    if (FClosePending) {
        if (FAllSent) EndDrain(true);  // a Close waited for this: it ends the connection now
        return;
    }
    // A send that found the connection gone discarded the queue: that is no "all sent".
    if (FAllSent && FHSocket != INVALID_SOCKET) TriggerDataSent(Msg.Error);
}

void TCustomWSocket::Do_FD_ACCEPT(TSelectMsg& Msg) { TriggerSessionAvailable(Msg.Error); }

void TCustomWSocket::Do_FD_CLOSE(TSelectMsg& Msg) {
    if (FState == wsConnecting || FHSocket == INVALID_SOCKET) return;
    // Every byte still buffered is offered before the close.
    ASyncReceive(0, RemoveOption(FComponentOptions, wsoNoReceiveLoop), true);
    if (FHSocket == INVALID_SOCKET) return;  // a handler closed it; its closed event has run
    if (Msg.Error != 0) {                    // a reset: nothing queued can leave any more
        FClosePending = false;
        DeleteBufferedData();
    } else if (FState == wsConnected && (FClosePending || !FAllSent)) {
        // What we queued still goes out after the peer's end; the closed event comes when
        // that close ends, with its outcome.
        Close();
        return;
    }
    if (!FCloseInvoked) {
        FCloseInvoked = true;
        const unsigned connection = FConnectionCount;
        TriggerSessionClosed(Msg.Error);
        // A handler that ended this connection and made the next one keeps that one.
        if (FConnectionCount != connection) return;
    }
    if (FState != wsClosed) Close();
}

void TCustomWSocket::ASyncReceive(Word Error, TWSocketOptions Options, bool Drain) {
    bool More = true;
    while (More) {
        FLastError = 0;
        FReadMore = false;
        bool taken = TriggerDataAvailable(Error);  // an exception goes to the background path
        if (FHSocket == INVALID_SOCKET) return;    // closed from inside the event
        if (!taken) {
            char junk[1024];
            int n = DoRecv(junk, sizeof junk, 0);
            if (n == SOCKET_ERROR) {
                FLastError = NetWs::WSAGetLastError();
                if (FLastError == WSAEWOULDBLOCK) {
                    FLastError = 0;
                    return;
                }
            }
        }
        if (Options.Contains(wsoNoReceiveLoop)) return;
        if (FLastError != 0) {
            More = false;
            if (FLastError == -1) FLastError = 0;
        } else if (!Drain) {
            // A read that did not fill its buffer emptied the platform's queue; WinSock posts a
            // new FD_READ for anything that arrives after it. Asking FIONREAD on every pass
            // would double the platform calls per read.
            More = FReadMore;
        } else {
            u_long cnt = 0;
            if (NetWs::ioctlsocket(FHSocket, FIONREAD, &cnt) == SOCKET_ERROR) {
                FLastError = NetWs::WSAGetLastError();
                More = false;
            } else if (cnt == 0) {
                More = false;
            }
        }
    }
}

// ---- triggers --------------------------------------------------------------------------------

void TCustomWSocket::ChangeState(TSocketState NewState) {
    TSocketState old = FState;
    FState = NewState;
    if (old != NewState) TriggerChangeState(old, NewState);
}

void TCustomWSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState) {
    if (FOnChangeState) FOnChangeState(this, OldState, NewState);
}

bool TCustomWSocket::TriggerDataAvailable(Word ErrCode) {
    if (!FOnDataAvailable) return false;
    FOnDataAvailable(this, ErrCode);
    return true;
}

void TCustomWSocket::TriggerSessionAvailable(Word ErrCode) {
    if (FOnSessionAvailable) FOnSessionAvailable(this, ErrCode);
}

void TCustomWSocket::TriggerSessionConnectedSpecial(Word ErrCode) {
    if (FCounter && FType == SOCK_STREAM && ErrCode == 0) FCounter->SetConnected();
    TriggerSessionConnected(ErrCode);
}

void TCustomWSocket::TriggerSessionConnected(Word ErrCode) {
    FReadCount = 0;
    FWriteCount = 0;
    if (FOnSessionConnected) FOnSessionConnected(this, ErrCode);
}

void TCustomWSocket::TriggerSessionClosed(Word ErrCode) {
    if (FOnSessionClosed) FOnSessionClosed(this, ErrCode);
}

void TCustomWSocket::TriggerDataSent(Word ErrCode) {
    if (FOnDataSent) FOnDataSent(this, ErrCode);
}

void TCustomWSocket::TriggerSendData(int BytesSent) {
    if (FOnSendData) FOnSendData(this, BytesSent);
}

void TCustomWSocket::TriggerDNSLookupDone(Word ErrCode) {
    if (FOnDnsLookupDone) FOnDnsLookupDone(this, ErrCode);
}

// ---- connect ---------------------------------------------------------------------------------

// A server's "raw_" protocol names the protocol of a raw socket; its port is read as TCP's.
bool TCustomWSocket::ResolveEndpoints(const AnsiString& Op, bool Server) {
    const bool raw =
        Server && FProtoStr.size() > 4 && NetLowerCaseA(FProtoStr.substr(0, 4)) == "raw_";
    try {
        if (!FProtoResolved) {
            if (raw) {
                FType = SOCK_RAW;
                FProto = WSocketResolveProto(FProtoStr.substr(4, 10));
            } else {
                FProto = WSocketResolveProto(FProtoStr);
                // Another protocol gives a client a raw socket, a server a stream one.
                const bool stream = FProto == IPPROTO_TCP || (Server && FProto != IPPROTO_UDP);
                FType = FProto == IPPROTO_UDP ? SOCK_DGRAM : stream ? SOCK_STREAM : SOCK_RAW;
            }
            FProtoResolved = true;
        }
        if (!FPortResolved) {
            FPortNum = WSocketResolvePort(FPortStr, raw ? AnsiString("tcp") : FProtoStr);
            Fsin.sin_port = NetWs::htons(static_cast<u_short>(FPortNum));
            FPortResolved = true;
        }
        if (!Server && !FLocalPortResolved) {
            FLocalPortNum = WSocketResolvePort(FLocalPortStr, FProtoStr);
            FLocalPortResolved = true;
        }
        if (!FAddrResolved) {
            Fsin.sin_addr.s_addr = WSocketResolveHost(FAddrStr);
            FAddrResolved = true;
        }
    } catch (Exception& E) {
        RaiseException(Op + ": " + E.Message());
        return false;
    }
    return true;
}

bool TCustomWSocket::ReadBufferSizes() {
    int optlen = sizeof(int);
    if (NetWs::getsockopt(FHSocket, SOL_SOCKET, SO_SNDBUF, &FSocketSndBufSize, &optlen) ==
        SOCKET_ERROR) {
        SocketError("getsockopt(SO_SNDBUF)");
        return false;
    }
    optlen = sizeof(int);
    if (NetWs::getsockopt(FHSocket, SOL_SOCKET, SO_RCVBUF, &FSocketRcvBufSize, &optlen) ==
        SOCKET_ERROR) {
        SocketError("getsockopt(SO_RCVBUF)");
        return false;
    }
    return true;
}

bool TCustomWSocket::SetDatagramOptions() {
    BindSocket();
    if (FMultiCast) {
        if (FMultiCastIpTTL != 1) {
            int ttl = FMultiCastIpTTL;
            if (NetWs::setsockopt(FHSocket, IPPROTO_IP, ws1IpMulticastTtl, &ttl, sizeof ttl) ==
                SOCKET_ERROR) {
                SocketError("setsockopt(IP_MULTICAST_TTL)");
                return false;
            }
        }
        if (FLocalAddr != "0.0.0.0") {
            in_addr ia;
            ia.s_addr = WSocketResolveHost(FLocalAddr);
            if (NetWs::setsockopt(FHSocket, IPPROTO_IP, ws1IpMulticastIf, &ia, sizeof ia) ==
                SOCKET_ERROR) {
                SocketError("setsockopt(IP_MULTICAST_IF)");
                return false;
            }
        }
    }
    if (Fsin.sin_addr.s_addr == INADDR_BROADCAST) {
        int on = 1;
        if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == SOCKET_ERROR) {
            SocketError("setsockopt(SO_BROADCAST)");
            return false;
        }
    }
    return true;
}

bool TCustomWSocket::SetStreamOptions() {
    int on = -1;
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == SOCKET_ERROR) {
        SocketError("setsockopt(SO_REUSEADDR)");
        return false;
    }
    if (FComponentOptions.Contains(wsoTcpNoDelay) && !SetTcpNoDelayOption()) return false;
    SetLingerOption();
    SetKeepAliveOption();
    if (FLocalPortNum != 0 || FLocalAddr != "0.0.0.0") BindSocket();
    return true;
}

void TCustomWSocket::Connect() {
    if (FHSocket != INVALID_SOCKET && FState != wsClosed) {
        RaiseException("Connect: Socket already in use");
        return;
    }
    if (!FPortAssigned) {
        RaiseException("Connect: No Port Specified");
        return;
    }
    if (!FAddrAssigned) {
        RaiseException("Connect: No IP Address Specified");
        return;
    }
    if (!FProtoAssigned) {
        RaiseException("Connect: No Protocol Specified");
        return;
    }
    if (!ResolveEndpoints("connect", false)) return;
    DeleteBufferedData();
    FHSocket = NetWs::socket(FAddrFormat, FType, FProto);
    if (FHSocket == INVALID_SOCKET) {
        SocketError("Connect (socket)");
        return;
    }
    if (!ReadBufferSizes()) return;
    FCloseInvoked = false;  // a new connection: its closed event is still to come
    FCloseAsked = false;
    ++FConnectionCount;
    ChangeState(wsOpened);
    if (FState != wsOpened) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("Connect (Invalid operation in OnChangeState)");
        return;
    }
    if (!(FType == SOCK_DGRAM ? SetDatagramOptions() : SetStreamOptions())) return;
    FSelectMask = FD_MASK_CLIENT;
    if (NetWs::WSAAsyncSelect(FHSocket, GetHandle(), FMsg_WM_ASYNCSELECT, FSelectMask) ==
        SOCKET_ERROR) {
        SocketError("WSAAsyncSelect");
        return;
    }
    if (FType == SOCK_DGRAM) {
        ChangeState(wsConnected);
        TriggerSessionConnectedSpecial(0);
        return;
    }
    if (CheckLogOptions(loWsockInfo))
        DebugLog(loWsockInfo, "TWSocket will connect to " + WSocket_inet_ntoa(Fsin.sin_addr) + ":" +
                                  IntToStr(NetWs::ntohs(Fsin.sin_port)));
    if (NetWs::connect(FHSocket, reinterpret_cast<sockaddr*>(&Fsin), sizeof Fsin) == SOCKET_ERROR) {
        int err = NetWs::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            FLastError = err;
            SocketError("Connect");
            return;
        }
    }
    ChangeState(wsConnecting);
}

void TCustomWSocket::SetLingerOption() {
    if (FLingerOnOff == wsLingerNoSet) return;
    if (FHSocket == INVALID_SOCKET) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    linger l;
    l.l_onoff = FLingerOnOff == wsLingerOn ? 1 : 0;
    l.l_linger = static_cast<u_short>(FLingerTimeout);
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) == SOCKET_ERROR)
        SocketError("setsockopt(SO_LINGER)");
}

void TCustomWSocket::SetKeepAliveOption() {
    if (FKeepAliveOnOff == wsKeepAliveOff) return;
    if (FKeepAliveOnOff == wsKeepAliveOnSystem) {
        int on = 1;
        if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == SOCKET_ERROR)
            SocketError("setsockopt(SO_KEEPALIVE)");
        return;
    }
    struct {
        u_long onoff, time, interval;
    } in = {1, static_cast<u_long>(FKeepAliveTime), static_cast<u_long>(FKeepAliveInterval)},
      out = {};
    DWORD ret = 0;
    if (NetWs::WSAIoctl(FHSocket, 0x98000004, &in, sizeof in, &out, sizeof out, &ret) ==
        SOCKET_ERROR)
        SocketError("WSocket_WSAIoctl(SIO_KEEPALIVE_VALS)");
}

bool TCustomWSocket::SetTcpNoDelayOption() {
    int v = FComponentOptions.Contains(wsoTcpNoDelay) ? -1 : 0;
    if (NetWs::setsockopt(FHSocket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == SOCKET_ERROR) {
        SocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)");
        return false;
    }
    return true;
}

void TCustomWSocket::BindSocket() {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = NetWs::htons(static_cast<u_short>(FLocalPortNum));
    local.sin_addr.s_addr = WSocketResolveHost(FLocalAddr);
    if (NetWs::bind(FHSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        RaiseException("Bind socket failed - " + GetWinsockErr(NetWs::WSAGetLastError()));
        return;
    }
    int len = sizeof local;
    if (NetWs::getsockname(FHSocket, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) {
        RaiseException("Winsock get socket name failed - " +
                       GetWinsockErr(NetWs::WSAGetLastError()));
        return;
    }
    FLocalPortNum = NetWs::ntohs(local.sin_port);
    FLocalPortStr = IntToStr(FLocalPortNum);
}

// ---- close -----------------------------------------------------------------------------------

// The socket's own ends (the peer's close, a failed send) report the close first, so that
// what the user asks afterwards is not taken for the start of it.
void TCustomWSocket::NoteCloseAsked() {
    if (!FCloseInvoked && FHSocket != INVALID_SOCKET) FCloseAsked = true;
}

void TCustomWSocket::Close() {
    NoteCloseAsked();
    InternalClose(true, 0);
}

void TCustomWSocket::Abort() {
    NoteCloseAsked();
    InternalAbort(0);
}

void TCustomWSocket::CloseDelayed() {
    NoteCloseAsked();
    PostMessageA(GetHandle(), FMsg_WM_CLOSE_DELAYED, 0, 0);
}

void TCustomWSocket::DeleteBufferedData() {
    FBufHandler->Lock();
    FBufHandler->DeleteAllData();
    FBufferedByteCount = 0;
    FBufHandler->UnLock();
}

void TCustomWSocket::InternalAbort(Word ErrCode) {
    CancelDnsLookup();
    if (!ResetIfUndelivered() && FState == wsConnected && FProto == IPPROTO_TCP) {
        FLingerOnOff = wsLingerOff;
        SetLingerOption();
    }
    DeleteBufferedData();
    InternalClose(false, ErrCode);
}

// Bytes Send accepted are about to be dropped: the connection is then reset, so that the peer
// cannot take the end for an orderly one. True when it was (the caller must not shut down).
bool TCustomWSocket::ResetIfUndelivered() {
    if (FAllSent || FHSocket == INVALID_SOCKET || FType != SOCK_STREAM ||
        (FState != wsConnected && FState != wsSocksConnected))
        return false;
    DeleteBufferedData();
    FAllSent = true;
    FClosePending = false;
    if (FDrainTimer) FDrainTimer->SetEnabled(false);
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return true;
}

void TCustomWSocket::Shutdown(int How) {
    if (CheckLogOptions(loWsockInfo))
        DebugLog(loWsockInfo, ObjHex() + " TCustomWSocket.Shutdown " + IntToStr(How) + " " +
                                  IntToStr(static_cast<int64_t>(FHSocket)));
    if (FHSocket != INVALID_SOCKET) NetWs::shutdown(FHSocket, How);
}

void TCustomWSocket::InternalClose(bool bShut, Word Error) {
    if (FHSocket == INVALID_SOCKET) {
        if (FState != wsClosed) {
            ChangeState(wsClosed);
            AssignDefaultValue();
        }
        return;
    }
    if (FState == wsClosed && FHSocket == INVALID_SOCKET) return;
    if (bShut && DrainBeforeClose(Error)) return;
    if (bShut) Shutdown(SD_SEND);
    for (;;) {
        if (NetWs::closesocket(FHSocket) != SOCKET_ERROR) break;
        int err = NetWs::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            MessagePump();
            continue;
        }
        FHSocket = INVALID_SOCKET;
        if (err != WSANOTINITIALISED) {
            FLastError = err;
            SocketError("Disconnect (closesocket)");
        }
        return;
    }
    FHSocket = INVALID_SOCKET;
    DropQueuedMessages(FMsg_WM_ASYNCSELECT);
    ChangeState(wsClosed);
    if (!ComponentState().Contains(csDestroying) && !FCloseInvoked) {
        FCloseInvoked = true;
        TriggerSessionClosed(Error);
        // A handler of the close that opened the next connection keeps it.
        if (FState != wsClosed || FHSocket != INVALID_SOCKET) return;
    }
    try {
        AssignDefaultValue();
    } catch (...) {}
}

// What Send accepted goes out before the FIN: a graceful close (one without an error) of a
// connected stream socket whose buffer still holds data waits for it (the same contract as
// the TLS layer's Close). The wait ends when the buffer is empty, or with an error when the
// send fails or nothing could be sent for FlushTimeout seconds; a socket being destroyed does
// not wait, nor does a close that ends a failure. Abort discards instead.
bool TCustomWSocket::DrainBeforeClose(Word Error) {
    if (ComponentState().Contains(csDestroying)) return false;
    if (FClosePending) return true;  // the close asked first completes; this one adds nothing
    if (Error != 0 || FType != SOCK_STREAM || (FState != wsConnected && FState != wsSocksConnected))
        return false;
    FClosePending = true;
    FClosePendingError = Error;
    TryToSend();
    if (!FClosePending) return true;  // the send failed: that ended the connection
    if (FAllSent) {
        FClosePending = false;
        return false;
    }
    FDrainTick = GetTickCount();
    FDrainSent = FWriteCount;
    if (!FDrainTimer) {
        FDrainTimer = CreateObj<TNetTimer>(static_cast<TNetWndControl*>(this));
        FDrainTimer->SetInterval(250);
        FDrainTimer->SetOnTimer(TNotifyEvent(this, &TCustomWSocket::DrainTimerTick));
    }
    FDrainTimer->SetEnabled(true);
    return true;
}

// FD_WRITE drives the drain; the timer bounds it and sends on when a notice never comes.
void TCustomWSocket::DrainTimerTick(TObject* /*Sender*/) {
    NetGuardedCall(this, [&] {
        if (!FClosePending) return;
        TryToSend();
        if (!FClosePending) return;       // the send failed: that closed the socket
        if (FWriteCount != FDrainSent) {  // the bound is on a stall, not on a slow reader
            FDrainSent = FWriteCount;
            FDrainTick = GetTickCount();
        }
        if (FAllSent)
            EndDrain(true);
        else if (FFlushTimeout > 0 && NetCalcTickDiff(FDrainTick, GetTickCount()) >=
                                          static_cast<DWORD>(FFlushTimeout) * 1000)
            EndDrain(false, WSAETIMEDOUT);
    });
}

void TCustomWSocket::EndDrain(bool Delivered, Word Error) {
    FClosePending = false;
    if (FDrainTimer) FDrainTimer->SetEnabled(false);
    if (Delivered) {
        InternalClose(true, FClosePendingError);
        return;
    }
    // Not delivered: the peer must not take the end for an orderly one, so the connection is
    // reset, and the close reports why.
    DeleteBufferedData();
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    FLastError = Error;
    InternalClose(false, Error);
}
