// The class library's run-time routines that the forwarding layer reaches and base/ does not
// carry: string, search, date and time routines.
#include "socket/NetLibrary.h"

#include <cmath>
#include <cstdio>

namespace {

// A search leaves out entries with these attributes unless the caller asks for them; read-only and
// archive entries are not affected.
constexpr int SearchAttrMask =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// Folds towards lower case, so '_' (95) orders before letters here but after them in
// NetCompareTextA, which folds to upper case.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Bytes compare unsigned, so 128 and up follow ASCII. A zero byte reached in both strings ends the
// loop before it reads past the terminators.
int CompareBytes(const char* a, const char* b, size_t max, bool fold) {
    for (size_t i = 0; i < max; ++i) {
        const unsigned char x = static_cast<unsigned char>(fold ? FoldAscii(a[i]) : a[i]);
        const unsigned char y = static_cast<unsigned char>(fold ? FoldAscii(b[i]) : b[i]);
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

// Fills the record from the current find data unless the entry is excluded.
bool FillSearchRec(TSearchRec& F) {
    const int attr = static_cast<int>(F.FindData.dwFileAttributes);
    if (attr & F.ExcludeAttr) return false;
    uint32_t dos = 0;
    FileTimeToLocalDosDate(F.FindData.ftLastWriteTime, dos);
    F.Time = static_cast<int>(dos);
    // The high half is widened before the shift, so sizes of 4 GB and more keep their upper bits.
    F.Size = (static_cast<int64_t>(F.FindData.nFileSizeHigh) << 32) | F.FindData.nFileSizeLow;
    F.Attr = attr;
    F.Name = F.FindData.cFileName;
    return true;
}

// Tests the entry already in FindData before fetching another, so a fresh search and a continued
// one can both use it. When no entry is left, the result is the error of FindNextFileA.
int FindMatching(TSearchRec& F) {
    while (!FillSearchRec(F))
        if (!FindNextFileA(F.FindHandle, &F.FindData)) return static_cast<int>(GetLastError());
    return 0;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1899-12-30 of a valid date.
double EncodeDateDays(int y, int m, int d) {
    // Days before each month in a common year; the leap day is added below from March on. For
    // 1899-12-30 the sum is 692770 + 474 - 18 + 4 + 334 + 30 = 693594, which gives day 0.
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int py = y - 1;
    int days = py * 365 + py / 4 - py / 100 + py / 400 + before[m - 1] + d;
    if (m > 2 && IsLeap(y)) ++days;
    return days - 693594.0;  // days of 0001-01-01 .. 1899-12-30
}

bool ValidDate(int y, int m, int d) {
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must pass before it indexes the table. EncodeDateDays indexes its own table
    // unchecked, so its callers validate first.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    return d <= len[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// Reads up to `max` digits; false when there is none.
bool ReadNumber(const AnsiString& s, size_t& i, int max, int& v) {
    // On success i stands behind the last digit taken. The callers pass a limit of four digits or
    // fewer, which also keeps v from overflowing.
    size_t start = i;
    v = 0;
    while (i < s.size() && i - start < static_cast<size_t>(max) && s[i] >= '0' && s[i] <= '9')
        v = v * 10 + (s[i++] - '0');
    return i > start;
}

[[noreturn]] void BadDateTime(const AnsiString& s) {
    throw EConvertError(Format("'%s' is not a valid date and time", s));
}

}  // namespace

TFormatSettings NetLocaleFormatSettings() {
    // GetLocaleInfoA counts the terminating zero, so a result above 1 means that a character was
    // stored; otherwise the field keeps its default.
    TFormatSettings f;
    char buf[8] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDATE, buf, sizeof buf) > 1)
        f.DateSeparator = buf[0];
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buf, sizeof buf) > 1)
        f.TimeSeparator = buf[0];
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDATE, buf, sizeof buf) > 1)
        f.DateOrder = buf[0] - '0';
    return f;
}

AnsiString _BoolToStr(bool B, bool UseBoolStrs) {
    if (UseBoolStrs) return B ? "True" : "False";
    return B ? "-1" : "0";
}

AnsiString _FloatToStr(long double Value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.15Lg", Value);
    return buf;
}

int _AnsiStrComp(const char* S1, const char* S2) {
    // CompareStringA answers 1, 2 or 3 for less, equal and greater; subtracting CSTR_EQUAL (2)
    // turns that into -1, 0 or 1.
    return CompareStringA(LOCALE_USER_DEFAULT, 0, S1, -1, S2, -1) - CSTR_EQUAL;
}

