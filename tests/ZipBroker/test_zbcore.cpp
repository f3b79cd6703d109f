// The core services of the worker chain: progress, tick and cancel, messages and errors,
// skips, the trace monitor, temporary names and the stream pipes.
#include "zbcore_util.h"

#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

// The worker of a component: the core services under test, with the component's events.
TZBDLLOpr* W(TBrokerHolder& z) { return z->Worker(); }

struct ProgressLog {
    std::vector<TZBProgressType> Kinds;
    std::vector<std::string> Names;
    std::vector<int64_t> Counts;
    void Attach(TZipBroker* z) {
        z->OnProgress = TZBProgressEvent([this](TObject*, TZBProgressDetails* d) {
            Kinds.push_back(d->GetKind());
            Names.push_back(d->GetItemName());
            Counts.push_back(d->GetTotalCount());
        });
    }
};

}  // namespace

TEST(ZBCore, ProgressEventsInOrderWithTheirCounts) {
    TBrokerHolder z;
    ProgressLog log;
    log.Attach(z.Z);
    TZBDLLOpr* w = W(z);
    w->Start();
    w->ReportProgress(3, 0, "", 0);  // item end before any total size: no event
    EXPECT_TRUE(log.Kinds.empty());
    w->ReportProgress(4, 0, "", 2);
    w->ReportProgress(5, 0, "", 300);
    w->ReportProgress(1, 0, "a.txt", 200);
    w->ReportProgress(2, 0, "", 50);
    TZBProgressDetails* d = w->Progress();
    EXPECT_EQ(d->GetItemPercent(), 25);
    EXPECT_EQ(d->GetTotalPercent(), 16);
    w->ReportProgress(2, 0, "", 250);  // past the item's size
    EXPECT_EQ(d->GetItemPercent(), 150);
    w->ReportProgress(3, 0, "", 0);
    w->ReportProgress(6, 3, "", 10);             // extra item 3: "*SFX"
    w->ReportProgress(7, 0, "", 0x100000004LL);  // low 32 bits only
    w->ReportProgress(0, 0, "", 0);              // tick only
    w->ReportProgress(9, 0, "", 0);              // unknown kind: no event
    const std::vector<TZBProgressType> want = {TotalFiles2Process, TotalSize2Process, NewFile,
                                               ProgressUpdate,     ProgressUpdate,    EndOfItem,
                                               NewExtra,           ExtraUpdate};
    EXPECT_EQ(log.Kinds, want);
    EXPECT_EQ(log.Names[2], "a.txt");
    EXPECT_EQ(log.Names[6], "*SFX");
    EXPECT_EQ(log.Counts[0], 2);
    EXPECT_EQ(d->GetItemNumber(), 1);
    EXPECT_EQ(d->GetDelta(), 4);
    w->SetProgressOff(true);
    w->ReportProgress(4, 0, "", 9);
    EXPECT_EQ(log.Kinds.size(), want.size());
    w->Done(true);
}

TEST(ZBCore, PercentOfEmptyOrNegativeIsZero) {
    TProgDetails d;
    EXPECT_EQ(d.GetItemPercent(), 0);
    d.FItemSize = 200;
    d.FItemPosition = -5;
    EXPECT_EQ(d.GetItemPercent(), 0);
    d.FItemPosition = 50;
    EXPECT_EQ(d.GetItemPercent(), 25);
}

TEST(ZBCore, TickPumpsUnlessCheckTerminateIsAssigned) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    w->Start();
    // A posted thread message is taken by the pump; with OnCheckTerminate it stays queued.
    const UINT probe = WM_APP + 7;
    PostThreadMessageA(GetCurrentThreadId(), probe, 0, 0);
    bool aborted = false;
    z->OnCheckTerminate = TZBCheckTerminateEvent([&](TObject*, bool& abort) { abort = aborted; });
    EXPECT_FALSE(w->Tick());
    MSG m;
    EXPECT_TRUE(PeekMessageA(&m, nullptr, probe, probe, PM_NOREMOVE));
    z->OnCheckTerminate.Clear();
    int ticks = 0;
    z->OnTick = TNotifyEvent([&](TObject*) { ++ticks; });
    EXPECT_FALSE(w->Tick());
    EXPECT_FALSE(PeekMessageA(&m, nullptr, probe, probe, PM_NOREMOVE));
    EXPECT_EQ(ticks, 1);

    // a cancel asked by the handler reaches the worker
    aborted = true;
    z->OnCheckTerminate = TZBCheckTerminateEvent([&](TObject*, bool& abort) { abort = aborted; });
    EXPECT_TRUE(w->Tick());
    EXPECT_EQ(w->CancelCode(), 11007);
    try {
        w->CheckCancel();
        FAIL() << "no cancel raised";
    } catch (const EZipBroker& e) {
        EXPECT_EQ(e.Ident(), 11007);
        EXPECT_EQ(e.Message(), "User canceled operation");
    }
    w->Done(false);
}

