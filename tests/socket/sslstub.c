/* A crypto DLL stand-in that exports the version entry point only. */
#include <windows.h>

__declspec(dllexport) unsigned long OpenSSL_version_num(void) { return STUB_VERSION; }
