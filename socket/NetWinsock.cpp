/*
 * Loads WinSock at run time, on the first call that needs it, and sends socket calls through
 * cached function pointers. A WSocket_ wrapper counts itself as a user and calls its NetWs twin;
 * that takes its pointer from P, or on first use has Resolve fetch it, which loads wsock32.dll and
 * runs WSAStartup. ws2_32.dll is added only when a function is asked of it. The NetWs functions
 * count no user, so their callers must hold a count themselves to keep the library from being
 * unloaded. Loader state is shared under one lock, and unloading clears the pointers with it.
 */
#include "socket/NetWinsock.h"

#include <atomic>
#include "base/ProcAddress.h"

// The WinSock version asked of WSAStartup, major number in GReqVerLow and minor in GReqVerHigh.
// They are read when the library is started, so a change has no effect until it has been unloaded
// and started again.
Byte GReqVerLow = 1;
Byte GReqVerHigh = 1;

namespace {

// State of the two libraries, changed only while Lock is held. Ws2 is loaded only after Ws1 has
// been loaded and started.
struct TLoader {
    CRITICAL_SECTION Lock;
    // Number of users, the forced one included. The libraries are freed only while it is zero.
    int GCount = 0;
    // True while one of the counts in GCount belongs to WSocketForceLoadWinsock.
    bool Forced = false;
    HMODULE Ws1 = nullptr;
    HMODULE Ws2 = nullptr;
    // Kept apart from Ws1 because loading can succeed where starting does not; it also decides
    // whether an unload owes a WSACleanup.
    bool Started = false;
    WSADATA Data = {};
    TLoader() { InitializeCriticalSection(&Lock); }
};

// Built on the first call, so it can also be used from constructors of static objects elsewhere,
// whatever order they run in.
TLoader& L() {
    static TLoader* l = new TLoader;  // lives for the process: sockets may outlive finalisation
    return *l;
}

// Holds the loader lock for a scope and frees it when an exception passes. Guards nest, since a
// critical section may be entered again by its owner; WSocket2GetProc relies on that when it calls
// WSocketGetProc.
struct TGuard {
    TGuard() { EnterCriticalSection(&L().Lock); }
    ~TGuard() { LeaveCriticalSection(&L().Lock); }
};

// The cached entry points; cleared by an unload.
#define NET_WS_PROCS(X)                                                                            \
    X(WSAStartup, int(WINAPI*)(WORD, WSADATA*))                                                    \
    X(WSACleanup, int(WINAPI*)())                                                                  \
    X(WSASetLastError, void(WINAPI*)(int))                                                         \
    X(WSAGetLastError, int(WINAPI*)())                                                             \
    X(WSACancelAsyncRequest, int(WINAPI*)(HANDLE))                                                 \
    X(WSAAsyncGetHostByName, HANDLE(WINAPI*)(HWND, u_int, const char*, char*, int))                \
    X(WSAAsyncGetHostByAddr, HANDLE(WINAPI*)(HWND, u_int, const char*, int, int, char*, int))      \
    X(WSAAsyncSelect, int(WINAPI*)(SOCKET, HWND, u_int, long))                                     \
    X(getservbyname, servent*(WINAPI*)(const char*, const char*))                                  \
    X(getprotobyname, protoent*(WINAPI*)(const char*))                                             \
    X(gethostbyname, hostent*(WINAPI*)(const char*))                                               \
    X(gethostbyaddr, hostent*(WINAPI*)(const char*, int, int))                                     \
    X(gethostname, int(WINAPI*)(char*, int))                                                       \
    X(socket, SOCKET(WINAPI*)(int, int, int))                                                      \
    X(shutdown, int(WINAPI*)(SOCKET, int))                                                         \
    X(setsockopt, int(WINAPI*)(SOCKET, int, int, const char*, int))                                \
    X(getsockopt, int(WINAPI*)(SOCKET, int, int, char*, int*))                                     \
    X(sendto, int(WINAPI*)(SOCKET, const char*, int, int, const sockaddr*, int))                   \
    X(send, int(WINAPI*)(SOCKET, const char*, int, int))                                           \
    X(recv, int(WINAPI*)(SOCKET, char*, int, int))                                                 \
    X(recvfrom, int(WINAPI*)(SOCKET, char*, int, int, sockaddr*, int*))                            \
    X(ntohs, u_short(WINAPI*)(u_short))                                                            \
    X(ntohl, u_long(WINAPI*)(u_long))                                                              \
    X(listen, int(WINAPI*)(SOCKET, int))                                                           \
    X(ioctlsocket, int(WINAPI*)(SOCKET, long, u_long*))                                            \
    X(inet_ntoa, char*(WINAPI*)(in_addr))                                                          \
    X(inet_addr, u_long(WINAPI*)(const char*))                                                     \
    X(htons, u_short(WINAPI*)(u_short))                                                            \
    X(htonl, u_long(WINAPI*)(u_long))                                                              \
    X(getsockname, int(WINAPI*)(SOCKET, sockaddr*, int*))                                          \
    X(getpeername, int(WINAPI*)(SOCKET, sockaddr*, int*))                                          \
    X(connect, int(WINAPI*)(SOCKET, const sockaddr*, int))                                         \
    X(closesocket, int(WINAPI*)(SOCKET))                                                           \
    X(bind, int(WINAPI*)(SOCKET, const sockaddr*, int))                                            \
    X(accept, SOCKET(WINAPI*)(SOCKET, sockaddr*, int*))

using TWSAIoctl = int(WINAPI*)(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, void*, void*);

// One slot for each entry point, null until first used. The slots are atomic because Resolve reads
// them without the lock. WSAIoctl stands outside the list, as it is taken from ws2_32.dll.
struct TProcs {
#define X(name, type) std::atomic<type> p_##name{nullptr};
    NET_WS_PROCS(X)
#undef X
    std::atomic<TWSAIoctl> p_WSAIoctl{nullptr};
};
TProcs P;

// Must run whenever the libraries are freed, or the next call would jump into unmapped code. A
// slot added outside NET_WS_PROCS needs its own line here, as WSAIoctl has.
void ClearProcs() {
#define X(name, type) P.p_##name = nullptr;
    NET_WS_PROCS(X)
#undef X
    P.p_WSAIoctl = nullptr;
}

// Brings wsock32.dll to the started state and does nothing if it is there already. Callers hold
// the lock. Loading and starting are tested separately, so a library that was loaded but not
// started only has its start tried again.
void LoadAndStart() {
    TLoader& l = L();
    if (!l.Ws1) {
        l.Ws1 = LoadLibraryA("wsock32.dll");
        if (!l.Ws1)
            throw ESocketException("Unable to load wsock32.dll - " + GetWindowsErr(GetLastError()));
        l.Started = false;
    }
    if (!l.Started) {
        // Fetched straight from the handle: WSocketGetProc would call back into this function
        // before Started is set.
        auto start = ProcAddressAs<int(WINAPI*)(WORD, WSADATA*)>(l.Ws1, "WSAStartup");
        if (!start)
            throw ESocketException("Procedure WSAStartup not found in wsock32.dll - " +
                                   GetWindowsErr(GetLastError()));
        // With both bytes at 1 the word is 1 | (1 << 8) = 0x0101, version 1.1. WSAStartup returns
        // its error code itself, since WSAGetLastError cannot be used before a successful start;
        // hence r goes into the message below.
        int r = start(static_cast<WORD>(GReqVerLow | (GReqVerHigh << 8)), &l.Data);
        if (r != 0) {
            // Unload again so that the next call starts afresh instead of failing for ever.
            FreeLibrary(l.Ws1);
            l.Ws1 = nullptr;
            throw ESocketException("Winsock startup error wsock32.dll - " + GetWindowsErr(r));
        }
        l.Started = true;
    }
}

// Returns the cached pointer, or looks it up and stores it. Two threads may both find the slot
// empty; they then store the same address, so no lock is needed here. A failed lookup throws and
// leaves the slot null, so the next call tries again.
template <class T> T Resolve(std::atomic<T>& slot, const char* name, bool ws2 = false) {
    T p = slot.load();
    if (!p) {
        FARPROC f = ws2 ? WSocket2GetProc(name) : WSocketGetProc(name);
        p = ProcCast<T>(f);
        slot = p;
    }
    return p;
}

// Builds the slot and the exported name from one word, so the two cannot drift apart.
#define PROC(name) Resolve(P.p_##name, #name)

// Holds one user count for the duration of a public wrapper's call.
struct TUse {
    // Counting comes before the call, so the unload functions leave the library alone while it
    // runs. Giving the count back does not unload, so a series of wrapper calls does not load the
    // library anew each time.
    TUse() { WSocketIncUsers(); }
    ~TUse() { WSocketDecUsers(); }
};

}  // namespace

