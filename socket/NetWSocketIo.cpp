// Sending, receiving and the waits of the socket.
#include "socket/NetWSocketCore.h"

#include "socket/NetLibrary.h"
#include "socket/NetUtils.h"

void TCustomWSocket::Flush() {
    // Bounded by FlushTimeout (seconds) so that a peer that stops reading cannot hold us for ever.
    DWORD start = GetTickCount();
    while (FHSocket != INVALID_SOCKET && !FAllSent) {
        TryToSend();
        MessagePump();
        if (FFlushTimeout > 0 &&
            NetCalcTickDiff(start, GetTickCount()) >= static_cast<DWORD>(FFlushTimeout) * 1000)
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
                AwaitCloseNotice();
                break;
            }
        }
        if (FHSocket == INVALID_SOCKET) break;
        MessagePump();
        Sleep(0);
    }
}

// The read has seen the end; the platform's close notice can still be on its way (under wine
// it is posted a moment later). Waits for it so the socket is closed on return, but not for
// ever: a paused socket gets no notices.
void TCustomWSocket::AwaitCloseNotice() {
    const DWORD start = GetTickCount();
    for (;;) {
        MessagePump();
        if (FHSocket == INVALID_SOCKET || FState == wsClosed) return;
        if (NetCalcTickDiff(start, GetTickCount()) >= 1000) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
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
    if (FClosePending) {  // after Close nothing more is taken: the FIN follows what was
        NetWs::WSASetLastError(WSAESHUTDOWN);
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
        r = NetWs::sendto(FHSocket, Data, Len, FSendFlags, reinterpret_cast<sockaddr*>(&Fsin),
                          sizeof Fsin);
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
    enum {
        kNone,
        kClosed,
        kError
    } outcome = kNone;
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
                    if (code == WSAECONNRESET || code == WSAENOTSOCK || code == WSAENOTCONN ||
                        code == WSAEINVAL || code == WSAECONNABORTED)
                        outcome = kClosed;
                    else if (code != WSAEWOULDBLOCK)
                        outcome = kError;
                    break;
                }
                // A partial send is no reason to stop: WinSock posts the next FD_WRITE only
                // after a send has failed with WSAEWOULDBLOCK, so sending goes on until then.
                FBufHandler->Remove(Count);
            }
        }
    } catch (...) {
        FBufHandler->UnLock();
        throw;
    }
    FBufHandler->UnLock();
    // Events run outside the buffer lock.
    if (outcome == kClosed) {
        if (CheckLogOptions(loWsockErr))
            DebugLog(loWsockErr, Name() + " Winsock Send failed - " + GetWinsockErr(code));
        // The connection is gone: nothing queued can leave any more, and a Close waiting for
        // the buffer ends with the send's error.
        FClosePending = false;
        DeleteBufferedData();
        const bool told = FCloseInvoked;  // the peer's end may have been reported already
        FCloseInvoked = true;
        Close();
        if (!told) TriggerSessionClosed(static_cast<Word>(code));
    } else if (outcome == kError && FClosePending) {
        EndDrain(false, static_cast<Word>(code));  // the close cannot deliver: it ends with this
    } else if (outcome == kError) {
        NetWs::WSASetLastError(code);
        SocketError("TryToSend failed");
    }
}

int TCustomWSocket::SendTo(const sockaddr_in& Dest, int DestLen, const void* Data, int Len) {
    int r = NetWs::sendto(FHSocket, Data, Len, FSendFlags, reinterpret_cast<const sockaddr*>(&Dest),
                          DestLen);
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
    if (r >= 0)
        FReadCount += r;
    else
        FLastError = NetWs::WSAGetLastError();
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

int TCustomWSocket::DoRecvFrom(TSocket FHSocket_, void* Buffer, int BufferSize, int Flags,
                               sockaddr* From, int* FromLen) {
    int r = NetWs::recvfrom(FHSocket_, Buffer, BufferSize, Flags, From, FromLen);
    FReadMore = r >= BufferSize;
    if (r > 0 && FCounter) FCounter->LastRecvTick = GetTickCount();
    return r;
}

int TCustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen) {
    int r =
        DoRecvFrom(FHSocket, Buffer, BufferSize, 0, reinterpret_cast<sockaddr*>(&From), &FromLen);
    if (r >= 0)
        FReadCount += r;
    else
        FLastError = NetWs::WSAGetLastError();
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