AnsiString _StringReplace(const AnsiString& S, const AnsiString& OldPattern,
                          const AnsiString& NewPattern, TReplaceFlags Flags) {
    // An empty pattern would match at the same place forever under rfReplaceAll.
    if (OldPattern.empty()) return S;
    const bool fold = Flags.Contains(rfIgnoreCase);
    // Only the search uses the lower-cased copies. The output is cut from S at the offsets found
    // in them, which requires lower-casing to keep the length.
    const AnsiString hay = fold ? AnsiLowerCase(S) : S;
    const AnsiString needle = fold ? AnsiLowerCase(OldPattern) : OldPattern;
    AnsiString out;
    size_t from = 0;
    for (;;) {
        const size_t at = hay.find(needle, from);
        if (at == AnsiString::npos) break;
        out += S.substr(from, at - from) + NewPattern;
        // The search goes on behind the match, so inserted text is not searched again: "aa" to "b"
        // in "aaa" gives "ba".
        from = at + needle.size();
        if (!Flags.Contains(rfReplaceAll)) break;
    }
    return out + S.substr(from);
}

char* _StrLower(char* Str) {
    for (char* p = Str; p && *p; ++p) *p = FoldAscii(*p);
    return Str;
}

int _StrComp(const char* S1, const char* S2) { return CompareBytes(S1, S2, SIZE_MAX, false); }
int _StrIComp(const char* S1, const char* S2) { return CompareBytes(S1, S2, SIZE_MAX, true); }
int _StrLComp(const char* S1, const char* S2, size_t MaxLen) {
    return CompareBytes(S1, S2, MaxLen, false);
}
int _StrLIComp(const char* S1, const char* S2, size_t MaxLen) {
    return CompareBytes(S1, S2, MaxLen, true);
}

int _FindFirst(const AnsiString& Path, int Attr, TSearchRec& F) {
    // Attributes not asked for become exclusions: Attr 0 skips hidden, system and directory
    // entries, while asking for directories still skips the other two.
    F.ExcludeAttr = ~Attr & SearchAttrMask;
    F.FindHandle = FindFirstFileA(Path.c_str(), &F.FindData);
    if (F.FindHandle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    const int r = FindMatching(F);
    // The handle is released here on failure, so the caller owes _FindClose only after a result of
    // 0. The error code is already in r and survives the close.
    if (r != 0) _FindClose(F);
    return r;
}

// Needs the handle of a successful _FindFirst and leaves it open when the entries run out.
int _FindNext(TSearchRec& F) {
    if (!FindNextFileA(F.FindHandle, &F.FindData)) return static_cast<int>(GetLastError());
    return FindMatching(F);
}

void _FindClose(TSearchRec& F) {
    if (F.FindHandle != INVALID_HANDLE_VALUE) FindClose(F.FindHandle);
    // Resetting the handle makes a second close do nothing.
    F.FindHandle = INVALID_HANDLE_VALUE;
}

TDateTime _FileDateToDateTime(int FileDate) {
    // The date sits in the high word. Going through DWORD keeps the shift unsigned, which matters
    // from 2044 on, when the top bit is set.
    const Word date = static_cast<Word>(static_cast<DWORD>(FileDate) >> 16);
    const Word time = static_cast<Word>(FileDate & 0xFFFF);
    // Seven bits of years since 1980, four of month, five of day: 0x5A21 gives 45, 1 and 1, so
    // 2025-01-01. A FileDate of 0 has month 0 and raises EConvertError.
    const int y = (date >> 9) + 1980, m = (date >> 5) & 15, d = date & 31;
    if (!ValidDate(y, m, d)) throw EConvertError("Invalid file date");
    return EncodeDateDays(y, m, d) +
           _EncodeTime(time >> 11, (time >> 5) & 63, static_cast<Word>((time & 31) * 2), 0);
}

TDateTime _Date() { return std::floor(Now()); }

void _DecodeDate(TDateTime Date, Word& Year, Word& Month, Word& Day) {
    // Civil date of a day count (days since 0001-01-01 as the proleptic Gregorian calendar).
    int n = static_cast<int>(std::floor(Date)) + 693593;
    const int y400 = n / 146097;
    n %= 146097;
    int y100 = n / 36524;
    // The last day of a 400-year cycle divides to 4 and belongs to the fourth century, hence the
    // cap; y1 needs the same on the last day of a leap year. For 2000-12-31, n is 146096: y100 is
    // capped to 3, y4 is 24, y1 is capped to 3, and day index 365 remains.
    if (y100 == 4) y100 = 3;
    n -= y100 * 36524;
    const int y4 = n / 1461;
    n %= 1461;
    int y1 = n / 365;
    if (y1 == 4) y1 = 3;
    n -= y1 * 365;
    int y = y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1;
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 0;
    while (true) {
        const int l = len[m] + (m == 1 && IsLeap(y) ? 1 : 0);
        if (n < l) break;
        n -= l;
        ++m;
    }
    Year = static_cast<Word>(y);
    Month = static_cast<Word>(m + 1);
    Day = static_cast<Word>(n + 1);
}

AnsiString _DateTimeToStr(TDateTime DateTime) {
    Word y, mo, d, h, mi, s, ms;
    _DecodeDate(DateTime, y, mo, d);
    DecodeTime(DateTime, h, mi, s, ms);
    SYSTEMTIME st = {};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    char date[80] = {}, time[80] = {};
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, sizeof date);
    // The time part is left out at midnight, as the class library does.
    if (h == 0 && mi == 0 && s == 0) return date;
    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, sizeof time);
    return AnsiString(date) + " " + time;
}

