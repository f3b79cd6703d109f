// Free functions of the socket unit: error texts, dotted addresses, resolvers.
#include "socket/NetWSocketCore.h"

#include "socket/NetLibrary.h"
#include "socket/NetUtils.h"

// ---- free functions ----------------------------------------------------------------------------

AnsiString WSocketErrorDesc(int ErrCode) {
    // The cases are WinSock's own numbers, so 10054 is WSAECONNRESET. A code without a case still
    // gets a text, so callers can join the result into a message without testing it.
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

// Puts the number behind the text, so a code that falls to the default text can still be told
// apart: 10054 gives "Connection reset by peer (#10054)".
AnsiString GetWinsockErr(int ErrCode) {
    return WSocketErrorDesc(ErrCode) + " (#" + IntToStr(ErrCode) + ")";
}

// Strict test for four decimal octets. Blanks before and after are allowed, but the short,
// octal-only or hex forms that WSocketParseIPv4 reads are not looked for: "127.1" has one dot and
// fails. An empty string fails too, as it has no dots.
bool WSocketIsDottedIP(const AnsiString& S) {
    size_t i = 0, n = S.size();
    while (i < n && S[i] == ' ') ++i;
    // The loop below checks only what follows a dot, so a dot in front of the first octet has to
    // be refused here.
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
            // At a dot, value holds the octet that has just ended. The look at the next character
            // refuses "1..2.3" and a final dot, so each octet after the first has at least one
            // digit.
            if (dots > 3 || value > 255 || i + 1 >= n || !(S[i + 1] >= '0' && S[i + 1] <= '9'))
                return false;
            value = 0;
        } else {
            break;
        }
    }
    for (; i < n; ++i)
        if (S[i] != ' ') return false;
    // The last octet has no dot behind it, so its range is tested here and not in the loop.
    return dots == 3 && value < 256;
}

