// What a form read that fails costs beside one that succeeds (by hand; not a test). For forms
// of C components (aligned labels; a mix of aligned labels, lists with items and menus with
// items), at C = 4000, 8000 ... up to the size given:
//   - the full read, and freeing the form;
//   - the same read failing after its last component (everything it made is put back and
//     freed);
//   - the same read refused by the load budget near its end (the budget left for it is what
//     the full read took, less a little).
// Each should grow linearly with C and cost about what the read costs: a step that takes
// about 4 times as long for 2C as for C is quadratic.
//   undo_bench.exe [C]    default 64000
#include "BenchClock.h"
#include "base/FormReader.h"
#include "base/Forms.h"
#include "base/LoadBudget.h"
#include "base/Units.h"
#include "controls/VisUnits.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct TTimer {
    double T0 = BenchWallSeconds();
    double Lap() {
        double t = BenchWallSeconds(), d = t - T0;
        T0 = t;
        return d;
    }
};

// A form of n components; `mixed`: a label, a string list with two items, a menu with two
// items in turn, else aligned labels only. `tail` goes before the form's end.
AnsiString FormText(uint32_t n, bool mixed, const char* tail) {
    AnsiString t = "object F: TForm\n  ClientWidth = 400\n  ClientHeight = 300\n";
    t.reserve(size_t(n) * 80 + 100);
    for (uint32_t k = 0, block = 0; k < n; ++block) {
        unsigned u = static_cast<unsigned>(k);
        if (!mixed || block % 3 == 0) {
            t += Format("  object C%u: TLabel\n    Align = alTop\n    Caption = 'x'\n  end\n", u);
            ++k;
        } else if (block % 3 == 1) {
            t += Format("  object C%u: TVisStringList\n    object C%ua: TVisStringListItem\n"
                        "    end\n    object C%ub: TVisStringListItem\n    end\n  end\n",
                        u, u, u);
            k += 3;
        } else {
            t += Format("  object C%u: TPopupMenu\n    object C%ua: TMenuItem\n      Caption = "
                        "'x'\n    end\n    object C%ub: TMenuItem\n    end\n  end\n",
                        u, u, u);
            k += 3;
        }
    }
    return t + tail + "end\n";
}

struct TResult {
    double Seconds = 0;
    bool Failed = false;
    uint64_t Taken = 0;  // of the budget
    AnsiString Why;
};

// Reads text into a new form under a budget of which only `left` is free (all when 0).
TResult Read(const AnsiString& text, uint64_t left, TForm** keep) {
    TResult r;
    TForm* form = CreateObj<TForm>(nullptr, CreateNew);
    TTimer t;
    {
        TLoadBudget budget;
        if (left) TLoadBudget::Charge(kMaxLoadBytes - left);
        uint64_t before = TLoadBudget::Remaining();
        try {
            ReadComponentFromText(form, text);
        } catch (const Exception& e) {
            r.Failed = true;
            r.Why = e.Message();
        }
        r.Taken = before - TLoadBudget::Remaining();
    }
    r.Seconds = t.Lap();
    if (keep)
        *keep = form;
    else
        FreeObj(form);
    return r;
}

void Run(uint32_t n, bool mixed) {
    const char* what = mixed ? "mixed" : "labels";
    TForm* form = nullptr;
    TResult full = Read(FormText(n, mixed, ""), 0, &form);
    int owned = form->ComponentCount();
    TTimer t;
    FreeObj(form);
    double freeing = t.Lap();
    if (full.Failed) {
        std::printf("%-6s %6u: the full read is refused, in %.3f s (%s)\n", what, n, full.Seconds,
                    full.Why.c_str());
        return;
    }
    TResult failed = Read(FormText(n, mixed, "  object Z: TNoSuchClass\n  end\n"), 0, nullptr);
    // Left: what the full read took, less what about its last 1% of components take.
    TResult refused = Read(FormText(n, mixed, ""), full.Taken - full.Taken / 100, nullptr);
    std::printf(
        "%-6s %6u: read %.3f s, free %.3f s (%d owned); failed %.3f s%s; refused %.3f s%s\n", what,
        n, full.Seconds, freeing, owned, failed.Seconds, failed.Failed ? "" : " (did not fail)",
        refused.Seconds, refused.Failed ? "" : " (not refused)");
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t most = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 0;
    if (most == 0) most = 64000;
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    InitializeUnits();
    for (bool mixed : {false, true})
        for (uint32_t n = 4000; n <= most; n *= 2) Run(n, mixed);
    std::printf("undo: CPU time of the process %.3f s\n", BenchCpuSeconds());
    FinalizeUnits();
    return 0;
}
