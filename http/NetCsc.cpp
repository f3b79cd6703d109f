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

bool PlatformAccepts(unsigned cp) {
    CPINFO info;
    return IsValidCodePage(cp) && GetCPInfo(cp, &info);
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

TNetCsc::TNetCsc(unsigned CodePage) { TNetCsc::SetCodePage(CodePage); }

void TNetCsc::SetCodePage(unsigned Value) {
    FCodePage = Value == 0 ? NetGetAcp() : Value;
    Init();
}

void TNetCsc::Init() {
    ClearAllShiftStates();
    FToWcFunc = FFromWcFunc = nullptr;
    FGetNextCodePointSizeFunc = nullptr;
    const unsigned cp = FCodePage;
    FLeadBytes.reset();
    for (int b = 0; b < 256; ++b)
        if (NetIsDBCSLeadByte(static_cast<Byte>(b), cp)) FLeadBytes.set(static_cast<size_t>(b));
    FDefaultUnicodeChar = NetGetDefaultWindowsUnicodeChar(cp);
    FDefaultAnsiChar = NetGetDefaultWindowsAnsiChar(cp);
    CPINFO info;
    FMaxCharSize = GetCPInfo(cp, &info) ? static_cast<int>(info.MaxCharSize) : 0;
    if (cp == CP_UTF16 || cp == CP_UTF16Be) {
        FToWcFunc = &TNetCsc::Utf16ToWc;
        FFromWcFunc = &TNetCsc::Utf16FromWc;
        FGetNextCodePointSizeFunc = &TNetCsc::SizeUtf16;
        FMinCpSize = 2;
        FCharSetType = ictUnicode;
        return;
    }
    if (cp == CP_UTF32 || cp == CP_UTF32Be) {
        FToWcFunc = &TNetCsc::Utf32ToWc;
        FFromWcFunc = &TNetCsc::Utf32FromWc;
        FGetNextCodePointSizeFunc = &TNetCsc::SizeUtf32;
        FMinCpSize = 4;
        FCharSetType = ictUnicode;
        return;
    }
    FMinCpSize = 1;
    const bool platform = PlatformAccepts(cp);
    if (NetIsSBCSCodePage(cp)) {
        FGetNextCodePointSizeFunc = &TNetCsc::SizeSbcs;
        FCharSetType = ictSbcs;
    } else if (FLeadBytes.any()) {
        FGetNextCodePointSizeFunc = &TNetCsc::SizeDbcs;
        FCharSetType = ictDbcs;
    } else if (cp == CP_UTF7 || cp == CP_UTF8) {
        FGetNextCodePointSizeFunc = cp == CP_UTF7 ? &TNetCsc::SizeUtf7 : &TNetCsc::SizeUtf8;
        FCharSetType = ictMbcsUnicode;
    } else {
        FCharSetType = ictMbcs;
        if (Load_MLang() && IsConvertINetStringAvailable(cp, CP_UTF16) == S_OK &&
            IsConvertINetStringAvailable(CP_UTF16, cp) == S_OK) {
            FToWcFunc = &TNetCsc::LibToWc;
            FFromWcFunc = &TNetCsc::LibFromWc;
            FGetNextCodePointSizeFunc = &TNetCsc::SizeLibProbe;
        } else {
            FGetNextCodePointSizeFunc = &TNetCsc::SizeProbe;
        }
        if (cp == 54936) FGetNextCodePointSizeFunc = &TNetCsc::SizeGb18030;
        if (cp == 51932) FGetNextCodePointSizeFunc = &TNetCsc::SizeEucJp;
        // ISO-2022 texts carry escape sequences in front of a character.
        if (FMaxCharSize < 8) FMaxCharSize = 8;
    }
    if (FToWcFunc) return;
    if (!platform) {
        FGetNextCodePointSizeFunc = nullptr;
        throw ENetStringConvertError(
            Format("Codepage \"%d\" not supported.", static_cast<int>(cp)));
    }
    FToWcFunc = &TNetCsc::PlatformToWc;
    FFromWcFunc = &TNetCsc::PlatformFromWc;
}

// ---- conversions -----------------------------------------------------------------------------

int TNetCsc::ToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return (this->*FToWcFunc)(Flags, Src, SrcSize, Dst, DstSize);
}

int TNetCsc::FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return (this->*FFromWcFunc)(Flags, Src, SrcSize, Dst, DstSize);
}

