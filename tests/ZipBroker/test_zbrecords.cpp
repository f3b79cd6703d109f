// The record readers fed from bytes: central headers, end records, and a replay of
// generated hostile archives and random mutations through the one bytes-in entry point.
#include "zbtest_util.h"

#include "ZipBroker/ZBLE.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A central header of an entry deflated from a Unix host, with the given fields.
std::string CentralHeader(uint16_t needed, uint32_t csize, uint32_t usize, uint32_t offset,
                          const std::string& name, const std::string& extra) {
    zt::Entry e;
    e.name = name;
    e.extra = extra;
    e.needed = needed;
    // High byte 3 is the Unix host, low byte 0x1E = 30 is version 3.0.
    e.madeBy = 0x031E;
    e.dosTime = 0x6C21;
    e.dosDate = 0x5A2B;
    e.extAttr = 0;
    // No data stand behind this CRC. It only has to equal the one that the local header test puts
    // into its headers.
    e.crc = 0x12345678;
    e.csize = csize;
    e.usize = usize;
    e.offset = offset;
    return zt::CentralHeader(e);
}

using zt::Zip64Extra;

}  // namespace

TEST(ZBRecords, CentralHeaderTakesZip64ValuesOfEscapedFields) {
    // 5 GiB, which does not fit the 32-bit fields. The block below holds big and big - 1, so that
    // swapped sizes would be noticed.
    const uint64_t big = 5368709120ull;
    TZBCentralFields f;
    std::string h =
        CentralHeader(45, 0xFFFFFFFF, 0xFFFFFFFF, 7, "big.bin", Zip64Extra({big, big - 1}));
    // DecodeCentral returns 1 when it took values from a Zip64 block, 0 when it needed none, and a
    // negative message id on failure.
    ASSERT_EQ(TZBIRec::DecodeCentral(h.data(), h.size(), f), 1);
    EXPECT_EQ(f.UncompressedSize, big);
    EXPECT_EQ(f.CompressedSize, big - 1);
    EXPECT_EQ(f.RelOffLocalHdr, 7u);
    // Writers escape fields of entries that need only version 1.0 (folders): the block counts.
    h = CentralHeader(10, 0, 0xFFFFFFFF, 7, "dir/", Zip64Extra({0}));
    ASSERT_EQ(TZBIRec::DecodeCentral(h.data(), h.size(), f), 1);
    // The block holds values for the escaped fields only. The compressed size is a real 0 here, so
    // the single value belongs to the uncompressed size.
    EXPECT_EQ(f.UncompressedSize, 0u);
    EXPECT_EQ(f.CompressedSize, 0u);
    // Without escapes the block is not looked at.
    h = CentralHeader(45, 5, 6, 7, "small", Zip64Extra({big, big}));
    ASSERT_EQ(TZBIRec::DecodeCentral(h.data(), h.size(), f), 0);
    EXPECT_EQ(f.UncompressedSize, 6u);
    // Three fields are escaped but the block has two values. They go to the sizes, which come
    // first, and nothing is left for the offset.
    h = CentralHeader(45, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "x", Zip64Extra({big, big}));
    EXPECT_EQ(TZBIRec::DecodeCentral(h.data(), h.size(), f), -11052);  // offset missing
}

TEST(ZBRecords, CentralHeaderLengthsThatRunPastTheEnd) {
    TZBCentralFields f;
    std::string h = CentralHeader(20, 1, 1, 0, "name", "");
    // The fixed part of a central header is 46 bytes. With 10 even that is cut; with 46 or 48 it
    // is whole, but the four bytes of the name are not all there.
    struct {
        size_t keep;
        int want;
    } cases[] = {{10, -11013}, {46, -11017}, {48, -11017}};
    for (auto& c : cases) EXPECT_EQ(TZBIRec::DecodeCentral(h.data(), c.keep, f), c.want) << c.keep;
    std::string withExtra = CentralHeader(20, 1, 1, 0, "n", "1234");
    // The name is complete and two of the four extra bytes are missing, which has an id of its
    // own.
    EXPECT_EQ(TZBIRec::DecodeCentral(withExtra.data(), withExtra.size() - 2, f), -10201);
    std::string bad = h;
    bad[0] = 'X';
    EXPECT_EQ(TZBIRec::DecodeCentral(bad.data(), bad.size(), f), -11015);
}

