/*
 * Multiplexes many timed callbacks over one window timer, and keeps a process-wide application
 * object that owns such a pool, the settings component and a shared-memory record used to notice
 * an earlier instance. VisClassInitialize creates that object and VisClassFinalize frees it;
 * outside that span VisApplication returns null, so callers must test it. In the pool, WM_TIMER
 * reaches HandleMessage, which calls Tick, which picks the due entries and hands them to Fire.
 * Theme changes travel the other way, from the application object out to the forms and their child
 * windows.
 */
#include "controls/VisApp.h"

#include "base/Forms.h"
#include "controls/VisHiddenWnd.h"
#include "controls/VisIniCtrl.h"
#include "controls/VisTheme.h"

#include <algorithm>

// ---- timer pool -----------------------------------------------------------------------------

const TClassInfo& TVisTimerPool::StaticClassInfo() {
    using C = TVisTimerPool;
    static const TClassInfo ci{
        "TVisTimerPool",
        &TVisCustomComponent::StaticClassInfo(),
        &CreateForReader<C>,
        {props::Int("MinInterval", &C::SetMinInterval), props::Event("OnTimer", &C::SetOnTimer)},
        {},
        {}};
    return ci;
}

TVisTimerPool::TVisTimerPool(TComponent* owner) : TVisCustomComponent(owner) {}

// The constructor's interval is the pool's own choice, not a run-time change: it is stored
// directly, as the setter refuses values outside loading.
TVisTimerPool::TVisTimerPool(TComponent* owner, int minInterval) : TVisCustomComponent(owner) {
    // The clamp keeps the value within uint16_t and above zero, so 0 becomes 1 and 70000 becomes
    // 65535.
    FMinInterval = static_cast<uint16_t>(std::clamp(minInterval, 1, 65535));
}

TVisTimerPool::~TVisTimerPool() {
    // Must come before the window is deleted, because stopping the timer uses the window's handle.
    Clear();
    delete FWindow;
}

HWND TVisTimerPool::WindowHandle() const { return FWindow ? FWindow->Handle() : nullptr; }

void TVisTimerPool::SetMinInterval(int v) {
    const TComponentState st = ComponentState();
    if (!st.Contains(csLoading) && !st.Contains(csDesigning)) return;
    v = std::clamp(v, 1, 65535);
    if (v != FMinInterval) FMinInterval = static_cast<uint16_t>(v);
}

// The pool owns the returned entry and deletes it in Clear. The interval counts pool ticks, not
// milliseconds: with a MinInterval of 50, an interval of 4 fires about every 200 ms. Values below
// 1 become 1, which also keeps the modulo in Tick from dividing by zero.
TVisTimerEntry* TVisTimerPool::Add(Word ident, int interval, int limit) {
    auto* e = new TVisTimerEntry;
    e->Ident = ident;
    e->Interval = std::max(1, interval);
    e->Limit = limit;
    e->Owner = this;
    FEntries.push_back(e);
    return e;
}

void TVisTimerPool::SetActive(bool start) {
    if (ComponentState().Contains(csDesigning)) return;
    if (start && !FWindow)
        FWindow = new TVisHiddenWnd(
            [this](UINT m, WPARAM w, LPARAM l, LRESULT& r) { return HandleMessage(m, w, l, r); });
    // A start is also a restart: the old timer is killed first, and FActive stays false if no
    // entry is enabled or SetTimer fails.
    FActive = false;
    if (FWindow) KillTimer(FWindow->Handle(), 1);
    if (!start) return;
    const bool anyEnabled =
        std::any_of(FEntries.begin(), FEntries.end(), [](TVisTimerEntry* e) { return e->Enabled; });
    if (!anyEnabled) return;
    if (!SetTimer(FWindow->Handle(), 1, FMinInterval, nullptr))
        throw EOutOfResources("Not enough timers available");
    // Counting from 1 makes an entry with interval 4 wait for the fourth tick; from 0, each
    // enabled entry would fire on the first.
    FTickCounter = 1;
    FActive = true;
}

bool TVisTimerPool::HandleMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg != WM_TIMER) return false;
    // A handler that pumps messages, for example by showing a dialog, can bring another WM_TIMER
    // in here. That tick is dropped, without advancing the counter, but still reported as handled.
    if (!FInTick) {
        FInTick = true;
        try {
            Tick();
        } catch (...) {
            // Without this reset, one throwing handler would block all later ticks.
            FInTick = false;
            throw;
        }
        FInTick = false;
    }
    result = 0;
    return true;
}

void TVisTimerPool::Tick() {
    // The counter stands still while suspended, so entries resume where they were in their
    // intervals.
    if (FSuspended > 0) return;
    // Indexing and rereading the size keep the loop valid when a handler calls Add and the vector
    // reallocates.
    for (size_t i = 0; i < FEntries.size(); ++i) {
        TVisTimerEntry* e = FEntries[i];
        if (e->Enabled && FTickCounter % e->Interval == 0) Fire(e);
    }
    FTickCounter = FTickCounter == INT32_MAX ? 0 : FTickCounter + 1;
}

// The count and the limit are settled before the handler runs, so it sees the new count and may
// enable the entry again. An entry's own handler takes precedence over the pool's.
void TVisTimerPool::Fire(TVisTimerEntry* e) {
    e->Count = e->Count == INT32_MAX ? 0 : e->Count + 1;
    if (e->Count == e->Limit) e->Enabled = false;
    if (e->OnTimer.Assigned())
        e->OnTimer(this);
    else if (OnTimer.Assigned())
        OnTimer(this, e->Ident, e->Count);
}

