// Code pages, conversions, byte order, raw buffers, character stepping and small parsers.
#include "socket/NetUtils.h"

#include "socket/NetWndControl.h"

#include <algorithm>
#include <cstring>

namespace {
// The system's ANSI code page, asked for once; 0 means not asked yet. Two threads that come first
// at the same time both store the same value.
unsigned GAcp = 0;

template <size_t N> bool InList(unsigned cp, const unsigned (&list)[N]) {
    return std::find(std::begin(list), std::end(list), cp) != std::end(list);
}
bool InRange(unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; }

struct TLeadRange {
    unsigned char Lo, Hi;
};
bool InRanges(Byte b, std::initializer_list<TLeadRange> r) {
    for (auto& x : r)
        if (b >= x.Lo && b <= x.Hi) return true;
    return false;
}

// Turns 0, the Windows sign for the system code page, into its real number, which the tables and
// the comparison with CP_UTF8 need.
unsigned EffCp(unsigned cp) { return cp == 0 ? NetGetAcp() : cp; }
}  // namespace

// ---- code pages ------------------------------------------------------------------------------

unsigned NetGetAcp() {
    if (GAcp == 0) GAcp = GetACP();
    return GAcp;
}
void NetGetAcp(unsigned& CodePage) { CodePage = NetGetAcp(); }

// Double-byte pages: a character takes one or two bytes, told by the lead byte. The multi-byte
// list below holds pages with longer or stateful sequences, for which NetIsDBCSLeadByte knows no
// ranges.
bool NetIsDBCSCodePage(unsigned cp) {
    static const unsigned l[] = {932,   936,   949,   950,   1361,  10001, 10002,
                                 10003, 10008, 20261, 20932, 20936, 51949};
    return InList(cp, l) || InRange(cp, 20000, 20005);
}

bool NetIsMBCSCodePage(unsigned cp) {
    static const unsigned l[] = {50220, 50221, 50222, 50225, 50227, 50229, 51932, 52936, 54936};
    return InList(cp, l) || InRange(cp, 57002, 57011);
}

bool NetIsSBCSCodePage(unsigned cp) {
    static const unsigned l[] = {
        37,    437,   500,   708,   720,   737,   775,   850,   852,   855,   857,   858,   869,
        874,   875,   1026,  1147,  1149,  10000, 10010, 10017, 10021, 10029, 10079, 10081, 10082,
        20127, 20269, 20273, 20277, 20278, 20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424,
        20833, 20838, 20866, 20871, 20880, 20905, 20924, 21025, 21027, 21866, 28605, 38598};
    return InList(cp, l) || InRange(cp, 860, 866) || InRange(cp, 1140, 1145) ||
           InRange(cp, 1250, 1258) || InRange(cp, 10004, 10007) || InRange(cp, 20105, 20108) ||
           InRange(cp, 28591, 28599);
}

// The ranges depend on the page: in 932 the byte 0x83 opens a pair, while 0xB1 is a character by
// itself. Code page 0 is not resolved here and falls to the default, so callers pass a real
// number.
bool NetIsDBCSLeadByte(Byte B, unsigned cp) {
    switch (cp) {
    case 932:
    case 10001: return InRanges(B, {{0x81, 0x9F}, {0xE0, 0xFC}});
    case 936:
    case 949:
    case 950: return InRanges(B, {{0x81, 0xFE}});
    case 1361: return InRanges(B, {{0x84, 0xD3}, {0xD8, 0xDE}, {0xE0, 0xF9}});
    case 10002: return InRanges(B, {{0x81, 0xFC}});
    case 10003:
    case 51949: return InRanges(B, {{0xA1, 0xAC}, {0xB0, 0xC8}, {0xCA, 0xFD}});
    case 10008:
    case 20936: return InRanges(B, {{0xA1, 0xA9}, {0xB0, 0xF7}});
    case 20000:
    case 20004: return InRanges(B, {{0xA1, 0xFE}});
    case 20001: return InRanges(B, {{0x81, 0x84}, {0x91, 0xD8}, {0xDF, 0xFC}});
    case 20002: return InRanges(B, {{0x81, 0xAF}, {0xDD, 0xFE}});
    case 20003: return InRanges(B, {{0x81, 0x84}, {0x87, 0x87}, {0x89, 0xE8}, {0xF9, 0xFB}});
    case 20005: return InRanges(B, {{0x8D, 0xF5}, {0xF9, 0xFC}});
    case 20261: return InRanges(B, {{0xC1, 0xCF}});
    case 20932: return InRanges(B, {{0x8E, 0x8E}, {0xA1, 0xFE}});
    default: return false;
    }
}