// Appends the number to the system's text, so the code is kept even where that text says little.
AnsiString GetWindowsErr(int ErrCode) {
    return SysErrorMessage(static_cast<unsigned long>(ErrCode)) + " (#" + IntToStr(ErrCode) + ")";
}

// Null comes back only for an empty name, which asks for nothing but loading and starting. A
// function that cannot be found is thrown as an error.
FARPROC WSocketGetProc(const AnsiString& ProcName) {
    TGuard g;
    LoadAndStart();
    if (ProcName.empty()) return nullptr;
    FARPROC f = GetProcAddress(L().Ws1, ProcName.c_str());
    if (!f)
        throw ESocketException("Procedure " + ProcName + " not found in wsock32.dll - " +
                               GetWindowsErr(GetLastError()));
    return f;
}

// As WSocketGetProc, but looks in ws2_32.dll; an empty name just loads both libraries.
FARPROC WSocket2GetProc(const AnsiString& ProcName) {
    TGuard g;
    // WSAStartup is run on the wsock32.dll side, so that must have succeeded before anything is
    // called in ws2_32.dll.
    WSocketGetProc("");
    TLoader& l = L();
    if (!l.Ws2) {
        l.Ws2 = LoadLibraryA("ws2_32.dll");
        if (!l.Ws2)
            throw ESocketException("Unable to load ws2_32.dll - " + GetWindowsErr(GetLastError()));
    }
    if (ProcName.empty()) return nullptr;
    FARPROC f = GetProcAddress(l.Ws2, ProcName.c_str());
    if (!f)
        throw ESocketException("Procedure " + ProcName + " not found in ws2_32.dll - " +
                               GetWindowsErr(GetLastError()));
    return f;
}

