// Helpers of the core, dialog and component tests: the class layer's units, a component for
// one test, and a watcher thread that finds the component's box in the window list and
// answers it as a user would.
#pragma once

#include "ZipBroker/ZBDlg.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Units.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The class layer (Application, Screen) once per test program.
inline void EnsureUnits() {
    static bool done = false;
    if (done) return;
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    InitializeUnits();
    done = true;
}

// A TZipBroker for one test, freed at scope exit.
struct TBrokerHolder {
    TZipBroker* Z;
    TBrokerHolder() : Z((EnsureUnits(), CreateComponent<TZipBroker>(nullptr))) {
        Z->Unattended = true;
    }
    ~TBrokerHolder() { FreeObj(Z); }
    TZipBroker* operator->() const { return Z; }
};

// What the watcher saw of one box.
struct TSeenBox {
    std::string Title;
    std::vector<std::string> Buttons;
    std::string Default;  // the button drawn as default (BS_DEFPUSHBUTTON)
    bool HasEdit = false;
};

// Watches this process's top-level windows for a box and answers the first one it finds:
// types `edit` into its edit field (when given) and presses the button captioned `press`.
// Stops after `limitMs` (bounded), when destroyed, or after answering.
class TBoxWatcher {
public:
    explicit TBoxWatcher(std::string press, std::string edit = std::string(), int limitMs = 5000)
        : FPress(std::move(press)), FEdit(std::move(edit)), FLimit(limitMs) {
        FThread = std::thread([this] { Run(); });
    }
    ~TBoxWatcher() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
    }
    // Waits for the thread to finish (answered or given up) and returns whether a box was seen.
    bool Seen() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
        return FSeen;
    }
    const TSeenBox& Box() const { return FBox; }

private:
    struct Found {
        HWND Box = nullptr;
        DWORD Pid = 0;
    };
    static BOOL CALLBACK Top(HWND h, LPARAM lp) {
        auto* f = reinterpret_cast<Found*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid != f->Pid || !IsWindowVisible(h)) return TRUE;
        f->Box = h;
        return FALSE;
    }
    static std::string Text(HWND h) {
        char buf[512] = {};
        GetWindowTextA(h, buf, sizeof buf - 1);
        return buf;
    }
    void Run() {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < static_cast<DWORD>(FLimit)) {
            Found f;
            f.Pid = GetCurrentProcessId();
            EnumWindows(&TBoxWatcher::Top, reinterpret_cast<LPARAM>(&f));
            if (f.Box) {
                Answer(f.Box);
                return;
            }
            if (FStop) return;
            Sleep(10);
        }
    }
    void Answer(HWND box) {
        FSeen = true;
        FBox.Title = Text(box);
        HWND pressed = nullptr;
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char cls[64] = {};
            GetClassNameA(c, cls, sizeof cls);
            if (lstrcmpiA(cls, "Edit") == 0) {
                FBox.HasEdit = true;
                if (!FEdit.empty())
                    SendMessageTimeoutA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(FEdit.c_str()),
                                        SMTO_NORMAL, 2000, nullptr);
            } else if (lstrcmpiA(cls, "Button") == 0) {
                FBox.Buttons.push_back(Text(c));
                if ((GetWindowLongA(c, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON)
                    FBox.Default = Text(c);
                if (Text(c) == FPress) pressed = c;
            }
        }
        if (pressed)
            PostMessageA(pressed, BM_CLICK, 0, 0);
        else
            PostMessageA(box, WM_CLOSE, 0, 0);
    }

    std::string FPress, FEdit;
    int FLimit;
    std::atomic<bool> FStop{false};
    bool FSeen = false;
    TSeenBox FBox;
    std::thread FThread;
};
