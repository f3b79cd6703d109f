// Server side of the socket: listen, accept, and adopting an accepted handle.
#include "socket/NetLibrary.h"
#include "socket/NetWSocketCore.h"

bool TCustomWSocket::BindListener() {
    FHSocket = NetWs::socket(FAddrFormat, FType, FProto);
    if (FHSocket == INVALID_SOCKET) {
        SocketError("socket");
        return false;
    }
    FCloseInvoked = false;
    if (FType == SOCK_DGRAM && FReuseAddr) {
        int on = -1;
        if (NetWs::setsockopt(FHSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == SOCKET_ERROR) {
            SocketError("setsockopt(SO_REUSEADDR)");
            Close();
            return false;
        }
    }
    if (NetWs::bind(FHSocket, reinterpret_cast<sockaddr*>(&Fsin), sizeof Fsin) == SOCKET_ERROR) {
        SocketError("Bind");
        Close();
        return false;
    }
    return true;
}

bool TCustomWSocket::StartListening() {
    if (FType == SOCK_STREAM) {
        if (NetWs::listen(FHSocket, FListenBacklog) == SOCKET_ERROR) {
            SocketError("Listen");
            return false;
        }
        ChangeState(wsListening);
        return true;
    }
    if (FType == SOCK_DGRAM) {
        if (FMultiCast) {
            ip_mreq mreq;
            mreq.imr_multiaddr.s_addr = NetWs::inet_addr(FMultiCastAddrStr.c_str());
            mreq.imr_interface.s_addr = WSocketResolveHost(FAddrStr);
            if (NetWs::setsockopt(FHSocket, IPPROTO_IP, ws1IpAddMembership, &mreq, sizeof mreq) ==
                SOCKET_ERROR) {
                SocketError("setsockopt(IP_ADD_MEMBERSHIP)");
                return false;
            }
        }
    } else if (FType == SOCK_RAW) {
        if (FComponentOptions.Contains(wsoSIO_RCVALL)) {
            u_long on = 1;
            DWORD ret = 0;
            if (NetWs::WSAIoctl(FHSocket, 0x98000001, &on, sizeof on, nullptr, 0, &ret) ==
                SOCKET_ERROR) {
                SocketError("WSAIoctl(SIO_RCVALL)");
                Close();
                return false;
            }
        }
    } else {
        SocketError("Listen: unexpected protocol.");
        return false;
    }
    // Datagram and raw sockets are usable at once.
    ChangeState(wsListening);
    ChangeState(wsConnected);
    TriggerSessionConnectedSpecial(0);
    return true;
}

void TCustomWSocket::Listen() {
    if (!FPortAssigned) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("listen: port not assigned");
        return;
    }
    if (!FProtoAssigned) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("listen: protocol not assigned");
        return;
    }
    if (!FAddrAssigned) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("listen: address not assigned");
        return;
    }
    if (!ResolveEndpoints("listen", true)) return;
    if (!BindListener()) return;
    ChangeState(wsBound);
    if (!StartListening()) return;
    FSelectMask = FD_ACCEPT | FD_CLOSE;
    if (FType != SOCK_STREAM) FSelectMask |= FD_READ | FD_WRITE;
    if (NetWs::WSAAsyncSelect(FHSocket, GetHandle(), FMsg_WM_ASYNCSELECT, FSelectMask) ==
        SOCKET_ERROR)
        SocketError("WSAASyncSelect");
}

TSocket TCustomWSocket::Accept() {
    if (FState != wsListening) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("not a listening socket");
        return INVALID_SOCKET;
    }
    int len = sizeof Fsin;
    FASocket = NetWs::accept(FHSocket, reinterpret_cast<sockaddr*>(&Fsin), &len);
    if (FASocket != INVALID_SOCKET) return FASocket;
    // The failure belongs to the connection that was pending, not to the listener, which
    // stays open for the next one (SocketError would close it on a reset or lost peer). A
    // connection that went before it was accepted is reported to OnError only: raised, it
    // would leave the caller's OnSessionAvailable and abort the listener.
    const int code = NetWs::WSAGetLastError();
    FLastError = code;
    const bool gone = code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENOTCONN ||
                      code == WSAEWOULDBLOCK;
    if (!gone || FOnError)
        RaiseException(WSocketErrorDesc(code) + " (#" + IntToStr(code) + " in Accept)");
    return INVALID_SOCKET;
}

void TCustomWSocket::Dup(TSocket NewHSocket) {
    if (NewHSocket == 0 || NewHSocket == INVALID_SOCKET) {
        NetWs::WSASetLastError(WSAEINVAL);
        SocketError("Dup");
        return;
    }
    if (FState != wsClosed) {
        if (NetWs::closesocket(FHSocket) == SOCKET_ERROR) {
            SocketError("Dup (closesocket)");
            return;
        }
        ChangeState(wsClosed);
    }
    // The new connection starts with an empty queue: bytes meant for the old one, or a close
    // still sending them, must not reach or end it.
    FClosePending = false;
    if (FDrainTimer) FDrainTimer->SetEnabled(false);
    DeleteBufferedData();
    FHSocket = NewHSocket;
    FCloseInvoked = false;
    ++FConnectionCount;
    if (!ReadBufferSizes()) return;
    if (FComponentOptions.Contains(wsoTcpNoDelay) && !SetTcpNoDelayOption()) return;
    SetLingerOption();
    SetKeepAliveOption();
    FSelectMask = FD_READ | FD_WRITE | FD_CLOSE;
    if (NetWs::WSAAsyncSelect(FHSocket, GetHandle(), FMsg_WM_ASYNCSELECT, FSelectMask) ==
        SOCKET_ERROR) {
        SocketError("WSAAsyncSelect");
        return;
    }
    DupConnected();
}

void TCustomWSocket::DupConnected() {
    if (FCounter) FCounter->SetConnected();
    FReadCount = 0;
    FWriteCount = 0;
    ChangeState(wsConnected);
}
