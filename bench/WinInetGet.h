// The download loop of wininet_get and wininet_https_get: the output file, and the reading of
// an opened WinINet request to its end in 64 KB InternetReadFile calls.
#pragma once

#include "bench/BenchClock.h"
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <vector>

inline HANDLE CreateOutFile(const char* name) {
    HANDLE file =
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fprintf(stderr, "cannot create %s\n", name);
    return file;
}

// Copies what the request delivers into file; false, with a message, when a call fails.
inline bool ReadToFile(HINTERNET req, HANDLE file, long long& total, long long& reads) {
    std::vector<char> buf(64 * 1024);
    total = reads = 0;
    for (;;) {
        DWORD n = 0;
        if (!InternetReadFile(req, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
            fprintf(stderr, "InternetReadFile failed: %lu\n", GetLastError());
            return false;
        }
        ++reads;
        if (n == 0) return true;
        DWORD w = 0;
        if (!WriteFile(file, buf.data(), n, &w, nullptr) || w != n) {
            fprintf(stderr, "WriteFile failed\n");
            return false;
        }
        total += n;
    }
}

// The one line both print: bytes=N secs=S cpu=C reads=R [server=W], timed from t0, c0 and s0.
inline void PrintWinInetResult(long long total, long long reads, double t0, double c0, double s0) {
    const double t1 = BenchWallSeconds(), c1 = BenchCpuSeconds(), s1 = BenchServerSeconds();
    printf("bytes=%lld secs=%.4f cpu=%.4f reads=%lld", total, t1 - t0, c1 - c0, reads);
    if (s0 >= 0 && s1 >= 0) printf(" server=%.4f", s1 - s0);
    printf("\n");
}