TEST(ZBRecords, FindExtraBlock) {
    std::string extra = ExtraBlock(0x5455, "12345") + ExtraBlock(0x7075, "xyz");
    int size;
    // The position counts from 1, so that 0 can mean "not found": the first block takes 4 + 5 = 9
    // bytes and the second starts at 10. The size includes the 4-byte block header, so 4 + 3 = 7.
    EXPECT_EQ(FindExtraBlock(extra, 0x7075, size), 10);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(FindExtraBlock(extra, 0x0001, size), 0);
    std::string runs = ExtraBlock(0x7075, "xyz");
    Set16(runs, 2, 40);  // declared longer than what is there
    EXPECT_EQ(FindExtraBlock(runs, 0x7075, size), 0);
    // The two functions are complements: one drops the listed tags, the other drops everything
    // else.
    EXPECT_EQ(RemoveExtraTags(extra, {0x5455}), ExtraBlock(0x7075, "xyz"));
    EXPECT_EQ(KeepExtraTags(extra, {0x5455}), ExtraBlock(0x5455, "12345"));
}

TEST(ZBRecords, EndRecordIsFoundAtTheEndOrByTheScan) {
    TWorkerHolder w;
    // 65535 is the longest comment its 16-bit length can state, so the end record then starts
    // 65535 + 22 bytes before the end of the file. A trailer lies outside the stated comment, and
    // the archive still opens, with a flag as the result.
    struct {
        std::string comment;
        std::string trailer;
        int flags;
    } cases[] = {
        {"", "", 0},
        {std::string(65535, 'c'), "", 0},
        {"short", "garbage", eocBadEnd},
    };
    for (auto& c : cases) {
        TZOptions o;
        o.comment = c.comment;
        std::string bytes = BuildZip(ThreeEntries(), o) + c.trailer;
        TZipHolder z(w.W);
        ASSERT_EQ(OpenBytes(z.Z, bytes), c.flags) << c.comment.size();
        EXPECT_EQ(z->Count(), 3);
        EXPECT_EQ(z->ZipComment(), c.comment);
        // The archive's size ends with its comment, so the trailer does not count.
        EXPECT_EQ(z->FileSize(), static_cast<int64_t>(bytes.size() - c.trailer.size()));
    }
}

TEST(ZBRecords, Zip64EndRecordsAreReadAndAStubShiftIsNoticed) {
    TWorkerHolder w;
    TZOptions o;
    o.zip64End = true;
    {
        TZipHolder z(w.W);
        ASSERT_EQ(OpenBytes(z.Z, BuildZip(ThreeEntries(), o)), 0);
        EXPECT_EQ(z->Count(), 3);
        EXPECT_TRUE(z->Zip64());
        EXPECT_EQ(z->TotalEntries(), 3u);
    }
    // 1000 bytes stand in front while the stored offsets still count from the archive's own start.
    // The reader has to find the difference and report it as the prefix length.
    o.stub = std::string(1000, 'S');
    o.stubInOffsets = false;
    // OpenBytes gets the address of this string, and being static it outlives z.
    static std::string bytes;
    bytes = BuildZip(ThreeEntries(), o);
    TZipHolder z(w.W);
    ASSERT_TRUE(z->OpenBytes(&bytes));
    EXPECT_EQ(z->ReadEOC(false), eocShifted);
    EXPECT_EQ(z->PrefixLength(), 1000);
}