// Reads one to four parts, each decimal, octal (leading 0) or hex (leading 0x), with the last part
// filling all bytes that remain: "127.1" gives 127, 0, 0, 1. Blanks are not accepted. Out gets the
// most significant byte first and is written only on success, so a refused text leaves it
// untouched.
bool WSocketParseIPv4(const AnsiString& S, Byte Out[4]) {
    uint64_t parts[4];
    int count = 0;
    size_t i = 0;
    const size_t n = S.size();
    while (true) {
        // Reached with count at 4 when a fourth part was followed by a dot, and with i at the end
        // for an empty text or a final dot.
        if (count == 4 || i >= n) return false;
        unsigned base = 10;
        if (S[i] == '0' && i + 1 < n && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
            base = 16;
            i += 2;
        } else if (S[i] == '0') {
            // The zero is not skipped, so it counts as a digit and a lone "0" is a valid part.
            base = 8;
        }
        uint64_t v = 0;
        size_t digits = 0;
        for (; i < n && S[i] != '.'; ++i, ++digits) {
            const char c = S[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            // Refuses 8 and 9 in an octal part, such as "08".
            if (d >= base) return false;
            v = v * base + d;
            // Tested after each digit, so v is at most 32 bits wide before the next multiplication
            // and cannot wrap in 64 bits, however long the text is.
            if (v > 0xFFFFFFFFull) return false;
        }
        if (digits == 0) return false;  // an empty part, or "0x" alone
        parts[count++] = v;
        if (i == n) break;
        ++i;  // the dot; a final dot leaves an empty part, refused above
    }
    // every part but the last is one byte; the last fills what is left
    uint64_t addr = 0;
    for (int k = 0; k < count - 1; ++k) {
        if (parts[k] > 255) return false;
        // Part 0 moves up by 24 bits, part 1 by 16 and part 2 by 8.
        addr |= parts[k] << (8 * (3 - k));
    }
    const uint64_t last = parts[count - 1];
    // The last part owns 4 - (count - 1) bytes. In "1.2.65536" that is two, and 65536 >> 16 is 1,
    // so it is refused; in "1.65536" it is three, and the address is 1.1.0.0. With a single part
    // the shift is 32, which is why last must be a 64-bit value.
    if (last >> (8 * (4 - (count - 1))) != 0) return false;
    addr |= last;
    for (int k = 0; k < 4; ++k) Out[k] = static_cast<Byte>(addr >> (8 * (3 - k)));
    return true;
}

bool WSocketEndsInNumber(const AnsiString& S) {
    AnsiString t = S;
    // Drops one final dot only; with two, the last label is empty and the answer is false.
    if (!t.empty() && t.back() == '.') t.pop_back();
    const size_t dot = t.rfind('.');
    const AnsiString last = dot == AnsiString::npos ? t : t.substr(dot + 1);
    if (last.empty()) return false;
    size_t i = 0;
    const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    if (hex) i = 2;
    for (; i < last.size(); ++i) {
        const char c = last[i];
        const bool digit =
            (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return false;
    }
    return true;
}

AnsiString WSocketCanonicalHost(const AnsiString& S) {
    Byte a[4];
    if (!WSocketParseIPv4(S, a)) return S;
    return IntToStr(a[0]) + "." + IntToStr(a[1]) + "." + IntToStr(a[2]) + "." + IntToStr(a[3]);
}

// Returns the IPv4 address in network byte order, ready for sin_addr. A dotted address is
// converted without a lookup; a name goes through gethostbyname, which blocks the calling thread.
// Failures are thrown, never returned.
u_long WSocketResolveHost(const AnsiString& InAddr) {
    if (InAddr.empty())
        throw ESocketException("Winsock Resolve Host: '" + InAddr + "' Invalid Hostname.");
    WSocketIncUsers();
    // Gives the user count back on each way out, the throws below included.
    struct Dec {
        ~Dec() { WSocketDecUsers(); }
    } dec;
    if (WSocketIsDottedIP(InAddr)) {
        u_long a = NetWs::inet_addr(NetTrimA(InAddr).c_str());
        if (a == INADDR_NONE && NetTrimA(InAddr) != "255.255.255.255")
            throw ESocketException("Winsock Resolve Host: '" + InAddr + "' Invalid IP address.");
        return a;
    }
    hostent* h = NetWs::gethostbyname(InAddr.c_str());
    if (!h || !h->h_addr_list || !h->h_addr_list[0])
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + InAddr +
                               "' - " + GetWinsockErr(NetWs::WSAGetLastError()));
    // Only the first address is used. It is copied out because the hostent belongs to WinSock and
    // a later call on this thread may overwrite it.
    u_long a;
    memcpy(&a, h->h_addr_list[0], sizeof a);
    return a;
}

// A text starting with a digit is taken as a number and needs no WinSock; other texts are looked
// up as service names for Proto. Proto must be given in both cases.
u_short WSocketResolvePort(const AnsiString& Port, const AnsiString& Proto) {
    if (Port.empty()) throw ESocketException("Winsock Resolve Port: Invalid Port.");
    if (Proto.empty()) throw ESocketException("Winsock Resolve Port: Invalid Proto.");
    if (Port[0] >= '0' && Port[0] <= '9') return static_cast<u_short>(atoi(Port));
    WSocketIncUsers();
    struct Dec {
        ~Dec() { WSocketDecUsers(); }
    } dec;
    servent* s = NetWs::getservbyname(Port.c_str(), Proto.c_str());
    if (!s)
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + Port + "' - " +
                               GetWinsockErr(NetWs::WSAGetLastError()));
    // s_port is in network byte order; the swap makes this path return host order, as the numeric
    // path does.
    return NetWs::ntohs(s->s_port);
}

// Numbers and the three common names are answered without loading WinSock, "TCP" giving 6; only
// other names reach getprotobyname, trimmed and in lower case.
int WSocketResolveProto(const AnsiString& sProto) {
    if (sProto.empty()) throw ESocketException("Winsock Resolve Proto: Invalid Protocol.");
    if (sProto[0] >= '0' && sProto[0] <= '9') return atoi(sProto);
    AnsiString p = NetLowerCaseA(NetTrimA(sProto));
    if (p == "tcp") return IPPROTO_TCP;
    if (p == "udp") return IPPROTO_UDP;
    if (p == "raw") return IPPROTO_RAW;
    WSocketIncUsers();
    struct Dec {
        ~Dec() { WSocketDecUsers(); }
    } dec;
    protoent* pe = NetWs::getprotobyname(p.c_str());
    if (!pe)
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + sProto +
                               "' - " + GetWinsockErr(NetWs::WSAGetLastError()));
    return pe->p_proto;
}

// Each name brings its own leading blank, so FD_READ | FD_CLOSE gives " FD_READ FD_CLOSE". Bits
// without a name here are left out, and no match gives an empty string.
AnsiString WSocketGetSelectEventNames(Word Events) {
    AnsiString r;
    if (Events & FD_CONNECT) r += " FD_CONNECT";
    if (Events & FD_READ) r += " FD_READ";
    if (Events & FD_WRITE) r += " FD_WRITE";
    if (Events & FD_CLOSE) r += " FD_CLOSE";
    if (Events & FD_ACCEPT) r += " FD_ACCEPT";
    return r;
}
