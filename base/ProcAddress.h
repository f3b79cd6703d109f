// Typed look-up of a DLL's entry points.
#pragma once

#include <windows.h>

// FARPROC is a generic function pointer; going through void (*)() tells the compiler that the
// cast to the entry point's real signature is meant.
template <class F> F ProcCast(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

template <class F> F ProcAddressAs(HMODULE module, const char* name) {
    return ProcCast<F>(GetProcAddress(module, name));
}
