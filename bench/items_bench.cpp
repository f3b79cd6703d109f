// Loading and freeing many item records (by hand; not a test): a container file of N empty
// string-list records read by TVisStringList::LoadFromFile and freed by Clear, the same
// records read as a bitmap list's stream, and a form text of N nested items (owned by the
// form, joining their list) read and freed with the form. Then forms of C components of one
// class each (labels aligned on the form, containers with their four lists, menu items,
// progress bars linked to the global image list), read and freed with the form, at 10000
// and at C. Every step should grow linearly with N (or C): a step that takes about 4 times as
// long for 2N as for N is quadratic.
// One read may bring in only so much (kMaxLoadBytes): a step whose read passes that is
// refused, said so, and run again at half the size, until its read is admitted. So the
// defaults measure the largest read of each kind that one load may bring in (of the sizes
// halved down from N or C), beside the refusal of the next size.
//   items_bench.exe [N [C [class]]]    default 1000000 40000, every class; with a class
//   (TLabel, TVisContainer, TMenuItem, TVisProgress) only its forms, at C/4, C/2 and C
#include "BenchClock.h"
#include "base/FormReader.h"
#include "base/Forms.h"
#include "base/Units.h"
#include "controls/VisCont.h"
#include "controls/VisUnits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Wall time per step; the process's CPU time of all steps is printed at the end (on a busy
// machine the wall time also counts the waits for a core).
struct TTimer {
    double T0 = BenchWallSeconds();
    double Lap() {
        double t = BenchWallSeconds(), d = t - T0;
        T0 = t;
        return d;
    }
};

AnsiString TempName(const char* ext) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "vib", 0, name);
    AnsiString n = AnsiString(name) + ext;
    MoveFileA(name, n.c_str());
    return n;
}

// A container file of n empty records: the signature, the count, n offsets, n flag bytes.
void WriteEmptyRecords(const AnsiString& file, uint32_t n) {
    std::vector<uint8_t> b;
    b.reserve(13 + size_t(n) * 5);
    b.push_back(8);
    for (const char* p = "VisSLL30"; *p; ++p) b.push_back(uint8_t(*p));
    auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
    };
    u32(n);
    uint32_t first = 13 + n * 4;
    for (uint32_t k = 0; k < n; ++k) u32(first + k);
    b.insert(b.end(), n, 0);
    TFileStream f(file, fmCreate);
    f.WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
}

// Frees what a step made also when its read is refused.
template <class T> struct TOwned {
    T* P;
    explicit TOwned(T* p) : P(p) {}
    ~TOwned() { FreeObj(P); }
    TOwned(const TOwned&) = delete;
    TOwned& operator=(const TOwned&) = delete;
    T* operator->() const { return P; }
    // Frees it now (what freeing takes is measured).
    void Free() { FreeAndNil(P); }
};

struct TTempFile {
    AnsiString Name;
    ~TTempFile() { DeleteFileA(Name.c_str()); }
};

bool PassesTheBudget(const EReadError& e) {
    return e.Message().find("one load may bring") != AnsiString::npos;
}

// Runs a step at n; a read that passes what one load may bring is said so and run again at
// half the size, until one is admitted.
template <class F> void WithinBudget(const char* what, uint32_t n, F step) {
    for (;;) {
        try {
            step(n);
            return;
        } catch (const EReadError& e) {
            if (!PassesTheBudget(e) || n < 2) throw;
            std::printf("%s %u: refused (%s)\n", what, n, e.Message().c_str());
            n /= 2;
        }
    }
}

void RunContainerFile(uint32_t n) {
    TTempFile file{TempName(".txt")};
    WriteEmptyRecords(file.Name, n);
    TOwned<TVisStringList> list(CreateComponent<TVisStringList>(nullptr));
    int changes = 0;
    list->OnChange = TNotifyEvent([&](TObject*) { ++changes; }, nullptr);
    TTimer t;
    list->LoadFromFile(file.Name);
    double load = t.Lap();
    int count = list->Count();
    list->Clear();
    double clear = t.Lap();
    list->LoadFromFile(file.Name);
    t.Lap();
    list.Free();
    double freeing = t.Lap();
    std::printf("container file  %u records: load %.3f s, clear %.3f s, free with the list %.3f s"
                " (%d items, %d changes)\n",
                n, load, clear, freeing, count, changes);
}

