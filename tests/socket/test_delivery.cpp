// Every byte a socket is given reaches the peer once and in order, every line it receives is
// handed out once, and a listener serves every connection it can accept. Tables of the roads
// that broke (lines per read, large sends to late readers closed four ways, clients gone
// before Accept), and one seeded random test of the same sentence:
//   UPD_DELIVERY_SEED=<n> UPD_DELIVERY_CASES=<n> SocketTests.exe --gtest_filter=DeliveryRandom.*
#include "SocketTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace sockettest;

namespace {

// ---- the bytes sent and how the peer judges them ---------------------------------------------

// Byte i of a payload: no period a chunk or a buffer size would hide, so a repeated, lost or
// reordered piece changes the digest.
char PatternByte(uint32_t seed, uint64_t i) {
    uint64_t x = i * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 29;
    return static_cast<char>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

std::string Payload(uint32_t seed, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = PatternByte(seed, i);
    return s;
}

struct TDigest {
    uint64_t H = 1469598103934665603ull;  // FNV-1a
    uint64_t Count = 0;
    void Add(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            H = (H ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        Count += n;
    }
};

uint64_t PayloadDigest(uint32_t seed, size_t n) {
    TDigest d;
    std::string s = Payload(seed, n);
    d.Add(s.data(), s.size());
    return d.H;
}

// A reader on 127.0.0.1: accepts one connection, starts reading DelayMs later, ReadSize bytes
// a read with PaceMs between reads, and records what arrived and how the connection ended.
class TLateReader {
public:
    TLateReader(DWORD delayMs, int readSize, DWORD paceMs, std::atomic<bool>* hold = nullptr,
                int rcvBuf = 0)
        : FPeer([this, delayMs, readSize, paceMs, hold, rcvBuf](SOCKET s) {
              if (rcvBuf)
                  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvBuf),
                             sizeof rcvBuf);
              Sleep(delayMs);
              while (hold && *hold) Sleep(10);
              DWORD to = 30000;
              setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&to), sizeof to);
              std::vector<char> buf(static_cast<size_t>(readSize));
              for (;;) {
                  int k = recv(s, buf.data(), readSize, 0);
                  if (k == 0) {
                      End = "fin";
                      break;
                  }
                  if (k < 0) {
                      End = WSAGetLastError() == WSAETIMEDOUT ? "timeout" : "reset";
                      break;
                  }
                  Got.Add(buf.data(), static_cast<size_t>(k));
                  if (paceMs) Sleep(paceMs);
              }
          }) {}
    int Port() const { return FPeer.Port(); }
    bool Join(DWORD ms) { return FPeer.Join(ms); }
    bool Over() const { return FPeer.Done; }
    TDigest Got;
    std::string End = "none";

private:
    TThreadPeer FPeer;
};

// ---- a sender closed one of the ways a user closes ---------------------------------------------

enum TCloseWay {
    cwClose,       // Close right after Send
    cwDelayed,     // CloseDelayed right after Send
    cwInDataSent,  // Close from OnDataSent
    cwFlush,       // Flush, then Close
    cwMoreInSent,  // OnDataSent sends one more piece, the next OnDataSent closes
    cwAbort        // Abort right after Send: what was not yet sent may go
};
const char* const CloseWayName[] = {"Close",          "CloseDelayed",         "CloseInOnDataSent",
                                    "FlushThenClose", "SendMoreInOnDataSent", "Abort"};

struct TSendCase {
    size_t Size;
    int Pieces;  // Send calls the payload is split into
    DWORD Delay;
    int ReadSize;
    DWORD Pace;
    TCloseWay Way;
    bool SmallBuffers = false;  // the system buffers 32 kB each side: the queue fills sooner
};

std::string Describe(const TSendCase& c) {
    std::ostringstream o;
    o << c.Size << " bytes in " << c.Pieces << " sends, reader " << c.Delay << " ms late, "
      << c.ReadSize << " bytes a read every " << c.Pace << " ms, " << CloseWayName[c.Way]
      << (c.SmallBuffers ? ", small system buffers" : "");
    return o.str();
}

