// Drives the PNG picture for the peer tests and the benchmark. Reads commands, one a line, from
// the file named by its argument (so that one process serves a whole table of cases) and prints
// one result line per command: "OK ..." or "ERR <exception class>|<message>".
//
//   decode IN RAW            RGBA of every pixel (GetPixel; alpha plane, else 255) into RAW;
//                            prints "OK w h colortype depth transparencymode"
//   draw IN BGRRGGBB W H RAW draws into a W x H 24-bit bitmap filled with the colour; RGB to RAW
//   resave IN OUT FILTERBITS INTERLACE MAXIDAT LEVEL   loads, sets the writer's settings, saves
//   fromraw RAW W H FMT OUT [KEY]  builds a bitmap (rgb24, rgba32, xrgb32, pal1/4/8: palette of
//                            2^bits RGB triples then one index byte a pixel), assigns it to a PNG,
//                            optionally transparent with colour KEY (RRGGBB), and saves it
//   tobitmap IN RAW          assigns to a bitmap: prints its bits, transparency and colour; BGRA
//   chunks IN                prints the kept chunk types (text chunks: type:text length)
//   bench IN OUT N [FILTERBITS LEVEL]  best of N decode and encode times (ms), written size
#include "base/Units.h"
#include "controls/VisPNGImage.h"
#include "controls/VisUnits.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadFileBytes(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    if (!f) throw Exception("cannot read " + name);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& d) {
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    if (!f) throw Exception("cannot write " + name);
}

void Load(TVisPNGObject& png, const std::string& name) {
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    png.LoadFromStream(&f);
}

void Save(TVisPNGObject& png, const std::string& name) {
    TFileStream f(name, fmCreate);
    png.SaveToStream(&f);
}

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}

std::string Decode(std::istringstream& a) {
    std::string in, out;
    a >> in >> out;
    TVisPNGObject png;
    Load(png, in);
    TVisPNGChunkIHDR* h = png.Header();
    int w = png.Width(), hh = png.Height();
    std::vector<uint8_t> d(size_t(w) * hh * 4);
    for (int y = 0; y < hh; ++y) {
        const uint8_t* alpha = png.AlphaScanline(y);
        for (int x = 0; x < w; ++x) {
            TColor c = png.GetPixel(x, y);
            uint8_t* p = &d[(size_t(y) * w + x) * 4];
            p[0] = GetRValue(c);
            p[1] = GetGValue(c);
            p[2] = GetBValue(c);
            p[3] = alpha ? alpha[x] : 255;
        }
    }
    WriteFileBytes(out, d);
    return Format("OK %d %d %d %d %d", w, hh, h->ColorType, h->BitDepth,
                  int(png.TransparencyMode()));
}

std::string Draw(std::istringstream& a) {
    std::string in, bg, out;
    int w = 0, h = 0;
    a >> in >> bg >> w >> h >> out;
    TVisPNGObject png;
    Load(png, in);
    unsigned rgb = static_cast<unsigned>(std::stoul(bg, nullptr, 16));
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(w, h);
    b.Canvas()->Brush()->SetColor(RGB(rgb >> 16, (rgb >> 8) & 255, rgb & 255));
    b.Canvas()->FillRect(Rect(0, 0, w, h));
    png.Draw(b.Canvas(), Rect(0, 0, w, h));
    std::vector<uint8_t> d(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const auto* s = static_cast<const uint8_t*>(b.ScanLine(y));
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &d[(size_t(y) * w + x) * 3];
            p[0] = s[x * 3 + 2];
            p[1] = s[x * 3 + 1];
            p[2] = s[x * 3];
        }
    }
    WriteFileBytes(out, d);
    return "OK";
}

std::string Resave(std::istringstream& a) {
    std::string in, out;
    unsigned filters = 2, interlace = 0, maxidat = 65535;
    int level = 7;
    a >> in >> out >> filters >> interlace >> maxidat >> level;
    TVisPNGObject png;
    Load(png, in);
    png.SetFilters(TVisPNGFilters::FromBits(filters));
    png.SetInterlaceMethod(int(interlace));
    png.SetMaxIdatSize(maxidat);
    png.SetCompressionLevel(level);
    Save(png, out);
    return "OK";
}

