// Text toolbox of the socket and HTTP units: code pages, conversions between 8-bit text,
// UTF-16 and UTF-8, byte-order marks, raw buffers to UTF-16, character stepping, small
// parsers, tick differences, wide-name file functions, TNetFileStreamW and TNetIntegerList.
// Conversions report failure by empty results, zero counts and the platform's last error.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"
#include "socket/NetLibrary.h"

UPD_DECLARE_EXCEPTION(ENetStringConvertError, Exception)

constexpr unsigned CP_UTF16 = 1200;
// Windows assigns 1200, 1201, 12000 and 12001 to UTF-16 and UTF-32, little endian before big
// endian in each pair. MultiByteToWideChar and WideCharToMultiByte do not accept these four
// numbers, so text in them cannot simply be handed to those platform calls.
constexpr unsigned CP_UTF16Be = 1201;
constexpr unsigned CP_UTF32 = 12000;
constexpr unsigned CP_UTF32Be = 12001;

// ---- code pages ------------------------------------------------------------------------------
void NetGetAcp(unsigned& CodePage);
unsigned NetGetAcp();
bool NetIsDBCSCodePage(unsigned CodePage);
bool NetIsMBCSCodePage(unsigned CodePage);
bool NetIsSBCSCodePage(unsigned CodePage);
// The same byte changes meaning with the code page: 0x83 opens a two-byte character in 932 but is
// a complete character in 1252. The answer therefore holds only for the code page passed in.
bool NetIsDBCSLeadByte(Byte B, unsigned CodePage);
wchar_t NetGetDefaultWindowsUnicodeChar(unsigned CodePage);
char NetGetDefaultWindowsAnsiChar(unsigned CodePage);

// ---- conversions -----------------------------------------------------------------------------
int NetWcToMb(unsigned CodePage, DWORD Flags, const wchar_t* W, int WLen, char* Mb, int MbLen,
              const char* DefaultChar, BOOL* UsedDefault);
// The arguments stand in the order of MultiByteToWideChar. MbLen counts bytes while WLen counts
// UTF-16 units, and the two differ: in UTF-8 an e with acute takes two bytes and one unit, while a
// character above U+FFFF takes four bytes and two units.
int NetMbToWc(unsigned CodePage, DWORD Flags, const char* Mb, int MbLen, wchar_t* W, int WLen);
// The default of 0 equals the platform's CP_ACP, the system's ANSI code page, so results obtained
// that way can differ between machines.
AnsiString UnicodeToAnsi(const WideString& Str, unsigned ACodePage = 0, bool SetCodePage = false);
// ACodePage has no default here, so a call with a single argument can never select this overload.
AnsiString UnicodeToAnsi(const wchar_t* Str, unsigned ACodePage, bool SetCodePage = false);
WideString AnsiToUnicode(const AnsiString& Str, unsigned ACodePage = 0);
WideString AnsiToUnicode(const char* Str, unsigned ACodePage);
AnsiString StringToUtf8(const WideString& Str);
AnsiString StringToUtf8(const AnsiString& Str, unsigned ACodePage);
WideString Utf8ToStringW(const AnsiString& Str);
AnsiString Utf8ToStringA(const AnsiString& Str, unsigned ACodePage = 0);
AnsiString ConvertCodepage(const AnsiString& Str, unsigned SrcCodePage, unsigned DstCodePage);
bool IsUsAscii(const AnsiString& Str);
bool IsUsAscii(const WideString& Str);
AnsiString UnicodeToUsAscii(const WideString& Str, char FailCh = '?');
WideString UsAsciiToUnicode(const AnsiString& Str, char FailCh = '?');
bool CheckUnicodeToAnsi(const WideString& Str, unsigned ACodePage);
AnsiString& NetAppendStr(AnsiString& Dest, const AnsiString& Src);