// One sending case under way: the reader listens, the socket connects, and from
// OnSessionConnected sends the payload and closes the case's way. Several run at once in one
// message loop (the random test's batches).
class TSendRun {
public:
    TSendRun(const TSendCase& c, uint32_t seed)
        : C(c), Seed(seed), Extra(c.Way == cwMoreInSent ? 1000 : 0),
          Data(Payload(seed, c.Size + Extra)),
          Reader(c.Delay, c.ReadSize, c.Pace, nullptr, c.SmallBuffers ? 32768 : 0) {
        Ws = CreateComponent<TWSocket>(nullptr);
        Ws->SetAddr("127.0.0.1");
        Ws->SetRemotePort(std::to_string(Reader.Port()));
        Ws->SetOnSessionConnected(TSessionConnected([this](TObject*, Word e) { Connected(e); }));
        Ws->SetOnSessionClosed(TSessionClosed([this](TObject*, Word e) {
            ++ClosedEvents;
            ClosedWith = std::to_string(e);
        }));
        Ws->SetOnDataSent(TDataSent([this](TObject*, Word) { DataSent(); }));
        Ws->Connect();
    }
    ~TSendRun() { FreeObj(Ws); }
    bool Over() const { return !Failure.empty() || (Reader.Over() && ClosedEvents > 0); }
    // "" when the peer got every byte once, in order, and ended with an orderly close while
    // the socket reported one OnSessionClosed(0); else what differed.
    std::string Verdict() const;

private:
    void Connected(Word e) {
        if (e != 0) {
            Failure = "no connection (" + std::to_string(e) + ")";
            return;
        }
        if (C.SmallBuffers) Ws->SetSocketSndBufSize(32768);
        size_t off = 0;
        for (int k = 0; k < C.Pieces; ++k) {
            size_t n = k + 1 == C.Pieces ? C.Size - off : C.Size / static_cast<size_t>(C.Pieces);
            Ws->Send(Data.data() + off, static_cast<int>(n));
            off += n;
        }
        switch (C.Way) {
        case cwClose: Ws->Close(); break;
        case cwDelayed: Ws->CloseDelayed(); break;
        case cwFlush:
            Ws->Flush();
            Ws->Close();
            break;
        case cwAbort: Ws->Abort(); break;
        default: break;
        }
    }
    void DataSent() {
        ++SentEvents;
        if (C.Way == cwInDataSent) Ws->Close();
        if (C.Way == cwMoreInSent) {
            if (SentEvents == 1)
                Ws->Send(Data.data() + C.Size, static_cast<int>(Extra));
            else
                Ws->Close();
        }
    }

    const TSendCase C;
    const uint32_t Seed;
    const size_t Extra;
    const std::string Data;
    TLateReader Reader;
    TWSocket* Ws = nullptr;
    int ClosedEvents = 0, SentEvents = 0;
    std::string ClosedWith, Failure;
};

std::string TSendRun::Verdict() const {
    const size_t total = C.Size + Extra;
    const TDigest& got = Reader.Got;
    std::ostringstream o;
    if (!Failure.empty()) {
        o << Failure;
    } else if (!Over()) {
        o << "not over after 60 s (peer " << got.Count << " bytes, " << Reader.End
          << ", closed events " << ClosedEvents << ")";
    } else if (C.Way == cwAbort) {
        // Abort discards: the peer gets a prefix of what was sent, never more, never other.
        if (got.Count > total || got.H != PayloadDigest(Seed, got.Count))
            o << "peer got " << got.Count << " bytes that are not a prefix of the data";
        else if (ClosedEvents != 1 || ClosedWith != "0")
            o << ClosedEvents << " closed events, last " << ClosedWith;
    } else if (got.Count != total || got.H != PayloadDigest(Seed, total)) {
        o << "peer got " << got.Count << " of " << total << " bytes"
          << (got.Count == total ? " (other bytes)" : "") << ", end " << Reader.End;
    } else if (Reader.End != "fin") {
        o << "peer saw the end as " << Reader.End;
    } else if (ClosedEvents != 1 || ClosedWith != "0") {
        o << ClosedEvents << " closed events, last " << ClosedWith;
    } else if (Ws->State() != wsClosed) {
        o << "socket not closed";
    }
    return o.str();
}

std::string RunSendCase(const TSendCase& c, uint32_t seed) {
    TSendRun run(c, seed);
    PumpUntil([&] { return run.Over(); }, 60000);
    return run.Verdict();
}

