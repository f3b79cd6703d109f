// chaindrive jobs FILE: each line "BASE key=value..." runs a chain of requests of one client
// (THttpCli, or TSslHttpCli with ca=) against BASE (scheme://host:port), each request started
// where the one before asked, and prints what happened, one fact per line, for
// test_request_end.py:
//   JOB n                  start of the n-th job
//   START i                request i is asked for (GetASync or Get)
//   BUSY i                 asking for it raised "busy": it is asked again at the next chance
//   RETURNED i | RAISED i code|msg   a synchronous request returned or raised
//   ENDING i how           an end asked inside a handler of request i (or by the timer)
//   READY i                OnStateChange(httpReady) while request i is the last asked for
//   EVENT name             the client's events in order (DocData pieces collapsed)
//   DONE k err data        the k-th OnRequestDone: its error, the bytes request k received
//   BADBYTE i offset       the first byte of request i's document that is not the peer's
//   FREED                  the client was freed (after a Release)
//   END                    the job is over (after a linger)
// Options: n=N (requests), timeout=S, ca=FILE, log=1 (log lines on stderr), bw=BYTES/s
// (bandwidth control), and for request i:
//   pI=PATH                the path asked (the peer's document is bytes of j % 251)
//   mI=sync|async
//   eI=HOW@EVENT:N, fI=..., gI=..., hI=...   up to four ends inside the N-th call of the
//                          handler EVENT of request i (N=0: every call); HOW: abort, close,
//                          sockabort, closedelayed (of the socket), raise (the handler
//                          raises), release (Release); or eI=outside@MS: Abort from a timer
//                          MS after the start
//                          HOW may also be: pump (the handler pumps messages for a while, as
//                          a window that repaints: prints "PUMP i"), pump+END (the handler
//                          pumps and END, one of the ends above, is asked from a timer inside
//                          that pump, then, with xI=now, request i+1 too), same (a synchronous
//                          Get of the same client: prints "NESTBUSY i" when it raised busy,
//                          "NESTRAN i" when it did not)
//                          HOW may also be: quit (the handler posts the thread's quit, as an
//                          application that closes: prints "QUITASKED i"), modal (the
//                          handler runs a modal loop of its own, GetMessage until a timer
//                          ends it or the quit comes, which it puts back: prints "MODAL i")
//   app=1                  the socket layer pumps through an application object of the driver
//                          that takes the quit and is terminated from then on (prints
//                          "TERMINATED"); without it the driver's own loop takes the quit
//                          (prints "QUITSEEN") and the handlers' pumps put it back
//   Every handler call also posts a message to a window of the driver; the job ends with
//   "APPMSG posted received in-order".
//   xI=done|closed|ready|now   where request i+1 is asked for: in OnRequestDone of request i,
//                          in OnSessionClosed or OnStateChange(httpReady) once i has ended,
//                          or right after the end (the timer's Abort, the synchronous call's
//                          return); at OnRequestDone of request i at the latest
#include "DriveUtil.h"
#include "http/NetHttpProt.h"
#include "http/NetSslHttpCli.h"

#include <cstdio>
#include <map>
#include <vector>

using drive::Opt;
using drive::Out;

namespace {

AnsiString ReqOpt(char key, int i) { return Opt(AnsiString(1, key) + IntToStr(i)); }

// The driver's application: with app=1 the socket layer pumps through it; it takes the quit
// and is terminated from then on, as a window application's object is.
bool gApp = false;
bool gTerminated = false;

void AppProcessMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            if (!gTerminated) Out("TERMINATED");
            gTerminated = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

template <class F> void PumpUntil(F until, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!until() && GetTickCount() - start < ms) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        // a handler's pump is the socket layer's: the application's, or without one a
        // plain loop that leaves the quit for the outermost loop
        NetAppProcessMessages();
    }
}

// The outermost loop: the one the quit is for.
template <class F> void OuterLoop(F until, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!until() && GetTickCount() - start < ms) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (gApp) {
            AppProcessMessages();
            continue;
        }
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                Out("QUITSEEN");
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

// A window of the application: every handler call posts it a numbered message; none may be
// lost or come out of order.
int gAppPosted = 0;
int gAppGot = 0;
bool gAppInOrder = true;
HWND gAppWnd = nullptr;
LRESULT CALLBACK AppWndProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_APP + 7) {
        if (static_cast<int>(w) != gAppGot + 1) gAppInOrder = false;
        ++gAppGot;
        return 0;
    }
    return DefWindowProcA(h, m, w, l);
}
void PostToAppWindow() {
    if (!gAppWnd) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = AppWndProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "ChainDriveApp";
        RegisterClassA(&wc);
        gAppWnd = CreateWindowExA(0, "ChainDriveApp", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    }
    PostMessageA(gAppWnd, WM_APP + 7, static_cast<WPARAM>(++gAppPosted), 0);
}

