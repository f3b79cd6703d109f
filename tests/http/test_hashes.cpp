// MD5, MD4 and DES against their published vectors, and the stream and file routines of MD5
// against the digest of what they should have read.
#include "http/NetDES.h"
#include "http/NetMD4.h"
#include "http/NetMD5.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Compares MD5, MD4 and DES with known answers, then checks that MD5 over streams and files
// digests just the bytes it should have read. Pattern supplies repeatable test data, and the
// expected digest of a stream or file comes from hashing the same bytes in memory with GetMD5.
// That makes the later tests rest on the vector tests, which tie the in-memory hashing to
// published values. A context goes through init, updates and final in that order, and needs a new
// init before it is used again.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // The 32-bit product wraps on purpose. The byte is taken from bit 16 upwards because the
        // low bits of such a generator repeat after short periods.
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += h[p[i] >> 4];
        s += h[p[i] & 15];
    }
    return s;
}

std::string Md4Hex(const std::string& s) {
    // MD4String returns the 16 raw digest bytes, not text, so they have to be turned into hex
    // before they are compared.
    const AnsiString d = MD4String(s);
    return Hex(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// A stream that hands out at most Piece bytes per read, as pipes and sockets do.
class TShortReadStream : public TStringStream {
public:
    TShortReadStream(const std::string& s, int32_t piece) : TStringStream(s), Piece(piece) {}
    int32_t Read(void* buffer, int32_t count) override {
        // Returning less than was asked is not the end of the data; a caller has to read on until
        // it gets nothing.
        return TStringStream::Read(buffer, std::min(count, Piece));
    }
    int32_t Piece;
};

struct Vector {
    const char* text;
    const char* md5;
    const char* md4;
};
// RFC 1321 and RFC 1320 test suites (same inputs).
const Vector RfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
     "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

TEST(Hashes, RfcSuites) {
    for (const Vector& v : RfcSuite) {
        // The table holds lower-case hex while StrMD5 answers in upper case.
        EXPECT_EQ(StrMD5(v.text), UpperCase(v.md5)) << v.text;
        EXPECT_EQ(Md4Hex(v.text), v.md4) << v.text;
    }
}

// Feeding in pieces (odd sizes, one byte, exact work-buffer multiples) equals one update.
TEST(Hashes, PiecesEqualWhole) {
    // The sizes hit different endings: 300000 leaves 32 bytes in the last 64-byte block, 3 * 16384
    // and 64 leave none, so the padding takes a block of its own, and 119 leaves 55, the most that
    // still fits with the marker byte and the 8-byte length (55 + 1 + 8 = 64).
    for (size_t size : {size_t(300000), size_t(3 * 16384), size_t(64), size_t(119)}) {
        const std::string data = Pattern(size);
        const AnsiString whole = GetMD5(data.data(), static_cast<int32_t>(size));
        // 63 and 65 shift against the 64-byte block with each call, so the carried-over remainder
        // takes many different lengths.
        for (size_t piece : {size_t(1), size_t(63), size_t(65), size_t(16384), size_t(40000)}) {
            TMD5Context ctx;
            TMD5Digest d;
            MD5Init(ctx);
            TMD4Context c4;
            uint8_t d4[16];
            MD4Init(c4);
            for (size_t at = 0; at < size; at += piece) {
                const size_t n = std::min(piece, size - at);
                MD5Update(ctx, data.data() + at, static_cast<int32_t>(n));
                MD4Update(c4, data.data() + at, static_cast<uint32_t>(n));
            }
            MD5Final(d, ctx);
            MD4Final(c4, d4);
            EXPECT_EQ(MD5DigestToHex(d), whole) << size << "/" << piece;
            EXPECT_EQ(Hex(d4, 16), Md4Hex(data)) << size << "/" << piece;
        }
    }
}

TEST(Hashes, Md5FinalClearsAndHexIsUpperCase) {
    TMD5Context ctx;
    TMD5Digest d;
    MD5DigestInit(d);
    EXPECT_EQ(MD5DigestToHex(d), "0102030405060708090A0B0C0D0E0F10");
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, AnsiString("abc"));
    MD5Final(d, ctx);
    EXPECT_EQ(MD5DigestToHex(d), "900150983CD24FB0D6963F7D28E17F72");
    const TMD5Context zero{};
    // MD5Final wipes the whole context, message bytes included, which is why the next use starts
    // with MD5Init.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
    // A digest fed as 16 bytes.
    TMD5Digest again;
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, d);
    MD5Final(again, ctx);
    // The second digest is taken over the 16 raw bytes of the first, not over its 32 hex
    // characters.
    EXPECT_EQ(MD5DigestToHex(again), GetMD5(d, 16));
    EXPECT_FALSE(MD5SameDigest(again, d));
}