// ---- a line reader ---------------------------------------------------------------------------

// The peer writes Reads, one platform read each (a pause between), then closes or waits for
// the client's close. The client reads lines with ReadLine or the line event.
std::vector<std::string> ReadLines(const std::vector<std::string>& reads, bool peerCloses,
                                   bool useReadLine, size_t expected) {
    std::atomic<bool> over{false};
    TThreadPeer peer([&](SOCKET s) {
        for (auto& r : reads) {
            SendAll(s, r);
            Sleep(20);
        }
        if (!peerCloses) RecvUntilClose(s, 10000);
        over = true;
    });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port(), false);
    std::vector<std::string> lines;
    if (!useReadLine) {
        ws->SetLineMode(true);
        ws->SetOnDataAvailable(
            TDataAvailable([&](TObject*, Word) { lines.push_back(ws->ReceiveStr()); }));
    }
    ws->Connect();
    if (PumpUntil([&] { return p.Trace.Has("connected 0"); })) {
        if (useReadLine) {
            while (lines.size() < expected) {
                AnsiString line;
                try {
                    ws->ReadLine(-3000, line);
                } catch (ESocketException&) {
                    break;  // closed, nothing held
                }
                if (line.empty()) break;
                lines.push_back(line);
            }
        } else {
            PumpUntil([&] { return lines.size() >= expected; }, 3000);
        }
    }
    ws->Close();
    PumpUntil([&] { return over.load(); });
    FreeObj(ws);
    return lines;
}

// ---- a listener ------------------------------------------------------------------------------

// Serves as the echo server: each accepted connection is adopted by a socket that sends back
// what it receives. Counts what OnSessionAvailable saw.
struct TEchoServer {
    TWSocket* Listener;
    std::vector<TWSocket*> Conns;
    int Accepted = 0, Failed = 0;
    TEchoServer() {
        Listener = CreateComponent<TWSocket>(nullptr);
        Listener->SetAddr("127.0.0.1");
        Listener->SetRemotePort("0");
        Listener->SetListenBacklog(16);  // the clients gone before Accept wait there
        Listener->SetOnSessionAvailable(TSessionAvailable([this](TObject*, Word) {
            TSocket h = Listener->Accept();
            if (h == INVALID_SOCKET) {
                ++Failed;
                return;
            }
            ++Accepted;
            TWSocket* c = CreateComponent<TWSocket>(nullptr);
            Conns.push_back(c);
            c->SetOnDataAvailable(TDataAvailable([c](TObject*, Word) {
                char buf[4096];
                int n = c->Receive(buf, sizeof buf);
                if (n > 0) c->Send(buf, n);
            }));
            c->Dup(h);
        }));
        Listener->Listen();
    }
    int Port() { return std::stoi(Listener->GetXPort()); }
    ~TEchoServer() {
        for (TWSocket* c : Conns) FreeObj(c);
        FreeObj(Listener);
    }
};

SOCKET ConnectTo(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A client gone before the listener took it: an orderly close, or a reset (SO_LINGER 0).
void ConnectAndGo(int port, bool reset) {
    SOCKET s = ConnectTo(port);
    if (s == INVALID_SOCKET) return;
    if (reset) {
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    }
    closesocket(s);
}

// A client served on a thread: sends its text, expects it back, closes. Result in Echo.
struct TEchoClient {
    std::string Text, Echo;
    std::atomic<bool> Done{false};
    std::thread T;
    TEchoClient(int port, std::string text) : Text(std::move(text)) {
        T = std::thread([this, port] {
            SOCKET s = ConnectTo(port);
            if (s != INVALID_SOCKET) {
                SendAll(s, Text);
                Echo = RecvExactly(s, Text.size(), 5000);
                closesocket(s);
            }
            Done = true;
        });
    }
    ~TEchoClient() {
        if (T.joinable()) T.join();
    }
};

// Client steps of a listener case: 's' served, 'c' closes before Accept, 'r' resets before
// Accept. Returns "" when every served client got its echo and the listener is still
// listening; the dead clients connect while the listener's thread is busy (nothing pumps).
std::string RunListenerCase(const std::string& steps) {
    TEchoServer server;
    if (server.Listener->State() != wsListening) return "listener did not listen";
    const int port = server.Port();
    std::ostringstream o;
    int served = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const char st = steps[i];
        if (st == 'c' || st == 'r') {
            ConnectAndGo(port, st == 'r');
            continue;
        }
        std::string text = "client " + std::to_string(i) + " of " + steps;
        TEchoClient client(port, text);
        PumpUntil([&] { return client.Done.load(); }, 8000);
        if (client.Echo != text) o << "client " << i << " got \"" << client.Echo << "\"; ";
        ++served;
    }
    PumpFor(30);
    if (server.Listener->State() != wsListening)
        o << "listener state " << server.Listener->State() << " after " << steps << "; ";
    if (server.Accepted < served) o << "accepted " << server.Accepted << " of " << served;
    return o.str();
}