namespace {

// A hidden top-level window of this program with its own class and handler.
HWND MakeTestWindow(const char* cls, const char* title, WNDPROC proc) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
    return CreateWindowA(cls, title, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                         nullptr);
}

// A window of the host whose message handler asks the component to cancel, as a Cancel
// button clicked during a long operation would.
struct TCancelWindow {
    static TZipBroker* Target;
    HWND Wnd = nullptr;
    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_APP + 9 && Target) {
            Target->SetCancel(true);
            return 0;
        }
        return DefWindowProcA(h, m, w, l);
    }
    explicit TCancelWindow(TZipBroker* z) {
        Target = z;
        Wnd = MakeTestWindow("ZBTestCancelWindow", "", &TCancelWindow::Proc);
    }
    ~TCancelWindow() {
        DestroyWindow(Wnd);
        Target = nullptr;
    }
};
TZipBroker* TCancelWindow::Target = nullptr;

}  // namespace

TEST(ZBCore, CancelClickedDuringWorkReachesTheWorkerThroughTheTick) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    TCancelWindow win(z.Z);
    ASSERT_TRUE(win.Wnd);
    w->Start();
    w->CheckCancel();  // nothing pending: no raise
    PostMessageA(win.Wnd, WM_APP + 9, 0, 0);
    EXPECT_EQ(w->CancelCode(), 0);  // still queued
    int raised = 0;
    // the progress callbacks tick; the posted click is handled there and stops the work (the
    // queue is pumped every few milliseconds of ticking, not on each tick)
    for (DWORD start = GetTickCount(); !raised && GetTickCount() - start < 5000; Sleep(1)) {
        w->ReportProgress(2, 0, "", 1);
        try {
            w->CheckCancel();
        } catch (const EZipBroker& e) {
            raised = e.Ident();
        }
    }
    EXPECT_EQ(raised, 11007);
    // with pumping off (a worker thread's start) the click waits in the queue
    w->Start();
    w->SetNoPumping(true);
    PostMessageA(win.Wnd, WM_APP + 9, 0, 0);
    EXPECT_FALSE(w->Tick());
    MSG m;
    EXPECT_TRUE(PeekMessageA(&m, win.Wnd, WM_APP + 9, WM_APP + 9, PM_REMOVE));
    w->Done(false);
}

TEST(ZBCore, FirstErrorStaysShowErrorOverwritesTraceLeavesIt) {
    TBrokerHolder z;
    z->Verbose = true;
    std::vector<std::pair<int, std::string>> msgs;
    z->OnMessage =
        TZBMessageEvent([&](TObject*, int id, const TZBString& t) { msgs.emplace_back(id, t); });
    TZBDLLOpr* w = W(z);
    w->Start();
    w->NotifyMessage(11011, "first");
    w->NotifyMessage(11012, "second");
    EXPECT_EQ(w->ErrCode(), 11011);
    EXPECT_EQ(w->ErrMessage(), "first");
    // a trace line is a message without id: the failure still reads as a failure
    w->TraceLine("working");
    EXPECT_EQ(w->ErrCode(), 11011);
    EXPECT_EQ(w->ErrMessage(), "first");
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[2], std::make_pair(0, std::string("Trace: working")));
    w->ShowZipError("later", -11013, true);  // unattended: no box
    EXPECT_EQ(w->ErrCode(), 11013);
    w->ReportMsg(10652, {AnsiString("x.dll")});
    EXPECT_EQ(msgs.back(), std::make_pair(0, std::string("Loaded x.dll")));
    w->Done(true);
}

TEST(ZBCore, ShowExceptionErrorSetsErrCode) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    w->Start();
    w->ShowExceptionError(EZipBroker(-11036, true));
    EXPECT_EQ(w->ErrCode(), 11036);
    EXPECT_EQ(w->GetErrMessage(), "This archive is not a valid Zip archive");
    w->ShowExceptionError(EConvertError("bad number"));
    EXPECT_EQ(w->ErrCode(), 10130);
    EXPECT_EQ(w->ErrMessage(), "bad number");
    w->ClearErr();
    EXPECT_EQ(w->GetErrMessage(), "");
    w->Done(true);
}

