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
    } catch (...) {
    }
    try {
        if (FState != wsClosed) Close();
    } catch (...) {
    }
    if (FHSocket != INVALID_SOCKET) {
        NetWs::closesocket(FHSocket);
        FHSocket = INVALID_SOCKET;
    }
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
    FLingerOnOff = wsLingerOn;
    FLingerTimeout = 0;
    FHSocket = INVALID_SOCKET;
    FSelectMask = 0;
    FState = wsClosed;
    FAllSent = true;
    FPaused = false;
    FCloseInvoked = false;
    FFlushTimeout = 60;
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
    if (GetCurrentThreadId() == FThreadID && FHSocket != INVALID_SOCKET) NetWs::WSAAsyncSelect(FHSocket, FHandle, 0, 0);
    TNetWndControl::ThreadDetach();
}

void TCustomWSocket::ThreadAttach() {
    TNetWndControl::ThreadAttach();
    if (FHSocket != INVALID_SOCKET) NetWs::WSAAsyncSelect(FHSocket, FHandle, FMsg_WM_ASYNCSELECT, FSelectMask);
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

AnsiString TCustomWSocket::ObjHex() const { return IntToHex(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu, 8); }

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
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_SNDBUF, &BufSize, sizeof BufSize) == SOCKET_ERROR) {
        SocketError("setsockopt(SO_SNDBUF)");
        return;
    }
    FSocketSndBufSize = BufSize;
}

void TCustomWSocket::SetSocketRcvBufSize(int BufSize) {
    if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_RCVBUF, &BufSize, sizeof BufSize) == SOCKET_ERROR) {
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
    if (FOnError) TriggerError();
    else throw ESocketException(Msg);
}

void TCustomWSocket::TriggerError() {
    if (FOnError) FOnError(this);
}

void TCustomWSocket::SocketError(const AnsiString& SockFunc) {
    int code = NetWs::WSAGetLastError();
    AnsiString line = WSocketErrorDesc(code) + " (#" + IntToStr(code) + " in " + SockFunc + ")";
    if (code == WSAECONNRESET || code == WSAENOTCONN) {
        if (FHSocket != INVALID_SOCKET) NetWs::closesocket(FHSocket);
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
        } catch (...) {
        }
    }
    if (CanClose) {
        try {
            Abort();
        } catch (...) {
        }
    }
}