// Loads WinSock now and keeps it loaded by holding one user count. Further calls add nothing, so a
// single WSocketCancelForceLoadWinsock undoes any number of them.
void WSocketForceLoadWinsock() {
    TGuard g;
    if (L().Forced) return;
    L().Forced = true;
    ++L().GCount;
    try {
        WSocketGetProc("");
    } catch (...) {
        // A failed load leaves no forced user behind.
        L().Forced = false;
        --L().GCount;
        throw;
    }
}

// Gives back the forced count and, unlike WSocketDecUsers, unloads at once if that was the last
// one.
void WSocketCancelForceLoadWinsock() {
    TGuard g;
    if (!L().Forced) return;
    L().Forced = false;
    --L().GCount;
    if (L().GCount < 1) WSocketUnloadWinsock();
}

// Frees both libraries, but only if they are loaded and nobody counts as a user; otherwise it
// returns without an error.
void WSocketUnloadWinsock() {
    TGuard g;
    TLoader& l = L();
    if (l.Ws1 && l.GCount == 0) {
        // WSACleanup has to come before FreeLibrary, while its code is still mapped, and only to
        // match a start that succeeded.
        if (l.Started) {
            auto cleanup = ProcAddressAs<int(WINAPI*)()>(l.Ws1, "WSACleanup");
            if (cleanup) cleanup();
        }
        if (l.Ws2) FreeLibrary(l.Ws2);
        FreeLibrary(l.Ws1);
        // Null handles make the next lookup load and start from the beginning.
        l.Ws1 = l.Ws2 = nullptr;
        l.Started = false;
        ClearProcs();
        l.Forced = false;
    }
    // With users left nothing changes, the forced flag included: clearing it here would make
    // the later WSocketCancelForceLoadWinsock skip its decrement and leak the count.
}

// Loads WinSock if need be to get the data filled in by WSAStartup, then unloads when there are no
// users, so that a mere question does not leave the library in memory.
void WinsockInfo(WSADATA& Data) {
    TGuard g;
    LoadAndStart();
    Data = L().Data;
    if (L().GCount < 1) WSocketUnloadWinsock();
}

// The count may have changed by the time the caller looks at it; fit for display, not for deciding
// on an unload.
int SafeWSocketGCount() {
    TGuard g;
    return L().GCount;
}

