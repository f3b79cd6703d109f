// The hidden-window engine: message numbering, the pool, release, timers, background exceptions.
#include "SocketTestUtil.h"

#include <gtest/gtest.h>

using namespace sockettest;

namespace {

// A control with one private message of its own; tells when it is destroyed.
class TProbeControl : public TNetWndControl {
public:
    // The flag is written from the destructor, so the bool it points to must outlive the control.
    // With the default null pointer, destruction goes unrecorded.
    explicit TProbeControl(TComponent* owner, bool* destroyed = nullptr)
        : TNetWndControl(owner), FDestroyed(destroyed) {}
    ~TProbeControl() override {
        if (FDestroyed) *FDestroyed = true;
    }
    // The window is allocated here and not in the constructor, because virtual calls made while a
    // base constructor runs would not reach the overrides below. Tests rely on Handle() and MsgOwn
    // being usable as soon as CreateComponent returns.
    void AfterConstruction() override {
        TNetWndControl::AfterConstruction();
        AllocateHWnd();
    }
    // This count must match what AllocateMsgHandlers takes: the base's messages plus one for
    // MsgOwn. Change both together.
    int MsgHandlersCount() override { return 1 + TNetWndControl::MsgHandlersCount(); }
    // The base allocates first, so MsgRelease gets the lowest number of the block and MsgOwn comes
    // after it.
    void AllocateMsgHandlers() override {
        TNetWndControl::AllocateMsgHandlers();
        MsgOwn = FWndHandler->AllocateMsgHandler(this);
    }
    // Undoes the allocation in reverse order, while the handler is still there. UnregisterMessage
    // also sets the variable passed to it to 0, so MsgOwn is no longer a live number afterwards.
    void FreeMsgHandlers() override {
        if (FWndHandler) FWndHandler->UnregisterMessage(MsgOwn);
        TNetWndControl::FreeMsgHandlers();
    }
    void WndProc(TMessage& m) override {
        // The second test matters once MsgOwn is 0: without it, a WM_NULL message, whose number is
        // 0, would run OnOwn.
        if (m.Msg == MsgOwn && MsgOwn) {
            NetGuardedCall(this, [&] { OnOwn(); });
            return;
        }
        TNetWndControl::WndProc(m);
    }
    // Starts as an empty lambda because calling an empty std::function would throw
    // std::bad_function_call.
    std::function<void()> OnOwn = [] {};
    UINT MsgOwn = 0;
    bool Aborted = false;
    // Only records the call and leaves out the base's work, so a test can see the abort and go on
    // using the control.
    void AbortComponent() override { Aborted = true; }

private:
    bool* FDestroyed;
};

}  // namespace

TEST(Engine, SocketsShareOneWindowWithConsecutiveMessageNumbers) {
    TWSocket* a = CreateComponent<TWSocket>(nullptr);
    TWSocket* b = CreateComponent<TWSocket>(nullptr);
    // Release + six core messages + five TLS messages per socket.
    EXPECT_EQ(a->MsgHandlersCount(), 12);
    EXPECT_EQ(a->Handle(), b->Handle());
    // The first socket holds 1025 to 1036 and the second 1037 to 1048, which leaves 100 - 24 = 76
    // numbers in the window.
    EXPECT_EQ(a->MsgRelease(), 1025u);
    EXPECT_EQ(a->MsgTriggerDataSent(), 1025u + 7);
    EXPECT_EQ(a->MsgTriggerSslShutdownComplete(), 1025u + 11);
    EXPECT_EQ(b->MsgRelease(), 1025u + 12);
    EXPECT_EQ(a->WndHandler()->GetMsgLeft(), 100 - 24);
    FreeObj(a);
    // A freed control's numbers are reused first.
    TWSocket* c = CreateComponent<TWSocket>(nullptr);
    EXPECT_EQ(c->MsgRelease(), 1025u);
    FreeObj(b);
    FreeObj(c);
    EXPECT_EQ(NetWndHandleCount(), 0);
}

