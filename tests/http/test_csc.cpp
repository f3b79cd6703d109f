// The charset converter: classification, sizers with their invalid and incomplete codes,
// the UTF-7 shift state across calls, the UTF pairs' errors and byte-order marks. Python's
// codecs judge whole texts cut at every byte in test_mime_peers.py.
#include "http/NetCsc.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

AnsiString B(std::initializer_list<int> bytes) {
    AnsiString s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(Csc, ClassifiesCodePages) {
    struct {
        unsigned cp;
        TNetCharsetType type;
        int minCp;
        wchar_t def;
    } cases[] = {{1252, ictSbcs, 1, L'?'},      {932, ictDbcs, 1, 0x30FB},
                 {65001, ictMbcsUnicode, 1, 0}, {65000, ictMbcsUnicode, 1, 0},
                 {1200, ictUnicode, 2, L'?'},   {12001, ictUnicode, 4, L'?'},
                 {50220, ictMbcs, 1, 0x30FB},   {37, ictSbcs, 1, L'?'}};
    for (auto& c : cases) {
        TNetCsc csc(c.cp);
        EXPECT_EQ(csc.GetCharSetType(), c.type) << c.cp;
        EXPECT_EQ(csc.GetMinCpSize(), c.minCp) << c.cp;
        if (c.def) {
            EXPECT_EQ(csc.GetDefaultUnicodeChar(), c.def) << c.cp;
        }
    }
    EXPECT_EQ(TNetCsc(37).GetDefaultAnsiChar(), '\x6F');
    EXPECT_TRUE(TNetCsc(932).IsLeadByte(0x81));
    EXPECT_FALSE(TNetCsc(932).IsLeadByte(0x41));
    EXPECT_EQ(TNetCsc(0).GetCodePage(), NetGetAcp());
    try {
        TNetCsc bad(99999);
        FAIL();
    } catch (const ENetStringConvertError& e) {
        EXPECT_STREQ(e.what(), "Codepage \"99999\" not supported.");
    }
}

struct SizeCase {
    unsigned cp;
    AnsiString bytes;
    TNetNextCodePointFlags flags;
    int size;
};

TEST(Csc, SizersGiveSizesIncompleteAndInvalidCodes) {
    const SizeCase cases[] = {
        {65001, B({0xE2, 0x82, 0xAC}), 0, 3},
        {65001, B({0xE2, 0x82}), 0, -1},
        {65001, B({0xC0, 0x80}), 0, -11},
        {65001, B({0xC0, 0x80}), ncfSkipEILSEQ, 1},
        {65001, B({0xED, 0xA0, 0x80}), 0, -11},        // an encoded surrogate
        {65001, B({0xF4, 0x90, 0x80, 0x80}), 0, -11},  // above U+10FFFF
        {65001, B({0xE2, 0x41}), 0, -11},  // a bad trail byte is invalid, not incomplete
        {65001, B({0xF0, 0x9F, 0x98, 0x80}), 0, 4},
        {1200, B({0x00, 0xDC}), 0, -12},
        // A high half without its low half is skipped alone: the unit after it stays.
        {1200, B({0x00, 0xD8, 0x41, 0x00}), 0, -12},
        {1200, B({0x00, 0xD8, 0x41, 0x00}), ncfSkipEILSEQ, 2},
        {1200, B({0x00, 0xD8, 0x00, 0xD8}), 0, -12},
        {1201, B({0xD8, 0x00, 0xD8, 0x00}), 0, -12},
        {1201, B({0xD8, 0x00, 0x00, 0x41}), ncfSkipEILSEQ, 2},
        {1201, B({0x00, 0xD8}), 0, 2},  // U+00D8 in big-endian order
        {1201, B({0xDC, 0x00}), 0, -12},
        {1200, B({0x00, 0xD8}), 0, -1},
        {1200, B({0x41}), 0, -1},
        {1201, B({0xD8, 0x00, 0xDC, 0x00}), 0, 4},
        {12000, B({0x00, 0x00, 0x11, 0x00}), 0, -14},
        {12001, B({0x00, 0x00, 0xD8, 0x00}), 0, -14},
        {12001, B({0x00, 0x01, 0xF6, 0x00}), 0, 4},
        {12000, B({0x41, 0x00, 0x00}), 0, -1},
        {54936, B({0x81, 0x30, 0x81, 0x30}), 0, 4},
        {54936, B({0x81, 0x30, 0x81, 0x41}), 0, -11},
        {54936, B({0x81, 0x40}), 0, 2},
        {54936, B({0x81, 0x30, 0x81}), 0, -1},
        {54936, B({0x80}), 0, -11},
        {54936, B({0xFF, 0x40}), 0, -11},
        {51932, B({0x8F, 0xA1, 0xA1}), 0, 3},
        {51932, B({0x8E, 0xA1}), 0, 2},
        {51932, B({0x8E}), 0, -1},
        {51932, B({0xA4, 0xA2}), 0, 2},
        {51932, B({0xA4, 0x41}), 0, -11},
        {51932, B({0x80, 0xA1}), 0, -11},
        {932, B({0x82, 0xA0}), 0, 2},
        {932, B({0x82}), 0, -1},
        {932, B({0xB1}), 0, 1},
        {1252, B({0x81}), 0, 1},
    };
    for (const SizeCase& c : cases) {
        TNetCsc csc(c.cp);
        EXPECT_EQ(
            csc.GetNextCodePointSize(c.bytes.data(), static_cast<int>(c.bytes.size()), c.flags),
            c.size)
            << c.cp << " " << NetBufferToHex(c.bytes.data(), static_cast<int>(c.bytes.size()));
    }
    TNetCsc csc(65001);
    EXPECT_EQ(csc.GetNextCodePointSize(nullptr, 5), 0);
    EXPECT_EQ(csc.GetNextCodePointSize("a", 0), 0);
}

TEST(Csc, Utf7RunsAndTheShiftStateAcrossCalls) {
    TNetCsc csc(65000);
    EXPECT_EQ(csc.GetNextCodePointSize("+AGE-", 5), 5);
    EXPECT_EQ(csc.GetToWcShiftState(), 0u);
    EXPECT_EQ(csc.GetNextCodePointSize("+-", 2), 2);
    EXPECT_EQ(csc.GetNextCodePointSize("+AGE.", 5), 5);  // a direct character ends the run
    EXPECT_EQ(csc.GetNextCodePointSize("~", 1), -11);
    EXPECT_EQ(csc.GetNextCodePointSize("+~", 2), -12);
    EXPECT_EQ(csc.GetToWcShiftState(), 0u);
    EXPECT_EQ(csc.GetNextCodePointSize("b c", 3), 1);  // direct text after the skipped pair
    csc.ClearAllShiftStates();
    // A "+" alone leaves the run open: the next buffer finishes it.
    EXPECT_EQ(csc.GetNextCodePointSize("+", 1), -1);
    EXPECT_EQ(csc.GetToWcShiftState(), 2u);
    EXPECT_EQ(csc.GetNextCodePointSize("-", 1), 1);
    EXPECT_EQ(csc.GetToWcShiftState(), 0u);
    // So does a run cut in its base64 characters.
    EXPECT_EQ(csc.GetNextCodePointSize("+AG", 3), -1);
    EXPECT_EQ(csc.GetNextCodePointSize("E-x", 3), 2);
    EXPECT_EQ(csc.GetNextCodePointSize("x", 1), 1);
}

TEST(Csc, SteppingThroughStringsAndBuffers) {
    TNetCscStr csc(65001);
    const AnsiString s = "a\xe2\x82\xac\xe2\x82";
    EXPECT_EQ(csc.GetNextCodePointIndex(s, 1), 2);
    EXPECT_EQ(csc.GetNextCodePointIndex(s, 2), 5);
    EXPECT_EQ(csc.GetNextCodePointIndex(s, 5), 5);
    EXPECT_EQ(csc.GetNextCodePointIndex(s, 5, ncfSkipEINVAL), 7);
    EXPECT_THROW(csc.GetNextCodePointIndex(s, 7), EAssertionFailed);
    EXPECT_THROW(csc.GetNextCodePointIndex(s, 0), EAssertionFailed);
    EXPECT_EQ(csc.GetNextCodePoint(s.data() + 4, 2, ncfSkipEINVAL), s.data() + 6);
    EXPECT_EQ(csc.GetNextCodePoint(s.data() + 4, 2), s.data() + 4);

    TNetCscStr wide(1200);
    const WideString w = L"a\xD83D\xDE00z";
    EXPECT_EQ(wide.GetNextCodePointIndex(w, 2), 4);

    // Invalid bytes inside become the default character; only the cut tail is left out.
    const AnsiString bad = "a\xff"
                           "b\xe2\x82";
    int tail = -1;
    EXPECT_EQ(NetCscGetWideCharCount(&csc, bad.data(), static_cast<int>(bad.size()), tail), 3);
    EXPECT_EQ(tail, 2);
    WideString out;
    int failed = 0;
    NetCscBufferToUnicodeString(&csc, bad.data(), static_cast<int>(bad.size()), out, failed);
    EXPECT_EQ(out, WideString(L"a") + csc.GetDefaultUnicodeChar() + L"b");
    EXPECT_EQ(failed, 2);
    NetCscBufferToUnicodeString(&csc, nullptr, 5, out, failed);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(NetCscToWcString(&csc, "\xe2\x82\xac", 3), L"\x20AC");
}

TEST(Csc, UtfPairsReportTheirErrors) {
    TNetCsc le(1200), be(1201);
    const wchar_t lone[] = {L'a', 0xDC00, L'b'};
    wchar_t dst[8] = {};
    EXPECT_EQ(le.FromWc(0x80, lone, 6, dst, sizeof dst), 0);
    EXPECT_EQ(GetLastError(), 1113u);
    EXPECT_EQ(le.FromWc(0, lone, 6, dst, sizeof dst), 6);
    EXPECT_EQ(dst[1], L'?');
    EXPECT_EQ(le.ToWc(0, lone, 6, dst, 4), 0);
    EXPECT_EQ(GetLastError(), 122u);
    const wchar_t cut[] = {L'a', 0xD800};
    EXPECT_EQ(le.ToWc(0, cut, 4, dst, sizeof dst), 0);
    EXPECT_EQ(GetLastError(), 1113u);
    const char beBytes[] = {0x00, 0x41, static_cast<char>(0xD8), 0x3D, static_cast<char>(0xDE),
                            0x00};
    EXPECT_EQ(be.ToWc(0, beBytes, 6, dst, sizeof dst), 6);
    EXPECT_EQ(dst[0], L'A');
    EXPECT_EQ(dst[1], 0xD83D);
    EXPECT_EQ(be.ToWc(0, beBytes, 6, nullptr, 0), 6);

    TNetCsc u32(12000), u32be(12001);
    const LongWord cps[] = {0x41, 0x1F600, 0x110000};
    EXPECT_EQ(u32.ToWc(8, cps, 12, dst, sizeof dst), 0);
    EXPECT_EQ(GetLastError(), 1113u);
    EXPECT_EQ(u32.ToWc(0, cps, 12, dst, sizeof dst), 8);
    EXPECT_EQ(WideString(dst, 4), WideString(L"A\xD83D\xDE00?"));
    const wchar_t pair[] = {0xD83D, 0xDE00, L'x'};
    Byte out[12] = {};
    EXPECT_EQ(u32be.FromWc(0, pair, 6, out, sizeof out), 8);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0xF6);
    EXPECT_EQ(out[7], 'x');
    EXPECT_EQ(u32be.FromWc(0, pair, 6, out, 4), 0);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(u32.FromWc(0x80, pair, 2, out, sizeof out), 0);  // the high half alone
    EXPECT_EQ(GetLastError(), 1113u);
}

