/*
 * Formats and parses numbers, edits strings by 1-based position, converts between code pages and
 * UTF-16, and wraps Win32 calls for paths, files, errors, the command line and time. Format packs
 * its arguments as TVarRec values; FormatV scans the format text, has FormatOne print each
 * argument and Pad fit it to its width. The throwing and defaulting integer readers rest on the
 * TryStrTo pair, and the exact code-page conversion on a round trip through the two plain ones.
 * Apart from constants the code keeps no state of its own.
 */
#include "base/SysUtils.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace SysConst {
// The placeholders must match what callers pass to Format: one too many throws EConvertError in
// place of the intended error, and a surplus argument is dropped silently.
const char* const SFCreateErrorEx = "Cannot create file \"%s\". %s";
const char* const SFOpenErrorEx = "Cannot open file \"%s\". %s";
const char* const SReadError = "Stream read error";
const char* const SWriteError = "Stream write error";
const char* const SListIndexError = "List index out of bounds (%d)";
const char* const SDuplicateString = "String list does not allow duplicates";
const char* const SSortedListError = "Operation not allowed on sorted list";
const char* const SInvalidInteger = "'%s' is not a valid integer value";
const char* const SInvalidRegType = "Invalid data type for '%s'";
const char* const SResNotFound = "Resource %s not found";
const char* const SDuplicateName = "A component named %s already exists";
}  // namespace SysConst

// ---- Format --------------------------------------------------------------------------------

namespace {

// A body that already fills the width comes back whole, never cut. Left alignment fills with
// blanks even when '0' was given, since zeros on the right would change a number. On the other
// side zeros go between sign and digits: "-42" at width 5 becomes "-0042".
AnsiString Pad(const AnsiString& body, int width, bool left, char fill) {
    if (width <= 0 || static_cast<int>(body.size()) >= width) return body;
    AnsiString pad(width - body.size(), fill);
    if (left) return body + AnsiString(width - body.size(), ' ');
    if (fill == '0' && !body.empty() && body[0] == '-') return "-" + pad + body.substr(1);
    return pad + body;
}

// Leaves the width to Pad. The kind held in the TVarRec decides which field is read, so an integer
// passed to %f or %s still prints. A prec of -1 means that none was given.
AnsiString FormatOne(char conv, int prec, const TVarRec& v) {
    char buf[128];
    switch (conv) {
    case 'd':
    case 'i': {
        int64_t n = v.K == TVarRec::vUInt    ? static_cast<int64_t>(v.U)
                    : v.K == TVarRec::vFloat ? static_cast<int64_t>(v.F)
                                             : v.I;
        AnsiString s = IntToStr(n < 0 ? -n : n);
        // Precision counts digits without the sign, so -7 under %.3d gives "-007".
        if (prec > 0 && static_cast<int>(s.size()) < prec) s.insert(0, prec - s.size(), '0');
        return n < 0 ? "-" + s : s;
    }
    case 'u': {
        uint64_t n = v.K == TVarRec::vUInt ? v.U : static_cast<uint64_t>(v.I);
        AnsiString s = UIntToStr(n);
        if (prec > 0 && static_cast<int>(s.size()) < prec) s.insert(0, prec - s.size(), '0');
        return s;
    }
    case 'x':
    case 'X': {
        uint64_t n = v.K == TVarRec::vUInt ? v.U : static_cast<uint64_t>(v.I);
        // A negative value that fits 32 bits prints as a 32-bit pattern: -1 gives FFFFFFFF, not
        // sixteen F digits. Values below INT32_MIN keep all 64 bits.
        if (v.K == TVarRec::vInt && v.I < 0 && v.I >= INT32_MIN) n &= 0xFFFFFFFFu;
        AnsiString s = IntToHex(n, prec > 0 ? prec : 1);
        if (conv == 'x') s = LowerCase(s);
        return s;
    }
    case 'f':
    case 'g':
    case 'e':
    case 'n': {
        long double f = v.K == TVarRec::vFloat  ? v.F
                        : v.K == TVarRec::vUInt ? static_cast<long double>(v.U)
                                                : static_cast<long double>(v.I);
        char c = conv == 'n' ? 'f' : conv;
        char spec[16];
        // Builds the C format at run time, such as "%.2Lf"; without a precision g gets 15 and the
        // others 2. The L matches the long double argument, and __mingw_snprintf is used because
        // the Microsoft runtime reads long double as a plain double.
        std::snprintf(spec, sizeof spec, "%%.%dL%c", prec >= 0 ? prec : (c == 'g' ? 15 : 2), c);
        __mingw_snprintf(buf, sizeof buf, spec, f);
        return buf;
    }
    case 'c': return AnsiString(1, static_cast<char>(v.I));
    case 'p':
        std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.P)));
        return buf;
    case 's':
    default: {
        AnsiString s = v.K == TVarRec::vStr    ? v.S
                       : v.K == TVarRec::vUInt ? UIntToStr(v.U)
                       : v.K == TVarRec::vInt  ? IntToStr(v.I)
                                               : AnsiString();
        // For text the precision is a maximum length in bytes: %.3s of "abcdef" gives "abc".
        if (prec >= 0 && static_cast<int>(s.size()) > prec) s.resize(prec);
        return s;
    }
    }
}

}  // namespace

