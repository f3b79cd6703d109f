// One download with the platform's own HTTP client (WinINet), for http_bench.py: the
// reference our client is measured against under the same wine. Not a test.
//   wininet_get.exe URL OUTFILE
// Prints one line: bytes=N secs=S cpu=C reads=R (64 KB InternetReadFile calls).
#include "bench/WinInetGet.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: wininet_get URL OUTFILE\n");
        return 2;
    }
    HANDLE file = CreateOutFile(argv[2]);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds(), s0 = BenchServerSeconds();
    HINTERNET inet = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET url = inet ? InternetOpenUrlA(inet, argv[1], nullptr, 0,
                                            INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                                INTERNET_FLAG_PRAGMA_NOCACHE,
                                            0)
                         : nullptr;
    if (!url) {
        fprintf(stderr, "InternetOpenUrl failed: %lu\n", GetLastError());
        return 1;
    }
    long long total = 0, reads = 0;
    if (!ReadToFile(url, file, total, reads)) return 1;
    InternetCloseHandle(url);
    InternetCloseHandle(inet);
    CloseHandle(file);
    PrintWinInetResult(total, reads, t0, c0, s0);
    return 0;
}
