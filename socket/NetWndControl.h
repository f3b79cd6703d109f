// Hidden-window message engine shared by every asynchronous component of a thread.
//
// One hidden window (TNetWndHandler) per thread serves up to 100 private messages numbered
// from MsgLow (1025). A component (TNetWndControl) asks for its slots in AllocateMsgHandlers,
// which runs from AllocateHWnd once the object is whole (two-phase creation), never from a
// constructor. No exception leaves a window procedure: a control's WndProc hands it to
// HandleBackGroundException (OnBgException, else AbortComponent).
#pragma once

#include "base/Classes.h"
#include "base/Messages.h"
#include "base/SyncObjs.h"
#include "socket/NetLibrary.h"

// The platform message record, decoded once by the window procedure.

UPD_DECLARE_EXCEPTION(ENetException, Exception)
UPD_DECLARE_EXCEPTION(ENetTimerException, Exception)

using TNetBgExceptionEvent = TEvent<TObject*, Exception&, bool&>;
using TNetMessageEvent = TEvent<TObject*, TMessage&, bool&>;

// Declares an event property: F<Name> field with Get<Name>/Set<Name>.
#define NET_EVENT_PROPERTY(Type, Name)                                                             \
public:                                                                                            \
    const Type& Get##Name() const { return F##Name; }                                              \
    void Set##Name(const Type& v) { F##Name = v; }                                                 \
                                                                                                   \
protected:                                                                                         \
    Type F##Name;

constexpr int NetWndMsgCount = 100;                // private messages per hidden window
constexpr UINT NetWndMsgLowDefault = WM_USER + 1;  // 1025

// ---- application hook ----------------------------------------------------------------------
// The waits pump through the class library's application object when one exists. The GUI part
// of base/ sets these at start-up; unset, the calling thread's own queue is drained and the
// application never counts as terminated.
struct TNetAppHooks {
    void (*ProcessMessages)() = nullptr;  // Application->ProcessMessages
    bool (*Terminated)() = nullptr;       // Application->Terminated
};
void NetSetAppHooks(const TNetAppHooks& hooks);
// Drains the thread's queue through the application object (or directly without one).
void NetAppProcessMessages();
// The application ends: its object says so, or, without one, the thread's quit is queued.
bool NetAppTerminated();

class TNetWndHandler;
class TNetWndHandlerList;

// A descendant takes its window in AfterConstruction (AllocateHWnd, or GetHandle on demand),
// never in its constructor: only then do MsgHandlersCount and AllocateMsgHandlers reach the
// most-derived class. Each descendant returns its own count plus the inherited one, allocates
// the inherited messages first and then its own in a fixed order, and in WndProc handles its
// own messages (through NetGuardedCall) before passing the rest to the inherited WndProc.
class TNetWndControl : public TComponent {
public:
    explicit TNetWndControl(TComponent* AOwner);
    ~TNetWndControl() override;
    void BeforeDestruction() override;
    const char* ClassName() const override { return "TNetWndControl"; }

    HWND GetHandle();
    HWND Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    bool Terminated() const { return FTerminated; }
    TNetWndHandler* WndHandler() const { return FWndHandler; }
    UINT MsgRelease() const { return FMsgRelease; }
    // The control's own pump instead of the application's (see MessagePump).
    bool GetWndMultiThreaded() const { return FWndMultiThreaded; }
    void SetWndMultiThreaded(bool v) { FWndMultiThreaded = v; }

    virtual void Dispose(bool Disposing);
    virtual void WndProc(TMessage& MsgRec);
    virtual void HandleBackGroundException(Exception& E);
    virtual void TriggerBgException(Exception& E, bool& CanClose);
    virtual void WMRelease(TMessage& MsgRec);
    virtual void AllocateHWnd();
    virtual void DeallocateHWnd();
    virtual int MsgHandlersCount();
    virtual void AllocateMsgHandlers();
    virtual void FreeMsgHandlers();
    virtual void AbortComponent();
    // Frees the component from its thread's message loop, after the current event returns.
    virtual void Release();
    virtual void ThreadAttach();
    virtual void ThreadDetach();
    virtual void MessageLoop();
    virtual bool ProcessMessage();
    virtual void ProcessMessages();
    virtual void MessagePump();

    NET_EVENT_PROPERTY(TNetBgExceptionEvent, OnBgException)

protected:
    bool FDisposed = false;
    HWND FHandle = nullptr;
    DWORD FThreadID = 0;
    bool FTerminated = false;
    bool FWndMultiThreaded = false;
    TNetWndHandler* FWndHandler = nullptr;
    UINT FMsgRelease = 0;
};