// Walks the text once: i marks the current character while j scans ahead through flags, width,
// precision and size letters to the conversion letter. Arguments are used strictly in order; too
// few throw EConvertError, extra ones are ignored.
AnsiString FormatV(const AnsiString& fmt, std::initializer_list<TVarRec> args) {
    AnsiString out;
    const TVarRec* arg = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool left = false;
        char fill = ' ';
        // Flags are read before the width, so "%05d" has the flag 0 and width 5, while the zero in
        // "%10d" belongs to the width.
        while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0')) {
            if (fmt[j] == '-')
                left = true;
            else
                fill = '0';
            ++j;
        }
        // An absent precision (-1) must stay distinct from an explicit 0: %.0f prints no decimals,
        // but plain %f prints two.
        int width = 0, prec = -1;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
            width = width * 10 + (fmt[j++] - '0');
        if (j < fmt.size() && fmt[j] == '.') {
            prec = 0;
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
                prec = prec * 10 + (fmt[j++] - '0');
        }
        while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'L')) ++j;
        // A specifier cut off by the end of the text is copied as it stands, from its '%' on, and
        // uses up no argument.
        if (j >= fmt.size()) {
            out += fmt.substr(i);
            break;
        }
        char conv = fmt[j];
        if (arg == args.end())
            throw EConvertError("Format '" + fmt + "' invalid or incompatible with argument");
        out += Pad(FormatOne(conv, prec, *arg++), width, left, fill);
        i = j;
    }
    return out;
}

// ---- strings -------------------------------------------------------------------------------

int Pos(const AnsiString& sub, const AnsiString& s, int offset) {
    // An empty sub counts as absent, unlike in std::string::find, which would report it at the
    // offset.
    if (sub.empty() || offset < 1) return 0;
    size_t p = s.find(sub, static_cast<size_t>(offset - 1));
    return p == AnsiString::npos ? 0 : static_cast<int>(p) + 1;
}

