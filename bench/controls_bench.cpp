// Cost of a progress bar's value and caption changes as the download loop makes them, on a
// bar configured like the update form's (402 x 25, 50 segments, bold caption). Not a test:
// prints microseconds per call for
//   - a value whose percentage does not move (the Delta rule skips the paint),
//   - a value that moves the percentage by one (paints the bar part off screen, then copies it),
//   - a caption change (paints the whole bar at once).
//   controls_bench.exe [calls=2000]
// Each measurement runs three times and the best run is kept (the machine is shared).
#include "bench/BenchClock.h"
#include "tests/controls/ControlsTestEnv.h"
#include "base/Forms.h"
#include "base/Units.h"
#include "controls/VisProgress.h"
#include "controls/VisUnits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
// Best of three runs of `calls` calls of step(i), in microseconds per call.
template <class F> double Measure(int calls, F step) {
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        const double t0 = BenchWallSeconds();
        for (int i = 0; i < calls; ++i) step(i);
        const double us = (BenchWallSeconds() - t0) * 1e6 / calls;
        if (us < best) best = us;
    }
    return best;
}
}  // namespace

int main(int argc, char** argv) {
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    TUnitsScope units;
    const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;

    TForm* host = MakeHostForm();
    auto* bar = CreateComponent<TVisProgress>(host);
    ConfigureAsUpdateFormBar(bar);
    bar->SetParent(host);
    // A range so wide that consecutive values stay within one percent.
    bar->SetMaxValue(1000000000);

    const double skip = Measure(calls, [&](int i) { bar->SetUserValue(1000 + i % 1000); });
    bar->SetMaxValue(100);
    const double part = Measure(calls, [&](int i) { bar->SetUserValue(1 + i % 99); });
    const double whole = Measure(calls, [&](int i) { bar->SetCaption(IntToStr(i)); });

    std::printf("calls per run: %d (best of 3)\n", calls);
    std::printf("value, percent unchanged: %8.2f us/call\n", skip);
    std::printf("value, percent +1 (paint): %8.2f us/call\n", part);
    std::printf("caption (whole bar):       %8.2f us/call\n", whole);
    FreeObj(host);
    return 0;
}
