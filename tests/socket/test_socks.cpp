// The SOCKS layer against a scripted proxy: each case is the bytes the client must send and
// the proxy's replies, with the events the client must show.
#include "SocketTestUtil.h"
#include "socket/NetUtils.h"

#include <gtest/gtest.h>

using namespace sockettest;

namespace {

struct TStep {
    std::string Expect;  // bytes the client must send next
    std::string Reply;   // then the proxy answers this
};

struct TSocksCase {
    const char* Name;
    const char* Level;
    bool Auth;
    std::string Target;
    std::vector<TStep> Steps;
    std::string Events;  // trace expected up to the close
    std::string Data;    // target data the client must receive
};

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

void RunCase(const TSocksCase& c) {
    std::string mismatch;
    TThreadPeer proxy([&](SOCKET s) {
        for (auto& st : c.Steps) {
            if (!st.Expect.empty()) {
                std::string got = RecvExactly(s, st.Expect.size(), 3000);
                if (got != st.Expect) {
                    mismatch = "expected " +
                               NetBufferToHex(st.Expect.data(), (int)st.Expect.size()) + " got " +
                               NetBufferToHex(got.data(), (int)got.size());
                    return;
                }
            }
            SendAll(s, st.Reply);
            Sleep(30);
        }
        if (!c.Data.empty()) RecvUntilClose(s, 3000);
    });
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    ws->SetAddr(c.Target);
    ws->SetRemotePort("80");
    ws->SetSocksServer("127.0.0.1");
    ws->SetSocksPort(std::to_string(proxy.Port()));
    ws->SetSocksLevel(c.Level);
    ws->SetSocksUsercode("u");
    ws->SetSocksPassword("p");
    if (c.Auth) ws->SetSocksAuthentication(socksAuthenticateUsercode);
    ws->Connect();
    if (!c.Data.empty()) {
        ASSERT_TRUE(PumpUntil([&] { return p.Received.size() >= c.Data.size(); }))
            << c.Name << ": " << p.Trace.Joined();
        EXPECT_EQ(p.Received, c.Data) << c.Name;
        ws->Close();
    }
    ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }))
        << c.Name << ": " << p.Trace.Joined();
    EXPECT_EQ(mismatch, "") << c.Name;
    // Only the SOCKS and session events, in order (OnDataSent follows every write, the
    // negotiation's included).
    std::string ev;
    for (auto& it : p.Trace.Items)
        if (it.rfind("state", 0) != 0 && it.rfind("sent", 0) != 0) ev += it + "; ";
    EXPECT_EQ(ev, c.Events) << c.Name;
    // Every close resets the proxy settings.
    EXPECT_EQ(ws->GetSocksServer(), "");
    EXPECT_EQ(ws->GetSocksLevel(), "5");
    FreeObj(ws);
}

const std::string target6 = "target";
const std::string req5 = B({5, 1, 0, 3, 6}) + target6 + B({0, 80});
const std::string ok5 = B({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});

}  // namespace

