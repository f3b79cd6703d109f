// The charset table and its look-ups by name, alias and code page.
#include "http/NetCharsetUtils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "socket/NetUtils.h"

namespace {

// Looks charsets up by name, alias, enumeration value and code page and compares the answers with
// the table and with the platform. The table is indexed by the enumeration value itself, so its
// order must match the enumeration, and entry 0 stands for the system code page. The plain
// look-ups let the platform decide whether a page is supported, while the Ex forms accept the
// Unicode pages regardless. Expected values that depend on the machine are therefore computed at
// run time through NetGetAcp or IsValidAnsiCodePage.
TEST(Charset, TableHoldsEightyEntriesInOrder) {
    const TCharsetInfos& t = CharsetInfos();
    ASSERT_EQ(t.size(), 80u);
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].MimeCharset, i);
    EXPECT_EQ(t[T_61].CodePage, 20261u);
    EXPECT_EQ(t[ISO_8859_8_i].CodePage, 38598u);
    EXPECT_EQ(t[IBM_01149].MimeName.substr(0, 8), "ibm01149");
    EXPECT_EQ(t[CS_DEFAULT].CodePage, NetGetAcp());
    // Entry 0 answers to the names of the system code page's own entry.
    TMimeCharset sys = CodePageToMimeCharset(NetGetAcp());
    if (sys != CS_NOTMAPPED) {
        EXPECT_EQ(t[0].MimeName, t[sys].MimeName);
    }
}

TEST(Charset, NamesAndAliasesToCodePages) {
    struct {
        const char* name;
        LongWord cp;
    } cases[] = {{"UTF-8", 65001},           {"latin1", 28591}, {"csisoatin1", 28591},
                 {"ISO_8859-1:1987", 28591}, {"koi8-r", 20866}, {"Shift_JIS", 932},
                 {"cp367", 20127},           {"big-5", 950},    {"x-cp50227", 50227},
                 {"GB18030", 54936},         {"euc-jp", 51932}, {"utf-16", 1200}};
    for (auto& c : cases) {
        PCharsetInfo info = GetMimeInfo(c.name);
        ASSERT_NE(info, nullptr) << c.name;
        // The table answers for a known name even if the platform lacks the code page; only
        // MimeCharsetToCodePage below takes the platform into account.
        EXPECT_EQ(info->CodePage, c.cp) << c.name;
        LongWord cp = 0;
        // Supported or not is the platform's answer.
        bool ok = MimeCharsetToCodePage(c.name, cp);
        EXPECT_EQ(ok, IsValidAnsiCodePage(c.cp)) << c.name;
        EXPECT_EQ(cp, ok ? c.cp : CP_NOT_SUPPORTED) << c.name;
    }
    LongWord cp = 0;
    EXPECT_FALSE(MimeCharsetToCodePage("no-such-charset", cp));
    // Two failures are kept apart: CP_NOT_MAPPED for an unknown name, CP_NOT_SUPPORTED for a known
    // name whose page the platform refuses.
    EXPECT_EQ(cp, CP_NOT_MAPPED);
    EXPECT_EQ(GetMimeInfo(""), nullptr);
    EXPECT_EQ(GetMimeInfo("utf"), nullptr);  // aliases match whole, never in part
    // The Def form has no failure result: an empty or unknown name gives the system code page.
    EXPECT_EQ(MimeCharsetToCodePageDef(""), NetGetAcp());
    EXPECT_EQ(MimeCharsetToCodePageDef("no-such-charset"), NetGetAcp());
}

TEST(Charset, UnicodeCodePagesCountAsSupportedInTheExForms) {
    for (const char* name : {"utf-16", "UTF-16BE", "utf-32", "utf-32be"}) {
        LongWord cp = 0;
        EXPECT_TRUE(MimeCharsetToCodePageEx(name, cp)) << name;
        EXPECT_EQ(MimeCharsetToCodePageExDef(name), cp);
    }
    LongWord cp = 0;
    MimeCharsetToCodePageEx("utf-16", cp);
    EXPECT_EQ(cp, 1200u);
    // The plain form asks the platform, which may refuse 1200.
    bool plain = MimeCharsetToCodePage("utf-16", cp);
    EXPECT_EQ(plain, IsValidAnsiCodePage(1200));
    EXPECT_EQ(cp, plain ? 1200u : CP_NOT_SUPPORTED);
}

