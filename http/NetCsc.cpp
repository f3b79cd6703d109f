#include "http/NetCsc.h"

#include "http/NetMLang.h"

#include <cstring>

namespace {

constexpr DWORD kFailToWc = MB_ERR_INVALID_CHARS;              // 8
constexpr DWORD kFailFromWc = WC_ERR_INVALID_CHARS;            // 0x80
constexpr DWORD kErrParam = ERROR_INVALID_PARAMETER;           // 87
constexpr DWORD kErrSmall = ERROR_INSUFFICIENT_BUFFER;         // 122
constexpr DWORD kErrNoMapping = ERROR_NO_UNICODE_TRANSLATION;  // 1113

int Fail(DWORD err) {
    SetLastError(err);
    return 0;
}

bool IsHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool InRange(Byte b, Byte lo, Byte hi) { return b >= lo && b <= hi; }

Word Load16(const Byte* p, bool swap) {
    Word w = static_cast<Word>(p[0] | (p[1] << 8));
    return swap ? NetSwap16(w) : w;
}
LongWord Load32(const Byte* p, bool swap) {
    LongWord v = static_cast<LongWord>(p[0]) | (static_cast<LongWord>(p[1]) << 8) |
                 (static_cast<LongWord>(p[2]) << 16) | (static_cast<LongWord>(p[3]) << 24);
    return swap ? NetSwap32(v) : v;
}
void Store16(Byte* p, Word w, bool swap) {
    if (swap) w = NetSwap16(w);
    p[0] = static_cast<Byte>(w);
    p[1] = static_cast<Byte>(w >> 8);
}
void Store32(Byte* p, LongWord v, bool swap) {
    if (swap) v = NetSwap32(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (8 * i));
}

// Output of the UTF conversions: counts when there is no destination, else checks room.
class TOut {
public:
    TOut(void* dst, int size) : FDst(static_cast<Byte*>(dst)), FSize(dst ? size : 0) {}
    bool Room(int n) { return FSize == 0 || FLen + n <= FSize; }
    Byte* Next(int n) {
        Byte* p = FSize == 0 ? nullptr : FDst + FLen;
        FLen += n;
        return p;
    }
    int Len() const { return FLen; }

private:
    Byte* FDst;
    int FSize;
    int FLen = 0;
};

bool IsBase64Char(Byte c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool IsUtf7Direct(Byte c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
           (c > 32 && c < 127 && c != '+' && c != '\\' && c != '~');
}

// Code pages whose text switches between character sets by escape sequences, so that a
// byte's meaning depends on what came before it.
bool IsEscapeCodePage(unsigned cp) {
    return cp == 50220 || cp == 50221 || cp == 50222 || cp == 50225 || cp == 50227 || cp == 50229 ||
           cp == 52936;
}

constexpr Byte kEsc = 0x1B, kSO = 0x0E, kSI = 0x0F;

bool PlatformAccepts(unsigned cp) {
    CPINFO info;
    return IsValidCodePage(cp) && GetCPInfo(cp, &info);
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

TNetCsc::TNetCsc(unsigned CodePage) { TNetCsc::SetCodePage(CodePage); }

void TNetCsc::SetCodePage(unsigned Value) {
    // Init checks the code page before it changes anything, so a refused one leaves the
    // converter on its previous code page.
    const unsigned previous = FCodePage;
    FCodePage = Value == 0 ? NetGetAcp() : Value;
    try {
        Init();
    } catch (...) {
        FCodePage = previous;
        throw;
    }
}

void TNetCsc::Init() {
    const unsigned cp = FCodePage;
    TConvFunc toWc = nullptr, fromWc = nullptr;
    TSizeFunc sizer = nullptr;
    TNetCharsetType type = ictMbcs;
    int minCp = 1;
    CPINFO info;
    int maxCharSize = GetCPInfo(cp, &info) ? static_cast<int>(info.MaxCharSize) : 0;
    std::bitset<256> leadBytes;
    for (int b = 0; b < 256; ++b)
        if (NetIsDBCSLeadByte(static_cast<Byte>(b), cp)) leadBytes.set(static_cast<size_t>(b));
    if (cp == CP_UTF16 || cp == CP_UTF16Be) {
        toWc = &TNetCsc::Utf16ToWc;
        fromWc = &TNetCsc::Utf16FromWc;
        sizer = &TNetCsc::SizeUtf16;
        minCp = 2;
        type = ictUnicode;
    } else if (cp == CP_UTF32 || cp == CP_UTF32Be) {
        toWc = &TNetCsc::Utf32ToWc;
        fromWc = &TNetCsc::Utf32FromWc;
        sizer = &TNetCsc::SizeUtf32;
        minCp = 4;
        type = ictUnicode;
    } else {
        if (NetIsSBCSCodePage(cp)) {
            sizer = &TNetCsc::SizeSbcs;
            type = ictSbcs;
        } else if (leadBytes.any()) {
            sizer = &TNetCsc::SizeDbcs;
            type = ictDbcs;
        } else if (cp == CP_UTF7 || cp == CP_UTF8) {
            sizer = cp == CP_UTF7 ? &TNetCsc::SizeUtf7 : &TNetCsc::SizeUtf8;
            type = ictMbcsUnicode;
        } else {
            type = ictMbcs;
            if (Load_MLang() && IsConvertINetStringAvailable(cp, CP_UTF16) == S_OK &&
                IsConvertINetStringAvailable(CP_UTF16, cp) == S_OK) {
                toWc = &TNetCsc::LibToWc;
                fromWc = &TNetCsc::LibFromWc;
                sizer = &TNetCsc::SizeLibProbe;
            } else {
                sizer = &TNetCsc::SizeProbe;
            }
            if (cp == 54936) sizer = &TNetCsc::SizeGb18030;
            if (cp == 51932) sizer = &TNetCsc::SizeEucJp;
            if (IsEscapeCodePage(cp)) sizer = &TNetCsc::SizeEscaped;
            // ISO-2022 texts carry escape sequences in front of a character.
            if (maxCharSize < 8) maxCharSize = 8;
        }
        if (!toWc) {
            if (!PlatformAccepts(cp))
                throw ENetStringConvertError(
                    Format("Codepage \"%d\" not supported.", static_cast<int>(cp)));
            toWc = &TNetCsc::PlatformToWc;
            fromWc = &TNetCsc::PlatformFromWc;
        }
    }
    ClearAllShiftStates();
    FToWcFunc = toWc;
    FFromWcFunc = fromWc;
    FGetNextCodePointSizeFunc = sizer;
    FCharSetType = type;
    FMinCpSize = minCp;
    FMaxCharSize = maxCharSize;
    FLeadBytes = leadBytes;
    FDefaultUnicodeChar = NetGetDefaultWindowsUnicodeChar(cp);
    FDefaultAnsiChar = NetGetDefaultWindowsAnsiChar(cp);
}

// ---- conversions -----------------------------------------------------------------------------

int TNetCsc::ToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    if (!FToWcFunc) return Fail(kErrParam);
    if (!IsEscapeCodePage(FCodePage)) return (this->*FToWcFunc)(Flags, Src, SrcSize, Dst, DstSize);
    // The escapes read so far decide what these bytes are: the text is read after the
    // escapes that set up the same state. Those yield no character of their own. The
    // library's mode would be a second state of its own, so it starts afresh each time.
    FToWcShiftState = 0;
    if (EscStateIsInitial() || !Src || SrcSize < 0)
        return (this->*FToWcFunc)(Flags, Src, SrcSize, Dst, DstSize);
    AnsiString text = EscContext();
    text.append(static_cast<const char*>(Src), static_cast<size_t>(SrcSize));
    const int n =
        (this->*FToWcFunc)(Flags, text.data(), static_cast<int>(text.size()), Dst, DstSize);
    FToWcShiftState = 0;
    return n;
}

int TNetCsc::FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    if (!FFromWcFunc) return Fail(kErrParam);
    return (this->*FFromWcFunc)(Flags, Src, SrcSize, Dst, DstSize);
}

int TNetCsc::PlatformToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return MultiByteToWideChar(FCodePage, Flags, static_cast<const char*>(Src), SrcSize,
                               static_cast<wchar_t*>(Dst), DstSize / 2) *
           2;
}

