/*
 * Gives a test a fresh Application before and after its body, and supplies helpers that keep a
 * message box or an endless loop from blocking the run. SetUp initialises the units first, then
 * both SetUp and TearDown free the old Application, empty the thread's message queue and create
 * the next one. TBoxAnswerer polls from its own thread, because the thread under test is held
 * inside the box. TLoopGuard runs on a thread timer, so it fires only while the guarding thread
 * dispatches messages.
 */
#include "TestBase.h"

#include "base/Units.h"

#include <vector>

void EnsureBaseUnits() {
    RegisterUnit("Base", &BaseUnitsInitialize, &BaseUnitsFinalize);
    InitializeUnits();
}

namespace {
void DrainQueue() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        // A leftover WM_QUIT is dropped here, otherwise it would end the first message loop of the
        // next test.
        if (m.message != WM_QUIT) DispatchMessageA(&m);
    }
}
}  // namespace

void BaseTest::SetUp() {
    EnsureBaseUnits();
    // Every test starts with an application that has not terminated.
    FreeAndNil(Application);
    DrainQueue();
    Application = CreateComponent<TApplication>(nullptr);
}

void BaseTest::TearDown() {
    FreeAndNil(Application);
    DrainQueue();
    Application = CreateComponent<TApplication>(nullptr);
}

// ---- TBoxAnswerer ----------------------------------------------------------------------------

TBoxAnswerer::TBoxAnswerer(const std::string& title, int buttonId, int timeoutMs)
    : FTitle(title), FButton(buttonId), FTimeout(timeoutMs), FThread([this] { Run(); }) {}

TBoxAnswerer::~TBoxAnswerer() {
    if (FThread.joinable()) FThread.join();
}

// Call this before Text(): FText is a plain string that the thread writes, and the join makes it
// complete.
bool TBoxAnswerer::Join() {
    if (FThread.joinable()) FThread.join();
    return FAnswered;
}

namespace {
struct FindCtx {
    DWORD Pid;
    std::string Title;
    HWND Found = nullptr;
};
BOOL CALLBACK FindBox(HWND h, LPARAM p) {
    auto* c = reinterpret_cast<FindCtx*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    char cls[64] = {}, title[256] = {};
    GetClassNameA(h, cls, sizeof cls);
    GetWindowTextA(h, title, sizeof title);
    // "#32770" is the system's window class for dialog boxes. The process check keeps boxes of
    // other programs with the same title out.
    if (pid == c->Pid && std::string(cls) == "#32770" && c->Title == title && IsWindowVisible(h)) {
        c->Found = h;
        return FALSE;
    }
    return TRUE;
}
BOOL CALLBACK CollectStatic(HWND h, LPARAM p) {
    char cls[64] = {};
    GetClassNameA(h, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") == 0) {
        char t[1024] = {};
        SendMessageA(h, WM_GETTEXT, sizeof t, reinterpret_cast<LPARAM>(t));
        if (t[0]) *reinterpret_cast<std::string*>(p) += t;
    }
    return TRUE;
}
}  // namespace

void TBoxAnswerer::Run() {
    FindCtx ctx{GetCurrentProcessId(), FTitle};
    // Only the sleeps are counted: the default 10000 allows 500 looks, 20 ms apart.
    for (int waited = 0; waited < FTimeout; waited += 20) {
        EnumWindows(&FindBox, reinterpret_cast<LPARAM>(&ctx));
        if (ctx.Found) {
            std::string text;
            EnumChildWindows(ctx.Found, &CollectStatic, reinterpret_cast<LPARAM>(&text));
            FText = text;
            PostMessageA(ctx.Found, WM_COMMAND, MAKEWPARAM(FButton, BN_CLICKED), 0);
            FAnswered = true;
            return;
        }
        Sleep(20);
    }
}

// ---- TLoopGuard ------------------------------------------------------------------------------

namespace {
std::atomic<bool> gGuardFired{false};
void CALLBACK GuardTimer(HWND, UINT, UINT_PTR, DWORD) {
    gGuardFired = true;
    PostQuitMessage(0);
}
}  // namespace

// Without a window the system picks the timer id, which KillTimer needs later. Clearing the flag
// afterwards loses nothing, as GuardTimer runs only when this thread dispatches messages.
TLoopGuard::TLoopGuard(unsigned ms) : FTimer(SetTimer(nullptr, 0, ms, &GuardTimer)) {
    gGuardFired = false;
}

TLoopGuard::~TLoopGuard() { KillTimer(nullptr, FTimer); }

bool TLoopGuard::Fired() const { return gGuardFired; }
