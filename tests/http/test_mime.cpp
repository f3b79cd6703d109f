// Quoted-printable, file line producers, dot-stuffing, content types, header folding and
// encoded words of the MIME unit. Peers (quopri, email.header, base64) judge the random
// and multibyte cases in test_mime_peers.py; here stand the exact forms.
#include "http/NetMimeUtils.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "socket/NetUtils.h"

namespace {

TEST(MimeQuotedPrintable, EncodeEscapesEqualsAndBytesOutsidePrintable) {
    EXPECT_EQ(EncodeQuotedPrintable("a=b\xe9\r\n~ "), "a=3Db=E9=0D=0A~ ");
    EXPECT_EQ(EncodeQuotedPrintable(AnsiString("\0\x7f", 2)), "=00=7F");
}

TEST(MimeQuotedPrintable, DecodeEscapesSoftBreaksAndCutEscapes) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=3Db=E9", "a=b\xe9"},   {"line one =\r\nline two", "line one line two"},
        {"end=\r\n", "end"},       {"end=\r", "end"},  // soft break cut after its CR
        {"last=", "last"},                             // a lone "=" at the end is dropped
        {"cut=4", "cut=4"},  // one character after "=": kept, nothing read past the end
        {"lower=e9", "lower\xe9"},
    };
    for (auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.in), c.out) << c.in;
    EXPECT_THROW(DecodeQuotedPrintable("bad=ZZ"), EConvertError);
    EXPECT_THROW(DecodeQuotedPrintable("bad=\nX"), EConvertError);
}

TEST(MimeQuotedPrintable, SplitNeverCutsAnEscape) {
    const AnsiString s76(76, 'x');
    EXPECT_EQ(SplitQuotedPrintableString(s76), s76);
    EXPECT_EQ(SplitQuotedPrintableString(s76 + "y"), AnsiString(75, 'x') + "=\r\nxy");
    // The 75th character starts an escape: the cut moves back one; the 74th: back two.
    AnsiString a = AnsiString(74, 'x') + "=3D" + AnsiString(10, 'z');
    EXPECT_EQ(SplitQuotedPrintableString(a),
              AnsiString(74, 'x') + "=\r\n=3D" + AnsiString(10, 'z'));
    AnsiString b = AnsiString(73, 'x') + "=3D" + AnsiString(10, 'z');
    EXPECT_EQ(SplitQuotedPrintableString(b),
              AnsiString(73, 'x') + "=\r\n=3D" + AnsiString(10, 'z'));
}

TEST(MimeQuotedPrintable, EncodeExStopsBeforeTheLengthAndMarksTheCut) {
    int pos = 1;
    AnsiString out;
    const AnsiString text = "a b=c " + AnsiString(30, 'd');
    StrEncodeQPEx(text, 16, " ", out, false, 0, true, pos, true);
    EXPECT_EQ(out, "a_b=3Dc_ddddddd=");
    EXPECT_EQ(pos, 14);
    // Without folding the whole text is one piece.
    pos = 1;
    StrEncodeQPEx(text, 16, "", out, false, 0, false, pos, false);
    EXPECT_EQ(out, "a b=3Dc " + AnsiString(30, 'd'));
    EXPECT_EQ(pos, static_cast<int>(text.size()) + 1);
    // Every byte escaped: still one piece, nothing cut.
    pos = 1;
    const AnsiString high(10, '\xe9');
    StrEncodeQPEx(high, 16, "", out, false, 0, false, pos, false);
    EXPECT_EQ(out, "=E9=E9=E9=E9=E9=E9=E9=E9=E9=E9");
    EXPECT_EQ(pos, 11);
}

TEST(MimeQuotedPrintable, MultiByteCharactersStayOnOneLine) {
    // Twenty 3-byte characters: each is 9 characters encoded; no line may split one.
    AnsiString text;
    for (int i = 0; i < 20; ++i) text += "\xe6\x97\xa5";
    AnsiString out;
    StrEncodeQP(text, 20, "", out, true, CP_UTF8);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find("\r\n", start);
        AnsiString line =
            out.substr(start, end == AnsiString::npos ? AnsiString::npos : end - start);
        if (!line.empty() && line.back() == '=') line.pop_back();
        EXPECT_EQ(line.size() % 9, 0u) << line;
        EXPECT_LT(line.size() + 1, 20u);
        start = end == AnsiString::npos ? out.size() : end + 2;
    }
    EXPECT_EQ(DecodeQuotedPrintable(out), text);
}