// ---- byte order ------------------------------------------------------------------------------
Word NetSwap16(Word W);
LongWord NetSwap32(LongWord L);
void NetSwap16Buf(const void* Src, void* Dst, int Count);
void NetSwap32Buf(const void* Src, void* Dst, int Count);
void NetSwap64Buf(const void* Src, void* Dst, int Count);
TBytes NetGetBomBytes(unsigned CodePage);
// The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 one, FF FE. Any test for marks
// has to try the longer one first, or UTF-32 text passes for UTF-16.
unsigned NetGetBufferCodepage(const void* Buf, int ByteCount);

// ---- raw buffers to UTF-16 -------------------------------------------------------------------
int NetGetWideCharCount(const void* Buffer, int BufferSize, unsigned CodePage,
                        int& InvalidEndByteCount);
// Writes at most CharCount units into Chars; returns the number written.
int NetGetWideChars(const void* Buffer, int BufferSize, unsigned CodePage, wchar_t* Chars,
                    int CharCount);
WideString NetBufferToUnicode(const void* Buffer, int BufferSize, unsigned CodePage,
                              int& FailedByteCount);
// Only the last argument separates this overload from the one above. A non-const int variable
// binds to int& there, while a literal, a constant or a bool lands here, so passing 0 selects this
// form.
WideString NetBufferToUnicode(const void* Buffer, int BufferSize, unsigned CodePage,
                              bool RaiseFailedBytes);
int StreamWriteString(TStream* AStream, const wchar_t* Str, int Cnt, bool WriteBOM,
                      unsigned DstCodePage);
// WriteBOM comes before DstCodePage, and an integer converts silently to bool. Calling with
// (Stream, Text, 65001) therefore sets WriteBOM to true and leaves DstCodePage at 0; a code page
// must be passed as the fourth argument.
int StreamWriteString(TStream* AStream, const WideString& Str, bool WriteBOM = false,
                      unsigned DstCodePage = 0);

// ---- multibyte and UTF-8 stepping ------------------------------------------------------------
int NetUtf8Size(Byte LeadByte);
bool IsUtf8LeadByte(Byte B);
bool IsUtf8TrailByte(Byte B);
bool IsLeadChar(wchar_t Ch);
int CharsetDetect(const void* Buf, int Len);
int CharsetDetect(const AnsiString& Str);
bool IsUtf8Valid(const void* Buf, int Len);
bool IsUtf8Valid(const AnsiString& Str);
// No length is passed, so the end of the text can be recognised only by its terminating zero.
const char* NetCharNextUtf8(const char* Str);
const char* NetCharPrevUtf8(const char* Start, const char* Current);
const char* NetStrNextChar(const char* Str, unsigned CodePage = 0);
// Start is needed because a double-byte character cannot be recognised reliably from its last
// byte. In code page 932 the pair 83 5C is one character, yet 5C alone is a backslash, so looking
// only at the byte before Current can land in the middle of a character.
const char* NetStrPrevChar(const char* Start, const char* Current, unsigned CodePage = 0);
int NetStrCharLength(const char* Str, unsigned CodePage = 0);
// 1-based index of the next character; throws EAssertionFailed for an index outside the string.
int NetNextCharIndex(const AnsiString& S, int Index, unsigned CodePage = 0);

// ---- numbers, characters, hexadecimal --------------------------------------------------------
int atoi(const AnsiString& Value);
// These overloads share the C library's name. Where its atoi(const char*) is also declared, a
// plain char pointer selects that one, since it needs no conversion to a string object.
int atoi(const WideString& Value);
int64_t atoi64(const AnsiString& Value);
int64_t atoi64(const WideString& Value);
// EndTick - StartTick, or (0xFFFFFFFF - StartTick) + EndTick after a wrap.
DWORD NetCalcTickDiff(DWORD StartTick, DWORD EndTick);
int XDigit(char Ch);
int XDigit(wchar_t Ch);
int XDigit2(const char* P);
int XDigit2(const wchar_t* P);
bool IsXDigit(char Ch);
bool IsXDigit(wchar_t Ch);
// The int result reaches 7FFFFFFF at most, so eight-digit values from 80000000 upwards do not fit
// as positive numbers.
int htoin(const char* Value, int Len);
int htoin(const wchar_t* Value, int Len);
int htoi2(const char* Value);
int htoi2(const wchar_t* Value);
AnsiString NetBufferToHex(const void* Buf, int Size);
AnsiString NetBufferToHex(const void* Buf, int Size, char Separator);
bool IsCharInSysCharSet(char Ch, const char* Set);
// The set stays a narrow string even for a wide character, so it can list 8-bit characters only.
bool IsCharInSysCharSet(wchar_t Ch, const char* Set);
bool IsDigit(char Ch);
bool IsDigit(wchar_t Ch);
bool IsSpace(char Ch);
bool IsSpace(wchar_t Ch);
bool IsCRLF(char Ch);
bool IsCRLF(wchar_t Ch);
bool IsSpaceOrCRLF(char Ch);
bool IsSpaceOrCRLF(wchar_t Ch);
const char* stpblk(const char* P);
const wchar_t* stpblk(const wchar_t* P);

