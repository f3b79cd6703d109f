// TWSocket against in-process peers on loopback: connect, exact bytes, early close, refused
// port, errors, server sockets, background exceptions and release from inside an event.
#include "SocketTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sockettest;

namespace {

// Runs the callable and returns the text of the ESocketException it throws, so a test can compare
// whole messages with EXPECT_EQ. When nothing is thrown the result is the marker text, which makes
// a missing exception show up as a plain mismatch. Exceptions of other types are not caught here
// and fail the calling test.
std::string ExpectRaise(const std::function<void()>& f) {
    try {
        f();
    } catch (ESocketException& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

}  // namespace

TEST(WSocket, ConnectSendReceiveCloseInEventOrder) {
    std::string got;
    TThreadPeer peer([&](SOCKET s) {
        // Runs on the peer's thread. The string is filled before the reply goes out, and the test
        // reads it only after it has seen the close that follows the reply.
        got = RecvExactly(s, 5);
        SendAll(s, "world!");
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    ws->Connect();
    // Opened and connecting fire inside Connect.
    EXPECT_EQ(p.Trace.Joined(), "state opened; state connecting; ");
    // The outcome of the connect arrives through the message queue, so nothing may be sent until
    // the pump has delivered it.
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    EXPECT_EQ(ws->SendStr("hello"), 5);
    EXPECT_FALSE(p.Trace.Has("sent 0"));  // never from inside Send
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("closed 0"); }));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(p.Received, "world!");
    // The count is the length of "world!" and can still be read after the close.
    EXPECT_EQ(ws->ReadCount(), 6);
    auto& t = p.Trace;
    EXPECT_LT(t.IndexOf("state connected"), t.IndexOf("connected 0"));
    EXPECT_LT(t.IndexOf("connected 0"), t.IndexOf("sent 0"));
    EXPECT_LT(t.IndexOf("closed 0"), t.IndexOf("state closed"));
    EXPECT_EQ(ws->State(), wsClosed);
    // Defaults are back after the close.
    EXPECT_EQ(ws->GetProto(), "tcp");
    EXPECT_EQ(ws->GetLocalAddr(), "0.0.0.0");
    EXPECT_EQ(ws->GetLocalPort(), "0");
    // The port was reset along with the other defaults, so a second Connect without setting it
    // again fails at the port check. To reconnect, a caller has to assign the properties anew.
    EXPECT_EQ(ExpectRaise([&] { ws->Connect(); }), "Connect: No Port Specified");
    FreeObj(ws);
}

TEST(WSocket, EveryByteOfAnEarlyCloseIsOfferedBeforeClosed) {
    std::string big(200000, 'x');
    // The repeating alphabet makes lost or reordered pieces visible: index 25 holds 'z' and index
    // 26 holds 'a' again. A gap of exactly 26 bytes would keep the pattern but change the length,
    // which is compared too.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    TThreadPeer peer([&](SOCKET s) {
        // A small first piece gets the client reading. The remaining 199000 bytes are followed
        // directly by the end of the peer's function, so the close can reach the client while much
        // of the data is still unread.
        SendAll(s, big.substr(0, 1000));
        Sleep(30);
        SendAll(s, big.substr(1000));
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    int closedAt = -1;
    // Notes how many bytes had arrived at the moment of the close, because a count taken after the
    // pump would also include bytes delivered too late. It writes the "closed" entry itself, since
    // the check of the trace's tail looks for it.
    ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word e) {
        closedAt = static_cast<int>(p.Received.size());
        p.Trace.Add("closed " + std::to_string(e));
    }));
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return closedAt >= 0; }, 10000));
    EXPECT_EQ(closedAt, static_cast<int>(big.size()));
    EXPECT_TRUE(p.Received == big);
    // With ten entries, "closed 0" must be at index 8 and "state closed" at index 9, so no data or
    // state event may slip in between or after.
    EXPECT_EQ(p.Trace.IndexOf("closed 0"),
              static_cast<int>(p.Trace.Items.size()) - 2);  // then state closed
    FreeObj(ws);
}

