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

TEST(ZBHash, NamesThatCompareEqualAreDuplicates) {
    TWorkerHolder w;
    TZBDirHashList h(w.W);
    TRecs recs;
    TZBIRec* first = recs.Make("Dir/Readme.TXT");
    EXPECT_EQ(h.Add(first), nullptr);
    EXPECT_EQ(h.Size(), 1283u);
    // Differing in case or separator only: the same name, found in one bucket.
    EXPECT_EQ(h.Add(recs.Make("dir/readme.txt")), first);
    EXPECT_EQ(h.Add(recs.Make("DIR/README.TXT")), first);
    EXPECT_EQ(h.Find("dir\\README.txt"), first);
    EXPECT_EQ(h.Add(recs.Make("dir/readme.txt2")), nullptr);
    // Letters beyond ASCII fold too, also in names that mix them with plain ones (stored in
    // the OEM code page: 0x82 is e acute, 0x90 E acute).
    TZBIRec* accented = recs.Make("Caf\x82/\x82t\x82.txt");
    EXPECT_EQ(h.Add(accented), nullptr);
    EXPECT_EQ(h.Add(recs.Make("CAF\x90/\x90T\x90.TXT")), accented);
    EXPECT_EQ(h.Find("caf\xE9\\\xE9t\xE9.TXT"), accented);
    EXPECT_EQ(h.Find("missing"), nullptr);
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
    // in another case and with the other separator.
    std::vector<TZBIRec*> all;
    for (int i = 0; i < 400; ++i)
        all.push_back(recs.Make("d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
    for (int i = 0; i < 400; i += 3)
        all.push_back(recs.Make("D" + std::to_string(i % 7) + "\\F" + std::to_string(i)));
    h.AddAll(all);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(h.Find("d" + std::to_string(i % 7) + "\\F" + std::to_string(i)), all[i]) << i;
    // The later equal names were not taken in: the index answers as after one Add each.
    EXPECT_EQ(h.Add(recs.Make("d3/f3")), all[3]);
    EXPECT_TRUE(h.Remove(all[3]));
    EXPECT_FALSE(h.Remove(all[400 + 1]));
    EXPECT_EQ(h.Find("d3/f3"), nullptr);
}
