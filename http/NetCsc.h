// Charset converter: one object per code page that steps through text one code point at a
// time and converts between the code page and UTF-16, also across buffers that end inside
// a character.
#pragma once

#include <bitset>

#include "base/SysUtils.h"
#include "socket/NetUtils.h"

enum TNetCharsetType {
    ictSbcs,
    ictDbcs,
    ictMbcs,
    ictMbcsUnicode,
    ictUnicode
};

// Flags of the code-point stepping.
using TNetNextCodePointFlags = unsigned;
constexpr TNetNextCodePointFlags ncfSkipEILSEQ = 1;  // step over invalid bytes
constexpr TNetNextCodePointFlags ncfSkipEINVAL = 2;  // step over an incomplete tail

// Sizer results besides a positive size: the buffer ends inside a code point, or invalid
// input with -(result + 10) bytes to skip (-10: the code page's smallest code point).
constexpr int cpsIncomplete = -1;
constexpr int cpsInvalid = -10;

class TNetCsc : public TObject {
public:
    explicit TNetCsc(unsigned CodePage);
    const char* ClassName() const override { return "TNetCsc"; }

    // 0 is the system ANSI code page. Throws ENetStringConvertError when unsupported.
    virtual void SetCodePage(unsigned Value);
    virtual void Init();
    // Sizes in bytes; a destination size of 0 asks for the size needed. 0 on failure with
    // the platform's last error: 87, 122 or 1113. Flags: 8 (to UTF-16) and 0x80 (from
    // UTF-16) fail on invalid input instead of substituting.
    virtual int FromWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize);
    virtual int ToWc(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize);

    // Size of the next code point, cpsIncomplete, or <= cpsInvalid; 0 for no buffer.
    int GetNextCodePointSize(const void* Buf, int BufSize, TNetNextCodePointFlags Flags = 0);
    const char* GetNextCodePoint(const char* Buf, int BufSize, TNetNextCodePointFlags Flags = 0);
    TBytes GetBomBytes() const { return NetGetBomBytes(FCodePage); }
    // Length of the byte-order mark at the buffer's start; Detect switches the code page
    // to the mark's (the system code page without one).
    int GetBufferEncoding(const void* Buf, int BufSize, bool Detect);

    void ClearToWcShiftState() {
        FToWcShiftState = 0;
        ResetEscState();
    }
    void ClearFromWcShiftState() { FFromWcShiftState = 0; }
    void ClearAllShiftStates() {
        ClearToWcShiftState();
        ClearFromWcShiftState();
    }

    unsigned GetCodePage() const { return FCodePage; }
    TNetCharsetType GetCharSetType() const { return FCharSetType; }
    wchar_t GetDefaultUnicodeChar() const { return FDefaultUnicodeChar; }
    char GetDefaultAnsiChar() const { return FDefaultAnsiChar; }
    int GetMinCpSize() const { return FMinCpSize; }
    bool IsLeadByte(Byte B) const { return FLeadBytes.test(B); }
    DWORD GetToWcShiftState() const { return FToWcShiftState; }
    // True when the code point of Size bytes at Buf only switches the character set (an
    // escape, SO or SI of ISO-2022, HZ's "~{" and "~}"), so that it yields no character.
    bool IsShiftOnly(const void* Buf, int Size) const;
    // True when the multi-language library converts this code page.
    bool UsesMLang() const { return FToWcFunc == &TNetCsc::LibToWc; }

