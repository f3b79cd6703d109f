// UTF-8, wide and code-page conversions of names and comments.
#include "ZipBroker/ZBUTF8.h"

#include <gtest/gtest.h>

TEST(ZBUTF8, ValidUTF8CountsMultiByteSequences) {
    // ValidUTF8 answers the number of multi-byte sequences, not characters, and -1 once a sequence
    // is malformed. "a", a three-byte and a two-byte sequence give 2; a lone lead byte or a stray
    // continuation byte gives -1.
    struct {
        std::string s;
        int want;
    } cases[] = {
        {"abc", 0},   {"\xC3\xA9", 1}, {"\xC3", -1}, {"\xC3\x41", -1}, {"a\xE2\x82\xAC\xC3\xA9", 2},
        {"\x80", -1}, {"\xFE", -1},    {"", 0},
    };
    for (auto& c : cases) EXPECT_EQ(ValidUTF8(c.s, -1), c.want) << c.s;
    // The length cuts the two-byte sequence after its lead byte, so the same text that counts 1
    // above is malformed here.
    EXPECT_EQ(ValidUTF8("\xC3\xA9", 1), -1);
}

TEST(ZBUTF8, AsUTF8StrKeepsValidTextAndConvertsAnsi) {
    EXPECT_EQ(AsUTF8Str("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(AsUTF8Str("caf\xE9"), "caf\xC3\xA9");  // code page 1252
}

TEST(ZBUTF8, WideToSafeEscapesWhatTheCodePageCannotHold) {
    // A character the code page lacks becomes "#$" and its four hex digits.
    EXPECT_EQ(WideToSafe(L"A\x4E2D", false), "A#$4E2D");
    EXPECT_EQ(WideToSafe(L"caf\xE9", false), "caf\xE9");
    EXPECT_EQ(WideToSafe(L"", false), "");
    EXPECT_TRUE(WideIsSafe(L"", true));
    EXPECT_FALSE(WideIsSafe(L"\x4E2D", false));
    EXPECT_TRUE(AnsiIsSafe("anything \xFF", false));
}

TEST(ZBUTF8, RoundTripsAndFallBackToTheAnsiCodePage) {
    EXPECT_EQ(UTF8ToWide("\xE2\x82\xAC", -1), WideString(L"\x20AC"));
    EXPECT_EQ(WideToUTF8(L"\x20AC\xE9"), "\xE2\x82\xAC\xC3\xA9");
    EXPECT_EQ(StrToUTF8("\xE9"), "\xC3\xA9");
    EXPECT_EQ(UTF8ToStr("\xC3\xA9"), "\xE9");
    // 0xE9 opens a three-byte sequence, but "t" is no continuation byte.
    EXPECT_EQ(PUTF8ToWideStr("\xE9t\xE9", 3), WideString(L"\xE9t\xE9"));  // not UTF-8: ANSI
    EXPECT_EQ(StrToWideEx("\x82", CP_OEMCP, -1), WideString(L"\xE9"));    // OEM 437
    EXPECT_EQ(StrToUTFEx("\x82", CP_OEMCP, -1), "\xC3\xA9");
}
