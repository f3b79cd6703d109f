// A stand-in for the engine library, for the loader's tests: its version comes from
// FAKE_VERSION, ZE_Exec returns the number in the environment variable ZBFAKE_RESULT (0
// when unset), and ZE_Name reports a name longer than the loader's buffer, unterminated.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "engine/ZEContract.h"

extern "C" {

int32_t ZE_CALL ZE_Exec(TZBCommandRec* rec) {
    char buf[32] = {};
    if (!rec || rec->CheckWord != ZE_CHECK_WORD) return -ZE_ERR_STRUCTURE;
    if (GetEnvironmentVariableA("ZBFAKE_RESULT", buf, sizeof buf) == 0) return 0;
    return std::atoi(buf);
}
int32_t ZE_CALL ZE_Abort(void*) { return 0; }
int32_t ZE_CALL ZE_Version(void) { return FAKE_VERSION; }
int32_t ZE_CALL ZE_PrivVersion(void) { return FAKE_VERSION * 1000 + 1; }
int32_t ZE_CALL ZE_Name(void* buf, int32_t* size, int32_t) {
    if (!buf || !size) return -1;
    std::memset(buf, 'N', static_cast<size_t>(*size));  // fills all of it, no terminator
    std::memcpy(buf, "FAKE", 4);
    return *size;
}
int32_t ZE_CALL ZE_Path(void*, int32_t*, int32_t) { return 0; }
const char* ZE_CALL ZE_Banner(void) { return "fake engine"; }
}
