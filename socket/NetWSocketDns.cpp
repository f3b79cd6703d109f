// Name lookup on a socket (asynchronous by message) and the host-entry functions of the unit.
#include "socket/NetLibrary.h"
#include "socket/NetWSocketCore.h"

namespace {
// Longest host text, in characters, that the synchronous lookups accept; a text of exactly 256
// still passes, because the checks use a plain greater-than.
constexpr int MaxHostNameLen = 256;

// Appends each address of the entry to the list as dotted text. The address array ends with a null
// pointer, and a null entry or array adds nothing, so callers may pass a failed lookup straight
// in.
void FillAddresses(const hostent* h, TStrings* list) {
    if (!h || !h->h_addr_list) return;
    for (int i = 0; h->h_addr_list[i]; ++i) {
        // The entries are raw bytes in network order, so they are copied into an in_addr rather
        // than read through a cast pointer.
        in_addr a;
        memcpy(&a, h->h_addr_list[i], sizeof a);
        const char* t = NetWs::inet_ntoa(a);
        list->Add(t ? t : "");
    }
}

// The official name goes first and the aliases after it, so index 0 matches the name the reverse
// lookups put in FDnsResult.
void FillNames(const hostent* h, TStrings* list) {
    if (!h) return;
    list->Add(h->h_name ? h->h_name : "");
    if (h->h_aliases)
        for (int i = 0; h->h_aliases[i]; ++i) list->Add(h->h_aliases[i]);
}
}  // namespace

bool TCustomWSocket::BeginLookup(bool Valid, const AnsiString& InvalidText) {
    if (!Valid) {
        RaiseException(InvalidText);
        TriggerDNSLookupDone(WSAEINVAL);
        return false;
    }
    // The dropped lookup gets no done event. Clearing the handle also keeps its late reply from
    // being matched to the next request.
    if (FDnsLookupHandle) {
        NetWs::WSACancelAsyncRequest(FDnsLookupHandle);
        FDnsLookupHandle = nullptr;
    }
    FDnsResult.clear();
    FDnsResultList->Clear();
    return true;
}

void TCustomWSocket::DnsLookup(const AnsiString& HostName) {
    if (!BeginLookup(!HostName.empty(), "DNS lookup: invalid host name.")) return;
    // A dotted address needs neither window nor message: the done event runs before DnsLookup
    // returns.
    if (WSocketIsDottedIP(HostName)) {
        u_long a = NetWs::inet_addr(NetTrimA(HostName).c_str());
        if (a != INADDR_NONE) {
            in_addr ia;
            ia.s_addr = a;
            const char* t = NetWs::inet_ntoa(ia);
            FDnsResult = t ? t : "";
            FDnsResultList->Add(FDnsResult);
            TriggerDNSLookupDone(0);
            return;
        }
    }
    if (!FHandle) {
        RaiseException("DnsLookup: Window not assigned");
        return;
    }
    // Forgets a reply parked while no lookup was running, so that only one arriving during the
    // call below is replayed.
    FDnsEarlyReply = false;
    // WinSock fills FDnsLookupBuffer in the background, so it must outlive the request. Forward
    // and reverse lookups share it, which is why BeginLookup allows one at a time.
    FDnsLookupHandle =
        NetWs::WSAAsyncGetHostByName(FHandle, FMsg_WM_ASYNCGETHOSTBYNAME, HostName.c_str(),
                                     FDnsLookupBuffer, sizeof FDnsLookupBuffer);
    if (!FDnsLookupHandle) {
        RaiseException(HostName + ": can't start DNS lookup - " +
                       GetWinsockErr(NetWs::WSAGetLastError()));
        return;
    }
    // The handle is known now, so the parked reply can run through the normal handler, which still
    // compares its handle.
    if (FDnsEarlyReply) {
        FDnsEarlyReply = false;
        WMAsyncGetHostByName(FDnsEarlyMsg);
    }
}