void TVisTimerPool::Clear() {
    SetActive(false);
    while (!FEntries.empty()) {
        delete FEntries.front();
        FEntries.erase(FEntries.begin());
    }
}

// ---- application object ---------------------------------------------------------------------

namespace {
TVisApplication* GVisApp = nullptr;

// Compares the module containing this function with the one that started the process; they differ
// when the code sits in a DLL. The unchanged-refcount flag means there is no module reference to
// release.
bool RunningAsLibrary() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&RunningAsLibrary), &self);
    return self && self != GetModuleHandleA(nullptr);
}

uint32_t Handle32(const void* h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
}  // namespace

TVisApplication* VisApplication() { return GVisApp; }

TVisApplication::TVisApplication() : TComponent(nullptr) {}

// The folder is dropped and case folded, so C:\A\demo.exe and D:\B\Demo.exe both give DEMO.EXE and
// share one record.
AnsiString TVisApplication::InstanceRecordName() { return UpperCase(ExtractFileName(ParamStr(0))); }

void TVisApplication::AfterConstruction() {
    TComponent::AfterConstruction();
    FIsLibrary = RunningAsLibrary();
    FLogFileName =
        VisGetPath(FLogPrefix, true) + ExtractFileName(ChangeFileExt(ParamStr(0), ".LOG"));
    if (!ComponentState().Contains(csDesigning) && !FIsLibrary) OpenInstanceRecord();
    FTimerPool = CreateComponent<TVisTimerPool>(nullptr, 50);
    FSettings = CreateComponent<TVisIniCtrl>(nullptr);
    LARGE_INTEGER f;
    if (QueryPerformanceFrequency(&f)) FPerfFrequency = f.QuadPart;
    // OBM_CHECKBOXES: the check boxes of the system, 4 across and 3 down.
    const TGdiHandle<HBITMAP> checks(LoadBitmapA(nullptr, MAKEINTRESOURCEA(32759)));
    if (checks) {
        BITMAP bm{};
        GetObjectA(checks.get(), sizeof bm, &bm);
        // A 52 by 39 bitmap gives boxes of 13 by 13.
        FCheckWidth = bm.bmWidth / 4;
        FCheckHeight = bm.bmHeight / 3;
    }
}

void TVisApplication::OpenInstanceRecord() {
    const AnsiString name = InstanceRecordName();
    FMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(TVisInstanceRecord), name.c_str());
    if (!FMapping) return;
    // Read at once, before another API call can overwrite the error code; an existing mapping
    // still returns a valid handle.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto* rec = static_cast<TVisInstanceRecord*>(
        MapViewOfFile(FMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TVisInstanceRecord)));
    if (!rec) return;
    if (!existed) {
        rec->Instance = Handle32(GetModuleHandleA(nullptr));
        rec->AppWindow = Application ? Handle32(Application->Handle()) : 0;
        TForm* main = Application ? Application->MainForm() : nullptr;
        rec->MainForm = main && main->HandleAllocated() ? Handle32(main->Handle()) : 0;
        rec->Reserved = 0;
    } else {
        FPrevInstance = true;
        FPrevAppWindow = rec->AppWindow;
    }
    // Only the view goes. FMapping stays open because the named record lasts only while some
    // handle or view refers to it.
    UnmapViewOfFile(rec);
}

TVisApplication::~TVisApplication() {
    FreeAndNil(FSettings);
    FreeAndNil(FTimerPool);
    if (FMapping && !FIsLibrary) CloseHandle(FMapping);
    FMapping = nullptr;
}

bool TVisApplication::ThemesActive() {
    return ThemesEnabled && VisThemeServices()->ThemesEnabled();
}

namespace {
void SendThemeToChildren(TWinControl* parent) {
    for (int i = 0; i < parent->ControlCount(); ++i) {
        auto* w = dynamic_cast<TWinControl*>(parent->Controls(i));
        if (!w) continue;
        if (w->HandleAllocated()) SendMessageA(w->Handle(), WM_THEMECHANGED, 0, 0);
        // Descends even when this control has no window handle yet.
        SendThemeToChildren(w);
    }
}
}  // namespace

void TVisApplication::BroadcastThemeChange() {
    if (!Screen) return;
    for (int i = 0; i < Screen->FormCount(); ++i) {
        TForm* f = Screen->Forms(i);
        f->Perform(VIS_THEMECHANGE);
        if (f->Visible()) {
            TMessage m;
            m.Msg = VIS_THEMECHANGE;
            f->Broadcast(m);
            SendThemeToChildren(f);
        }
        if (!KeepFormThemeMessage && f->HandleAllocated())
            SendMessageA(f->Handle(), WM_THEMECHANGED, 0, 0);
    }
}

// Refuses only when the option is set and the display has 8 bits or fewer; without an application
// object the answer is true.
bool VisPaletteRealizeAllowed() {
    TVisApplication* app = VisApplication();
    return !(app && app->HasOption(aoSkipPaletteOn8Bit) && VisDisplayColorDepth() <= 8);
}

void VisClassInitialize() {
    if (!GVisApp) GVisApp = CreateObj<TVisApplication>();
}

void VisClassFinalize() { FreeAndNil(GVisApp); }