TEST(Socks, ScriptedProxyCases) {
    std::vector<TSocksCase> cases = {
        {"socks5 no auth with surplus data",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, ok5 + "abc"}},
         "socksconnected 0; connected 0; closed 0; ",
         "abc"},
        {"socks5 greeting reply split",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5})}, {"", B({0})}, {req5, ok5 + "z"}},
         "socksconnected 0; connected 0; closed 0; ",
         "z"},
        {"socks5 name in reply",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, B({5, 0, 0, 3, 4}) + "host" + B({1, 2}) + "data"}},
         "socksconnected 0; connected 0; closed 0; ",
         "data"},
        {"socks5 user and password",
         "5",
         true,
         target6,
         {{B({5, 1, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 0})}, {req5, ok5 + "ok"}},
         "socksconnected 0; auth start; auth success; connected 0; closed 0; ",
         "ok"},
        {"socks5 auth refused",
         "5",
         true,
         target6,
         {{B({5, 1, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 1})}},
         "socksconnected 0; auth start; sockserror 20015 socks authentication failed; connected "
         "20015; closed 20015; ",
         ""},
        {"socks5 method not offered",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 2})}},
         "socksconnected 0; sockserror 20003 authentification method not acceptable; connected "
         "20003; closed 20003; ",
         ""},
        {"socks5 unknown method",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0x7F})}},
         "socksconnected 0; sockserror 20003 authentification method not acceptable; connected "
         "20003; closed 20003; ",
         ""},
        {"socks5 wrong version",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({4, 0})}},
         "socksconnected 0; sockserror 20002 socks version error; connected 20002; closed 20002; ",
         ""},
        {"socks5 refused",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         "socksconnected 0; sockserror 20008 connection refused; connected 20008; closed 20008; ",
         ""},
        {"socks5 unassigned code",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}},
         "socksconnected 0; sockserror 20012 unassigned error #9; connected 20012; closed 20012; ",
         ""},
        {"socks5 unknown address type",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0})}},
         "socksconnected 0; sockserror 20011 address type not supported; connected 20011; closed "
         "20011; ",
         ""},
        {"socks5 oversized bound name",
         "5",
         false,
         target6,
         {{B({5, 1, 0}), B({5, 0})}, {req5, B({5, 0, 0, 3, 200}) + std::string(60, 'n')}},
         "socksconnected 0; sockserror 20018 socks reply too long; connected 20018; closed 20018; ",
         ""},
        {"socks5 proxy closes mid-negotiation",
         "5",
         true,
         target6,
         {{B({5, 1, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), ""}},
         "socksconnected 0; auth start; auth failure; sockserror 10053 data receive error; "
         "connected 10053; closed 10053; ",
         ""},
        {"socks4a request bytes",
         "4A",
         false,
         "h",
         {{B({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 0}), B({0, 90, 0, 0, 0, 0, 0, 0}) + "4a"}},
         "socksconnected 0; connected 0; closed 0; ",
         "4a"},
        {"socks4 dotted target",
         "4",
         false,
         "10.1.2.3",
         {{B({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}), B({0, 90, 0, 0, 0, 0, 0, 0})}, {"", "v4"}},
         "socksconnected 0; connected 0; closed 0; ",
         "v4"},
        {"socks4 rejected",
         "4",
         false,
         "10.1.2.3",
         {{B({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}), B({0, 91, 0, 0, 0, 0, 0, 0})}},
         "socksconnected 0; sockserror 20016 request rejected or failed; connected 20016; closed "
         "20016; ",
         ""},
        {"socks4 unknown code",
         "4",
         false,
         "10.1.2.3",
         {{B({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}), B({0, 77, 0, 0, 0, 0, 0, 0})}},
         "socksconnected 0; sockserror 20012 unassigned error #77; connected 20012; closed 20012; ",
         ""},
        {"socks5 target name too long",
         "5",
         false,
         std::string(122, 'a'),
         {{B({5, 1, 0}), B({5, 0})}},
         "socksconnected 0; sockserror 20018 socks target name too long; connected 20018; closed "
         "20018; ",
         ""},
    };
    for (auto& c : cases) RunCase(c);
}

TEST(Socks, RefusedProxy) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    ws->SetAddr("target");
    ws->SetRemotePort("80");
    ws->SetSocksServer("127.0.0.1");
    ws->SetSocksPort(std::to_string(RefusedPort()));
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }));
    EXPECT_EQ(p.Trace.Joined(), "state opened; state connecting; state connected; socksconnected "
                                "10061; connected 10061; state closed; "
                                "closed 0; ");
    FreeObj(ws);
}

TEST(Socks, SettersAndPreconditions) {
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    ws->SetSocksLevel("4a");
    EXPECT_EQ(ws->GetSocksLevel(), "4A");
    for (const char* bad : {"4B", "5 ", "", "6"}) {
        try {
            ws->SetSocksLevel(bad);
            FAIL() << bad;
        } catch (ESocketException& e) {
            EXPECT_EQ(e.Message(), "Invalid socks level. Must be 4, 4A or 5.");
        }
    }
    ws->SetSocksServer("   ");
    EXPECT_FALSE(ws->SocksServerAssigned());
    ws->SetSocksServer("127.0.0.1");
    ws->SetAddr("x");
    ws->SetRemotePort("80");
    try {
        ws->Connect();
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "Connect: Winsock Resolve Port: Invalid Port.");
    }
    ws->SetProto("udp");
    try {
        ws->Connect();
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "TCP is the only protocol supported thru socks server");
    }
    FreeObj(ws);
}