// Hostile archives, each made from a good one by a small script; each must be refused with
// the component's message id, without reading outside what is there.
TEST(ZBRecords, HostileArchivesAreRefused) {
    TWorkerHolder w;
    TZLayout l;
    TZOptions z64;
    z64.zip64End = true;
    const std::string good = BuildZip(ThreeEntries(), {}, &l);
    TZLayout l64;
    const std::string good64 = BuildZip(ThreeEntries(), z64, &l64);
    struct TCase {
        const char* name;
        std::string bytes;
        int want;
    };
    std::vector<TCase> cases;
    cases.push_back({"empty", "", -11036});
    // An end record without a comment has 22 bytes, so 21 can never hold one.
    cases.push_back({"shorter than an end record", good.substr(0, 21), -11036});
    cases.push_back({"truncated in the middle", good.substr(0, good.size() / 2), -11036});
    {
        std::string b = good;
        // Offsets 8 and 10 of the end record hold the entry count for this disk and in total. Both
        // are changed so that they still agree, and only the size of the directory speaks against
        // 1000.
        Set16(b, l.eoc + 8, 1000);
        Set16(b, l.eoc + 10, 1000);
        cases.push_back({"count larger than the directory", b, -11013});
    }
    {
        std::string b = good;
        // Offset 12 is the size of the central directory and offset 16 its place.
        Set32(b, l.eoc + 12, 0x7FFFFFF0);
        Set32(b, l.eoc + 16, 0x7FFFFFF0);
        cases.push_back({"offset and size beyond the file", b, -10201});
    }
    {
        std::string b = good64;
        // The locator's 64-bit record offset becomes 0x01 in its highest byte and 0 elsewhere,
        // which is 2 to the power of 56.
        for (int i = 0; i < 8; ++i)
            b[l64.locator + 8 + i] = static_cast<char>(i == 7 ? 0x01 : 0x00);
        // The record's signature has to go too: an intact record right before the locator would be
        // found without the locator's offset, and the archive would open.
        b[l64.zip64Rec] = 'X';
        cases.push_back({"Zip64 locator pointing outside the file", b, -11011});
    }
    {
        std::string b = good64;
        b[l64.zip64Rec] = 'X';
        cases.push_back({"misplaced Zip64 record: escapes not taken as values", b, -11011});
    }
    {
        std::string b = good64;
        // Offset 14 of the record is the version needed. 45 is the version that brought Zip64, and
        // 46 is already refused.
        Set16(b, l64.zip64Rec + 14, 46);
        cases.push_back({"Zip64 record needing version 46", b, -11053});
    }
    {
        // 200 bytes claiming 0xFFFFFFFF entries through a Zip64 record.
        std::string b(100, 'x');
        // The record starts at 100 and takes 56 bytes, the locator 20 and the end record 22, so
        // 198 bytes and two of filler. The stated directory, 20 bytes at offset 80, ends exactly
        // at the record, which leaves the entry count as the only impossible value.
        size_t rec = b.size();
        Put32(b, ZB_EOC64_SIG);
        Put64(b, 44);
        Put16(b, 45);
        Put16(b, 45);
        Put32(b, 0);
        Put32(b, 0);
        Put64(b, 0xFFFFFFFF);
        Put64(b, 0xFFFFFFFF);
        Put64(b, 20);
        Put64(b, 80);
        Put32(b, ZB_LOC64_SIG);
        Put32(b, 0);
        Put64(b, rec);
        Put32(b, 1);
        Put32(b, ZB_EOC_SIG);
        Put16(b, 0);
        Put16(b, 0);
        Put16(b, 0xFFFF);
        Put16(b, 0xFFFF);
        Put32(b, 0xFFFFFFFF);
        Put32(b, 0xFFFFFFFF);
        Put16(b, 0);
        b.resize(200, 'p');
        cases.push_back({"0xFFFFFFFF entries in 200 bytes", b, -11013});
    }
    {
        std::string b = good;
        Set16(b, l.central[2] + 28, 0xFFFF);  // name length runs past the directory
        cases.push_back({"name length past the end", b, -11017});
    }
    {
        std::string b = good;
        // Offset 42 of a central header is the place of the local header. Entry 2 now claims the
        // bytes that belong to entry 0.
        Set32(b, l.central[2] + 42, static_cast<uint32_t>(l.local[0]));  // data shared with entry 0
        cases.push_back({"entries whose data overlap", b, -10311});
    }
    {
        std::string b = good;
        Set32(b, l.central[0] + 20, 0x10000000);  // compressed size beyond the file
        cases.push_back({"data outside the file", b, -10311});
    }
    // A refused archive must leave the object closed and without entries, not with those read
    // before the error.
    for (auto& c : cases) {
        TZipHolder z(w.W);
        int r = OpenBytes(z.Z, c.bytes);
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_EQ(z->Count(), 0) << c.name;
        EXPECT_FALSE(z->IsOpen()) << c.name;
    }
}