void TCustomWSocket::AbortComponent() {
    try {
        Abort();
    } catch (...) {
    }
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

bool TCustomWSocket::PostSelectMsg(Word Events, Word Error) {
    return PostMessageA(GetHandle(), FMsg_WM_ASYNCSELECT, static_cast<WPARAM>(FHSocket),
                        static_cast<LPARAM>(MakeLong(Events, Error))) != 0;
}

void TCustomWSocket::WMASyncSelect(TMessage& MsgRec) {
    if (static_cast<TSocket>(MsgRec.WParam) != FHSocket || FPaused) return;
    TSelectMsg m;
    m.Events = LoWord(static_cast<LongWord>(MsgRec.LParam));
    m.Error = HiWord(static_cast<LongWord>(MsgRec.LParam));
    struct Step { Word Bit; void (TCustomWSocket::*Fn)(TSelectMsg&); };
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
    ASyncReceive(Msg.Error, FComponentOptions, false);
}

void TCustomWSocket::Do_FD_WRITE(TSelectMsg& Msg) {
    TryToSend();
    if (FAllSent) TriggerDataSent(Msg.Error);
}

void TCustomWSocket::Do_FD_ACCEPT(TSelectMsg& Msg) { TriggerSessionAvailable(Msg.Error); }

void TCustomWSocket::Do_FD_CLOSE(TSelectMsg& Msg) {
    if (FState == wsConnecting || FHSocket == INVALID_SOCKET) return;
    // Every byte still buffered is offered before the close.
    ASyncReceive(0, RemoveOption(FComponentOptions, wsoNoReceiveLoop), true);
    if (FHSocket == INVALID_SOCKET) return;  // a handler closed it; its closed event has run
    if (!FCloseInvoked) {
        FCloseInvoked = true;
        TriggerSessionClosed(Msg.Error);
    }
    if (FState != wsClosed) Close();
}

void TCustomWSocket::ASyncReceive(Word Error, TWSocketOptions Options, bool Drain) {
    bool More = true;
    while (More) {
        FLastError = 0;
        FReadMore = false;
        bool taken = TriggerDataAvailable(Error);  // an exception goes to the background path
        if (FHSocket == INVALID_SOCKET) return;  // closed from inside the event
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
    try {
        if (!FProtoResolved) {
            FProto = WSocketResolveProto(FProtoStr);
            FType = FProto == IPPROTO_TCP ? SOCK_STREAM : FProto == IPPROTO_UDP ? SOCK_DGRAM : SOCK_RAW;
            FProtoResolved = true;
        }
        if (!FPortResolved) {
            FPortNum = WSocketResolvePort(FPortStr, FProtoStr);
            Fsin.sin_port = NetWs::htons(static_cast<u_short>(FPortNum));
            FPortResolved = true;
        }
        if (!FLocalPortResolved) {
            FLocalPortNum = WSocketResolvePort(FLocalPortStr, FProtoStr);
            FLocalPortResolved = true;
        }
        if (!FAddrResolved) {
            Fsin.sin_addr.s_addr = WSocketResolveHost(FAddrStr);
            FAddrResolved = true;
        }
    } catch (Exception& E) {
        RaiseException("connect: " + E.Message());
        return;
    }
    DeleteBufferedData();
    FHSocket = NetWs::socket(FAddrFormat, FType, FProto);
    if (FHSocket == INVALID_SOCKET) {
        SocketError("Connect (socket)");
        return;
    }
    int optlen = sizeof(int);
    if (NetWs::getsockopt(FHSocket, SOL_SOCKET, SO_SNDBUF, &FSocketSndBufSize, &optlen) == SOCKET_ERROR) {
        SocketError("getsockopt(SO_SNDBUF)");
        return;
    }
    optlen = sizeof(int);
    if (NetWs::getsockopt(FHSocket, SOL_SOCKET, SO_RCVBUF, &FSocketRcvBufSize, &optlen) == SOCKET_ERROR) {
        SocketError("getsockopt(SO_RCVBUF)");
        return;
    }
    FCloseInvoked = false;  // a new connection: its closed event is still to come
    ChangeState(wsOpened);
    if (FState != wsOpened) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("Connect (Invalid operation in OnChangeState)");
        return;
    }
    if (FType == SOCK_DGRAM) {
        BindSocket();
        if (FMultiCast) {
            if (FMultiCastIpTTL != 1) {
                int ttl = FMultiCastIpTTL;
                if (NetWs::setsockopt(FHSocket, IPPROTO_IP, 10 /* IP_MULTICAST_TTL, WinSock 1.1 */, &ttl,
                                      sizeof ttl) == SOCKET_ERROR) {
                    SocketError("setsockopt(IP_MULTICAST_TTL)");
                    return;
                }
            }
            if (FLocalAddr != "0.0.0.0") {
                in_addr ia;
                ia.s_addr = WSocketResolveHost(FLocalAddr);
                if (NetWs::setsockopt(FHSocket, IPPROTO_IP, 9 /* IP_MULTICAST_IF */, &ia, sizeof ia) ==
                    SOCKET_ERROR) {
                    SocketError("setsockopt(IP_MULTICAST_IF)");
                    return;
                }
            }
        }
        if (Fsin.sin_addr.s_addr == INADDR_BROADCAST) {
            int on = 1;
            if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == SOCKET_ERROR) {
                SocketError("setsockopt(SO_BROADCAST)");
                return;
            }
        }
    } else {
        int on = -1;
        if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == SOCKET_ERROR) {
            SocketError("setsockopt(SO_REUSEADDR)");
            return;
        }
        if (FComponentOptions.Contains(wsoTcpNoDelay) && !SetTcpNoDelayOption()) return;
        SetLingerOption();
        SetKeepAliveOption();
        if (FLocalPortNum != 0 || FLocalAddr != "0.0.0.0") BindSocket();
    }
    FSelectMask = FD_MASK_CLIENT;
    if (NetWs::WSAAsyncSelect(FHSocket, GetHandle(), FMsg_WM_ASYNCSELECT, FSelectMask) == SOCKET_ERROR) {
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
    struct { u_long onoff, time, interval; } in = {1, static_cast<u_long>(FKeepAliveTime),
                                                   static_cast<u_long>(FKeepAliveInterval)}, out = {};
    DWORD ret = 0;
    if (NetWs::WSAIoctl(FHSocket, 0x98000004, &in, sizeof in, &out, sizeof out, &ret) == SOCKET_ERROR)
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
        RaiseException("Winsock get socket name failed - " + GetWinsockErr(NetWs::WSAGetLastError()));
        return;
    }
    FLocalPortNum = NetWs::ntohs(local.sin_port);
    FLocalPortStr = IntToStr(FLocalPortNum);
}

