/*
 * Loads the engine DLL on demand, shares one copy among all workers and passes their calls to its
 * entry points. Each worker has a slot with a use count; LoadUser raises it and, if no module is
 * present, finds the DLL in a folder or unpacks it from a program resource. ReleaseUser lowers it
 * and unloads the DLL once nobody uses it. Exec wraps each engine run in such a pair and turns
 * negative results into exceptions. The functions at the end forward to a single loader, created
 * on first need and destroyed by ZipBrokerFinalize.
 */
#include "ZipBroker/ZBDllLoad.h"

#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZipBroker.h"
#include "base/ProcAddress.h"
#include "base/SyncObjs.h"

#include <cstring>

namespace {

constexpr int EngineVersion = 190;
// 190 * 1000 = 190000, the build number the resource and the default DLL are measured against.
constexpr int MinPrivVersion = EngineVersion * 1000;
constexpr int MinVersion = 190;
constexpr int MaxVersion = 300;
const char* const DefaultName = ZE_DLL_NAME;
// Marks a resource not yet looked at. After that, -1 means none was usable, 0 that its copy
// failed, and a larger value is its build number.
constexpr int ResVersionUnprobed = -99;
constexpr int64_t MinResSize = 50000;
constexpr int64_t MaxResSize = 600000;
constexpr int NameBufSize = 260;

// A null User marks a free slot that TakeSlot may reuse.
struct TZBCount {
    TZBCore* User = nullptr;
    int Count = 0;
};

// Thrown out of the loading step and caught by LoadUser.
class TZBDLLLoader {
public:
    TZBDLLLoader() : FName(DefaultName) {}
    // The module is freed before the temporary copy is deleted, since Windows refuses to delete a
    // DLL file that is still loaded.
    ~TZBDLLLoader() {
        if (FModule) FreeLibrary(FModule);
        FUsers.clear();
        if (!FResCopyPath.empty() && FileExists(FResCopyPath)) DeleteFileA(FResCopyPath.c_str());
        FResCopyPath.clear();
    }

    int LoadUser(TZBCore* w);
    int ReleaseUser(TZBCore* w);
    void RemoveUser(TZBCore* w);
    bool Loaded(TZBCore* w);
    int Exec(TZBCore* w, TZBCommandRec* rec, TZBCommandRec** running);
    void Abort(TZBCore* w, TZBCommandRec* const* running);
    int Build() const { return FModule ? FPrivVersion : 0; }
    int Version() const { return FModule ? FVersion : 0; }
    AnsiString Path() const { return FModule ? FName : AnsiString(); }
    AnsiString Banner() const { return FBanner; }
    const EZipBroker* LastLoadError() const { return FLoadError.get(); }

private:
    int Slot(TZBCore* w) const;
    int TakeSlot(TZBCore* w);
    void FreeSlot(TZBCore* w);
    bool AnyUser() const;
    int ResolveEnginePath(TZBCore* w);
    int LoadEngine(TZBCore* w, const AnsiString& path, bool raise);
    int LoadResDll(TZBCore* w, bool probeOnly);
    void Unload();
    void ClearEntryPoints();
    [[noreturn]] void LoadFailed(TZBCore* w, const AnsiString& name);