uint32_t EnvNumber(const char* name, uint32_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : otherwise;
}

}  // namespace

// ---- tables ----------------------------------------------------------------------------------

// Lines per read x how they are read x whether the peer closes right after its last read.
TEST(SocketDelivery, EachLineIsHandedOutOnceInOrder) {
    const std::vector<std::vector<std::string>> readsOf = {
        {"AB\r\n"},
        {"AB\r\nCD\r\n"},
        {"AB\r\nCD\r\nEF\r\n"},
        {"AB\r", "\nCD\r\n"},
        {"AB\r\nC", "D\r\nEF\r", "\n"},
        {"AB\r\nCD\r", "\nEF\r\nGH\r\n"},
    };
    for (const auto& reads : readsOf) {
        std::string all;
        for (auto& r : reads) all += r;
        std::vector<std::string> want;
        for (size_t at = 0; at < all.size();) {
            size_t e = all.find("\r\n", at);
            want.push_back(all.substr(at, e + 2 - at));
            at = e + 2;
        }
        for (bool useReadLine : {true, false})
            for (bool peerCloses : {false, true}) {
                auto got = ReadLines(reads, peerCloses, useReadLine, want.size());
                std::string shown;
                for (auto& r : reads) shown += "[" + r + "]";
                EXPECT_EQ(got, want) << (useReadLine ? "ReadLine" : "line event") << ", reads "
                                     << shown << (peerCloses ? ", peer closes" : "");
            }
    }
}

// A ReadLine after the peer closed still returns the lines that came with the last read,
// then the unterminated rest, then reports the closed socket.
TEST(SocketDelivery, ReadLineReturnsHeldLinesAfterThePeerClosed) {
    TThreadPeer peer([&](SOCKET s) { SendAll(s, "one\r\ntwo\r\nrest"); });
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, peer.Port(), false);
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    AnsiString line;
    ws->ReadLine(-3000, line);
    EXPECT_EQ(line, "one\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }));
    ws->ReadLine(-3000, line);
    EXPECT_EQ(line, "two\r\n");
    ws->ReadLine(-3000, line);
    EXPECT_EQ(line, "rest");
    EXPECT_THROW(ws->ReadLine(-100, line), ESocketException);
    FreeObj(ws);
}

struct TSendRow {
    size_t Size;
    DWORD Delay;
    TCloseWay Way;
};

class SocketDeliverySend : public ::testing::TestWithParam<TSendRow> {};

// Sizes x a reader that starts at once, 1 s or 2 s late x four ways to close: the peer gets
// every byte, then an orderly end.
TEST_P(SocketDeliverySend, ThePeerGetsEveryByteBeforeTheEnd) {
    const TSendRow& r = GetParam();
    TSendCase c{r.Size, 1, r.Delay, 64 * 1024, 0, r.Way};
    EXPECT_EQ(RunSendCase(c, static_cast<uint32_t>(r.Size + r.Delay)), "") << Describe(c);
}

// 8 MB is about twice what the system buffers on loopback, so a close or a stall shows; one
// 40 MB row keeps the size seen lost (under wine a megabyte costs about half a second).
std::vector<TSendRow> SendRows() {
    std::vector<TSendRow> rows;
    for (size_t size : {size_t(100) * 1000, size_t(8) * 1000 * 1000})
        for (DWORD delay : {0u, 1000u, 2000u})
            for (TCloseWay way : {cwClose, cwDelayed, cwInDataSent, cwFlush})
                rows.push_back({size, delay, way});
    rows.push_back({size_t(40) * 1000 * 1000, 2000u, cwClose});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, SocketDeliverySend, ::testing::ValuesIn(SendRows()),
                         [](const ::testing::TestParamInfo<TSendRow>& i) {
                             return std::to_string(i.param.Size / 1000) + "kB_" +
                                    std::to_string(i.param.Delay) + "msLate_" +
                                    CloseWayName[i.param.Way];
                         });