TDateTime _EncodeTime(Word Hour, Word Min, Word Sec, Word MSec) {
    if (Hour > 23 || Min > 59 || Sec > 59 || MSec > 999) throw EConvertError("Invalid time");
    // Milliseconds since midnight as a fraction of a day: 12:00 is 43200000 / 86400000 = 0.5.
    return (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / 86400000.0;
}

TDateTime _StrToDateTime(const AnsiString& S, const TFormatSettings& Settings) {
    const AnsiString t = Trim(S);
    size_t i = 0;
    int part[3];
    for (int k = 0; k < 3; ++k) {
        // The separator is required before the second and third number only, and the length test
        // must come before t[i++].
        if (k > 0 && (i >= t.size() || t[i++] != Settings.DateSeparator)) BadDateTime(S);
        if (!ReadNumber(t, i, 4, part[k])) BadDateTime(S);
    }
    int y, m, d;
    switch (Settings.DateOrder) {
    case 1: d = part[0], m = part[1], y = part[2]; break;
    case 2: y = part[0], m = part[1], d = part[2]; break;
    default: m = part[0], d = part[1], y = part[2]; break;
    }
    // Two-digit years fall into 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    if (y < 100) y += y < 50 ? 2000 : 1900;
    if (!ValidDate(y, m, d)) BadDateTime(S);
    TDateTime result = EncodeDateDays(y, m, d);
    while (i < t.size() && t[i] == ' ') ++i;
    if (i == t.size()) return result;
    int h = 0, mi = 0, sec = 0, ms = 0;
    // Hour and minute are both required once anything follows the date. The operands must stay in
    // this order, since each one moves i for the next.
    if (!ReadNumber(t, i, 2, h) || i >= t.size() || t[i++] != Settings.TimeSeparator ||
        !ReadNumber(t, i, 2, mi))
        BadDateTime(S);
    if (i < t.size() && t[i] == Settings.TimeSeparator) {
        ++i;
        if (!ReadNumber(t, i, 2, sec)) BadDateTime(S);
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (!ReadNumber(t, i, 3, ms)) BadDateTime(S);
        }
    }
    while (i < t.size() && t[i] == ' ') ++i;
    const AnsiString suffix = UpperCase(t.substr(i));
    if (suffix == "AM" || suffix == "PM") {
        if (h < 1 || h > 12) BadDateTime(S);
        // The remainder maps 12 to 0 before the afternoon is added: 12 AM is 0, 12 PM is 12, 1 PM
        // is 13.
        h = h % 12 + (suffix == "PM" ? 12 : 0);
    } else if (!suffix.empty()) {
        BadDateTime(S);
    }
    // Checked here although _EncodeTime checks too, so that the error quotes the caller's text.
    if (h > 23 || mi > 59 || sec > 59) BadDateTime(S);
    return result + _EncodeTime(static_cast<Word>(h), static_cast<Word>(mi), static_cast<Word>(sec),
                                static_cast<Word>(ms));
}

TDateTime _StrToDateTime(const AnsiString& S) {
    return _StrToDateTime(S, NetLocaleFormatSettings());
}

void _ShowException(const Exception& E, void*) {
    MessageBoxA(nullptr, E.Message().c_str(), "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}