// The character that stands in for bytes that cannot be converted. Japanese pages use the katakana
// middle dot U+30FB; the UTF-7 and UTF-8 pages use U+FFFD from Windows major version 6 on. The
// structure is zeroed, so a failed version query counts as an older system and gives a question
// mark.
wchar_t NetGetDefaultWindowsUnicodeChar(unsigned cp) {
    static const unsigned dot[] = {932, 10001, 20932, 50220, 50221, 50222, 51932};
    if (InList(cp, dot)) return 0x30FB;
    if (cp == 65000 || cp == 65001) {
        OSVERSIONINFOA vi = {};
        vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        GetVersionExA(&vi);
#pragma GCC diagnostic pop
        if (vi.dwMajorVersion >= 6) return 0xFFFD;
    }
    return L'?';
}

char NetGetDefaultWindowsAnsiChar(unsigned cp) {
    static const unsigned ebcdic[] = {37,    500,   875,   1026,  1140,  1141,  1142,  1143,
                                      1144,  1145,  1147,  1149,  20273, 20277, 20278, 20280,
                                      20284, 20285, 20290, 20297, 20420, 20423, 20424, 20833,
                                      20838, 20871, 20880, 20905, 20924, 21025, 21027};
    // 0x6F is the question mark in EBCDIC. An ASCII '?' (0x3F) would be a control character there.
    return InList(cp, ebcdic) ? '\x6F' : '?';
}

// ---- conversions -----------------------------------------------------------------------------

int NetWcToMb(unsigned CodePage, DWORD Flags, const wchar_t* W, int WLen, char* Mb, int MbLen,
              const char* DefaultChar, BOOL* UsedDefault) {
    return WideCharToMultiByte(CodePage, Flags, W, WLen, Mb, MbLen, DefaultChar, UsedDefault);
}

int NetMbToWc(unsigned CodePage, DWORD Flags, const char* Mb, int MbLen, wchar_t* W, int WLen) {
    return MultiByteToWideChar(CodePage, Flags, Mb, MbLen, W, WLen);
}

// The last parameter has no name and no effect; this overload and the next convert the same way
// for either value.
AnsiString UnicodeToAnsi(const WideString& Str, unsigned ACodePage, bool) {
    return WideToAnsi(Str, ACodePage);
}

AnsiString UnicodeToAnsi(const wchar_t* Str, unsigned ACodePage, bool) {
    if (!Str) return AnsiString();
    return WideToAnsi(WideString(Str), ACodePage);
}

WideString AnsiToUnicode(const AnsiString& Str, unsigned ACodePage) {
    return AnsiToWide(Str, ACodePage);
}

WideString AnsiToUnicode(const char* Str, unsigned ACodePage) {
    if (!Str) return WideString();
    // A length of -1 makes Windows count the terminator too: "ab" gives 3, an empty text 1, a
    // failure 0. Hence the test for at most 1, and the last unit cut off below, since the string
    // keeps its own terminator.
    int n = MultiByteToWideChar(ACodePage, 0, Str, -1, nullptr, 0);
    if (n <= 1) return WideString();
    WideString r(static_cast<size_t>(n), L'\0');
    int m = MultiByteToWideChar(ACodePage, 0, Str, -1, &r[0], n);
    if (m <= 1) return WideString();
    r.resize(static_cast<size_t>(m - 1));
    return r;
}

AnsiString StringToUtf8(const WideString& Str) { return UnicodeToAnsi(Str, CP_UTF8); }
AnsiString StringToUtf8(const AnsiString& Str, unsigned ACodePage) {
    return ConvertCodepage(Str, ACodePage, CP_UTF8);
}
WideString Utf8ToStringW(const AnsiString& Str) { return AnsiToUnicode(Str, CP_UTF8); }
AnsiString Utf8ToStringA(const AnsiString& Str, unsigned ACodePage) {
    return ConvertCodepage(Str, CP_UTF8, ACodePage);
}

// Goes through UTF-16. With equal pages the bytes come back untouched and unchecked, so converting
// UTF-8 to UTF-8 does not repair bad sequences.
AnsiString ConvertCodepage(const AnsiString& Str, unsigned SrcCodePage, unsigned DstCodePage) {
    if (Str.empty() || SrcCodePage == DstCodePage) return Str;
    return WideToAnsi(AnsiToWide(Str, SrcCodePage), DstCodePage);
}

