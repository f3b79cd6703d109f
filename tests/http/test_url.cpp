// URL splitting, Posn and percent-coding.
#include "http/NetUrl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

struct UrlCase {
    const char* url;
    const char* current;  // incoming Path
    const char* proto;
    const char* user;
    const char* pass;
    const char* host;
    const char* port;
    const char* path;
};

const UrlCase kUrlCases[] = {
    {"http://joe:secret@srv.example:8080/dir/doc.htm?x=1", "", "http", "joe", "secret",
     "srv.example", "8080", "/dir/doc.htm?x=1"},
    {"HTTPS://Srv", "", "https", "", "", "Srv", "", ""},
    {"srv:81", "", "", "", "", "srv", "81", ""},
    {"/a/b", "", "http", "", "", "", "", "/a/b"},
    {"//h/x", "", "http", "", "", "", "", "/h/x"},
    {"x y://h/p", "", "http", "", "", "x y", "", "//h/p"},
    {"http:/rel", "", "http", "", "", "", "", "/rel"},
    {"mailto:someone@example.org", "", "mailto", "someone", "", "example.org", "", ""},
    {"h?q=a/b", "", "", "", "", "h", "", "?q=a/b"},
    {"./d.htm", "/a/b/x.htm", "", "", "", "", "", "/a/b/d.htm"},
    {"../d.htm", "/a/b/x.htm", "", "", "", "", "", "/a/d.htm"},
    {"../../../../d.htm", "/a/b/x.htm", "", "", "", "", "", "/d.htm"},
    {"./d", "", "", "", "", "", "", "/d"},
    {"http://u@h/", "", "http", "u", "", "h", "", "/"},
    {"http://u:p@h/", "", "http", "u", "p", "h", "", "/"},
    {"http://u:p:q@h:81/", "", "http", "u", "p:q", "h", "81", "/"},
    {"http://127.0.0.1:8080", "", "http", "", "", "127.0.0.1", "8080", ""},
    {"http://[::1]:8080/x", "", "http", "", "", "[::1]", "8080", "/x"},
    {"http://u:p@[fe80::1]/", "", "http", "u", "p", "[fe80::1]", "", "/"},
    {"http://h:-1/", "", "http", "", "", "h", "-1", "/"},
    {"", "/keep", "", "", "", "", "", ""},
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Splits) {
    const UrlCase& c = GetParam();
    AnsiString proto = "x", user = "x", pass = "x", host = "x", port = "x", path = c.current;
    ParseURL(c.url, proto, user, pass, host, port, path);
    EXPECT_EQ(proto, c.proto) << c.url;
    EXPECT_EQ(user, c.user) << c.url;
    EXPECT_EQ(pass, c.pass) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
}

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << '"' << c.url << "\" from \"" << c.current << '"';
}

// Each case is named after the URL it splits (and the path it starts from): its letters and
// digits, every other byte an underscore.
std::string UrlCaseName(const ::testing::TestParamInfo<UrlCase>& info) {
    auto word = [](const char* s) {
        std::string out;
        for (; *s; ++s) out += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
        return out;
    };
    std::string name = *info.param.url ? word(info.param.url) : "empty";
    if (*info.param.current) name += "_from" + word(info.param.current);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseUrlTest, ::testing::ValuesIn(kUrlCases), UrlCaseName);

TEST(Posn, FrontBackAndMissing) {
    EXPECT_EQ(Posn("/", "/a/b", -1), 3);
    EXPECT_EQ(Posn("/", "/a/b", 2), 3);
    EXPECT_EQ(Posn("/", "/a/b", -2), 1);
    EXPECT_EQ(Posn("/", "/a/b", -3), 0);
    EXPECT_EQ(Posn("/", "ab", 1), 3);
    EXPECT_EQ(Posn("/", "/a", 3), 4);    // one found, two missing: length + 2
    EXPECT_EQ(Posn("aa", "aaa", 2), 2);  // occurrences overlap
    EXPECT_EQ(Posn("/", "/a/b", 0), 0);
}

TEST(UrlEncode, EscapesAllButLettersAndDigits) {
    EXPECT_EQ(UrlEncodeToA(AnsiString("a b&\xE9"), 0), "a%20b%26%E9");
    EXPECT_EQ(UrlEncode("Az09-_.~", 0), "Az09%2D%5F%2E%7E");
    // To UTF-8 first: e-acute of code page 1252 is two bytes.
    EXPECT_EQ(UrlEncodeToA(AnsiString("\xE9"), CP_UTF8), "%C3%A9");
}

TEST(UrlDecode, PercentPlusAndAmpersand) {
    EXPECT_EQ(UrlDecode("a+b%41&c=d", 0, false), "a bA");
    EXPECT_EQ(UrlDecode("%zz", 0, false), AnsiString(1, '\0'));
    // A "%" at the very end, or with one character after it, reads nothing beyond the text.
    EXPECT_EQ(UrlDecode("ab%", 0, false), AnsiString("ab") + '\0');
    EXPECT_EQ(UrlDecode("ab%4", 0, false), AnsiString("ab") + '\x04');
    EXPECT_EQ(UrlDecode("% 4x", 0, false), AnsiString("\x04") + "x");
}

TEST(UrlDecode, Utf8ToAnsi) {
    EXPECT_EQ(UrlDecode("%C3%A9", CP_UTF8, false), "\xE9");
    EXPECT_EQ(UrlDecode("%C3%A9", 0, true), "\xE9");
    // Not UTF-8: the bytes stay as they are.
    EXPECT_EQ(UrlDecode("%E9", 0, true), "\xE9");
    EXPECT_EQ(UrlDecode("%C3%A9", 0, false), "\xC3\xA9");
}

}  // namespace
