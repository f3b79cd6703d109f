// Drives one TWSocket against a foreign peer and prints its event trace, one line per event,
// for test_socket_peers.py. Arguments are key=value:
//   mode=connect|dns|serve  host=  port=  send=(\r \n \xHH escapes)  socks=HOST:PORT  level=4|4A|5
//   user=  pass=  auth=1  linemode=1  timeout=MS  closeafter=BYTES  clients=N (serve)
//   sendsize=BYTES (a generated payload)  closeaftersent=1 (Close once OnDataSent fires)
// mode=serve listens on 127.0.0.1, prints "listening PORT", echoes what each of N clients
// sends through an adopted socket and ends when all N have closed.
#include "socket/NetUtils.h"
#include "socket/NetWSocket.h"
#include "tests/socket/DriverUtil.h"

#include <cstdio>
#include <map>
#include <memory>
#include <vector>
#include <string>

namespace {

// Splits at the first '=', so "send=a=b" gives the key send with the value "a=b". Arguments
// without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Args(int argc, char** argv) {
    std::map<std::string, std::string> m;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq != std::string::npos) m[a.substr(0, eq)] = a.substr(eq + 1);
    }
    return m;
}

// A backslash before any character other than r, n or x yields that character, so a doubled one
// gives a single backslash. One at the very end is kept as it is.
std::string Unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            if (c == 'r')
                r += '\r';
            else if (c == 'n')
                r += '\n';
            else if (c == 'x' && i + 2 < s.size() + 1) {
                r += static_cast<char>(htoi2(s.c_str() + i + 1));
                // Leaves i on the second digit, and the loop's own step moves past it: "\x41B"
                // gives "AB".
                i += 2;
            } else
                r += c;
        } else {
            r += s[i];
        }
    }
    return r;
}

int RunDns(std::map<std::string, std::string>& a) {
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    bool done = false;
    ws->SetOnDnsLookupDone(TDnsLookupDone([&](TObject*, Word e) {
        Out("dns " + std::to_string(e));
        for (int i = 0; i < ws->DnsResultList()->Count(); ++i)
            Out("addr " + ws->DnsResultList()->Get(i));
        // Set whatever the error code was, so exit code 0 means the lookup was answered, not that
        // it found an address. Only the 10 second limit gives 2.
        done = true;
    }));
    ws->DnsLookup(a["host"]);
    Pump([&] { return done; }, 10000);
    FreeObj(ws);
    return done ? 0 : 2;
}

// Optional keys are tested with count() before they are read, because a[...] inserts an empty
// value for a missing key and count() would then find it. The exit code is 0 once the socket has
// closed, whatever the error in the "closed" line, 1 when Connect raises and 2 on timeout.
int RunConnect(std::map<std::string, std::string>& a) {
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    std::string received;
    bool closed = false;
    size_t closeAfter = a.count("closeafter") ? std::stoul(a["closeafter"]) : 0;
    ws->SetOnSessionConnected(TSessionConnected([&](TObject*, Word e) {
        Out("connected " + std::to_string(e));
        if (e == 0 && a.count("send")) ws->SendStr(Unescape(a["send"]));
        if (e == 0 && a.count("sendsize")) {
            std::string big(std::stoul(a["sendsize"]), '\0');
            // The alphabet repeats every 26 bytes, so byte 26 is 'a' again and the receiver can
            // work out what belongs at each position.
            for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
            ws->SendStr(big);
        }
    }));
    ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word e) {
        Out("closed " + std::to_string(e));
        closed = true;
    }));
    ws->SetOnSocksConnected(
        TSessionConnected([&](TObject*, Word e) { Out("socksconnected " + std::to_string(e)); }));
    ws->SetOnSocksError(TSocksErrorEvent([&](TObject*, int e, const AnsiString& m) {
        Out("sockserror " + std::to_string(e) + " " + m);
    }));
    ws->SetOnSocksAuthState(TSocksAuthStateEvent([&](TObject*, TSocksAuthState s) {
        static const char* const n[] = {"start", "success", "failure", "notrequired"};
        Out(std::string("auth ") + n[s]);
    }));
    ws->SetOnDataSent(TDataSent([&](TObject*, Word e) {
        Out("sent " + std::to_string(e));
        // Everything is with the system now: an orderly close must still deliver it all.
        if (a["closeaftersent"] == "1" && ws->State() == wsConnected) ws->Close();
    }));
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word /*e*/) {
        if (ws->GetLineMode()) {
            AnsiString line = ws->ReceiveStr();
            // Printed as hex so that line ends or binary bytes in the data cannot break the
            // one-line-per-event report.
            if (!line.empty())
                Out("line " + NetBufferToHex(line.data(), static_cast<int>(line.size())));
            received += line;
        } else {
            char buf[8192];
            int n = ws->Receive(buf, sizeof buf);
            if (n > 0) received.append(buf, static_cast<size_t>(n));
        }
        // A threshold, not an exact count: with closeafter=100 a single Receive may already have
        // brought 8192 bytes. Zero turns it off.
        if (closeAfter && received.size() >= closeAfter && ws->State() == wsConnected)
            ws->CloseDelayed();
    }));
    ws->SetAddr(a["host"]);
    ws->SetRemotePort(a["port"]);
    if (a.count("socks")) {
        std::string s = a["socks"];
        // The value needs its colon: "localhost:1080" gives the server "localhost" and the port
        // "1080".
        ws->SetSocksServer(s.substr(0, s.find(':')));
        ws->SetSocksPort(s.substr(s.find(':') + 1));
        if (a.count("level")) ws->SetSocksLevel(a["level"]);
        ws->SetSocksUsercode(a["user"]);
        ws->SetSocksPassword(a["pass"]);
        // User and password alone do not select authentication; auth=1 is needed as well.
        if (a["auth"] == "1") ws->SetSocksAuthentication(socksAuthenticateUsercode);
    }
    if (a["linemode"] == "1") ws->SetLineMode(true);
    DWORD timeout = a.count("timeout") ? std::stoul(a["timeout"]) : 10000;
    try {
        ws->Connect();
    } catch (Exception& e) {
        Out("exception " + e.Message());
        FreeObj(ws);
        return 1;
    }
    bool ok = Pump([&] { return closed; }, timeout);
    if (!ok) Out("timeout");
    // The count is of everything received, while the hex shows the first 4096 bytes at most.
    Out("received " + std::to_string(received.size()) + " " +
        NetBufferToHex(received.data(), static_cast<int>(std::min<size_t>(received.size(), 4096))));
    // Freed while received and closed still exist, as the handlers hold references to them.
    FreeObj(ws);
    return ok ? 0 : 2;
}

