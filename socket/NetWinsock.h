// WinSock bound at run time: wsock32.dll (and ws2_32.dll for WSAIoctl) is loaded by the first
// socket operation and unloaded when its last user goes.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/Classes.h"
#include "base/SyncObjs.h"

UPD_DECLARE_EXCEPTION(ESocketException, Exception)

using TSocket = SOCKET;

// IPPROTO_IP option numbers of WinSock 1.1, the ones wsock32.dll takes. The headers give WinSock
// 2's, which wsock32 reads otherwise: its 9 is "don't fragment", not the multicast interface.
enum TWs1IpOption {
    ws1IpMulticastIf = 2,
    ws1IpMulticastTtl = 3,
    ws1IpMulticastLoop = 4,
    ws1IpAddMembership = 5,
    ws1IpDropMembership = 6,
};

// Number of current users of the WinSock libraries (sockets, a forced load, calls in progress).
int SafeWSocketGCount();
extern Byte GReqVerLow;
extern Byte GReqVerHigh;
bool WSocketIsLoaded();

// Entry point of wsock32.dll (loading and starting WinSock first); nil for an empty name.
FARPROC WSocketGetProc(const AnsiString& ProcName);
FARPROC WSocket2GetProc(const AnsiString& ProcName);
void WSocketForceLoadWinsock();
void WSocketCancelForceLoadWinsock();
void WSocketUnloadWinsock();
void WinsockInfo(WSADATA& Data);
// System message for ErrCode + " (#" + code + ")".
AnsiString GetWindowsErr(int ErrCode);
// Count of users, taken and given back under the loader lock (sockets hold one for life).
void WSocketIncUsers();
void WSocketDecUsers();

// The public wrappers: each holds a user count during its call.
int WSocket_WSAStartup(WORD ver, WSADATA& data);
int WSocket_WSACleanup();
void WSocket_WSASetLastError(int err);
int WSocket_WSAGetLastError();
int WSocket_WSACancelAsyncRequest(HANDLE h);
HANDLE WSocket_WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen);
HANDLE WSocket_WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type,
                                     char* buf, int buflen);
int WSocket_WSAAsyncSelect(TSocket s, HWND wnd, UINT msg, long event);
servent* WSocket_getservbyname(const char* name, const char* proto);
protoent* WSocket_getprotobyname(const AnsiString& name);
hostent* WSocket_gethostbyname(const char* name);
hostent* WSocket_gethostbyaddr(const void* addr, int len, int type);
int WSocket_gethostname(AnsiString& name);
TSocket WSocket_socket(int af, int type, int protocol);
int WSocket_shutdown(TSocket s, int how);
int WSocket_setsockopt(TSocket s, int level, int optname, const char* optval, int optlen);
int WSocket_setsockopt(TSocket s, int level, int optname, const linger& optval, int optlen);
int WSocket_getsockopt(TSocket s, int level, int optname, char* optval, int* optlen);
int WSocket_sendto(TSocket s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
int WSocket_send(TSocket s, const void* buf, int len, int flags);
u_short WSocket_ntohs(u_short v);
u_long WSocket_ntohl(u_long v);
int WSocket_listen(TSocket s, int backlog);
int WSocket_ioctlsocket(TSocket s, long cmd, u_long* arg);
int WSocket_WSAIoctl(TSocket s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen,
                     DWORD* ret, void* overlapped, void* completion);
AnsiString WSocket_inet_ntoa(in_addr a);
u_long WSocket_inet_addr(const AnsiString& s);
u_short WSocket_htons(u_short v);
u_long WSocket_htonl(u_long v);
int WSocket_getsockname(TSocket s, sockaddr* name, int* namelen);
int WSocket_getpeername(TSocket s, sockaddr* name, int* namelen);
int WSocket_connect(TSocket s, const sockaddr* name, int namelen);
int WSocket_closesocket(TSocket s);
int WSocket_bind(TSocket s, const sockaddr* name, int namelen);
TSocket WSocket_accept(TSocket s, sockaddr* addr, int* addrlen);
int WSocket_recv(TSocket s, void* buf, int len, int flags);
int WSocket_recvfrom(TSocket s, void* buf, int len, int flags, sockaddr* from, int* fromlen);

// The cached entry points, for the socket's own calls (no user count: the socket holds one).
namespace NetWs {
int WSAGetLastError();
void WSASetLastError(int err);
int WSACancelAsyncRequest(HANDLE h);
HANDLE WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type, char* buf,
                             int buflen);
int WSAAsyncSelect(TSocket s, HWND wnd, UINT msg, long event);
servent* getservbyname(const char* name, const char* proto);
protoent* getprotobyname(const char* name);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
int gethostname(char* name, int len);
TSocket socket(int af, int type, int protocol);
int shutdown(TSocket s, int how);
int setsockopt(TSocket s, int level, int optname, const void* optval, int optlen);
int getsockopt(TSocket s, int level, int optname, void* optval, int* optlen);
int sendto(TSocket s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
int send(TSocket s, const void* buf, int len, int flags);
int recv(TSocket s, void* buf, int len, int flags);
int recvfrom(TSocket s, void* buf, int len, int flags, sockaddr* from, int* fromlen);
u_short ntohs(u_short v);
u_long ntohl(u_long v);
u_short htons(u_short v);
u_long htonl(u_long v);
int listen(TSocket s, int backlog);
int ioctlsocket(TSocket s, long cmd, u_long* arg);
int WSAIoctl(TSocket s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* ret);
char* inet_ntoa(in_addr a);
u_long inet_addr(const char* s);
int getsockname(TSocket s, sockaddr* name, int* namelen);
int getpeername(TSocket s, sockaddr* name, int* namelen);
int connect(TSocket s, const sockaddr* name, int namelen);
int closesocket(TSocket s);
int bind(TSocket s, const sockaddr* name, int namelen);
TSocket accept(TSocket s, sockaddr* addr, int* addrlen);
}  // namespace NetWs

// Per-socket activity record; the HTTP client measures its inactivity time-out with it.
class TWSocketCounter : public TObject {
public:
    const char* ClassName() const override { return "TWSocketCounter"; }
    virtual void SetConnected();
    // Latest of the connect, receive and send ticks (unsigned comparison).
    DWORD GetLastAliveTick() const;
    TDateTime ConnectDT = 0;
    DWORD ConnectTick = 0;
    DWORD LastRecvTick = 0;
    DWORD LastSendTick = 0;
};
using TWSocketCounterClass = TWSocketCounter* (*)();
