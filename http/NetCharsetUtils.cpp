/*
 * Maps between MIME charset names, enum values and Windows code pages through one constant table,
 * and asks the platform about the code pages it supports and those of locales. The rows of kRows
 * become a vector whose index equals the enum value, with entry 0 standing for the system code
 * page. Lookups by name or code page scan that vector, while a lookup by enum value indexes it
 * directly. Name-to-code-page conversions then pass the result through a support check, and the
 * Def variants fall back to the system code page. Returned info pointers refer into the shared
 * table, which is built once and not changed afterwards.
 */
#include "http/NetCharsetUtils.h"

#include "socket/NetUtils.h"

namespace {

// The names must be lower case and separated by single blanks, because lookups lower the sought
// name and compare it exactly with each piece. The first name is the one reported for the charset.
// An empty friendly name keeps the row out of the friendly list.
struct TRow {
    LongWord cp;
    const char* names;
    const char* friendly;
};

// Entries 1 to 79, in TMimeCharset order; entry 0 is filled from the system code page.
const TRow kRows[] = {
    {CP_NOT_MAPPED, "", ""},
    {65001, "utf-8", "Unicode (UTF-8)"},
    {1250, "windows-1250", "Central European (Windows)"},
    {1251, "windows-1251", "Cyrillic (Windows)"},
    {1252, "windows-1252", "Western European (Windows)"},
    {1253, "windows-1253", "Greek (Windows)"},
    {1254, "windows-1254", "Turkish (Windows)"},
    {1255, "windows-1255", "Hebrew (Windows)"},
    {1256, "windows-1256", "Arabic (Windows)"},
    {1257, "windows-1257", "Baltic (Windows)"},
    {1258, "windows-1258", "Vietnamese (Windows)"},
    {28591, "iso-8859-1 iso_8859-1:1987 iso-ir-100 iso_8859-1 latin1 l1 ibm819 cp819 csisoatin1",
     "Western European (ISO)"},
    {28592, "iso-8859-2 iso_8859-2:1987 iso-ir-101 iso_8859-2 latin2 l2 csisolatin2",
     "Central European (ISO)"},
    {28593, "iso-8859-3 iso_8859-3:1988 iso-ir-109 iso_8859-3 latin3 l3 csisolatin3", ""},
    {28594, "iso-8859-4 iso_8859-4:1988 iso-ir-110 iso_8859-4 latin4 l4 csisolatin4",
     "Baltic (ISO)"},
    {28595, "iso-8859-5 iso_8859-5:1988 iso-ir-144 iso_8859-5 cyrillic csisolatincyrillic",
     "Cyrillic (ISO)"},
    {28596,
     "iso-8859-6 iso_8859-6:1987 iso-ir-127 iso_8859-6 ecma-114 asmo-708 arabic csisolatinarabic",
     "Arabic (ISO)"},
    {28597,
     "iso-8859-7 iso_8859-7:1987 iso-ir-126 iso_8859-7 elot_928 ecma-118 greek greek8 "
     "csisolatingreek",
     "Greek (ISO)"},
    {28598, "iso-8859-8 iso_8859-8:1988 iso-ir-138 iso_8859-8 hebrew csisolatinhebrew",
     "Hebrew (ISO-Visual)"},
    {38598, "iso-8859-8-i csiso88598i", "Hebrew (ISO-Logical)"},
    {28599, "iso-8859-9 iso_8859-9:1989 iso-ir-148 iso_8859-9 latin5 l5 csisolatin5",
     "Turkish (ISO)"},
    {28603, "iso-8859-13", "Estonian (ISO)"},
    {28605, "iso-8859-15 iso_8859-15 latin-9", "Latin 9 (ISO)"},
    {50220, "iso-2022-jp", ""},
    {50221, "csiso2022jp", ""},
    {50222, "iso-2022-jp-2 csiso2022jp2", ""},
    {50225, "iso-2022-kr csiso2022kr", ""},
    {50229, "iso-2022-cn", ""},
    {50227, "x-cp50227", ""},
    {51932, "euc-jp cseucpkdfmtjapanese extended_unix_code_packed_format_for_japanese", ""},
    {20936, "gb_2312-80 iso-ir-58 chinese csiso58gb231280", ""},
    {936, "gb2312 csgb2312 gbk cp936 ms936 windows-936", "Chinese Simplified (GB2312)"},
    {52936, "hz-gb-2312", "Chinese Simplified (HZ)"},
    {54936, "gb18030", "Chinese Simplified (GB18030)"},
    {51936, "euc-cn", ""},
    {20866, "koi8-r cskoi8r", "Cyrillic (KOI8-R)"},
    {21866, "koi8-u", "Cyrillic (KOI8-U)"},
    {1200, "utf-16 utf-16le", ""},
    {1201, "utf-16be unicodefffe", ""},
    {65000, "utf-7 unicode-1-1-utf-7 csunicode11utf7", "Unicode (UTF-7)"},
    {932, "shift_jis ms_kanji csshiftjis", "Japanese (JIS)"},
    {950, "big5 csbig5 big-5 cp950", "Chinese Traditional (Big5)"},
    {949, "ks_c_5601-1987 iso-ir-149 ks_c_5601-1989 ksc_5601 korean csksc56011987", "Korean"},
    {51949, "euc-kr", "Korean (EUC)"},
    {874, "windows-874", "Thai (Windows)"},
    {37, "ibm037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-n csibm037", ""},
    {437, "ibm437 cp437 437 cspc8codepage437", ""},
    {500, "ibm500 cp500 ebcdic-cp-be ebcdic-cp-ch csibm500", ""},
    {850, "ibm850 cp850 cspc850multilingual", ""},
    {852, "ibm852 852 cp852 cspcp852", ""},
    {855, "ibm855 cp855 855 csibm855", ""},
    {857, "ibm857 cp857 857 csibm857", ""},
    {858, "ibm00858 ccsid00858 cp00858 pc-multilingual-850+euro", ""},
    {860, "ibm860 cp860 860 csibm860", ""},
    {861, "ibm861 cp861 861 cp-is csibm861", ""},
    {862, "ibm862 cp862 862 cspc862latinhebrew", ""},
    {863, "ibm863 cp863 863 csibm863", ""},
    {864, "ibm864 cp864 csibm864", ""},
    {865, "ibm865 cp865 865 csibm865", ""},
    {866, "ibm866 cp866 866 csibm866", ""},
    {869, "ibm869 cp869 869 cp-gr csibm869", ""},
    {870, "ibm870 cp870 ebcdic-cp-roece ebcdic-cp-yu csibm870", ""},
    {1026, "ibm1026 cp1026 csibm1026", ""},
    {1047, "ibm1047 ibm-1047", ""},
    {1140, "ibm01140 ccsid01140 cp01140 ebcdic-us-37+euro", ""},
    {1141, "ibm01141 ccsid01141 cp01141 ebcdic-de-273+euro", ""},
    {1142, "ibm01142 ccsid01142 cp01142 ebcdic-dk-277+euro ebcdic-no-277+euro", ""},
    {1143, "ibm01143 ccsid01143 cp01143 ebcdic-fi-278+euro ebcdic-se-278+euro", ""},
    {1144, "ibm01144 ccsid01144 cp01144 ebcdic-it-280+euro", ""},
    {1145, "ibm01145 ccsid01145 cp01145 ebcdic-es-284+euro", ""},
    {1146, "ibm01146 ccsid01146 cp01146 ebcdic-gb-285+euro", ""},
    {1147, "ibm01147 ccsid01147 cp01147 ebcdic-fr-297+euro", ""},
    {1148, "ibm01148 ccsid01148 cp01148 ebcdic-international-500+euro", ""},
    {1149, "ibm01149 ccsid01149 cp01149 ebcdic-is-871+euro", ""},
    {10000, "macintosh mac csmacintosh", ""},
    {12000, "utf-32 utf-32le", ""},
    {12001, "utf-32be", ""},
    {20127,
     "us-ascii ascii us ansi_x3.4-1968 iso-ir-6 ansi_x3.4-1986 iso_646.irv:1991 iso646-us ibm367 "
     "cp367 csascii",
     ""},
    {20261, "t.61-8bit t.61-7bit iso-ir-103 iso-ir-102 csiso103t618bit csiso102t617bit", ""},
};
// Only the number of rows is checked here, not their order. A new charset needs its row at the
// same position as its enum value, or every later entry is paired with the wrong code page.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == CS_LAST_ITEM - 1, "one row per charset");

// Takes the table as a parameter because BuildTable calls it while CharsetInfos is still being
// initialised. The scan starts at 2 so that a system code page is reported as its own charset:
// with 1252 as system page, 1252 gives WIN_1252 and only 0 gives CS_DEFAULT.
TMimeCharset EntryOfCodePage(const TCharsetInfos& t, LongWord cp) {
    if (cp == 0) return CS_DEFAULT;
    for (size_t i = 2; i < t.size(); ++i)
        if (t[i].CodePage == cp) return t[i].MimeCharset;
    return CS_NOTMAPPED;
}

TCharsetInfos BuildTable() {
    TCharsetInfos t;
    t.reserve(CS_LAST_ITEM);
    // The name "dummy" is a placeholder that is replaced below, unless the system code page is
    // reported as 0. The code page is read once, when the table is built.
    t.push_back({CS_DEFAULT, NetGetAcp(), "dummy", ""});
    // Row i becomes entry i + 1, since entry 0 is already in place. For example kRows[1], utf-8,
    // lands at index 2, which is the value of UTF_8.
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i)
        t.push_back(
            {static_cast<TMimeCharset>(i + 1), kRows[i].cp, kRows[i].names, kRows[i].friendly});
    // Entry 0 answers to the names of the system code page (none when it is not mapped).
    TMimeCharset sys = EntryOfCodePage(t, t[0].CodePage);
    // For an unmapped system code page sys is CS_NOTMAPPED, whose empty name is copied, so entry 0
    // then matches no name.
    if (sys != CS_DEFAULT) t[0].MimeName = t[sys].MimeName;
    return t;
}

