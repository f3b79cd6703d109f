// Exceptions and the string, number and file routines of the class layer.
#pragma once

#include "base/SysTypes.h"

#include <exception>
#include <initializer_list>
#include <type_traits>

// While it lives, a missing disk or a drive that is not ready fails the call instead of
// asking the user in a system box.
class TErrorModeOff {
public:
    explicit TErrorModeOff(UINT mode = SEM_FAILCRITICALERRORS) : Old(SetErrorMode(mode)) {}
    ~TErrorModeOff() { SetErrorMode(Old); }
    TErrorModeOff(const TErrorModeOff&) = delete;
    TErrorModeOff& operator=(const TErrorModeOff&) = delete;

private:
    UINT Old;
};

// Root of every failure of the system: a message text.
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(AnsiString msg) : FMessage(std::move(msg)) {}
    ~Exception() override = default;
    const AnsiString& Message() const { return FMessage; }
    void SetMessage(const AnsiString& m) { FMessage = m; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    virtual const char* ClassName() const { return "Exception"; }

private:
    AnsiString FMessage;
};

#define UPD_DECLARE_EXCEPTION(Name, Base)                                                          \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
        const char* ClassName() const override { return #Name; }                                   \
    };

// The framework's standard exceptions.
UPD_DECLARE_EXCEPTION(EAbort, Exception)
UPD_DECLARE_EXCEPTION(EConvertError, Exception)
UPD_DECLARE_EXCEPTION(EListError, Exception)
UPD_DECLARE_EXCEPTION(EStringListError, Exception)
UPD_DECLARE_EXCEPTION(EInvalidOperation, Exception)
UPD_DECLARE_EXCEPTION(EInvalidPointer, Exception)
UPD_DECLARE_EXCEPTION(EOutOfMemory, Exception)
UPD_DECLARE_EXCEPTION(EOSError, Exception)
UPD_DECLARE_EXCEPTION(EStreamError, Exception)
UPD_DECLARE_EXCEPTION(EFCreateError, EStreamError)
UPD_DECLARE_EXCEPTION(EFOpenError, EStreamError)
UPD_DECLARE_EXCEPTION(EReadError, EStreamError)
UPD_DECLARE_EXCEPTION(EWriteError, EStreamError)
UPD_DECLARE_EXCEPTION(EResNotFound, Exception)
UPD_DECLARE_EXCEPTION(ERegistryException, Exception)
UPD_DECLARE_EXCEPTION(EThread, Exception)
UPD_DECLARE_EXCEPTION(EComponentError, Exception)
UPD_DECLARE_EXCEPTION(EClassNotFound, Exception)
UPD_DECLARE_EXCEPTION(EOutOfResources, Exception)
UPD_DECLARE_EXCEPTION(EInvalidGraphic, Exception)
UPD_DECLARE_EXCEPTION(EInvalidGraphicOperation, Exception)

// The framework's texts.
namespace SysConst {
extern const char* const SFCreateErrorEx;   // Cannot create file "%s". %s
extern const char* const SFOpenErrorEx;     // Cannot open file "%s". %s
extern const char* const SReadError;        // Stream read error
extern const char* const SWriteError;       // Stream write error
extern const char* const SListIndexError;   // List index out of bounds (%d)
extern const char* const SDuplicateString;  // String list does not allow duplicates
extern const char* const SSortedListError;  // Operation not allowed on sorted list
extern const char* const SInvalidInteger;   // '%s' is not a valid integer value
extern const char* const SInvalidRegType;   // Invalid data type for '%s'
extern const char* const SResNotFound;      // Resource %s not found
extern const char* const SDuplicateName;    // A component named %s already exists
}  // namespace SysConst