// ---- close -----------------------------------------------------------------------------------

void TCustomWSocket::Close() { InternalClose(true, 0); }

void TCustomWSocket::Abort() { InternalAbort(0); }

void TCustomWSocket::CloseDelayed() { PostMessageA(GetHandle(), FMsg_WM_CLOSE_DELAYED, 0, 0); }

void TCustomWSocket::DeleteBufferedData() {
    FBufHandler->Lock();
    FBufHandler->DeleteAllData();
    FBufferedByteCount = 0;
    FBufHandler->UnLock();
}

void TCustomWSocket::InternalAbort(Word ErrCode) {
    CancelDnsLookup();
    DeleteBufferedData();
    if (FState == wsConnected && FProto == IPPROTO_TCP) {
        FLingerOnOff = wsLingerOff;
        SetLingerOption();
    }
    InternalClose(false, ErrCode);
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
    ChangeState(wsClosed);
    if (!ComponentState().Contains(csDestroying) && !FCloseInvoked) {
        FCloseInvoked = true;
        TriggerSessionClosed(Error);
    }
    try {
        AssignDefaultValue();
    } catch (...) {
    }
}

void TCustomWSocket::Flush() {
    // Bounded by FlushTimeout (seconds) so that a peer that stops reading cannot hold us for ever.
    DWORD start = GetTickCount();
    while (FHSocket != INVALID_SOCKET && !FAllSent) {
        TryToSend();
        MessagePump();
        if (FFlushTimeout > 0 && NetCalcTickDiff(start, GetTickCount()) >= static_cast<DWORD>(FFlushTimeout) * 1000)
            break;
        if (!FAllSent) Sleep(0);
    }
}

void TCustomWSocket::WaitForClose() {
    while (FHSocket != INVALID_SOCKET && FState != wsClosed) {
        MessagePump();
        if (FHSocket == INVALID_SOCKET) break;
        u_long cnt = 0;
        if (NetWs::ioctlsocket(FHSocket, FIONREAD, &cnt) == SOCKET_ERROR) break;
        if (cnt > 0) {
            // Offer the data; only when nobody takes it is it read and dropped.
            if (!TriggerDataAvailable(0)) {
                char junk[1024];
                DoRecv(junk, sizeof junk, 0);
            }
        } else {
            char b;
            int n = DoRecv(&b, 1, MSG_PEEK);
            if (n < 1 && (n == 0 || NetWs::WSAGetLastError() != WSAEWOULDBLOCK)) {
                MessagePump();  // lets the queued FD_CLOSE close the socket
                break;
            }
        }
        if (FHSocket == INVALID_SOCKET) break;
        MessagePump();
        Sleep(0);
    }
}

void TCustomWSocket::Pause() {
    FPaused = true;
    NetWs::WSAAsyncSelect(FHSocket, GetHandle(), 0, 0);
}

void TCustomWSocket::Resume() {
    FPaused = false;
    NetWs::WSAAsyncSelect(FHSocket, GetHandle(), FMsg_WM_ASYNCSELECT, FSelectMask);
}

// ---- send ------------------------------------------------------------------------------------

void TCustomWSocket::PutDataInSendBuffer(const void* Data, int Len) {
    if (Len < 1 || !Data) return;
    FBufHandler->Lock();
    FBufHandler->Write(Data, Len);
    FBufferedByteCount += Len;
    FAllSent = false;
    FBufHandler->UnLock();
}