// Tells of wsock32.dll only; ws2_32.dll may still be absent.
bool WSocketIsLoaded() {
    TGuard g;
    return L().Ws1 != nullptr;
}

// Only counts. The library is loaded by the first call that needs a function from it.
void WSocketIncUsers() {
    TGuard g;
    ++L().GCount;
}

// Does not unload at zero; that takes WSocketUnloadWinsock, WSocketCancelForceLoadWinsock or
// WinsockInfo. Each call must match one WSocketIncUsers, or the count no longer protects those
// still using the library.
void WSocketDecUsers() {
    TGuard g;
    --L().GCount;
}

// ---- the cached entry points -----------------------------------------------------------------

namespace NetWs {
// Failures in this namespace come in two ways: a library or function that cannot be found throws
// ESocketException before WinSock is called, while an error of the call itself is in the return
// value and WSAGetLastError.
int WSAGetLastError() { return PROC(WSAGetLastError)(); }
void WSASetLastError(int err) { PROC(WSASetLastError)(err); }
int WSACancelAsyncRequest(HANDLE h) { return PROC(WSACancelAsyncRequest)(h); }
// Returns before the lookup is done. The result is written to buf and announced by msg, so buf
// must live until then; the returned handle is what WSACancelAsyncRequest takes.
HANDLE WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen) {
    return PROC(WSAAsyncGetHostByName)(wnd, msg, name, buf, buflen);
}
HANDLE WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type, char* buf,
                             int buflen) {
    return PROC(WSAAsyncGetHostByAddr)(wnd, msg, addr, len, type, buf, buflen);
}
// Each call replaces the socket's earlier event mask, and a mask of 0 stops the notices.
int WSAAsyncSelect(TSocket s, HWND wnd, UINT msg, long event) {
    return PROC(WSAAsyncSelect)(s, wnd, msg, event);
}
servent* getservbyname(const char* name, const char* proto) {
    return PROC(getservbyname)(name, proto);
}
protoent* getprotobyname(const char* name) { return PROC(getprotobyname)(name); }
// The result lies in storage owned by WinSock and lasts only until the thread's next such call.
hostent* gethostbyname(const char* name) { return PROC(gethostbyname)(name); }
hostent* gethostbyaddr(const char* addr, int len, int type) {
    return PROC(gethostbyaddr)(addr, len, type);
}
int gethostname(char* name, int len) { return PROC(gethostname)(name, len); }
TSocket socket(int af, int type, int protocol) { return PROC(socket)(af, type, protocol); }
int shutdown(TSocket s, int how) { return PROC(shutdown)(s, how); }
// Takes any pointer, so callers can pass the address of an int or a struct where WinSock wants a
// char pointer.
int setsockopt(TSocket s, int level, int optname, const void* optval, int optlen) {
    return PROC(setsockopt)(s, level, optname, static_cast<const char*>(optval), optlen);
}
int getsockopt(TSocket s, int level, int optname, void* optval, int* optlen) {
    return PROC(getsockopt)(s, level, optname, static_cast<char*>(optval), optlen);
}
int sendto(TSocket s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
    return PROC(sendto)(s, static_cast<const char*>(buf), len, flags, to, tolen);
}
int send(TSocket s, const void* buf, int len, int flags) {
    return PROC(send)(s, static_cast<const char*>(buf), len, flags);
}
int recv(TSocket s, void* buf, int len, int flags) {
    return PROC(recv)(s, static_cast<char*>(buf), len, flags);
}
int recvfrom(TSocket s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return PROC(recvfrom)(s, static_cast<char*>(buf), len, flags, from, fromlen);
}
u_short ntohs(u_short v) { return PROC(ntohs)(v); }
u_long ntohl(u_long v) { return PROC(ntohl)(v); }
u_short htons(u_short v) { return PROC(htons)(v); }
u_long htonl(u_long v) { return PROC(htonl)(v); }
int listen(TSocket s, int backlog) { return PROC(listen)(s, backlog); }
int ioctlsocket(TSocket s, long cmd, u_long* arg) { return PROC(ioctlsocket)(s, cmd, arg); }
// Passes no overlapped structure and no completion routine.
int WSAIoctl(TSocket s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* ret) {
    return Resolve(P.p_WSAIoctl, "WSAIoctl", true)(s, code, in, inLen, out, outLen, ret, nullptr,
                                                   nullptr);
}
char* inet_ntoa(in_addr a) { return PROC(inet_ntoa)(a); }
u_long inet_addr(const char* s) { return PROC(inet_addr)(s); }
int getsockname(TSocket s, sockaddr* name, int* namelen) {
    return PROC(getsockname)(s, name, namelen);
}
int getpeername(TSocket s, sockaddr* name, int* namelen) {
    return PROC(getpeername)(s, name, namelen);
}
int connect(TSocket s, const sockaddr* name, int namelen) {
    return PROC(connect)(s, name, namelen);
}
int closesocket(TSocket s) { return PROC(closesocket)(s); }
int bind(TSocket s, const sockaddr* name, int namelen) { return PROC(bind)(s, name, namelen); }
TSocket accept(TSocket s, sockaddr* addr, int* addrlen) { return PROC(accept)(s, addr, addrlen); }
}  // namespace NetWs