// Eight sockets take 8 * 12 = 96 of a window's 100 numbers. The ninth needs 12 and only 4 are
// left, so it gets another window. Both windows can start at 1025 because a message number only
// has to be unique within its window.
TEST(Engine, AFullWindowGivesASecondOneNumberedFromTheSameLow) {
    std::vector<TWSocket*> socks;
    for (int i = 0; i < 8; ++i) socks.push_back(CreateComponent<TWSocket>(nullptr));  // 96 messages
    HWND first = socks[0]->Handle();
    TWSocket* ninth = CreateComponent<TWSocket>(nullptr);
    EXPECT_NE(ninth->Handle(), first);
    EXPECT_EQ(ninth->MsgRelease(), 1025u);
    EXPECT_EQ(NetWndHandleCount(), 2);
    // A small control still fits the first window (4 left).
    TProbeControl* small = CreateComponent<TProbeControl>(nullptr);
    EXPECT_EQ(small->Handle(), first);
    EXPECT_EQ(small->MsgRelease(), 1025u + 96);
    FreeObj(small);
    FreeObj(ninth);
    for (auto* s : socks) FreeObj(s);
    EXPECT_EQ(NetWndHandleCount(), 0);
}

TEST(Engine, HandlerMessageErrors) {
    TNetWndHandler h;
    // The inner catch checks the text and rethrows, so EXPECT_THROW can check the exception type
    // as well.
    EXPECT_THROW(
        {
            try {
                h.AllocateMsgHandler(nullptr);
            } catch (ENetException& e) {
                EXPECT_EQ(e.Message(), "MsgLow not defined");
                throw;
            }
        },
        ENetException);
    // Sets the start of the range: 1025 to 1124 for 100 messages. One owner may hold many numbers,
    // so a single control is enough to fill it.
    h.SetMsgLow(1025);
    TProbeControl* owner = CreateComponent<TProbeControl>(nullptr);
    for (int i = 0; i < 100; ++i) h.AllocateMsgHandler(owner);
    try {
        h.AllocateMsgHandler(owner);
        FAIL();
    } catch (ENetException& e) {
        EXPECT_EQ(e.Message(), "No more free message");
    }
    // A named variable is needed since UnregisterMessage writes back to its argument. The value
    // 1125 is one past the last valid number, 1124.
    UINT bad = 1025 + 100;
    try {
        h.UnregisterMessage(bad);
        FAIL();
    } catch (ENetException& e) {
        EXPECT_EQ(e.Message(), "Msg value out of bound");
    }
    try {
        // 1030 lies inside the range but was taken by the loop above, so the slot is refused
        // instead of being overwritten.
        h.RegisterMessage(1030, owner);
        FAIL();
    } catch (ENetException& e) {
        EXPECT_EQ(e.Message(), "Msg already registered");
    }
    for (UINT m = 1025; m < 1125; ++m) {
        UINT x = m;
        h.UnregisterMessage(x);
        EXPECT_EQ(x, 0u);
    }
    EXPECT_EQ(h.Handle(), nullptr);  // the window goes with its last message
    // 1025 is still within bounds, but its slot is now empty, which gives a different error from
    // the out-of-range case.
    UINT again = 1025;
    try {
        h.UnregisterMessage(again);
        FAIL();
    } catch (ENetException& e) {
        EXPECT_EQ(e.Message(), "Msg not registered");
    }
    FreeObj(owner);
}

TEST(Engine, ReleaseInsideOwnHandlerFreesAfterTheHandlerReturns) {
    bool destroyed = false;
    TProbeControl* c = CreateComponent<TProbeControl>(nullptr, &destroyed);
    bool aliveAfterRelease = false;
    c->OnOwn = [&] {
        // Release must only schedule the destruction, since this lambda is itself a member of the
        // control and is still running. The flag read next shows that the destructor has not run
        // yet.
        c->Release();
        aliveAfterRelease = !destroyed;
        c->Tag();  // still whole
    };
    PostMessageA(c->Handle(), c->MsgOwn, 0, 0);
    // Once this returns true the control is gone, so c must not be touched again and no FreeObj
    // follows.
    ASSERT_TRUE(PumpUntil([&] { return destroyed; }, 3000));
    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_EQ(NetWndHandleCount(), 0);
}

