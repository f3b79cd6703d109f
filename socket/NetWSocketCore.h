// TCustomWSocket: the asynchronous TCP/UDP socket, driven by window messages.
//
// Rules of the class chain (TCustomWSocket < TCustomSocksWSocket < TCustomSslWSocket <
// TCustomLineWSocket < TCustomSyncWSocket < TWSocket):
// - A layer forwards every operation and event it does not change (pass-through by default).
// - While the SOCKS state is not socksData, the TLS and line layers step aside and hand every
//   notification to the SOCKS layer; SOCKS failures reach the user only as 20xxx codes of the
//   session events, never as exceptions.
// - Would-block is not an error: a step that must wait returns and runs again on the next message.
// - Window messages are decoded in WMASyncSelect into TSelectMsg; handlers never read raw params.
// - Private messages: release (base), then six core messages, then five TLS messages, in this order.
#pragma once

#include "socket/NetBuffer.h"
#include "socket/NetLogger.h"
#include "socket/NetWinsock.h"
#include "socket/NetWndControl.h"

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed
};
enum TSocketLingerOnOff {
    wsLingerOff,
    wsLingerOn,
    wsLingerNoSet
};
enum TSocketKeepAliveOnOff {
    wsKeepAliveOff,
    wsKeepAliveOnCustom,
    wsKeepAliveOnSystem
};
enum TWSocketOption {
    wsoNoReceiveLoop,
    wsoTcpNoDelay,
    wsoSIO_RCVALL
};
using TWSocketOptions = TSet<TWSocketOption>;
enum TSocketSendFlags {
    wsSendNormal,
    wsSendUrgent
};

inline bool HasOption(TWSocketOptions opts, TWSocketOption o) { return opts.Contains(o); }
inline TWSocketOptions AddOptions(std::initializer_list<TWSocketOption> o) {
    return TWSocketOptions(o);
}
inline TWSocketOptions RemoveOption(TWSocketOptions opts, TWSocketOption o) {
    return opts.Exclude(o);
}

using TDataAvailable = TEvent<TObject*, Word>;
using TDataSent = TEvent<TObject*, Word>;
using TSessionClosed = TEvent<TObject*, Word>;
using TSessionAvailable = TEvent<TObject*, Word>;
using TSessionConnected = TEvent<TObject*, Word>;
using TDnsLookupDone = TEvent<TObject*, Word>;
using TSendData = TEvent<TObject*, int>;
using TChangeState = TEvent<TObject*, TSocketState, TSocketState>;
using TBgExceptionEvent = TNetBgExceptionEvent;
using TDebugDisplay = TEvent<TObject*, AnsiString&>;

// An async-select notification, decoded: the WinSock event bits and the error code.
struct TSelectMsg {
    Word Events = 0;
    Word Error = 0;
};

constexpr int WSocketLookupBufSize = 1025;

class TCustomWSocket : public TNetWndControl {
public:
    explicit TCustomWSocket(TComponent* AOwner);
    ~TCustomWSocket() override;
    void AfterConstruction() override;
    void BeforeDestruction() override;
    const char* ClassName() const override { return "TCustomWSocket"; }

    // ---- overrides of the engine
    void WndProc(TMessage& MsgRec) override;
    void HandleBackGroundException(Exception& E) override;
    int MsgHandlersCount() override;
    void AllocateMsgHandlers() override;
    void FreeMsgHandlers() override;
    void ThreadAttach() override;
    void ThreadDetach() override;
    void AbortComponent() override;

