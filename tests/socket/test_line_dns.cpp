// Line mode, synchronous waits and name lookup.
#include "SocketTestUtil.h"

#include <gtest/gtest.h>

using namespace sockettest;

namespace {

// A line-mode client for a peer on the local machine, set up but not connected, so that a test can
// add options and events first. The data handler captures this, so an instance must not be copied
// or moved.
struct TLineClient {
    TSocketProbe P;
    TWSocket* Ws;
    std::vector<std::string> Lines;
    explicit TLineClient(int port) {
        Ws = CreateComponent<TWSocket>(nullptr);
        P.Attach(Ws, false);
        Ws->SetAddr("127.0.0.1");
        Ws->SetRemotePort(std::to_string(port));
        Ws->SetLineMode(true);
        // Takes one line per event with ReceiveStr, so the number of entries in Lines is also the
        // number of data events.
        Ws->SetOnDataAvailable(
            TDataAvailable([this](TObject*, Word) { Lines.push_back(Ws->ReceiveStr()); }));
    }
    // The body runs before the members are destroyed, so P and Lines still exist if freeing the
    // socket raises an event.
    ~TLineClient() { FreeObj(Ws); }
};

}  // namespace

// Each case lists the peer's separate writes and the lines expected from them. In "byte by byte",
// the first four writes join into "xy\r\n", and "z", which never gets an end, is delivered when
// the peer closes.
TEST(LineMode, LinesSplitAcrossReadsAndTheLastLineAtClose) {
    struct {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    } cases[] = {
        {"one read", {"AB\r\nCD\r\n"}, {"AB\r\n", "CD\r\n"}},
        {"end split", {"AB\r", "\nCD\r\n"}, {"AB\r\n", "CD\r\n"}},
        {"byte by byte", {"x", "y", "\r", "\n", "z"}, {"xy\r\n", "z"}},
        {"unterminated", {"tail"}, {"tail"}},
    };
    for (auto& c : cases) {
        TThreadPeer peer([&](SOCKET s) {
            for (auto& w : c.writes) {
                SendAll(s, w);
                // The pause makes it likely that each write arrives as its own read; without it
                // TCP could join them and the split would go untested.
                Sleep(40);
            }
        });
        TLineClient lc(peer.Port());
        size_t atClose = 0;
        // Stores the number of lines at the moment of closing, before "closed" is traced. A line
        // delivered after the event would make this count too small.
        lc.Ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word) {
            atClose = lc.Lines.size();
            lc.P.Trace.Add("closed");
        }));
        lc.Ws->Connect();
        ASSERT_TRUE(PumpUntil([&] { return lc.P.Trace.Has("closed"); })) << c.name;
        EXPECT_EQ(lc.Lines, c.lines) << c.name;
        EXPECT_EQ(atClose, c.lines.size()) << c.name;  // all lines before the closed event
    }
}

TEST(LineMode, LineLimitDropsAnEndlessLine) {
    TThreadPeer peer([&](SOCKET s) {
        SendAll(s, "01234567890");  // 11 bytes, no end
        // Gives the client time to read the 11 bytes before any line end arrives. Sent together,
        // they could be taken as one finished line.
        Sleep(60);
        SendAll(s, "ok\r\n");
        Sleep(60);
    });
    TLineClient lc(peer.Port());
    lc.Ws->SetLineLimit(10);
    std::vector<int> exceeded;
    lc.Ws->SetOnLineLimitExceeded(
        TLineLimitEvent([&](TObject*, int n, bool& /*clear*/) { exceeded.push_back(n); }));
    lc.Ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return lc.P.Trace.Has("closed 0"); }));
    ASSERT_FALSE(exceeded.empty());
    // The event reports the 11 bytes held, not the limit of 10. The handler leaves the clear flag
    // alone and the bytes are dropped, so the next line is "ok\r\n" with no digits before it.
    EXPECT_EQ(exceeded[0], 11);
    EXPECT_EQ(lc.Lines, std::vector<std::string>{"ok\r\n"});
}