void RunBitmapListStream(uint32_t n) {
    TMemoryStream s;
    std::vector<uint8_t> b(4 + size_t(n), 0);
    for (int k = 0; k < 4; ++k) b[size_t(k)] = uint8_t(n >> (8 * k));
    s.WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
    s.SetPosition(0);
    TOwned<TVisBitmapList> list(CreateComponent<TVisBitmapList>(nullptr));
    TTimer t;
    list->ReadFromStream(&s, false);
    double load = t.Lap();
    int count = list->Count();
    list.Free();
    double freeing = t.Lap();
    std::printf("bitmap list     %u records: load %.3f s, free %.3f s (%d entries)\n", n, load,
                freeing, count);
}

void RunFormText(uint32_t n) {
    AnsiString text = "object F: TForm\n  object L: TVisStringList\n";
    text.reserve(size_t(n) * 40 + 100);
    for (uint32_t k = 0; k < n; ++k)
        text += "    object TVisStringListItem\n      Internal = {00}\n    end\n";
    text += "  end\nend\n";
    TOwned<TForm> form(CreateObj<TForm>(nullptr, CreateNew));
    TTimer t;
    ReadComponentFromText(form.P, text);
    double load = t.Lap();
    auto* list = dynamic_cast<TVisStringList*>(form->FindComponent("L"));
    int count = list ? list->Count() : -1;
    form.Free();
    double freeing = t.Lap();
    std::printf(
        "form text       %u items:   read %.3f s, free with the form %.3f s (%d in the list)\n", n,
        load, freeing, count);
}

// A form of n components of one class, each with the body given.
void RunFormComponents(const char* cls, const char* body, uint32_t n) {
    AnsiString text = "object F: TForm\n  ClientWidth = 400\n  ClientHeight = 300\n";
    text.reserve(size_t(n) * (40 + std::strlen(body)) + 100);
    for (uint32_t k = 0; k < n; ++k)
        text += Format("  object C%u: %s\n%s  end\n", static_cast<unsigned>(k), cls, body);
    text += "end\n";
    TOwned<TForm> form(CreateObj<TForm>(nullptr, CreateNew));
    TTimer t;
    ReadComponentFromText(form.P, text);
    double load = t.Lap();
    int count = form->ComponentCount();
    form.Free();
    double freeing = t.Lap();
    std::printf("form of %-11s %6u: read %.3f s, free with the form %.3f s (%d owned)\n", cls, n,
                load, freeing, count);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    if (n == 0) n = 1000000;
    uint32_t components = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (components == 0) components = 40000;
    const AnsiString only = argc > 3 ? argv[3] : "";
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    InitializeUnits();
    int rc = 0;
    try {
        const struct {
            const char* Class;
            const char* Body;
        } kinds[] = {{"TLabel", "    Align = alTop\n    Caption = 'x'\n"},
                     {"TVisContainer", ""},
                     {"TMenuItem", "    Caption = 'x'\n"},
                     {"TVisProgress", "    Internal = 'VisIML30'\n"}};
        if (only.empty()) {
            WithinBudget("container file ", n, RunContainerFile);
            WithinBudget("bitmap list    ", n, RunBitmapListStream);
            WithinBudget("form text      ", n, RunFormText);
        }
        for (const auto& k : kinds) {
            if (!only.empty() && !SameText(only, k.Class)) continue;
            std::vector<uint32_t> sizes{10000, components};
            if (!only.empty()) sizes = {components / 4, components / 2, components};
            AnsiString what = Format("form of %-11s", k.Class);
            for (uint32_t c : sizes)
                WithinBudget(what.c_str(), c,
                             [&k](uint32_t m) { RunFormComponents(k.Class, k.Body, m); });
        }
    } catch (const Exception& e) {
        std::printf("items_bench: %s\n", e.Message().c_str());
        rc = 1;
    }
    std::printf("items: CPU time of the process %.3f s\n", BenchCpuSeconds());
    FinalizeUnits();
    return rc;
}
