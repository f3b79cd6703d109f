// One download with TSslHttpCli::Get into a file stream, for https_bench.py. Not a test.
//   https_get_bench.exe URL OUTFILE CAFILE
// Prints one line: bytes=N secs=S cpu=C docdata=D status=X (as http_get_bench).
#include "bench/BenchClock.h"
#include "http/NetSslHttpCli.h"

#include <cstdio>

namespace {

struct TCounter {
    int64_t Calls = 0;
    void DocData(TObject*, const void*, int) { ++Calls; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: https_get_bench URL OUTFILE CAFILE\n");
        return 2;
    }
    NetHttpProtInitialize();
    int rc = 0;
    {
        TCounter counter;
        TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
        ctx->SetSslVersionMethod(sslV23_CLIENT);
        ctx->SetSslCAFile(argv[3]);
        ctx->SetSslVerifyPeer(true);
        TSslHttpCli* cli = CreateComponent<TSslHttpCli>(nullptr);
        cli->SetSslContext(ctx);
        TFileStream* out = new TFileStream(argv[2], fmCreate);
        cli->SetURL(argv[1]);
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
        FreeObj(ctx);
    }
    NetHttpProtFinalize();
    return rc;
}