// The state becomes connected even when the connect fails, so only the error argument of the
// connected event tells success from failure. Here it is 10061, connection refused, while the
// closed event that follows carries 0.
TEST(WSocket, RefusedPortGivesConnectedWithErrorThenClosed) {
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, RefusedPort());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("closed 0"); }));
    EXPECT_EQ(p.Trace.Joined(), "state opened; state connecting; state connected; connected 10061; "
                                "state closed; closed 0; ");
    FreeObj(ws);
}

TEST(WSocket, ErrorsThroughExceptionOrOnError) {
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, 1);
    // The client has never called Connect, so the port it was given plays no part in this error.
    EXPECT_EQ(ExpectRaise([&] { ws->SendStr("x"); }), "Socket is not connected (#10057 in Send)");
    EXPECT_EQ(ws->GetLastError(), 10057);
    TWSocket* noaddr = CreateComponent<TWSocket>(nullptr);
    noaddr->SetRemotePort("80");
    EXPECT_EQ(ExpectRaise([&] { noaddr->Connect(); }), "Connect: No IP Address Specified");
    // The top-level name "invalid" is reserved and never resolves. The end of the message is the
    // look-up's own error text, so only the start is compared: rfind with position 0 returns 0
    // exactly when the text begins with the given prefix.
    noaddr->SetAddr("no.such.host.invalid");
    EXPECT_EQ(ExpectRaise([&] { noaddr->Connect(); })
                  .rfind("connect: Winsock Resolve Host: Cannot convert host address "
                         "'no.such.host.invalid' - ",
                         0),
              0u);
    // With OnError the caller continues and reads LastError.
    int errors = 0;
    // Once this handler is set, the same failing call returns -1 where it threw before. Code that
    // uses OnError therefore has to check return values.
    ws->SetOnError(TNotifyEvent([&](TObject*) { ++errors; }));
    EXPECT_EQ(ws->SendStr("x"), -1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(ws->GetLastError(), 10057);
    FreeObj(noaddr);
    FreeObj(ws);
}

// Connect and Listen resolve protocol, ports and address alike; each failure names its step.
TEST(WSocket, ResolutionFailuresNameTheOperationAndTheStep) {
    struct Case {
        bool listen;
        const char* proto;
        const char* port;
        const char* localPort;
        const char* expected;  // start of the message
    };
    // One value is bad in each row while those resolved before it are good, so the message shows
    // which step stopped the call. The third row proves that the local port is resolved as well as
    // the remote one. For "raw_bogus" the message names only "bogus", so the prefix is removed
    // before the protocol is looked up.
    const Case cases[] = {
        {false, "bogus", "80", "0",
         "connect: Winsock Resolve Proto: Cannot convert protocol 'bogus'"},
        {false, "tcp", "no-such-service", "0",
         "connect: Winsock Resolve Port: Cannot convert port 'no-such-service'"},
        {false, "tcp", "80", "no-such-local",
         "connect: Winsock Resolve Port: Cannot convert port 'no-such-local'"},
        {true, "bogus", "0", "0", "listen: Winsock Resolve Proto: Cannot convert protocol 'bogus'"},
        {true, "raw_bogus", "0", "0",
         "listen: Winsock Resolve Proto: Cannot convert protocol 'bogus'"},
        {true, "udp", "no-such-service", "0",
         "listen: Winsock Resolve Port: Cannot convert port 'no-such-service'"},
    };
    for (const Case& c : cases) {
        TWSocket* ws = CreateComponent<TWSocket>(nullptr);
        ws->SetAddr("127.0.0.1");
        ws->SetProto(c.proto);
        ws->SetRemotePort(c.port);
        ws->SetLocalPort(c.localPort);
        const std::string got = ExpectRaise([&] { c.listen ? ws->Listen() : ws->Connect(); });
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
        // A failed resolution must leave the component closed, so that its properties can be
        // corrected and the call repeated.
        EXPECT_EQ(ws->State(), wsClosed) << c.expected;
        FreeObj(ws);
    }
}