TEST(LineMode, SwitchingLineModeOffRedeliversTheRestRaw) {
    TThreadPeer peer([&](SOCKET s) {
        SendAll(s, "HEAD\r\nbody-bytes");
        Sleep(60);
        SendAll(s, "-more");
        Sleep(60);
    });
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws, false);
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(std::to_string(peer.Port()));
    ws->SetLineMode(true);
    std::string head, body;
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        // The mode is read on every event because the first one changes it. After the head line,
        // "body-bytes" has already been received along with it and must come back through the raw
        // branch, followed by "-more".
        if (ws->GetLineMode()) {
            head = ws->ReceiveStr();
            ws->SetLineMode(false);
        } else {
            char b[100];
            int n = ws->Receive(b, sizeof b);
            // Receive can return 0 or a negative error value, which must not be cast to size_t and
            // used as a length.
            if (n > 0) body.append(b, static_cast<size_t>(n));
        }
    }));
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("closed 0"); }));
    EXPECT_EQ(head, "HEAD\r\n");
    EXPECT_EQ(body, "body-bytes-more");
    FreeObj(ws);
}

TEST(LineMode, SendLineAndLineEdit) {
    std::string got;
    TThreadPeer peer([&](SOCKET s) {
        // Waits for exactly 5 bytes, "abc\r\n". Had the empty SendLine put anything on the wire,
        // those bytes would come first and the comparison of got would fail.
        got = RecvExactly(s, 5);
        SendAll(s, "ab\bc\r\n");
        Sleep(50);
    });
    TLineClient lc(peer.Port());
    lc.Ws->SetLineEdit(true);
    lc.Ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return lc.P.Trace.Has("connected 0"); }));
    EXPECT_EQ(lc.Ws->SendLine(""), 0);
    // The return value counts the line end too: 3 characters plus 2.
    EXPECT_EQ(lc.Ws->SendLine("abc"), 5);
    ASSERT_TRUE(PumpUntil([&] { return lc.P.Trace.Has("closed 0"); }));
    EXPECT_EQ(got, "abc\r\n");
    // Line editing applies the backspace: in "ab\bc" it removes the b, leaving "ac" and the line
    // end.
    EXPECT_EQ(lc.Lines, std::vector<std::string>{"ac\r\n"});
}

TEST(SyncWait, ReadLineReturnsALineOrTimesOutWithThePartialLine) {
    TThreadPeer peer([&](SOCKET s) {
        SendAll(s, "first\r\nxy");
        // Keeps the connection open, so the waits below end by timeout and not because the peer
        // closed.
        RecvUntilClose(s, 5000);
    });
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws, false);
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(std::to_string(peer.Port()));
    AnsiString line;
    try {
        ws->ReadLine(-100, line);
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "ReadLine failed: not connected");
    }
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    // Only the first line is returned. The "xy" that came with it stays buffered for the next
    // call.
    ws->ReadLine(-2000, line);
    EXPECT_EQ(line, "first\r\n");
    ws->ReadLine(-300, line);  // only "xy" comes: the wait ends with the partial line
    EXPECT_EQ(line, "xy");
    ws->ReadLine(-200, line);  // nothing at all
    // The partial line was handed out by the previous call, so it is not returned twice.
    EXPECT_EQ(line, "");
    bool done = false;
    ws->SetWaitTimeout(150);
    // Nothing sets done here, so the wait can end only through its 150 ms timeout. Synchronize
    // then runs a callback that does set it, and returns 0.
    EXPECT_EQ(ws->WaitUntilReady(done), WSocketWaitTimeout);
    EXPECT_EQ(ws->Synchronize([&] { done = true; }, done), 0);
    ws->Close();
    FreeObj(ws);
}

TEST(Dns, DottedAddressRepliesInsideTheCall) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    ws->DnsLookup("10.0.0.1");
    // No messages are pumped before this check, so the event must have been raised within
    // DnsLookup itself.
    EXPECT_EQ(p.Trace.Joined(), "dns 0; ");
    EXPECT_EQ(ws->DnsResult(), "10.0.0.1");
    try {
        ws->DnsLookup("");
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "DNS lookup: invalid host name.");
    }
    // With OnError the empty name also reports 10022 through the event.
    ws->SetOnError(TNotifyEvent([](TObject*) {}));
    ws->DnsLookup("");
    EXPECT_TRUE(p.Trace.Has("dns 10022"));
    FreeObj(ws);
}

