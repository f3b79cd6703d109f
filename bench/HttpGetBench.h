// The timed download of http_get_bench and https_get_bench: one Get of a client set up by the
// caller into a file stream. Prints one line: bytes=N secs=S cpu=C docdata=D status=X
// [server=W] (cpu: this process's user and kernel time; docdata: OnDocData calls, one per
// receive that carried body bytes; server: the wine server's time, when the driver names it).
// Returns the program's exit code.
#pragma once

#include "bench/BenchClock.h"
#include "http/NetHttpProt.h"

#include <cstdio>

struct TDocDataCounter {
    int64_t Calls = 0;
    void DocData(TObject*, const void*, int) { ++Calls; }
};

inline int TimedGet(THttpCli* cli, const char* url, const char* outFile) {
    TDocDataCounter counter;
    TFileStream* out = new TFileStream(outFile, fmCreate);
    cli->SetURL(url);
    cli->SetRcvdStream(out);
    cli->SetOnDocData(TDocDataEvent(&counter, &TDocDataCounter::DocData));
    int rc = 0;
    const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds(), s0 = BenchServerSeconds();
    try {
        cli->Get();
    } catch (const Exception& e) {
        fprintf(stderr, "Get failed: %s\n", e.Message().c_str());
        rc = 1;
    }
    const double t1 = BenchWallSeconds(), c1 = BenchCpuSeconds(), s1 = BenchServerSeconds();
    printf("bytes=%lld secs=%.4f cpu=%.4f docdata=%lld status=%d", (long long)cli->RcvdCount(),
           t1 - t0, c1 - c0, (long long)counter.Calls, cli->StatusCode());
    if (s0 >= 0 && s1 >= 0) printf(" server=%.4f", s1 - s0);
    printf("\n");
    fflush(stdout);
    cli->SetRcvdStream(nullptr);
    delete out;
    return rc;
}
