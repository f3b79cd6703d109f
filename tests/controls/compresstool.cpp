// Drives the block compression of streams for the peer tests and the benchmark. Reads commands,
// one a line, from the file named by its argument and prints one result line per command:
// "OK ..." or "ERR <exception class>|<message>".
//
//   compress MODE IN OUT [COUNT]   blocks of IN's first COUNT bytes (default: all) into OUT
//   expand MODE IN OUT             expands a block stream; prints the bytes written
//   bench MODE IN N                best of N: compress and expand times (ms) and the size
// and the item containers:
//   strcont OUT SPEC...  /  wavecont OUT SPEC...   a string-list or wave-list container file,
//                        one item per SPEC desc:ident:compressed:file ("-" empty description or
//                        no file; "#N" a description of N letters x)
//   readcont FILE KIND   loads the file into a container of KIND (2 waves, 3 strings): prints
//                        each item "desc|ident|compressed|payload bytes"; payloads to FILE.N
//   loaditem FILE KIND INDEX    one item through the file's offsets: "desc|ident"
//   waveinfo WAV         size, rate, channel mode, PCM, block align, and whether Play played
//   bmpitem BMP FORMAT COMPRESSED OUT   a bitmap-list item of the BMP (FORMAT 0 default, 1 mono,
//                        2 4-bit, 3 8-bit, 4 24-bit) written as its record to OUT; the record
//                        read back into a new item is saved as a plain BMP to OUT.bmp
//   readlist FILE KIND [copy]  loads a container file into an image list (0), bitmap list (1),
//                        wave list (2) or string list (3): the count; with "copy", the list is
//                        then assigned to a new list of its kind: the count of that copy
//   readform FILE        reads a form text (lists and their items) into a new root component:
//                        the number of components made
//   peak                 how far the process's peak working set and peak private bytes have
//                        risen above what they were when the tool started: "OK WS PRIVATE"
//   copypeak             how far the peak working set has risen above the working set when the
//                        last copy of readlist began (at least what the copy itself took): "OK WS"
#include "base/FormReader.h"
#include "base/Units.h"
#include "controls/VisBitmapList.h"
#include "controls/VisCompress.h"
#include "controls/VisContainer.h"
#include "controls/VisImageLists.h"
#include "controls/VisUnits.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Peak working set and peak private bytes of the process (0, 0 when the system cannot say).
struct TMemCounters {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
        QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
};
TMemCounters Memory() {
    using Fn = BOOL(WINAPI*)(HANDLE, TMemCounters*, DWORD);
    static auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    TMemCounters c{};
    c.cb = sizeof c;
    if (!fn || !fn(GetCurrentProcess(), &c, sizeof c)) c = TMemCounters{};
    return c;
}
TMemCounters gStart;
TMemCounters gCopyStart;

struct TFree {
    void operator()(TObject* o) const { FreeObj(o); }
};

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> r(1);
    for (char c : s)
        if (c == sep)
            r.emplace_back();
        else
            r.back() += c;
    return r;
}

std::string MakeContainer(bool waves, const std::string& line) {
    std::istringstream a(line);
    std::string cmd, out, spec;
    a >> cmd >> out;
    TVisCustomContainer* c =
        waves ? static_cast<TVisCustomContainer*>(CreateComponent<TVisWaveList>(nullptr))
              : CreateComponent<TVisStringList>(nullptr);
    try {
        while (a >> spec) {
            std::vector<std::string> f = Split(spec, ':');
            if (f.size() != 4) throw Exception("bad item " + spec);
            TVisListItem* i = c->Add();
            std::string desc = f[0] == "-" ? "" : f[0];
            if (!desc.empty() && desc[0] == '#')
                desc = std::string(std::stoul(desc.substr(1)), 'x');
            i->SetDescription(desc);
            i->SetIdent(static_cast<uint16_t>(std::stoul(f[1])));
            i->SetCompressed(f[2] == "1");
            if (f[3] != "-") {
                if (auto* w = dynamic_cast<TVisWaveListItem*>(i))
                    w->Wave()->LoadFromFile(f[3]);
                else
                    dynamic_cast<TVisStringListItem*>(i)->Items()->LoadFromFile(f[3]);
            }
        }
        c->SaveToFile(out);
    } catch (...) {
        FreeObj(c);
        throw;
    }
    std::string r = "OK " + std::to_string(c->Count());
    FreeObj(c);
    return r;
}

