// Forwarding layer of the socket and HTTP units: class-library and platform routines under
// their underscore names, and the ASCII string and word-packing routines with bodies of their own.
#pragma once

#include "base/SysUtils.h"

// The class library's assertion failure.
UPD_DECLARE_EXCEPTION(EAssertionFailed, Exception)

// Removes bytes 0..32 from both ends (bytes 128..255 stay).
AnsiString NetTrimA(const AnsiString& S);
AnsiString NetLowerCaseA(const AnsiString& S);
AnsiString NetUpperCaseA(const AnsiString& S);
// ASCII case-insensitive ordering of S1 against S2 (negative when S1 comes first).
int NetCompareTextA(const AnsiString& S1, const AnsiString& S2);
bool NetSameTextA(const AnsiString& S1, const AnsiString& S2);
inline AnsiString NetIntToStrA(int64_t v) { return IntToStr(v); }
inline AnsiString NetIntToHexA(uint64_t v, int digits) { return IntToHex(v, digits); }

inline Word MakeWord(Byte A, Byte B) { return static_cast<Word>(A | (B << 8)); }
inline LongWord MakeLong(Word A, Word B) {
    return static_cast<LongWord>(A) | (static_cast<LongWord>(B) << 16);
}
inline Word HiWord(LongWord L) { return static_cast<Word>(L >> 16); }
inline Word LoWord(LongWord L) { return static_cast<Word>(L & 0xFFFF); }

inline AnsiString _IntToStr(int64_t v) { return IntToStr(v); }
inline AnsiString _IntToHex(uint64_t v, int digits) { return IntToHex(v, digits); }
inline int _StrToInt(const AnsiString& s) { return StrToInt(s); }
inline int64_t _StrToInt64(const AnsiString& s) { return StrToInt64(s); }
inline AnsiString _Trim(const AnsiString& s) { return Trim(s); }
inline AnsiString _LowerCase(const AnsiString& s) { return LowerCase(s); }
inline AnsiString _UpperCase(const AnsiString& s) { return UpperCase(s); }
inline int _CompareText(const AnsiString& a, const AnsiString& b) { return CompareText(a, b); }
inline int _CompareStr(const AnsiString& a, const AnsiString& b) { return CompareStr(a, b); }
inline AnsiString _SysErrorMessage(unsigned long code) { return SysErrorMessage(code); }
inline bool _FileExists(const AnsiString& n) { return FileExists(n); }
inline bool _DeleteFile(const AnsiString& n) { return DeleteFile(n); }
inline AnsiString _ExtractFileExt(const AnsiString& n) { return ExtractFileExt(n); }
inline AnsiString _ExtractFilePath(const AnsiString& n) { return ExtractFilePath(n); }
inline bool _DirectoryExists(const AnsiString& n) { return DirectoryExists(n); }
inline AnsiString _IncludeTrailingPathDelimiter(const AnsiString& n) {
    return IncludeTrailingPathDelimiter(n);
}
inline AnsiString _ExcludeTrailingPathDelimiter(const AnsiString& n) {
    return ExcludeTrailingPathDelimiter(n);
}
inline TDateTime _Now() { return Now(); }
inline DWORD _GetTickCount() { return GetTickCount(); }
inline void _Sleep(DWORD ms) { Sleep(ms); }
inline UINT _GetACP() { return GetACP(); }
inline DWORD _GetCurrentThreadId() { return GetCurrentThreadId(); }
inline BOOL _PostMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessageA(h, m, w, l); }
inline BOOL _PeekMessage(MSG* m, HWND h, UINT lo, UINT hi, UINT rm) {
    return PeekMessageA(m, h, lo, hi, rm);
}
inline BOOL _GetMessage(MSG* m, HWND h, UINT lo, UINT hi) { return GetMessageA(m, h, lo, hi); }
inline BOOL _TranslateMessage(const MSG* m) { return TranslateMessage(m); }
inline LRESULT _DispatchMessage(const MSG* m) { return DispatchMessageA(m); }
inline LRESULT _DefWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, m, w, l);
}
inline HMODULE _LoadLibrary(const char* n) { return LoadLibraryA(n); }
inline BOOL _FreeLibrary(HMODULE h) { return FreeLibrary(h); }
inline FARPROC _GetProcAddress(HMODULE h, const char* n) { return GetProcAddress(h, n); }
inline void _InitializeCriticalSection(CRITICAL_SECTION* c) { InitializeCriticalSection(c); }
inline void _DeleteCriticalSection(CRITICAL_SECTION* c) { DeleteCriticalSection(c); }
inline void _EnterCriticalSection(CRITICAL_SECTION* c) { EnterCriticalSection(c); }
inline void _LeaveCriticalSection(CRITICAL_SECTION* c) { LeaveCriticalSection(c); }