TEST(Socks, SurplusAfterTheReplyIsDeliveredInSmallReads) {
    TThreadPeer proxy([&](SOCKET s) {
        RecvExactly(s, 3);
        SendAll(s, B({5, 0}));
        RecvExactly(s, req5.size());
        SendAll(s, ok5 + "abcdefg");  // target data in the same read as the reply
        RecvUntilClose(s, 3000);      // and nothing more from the platform
    });
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws, false);
    int rcvdCountAtFirstData = -1;
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        if (rcvdCountAtFirstData < 0) rcvdCountAtFirstData = ws->GetRcvdCount();
        char b[2];
        int n = ws->Receive(b, sizeof b);
        if (n > 0) p.Received.append(b, static_cast<size_t>(n));
    }));
    ws->SetAddr(target6);
    ws->SetRemotePort("80");
    ws->SetSocksServer("127.0.0.1");
    ws->SetSocksPort(std::to_string(proxy.Port()));
    ws->Connect();
    EXPECT_TRUE(PumpUntil([&] { return p.Received.size() >= 7; }, 3000)) << p.Received;
    EXPECT_EQ(p.Received, "abcdefg");
    EXPECT_EQ(rcvdCountAtFirstData, 7);  // the surplus, without touching the socket
    ws->Close();
    FreeObj(ws);
}

// The negotiation's own sends can fail: the failure must end the connection through the
// events instead of leaving it waiting for a reply that cannot come. The proxy stays silent
// and keeps the connection open, so only the client's own report can end the wait.
TEST(Socks, SendFailureDuringNegotiationIsReported) {
    struct TBreak {
        const char* Name;
        int How;  // 0: the send side is shut down (a send error); 1: the handle is gone (a lost connection)
        std::string Events;
    };
    const TBreak cases[] = {
        {"send side shut down", 0,
         "socksconnected 0; sockserror 10058 data send error; connected 10058; closed 10058; "},
        {"handle gone", 1,
         "socksconnected 0; sockserror 10038 data send error; connected 10038; closed 10038; "},
    };
    for (const TBreak& c : cases) {
        std::atomic<bool> release{false};
        TThreadPeer proxy([&](SOCKET /*s*/) {
            DWORD start = GetTickCount();
            while (!release && GetTickCount() - start < 5000) Sleep(10);
        });
        TSocketProbe p;
        TWSocket* ws = CreateComponent<TWSocket>(nullptr);
        p.Attach(ws);
        ws->SetOnSocksConnected(TSessionConnected([&](TObject*, Word e) {
            p.Trace.Add("socksconnected " + std::to_string(e));
            // Fires just before the greeting goes out.
            if (c.How == 0)
                shutdown(ws->GetHSocket(), SD_SEND);
            else
                closesocket(ws->GetHSocket());
        }));
        ws->SetAddr(target6);
        ws->SetRemotePort("80");
        ws->SetSocksServer("127.0.0.1");
        ws->SetSocksPort(std::to_string(proxy.Port()));
        ws->Connect();
        // (With the handle gone the close itself fails too, and the state stays as it was.)
        EXPECT_TRUE(
            PumpUntil([&] { return p.Trace.Joined().find("closed ") != std::string::npos; }, 3000))
            << c.Name << ": " << p.Trace.Joined();
        release = true;
        std::string ev;
        for (auto& it : p.Trace.Items)
            if (it.rfind("state", 0) != 0 && it.rfind("sent", 0) != 0) ev += it + "; ";
        EXPECT_EQ(ev, c.Events) << c.Name;
        FreeObj(ws);
    }
}
