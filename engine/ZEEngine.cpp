// The exported entry points of the zip engine library. Nothing thrown inside ever
// leaves through them: every export catches and answers with its negative code.
#include <windows.h>

#include <string.h>
#include <zlib.h>

#include <new>
#include <string>
#include <vector>

#include "engine/ZEAdd.h"
#include "engine/ZEContract.h"
#include "engine/ZEExtract.h"
#include "engine/ZEJob.h"
#include "engine/ZEText.h"

namespace {

HMODULE g_module = nullptr;

// The commands running now, so that ZE_Abort (possibly from another thread) can
// reach them. Commands may nest: a callback can start another one.
SRWLOCK g_lock = SRWLOCK_INIT;
std::vector<ze::ZEJob*>* g_jobs = nullptr;

class Registration {
public:
    explicit Registration(ze::ZEJob* job) : job_(job) {
        AcquireSRWLockExclusive(&g_lock);
        try {
            if (!g_jobs) g_jobs = new std::vector<ze::ZEJob*>();
            g_jobs->push_back(job_);
        } catch (...) {
            ReleaseSRWLockExclusive(&g_lock);
            throw;
        }
        ReleaseSRWLockExclusive(&g_lock);
    }
    ~Registration() {
        AcquireSRWLockExclusive(&g_lock);
        for (size_t i = 0; i < g_jobs->size(); ++i)
            if ((*g_jobs)[i] == job_) {
                g_jobs->erase(g_jobs->begin() + (ptrdiff_t)i);
                break;
            }
        ReleaseSRWLockExclusive(&g_lock);
    }

private:
    ze::ZEJob* job_;
};

// Operations this engine does not carry out (yet) answer with a clear message.
int32_t NotSupported(ze::ZEJob& job, const wchar_t* what) {
    job.Message(ZE_MSG_ERROR | ZE_ERR_BAD_OPTIONS,
                ze::Fmt(L"%ls is not supported by this engine", what));
    return -ZE_ERR_BAD_OPTIONS;
}

int32_t Dispatch(ze::ZEJob& job) {
    TZBCommandRec* rec = job.Rec();
    job.SendAbortKey();
    uint32_t f = rec->OptionFlags;
    if (rec->StreamOp != nullptr) return ze::RunStreamOp(job);
    if (f & (ZE_OPT_TEST | ZE_OPT_EXTRACT)) return ze::RunExtract(job);
    if (f & ZE_OPT_ADD) return ze::RunAdd(job);
    return NotSupported(job, L"This command");
}

int32_t CopyName(const std::wstring& text, void* buf, int32_t* size, int32_t wide) {
    if (buf == nullptr || size == nullptr) return -1;
    int32_t cap = *size;
    if (cap <= 0) {
        *size = 0;
        return 0;
    }
    int32_t n;
    if (wide) {
        n = (int32_t)std::min<size_t>(text.size(), (size_t)cap - 1);
        memcpy(buf, text.data(), (size_t)n * sizeof(wchar_t));
        static_cast<wchar_t*>(buf)[n] = 0;
    } else {
        // A path the ANSI code page cannot hold is refused, never passed on as a look-alike
        // that names another file.
        std::string a;
        if (!ze::WideToCodePage(text, CP_ACP, a)) {
            static_cast<char*>(buf)[0] = 0;
            *size = 0;
            return -1;
        }
        n = (int32_t)std::min<size_t>(a.size(), (size_t)cap - 1);
        memcpy(buf, a.data(), (size_t)n);
        static_cast<char*>(buf)[n] = 0;
    }
    *size = n;
    return n;
}

std::wstring ModulePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(g_module, buf.data(), (DWORD)buf.size());
        if (n == 0) return std::wstring(L"RirAvo190.dll");
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() > 32768) return std::wstring(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
    } else if (reason == DLL_PROCESS_DETACH) {
        delete g_jobs;  // empty by now: no command outlives its ZE_Exec
        g_jobs = nullptr;
    }
    return TRUE;
}

int32_t ZE_CALL ZE_Exec(TZBCommandRec* rec) {
    if (rec == nullptr) return -ZE_ERR_STRUCTURE;
    // No system box for a missing medium or a bad file while this command runs.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    int32_t result;
    try {
        if (rec->CheckWord != ZE_CHECK_WORD || rec->MainCallback == nullptr ||
            rec->InterfaceVersion < ZE_VERSION_MIN || rec->InterfaceVersion > ZE_VERSION_MAX) {
            result = -ZE_ERR_STRUCTURE;
        } else {
            ze::ZEJob job(rec);
            Registration reg(&job);
            try {
                result = Dispatch(job);
            } catch (const ze::ZEStop& stop) {
                result = stop.code;
            }
        }
    } catch (const ze::ZEStop& stop) {
        result = stop.code;
    } catch (const std::bad_alloc&) {
        result = -ZE_ERR_NOMEMORY;
    } catch (...) {
        result = -ZE_ERR_FATAL;
    }
    SetThreadErrorMode(oldMode, nullptr);
    return result;
}

int32_t ZE_CALL ZE_Abort(void* keyOrRecord) {
    if (keyOrRecord == nullptr) return 0;
    int32_t found = 0;
    uintptr_t k = (uintptr_t)keyOrRecord;
    AcquireSRWLockShared(&g_lock);
    if (g_jobs) {
        for (ze::ZEJob* job : *g_jobs) {
            if ((void*)job->Rec() == keyOrRecord ||
                (k <= 0xFFFFFFFFu && job->Key() == (uint32_t)k)) {
                job->RequestAbort();
                found = 1;
            }
        }
    }
    ReleaseSRWLockShared(&g_lock);
    return found;
}

int32_t ZE_CALL ZE_Version(void) { return ZE_ENGINE_VERSION; }

int32_t ZE_CALL ZE_PrivVersion(void) { return ZE_ENGINE_BUILD; }

int32_t ZE_CALL ZE_Name(void* buf, int32_t* size, int32_t wide) {
    try {
        return CopyName(ModulePath(), buf, size, wide);
    } catch (...) {
        return -1;
    }
}

int32_t ZE_CALL ZE_Path(void* buf, int32_t* size, int32_t wide) {
    try {
        return CopyName(ze::FolderOf(ModulePath()), buf, size, wide);
    } catch (...) {
        return -1;
    }
}

const char* ZE_CALL ZE_Banner(void) {
    return "RirAvo190 zip engine 1.90.1: add, extract and test (zlib " ZLIB_VERSION ")";
}

}  // extern "C"
