// The central-directory container, filled by opening archives the test builds.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

std::vector<TZEntry> FilesAndFolders() {
    return {{"a.txt", "alpha"}, {"d1/", ""}, {"d1/b.txt", "bravo"}, {"d2/", ""}, {"d2/c.txt", "charlie!"}};
}

AnsiString WriteZip(const AnsiString& name, const std::vector<TZEntry>& entries) {
    const AnsiString path = ScratchDir("cendir") + name;
    WriteFileBytes(path, BuildZip(entries));
    return path;
}

}  // namespace

TEST(ZBCenDir, ListsCountsAndHidesFolders) {
    TBrokerHolder z;
    const AnsiString path = WriteZip("five.zip", FilesAndFolders());
    z->SetZipFileName(path);
    ASSERT_EQ(z->ErrCode(), 0) << z->ErrMessage();
    TZBCenDir* dir = z->Worker()->CenDir();
    EXPECT_EQ(z->Count(), 3);
    EXPECT_EQ(dir->Ignored(), 2);
    EXPECT_EQ(z->DirEntry(0)->FileName(), "a.txt");
    EXPECT_EQ(z->DirEntry(2)->FileName(), "d2\\c.txt");
    EXPECT_EQ(z->DirEntry(2)->UncompressedSize(), 8);
    EXPECT_EQ(z->DirEntry(-1), nullptr);
    EXPECT_EQ(z->DirEntry(3), nullptr);
    z->SetUseDirOnlyEntries(true);
    EXPECT_EQ(z->Count(), 5);
    EXPECT_EQ(dir->Ignored(), 0);
    EXPECT_EQ(z->DirEntry(1)->FileName(), "d1\\");
    EXPECT_GT(dir->ZipFileSize(), 0);
    EXPECT_EQ(dir->ZipComment(), "");
    EXPECT_FALSE(dir->IsSpanned());
}

TEST(ZBCenDir, FindAndIndexOf) {
    TBrokerHolder z;
    z->SetZipFileName(WriteZip("find.zip", FilesAndFolders()));
    EXPECT_EQ(z->IndexOf("*.txt"), 0);
    EXPECT_EQ(z->IndexOf("d2\\*"), 2);
    EXPECT_EQ(z->IndexOf("none"), -1);
    int idx = -5;
    TZBDirEntry* e = z->Find("*.txt", idx);
    ASSERT_TRUE(e);
    EXPECT_EQ(idx, 0);
    e = z->Find("*.txt", idx);
    EXPECT_EQ(idx, 1);
    idx = z->Count() - 1;
    EXPECT_EQ(z->Find("*", idx), nullptr);
    EXPECT_EQ(idx, -1);
}

TEST(ZBCenDir, KeptViewGoesStaleAfterAnotherArchiveIsRead) {
    TBrokerHolder z;
    z->SetZipFileName(WriteZip("three.zip", FilesAndFolders()));
    TZBDirEntry* kept = z->DirEntry(2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->FileName(), "d2\\c.txt");
    z->SetZipFileName(WriteZip("one.zip", {{"only.txt", "x"}}));
    ASSERT_EQ(z->Count(), 1);
    EXPECT_EQ(z->DirEntry(0)->FileName(), "only.txt");
    // the kept view reads nothing of the new archive
    EXPECT_EQ(kept->FileName(), "");
    EXPECT_EQ(kept->UncompressedSize(), 0);
    EXPECT_EQ(kept->CRC32(), 0u);
    EXPECT_EQ(kept->Encoded(), 2);
    EXPECT_EQ(kept->ExtraData(0x5455), "");
}

TEST(ZBCenDir, EmptyContainerAnswersDefaults) {
    TBrokerHolder z;
    TZBCenDir dir(z->Worker());
    EXPECT_EQ(dir.Count(), 0);
    EXPECT_EQ(dir.DirEntry(0), nullptr);
    EXPECT_EQ(dir.ZipEOC(), 0);
    EXPECT_EQ(dir.SFXOffset(), 0u);
    EXPECT_EQ(dir.ZipComment(), "");
    EXPECT_NE(dir.GetCurrent(), nullptr);  // made on first use
    EXPECT_EQ(dir.Count(), 0);
}

TEST(ZBCenDir, CharInSetNeverHoldsHighCharacters) {
    uint8_t all[32];
    std::memset(all, 0xFF, sizeof all);
    EXPECT_FALSE(CharInSet('\xE9', all));
    EXPECT_TRUE(CharInSet('A', all));
    uint8_t none[32] = {};
    EXPECT_FALSE(CharInSet('A', none));
}
