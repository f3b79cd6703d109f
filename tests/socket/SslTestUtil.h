// Helpers of the TLS binding and context tests.
#pragma once

#include "base/SysUtils.h"

// The message of the E that f raises; "<no exception>" when it raises none.
template <class E, class F> AnsiString MessageOf(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "<no exception>";
}
