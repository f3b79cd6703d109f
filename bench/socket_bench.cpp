// Receive speed of TWSocket (message-driven) against a plain blocking recv loop, both fed by
// the same loopback sender thread. Not a test: prints MB/s, the ratio, CPU time per MB and the
// receive calls per MB (under wine each costs a roughly fixed time, so their count decides).
//   socket_bench.exe [MB=256] [read sizes in KB...=8 64]
// Each measurement runs five times, alternating; the speeds are the best runs, the ratio is the
// median of the per-round ratios (the machine and its wine server are shared, so single runs
// vary by a factor of two or more, and the two runs of one round see the most similar load).
#include "bench/BenchClock.h"
#include "socket/NetWSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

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
        Thread = std::thread([this, total] {
            SOCKET c = accept(Listen, nullptr, nullptr);
            std::vector<char> buf(1 << 20, 'b');
            int64_t left = total;
            while (left > 0) {
                int n = send(c, buf.data(), (int)std::min<int64_t>(left, (int64_t)buf.size()), 0);
                if (n <= 0) break;
                left -= n;
            }
            shutdown(c, SD_SEND);
            closesocket(c);
        });
    }
    ~TSender() {
        Thread.join();
        closesocket(Listen);
    }
};

struct TResult {
    double MBps, CpuPerMB;
    int64_t Bytes;
    double ReadsPerMB = 0, EmptyPerMB = 0;  // receive calls, and those that found nothing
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
    double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds();
    int64_t got = 0, reads = 0;
    for (;;) {
        int n = recv(s, buf.data(), readSize, 0);
        ++reads;
        if (n <= 0) break;
        got += n;
    }
    double t = BenchWallSeconds() - t0, c = BenchCpuSeconds() - c0;
    closesocket(s);
    double mb = got / 1048576.0;
    return {mb / t, c / mb, got, reads / mb, 0};
}

TResult Async(int64_t total, int readSize) {
    TSender snd(total);
    TWSocket* ws = CreateComponent<TWSocket>(nullptr);
    std::vector<char> buf((size_t)readSize);
    int64_t got = 0, reads = 0, empty = 0;
    bool closed = false;
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        int n = ws->Receive(buf.data(), readSize);
        ++reads;
        if (n > 0)
            got += n;
        else
            ++empty;
    }));
    ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word) { closed = true; }));
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(std::to_string(snd.Port));
    double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds();
    ws->Connect();
    MSG msg;
    while (!closed && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    double t = BenchWallSeconds() - t0, c = BenchCpuSeconds() - c0;
    FreeObj(ws);
    double mb = got / 1048576.0;
    return {mb / t, c / mb, got, reads / mb, empty / mb};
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
    std::printf("%-8s %12s %12s %6s %13s %13s %11s %11s %9s\n", "read", "TWSocket", "blocking",
                "ratio", "cpu ms/MB TW", "cpu ms/MB blk", "reads/MB TW", "empty/MB TW",
                "reads blk");
    for (int size : sizes) {
        TResult b{0, 1e9, 0}, a{0, 1e9, 0};
        std::vector<double> ratios;  // of the two runs of one round, which see the same load
        for (int round = 0; round < 5; ++round) {
            TResult rb = Blocking(total, size);
            TResult ra = Async(total, size);
            ratios.push_back(ra.MBps / rb.MBps);
            if (rb.MBps > b.MBps) b = rb;
            if (ra.MBps > a.MBps) a = ra;
        }
        std::sort(ratios.begin(), ratios.end());
        if (a.Bytes != total || b.Bytes != total)
            std::printf("short read: async %lld blocking %lld of %lld\n", (long long)a.Bytes,
                        (long long)b.Bytes, (long long)total);
        std::printf("%5d KB %7.1f MB/s %7.1f MB/s %6.2f %13.3f %13.3f %11.1f %11.1f %9.1f\n",
                    size / 1024, a.MBps, b.MBps, ratios[ratios.size() / 2], a.CpuPerMB * 1000,
                    b.CpuPerMB * 1000, a.ReadsPerMB, a.EmptyPerMB, b.ReadsPerMB);
        std::fflush(stdout);
    }
    return 0;
}