bool IsUsAscii(const AnsiString& Str) {
    for (unsigned char c : Str)
        if (c >= 128) return false;
    return true;
}

bool IsUsAscii(const WideString& Str) {
    for (wchar_t c : Str)
        if (c >= 128) return false;
    return true;
}

// One output byte per UTF-16 unit, so a character outside the basic plane, being a surrogate pair,
// yields FailCh twice.
AnsiString UnicodeToUsAscii(const WideString& Str, char FailCh) {
    AnsiString r;
    r.reserve(Str.size());
    for (wchar_t c : Str) r += c <= 127 ? static_cast<char>(c) : FailCh;
    return r;
}

// FailCh is widened through unsigned char: 0xE9 becomes U+00E9, where a signed char would give
// U+FFE9.
WideString UsAsciiToUnicode(const AnsiString& Str, char FailCh) {
    WideString r;
    r.reserve(Str.size());
    for (unsigned char c : Str)
        r += c <= 127 ? static_cast<wchar_t>(c)
                      : static_cast<wchar_t>(static_cast<unsigned char>(FailCh));
    return r;
}

bool CheckUnicodeToAnsi(const WideString& Str, unsigned ACodePage) {
    // exact: a best-fit look-alike is as much a loss as the default character
    AnsiString out;
    return WideToAnsiExact(Str, out, ACodePage);
}

AnsiString& NetAppendStr(AnsiString& Dest, const AnsiString& Src) {
    Dest += Src;
    return Dest;
}

// ---- byte order ------------------------------------------------------------------------------

Word NetSwap16(Word W) { return static_cast<Word>((W >> 8) | (W << 8)); }
// Each byte is masked to its new place: 0x11223344 becomes 0x44332211.
LongWord NetSwap32(LongWord L) {
    return (L >> 24) | ((L >> 8) & 0xFF00) | ((L << 8) & 0xFF0000) | (L << 24);
}

// Count is in 16-bit units, not bytes. Both bytes of a unit are read before either is written, so
// Src and Dst may be the same buffer, and byte access removes any need for alignment.
void NetSwap16Buf(const void* Src, void* Dst, int Count) {
    auto* s = static_cast<const uint8_t*>(Src);
    auto* d = static_cast<uint8_t*>(Dst);
    for (int i = 0; i < Count; ++i) {
        uint8_t a = s[2 * i], b = s[2 * i + 1];
        d[2 * i] = b;
        d[2 * i + 1] = a;
    }
}

// The copy in t allows Src and Dst to be the same buffer; without it the first half of each unit
// would be overwritten before it is read.
void NetSwap32Buf(const void* Src, void* Dst, int Count) {
    auto* s = static_cast<const uint8_t*>(Src);
    auto* d = static_cast<uint8_t*>(Dst);
    for (int i = 0; i < Count; ++i) {
        uint8_t t[4];
        std::memcpy(t, s + 4 * i, 4);
        for (int k = 0; k < 4; ++k) d[4 * i + k] = t[3 - k];
    }
}

void NetSwap64Buf(const void* Src, void* Dst, int Count) {
    auto* s = static_cast<const uint8_t*>(Src);
    auto* d = static_cast<uint8_t*>(Dst);
    for (int i = 0; i < Count; ++i) {
        uint8_t t[8];
        std::memcpy(t, s + 8 * i, 8);
        for (int k = 0; k < 8; ++k) d[8 * i + k] = t[7 - k];
    }
}

// Pages without a mark give an empty array, so callers can test for empty instead of keeping a
// list of pages.
TBytes NetGetBomBytes(unsigned CodePage) {
    switch (CodePage) {
    case CP_UTF16: return {0xFF, 0xFE};
    case CP_UTF16Be: return {0xFE, 0xFF};
    case CP_UTF32: return {0xFF, 0xFE, 0x00, 0x00};
    case CP_UTF32Be: return {0x00, 0x00, 0xFE, 0xFF};
    case CP_UTF8: return {0xEF, 0xBB, 0xBF};
    default: return {};
    }
}

// Returns 0 when no mark is found, which says nothing about the text itself. The mark is not
// skipped; the caller has to step over it.
unsigned NetGetBufferCodepage(const void* Buf, int ByteCount) {
    if (!Buf) return 0;
    auto* b = static_cast<const uint8_t*>(Buf);
    if (ByteCount > 3) {
        // Tested before UTF-16, whose mark FF FE is the start of this one. In the other order
        // UTF-32 text would be taken for UTF-16.
        if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) return CP_UTF32;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return CP_UTF32Be;
    }
    if (ByteCount > 2 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return CP_UTF8;
    if (ByteCount < 2) return 0;
    if (b[0] == 0xFF && b[1] == 0xFE) return CP_UTF16;
    if (b[0] == 0xFE && b[1] == 0xFF) return CP_UTF16Be;
    return 0;
}