void TCustomWSocket::WMAsyncGetHostByName(TMessage& MsgRec) {
    if (!FDnsLookupHandle) {
        // The reply came before WSAAsyncGetHostByName returned its handle.
        FDnsEarlyMsg = MsgRec;
        FDnsEarlyReply = true;
        return;
    }
    // A reply of a cancelled or replaced request carries another handle and is ignored.
    if (reinterpret_cast<HANDLE>(MsgRec.WParam) != FDnsLookupHandle) return;
    // Cleared before the event, so that a handler may start a new lookup from inside it.
    FDnsLookupHandle = nullptr;
    // The high word holds the error, the low word a buffer length: 0x2AF90000 gives 0x2AF9, which
    // is 11001, host not found.
    Word error = HiWord(static_cast<LongWord>(MsgRec.LParam));
    if (error == 0) {
        FillAddresses(reinterpret_cast<hostent*>(FDnsLookupBuffer), FDnsResultList);
        if (FDnsResultList->Count() > 0) FDnsResult = FDnsResultList->Get(0);
    }
    TriggerDNSLookupDone(error);
}

void TCustomWSocket::WMAsyncGetHostByAddr(TMessage& MsgRec) {
    if (!FDnsLookupHandle || reinterpret_cast<HANDLE>(MsgRec.WParam) != FDnsLookupHandle) return;
    FDnsLookupHandle = nullptr;
    Word error = HiWord(static_cast<LongWord>(MsgRec.LParam));
    if (error == 0) {
        // WinSock builds the entry at the start of the buffer, with its strings in the same
        // buffer, so the names are taken out before the event can start another lookup.
        auto* h = reinterpret_cast<hostent*>(FDnsLookupBuffer);
        FDnsResult = h->h_name ? h->h_name : "";
        FillNames(h, FDnsResultList);
    }
    TriggerDNSLookupDone(error);
}

void TCustomWSocket::ReverseDnsLookup(const AnsiString& HostAddr) {
    if (!BeginLookup(!HostAddr.empty(), "Reverse DNS Lookup: Invalid host name.")) return;
    u_long a = NetWs::inet_addr(HostAddr.c_str());
    if (!FHandle) {
        RaiseException("Reverse DNS Lookup: Window not assigned");
        return;
    }
    FDnsLookupHandle = NetWs::WSAAsyncGetHostByAddr(FHandle, FMsg_WM_ASYNCGETHOSTBYADDR,
                                                    reinterpret_cast<char*>(&a), 4, AF_INET,
                                                    FDnsLookupBuffer, sizeof FDnsLookupBuffer);
    if (!FDnsLookupHandle)
        RaiseException(HostAddr + ": can't start reverse DNS lookup - " +
                       GetWinsockErr(NetWs::WSAGetLastError()));
}

// Blocks the calling thread until WinSock answers and raises the done event before returning; no
// window is needed.
void TCustomWSocket::ReverseDnsLookupSync(const AnsiString& HostAddr) {
    const bool valid = !HostAddr.empty() && HostAddr.size() <= MaxHostNameLen;
    if (!BeginLookup(valid, "Reverse DNS Lookup: Invalid host name.")) return;
    u_long a = NetWs::inet_addr(HostAddr.c_str());
    hostent* h = NetWs::gethostbyaddr(reinterpret_cast<char*>(&a), 4, AF_INET);
    if (!h) {
        TriggerDNSLookupDone(static_cast<Word>(NetWs::WSAGetLastError()));
        return;
    }
    FDnsResult = h->h_name ? h->h_name : "";
    FillNames(h, FDnsResultList);
    TriggerDNSLookupDone(0);
}

// Unlike the silent cancel in BeginLookup, a successful cancel ends the lookup with WSAEINTR,
// except while the component is being destroyed. With no lookup running it does nothing.
void TCustomWSocket::CancelDnsLookup() {
    if (!FDnsLookupHandle) return;
    if (NetWs::WSACancelAsyncRequest(FDnsLookupHandle) != 0) {
        FDnsLookupHandle = nullptr;
        SocketError("WSACancelAsyncRequest");
        return;
    }
    FDnsLookupHandle = nullptr;
    if (!ComponentState().Contains(csDestroying)) TriggerDNSLookupDone(WSAEINTR);
}

// ---- addresses of a socket ---------------------------------------------------------------------

