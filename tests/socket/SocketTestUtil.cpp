/*
 * Lets a test run both ends of a connection in one process. The event-driven client lives on the
 * test's thread and needs that thread to dispatch messages, while the peer is blocking Winsock
 * code on a thread of its own. The client's events become short strings in a trace that the test
 * searches. The peer thread reports its end through an atomic flag, which the message pump polls.
 * Create the peer first, since the client needs its port.
 */
#include "SocketTestUtil.h"

#include <sstream>

namespace sockettest {

namespace {
struct TWsaInit {
    TWsaInit() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};
void EnsureWsa() { static TWsaInit init; }
}  // namespace

bool PumpUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    DWORD start = GetTickCount();
    while (!cond()) {
        if (GetTickCount() - start > timeoutMs) return cond();
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            // Checked after each message, so later ones stay queued once the condition holds.
            if (cond()) return true;
        }
        // The 10 ms limit matters when another thread makes cond() true, as TThreadPeer does: no
        // message arrives to end the wait.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

void PumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    // The condition ends the wait; the extra second only keeps the timeout from coming first. For
    // 200 ms the limit is 1200.
    PumpUntil([&] { return GetTickCount() - start >= ms; }, ms + 1000);
}

bool TTrace::Has(const std::string& s) const { return IndexOf(s) >= 0; }

// Matches whole entries and gives the first position, so a test can compare two indexes to check
// the order of events; -1 when absent.
int TTrace::IndexOf(const std::string& s) const {
    for (size_t i = 0; i < Items.size(); ++i)
        if (Items[i] == s) return static_cast<int>(i);
    return -1;
}

std::string TTrace::Joined() const {
    std::ostringstream o;
    for (auto& s : Items) o << s << "; ";
    return o.str();
}

static const char* StateName(TSocketState s) {
    // Indexed by the enum's numeric value, so the order must follow TSocketState.
    static const char* const n[] = {"invalid",    "opened",         "bound",
                                    "connecting", "socksconnected", "connected",
                                    "accepting",  "listening",      "closed"};
    return n[s];
}

TWSocket* NewProbedClient(TSocketProbe& p, int port, bool autoRead) {
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws, autoRead);
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(std::to_string(port));
    return ws;
}

// The handlers keep a pointer to this probe, so it must outlive the socket's events.
void TSocketProbe::Attach(TWSocket* ws, bool autoRead) {
    ws->SetOnChangeState(TChangeState([this](TObject*, TSocketState /*o*/, TSocketState n) {
        Trace.Add(std::string("state ") + StateName(n));
    }));
    ws->SetOnSessionConnected(TSessionConnected(
        [this](TObject*, Word e) { Trace.Add("connected " + std::to_string(e)); }));
    ws->SetOnSessionClosed(
        TSessionClosed([this](TObject*, Word e) { Trace.Add("closed " + std::to_string(e)); }));
    ws->SetOnDataSent(
        TDataSent([this](TObject*, Word e) { Trace.Add("sent " + std::to_string(e)); }));
    ws->SetOnDnsLookupDone(
        TDnsLookupDone([this](TObject*, Word e) { Trace.Add("dns " + std::to_string(e)); }));
    ws->SetOnSocksConnected(TSessionConnected(
        [this](TObject*, Word e) { Trace.Add("socksconnected " + std::to_string(e)); }));
    ws->SetOnSocksError(TSocksErrorEvent([this](TObject*, int e, const AnsiString& m) {
        Trace.Add("sockserror " + std::to_string(e) + " " + m);
    }));
    ws->SetOnSocksAuthState(TSocksAuthStateEvent([this](TObject*, TSocksAuthState s) {
        static const char* const n[] = {"start", "success", "failure", "notrequired"};
        Trace.Add(std::string("auth ") + n[s]);
    }));
    if (autoRead)
        ws->SetOnDataAvailable(TDataAvailable([this, ws](TObject*, Word /*e*/) {
            char buf[4096];
            int n = ws->Receive(buf, sizeof buf);
            if (n > 0) Received.append(buf, static_cast<size_t>(n));
        }));
}

// The timeout applies to each recv, not to the whole call. A timeout, an error or a close ends the
// loop early, so the caller checks the length.
std::string RecvExactly(SOCKET s, size_t n, DWORD timeoutMs) {
    DWORD to = timeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&to), sizeof to);
    std::string r;
    char buf[4096];
    while (r.size() < n) {
        // Never asks for more than is missing, which leaves later bytes for the next call: 5000 is
        // read as at most 4096, then the rest.
        int k = recv(s, buf, static_cast<int>(std::min<size_t>(sizeof buf, n - r.size())), 0);
        if (k <= 0) break;
        r.append(buf, static_cast<size_t>(k));
    }
    return r;
}

std::string RecvUntilClose(SOCKET s, DWORD timeoutMs) {
    DWORD to = timeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&to), sizeof to);
    std::string r;
    char buf[4096];
    for (;;) {
        int k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) break;
        r.append(buf, static_cast<size_t>(k));
    }
    return r;
}

void SendAll(SOCKET s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        int k = send(s, data.data() + off, static_cast<int>(data.size() - off), 0);
        if (k <= 0) return;
        off += static_cast<size_t>(k);
    }
}

sockaddr_in BindLoopback(SOCKET s) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    // Replaces the zero port with the one assigned, still in network byte order.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

TThreadPeer::TThreadPeer(std::function<void(SOCKET)> script) {
    EnsureWsa();
    FListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    FPort = ntohs(BindLoopback(FListen).sin_port);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    listen(FListen, 1);
    SOCKET ls = FListen;
    FThread = std::thread([this, ls, script] {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(ls, &set);
        timeval tv{10, 0};
        if (select(0, &set, nullptr, nullptr, &tv) == 1) {
            SOCKET c = accept(ls, nullptr, nullptr);
            if (c != INVALID_SOCKET) {
                script(c);
                closesocket(c);
            }
        }
        // Set even when no client came within the 10 seconds, so Join returning true does not
        // prove that the script ran.
        Done = true;
    });
}

bool TThreadPeer::Join(DWORD timeoutMs) {
    // Pumps instead of joining the thread, because the script may be waiting for a client that
    // needs this thread's messages.
    return PumpUntil([this] { return Done.load(); }, timeoutMs);
}

TThreadPeer::~TThreadPeer() {
    closesocket(FListen);  // ends a select still waiting
    if (FThread.joinable()) FThread.join();
}

int RefusedPort() {
    EnsureWsa();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int port = ntohs(BindLoopback(s).sin_port);
    closesocket(s);
    return port;
}

}  // namespace sockettest