int TNetCsc::PlatformFromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    // never a best-fit look-alike: what the code page lacks becomes its default character
    const DWORD noBestFit = NoBestFitFlags(FCodePage);
    int n = WideCharToMultiByte(FCodePage, Flags | noBestFit, static_cast<const wchar_t*>(Src),
                                SrcSize / 2, static_cast<char*>(Dst), DstSize, nullptr, nullptr);
    if (n == 0 && noBestFit && !(Flags & noBestFit) && GetLastError() == ERROR_INVALID_FLAGS)
        n = WideCharToMultiByte(FCodePage, Flags, static_cast<const wchar_t*>(Src), SrcSize / 2,
                                static_cast<char*>(Dst), DstSize, nullptr, nullptr);
    return n;
}

int TNetCsc::LibToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    INT srcCount = SrcSize, dstCount = DstSize / 2;
    HRESULT hr = ConvertINetMultiByteToUnicode(
        &FToWcShiftState, FCodePage, static_cast<LPCSTR>(Src), &srcCount,
        DstSize ? static_cast<LPWSTR>(Dst) : nullptr, &dstCount);
    if (hr != S_OK) return Fail(kErrParam);
    if (dstCount > 0 && SrcSize >= 0 && srcCount < SrcSize && (Flags & kFailToWc))
        return Fail(kErrNoMapping);
    SetLastError(0);
    return dstCount * 2;
}