TEST(Hashes, Md5BufferAccessorsStayInTheBlock) {
    TMD5Context ctx;
    MD5Init(ctx);
    MD5SetBufChar(ctx, 4, 0x11);
    MD5FillBufChar(ctx, 60, 4, 0x22);
    MD5MoveToBufChar(ctx, "xyz", 0, 0, 3);
    EXPECT_EQ(ctx.BufLong[1], 0x11u);  // byte 4 is the low byte of word 1
    EXPECT_EQ(ctx.BufLong[15], 0x22222222u);
    EXPECT_EQ(MD5GetBufChar(ctx, 2), 'z');
    // Out of the 64 bytes: nothing written, nothing read.
    const TMD5Context before = ctx;
    MD5SetBufChar(ctx, 64, 1);
    // Bytes 60 to 64 would run one past the block. The call is refused as a whole, not cut short:
    // bytes 60 to 63 keep their 0x22.
    MD5FillBufChar(ctx, 60, 5, 1);
    MD5MoveToBufChar(ctx, "abcdef", 0, -1, 3);
    EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_EQ(MD5GetBufChar(ctx, -1), 0);
}

TEST(Hashes, Md4RaisesWhenNotInitialized) {
    TMD4Context ctx;
    uint8_t d[16];
    MD4Init(ctx);
    MD4UpdateStr(ctx, "abc");
    MD4Final(ctx, d);
    EXPECT_EQ(Hex(d, 16), "a448017aaf21d8525fc10ae87aa6729d");
    try {
        // The first final ended the context, so another final or an update raises until MD4Init is
        // called again.
        MD4Final(ctx, d);
        FAIL() << "second final accepted";
    } catch (const MD4Exception& e) {
        EXPECT_EQ(e.Message(), "MD4 not initialized");
    }
    EXPECT_THROW(MD4Update(ctx, "a", 1), MD4Exception);
    EXPECT_EQ(MD4String("abc").size(), 16u);
}

TEST(Hashes, DesFipsVectorRoundTripAndParity) {
    const TDesBlock key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const TDesBlock plain = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    TDesBlock out, back;
    DES(plain, out, key, true);
    EXPECT_EQ(Hex(out, 8), "85e813540f0ab405");
    DES(out, back, key, false);
    EXPECT_EQ(Hex(back, 8), "0123456789abcdef");
    TDesBlock flipped;
    // The lowest bit of a DES key byte is parity and takes no part in the encryption, so 0x13 and
    // 0x12 act as the same key byte and the result must not change.
    for (int i = 0; i < 8; ++i) flipped[i] = static_cast<uint8_t>(key[i] ^ 1);
    DES(plain, back, flipped, true);
    EXPECT_EQ(Hex(back, 8), "85e813540f0ab405");
    // The LM constant under an all-zero key (the LM hash half of an empty password).
    const TDesBlock zero = {};
    const TDesBlock kgs = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    DES(kgs, out, zero, true);
    EXPECT_EQ(Hex(out, 8), "aad3b435b51404ee");
}