TEST(WSocket, SettersRefuseWhileConnected) {
    // Holds the connection open for up to three seconds without sending, so the client is still
    // connected while the setters are tried.
    TThreadPeer peer([&](SOCKET s) { RecvUntilClose(s, 3000); });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    EXPECT_EQ(ExpectRaise([&] { ws->SetAddr("10.0.0.1"); }), "Cannot change Addr if not closed");
    // The refused setter must raise before it stores anything, so the old address is still in
    // place.
    EXPECT_EQ(ws->GetAddr(), "127.0.0.1");
    EXPECT_EQ(ExpectRaise([&] { ws->SetRemotePort("1"); }), "Cannot change Port if not closed");
    EXPECT_EQ(ExpectRaise([&] { ws->Connect(); }), "Connect: Socket already in use");
    EXPECT_EQ(ExpectRaise([&] { ws->SetSocksLevel("4"); }),
              "Can't change socks level if not closed");
    EXPECT_EQ(ws->GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(ws->GetPeerPort(), std::to_string(peer.Port()));
    // Close runs its events before it returns, which is why the trace is checked next without
    // pumping. From then on there is no peer to ask, and the peer address reads "error".
    ws->Close();
    EXPECT_TRUE(p.Trace.Has("closed 0"));  // inside Close
    EXPECT_EQ(ws->GetPeerAddr(), "error");
    FreeObj(ws);
}

TEST(WSocket, SendOfZeroBytesStillReportsDataSent) {
    TThreadPeer peer([&](SOCKET s) { RecvUntilClose(s, 3000); });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    // A null buffer is accepted when the length is zero. The event still comes, through the pump,
    // so a caller that starts its next send from "data sent" does not stall on an empty block.
    EXPECT_EQ(ws->Send(nullptr, 0), 0);
    EXPECT_TRUE(PumpUntil([&] { return p.Trace.Has("sent 0"); }));
    ws->Close();
    FreeObj(ws);
}

TEST(WSocket, LargeSendIsQueuedAndFullyDelivered) {
    std::string data(3 * 1024 * 1024, 0);
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats. The data therefore
    // contains zero bytes and bytes above 127, which would expose any handling of the buffer as
    // text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string got;
    TThreadPeer peer([&](SOCKET s) {
        Sleep(100);  // let the client's buffer fill first
        got = RecvExactly(s, data.size(), 10000);
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    int64_t sendData = 0;
    // Each call reports only the part just handed to the system, so the parts have to add up to
    // the full 3145728 bytes.
    ws->SetOnSendData(TSendData([&](TObject*, int n) { sendData += n; }));
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    ws->Send(data.data(), static_cast<int>(data.size()));
    // The "sent" event marks an empty queue, not a finished Send call, which is why the buffered
    // count must be 0 at this point.
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("sent 0"); }, 15000));
    EXPECT_EQ(ws->BufferedByteCount(), 0);
    EXPECT_EQ(sendData, static_cast<int64_t>(data.size()));
    EXPECT_EQ(ws->WriteCount(), static_cast<int64_t>(data.size()));
    // The peer's thread writes the received string, so it has to be finished before the comparison
    // reads it.
    ASSERT_TRUE(peer.Join(15000));
    EXPECT_TRUE(got == data);
    ws->Close();
    FreeObj(ws);
}

TEST(WSocket, ExceptionInDataHandlerReachesOnBgExceptionOrAborts) {
    // The first round installs a background exception handler that keeps the connection. The
    // second installs none and expects the exception to end it.
    for (bool keep : {true, false}) {
        TThreadPeer peer([&](SOCKET s) {
            SendAll(s, "data");
            RecvUntilClose(s, 3000);
        });
        TSocketProbe p;
        TWSocket* ws = NewProbedClient(p, peer.Port(), false);
        ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
            char b[16];
            // The four bytes are taken out before the throw, so no unread data is left to trigger
            // the handler again in the round where the connection stays open.
            ws->Receive(b, sizeof b);
            throw Exception("handler failed");
        }));
        std::string seen;
        if (keep)
            ws->SetOnBgException(
                TBgExceptionEvent([&](TObject* /*s*/, Exception& e, bool& canClose) {
                    seen = e.Message();
                    // Setting this to false is what keeps the connection alive after the
                    // exception.
                    canClose = false;
                }));
        ws->Connect();
        if (keep) {
            ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
            EXPECT_EQ(seen, "handler failed");
            // Gives an abort that was merely queued the time to take effect, so the state check
            // that follows means something.
            PumpFor(50);
            EXPECT_EQ(ws->State(), wsConnected);
            ws->Close();
        } else {
            // No handler: the connection is aborted.
            ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("closed 0"); }));
            EXPECT_EQ(ws->State(), wsClosed);
        }
        FreeObj(ws);
    }
}

