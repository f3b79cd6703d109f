// One download with THttpCli::Get into a file stream, for http_bench.py. Not a test.
//   http_get_bench.exe URL OUTFILE [ver=1.0|1.1]
// Prints one line: bytes=N secs=S cpu=C docdata=D status=X (bench/HttpGetBench.h).
#include "bench/HttpGetBench.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: http_get_bench URL OUTFILE [ver=1.1]\n");
        return 2;
    }
    // No application object: the client's wait drains this thread's queue itself.
    NetHttpProtInitialize();
    int rc = 0;
    {
        THttpCli* cli = CreateComponent<THttpCli>(nullptr);
        if (argc > 3 && AnsiString(argv[3]) == "ver=1.1") cli->SetRequestVer("1.1");
        rc = TimedGet(cli, argv[1], argv[2]);
        FreeObj(cli);
    }
    NetHttpProtFinalize();
    return rc;
}
