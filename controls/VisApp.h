// The library's process-wide object: theme switches, the shared timer pool, the settings
// control, measured system values and the named shared-memory record of the running instance.
#pragma once

#include "controls/VisClass.h"
#include "controls/VisProcs.h"

#include <cstdint>

class TVisHiddenWnd;
class TVisIniCtrl;

// ---- timer pool -----------------------------------------------------------------------------

using TVisTimerPoolEvent = TEvent<TObject*, Word, int32_t>;

class TVisTimerPool;

// One entry of the pool: fires every Interval ticks; disabled after Limit firings (0: never).
struct TVisTimerEntry {
    int32_t Limit = 0;
    int32_t Count = 0;
    bool Enabled = true;
    Word Ident = 0;
    int32_t Interval = 1;
    TVisTimerPool* Owner = nullptr;
    TNotifyEvent OnTimer;
};

class TVisTimerPool : public TVisCustomComponent {
    UPD_CLASS(TVisTimerPool)
public:
    static constexpr int DefaultMinInterval = 1000;
    explicit TVisTimerPool(TComponent* owner);
    // A pool that starts with its own interval (the application object's takes 50).
    TVisTimerPool(TComponent* owner, int minInterval);
    ~TVisTimerPool() override;

    int MinInterval() const { return FMinInterval; }
    // Accepted only while loading or designing: a running pool keeps its interval.
    void SetMinInterval(int v);
    TVisTimerPoolEvent OnTimer;
    void SetOnTimer(const TVisTimerPoolEvent& e) { OnTimer = e; }

    // Adds an entry (owned by the pool). The pool does not start by itself.
    TVisTimerEntry* Add(Word ident, int interval, int limit);
    int EntryCount() const { return static_cast<int>(FEntries.size()); }
    TVisTimerEntry* Entry(int i) const { return FEntries.at(static_cast<size_t>(i)); }
    // Starts (when an entry is enabled) or stops the window timer; EOutOfResources when the
    // system has no timer left.
    void SetActive(bool start);
    bool Active() const { return FActive; }
    // One tick, as WM_TIMER runs it.
    void Tick();
    int32_t TickCounter() const { return FTickCounter; }
    void Suspend() { ++FSuspended; }
    void Resume() {
        if (FSuspended > 0) --FSuspended;
    }
    // Stops the timer and frees every entry.
    void Clear();
    HWND WindowHandle() const;

private:
    void Fire(TVisTimerEntry* e);
    bool HandleMessage(UINT msg, WPARAM w, LPARAM l, LRESULT& result);
    bool FActive = false;
    bool FInTick = false;
    TVisHiddenWnd* FWindow = nullptr;
    int32_t FTickCounter = 0;
    uint16_t FMinInterval = DefaultMinInterval;
    std::vector<TVisTimerEntry*> FEntries;
    int FSuspended = 0;
};

// ---- application object ---------------------------------------------------------------------

// The 16-byte record of the running instance, shared through named memory.
#pragma pack(push, 1)
struct TVisInstanceRecord {
    uint32_t Instance;   // module instance handle of the first instance
    uint32_t AppWindow;  // the class library's application window of the first instance
    uint32_t MainForm;   // that instance's main form window, or 0
    uint32_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(TVisInstanceRecord) == 16, "instance record");

enum TVisAppOption {
    aoSkipPaletteOn8Bit = 0
};

class TVisApplication : public TComponent {
public:
    TVisApplication();
    ~TVisApplication() override;
    const char* ClassName() const override { return "TVisApplication"; }
    void AfterConstruction() override;

    uint8_t Options() const { return FOptions; }
    void SetOptions(uint8_t v) { FOptions = v; }
    bool HasOption(int element) const { return (FOptions >> element) & 1; }
    TVisIniCtrl* Settings() const { return FSettings; }
    TVisTimerPool* TimerPool() const { return FTimerPool; }
    TVisPathPrefix LogPathPrefix() const { return FLogPrefix; }
    const AnsiString& LogFileName() const { return FLogFileName; }
    int64_t PerformanceFrequency() const { return FPerfFrequency; }
    bool PrevInstance() const { return FPrevInstance; }
    uint32_t PrevAppWindow() const { return FPrevAppWindow; }
    HANDLE MappingHandle() const { return FMapping; }
    int CheckWidth() const { return FCheckWidth; }
    int CheckHeight() const { return FCheckHeight; }
    bool KeepFormThemeMessage = false;
    bool ThemesEnabled = true;
    TVisThemeMode GlobalThemeMode = ttmPlatform;

    // The switch is on, the platform's theme services have themes on, and visual styles are in use.
    bool ThemesActive();
    // Sends the library's theme message (and WM_THEMECHANGED) to every form and its controls.
    void BroadcastThemeChange();
    // The name of the instance record: the executable's file name in upper case.
    static AnsiString InstanceRecordName();

private:
    void OpenInstanceRecord();
    uint8_t FOptions = 0x36;  // elements 1, 2, 4 and 5
    TVisIniCtrl* FSettings = nullptr;
    TVisPathPrefix FLogPrefix = ppProgram;
    AnsiString FLogFileName;
    TVisTimerPool* FTimerPool = nullptr;
    int64_t FPerfFrequency = 0;
    HANDLE FMapping = nullptr;
    bool FPrevInstance = false;
    uint32_t FPrevAppWindow = 0;
    int FCheckWidth = 0;
    int FCheckHeight = 0;
    bool FIsLibrary = false;
};

// The one instance (nullptr before VisClassInitialize and after VisClassFinalize).
TVisApplication* VisApplication();
// Unit initialisation of the class unit: creates the application object; finalisation frees it.
void VisClassInitialize();
void VisClassFinalize();
