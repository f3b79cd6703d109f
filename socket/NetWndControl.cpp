/*
 * Gives components a hidden window so that they can receive messages on the thread that allocated
 * them. A control asks the shared pool for a handler of its own thread; handlers are kept in one
 * list per thread, and one handler window can serve several controls through numbered message
 * slots. The window procedure finds the handler in the window's extra bytes, and the handler
 * passes the message to the slot's control, its message event, a live timer or the thread timers.
 * Pool work runs under the pool lock, and after finalisation the last control to let go frees the
 * pool.
 */
#include "socket/NetWndControl.h"

#include "socket/NetThreadTimer.h"

#include <set>

namespace {

const char* const NetWndClassName = "NetWndControlWindowClass";

// State shared by all threads. Finalized is set once and not reset, WndHandleCount decides when
// the window class is unregistered, and a MsgLow of 0 means that no base has been chosen yet.
struct TEngineState {
    TNetWndHandlerPool* Pool = nullptr;
    TCriticalSection* WndCritSect = nullptr;
    int WndHandleCount = 0;
    UINT MsgLow = 0;
    bool Finalized = false;
    TNetAppHooks Hooks;
    // Live timers: WM_TIMER names its timer by address, so dispatch checks this set first.
    std::set<const void*> Timers;
    TCriticalSection TimersLock;
};

TEngineState& S() {
    static TEngineState* s = new TEngineState;  // never freed: windows may outlive finalisation
    return *s;
}

// Frees the pool once no thread has a handler list in it. The lock is released before the delete
// because it belongs to the pool being deleted.
void PoolCleanup() {
    TEngineState& st = S();
    if (!st.Pool) return;
    st.Pool->Lock();
    bool empty = st.Pool->ListCount() == 0;
    st.Pool->UnLock();
    if (empty) {
        delete st.Pool;
        st.Pool = nullptr;
        delete st.WndCritSect;
        st.WndCritSect = nullptr;
    }
}

LRESULT CALLBACK NetWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The slot is still zero for the messages sent during CreateWindowExA, and zero again once
    // DeallocateHWnd has cleared it; both cases get default handling.
    auto* h = reinterpret_cast<TNetWndHandler*>(GetWindowLongPtrA(hwnd, 0));
    if (!h) return DefWindowProcA(hwnd, msg, wp, lp);
    TMessage m;
    m.Msg = msg;
    m.WParam = wp;
    m.LParam = lp;
    h->WndProc(m);  // never throws
    return m.Result;
}

}  // namespace

// ---- unit ----------------------------------------------------------------------------------

void NetWndControlInitialize() {
    TEngineState& st = S();
    // Once finalised, the pool is not built again, so a late call cannot bring it back to life.
    if (!st.Pool && !st.Finalized) {
        st.Pool = new TNetWndHandlerPool;
        st.WndCritSect = new TCriticalSection;
    }
    NetThreadTimerInitialize();
}

void NetWndControlFinalize() {
    TEngineState& st = S();
    // Set before the cleanup, so that AllocateHWnd refuses new windows from here on. If controls
    // still hold handlers, PoolCleanup leaves the pool and their DeallocateHWnd tries again.
    st.Finalized = true;
    NetThreadTimerFinalize();
    PoolCleanup();
}

// Returns null when called after finalisation has freed the pool.
TNetWndHandlerPool* NetWndHandlerPool() {
    NetWndControlInitialize();
    return S().Pool;
}
int NetWndHandleCount() { return S().WndHandleCount; }
UINT NetWndHandlerMsgLow() { return S().MsgLow; }
// Affects handlers created later: each one copies the base when the pool makes it, and windows
// already in use keep theirs.
void NetSetWndHandlerMsgLow(UINT v) { S().MsgLow = v; }

// Compares the address without reading through it, so a pointer to a timer already destroyed may
// be passed.
bool NetTimerIsLive(const void* p) {
    TLockGuard g(S().TimersLock);
    return S().Timers.count(p) != 0;
}