// Short reads: only what was read is hashed, and the hashing stops at the end.
TEST(Hashes, StreamHashesOnlyWhatWasRead) {
    const std::string data = Pattern(250000);
    const AnsiString whole = GetMD5(data.data(), static_cast<int32_t>(data.size()));
    for (int32_t piece : {1000, 102399, 102400}) {
        TShortReadStream s(data, piece);
        EXPECT_EQ(StreamMD5(&s, nullptr, TMD5Progress(), 0, 0), whole) << piece;
    }
    // From byte 10 for the stream's size: runs past the end, hashes the rest only.
    TShortReadStream s(data, 7000);
    EXPECT_EQ(StreamMD5(&s, nullptr, TMD5Progress(), 10, 0),
              GetMD5(data.data() + 10, static_cast<int32_t>(data.size() - 10)));
    // Hashes bytes 100 to 149. The stream was left at its end by the call before, so the routine
    // has to set the position itself.
    EXPECT_EQ(StreamMD5(&s, nullptr, TMD5Progress(), 100, 50), GetMD5(data.data() + 100, 50));
    // A first offset at or past the end starts from 0.
    EXPECT_EQ(StreamMD5(&s, nullptr, TMD5Progress(), 250000, 0), whole);
}

TEST(Hashes, StreamCallbackCancelsAfterTheFirstBlock) {
    const std::string data = Pattern(300000);
    TStringStream s(data);
    int calls = 0;
    int64_t seen = 0;
    TMD5Progress cancel([&](TObject*, int64_t pos, bool& c) {
        ++calls;
        seen = pos;
        c = true;
    });
    // Cancelling a stream is not an error: the result is the digest of what was hashed up to then,
    // here one block.
    EXPECT_EQ(StreamMD5(&s, nullptr, cancel, 0, 0), GetMD5(data.data(), MD5StreamBlockSize));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, MD5StreamBlockSize);
}

TEST(Hashes, FileAndFileListMatchTheirContents) {
    const AnsiString dir = GetTempDir();
    const AnsiString tag = IntToStr(GetCurrentProcessId());
    // The process id keeps test runs going on at the same time from writing to each other's files.
    const AnsiString a = dir + "md5a_" + tag + ".bin", b = dir + "MD5B_" + tag + ".bin";
    const std::string da = Pattern(5000), db = Pattern(210000);
    {
        // The inner scope closes both files, so their contents are complete before they are opened
        // for hashing.
        TFileStream fa(a, fmCreate), fb(b, fmCreate);
        fa.WriteBuffer(da.data(), static_cast<int32_t>(da.size()));
        fb.WriteBuffer(db.data(), static_cast<int32_t>(db.size()));
    }
    EXPECT_EQ(FileMD5(a), GetMD5(da.data(), static_cast<int32_t>(da.size())));
    EXPECT_EQ(FileMD5(b, 1000, 2000), GetMD5(db.data() + 1000, 2000));
    // Sorted by lower-cased name: md5a before md5b, whatever order and case they came in.
    const std::string both = da + db;
    const AnsiString expect = GetMD5(both.data(), static_cast<int32_t>(both.size()));
    for (bool reversed : {false, true}) {
        TStringList list;
        list.Add(reversed ? b : UpperCase(a));
        list.Add(reversed ? a : b);
        EXPECT_EQ(FileListMD5(&list, nullptr, TMD5Progress()), expect) << reversed;
        // The caller's own list is rewritten: its names come back sorted and in lower case.
        EXPECT_EQ(list.Get(0), LowerCase(a));
    }
    TStringList empty;
    // No files gives an empty string, not the MD5 of empty input; a null list is treated the same
    // way.
    EXPECT_EQ(FileListMD5(&empty, nullptr, TMD5Progress()), "");
    EXPECT_EQ(FileListMD5(nullptr, nullptr, TMD5Progress()), "");
    TStringList list;
    list.Add(a);
    list.Add(b);
    int calls = 0;
    // Calls at position 0 let a file begin, and the first one after data cancels. The 5000-byte
    // file finishes without such a call, so the cancel falls in the second file, and the whole
    // result is dropped, the first file's share included.
    TMD5Progress cancelInFile([&](TObject*, int64_t pos, bool& c) {
        ++calls;
        c = pos > 0;
    });
    EXPECT_EQ(FileListMD5(&list, nullptr, cancelInFile), "");
    EXPECT_EQ(calls, 3);  // a's start, b's start, b's first block
    DeleteFileA(a.c_str());
    DeleteFileA(b.c_str());
    // A file that cannot be opened raises; it does not give an empty digest.
    EXPECT_THROW(FileMD5(a), Exception);
}

}  // namespace