AnsiString Copy(const AnsiString& s, int index, int count) {
    // An index below 1 moves to 1 without shortening count, so Copy("hello", -1, 3) gives "hel".
    // The clipping at the end is done by substr.
    if (index < 1) index = 1;
    if (count <= 0 || index > static_cast<int>(s.size())) return AnsiString();
    return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

void Delete(AnsiString& s, int index, int count) {
    // An index below 1 removes nothing, where Copy and Insert would move it to 1. The upper check
    // keeps erase from throwing std::out_of_range.
    if (index < 1 || index > static_cast<int>(s.size()) || count <= 0) return;
    s.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

void Insert(const AnsiString& sub, AnsiString& s, int index) {
    if (index < 1) index = 1;
    // One past the last character is a valid place and appends; anything further is pulled back to
    // it.
    if (index > static_cast<int>(s.size()) + 1) index = static_cast<int>(s.size()) + 1;
    s.insert(static_cast<size_t>(index - 1), sub);
}

AnsiString IntToStr(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return buf;
}

AnsiString UIntToStr(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    return buf;
}

// digits is a minimum, so a longer number is never cut: 0x1E240 with 2 digits still gives "1E240".
// The cap of 32 keeps the padding inside the buffer.
AnsiString IntToHex(uint64_t v, int digits) {
    char buf[40];
    if (digits > 32) digits = 32;
    std::snprintf(buf, sizeof buf, "%0*llX", digits < 1 ? 1 : digits,
                  static_cast<unsigned long long>(v));
    return buf;
}

// Reads blanks, sign, prefix and digits in that order, so "-$10" gives -16 and "$-10" fails.
// Trailing blanks fail too. On failure v is left untouched, so callers must test the result before
// using it.
bool TryStrToInt64(const AnsiString& s, int64_t& v) {
    size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ') ++i;  // the framework accepts leading blanks only
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    int base = 10;
    if (i < n && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing is left after the sign or prefix: an empty text, "-", "$" and "0x" all fail here.
    if (i >= n) return false;
    uint64_t acc = 0;
    // The largest magnitude allowed. A negative decimal may go one further to reach INT64_MIN;
    // hexadecimal may fill all 64 bits, so "$FFFFFFFFFFFFFFFF" comes out as -1.
    const uint64_t limit =
        base == 16 ? UINT64_MAX : (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
    for (; i < n; ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Tests before multiplying, because acc * base + d could wrap unnoticed. For
        // 9223372036854775808 without a sign, acc is 922337203685477580 at the last digit 8, and
        // (limit - 8) / 10 is 922337203685477579, so it is refused; a last digit of 7 passes.
        if (acc > (limit - d) / base) return false;
        acc = acc * base + d;
    }
    // Negating as unsigned lets the magnitude 2^63 become INT64_MIN without signed overflow.
    v = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

bool TryStrToInt(const AnsiString& s, int& v) {
    int64_t w;
    if (!TryStrToInt64(s, w)) return false;
    // Once the parse has succeeded, a '$' or an x can only come from the prefix, so finding one
    // anywhere means base 16.
    bool hex = s.find('$') != AnsiString::npos || s.find('x') != AnsiString::npos ||
               s.find('X') != AnsiString::npos;
    // Hexadecimal text may name any 32-bit pattern; decimal must fit a signed 32-bit value.
    if (hex) {
        if (w > static_cast<int64_t>(UINT32_MAX) || w < -static_cast<int64_t>(UINT32_MAX))
            return false;
        // "$FFFFFFFF" arrives as 4294967295 and becomes -1 here, while the same number in decimal
        // is refused below.
        v = static_cast<int>(static_cast<uint32_t>(w));
    } else {
        if (w > INT32_MAX || w < INT32_MIN) return false;
        v = static_cast<int>(w);
    }
    return true;
}

int StrToInt(const AnsiString& s) {
    int v;
    if (!TryStrToInt(s, v)) throw EConvertError(Format(SysConst::SInvalidInteger, s));
    return v;
}

int64_t StrToInt64(const AnsiString& s) {
    int64_t v;
    if (!TryStrToInt64(s, v)) throw EConvertError(Format(SysConst::SInvalidInteger, s));
    return v;
}

// def stands for bad text and for numbers out of range alike; a caller that must tell them from a
// real value equal to def needs TryStrToInt.
int StrToIntDef(const AnsiString& s, int def) {
    int v;
    return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(const AnsiString& s, int64_t def) {
    int64_t v;
    return TryStrToInt64(s, v) ? v : def;
}

AnsiString FloatToStrF2(long double v, int decimals) {
    char buf[64];
    __mingw_snprintf(buf, sizeof buf, "%.*Lf", decimals, v);
    return buf;
}

// Control characters, tabs and line breaks go as well as blanks. The unsigned cast matters: where
// char is signed, bytes from 0x80 up would be negative and be trimmed as if they were blanks.
AnsiString TrimLeft(const AnsiString& s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    return s.substr(i);
}

AnsiString TrimRight(const AnsiString& s) {
    size_t n = s.size();
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
    return s.substr(0, n);
}

AnsiString Trim(const AnsiString& s) { return TrimLeft(TrimRight(s)); }

AnsiString UpperCase(const AnsiString& s) {
    AnsiString r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

AnsiString LowerCase(const AnsiString& s) {
    AnsiString r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

AnsiString AnsiUpperCase(const AnsiString& s) {
    AnsiString r = s;
    if (!r.empty()) CharUpperBuffA(&r[0], static_cast<DWORD>(r.size()));
    return r;
}

AnsiString AnsiLowerCase(const AnsiString& s) {
    AnsiString r = s;
    if (!r.empty()) CharLowerBuffA(&r[0], static_cast<DWORD>(r.size()));
    return r;
}

int CompareStr(const AnsiString& a, const AnsiString& b) { return a.compare(b); }

// Folding to upper case also fixes the order: '_' (95) sorts after the letters (65 to 90). Folding
// to lower case would put it before them and change any order built on this.
int CompareText(const AnsiString& a, const AnsiString& b) {
    return UpperCase(a).compare(UpperCase(b));
}

bool SameText(const AnsiString& a, const AnsiString& b) {
    // ASCII folding keeps the length, so texts of different sizes are unequal without building the
    // two folded copies.
    return a.size() == b.size() && CompareText(a, b) == 0;
}

int AnsiCompareText(const AnsiString& a, const AnsiString& b) {
    // CompareStringA answers 1, 2 or 3 for less, equal and greater, and taking off 2 gives the
    // usual sign. Its failure value 0 becomes -2, so a failed call never reads as equal. The order
    // follows the user's locale and can differ between machines.
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(),
                          static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) -
           2;
}

bool AnsiSameText(const AnsiString& a, const AnsiString& b) { return AnsiCompareText(a, b) == 0; }

AnsiString StringReplaceAll(const AnsiString& s, const AnsiString& from, const AnsiString& to) {
    // An empty search text would match at every position without moving i, and the loop would not
    // end.
    if (from.empty()) return s;
    AnsiString r;
    size_t i = 0;
    // The search resumes after the matched part of s, so inserted text is not searched again:
    // replacing "a" by "aa" in "aa" gives "aaaa" and stops.
    for (size_t p; (p = s.find(from, i)) != AnsiString::npos; i = p + from.size())
        r += s.substr(i, p - i) + to;
    return r + s.substr(i);
}

// Doubles inner quotes, so it's becomes 'it''s'.
AnsiString QuotedStr(const AnsiString& s) { return "'" + StringReplaceAll(s, "'", "''") + "'"; }

// The one core of the code-page conversions: what the system could convert, nothing more.
WideString AnsiToWide(const AnsiString& s, unsigned codePage) {
    if (s.empty()) return WideString();
    const int len = static_cast<int>(s.size());
    // The first call only measures. Because the length is passed, embedded nulls are converted
    // like other characters and no terminator is counted.
    int n = MultiByteToWideChar(codePage, 0, s.data(), len, nullptr, 0);
    // An empty result for a non-empty text therefore means that the conversion failed.
    if (n <= 0) return WideString();
    WideString w(static_cast<size_t>(n), L'\0');
    n = MultiByteToWideChar(codePage, 0, s.data(), len, &w[0], n);
    w.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return w;
}

// WideCharToMultiByte fails with ERROR_INVALID_FLAGS if one of these code pages is given
// WC_NO_BEST_FIT_CHARS.
unsigned long NoBestFitFlags(unsigned codePage) {
    // UTF-7, UTF-8, the ISO-2022 forms, ISCII and the symbol code page take no flags at all.
    switch (codePage) {
    case 42:
    case 50220:
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case 52936:
    case 54936:
    case 65000:
    case 65001: return 0;
    default: return codePage >= 57002 && codePage <= 57011 ? 0 : WC_NO_BEST_FIT_CHARS;
    }
}

AnsiString WideToAnsi(const WideString& s, unsigned codePage) {
    if (s.empty()) return AnsiString();
    const int len = static_cast<int>(s.size());
    DWORD flags = NoBestFitFlags(codePage);
    int n = WideCharToMultiByte(codePage, flags, s.data(), len, nullptr, 0, nullptr, nullptr);
    // Needed for code page 0 too: the switch in NoBestFitFlags sees 0, not the page behind it, so
    // a system set to UTF-8 is found out only by this error. The second call must use the same
    // flags as the measuring one.
    if (n <= 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;  // a code page that takes no flags (the round trip of the exact form tells)
        n = WideCharToMultiByte(codePage, flags, s.data(), len, nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) return AnsiString();
    AnsiString a(static_cast<size_t>(n), '\0');
    n = WideCharToMultiByte(codePage, flags, s.data(), len, &a[0], n, nullptr, nullptr);
    a.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return a;
}

// out is filled even when the answer is false, so it must not be used without checking the result.
// An empty out for a non-empty s is a failed conversion and counts as inexact.
bool WideToAnsiExact(const WideString& s, AnsiString& out, unsigned codePage) {
    out = WideToAnsi(s, codePage);
    if (s.empty()) return true;
    // Back again: a default character, a lone surrogate or two characters sharing one form
    // all come back as something else.
    return !out.empty() && AnsiToWide(out, codePage) == s;
}

// ---- files and paths -----------------------------------------------------------------------

namespace {
size_t LastDelimiter(const AnsiString& name, const char* delims) {
    size_t p = name.find_last_of(delims);
    return p;
}
}  // namespace

AnsiString ExtractFilePath(const AnsiString& name) {
    size_t p = LastDelimiter(name, "\\:/");
    return p == AnsiString::npos ? AnsiString() : name.substr(0, p + 1);
}

// The separator is dropped except where it belongs to a root: "C:\a\b" gives "C:\a", but "C:\a"
// gives "C:\" and "\a" gives "\". "C:" alone would mean the current directory of that drive.
AnsiString ExtractFileDir(const AnsiString& name) {
    size_t p = LastDelimiter(name, "\\:/");
    if (p == AnsiString::npos) return AnsiString();
    if (p > 0 && (name[p] == '\\' || name[p] == '/') && name[p - 1] != ':')
        return name.substr(0, p);
    return name.substr(0, p + 1);
}

AnsiString ExtractFileName(const AnsiString& name) {
    size_t p = LastDelimiter(name, "\\:/");
    return p == AnsiString::npos ? name : name.substr(p + 1);
}

AnsiString ExtractFileExt(const AnsiString& name) {
    // Path separators are searched along with the dot, so a dot in a directory name is not taken
    // for an extension: "dir.v2\readme" has none. The result includes the dot.
    size_t p = LastDelimiter(name, ".\\:/");
    return (p == AnsiString::npos || name[p] != '.') ? AnsiString() : name.substr(p);
}

// ext must bring its own dot; an empty ext removes the old one. A name without an extension has
// ext appended.
AnsiString ChangeFileExt(const AnsiString& name, const AnsiString& ext) {
    size_t p = LastDelimiter(name, ".\\:/");
    if (p == AnsiString::npos || name[p] != '.') return name + ext;
    return name.substr(0, p) + ext;
}

AnsiString IncludeTrailingPathDelimiter(const AnsiString& s) {
    return (!s.empty() && s.back() == '\\') ? s : s + "\\";
}

AnsiString ExcludeTrailingPathDelimiter(const AnsiString& s) {
    return (!s.empty() && s.back() == '\\') ? s.substr(0, s.size() - 1) : s;
}

AnsiString ExpandFileName(const AnsiString& name) {
    char buf[MAX_PATH * 4];
    char* part = nullptr;
    DWORD n = GetFullPathNameA(name.c_str(), sizeof buf, buf, &part);
    // When the buffer is too small the call returns the size it needs, so n is then no length of
    // text in buf. In that case and on failure the name comes back unexpanded.
    return (n == 0 || n >= sizeof buf) ? name : AnsiString(buf, n);
}

bool FileExists(const AnsiString& name) {
    DWORD a = GetFileAttributesA(name.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const AnsiString& name) {
    DWORD a = GetFileAttributesA(name.c_str());
    // The invalid value has all bits set, the directory bit included, so without the first test a
    // missing path would pass as a directory.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates missing parents from the top down by calling itself on the parent first. An empty path
// gives false, an existing directory true.
bool ForceDirectories(const AnsiString& dir) {
    AnsiString d = ExcludeTrailingPathDelimiter(dir);
    if (d.empty() || DirectoryExists(d)) return !d.empty();
    AnsiString parent = ExtractFileDir(d);
    // A root such as "C:" is its own parent, and the comparison with d ends the recursion there.
    if (!parent.empty() && parent != d && !ForceDirectories(parent)) return false;
    // The already-exists error counts as success, so it does no harm if another process creates
    // the directory after the check above.
    return CreateDirectoryA(d.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool DeleteFile(const AnsiString& name) { return DeleteFileA(name.c_str()) != 0; }

// MoveFileA fails when the target file exists, so nothing is overwritten; callers that want to
// replace a file must delete the target first.
bool RenameFile(const AnsiString& from, const AnsiString& to) {
    return MoveFileA(from.c_str(), to.c_str()) != 0;
}

int64_t FileSizeByName(const AnsiString& name) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &d)) return -1;
    return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

AnsiString GetCurrentDir() {
    char buf[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    // If the buffer is too small, n is the size needed, and the answer is empty rather than a cut
    // path.
    return n < sizeof buf ? AnsiString(buf, n) : AnsiString();
}

AnsiString GetTempDir() {
    char buf[MAX_PATH * 4];
    DWORD n = GetTempPathA(sizeof buf, buf);
    return IncludeTrailingPathDelimiter(n < sizeof buf ? AnsiString(buf, n) : AnsiString("."));
}

// ---- system --------------------------------------------------------------------------------

AnsiString SysErrorMessage(unsigned long code) {
    char* buf = nullptr;
    // With the allocate flag the system stores a pointer to its own buffer in buf, hence the cast,
    // and LocalFree must release it. Inserts are ignored because some system messages hold
    // placeholders such as %1 for which there are no arguments here.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    AnsiString s = (n && buf) ? AnsiString(buf, n) : AnsiString();
    if (buf) LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

unsigned long GetLastOSError() { return GetLastError(); }

// The error code is read as the argument, before the formatting makes system calls that could
// replace it.
void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

void RaiseLastOSError(unsigned long code) {
    // A code of 0 has no useful system text, so it gets the general message; the function throws
    // either way.
    if (code != 0)
        throw EOSError(Format("System Error.  Code: %d.\r\n%s", static_cast<int64_t>(code),
                              SysErrorMessage(code)));
    throw EOSError("A call to an OS function failed");
}

namespace {
// Splits at blanks and control characters outside double quotes. Quotes are dropped and may open
// in mid-word, backslashes escape nothing, and "" gives an empty argument. For example, "C:\my
// app\a.exe" -q yields C:\my app\a.exe and -q.
std::vector<AnsiString> ParseCommandLine() {
    std::vector<AnsiString> out;
    const char* p = GetCommandLineA();
    while (*p) {
        while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
        // Blanks at the end of the line must not produce an empty last argument.
        if (!*p) break;
        AnsiString a;
        bool q = false;
        while (*p && (q || static_cast<unsigned char>(*p) > ' ')) {
            if (*p == '"')
                q = !q;
            else
                a += *p;
            ++p;
        }
        out.push_back(a);
    }
    return out;
}
}  // namespace

// A reserve of 1 makes an answer that fills the buffer count as cut, so the call is repeated with
// a larger one. A failed call answers 0 characters and thus gives an empty name.
AnsiString ModuleFileName(HMODULE module) {
    AnsiString name;
    // 32,767 characters: the longest name a file can have
    ReadWholeText([&](char* buf, DWORD size) { return GetModuleFileNameA(module, buf, size); },
                  MAX_PATH, 32768, 1, name);
    return name;
}

AnsiString ParamStr(int index) {
    // Index 0 is the full path from the system, not the first word of the command line, which may
    // be relative or lack the extension.
    if (index == 0) return ModuleFileName(nullptr);
    std::vector<AnsiString> a = ParseCommandLine();
    return index > 0 && index < static_cast<int>(a.size()) ? a[index] : AnsiString();
}

int ParamCount() {
    // The first word is the program itself and is not counted; an empty command line would give
    // -1, hence the check.
    int n = static_cast<int>(ParseCommandLine().size()) - 1;
    return n < 0 ? 0 : n;
}

uint32_t GetTickCountMs() { return GetTickCount(); }

uint32_t TickDiff(uint32_t start, uint32_t end) {
    return end >= start ? end - start : (0xFFFFFFFFu - start) + end;
}

namespace {
// 24 * 60 * 60 seconds times 10,000,000 ticks. The day count below spans 1601-01-01 to 1899-12-30.
constexpr double kFileTimeTicksPerDay = 864000000000.0;
constexpr double kDays1601To1899 = 109205.0;
}  // namespace

// Tick count 0 gives -109205.0. A double cannot hold present-day tick counts exactly, so a round
// trip through DateTimeToFileTime may be off by some ticks; such times should not be compared for
// equality.
TDateTime FileTimeToDateTime(const FILETIME& ft) {
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<double>(t) / kFileTimeTicksPerDay - kDays1601To1899;
}

bool DateTimeToFileTime(TDateTime value, FILETIME& ft) {
    const double ticks = (value + kDays1601To1899) * kFileTimeTicksPerDay;
    // Must come before the cast, because converting a negative double to an unsigned integer is
    // undefined.
    if (ticks < 0) return false;
    const uint64_t t = static_cast<uint64_t>(ticks);
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return true;
}

// DOS time counts in steps of two seconds and starts in 1980, so odd seconds are lost and earlier
// dates give false.
bool FileTimeToLocalDosDate(const FILETIME& utc, uint32_t& dos) {
    dos = 0;
    FILETIME local;
    WORD d = 0, t = 0;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &d, &t))
        return false;
    dos = (uint32_t(d) << 16) | t;
    return true;
}

TDateTime Now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    // The conversion applies no time zone, so local fields stay local and the result is local
    // time, not UTC.
    SystemTimeToFileTime(&st, &ft);
    return FileTimeToDateTime(ft);
}

void DecodeTime(TDateTime t, Word& h, Word& m, Word& s, Word& ms) {
    // Only the part after the point is the time of day, and for dates before the epoch it still
    // counts forward: -1.25 gives 0.25, which is 06:00.
    double frac = t - static_cast<int64_t>(t);
    if (frac < 0) frac = -frac;
    // Adding a half rounds to the nearest millisecond; plain truncation could turn a time stored
    // slightly low into the millisecond before. For 0.75 the total is 64800000, which gives
    // 18:00:00.000.
    uint32_t total = static_cast<uint32_t>(frac * 86400000.0 + 0.5);
    h = static_cast<Word>(total / 3600000);
    m = static_cast<Word>(total / 60000 % 60);
    s = static_cast<Word>(total / 1000 % 60);
    ms = static_cast<Word>(total % 1000);
}