// ---- wide-name files (each also with a UTF-8 AnsiString name) ---------------------------------
struct TNetSearchRecW {
    LongWord Time = 0;
    // Thirty-two bits end at 4294967295 bytes. WIN32_FIND_DATAW splits larger sizes in two: 5 GiB
    // appears there as nFileSizeHigh 1 and nFileSizeLow 1073741824.
    LongWord Size = 0;
    LongWord Attr = 0;
    WideString Name;
    LongWord ExcludeAttr = 0;
    // Starts as INVALID_HANDLE_VALUE rather than null because that is what FindFirstFileW returns
    // on failure. The record has no destructor, so going out of scope does not end a search.
    // Copying a record copies the handle value too, and both copies then refer to one search that
    // may be closed only once.
    HANDLE FindHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW FindData = {};
};
int NetFindFirstW(const WideString& Path, LongWord Attr, TNetSearchRecW& F);
int NetFindFirstW(const AnsiString& Path, LongWord Attr, TNetSearchRecW& F);
// The record is the only argument, so all search state travels in it: pass the same one from
// NetFindFirstW through to NetFindCloseW.
int NetFindNextW(TNetSearchRecW& F);
void NetFindCloseW(TNetSearchRecW& F);
bool NetCreateDirW(const WideString& Dir);
bool NetCreateDirW(const AnsiString& Dir);
bool NetForceDirectoriesW(const WideString& Dir);
bool NetForceDirectoriesW(const AnsiString& Dir);
bool NetDirExistsW(const WideString& Name);
bool NetDirExistsW(const wchar_t* Name);
bool NetDirExistsW(const AnsiString& Name);
bool NetRemoveDirW(const WideString& Dir);
bool NetRemoveDirW(const AnsiString& Dir);
bool NetDeleteFileW(const WideString& Name);
bool NetDeleteFileW(const AnsiString& Name);
bool NetRenameFileW(const WideString& OldName, const WideString& NewName);
bool NetRenameFileW(const AnsiString& OldName, const AnsiString& NewName);
DWORD NetFileGetAttrW(const WideString& Name);
DWORD NetFileGetAttrW(const AnsiString& Name);
int NetFileSetAttrW(const WideString& Name, DWORD Attr);
int NetFileSetAttrW(const AnsiString& Name, DWORD Attr);
// A HANDLE is a plain value that nothing closes automatically; the code receiving it must see to
// that.
HANDLE NetFileCreateW(const WideString& Name, LongWord Mode = 0);
HANDLE NetFileCreateW(const AnsiString& Name, LongWord Mode = 0);
HANDLE NetFileOpenW(const WideString& Name, LongWord Mode);
HANDLE NetFileOpenW(const AnsiString& Name, LongWord Mode);
int NetFileAgeW(const WideString& Name);
int NetFileAgeW(const AnsiString& Name);
bool NetFileExistsW(const WideString& Name);
bool NetFileExistsW(const AnsiString& Name);
WideString NetExtractFilePathW(const WideString& Name);
WideString NetExtractFileDirW(const WideString& Name);
WideString NetExtractFileDriveW(const WideString& Name);
WideString NetExtractFileNameW(const WideString& Name);
WideString NetExtractFileExtW(const WideString& Name);
WideString NetExtractNameOnlyW(const WideString& Name);
WideString NetChangeFileExtW(const WideString& Name, const WideString& Ext);
WideString NetIncludeTrailingPathDelimiterW(const WideString& S);
WideString NetExcludeTrailingPathDelimiterW(const WideString& S);
WideString NetExpandFileNameW(const WideString& Name);
WideString NetExtractFilePathW(const AnsiString& Name);
WideString NetExtractFileDirW(const AnsiString& Name);
WideString NetExtractFileDriveW(const AnsiString& Name);
WideString NetExtractFileNameW(const AnsiString& Name);
WideString NetExtractFileExtW(const AnsiString& Name);
WideString NetExtractNameOnlyW(const AnsiString& Name);
WideString NetChangeFileExtW(const AnsiString& Name, const AnsiString& Ext);
WideString NetIncludeTrailingPathDelimiterW(const AnsiString& S);
WideString NetExcludeTrailingPathDelimiterW(const AnsiString& S);
WideString NetExpandFileNameW(const AnsiString& Name);
// Unlike the AnsiString overloads of the path functions above, which return WideString, this one
// stays in 8-bit text.
AnsiString NetExtractLastDir(const AnsiString& Path);
WideString NetExtractLastDir(const WideString& Path);
int NetAnsiCompareFileNameW(const WideString& S1, const WideString& S2);
int NetStrCompOrdinalW(const wchar_t* Str1, int Count1, const wchar_t* Str2, int Count2,
                       bool IgnoreCase);
