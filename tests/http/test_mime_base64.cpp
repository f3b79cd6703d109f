// Base64 of the MIME unit. Random data is compared with Python's base64 in
// test_mime_peers.py; here stand the fixed vectors, the decoder's tolerance and the sizes.
#include "http/NetMimeUtils.h"

#include <gtest/gtest.h>

namespace {

struct B64Case {
    const char* plain;
    const char* encoded;
};

// RFC 4648 section 10 vectors and one byte of every high value.
const B64Case kB64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xff\xfe\xfd", "//79"},
};

TEST(MimeBase64, EncodesAndDecodesStandardVectors) {
    for (const B64Case& c : kB64Cases) {
        EXPECT_EQ(Base64Encode(AnsiString(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
    }
    const char bin[] = {'\0', '\x80', '\0'};
    EXPECT_EQ(Base64Encode(bin, 3), "AIAA");
    EXPECT_EQ(Base64Decode("AIAA"), AnsiString(bin, 3));
    EXPECT_EQ(Base64Encode(bin, 0), "");
    EXPECT_EQ(Base64Encode(nullptr, 5), "");
}

TEST(MimeBase64, LineEndsAnywhereAreSkipped) {
    AnsiString data;
    for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
    AnsiString enc = Base64Encode(data);
    AnsiString wrapped;
    for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\r\n";
    EXPECT_EQ(Base64Decode(wrapped), data);
    // A line end inside a group, and lone CR or LF, do not shift the groups.
    EXPECT_EQ(Base64Decode("Zm\r\n9v\nYm\rFy"), "foobar");
    EXPECT_EQ(Base64Decode("\r\n\r\n"), "");
}

// A short last group gives the whole bytes it holds; a read past the text would show as
// extra or wrong bytes.
TEST(MimeBase64, ShortLastGroupGivesWholeBytes) {
    const B64Case cases[] = {
        {"", "Z"}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9vY"}, {"foob", "Zm9vYg"}, {"f", "Zg="},
    };
    for (const B64Case& c : cases) EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
}

TEST(MimeBase64, CharactersOutsideTheAlphabetAreTakenModulo64) {
    // "*" is not in the alphabet: its table value 255 keeps its low six bits (63, like "/").
    EXPECT_EQ(Base64Decode("Zm9*"), Base64Decode("Zm9/"));
    // "=" in the fourth place alone drops only the third byte.
    EXPECT_EQ(Base64Decode("Zm8="), "fo");
}

TEST(MimeBase64, EncodeExPiecesJoinToTheWhole) {
    AnsiString data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
    for (int maxCol : {4, 10, 76}) {
        AnsiString joined, piece;
        int pos = 1;
        while (pos <= static_cast<int>(data.size())) {
            Base64EncodeEx(data, maxCol, pos, piece);
            ASSERT_FALSE(piece.empty());
            // The smallest multiple of 4 that reaches the column, or the rest.
            EXPECT_LE(static_cast<int>(piece.size()), (maxCol + 3) / 4 * 4);
            joined += Base64Decode(piece);
        }
        EXPECT_EQ(joined, data) << maxCol;
    }
    // A column below one group still takes a group, so callers always move on.
    int pos = 1;
    AnsiString piece;
    Base64EncodeEx("abcdef", 0, pos, piece);
    EXPECT_EQ(piece, "YWJj");
    EXPECT_EQ(pos, 4);
}

TEST(MimeBase64, EncodeExMultiByteSafeKeepsCharactersWhole) {
    // Three-byte UTF-8 characters; a column of 4 holds three bytes, so exactly one each.
    const AnsiString text = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
    int pos = 1;
    AnsiString piece;
    std::vector<AnsiString> pieces;
    while (pos <= static_cast<int>(text.size())) {
        Base64EncodeEx(text, 4, pos, piece, true, CP_UTF8);
        pieces.push_back(Base64Decode(piece));
    }
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], text.substr(0, 3));
    EXPECT_EQ(pieces[2], text.substr(6, 3));
    // One character that alone passes the column is still taken: no endless loop.
    pos = 1;
    Base64EncodeEx(text, 2, pos, piece, true, CP_UTF8);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(Base64Decode(piece), text.substr(0, 3));
}

TEST(MimeBase64, AttachmentGrowth) {
    struct {
        Int64 size, grow;
    } cases[] = {
        {0, 0}, {-5, 0}, {1, 6}, {57, 78}, {58, 84}, {114, 156}, {3000000000LL, 4105263158LL}};
    for (auto& c : cases) EXPECT_EQ(CalcBase64AttachmentGrow(c.size), c.grow) << c.size;
}

}  // namespace
