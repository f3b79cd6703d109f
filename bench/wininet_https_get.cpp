// One https download with the platform's own HTTP client (WinINet), for https_bench.py. The
// server's certificate comes from the benchmark's own CA, which the platform does not know:
// that check, the revocation check a private CA cannot answer, and the name check (wine's
// does not read the certificate's IP address entry) are switched off. Not a test.
//   wininet_https_get.exe HOST PORT PATH OUTFILE
// Prints one line: bytes=N secs=S cpu=C reads=R (64 KB InternetReadFile calls).
#include "bench/BenchClock.h"
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: wininet_https_get HOST PORT PATH OUTFILE\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot create %s\n", argv[4]);
        return 1;
    }
    const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds();
    HINTERNET inet = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET conn =
        inet ? InternetConnectA(inet, argv[1], static_cast<INTERNET_PORT>(atoi(argv[2])), nullptr,
                                nullptr, INTERNET_SERVICE_HTTP, 0, 0)
             : nullptr;
    HINTERNET req = conn ? HttpOpenRequestA(conn, "GET", argv[3], nullptr, nullptr, nullptr,
                                            INTERNET_FLAG_SECURE | INTERNET_FLAG_RELOAD |
                                                INTERNET_FLAG_NO_CACHE_WRITE,
                                            0)
                         : nullptr;
    if (!req) {
        fprintf(stderr, "HttpOpenRequest failed: %lu\n", GetLastError());
        return 1;
    }
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_REVOCATION |
                  SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    InternetSetOptionA(req, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    if (!HttpSendRequestA(req, nullptr, 0, nullptr, 0)) {
        fprintf(stderr, "HttpSendRequest failed: %lu\n", GetLastError());
        return 1;
    }
    std::vector<char> buf(64 * 1024);
    long long total = 0, reads = 0;
    for (;;) {
        DWORD n = 0;
        if (!InternetReadFile(req, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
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
    InternetCloseHandle(req);
    InternetCloseHandle(conn);
    InternetCloseHandle(inet);
    CloseHandle(file);
    const double t1 = BenchWallSeconds(), c1 = BenchCpuSeconds();
    printf("bytes=%lld secs=%.4f cpu=%.4f reads=%lld\n", total, t1 - t0, c1 - c0, reads);
    return 0;
}