// A slow reader (a read of 1 or 3 kB a millisecond, starting 1 s late, small system buffers)
// makes the system take part of a piece now and then: sending goes on until the system refuses, so everything
// arrives and OnDataSent comes.
TEST(SocketDelivery, ASlowReaderGetsALargeSendWhole) {
    for (int readSize : {1000, 3000}) {  // reads that free room in odd amounts
        TSendCase c{1500 * 1000, 2, 1000, readSize, 1, cwInDataSent, true};
        EXPECT_EQ(RunSendCase(c, 77), "") << Describe(c);
    }
}

// A close that cannot deliver (the peer never reads) gives up after FlushTimeout seconds
// without progress and reports the time-out. (It resets the connection; a reader under wine
// sees that as an end after the data it had, so the end is not judged here.)
TEST(SocketDelivery, ACloseThatCannotDeliverReportsAnError) {
    std::atomic<bool> hold{true};
    TLateReader reader(0, 64 * 1024, 0, &hold);
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, reader.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    std::string lots = Payload(5, 16 * 1000 * 1000);  // far more than the system buffers take
    ws->Send(lots.data(), static_cast<int>(lots.size()));
    ws->SetFlushTimeout(1);
    ws->Close();
    EXPECT_EQ(ws->State(), wsConnected);  // still sending
    ws->SetOnError(TNotifyEvent(
        [&](TObject*) { p.Trace.Add("error " + std::to_string(ws->GetLastError())); }));
    EXPECT_EQ(ws->Send("x", 1), -1);  // nothing more is taken after Close
    EXPECT_TRUE(p.Trace.Has("error 10058")) << p.Trace.Joined();
    ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }, 10000));
    EXPECT_TRUE(p.Trace.Has("closed 10060")) << p.Trace.Joined();
    hold = false;
    ASSERT_TRUE(reader.Join(10000));
    EXPECT_LT(reader.Got.Count, lots.size());
    FreeObj(ws);
}

// Close, then the socket is released, freed or aborted while its queue still holds data for
// a peer that has not read yet: what Send took is dropped, so the peer must not see an orderly
// end after a part of it.
TEST(SocketDelivery, ASocketGoneDuringItsCloseDoesNotEndInOrder) {
    for (const char* way : {"Release", "free", "Abort"}) {
        std::atomic<bool> hold{true};
        TLateReader reader(0, 64 * 1024, 0, &hold);
        TSocketProbe p;
        TWSocket* ws = NewProbedClient(p, reader.Port());
        ws->Connect();
        ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
        const size_t size = 8 * 1000 * 1000;
        std::string lots = Payload(13, size);
        ws->Send(lots.data(), static_cast<int>(lots.size()));
        ws->Close();
        ASSERT_EQ(ws->State(), wsConnected) << way;  // draining
        // An orderly end would bring the peer all the system took; a reset drops what it holds.
        const int64_t taken = ws->WriteCount();
        if (std::string(way) == "Release") {
            ws->Release();
            PumpUntil([&] { return false; }, 300);
        } else if (std::string(way) == "free") {
            FreeObj(ws);
        } else {
            ws->Abort();
        }
        hold = false;
        ASSERT_TRUE(reader.Join(20000)) << way;
        EXPECT_LT(reader.Got.Count, static_cast<size_t>(taken)) << way << ", end " << reader.End;
        if (std::string(way) == "Abort") FreeObj(ws);
    }
}

