// Conversions of entry names and comments between code-page text, UTF-16 and UTF-8, with
// safety tests and visible escapes ("#$XXXX") for what a code page cannot hold.
// Code pages: 65001 UTF-8, 0 ANSI, 1 OEM.
#pragma once

#include "base/SysUtils.h"

WideString PUTF8ToWideStr(const char* text, int length);
AnsiString PUTF8ToStr(const char* text, int length);
AnsiString UTF8ToStr(const AnsiString& s);
WideString UTF8ToWide(const AnsiString& s, int length = -1);
AnsiString StrToUTF8(const AnsiString& s);
AnsiString AsUTF8Str(const AnsiString& s);
WideString StrToWideEx(const AnsiString& s, unsigned codePage, int length);
AnsiString StrToUTFEx(const AnsiString& s, unsigned codePage, int length);
AnsiString WideToUTF8(const WideString& w, int length = -1);
AnsiString PWideToUTF8(const wchar_t* text, int length);
int ValidUTF8(const AnsiString& s, int length);
int ValidUTF8(const char* text, int length);
bool WideIsSafe(const WideString& w, bool oem);
AnsiString WideToSafe(const WideString& w, bool oem);
AnsiString UTF8ToSafe(const AnsiString& s, bool oem);
AnsiString PUTF8ToSafe(const char* text, int length);
bool UTF8IsSafe(const AnsiString& s, bool oem);
bool AnsiIsSafe(const AnsiString& s, bool oem);