std::string FromRaw(std::istringstream& a) {
    std::string in, fmt, out, key;
    int w = 0, h = 0;
    a >> in >> w >> h >> fmt >> out >> key;
    std::vector<uint8_t> d = ReadFileBytes(in);
    TBitmap b;
    int bits = fmt == "rgb24" ? 24 : fmt == "pal1" ? 1 : fmt == "pal4" ? 4 : fmt == "pal8" ? 8 : 32;
    b.SetPixelFormat(bits == 24  ? pf24bit
                     : bits == 1 ? pf1bit
                     : bits == 4 ? pf4bit
                     : bits == 8 ? pf8bit
                                 : pf32bit);
    b.SetSize(w, h);
    size_t at = 0;
    if (bits <= 8) {
        RGBQUAD q[256]{};
        for (int i = 0; i < (1 << bits); ++i, at += 3)
            q[i] = RGBQUAD{d[at + 2], d[at + 1], d[at], 0};
        SetDIBColorTable(b.MemoryDC(), 0, 1u << bits, q);
    }
    int ch = bits == 24 ? 3 : bits == 32 ? 4 : 1;
    for (int y = 0; y < h; ++y) {
        auto* row = static_cast<uint8_t*>(b.ScanLine(y));
        for (int x = 0; x < w; ++x, at += size_t(ch)) {
            if (bits <= 8) {
                int shift = 8 - bits - (x * bits) % 8;
                uint8_t& byte = row[x * bits / 8];
                byte = uint8_t((byte & ~(((1 << bits) - 1) << shift)) | (d[at] << shift));
            } else {
                uint8_t* p = row + size_t(x) * (bits / 8);
                p[0] = d[at + 2];
                p[1] = d[at + 1];
                p[2] = d[at];
                if (bits == 32) p[3] = fmt == "xrgb32" ? 0 : d[at + 3];
            }
        }
    }
    TVisPNGObject png;
    if (!key.empty()) {
        unsigned rgb = static_cast<unsigned>(std::stoul(key, nullptr, 16));
        b.SetTransparentColor(RGB(rgb >> 16, (rgb >> 8) & 255, rgb & 255));
        b.SetTransparent(true);
    }
    png.Assign(&b);
    Save(png, out);
    return "OK";
}

std::string ToBitmap(std::istringstream& a) {
    std::string in, out;
    a >> in >> out;
    TVisPNGObject png;
    Load(png, in);
    TBitmap b;
    b.Assign(&png);
    int bpp = b.BitsPerPixel();
    std::vector<uint8_t> d;
    for (int y = 0; y < b.Height(); ++y) {
        const auto* s = static_cast<const uint8_t*>(b.ScanLine(y));
        for (int x = 0; x < b.Width(); ++x) {
            const uint8_t* p = s + size_t(x) * (bpp / 8);
            d.insert(d.end(), {p[0], p[1], p[2], bpp == 32 ? p[3] : uint8_t(255)});
        }
    }
    WriteFileBytes(out, d);
    return Format("OK %d %d %06X", bpp, b.Transparent() ? 1 : 0,
                  b.Transparent() ? unsigned(b.TransparentColor()) : 0u);
}

std::string Chunks(std::istringstream& a) {
    std::string in;
    a >> in;
    TVisPNGObject png;
    Load(png, in);
    std::string r = "OK";
    for (TVisPNGChunk* c : png.Chunks()) {
        r += std::string(" ") + c->Type();
        if (auto* t = dynamic_cast<TVisPNGChunkTEXT*>(c)) r += Format(":%d", int(t->Text.size()));
    }
    return r;
}

std::string Bench(std::istringstream& a) {
    std::string in, out;
    int n = 3, level = 7;
    unsigned filters = 2;
    a >> in >> out >> n >> filters >> level;
    TMemoryStream src;
    src.LoadFromFile(in);
    TVisPNGObject png;
    double dec = 1e30, enc = 1e30;
    int64_t size = 0;
    for (int i = 0; i < n; ++i) {
        src.SetPosition(0);
        double t = Now();
        png.LoadFromStream(&src);
        dec = std::min(dec, Now() - t);
    }
    png.SetFilters(TVisPNGFilters::FromBits(filters));
    png.SetCompressionLevel(level);
    for (int i = 0; i < n; ++i) {
        TMemoryStream dst;
        double t = Now();
        png.SaveToStream(&dst);
        enc = std::min(enc, Now() - t);
        size = dst.Size();
        if (i == 0) dst.SaveToFile(out);
    }
    return Format("OK %.1f %.1f %lld", dec, enc, static_cast<long long>(size));
}

std::string Run(const std::string& line) {
    std::istringstream a(line);
    std::string cmd;
    a >> cmd;
    if (cmd == "decode") return Decode(a);
    if (cmd == "draw") return Draw(a);
    if (cmd == "resave") return Resave(a);
    if (cmd == "fromraw") return FromRaw(a);
    if (cmd == "tobitmap") return ToBitmap(a);
    if (cmd == "chunks") return Chunks(a);
    if (cmd == "bench") return Bench(a);
    return "ERR Usage|unknown command " + cmd;
}

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pngtool COMMANDFILE\n");
        return 2;
    }
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    TUnitsScope units;
    std::ifstream cmds(argv[1]);
    std::string line;
    while (std::getline(cmds, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string r;
        try {
            r = Run(line);
        } catch (const Exception& e) {
            r = std::string("ERR ") + e.ClassName() + "|" + OneLine(e.Message());
        } catch (const std::exception& e) {
            r = std::string("ERR std|") + e.what();
        }
        std::printf("%s\n", r.c_str());
        std::fflush(stdout);
    }
    return 0;
}