protected:
    using TConvFunc = int (TNetCsc::*)(DWORD, const void*, int, void*, int);
    using TSizeFunc = int (TNetCsc::*)(const Byte*, int);

    unsigned FCodePage = 0;
    TNetCharsetType FCharSetType = ictSbcs;
    wchar_t FDefaultUnicodeChar = L'?';
    char FDefaultAnsiChar = '?';
    int FMinCpSize = 1;
    std::bitset<256> FLeadBytes;
    TConvFunc FToWcFunc = nullptr;
    TConvFunc FFromWcFunc = nullptr;
    TSizeFunc FGetNextCodePointSizeFunc = nullptr;
    DWORD FToWcShiftState = 0;
    DWORD FFromWcShiftState = 0;
    int FMaxCharSize = 1;  // longest sequence of the code page, bounds the probing sizers

    // What the escapes read so far have set up in the escape-based code pages (ISO-2022,
    // HZ): per graphic set its width and the escape that designated it, and whether SO (or
    // HZ's "~{") is in force. The sizer moves it on; a conversion reads its text from it.
    struct TEscSet {
        int Width = 1;
        AnsiString Designation;
    };
    TEscSet FEscSet[4];
    bool FEscShifted = false;

    // The whole state of reading towards UTF-16, saved and put back by the buffer routines:
    // a part is converted from the state it starts in and leaves the state where its last
    // whole code point ends.
    struct TToWcState {
        DWORD Shift = 0;
        TEscSet Sets[4];
        bool Shifted = false;
    };
    // The code page's text means what the bytes before it have set up.
    bool ReadsWithState() const;
    TToWcState SaveToWcState() const;
    void RestoreToWcState(const TToWcState& State);
    friend struct TNetCscReader;

private:
    int PlatformToWc(DWORD, const void*, int, void*, int);
    int PlatformFromWc(DWORD, const void*, int, void*, int);
    int LibToWc(DWORD, const void*, int, void*, int);
    int LibFromWc(DWORD, const void*, int, void*, int);
    int Utf16ToWc(DWORD, const void*, int, void*, int);
    int Utf16FromWc(DWORD, const void*, int, void*, int);
    int Utf32ToWc(DWORD, const void*, int, void*, int);
    int Utf32FromWc(DWORD, const void*, int, void*, int);

    int SizeSbcs(const Byte*, int);
    int SizeDbcs(const Byte*, int);
    int SizeUtf8(const Byte*, int);
    int SizeUtf7(const Byte*, int);
    int SizeUtf16(const Byte*, int);
    int SizeUtf32(const Byte*, int);
    int SizeGb18030(const Byte*, int);
    int SizeEucJp(const Byte*, int);
    int SizeProbe(const Byte*, int);
    int SizeEscaped(const Byte*, int);
    int SizeHz(const Byte*, int);
    int EscapedChar(const AnsiString& Context, const Byte* b, int len);
    // The escapes that set up the state in force, from the state a text starts in.
    AnsiString EscContext() const;
    bool EscStateIsInitial() const;
    void ResetEscState();
    int SizeLibProbe(const Byte*, int);
    int ProbeResult(const Byte* b, int len, wchar_t first);

    int Utf16Copy(DWORD Flags, const void* Src, int SrcSize, void* Dst, int DstSize,
                  bool FromCodePage);
};

class TNetCscStr : public TNetCsc {
public:
    using TNetCsc::TNetCsc;
    const char* ClassName() const override { return "TNetCscStr"; }
    // Index (1-based, within S, else EAssertionFailed) of the code point after the one at
    // Index; Length + 1 for an incomplete tail with ncfSkipEINVAL, else Index itself.
    int GetNextCodePointIndex(const AnsiString& S, int Index, TNetNextCodePointFlags Flags = 0);
    int GetNextCodePointIndex(const WideString& S, int Index, TNetNextCodePointFlags Flags = 0);
};

// Number of UTF-16 units the buffer yields; invalid bytes inside are counted as what they
// convert to, and InvalidEndByteCount is the incomplete tail left out.
int NetCscGetWideCharCount(TNetCsc* Csc, const void* Buf, int BufSize, int& InvalidEndByteCount);
int NetCscGetWideChars(TNetCsc* Csc, const void* Buf, int BufSize, wchar_t* Chars, int CharCount);
void NetCscBufferToUnicodeString(TNetCsc* Csc, const void* Buf, int BufSize, WideString& S,
                                 int& FailedByteCount);
WideString NetCscToWcString(TNetCsc* Csc, const void* Buf, int BufSize);