// A reader that keeps reading, slowly, for longer than FlushTimeout in all: the close waits on,
// since the bound is on a stall, and ends in order.
TEST(SocketDelivery, ACloseOutlastsFlushTimeoutWhileThePeerReads) {
    TLateReader reader(0, 16384, 5, nullptr, 32768);
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, reader.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    ws->SetSocketSndBufSize(32768);
    ws->SetFlushTimeout(1);
    const size_t size = 6 * 1000 * 1000;  // several seconds at this pace
    std::string lots = Payload(9, size);
    ws->Send(lots.data(), static_cast<int>(lots.size()));
    ws->Close();
    ASSERT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }, 60000));
    ASSERT_TRUE(reader.Join(30000));
    EXPECT_EQ(reader.Got.Count, size);
    EXPECT_EQ(reader.Got.H, PayloadDigest(9, size));
    EXPECT_EQ(p.Trace.Joined(), "state opened; state connecting; state connected; connected 0; "
                                "state closed; closed 0; ");
    FreeObj(ws);
}

// The peer ends its side (a FIN) while our queue still holds megabytes; then it reads them
// all, resets after a part, or never reads. The socket sends on, and reports the end once,
// after the queue, with its outcome; "all sent" never follows a failure.
TEST(SocketDelivery, ThePeersEndWhileTheQueueHoldsDataIsReportedOnceWithTheOutcome) {
    enum {
        reads,
        resets,
        neverReads
    };
    for (int peerWay : {reads, resets, neverReads}) {
        const size_t size = 8 * 1000 * 1000;
        std::string data = Payload(11, size);
        TDigest got;
        TThreadPeer peer([&](SOCKET s) {
            shutdown(s, SD_SEND);
            Sleep(500);
            if (peerWay == neverReads) {
                Sleep(2500);
                return;
            }
            std::vector<char> buf(65536);
            DWORD to = 20000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&to), sizeof to);
            for (;;) {
                int k = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
                if (k <= 0) break;
                got.Add(buf.data(), static_cast<size_t>(k));
                if (peerWay == resets && got.Count >= 200000) {
                    linger l{1, 0};
                    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                               sizeof l);
                    break;
                }
            }
        });
        TSocketProbe p;
        TWSocket* ws = NewProbedClient(p, peer.Port());
        ws->SetOnSessionConnected(TSessionConnected([&](TObject*, Word e) {
            p.Trace.Add("connected " + std::to_string(e));
            ws->Send(data.data(), static_cast<int>(data.size()));
        }));
        ws->SetFlushTimeout(1);
        ws->Connect();
        EXPECT_TRUE(PumpUntil([&] { return ws->State() == wsClosed; }, 30000));
        EXPECT_TRUE(peer.Join(30000));
        PumpFor(200);
        const std::string trace = p.Trace.Joined();
        int closed = 0;
        for (auto& t : p.Trace.Items) closed += t.rfind("closed ", 0) == 0;
        EXPECT_EQ(closed, 1) << peerWay << ": " << trace;
        const int at = p.Trace.IndexOf("closed 0");
        if (peerWay == reads) {
            EXPECT_EQ(got.Count, size) << trace;
            EXPECT_EQ(got.H, PayloadDigest(11, size));
            EXPECT_GE(at, 0) << trace;
        } else {
            EXPECT_LT(at, 0) << peerWay << ": " << trace;
            const int sent = p.Trace.IndexOf("sent 0");
            EXPECT_LT(sent, 0) << peerWay << ": " << trace;
        }
        FreeObj(ws);
    }
}

// A socket whose close still sends to one peer adopts another connection: the new peer gets
// none of the old bytes and its connection stays up.
TEST(SocketDelivery, DupOnASocketStillClosingStartsClean) {
    std::atomic<bool> hold{true};
    TLateReader first(0, 65536, 0, &hold);
    TSocketProbe p;
    TWSocket* ws = NewProbedClient(p, first.Port());
    ws->Connect();
    ASSERT_TRUE(PumpUntil([&] { return p.Trace.Has("connected 0"); }));
    std::string lots = Payload(13, 8 * 1000 * 1000);
    ws->Send(lots.data(), static_cast<int>(lots.size()));
    ws->Close();
    ASSERT_TRUE(ws->ClosePending());
    SOCKET ls = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int port = ntohs(BindLoopback(ls).sin_port);
    listen(ls, 1);
    std::string second;
    std::atomic<bool> done{false};
    std::thread client([&] {
        SOCKET c = ConnectTo(port);
        SendAll(c, "hello");
        second = RecvUntilClose(c, 10000);
        closesocket(c);
        done = true;
    });
    SOCKET h = accept(ls, nullptr, nullptr);
    closesocket(ls);
    ws->Dup(h);
    hold = false;
    EXPECT_TRUE(PumpUntil([&] { return p.Received == "hello"; }));
    PumpFor(1000);  // the old close's timer would have ticked
    EXPECT_EQ(ws->State(), wsConnected);
    EXPECT_FALSE(ws->ClosePending());
    ws->SendStr("bye");
    ws->Close();
    PumpUntil([&] { return done.load(); }, 10000);
    client.join();
    EXPECT_EQ(second, "bye");
    first.Join(10000);
    FreeObj(ws);
}