TEST(ZBCore, SkipReports) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    z->SetNoSkipping(TZBSkipTypes{stBadPassword});
    w->Start();
    // not forbidden: goes on, error code kept
    EXPECT_FALSE(w->ReportSkipping("a", 11663, stNotFound));
    EXPECT_EQ(w->ErrCode(), 11663);
    // forbidden without a code: 10131 and stop
    EXPECT_TRUE(w->ReportSkipping("b", 0, stBadPassword));
    EXPECT_EQ(w->ErrCode(), 10131);
    // a handler may turn a skip into a stop
    z->OnSkipped = TZBSkippedEvent([](TObject*, const TZBString&, TZBSkipType, int& e) { e = -1; });
    EXPECT_TRUE(w->ReportSkipping("c", 11681, stNoShare));
    w->Done(true);

    // without OnSkipped, a verbose component hears of the skip as a message
    z->OnSkipped.Clear();
    z->Verbose = true;
    std::vector<std::pair<int, std::string>> msgs;
    z->OnMessage =
        TZBMessageEvent([&](TObject*, int id, const TZBString& t) { msgs.emplace_back(id, t); });
    w->Start();
    EXPECT_FALSE(w->ReportSkipping("d.txt", 0, stNotFound));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::make_pair(10125, std::string("Skipped d.txt 11")));
    EXPECT_EQ(w->ErrCode(), 0);
    w->Done(true);
}

TEST(ZBCore, InfoAndTraceMarksOfATextBecomeTheirPrefixes) {
    TBrokerHolder z;
    std::vector<std::pair<int, std::string>> msgs;
    z->OnMessage =
        TZBMessageEvent([&](TObject*, int id, const TZBString& t) { msgs.emplace_back(id, t); });
    SetLoadStrHook(TZBLoadStrEvent([](int id, AnsiString& s) {
        if (id == 10652) s = "!Loaded %s";
        if (id == 10653) s = "#Unloaded %s";
    }));
    TZBDLLOpr* w = W(z);
    w->Start();
    w->ReportMsg(10652, {AnsiString("a.dll")});
    w->ReportMsg(10653, {AnsiString("b.dll")});
    SetLoadStrHook(TZBLoadStrEvent());
    const std::vector<std::pair<int, std::string>> want = {{0, "info: Loaded a.dll"},
                                                           {0, "Trace: Unloaded b.dll"}};
    EXPECT_EQ(msgs, want);
    EXPECT_EQ(w->ErrCode(), 0);
    w->Done(true);
}

TEST(ZBCore, TempFileNamesAreReservedAndUnique) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    w->Start();
    const AnsiString a = w->MakeTempFileName("", "");
    const AnsiString b = w->MakeTempFileName("", "");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(ExtractFileExt(a), ".zip");
    EXPECT_NE(a, b);
    // handed out already created, so no one else can be given the same name
    EXPECT_TRUE(FileExists(a));
    const AnsiString c = w->MakeTempFileName("ZE_", ".dll");
    EXPECT_EQ(ExtractFileExt(c), ".dll");
    EXPECT_EQ(ExtractFileName(c).substr(0, 3), "ZE_");
    w->AddTempFile(a, true);
    w->AddTempFile(b, false);
    w->Done(true);  // a good end removes only the always-marked ones
    EXPECT_FALSE(FileExists(a));
    EXPECT_TRUE(FileExists(b));
    DeleteFileA(b.c_str());
    DeleteFileA(c.c_str());
}

TEST(ZBCore, PipeIndexesAreBounded) {
    TZBPipeListImp pipes;
    for (int bad : {10, -1}) {
        try {
            if (bad < 0)
                pipes.SetPipe(bad, nullptr);
            else
                pipes.Pipe(bad);
            FAIL() << bad;
        } catch (const EZipBroker& e) {
            EXPECT_EQ(e.Ident(), 10110);
            EXPECT_EQ(e.Message(), Format("Index (%d) outside range 0..9", bad));
        }
    }
    pipes.SetCount(3);
    EXPECT_EQ(pipes.Count(), 3);
    pipes.SetCount(1);
    EXPECT_EQ(pipes.Count(), 3);
    EXPECT_FALSE(pipes.HasStream(0));
}

TEST(ZBCore, PipesOwnAndReleaseStreams) {
    TZBPipeListImp pipes;
    auto* s = new TMemoryStream();
    s->WriteBuffer("hello", 5);
    EXPECT_EQ(pipes.Add(s, "h.txt", true), 0);
    TZBPipe* p = pipes.Pipe(0);
    EXPECT_EQ(p->GetSize(), 5u);
    EXPECT_EQ(s->Position(), 0);
    p->SetSize(99);
    EXPECT_EQ(p->GetSize(), 5u);  // clamped to the stream
    p->SetSize(2);
    EXPECT_EQ(p->GetSize(), 2u);
    EXPECT_TRUE(pipes.HasStream(0));
    pipes.ReleaseStream(0);
    EXPECT_FALSE(pipes.HasStream(0));
    TZBPipeListImp other;
    pipes.Add(new TMemoryStream(), "x", true);
    pipes.MoveTo(&other);
    EXPECT_EQ(pipes.Count(), 0);
    EXPECT_EQ(other.Count(), 2);
}