void NetSetAppHooks(const TNetAppHooks& hooks) { S().Hooks = hooks; }

void NetAppProcessMessages() {
    if (S().Hooks.ProcessMessages) {
        S().Hooks.ProcessMessages();
        return;
    }
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Without an application object the quit is put back for the outer loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool NetAppTerminated() {
    const TNetAppHooks& h = S().Hooks;
    if (h.Terminated) return h.Terminated();
    // With a message hook but no Terminated hook, the queue belongs to the host and is not
    // examined here.
    if (h.ProcessMessages) return false;
    // Without an application object the quit waits in the queue for the loop outside (see
    // above): a wait that went on would hold that loop, and the quit, taken first, would keep
    // every timer of the thread from firing meanwhile.
    MSG msg;
    return PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE | PM_NOYIELD) != 0 &&
           msg.message == WM_QUIT;
}

// ---- TNetWndControl ----------------------------------------------------------------------------

TNetWndControl::TNetWndControl(TComponent* AOwner) : TComponent(AOwner) {}

TNetWndControl::~TNetWndControl() {
    // BeforeDestruction normally did this; a bare delete must still free the messages.
    if (!FDisposed) {
        try {
            Dispose(true);
        } catch (...) {}
    }
}

void TNetWndControl::BeforeDestruction() {
    TComponent::BeforeDestruction();
    Dispose(true);
}

HWND TNetWndControl::GetHandle() {
    if (!FHandle) AllocateHWnd();
    return FHandle;
}

// The flag is set last: if freeing the messages throws, the object still counts as not disposed
// and the destructor makes another attempt.
void TNetWndControl::Dispose(bool /*Disposing*/) {
    if (FDisposed) return;
    DeallocateHWnd();
    FDisposed = true;
}

void TNetWndControl::AllocateHWnd() {
    if (FHandle) return;
    TEngineState& st = S();
    if (st.Finalized) throw EAssertionFailed("Unit is already finalized, check your threads!!!");
    NetWndControlInitialize();
    FThreadID = GetCurrentThreadId();
    st.Pool->Lock();
    try {
        // Asks for a handler with room for all the messages of this control, since they must share
        // one window.
        if (!FWndHandler) FWndHandler = st.Pool->GetWndHandler(MsgHandlersCount(), FThreadID);
        // Does nothing when the handler already has a window from another control of this thread.
        FWndHandler->AllocateHWnd();
        FHandle = FWndHandler->Handle();
        AllocateMsgHandlers();
    } catch (...) {
        st.Pool->UnLock();
        throw;
    }
    st.Pool->UnLock();
}

void TNetWndControl::DeallocateHWnd() {
    // Tests both fields, because an allocation that threw midway can leave a handler without
    // FHandle being set.
    if (!FHandle && !FWndHandler) return;
    TEngineState& st = S();
    TNetWndHandlerPool* pool = st.Pool;
    if (pool) pool->Lock();
    try {
        FreeMsgHandlers();
        // Other controls may still have slots in this handler; it is given back when the last
        // message is gone.
        if (FWndHandler && FWndHandler->MsgCount() < 1 && pool) pool->FreeWndHandler(FWndHandler);
    } catch (...) {
        FHandle = nullptr;
        FWndHandler = nullptr;
        FThreadID = 0;
        if (pool) pool->UnLock();
        throw;
    }
    FHandle = nullptr;
    FWndHandler = nullptr;
    FThreadID = 0;
    if (pool) pool->UnLock();
    // Must follow the unlock, as PoolCleanup takes the same lock and may delete the pool along
    // with it.
    if (st.Finalized) PoolCleanup();
}

int TNetWndControl::MsgHandlersCount() { return 1; }

void TNetWndControl::AllocateMsgHandlers() { FMsgRelease = FWndHandler->AllocateMsgHandler(this); }

