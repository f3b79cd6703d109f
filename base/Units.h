// Unit initialisation and finalisation in an explicit order, from one place.
//
// The program lists its units once, in order, before anything else runs:
//
//   RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
//   RegisterUnit("VisClass", VisClassInitialize, VisClassFinalize);
//   ...
//   TUnitsScope units;   // InitializeUnits() now, FinalizeUnits() at scope exit
//
// Initialisation runs in the listed order; finalisation runs in the reverse order and only
// for the units whose initialisation completed. Nothing depends on the static-initialisation
// order across files.
#pragma once

#include "base/SysUtils.h"

using TUnitProc = void (*)();

// Adds a unit to the list (a name already listed is ignored). Either procedure may be null.
void RegisterUnit(const char* name, TUnitProc init, TUnitProc final);
// Runs the initialisations not yet run, in order. When one throws, those already run are
// finalised (reverse order) and the exception goes on to the caller.
void InitializeUnits();
// Frees the application's forms first (Application->DoneApplication), then runs the
// finalisations of the initialised units in reverse order; exceptions are swallowed so that
// every unit gets its turn.
void FinalizeUnits();
bool UnitInitialized(const char* name);

// The class layer itself: graphics formats, control and form classes for the reader, the
// Screen and the Application objects.
void BaseUnitsInitialize();
void BaseUnitsFinalize();

class TUnitsScope {
public:
    TUnitsScope() { InitializeUnits(); }
    ~TUnitsScope() { FinalizeUnits(); }
    TUnitsScope(const TUnitsScope&) = delete;
    TUnitsScope& operator=(const TUnitsScope&) = delete;
};