TEST(Dns, NamesReplyThroughTheMessageAndCancelWorks) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    ws->DnsLookup("localhost");
    EXPECT_FALSE(p.Trace.Has("dns 0"));  // not inside the call
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("dns 0"); }));
    EXPECT_EQ(ws->DnsResult(), "127.0.0.1");
    EXPECT_GE(ws->DnsResultList()->Count(), 1);
    EXPECT_EQ(ws->DnsResultList()->Get(0), "127.0.0.1");
    // A second lookup cancels the first without an event for it; CancelDnsLookup reports 10004.
    p.Trace.Items.clear();
    ws->DnsLookup("localhost");
    // No messages are pumped between the two calls, so the reply cannot be handled before the
    // cancel. The 10004 event is raised inside CancelDnsLookup.
    ws->CancelDnsLookup();
    EXPECT_EQ(p.Trace.Joined(), "dns 10004; ");
    // Leaves time for a late reply from the cancelled lookup to show up; the trace must still hold
    // the one entry.
    PumpFor(200);
    EXPECT_EQ(p.Trace.Joined(), "dns 10004; ");
    // A name that does not exist gives its WinSock code, not an exception.
    p.Trace.Items.clear();
    ws->DnsLookup("no-such-host.invalid");
    ASSERT_TRUE(PumpUntil([&] { return !p.Trace.Items.empty(); }, 10000));
    // The exact code depends on the resolver, so the test only requires that it is not success.
    EXPECT_NE(p.Trace.Items[0], "dns 0");
    FreeObj(ws);
}

// Every lookup refuses an invalid name the same way: the error, 10022 through the event, and the
// previous result left as it was.
TEST(Dns, InvalidNamesEndEveryLookupAlike) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    // With an OnError handler set, the invalid names do not throw, so the loop can go on to check
    // the event and the result.
    ws->SetOnError(TNotifyEvent([](TObject*) {}));
    // The last entry is not empty but 300 characters long, so the refusal covers names that are
    // too long as well.
    const std::function<void()> lookups[] = {
        [&] { ws->DnsLookup(""); },
        [&] { ws->ReverseDnsLookup(""); },
        [&] { ws->ReverseDnsLookupSync(""); },
        [&] { ws->ReverseDnsLookupSync(std::string(300, '1')); },
    };
    for (const auto& lookup : lookups) {
        // A dotted address is answered within the call, which sets a known result for each round.
        // The trace is then cleared so that only the refused lookup's event is counted.
        ws->DnsLookup("10.0.0.1");
        ASSERT_EQ(ws->DnsResult(), "10.0.0.1");
        p.Trace.Items.clear();
        lookup();
        EXPECT_EQ(p.Trace.Joined(), "dns 10022; ");
        EXPECT_EQ(ws->DnsResult(), "10.0.0.1");
    }
    FreeObj(ws);
}

TEST(Dns, ReverseLookupOfLoopback) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws);
    ws->ReverseDnsLookup("127.0.0.1");
    ASSERT_TRUE(PumpUntil([&] { return !p.Trace.Items.empty(); }, 10000));
    EXPECT_EQ(p.Trace.Items[0], "dns 0");
    // The name given to loopback differs between machines, so only its presence is checked, and
    // that the first list entry agrees with it.
    EXPECT_FALSE(ws->DnsResult().empty());
    EXPECT_EQ(ws->DnsResultList()->Get(0), ws->DnsResult());
    p.Trace.Items.clear();
    ws->ReverseDnsLookupSync("127.0.0.1");
    // Unlike the lookup above, the synchronous form needs no pumping by the test: its event is
    // already traced when it returns.
    EXPECT_EQ(p.Trace.Joined(), "dns 0; ");
    EXPECT_FALSE(ws->DnsResult().empty());
    try {
        // No OnError handler is set in this test, so the invalid name throws here.
        ws->ReverseDnsLookup("");
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "Reverse DNS Lookup: Invalid host name.");
    }
    FreeObj(ws);
}