    // ---- virtual operations, in slot order
    virtual void SetNetLogger(TNetLogger* Value);
    virtual void DebugLog(TLogOption LogOption, const AnsiString& Msg);
    virtual bool CheckLogOptions(TLogOption LogOption);
    virtual void AllocateSocketHWnd();
    virtual void DeallocateSocketHWnd();
    virtual void TryToSend();
    virtual void AssignDefaultValue();
    virtual void InternalClose(bool bShut, Word Error);
    virtual void InternalAbort(Word ErrCode);
    virtual void SetRemotePort(const AnsiString& sPort);
    virtual void SetProto(const AnsiString& sProto);
    virtual int GetRcvdCount();
    virtual void SetBufSize(int Value);
    virtual int GetBufSize();
    virtual void SetSocketRcvBufSize(int BufSize);
    virtual void SetSocketSndBufSize(int BufSize);
    virtual void BindSocket();
    virtual int RealSend(const void* Data, int Len);
    virtual void RaiseException(const AnsiString& Msg);
    virtual bool TriggerDataAvailable(Word ErrCode);
    virtual void TriggerSessionAvailable(Word ErrCode);
    virtual void TriggerSessionConnectedSpecial(Word ErrCode);
    virtual void TriggerSessionConnected(Word ErrCode);
    virtual void TriggerSessionClosed(Word ErrCode);
    virtual void TriggerDataSent(Word ErrCode);
    virtual void TriggerChangeState(TSocketState OldState, TSocketState NewState);
    virtual void TriggerDNSLookupDone(Word ErrCode);
    virtual void TriggerError();
    virtual int DoRecv(void* Buffer, int BufferSize, int Flags);
    virtual int DoRecvFrom(TSocket FHSocket, void* Buffer, int BufferSize, int Flags,
                           sockaddr* From, int* FromLen);
    virtual void Do_FD_CONNECT(TSelectMsg& Msg);
    virtual void Do_FD_READ(TSelectMsg& Msg);
    virtual void Do_FD_WRITE(TSelectMsg& Msg);
    virtual void Do_FD_ACCEPT(TSelectMsg& Msg);
    virtual void Do_FD_CLOSE(TSelectMsg& Msg);
    virtual void DupConnected();
    virtual void Connect();
    virtual void Close();
    virtual void CloseDelayed();
    virtual void Abort();
    virtual void Flush();
    virtual void WaitForClose();
    virtual void Listen();
    virtual TSocket Accept();
    virtual int Receive(void* Buffer, int BufferSize);
    virtual AnsiString ReceiveStr();
    virtual AnsiString ReceiveStrA();
    virtual int ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From, int& FromLen);
    virtual int Send(const void* Data, int Len);
    virtual int Send(Byte Value);
    virtual int SendTo(const sockaddr_in& Dest, int DestLen, const void* Data, int Len);
    virtual int SendStr(const AnsiString& Str);
    virtual void DnsLookup(const AnsiString& HostName);
    virtual void ReverseDnsLookup(const AnsiString& HostAddr);
    virtual void ReverseDnsLookupSync(const AnsiString& HostAddr);
    virtual void CancelDnsLookup();
    virtual AnsiString GetPeerAddr();
    virtual AnsiString GetPeerPort();
    virtual int GetPeerName(sockaddr_in& Name, int NameLen);
    virtual AnsiString GetXPort();
    virtual AnsiString GetXAddr();
    virtual bool TimerIsSet(const timeval& tvp);
    virtual void TimerClear(timeval& tvp);
    virtual bool TimerCmp(const timeval& tvp, const timeval& uvp, int IsEqual);
    virtual int GetSockName(sockaddr_in& saddr, int& saddrlen);
    virtual void Dup(TSocket NewHSocket);
    virtual void Shutdown(int How);
    virtual void Pause();
    virtual void Resume();
    virtual void PutDataInSendBuffer(const void* Data, int Len);
    virtual void CreateCounter();

    // ---- non-virtual public operations
    int SendText(const AnsiString& Str) { return SendStr(Str); }
    void PutStringInSendBuffer(const AnsiString& Str);
    int PeekData(void* Buffer, int BufferSize);
    void DeleteBufferedData();
    void DestroyCounter();
    void TriggerSendData(int BytesSent);
    void TriggerDebugDisplay(AnsiString Msg);
    // Builds "<text> (#<code> in <SockFunc>)" from WSAGetLastError and reports it.
    void SocketError(const AnsiString& SockFunc);

    // ---- properties
    const AnsiString& GetAddr() const { return FAddrStr; }
    void SetAddr(const AnsiString& InAddr);
    AnsiString GetRemotePort() const { return FPortStr; }
    const AnsiString& GetProto() const { return FProtoStr; }
    const AnsiString& GetLocalAddr() const { return FLocalAddr; }
    void SetLocalAddr(const AnsiString& v);
    const AnsiString& GetLocalPort() const { return FLocalPortStr; }
    void SetLocalPort(const AnsiString& v);
    TSocketSendFlags GetSendFlags() const;
    void SetSendFlags(TSocketSendFlags v);
    Byte GetReqVerLow() const;
    void SetReqVerLow(Byte v);
    Byte GetReqVerHigh() const;
    void SetReqVerHigh(Byte v);
    TSocketState GetState() const { return FState; }
    TSocketState State() const { return FState; }
    int GetLastError() const { return FLastError; }
    void SetLastError(int v) { FLastError = v; }
    const AnsiString& DnsResult() const { return FDnsResult; }
    TStrings* DnsResultList() const { return FDnsResultList; }
    TWSocketCounter* Counter() const { return FCounter; }
    TWSocketCounterClass GetCounterClass() const { return FCounterClass; }
    void SetCounterClass(TWSocketCounterClass v);
    int64_t ReadCount() const { return FReadCount; }
    int64_t WriteCount() const { return FWriteCount; }
    int BufferedByteCount() const { return FBufferedByteCount; }
    bool AllSent() const { return FAllSent; }
    // A close of this connection was asked here (Close, Abort, CloseDelayed) before its
    // closed event: the close is not the peer's.
    bool CloseAsked() const { return FCloseAsked; }
    // A Close is waiting for the send buffer to drain before the connection ends.
    bool ClosePending() const { return FClosePending; }
    int SocketSndBufSize() const { return FSocketSndBufSize; }
    int SocketRcvBufSize() const { return FSocketRcvBufSize; }
    TSocket GetHSocket() const { return FHSocket; }
    TSocket HSocket() const { return FHSocket; }
    TNetLogger* GetNetLogger() const { return FNetLogger; }
    bool GetMultiThreaded() const { return FMultiThreaded; }
    void SetMultiThreaded(bool v) { FMultiThreaded = v; }
    bool GetMultiCast() const { return FMultiCast; }
    void SetMultiCast(bool v) { FMultiCast = v; }
    const AnsiString& GetMultiCastAddrStr() const { return FMultiCastAddrStr; }
    void SetMultiCastAddrStr(const AnsiString& v) { FMultiCastAddrStr = v; }
    int GetMultiCastIpTTL() const { return FMultiCastIpTTL; }
    void SetMultiCastIpTTL(int v) { FMultiCastIpTTL = v; }
    int GetFlushTimeout() const { return FFlushTimeout; }
    void SetFlushTimeout(int v) { FFlushTimeout = v; }
    TSocketLingerOnOff GetLingerOnOff() const { return FLingerOnOff; }
    void SetLingerOnOff(TSocketLingerOnOff v) { FLingerOnOff = v; }
    int GetLingerTimeout() const { return FLingerTimeout; }
    void SetLingerTimeout(int v) { FLingerTimeout = v; }
    TSocketKeepAliveOnOff GetKeepAliveOnOff() const { return FKeepAliveOnOff; }
    void SetKeepAliveOnOff(TSocketKeepAliveOnOff v) { FKeepAliveOnOff = v; }
    int GetKeepAliveTime() const { return FKeepAliveTime; }
    void SetKeepAliveTime(int v) { FKeepAliveTime = v; }
    int GetKeepAliveInterval() const { return FKeepAliveInterval; }
    void SetKeepAliveInterval(int v) { FKeepAliveInterval = v; }
    bool GetReuseAddr() const { return FReuseAddr; }
    void SetReuseAddr(bool v) { FReuseAddr = v; }
    TWSocketOptions GetComponentOptions() const { return FComponentOptions; }
    void SetComponentOptions(TWSocketOptions v) { FComponentOptions = v; }
    int GetListenBacklog() const { return FListenBacklog; }
    void SetListenBacklog(int v) { FListenBacklog = v; }
    bool Paused() const { return FPaused; }
    bool ReadMore() const { return FReadMore; }

    NET_EVENT_PROPERTY(TSessionAvailable, OnSessionAvailable)
    NET_EVENT_PROPERTY(TSessionConnected, OnSessionConnected)
    NET_EVENT_PROPERTY(TSessionClosed, OnSessionClosed)
    NET_EVENT_PROPERTY(TChangeState, OnChangeState)
    NET_EVENT_PROPERTY(TDataAvailable, OnDataAvailable)
    NET_EVENT_PROPERTY(TDataSent, OnDataSent)
    NET_EVENT_PROPERTY(TSendData, OnSendData)
    NET_EVENT_PROPERTY(TDnsLookupDone, OnDnsLookupDone)
    NET_EVENT_PROPERTY(TNotifyEvent, OnError)
    NET_EVENT_PROPERTY(TDebugDisplay, OnDebugDisplay)

