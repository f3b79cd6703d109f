// Clocks of the benchmark programs: wall time from the performance counter, and the
// process's own CPU time (user + kernel).
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline double BenchWallSeconds() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) / double(f.QuadPart);
}

inline double BenchCpuSeconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](FILETIME f) {
        return (double(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7;
    };
    return s(k) + s(u);
}

// CPU seconds used so far by the wine server that serves this process, when the benchmark
// driver names its /proc stat file in UPD_BENCH_SERVER_STAT (a Z: path) and the kernel's
// tick rate in UPD_BENCH_CLK_TCK; -1 otherwise. Read around the timed part, it counts the
// server's share of that part alone, not the program's start and end.
inline double BenchServerSeconds() {
    const char* path = getenv("UPD_BENCH_SERVER_STAT");
    const char* tck = getenv("UPD_BENCH_CLK_TCK");
    if (!path || !tck || atoi(tck) <= 0) return -1;
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // the fields after the name in parentheses: utime and stime are the 12th and 13th
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long user = 0, sys = 0;
    if (sscanf(p + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &user, &sys) != 2)
        return -1;
    return double(user + sys) / atoi(tck);
}