void TCustomWSocket::PutStringInSendBuffer(const AnsiString& Str) {
    if (!Str.empty()) PutDataInSendBuffer(Str.data(), static_cast<int>(Str.size()));
}

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected && FState != wsSocksConnected) {
        NetWs::WSASetLastError(WSAENOTCONN);
        SocketError("Send");
        return -1;
    }
    FAllSent = false;
    int result = 0;
    if (Len > 0) {
        PutDataInSendBuffer(Data, Len);
        result = Len;
    }
    TryToSend();
    // OnDataSent fires from the message loop, never from inside Send.
    if (FAllSent) PostSelectMsg(FD_WRITE, 0);
    return result;
}

int TCustomWSocket::Send(Byte Value) { return Send(&Value, 1); }

int TCustomWSocket::SendStr(const AnsiString& Str) {
    if (Str.empty()) return 0;
    return Send(Str.data(), static_cast<int>(Str.size()));
}

int TCustomWSocket::RealSend(const void* Data, int Len) {
    int r;
    if (FType == SOCK_DGRAM)
        r = NetWs::sendto(FHSocket, Data, Len, FSendFlags, reinterpret_cast<sockaddr*>(&Fsin), sizeof Fsin);
    else
        r = NetWs::send(FHSocket, Data, Len, FSendFlags);
    if (r > 0) {
        FWriteCount += r;
        if (FCounter) FCounter->LastSendTick = GetTickCount();
        TriggerSendData(r);
    }
    return r;
}

void TCustomWSocket::TryToSend() {
    enum { kNone, kClosed, kError } outcome = kNone;
    int code = 0;
    FBufHandler->Lock();
    try {
        if (FHSocket == INVALID_SOCKET || FBufHandler->IsEmpty()) {
            FAllSent = true;
        } else {
            for (;;) {
                int Len = 0;
                char* p = FBufHandler->Peek(Len);
                if (Len < 1) {
                    FAllSent = true;
                    break;
                }
                int Count = RealSend(p, Len);
                if (Count > 0) {
                    FBufferedByteCount -= Count;
                    if (FBufferedByteCount < 0) FBufferedByteCount = 0;
                }
                if (Count == 0) break;
                if (Count == SOCKET_ERROR) {
                    code = NetWs::WSAGetLastError();
                    if (code == WSAECONNRESET || code == WSAENOTSOCK || code == WSAENOTCONN || code == WSAEINVAL ||
                        code == WSAECONNABORTED)
                        outcome = kClosed;
                    else if (code != WSAEWOULDBLOCK)
                        outcome = kError;
                    break;
                }
                FBufHandler->Remove(Count);
                if (Count < Len) break;
            }
        }
    } catch (...) {
        FBufHandler->UnLock();
        throw;
    }
    FBufHandler->UnLock();
    // Events run outside the buffer lock.
    if (outcome == kClosed) {
        if (CheckLogOptions(loWsockErr)) DebugLog(loWsockErr, Name() + " Winsock Send failed - " + GetWinsockErr(code));
        FCloseInvoked = true;
        Close();
        TriggerSessionClosed(static_cast<Word>(code));
    } else if (outcome == kError) {
        NetWs::WSASetLastError(code);
        SocketError("TryToSend failed");
    }
}

int TCustomWSocket::SendTo(const sockaddr_in& Dest, int DestLen, const void* Data, int Len) {
    int r = NetWs::sendto(FHSocket, Data, Len, FSendFlags, reinterpret_cast<const sockaddr*>(&Dest), DestLen);
    if (r > 0) {
        FWriteCount += r;
        TriggerSendData(r);
    }
    if (FAllSent && FType == SOCK_DGRAM) PostSelectMsg(FD_WRITE, 0);
    return r;
}

// ---- receive ---------------------------------------------------------------------------------

int TCustomWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
    int r = NetWs::recv(FHSocket, Buffer, BufferSize, Flags);
    FReadMore = r >= BufferSize;
    if (r > 0 && FCounter) FCounter->LastRecvTick = GetTickCount();
    return r;
}

int TCustomWSocket::Receive(void* Buffer, int BufferSize) {
    int r = DoRecv(Buffer, BufferSize, 0);
    if (r >= 0) FReadCount += r;
    else FLastError = NetWs::WSAGetLastError();
    return r;
}

int TCustomWSocket::PeekData(void* Buffer, int BufferSize) {
    int r = DoRecv(Buffer, BufferSize, MSG_PEEK);
    if (r < 0) FLastError = NetWs::WSAGetLastError();
    return r;
}