// A listener x clients that close or reset before Accept, then more clients: each later client
// is served and the listener keeps listening.
TEST(SocketDelivery, AListenerOutlivesClientsGoneBeforeAccept) {
    for (const char* steps : {"scs", "srs", "scccsss", "srrrsss", "rs", "crcrss"})
        EXPECT_EQ(RunListenerCase(steps), "") << steps;
}

// ---- the random test -------------------------------------------------------------------------

namespace {

struct TRandomCase {
    char Kind;  // 's' send, 'l' lines, 'a' listener
    TSendCase Send{};
    std::vector<std::string> Reads;  // lines: the peer's reads
    bool PeerCloses = false, UseReadLine = false;
    std::string Steps;  // listener
};

TRandomCase Draw(uint32_t seed) {
    std::mt19937 g(seed);
    auto pick = [&](int n) { return static_cast<int>(g() % static_cast<uint32_t>(n)); };
    TRandomCase rc;
    const int k = pick(20);
    if (k < 12) {
        rc.Kind = 's';
        static const size_t sizes[] = {0, 1, 1459, 1461, 30000, 70000, 200000, 600000};
        size_t size = sizes[pick(8)];
        if (size > 1) size += static_cast<size_t>(pick(1000));
        // A slow reader: small reads, or a pause after each read (cheap cases: the random test
        // runs hundreds of them).
        static const int reads[] = {2048, 16384, 65536};
        const int readSize = reads[pick(3)];
        rc.Send = {size,
                   1 + pick(4),
                   static_cast<DWORD>(pick(3) == 0 ? 0 : pick(120)),
                   readSize,
                   static_cast<DWORD>(readSize > 2048 && pick(3) == 0 ? 1 : 0),
                   static_cast<TCloseWay>(pick(6)),
                   pick(2) == 0};
    } else if (k < 17) {
        rc.Kind = 'l';
        std::string all;
        const int lines = 1 + pick(5);
        for (int i = 0; i < lines; ++i) {
            std::string line;
            const int len = pick(4) == 0 ? pick(3000) : pick(12);
            for (int j = 0; j < len; ++j) line += static_cast<char>('a' + pick(26));
            all += line + "\r\n";
        }
        // Cut the stream into 1 to 3 reads anywhere, a CR LF split included.
        std::vector<size_t> cuts;
        for (int i = pick(3); i > 0; --i)
            cuts.push_back(1 + static_cast<size_t>(pick(static_cast<int>(all.size()) - 1)));
        std::sort(cuts.begin(), cuts.end());
        size_t at = 0;
        for (size_t c : cuts) {
            if (c > at) rc.Reads.push_back(all.substr(at, c - at));
            at = c > at ? c : at;
        }
        rc.Reads.push_back(all.substr(at));
        rc.PeerCloses = pick(2) == 0;
        rc.UseReadLine = pick(2) == 0;
    } else {
        rc.Kind = 'a';
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) rc.Steps += "scr"[pick(3)];
        rc.Steps += 's';  // a client after the last one gone
    }
    return rc;
}

std::string Show(const TRandomCase& rc) {
    if (rc.Kind == 's') return "send: " + Describe(rc.Send);
    if (rc.Kind == 'a') return "listener: " + rc.Steps;
    std::string s = std::string("lines (") + (rc.UseReadLine ? "ReadLine" : "line event") +
                    (rc.PeerCloses ? ", peer closes" : "") + "):";
    for (auto& r : rc.Reads) s += " [" + std::to_string(r.size()) + " bytes]";
    return s;
}