AnsiString FirstName(const AnsiString& names) {
    size_t blank = names.find(' ');
    return blank == AnsiString::npos ? names : names.substr(0, blank);
}

// Compares whole blank-separated pieces, so "utf-1" does not match "utf-16". With "utf-16
// utf-16le" and "utf-16le", the first piece is characters 0 to 5, then i becomes 7 and the rest
// matches. An empty name would match an empty list, which is why GetMimeInfo excludes both
// beforehand.
bool HasAlias(const AnsiString& names, const AnsiString& name) {
    size_t i = 0;
    while (i <= names.size()) {
        size_t blank = names.find(' ', i);
        if (blank == AnsiString::npos) blank = names.size();
        if (names.compare(i, blank - i, name) == 0) return true;
        i = blank + 1;
    }
    return false;
}

// The supported callback is the only difference between the plain and the Ex conversion. cp is set
// on every path, and the two failure values lie above every code page in the table, so the final
// comparison separates success from failure.
bool ToCodePage(const AnsiString& name, LongWord& cp, bool (*supported)(LongWord)) {
    PCharsetInfo info = GetMimeInfo(name);
    if (!info) {
        cp = CP_NOT_MAPPED;
        return false;
    }
    cp = info->CodePage;
    if (!supported(cp)) cp = CP_NOT_SUPPORTED;
    return cp < CP_NOT_MAPPED;
}

