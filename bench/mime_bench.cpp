// Speed of the MIME unit on one file: Base64 and quoted-printable in memory, and the file
// producers reading through their buffered stream. Run by bench/mime_bench.py beside
// coreutils' base64 and Python's quopri.
//
//   mime_bench.exe FILE RUNS
//
// Prints one line per operation: name, best wall seconds, MB/s of input, output bytes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "bench/BenchClock.h"
#include "http/NetMimeUtils.h"

namespace {

AnsiString ReadAll(const char* name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Measure(const char* name, double mb, int runs, const std::function<size_t()>& op) {
    double best = 1e30;
    size_t out = 0;
    for (int i = 0; i < runs; ++i) {
        double t0 = BenchWallSeconds();
        out = op();
        double t = BenchWallSeconds() - t0;
        if (t < best) best = t;
    }
    std::printf("%-22s %8.4f s %9.1f MB/s %10zu bytes out\n", name, best, mb / best, out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mime_bench FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const AnsiString data = ReadAll(argv[1]);
    const double mb = double(data.size()) / (1 << 20);
    const AnsiString b64 = Base64Encode(data);
    const AnsiString qp = EncodeQuotedPrintable(data);
    Measure("base64 encode", mb, runs, [&] { return Base64Encode(data).size(); });
    Measure("base64 decode", mb, runs, [&] { return Base64Decode(b64).size(); });
    Measure("qp encode", mb, runs, [&] { return EncodeQuotedPrintable(data).size(); });
    Measure("qp decode", mb, runs, [&] { return DecodeQuotedPrintable(qp).size(); });
    auto file = [&](void (*producer)(TStream*, bool&, AnsiString&)) {
        TStream* s = InitFileEncBase64(argv[1], fmOpenRead | fmShareDenyWrite);
        size_t total = 0;
        bool more = true;
        AnsiString piece;
        while (more) {
            producer(s, more, piece);
            total += piece.size() + 2;
        }
        EndFileEncBase64(s);
        return total;
    };
    Measure("file base64 lines", mb, runs, [&] { return file(DoFileEncBase64); });
    Measure("file qp lines", mb, runs, [&] { return file(DoFileEncQuotedPrintable); });
    return 0;
}
