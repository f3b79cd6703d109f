// The thread-driven timer: ticks on the owner's thread, one message at a time, clocks pooled
// and freed with their last timer, stale and foreign messages dropped.
#include "SocketTestUtil.h"
#include "socket/NetThreadTimer.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

using namespace sockettest;

namespace {

// An owner that asks for `need` messages: one that asks for all 100 gets a window of its own.
class TOwner : public TNetWndControl {
public:
    explicit TOwner(TComponent* owner, int need = 1) : TNetWndControl(owner), FNeed(need) {}
    void AfterConstruction() override {
        TNetWndControl::AfterConstruction();
        AllocateHWnd();
    }
    int MsgHandlersCount() override { return FNeed; }

private:
    int FNeed;
};

int ProcessThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

TNetThreadTimer* MakeTimer(TNetWndControl* owner, Cardinal interval,
                           std::function<void(TObject*)> onTimer) {
    TNetThreadTimer* t = CreateObj<TNetThreadTimer>(owner);
    t->SetInterval(interval);
    t->SetOnTimer(TNotifyEvent(std::move(onTimer)));
    return t;
}

void PostTick(HWND wnd, const void* timer, UINT_PTR id) {
    PostMessageA(wnd, NetThreadTimerMessage(), reinterpret_cast<WPARAM>(timer),
                 static_cast<LPARAM>(id));
}

}  // namespace

TEST(ThreadTimer, MessageIsRegisteredWhenTheLayerStarts) {
    NetWndControlInitialize();
    EXPECT_NE(NetThreadTimerMessage(), 0u);
    EXPECT_EQ(NetThreadTimerMessage(), RegisterWindowMessageA("NET_THREAD_TIMER"));
}

TEST(ThreadTimer, TicksOnTheOwnersThreadNeverBeforeItsInterval) {
    ASSERT_FALSE(NetClockPoolExists());
    const int threadsBefore = ProcessThreadCount();
    TOwner* c = CreateComponent<TOwner>(nullptr);
    std::vector<DWORD> threads;
    TNetThreadTimer* t = MakeTimer(c, 2000, [&](TObject* s) {
        EXPECT_EQ(s, t);
        threads.push_back(GetCurrentThreadId());
    });
    EXPECT_TRUE(t->Clock()->HasThread());
    EXPECT_EQ(ProcessThreadCount(), threadsBefore + 1);
    PumpFor(300);
    EXPECT_TRUE(threads.empty()) << "a tick before the interval";
    t->SetInterval(50);
    ASSERT_TRUE(PumpUntil([&] { return threads.size() >= 3; }, 5000));
    for (DWORD id : threads) EXPECT_EQ(id, GetCurrentThreadId());
    FreeObj(c);  // frees the owned timer, its clock and the pool
    EXPECT_FALSE(NetClockPoolExists());
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
}

TEST(ThreadTimer, SlowHandlerGetsNoSecondMessageWhileItRuns) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    int ticks = 0, nested = 0;
    bool inHandler = false;
    TNetThreadTimer* t = MakeTimer(c, 10, [&](TObject*) {
        if (inHandler) ++nested;
        ++ticks;
        inHandler = true;
        PumpFor(350);  // several clock periods; a second message would be dispatched here
        inHandler = false;
    });
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }, 8000));
    EXPECT_EQ(nested, 0);
    FreeObj(t);
    FreeObj(c);
}

TEST(ThreadTimer, DisablingStopsTheClockAndEnablingStartsANewOne) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    int ticks = 0;
    TNetThreadTimer* t = MakeTimer(c, 20, [&](TObject*) { ++ticks; });
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }, 3000));
    t->SetEnabled(false);
    EXPECT_FALSE(t->Clock()->HasThread());
    EXPECT_EQ(t->Clock()->TimerCount(), 0);
    const int seen = ticks;
    PumpFor(400);
    EXPECT_EQ(ticks, seen);
    t->SetEnabled(true);
    EXPECT_TRUE(t->Clock()->HasThread());
    EXPECT_TRUE(PumpUntil([&] { return ticks > seen; }, 3000));
    // Without OnTimer the timer is not set either.
    t->SetOnTimer(TNotifyEvent());
    EXPECT_FALSE(t->Clock()->HasThread());
    FreeObj(c);
}

TEST(ThreadTimer, StaleAndForeignMessagesAreDropped) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    int ticks = 0;
    TNetThreadTimer* t = MakeTimer(c, 60000, [&](TObject*) { ++ticks; });
    TNetThreadTimer* keep = MakeTimer(c, 60000, [&](TObject*) {});  // keeps the pool alive
    // A well-formed message reaches the timer; one with the wrong id does not.
    PostTick(c->Handle(), t, t->TimerID());
    PostTick(c->Handle(), t, t->TimerID() + 1000);
    PumpFor(50);
    EXPECT_EQ(ticks, 1);
    // A message queued for a timer that is freed before it is handled reaches nothing.
    PostTick(c->Handle(), t, t->TimerID());
    const UINT_PTR id = t->TimerID();
    const void* gone = t;
    FreeObj(t);
    PostTick(c->Handle(), gone, id);
    PumpFor(50);
    EXPECT_EQ(ticks, 1);
    // A window timer named in a thread-timer message is not a thread timer.
    TNetTimer* plain = CreateObj<TNetTimer>(c);
    PostTick(c->Handle(), plain, plain->TimerID());
    PumpFor(20);
    FreeObj(plain);
    FreeObj(keep);
    FreeObj(c);
}