AnsiString TCustomWSocket::ReceiveStrA() {
    int n = GetRcvdCount();
    if (n < 0) return AnsiString();
    if (n == 0) n = 255;
    AnsiString s(static_cast<size_t>(n), '\0');
    int r = Receive(&s[0], n);
    if (r < 1) return AnsiString();
    s.resize(static_cast<size_t>(r));
    return s;
}

AnsiString TCustomWSocket::ReceiveStr() { return ReceiveStrA(); }

int TCustomWSocket::DoRecvFrom(TSocket FHSocket_, void* Buffer, int BufferSize, int Flags, sockaddr* From,
                               int* FromLen) {
    int r = NetWs::recvfrom(FHSocket_, Buffer, BufferSize, Flags, From, FromLen);
    FReadMore = r >= BufferSize;
    if (r > 0 && FCounter) FCounter->LastRecvTick = GetTickCount();
    return r;
}

int TCustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen) {
    int r = DoRecvFrom(FHSocket, Buffer, BufferSize, 0, reinterpret_cast<sockaddr*>(&From), &FromLen);
    if (r >= 0) FReadCount += r;
    else FLastError = NetWs::WSAGetLastError();
    return r;
}

int TCustomWSocket::GetRcvdCount() {
    if (ComponentState().Contains(csDesigning)) return -1;
    u_long cnt = 0;
    if (NetWs::ioctlsocket(FHSocket, FIONREAD, &cnt) == SOCKET_ERROR) {
        SocketError("ioctlSocket");
        return -1;
    }
    return static_cast<int>(cnt);
}

// ---- timeval ---------------------------------------------------------------------------------

bool TCustomWSocket::TimerIsSet(const timeval& tvp) { return tvp.tv_sec != 0 || tvp.tv_usec != 0; }
void TCustomWSocket::TimerClear(timeval& tvp) { tvp.tv_sec = tvp.tv_usec = 0; }
bool TCustomWSocket::TimerCmp(const timeval& tvp, const timeval& uvp, int IsEqual) {
    bool eq = tvp.tv_sec == uvp.tv_sec && tvp.tv_usec == uvp.tv_usec;
    return IsEqual ? eq : !eq;
}

// ---- free functions ----------------------------------------------------------------------------

AnsiString WSocketErrorDesc(int ErrCode) {
    switch (ErrCode) {
        case 0: return "No Error";
        case 10004: return "Interrupted system call";
        case 10009: return "Bad file number";
        case 10013: return "Permission denied";
        case 10014: return "Bad address";
        case 10022: return "Invalid argument";
        case 10024: return "Too many open files";
        case 10035: return "Operation would block";
        case 10036: return "Operation now in progress";
        case 10037: return "Operation already in progress";
        case 10038: return "Socket operation on non-socket";
        case 10039: return "Destination address required";
        case 10040: return "Message too long";
        case 10041: return "Protocol wrong type for socket";
        case 10042: return "Protocol not available";
        case 10043: return "Protocol not supported";
        case 10044: return "Socket type not supported";
        case 10045: return "Operation not supported on socket";
        case 10046: return "Protocol family not supported";
        case 10047: return "Address family not supported by protocol family";
        case 10048: return "Address already in use";
        case 10049: return "Address not available";
        case 10050: return "Network is down";
        case 10051: return "Network is unreachable";
        case 10052: return "Network dropped connection on reset";
        case 10053: return "Connection aborted";
        case 10054: return "Connection reset by peer";
        case 10055: return "No buffer space available";
        case 10056: return "Socket is already connected";
        case 10057: return "Socket is not connected";
        case 10058: return "Can't send after socket shutdown";
        case 10059: return "Too many references: can't splice";
        case 10060: return "Connection timed out";
        case 10061: return "Connection refused";
        case 10062: return "Too many levels of symbolic links";
        case 10063: return "File name too long";
        case 10064: return "Host is down";
        case 10065: return "No route to host";
        case 10066: return "Directory not empty";
        case 10067: return "Too many processes";
        case 10068: return "Too many users";
        case 10069: return "Disc quota exceeded";
        case 10070: return "Stale NFS file handle";
        case 10071: return "Too many levels of remote in path";
        case 10091: return "Network sub-system is unusable";
        case 10092: return "WinSock DLL cannot support this application";
        case 10093: return "WinSock not initialized";
        case 11001: return "Host not found";
        case 11002: return "Non-authoritative host not found";
        case 11003: return "Non-recoverable error";
        case 11004: return "No Data";
        default: return "Not a WinSock error";
    }
}

