// The name index over an archive's entries.
#include "ZipBroker/ZBHash.h"

#include "zbtest_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TRecs {
    std::vector<TZBIRec*> R;
    TZBIRec* Make(const std::string& name) {
        TZBIRec* e = CreateObj<TZBIRec>(nullptr);
        e->SetHeaderName(name);
        R.push_back(e);
        return e;
    }
    ~TRecs() {
        for (auto* e : R) FreeObj(e);
    }
};

}  // namespace

TEST(ZBHash, BucketCounts) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    struct {
        unsigned req, want;
    } autos[] = {{0, 61}, {1284, 1543}, {11999, 12289}, {12000, 10243}, {100000, 65537}};
    for (auto& c : autos) {
        h.AutoSize(c.req);
        EXPECT_EQ(h.Size(), c.want) << c.req;
    }
    h.SetSize(10);
    EXPECT_EQ(h.Size(), 61u);
    h.SetSize(70000);
    EXPECT_EQ(h.Size(), 65537u);
    h.Clear();
    EXPECT_TRUE(h.IsEmpty());
}

TEST(ZBHash, ExactNamesAreDuplicatesAndCaseVariantsAreEntriesOfTheirOwn) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    TRecs recs;
    TZBIRec* first = recs.Make("Dir/Readme.TXT");
    EXPECT_EQ(h.Add(first), nullptr);
    EXPECT_EQ(h.Size(), 1283u);
    // The same bytes (the separator either way) are the same name.
    EXPECT_EQ(h.Add(recs.Make("Dir\\Readme.TXT")), first);
    // Differing in case only: another entry, and each found by its exact name.
    TZBIRec* lower = recs.Make("dir/readme.txt");
    EXPECT_EQ(h.Add(lower), nullptr);
    TZBIRec* upper = recs.Make("DIR/README.TXT");
    EXPECT_EQ(h.Add(upper), nullptr);
    EXPECT_EQ(h.Find("dir\\readme.txt"), lower);
    EXPECT_EQ(h.Find("Dir/Readme.TXT"), first);
    EXPECT_EQ(h.Find("DIR\\README.TXT"), upper);
    // A case nobody holds cannot tell the variants apart: it selects none of them.
    EXPECT_EQ(h.Find("dIR\\rEADME.txt"), nullptr);
    EXPECT_EQ(h.FindExact("dIR\\rEADME.txt"), nullptr);
    // With two taken out, the one variant left answers for every case, as Windows names do.
    EXPECT_TRUE(h.Remove(first));
    EXPECT_EQ(h.Find("Dir/Readme.TXT"), nullptr);
    EXPECT_TRUE(h.Remove(upper));
    EXPECT_EQ(h.Find("dIR\\rEADME.txt"), lower);
    EXPECT_EQ(h.Find("Dir/Readme.TXT"), lower);
    // Letters beyond ASCII alike (stored in the OEM code page:
    // 0x82 is e acute, 0x90 E acute).
    TZBIRec* accented = recs.Make("Caf\x82/\x82t\x82.txt");
    EXPECT_EQ(h.Add(accented), nullptr);
    TZBIRec* accentedUp = recs.Make("CAF\x90/\x90T\x90.TXT");
    EXPECT_EQ(h.Add(accentedUp), nullptr);
    EXPECT_EQ(h.Find("Caf\xE9\\\xE9t\xE9.txt"), accented);
    EXPECT_EQ(h.Find("CAF\xC9\\\xC9T\xC9.TXT"), accentedUp);
    EXPECT_EQ(h.Find("caf\xE9\\\xE9t\xE9.TXT"), nullptr);  // differs from both in case only
    EXPECT_EQ(h.Find("missing"), nullptr);
}

TEST(ZBHash, TheHashIsTakenOverTheExactBytesAsSignedValues) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    // h := (h shl 4) + c, the high nibble folded back; bytes from 0x80 count negative.
    auto elf = [](const std::string& s) {
        uint32_t v = 0;
        for (char c : s) {
            v = (v << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
            uint32_t g = v & 0xF0000000u;
            if (g) v = (v & 0x0FFFFFFFu) ^ (g >> 24);
        }
        return v;
    };
    for (const char* name :
         {"a.txt", "A.TXT", "dir\\long file name with many letters.txt", "caf\x82\\x\xff"})
        EXPECT_EQ(h.HashOf(name), elf(name)) << name;
    EXPECT_EQ(h.HashOf("dir/a"), h.HashOf("dir\\a"));
    EXPECT_NE(h.HashOf("a.txt"), h.HashOf("A.txt"));
}

TEST(ZBHash, NodeBlocksGrowBy511) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    TRecs recs;
    for (int i = 0; i < 600; ++i) ASSERT_EQ(h.Add(recs.Make("f" + std::to_string(i))), nullptr);
    EXPECT_EQ(h.BlockCount(), 2);
    EXPECT_EQ(h.Find("F599"), recs.R[599]);
}

TEST(ZBHash, AddingAllAtOnceHoldsTheFirstOfEqualNames) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    h.SetSize(61);
    TRecs recs;
    // More names than buckets, each bucket several deep; every third name comes again later
    // with the other separator (the same name), every fifth in another case (another name).
    std::vector<TZBIRec*> all;
    for (int i = 0; i < 400; ++i)
        all.push_back(recs.Make("d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
    for (int i = 0; i < 400; i += 3)
        all.push_back(recs.Make("d" + std::to_string(i % 7) + "\\f" + std::to_string(i)));
    std::vector<TZBIRec*> upper;
    for (int i = 0; i < 400; i += 5) {
        upper.push_back(recs.Make("D" + std::to_string(i % 7) + "/F" + std::to_string(i)));
        all.push_back(upper.back());
    }
    h.AddAll(all);
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(h.Find("d" + std::to_string(i % 7) + "\\f" + std::to_string(i)), all[i]) << i;
        // a case no entry has: the one variant, or none of two
        ASSERT_EQ(h.Find("d" + std::to_string(i % 7) + "\\F" + std::to_string(i)),
                  i % 5 ? all[i] : nullptr)
            << i;
    }
    for (size_t k = 0; k < upper.size(); ++k)
        ASSERT_EQ(h.Find("D" + std::to_string(k * 5 % 7) + "\\F" + std::to_string(k * 5)),
                  upper[k]);
    // The later equal names were not taken in: the index answers as after one Add each.
    EXPECT_EQ(h.Add(recs.Make("d3/f3")), all[3]);
    EXPECT_TRUE(h.Remove(all[3]));
    EXPECT_FALSE(h.Remove(all[400 + 1]));
    EXPECT_EQ(h.Find("d3/f3"), nullptr);
}