protected:
    void NoteCloseAsked();
    void Notification(TComponent* c, TOperation op) override;
    void ChangeState(TSocketState NewState);
    void WMASyncSelect(TMessage& MsgRec);
    void WMAsyncGetHostByName(TMessage& MsgRec);
    void WMAsyncGetHostByAddr(TMessage& MsgRec);
    // The receive loop of one notification. Drain: keep offering while FIONREAD reports bytes
    // (the close path); otherwise while the last read filled its buffer.
    void ASyncReceive(Word Error, TWSocketOptions Options, bool Drain);
    void AwaitCloseNotice();  // WaitForClose, once the read has seen the end
    // Start of every name lookup: an invalid name raises InvalidText and ends the lookup with
    // WSAEINVAL (false); otherwise a lookup under way is dropped and the results emptied.
    bool BeginLookup(bool Valid, const AnsiString& InvalidText);
    // Resolves the protocol (and socket type), ports and address not yet resolved, once for
    // Connect and Listen (Server); a failure raises with Op before its text and gives false.
    bool ResolveEndpoints(const AnsiString& Op, bool Server);
    // Steps of Connect (and Dup); each reports its own failure and gives false.
    bool ReadBufferSizes();
    bool SetDatagramOptions();  // bind, multicast TTL and interface, broadcast
    bool SetStreamOptions();    // reuse, no-delay, linger, keep-alive, a local bind
    // Steps of Listen: the bound socket, then listening (a datagram socket joins its group).
    bool BindListener();
    bool StartListening();
    void SetLingerOption();
    void SetKeepAliveOption();
    // A graceful close with data still queued waits for it: true when the close must wait (the
    // buffer then drains on FD_WRITE and the drain timer, and EndDrain completes the close).
    bool DrainBeforeClose(Word Error);
    void DrainTimerTick(TObject* Sender);
    void EndDrain(bool Delivered, Word Error = 0);
    bool ResetIfUndelivered();
    bool SetTcpNoDelayOption();
    // Posts an async-select notification to the socket's own window.
    bool PostSelectMsg(Word Events, Word Error);
    // Removes this socket's queued messages of that number (those of a closed handle).
    void DropQueuedMessages(UINT Msg);
    AnsiString ObjHex() const;

    AnsiString FDnsResult;
    TStringList* FDnsResultList = nullptr;
    int FSendFlags = 0;
    int FLastError = 0;
    char FDnsLookupBuffer[WSocketLookupBufSize] = {};
    bool FDnsEarlyReply = false;
    TMessage FDnsEarlyMsg;
    TWSocketCounter* FCounter = nullptr;
    TWSocketCounterClass FCounterClass = nullptr;
    TSocket FHSocket = INVALID_SOCKET;
    TSocket FASocket = INVALID_SOCKET;
    UINT FMsg_WM_ASYNCSELECT = 0;
    UINT FMsg_WM_ASYNCGETHOSTBYNAME = 0;
    UINT FMsg_WM_ASYNCGETHOSTBYADDR = 0;
    UINT FMsg_WM_CLOSE_DELAYED = 0;
    UINT FMsg_WM_WSOCKET_TEST_EXCEPTION = 0;
    UINT FMsg_WM_TRIGGER_DATA_AVAILABLE = 0;
    AnsiString FAddrStr;
    bool FAddrResolved = false;
    bool FAddrAssigned = false;
    int FAddrFormat = AF_INET;
    int FProto = IPPROTO_TCP;
    bool FProtoAssigned = false;
    bool FProtoResolved = false;
    bool FLocalPortResolved = false;
    AnsiString FProtoStr;
    AnsiString FPortStr;
    bool FPortAssigned = false;
    bool FPortResolved = false;
    int FPortNum = 0;
    AnsiString FLocalPortStr;
    int FLocalPortNum = 0;
    AnsiString FLocalAddr;
    int FType = SOCK_STREAM;
    TNetBufferHandler* FBufHandler = nullptr;
    TSocketLingerOnOff FLingerOnOff = wsLingerOff;
    int FLingerTimeout = 0;
    TSocketKeepAliveOnOff FKeepAliveOnOff = wsKeepAliveOff;
    int FKeepAliveTime = 0;
    int FKeepAliveInterval = 0;
    int FListenBacklog = 5;
    bool FAllSent = true;
    int64_t FReadCount = 0;
    int64_t FWriteCount = 0;
    bool FPaused = false;
    bool FCloseInvoked = false;
    bool FCloseAsked = false;
    // Counts the connections the socket made or took: code of a closed event that ran a
    // handler knows whether the socket still holds its connection afterwards.
    unsigned FConnectionCount = 0;
    int FBufferedByteCount = 0;
    int FFlushTimeout = 60;
    bool FMultiThreaded = false;
    HANDLE FDnsLookupHandle = nullptr;
    bool FMultiCast = false;
    AnsiString FMultiCastAddrStr;
    int FMultiCastIpTTL = 1;
    bool FReuseAddr = false;
    TWSocketOptions FComponentOptions;
    TSocketState FState = wsClosed;
    bool FReadMore = false;
    long FSelectMask = 0;
    Word FSelectEvent = 0;
    int FSocketSndBufSize = 0;
    int FSocketRcvBufSize = 0;
    TNetLogger* FNetLogger = nullptr;
    sockaddr_in Fsin = {};
    bool FWinsockUser = false;  // this socket holds one WinSock user count
    // A Close waiting for the send buffer: its error, the last tick a byte left, and the timer
    // that bounds the wait by FlushTimeout seconds without progress.
    bool FClosePending = false;
    Word FClosePendingError = 0;
    DWORD FDrainTick = 0;
    int64_t FDrainSent = 0;  // WriteCount at FDrainTick
    TNetTimer* FDrainTimer = nullptr;
};

