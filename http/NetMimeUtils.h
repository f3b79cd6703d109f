// MIME encodings of the HTTP client: Base64, quoted-printable, line producers for file
// bodies, dot-stuffing, content types, header folding and RFC 2047 encoded words.
// Strings are 8-bit byte strings; positions count from 1.
#pragma once

#include "base/SysUtils.h"

// ---- Base64 (RFC 2045 alphabet, "=" padded, no line breaks) --------------------------------

AnsiString Base64Encode(const char* Input, int Len);
AnsiString Base64Encode(const AnsiString& Input);

// CR and LF anywhere are skipped. Characters outside the alphabet are not rejected: their
// value is taken modulo 64. A short last group yields the whole bytes it holds.
AnsiString Base64Decode(const AnsiString& Input);

// Encodes the next piece of Input from the 1-based Pos, about MaxCol characters long, and
// moves Pos past the bytes taken. With MultiByteSafe, pieces end on whole characters of
// CodePage and every piece takes at least one character.
void Base64EncodeEx(const AnsiString& Input, int MaxCol, int& Pos, AnsiString& Out,
                    bool MultiByteSafe = false, unsigned CodePage = 0);

// Length of the Base64 text of Size bytes with CR LF after every 76 characters and after
// the last line; 0 for Size <= 0.
Int64 CalcBase64AttachmentGrow(Int64 Size);