AnsiString TCustomWSocket::GetPeerAddr() {
    // Failures come back as the text "error", so callers must test for it before using the result
    // as an address.
    if (FState != wsConnected) return "error";
    sockaddr_in sa = {};
    int len = sizeof sa;
    if (NetWs::getpeername(FHSocket, reinterpret_cast<sockaddr*>(&sa), &len) == SOCKET_ERROR) {
        SocketError("GetPeerName");
        return "error";
    }
    const char* t = NetWs::inet_ntoa(sa.sin_addr);
    return t ? t : "error";
}

AnsiString TCustomWSocket::GetPeerPort() {
    if (FState != wsConnected) return "error";
    sockaddr_in sa = {};
    int len = sizeof sa;
    if (NetWs::getpeername(FHSocket, reinterpret_cast<sockaddr*>(&sa), &len) == SOCKET_ERROR) {
        SocketError("GetPeerPort");
        return "error";
    }
    // The port is stored in network order: 80 is the bytes 00 50, which a little-endian machine
    // would read as 20480 without ntohs.
    return IntToStr(NetWs::ntohs(sa.sin_port));
}

// SOCKET_ERROR is also -1, so one test covers both a socket that is not connected and a failed
// call. NameLen must hold the size of Name on entry.
int TCustomWSocket::GetPeerName(sockaddr_in& Name, int NameLen) {
    if (FState != wsConnected) return -1;
    return NetWs::getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Name), &NameLen);
}

int TCustomWSocket::GetSockName(sockaddr_in& saddr, int& saddrlen) {
    return NetWs::getsockname(FHSocket, reinterpret_cast<sockaddr*>(&saddr), &saddrlen);
}

AnsiString TCustomWSocket::GetXAddr() {
    // Only these states are taken to have a local address. A socket bound to any interface reports
    // 0.0.0.0.
    if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
    sockaddr_in sa = {};
    int len = sizeof sa;
    if (GetSockName(sa, len) != 0) return "error";
    const char* t = NetWs::inet_ntoa(sa.sin_addr);
    return t ? t : "error";
}

AnsiString TCustomWSocket::GetXPort() {
    if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
    sockaddr_in sa = {};
    int len = sizeof sa;
    if (GetSockName(sa, len) != 0) return "error";
    return IntToStr(NetWs::ntohs(sa.sin_port));
}

// ---- free functions ----------------------------------------------------------------------------

hostent* WSocketGetHostByAddr(const AnsiString& Addr) {
    if (Addr.empty() || Addr.size() > MaxHostNameLen)
        throw ESocketException("Winsock Get Host Addr: Invalid address.");
    u_long a = WSocket_inet_addr(Addr);
    return WSocket_gethostbyaddr(&a, 4, AF_INET);
}

// Gives an empty string when no name is found, but an empty or overlong address text throws.
AnsiString WSocketResolveIp(const AnsiString& IpAddr) {
    hostent* h = WSocketGetHostByAddr(IpAddr);
    return h && h->h_name ? AnsiString(h->h_name) : AnsiString();
}

hostent* WSocketGetHostByName(const AnsiString& Name) {
    if (Name.empty() || Name.size() > MaxHostNameLen)
        throw ESocketException("Winsock Get Host Name: Invalid Hostname.");
    return WSocket_gethostbyname(Name.c_str());
}

AnsiString LocalHostName() {
    AnsiString name;
    if (WSocket_gethostname(name) != 0) throw ESocketException("Winsock Get Host Name failed");
    return name;
}

// One list for the whole process, created on first use and kept from then on.
static TStringList*& LocalIPs() {
    static TStringList* l = new TStringList;
    return l;
}

// The caller must not free the list, and the next call empties and refills it, so copy what has to
// last.
TStrings* LocalIPList() {
    TStringList* l = LocalIPs();
    l->Clear();
    WSocketIncUsers();
    // Gives the WinSock user count back on every exit, including when a host name function below
    // throws.
    struct Dec {
        ~Dec() { WSocketDecUsers(); }
    } dec;
    FillAddresses(WSocketGetHostByName(LocalHostName()), l);
    return l;
}
