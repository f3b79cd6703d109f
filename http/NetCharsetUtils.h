// MIME charset names and the code pages behind them, the platform's installed code pages,
// and the code pages of locales.
#pragma once

#include <bitset>
#include <memory>
#include <vector>

#include "base/Classes.h"
#include "base/SysUtils.h"

enum TMimeCharset : Byte {
    CS_DEFAULT,
    CS_NOTMAPPED,
    UTF_8,
    WIN_1250,
    WIN_1251,
    WIN_1252,
    WIN_1253,
    WIN_1254,
    WIN_1255,
    WIN_1256,
    WIN_1257,
    WIN_1258,
    ISO_8859_1,
    ISO_8859_2,
    ISO_8859_3,
    ISO_8859_4,
    ISO_8859_5,
    ISO_8859_6,
    ISO_8859_7,
    ISO_8859_8,
    ISO_8859_8_i,
    ISO_8859_9,
    ISO_8859_13,
    ISO_8859_15,
    ISO_2022_JP,
    ISO_2022_JP_1,
    ISO_2022_JP_2,
    ISO_2022_KR,
    ISO_2022_CN,
    X_CP50227,
    EUC_JP,
    GB_2312_80,
    GB_2312,
    HZ_GB_2312,
    GB_18030,
    EUC_CN,
    KOI8_R,
    KOI8_U,
    UTF_16LE,
    UTF_16BE,
    UTF_7,
    SHIFT_JIS,
    BIG_5,
    KOREAN_HANGUL,
    EUC_KR,
    WIN_874,
    IBM_037,
    IBM_437,
    IBM_500,
    IBM_850,
    IBM_852,
    IBM_855,
    IBM_857,
    IBM_00858,
    IBM_860,
    IBM_861,
    IBM_862,
    IBM_863,
    IBM_864,
    IBM_865,
    IBM_866,
    IBM_869,
    IBM_870,
    IBM_1026,
    IBM_01047,
    IBM_01140,
    IBM_01141,
    IBM_01142,
    IBM_01143,
    IBM_01144,
    IBM_01145,
    IBM_01146,
    IBM_01147,
    IBM_01148,
    IBM_01149,
    MACINTOSH,
    UTF_32LE,
    UTF_32BE,
    US_ASCII,
    T_61,
    CS_LAST_ITEM
};

// A set of TMimeCharset values.
class TMimeCharsets {
public:
    TMimeCharsets() = default;
    TMimeCharsets(std::initializer_list<TMimeCharset> l) {
        for (TMimeCharset c : l) FBits.set(c);
    }
    static TMimeCharsets All() {
        TMimeCharsets s;
        s.FBits.set();
        return s;
    }
    bool Has(TMimeCharset c) const { return c < CS_LAST_ITEM && FBits.test(c); }

private:
    std::bitset<CS_LAST_ITEM> FBits;
};

constexpr LongWord CP_NOT_MAPPED = 0x10000;
constexpr LongWord CP_NOT_SUPPORTED = 0x10001;

struct TCharsetInfo {
    TMimeCharset MimeCharset;
    LongWord CodePage;
    AnsiString MimeName;  // preferred name, then aliases, blank-separated, lower case
    AnsiString FriendlyName;
};
using PCharsetInfo = const TCharsetInfo*;
using TCharsetInfos = std::vector<TCharsetInfo>;

// A code page as the platform lists it.
class TCodePageObj : public TObject {
public:
    const char* ClassName() const override { return "TCodePageObj"; }
    LongWord CodePage = 0;
    AnsiString Name;
};

TMimeCharset CodePageToMimeCharset(LongWord CodePage);
AnsiString CodePageToMimeCharsetString(LongWord CodePage);
PCharsetInfo GetMimeInfo(TMimeCharset MimeCharset);
PCharsetInfo GetMimeInfo(LongWord CodePage);
PCharsetInfo GetMimeInfo(const AnsiString& MimeCharsetName);
LongWord MimeCharsetToCodePage(TMimeCharset MimeCharset);
// False with 65536 for an unknown name, 65537 for a code page the platform lacks.
bool MimeCharsetToCodePage(const AnsiString& MimeCharsetName, LongWord& CodePage);
// As above; UTF-16 and UTF-32 count as supported even where the platform refuses them.
bool MimeCharsetToCodePageEx(const AnsiString& MimeCharsetName, LongWord& CodePage);
LongWord MimeCharsetToCodePageDef(const AnsiString& MimeCharsetName);
LongWord MimeCharsetToCodePageExDef(const AnsiString& MimeCharsetName);
AnsiString MimeCharsetToCharsetString(TMimeCharset MimeCharset);
AnsiString ExtractMimeName(PCharsetInfo Info);
// Adds the preferred (or friendly) names; each line's object points at the entry's CodePage.
void GetMimeCharsetList(TStrings* List, const TMimeCharsets& Charsets, bool ClearList = true);
void GetFriendlyCharsetList(TStrings* List, const TMimeCharsets& Charsets, bool ClearList = true);

bool IsValidAnsiCodePage(LongWord CodePage);
bool NetIsValidCodePageID(LongWord CodePage);
bool IsSingleByteCodePage(LongWord CodePage);
LongWord AnsiCodePageFromLocale(LCID Locale);
LongWord OemCodePageFromLocale(LCID Locale);
LongWord GetUserDefaultAnsiCodePage();
LongWord GetThreadAnsiCodePage();
LongWord GetUserDefaultOemCodePage();
LongWord GetThreadOemCodePage();
using TCodePageObjList = std::vector<std::unique_ptr<TCodePageObj>>;
// Fills List with the platform's supported code pages.
void GetSystemCodePageList(TCodePageObjList& List);

// The whole table, built on first use.
const TCharsetInfos& CharsetInfos();