// A file of the test's own, removed at the end.
class TempFile {
public:
    explicit TempFile(const AnsiString& content) {
        char dir[MAX_PATH], name[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        GetTempFileNameA(dir, "mim", 0, name);
        FName = name;
        FILE* f = std::fopen(name, "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ~TempFile() { DeleteFileA(FName.c_str()); }
    const AnsiString& Name() const { return FName; }

private:
    AnsiString FName;
};

TEST(MimeFiles, QuotedPrintableLinesEndInSoftBreaks) {
    TempFile dot(".");
    TStream* s = InitFileEncBase64(dot.Name(), fmOpenRead);
    bool more = true;
    AnsiString line;
    DoFileEncQuotedPrintable(s, more, line);
    EXPECT_EQ(line, "=2E=");
    EXPECT_FALSE(more);
    EndFileEncBase64(s);
    EXPECT_EQ(s, nullptr);

    TempFile long_(AnsiString(100, 'a'));
    s = InitFileEncBase64(long_.Name(), fmOpenRead);
    DoFileEncQuotedPrintable(s, more, line);
    EXPECT_EQ(line, AnsiString(73, 'a') + "=");
    EXPECT_TRUE(more);
    EndFileEncBase64(s);
}

TEST(MimeFiles, Base64ChunksAreLinesOf76WithoutATrailingLineEnd) {
    AnsiString data;
    for (int i = 0; i < 4000; ++i) data += static_cast<char>(i * 31 + 7);
    TempFile f(data);
    TStream* s = InitFileEncBase64(f.Name(), fmOpenRead);
    AnsiString all, chunk;
    bool more = true;
    int chunks = 0;
    while (more) {
        DoFileEncBase64(s, more, chunk);
        EXPECT_LE(chunk.size(), 2028u);
        EXPECT_NE(chunk.substr(chunk.size() - 2), "\r\n");
        all += (chunks++ ? "\r\n" : "") + chunk;
    }
    EndFileEncBase64(s);
    EXPECT_EQ(chunks, 3);  // 1482 bytes a chunk
    EXPECT_EQ(Base64Decode(all), data);
}

TEST(MimeFiles, TextLinesAndRawBlocks) {
    TempFile f("one\r\ntwo\n" + AnsiString(1030, 'x') + "\nend");
    TStream* s = InitFileEncBase64(f.Name(), fmOpenRead);
    std::vector<AnsiString> lines;
    bool more = true;
    AnsiString line;
    while (more) {
        DoTextFileReadNoEncoding(s, more, line);
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[2], AnsiString(1022, 'x'));
    EXPECT_EQ(lines[3], AnsiString(8, 'x'));  // the 1023rd character starts the next line
    EXPECT_EQ(lines[4], "end");
    EndFileEncBase64(s);

    TempFile g(AnsiString(304, 'r') + "tail");
    s = InitFileEncBase64(g.Name(), fmOpenRead);
    DoFileLoadNoEncoding(s, more, line);
    EXPECT_TRUE(more);
    EXPECT_EQ(line.size(), 304u);
    DoFileLoadNoEncoding(s, more, line);
    EXPECT_FALSE(more);
    EXPECT_EQ(line, "tail");
    EndFileEncBase64(s);
}

TEST(MimeFiles, MissingFileRaises) {
    EXPECT_THROW(InitFileEncBase64("Z:\\no\\such\\file.bin", fmOpenRead), Exception);
}

TEST(MimeText, DotEscapeDoublesDotsThatStartALine) {
    AnsiString t = ".a\r\n.b\r\nc.d\n.e";
    DotEscape(t);
    EXPECT_EQ(t, "..a\r\n..b\r\nc.d\n.e");
    t = ".a\r\n.b";
    DotEscape(t, true);
    EXPECT_EQ(t, ".a\r\n..b");
}

TEST(MimeText, ContentTypeByExtension) {
    struct {
        const char* name;
        const char* type;
    } cases[] = {{"a.htm", "text/html"},
                 {"b.HTML", "text/html"},
                 {"c.gif", "image/gif"},
                 {"d.bmp", "image/bmp"},
                 {"PHOTO.JPG", "image/jpeg"},
                 {"e.jpeg", "image/jpeg"},
                 {"f.txt", "text/plain"},
                 {"noext", "application/octet-stream"},
                 {"g.tar.gz", "application/octet-stream"},
                 {"dot.", "application/octet-stream"}};
    for (auto& c : cases) EXPECT_EQ(FilenameToContentType(c.name), c.type) << c.name;
}

TEST(MimeHeaders, NeedsEncodingAndUnfold) {
    EXPECT_FALSE(NeedsEncoding("plain\ttext\r\n ascii ~"));
    EXPECT_TRUE(NeedsEncoding("del\x7f"));
    EXPECT_TRUE(NeedsEncoding("e\xe9"));
    EXPECT_TRUE(NeedsEncoding("ff\x0c"));
    EXPECT_FALSE(NeedsEncodingPChar("ok"));
    EXPECT_TRUE(NeedsEncodingPChar("\x01"));
    EXPECT_EQ(UnFoldHdrLine("Subject: a\r\n\tb\r\n c\rd\ne"), "Subject: a b cd\ne");
}

TEST(MimeHeaders, FoldAt76AndUnfoldBack) {
    AnsiString line = "To:";
    for (int i = 0; i < 12; ++i) line += " person" + IntToStr(i) + "@example.com,";
    TStringList lines;
    FoldHdrLine(&lines, line);
    ASSERT_GT(lines.Count(), 1);
    AnsiString joined;
    for (int i = 0; i < lines.Count(); ++i) {
        EXPECT_LE(lines.Get(i).size(), 77u) << lines.Get(i);
        if (i > 0) {
            EXPECT_EQ(lines.Get(i)[0], '\t');
        }
        joined += (i ? "\r\n" : "") + lines.Get(i);
    }
    AnsiString unfolded = UnFoldHdrLine(joined), squeezed;
    for (char c : line)
        if (c != ' ') squeezed += c;
    AnsiString u2;
    for (char c : unfolded)
        if (c != ' ') u2 += c;
    EXPECT_EQ(u2, squeezed);
    // A word longer than the column stays whole.
    TStringList one;
    FoldHdrLine(&one, "X: " + AnsiString(100, 'w'));
    ASSERT_EQ(one.Count(), 2);
    EXPECT_EQ(one.Get(1), "\t" + AnsiString(100, 'w'));
}

TEST(MimeHeaders, WrapBreaksAtBreakTextAndHonoursQuotes) {
    int pos = 1;
    const TSysCharSet breaks = " ";
    EXPECT_EQ(NetWrapTextEx("ab\r\n\tcd", "\r\n\t", breaks, 76, "", pos), "ab");
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(NetWrapTextEx("ab\r\n\tcd", "\r\n\t", breaks, 76, "", pos), "cd");
    EXPECT_EQ(pos, 0x7FFFFFFF);
    // No break inside a quoted run, even past the column.
    pos = 1;
    const AnsiString q = "x \"a b c d e\" y";
    EXPECT_EQ(NetWrapTextEx(q, "\r\n\t", breaks, 4, "\"", pos), "x ");
    EXPECT_EQ(NetWrapTextEx(q, "\r\n\t", breaks, 4, "\"", pos), "\"a b c d e\" ");
    EXPECT_EQ(NetWrapTextEx(q, "\r\n\t", breaks, 4, "\"", pos), "y");
    // Forced break cuts a long word at the column.
    pos = 1;
    EXPECT_EQ(NetWrapTextEx("abcdefgh", "\r\n\t", breaks, 4, "", pos, false, 0, true), "abcd");
    EXPECT_EQ(pos, 5);
    AnsiString folded;
    FoldString("aaa bbb ccc", " ", 5, folded);
    EXPECT_EQ(folded, "aaa\r\n\tbbb\r\n\tccc");
}

TEST(MimeHeaders, EncodedWordsExactForms) {
    AnsiString out;
    HdrEncodeInLine("a b", "", 'Q', out, false, 0, true, 76, "UTF-8");
    EXPECT_EQ(out, "=?utf-8?Q?a_b?=");
    HdrEncodeInLine("a=?_\xe9", "", 'Q', out, false, 0, false, 76, "ISO-8859-1");
    EXPECT_EQ(out, "=?iso-8859-1?Q?a=3D=3F=5F=E9?=");
    HdrEncodeInLine("foobar", "", 'B', out, false, 0, true, 76, "utf-8");
    EXPECT_EQ(out, "=?utf-8?B?Zm9vYmFy?=");
    HdrEncodeInLine("", "", 'Q', out, false, 0, true, 76, "utf-8");
    EXPECT_EQ(out, "");
    // Words wrap with CR LF TAB and stay within the column.
    HdrEncodeInLine(AnsiString(100, 'z'), "", 'B', out, false, 0, true, 40, "utf-8");
    EXPECT_NE(out.find("?=\r\n\t=?utf-8?B?"), AnsiString::npos);
    for (size_t s = 0, e; s < out.size(); s = e + 3) {
        e = out.find("\r\n\t", s);
        if (e == AnsiString::npos) e = out.size();
        EXPECT_LE(e - s, 38u);
    }
}

TEST(MimeHeaders, EncodedWordErrorsName) {
    AnsiString out;
    try {
        HdrEncodeInLine("x", "", 'B', out, false, 0, true, 76, "u");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid CharSet: u");
    }
    try {
        HdrEncodeInLine("x", "", 'X', out, false, 0, true, 76, "utf-8");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid EncType: X");
    }
}

TEST(MimeHeaders, WideFormsNameTheCharsetOfTheCodePage) {
    AnsiString out;
    HdrEncodeInLineEx(L"caf\u00e9", "", 'Q', out, false, true, 76, 28591);
    EXPECT_EQ(out, "=?iso-8859-1?Q?caf=E9?=");
    const wchar_t text[] = L"a (b)";
    EncodeMbcsInline(65001, "UTF-8", 'Q', out, text, 5, true, 76);
    EXPECT_EQ(out, "=?utf-8?Q?a_=28b=29?=");
    EncodeMbcsInline(65001, "utf-8", 'B', out, AnsiString("abc"), false, 0);
    EXPECT_EQ(out, "=?utf-8?B?YWJj?=");
}

}  // namespace
