// The machinery both TLS bindings run over their entry tables. A table is an X-macro whose
// rows are X(kind, ret, name, params, alias): kind R must resolve (under name, or under alias
// when one is given), S is a local stand-in Shim_<name>, O is optional. Each row owns a
// pointer f_<name>.
#pragma once

#include <windows.h>

#include "base/ProcAddress.h"
#include "base/SysUtils.h"

#define NET_DECLARE_ENTRY(kind, ret, name, params, alias) extern ret(*f_##name) params;
#define NET_DEFINE_ENTRY(kind, ret, name, params, alias)  ret(*f_##name) params = nullptr;

template <class F>
void NetResolveEntry(HMODULE h, F& slot, char kind, const char* name, const char* alias, F shim) {
    if (kind == 'S') {
        slot = shim;
        return;
    }
    slot = ProcAddressAs<F>(h, *alias ? alias : name);
}

// Fills every pointer of TABLE from module (stand-ins need no module).
#define NET_RESOLVE_ENTRIES(TABLE, module)                                                         \
    do {                                                                                           \
        HMODULE netEntryModule = (module);                                                         \
        TABLE(NET_RESOLVE_ENTRY_)                                                                  \
    } while (0)
#define NET_RESOLVE_ENTRY_(kind, ret, name, params, alias)                                         \
    NetResolveEntry<ret(*) params>(netEntryModule, f_##name, #kind[0], #name, alias,               \
                                   NET_ENTRY_SHIM_##kind(name));
#define NET_ENTRY_SHIM_R(name) nullptr
#define NET_ENTRY_SHIM_O(name) nullptr
#define NET_ENTRY_SHIM_S(name) &Shim_##name

// Appends " name" to result (an AnsiString) for every entry of TABLE that must be there and is
// not.
#define NET_MISSING_ENTRIES(TABLE, result)                                                         \
    do {                                                                                           \
        AnsiString& netMissing = (result);                                                         \
        TABLE(NET_MISSING_ENTRY_)                                                                  \
    } while (0)
#define NET_MISSING_ENTRY_(kind, ret, name, params, alias)                                         \
    if (!f_##name && #kind[0] != 'O') netMissing += " " #name;

// Clears every pointer of TABLE, the stand-ins too, so nothing calls into an unloaded library.
#define NET_CLEAR_ENTRIES(TABLE)                                                                   \
    do {                                                                                           \
        TABLE(NET_CLEAR_ENTRY_)                                                                    \
    } while (0)
#define NET_CLEAR_ENTRY_(kind, ret, name, params, alias) f_##name = nullptr;
