// MIME encodings of the HTTP client: Base64, quoted-printable, line producers for file
// bodies, dot-stuffing, content types, header folding and RFC 2047 encoded words.
// Strings are 8-bit byte strings; positions count from 1.
#pragma once

#include <cstdint>

#include "base/Classes.h"
#include "base/Streams.h"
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

// ---- character sets --------------------------------------------------------------------------

// A set of byte values; constant sets are built at compile time.
class TSysCharSet {
public:
    constexpr TSysCharSet() = default;
    constexpr TSysCharSet(const char* Chars) {  // NOLINT: implicit, so that "abc" reads as a set
        for (; Chars && *Chars; ++Chars) Include(static_cast<Byte>(*Chars));
    }
    static constexpr TSysCharSet Range(Byte Lo, Byte Hi) {
        TSysCharSet s;
        for (unsigned c = Lo; c <= Hi; ++c) s.Include(static_cast<Byte>(c));
        return s;
    }
    constexpr bool Has(char C) const {
        const Byte b = static_cast<Byte>(C);
        return ((FWords[b >> 6] >> (b & 63)) & 1) != 0;
    }
    constexpr TSysCharSet operator+(const TSysCharSet& o) const {
        TSysCharSet s = *this;
        for (int i = 0; i < 4; ++i) s.FWords[i] |= o.FWords[i];
        return s;
    }

private:
    constexpr void Include(Byte b) { FWords[b >> 6] |= uint64_t(1) << (b & 63); }
    uint64_t FWords[4] = {};
};

// RFC 822 specials: ( ) < > @ , ; : \ " . [ ]
inline constexpr TSysCharSet SpecialsRFC822 = "()<>@,;:\\\".[]";

// ---- quoted-printable ------------------------------------------------------------------------

// Every byte outside 32..126 and every "=" as "=XX"; no line breaking.
AnsiString EncodeQuotedPrintable(const AnsiString& S);
// Throws EConvertError for an escape that is not hexadecimal. An "=" with fewer than two
// characters after it (and no CR) is kept as it stands.
AnsiString DecodeQuotedPrintable(const AnsiString& S);
// Cuts text longer than 76 characters into lines of at most 75, each but the last ending in
// "=" CR LF, never inside an escape.
AnsiString SplitQuotedPrintableString(const AnsiString& S);
// Quoted-printable of S with soft line breaks, no line reaching MaxCol (at least 16).
void StrEncodeQP(const AnsiString& S, int MaxCol, const TSysCharSet& CharsToEncode, AnsiString& Out,
                 bool MultiByteSafe = false, unsigned CodePage = 0);
// Encodes from Pos until the output would reach MaxLen (3 * Length(S) without Fold; at least
// 16); a piece cut short ends in "=". Every call takes at least one character.
void StrEncodeQPEx(const AnsiString& S, int MaxLen, const TSysCharSet& CharsToEncode,
                   AnsiString& Out, bool MultiByteSafe, unsigned CodePage, bool Fold, int& Pos,
                   bool SpaceToUnderscore);

// ---- files and streams -----------------------------------------------------------------------

// A read-buffered file stream: the line producers below read it a few bytes at a time.
TStream* InitFileEncBase64(const AnsiString& FileName, uint32_t Mode);
void EndFileEncBase64(TStream*& Stream);
// Next chunk of Base64 lines (CR LF between lines, none after the last).
void DoFileEncBase64(TStream* Stream, bool& More, AnsiString& Text);
// Next quoted-printable line, ending in a soft break "=".
void DoFileEncQuotedPrintable(TStream* Stream, bool& More, AnsiString& Line);
// Next text line without its line end (CR dropped, at most 1022 characters).
void DoTextFileReadNoEncoding(TStream* Stream, bool& More, AnsiString& Line);
// Next block of at most 304 bytes.
void DoFileLoadNoEncoding(TStream* Stream, bool& More, AnsiString& Data);
// Doubles every "." that starts a line; NotStartOfLine says Text continues a line.
void DotEscape(AnsiString& Text, bool NotStartOfLine = false);

AnsiString FilenameToContentType(const AnsiString& FileName);

// ---- headers ---------------------------------------------------------------------------------

// True for a byte below 9, 11, 12, 14..31 or 127 and above.
bool NeedsEncoding(const AnsiString& S);
bool NeedsEncodingPChar(const char* S);
AnsiString UnFoldHdrLine(const AnsiString& S);
// Next piece of Line from CurPos; CurPos ends past the piece, or at MaxInt after the last.
AnsiString NetWrapTextEx(const AnsiString& Line, const AnsiString& BreakStr,
                         const TSysCharSet& BreakChars, int MaxCol, const TSysCharSet& QuoteChars,
                         int& CurPos, bool MultiByteSafe = false, unsigned CodePage = 0,
                         bool ForceBreak = false);
void FoldHdrLine(TStrings* HdrLines, const AnsiString& HdrLine, unsigned CodePage = 0,
                 bool MultiByteSafe = false);
void FoldString(const AnsiString& Input, const TSysCharSet& BreakChars, int MaxCol, AnsiString& Out,
                bool MultiByteSafe = false, unsigned CodePage = 0);

// RFC 2047 encoded words ("B" or "Q") joined by CR LF TAB. Throws Exception for a charset
// name shorter than 2 characters or another encoding type.
void HdrEncodeInLine(const AnsiString& Input, const TSysCharSet& Specials, char EncType,
                     AnsiString& Out, bool MultiByteSafe, unsigned CodePage, bool DoFold,
                     int MaxCol, const AnsiString& CharSet);
void HdrEncodeInLineEx(const WideString& Input, const TSysCharSet& Specials, char EncType,
                       AnsiString& Out, bool MultiByteSafe, bool DoFold, int MaxCol,
                       unsigned CodePage);
// Encoded words for text of any code page; every word holds at least one character.
void EncodeMbcsInline(unsigned CodePage, const AnsiString& MimeCharset, char EncType,
                      AnsiString& Out, const wchar_t* Text, int Len, bool DoFold, int MaxLen);
void EncodeMbcsInline(unsigned CodePage, const AnsiString& MimeCharset, char EncType,
                      AnsiString& Out, const AnsiString& Text, bool DoFold, int MaxLen);