TEST(WSocket, ReleaseFromInsideOwnEvent) {
    TThreadPeer peer([&](SOCKET s) {
        SendAll(s, "bye");
        RecvUntilClose(s, 3000);
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port(), false);
    bool stillWhole = false;
    bool destroyed = false;
    TComponent* watcher = CreateComponent<TComponent>(nullptr);
    // Turns the end of another component into a flag: a component registered through
    // FreeNotification is told with opRemove when the watched one goes away. The flag belongs to
    // the test and so can be read after the socket is gone.
    struct TWatch : TComponent {
        bool* Flag;
        TWatch(TComponent* o, bool* f) : TComponent(o), Flag(f) {}
        void Notification(TComponent* /*c*/, TOperation op) override {
            if (op == opRemove) *Flag = true;
        }
    };
    TWatch* w = CreateComponent<TWatch>(nullptr, &destroyed);
    ws->FreeNotification(w);
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        char b[16];
        ws->Receive(b, sizeof b);
        // Release must only schedule the destruction, because the socket's own code is still on
        // the call stack beneath this handler. The next line checks that the object is intact and
        // connected; the watcher's flag turns true later, during the pump.
        ws->Release();
        stillWhole = !destroyed && ws->State() == wsConnected;
    }));
    ws->Connect();
    // The socket destroys itself here, so the test must not call FreeObj on it or touch it
    // afterwards.
    ASSERT_TRUE(PumpUntil([&] { return destroyed; }));
    EXPECT_TRUE(stillWhole);
    FreeObj(w);
    FreeObj(watcher);
}

TEST(WSocket, ServerListensAcceptsAndAdoptsTheHandle) {
    TWSocket* server = CreateComponent<TWSocket>(nullptr);
    server->SetAddr("127.0.0.1");
    // Port 0 lets the system choose a free port, so the test cannot collide with one in use. The
    // number chosen is known only after Listen and is read through GetXPort.
    server->SetRemotePort("0");
    TSocketProbe sp, cp;
    TWSocket* adopted = CreateComponent<TWSocket>(nullptr);
    sp.Attach(adopted);
    server->SetOnSessionAvailable(TSessionAvailable([&](TObject*, Word /*e*/) {
        // Accept yields a bare handle, and Dup makes a second component carry the connection while
        // the server goes on listening. The adopted socket can send at once, within the same
        // event, without waiting for a connected event.
        TSocket h = server->Accept();
        adopted->Dup(h);
        adopted->SendStr("from server");
    }));
    server->Listen();
    ASSERT_EQ(server->State(), wsListening);
    AnsiString port = server->GetXPort();
    EXPECT_EQ(server->GetXAddr(), "127.0.0.1");
    ASSERT_NE(port, "0");
    TWSocket* client = NewProbedClient(cp, std::stoi(port));
    client->Connect();
    // Server, adopted socket and client all live on this thread, so this one pump drives the
    // accept, the greeting and its receipt.
    ASSERT_TRUE(PumpUntil([&] { return cp.Received == "from server"; }));
    EXPECT_EQ(adopted->State(), wsConnected);
    client->SendStr("from client");
    ASSERT_TRUE(PumpUntil([&] { return sp.Received == "from client"; }));
    client->Close();
    ASSERT_TRUE(PumpUntil([&] { return sp.Trace.Has("closed 0"); }));
    // Errors of the server operations.
    TWSocket* idle = CreateComponent<TWSocket>(nullptr);
    EXPECT_EQ(ExpectRaise([&] { idle->Accept(); }),
              "Invalid argument (#10022 in not a listening socket)");
    EXPECT_EQ(ExpectRaise([&] { idle->Dup(0); }), "Invalid argument (#10022 in Dup)");
    EXPECT_EQ(ExpectRaise([&] { idle->Listen(); }),
              "Invalid argument (#10022 in listen: port not assigned)");
    // The port is still unassigned, yet the message changes, which shows that the socks check
    // comes before the port check.
    idle->SetSocksServer("127.0.0.1");
    EXPECT_EQ(ExpectRaise([&] { idle->Listen(); }), "Listening is not supported thru socks server");
    for (TWSocket* s : {idle, client, adopted, server}) FreeObj(s);
}