// The stored pointers stay valid because the table is never resized after it is built. They are
// not real objects: a caller must cast them back to a code page pointer, and the list must not
// free them. Entry 0 has no friendly name, so it is left out of friendly lists.
void AddNames(TStrings* list, const TMimeCharsets& set, bool clear, bool friendly) {
    if (clear) list->Clear();
    for (const TCharsetInfo& info : CharsetInfos()) {
        if (!set.Has(info.MimeCharset)) continue;
        AnsiString text = friendly ? info.FriendlyName : FirstName(info.MimeName);
        if (friendly && text.empty()) continue;
        // The line's object is the address of the entry's code page, read back by callers.
        list->AddObject(text, reinterpret_cast<TObject*>(const_cast<LongWord*>(&info.CodePage)));
    }
}

LongWord LocaleNumber(LCID locale, LCTYPE type, LongWord fail) {
    // Room for five digits and the terminating zero, enough for any code page number up to 65535.
    char buf[6] = {};
    if (GetLocaleInfoA(locale, type, buf, sizeof(buf)) == 0) return fail;
    int v = 0;
    if (!TryStrToInt(AnsiString(buf), v)) return fail;
    return static_cast<LongWord>(v);
}

// The enumeration callback has no parameter for caller data, so the target list is passed through
// this variable. Being per thread, it lets several threads enumerate at the same time.
thread_local TCodePageObjList* GEnumList = nullptr;