TEST(ZBRecords, AZip64RecordRightBeforeItsLocatorIsFoundWhenTheLocatorMissesIt) {
    TWorkerHolder w;
    TZOptions z64;
    z64.zip64End = true;
    TZLayout l;
    std::string b = BuildZip(ThreeEntries(), z64, &l);
    // Only the low half of the offset is changed, which already points far past the end. The
    // record keeps its signature, so the look right before the locator succeeds.
    Set32(b, l.locator + 8, 0x7FFFFFFF);
    TZipHolder z(w.W);
    EXPECT_EQ(OpenBytes(z.Z, b), 0);
    EXPECT_EQ(z->Count(), 3);
}

TEST(ZBRecords, DangerousNamesAreListedAndMarkedUnsafe) {
    TWorkerHolder w;
    std::vector<TZEntry> e = {
        {"ok/name.txt", "1"},  {"../up.txt", "2"},        {"a/../../b", "3"},  {"/abs.txt", "4"},
        {"C:/drive.txt", "5"}, {"//server/share/x", "6"}, {"..\\win.txt", "7"}};
    TZipHolder z(w.W);
    // Such names do not make the archive fail to open. They are marked on the entry, and whoever
    // uses the name has to ask.
    ASSERT_EQ(OpenBytes(z.Z, BuildZip(e)), 0);
    ASSERT_EQ(z->Count(), 7);
    EXPECT_FALSE(z->Entry(0)->UnsafeName());
    for (int i = 1; i < 7; ++i) EXPECT_TRUE(z->Entry(i)->UnsafeName()) << z->Entry(i)->FileName();
}

// Random damage to a good archive: never a crash, never more entries than headers fit.
TEST(ZBRecords, MutationsEndInAResultOrAMessageId) {
    TWorkerHolder w;
    TZOptions z64;
    z64.zip64End = true;
    z64.comment = "c";
    const std::string bases[] = {BuildZip(ThreeEntries()), BuildZip(ThreeEntries(), z64)};
    // The C++ standard fixes the output of this generator for a given seed, so the round number in
    // a failure message is enough to repeat it.
    std::mt19937 rng(12345);
    for (const std::string& base : bases) {
        for (int round = 0; round < 1500; ++round) {
            std::string b = base;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < edits; ++k) {
                size_t at = rng() % b.size();
                switch (rng() % 4) {
                case 0: b[at] = static_cast<char>(rng()); break;
                case 1: b[at] = static_cast<char>(0xFF); break;
                case 2:
                    // Four bytes of 0xFF are the escape that sends a reader to Zip64 values, which
                    // single random bytes would hardly ever produce.
                    if (at + 4 <= b.size()) Set32(b, at, 0xFFFFFFFF);
                    break;
                default: b.resize(at); break;
                }
                // A cut at position 0 leaves nothing to edit, and the next modulo would divide by
                // zero.
                if (b.empty()) break;
            }
            TZipHolder z(w.W);
            int r = OpenBytes(z.Z, b);
            if (r < 0) {
                EXPECT_GE(-r, 10096) << round;
                EXPECT_LE(-r, 11700) << round;
                EXPECT_EQ(z->Count(), 0);
            } else {
                // Each entry needs a central header of at least 46 bytes, so a higher count would
                // mean entries that the bytes cannot hold.
                EXPECT_LE(static_cast<size_t>(z->Count()), b.size() / 46) << round;
            }
        }
    }
}

