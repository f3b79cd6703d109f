// Drives the block compression of streams for the peer tests and the benchmark. Reads commands,
// one a line, from the file named by its argument and prints one result line per command:
// "OK ..." or "ERR <exception class>|<message>".
//
//   compress MODE IN OUT [COUNT]   blocks of IN's first COUNT bytes (default: all) into OUT
//   expand MODE IN OUT             expands a block stream; prints the bytes written
//   bench MODE IN N                best of N: compress and expand times (ms) and the size
#include "controls/VisCompress.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}

std::string Run(const std::string& line) {
    std::istringstream a(line);
    std::string cmd, in, out;
    int mode = 0;
    a >> cmd >> mode >> in;
    if (cmd == "compress") {
        long long count = -1;
        a >> out >> count;
        TFileStream src(in, fmOpenRead | fmShareDenyWrite);
        TFileStream dst(out, fmCreate);
        VisCompressStream(&src, &dst, count < 0 ? src.Size() : count, mode);
        return Format("OK %lld", static_cast<long long>(dst.Size()));
    }
    if (cmd == "expand") {
        a >> out;
        TFileStream src(in, fmOpenRead | fmShareDenyWrite);
        TFileStream dst(out, fmCreate);
        VisDecompressStream(&src, &dst, mode);
        return Format("OK %lld", static_cast<long long>(dst.Size()));
    }
    if (cmd == "bench") {
        int n = 3;
        a >> n;
        TMemoryStream src;
        src.LoadFromFile(in);
        double comp = 1e30, exp = 1e30;
        TMemoryStream packed;
        for (int i = 0; i < n; ++i) {
            packed.Clear();
            src.SetPosition(0);
            double t = Now();
            VisCompressStream(&src, &packed, src.Size(), mode);
            comp = std::min(comp, Now() - t);
        }
        for (int i = 0; i < n; ++i) {
            TMemoryStream back;
            packed.SetPosition(0);
            double t = Now();
            VisDecompressStream(&packed, &back, mode);
            exp = std::min(exp, Now() - t);
            if (back.Size() != src.Size() ||
                std::memcmp(back.Memory(), src.Memory(), static_cast<size_t>(src.Size())) != 0)
                return "ERR Bench|round trip differs";
        }
        return Format("OK %.1f %.1f %lld", comp, exp, static_cast<long long>(packed.Size()));
    }
    return "ERR Usage|unknown command " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: compresstool COMMANDFILE\n");
        return 2;
    }
    std::ifstream cmds(argv[1]);
    std::string line;
    while (std::getline(cmds, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string r;
        try {
            r = Run(line);
        } catch (const Exception& e) {
            r = std::string("ERR ") + e.ClassName() + "|" + e.Message();
        } catch (const std::exception& e) {
            r = std::string("ERR std|") + e.what();
        }
        std::printf("%s\n", r.c_str());
        std::fflush(stdout);
    }
    return 0;
}
