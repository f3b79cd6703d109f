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
        {"data/??.bin", "DATA\\AB.BIN", false},  // '/' and '\' differ when compared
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
}

TEST(ZBMatch, NameCompareIgnoresCaseAndSeparator) {
    EXPECT_EQ(NameCompare("Dir/File.TXT", "dir\\file.txt", false), 0);
    EXPECT_LT(NameCompare("ab", "abc", false), 0);
    EXPECT_GT(NameCompare("abc", "ab", false), 0);
    EXPECT_NE(NameCompare("a", "b", false), 0);
    EXPECT_EQ(NameKey("a/b", false), NameKey("A\\B", false));
}