TEST(WSocket, DatagramListenReceivesWithTheSenderAddressAndAnswers) {
    TSocketProbe p;
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    p.Attach(ws, false);
    std::string got;
    sockaddr_in from = {};
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        char buf[512];
        // The length goes in as the size of the address buffer and comes back as the size of the
        // sender's address. Both are then passed on to SendTo, so the answer goes to whoever sent
        // the datagram.
        int len = sizeof from;
        int n = ws->ReceiveFrom(buf, sizeof buf, from, len);
        if (n <= 0) return;
        got.assign(buf, static_cast<size_t>(n));
        ws->SendTo(from, len, "pong", 4);
    }));
    ws->SetProto("udp");
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort("0");
    ws->Listen();
    // A datagram socket is usable at once: bound, listening and connected inside Listen.
    EXPECT_EQ(p.Trace.Joined(), "state bound; state listening; state connected; connected 0; ");
    int port = std::stoi(ws->GetXPort());
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, 0);
    // Binding before sending gives the peer a known port, which is later compared with the sender
    // port the socket reported. Both values are in network byte order, so they are compared
    // without conversion.
    const sockaddr_in a = BindLoopback(peer);
    sockaddr_in to = a;
    to.sin_port = htons(static_cast<u_short>(port));
    sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The condition is tested between messages, so the whole handler has run, including its
    // SendTo, by the time this returns.
    ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }, 3000));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(from.sin_port, a.sin_port);
    DWORD tmo = 3000;
    // The peer is a plain blocking socket, and without a time limit a lost answer would hang the
    // test.
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tmo), sizeof tmo);
    // Sixteen zeroed bytes leave a terminator behind the four of "pong", so the buffer can be
    // turned into a string directly.
    char answer[16] = {};
    EXPECT_EQ(recv(peer, answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::string(answer), "pong");
    closesocket(peer);
    ws->Close();
    FreeObj(ws);
}

// The multicast options go through wsock32, which numbers them as WinSock 1.1 does; the values
// are read back through ws2_32 on the same handle.
TEST(WSocket, MulticastOptionsReachTheSocket) {
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    ws->SetProto("udp");
    ws->SetAddr("239.255.77.1");
    ws->SetRemotePort("5000");
    // For multicast the local address selects the interface that outgoing datagrams use, which is
    // read back below through IP_MULTICAST_IF.
    ws->SetLocalAddr("127.0.0.1");
    ws->SetMultiCast(true);
    ws->SetMultiCastIpTTL(5);
    ws->Connect();
    // A datagram connect completes inside the call, so the handle can be queried without pumping.
    ASSERT_EQ(ws->State(), wsConnected);
    int ttl = 0, len = sizeof ttl;
    ASSERT_EQ(getsockopt(ws->HSocket(), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl),
                         &len),
              0);
    EXPECT_EQ(ttl, 5);
    in_addr via = {};
    // getsockopt overwrites the length with the size it returned, so it is set again for the
    // differently typed second query.
    len = sizeof via;
    ASSERT_EQ(
        getsockopt(ws->HSocket(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&via), &len),
        0);
    EXPECT_EQ(via.s_addr, inet_addr("127.0.0.1"));
    ws->Close();
    FreeObj(ws);

    // Listen joins the group: leaving it once succeeds, a second time it is no member.
    TWSocket* server = CreateComponent<TWSocket>(nullptr);
    server->SetProto("udp");
    server->SetAddr("127.0.0.1");
    server->SetRemotePort("0");
    server->SetMultiCast(true);
    server->SetMultiCastAddrStr("239.255.77.1");
    server->Listen();
    ASSERT_EQ(server->State(), wsConnected);
    // A membership is identified by group and interface together, so the interface here has to
    // match the address the server listens on.
    ip_mreq m = {};
    m.imr_multiaddr.s_addr = inet_addr("239.255.77.1");
    m.imr_interface.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(setsockopt(server->HSocket(), IPPROTO_IP, IP_DROP_MEMBERSHIP,
                         reinterpret_cast<const char*>(&m), sizeof m),
              0);
    EXPECT_NE(setsockopt(server->HSocket(), IPPROTO_IP, IP_DROP_MEMBERSHIP,
                         reinterpret_cast<const char*>(&m), sizeof m),
              0);
    server->Close();
    FreeObj(server);
}

