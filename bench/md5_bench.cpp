// md5_bench FILE: FileMD5 of one file (the stream road: 102400-byte reads, 16 KiB pieces),
// printing "md5 HEX seconds S cpu C MBps R". bench/md5_bench.py runs it beside md5sum.
#include "bench/BenchClock.h"
#include "http/NetMD5.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: md5_bench FILE\n");
        return 2;
    }
    const double wall = BenchWallSeconds(), cpu = BenchCpuSeconds();
    AnsiString hex;
    int64_t size = 0;
    try {
        TFileStream fs(argv[1], fmOpenRead | fmShareDenyWrite);
        size = fs.Size();
        hex = StreamMD5(&fs, nullptr, TMD5Progress(), 0, 0);
    } catch (const Exception& e) {
        fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    const double s = BenchWallSeconds() - wall, c = BenchCpuSeconds() - cpu;
    printf("md5 %s seconds %.3f cpu %.3f MBps %.1f\n", LowerCase(hex).c_str(), s, c,
           double(size) / (1 << 20) / s);
    return 0;
}