// ---- raw buffers ---------------------------------------------------------------------------

static LongWord ReadU32(const uint8_t* p, bool bigEndian) {
    LongWord v;
    // Copied rather than read through a cast pointer, since the buffer may start at any address.
    std::memcpy(&v, p, 4);
    return bigEndian ? NetSwap32(v) : v;
}

// Counts the UTF-16 units the buffer will need and tells through InvalidEndByteCount how many
// bytes at the end form no whole character. Input that arrives in blocks can carry those bytes
// over to the next block.
int NetGetWideCharCount(const void* Buffer, int BufferSize, unsigned CodePage,
                        int& InvalidEndByteCount) {
    InvalidEndByteCount = 0;
    if (!Buffer || BufferSize <= 0) return 0;
    auto* b = static_cast<const uint8_t*>(Buffer);
    if (CodePage == CP_UTF16 || CodePage == CP_UTF16Be) {
        // Seven bytes make three units with one byte left over.
        InvalidEndByteCount = BufferSize % 2;
        return BufferSize / 2;
    }
    if (CodePage == CP_UTF32 || CodePage == CP_UTF32Be) {
        InvalidEndByteCount = BufferSize % 4;
        int n = 0;
        // Code points from 0x10000 up need a surrogate pair and count as two, in step with what
        // NetGetWideChars writes.
        for (int i = 0; i + 4 <= BufferSize; i += 4)
            n += ReadU32(b + i, CodePage == CP_UTF32Be) >= 0x10000 ? 2 : 1;
        return n;
    }
    const char* s = static_cast<const char*>(Buffer);
    // Strict first: if all bytes are valid, the count is final and nothing is left over.
    int n = MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, s, BufferSize, nullptr, 0);
    if (n != 0) return n;
    DWORD err = GetLastError();
    // Some code pages do not accept the strict flag at all. They are counted leniently, and no
    // bytes are reported as left over.
    if (err == ERROR_INVALID_FLAGS)
        return MultiByteToWideChar(CodePage, 0, s, BufferSize, nullptr, 0);
    if (err != ERROR_NO_UNICODE_TRANSLATION) return 0;
    // Find the incomplete character at the end.
    std::string tmp(s, static_cast<size_t>(BufferSize));
    const char* start = tmp.c_str();
    const char* end = start + BufferSize;
    const char* last = NetStrPrevChar(start, end, CodePage);
    if (CodePage == CP_UTF8) {
        // Steps over the last character if it is complete and more bytes follow it. In C3 A9 80
        // the pair C3 A9 is whole, so the stray 80 alone becomes the tail. In 61 E2 82 the lead E2
        // asks for three bytes and two are there, so both stay in the tail.
        int sz = NetUtf8Size(static_cast<Byte>(*last));
        if (sz > 0 && sz < end - last &&
            (sz == 1 ||
             MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, last, sz, nullptr, 0) > 0))
            last += sz;
    }
    int tail = static_cast<int>(end - last);
    // The tail counts as incomplete only if it cannot be converted by itself. Where the fault lies
    // earlier in the buffer, the tail passes and the count of left-over bytes stays 0.
    if (tail > 0 &&
        MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, last, tail, nullptr, 0) == 0)
        InvalidEndByteCount = tail;
    // Lenient count of the rest: bad bytes in the middle are left to Windows' replacement and are
    // not reported.
    return MultiByteToWideChar(CodePage, 0, s, BufferSize - InvalidEndByteCount, nullptr, 0);
}