    TZE_Abort FAbort = nullptr;
    TZE_Banner FBannerFn = nullptr;
    TZE_Name FNameFn = nullptr;
    std::vector<TZBCount> FUsers;
    TZE_Exec FExec = nullptr;
    AnsiString FBanner;
    int FResVersion = ResVersionUnprobed;
    DWORD FLastError = 0;
    // Depth of LoadUser calls currently in the loading step; only the outermost one searches for
    // the DLL.
    int FLoading = 0;
    AnsiString FLoadPath;
    AnsiString FName;
    int FVersion = 0;
    TCriticalSection FLock;
    HMODULE FModule = nullptr;
    TZE_Path FPathFn = nullptr;
    int FPrivVersion = 0;
    TZE_PrivVersion FPrivFn = nullptr;
    // Temporary file holding the DLL unpacked from the resource. It survives Unload, so later
    // loads reuse it, and is deleted with the loader.
    AnsiString FResCopyPath;
    TZE_Version FVersionFn = nullptr;
    // The exception of the last failed load, kept so that Exec can raise it again after LoadUser
    // has reduced it to -1.
    std::unique_ptr<EZipBroker> FLoadError;
};

TZBDLLLoader* Loader = nullptr;

TZBDLLLoader& TheLoader() {
    if (!Loader) Loader = new TZBDLLLoader();
    return *Loader;
}

// ---- user slots ----

int TZBDLLLoader::Slot(TZBCore* w) const {
    for (size_t i = 0; i < FUsers.size(); ++i)
        if (FUsers[i].User == w) return static_cast<int>(i);
    return -1;
}

// The caller must have checked with Slot that the worker has none, or it would get a second slot.
// The table grows by four when no slot is free.
int TZBDLLLoader::TakeSlot(TZBCore* w) {
    for (size_t i = 0; i < FUsers.size(); ++i)
        if (!FUsers[i].User) {
            FUsers[i] = {w, 1};
            return static_cast<int>(i);
        }
    const size_t at = FUsers.size();
    FUsers.resize(at + 4);
    FUsers[at] = {w, 1};
    return static_cast<int>(at);
}

// Drops the slot whatever its count; a worker without one is ignored.
void TZBDLLLoader::FreeSlot(TZBCore* w) {
    const int i = Slot(w);
    if (i >= 0) FUsers[static_cast<size_t>(i)] = TZBCount();
}

bool TZBDLLLoader::AnyUser() const {
    for (const TZBCount& c : FUsers)
        if (c.User && c.Count > 0) return true;
    return false;
}

// ---- loading ----

void TZBDLLLoader::ClearEntryPoints() {
    // Only forgets the handle, so callers free the library first. FName isn't cleared here; Unload
    // does that itself.
    FModule = nullptr;
    FExec = nullptr;
    FAbort = nullptr;
    FVersionFn = nullptr;
    FPrivFn = nullptr;
    FNameFn = nullptr;
    FBannerFn = nullptr;
    FPathFn = nullptr;
    FVersion = 0;
    FPrivVersion = 0;
    FBanner.clear();
}

void TZBDLLLoader::Unload() {
    if (FModule) FreeLibrary(FModule);
    ClearEntryPoints();
    FName.clear();
}

// FLastError and FLoadPath must be set beforehand, as the verbose report is built from them.
void TZBDLLLoader::LoadFailed(TZBCore* w, const AnsiString& name) {
    if (w->Verbosity() >= zvVerbose)
        w->ReportMsg(ZBMsg::LD_LoadErr,
                     {static_cast<int>(FLastError), SysErrorMessage(FLastError), FLoadPath});
    throw EZipBroker(ZBMsg::LD_NoDll, name);
}

// Replaces whatever module is loaded with the one at path and returns its build number. An
// unloadable or unsuitable DLL throws if raise is set and otherwise returns 0, which lets
// ResolveEnginePath try another source.
int TZBDLLLoader::LoadEngine(TZBCore* w, const AnsiString& path, bool raise) {
    if (FModule) FreeLibrary(FModule);
    ClearEntryPoints();
    FLastError = 0;
    FLoadPath = path;
    HMODULE m = nullptr;
    {
        // Keeps Windows from showing its own error box for a missing or damaged DLL.
        TErrorModeOff off(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        m = LoadLibraryA(path.c_str());
        if (m) {
            // The chain that follows stops at the first export not found, so each pointer that is
            // set proves all earlier ones are set too.
            FModule = m;
            (FExec = ProcAddressAs<TZE_Exec>(m, "ZE_Exec")) &&
                (FVersionFn = ProcAddressAs<TZE_Version>(m, "ZE_Version")) &&
                (FPrivFn = ProcAddressAs<TZE_PrivVersion>(m, "ZE_PrivVersion")) &&
                (FAbort = ProcAddressAs<TZE_Abort>(m, "ZE_Abort")) &&
                (FNameFn = ProcAddressAs<TZE_Name>(m, "ZE_Name")) &&
                (FBannerFn = ProcAddressAs<TZE_Banner>(m, "ZE_Banner")) &&
                (FPathFn = ProcAddressAs<TZE_Path>(m, "ZE_Path"));
        }
        // Read at once, before further system calls can replace the code.
        FLastError = GetLastError();
    }
    if (!m) {
        ClearEntryPoints();
        if (raise) LoadFailed(w, path);
        return 0;
    }
    // FBannerFn comes after the version, build and name functions in the chain, so this one test
    // covers all the calls below. If it is null, FVersion stays 0 and the range check rejects the
    // DLL.
    if (FBannerFn) {
        FPrivVersion = FPrivFn();
        FVersion = FVersionFn();
        char buf[NameBufSize + 1] = {};
        int32_t size = NameBufSize;
        FNameFn(buf, &size, 0);
        buf[NameBufSize] = '\0';  // the engine's answer is not trusted to be terminated
        FName = buf;
        const char* banner = FBannerFn();
        FBanner = banner ? banner : "";
    }
    if (FVersion < MinVersion || FVersion > MaxVersion) {
        const AnsiString name = FName.empty() ? path : FName;
        FreeLibrary(m);
        ClearEntryPoints();
        if (raise) LoadFailed(w, name);
        return 0;
    }
    return FPrivVersion;
}

// The resource starts with a four-byte build number, followed by the DLL, either plain or
// compressed. With probeOnly just the number is read; otherwise the DLL is also written to a
// temporary file named in FResCopyPath.
int TZBDLLLoader::LoadResDll(TZBCore* w, bool probeOnly) {
    // A resource already found missing, too old or unusable isn't opened again.
    if (FResVersion != ResVersionUnprobed && FResVersion <= MinPrivVersion) return -1;
    std::unique_ptr<TResourceStream> res(OpenResStream("ZEResDll", MAKEINTRESOURCEA(10)));
    // Set before the tests below, so a missing or wrongly sized resource is remembered as
    // unusable.
    if (FResVersion == ResVersionUnprobed) FResVersion = -1;
    if (!res) return -1;
    const int64_t size = res->Size();
    if (size <= MinResSize || size >= MaxResSize) return FResVersion;
    int32_t version = 0;
    res->ReadBuffer(&version, 4);
    FResVersion = version;
    if (version <= MinPrivVersion || probeOnly) return FResVersion;
    uint8_t sig[2] = {};
    res->ReadBuffer(sig, 2);
    // Back to just behind the build number, because the two signature bytes belong to the DLL and
    // must be copied too.
    res->SetPosition(4);
    FResCopyPath = w->MakeTempFileName("ZE_", ".dll");
    if (FResCopyPath.empty()) throw EZipBroker(ZBMsg::DS_NoTempFile, true);
    bool ok = false;
    try {
        TFileStream out(FResCopyPath, fmCreate);
        // 0x4D 0x5A is "MZ", the start of every Windows executable, so the data is plain and
        // copied as it is; anything else is expanded. The length is size - 4, as the build number
        // isn't part of the DLL.
        if (sig[0] == 0x4D && sig[1] == 0x5A)
            ok = out.CopyFrom(res.get(), size - 4) == size - 4;
        else
            ok = Expand(&out, res.get(), size - 4) == 0;
    } catch (const Exception&) {
        ok = false;
    }
    if (!ok) {
        // 0 is below MinPrivVersion, so the check at the top turns down later attempts.
        FResVersion = 0;
        if (FileExists(FResCopyPath)) DeleteFileA(FResCopyPath.c_str());
    }
    if (!FileExists(FResCopyPath)) FResCopyPath.clear();
    return FResVersion;
}

// Chooses where the DLL comes from and returns its version, or 0 if none was loaded. A directory
// of "><" allows the resource only, a name ending in .DLL that file only; anything else tries the
// default name first and the resource second.
int TZBDLLLoader::ResolveEnginePath(TZBCore* w) {
    if (FModule) return FVersion;
    FVersion = 0;
    AnsiString d = w->DllDirectory();
    if (!d.empty() && d.back() == '\\') d.pop_back();
    if (d == "><") {
        if (!FResCopyPath.empty())
            LoadEngine(w, FResCopyPath, true);
        else if (LoadResDll(w, false) > MinPrivVersion)
            LoadEngine(w, FResCopyPath, true);
        return FVersion;
    }
    AnsiString p = d;
    if (!d.empty()) {
        // A path starting with a dot is taken relative to the program's folder, not to the current
        // directory, which can change.
        if (d[0] == '.') p = PathConcat(ExtractFilePath(ParamStr(0)), d);
        const AnsiString last = ExtractFileName(d);
        const AnsiString ext = ExtractFileExt(last);
        if (!ExtractNameOfFile(last).empty() && SameText(ext, ".DLL")) {
            LoadEngine(w, p, true);
            return FVersion;
        }
        const AnsiString dir = ExtractFilePath(p);
        if (!dir.empty() && !DirectoryExists(ExcludeTrailingPathDelimiter(dir))) p.clear();
    }
    bool preferRes = false;
    // Without a configured directory the resource is probed first. If it is recent enough, a
    // missing default DLL is no error, as the resource can replace it.
    if (d.empty()) {
        preferRes = true;
        if (FResVersion == ResVersionUnprobed) LoadResDll(w, true);
        if (FResVersion < MinPrivVersion) preferRes = false;
    }
    const int v = LoadEngine(w, PathConcat(p, DefaultName), !preferRes);
    // Reached with a missing DLL only if raising was off; an outdated one also gets here. A build
    // of 189500 would be below 190000, so the resource is tried, and without one the loaded DLL
    // stays in use.
    if (v < MinPrivVersion) {
        if (FResCopyPath.empty() && LoadResDll(w, false) <= 0) return FVersion;
        if (!FResCopyPath.empty() && LoadEngine(w, FResCopyPath, false) < MinPrivVersion)
            FResVersion = 0;
    }
    return FVersion;
}

// Adds one use for the worker and returns its count, or -1 if no engine could be loaded. Load
// errors don't leave this method as exceptions; they are shown, stored in FLoadError and reported
// through the result.
int TZBDLLLoader::LoadUser(TZBCore* w) {
    TLockGuard guard(FLock);
    int count;
    const int i = Slot(w);
    if (i >= 0)
        count = ++FUsers[static_cast<size_t>(i)].Count;
    else {
        TakeSlot(w);
        count = 1;
    }
    if (!FModule) {
        // Showing an error or message can lead back into this method on the same thread; the
        // counter keeps such a nested call from starting a second load.
        if (++FLoading == 1) {
            int r;
            FLoadError.reset();
            try {
                r = ResolveEnginePath(w);
            } catch (const EZipBroker& e) {
                FLoadError.reset(new EZipBroker(e));
                w->ShowExceptionError(e);
                r = -1;
            } catch (const std::exception& e) {
                FLoadError.reset(new EZipBroker(AnsiString(e.what()), true));
                w->ShowExceptionError(e);
                r = -1;
            }
            if (r < MinVersion) {
                FreeSlot(w);
                // Skipped when FLoadError is set, because that error has already been shown.
                if (w->Verbosity() >= zvVerbose && !FLoadError)
                    w->ReportMsg(ZBMsg::LD_LoadErr, {static_cast<int>(FLastError),
                                                     SysErrorMessage(FLastError), FLoadPath});
                count = -1;
            } else if (w->Verbosity() >= zvVerbose) {
                w->ReportMsg(ZBMsg::LD_DllLoaded, {FName});
            }
        }
        --FLoading;
        // A use counted while another call is still loading has no engine behind it yet.
        if (!FModule && count > 0) {
            if (--FUsers[static_cast<size_t>(Slot(w))].Count < 1) FreeSlot(w);
            count = -1;
        }
    }
    return count;
}

int TZBDLLLoader::ReleaseUser(TZBCore* w) {
    TLockGuard guard(FLock);
    int count = -1;
    const int i = Slot(w);
    if (i >= 0) {
        count = --FUsers[static_cast<size_t>(i)].Count;
        if (count < 1) FreeSlot(w);
    }
    // Tested even if this worker had no slot, so a DLL left behind by RemoveUser is unloaded by
    // the next release.
    if (!AnyUser() && FModule) {
        // Copied first, since Unload clears FName and the message still needs it.
        const AnsiString name = FName;
        Unload();
        if (w->Verbosity() >= zvVerbose) w->ReportMsg(ZBMsg::LD_DllUnloaded, {name});
    }
    return count;
}

// Forgets all uses of a worker at once, but leaves the DLL loaded.
void TZBDLLLoader::RemoveUser(TZBCore* w) {
    TLockGuard guard(FLock);
    FreeSlot(w);
}

bool TZBDLLLoader::Loaded(TZBCore* w) {
    const int i = Slot(w);
    return i >= 0 && FUsers[static_cast<size_t>(i)].Count > 0 && FModule;
}

// Unless a worker also holds a use through DllLoad, the DLL is loaded and unloaded again around
// this single run. While the engine works, *running points to its command record, so Abort can
// reach it; it is cleared afterwards.
int TZBDLLLoader::Exec(TZBCore* w, TZBCommandRec* rec, TZBCommandRec** running) {
    int r = -1;
    try {
        if (LoadUser(w) >= 1) {
            if (FExec) {
                *running = rec;
                r = FExec(rec);
            }
            ReleaseUser(w);
        }
    } catch (...) {
        r = -ZE_ERR_FATAL;
    }
    *running = nullptr;
    if (r == -1 && !FModule) {
        // The load failure itself is the error, not a cancel (it was shown when it happened).
        if (FLoadError) {
            EZipBroker e(*FLoadError);
            e.SetDisplay(false);
            throw e;
        }
        throw EZipBroker(ZBMsg::LD_NoDll, AnsiString(DefaultName));
    }
    // Throws for every negative value, so callers only ever get 0 or more.
    MapEngineError(r);
    return r;
}

// Does nothing unless this worker holds a use and a run is in progress.
void TZBDLLLoader::Abort(TZBCore* w, TZBCommandRec* const* running) {
    if (Loaded(w) && FAbort && running && *running) FAbort(*running);
}

}  // namespace

// Codes up to ZE_ERR_ABORTED count as a cancel. The next ones map straight to messages, so -5 in
// that range gives DT_Good + 5, and anything beyond becomes a critical error that carries the
// number.
void MapEngineError(int r) {
    if (r >= 0) return;
    const int n = -r;
    if (n <= ZE_ERR_ABORTED) throw EZipBroker(ZBMsg::DS_Canceled, true);
    if (n <= ZBMsg::DT_Unknown - ZBMsg::DT_Good) throw EZipBroker(ZBMsg::DT_Good + n, true);
    throw EZipBroker(ZBMsg::GE_DLLCritical, n);
}

// Returns the engine's version on success and 0 on failure; each success needs a matching
// DllRelease.
int DllLoad(TZBCore* worker) {
    return TheLoader().LoadUser(worker) >= 1 ? TheLoader().Version() : 0;
}
void DllRelease(TZBCore* worker) { TheLoader().ReleaseUser(worker); }
// Like the queries below, it tests Loader first, so a worker going away after ZipBrokerFinalize
// doesn't create a new loader.
void DllRemove(TZBCore* worker) {
    if (Loader) Loader->RemoveUser(worker);
}
bool DllLoaded(TZBCore* worker) { return Loader && Loader->Loaded(worker); }
int DllExec(TZBCore* worker, TZBCommandRec* rec, TZBCommandRec** running) {
    return TheLoader().Exec(worker, rec, running);
}
void DllAbort(TZBCore* worker, TZBCommandRec* const* running) {
    if (Loader) Loader->Abort(worker, running);
}
int DllBuild() { return Loader ? Loader->Build() : 0; }
AnsiString DllPath() { return Loader ? Loader->Path() : AnsiString(); }
AnsiString DllBanner() { return Loader ? Loader->Banner() : AnsiString(); }

void ZipBrokerInitialize() {
    TheLoader();
    RegisterZipBroker();
}

void ZipBrokerFinalize() {
    // The destructor also frees the DLL and deletes its temporary copy, so no engine call may
    // still be running.
    delete Loader;
    Loader = nullptr;
    ZBMsgStr::Finalise();
}