int RunServe(std::map<std::string, std::string>& a) {
    int clients = a.count("clients") ? std::stoi(a["clients"]) : 1;
    int accepted = 0, closed = 0;
    // Holds the adopted sockets until the pump has ended, so that none is freed from inside its
    // own event.
    std::vector<TWSocket*> peers;
    TWSocket* server = CreateComponent<TWSocket>(nullptr);
    server->SetAddr("127.0.0.1");
    server->SetRemotePort("0");
    server->SetOnSessionAvailable(TSessionAvailable([&](TObject*, Word /*e*/) {
        TSocket h = server->Accept();
        if (h == INVALID_SOCKET) {
            Out("accept failed " + std::to_string(server->GetLastError()));
            return;
        }
        int id = ++accepted;
        TWSocket* c = CreateComponent<TWSocket>(nullptr);
        peers.push_back(c);
        // Shared by the two handlers below, which outlive this call; the closing line reports what
        // the data handler counted.
        auto got = std::make_shared<size_t>(0);
        c->SetOnDataAvailable(TDataAvailable([c, got](TObject*, Word) {
            char buf[8192];
            int n = c->Receive(buf, sizeof buf);
            if (n > 0) {
                *got += static_cast<size_t>(n);
                c->Send(buf, n);
            }
        }));
        c->SetOnSessionClosed(TSessionClosed([&closed, id, got](TObject*, Word e) {
            Out("client " + std::to_string(id) + " closed " + std::to_string(e) + " echoed " +
                std::to_string(*got));
            ++closed;
        }));
        // The handlers are set before the socket takes over the connection, so data already
        // waiting finds them in place.
        c->Dup(h);
        Out("accepted " + std::to_string(id) + " state " + std::to_string(c->State()));
        if (accepted == clients) server->Close();  // no more clients wanted
    }));
    server->Listen();
    // Asked for after Listen: port "0" lets the system choose, and the test reads the real number
    // from this line.
    Out("listening " + server->GetXPort());
    DWORD timeout = a.count("timeout") ? std::stoul(a["timeout"]) : 10000;
    bool ok = Pump([&] { return closed >= clients; }, timeout);
    if (!ok) Out("timeout");
    // After a timeout some of these may still be open. The handlers use closed, which is still
    // alive here.
    for (TWSocket* c : peers) FreeObj(c);
    FreeObj(server);
    return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    auto a = Args(argc, argv);
    NetWSocketInitialize();
    // A missing or unknown mode runs as connect. Each mode frees its sockets before it returns, so
    // none is left when the finalizing call comes.
    int r = a["mode"] == "dns" ? RunDns(a) : a["mode"] == "serve" ? RunServe(a) : RunConnect(a);
    NetWSocketFinalize();
    return r;
}
