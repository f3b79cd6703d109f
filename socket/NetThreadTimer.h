// Thread-driven timer: a clock thread measures the intervals and posts the registered
// thread-timer message to the owner's hidden window, where the message engine hands it back
// to the timer on the owner's thread. Many timers share few clock threads through a
// process-wide pool.
//
// Locks: a clock's own section, then its timer-list lock (set and kill); the clock thread takes
// only the list lock. The pool has its own section. Live thread timers are kept in a locked
// registry by their unique id: a message whose id is not there (a freed timer) is dropped.
#pragma once

#include "socket/NetWndControl.h"

#include <vector>

// How many timers one clock serves before the pool starts another (read when the pool is made).
extern int GMaxNetTimerPerThread;
// The clock thread's wake-up period in milliseconds (read when the pool is made).
extern int GMinNetTimerResolution;

class TNetClock;
class TNetClockPool;

class TNetThreadTimer : public TNetTimer {
public:
    // Acquires a clock from the pool; the timer id is a process-wide unique number.
    explicit TNetThreadTimer(TNetWndControl* AOwner);
    ~TNetThreadTimer() override;
    const char* ClassName() const override { return "TNetThreadTimer"; }

    void UpdateTimer() override;
    void WMTimer(TMessage& Msg) override;
    TNetClock* Clock() const { return FClock; }

private:
    friend class TNetClock;
    friend class TNetClockThread;
    bool FMsgPending = false;  // a tick message is posted and not yet handled
    DWORD FStartTick = 0;      // the current interval counts from here
    // Interval as the clock thread reads it: copied under the list lock when the timer is set,
    // since the owner's thread may change Interval at any time
    Cardinal FClockInterval = 0;
    TNetClock* FClock = nullptr;
    HWND FWndHandle = nullptr;   // the owner's window; NetInvalidTimerWnd once it is gone
    bool* FDestroyed = nullptr;  // set by the destructor while OnTimer runs
};

// The window mark of a timer whose owner's window no longer exists.
extern const HWND NetInvalidTimerWnd;

class TNetClockThread;

// One clock thread and the timers it serves.
class TNetClock : public TObject {
public:
    explicit TNetClock(TNetClockPool* Pool);
    ~TNetClock() override;
    const char* ClassName() const override { return "TNetClock"; }

    // Raises ENetTimerException "Timer already exists" for a timer already set.
    void SetTimer(TNetThreadTimer* Timer);
    void KillTimer(TNetThreadTimer* Timer);
    void MessageProcessed(TNetThreadTimer* Timer);
    int TimerCount();
    bool HasThread() const { return FThread != nullptr; }

private:
    friend class TNetClockThread;
    TNetClockThread* FThread = nullptr;
    TNetClockPool* FPool;
    std::vector<TNetThreadTimer*> FTimers;  // guarded by FListLock
    TCriticalSection FListLock;
    TCriticalSection FLock;  // thread creation, set and kill
};

class TNetClockPool : public TObject {
public:
    TNetClockPool();
    ~TNetClockPool() override;
    const char* ClassName() const override { return "TNetClockPool"; }

    // Under the pool's section: makes the pool when there is none, then a clock with room.
    static TNetClock* Acquire();
    // Under the pool's section: the clock's count goes down; the pool goes with its last clock.
    static void Release(TNetClock* Clock);
    int Resolution() const { return FResolution; }
    int ClockCount() const { return static_cast<int>(FEntries.size()); }

private:
    struct TEntry {
        TNetClock* Clock;
        int RefCount;
    };
    TNetClock* InternalAcquire();
    void InternalRelease(TNetClock* Clock);
    std::vector<TEntry> FEntries;
    int FMaxTimers;
    int FResolution;
};

// The registered thread-timer message, 0 before the unit started.
UINT NetThreadTimerMessage();
// The message engine's dispatch of a thread-timer message (the window's thread).
void NetThreadTimerDispatch(TMessage& MsgRec);
// Clocks of the pool, 0 when there is no pool.
int NetClockCount();
bool NetClockPoolExists();
// Registers the message (raises ENetTimerException on failure); frees the pool at the end.
void NetThreadTimerInitialize();
void NetThreadTimerFinalize();