TEST(Engine, ExceptionInHandlerGoesToOnBgExceptionOrAborts) {
    TProbeControl* c = CreateComponent<TProbeControl>(nullptr);
    c->OnOwn = [] { throw Exception("boom"); };
    std::string seen;
    c->SetOnBgException(TNetBgExceptionEvent([&](TObject*, Exception& e, bool& canClose) {
        seen = e.Message();
        // Clearing canClose keeps the component from being aborted, which the check on Aborted
        // confirms.
        canClose = false;
    }));
    PostMessageA(c->Handle(), c->MsgOwn, 0, 0);
    PumpUntil([&] { return !seen.empty(); }, 2000);
    EXPECT_EQ(seen, "boom");
    EXPECT_FALSE(c->Aborted);
    // Without a handler (or one that lets it close) the component is aborted.
    c->SetOnBgException(nullptr);
    PostMessageA(c->Handle(), c->MsgOwn, 0, 0);
    PumpUntil([&] { return c->Aborted; }, 2000);
    EXPECT_TRUE(c->Aborted);
    // An exception inside OnBgException itself is swallowed and the abort still happens.
    c->Aborted = false;
    c->SetOnBgException(
        TNetBgExceptionEvent([&](TObject*, Exception&, bool&) { throw Exception("again"); }));
    PostMessageA(c->Handle(), c->MsgOwn, 0, 0);
    PumpUntil([&] { return c->Aborted; }, 2000);
    EXPECT_TRUE(c->Aborted);
    FreeObj(c);
}

TEST(Engine, TimerTicksAndFreedTimerIsIgnored) {
    TProbeControl* c = CreateComponent<TProbeControl>(nullptr);
    TNetTimer* t = CreateObj<TNetTimer>(c);
    int ticks = 0;
    t->SetInterval(20);
    t->SetOnTimer(TNotifyEvent([&](TObject* s) {
        EXPECT_EQ(s, t);
        ++ticks;
    }));
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 2; }, 3000));
    // The id has to be read before the timer is freed. It is then posted by hand, like a tick that
    // was still in the queue when the timer went away.
    UINT_PTR id = t->TimerID();
    FreeObj(t);
    // A tick naming the freed timer reaches nothing.
    int before = ticks;
    PostMessageA(c->Handle(), WM_TIMER, id, 0);
    // Three intervals of 20 ms, long enough for a window timer that was still running to raise the
    // count.
    PumpFor(60);
    EXPECT_EQ(ticks, before);
    // A WM_TIMER naming an object that is no timer is ignored too.
    PostMessageA(c->Handle(), WM_TIMER, reinterpret_cast<WPARAM>(c), 0);
    PumpFor(20);
    FreeObj(c);
}

TEST(Engine, TimerErrors) {
    try {
        // The constructor itself throws, so no timer object exists and nothing needs freeing.
        TNetTimer t(nullptr);
        FAIL();
    } catch (ENetTimerException& e) {
        EXPECT_EQ(e.Message(), "Owner not assigned");
    }
    // An owner without a window.
    TNetWndControl* bare = CreateComponent<TNetWndControl>(nullptr);
    TNetTimer* t = CreateObj<TNetTimer>(bare);
    try {
        t->SetInterval(5);
        FAIL();
    } catch (ENetTimerException& e) {
        EXPECT_EQ(e.Message(), "No window available");
    }
    // Interval 0: no window timer, no error.
    bare->GetHandle();
    // The owner has a window by now, so the interval of 0 is what is being tested, not the error
    // above.
    t->SetInterval(0);
    t->SetOnTimer(TNotifyEvent([](TObject*) {}));
    FreeObj(bare);  // frees the owned timer too
}

TEST(Engine, ThreadDetachAndAttach) {
    TProbeControl* c = CreateComponent<TProbeControl>(nullptr);
    try {
        c->ThreadAttach();
        FAIL();
    } catch (ENetException& e) {
        EXPECT_EQ(e.Message(), "Cannot attach when not detached");
    }
    std::string err;
    // The exception is caught inside the thread because one that escaped a std::thread would end
    // the process. The text is carried out in err, which may be read only after join.
    std::thread th([&] {
        try {
            c->ThreadDetach();
        } catch (ENetException& e) {
            err = e.Message();
        }
    });
    th.join();
    EXPECT_EQ(err, "Cannot detach from another thread");
    // The same call succeeds on the thread that created the control. Detaching gives up the
    // window, and ThreadAttach provides one again.
    c->ThreadDetach();
    EXPECT_EQ(c->Handle(), nullptr);
    c->ThreadAttach();
    EXPECT_NE(c->Handle(), nullptr);
    FreeObj(c);
}