// Writes no terminator and returns the units written. In the UTF-16 and UTF-32 branches a short
// Chars cuts the text off; in the others MultiByteToWideChar fails with 0, so size the buffer with
// NetGetWideCharCount first.
int NetGetWideChars(const void* Buffer, int BufferSize, unsigned CodePage, wchar_t* Chars,
                    int CharCount) {
    if (!Buffer || BufferSize <= 0 || !Chars || CharCount <= 0) return 0;
    auto* b = static_cast<const uint8_t*>(Buffer);
    if (CodePage == CP_UTF16 || CodePage == CP_UTF16Be) {
        // Never more than the room left in Chars.
        int units = std::min(BufferSize / 2, CharCount);
        if (CodePage == CP_UTF16)
            std::memcpy(Chars, b, static_cast<size_t>(units) * 2);
        else
            NetSwap16Buf(b, Chars, units);
        return units;
    }
    if (CodePage == CP_UTF32 || CodePage == CP_UTF32Be) {
        int out = 0;
        for (int i = 0; i + 4 <= BufferSize && out < CharCount; i += 4) {
            LongWord cp = ReadU32(b + i, CodePage == CP_UTF32Be);
            if (cp >= 0x10000) {
                if (out + 2 > CharCount) break;  // a pair never goes into a single unit
                // The usual surrogate split. U+1F600 leaves 0xF600: the upper ten bits 0x3D give
                // D83D, the lower ten 0x200 give DE00.
                cp -= 0x10000;
                Chars[out++] = static_cast<wchar_t>(0xD800 + ((cp >> 10) & 0x3FF));
                Chars[out++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
            } else {
                Chars[out++] = static_cast<wchar_t>(cp);
            }
        }
        return out;
    }
    return MultiByteToWideChar(CodePage, 0, static_cast<const char*>(Buffer), BufferSize, Chars,
                               CharCount);
}

// Two passes, count then convert. The incomplete bytes at the end are kept out of the second pass,
// so they leave no replacement character in the text and show in FailedByteCount alone.
WideString NetBufferToUnicode(const void* Buffer, int BufferSize, unsigned CodePage,
                              int& FailedByteCount) {
    FailedByteCount = 0;
    if (!Buffer || BufferSize <= 0) return WideString();
    int n = NetGetWideCharCount(Buffer, BufferSize, CodePage, FailedByteCount);
    if (n <= 0) return WideString();
    WideString r(static_cast<size_t>(n), L'\0');
    int m = NetGetWideChars(Buffer, BufferSize - FailedByteCount, CodePage, &r[0], n);
    r.resize(m > 0 ? static_cast<size_t>(m) : 0);
    return r;
}

WideString NetBufferToUnicode(const void* Buffer, int BufferSize, unsigned CodePage,
                              bool RaiseFailedBytes) {
    int failed = 0;
    WideString r = NetBufferToUnicode(Buffer, BufferSize, CodePage, failed);
    // Only bytes cut off at the end raise the exception. With RaiseFailedBytes false they are
    // dropped silently and the text before them is returned.
    if (RaiseFailedBytes && failed > 0)
        throw ENetStringConvertError(
            Format("Invalid bytes in source buffer. %d bytes untranslated", failed));
    return r;
}

// Returns the bytes of text written without counting the byte order mark, so a stream's growth can
// exceed the result by two or three. Null or empty text writes nothing, not even the mark. Failing
// stream writes are left to WriteBuffer.
int StreamWriteString(TStream* AStream, const wchar_t* Str, int Cnt, bool WriteBOM,
                      unsigned DstCodePage) {
    if (!Str || Cnt < 1) return 0;
    TBytes bom;
    if (WriteBOM &&
        (DstCodePage == CP_UTF16 || DstCodePage == CP_UTF16Be || DstCodePage == CP_UTF8))
        bom = NetGetBomBytes(DstCodePage);
    // Called just before the text is written and after conversion has succeeded, so a failed
    // conversion leaves no lone mark in the stream.
    auto writeBom = [&] {
        if (!bom.empty()) AStream->WriteBuffer(bom.data(), static_cast<int32_t>(bom.size()));
    };
    if (DstCodePage == CP_UTF16) {
        writeBom();
        AStream->WriteBuffer(Str, Cnt * 2);
        return Cnt * 2;
    }
    if (DstCodePage == CP_UTF16Be) {
        std::vector<wchar_t> sw(static_cast<size_t>(Cnt));  // the caller's text stays untouched
        NetSwap16Buf(Str, sw.data(), Cnt);
        writeBom();
        AStream->WriteBuffer(sw.data(), Cnt * 2);
        return Cnt * 2;
    }
    DWORD flags = NoBestFitFlags(DstCodePage);
    int n = WideCharToMultiByte(DstCodePage, flags, Str, Cnt, nullptr, 0, nullptr, nullptr);
    // Not every code page takes the no-best-fit flag. The cleared value is kept for the second
    // call, so that both calls use the same rules and the size n still fits.
    if (n <= 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        n = WideCharToMultiByte(DstCodePage, flags, Str, Cnt, nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) return 0;
    // Results up to 2048 bytes need no heap memory; n was measured above, so the chosen buffer
    // holds the whole result.
    char stackBuf[2048];
    std::vector<char> heap;
    char* p = stackBuf;
    if (n > 2048) {
        heap.resize(static_cast<size_t>(n));
        p = heap.data();
    }
    int m = WideCharToMultiByte(DstCodePage, flags, Str, Cnt, p, n, nullptr, nullptr);
    if (m <= 0) return 0;
    writeBom();
    AStream->WriteBuffer(p, m);
    return m;
}

int StreamWriteString(TStream* AStream, const WideString& Str, bool WriteBOM,
                      unsigned DstCodePage) {
    // Passes the stored length, so null characters inside the text are written too.
    return StreamWriteString(AStream, Str.c_str(), static_cast<int>(Str.size()), WriteBOM,
                             DstCodePage);
}

// ---- stepping ---------------------------------------------------------------------------------

int NetUtf8Size(Byte b) {
    // Length of a sequence judged by its first byte. Trail bytes (80 to BF), C0 and C1 (which
    // could only start overlong forms) and F5 upwards give 0.
    if (b <= 0x7F) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}
bool IsUtf8LeadByte(Byte B) { return B <= 0x7F || (B >= 0xC2 && B <= 0xF4); }
bool IsUtf8TrailByte(Byte B) { return B >= 0x80 && B <= 0xBF; }
// True for both halves of a surrogate pair, the high one (D800 to DBFF) and the low one (DC00 to
// DFFF).
bool IsLeadChar(wchar_t Ch) { return Ch >= 0xD800 && Ch <= 0xDFFF; }

// Returns 0 for pure ASCII, 1 for UTF-8 with at least one multi-byte character and 2 for anything
// else. It walks the bytes with expect as the number of trail bytes still due. A length of 0 gives
// 0 without touching Buf.
int CharsetDetect(const void* Buf, int Len) {
    auto* b = static_cast<const uint8_t*>(Buf);
    int expect = 0;
    bool multi = false;
    bool first = false;
    uint8_t lead = 0;
    for (int i = 0; i < Len; ++i) {
        uint8_t c = b[i];
        if (expect > 0) {
            if (c < 0x80 || c > 0xBF) return 2;
            if (first) {
                // Catches overlong forms, which the second byte reveals: after E0 it must be at
                // least A0, after F0 at least 90. E0 80 80 would be a three-byte spelling of zero
                // and gives 2.
                if (lead == 0xE0 && !(c & 0x20)) return 2;
                if (lead == 0xF0 && !(c & 0x30)) return 2;
                first = false;
            }
            if (--expect == 0) multi = true;
            continue;
        }
        if (c < 0x80) continue;
        if (c >= 0xC0 && c <= 0xDF) {
            // C0 and C1 have these bits clear and could only encode values below 0x80, which
            // belong in one byte.
            if (!(c & 0x1E)) return 2;
            expect = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            expect = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
            expect = 3;
        } else {
            return 2;
        }
        lead = c;
        first = true;
    }
    // Text that ends inside a character is not accepted, so a block cut at an arbitrary byte may
    // give 2 although the whole text is valid.
    if (expect > 0) return 2;
    return multi ? 1 : 0;
}
int CharsetDetect(const AnsiString& Str) {
    return CharsetDetect(Str.data(), static_cast<int>(Str.size()));
}
bool IsUtf8Valid(const void* Buf, int Len) { return CharsetDetect(Buf, Len) != 2; }
bool IsUtf8Valid(const AnsiString& Str) { return CharsetDetect(Str) != 2; }

const char* NetCharNextUtf8(const char* Str) {
    if (!Str || !*Str) return Str;
    const char* p = Str + 1;
    // Skips trail bytes up to a total of four. The terminator is below 0x80 and ends the loop, so
    // a cut-off sequence does not lead past the end of the string.
    for (int i = 1; i < 4; ++i, ++p) {
        Byte b = static_cast<Byte>(*p);
        if (b == 0 || b <= 0x7F || (b >= 0xC2 && b <= 0xF4)) break;
    }
    return p;
}

const char* NetCharPrevUtf8(const char* Start, const char* Current) {
    const char* p = Current;
    // Goes back at most four bytes and not before Start. If no lead byte turns up, the result is
    // the place where the walk stopped, possibly in the middle of a sequence.
    for (int i = 0; i < 4 && p > Start; ++i) {
        --p;
        Byte b = static_cast<Byte>(*p);
        if (b <= 0x7F || (b >= 0xC2 && b <= 0xF4)) break;
    }
    return p;
}

const char* NetStrNextChar(const char* Str, unsigned CodePage) {
    CodePage = EffCp(CodePage);
    if (CodePage == CP_UTF8) return NetCharNextUtf8(Str);
    if (!Str || !*Str) return Str;
    // A lead byte right before the terminator counts as one byte; a step of two would jump over
    // the end of the string.
    if (NetIsDBCSLeadByte(static_cast<Byte>(*Str), CodePage) && Str[1] != 0) return Str + 2;
    return Str + 1;
}

const char* NetStrPrevChar(const char* Start, const char* Current, unsigned CodePage) {
    CodePage = EffCp(CodePage);
    if (CodePage == CP_UTF8) return NetCharPrevUtf8(Start, Current);
    if (Current <= Start) return Current;
    const char* p = Current - 1;
    // Judges by the one byte before the last: if it lies in the lead range, both are taken as a
    // single character. The check against Start keeps the read inside the text.
    if (p - 1 >= Start && NetIsDBCSLeadByte(static_cast<Byte>(p[-1]), CodePage)) --p;
    return p;
}

// Gives 0 for null and at the terminator, so a loop that advances by the result has to test for
// the end itself.
int NetStrCharLength(const char* Str, unsigned CodePage) {
    return static_cast<int>(NetStrNextChar(Str, CodePage) - Str);
}

// Index counts from 1, and the result for the last character is the size plus 1, which a further
// call would reject. For UTF-8 bytes 61 C3 A9, index 1 leads to 2 and index 2 to 4.
int NetNextCharIndex(const AnsiString& S, int Index, unsigned CodePage) {
    if (Index < 1 || Index > static_cast<int>(S.size()))
        throw EAssertionFailed("NetNextCharIndex: index out of range");
    const char* p = S.c_str() + (Index - 1);
    if (CodePage == 0 && !IsDBCSLeadByte(static_cast<BYTE>(*p))) return Index + 1;
    return Index + NetStrCharLength(p, CodePage);
}

// ---- numbers and characters -------------------------------------------------------------------

template <class T, class S> static T ParseDec(const S& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == ' ') ++i;
    // No sign is accepted: " 42x" gives 42, while "-5" and empty text give 0. The sum is built in
    // the unsigned type, where overflow wraps instead of being undefined, so "4294967297" gives 1
    // as an int.
    T r = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
        r = static_cast<T>(static_cast<std::make_unsigned_t<T>>(r) * 10u +
                           static_cast<unsigned>(v[i] - '0'));
    return r;
}

int atoi(const AnsiString& Value) { return ParseDec<int>(Value); }
int atoi(const WideString& Value) { return ParseDec<int>(Value); }
int64_t atoi64(const AnsiString& Value) { return ParseDec<int64_t>(Value); }
int64_t atoi64(const WideString& Value) { return ParseDec<int64_t>(Value); }

DWORD NetCalcTickDiff(DWORD StartTick, DWORD EndTick) { return TickDiff(StartTick, EndTick); }

// For letters the low four bits count from 1, in both cases: 'A' is 0x41, so 1 + 9 gives 10.
// Nothing is checked, so callers test with IsXDigit first; 'G' would give 16.
int XDigit(char Ch) { return Ch >= '0' && Ch <= '9' ? Ch - '0' : (Ch & 15) + 9; }
int XDigit(wchar_t Ch) { return Ch >= L'0' && Ch <= L'9' ? Ch - L'0' : (Ch & 15) + 9; }
// Reads two characters without a check for the terminator: "1F" gives 1 * 16 + 15 = 31.
int XDigit2(const char* P) { return XDigit(P[0]) * 16 + XDigit(P[1]); }
int XDigit2(const wchar_t* P) { return XDigit(P[0]) * 16 + XDigit(P[1]); }
bool IsXDigit(char Ch) {
    return (Ch >= '0' && Ch <= '9') || (Ch >= 'a' && Ch <= 'f') || (Ch >= 'A' && Ch <= 'F');
}
// The range test comes before the narrowing; otherwise U+0141 would shrink to 0x41 and pass as
// 'A'.
bool IsXDigit(wchar_t Ch) { return Ch < 128 && IsXDigit(static_cast<char>(Ch)); }

template <class C> static int HtoiN(const C* Value, int Len) {
    int i = 0, r = 0;
    while (i < Len && Value[i] == ' ') ++i;
    // Stops at Len or at the first character that is no hex digit, the terminator included, so
    // htoi2 on "7" gives 7. Up to seven digits fit an int whatever their value.
    for (; i < Len && IsXDigit(Value[i]); ++i) r = r * 16 + XDigit(Value[i]);
    return r;
}
int htoin(const char* Value, int Len) { return HtoiN(Value, Len); }
int htoin(const wchar_t* Value, int Len) { return HtoiN(Value, Len); }
int htoi2(const char* Value) { return htoin(Value, 2); }
int htoi2(const wchar_t* Value) { return htoin(Value, 2); }

// Two upper-case digits per byte, high half first, so 0x0A gives "0A" and the result is twice Size
// long.
AnsiString NetBufferToHex(const void* Buf, int Size) {
    static const char digits[] = "0123456789ABCDEF";
    AnsiString r;
    if (Size <= 0) return r;
    auto* b = static_cast<const uint8_t*>(Buf);
    r.reserve(static_cast<size_t>(Size) * 2);
    for (int i = 0; i < Size; ++i) {
        r += digits[b[i] >> 4];
        r += digits[b[i] & 15];
    }
    return r;
}

AnsiString NetBufferToHex(const void* Buf, int Size, char Separator) {
    AnsiString hex = NetBufferToHex(Buf, Size), r;
    for (int i = 0; i < Size; ++i) {
        // The separator goes between bytes, not after the last: 01 AB with ':' gives "01:AB".
        if (i) r += Separator;
        r += hex.substr(static_cast<size_t>(i) * 2, 2);
    }
    return r;
}

bool IsCharInSysCharSet(char Ch, const char* Set) {
    // strchr also finds the terminator of Set, so without the first test a zero character would
    // count as a member.
    return Ch != 0 && std::strchr(Set, Ch) != nullptr;
}
bool IsCharInSysCharSet(wchar_t Ch, const char* Set) {
    // Larger units are refused before narrowing, which would otherwise match them by their low
    // byte.
    return Ch < 256 && IsCharInSysCharSet(static_cast<char>(Ch), Set);
}
bool IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }
bool IsDigit(wchar_t Ch) { return Ch >= L'0' && Ch <= L'9'; }
bool IsSpace(char Ch) { return Ch == ' ' || Ch == '\t'; }
bool IsSpace(wchar_t Ch) { return Ch == L' ' || Ch == L'\t'; }
bool IsCRLF(char Ch) { return Ch == '\r' || Ch == '\n'; }
bool IsCRLF(wchar_t Ch) { return Ch == L'\r' || Ch == L'\n'; }
bool IsSpaceOrCRLF(char Ch) { return IsSpace(Ch) || IsCRLF(Ch); }
bool IsSpaceOrCRLF(wchar_t Ch) { return IsSpace(Ch) || IsCRLF(Ch); }
// Returns the first character that is no blank, tab, CR or LF, or the terminator if there is none.
// Null comes back as null.
const char* stpblk(const char* P) {
    while (P && *P && IsSpaceOrCRLF(*P)) ++P;
    return P;
}
const wchar_t* stpblk(const wchar_t* P) {
    while (P && *P && IsSpaceOrCRLF(*P)) ++P;
    return P;
}