WideString NetAnsiLowerCaseW(const WideString& S);
WideString NetAnsiUpperCaseW(const WideString& S);
int NetStrLenW(const wchar_t* P);
wchar_t* NetStrAllocW(unsigned Len);
// Counterpart of NetStrAllocW. The pointer obtained there is raw and has no destructor, so each
// block needs its own call here.
void NetStrDisposeW(wchar_t* P);
const wchar_t* NetStrScanW(const wchar_t* P, wchar_t Ch);

// A file stream opened by wide (or UTF-8) name. Mode 0xFFFF creates.
class TNetFileStreamW : public THandleStream {
public:
    TNetFileStreamW(const WideString& FileName, LongWord Mode, LongWord Rights = 0);
    TNetFileStreamW(const AnsiString& FileName, LongWord Mode, LongWord Rights = 0);
    ~TNetFileStreamW() override;
    const char* ClassName() const override { return "TNetFileStreamW"; }
    // The reference points into the stream object and must not be used after the stream is
    // destroyed; copy the name if it has to last longer.
    const WideString& FileName() const { return FFileName; }

private:
    void Open(const WideString& FileName, LongWord Mode);
    WideString FFileName;
};
// Compare this as a whole value, not as a bit mask: all sixteen low bits are set, so Mode &
// NetFmCreate is nonzero for nearly every other mode as well.
constexpr LongWord NetFmCreate = 0xFFFF;

// A growable list of 32-bit integers with valid indexes from 0 to Count() - 1. Add, Assign, Clear
// and Delete are virtual but SetItems is not, so a subclass that watches changes through overrides
// does not see values replaced by SetItems.
class TNetIntegerList : public TObject {
public:
    const char* ClassName() const override { return "TNetIntegerList"; }
    virtual int Add(int Item);
    virtual void Assign(const TNetIntegerList* Source);
    virtual void Clear();
    virtual void Delete(int Index);
    int Count() const { return static_cast<int>(FList.size()); }
    int First() const { return Items(0); }
    // With three items this asks for index 2. On an empty list it asks for index -1, and First()
    // for index 0, neither of which exists, so test Count() before calling either.
    int Last() const { return Items(Count() - 1); }
    // Returns a copy of the value, so changing an element has to go through SetItems.
    int Items(int Index) const;
    void SetItems(int Index, int Value);
    int IndexOf(int Item) const;

private:
    // Returns nothing, so callers get no result to test for a bad index.
    void Check(int Index) const;
    std::vector<int32_t> FList;
};