std::string ReadContainer(const std::string& line) {
    std::istringstream a(line);
    std::string cmd, file;
    int kind = 3;
    a >> cmd >> file >> kind;
    TVisCustomContainer* c =
        kind == 2 ? static_cast<TVisCustomContainer*>(CreateComponent<TVisWaveList>(nullptr))
                  : CreateComponent<TVisStringList>(nullptr);
    std::string r = "OK";
    try {
        c->LoadFromFile(file);
        for (int k = 0; k < c->Count(); ++k) {
            TVisListItem* i = c->Item(k);
            TMemoryStream m;
            if (auto* w = dynamic_cast<TVisWaveListItem*>(i))
                w->Wave()->SaveToStream(&m);
            else {
                AnsiString t = dynamic_cast<TVisStringListItem*>(i)->Items()->Text();
                m.WriteBuffer(t.data(), static_cast<int32_t>(t.size()));
            }
            m.SaveToFile(file + "." + std::to_string(k));
            r += " " + i->Description() + "|" + std::to_string(i->Ident()) + "|" +
                 (i->Compressed() ? "1" : "0") + "|" + std::to_string(m.Size());
        }
    } catch (...) {
        FreeObj(c);
        throw;
    }
    FreeObj(c);
    return r;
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
    if (cmd == "strcont" || cmd == "wavecont") return MakeContainer(cmd == "wavecont", line);
    if (cmd == "readcont") return ReadContainer(line);
    if (cmd == "loaditem") {
        std::string file;
        int kind = 0, index = 0;
        std::istringstream b(line);
        b >> cmd >> file >> kind >> index;
        TVisListItem* item = kind == 2
                                 ? static_cast<TVisListItem*>(CreateObj<TVisWaveListItem>(nullptr))
                                 : CreateObj<TVisStringListItem>(nullptr);
        try {
            LoadItemFromFile(file, kind, nullptr, item, index);
        } catch (...) {
            FreeObj(item);
            throw;
        }
        std::string r = "OK " + item->Description() + "|" + std::to_string(item->Ident());
        FreeObj(item);
        return r;
    }
    if (cmd == "bmpitem") {
        std::istringstream b(line);
        std::string file, outName;
        int format = 0, compressed = 0;
        b >> cmd >> file >> format >> compressed >> outName;
        TVisBitmapListItem* item = CreateObj<TVisBitmapListItem>(nullptr);
        TVisBitmapListItem* back = CreateObj<TVisBitmapListItem>(nullptr);
        std::string r;
        try {
            item->Bitmap()->LoadFromFile(file);
            item->SetPixelFormat(TVisSavePixelFormat(format));
            item->SetCompressed(compressed != 0);
            item->SetDescription("bitmap");
            TMemoryStream m;
            item->WriteData(&m);
            m.SaveToFile(outName);
            m.SetPosition(0);
            back->ReadData(&m);
            back->Bitmap()->SaveToFile(outName + ".bmp");
            r = Format("OK %d %d", int(item->GetFlags()), int(back->PixelFormat()));
        } catch (...) {
            FreeObj(item);
            FreeObj(back);
            throw;
        }
        FreeObj(item);
        FreeObj(back);
        return r;
    }
    if (cmd == "readlist") {
        std::istringstream b(line);
        std::string file, copy;
        int kind = 0;
        b >> cmd >> file >> kind >> copy;
        auto make = [kind]() -> TComponent* {
            switch (kind) {
            case 0: return CreateComponent<TVisImageList>(nullptr);
            case 1: return CreateComponent<TVisBitmapList>(nullptr);
            case 2: return CreateComponent<TVisWaveList>(nullptr);
            default: return CreateComponent<TVisStringList>(nullptr);
            }
        };
        auto count = [](TComponent* c) {
            if (auto* l = dynamic_cast<TVisCustomImageList*>(c)) return l->Count();
            return dynamic_cast<TVisCustomContainer*>(c)->Count();
        };
        // loads the file into a new list of that kind (and copies it) and says how many items
        // the last list holds
        std::unique_ptr<TComponent, TFree> list(make()), other;
        if (auto* l = dynamic_cast<TVisCustomImageList*>(list.get()))
            l->LoadFromFile(file);
        else
            dynamic_cast<TVisCustomContainer*>(list.get())->LoadFromFile(file);
        if (copy == "copy") {
            other.reset(make());
            gCopyStart = Memory();
            other->Assign(list.get());
            return "OK " + std::to_string(count(other.get()));
        }
        return "OK " + std::to_string(count(list.get()));
    }
    if (cmd == "readform") {
        std::istringstream b(line);
        std::string file;
        b >> cmd >> file;
        TMemoryStream text;
        text.LoadFromFile(file);
        AnsiString t(static_cast<const char*>(text.Memory()), size_t(text.Size()));
        text.Clear();
        auto* root = CreateComponent<TComponent>(nullptr);
        try {
            ReadComponentFromText(root, t);
        } catch (...) {
            FreeObj(root);
            throw;
        }
        std::string r = "OK " + std::to_string(root->ComponentCount());
        FreeObj(root);
        return r;
    }
    if (cmd == "peak") {
        TMemCounters now = Memory();
        return Format("OK %lld %lld",
                      static_cast<long long>(now.PeakWorkingSetSize) -
                          static_cast<long long>(gStart.WorkingSetSize),
                      static_cast<long long>(now.PeakPagefileUsage) -
                          static_cast<long long>(gStart.PagefileUsage));
    }
    if (cmd == "copypeak") {
        return Format("OK %lld", static_cast<long long>(Memory().PeakWorkingSetSize) -
                                     static_cast<long long>(gCopyStart.WorkingSetSize));
    }
    if (cmd == "waveinfo") {
        std::istringstream b(line);
        std::string file;
        b >> cmd >> file;
        TVisWave w(nullptr);
        w.LoadFromFile(file);
        return Format("OK %u %u %d %d %u %d", w.FileSize(), w.SampleRate(), w.ChannelMode(),
                      w.IsPCM() ? 1 : 0, unsigned(w.BlockAlign()), w.Play(0) ? 1 : 0);
    }
    return "ERR Usage|unknown command " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: compresstool COMMANDFILE\n");
        return 2;
    }
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    TUnitsScope units;
    gStart = Memory();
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
