// Wildcard selection of entry names and the case-free name comparison.
#include "ZipBroker/ZBMatch.h"

#include <gtest/gtest.h>

TEST(ZBMatch, Table) {
    struct {
        const char* spec;
        const char* name;
        bool want;
    } cases[] = {
        {"*.*", "readme.txt", true},
        {"*.*", "noext", true},
        {"*", "a\\b\\c.d", true},
        {"*.", "noext", true},
        {"*.", "readme.txt", false},
        {"*.TXT|*.DOC", "readme.txt", true},
        {"*.TXT|*.DOC", "a.doc", true},
        {"*.TXT|*.DOC", "a.pdf", false},
        {"DATA\\??.BIN", "data\\ab.bin", true},
        {"DATA\\??.BIN", "data\\abc.bin", false},
        // '/' and '\' are one separator, in the file spec and in the name alike
        {"data/??.bin", "DATA\\AB.BIN", true},
        {"sub/*.txt", "sub\\x.txt", true},
        {"sub\\*.txt", "sub/x.txt", true},
        {"sub?x.txt", "sub/x.txt", false},
        {"\\*.txt", "a.txt", true},  // a separator in front is no part of a spec
        // a '|' in a name is a character of the name, not the end of a list
        {"?.txt", "a.txt|b.txt", false},
        {"*.txt", "keep.txt|x", false},
        {"a*", "a.txt|b.txt", true},
        {"*.txt|x", "keep.txt|x", false},
        {"A*B*C", "ABBC", true},
        {"A*B*C", "AXXBYYC", true},
        {"A*B*C", "ACB", false},
        {"AB", "AB", true},
        {"AB", "ABAB", false},
        {"", "name", false},
        {"name", "", false},
        {"read*", "README.TXT", true},
        {"*.t?t", "a.txt", true},
        {"?.txt", "\\.txt", false},
        {" a.txt | b.txt ", "b.txt", true},
        {"dir\\*", "dir\\sub\\f.txt", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(FileNameMatch(c.spec, c.name, false), c.want) << c.spec << " ~ " << c.name;
}

TEST(ZBMatch, Utf8NamesMatchWithoutCase) {
    EXPECT_TRUE(FileNameMatch("\xC3\x89T\xC3\x89.*", "\xC3\xA9t\xC3\xA9.txt", true));
    EXPECT_FALSE(FileNameMatch("\xC3\x89T\xC3\x89.*", "ete.txt", true));
    // a folder of CJK text, the file spec written with '/' and the shown name with '\'
    const char* folder = "\xE4\xBA\x88";  // U+4E88
    EXPECT_TRUE(FileNameMatch(std::string(folder) + "/*", std::string(folder) + "\\b.txt", true));
    EXPECT_FALSE(
        FileNameMatch(std::string(folder) + "/*.dat", std::string(folder) + "\\b.txt", true));
}

TEST(ZBMatch, NameCompareIgnoresCaseAndSeparator) {
    EXPECT_EQ(NameCompare("Dir/File.TXT", "dir\\file.txt", false), 0);
    EXPECT_LT(NameCompare("ab", "abc", false), 0);
    EXPECT_GT(NameCompare("abc", "ab", false), 0);
    EXPECT_NE(NameCompare("a", "b", false), 0);
    EXPECT_EQ(NameKey("a/b", false), NameKey("A\\B", false));
}

// The reading of a spec list that the component and the engine share: the items,
// and for each whether it is a wildcard spec or the plain name it seeks.
TEST(ZBMatch, ListsReadAsNamesAndWildcardSpecs) {
    struct {
        const char* specs;
        const char* read;  // each item as "N:name" or "W:spec", separated by ','
    } cases[] = {
        {"case.txt|*.me", "N:case.txt,W:*.me"},
        {" Case.txt | x.me ", "N:Case.txt,N:x.me"},
        {"\\Case.txt", "N:Case.txt"},
        {"/Case.txt", "N:Case.txt"},
        {"\\/ sub\\a.txt  ", "N:sub\\a.txt"},
        {"case.txt ", "N:case.txt"},
        {"\\*.txt", "W:\\*.txt"},  // a wildcard spec keeps its form for the matcher
        {"a?c", "W:a?c"},
        {"||  |\\|/", ""},  // items that name nothing select nothing
        {"", ""},
    };
    for (auto& c : cases) {
        std::string narrow;
        std::wstring wide;
        auto add = [](auto& out, const char* kind, const auto& text) {
            if (!out.empty()) out += ',';
            for (const char* k = kind; *k; ++k) out += *k;
            out += text;
        };
        zname::ReadSpecs(
            std::string(c.specs), [&](const std::string& n) { add(narrow, "N:", n); },
            [&](const std::string& w) { add(narrow, "W:", w); });
        const std::string s = c.specs;
        zname::ReadSpecs(
            std::wstring(s.begin(), s.end()), [&](const std::wstring& n) { add(wide, "N:", n); },
            [&](const std::wstring& w) { add(wide, "W:", w); });
        EXPECT_EQ(narrow, c.read) << c.specs;
        EXPECT_EQ(std::string(wide.begin(), wide.end()), c.read) << c.specs;
    }
}

// In a two-byte code page the second byte of a character may be a '|': it ends no item.
TEST(ZBMatch, ListsKeepTwoByteCharactersWhole) {
    auto lead = [](char c) { return static_cast<unsigned char>(c) == 0x83; };
    const std::string name = "\x83|.txt";  // one two-byte character, then ".txt"
    EXPECT_EQ(zname::SpecItems(name + "|b.txt", lead), (std::vector<std::string>{name, "b.txt"}));
    EXPECT_FALSE(zname::IsSpecList(name, lead));
    EXPECT_TRUE(zname::IsSpecList(name));  // read as single bytes, it is a list
    EXPECT_TRUE(zname::IsSpecList(std::string("|a"), lead));
    EXPECT_FALSE(TZBLeadBytes{true}('\x83'));  // UTF-8 has no such bytes
}