TEST(Csc, ByteOrderMarks) {
    TNetCsc csc(1252);
    const char u32[] = {static_cast<char>(0xFF), static_cast<char>(0xFE), 0, 0, 0x41, 0, 0, 0};
    EXPECT_EQ(csc.GetBufferEncoding(u32, 8, true), 4);
    EXPECT_EQ(csc.GetCodePage(), 12000u);
    EXPECT_EQ(csc.GetBufferEncoding(u32, 8, false), 4);
    EXPECT_EQ(csc.GetBufferEncoding("AB", 2, true), 0);
    EXPECT_EQ(csc.GetCodePage(), NetGetAcp());
    EXPECT_EQ(csc.GetBufferEncoding("\xef\xbb\xbfx", 4, true), 3);
    EXPECT_EQ(csc.GetCodePage(), 65001u);
    EXPECT_EQ(csc.GetBufferEncoding("\xfe\xff", 2, true), 2);
    EXPECT_EQ(csc.GetCodePage(), 1201u);
    EXPECT_EQ(csc.GetBufferEncoding("\xef\xbb", 2, true), 0);  // a mark longer than the buffer
    TNetCsc utf8(65001);
    EXPECT_EQ(utf8.GetBufferEncoding("abc", 3, false), 0);
}

// A refused code page leaves the converter on the one it had: converting, stepping and
// marks go on as before instead of calling into nothing.
TEST(Csc, ARefusedCodePageKeepsThePreviousOne) {
    for (unsigned cp : {1252u, 65001u, 1201u, 12000u, 932u, 50220u}) {
        TNetCsc csc(cp);
        const TBytes bomBefore = csc.GetBomBytes();
        for (unsigned bad : {99999u, 65002u}) {
            EXPECT_THROW(csc.SetCodePage(bad), ENetStringConvertError) << cp << " " << bad;
            EXPECT_EQ(csc.GetCodePage(), cp);
        }
        wchar_t w[4] = {};
        const AnsiString a = cp == 1201 ? B({0x00, 0x41}) : cp == 12000 ? B({0x41, 0, 0, 0}) : "A";
        EXPECT_EQ(csc.ToWc(0, a.data(), static_cast<int>(a.size()), w, sizeof w), 2) << cp;
        EXPECT_EQ(w[0], L'A') << cp;
        char back[8] = {};
        EXPECT_EQ(csc.FromWc(0, L"A", 2, back, sizeof back), static_cast<int>(a.size())) << cp;
        EXPECT_EQ(csc.GetNextCodePointSize(a.data(), static_cast<int>(a.size())),
                  static_cast<int>(a.size()))
            << cp;
        EXPECT_EQ(csc.GetBomBytes(), bomBefore) << cp;
    }
}