// A raw copy takes an entry's data by its central record and its readers read them by the
// local header copied in front: the two must describe the same data.
TEST(ZBRecords, ALocalHeaderAgreesWithItsEntryOnlyWhenItDescribesTheSameData) {
    const uint64_t big = 5368709120ull;
    TZBCentralFields f;
    std::string c = CentralHeader(20, 300, 1000, 0, "a.txt", "");
    ASSERT_EQ(TZBIRec::DecodeCentral(c.data(), c.size(), f), 0);  // deflated, CRC 0x12345678
    // The entry belongs to no archive, so the comparison can use only its own fields and the bytes
    // passed in. Nothing else frees it, hence FreeObj at the end.
    TZBIRec* e = CreateObj<TZBIRec>(nullptr);
    e->AssignCentral(f);
    // Builds a local header that agrees with the entry and lets the case change it. The lengths
    // are set after the change, so a new name or extra block is still framed correctly and only
    // the intended difference is tested.
    auto local = [](auto change) {
        zrec::LocalHeader h;
        h.needed = 20;
        h.method = 8;
        h.crc = 0x12345678;
        h.csize = 300;
        h.usize = 1000;
        std::string name = "a.txt", extra;
        change(h, name, extra);
        h.nameLen = static_cast<uint16_t>(name.size());
        h.extraLen = static_cast<uint16_t>(extra.size());
        std::string s;
        h.Encode(s);
        return s + name + extra;
    };
    using H = zrec::LocalHeader;
    using S = std::string;
    struct {
        const char* what;
        std::string raw;
        bool agrees;
    } cases[] = {
        {"the same", local([](H&, S&, S&) {}), true},
        {"another time", local([](H& h, S&, S&) { h.dosTime = 1; }), true},
        {"another version needed", local([](H& h, S&, S&) { h.needed = 45; }), true},
        {"an extra block", local([](H&, S&, S& x) { x = S("\x55\x54\x01\x00\x01", 5); }), true},
        {"stored", local([](H& h, S&, S&) { h.method = 0; }), false},
        {"another CRC", local([](H& h, S&, S&) { h.crc ^= 1; }), false},
        {"longer data", local([](H& h, S&, S&) { h.csize = 301; }), false},
        {"another size", local([](H& h, S&, S&) { h.usize = 999; }), false},
        {"encrypted", local([](H& h, S&, S&) { h.flags = 1; }), false},
        {"a UTF-8 name", local([](H& h, S&, S&) { h.flags = 0x800; }), true},
        {"sizes after the data", local([](H& h, S&, S&) { h.flags = 8; }), false},
        {"deflate options", local([](H& h, S&, S&) { h.flags = 2; }), true},
        {"another name", local([](H&, S& n, S&) { n = "b.txt"; }), false},
        {"a name in other case", local([](H&, S& n, S&) { n = "A.txt"; }), false},
        {"Zip64 sizes", local([](H& h, S&, S& x) {
             h.csize = h.usize = 0xFFFFFFFF;
             // Zip64 values come in the order uncompressed, compressed: 1000 and then 300, as in
             // the central record.
             x = Zip64Extra({1000, 300});
         }),
         true},
        {"Zip64 sizes of other data", local([](H& h, S&, S& x) {
             h.csize = h.usize = 0xFFFFFFFF;
             // The compressed size still agrees, so the uncompressed size alone has to cause the
             // refusal.
             x = Zip64Extra({big, 300});
         }),
         false},
        {"escaped sizes without their block",
         local([](H& h, S&, S&) { h.csize = h.usize = 0xFFFFFFFF; }), false},
    };
    for (const auto& k : cases) {
        // Besides the data fields, the name must match byte for byte, while time, version needed
        // and other extra blocks may differ. Of the flags, encryption and sizes after the data
        // count; the UTF-8 and deflate option bits do not.
        EXPECT_EQ(e->LocalAgrees(k.raw.data(), k.raw.size()), k.agrees) << k.what;
        // Cut short, nothing agrees.
        EXPECT_FALSE(e->LocalAgrees(k.raw.data(), k.raw.size() - 1)) << k.what;
    }
    // An entry written with its sizes after the data: its local header may leave them at 0.
    f.Flag = 8;
    // The entry now has flag bit 3 as well, so a local header with that bit, refused in the table
    // above, can agree.
    e->AssignCentral(f);
    auto deferred = [](uint32_t crc, uint32_t csize, uint32_t usize) {
        zrec::LocalHeader h;
        h.method = 8;
        h.flags = 8;
        h.crc = crc;
        h.csize = csize;
        h.usize = usize;
        h.nameLen = 5;
        std::string s;
        h.Encode(s);
        return s + "a.txt";
    };
    // Zeros are accepted as "not known yet", and so are the true values. Any other value is
    // refused even if the rest are 0: a CRC that is off by one, or a size of 999 in place of 1000.
    for (auto [raw, agrees] :
         {std::pair{deferred(0, 0, 0), true}, std::pair{deferred(0x12345678, 300, 1000), true},
          std::pair{deferred(0x12345679, 0, 0), false}, std::pair{deferred(0, 0, 999), false}})
        EXPECT_EQ(e->LocalAgrees(raw.data(), raw.size()), agrees);
    FreeObj(e);
}