// Text that is not a number parses to 0 and is skipped, as is a code page whose details the
// platform will not give. Returning TRUE in those cases too keeps the enumeration going.
BOOL CALLBACK EnumCodePage(LPSTR text) {
    LongWord cp = static_cast<LongWord>(std::strtoul(text, nullptr, 10));
    CPINFOEXA info;
    if (cp != 0 && GetCPInfoExA(cp, 0, &info)) {
        auto obj = std::make_unique<TCodePageObj>();
        obj->CodePage = cp;
        obj->Name = info.CodePageName;
        GEnumList->push_back(std::move(obj));
    }
    return TRUE;
}

}  // namespace

// The local static is initialised once, even when several threads make the first call together.
// Pointers to its entries can therefore be kept and shared.
const TCharsetInfos& CharsetInfos() {
    static const TCharsetInfos table = BuildTable();
    return table;
}

TMimeCharset CodePageToMimeCharset(LongWord CodePage) {
    return EntryOfCodePage(CharsetInfos(), CodePage);
}

AnsiString CodePageToMimeCharsetString(LongWord CodePage) {
    return MimeCharsetToCharsetString(CodePageToMimeCharset(CodePage));
}

PCharsetInfo GetMimeInfo(TMimeCharset MimeCharset) {
    // The enum value is used as an index below, so values past the end must be turned away first.
    if (MimeCharset >= CS_LAST_ITEM) return nullptr;
    PCharsetInfo info = &CharsetInfos()[MimeCharset];
    return info->MimeCharset == CS_NOTMAPPED ? nullptr : info;
}

// Code page 0 yields entry 0, the system default. The inner call passes a TMimeCharset and so
// selects the enum overload instead of calling itself.
PCharsetInfo GetMimeInfo(LongWord CodePage) {
    TMimeCharset cs = CodePageToMimeCharset(CodePage);
    return cs == CS_NOTMAPPED ? nullptr : GetMimeInfo(cs);
}

// Entry 0 is searched first, so a name of the system code page returns the CS_DEFAULT entry. With
// system page 1252, "windows-1252" gives CS_DEFAULT with code page 1252, whereas a lookup by the
// number 1252 gives WIN_1252.
PCharsetInfo GetMimeInfo(const AnsiString& MimeCharsetName) {
    if (MimeCharsetName.empty()) return nullptr;
    const AnsiString name = LowerCase(MimeCharsetName);
    for (const TCharsetInfo& info : CharsetInfos())
        if (!info.MimeName.empty() && HasAlias(info.MimeName, name)) return &info;
    return nullptr;
}

