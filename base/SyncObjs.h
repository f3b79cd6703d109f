// Critical sections and threads.
#pragma once

#include "base/Classes.h"

#include <windows.h>

class TCriticalSection : public TObject {
public:
    TCriticalSection() { InitializeCriticalSection(&FSection); }
    ~TCriticalSection() override { DeleteCriticalSection(&FSection); }
    const char* ClassName() const override { return "TCriticalSection"; }
    void Enter() { EnterCriticalSection(&FSection); }
    void Leave() { LeaveCriticalSection(&FSection); }
    bool TryEnter() { return TryEnterCriticalSection(&FSection) != 0; }
    void Acquire() { Enter(); }
    void Release() { Leave(); }

private:
    CRITICAL_SECTION FSection;
};

// Holds a critical section for the scope.
class TLockGuard {
public:
    explicit TLockGuard(TCriticalSection& cs) : FCs(cs) { FCs.Enter(); }
    ~TLockGuard() { FCs.Leave(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    TCriticalSection& FCs;
};

// A thread running Execute(). It starts in AfterConstruction unless created suspended.
// No exception leaves the thread: one escaping Execute is kept in FatalException().
class TThread : public TObject {
public:
    explicit TThread(bool createSuspended);
    ~TThread() override;
    const char* ClassName() const override { return "TThread"; }
    void AfterConstruction() override;

    void Start();
    void Resume() { Start(); }
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // Waits until Execute has returned; returns ReturnValue.
    int WaitFor();
    bool Finished() const { return FFinished; }
    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    bool FreeOnTerminate = false;
    int ReturnValue = 0;
    TNotifyEvent OnTerminate;
    const AnsiString& FatalException() const { return FFatal; }

protected:
    virtual void Execute() = 0;

private:
    static DWORD WINAPI ThreadProc(LPVOID self);
    HANDLE FHandle = nullptr;
    DWORD FThreadID = 0;
    volatile bool FTerminated = false;
    volatile bool FFinished = false;
    bool FSuspended;
    bool FStarted = false;
    AnsiString FFatal;
};