AnsiString GetWinsockErr(int ErrCode) { return WSocketErrorDesc(ErrCode) + " (#" + IntToStr(ErrCode) + ")"; }

bool WSocketIsDottedIP(const AnsiString& S) {
    size_t i = 0, n = S.size();
    while (i < n && S[i] == ' ') ++i;
    if (i < n && S[i] == '.') return false;
    int dots = 0;
    int value = 0;
    for (; i < n; ++i) {
        char c = S[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > 255) value = 256;  // keeps the value bounded; any octet above 255 fails
        } else if (c == '.') {
            ++dots;
            if (dots > 3 || value > 255 || i + 1 >= n || !(S[i + 1] >= '0' && S[i + 1] <= '9')) return false;
            value = 0;
        } else {
            break;
        }
    }
    for (; i < n; ++i)
        if (S[i] != ' ') return false;
    return dots == 3 && value < 256;
}

u_long WSocketResolveHost(const AnsiString& InAddr) {
    if (InAddr.empty()) throw ESocketException("Winsock Resolve Host: '" + InAddr + "' Invalid Hostname.");
    WSocketIncUsers();
    struct Dec { ~Dec() { WSocketDecUsers(); } } dec;
    if (WSocketIsDottedIP(InAddr)) {
        u_long a = NetWs::inet_addr(NetTrimA(InAddr).c_str());
        if (a == INADDR_NONE && NetTrimA(InAddr) != "255.255.255.255")
            throw ESocketException("Winsock Resolve Host: '" + InAddr + "' Invalid IP address.");
        return a;
    }
    hostent* h = NetWs::gethostbyname(InAddr.c_str());
    if (!h || !h->h_addr_list || !h->h_addr_list[0])
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + InAddr + "' - " +
                               GetWinsockErr(NetWs::WSAGetLastError()));
    u_long a;
    memcpy(&a, h->h_addr_list[0], sizeof a);
    return a;
}

u_short WSocketResolvePort(const AnsiString& Port, const AnsiString& Proto) {
    if (Port.empty()) throw ESocketException("Winsock Resolve Port: Invalid Port.");
    if (Proto.empty()) throw ESocketException("Winsock Resolve Port: Invalid Proto.");
    if (Port[0] >= '0' && Port[0] <= '9') return static_cast<u_short>(atoi(Port));
    WSocketIncUsers();
    struct Dec { ~Dec() { WSocketDecUsers(); } } dec;
    servent* s = NetWs::getservbyname(Port.c_str(), Proto.c_str());
    if (!s)
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + Port + "' - " +
                               GetWinsockErr(NetWs::WSAGetLastError()));
    return NetWs::ntohs(s->s_port);
}

int WSocketResolveProto(const AnsiString& sProto) {
    if (sProto.empty()) throw ESocketException("Winsock Resolve Proto: Invalid Protocol.");
    if (sProto[0] >= '0' && sProto[0] <= '9') return atoi(sProto);
    AnsiString p = NetLowerCaseA(NetTrimA(sProto));
    if (p == "tcp") return IPPROTO_TCP;
    if (p == "udp") return IPPROTO_UDP;
    if (p == "raw") return IPPROTO_RAW;
    WSocketIncUsers();
    struct Dec { ~Dec() { WSocketDecUsers(); } } dec;
    protoent* pe = NetWs::getprotobyname(p.c_str());
    if (!pe)
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + sProto + "' - " +
                               GetWinsockErr(NetWs::WSAGetLastError()));
    return pe->p_proto;
}

AnsiString WSocketGetSelectEventNames(Word Events) {
    AnsiString r;
    if (Events & FD_CONNECT) r += " FD_CONNECT";
    if (Events & FD_READ) r += " FD_READ";
    if (Events & FD_WRITE) r += " FD_WRITE";
    if (Events & FD_CLOSE) r += " FD_CLOSE";
    if (Events & FD_ACCEPT) r += " FD_ACCEPT";
    return r;
}