// A modal loop of the handler's own (a message box): it runs until its timer ends it; a quit
// ends it too and goes back for the loop outside, as a dialog's loop does.
bool gModalOver = false;
VOID CALLBACK ModalTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    gModalOver = true;
}
void ModalLoop() {
    gModalOver = false;
    SetTimer(nullptr, 0, 40, ModalTimer);
    MSG msg;
    while (!gModalOver) {
        const BOOL r = GetMessageA(&msg, nullptr, 0, 0);
        if (r <= 0) {
            if (r == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Told when the client is freed.
class TWatcher : public TComponent {
public:
    explicit TWatcher(TComponent* AOwner) : TComponent(AOwner) {}
    bool Freed = false;
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove && !Freed) {
            Freed = true;
            Out("FREED");
        }
    }
};

class TChain;
TChain* gChain = nullptr;

class TChain {
public:
    THttpCli* Cli = nullptr;
    TWatcher* Watcher = nullptr;
    AnsiString Base;
    int Count = 1;
    int Cur = 0;      // the request asked for last
    int Started = 0;  // requests asked for and accepted
    int Dones = 0;
    std::vector<int64_t> Data;
    std::vector<bool> Bad;
    std::map<AnsiString, int> Calls;  // handler calls of the current request
    AnsiString LastEvent;

    bool Freed() const { return Watcher->Freed; }

    void Event(const AnsiString& e) {
        if (e == "DocData" && LastEvent == "DocData") return;
        LastEvent = e;
        Out("EVENT " + e);
    }

    // Asks for request i; false when the client said busy.
    bool Start(int i) {
        if (i > Count || i <= Started || Freed()) return true;
        Out("START " + IntToStr(i));
        Cur = i;
        Calls.clear();
        LastEvent.clear();
        Cli->SetURL(Base + ReqOpt('p', i));
        const bool sync = ReqOpt('m', i) == "sync";
        if (ReqOpt('e', i).compare(0, 8, "outside@") == 0)
            SetTimer(nullptr, 0, static_cast<UINT>(StrToInt(ReqOpt('e', i).substr(8))),
                     OutsideTimer);
        const int before = Started;
        try {
            Started = i;
            if (!sync) {
                Cli->GetASync();
                return true;
            }
            Cli->Get();
            if (!Freed()) Out("RETURNED " + IntToStr(i));
        } catch (const EHttpException& e) {
            if (e.ErrorCode == 1) {  // busy: nothing started
                Started = before;
                Cur = before;
                Out("BUSY " + IntToStr(i));
                return false;
            }
            Out("RAISED " + IntToStr(i) + " " + IntToStr(e.ErrorCode) + "|" + e.Message());
        } catch (const Exception& e) {
            Out("RAISED " + IntToStr(i) + " 0|" + e.Message());
        }
        // right after a synchronous request
        if (!Freed() && ReqOpt('x', i) == "now") Start(i + 1);
        return true;
    }

    // An end asked from a timer inside a handler's pump.
    AnsiString PumpEnd;
    static VOID CALLBACK PumpTimer(HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        TChain* c = gChain;
        if (!c || c->Freed() || c->PumpEnd.empty()) return;
        const int i = c->Cur;
        const AnsiString how = c->PumpEnd;
        c->PumpEnd.clear();
        // the done may have come in that pump already: such an end is no handler's of it
        Out("ENDING " + IntToStr(i) + " pump " + how);
        c->LastEvent.clear();
        c->End(how);
        if (!c->Freed() && ReqOpt('x', i) == "now") c->Start(i + 1);
    }
    void End(const AnsiString& how) {
        if (drive::EndBy(Cli, how)) return;
        if (how == "release")
            Cli->Release();
        else if (how == "raise")
            throw Exception("Handler failed on purpose");
    }

    static VOID CALLBACK OutsideTimer(HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        TChain* c = gChain;
        if (!c || c->Freed()) return;
        const int i = c->Cur;
        Out("ENDING " + IntToStr(i) + " outside");
        c->Cli->Abort();
        if (ReqOpt('x', i) == "now") c->Start(i + 1);
    }

    // A handler of the current request: the ends drawn for this call.
    void Handler(const AnsiString& name) {
        PostToAppWindow();
        const int i = Cur;
        const AnsiString call = name + ":" + IntToStr(++Calls[name]);
        for (char key : {'e', 'f', 'g', 'h'}) {
            const AnsiString spec = ReqOpt(key, i);
            const int at = Pos("@", spec);
            const AnsiString where = Copy(spec, at + 1, 100);
            if (at == 0 || (where != call && where != name + ":0")) continue;
            const AnsiString how = Copy(spec, 1, at - 1);
            if (how == "same") {
                bool busy = false;
                try {
                    Cli->Get();
                } catch (const EHttpException& e) {
                    busy = e.ErrorCode == 1;
                }
                Out((busy ? "NESTBUSY " : "NESTRAN ") + IntToStr(i));
                continue;
            }
            if (how == "quit") {
                Out("QUITASKED " + IntToStr(i));
                PostQuitMessage(0);
                continue;
            }
            if (how == "modal") {
                Out("MODAL " + IntToStr(i));
                LastEvent.clear();
                ModalLoop();
                continue;
            }
            if (how.compare(0, 4, "pump") == 0) {
                Out("PUMP " + IntToStr(i));
                LastEvent.clear();
                if (how.size() > 5) {
                    PumpEnd = how.substr(5);
                    SetTimer(nullptr, 0, 1, PumpTimer);
                }
                PumpUntil([] { return false; }, 60);
                PumpEnd.clear();
                continue;
            }
            Out("ENDING " + IntToStr(i) + " " + how);
            LastEvent.clear();
            End(how);
        }
    }

    // Where request i+1 is asked for, once request i has ended.
    void NextAt(const char* where) {
        const int i = Cur;
        if (ReqOpt('x', i) != where || Started != i || Freed()) return;
        if (!Start(i + 1)) return;  // busy: request i runs still
    }

    void DocData(TObject*, const void* p, int len) {
        const int i = Cur;
        const auto* b = static_cast<const Byte*>(p);
        for (int k = 0; k < len && !Bad[i]; ++k) {
            if (b[k] != (Data[i] + k) % 251) {
                Bad[i] = true;
                Out("BADBYTE " + IntToStr(i) + " " + IntToStr(Data[i] + k));
            }
        }
        Data[i] += len;
        Event("DocData");
        Handler("DocData");
    }
    void Notify(const char* name) {
        Event(name);
        Handler(name);
    }
    void SessionConnected(TObject*) { Notify("SessionConnected"); }
    void HeaderEnd(TObject*) { Notify("HeaderEnd"); }
    void DocBegin(TObject*) { Notify("DocBegin"); }
    void DocEnd(TObject*) { Notify("DocEnd"); }
    void RequestHeaderBegin(TObject*) { Notify("RequestHeaderBegin"); }
    void SessionClosed(TObject*) {
        Event("SessionClosed");
        Handler("SessionClosed");
        NextAt("closed");
    }
    void StateChange(TObject*) {
        if (Cli->State() != httpReady) return;
        Out("READY " + IntToStr(Cur));
        Handler("StateReady");
        NextAt("ready");
    }
    void RequestDone(TObject*, THttpRequest, Word err) {
        ++Dones;
        const int k = Dones;
        Out("DONE " + IntToStr(k) + " " + IntToStr(err) + " " +
            IntToStr(k < static_cast<int>(Data.size()) ? Data[k] : -1));
        LastEvent.clear();
        // the next request at the latest here
        if (k == Started && !Freed()) Start(k + 1);
    }
};

int RunJob(const AnsiString& base) {
    TChain c;
    gChain = &c;
    c.Base = base;
    c.Count = StrToInt(Opt("n", "1"));
    c.Data.assign(static_cast<size_t>(c.Count + 2), 0);
    c.Bad.assign(static_cast<size_t>(c.Count + 2), false);
    TSslContext* ctx = nullptr;
    if (!Opt("ca").empty()) {
        ctx = CreateComponent<TSslContext>(nullptr);
        ctx->SetSslVersionMethod(sslV23_CLIENT);
        ctx->SetSslCAFile(Opt("ca"));
        ctx->SetSslVerifyPeer(true);
        auto* ssl = CreateComponent<TSslHttpCli>(nullptr);
        ssl->SetSslContext(ctx);
        ssl->OnSslHandshakeDone = TSslHandshakeDoneEvent(
            [&c](TObject*, Word, TX509Base*, bool&) { c.Notify("SslHandshakeDone"); });
        ssl->OnSslCliGetSession = TSslCliGetSession([&c](TObject*, SSL_SESSION*& s, bool& f) {
            s = nullptr;
            f = false;
            c.Notify("SslCliGetSession");
        });
        ssl->OnSslCliNewSession = TSslCliNewSession([&c](TObject*, SSL_SESSION*, bool, bool& inc) {
            inc = false;
            c.Notify("SslCliNewSession");
        });
        c.Cli = ssl;
    } else {
        c.Cli = CreateComponent<THttpCli>(nullptr);
    }
    THttpCli* cli = c.Cli;
    cli->SetName("ChainCli");
    c.Watcher = CreateComponent<TWatcher>(nullptr);
    c.Watcher->FreeNotification(cli);
    cli->SetRequestVer("1.1");
    cli->SetUsername("u");
    cli->SetPassword("p");
    cli->SetTimeout(static_cast<Cardinal>(StrToInt(Opt("timeout", "10"))));
    if (!Opt("bw").empty()) {  // bandwidth control: BYTES/s
        cli->SetBandwidthLimit(StrToInt(Opt("bw")));
        cli->SetBandwidthSampling(100);
        cli->SetOptions(cli->GetOptions() + THttpCliOptions{httpoBandwidthControl});
    }
    cli->SetOnDocData(TDocDataEvent(&c, &TChain::DocData));
    cli->SetOnDocBegin(TNotifyEvent(&c, &TChain::DocBegin));
    cli->SetOnDocEnd(TNotifyEvent(&c, &TChain::DocEnd));
    cli->SetOnHeaderEnd(TNotifyEvent(&c, &TChain::HeaderEnd));
    cli->SetOnSessionConnected(TNotifyEvent(&c, &TChain::SessionConnected));
    cli->SetOnSessionClosed(TNotifyEvent(&c, &TChain::SessionClosed));
    cli->SetOnRequestHeaderBegin(TNotifyEvent(&c, &TChain::RequestHeaderBegin));
    cli->SetOnStateChange(TNotifyEvent(&c, &TChain::StateChange));
    cli->SetOnRequestDone(THttpRequestDone(&c, &TChain::RequestDone));
    TNetLogger* logger = nullptr;
    if (!Opt("log").empty()) {  // the client's and the socket's log lines on stderr (2: stdout)
        logger = CreateComponent<TNetLogger>(nullptr);
        logger->SetLogOptions(TLogOptions{loDestEvent, loWsockErr, loWsockInfo, loProtSpecErr,
                                          loProtSpecInfo, loSslErr, loSslInfo});
        logger->SetOnNetLogEvent(TNetLogEvent([](TObject*, TLogOption, const AnsiString& m) {
            if (Opt("log") == "2")  // in the job's output, where it happened
                Out("LOG " + m);
            else
                fprintf(stderr, "LOG %s\n", m.c_str());
        }));
        cli->SetNetLogger(logger);
    }
    gApp = Opt("app") == "1";
    gTerminated = false;
    gAppPosted = gAppGot = 0;
    gAppInOrder = true;
    TNetAppHooks hooks;
    if (gApp) {
        hooks.ProcessMessages = AppProcessMessages;
        hooks.Terminated = [] { return gTerminated; };
    }
    NetSetAppHooks(hooks);
    c.Start(1);
    OuterLoop([&] { return c.Dones >= c.Count || c.Freed(); }, 25000);
    if (c.Dones < c.Count && !c.Freed()) Out("STUCK " + IntToStr(c.Dones));
    // anything of the requests that still comes is printed
    OuterLoop([] { return false; }, static_cast<DWORD>(StrToInt(Opt("linger", "300"))));
    Out("APPMSG " + IntToStr(gAppPosted) + " " + IntToStr(gAppGot) + " " +
        (gAppInOrder ? "1" : "0"));
    Out("END");
    MSG quit;  // a quit the job left goes with it
    while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
    const bool freed = c.Freed();
    c.Watcher->Freed = true;
    if (!freed) FreeObj(cli);
    FreeObj(c.Watcher);
    FreeObj(ctx);
    FreeObj(logger);
    gChain = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || AnsiString(argv[1]) != "jobs") {
        fprintf(stderr, "usage: chaindrive jobs FILE\n");
        return 2;
    }
    NetHttpProtInitialize();
    drive::ForEachJob(argv[2], 1, [](const std::vector<AnsiString>& words) {
        drive::ParseOpts(std::vector<AnsiString>(words.begin() + 1, words.end()));
        return RunJob(words[0]);
    });
    NetHttpProtFinalize();
    return 0;
}
