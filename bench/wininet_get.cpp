// One download with the platform's own HTTP client (WinINet), for http_bench.py: the
// reference our client is measured against under the same wine. Not a test.
//   wininet_get.exe URL OUTFILE
// Prints one line: bytes=N secs=S cpu=C reads=R (64 KB InternetReadFile calls).
#include "bench/BenchClock.h"
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: wininet_get URL OUTFILE\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot create %s\n", argv[2]);
        return 1;
    }
    const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds();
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
    std::vector<char> buf(64 * 1024);
    long long total = 0, reads = 0;
    for (;;) {
        DWORD n = 0;
        if (!InternetReadFile(url, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
            fprintf(stderr, "InternetReadFile failed: %lu\n", GetLastError());
            return 1;
        }
        ++reads;
        if (n == 0) break;
        DWORD w = 0;
        if (!WriteFile(file, buf.data(), n, &w, nullptr) || w != n) {
            fprintf(stderr, "WriteFile failed\n");
            return 1;
        }
        total += n;
    }
    InternetCloseHandle(url);
    InternetCloseHandle(inet);
    CloseHandle(file);
    const double t1 = BenchWallSeconds(), c1 = BenchCpuSeconds();
    printf("bytes=%lld secs=%.4f cpu=%.4f reads=%lld\n", total, t1 - t0, c1 - c0, reads);
    return 0;
}
