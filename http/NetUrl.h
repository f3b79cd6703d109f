// URL splitting and percent-encoding of query text. Strings are 8-bit byte strings and
// positions count from 1, as in the class layer's Pos/Copy.
#pragma once

#include "base/SysUtils.h"

// Position of the Count-th occurrence of S in T: from the front for Count > 0 (a result
// above Length(T) means "not found"), from the back for Count < 0 (0 = not found), 0 for 0.
int Posn(const AnsiString& S, const AnsiString& T, int Count);

// Splits URL into its parts. Path is in-out: on entry it is the current document's path,
// the base of "./" and "../" references. No default port is filled in. Never fails.
void ParseURL(const AnsiString& URL, AnsiString& Proto, AnsiString& User, AnsiString& Pass,
              AnsiString& Host, AnsiString& Port, AnsiString& Path);

// Percent-encodes every byte but ASCII letters and digits (upper-case hex). Code page 65001
// converts the text from the system ANSI code page to UTF-8 first.
AnsiString UrlEncodeToA(const AnsiString& S, unsigned DstCodePage = CP_ACP);
AnsiString UrlEncode(const AnsiString& S, unsigned DstCodePage = CP_ACP);

// Decodes "%XX" and "+" up to the first "&". Code page 65001 (or DetectUtf8 with text that
// is ASCII or valid UTF-8) converts the result from UTF-8 to the system ANSI code page.
AnsiString UrlDecode(const AnsiString& S, unsigned SrcCodePage = CP_ACP, bool DetectUtf8 = true);
