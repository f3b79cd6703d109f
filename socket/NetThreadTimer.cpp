/*
 * Measures timer intervals on shared worker threads and delivers each tick as a posted window
 * message, so that OnTimer runs on the thread that owns the window. A timer takes a clock from the
 * pool when built, and UpdateTimer enters it in that clock's list, which starts the worker if
 * there is none. The worker posts a due timer once and marks it pending; dispatch looks the timer
 * up by id, runs the handler, and MessageProcessed starts the next interval. A worker lives while
 * its clock has timers set, a clock while timers hold it, and the pool while it has clocks.
 */
#include "socket/NetThreadTimer.h"

#include "socket/NetUtils.h"

#include <algorithm>
#include <map>

int GMaxNetTimerPerThread = 1000;
int GMinNetTimerResolution = 100;
// All bits set, so that it differs both from a real window and from the null a timer has before it
// is first set.
const HWND NetInvalidTimerWnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(-1));

namespace {

struct TThreadTimerState {
    UINT Msg = 0;
    // Goes up by one per timer and is not reset, so a freed timer's id does not soon come back and
    // a late message cannot match a new timer.
    LONG LastId = 0;
    TCriticalSection PoolLock;
    TNetClockPool* Pool = nullptr;
    // Live thread timers by id: a queued message of a freed timer finds nothing here.
    TCriticalSection TimersLock;
    std::map<UINT_PTR, TNetThreadTimer*> Timers;
};

// The local static is built on first use, which also serves timers made during static
// initialisation in other source files.
TThreadTimerState& S() {
    static TThreadTimerState* s = new TThreadTimerState;  // never freed: threads may outlive it
    return *s;
}

}  // namespace

// The worker of a clock: wakes every resolution and posts to the timers that are due.
class TNetClockThread : public TThread {
public:
    TNetClockThread(TNetClock* Clock, DWORD Resolution)
        : TThread(false), FClock(Clock), FResolution(Resolution) {}
    // The order matters: the stop flag is set before the event wakes the thread, and the event is
    // closed after the thread has ended. The caller must not hold the clock's FListLock, since
    // Execute takes it on its way out and WaitFor would never return.
    ~TNetClockThread() override {
        Terminate();
        if (FWake) SetEvent(FWake);
        WaitFor();
        if (FWake) CloseHandle(FWake);
    }
    const char* ClassName() const override { return "TNetClockThread"; }
    void AfterConstruction() override {
        // Made before the base AfterConstruction, because Execute waits on this event from its
        // first step. Auto-reset and initially unset: its one use is to cut the last wait short.
        FWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!FWake) throw ENetTimerException(SysErrorMessage(GetLastError()));
        TThread::AfterConstruction();
    }

protected:
    void Execute() override {
        while (!Terminated()) {
            const DWORD w = WaitForSingleObject(FWake, FResolution);
            if (w == WAIT_FAILED) throw ENetTimerException(SysErrorMessage(GetLastError()));
            if (w == WAIT_TIMEOUT) PostDue();
        }
        TLockGuard g(FClock->FListLock);
        FClock->FTimers.clear();
    }

private:
    void PostDue() {
        const DWORD now = GetTickCount();
        const UINT msg = NetThreadTimerMessage();
        TLockGuard g(FClock->FListLock);
        for (TNetThreadTimer* t : FClock->FTimers) {
            if (Terminated()) break;
            if (t->FWndHandle == NetInvalidTimerWnd) continue;
            // At most one tick per timer is in the queue. While it waits, the start moves along,
            // so a busy window thread gets no burst of overdue ticks afterwards.
            if (t->FMsgPending) {
                t->FStartTick = now;
                continue;
            }
            // Checked once per wake-up, so a tick comes at the first wake-up at or after the
            // interval: with a resolution of 100 ms, an interval of 250 ms is noticed after about
            // 300. If the post fails for a reason other than a dead window, start and flag stay as
            // they are and the next wake-up tries again.
            if (NetCalcTickDiff(t->FStartTick, now) < t->FClockInterval) continue;
            if (PostMessageA(t->FWndHandle, msg, reinterpret_cast<WPARAM>(t),
                             static_cast<LPARAM>(t->FTimerID))) {
                t->FStartTick = now;
                t->FMsgPending = true;
            } else if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
                t->FWndHandle = NetInvalidTimerWnd;  // silent until it is set anew
            }
        }
    }

    TNetClock* FClock;
    DWORD FResolution;
    HANDLE FWake = nullptr;
};

