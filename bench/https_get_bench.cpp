// One download with TSslHttpCli::Get into a file stream, for https_bench.py. Not a test.
//   https_get_bench.exe URL OUTFILE CAFILE
// Prints one line: bytes=N secs=S cpu=C docdata=D status=X (as http_get_bench).
#include "bench/HttpGetBench.h"
#include "http/NetSslHttpCli.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: https_get_bench URL OUTFILE CAFILE\n");
        return 2;
    }
    NetHttpProtInitialize();
    int rc = 0;
    {
        TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
        ctx->SetSslVersionMethod(sslV23_CLIENT);
        ctx->SetSslCAFile(argv[3]);
        ctx->SetSslVerifyPeer(true);
        TSslHttpCli* cli = CreateComponent<TSslHttpCli>(nullptr);
        cli->SetSslContext(ctx);
        rc = TimedGet(cli, argv[1], argv[2]);
        FreeObj(cli);
        FreeObj(ctx);
    }
    NetHttpProtFinalize();
    return rc;
}