// ---- TNetIntegerList ---------------------------------------------------------------------------

void TNetIntegerList::Check(int Index) const {
    // Guards the indexed methods below: a negative index or one equal to the count raises
    // EListError before the vector is touched.
    if (Index < 0 || Index >= Count()) throw EListError(Format(SysConst::SListIndexError, Index));
}
int TNetIntegerList::Add(int Item) {
    FList.push_back(Item);
    return Count() - 1;
}
void TNetIntegerList::Assign(const TNetIntegerList* Source) {
    // Emptied before the source is looked at, so a null Source means an empty list.
    Clear();
    if (Source)
        for (int v : Source->FList) Add(v);
}
void TNetIntegerList::Clear() { FList.clear(); }
void TNetIntegerList::Delete(int Index) {
    Check(Index);
    FList.erase(FList.begin() + Index);
}
int TNetIntegerList::Items(int Index) const {
    Check(Index);
    return FList[static_cast<size_t>(Index)];
}
void TNetIntegerList::SetItems(int Index, int Value) {
    Check(Index);
    FList[static_cast<size_t>(Index)] = Value;
}
// Searches from the front: with duplicates the lowest index is returned, and -1 when the value is
// not in the list.
int TNetIntegerList::IndexOf(int Item) const {
    auto it = std::find(FList.begin(), FList.end(), Item);
    return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}
