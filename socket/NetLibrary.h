// Forwarding layer of the socket and HTTP units: class-library and platform routines under
// their underscore names, and the ASCII string and word-packing routines with bodies of their own.
#pragma once

#include "base/Classes.h"
#include "base/SysUtils.h"

#include <cstring>

// The class library's assertion failure.
UPD_DECLARE_EXCEPTION(EAssertionFailed, Exception)

// Removes bytes 0..32 from both ends (bytes 128..255 stay); the case changes are ASCII only.
inline AnsiString NetTrimA(const AnsiString& S) { return Trim(S); }
inline AnsiString NetLowerCaseA(const AnsiString& S) { return LowerCase(S); }
inline AnsiString NetUpperCaseA(const AnsiString& S) { return UpperCase(S); }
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

// ---- forwarders with bodies of the class library's routines that base/ does not carry --------
enum TReplaceFlag {
    rfReplaceAll,
    rfIgnoreCase
};
using TReplaceFlags = TSet<TReplaceFlag>;
// What a date and time text looks like: the separators and the order of day, month and year
// (0 month-day-year, 1 day-month-year, 2 year-month-day).
struct TFormatSettings {
    char DateSeparator = '/';
    char TimeSeparator = ':';
    int DateOrder = 0;
};
// The locale's settings (LOCALE_SDATE, LOCALE_STIME, LOCALE_IDATE).
TFormatSettings NetLocaleFormatSettings();
// The class library's search record, 8-bit names.
struct TSearchRec {
    int Time = 0;  // DOS date and time, local
    int64_t Size = 0;
    int Attr = 0;
    AnsiString Name;
    int ExcludeAttr = 0;
    HANDLE FindHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA FindData = {};
};

// "True"/"False" with UseBoolStrs, else "-1"/"0".
AnsiString _BoolToStr(bool B, bool UseBoolStrs = false);
// 15 significant digits, general form.
AnsiString _FloatToStr(long double Value);
template <class... A> AnsiString _Format(const AnsiString& Fmt, const A&... Args) {
    return Format(Fmt, Args...);
}
int _AnsiStrComp(const char* S1, const char* S2);
AnsiString _StringReplace(const AnsiString& S, const AnsiString& OldPattern,
                          const AnsiString& NewPattern, TReplaceFlags Flags);
inline AnsiString _StrPas(const char* Str) { return Str ? AnsiString(Str) : AnsiString(); }
inline size_t _StrLen(const char* Str) { return Str ? strlen(Str) : 0; }
inline char* _StrCopy(char* Dest, const char* Source) { return strcpy(Dest, Source); }
char* _StrLower(char* Str);
inline char* _StrPCopy(char* Dest, const AnsiString& Source) {
    return strcpy(Dest, Source.c_str());
}
int _StrComp(const char* S1, const char* S2);
int _StrIComp(const char* S1, const char* S2);
int _StrLComp(const char* S1, const char* S2, size_t MaxLen);
int _StrLIComp(const char* S1, const char* S2, size_t MaxLen);

// Returns 0 or the platform's error code; Attr as the class library's (faHidden...).
int _FindFirst(const AnsiString& Path, int Attr, TSearchRec& F);
int _FindNext(TSearchRec& F);
void _FindClose(TSearchRec& F);
TDateTime _FileDateToDateTime(int FileDate);

TDateTime _Date();
AnsiString _DateTimeToStr(TDateTime DateTime);
void _DecodeDate(TDateTime Date, Word& Year, Word& Month, Word& Day);
inline void _DecodeTime(TDateTime Time, Word& Hour, Word& Min, Word& Sec, Word& MSec) {
    DecodeTime(Time, Hour, Min, Sec, MSec);
}
// EConvertError for a time outside the day.
TDateTime _EncodeTime(Word Hour, Word Min, Word Sec, Word MSec);
// Numeric date in the settings' order, then optionally h:n[:s[.z]] with AM/PM; EConvertError
// for anything else.
TDateTime _StrToDateTime(const AnsiString& S, const TFormatSettings& Settings);
TDateTime _StrToDateTime(const AnsiString& S);
inline DWORD _GetTimeZoneInformation(TIME_ZONE_INFORMATION* Info) {
    return GetTimeZoneInformation(Info);
}
// The exception's message in an error box (never on a road that runs unattended).
void _ShowException(const Exception& E, void* Addr = nullptr);
template <class T> void _FreeAndNil(T*& Obj) { FreeAndNil(Obj); }

inline LONG_PTR _GetWindowLong(HWND h, int index) { return GetWindowLongPtrA(h, index); }
inline LONG_PTR _SetWindowLong(HWND h, int index, LONG_PTR v) {
    return SetWindowLongPtrA(h, index, v);
}
inline BOOL _GetClassInfo(HINSTANCE inst, const char* name, WNDCLASSA* wc) {
    return GetClassInfoA(inst, name, wc);
}
inline ATOM _RegisterClass(const WNDCLASSA* wc) { return RegisterClassA(wc); }
inline BOOL _UnregisterClass(const char* name, HINSTANCE inst) {
    return UnregisterClassA(name, inst);
}
inline HWND _CreateWindowEx(DWORD exStyle, const char* cls, const char* title, DWORD style, int x,
                            int y, int w, int h, HWND parent, HMENU menu, HINSTANCE inst,
                            void* param) {
    return CreateWindowExA(exStyle, cls, title, style, x, y, w, h, parent, menu, inst, param);
}
inline BOOL _DestroyWindow(HWND h) { return DestroyWindow(h); }