// ---- TNetThreadTimer -------------------------------------------------------------------------

TNetThreadTimer::TNetThreadTimer(TNetWndControl* AOwner) : TNetTimer(AOwner) {
    if (S().Msg == 0) NetThreadTimerInitialize();
    // The increment returns the new value, so the first id is 1. Going through ULONG keeps an id
    // above 0x7FFFFFFF from being sign-extended to 64 bits.
    FTimerID = static_cast<UINT_PTR>(static_cast<ULONG>(InterlockedIncrement(&S().LastId)));
    FClock = TNetClockPool::Acquire();
    TLockGuard g(S().TimersLock);
    S().Timers[FTimerID] = this;
}

TNetThreadTimer::~TNetThreadTimer() {
    if (FDestroyed) *FDestroyed = true;
    {
        // Leaves the registry first: from here on a tick still in the queue finds no timer and is
        // dropped.
        TLockGuard g(S().TimersLock);
        S().Timers.erase(FTimerID);
    }
    FEnabled = false;
    if (FClock) {
        FClock->KillTimer(this);
        TNetClockPool::Release(FClock);
        FClock = nullptr;
    }
}

void TNetThreadTimer::UpdateTimer() {
    // Taken out first in every case, since SetTimer refuses a timer already in the list. Setting
    // it again also makes a changed interval count from now.
    FClock->KillTimer(this);
    if (!FEnabled || FInterval == 0 || !FOnTimer) return;
    try {
        FClock->SetTimer(this);
    } catch (...) {
        FEnabled = false;
        throw;
    }
}

// The clock has measured the interval already; the handler may free or reset the timer.
void TNetThreadTimer::WMTimer(TMessage&) {
    if (FEnabled && FOnTimer) {
        bool destroyed = false;
        // A handler that resets the timer and pumps messages can enter WMTimer again. The outer
        // call's flag is kept here, and a destruction seen by the inner call is passed on, so that
        // neither touches the freed object.
        bool* outer = FDestroyed;
        FDestroyed = &destroyed;
        try {
            FOnTimer(this);
        } catch (...) {
            if (destroyed) {
                if (outer) *outer = true;
                throw;
            }
            FDestroyed = outer;
            FClock->MessageProcessed(this);  // else the timer would stay silent for good
            throw;
        }
        if (destroyed) {
            if (outer) *outer = true;
            return;
        }
        FDestroyed = outer;
    }
    // The next interval starts after the handler has returned: a 1000 ms timer whose handler takes
    // 300 ms ticks about every 1300 ms.
    FClock->MessageProcessed(this);
}

// ---- TNetClock -------------------------------------------------------------------------------

TNetClock::TNetClock(TNetClockPool* Pool) : FPool(Pool) {}

TNetClock::~TNetClock() { FreeAndNil(FThread); }

void TNetClock::SetTimer(TNetThreadTimer* Timer) {
    // Fetched before either lock is taken, so whatever GetHandle does or throws happens outside
    // them.
    const HWND wnd = Timer->FOwnerCtl->GetHandle();
    TLockGuard g(FLock);
    // A thread told to stop, or one that ended on a failed wait, serves nobody any more.
    if (FThread && (FThread->Terminated() || FThread->Finished())) FreeAndNil(FThread);
    {
        TLockGuard l(FListLock);
        if (std::find(FTimers.begin(), FTimers.end(), Timer) != FTimers.end())
            throw ENetTimerException("Timer already exists");
    }
    if (!FThread)
        FThread = CreateObj<TNetClockThread>(this, static_cast<DWORD>(FPool->Resolution()));
    TLockGuard l(FListLock);
    Timer->FStartTick = GetTickCount();
    Timer->FMsgPending = false;
    Timer->FWndHandle = wnd;
    Timer->FClockInterval = Timer->FInterval;
    FTimers.push_back(Timer);
}

