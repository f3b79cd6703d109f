// One download with THttpCli::Get into a file stream, for http_bench.py. Not a test.
//   http_get_bench.exe URL OUTFILE [ver=1.0|1.1]
// Prints one line: bytes=N secs=S cpu=C docdata=D status=X (cpu: this process's user and
// kernel time; docdata: OnDocData calls, one per receive that carried body bytes).
#include "bench/BenchClock.h"
#include "http/NetHttpProt.h"

#include <cstdio>

namespace {

struct TCounter {
    int64_t Calls = 0;
    void DocData(TObject*, const void*, int) { ++Calls; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: http_get_bench URL OUTFILE [ver=1.1]\n");
        return 2;
    }
    // No application object: the client's wait drains this thread's queue itself.
    NetHttpProtInitialize();
    int rc = 0;
    {
        TCounter counter;
        THttpCli* cli = CreateComponent<THttpCli>(nullptr);
        TFileStream* out = new TFileStream(argv[2], fmCreate);
        cli->SetURL(argv[1]);
        if (argc > 3 && AnsiString(argv[3]) == "ver=1.1") cli->SetRequestVer("1.1");
        cli->SetRcvdStream(out);
        cli->SetOnDocData(TDocDataEvent(&counter, &TCounter::DocData));
        const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds();
        try {
            cli->Get();
        } catch (const Exception& e) {
            fprintf(stderr, "Get failed: %s\n", e.Message().c_str());
            rc = 1;
        }
        const double t1 = BenchWallSeconds(), c1 = BenchCpuSeconds();
        printf("bytes=%lld secs=%.4f cpu=%.4f docdata=%lld status=%d\n",
               (long long)cli->RcvdCount(), t1 - t0, c1 - c0, (long long)counter.Calls,
               cli->StatusCode());
        fflush(stdout);
        delete out;
        FreeObj(cli);
    }
    NetHttpProtFinalize();
    return rc;
}
