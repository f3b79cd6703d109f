// The application object, its timer pool and the record of the running instance.
#include "ControlsTestEnv.h"

#include "controls/VisApp.h"
#include "controls/VisIniCtrl.h"

#include <gtest/gtest.h>

TEST(AppObject, ExistsFromStartUpWithItsParts) {
    TVisApplication* app = VisApplication();
    ASSERT_NE(app, nullptr);
    ASSERT_NE(app->TimerPool(), nullptr);
    ASSERT_NE(app->Settings(), nullptr);
    // The pool's interval given by its constructor holds, though the setter refuses run-time values.
    EXPECT_EQ(app->TimerPool()->MinInterval(), 50);
    EXPECT_EQ(app->Options(), 0x36);
    EXPECT_FALSE(app->HasOption(aoSkipPaletteOn8Bit));
    EXPECT_TRUE(app->ThemesEnabled);
    EXPECT_EQ(app->GlobalThemeMode, ttmPlatform);
    EXPECT_GT(app->PerformanceFrequency(), 0);
    EXPECT_GT(app->CheckWidth(), 0);
    EXPECT_GT(app->CheckHeight(), 0);
    const AnsiString exe = ParamStr(0);
    EXPECT_EQ(app->LogFileName(),
              ExtractFilePath(exe) + ChangeFileExt(ExtractFileName(exe), ".LOG"));
    EXPECT_EQ(TVisApplication::InstanceRecordName(), UpperCase(ExtractFileName(exe)));
}

namespace {
// The application window stored in the record of this program's name (0 when none).
uint32_t RecordedAppWindow() {
    HANDLE m =
        OpenFileMappingA(FILE_MAP_READ, FALSE, TVisApplication::InstanceRecordName().c_str());
    if (!m) return 0;
    uint32_t wnd = 0;
    if (auto* rec =
            static_cast<const TVisInstanceRecord*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 16))) {
        wnd = rec->AppWindow;
        UnmapViewOfFile(rec);
    }
    CloseHandle(m);
    return wnd;
}
uint32_t Handle32(const void* h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
}  // namespace

TEST(AppObject, InstanceRecordHoldsTheFirstInstance) {
    // Test programs may run side by side under the same name: whichever came first wrote it.
    // The record has no lock, so a program started in the same instant as the first one can
    // find it before the window is written there: this one may have read 0 at start-up, and
    // the record may still be 0 for a moment.
    TVisApplication* app = VisApplication();
    ASSERT_NE(app->MappingHandle(), nullptr);
    uint32_t recorded = RecordedAppWindow();
    for (int i = 0; i < 200 && recorded == 0; ++i) {
        Sleep(10);
        recorded = RecordedAppWindow();
    }
    ASSERT_NE(recorded, 0u);
    if (!app->PrevInstance()) {
        EXPECT_EQ(recorded, Handle32(Application->Handle()));
    } else if (app->PrevAppWindow() != 0) {
        EXPECT_EQ(app->PrevAppWindow(), recorded);
    }
    // A second object of this process sees the record as another instance would.
    auto* second = CreateObj<TVisApplication>();
    EXPECT_TRUE(second->PrevInstance());
    EXPECT_EQ(second->PrevAppWindow(), recorded);
    FreeObj(second);
}

namespace {
// Runs a program and returns what it wrote to its standard output.
AnsiString RunAndRead(const AnsiString& exe) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return "";
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    AnsiString cmd = "\"" + exe + "\"";
    const BOOL ok =
        CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(wr);
    AnsiString out;
    if (ok) {
        char buf[256];
        DWORD n = 0;
        while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(rd);
    return Trim(out);
}
}  // namespace

TEST(AppObject, SecondProcessOfTheSameFileNameSeesThisInstance) {
    // The probe program under this program's file name in another folder and another letter case.
    const AnsiString probe = ExtractFilePath(ParamStr(0)) + "visprobe.exe";
    ASSERT_TRUE(FileExists(probe));
    const AnsiString dir = GetTempDir() + "visprobe-" + IntToStr(GetCurrentProcessId());
    ASSERT_TRUE(ForceDirectories(dir));
    const AnsiString copy = dir + "\\" + LowerCase(ExtractFileName(ParamStr(0)));
    ASSERT_TRUE(CopyFileA(probe.c_str(), copy.c_str(), FALSE));
    const AnsiString out = RunAndRead(copy);
    DeleteFileA(copy.c_str());
    RemoveDirectoryA(dir.c_str());
    EXPECT_EQ(out, "prev=1 wnd=" + UIntToStr(RecordedAppWindow()) + " self=0");
    // Under a name of its own it is the first instance and writes its own record.
    const AnsiString own = dir + "-own.exe";
    ASSERT_TRUE(CopyFileA(probe.c_str(), own.c_str(), FALSE));
    EXPECT_EQ(RunAndRead(own), "prev=0 wnd=0 self=1");
    DeleteFileA(own.c_str());
}

