/*
 * Runs one Win32 thread per object: construction creates it suspended, Start resumes it once, and
 * ThreadProc calls Execute, keeps the text of an escaping exception and fires OnTerminate before
 * it marks the thread finished.
 */
#include "base/SyncObjs.h"

TThread::TThread(bool createSuspended) : FSuspended(createSuspended) {}

void TThread::AfterConstruction() {
    // Created suspended even when it is to run at once, so that FHandle and FThreadID are stored
    // before the new thread can use them.
    FHandle = CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
    if (!FHandle)
        throw EThread(Format("Thread creation error: %s", SysErrorMessage(GetLastError())));
    if (!FSuspended) Start();
}

TThread::~TThread() {
    if (FHandle) {
        if (FStarted && !FFinished && GetCurrentThreadId() != FThreadID) {
            Terminate();
            WaitFor();
        }
        CloseHandle(FHandle);
    }
}

void TThread::Start() {
    if (FStarted || !FHandle) return;
    FStarted = true;
    ResumeThread(FHandle);
}

int TThread::WaitFor() {
    if (FHandle && FStarted && GetCurrentThreadId() != FThreadID)
        WaitForSingleObject(FHandle, INFINITE);
    return ReturnValue;
}

DWORD WINAPI TThread::ThreadProc(LPVOID p) {
    TThread* self = static_cast<TThread*>(p);
    try {
        self->Execute();
    } catch (const Exception& e) {
        self->FFatal = e.Message();
    } catch (...) {
        self->FFatal = "Unknown exception";
    }
    bool freeIt = self->FreeOnTerminate;
    // Copied now because self may already be freed when the thread returns it.
    int rv = self->ReturnValue;
    try {
        if (self->OnTerminate) self->OnTerminate(self);
    } catch (...) {}
    self->FFinished = true;
    if (freeIt) FreeObj(self);
    return static_cast<DWORD>(rv);
}