// Once this returns, the worker no longer touches the timer, because PostDue works on the list
// under the same lock. A timer that is not in the list is no error.
void TNetClock::KillTimer(TNetThreadTimer* Timer) {
    TLockGuard g(FLock);
    bool empty;
    {
        TLockGuard l(FListLock);
        FTimers.erase(std::remove(FTimers.begin(), FTimers.end(), Timer), FTimers.end());
        empty = FTimers.empty();
    }
    // Only the clock's own section is held: the thread can finish its pass over the list.
    if (empty && FThread) FreeAndNil(FThread);
}

void TNetClock::MessageProcessed(TNetThreadTimer* Timer) {
    TLockGuard l(FListLock);
    Timer->FMsgPending = false;
    Timer->FStartTick = GetTickCount();
}

int TNetClock::TimerCount() {
    TLockGuard l(FListLock);
    return static_cast<int>(FTimers.size());
}

// ---- TNetClockPool ---------------------------------------------------------------------------

TNetClockPool::TNetClockPool()
    : FMaxTimers(std::max(1, GMaxNetTimerPerThread)),
      FResolution(std::max(1, GMinNetTimerResolution)) {}

TNetClockPool::~TNetClockPool() {
    for (TEntry& e : FEntries) FreeObj(e.Clock);
}

TNetClock* TNetClockPool::Acquire() {
    TLockGuard g(S().PoolLock);
    if (!S().Pool) S().Pool = CreateObj<TNetClockPool>();
    return S().Pool->InternalAcquire();
}

void TNetClockPool::Release(TNetClock* Clock) {
    TLockGuard g(S().PoolLock);
    TNetClockPool* pool = S().Pool;
    if (!pool) return;
    pool->InternalRelease(Clock);
    if (pool->FEntries.empty()) FreeAndNil(S().Pool);
}

// First clock with room wins. With a limit of 1000, the timer numbered 1001 gets a second clock
// and thread, and later timers fill gaps in the first one again.
TNetClock* TNetClockPool::InternalAcquire() {
    for (TEntry& e : FEntries) {
        if (e.RefCount < FMaxTimers) {
            ++e.RefCount;
            return e.Clock;
        }
    }
    TNetClock* c = CreateObj<TNetClock>(this);
    FEntries.push_back({c, 1});
    return c;
}

void TNetClockPool::InternalRelease(TNetClock* Clock) {
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Clock != Clock) continue;
        if (--FEntries[i].RefCount <= 0) {
            // Stops the worker while the pool's section is held. This cannot lock up, because the
            // worker takes the list lock and not the pool's.
            FreeObj(Clock);
            FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

// ---- unit ------------------------------------------------------------------------------------

UINT NetThreadTimerMessage() { return S().Msg; }

void NetThreadTimerDispatch(TMessage& MsgRec) {
    TNetThreadTimer* t = nullptr;
    {
        TLockGuard g(S().TimersLock);
        auto it = S().Timers.find(static_cast<UINT_PTR>(MsgRec.LParam));
        // Id and address must both match. The section is left before the handler runs, since the
        // handler may create or free timers, which needs it.
        if (it != S().Timers.end() && reinterpret_cast<WPARAM>(it->second) == MsgRec.WParam)
            t = it->second;
    }
    // Timers are freed on the thread that dispatches their messages: t is still alive here.
    if (t) t->WMTimer(MsgRec);
}

int NetClockCount() {
    TLockGuard g(S().PoolLock);
    return S().Pool ? S().Pool->ClockCount() : 0;
}

bool NetClockPoolExists() {
    TLockGuard g(S().PoolLock);
    return S().Pool != nullptr;
}

void NetThreadTimerInitialize() {
    if (S().Msg != 0) return;
    const UINT m = RegisterWindowMessageA("NET_THREAD_TIMER");
    if (m == 0) throw ENetTimerException(SysErrorMessage(GetLastError()));
    S().Msg = m;
}

// Timers still alive keep their clocks: the pool goes only when it is empty (then it is
// already gone), never under a live timer.
void NetThreadTimerFinalize() {
    TLockGuard g(S().PoolLock);
    if (S().Pool && S().Pool->ClockCount() == 0) FreeAndNil(S().Pool);
}