void TNetWndControl::FreeMsgHandlers() {
    // FMsgRelease is passed by reference and comes back as 0, which makes a second call harmless.
    if (FWndHandler) FWndHandler->UnregisterMessage(FMsgRelease);
}

void TNetWndControl::WndProc(TMessage& MsgRec) {
    NetGuardedCall(this, [&] {
        // The zero test keeps message 0 (WM_NULL) from destroying a control whose release message
        // is not registered.
        if (MsgRec.Msg == FMsgRelease && FMsgRelease != 0)
            WMRelease(MsgRec);
        else
            MsgRec.Result = DefWindowProcA(FHandle, MsgRec.Msg, MsgRec.WParam, MsgRec.LParam);
    });
}

void TNetWndControl::WMRelease(TMessage& /*MsgRec*/) {
    // The window procedure touches nothing of the control after this returns.
    FreeObj(this);
}

// Posts instead of freeing at once, so the control's own code on the stack can return before the
// message loop destroys it.
void TNetWndControl::Release() { PostMessageA(GetHandle(), FMsgRelease, 0, 0); }

void TNetWndControl::HandleBackGroundException(Exception& E) {
    // Closing is the default: without an event handler, or if it leaves CanClose alone, the
    // component is aborted. Exceptions from either step are swallowed, since this already runs
    // while handling one.
    bool CanClose = true;
    if (FOnBgException) {
        try {
            TriggerBgException(E, CanClose);
        } catch (...) {}
    }
    if (CanClose) {
        try {
            AbortComponent();
        } catch (...) {}
    }
}

void TNetWndControl::TriggerBgException(Exception& E, bool& CanClose) {
    if (FOnBgException) FOnBgException(this, E, CanClose);
}

void TNetWndControl::AbortComponent() {}

void TNetWndControl::ThreadAttach() {
    if (FHandle) throw ENetException("Cannot attach when not detached");
    AllocateHWnd();
}

void TNetWndControl::ThreadDetach() {
    // Windows lets a window be destroyed only by the thread that created it, so detaching must
    // happen there too.
    if (GetCurrentThreadId() != FThreadID) throw ENetException("Cannot detach from another thread");
    DeallocateHWnd();
}

void TNetWndControl::MessageLoop() {
    MSG msg;
    // GetMessageA gives 0 for WM_QUIT and -1 on an error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    FTerminated = true;
}