int TNetCsc::LibFromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    INT srcCount = SrcSize < 0 ? -1 : SrcSize / 2, dstCount = DstSize;
    HRESULT hr = ConvertINetUnicodeToMultiByte(
        &FFromWcShiftState, FCodePage, static_cast<LPCWSTR>(Src), &srcCount,
        DstSize ? static_cast<LPSTR>(Dst) : nullptr, &dstCount);
    if (hr != S_OK) return Fail(kErrParam);
    if (dstCount > 0 && SrcSize >= 0 && srcCount < SrcSize / 2 && (Flags & kFailFromWc))
        return Fail(kErrNoMapping);
    SetLastError(0);
    return dstCount;
}

// UTF-16 in either byte order to the other side: for 1201 every unit is swapped, in both
// directions. Surrogates are checked on the unit's value, so the byte order is that of the
// side being read (the code page's to UTF-16, native from it), and a replacement is
// written in the order of the side being written.
int TNetCsc::Utf16Copy(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize,
                       bool FromCodePage) {
    const bool swap = FCodePage == CP_UTF16Be;
    const bool swapIn = swap && FromCodePage;
    const bool swapOut = swap && !FromCodePage;
    const Byte* s = static_cast<const Byte*>(Src);
    const int units = SrcSize / 2;
    if (SrcSize % 2) return Fail(kErrNoMapping);
    TOut out(Dst, DstSize);
    for (int i = 0; i < units; ++i) {
        unsigned u = Load16(s + 2 * i, swapIn);
        int n = 1;
        bool bad = false;
        if (IsHigh(u)) {
            if (i + 1 >= units) return Fail(kErrNoMapping);
            if (IsLow(Load16(s + 2 * i + 2, swapIn)))
                n = 2;
            else
                bad = true;
        } else if (IsLow(u)) {
            bad = true;
        }
        if (bad && (Flags & (kFailFromWc | kFailToWc))) return Fail(kErrNoMapping);
        if (!out.Room(2 * n)) return Fail(kErrSmall);
        Byte* d = out.Next(2 * n);
        if (d) {
            if (bad) {
                Store16(d, static_cast<Word>(FDefaultUnicodeChar), swapOut);
            } else {
                std::memcpy(d, s + 2 * i, static_cast<size_t>(2 * n));
                if (swap) NetSwap16Buf(d, d, n);
            }
        }
        i += n - 1;
    }
    SetLastError(0);
    return out.Len();
}

int TNetCsc::Utf16ToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return Utf16Copy(Flags, Src, SrcSize, Dst, DstSize, true);
}

int TNetCsc::Utf16FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return Utf16Copy(Flags, Src, SrcSize, Dst, DstSize, false);
}

int TNetCsc::Utf32ToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    const bool swap = FCodePage == CP_UTF32Be;
    const Byte* s = static_cast<const Byte*>(Src);
    if (SrcSize % 4) return Fail(kErrNoMapping);
    TOut out(Dst, DstSize);
    for (int i = 0; i < SrcSize; i += 4) {
        LongWord v = Load32(s + i, swap);
        if ((v >= 0xD800 && v <= 0xDFFF) || v >= 0x110000) {
            if (Flags & kFailToWc) return Fail(kErrNoMapping);
            v = FDefaultUnicodeChar;
        }
        int n = v >= 0x10000 ? 2 : 1;
        if (!out.Room(2 * n)) return Fail(kErrSmall);
        Byte* d = out.Next(2 * n);
        if (!d) continue;
        if (n == 1) {
            Store16(d, static_cast<Word>(v), false);
        } else {
            v -= 0x10000;
            Store16(d, static_cast<Word>(0xD800 + (v >> 10)), false);
            Store16(d + 2, static_cast<Word>(0xDC00 + (v & 0x3FF)), false);
        }
    }
    SetLastError(0);
    return out.Len();
}

int TNetCsc::Utf32FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    const bool swap = FCodePage == CP_UTF32Be;
    const Byte* s = static_cast<const Byte*>(Src);
    const int units = SrcSize / 2;
    TOut out(Dst, DstSize);
    for (int i = 0; i < units; ++i) {
        LongWord u = Load16(s + 2 * i, false);
        if (IsHigh(u) && i + 1 < units && IsLow(Load16(s + 2 * i + 2, false))) {
            u = 0x10000 + ((u - 0xD800) << 10) + (Load16(s + 2 * i + 2, false) - 0xDC00);
            ++i;
        } else if (IsHigh(u) || IsLow(u)) {
            if (Flags & kFailFromWc) return Fail(kErrNoMapping);
            u = FDefaultUnicodeChar;
        }
        if (!out.Room(4)) return Fail(kErrSmall);
        if (Byte* d = out.Next(4)) Store32(d, u, swap);
    }
    SetLastError(0);
    return out.Len();
}