TEST(ThreadTimer, HandlerMayFreeItsOwnTimer) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    int ticks = 0;
    TNetThreadTimer* t = nullptr;
    t = MakeTimer(c, 20, [&](TObject*) {
        ++ticks;
        // This closure is freed with its timer: nothing of it is touched after the free.
        TNetThreadTimer* self = t;
        t = nullptr;
        FreeObj(self);
    });
    ASSERT_TRUE(PumpUntil([&] { return t == nullptr; }, 3000));
    PumpFor(300);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(NetClockPoolExists());
    FreeObj(c);
}

TEST(ThreadTimer, HandlerThatRaisesKeepsTheTimerRunning) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    int ticks = 0;
    TNetThreadTimer* t = MakeTimer(c, 20, [&](TObject*) {
        ++ticks;
        throw Exception("tick failed");
    });
    // The window's catch-all takes the exception; the timer must not go silent after it.
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 2; }, 3000));
    FreeObj(t);
    FreeObj(c);
}

TEST(ThreadTimer, ClocksArePooledAndFreedWithTheirLastTimer) {
    ASSERT_FALSE(NetClockPoolExists());
    const int threadsBefore = ProcessThreadCount();
    const int savedMax = GMaxNetTimerPerThread;
    GMaxNetTimerPerThread = 3;
    TOwner* c = CreateComponent<TOwner>(nullptr);
    std::vector<TNetThreadTimer*> timers;
    int ticks = 0;
    for (int i = 0; i < 7; ++i) timers.push_back(MakeTimer(c, 30, [&](TObject*) { ++ticks; }));
    GMaxNetTimerPerThread = savedMax;
    EXPECT_EQ(NetClockCount(), 3);
    EXPECT_EQ(timers[0]->Clock(), timers[2]->Clock());
    EXPECT_NE(timers[2]->Clock(), timers[3]->Clock());
    EXPECT_EQ(ProcessThreadCount(), threadsBefore + 3);
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 14; }, 5000));
    // A clock goes with its last timer; the pool with its last clock.
    for (int i = 6; i >= 3; --i) FreeObj(timers[static_cast<size_t>(i)]);
    EXPECT_EQ(NetClockCount(), 1);
    EXPECT_EQ(ProcessThreadCount(), threadsBefore + 1);
    for (int i = 0; i < 3; ++i) FreeObj(timers[static_cast<size_t>(i)]);
    EXPECT_FALSE(NetClockPoolExists());
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
    FreeObj(c);
}

TEST(ThreadTimer, DefaultLimitPutsTimer1001OnASecondClock) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    std::vector<TNetThreadTimer*> timers;
    for (int i = 0; i < 1001; ++i) timers.push_back(CreateObj<TNetThreadTimer>(c));
    EXPECT_EQ(NetClockCount(), 2);
    EXPECT_NE(timers[999]->Clock(), timers[1000]->Clock());
    for (TNetThreadTimer* t : timers) FreeObj(t);
    EXPECT_FALSE(NetClockPoolExists());
    FreeObj(c);
}

TEST(ThreadTimer, DestroyedOwnerWindowSilencesOnlyItsTimer) {
    TOwner* a = CreateComponent<TOwner>(nullptr);
    TOwner* b = CreateComponent<TOwner>(nullptr, NetWndMsgCount);
    int ticksB = 0;
    TNetThreadTimer* ta = MakeTimer(a, 20, [&](TObject*) {});
    TNetThreadTimer* tb = MakeTimer(b, 20, [&](TObject*) { ++ticksB; });
    ASSERT_EQ(ta->Clock(), tb->Clock());
    // a's window goes away under its timer: the posts to it fail, the clock carries on.
    HWND wa = a->Handle();
    ASSERT_NE(wa, b->Handle()) << "both owners share one window";
    DestroyWindow(wa);
    const int seen = ticksB;
    EXPECT_TRUE(PumpUntil([&] { return ticksB >= seen + 3; }, 5000));
    EXPECT_TRUE(ta->Clock()->HasThread());
    FreeObj(ta);
    FreeObj(tb);
    FreeObj(b);
    FreeObj(a);
}

TEST(ThreadTimer, SettingATimerTwiceOnItsClockFails) {
    TOwner* c = CreateComponent<TOwner>(nullptr);
    TNetThreadTimer* t = MakeTimer(c, 60000, [](TObject*) {});
    try {
        t->Clock()->SetTimer(t);
        FAIL();
    } catch (ENetTimerException& e) {
        EXPECT_EQ(e.Message(), "Timer already exists");
    }
    FreeObj(c);
}