TEST(Charset, CodePagesToNames) {
    EXPECT_EQ(CodePageToMimeCharsetString(28591), "iso-8859-1");
    EXPECT_EQ(CodePageToMimeCharsetString(65001), "utf-8");
    EXPECT_EQ(CodePageToMimeCharsetString(1), "");
    EXPECT_EQ(CodePageToMimeCharsetString(CP_NOT_MAPPED), "");
    EXPECT_EQ(CodePageToMimeCharsetString(0),
              CodePageToMimeCharsetString(NetGetAcp()));  // the system code page's name
    // Code page 0 maps to the default entry, not to the system page's own entry, although both
    // yield the same name.
    EXPECT_EQ(CodePageToMimeCharset(0), CS_DEFAULT);
    EXPECT_EQ(MimeCharsetToCodePage(CS_NOTMAPPED), CP_NOT_MAPPED);
    EXPECT_EQ(MimeCharsetToCodePage(KOI8_U), 21866u);
    EXPECT_EQ(GetMimeInfo(CS_NOTMAPPED), nullptr);
    // The cast to LongWord selects the look-up by code page among the overloads that take a
    // charset or a name.
    EXPECT_EQ(GetMimeInfo(LongWord(12345)), nullptr);
    EXPECT_EQ(GetMimeInfo(LongWord(950))->MimeCharset, BIG_5);
    EXPECT_EQ(ExtractMimeName(nullptr), "");
    EXPECT_EQ(MimeCharsetToCharsetString(ISO_8859_13), "iso-8859-13");
}

TEST(Charset, ListsFollowTheTableAndPointAtCodePages) {
    TStringList list;
    list.Add("old");
    // The last argument true empties the list first, so "old" disappears and three entries remain.
    // They follow the table and not the order of the set: utf-8 comes before iso-8859-1.
    GetMimeCharsetList(&list, {ISO_8859_1, UTF_8, KOI8_R}, true);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Get(0), "utf-8");
    EXPECT_EQ(list.Get(1), "iso-8859-1");
    // The object slot holds a pointer to the code page, not the number itself, so it has to be
    // dereferenced.
    EXPECT_EQ(*reinterpret_cast<const LongWord*>(list.Objects(2)), 20866u);
    GetFriendlyCharsetList(&list, {ISO_8859_3, UTF_8}, false);  // 8859-3 has no friendly name
    // With false the new entries are appended: 3 from before plus 1, as the charset without a
    // friendly name is left out.
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Get(3), "Unicode (UTF-8)");
    GetMimeCharsetList(&list, TMimeCharsets::All(), true);
    // Unlike the friendly list, this one keeps an entry without a name, so positions equal table
    // indexes here.
    ASSERT_EQ(list.Count(), 80);
    EXPECT_EQ(list.Get(1), "");  // the unmapped entry has no name
    EXPECT_EQ(list.Get(79), "t.61-8bit");
}

TEST(Charset, LocalesAndInstalledCodePages) {
    EXPECT_EQ(AnsiCodePageFromLocale(0x0411), 932u);
    EXPECT_EQ(AnsiCodePageFromLocale(0x0419), 1251u);
    EXPECT_EQ(OemCodePageFromLocale(0x0409), 437u);
    // The user's locale differs between machines, so it is only compared with the result of the
    // explicit look-up.
    EXPECT_EQ(GetUserDefaultAnsiCodePage(), AnsiCodePageFromLocale(GetUserDefaultLCID()));
    EXPECT_NE(GetThreadOemCodePage(), 0u);
    TCodePageObjList pages;
    GetSystemCodePageList(pages);
    auto has = [&](LongWord cp) {
        return std::any_of(pages.begin(), pages.end(), [&](const std::unique_ptr<TCodePageObj>& o) {
            return o->CodePage == cp;
        });
    };
    EXPECT_TRUE(has(1252));
    EXPECT_TRUE(has(437));
    // 0 is an alias for the system code page and not a page of its own, so it must not be listed.
    EXPECT_FALSE(has(0));
    for (auto& p : pages) {
        EXPECT_FALSE(p->Name.empty()) << p->CodePage;
        EXPECT_TRUE(IsValidCodePage(p->CodePage)) << p->CodePage;
    }
    EXPECT_TRUE(IsSingleByteCodePage(1252));
    // 932 is the page of Shift_JIS, where some characters take two bytes.
    EXPECT_FALSE(IsSingleByteCodePage(932));
    EXPECT_TRUE(NetIsValidCodePageID(12001));
    EXPECT_FALSE(NetIsValidCodePageID(99999));
}

}  // namespace
