// Starts the class layer and the control library as a program does, then prints what the
// instance record told it: "prev=<0|1> wnd=<application window of the first instance>
// self=<1 when the record holds this process's module and application window>".
#include "base/Forms.h"
#include "base/Units.h"
#include "controls/VisApp.h"
#include "controls/VisUnits.h"

#include <cstdio>

namespace {
bool RecordIsMine() {
    HANDLE m =
        OpenFileMappingA(FILE_MAP_READ, FALSE, TVisApplication::InstanceRecordName().c_str());
    if (!m) return false;
    bool mine = false;
    if (auto* rec =
            static_cast<const TVisInstanceRecord*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 16))) {
        mine = rec->Instance ==
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr))) &&
               rec->AppWindow ==
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Application->Handle())) &&
               rec->MainForm == 0 && rec->Reserved == 0;
        UnmapViewOfFile(rec);
    }
    CloseHandle(m);
    return mine;
}
}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    TUnitsScope units;
    TVisApplication* app = VisApplication();
    std::printf("prev=%d wnd=%u self=%d\n", app && app->PrevInstance() ? 1 : 0,
                app ? app->PrevAppWindow() : 0u, RecordIsMine() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}