// Runs `body` and hands any exception to the control's background-exception handling.
// Every window-message entry of a control goes through this.
template <class F> void NetGuardedCall(TNetWndControl* ctl, F&& body);

class TNetWndHandler : public TObject {
public:
    TNetWndHandler() = default;
    ~TNetWndHandler() override;
    const char* ClassName() const override { return "TNetWndHandler"; }

    void AllocateHWnd();
    void DeallocateHWnd();
    UINT AllocateMsgHandler(TNetWndControl* Control);
    void RegisterMessage(UINT Msg, TNetWndControl* Control);
    void UnregisterMessage(UINT& Msg);
    int GetMsgLeft() const { return NetWndMsgCount - FMsgCount; }
    void WndProc(TMessage& MsgRec);
    bool TriggerMessage(TMessage& MsgRec);
    void TriggerBgException(Exception& E, bool& CanClose);

    HWND Handle() const { return FHandle; }
    UINT MsgLow() const { return FMsgLow; }
    void SetMsgLow(UINT v) { FMsgLow = v; }
    int MsgCount() const { return FMsgCount; }
    TNetWndHandlerList* OwnerList() const { return FOwnerList; }
    void SetOwnerList(TNetWndHandlerList* l) { FOwnerList = l; }

    NET_EVENT_PROPERTY(TNetBgExceptionEvent, OnBgException)
    NET_EVENT_PROPERTY(TNetMessageEvent, OnMessage)

private:
    HWND FHandle = nullptr;
    TNetWndControl* FMsgMap[NetWndMsgCount] = {};
    UINT FMsgLow = 0;
    int FMsgCount = 0;
    TNetWndHandlerList* FOwnerList = nullptr;
};

class TNetWndHandlerList : public TList {
public:
    explicit TNetWndHandlerList(DWORD threadId) : ThreadID(threadId) {}
    const char* ClassName() const override { return "TNetWndHandlerList"; }
    DWORD ThreadID;
};

class TNetWndHandlerPool : public TObject {
public:
    TNetWndHandlerPool();
    ~TNetWndHandlerPool() override;
    const char* ClassName() const override { return "TNetWndHandlerPool"; }
    void Lock() { FLock.Enter(); }
    void UnLock() { FLock.Leave(); }
    // Callers hold the pool lock.
    TNetWndHandler* GetWndHandler(int MsgCnt, DWORD ThreadId);
    void FreeWndHandler(TNetWndHandler*& WndHandler);
    int ListCount() const { return FList.Count(); }

private:
    TList FList;  // of TNetWndHandlerList
    TCriticalSection FLock;
};

// Window-message timer; the timer object itself is the timer id.
class TNetTimer : public TComponent {
public:
    // Throws ENetTimerException "Owner not assigned" for a nil owner.
    explicit TNetTimer(TNetWndControl* AOwner);
    ~TNetTimer() override;
    const char* ClassName() const override { return "TNetTimer"; }

    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool v);
    Cardinal GetInterval() const { return FInterval; }
    void SetInterval(Cardinal v);
    const TNotifyEvent& GetOnTimer() const { return FOnTimer; }
    void SetOnTimer(const TNotifyEvent& v);
    UINT_PTR TimerID() const { return FTimerID; }

    virtual void UpdateTimer();
    virtual void WMTimer(TMessage& Msg);

protected:
    void CheckWindow();
    UINT_PTR FTimerID = 0;
    Cardinal FInterval = 1000;
    bool FEnabled = true;
    TNotifyEvent FOnTimer;
    DWORD FLastTick = 0;
    TNetWndControl* FOwnerCtl = nullptr;
};

// Unit state, exposed for tests and for the start-up/shutdown order.
TNetWndHandlerPool* NetWndHandlerPool();
int NetWndHandleCount();
UINT NetWndHandlerMsgLow();
void NetSetWndHandlerMsgLow(UINT v);
// Explicit unit initialisation and finalisation (called from one place at start-up and
// shutdown; initialisation also runs on first use).
void NetWndControlInitialize();
void NetWndControlFinalize();
// True for a live TNetTimer (dispatch goes only to live timers).
bool NetTimerIsLive(const void* p);

template <class F> void NetGuardedCall(TNetWndControl* ctl, F&& body) {
    try {
        body();
    } catch (Exception& e) {
        ctl->HandleBackGroundException(e);
    } catch (std::exception& e) {
        Exception ex(e.what());
        ctl->HandleBackGroundException(ex);
    } catch (...) {
        Exception ex("Unknown exception");
        ctl->HandleBackGroundException(ex);
    }
}
