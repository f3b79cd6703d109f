// A stand-in for the zip engine that ends its process at a chosen point of an extraction, as
// a crash, a power cut or the task manager would: the black-box tests put it in a program
// folder under the engine's name, with the real engine beside it as "RirAvo190-engine.dll".
// Everything is passed on to the real engine; the updater and the engine are the shipped ones.
//
// UPD_ZESTOP chooses the point (absent: the process is never ended):
//   exec          when the command starts, before the archive is read
//   N:begin       when the Nth entry starts (its target may already be made)
//   N:data        after the first piece of the Nth entry's data was written
//   N:end         once the Nth entry is in place
// The process ends with exit code 99.
#include "engine/ZEContract.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

HMODULE gEngine = nullptr;
TZBMainCallback gCallback = nullptr;
int gStopEntry = -1;  // 0: at exec
enum {
    kBegin,
    kData,
    kEnd
} gStopPhase = kBegin;
int gEntry = 0;

FARPROC Real(const char* name) {
    if (!gEngine) {
        char path[MAX_PATH * 2];
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&Real), &self);
        DWORD n = GetModuleFileNameA(self, path, sizeof path);
        while (n > 0 && path[n - 1] != '\\') --n;
        strcpy(path + n, "RirAvo190-engine.dll");
        gEngine = LoadLibraryA(path);
        if (!gEngine) ExitProcess(98);
    }
    return GetProcAddress(gEngine, name);
}

template <typename T> T RealAs(const char* name) {
    FARPROC p = Real(name);
    T f;
    static_assert(sizeof f == sizeof p, "function pointers");
    memcpy(&f, &p, sizeof f);
    return f;
}

void Stop() { TerminateProcess(GetCurrentProcess(), 99); }

void ReadStopPoint() {
    char point[64] = {};
    if (!GetEnvironmentVariableA("UPD_ZESTOP", point, sizeof point)) return;
    if (strcmp(point, "exec") == 0) {
        gStopEntry = 0;
        return;
    }
    char* rest = nullptr;
    long n = strtol(point, &rest, 10);
    if (n <= 0 || *rest != ':') return;
    ++rest;
    if (strcmp(rest, "begin") == 0)
        gStopPhase = kBegin;
    else if (strcmp(rest, "data") == 0)
        gStopPhase = kData;
    else if (strcmp(rest, "end") == 0)
        gStopPhase = kEnd;
    else
        return;
    gStopEntry = static_cast<int>(n);
}

int32_t ZE_CALL Watch(TZBCallbackRec* rec) {
    const int action = rec->ActionCode & 63;
    if (action == ZE_CB_NEWENTRY) ++gEntry;
    // The component answers first: what it does for this step is done when the process ends.
    const int32_t r = gCallback(rec);
    if (gEntry == gStopEntry) {
        if ((action == ZE_CB_NEWENTRY && gStopPhase == kBegin) ||
            (action == ZE_CB_PROGRESS && gStopPhase == kData) ||
            (action == ZE_CB_ENDENTRY && gStopPhase == kEnd))
            Stop();
    }
    return r;
}

}  // namespace

extern "C" {

__declspec(dllexport) int32_t ZE_CALL ZE_Exec(TZBCommandRec* rec) {
    ReadStopPoint();
    if (gStopEntry == 0) Stop();
    gEntry = 0;
    gCallback = rec->MainCallback;
    if (gStopEntry > 0 && gCallback) rec->MainCallback = &Watch;
    const int32_t r = RealAs<TZE_Exec>("ZE_Exec")(rec);
    rec->MainCallback = gCallback;
    return r;
}

__declspec(dllexport) int32_t ZE_CALL ZE_Abort(void* key) {
    return RealAs<TZE_Abort>("ZE_Abort")(key);
}
__declspec(dllexport) int32_t ZE_CALL ZE_Version(void) {
    return RealAs<TZE_Version>("ZE_Version")();
}
__declspec(dllexport) int32_t ZE_CALL ZE_PrivVersion(void) {
    return RealAs<TZE_PrivVersion>("ZE_PrivVersion")();
}
__declspec(dllexport) int32_t ZE_CALL ZE_Name(void* buf, int32_t* size, int32_t wide) {
    return RealAs<TZE_Name>("ZE_Name")(buf, size, wide);
}
__declspec(dllexport) int32_t ZE_CALL ZE_Path(void* buf, int32_t* size, int32_t wide) {
    return RealAs<TZE_Path>("ZE_Path")(buf, size, wide);
}
__declspec(dllexport) const char* ZE_CALL ZE_Banner(void) {
    return RealAs<TZE_Banner>("ZE_Banner")();
}

}  // extern "C"