LongWord MimeCharsetToCodePage(TMimeCharset MimeCharset) {
    PCharsetInfo info = GetMimeInfo(MimeCharset);
    return info ? info->CodePage : CP_NOT_MAPPED;
}

bool MimeCharsetToCodePage(const AnsiString& MimeCharsetName, LongWord& CodePage) {
    return ToCodePage(MimeCharsetName, CodePage, IsValidAnsiCodePage);
}

bool MimeCharsetToCodePageEx(const AnsiString& MimeCharsetName, LongWord& CodePage) {
    return ToCodePage(MimeCharsetName, CodePage, NetIsValidCodePageID);
}

// An unknown name and an unsupported code page both end in the system code page, so a caller that
// must tell them apart needs MimeCharsetToCodePage.
LongWord MimeCharsetToCodePageDef(const AnsiString& MimeCharsetName) {
    LongWord cp;
    return MimeCharsetToCodePage(MimeCharsetName, cp) ? cp : NetGetAcp();
}

LongWord MimeCharsetToCodePageExDef(const AnsiString& MimeCharsetName) {
    LongWord cp;
    return MimeCharsetToCodePageEx(MimeCharsetName, cp) ? cp : NetGetAcp();
}

AnsiString MimeCharsetToCharsetString(TMimeCharset MimeCharset) {
    return ExtractMimeName(GetMimeInfo(MimeCharset));
}

AnsiString ExtractMimeName(PCharsetInfo Info) { return Info ? FirstName(Info->MimeName) : ""; }

void GetMimeCharsetList(TStrings* List, const TMimeCharsets& Charsets, bool ClearList) {
    AddNames(List, Charsets, ClearList, false);
}

void GetFriendlyCharsetList(TStrings* List, const TMimeCharsets& Charsets, bool ClearList) {
    AddNames(List, Charsets, ClearList, true);
}

bool IsValidAnsiCodePage(LongWord CodePage) {
    CPINFO info;
    return GetCPInfo(CodePage, &info) != 0;
}

// Where GetCPInfo refuses 1200, "utf-16" gives 65537 and false from MimeCharsetToCodePage, but
// 1200 and true from the Ex variant, which uses this check.
bool NetIsValidCodePageID(LongWord CodePage) {
    return CodePage == 1200 || CodePage == 1201 || CodePage == 12000 || CodePage == 12001 ||
           IsValidAnsiCodePage(CodePage);
}

bool IsSingleByteCodePage(LongWord CodePage) { return NetIsSBCSCodePage(CodePage); }

// The failure value 0 equals CP_ACP, so Windows conversion calls read it as the system ANSI code
// page.
LongWord AnsiCodePageFromLocale(LCID Locale) {
    return LocaleNumber(Locale, LOCALE_IDEFAULTANSICODEPAGE, 0);
}

// The failure value 1 equals CP_OEMCP, the system OEM code page, in the same way.
LongWord OemCodePageFromLocale(LCID Locale) {
    return LocaleNumber(Locale, LOCALE_IDEFAULTCODEPAGE, 1);
}

LongWord GetUserDefaultAnsiCodePage() { return AnsiCodePageFromLocale(GetUserDefaultLCID()); }
LongWord GetThreadAnsiCodePage() { return AnsiCodePageFromLocale(GetThreadLocale()); }
LongWord GetUserDefaultOemCodePage() { return OemCodePageFromLocale(GetUserDefaultLCID()); }
LongWord GetThreadOemCodePage() { return OemCodePageFromLocale(GetThreadLocale()); }

void GetSystemCodePageList(TCodePageObjList& List) {
    List.clear();
    // Must be set before the enumeration, as the callback writes through it without a check, and
    // is cleared afterwards so that no pointer to the caller's list remains.
    GEnumList = &List;
    EnumSystemCodePagesA(EnumCodePage, CP_SUPPORTED);
    GEnumList = nullptr;
}