// ---- free functions --------------------------------------------------------------------------
AnsiString WSocketErrorDesc(int ErrCode);
AnsiString GetWinsockErr(int ErrCode);
bool WSocketIsDottedIP(const AnsiString& S);
// A host text that names an IPv4 address the way the platform's look-up reads it (its address
// reader, and the name look-up for the forms that reader leaves to it): one to four parts, each
// decimal, octal (a leading 0) or hexadecimal (0x), the last part filling the bytes left, so
// that 127.1, 0x7f.0.0.1, 2130706433 and 127.0.0.01 all name 127.0.0.1. Out gets the four
// bytes in network order; false for any other text (a name).
bool WSocketParseIPv4(const AnsiString& S, Byte Out[4]);
// A host text whose last label is a number (decimal, or 0x and hexadecimal digits): no DNS name
// ends so, and a reader of addresses takes it for one, so it names an address or nothing.
bool WSocketEndsInNumber(const AnsiString& S);
// The host text as the connection will reach it: an address in any of those forms in its one
// dotted-decimal form, any other text unchanged.
AnsiString WSocketCanonicalHost(const AnsiString& S);
// IPv4 address in network order; throws ESocketException.
u_long WSocketResolveHost(const AnsiString& InAddr);
// Port number in host order; throws ESocketException.
u_short WSocketResolvePort(const AnsiString& Port, const AnsiString& Proto);
int WSocketResolveProto(const AnsiString& sProto);
// " FD_CONNECT FD_READ ..." for the event bits of a select message.
AnsiString WSocketGetSelectEventNames(Word Events);
hostent* WSocketGetHostByAddr(const AnsiString& Addr);
hostent* WSocketGetHostByName(const AnsiString& Name);
AnsiString WSocketResolveIp(const AnsiString& IpAddr);
AnsiString LocalHostName();
TStrings* LocalIPList();