TEST(TimerPool, EntriesFireOnTheirTicksUpToTheirLimit) {
    auto* pool = CreateComponent<TVisTimerPool>(nullptr);
    std::vector<std::pair<int, int>> fired;  // (ident, count) per firing, in order
    pool->OnTimer = TVisTimerPoolEvent([&](TObject*, Word ident, int32_t count) {
        fired.push_back({ident, count});
    });
    pool->Add(1, 3, 0);
    TVisTimerEntry* limited = pool->Add(2, 1, 2);
    int own = 0;
    TVisTimerEntry* withEvent = pool->Add(3, 2, 0);
    withEvent->OnTimer = TNotifyEvent([&](TObject* s) {
        EXPECT_EQ(s, pool);
        ++own;
    });
    // Ticks 1 .. 9, as the window timer counts them from 1.
    EXPECT_EQ(pool->TickCounter(), 0);
    for (int i = 0; i < 9; ++i) pool->Tick();
    // Without the window timer the counter starts at 0: entry 1 fires at 0, 3, 6; entry 2 at 0
    // and 1, then its limit disables it.
    const std::vector<std::pair<int, int>> want = {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 3}};
    EXPECT_EQ(fired, want);
    EXPECT_FALSE(limited->Enabled);
    EXPECT_EQ(own, 5);  // ticks 0, 2, 4, 6, 8
    pool->Suspend();
    pool->Tick();
    EXPECT_EQ(fired.size(), want.size());
    FreeObj(pool);
}

TEST(TimerPool, IntervalThreeFiresOnTicksThreeSixNine) {
    auto* pool = CreateComponent<TVisTimerPool>(nullptr);
    std::vector<int32_t> at;
    pool->Add(7, 3, 0);
    pool->OnTimer = TVisTimerPoolEvent([&](TObject* p, Word, int32_t) {
        at.push_back(static_cast<TVisTimerPool*>(p)->TickCounter());
    });
    pool->SetActive(true);  // the timer starts counting at 1
    ASSERT_TRUE(pool->Active());
    for (int i = 0; i < 9; ++i) pool->Tick();
    EXPECT_EQ(at, (std::vector<int32_t>{3, 6, 9}));
    FreeObj(pool);
}

TEST(TimerPool, MinIntervalOnlyWhileLoading) {
    auto* pool = CreateComponent<TVisTimerPool>(nullptr);
    EXPECT_EQ(pool->MinInterval(), 1000);
    pool->SetMinInterval(200);
    EXPECT_EQ(pool->MinInterval(), 1000);
    pool->SetLoading(true);
    pool->SetMinInterval(200);
    pool->Loaded();
    EXPECT_EQ(pool->MinInterval(), 200);
    FreeObj(pool);
}

TEST(TimerPool, WindowTimerTicksThroughTheMessageQueue) {
    auto* pool = CreateComponent<TVisTimerPool>(nullptr, 10);
    int fired = 0;
    pool->Add(1, 1, 3);
    pool->OnTimer = TVisTimerPoolEvent([&](TObject*, Word, int32_t) { ++fired; });
    pool->SetActive(true);
    EXPECT_NE(pool->WindowHandle(), nullptr);
    const DWORD start = GetTickCount();
    while (fired < 3 && GetTickCount() - start < 5000) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        Sleep(5);
    }
    EXPECT_EQ(fired, 3);
    pool->Clear();
    EXPECT_FALSE(pool->Active());
    EXPECT_EQ(pool->EntryCount(), 0);
    FreeObj(pool);
}

TEST(TimerPool, DoesNotStartWithoutAnEnabledEntry) {
    auto* pool = CreateComponent<TVisTimerPool>(nullptr);
    pool->SetActive(true);
    EXPECT_FALSE(pool->Active());
    TVisTimerEntry* e = pool->Add(1, 1, 0);
    e->Enabled = false;
    pool->SetActive(true);
    EXPECT_FALSE(pool->Active());
    FreeObj(pool);
}
