// Format, integer conversions and string lists.
#include "TestBase.h"

namespace {

TEST(Format, TypedArgumentsAsTheFrameworkFormatsThem) {
    EXPECT_EQ(Format("%d %%", static_cast<int64_t>(250) * 100 / 1000), "25 %");
    EXPECT_EQ(Format("%d", static_cast<int64_t>(-150)), "-150");
    EXPECT_EQ(Format("[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]");
    EXPECT_EQ(Format("%s=%s", "a", AnsiString("b")), "a=b");
    EXPECT_EQ(Format("%.3s|%8s", "abcdef", "x"), "abc|       x");
    EXPECT_EQ(Format("%x %X %.4X", 255, 255u, 10), "ff FF 000A");
    EXPECT_EQ(Format("%x", -1), "ffffffff");
    EXPECT_EQ(Format("%u", 4000000000u), "4000000000");
    EXPECT_EQ(Format("%.2f", 1.005L), "1.00");
    EXPECT_EQ(Format("%d", 9000000000LL), "9000000000");
    EXPECT_EQ(Format("Cannot create file \"%s\". %s", "C:\\a b", "Access denied."),
              "Cannot create file \"C:\\a b\". Access denied.");
    EXPECT_THROW(Format("%s %s", "one"), EConvertError);
}

TEST(Conversions, StrToIntForms) {
    struct Case {
        const char* Text;
        bool Ok;
        int Value;
    };
    const Case cases[] = {
        {"0", true, 0},           {"-12", true, -12},      {"+7", true, 7},
        {"$FF", true, 255},       {"0x10", true, 16},      {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"$FFFFFFFF", true, -1}, {"", false, 0},
        {"12 ", false, 0},        {"1e3", false, 0},       {"0x", false, 0}};
    for (const Case& c : cases) {
        int v = 0;
        EXPECT_EQ(TryStrToInt(c.Text, v), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << c.Text;
        }
    }
    EXPECT_EQ(StrToIntDef("junk", 1), 1);
    try {
        StrToInt("junk");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'junk' is not a valid integer value");
    }
}

TEST(StringList, SortedFindAndDuplicates) {
    TStringList l;
    l.SetSorted(true);
    for (const char* s : {"delta", "Alpha", "charlie", "bravo", "alpha"}) l.Add(s);
    EXPECT_EQ(l.Count(), 4);  // dupIgnore, compared without case
    EXPECT_EQ(l.Text(), "Alpha\r\nbravo\r\ncharlie\r\ndelta\r\n");
    int i = -1;
    EXPECT_TRUE(l.Find("CHARLIE", i));
    EXPECT_EQ(i, 2);
    EXPECT_FALSE(l.Find("beta", i));
    EXPECT_EQ(i, 1);  // where it would go
    EXPECT_THROW(l.Insert(0, "x"), EStringListError);
    l.Duplicates = dupError;
    try {
        l.Add("Bravo");
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
    l.Duplicates = dupAccept;
    l.Add("Bravo");
    EXPECT_EQ(l.Count(), 5);
    EXPECT_EQ(l.IndexOf("echo"), -1);
    try {
        l.Get(5);
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (5)");
    }
}

TEST(StringList, DelimitedTextRoundTrip) {
    TStringList l;
    l.SetDelimitedText("a,\"b c\",\"d \"\"q\"\"\",  e ,");
    ASSERT_EQ(l.Count(), 5);
    EXPECT_EQ(l[1], "b c");
    EXPECT_EQ(l[2], "d \"q\"");
    EXPECT_EQ(l[3], "e");
    EXPECT_EQ(l[4], "");
    TStringList back;
    back.SetDelimitedText(l.DelimitedText());
    ASSERT_EQ(back.Count(), l.Count());
    for (int i = 0; i < l.Count(); ++i) EXPECT_EQ(back[i], l[i]);
    l.Clear();
    l.SetValue("HOST", "h");
    l.SetValue("PLIK", "p.zip");
    EXPECT_EQ(l.Values("plik"), "p.zip");
    l.SetValue("HOST", "");
    EXPECT_EQ(l.Count(), 1);
}

TEST(Conversions, FileTimeAndDateTime) {
    // 2000-01-01 12:00 is day 36526.5 after 1899-12-30
    SYSTEMTIME st{2000, 1, 6, 1, 12, 0, 0, 0};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_DOUBLE_EQ(FileTimeToDateTime(ft), 36526.5);
    FILETIME back{};
    ASSERT_TRUE(DateTimeToFileTime(36526.5, back));
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_FALSE(DateTimeToFileTime(-109206.0, back));  // before 1601

    // the DOS form is of the local zone: compare with the platform's own steps
    FILETIME local;
    WORD d = 0, t = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local) && FileTimeToDosDateTime(&local, &d, &t));
    uint32_t dos = 1;
    ASSERT_TRUE(FileTimeToLocalDosDate(ft, dos));
    EXPECT_EQ(dos, (uint32_t(d) << 16) | t);
    FILETIME early{0, 0};  // 1601 has no DOS form
    EXPECT_FALSE(FileTimeToLocalDosDate(early, dos));
    EXPECT_EQ(dos, 0u);
}

TEST(Conversions, CodePages) {
    EXPECT_EQ(AnsiToWide("caf\xE9", 1252), L"caf\u00E9");
    EXPECT_EQ(WideToAnsi(L"caf\u00E9", CP_UTF8), "caf\xC3\xA9");
    EXPECT_EQ(AnsiToWide("caf\xC3\xA9", CP_UTF8), L"caf\u00E9");
    // a code page the system does not have converts nothing rather than inventing text
    EXPECT_EQ(AnsiToWide("abc", 4711), L"");
    EXPECT_EQ(WideToAnsi(L"abc", 4711), "");
    EXPECT_EQ(AnsiToWide("", CP_UTF8), L"");
}

// No conversion writes a best-fit look-alike (a full-width dot, backslash or letter never
// becomes its ASCII twin), and the exact form tells when the code page cannot hold the text.
TEST(Conversions, NoBestFitLookAlikes) {
    struct Case {
        const wchar_t* text;
        unsigned cp;
        const char* converted;  // nullptr: not checked
        bool exact;
    } cases[] = {
        {L"\uFF0E\uFF0E\uFF3Cboot.ini", 1252, "???boot.ini", false},  // full-width "..\"
        {L"\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54", 1252, "?????????", false},
        {L"\u0142ocalhost", 1252, "?ocalhost", false},
        {L"\u0130stanbul", 437, "?stanbul", false},
        {L"\u0142\u00F3d\u017A", 1250,
         "\xB3\xF3"
         "d\x9F",
         true},
        {L"\u00C5ngstr\u00F6m", 437,
         "\x8F"
         "ngstr\x94"
         "m",
         true},
        {L"\u65E5\u672C", 932, "\x93\xFA\x96\x7B", true},
        {L"\u65E5\u672C", 1252, "??", false},
        {L"caf\u00E9", CP_UTF8, "caf\xC3\xA9", true},
        {L"\u65E5", 65000, "+ZeU-", true},  // UTF-7 takes no flags
        {L"a\xD800"
         L"b",
         CP_UTF8, nullptr, false},  // a lone surrogate
        {L"", 1252, "", true},
    };
    for (const Case& c : cases) {
        AnsiString exact;
        EXPECT_EQ(WideToAnsiExact(c.text, exact, c.cp), c.exact) << c.cp << " " << exact;
        EXPECT_EQ(exact, WideToAnsi(c.text, c.cp));
        if (c.converted) {
            EXPECT_EQ(WideToAnsi(c.text, c.cp), c.converted) << c.cp;
        }
    }
}

// The ways a system call says it cut a text: a value leaves room for its null, a list of names
// for two, a module name fills the buffer, a folder name answers the size it needs. Whatever
// the way, the text comes back whole, or is refused when it needs more than the limit.
TEST(ReadWholeText, WholeOrRefusedNeverCut) {
    enum Style {
        Value,
        List,
        Fill,
        Need
    };
    struct Case {
        Style How;
        size_t Reserve;
    };
    const Case cases[] = {{Value, 1}, {List, 2}, {Fill, 1}, {Need, 1}};
    const size_t kFirst = 16, kLimit = 256;
    const size_t lengths[] = {0,  1,   13,  14,  15,  16,  17,  31,  32,
                              33, 200, 252, 253, 254, 255, 256, 1000};
    for (const Case& c : cases) {
        for (size_t len : lengths) {
            SCOPED_TRACE(::testing::Message() << "style " << c.How << ", " << len << " characters");
            AnsiString text(len, 'x');
            for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
            auto read = [&](char* buf, DWORD size) -> DWORD {
                size_t room = c.How == Value ? size - 1 : c.How == List ? size - 2 : size;
                if (len < room || (c.How == Need && len < size)) {
                    memcpy(buf, text.data(), len);
                    return static_cast<DWORD>(len);
                }
                if (c.How == Need) return static_cast<DWORD>(len + 1);
                memcpy(buf, text.data(), room);
                return static_cast<DWORD>(room);
            };
            AnsiString out = "left over";
            bool whole = ReadWholeText(read, kFirst, kLimit, c.Reserve, out);
            EXPECT_EQ(whole, len + c.Reserve < kLimit);
            EXPECT_EQ(out, whole ? text : AnsiString());
        }
    }
}

}  // namespace
