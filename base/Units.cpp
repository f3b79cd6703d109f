/*
 * Keeps one ordered list of units, run forwards by InitializeUnits and backwards by FinalizeUnits.
 * The Done flag ties the two together: it is set once a unit's Init has returned and cleared
 * before its Final is called, so repeated calls do not run a unit's procedures twice in a row.
 */
#include "base/Units.h"

#include "base/Controls.h"
#include "base/ExtCtrls.h"
#include "base/Forms.h"
#include "base/Graphics.h"
#include "base/ImgList.h"
#include "base/Menus.h"
#include "base/StdCtrls.h"
#include "base/Themes.h"

#include <vector>

namespace {
struct TUnit {
    AnsiString Name;
    TUnitProc Init;
    TUnitProc Final;
    bool Done;
};
std::vector<TUnit>& UnitList() {
    static std::vector<TUnit> v;
    return v;
}
}  // namespace

void RegisterUnit(const char* name, TUnitProc init, TUnitProc final) {
    for (const TUnit& u : UnitList())
        if (u.Name == name) return;
    UnitList().push_back({name, init, final, false});
}

void InitializeUnits() {
    auto& v = UnitList();
    // The index stays valid when an Init registers another unit and the vector grows; the new unit
    // then runs in this same pass.
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].Done) continue;
        try {
            if (v[i].Init) v[i].Init();
        } catch (...) {
            // The unit that threw still has Done false, so its own Final is not called.
            FinalizeUnits();
            throw;
        }
        v[i].Done = true;
    }
}

void FinalizeUnits() {
    // The forms own components of every subsystem: they go first, while all units are alive.
    if (Application) {
        try {
            Application->DoneApplication();
        } catch (...) {}
    }
    auto& v = UnitList();
    for (size_t i = v.size(); i-- > 0;) {
        if (!v[i].Done) continue;
        v[i].Done = false;
        try {
            if (v[i].Final) v[i].Final();
        } catch (...) {
            // Every unit gets its turn.
        }
    }
}

bool UnitInitialized(const char* name) {
    for (const TUnit& u : UnitList())
        if (u.Name == name) return u.Done;
    return false;
}

void BaseUnitsInitialize() {
    GraphicsInitialize();
    ControlsInitialize();
    StdCtrlsInitialize();
    ExtCtrlsInitialize();
    ImgListInitialize();
    MenusInitialize();
    FormsInitialize();
}

void BaseUnitsFinalize() {
    FormsFinalize();
    ThemesFinalize();
    ControlsFinalize();
    GraphicsFinalize();
}
