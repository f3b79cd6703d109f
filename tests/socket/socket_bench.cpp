// Receive speed of TWSocket (message-driven) against a plain blocking recv loop, both fed by
// the same loopback sender thread. Not a test: prints MB/s, the ratio and CPU time per MB.
//   socket_bench.exe [MB=256] [read sizes in KB...=8 64]
// Each measurement runs three times and the best run is kept (the machine is shared).
#include "socket/NetWSocket.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Kernel plus user time of the whole process, so the sender thread's share is in both
// measurements. FILETIME counts 100 ns units: 5,000,000 of them give 0.5 s.
double CpuSeconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](FILETIME f) { return (double(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
}

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    // Ticks over ticks per second: 25,000,000 at a frequency of 10,000,000 is 2.5 s. Only
    // differences between two calls are used.
    return double(c.QuadPart) / double(f.QuadPart);
}

// Listens on 127.0.0.1:0; the thread sends `total` bytes to the first client, then closes.
struct TSender {
    SOCKET Listen;
    int Port;
    std::thread Thread;
    explicit TSender(int64_t total) {
        Listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Listen, (sockaddr*)&a, sizeof a);
        int len = sizeof a;
        getsockname(Listen, (sockaddr*)&a, &len);
        Port = ntohs(a.sin_port);
        listen(Listen, 1);
        // The port is known and listening before the thread starts, so the receiver can connect
        // right after construction. The thread uses this object's Listen, so the object must stay
        // in place until the join.
        Thread = std::thread([this, total] {
            SOCKET c = accept(Listen, nullptr, nullptr);
            std::vector<char> buf(1 << 20, 'b');
            int64_t left = total;
            while (left > 0) {
                // The last request is cut to what is left, and send may take less than asked, so
                // left drops by the count it returns.
                int n = send(c, buf.data(), (int)std::min<int64_t>(left, (int64_t)buf.size()), 0);
                if (n <= 0) break;
                left -= n;
            }
            shutdown(c, SD_SEND);
            closesocket(c);
        });
    }
    ~TSender() {
        // Joined before the listening socket is closed, as the thread still uses it. The accept
        // has no time limit, so a client must have connected by now.
        Thread.join();
        closesocket(Listen);
    }
};

struct TResult {
    // MB means 1048576 bytes here, and CpuPerMB is in seconds until main prints it as
    // milliseconds.
    double MBps, CpuPerMB;
    int64_t Bytes;
};

TResult Blocking(int64_t total, int readSize) {
    TSender snd(total);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)snd.Port);
    connect(s, (sockaddr*)&a, sizeof a);
    std::vector<char> buf((size_t)readSize);
    // Started after connect, so connection set-up is not in the time.
    double t0 = Now(), c0 = CpuSeconds();
    int64_t got = 0;
    for (;;) {
        int n = recv(s, buf.data(), readSize, 0);
        if (n <= 0) break;
        got += n;
    }
    double t = Now() - t0, c = CpuSeconds() - c0;
    // Closed before snd is destroyed: if recv ended early, the sender's send then fails instead of
    // blocking the join.
    closesocket(s);
    double mb = got / 1048576.0;
    return {mb / t, c / mb, got};
}

TResult Async(int64_t total, int readSize) {
    TSender snd(total);
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    std::vector<char> buf((size_t)readSize);
    int64_t got = 0;
    bool closed = false;
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        // One Receive per event, so a smaller read size also means more events for the same data.
        int n = ws->Receive(buf.data(), readSize);
        if (n > 0) got += n;
    }));
    ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word) { closed = true; }));
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(std::to_string(snd.Port));
    // Started before Connect, so unlike in Blocking the set-up counts here.
    double t0 = Now(), c0 = CpuSeconds();
    ws->Connect();
    MSG msg;
    while (!closed && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    double t = Now() - t0, c = CpuSeconds() - c0;
    // Freed while buf, got and closed still exist, since the handlers refer to them.
    FreeObj(ws);
    double mb = got / 1048576.0;
    return {mb / t, c / mb, got};
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    int64_t mb = argc > 1 ? std::atoll(argv[1]) : 256;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]) * 1024);
    if (sizes.empty()) sizes = {8 * 1024, 64 * 1024};
    int64_t total = mb * 1048576;
    std::printf("%-8s %12s %12s %8s %14s %14s\n", "read", "TWSocket", "blocking", "ratio", "cpu ms/MB TW",
                "cpu ms/MB blk");
    for (int size : sizes) {
        TResult b{0, 1e9, 0}, a{0, 1e9, 0};
        // The two kinds take turns, so a busy spell on the machine is less likely to hit only one
        // of them.
        for (int round = 0; round < 3; ++round) {
            TResult rb = Blocking(total, size);
            TResult ra = Async(total, size);
            // The fastest run is kept whole: its CPU figure goes with it, even if another round
            // used less.
            if (rb.MBps > b.MBps) b = rb;
            if (ra.MBps > a.MBps) a = ra;
        }
        if (a.Bytes != total || b.Bytes != total)
            std::printf("short read: async %lld blocking %lld of %lld\n", (long long)a.Bytes, (long long)b.Bytes,
                        (long long)total);
        // A ratio of 1.00 means equal speed, and above that TWSocket was faster. A CpuPerMB of
        // 0.002 s prints as 2.000.
        std::printf("%5d KB %9.1f MB/s %7.1f MB/s %8.2f %14.3f %14.3f\n", size / 1024, a.MBps, b.MBps, a.MBps / b.MBps,
                    a.CpuPerMB * 1000, b.CpuPerMB * 1000);
        std::fflush(stdout);
    }
    return 0;
}
