// One https download with the platform's own HTTP client (WinINet), for https_bench.py. The
// server's certificate comes from the benchmark's own CA, which the platform does not know:
// that check, the revocation check a private CA cannot answer, and the name check (wine's
// does not read the certificate's IP address entry) are switched off. Not a test.
//   wininet_https_get.exe HOST PORT PATH OUTFILE
// Prints one line: bytes=N secs=S cpu=C reads=R (64 KB InternetReadFile calls).
#include "bench/WinInetGet.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: wininet_https_get HOST PORT PATH OUTFILE\n");
        return 2;
    }
    HANDLE file = CreateOutFile(argv[4]);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const double t0 = BenchWallSeconds(), c0 = BenchCpuSeconds(), s0 = BenchServerSeconds();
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
    long long total = 0, reads = 0;
    if (!ReadToFile(req, file, total, reads)) return 1;
    InternetCloseHandle(req);
    InternetCloseHandle(conn);
    InternetCloseHandle(inet);
    CloseHandle(file);
    PrintWinInetResult(total, reads, t0, c0, s0);
    return 0;
}