// ---- sizers ----------------------------------------------------------------------------------

int TNetCsc::SizeSbcs(const Byte*, int) { return 1; }

int TNetCsc::SizeDbcs(const Byte* b, int n) {
    if (!FLeadBytes.test(b[0])) return 1;
    return n >= 2 ? 2 : cpsIncomplete;
}

int TNetCsc::SizeUtf8(const Byte* b, int n) {
    const Byte c = b[0];
    if (c < 0x80) return 1;
    int len = InRange(c, 0xC2, 0xDF)   ? 2
              : InRange(c, 0xE0, 0xEF) ? 3
              : InRange(c, 0xF0, 0xF4) ? 4
                                       : 0;
    if (len == 0) return cpsInvalid - 1;
    // Strict: no overlong forms, no surrogates, nothing above U+10FFFF; the bytes present
    // are checked before an incomplete tail is reported.
    Byte lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (int i = 1; i < len && i < n; ++i) {
        if (!InRange(b[i], i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) return cpsInvalid - 1;
    }
    return len > n ? cpsIncomplete : len;
}

// The shift state: 0 direct, 1 after "+", 2 inside a base64 run.
int TNetCsc::SizeUtf7(const Byte* b, int n) {
    DWORD& st = FToWcShiftState;
    int i = 0;
    if (st == 0) {
        if (IsUtf7Direct(b[0])) return 1;
        if (b[0] != '+') return cpsInvalid - 1;
        // "+" and the byte that cannot follow it are skipped together; what comes next is
        // read as direct text again, not as the run that never started.
        if (n > 1 && !IsBase64Char(b[1]) && b[1] != '-') return cpsInvalid - 2;
        st = 2;
        if (n == 1) return cpsIncomplete;
        i = 1;
    } else if (st == 1) {
        if (!IsBase64Char(b[0]) && b[0] != '-') return cpsInvalid - 1;
        st = 2;
    }
    while (i < n && IsBase64Char(b[i])) ++i;
    if (i >= n) return cpsIncomplete;
    st = 0;
    if (IsUtf7Direct(b[i])) return i + 1;
    return cpsInvalid - i;
}

int TNetCsc::SizeUtf16(const Byte* b, int n) {
    if (n < 2) return cpsIncomplete;
    const bool swap = FCodePage == CP_UTF16Be;
    unsigned u = Load16(b, swap);
    if (!IsHigh(u) && !IsLow(u)) return 2;
    if (IsLow(u)) return cpsInvalid - 2;
    if (n < 4) return cpsIncomplete;
    // A high half without its low half is invalid alone: the unit after it is read afresh
    // (it may be a character, or a high half that the next buffer completes).
    return IsLow(Load16(b + 2, swap)) ? 4 : cpsInvalid - 2;
}

int TNetCsc::SizeUtf32(const Byte* b, int n) {
    if (n < 4) return cpsIncomplete;
    LongWord v = Load32(b, FCodePage == CP_UTF32Be);
    return (v >= 0xD800 && v <= 0xDFFF) || v >= 0x110000 ? cpsInvalid - 4 : 4;
}

int TNetCsc::SizeGb18030(const Byte* b, int n) {
    if (b[0] < 0x80) return 1;
    if (!InRange(b[0], 0x81, 0xFE)) return cpsInvalid - 1;
    if (n < 2) return cpsIncomplete;
    if (InRange(b[1], 0x40, 0xFE) && b[1] != 0x7F) return 2;
    if (!InRange(b[1], 0x30, 0x39)) return cpsInvalid - 1;
    if (n < 3) return cpsIncomplete;
    if (!InRange(b[2], 0x81, 0xFE)) return cpsInvalid - 1;
    if (n < 4) return cpsIncomplete;
    return InRange(b[3], 0x30, 0x39) ? 4 : cpsInvalid - 1;
}

int TNetCsc::SizeEucJp(const Byte* b, int n) {
    if (b[0] < 0x80) return 1;
    int len = b[0] == 0x8E ? 2 : b[0] == 0x8F ? 3 : InRange(b[0], 0xA1, 0xFE) ? 2 : 0;
    if (len == 0) return cpsInvalid - 1;
    for (int i = 1; i < len && i < n; ++i) {
        Byte hi = b[0] == 0x8E ? 0xDF : 0xFE;
        if (!InRange(b[i], 0xA1, hi)) return cpsInvalid - 1;
    }
    return len > n ? cpsIncomplete : len;
}

// What the first unit of a probe that produced output says about len bytes.
int TNetCsc::ProbeResult(const Byte* b, int len, wchar_t first) {
    if (first != FDefaultUnicodeChar) return len;
    if (len == 1) return b[0] == static_cast<Byte>(FDefaultUnicodeChar) ? 1 : cpsInvalid - 1;
    if (first == 0x30FB && b[len - 2] == 0x81 && b[len - 1] == 0x45) return len;
    return cpsInvalid - len;
}

// Tries ever longer prefixes, but never more than the code page's longest sequence: past
// that the bytes are invalid, not incomplete.
int TNetCsc::SizeProbe(const Byte* b, int n) {
    const int limit = n < FMaxCharSize ? n : FMaxCharSize;
    wchar_t w[4];
    for (int len = 1; len <= limit; ++len) {
        if (MultiByteToWideChar(FCodePage, 0, reinterpret_cast<const char*>(b), len, w, 4) > 0)
            return ProbeResult(b, len, w[0]);
    }
    return n >= FMaxCharSize ? cpsInvalid - 1 : cpsIncomplete;
}

int TNetCsc::SizeLibProbe(const Byte* b, int n) {
    if (n < 0) n = static_cast<int>(std::strlen(reinterpret_cast<const char*>(b))) + 1;
    const int limit = n < FMaxCharSize ? n : FMaxCharSize;
    wchar_t w[4];
    for (int len = 1; len <= limit; ++len) {
        DWORD mode = FToWcShiftState;
        INT srcCount = len, dstCount = 4;
        // A prefix the library refuses (a partial escape, say) may still start a code
        // point: only running out of bytes makes it incomplete.
        if (ConvertINetMultiByteToUnicode(&mode, FCodePage, reinterpret_cast<LPCSTR>(b), &srcCount,
                                          w, &dstCount) != S_OK)
            continue;
        if (dstCount > 0) return ProbeResult(b, len, w[0]);
    }
    return n >= FMaxCharSize ? cpsInvalid - 1 : cpsIncomplete;
}

// ---- escape-based code pages --------------------------------------------------------------

void TNetCsc::ResetEscState() {
    for (TEscSet& g : FEscSet) g = TEscSet();
    FEscSet[0].Designation = "\x1b(B";
    FEscShifted = false;
}

bool TNetCsc::ReadsWithState() const { return IsEscapeCodePage(FCodePage) || FCodePage == CP_UTF7; }

bool TNetCsc::EscStateIsInitial() const {
    return !FEscShifted && FEscSet[0].Width == 1 && FEscSet[0].Designation == "\x1b(B" &&
           FEscSet[1].Designation.empty() && FEscSet[2].Designation.empty() &&
           FEscSet[3].Designation.empty();
}

// G0's designation, those of G2 and G3 for a single shift, then G1's with SO when the
// shift is in force (a SO without a set designated to G1 shifts nothing).
AnsiString TNetCsc::EscContext() const {
    if (FCodePage == 52936) return FEscShifted ? "~{" : "";
    AnsiString ctx = FEscSet[0].Designation + FEscSet[2].Designation + FEscSet[3].Designation;
    if (FEscShifted && !FEscSet[1].Designation.empty())
        ctx += FEscSet[1].Designation + static_cast<char>(kSO);
    return ctx;
}

TNetCsc::TToWcState TNetCsc::SaveToWcState() const {
    TToWcState st;
    st.Shift = FToWcShiftState;
    for (int i = 0; i < 4; ++i) st.Sets[i] = FEscSet[i];
    st.Shifted = FEscShifted;
    return st;
}

void TNetCsc::RestoreToWcState(const TToWcState& State) {
    FToWcShiftState = State.Shift;
    for (int i = 0; i < 4; ++i) FEscSet[i] = State.Sets[i];
    FEscShifted = State.Shifted;
}

// Whether the character of len bytes at b, read with the escapes of Context in force,
// converts to a real character. A partial escape makes some converters fail outright, so
// the character is converted after complete escapes only.
int TNetCsc::EscapedChar(const AnsiString& Context, const Byte* b, int len) {
    AnsiString probe = Context;
    probe.append(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
    wchar_t w[8];
    int got = -1;
    if (FToWcFunc == &TNetCsc::LibToWc) {
        DWORD mode = 0;
        INT srcCount = static_cast<INT>(probe.size()), dstCount = 8;
        if (ConvertINetMultiByteToUnicode(&mode, FCodePage, probe.data(), &srcCount, w,
                                          &dstCount) == S_OK)
            got = dstCount;
    } else {
        SetLastError(0);
        got = MultiByteToWideChar(FCodePage, 0, probe.data(), static_cast<int>(probe.size()), w, 8);
        if (got == 0 && GetLastError() != 0) got = -1;
    }
    // A converter that cannot read the code page at all leaves the structure to decide.
    if (got < 0) return len;
    if (got == 0) return cpsInvalid - len;
    const wchar_t first = w[0];
    if (first != FDefaultUnicodeChar) return len;
    // The default character stands for itself, or for the JIS middle dot (row 1, cell 6).
    if (len == 1 && b[0] == static_cast<Byte>(first)) return len;
    if (len == 2 && first == 0x30FB && b[0] == 0x21 && b[1] == 0x26) return len;
    return cpsInvalid - len;
}

bool TNetCsc::IsShiftOnly(const void* Buf, int Size) const {
    const Byte* b = static_cast<const Byte*>(Buf);
    if (!b || Size < 1 || !IsEscapeCodePage(FCodePage)) return false;
    if (FCodePage == 52936) return Size == 2 && b[0] == '~' && b[1] != '~';
    if (b[0] == kSO || b[0] == kSI) return Size == 1;
    return b[0] == kEsc && Size >= 2 && b[1] != 'N' && b[1] != 'O';
}

// ISO-2022 (ECMA-35): an escape is ESC, intermediate bytes 20-2F and a final byte 30-7E.
// Each escape and each SO or SI is a code point of its own that yields no character but
// sets the state in which the following bytes are read; ESC N and ESC O (single shifts)
// belong to the one character they introduce.
int TNetCsc::SizeEscaped(const Byte* b, int n) {
    if (FCodePage == 52936) return SizeHz(b, n);
    const Byte c = b[0];
    if (c == kEsc) {
        int i = 1;
        while (i < n && i < 4 && InRange(b[i], 0x20, 0x2F)) ++i;
        if (i >= n) return cpsIncomplete;
        if (!InRange(b[i], 0x30, 0x7E)) return cpsInvalid - 1;
        const int len = i + 1;
        if (len == 2 && (b[1] == 'N' || b[1] == 'O')) {
            const TEscSet& g = FEscSet[b[1] == 'N' ? 2 : 3];
            if (n < 2 + g.Width) return cpsIncomplete;
            return EscapedChar(FEscSet[0].Designation + g.Designation, b, 2 + g.Width);
        }
        const AnsiString esc(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
        int set = -1, width = 1;
        if (len == 3 && b[1] == '$' && InRange(b[2], '@', 'B')) {
            set = 0;  // the short form of a two-byte set in G0
            width = 2;
        } else if (len == 4 && b[1] == '$' && InRange(b[2], '(', '/')) {
            set = (b[2] - '(') % 4;
            width = 2;
        } else if (len == 3 && InRange(b[1], '(', '/')) {
            set = (b[1] - '(') % 4;
        }
        if (set >= 0) {
            FEscSet[set].Width = width;
            FEscSet[set].Designation = esc;
        }
        return len;
    }
    if (c == kSO || c == kSI) {
        FEscShifted = c == kSO;
        return 1;
    }
    if (c <= 0x20 || c == 0x7F) return 1;  // controls and space stand alone in every set
    const TEscSet& g = FEscSet[FEscShifted ? 1 : 0];
    const bool shiftedIn = FEscShifted && !g.Designation.empty();
    if (g.Width == 2 && InRange(c, 0x21, 0x7E)) {
        if (n < 2) return cpsIncomplete;
        return EscapedChar(EscContext(), b, 2);
    }
    if (c < 0x80 && !shiftedIn && FEscSet[0].Designation == "\x1b(B") return 1;
    return EscapedChar(EscContext(), b, 1);
}

// HZ: "~{" switches to GB 2312 pairs, "~}" back to ASCII, "~~" is a tilde and "~" with a
// line end is a soft break.
int TNetCsc::SizeHz(const Byte* b, int n) {
    const Byte c = b[0];
    if (c == '~') {
        if (n < 2) return cpsIncomplete;
        switch (b[1]) {
        case '{': FEscShifted = true; return 2;
        case '}': FEscShifted = false; return 2;
        case '~':
        case '\n': return 2;
        default: return cpsInvalid - 1;
        }
    }
    if (c >= 0x80) return cpsInvalid - 1;
    if (!FEscShifted || !InRange(c, 0x21, 0x7E)) return 1;
    if (n < 2) return cpsIncomplete;
    return EscapedChar(EscContext(), b, 2);
}

// ---- stepping --------------------------------------------------------------------------------

int TNetCsc::GetNextCodePointSize(const void* Buf, int BufSize, TNetNextCodePointFlags Flags) {
    if (!Buf || BufSize < 1 || !FGetNextCodePointSizeFunc) return 0;
    int r = (this->*FGetNextCodePointSizeFunc)(static_cast<const Byte*>(Buf), BufSize);
    if ((Flags & ncfSkipEILSEQ) && r <= cpsInvalid) r = r == cpsInvalid ? FMinCpSize : -(r + 10);
    return r;
}

const char* TNetCsc::GetNextCodePoint(const char* Buf, int BufSize, TNetNextCodePointFlags Flags) {
    int r = GetNextCodePointSize(Buf, BufSize, Flags);
    if (r > 0) return Buf + r;
    if (r == cpsIncomplete && (Flags & ncfSkipEINVAL)) return Buf + BufSize;
    return Buf;
}

int TNetCsc::GetBufferEncoding(const void* Buf, int BufSize, bool Detect) {
    auto startsWith = [&](const TBytes& bom) {
        return !bom.empty() && Buf && static_cast<int>(bom.size()) <= BufSize &&
               std::memcmp(Buf, bom.data(), bom.size()) == 0;
    };
    if (!Detect) return startsWith(GetBomBytes()) ? static_cast<int>(GetBomBytes().size()) : 0;
    unsigned found = 0;
    for (unsigned cp : {CP_UTF32, CP_UTF32Be, CP_UTF16, CP_UTF16Be, unsigned(CP_UTF8)}) {
        if (startsWith(NetGetBomBytes(cp))) {
            found = cp;
            break;
        }
    }
    SetCodePage(found);
    // Without a mark the text has none, also where the system code page is one that has
    // a mark of its own (UTF-8).
    return found ? static_cast<int>(NetGetBomBytes(found).size()) : 0;
}

int TNetCscStr::GetNextCodePointIndex(const AnsiString& S, int Index,
                                      TNetNextCodePointFlags Flags) {
    const int len = static_cast<int>(S.size());
    if (Index < 1 || Index > len)
        throw EAssertionFailed("GetNextCodePointIndex: index out of range");
    int r = GetNextCodePointSize(S.data() + Index - 1, len - Index + 1, Flags);
    if (r > 0) return Index + r;
    if (r == cpsIncomplete && (Flags & ncfSkipEINVAL)) return len + 1;
    return Index;
}

int TNetCscStr::GetNextCodePointIndex(const WideString& S, int Index,
                                      TNetNextCodePointFlags Flags) {
    const int len = static_cast<int>(S.size());
    if (Index < 1 || Index > len)
        throw EAssertionFailed("GetNextCodePointIndex: index out of range");
    int r = GetNextCodePointSize(S.data() + Index - 1, (len - Index + 1) * 2, Flags);
    if (r > 0) return Index + (r + 1) / 2;
    if (r == cpsIncomplete && (Flags & ncfSkipEINVAL)) return len + 1;
    return Index;
}

// ---- buffers ---------------------------------------------------------------------------------

namespace {

// How far whole code points (invalid ones included) cover the buffer, and the last of them.
struct TSteps {
    int Done = 0;
    int TrailStart = 0;    // where the run of invalid code points that ends the part starts
    int TrailInvalid = 0;  // how many code points that run holds
    bool AnyChar = false;  // false when every code point only switches character sets
};

int ToWcUnits(TNetCsc* Csc, const char* p, int size, wchar_t* dst, int dstCount) {
    if (size <= 0) return 0;
    if (dst && dstCount <= 0) return -1;
    const int n = Csc->ToWc(0, p, size, dst, dst ? dstCount * 2 : 0);
    return n > 0 ? n / 2 : -1;
}

// UTF-16 units of the stepped part, written to dst when given; -1 when it does not
// convert. A part that ends in invalid code points may be refused for lack of what
// follows (a UTF-16 high half cut from the unit after it): the part before them is
// converted and each of them becomes the default character.
int ConvertSteps(TNetCsc* Csc, const char* p, const TSteps& st, wchar_t* dst, int dstCount) {
    // Escapes alone yield nothing, whatever the converter makes of them.
    if (!st.AnyChar) return 0;
    int n = ToWcUnits(Csc, p, st.Done, dst, dstCount);
    if (n >= 0 || st.TrailInvalid == 0) return n;
    n = ToWcUnits(Csc, p, st.TrailStart, dst, dstCount - st.TrailInvalid);
    if (n < 0) return -1;
    if (dst) {
        if (n + st.TrailInvalid > dstCount) return -1;
        for (int i = 0; i < st.TrailInvalid; ++i) dst[n + i] = Csc->GetDefaultUnicodeChar();
    }
    return n + st.TrailInvalid;
}

}  // namespace

// Text read in parts: each part is converted from the state in which the one before it
// ended (escapes, a UTF-7 run), the same state the sizer steps through it with.
struct TNetCscReader {
    // Steps over the whole code points of the buffer from the state in force, which then
    // stands where the last of them ends; an incomplete tail leaves it untouched, so that
    // the tail is read again from there with the next buffer.
    static TSteps StepOver(TNetCsc* Csc, const char* p, int BufSize) {
        TSteps st;
        const bool stateful = Csc->ReadsWithState();
        TNetCsc::TToWcState before;
        while (st.Done < BufSize) {
            if (stateful) before = Csc->SaveToWcState();
            int r = Csc->GetNextCodePointSize(p + st.Done, BufSize - st.Done);
            const bool invalid = r <= cpsInvalid;
            if (invalid) r = r == cpsInvalid ? Csc->GetMinCpSize() : -(r + 10);
            if (r < 1) {
                if (stateful) Csc->RestoreToWcState(before);
                break;
            }
            if (!invalid)
                st.TrailInvalid = 0;
            else if (st.TrailInvalid++ == 0)
                st.TrailStart = st.Done;
            if (!st.AnyChar && !Csc->IsShiftOnly(p + st.Done, r)) st.AnyChar = true;
            st.Done += r;
        }
        if (st.Done > BufSize) st.Done = BufSize;
        return st;
    }

    // Steps over the part and puts the state back where the part began, for the
    // conversion; returns the state after the part.
    static TNetCsc::TToWcState Measure(TNetCsc* Csc, const char* p, int BufSize, TSteps& st) {
        const TNetCsc::TToWcState start = Csc->SaveToWcState();
        st = StepOver(Csc, p, BufSize);
        const TNetCsc::TToWcState end = Csc->SaveToWcState();
        Csc->RestoreToWcState(start);
        return end;
    }

    static int WideCharCount(TNetCsc* Csc, const char* p, int BufSize, int& InvalidEnd) {
        TSteps st;
        Measure(Csc, p, BufSize, st);
        InvalidEnd = BufSize - st.Done;
        const int n = ConvertSteps(Csc, p, st, nullptr, 0);
        return n > 0 ? n : 0;
    }

    // The whole buffer converted; one that converted, or held escapes only, moves the
    // state past its whole code points.
    static int WideChars(TNetCsc* Csc, const char* p, int BufSize, wchar_t* Chars, int CharCount) {
        if (!Csc->ReadsWithState())
            return CharCount > 0 ? Csc->ToWc(0, p, BufSize, Chars, CharCount * 2) / 2 : 0;
        TSteps st;
        const TNetCsc::TToWcState end = Measure(Csc, p, BufSize, st);
        if (!st.AnyChar) {
            Csc->RestoreToWcState(end);
            return 0;
        }
        if (CharCount <= 0) return 0;
        const int n = Csc->ToWc(0, p, BufSize, Chars, CharCount * 2) / 2;
        if (n > 0) Csc->RestoreToWcState(end);
        return n;
    }

    static void ToUnicodeString(TNetCsc* Csc, const char* p, int BufSize, WideString& S,
                                int& FailedByteCount) {
        TSteps st;
        const TNetCsc::TToWcState end = Measure(Csc, p, BufSize, st);
        FailedByteCount = BufSize - st.Done;
        const int count = ConvertSteps(Csc, p, st, nullptr, 0);
        if (count <= 0) {
            if (count < 0)
                FailedByteCount = BufSize;  // nothing read: the state stays
            else
                Csc->RestoreToWcState(end);  // escapes only
            return;
        }
        S.resize(static_cast<size_t>(count));
        const int n = ConvertSteps(Csc, p, st, &S[0], count);
        if (n < 0) {
            S.clear();
            FailedByteCount = BufSize;
            return;
        }
        S.resize(static_cast<size_t>(n));
        Csc->RestoreToWcState(end);
    }
};

// The count leaves the state alone: the conversion of the same bytes follows.
int NetCscGetWideCharCount(TNetCsc* Csc, const void* Buf, int BufSize, int& InvalidEndByteCount) {
    const char* p = static_cast<const char*>(Buf);
    if (!p || BufSize <= 0) {
        InvalidEndByteCount = 0;
        return 0;
    }
    return TNetCscReader::WideCharCount(Csc, p, BufSize, InvalidEndByteCount);
}

int NetCscGetWideChars(TNetCsc* Csc, const void* Buf, int BufSize, wchar_t* Chars, int CharCount) {
    if (!Buf || BufSize <= 0) return 0;
    return TNetCscReader::WideChars(Csc, static_cast<const char*>(Buf), BufSize, Chars, CharCount);
}

// FailedByteCount is the incomplete tail, or the whole buffer when the converter refuses
// the text: never an empty result that looks like success.
void NetCscBufferToUnicodeString(TNetCsc* Csc, const void* Buf, int BufSize, WideString& S,
                                 int& FailedByteCount) {
    FailedByteCount = 0;
    S.clear();
    if (!Buf || BufSize <= 0) return;
    TNetCscReader::ToUnicodeString(Csc, static_cast<const char*>(Buf), BufSize, S, FailedByteCount);
}

WideString NetCscToWcString(TNetCsc* Csc, const void* Buf, int BufSize) {
    if (!Buf || BufSize <= 0) return WideString();
    const char* p = static_cast<const char*>(Buf);
    int bytes = Csc->ToWc(0, Buf, BufSize, nullptr, 0);
    if (bytes <= 0) {
        TNetCscReader::WideChars(Csc, p, BufSize, nullptr, 0);  // escapes alone still count
        return WideString();
    }
    WideString s(static_cast<size_t>(bytes / 2), L'\0');
    const int n = TNetCscReader::WideChars(Csc, p, BufSize, &s[0], bytes / 2);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}