int TNetCsc::PlatformToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return MultiByteToWideChar(FCodePage, Flags, static_cast<const char*>(Src), SrcSize,
                               static_cast<wchar_t*>(Dst), DstSize / 2) *
           2;
}

int TNetCsc::PlatformFromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return WideCharToMultiByte(FCodePage, Flags, static_cast<const wchar_t*>(Src), SrcSize / 2,
                               static_cast<char*>(Dst), DstSize, nullptr, nullptr);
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
// directions. Surrogates are checked on the native value.
int TNetCsc::Utf16Copy(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    const bool swap = FCodePage == CP_UTF16Be;
    const Byte* s = static_cast<const Byte*>(Src);
    const int units = SrcSize / 2;
    if (SrcSize % 2) return Fail(kErrNoMapping);
    TOut out(Dst, DstSize);
    for (int i = 0; i < units; ++i) {
        unsigned u = Load16(s + 2 * i, swap);
        int n = 1;
        bool bad = false;
        if (IsHigh(u)) {
            if (i + 1 >= units) return Fail(kErrNoMapping);
            if (IsLow(Load16(s + 2 * i + 2, swap)))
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
                Store16(d, static_cast<Word>(FDefaultUnicodeChar), swap);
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
    return Utf16Copy(Flags, Src, SrcSize, Dst, DstSize);
}

int TNetCsc::Utf16FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize) {
    return Utf16Copy(Flags, Src, SrcSize, Dst, DstSize);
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
        if (n > 1 && !IsBase64Char(b[1]) && b[1] != '-') {
            st = 1;
            return cpsInvalid - 2;
        }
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
    return IsLow(Load16(b + 2, swap)) ? 4 : cpsInvalid - 4;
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
        if (ConvertINetMultiByteToUnicode(&mode, FCodePage, reinterpret_cast<LPCSTR>(b), &srcCount,
                                          w, &dstCount) != S_OK)
            return cpsIncomplete;
        if (dstCount > 0) return ProbeResult(b, len, w[0]);
    }
    return n >= FMaxCharSize ? cpsInvalid - 1 : cpsIncomplete;
}

// ---- stepping --------------------------------------------------------------------------------

int TNetCsc::GetNextCodePointSize(const void* Buf, int BufSize, TNetNextCodePointFlags Flags) {
    if (!Buf || BufSize < 1) return 0;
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
    return static_cast<int>(GetBomBytes().size());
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

int NetCscGetWideCharCount(TNetCsc* Csc, const void* Buf, int BufSize, int& InvalidEndByteCount) {
    const char* p = static_cast<const char*>(Buf);
    int done = 0;
    while (done < BufSize) {
        int r = Csc->GetNextCodePointSize(p + done, BufSize - done, ncfSkipEILSEQ);
        if (r < 1) break;
        done += r;
    }
    if (done > BufSize) done = BufSize;
    InvalidEndByteCount = BufSize > 0 ? BufSize - done : 0;
    return done > 0 ? Csc->ToWc(0, Buf, done, nullptr, 0) / 2 : 0;
}

int NetCscGetWideChars(TNetCsc* Csc, const void* Buf, int BufSize, wchar_t* Chars, int CharCount) {
    if (BufSize <= 0 || CharCount <= 0) return 0;
    return Csc->ToWc(0, Buf, BufSize, Chars, CharCount * 2) / 2;
}

void NetCscBufferToUnicodeString(TNetCsc* Csc, const void* Buf, int BufSize, WideString& S,
                                 int& FailedByteCount) {
    FailedByteCount = 0;
    S.clear();
    if (!Buf || BufSize <= 0) return;
    int count = NetCscGetWideCharCount(Csc, Buf, BufSize, FailedByteCount);
    if (count <= 0) return;
    S.resize(static_cast<size_t>(count));
    int n = NetCscGetWideChars(Csc, Buf, BufSize - FailedByteCount, &S[0], count);
    S.resize(static_cast<size_t>(n > 0 ? n : 0));
}

WideString NetCscToWcString(TNetCsc* Csc, const void* Buf, int BufSize) {
    if (!Buf || BufSize <= 0) return WideString();
    int bytes = Csc->ToWc(0, Buf, BufSize, nullptr, 0);
    if (bytes <= 0) return WideString();
    WideString s(static_cast<size_t>(bytes / 2), L'\0');
    int n = Csc->ToWc(0, Buf, BufSize, &s[0], bytes);
    s.resize(static_cast<size_t>(n > 0 ? n / 2 : 0));
    return s;
}