// ---- public wrappers -----------------------------------------------------------------------

int WSocket_WSAStartup(WORD ver, WSADATA& data) {
    // Fetching the pointer has already started WinSock for the loader, so this is a further start,
    // which needs its own WSocket_WSACleanup.
    TUse u;
    return PROC(WSAStartup)(ver, &data);
}
int WSocket_WSACleanup() {
    // Pairs with WSocket_WSAStartup only; the loader's own start is ended by WSocketUnloadWinsock.
    TUse u;
    return PROC(WSACleanup)();
}
void WSocket_WSASetLastError(int err) {
    TUse u;
    NetWs::WSASetLastError(err);
}
int WSocket_WSAGetLastError() {
    TUse u;
    return NetWs::WSAGetLastError();
}
int WSocket_WSACancelAsyncRequest(HANDLE h) {
    TUse u;
    return NetWs::WSACancelAsyncRequest(h);
}
HANDLE WSocket_WSAAsyncGetHostByName(HWND wnd, UINT msg, const char* name, char* buf, int buflen) {
    // The count covers this call, not the pending lookup. A caller waiting for the message needs a
    // count of its own.
    TUse u;
    return NetWs::WSAAsyncGetHostByName(wnd, msg, name, buf, buflen);
}
HANDLE WSocket_WSAAsyncGetHostByAddr(HWND wnd, UINT msg, const char* addr, int len, int type,
                                     char* buf, int buflen) {
    TUse u;
    return NetWs::WSAAsyncGetHostByAddr(wnd, msg, addr, len, type, buf, buflen);
}
int WSocket_WSAAsyncSelect(TSocket s, HWND wnd, UINT msg, long event) {
    TUse u;
    return NetWs::WSAAsyncSelect(s, wnd, msg, event);
}
servent* WSocket_getservbyname(const char* name, const char* proto) {
    TUse u;
    return NetWs::getservbyname(name, proto);
}
protoent* WSocket_getprotobyname(const AnsiString& name) {
    TUse u;
    return NetWs::getprotobyname(name.c_str());
}
hostent* WSocket_gethostbyname(const char* name) {
    TUse u;
    return NetWs::gethostbyname(name);
}
hostent* WSocket_gethostbyaddr(const void* addr, int len, int type) {
    TUse u;
    return NetWs::gethostbyaddr(static_cast<const char*>(addr), len, type);
}
int WSocket_gethostname(AnsiString& name) {
    TUse u;
    // One byte more than WinSock is told of, and zeroed, so the text is terminated even if the
    // name fills all 256.
    char buf[257] = {};
    int r = NetWs::gethostname(buf, 256);
    // On failure the caller's string is emptied, so no earlier name survives in it.
    name = r == 0 ? AnsiString(buf) : AnsiString();
    return r;
}
TSocket WSocket_socket(int af, int type, int protocol) {
    // The socket outlives this count. Its owner should hold one with WSocketIncUsers, or an unload
    // would run WSACleanup under the open socket.
    TUse u;
    return NetWs::socket(af, type, protocol);
}
int WSocket_shutdown(TSocket s, int how) {
    TUse u;
    return NetWs::shutdown(s, how);
}
int WSocket_setsockopt(TSocket s, int level, int optname, const char* optval, int optlen) {
    TUse u;
    return NetWs::setsockopt(s, level, optname, optval, optlen);
}
// Saves callers the cast for SO_LINGER; optlen must still be the size of the linger structure.
int WSocket_setsockopt(TSocket s, int level, int optname, const linger& optval, int optlen) {
    TUse u;
    return NetWs::setsockopt(s, level, optname, &optval, optlen);
}
int WSocket_getsockopt(TSocket s, int level, int optname, char* optval, int* optlen) {
    TUse u;
    return NetWs::getsockopt(s, level, optname, optval, optlen);
}
int WSocket_sendto(TSocket s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
    TUse u;
    return NetWs::sendto(s, buf, len, flags, to, tolen);
}
int WSocket_send(TSocket s, const void* buf, int len, int flags) {
    TUse u;
    return NetWs::send(s, buf, len, flags);
}
u_short WSocket_ntohs(u_short v) {
    // Even a byte swap goes through the DLL, so it can load the library and can throw.
    TUse u;
    return NetWs::ntohs(v);
}
u_long WSocket_ntohl(u_long v) {
    TUse u;
    return NetWs::ntohl(v);
}
int WSocket_listen(TSocket s, int backlog) {
    TUse u;
    return NetWs::listen(s, backlog);
}
int WSocket_ioctlsocket(TSocket s, long cmd, u_long* arg) {
    TUse u;
    return NetWs::ioctlsocket(s, cmd, arg);
}
int WSocket_WSAIoctl(TSocket s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen,
                     DWORD* ret, void* overlapped, void* completion) {
    TUse u;
    // Calls Resolve directly because the NetWs version has no room for overlapped and completion.
    return Resolve(P.p_WSAIoctl, "WSAIoctl", true)(s, code, in, inLen, out, outLen, ret, overlapped,
                                                   completion);
}
AnsiString WSocket_inet_ntoa(in_addr a) {
    TUse u;
    const char* r = NetWs::inet_ntoa(a);
    // Copies the text, since WinSock reuses its buffer on the thread's next call.
    return r ? AnsiString(r) : AnsiString();
}
u_long WSocket_inet_addr(const AnsiString& s) {
    TUse u;
    return NetWs::inet_addr(s.c_str());
}
u_short WSocket_htons(u_short v) {
    TUse u;
    return NetWs::htons(v);
}
u_long WSocket_htonl(u_long v) {
    TUse u;
    return NetWs::htonl(v);
}
int WSocket_getsockname(TSocket s, sockaddr* name, int* namelen) {
    // namelen must hold the size of the buffer on entry and holds the length of the address on
    // return.
    TUse u;
    return NetWs::getsockname(s, name, namelen);
}
int WSocket_getpeername(TSocket s, sockaddr* name, int* namelen) {
    TUse u;
    return NetWs::getpeername(s, name, namelen);
}
int WSocket_connect(TSocket s, const sockaddr* name, int namelen) {
    TUse u;
    return NetWs::connect(s, name, namelen);
}
int WSocket_closesocket(TSocket s) {
    TUse u;
    return NetWs::closesocket(s);
}
int WSocket_bind(TSocket s, const sockaddr* name, int namelen) {
    TUse u;
    return NetWs::bind(s, name, namelen);
}
TSocket WSocket_accept(TSocket s, sockaddr* addr, int* addrlen) {
    TUse u;
    return NetWs::accept(s, addr, addrlen);
}
int WSocket_recv(TSocket s, void* buf, int len, int flags) {
    TUse u;
    return NetWs::recv(s, buf, len, flags);
}
int WSocket_recvfrom(TSocket s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
    TUse u;
    return NetWs::recvfrom(s, buf, len, flags, from, fromlen);
}

// ---- TWSocketCounter -------------------------------------------------------------------------

void TWSocketCounter::SetConnected() {
    // Zero means nothing received or sent yet, so GetLastAliveTick falls back on ConnectTick until
    // there is traffic.
    LastRecvTick = 0;
    LastSendTick = 0;
    ConnectTick = GetTickCount();
    ConnectDT = Now();
}

// The latest of the three ticks: connected at 1000, received at 5000 and sent at 3000 gives 5000.
DWORD TWSocketCounter::GetLastAliveTick() const {
    DWORD r = ConnectTick;
    if (LastRecvTick > r) r = LastRecvTick;
    if (LastSendTick > r) r = LastSendTick;
    return r;
}