// Takes at most one message and returns false only for an empty queue. WM_QUIT is consumed,
// recorded in FTerminated and still reported as true.
bool TNetWndControl::ProcessMessage() {
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    if (msg.message == WM_QUIT) {
        FTerminated = true;
    } else {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}

void TNetWndControl::ProcessMessages() {
    while (ProcessMessage()) {}
}

void TNetWndControl::MessagePump() {
    // A control on its own thread pumps its queue itself; otherwise the application's hook, if
    // set, does the pumping.
    if (FWndMultiThreaded)
        ProcessMessages();
    else
        NetAppProcessMessages();
}

// ---- TNetWndHandler ----------------------------------------------------------------------------

TNetWndHandler::~TNetWndHandler() { DeallocateHWnd(); }

void TNetWndHandler::AllocateHWnd() {
    if (FHandle) return;
    TEngineState& st = S();
    // Held across the class check, the registration and the count, so two threads cannot both
    // register the class or lose a count.
    TLockGuard g(*st.WndCritSect);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    if (!GetClassInfoA(inst, NetWndClassName, &wc)) {
        wc = {};
        wc.lpfnWndProc = NetWndProc;
        // Reserves room in the window for the handler pointer that NetWndProc reads at offset 0.
        wc.cbWndExtra = sizeof(void*);
        wc.hInstance = inst;
        wc.lpszClassName = NetWndClassName;
        if (!RegisterClassA(&wc))
            throw ENetException("Unable to register TNetWndControl hidden window class. Error #" +
                                IntToStr(GetLastError()) + ".");
    }
    FHandle = CreateWindowExA(WS_EX_TOOLWINDOW, NetWndClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, inst, nullptr);
    if (!FHandle)
        throw ENetException("Unable to create TNetWndControl hidden window.  Error #" +
                            IntToStr(GetLastError()) + ".");
    // From here on messages reach this handler; earlier ones went to the default procedure.
    SetWindowLongPtrA(FHandle, 0, reinterpret_cast<LONG_PTR>(this));
    ++st.WndHandleCount;
}

void TNetWndHandler::DeallocateHWnd() {
    if (!FHandle) return;
    for (auto& e : FMsgMap) e = nullptr;
    // Cleared before DestroyWindow, so that the messages sent during destruction do not enter a
    // handler that is going away.
    SetWindowLongPtrA(FHandle, 0, 0);
    DestroyWindow(FHandle);
    FHandle = nullptr;
    TEngineState& st = S();
    if (st.WndCritSect) {
        TLockGuard g(*st.WndCritSect);
        // The class can be unregistered only when none of its windows is left, hence the count.
        if (--st.WndHandleCount < 1) UnregisterClassA(NetWndClassName, GetModuleHandleA(nullptr));
    } else if (--st.WndHandleCount < 1) {
        UnregisterClassA(NetWndClassName, GetModuleHandleA(nullptr));
    }
}

// Takes the first free slot and returns base plus index: with a base of 2000, slot 3 gives message
// 2003, and WndProc gets back to the slot by 2003 - 2000 = 3.
UINT TNetWndHandler::AllocateMsgHandler(TNetWndControl* Control) {
    // Numbers below 1024 (WM_USER) belong to the system's own messages, so a lower base counts as
    // unset.
    if (FMsgLow < 1024) throw ENetException("MsgLow not defined");
    if (FMsgCount >= NetWndMsgCount) throw ENetException("No more free message");
    for (int i = 0; i < NetWndMsgCount; ++i) {
        if (!FMsgMap[i]) {
            FMsgMap[i] = Control;
            ++FMsgCount;
            if (!FHandle) AllocateHWnd();
            return FMsgLow + static_cast<UINT>(i);
        }
    }
    throw ENetException("No more free message");
}

// Like AllocateMsgHandler, but for a number the caller has chosen; it must lie in this handler's
// range and its slot must be free.
void TNetWndHandler::RegisterMessage(UINT Msg, TNetWndControl* Control) {
    if (FMsgLow < 1024) throw ENetException("MsgLow not defined");
    if (Msg < FMsgLow || Msg >= FMsgLow + NetWndMsgCount)
        throw ENetException("Msg value out of bound");
    if (FMsgMap[Msg - FMsgLow]) throw ENetException("Msg already registered");
    FMsgMap[Msg - FMsgLow] = Control;
    ++FMsgCount;
    if (!FHandle) AllocateHWnd();
}

void TNetWndHandler::UnregisterMessage(UINT& Msg) {
    // Zero stands for "not registered" and is accepted quietly; other numbers outside the range or
    // with an empty slot throw.
    if (Msg == 0) return;
    if (FMsgLow < 1024) throw ENetException("MsgLow not defined");
    if (Msg < FMsgLow || Msg >= FMsgLow + NetWndMsgCount)
        throw ENetException("Msg value out of bound");
    if (!FMsgMap[Msg - FMsgLow]) throw ENetException("Msg not registered");
    FMsgMap[Msg - FMsgLow] = nullptr;
    --FMsgCount;
    Msg = 0;
    if (FMsgCount == 0) DeallocateHWnd();  // the window goes with its last message
}

bool TNetWndHandler::TriggerMessage(TMessage& MsgRec) {
    bool Handled = false;
    if (FOnMessage) FOnMessage(this, MsgRec, Handled);
    return Handled;
}

void TNetWndHandler::TriggerBgException(Exception& E, bool& CanClose) {
    if (FOnBgException) FOnBgException(this, E, CanClose);
}

// Offers the message in a fixed order: slot owner, message event, timers, thread timers, default
// procedure. Exceptions end here, because they must not unwind through the system's frames that
// called the window procedure.
void TNetWndHandler::WndProc(TMessage& MsgRec) {
    try {
        if (MsgRec.Msg >= FMsgLow && MsgRec.Msg < FMsgLow + NetWndMsgCount && FMsgLow != 0) {
            if (TNetWndControl* c = FMsgMap[MsgRec.Msg - FMsgLow]) {
                // The control may free itself (and this handler) in there: touch nothing after.
                c->WndProc(MsgRec);
                return;
            }
        }
        if (TriggerMessage(MsgRec)) return;
        if (MsgRec.Msg == WM_TIMER) {
            auto* p = reinterpret_cast<TObject*>(MsgRec.WParam);
            // A WM_TIMER may still be queued after its timer was destroyed, so the address is
            // looked up before dynamic_cast reads the object.
            if (NetTimerIsLive(p)) {
                auto* t = dynamic_cast<TNetTimer*>(p);
                if (t && t->TimerID() == MsgRec.WParam) t->WMTimer(MsgRec);
            }
            return;
        }
        // The zero test keeps WM_NULL from matching while the thread timer message has no number.
        if (MsgRec.Msg != 0 && MsgRec.Msg == NetThreadTimerMessage()) {
            NetThreadTimerDispatch(MsgRec);
            return;
        }
        MsgRec.Result = DefWindowProcA(FHandle, MsgRec.Msg, MsgRec.WParam, MsgRec.LParam);
    } catch (Exception& e) {
        bool CanClose = true;
        try {
            TriggerBgException(e, CanClose);
        } catch (...) {}
    } catch (...) {
        Exception e("Unknown exception");
        bool CanClose = true;
        try {
            TriggerBgException(e, CanClose);
        } catch (...) {}
    }
}

// ---- TNetWndHandlerPool ----------------------------------------------------------------------

TNetWndHandlerPool::TNetWndHandlerPool() = default;

TNetWndHandlerPool::~TNetWndHandlerPool() {
    for (void* p : FList.Items()) {
        auto* l = static_cast<TNetWndHandlerList*>(p);
        for (void* h : l->Items()) delete static_cast<TNetWndHandler*>(h);
        delete l;
    }
}

// Expects the caller to hold the pool lock. Lists are kept by thread because a window's messages
// are dispatched on the thread that created it.
TNetWndHandler* TNetWndHandlerPool::GetWndHandler(int MsgCnt, DWORD ThreadId) {
    TNetWndHandlerList* list = nullptr;
    for (int i = FList.Count() - 1; i >= 0; --i) {
        auto* l = static_cast<TNetWndHandlerList*>(FList[i]);
        if (l->ThreadID == ThreadId) {
            list = l;
            break;
        }
    }
    if (!list) {
        list = new TNetWndHandlerList(ThreadId);
        FList.Add(list);
    }
    for (int i = 0; i < list->Count(); ++i) {
        auto* h = static_cast<TNetWndHandler*>((*list)[i]);
        // First fit: a handler with 2 free slots is passed over for a control that needs 3, but
        // can still serve a smaller one.
        if (h->GetMsgLeft() >= MsgCnt) return h;
    }
    auto* h = new TNetWndHandler;
    h->SetOwnerList(list);
    UINT& low = S().MsgLow;
    // Accepts 1025 to 65434. Since low is a reference, the default replaces the shared value too,
    // and later handlers get the same base.
    if (!(low > 1024 && low < 65435)) low = NetWndMsgLowDefault;
    h->SetMsgLow(low);
    list->Add(h);
    return h;
}

void TNetWndHandlerPool::FreeWndHandler(TNetWndHandler*& WndHandler) {
    TNetWndHandlerList* list = WndHandler->OwnerList();
    // A handler that is not in its list is left alone and the caller's pointer stays as it was.
    if (!list || list->IndexOf(WndHandler) < 0) return;
    list->Remove(WndHandler);
    // Empty lists are removed so that ListCount can reach 0, the condition on which PoolCleanup
    // frees the pool.
    if (list->Count() == 0) {
        FList.Remove(list);
        delete list;
    }
    delete WndHandler;
    WndHandler = nullptr;
}

// ---- TNetTimer -------------------------------------------------------------------------------

static TNetWndControl* CheckTimerOwner(TNetWndControl* o) {
    // Runs while the base class is being initialised, so a null owner throws before the timer
    // enters the live set.
    if (!o) throw ENetTimerException("Owner not assigned");
    return o;
}

TNetTimer::TNetTimer(TNetWndControl* AOwner)
    : TComponent(CheckTimerOwner(AOwner)), FOwnerCtl(AOwner) {
    // The address serves as timer ID, which keeps timers sharing a window apart. It is taken as
    // TObject* because WndProc casts it back to that type.
    FTimerID = reinterpret_cast<UINT_PTR>(static_cast<TObject*>(this));
    TLockGuard g(S().TimersLock);
    S().Timers.insert(static_cast<TObject*>(this));
}

TNetTimer::~TNetTimer() {
    FTimerID = 0;
    {
        TLockGuard g(S().TimersLock);
        // Done before KillTimer, which does not remove a WM_TIMER already queued; such a message
        // then fails the live check.
        S().Timers.erase(static_cast<TObject*>(this));
    }
    if (FOwnerCtl && FOwnerCtl->ThreadID() != 0 && FOwnerCtl->Handle()) {
        FEnabled = false;
        // The ID is computed from the address again because FTimerID was zeroed above.
        KillTimer(FOwnerCtl->Handle(), reinterpret_cast<UINT_PTR>(static_cast<TObject*>(this)));
    }
}

void TNetTimer::CheckWindow() {
    // The owner's ThreadID is set by AllocateHWnd and zeroed by DeallocateHWnd, so a timer can be
    // configured only in between.
    if (!FOwnerCtl || FOwnerCtl->ThreadID() == 0) throw ENetTimerException("No window available");
}

void TNetTimer::SetEnabled(bool v) {
    if (v == FEnabled) return;
    CheckWindow();
    FEnabled = v;
    UpdateTimer();
}

void TNetTimer::SetInterval(Cardinal v) {
    if (v == FInterval) return;
    CheckWindow();
    FInterval = v;
    UpdateTimer();
}

void TNetTimer::SetOnTimer(const TNotifyEvent& v) {
    CheckWindow();
    FOnTimer = v;
    UpdateTimer();
}

// Stops the timer and starts it afresh if it has an interval, is enabled and has a handler. A
// change to any of these thus begins a new full period.
void TNetTimer::UpdateTimer() {
    HWND h = FOwnerCtl->GetHandle();
    KillTimer(h, FTimerID);
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (!SetTimer(h, FTimerID, FInterval, nullptr)) {
            // Keeps the flag true to the facts, and lets a later SetEnabled(true) try again
            // instead of returning early.
            FEnabled = false;
            throw ENetTimerException("No more timers");
        }
        FLastTick = GetTickCount();
    }
}

void TNetTimer::WMTimer(TMessage& /*Msg*/) {
    DWORD now = GetTickCount();
    if (FOnTimer) {
        DWORD elapsed = TickDiff(FLastTick, now);
        // Stamped before the event, so time spent in the handler counts towards the next period.
        FLastTick = now;
        // Filters out early messages, such as one queued before a restart: with an interval of
        // 1000, 400 ms elapsed is skipped and 1000 fires. The handler may free the timer, so
        // nothing of it is touched afterwards.
        if (elapsed >= FInterval) FOnTimer(this);
        return;
    }
    FLastTick = now;
}