// ---- the trace monitor ---------------------------------------------------------------------------

namespace {

// The monitor is found by its window's class and title on the desktop that every test program
// shares: one monitor at a time across processes (a named mutex), and hellos from other test
// programs' components are refused, so that only this process's lines arrive.
struct Sniffer {
    static Sniffer* Current;
    HANDLE Turn = nullptr;
    HWND Wnd = nullptr;
    LRESULT Reply = 0;
    std::vector<std::string> Lines;
    std::vector<ULONG_PTR> Ids;
    int Hellos = 0, Byes = 0;
    WPARAM LastNo = 0;

    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        Sniffer* s = Current;
        if (s && m == 0xBF42) {
            DWORD pid = 0;
            GetWindowThreadProcessId(reinterpret_cast<HWND>(w), &pid);
            if (pid != GetCurrentProcessId()) return -1;
            ++s->Hellos;
            return s->Reply;
        }
        if (s && m == 0xBF44) {
            ++s->Byes;
            return 1;
        }
        if (s && m == WM_COPYDATA) {
            auto* cd = reinterpret_cast<COPYDATASTRUCT*>(l);
            s->Lines.emplace_back(static_cast<const char*>(cd->lpData),
                                  cd->cbData ? cd->cbData - 1 : 0);
            s->Ids.push_back(cd->dwData);
            s->LastNo = w;
            return 1;
        }
        return DefWindowProcA(h, m, w, l);
    }
    explicit Sniffer(LRESULT reply) : Reply(reply) {
        Turn = CreateMutexA(nullptr, FALSE, "UpdaterTestZipSniffer");
        WaitForSingleObject(Turn, 60000);
        Current = this;
        Wnd = MakeTestWindow("TZipSniffer", "ZipBroker Sniffer", &Sniffer::Proc);
    }
    ~Sniffer() {
        DestroyWindow(Wnd);
        Current = nullptr;
        ReleaseMutex(Turn);
        CloseHandle(Turn);
    }
};
Sniffer* Sniffer::Current = nullptr;

}  // namespace

TEST(ZBCore, TraceMonitorGetsLinesAndGoodbye) {
    TBrokerHolder z;
    z->SetName("Zip1");
    TZBDLLOpr* w = W(z);
    Sniffer s(static_cast<LRESULT>(0x05000007));  // top byte 5: trace level 1; monitor id 7
    ASSERT_TRUE(FindWindowA("TZipSniffer", "ZipBroker Sniffer"));
    w->Start();
    EXPECT_TRUE(w->SnifferConnected());
    EXPECT_EQ(w->Verbosity(), 1);
    EXPECT_EQ(w->SnifferId(), 7u);
    w->ReportMessage(11011, "bad end record");
    w->ReportSkipping("x.txt", 0, stUser);
    w->TraceLine("caf\xE9");  // the monitor reads UTF-8
    EXPECT_EQ(w->ErrCode(), 11011);
    w->Done(false);
    EXPECT_FALSE(w->SnifferConnected());
    EXPECT_EQ(s.Byes, 1);
    ASSERT_EQ(s.Lines.size(), 4u);
    EXPECT_EQ(s.Lines[0], "Starting Zip1");
    EXPECT_EQ(s.Lines[1], "bad end record");
    EXPECT_EQ(s.Ids[1], 11011u);
    EXPECT_EQ(s.Lines[2], "[Skipped] IN=0,9 OUT=0");
    EXPECT_EQ(s.Lines[3], "Trace: caf\xC3\xA9");
    EXPECT_EQ(s.Ids[3], 0u);
    EXPECT_EQ(s.LastNo, 7u);
}

TEST(ZBCore, TraceMonitorRefusalMeansNotConnected) {
    TBrokerHolder z;
    TZBDLLOpr* w = W(z);
    for (LRESULT reply : {static_cast<LRESULT>(0x08000001), static_cast<LRESULT>(-1)}) {
        Sniffer s(reply);
        w->Start();
        EXPECT_FALSE(w->SnifferConnected());
        w->Done(true);
        EXPECT_EQ(s.Hellos, 1);
        EXPECT_TRUE(s.Lines.empty());
    }
}