// Every form of an IPv4 address that the socket's look-up reads is read alike by the one parser
// the name check uses, and the platform reaches the same address; other texts are no address.
TEST(WSocket, AddressFormsAreReadAsTheSocketReachesThem) {
    // A leading 0 means octal and 0x hexadecimal, so "010" is 8 and "08" is invalid. With fewer
    // than four parts, the last one fills all remaining bytes: in "1.2.65535" it covers two and
    // becomes 255.255, while 65536 no longer fits. As a single number, 2130706433 is 127 *
    // 16777216 + 1, hence 127.0.0.1.
    struct {
        const char* s;
        const char* addr;  // nullptr: no address
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.010", "127.0.0.8"},
        {"0177.0.0.01", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0x0.0.0x1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"1.2.65535", "1.2.255.255"},
        {"1.16777215", "1.255.255.255"},
        {"4294967295", "255.255.255.255"},
        {"256.1.1.1", nullptr},
        {"1.2.65536", nullptr},
        {"4294967296", nullptr},
        {"1.2.3.4.5", nullptr},
        {"08.1.1.1", nullptr},
        {"0x", nullptr},
        {"0xg.0.0.1", nullptr},
        {"1..2", nullptr},
        {"1.2.3.", nullptr},
        {".1.2.3", nullptr},
        {" 127.0.0.1", nullptr},
        {"127.0.0.1 ", nullptr},
        {"localhost", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        Byte a[4] = {};
        const bool isAddr = WSocketParseIPv4(c.s, a);
        ASSERT_EQ(isAddr, c.addr != nullptr) << c.s;
        // Addresses come back in plain dotted decimal, and any other text comes back unchanged,
        // the empty one and those with blanks included.
        EXPECT_EQ(WSocketCanonicalHost(c.s), c.addr ? c.addr : c.s) << c.s;
        // Texts that are no address stop here, since resolving them would turn into a name
        // look-up.
        if (!c.addr) continue;
        u_long want;
        // The parser stores the bytes in the order they are written, which is network order, so a
        // plain copy gives the same value the look-up returns.
        memcpy(&want, a, 4);
        // the address the socket connects to for this text: the same, or none at all (a
        // look-up that takes hexadecimal parts for a name, as this platform's does, finds none)
        const bool hex = strchr(c.s, 'x') || strchr(c.s, 'X');
        try {
            EXPECT_EQ(WSocketResolveHost(c.s), want) << c.s;
        } catch (const ESocketException& e) {
            EXPECT_TRUE(hex) << c.s << ": " << e.Message();
        }
    }
    // a last label that is a number makes a text no name, address or not
    for (const char* s : {"127.1", "a.256", "a.0x1f", "a.0x", "a.1."})
        EXPECT_TRUE(WSocketEndsInNumber(s)) << s;
    // Only the last label counts: "a.b1" and "1a" contain digits but are not numbers. The list
    // above shows that one trailing dot is ignored, so "a.1." ends in 1, and that a bare "0x"
    // counts as a number although the address parser rejects it.
    for (const char* s : {"localhost", "a.b1", "1a", "a.0xg", "", "a."})
        EXPECT_FALSE(WSocketEndsInNumber(s)) << s;
}

TEST(WSocket, FreeFunctions) {
    // This check differs from WSocketParseIPv4 in both directions. It ignores blanks around the
    // text, which the parser refuses, but insists on four parts, so "1.2.3" fails here while the
    // parser accepts short forms such as "127.1".
    struct {
        const char* s;
        bool dotted;
    } cases[] = {
        {" 1.2.3.4 ", true}, {"1.2.3.4.5", false}, {"1..2.3", false},         {".1.2.3", false},
        {"1.2.3.", false},   {"1.2.3.256", false}, {"255.255.255.255", true}, {"1.2.3", false},
    };
    for (auto& c : cases) EXPECT_EQ(WSocketIsDottedIP(c.s), c.dotted) << c.s;
    EXPECT_EQ(WSocketResolvePort("80", "tcp"), 80);
    // Letter case and a trailing blank do not matter to the look-up; 17 is the protocol number of
    // UDP.
    EXPECT_EQ(WSocketResolveProto("UDP "), 17);
    EXPECT_EQ(WSocketErrorDesc(10001), "Not a WinSock error");
    EXPECT_EQ(GetWinsockErr(10061), "Connection refused (#10061)");
    try {
        WSocketResolvePort("", "tcp");
        FAIL();
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message(), "Winsock Resolve Port: Invalid Port.");
    }
    EXPECT_EQ(WSocketResolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // The names follow the function's own order, neither that of the arguments nor that of the bit
    // values, and each is preceded by a blank.
    EXPECT_EQ(WSocketGetSelectEventNames(FD_READ | FD_CLOSE | FD_CONNECT),
              " FD_CONNECT FD_READ FD_CLOSE");
    EXPECT_FALSE(LocalHostName().empty());
}

TEST(WSocket, WinsockIsUnloadedWithTheLastSocketOnly) {
    TWSocket* a = CreateComponent<TWSocket>(nullptr);
    // Adds a hold on the library beside the one the living socket has. Cancelling it further down
    // gives up only this hold, so the count still includes the socket.
    WSocketForceLoadWinsock();
    EXPECT_TRUE(WSocketIsLoaded());
    WSocketUnloadWinsock();  // a socket is alive: nothing happens
    EXPECT_TRUE(WSocketIsLoaded());
    WSocketCancelForceLoadWinsock();
    int users = SafeWSocketGCount();
    EXPECT_GE(users, 1);
    FreeObj(a);
    // Compared relative to the earlier count because other sockets may exist in the process; the
    // unloaded state can be asserted only when the count has reached 0.
    EXPECT_EQ(SafeWSocketGCount(), users - 1);
    if (SafeWSocketGCount() == 0) {
        EXPECT_FALSE(WSocketIsLoaded());
    }
    WSADATA d;
    // May run with the library already unloaded, in which case the call has to load it by itself.
    // The version 0x0101 is 1.1.
    WinsockInfo(d);
    EXPECT_EQ(d.wVersion, 0x0101);
}

TEST(WSocket, FailedStartupCanBeRetried) {
    // The requested version matters only while the library is being loaded, so the test needs a
    // process without living sockets and unloads whatever is still loaded first.
    ASSERT_EQ(SafeWSocketGCount(), 0);
    WSocketUnloadWinsock();
    GReqVerLow = 0;
    GReqVerHigh = 0;
    try {
        WSocketForceLoadWinsock();
        // A non-fatal failure lets the test go on to restore the version below. These are globals,
        // and leaving them at 0.0 would break each later load in the process.
        ADD_FAILURE() << "version 0.0 was accepted";
    } catch (ESocketException& e) {
        EXPECT_EQ(e.Message().rfind("Winsock startup error wsock32.dll - ", 0), 0u) << e.Message();
    }
    // The failed load must not leave a user counted, or the library would never again be seen as
    // unused.
    EXPECT_EQ(SafeWSocketGCount(), 0);
    GReqVerLow = 1;
    GReqVerHigh = 1;
    WSocketForceLoadWinsock();
    WSADATA d;
    WinsockInfo(d);
    EXPECT_EQ(d.wVersion, 0x0101);
    WSocketCancelForceLoadWinsock();
    EXPECT_EQ(SafeWSocketGCount(), 0);
    EXPECT_FALSE(WSocketIsLoaded());
}

TEST(WSocket, WaitForCloseDeliversEveryByte) {
    TThreadPeer peer([&](SOCKET s) {
        SendAll(s, "abc");
        Sleep(50);
        SendAll(s, "defgh");
        Sleep(50);
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    // Waits by handling events itself, so the probe goes on receiving during the call. The pauses
    // spread "abc" and "defgh" over separate arrivals, and both must be in before it returns.
    ws->WaitForClose();
    EXPECT_EQ(p.Received, "abcdefgh");
    EXPECT_EQ(ws->State(), wsClosed);
    FreeObj(ws);
}

TEST(WSocket, FlushEndsAfterItsTimeoutWhenThePeerDoesNotRead) {
    // Declared before the peer, so it outlives the thread that polls it. It is atomic because this
    // thread sets it while the other reads it.
    std::atomic<bool> release{false};
    TThreadPeer peer([&](SOCKET /*s*/) {
        while (!release) Sleep(10);
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    std::string lots(16 * 1024 * 1024, 'z');  // far more than the socket buffers take
    ws->Send(lots.data(), static_cast<int>(lots.size()));
    ws->SetFlushTimeout(1);
    // Returns with data still queued, so the end of Flush is no proof of delivery; AllSent and the
    // buffered count tell.
    ws->Flush();
    EXPECT_FALSE(ws->AllSent());
    EXPECT_GT(ws->BufferedByteCount(), 0);
    // Ends the peer's loop, which otherwise would keep its thread running for good.
    release = true;
    ws->Abort();
    FreeObj(ws);
}

// Closing drops the closed handle's queued notifications; the thread's quit, which a
// filtered peek takes too, stays for the loop that waits for it.
TEST(WSocket, AClosedHandleLeavesTheQuitQueued) {
    for (bool abort : {true, false}) {
        TThreadPeer peer([&](SOCKET s) {
            // A limit on the wait lets the peer's thread finish, and so the later Join, even if
            // the end of the connection never arrives.
            DWORD wait = 5000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                       sizeof wait);
            char b[16];
            recv(s, b, sizeof b, 0);
        });
        TSocketProbe p;
        TWSocket* ws = NewProbedClient(p, peer.Port());
        ws->Connect();
        ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsConnected; }));
        // Posted after the last pump and before the close, so the only code that could swallow it
        // is the socket's own clearing of its messages.
        PostQuitMessage(7);
        if (abort)
            ws->Abort();
        else
            ws->Close();
        ASSERT_EQ(ws->State(), wsClosed) << abort;  // nothing queued: no pump needed
        MSG m;
        ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << abort;
        // The exit code has to survive too, not merely the message: a quit that is taken and
        // posted again must carry the same 7.
        EXPECT_EQ(m.wParam, 7u);
        ASSERT_TRUE(peer.Join());
        FreeObj(ws);
    }
}

// Abort keeps the socket's own linger setting (the plain socket's would switch it off): the
// setting is still the user's when the socket closes, and the peer sees the connection end.
TEST(WSocket, AbortKeepsTheLingerSetting) {
    for (TSocketLingerOnOff linger : {wsLingerOn, wsLingerNoSet, wsLingerOff}) {
        // Starts at 1, a value that counts as received data, so the final check passes only if
        // recv really returned 0 or an error.
        std::atomic<int> got{1};
        TThreadPeer peer([&](SOCKET s) {
            DWORD wait = 5000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                       sizeof wait);
            char b[16];
            got = recv(s, b, sizeof b, 0);
        });
        TSocketProbe p;
        TWSocket* ws = NewProbedClient(p, peer.Port());
        ws->SetLingerOnOff(linger);  // before Connect, which applies it
        ws->SetLingerTimeout(0);
        // Stays at -1 if the change to closed is never reported, which then differs from the
        // linger setting being tested.
        int atClose = -1;
        ws->SetOnChangeState(TChangeState([&](TObject*, TSocketState, TSocketState now) {
            if (now == wsClosed) atClose = ws->GetLingerOnOff();
        }));
        ws->Connect();
        ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsConnected; }));
        ws->Abort();
        EXPECT_EQ(ws->State(), wsClosed);
        EXPECT_EQ(atClose, linger);
        // The peer writes its result on its own thread, so that thread must end before the value
        // is judged.
        ASSERT_TRUE(peer.Join());
        EXPECT_LE(got, 0) << linger;  // the end reached the peer (an orderly end or a reset)
        FreeObj(ws);
    }
}
