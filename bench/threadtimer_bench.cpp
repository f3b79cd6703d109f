// Precision of the thread-driven timer beside the window-message timer and a bare platform
// window timer, for a few intervals. Not a test: prints the gaps between ticks (mean, min,
// max, in ms) and the process's CPU time while ticking.
//   threadtimer_bench.exe [ticks=20] [intervals in ms...=50 250 1000]
// The thread timer wakes every 100 ms by default, so its gaps round up to that grid; the
// window timers follow the platform's timer queue.
#include "bench/BenchClock.h"
#include "socket/NetThreadTimer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class TOwner : public TNetWndControl {
public:
    using TNetWndControl::TNetWndControl;
    void AfterConstruction() override {
        TNetWndControl::AfterConstruction();
        AllocateHWnd();
    }
};

struct TResult {
    double Mean = 0, Min = 1e9, Max = 0, Cpu = 0;
};

void Pump() {
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

TResult Summarise(const std::vector<double>& at, double cpu) {
    TResult r;
    for (size_t i = 1; i < at.size(); ++i) {
        const double gap = (at[i] - at[i - 1]) * 1000;
        r.Mean += gap;
        r.Min = std::min(r.Min, gap);
        r.Max = std::max(r.Max, gap);
    }
    r.Mean /= double(at.size() - 1);
    r.Cpu = cpu;
    return r;
}

template <class T> TResult Run(TOwner* owner, Cardinal interval, int ticks) {
    std::vector<double> at;
    T* t = CreateObj<T>(owner);
    t->SetInterval(interval);
    const double cpu0 = BenchCpuSeconds();
    t->SetOnTimer(TNotifyEvent([&](TObject*) { at.push_back(BenchWallSeconds()); }));
    while (static_cast<int>(at.size()) < ticks + 1) Pump();
    const double cpu = BenchCpuSeconds() - cpu0;
    FreeObj(t);
    return Summarise(at, cpu);
}

std::vector<double> gPlain;
VOID CALLBACK PlainTick(HWND, UINT, UINT_PTR, DWORD) { gPlain.push_back(BenchWallSeconds()); }

TResult RunPlain(Cardinal interval, int ticks) {
    gPlain.clear();
    const double cpu0 = BenchCpuSeconds();
    UINT_PTR id = SetTimer(nullptr, 0, interval, PlainTick);
    while (static_cast<int>(gPlain.size()) < ticks + 1) Pump();
    KillTimer(nullptr, id);
    return Summarise(gPlain, BenchCpuSeconds() - cpu0);
}

void Print(const char* name, Cardinal interval, const TResult& r) {
    printf("%-14s %6u ms: gap mean %7.1f  min %7.1f  max %7.1f ms   cpu %.3f s\n", name, interval,
           r.Mean, r.Min, r.Max, r.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? atoi(argv[1]) : 20;
    std::vector<Cardinal> intervals;
    for (int i = 2; i < argc; ++i) intervals.push_back(static_cast<Cardinal>(atoi(argv[i])));
    if (intervals.empty()) intervals = {50, 250, 1000};
    NetWndControlInitialize();
    TOwner* owner = CreateComponent<TOwner>(nullptr);
    for (Cardinal iv : intervals) {
        Print("thread timer", iv, Run<TNetThreadTimer>(owner, iv, ticks));
        Print("window timer", iv, Run<TNetTimer>(owner, iv, ticks));
        Print("plain SetTimer", iv, RunPlain(iv, ticks));
    }
    FreeObj(owner);
    return 0;
}