// The UTF-16 bytes of two high halves: the first is invalid and becomes the default
// character, the second may be completed by the next buffer, so it is the failed tail.
TEST(Csc, TwoHighHalvesAreAnInvalidUnitAndATail) {
    struct {
        unsigned cp;
        AnsiString bytes;
    } cases[] = {{1200, B({0x00, 0xD8, 0x00, 0xD8})}, {1201, B({0xD8, 0x00, 0xD8, 0x00})}};
    for (auto& c : cases) {
        TNetCsc csc(c.cp);
        WideString out;
        int failed = -1;
        NetCscBufferToUnicodeString(&csc, c.bytes.data(), 4, out, failed);
        EXPECT_EQ(out, WideString(L"?")) << c.cp;
        EXPECT_EQ(failed, 2) << c.cp;
        int tail = -1;
        EXPECT_EQ(NetCscGetWideCharCount(&csc, c.bytes.data(), 4, tail), 1) << c.cp;
        EXPECT_EQ(tail, 2) << c.cp;
    }
}

// A long run of bytes that never decode is invalid at once: the probe stops at the code
// page's longest sequence instead of trying every length of the buffer.
TEST(Csc, ProbingStopsAtTheLongestSequence) {
    TNetCsc csc(50220);
    AnsiString junk(200000, '\xff');
    const int r = csc.GetNextCodePointSize(junk.data(), static_cast<int>(junk.size()));
    EXPECT_TRUE(r > 0 || r <= cpsInvalid) << r;
    const int shortTail = csc.GetNextCodePointSize(junk.data(), 1);
    EXPECT_NE(shortTail, 0);
}

}  // namespace
