// The process-wide loader of the zip engine library "RirAvo190.dll": which file to load (the
// DLLDirectory rules, with a fall-back to a copy of the engine carried as the program's
// "ZEResDll" resource), the entry points and version checks, the count of workers using it
// (unloaded when the last one lets go), running one command and mapping its negative result
// to an EZipBroker. The lock is held while loading, releasing and counting, never while the
// engine runs: the engine calls back into the worker on the same thread.
#pragma once

#include "ZipBroker/ZBCore.h"
#include "engine/ZEContract.h"

// The loaded ZE_Version when the worker now holds a use of the engine, else 0.
int DllLoad(TZBCore* worker);
void DllRelease(TZBCore* worker);
// Frees the worker's slot whatever its count; the library stays loaded.
void DllRemove(TZBCore* worker);
bool DllLoaded(TZBCore* worker);
// Runs the command; returns the engine's result when it is 0 or more, otherwise raises the
// EZipBroker of MapEngineError. *running holds rec while ZE_Exec runs and is null after.
int DllExec(TZBCore* worker, TZBCommandRec* rec, TZBCommandRec** running);
void DllAbort(TZBCore* worker, TZBCommandRec* const* running);
int DllBuild();
AnsiString DllPath();
AnsiString DllBanner();

// Raises the EZipBroker of a negative engine result; nothing for r >= 0.
void MapEngineError(int r);

// Unit initialisation and finalisation of the loader (and the message table).
void ZipBrokerInitialize();
void ZipBrokerFinalize();