std::string RunRandomCase(const TRandomCase& rc, uint32_t seed) {
    if (rc.Kind == 's') return RunSendCase(rc.Send, seed);
    if (rc.Kind == 'a') return RunListenerCase(rc.Steps);
    std::string all;
    for (auto& r : rc.Reads) all += r;
    std::vector<std::string> want;
    for (size_t at = 0; at < all.size();) {
        size_t e = all.find("\r\n", at);
        want.push_back(all.substr(at, e + 2 - at));
        at = e + 2;
    }
    auto got = ReadLines(rc.Reads, rc.PeerCloses, rc.UseReadLine, want.size());
    if (got == want) return "";
    std::ostringstream o;
    o << "got " << got.size() << " of " << want.size() << " lines";
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i] != want[i]) {
            o << ", line " << i << " differs";
            break;
        }
    return o.str();
}

// Smaller forms of a failing case: half the bytes, one read fewer, one client fewer.
std::vector<TRandomCase> Smaller(const TRandomCase& rc) {
    std::vector<TRandomCase> r;
    if (rc.Kind == 's' && rc.Send.Size > 1) {
        TRandomCase c = rc;
        c.Send.Size /= 2;
        r.push_back(c);
    }
    if (rc.Kind == 'l' && rc.Reads.size() > 1)
        for (size_t i = 0; i < rc.Reads.size(); ++i) {
            TRandomCase c = rc;
            c.Reads.erase(c.Reads.begin() + static_cast<std::ptrdiff_t>(i));
            std::string all;
            for (auto& x : c.Reads) all += x;
            if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\n") == 0) r.push_back(c);
        }
    if (rc.Kind == 'a' && rc.Steps.size() > 2)
        for (size_t i = 0; i + 1 < rc.Steps.size(); ++i) {
            TRandomCase c = rc;
            c.Steps.erase(i, 1);
            r.push_back(c);
        }
    return r;
}

}  // namespace

// "Every byte sent arrives once, in order, and every connection a listener can accept is
// served": random send sizes, pieces, reader delays and speeds, ways to close, lines cut into
// reads anywhere, and clients that close or reset before Accept. UPD_DELIVERY_SEED and
// UPD_DELIVERY_CASES set the first seed and the number of cases; a failure prints its seed and
// the smallest form of it that still fails.
TEST(DeliveryRandom, EveryByteArrivesOnceInOrderAndEveryConnectionIsServed) {
    const uint32_t first = EnvNumber("UPD_DELIVERY_SEED", 20261214);
    const uint32_t cases = EnvNumber("UPD_DELIVERY_CASES", 200);
    int failures = 0;
    auto report = [&](uint32_t seed, TRandomCase rc, std::string why) {
        ++failures;
        for (bool shrunk = true; shrunk;) {
            shrunk = false;
            for (const TRandomCase& c : Smaller(rc)) {
                std::string w = RunRandomCase(c, seed);
                if (w.empty()) continue;
                rc = c;
                why = w;
                shrunk = true;
                break;
            }
        }
        ADD_FAILURE() << "seed " << seed << " fails; smallest case: " << Show(rc) << ": " << why;
    };
    for (uint32_t k = 0; k < cases && failures < 3;) {
        // Sending cases that follow each other run at once, up to eight, in one message loop.
        std::vector<std::pair<uint32_t, TRandomCase>> batch;
        std::vector<std::unique_ptr<TSendRun>> runs;
        for (; k < cases && runs.size() < 8; ++k) {
            TRandomCase rc = Draw(first + k);
            if (rc.Kind != 's') break;
            batch.emplace_back(first + k, rc);
            runs.emplace_back(new TSendRun(rc.Send, first + k));
        }
        if (!runs.empty()) {
            PumpUntil(
                [&] {
                    for (auto& r : runs)
                        if (!r->Over()) return false;
                    return true;
                },
                60000);
            for (size_t i = 0; i < runs.size(); ++i) {
                std::string why = runs[i]->Verdict();
                if (!why.empty()) report(batch[i].first, batch[i].second, why + " (in a batch)");
            }
            continue;
        }
        const uint32_t seed = first + k++;
        TRandomCase rc = Draw(seed);
        std::string why = RunRandomCase(rc, seed);
        if (!why.empty()) report(seed, rc, why);
    }
    std::printf("DeliveryRandom: %u cases from seed %u\n", cases, first);
}