// ---- Format: the framework's Format over typed arguments --------------------------------
// Supports %s %d %u %x %X %f %g %e %c %p %%, with flags '-', '0', width and precision.
struct TVarRec {
    enum Kind {
        vInt,
        vUInt,
        vFloat,
        vStr,
        vPtr
    } K;
    int64_t I = 0;
    uint64_t U = 0;
    long double F = 0;
    AnsiString S;
    const void* P = nullptr;

    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    TVarRec(T v) : K(vInt), I(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
    TVarRec(T v) : K(vUInt), U(v) {}
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    TVarRec(T v) : K(vInt), I(static_cast<int64_t>(v)) {}
    TVarRec(float v) : K(vFloat), F(v) {}
    TVarRec(double v) : K(vFloat), F(v) {}
    TVarRec(long double v) : K(vFloat), F(v) {}
    TVarRec(const char* v) : K(vStr), S(v ? v : "") {}
    TVarRec(char* v) : K(vStr), S(v ? v : "") {}
    TVarRec(const AnsiString& v) : K(vStr), S(v) {}
    TVarRec(const void* v) : K(vPtr), P(v) {}
};

AnsiString FormatV(const AnsiString& fmt, std::initializer_list<TVarRec> args);
template <class... A> AnsiString Format(const AnsiString& fmt, const A&... a) {
    return FormatV(fmt, {TVarRec(a)...});
}

// ---- strings (positions from 1 where the name says so) ----------------------------------
// 1-based position of sub in s, 0 when absent.
int Pos(const AnsiString& sub, const AnsiString& s, int offset = 1);
// Count characters from the 1-based index; out-of-range parts are clipped.
AnsiString Copy(const AnsiString& s, int index, int count);
void Delete(AnsiString& s, int index, int count);
void Insert(const AnsiString& sub, AnsiString& s, int index);

AnsiString IntToStr(int64_t v);
AnsiString UIntToStr(uint64_t v);
AnsiString IntToHex(uint64_t v, int digits);
// Decimal, or hexadecimal with a leading '$', "0x" or "0X"; optional sign; no spaces
// inside. Throws EConvertError.
int StrToInt(const AnsiString& s);
int64_t StrToInt64(const AnsiString& s);
int StrToIntDef(const AnsiString& s, int def);
int64_t StrToInt64Def(const AnsiString& s, int64_t def);
bool TryStrToInt(const AnsiString& s, int& v);
bool TryStrToInt64(const AnsiString& s, int64_t& v);
AnsiString FloatToStrF2(long double v, int decimals);

AnsiString Trim(const AnsiString& s);
AnsiString TrimLeft(const AnsiString& s);
AnsiString TrimRight(const AnsiString& s);
AnsiString UpperCase(const AnsiString& s);      // ASCII only
AnsiString LowerCase(const AnsiString& s);      // ASCII only
AnsiString AnsiUpperCase(const AnsiString& s);  // system code page
AnsiString AnsiLowerCase(const AnsiString& s);
int CompareStr(const AnsiString& a, const AnsiString& b);
int CompareText(const AnsiString& a, const AnsiString& b);  // ASCII case-insensitive
bool SameText(const AnsiString& a, const AnsiString& b);
int AnsiCompareText(const AnsiString& a, const AnsiString& b);
bool AnsiSameText(const AnsiString& a, const AnsiString& b);
AnsiString StringReplaceAll(const AnsiString& s, const AnsiString& from, const AnsiString& to);
AnsiString QuotedStr(const AnsiString& s);

// Conversions between the system's ANSI code page and UTF-16. WideToAnsi never writes a
// best-fit look-alike: a character the code page lacks becomes its default character ("?"),
// so a full-width letter, slash or dot never turns into its ASCII twin.
WideString AnsiToWide(const AnsiString& s, unsigned codePage = 0);
AnsiString WideToAnsi(const WideString& s, unsigned codePage = 0);
// The same conversion for text that feeds a decision (a name compared, a path built, a header
// written): false when the code page cannot hold the text exactly (a character it lacks, or
// one that would come back as another); out then holds what WideToAnsi gives.
bool WideToAnsiExact(const WideString& s, AnsiString& out, unsigned codePage = 0);
// The flags WideCharToMultiByte takes for the code page with best fit turned off (0 for the
// code pages that refuse every flag).
unsigned long NoBestFitFlags(unsigned codePage);

// ---- files and paths ----------------------------------------------------------------------
AnsiString ExtractFilePath(const AnsiString& name);  // up to and including the last '\' or ':'
AnsiString ExtractFileDir(const AnsiString& name);   // without the trailing '\'
AnsiString ExtractFileName(const AnsiString& name);
AnsiString ExtractFileExt(const AnsiString& name);
AnsiString ChangeFileExt(const AnsiString& name, const AnsiString& ext);
AnsiString IncludeTrailingPathDelimiter(const AnsiString& s);
AnsiString ExcludeTrailingPathDelimiter(const AnsiString& s);
AnsiString ExpandFileName(const AnsiString& name);
bool FileExists(const AnsiString& name);
bool DirectoryExists(const AnsiString& name);
bool ForceDirectories(const AnsiString& dir);
bool DeleteFile(const AnsiString& name);
bool RenameFile(const AnsiString& from, const AnsiString& to);
int64_t FileSizeByName(const AnsiString& name);  // -1 when absent
AnsiString GetCurrentDir();
AnsiString GetTempDir();  // with trailing '\'

// ---- system -------------------------------------------------------------------------------
// The system's text for an error code, without a trailing line break or full stop changes.
AnsiString SysErrorMessage(unsigned long code);
unsigned long GetLastOSError();
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(unsigned long code);
AnsiString ParamStr(int index);
int ParamCount();
// A text that a system call writes into the caller's buffer, asked for again with a larger
// buffer while the answer came back full, so that it is whole or refused, never cut.
// read(buffer, size) answers the characters it wrote, or the size it needs; an answer within
// `reserve` of the size counts as full (a cut profile value leaves room for one null, a cut
// list of names for two; a cut module name fills the buffer). False, with `out` empty, when
// the text needs more than `limit` characters of buffer.
template <class Char, class Read>
bool ReadWholeText(Read read, size_t first, size_t limit, size_t reserve,
                   std::basic_string<Char>& out) {
    std::vector<Char> buf(first < limit ? first : limit);
    for (;;) {
        size_t n = static_cast<size_t>(read(buf.data(), static_cast<DWORD>(buf.size())));
        if (n + reserve < buf.size()) {
            out.assign(buf.data(), n);
            return true;
        }
        if (buf.size() >= limit) break;
        size_t next = buf.size() * 2 > n + reserve + 1 ? buf.size() * 2 : n + reserve + 1;
        buf.assign(next < limit ? next : limit, Char());
    }
    out.clear();
    return false;
}
// The file a loaded module came from, whole; empty when the system does not say.
AnsiString ModuleFileName(HMODULE module);
// Milliseconds since start-up as the system counts them (wraps after 49.7 days).
uint32_t GetTickCountMs();
// end - start, with the wrap of a 32-bit tick counter taken into account.
uint32_t TickDiff(uint32_t start, uint32_t end);
TDateTime Now();
// FILETIME (100-ns ticks since 1601) and TDateTime (days since 1899-12-30), in the same zone.
TDateTime FileTimeToDateTime(const FILETIME& ft);
bool DateTimeToFileTime(TDateTime t, FILETIME& ft);  // false before 1601
// A file's time (UTC) as the DOS date and time of the local zone, the date in the high word;
// false, and 0, when it has no such form.
bool FileTimeToLocalDosDate(const FILETIME& utc, uint32_t& dos);
void DecodeTime(TDateTime t, Word& h, Word& m, Word& s, Word& ms);
