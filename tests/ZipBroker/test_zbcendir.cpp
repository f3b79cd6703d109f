// The central-directory container, filled by opening archives the test builds.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks how the directory container lists, finds and announces entries, first with archives
// written to a scratch folder and opened by name, then with a model filled in memory. Folders are
// entries whose name ends in a slash; here they sit between the files, so hiding them shifts the
// indexes of what follows. Entry views obtained from the container may be kept, but they go blank
// when the listing behind them is dropped, and the tests follow such views through a change of
// archive and a reread.
std::vector<TZEntry> FilesAndFolders() {
    return {{"a.txt", "alpha"},
            {"d1/", ""},
            {"d1/b.txt", "bravo"},
            {"d2/", ""},
            {"d2/c.txt", "charlie!"}};
}

// All archives share one scratch folder, so each caller passes a file name of its own.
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
    // With the folders hidden, the fifth stored entry has index 2. Its name is stored with a slash
    // and read with a backslash.
    EXPECT_EQ(z->DirEntry(2)->FileName(), "d2\\c.txt");
    EXPECT_EQ(z->DirEntry(2)->UncompressedSize(), 8);
    EXPECT_EQ(z->DirEntry(-1), nullptr);
    EXPECT_EQ(z->DirEntry(3), nullptr);
    // Takes effect on the open archive without reading it again: index 1 now means the folder
    // "d1\" and no longer "d1\b.txt".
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
    // The search starts after idx, and a negative value starts it at the first entry. Passing the
    // returned index back in continues the search, so the next match is entry 1.
    int idx = -5;
    TZBDirEntry* e = z->Find("*.txt", idx);
    ASSERT_TRUE(e);
    EXPECT_EQ(idx, 0);
    e = z->Find("*.txt", idx);
    EXPECT_EQ(idx, 1);
    // Nothing follows the last entry, so even "*" finds no match, and idx is reset to -1.
    idx = z->Count() - 1;
    EXPECT_EQ(z->Find("*", idx), nullptr);
    EXPECT_EQ(idx, -1);
}

TEST(ZBCenDir, KeptViewGoesStaleAfterAnotherArchiveIsRead) {
    TBrokerHolder z;
    z->SetZipFileName(WriteZip("three.zip", FilesAndFolders()));
    // Index 2 is chosen because the next archive has a single entry, so the view's old position no
    // longer exists there.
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

namespace {

// A model filled in memory: one record per name, its size the name's length.
TZBZipFile* ModelOf(TZBCore* worker, std::initializer_list<const char*> names) {
    TZBZipFile* m = CreateObj<TZBZipFile>(worker);
    for (const char* n : names) {
        TZBIRec* r = CreateObj<TZBIRec>(m);
        r->SetHeaderName(n);
        // The second size is the one UncompressedSize returns, so "d1/b.txt" later reads 8.
        r->SetSizes(0, static_cast<int64_t>(std::strlen(n)));
        m->Add(r);
    }
    return m;
}

}  // namespace

TEST(ZBCenDir, ModelFilledByTheTestIsListedFoundAndAnnounced) {
    TBrokerHolder z;
    std::vector<int> newNames;
    int dirUpdates = 0;
    z->OnNewName = TZBNewNameEvent([&](TObject*, int n) { newNames.push_back(n); });
    z->OnDirUpdate = TNotifyEvent([&](TObject*) { ++dirUpdates; });
    TZBCenDir* dir = z->Worker()->CenDir();
    dir->SetIgnoreFolders(true);
    TZBZipFile* m = ModelOf(z->Worker(), {"a.txt", "d1/", "d1/b.txt", "c.bin"});
    dir->SetCurrent(m);
    EXPECT_EQ(dir->Count(), 3);
    EXPECT_EQ(dir->Ignored(), 1);
    // Announced numbers are positions in the visible list: the folder is the model's second
    // record, yet the numbers run 0, 1, 2 without a gap.
    EXPECT_EQ(newNames, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(dirUpdates, 1);
    EXPECT_EQ(z->Count(), 3);
    EXPECT_EQ(z->IndexOf("*.bin"), 2);
    EXPECT_EQ(z->IndexOf("d1\\*"), 1);
    int idx = -1;
    ASSERT_TRUE(z->Find("d1\\b.txt", idx));
    EXPECT_EQ(z->DirEntry(idx)->UncompressedSize(), 8);

    // The model's own notifications as a listing sends them: invalidated, then reread
    // with one entry more.
    TZBDirEntry* kept = dir->DirEntry(0);
    // The last argument is the kind of notice. Kind 7 empties the listing, although the model
    // still holds its four records.
    m->OnChange(m, 0, 7);
    EXPECT_EQ(dir->Count(), 0);
    EXPECT_EQ(kept->FileName(), "");
    TZBIRec* r = CreateObj<TZBIRec>(m);
    r->SetHeaderName("e.txt");
    m->Add(r);
    newNames.clear();
    // A reread is sent in this order: kind 1 with the stamp, 2 with the count, 3 for each record,
    // and 6 at the end. Kind 3 passes the model's own index, folders included, so five notices
    // lead to four announced names.
    m->OnChange(m, m->Stamp(), 1);
    m->OnChange(m, m->Count(), 2);
    for (int i = 0; i < m->Count(); ++i) m->OnChange(m, i, 3);
    m->OnChange(m, m->Count(), 6);
    EXPECT_EQ(dir->Count(), 4);
    EXPECT_EQ(newNames, (std::vector<int>{0, 1, 2, 3}));
    // The invalidation and the whole reread together raise one update, not one per notice.
    EXPECT_EQ(dirUpdates, 2);
    EXPECT_EQ(dir->DirEntry(3)->FileName(), "e.txt");
    EXPECT_EQ(kept->FileName(), "a.txt");  // the reused view reads the reread entry

    dir->SetIgnoreFolders(false);
    EXPECT_EQ(dir->Count(), 5);
    EXPECT_EQ(dir->DirEntry(1)->FileName(), "d1\\");
    // Without a model the list is empty, the kept view goes blank again, and listeners hear of it
    // through one more update.
    dir->SetCurrent(nullptr);
    EXPECT_EQ(dir->Count(), 0);
    EXPECT_EQ(kept->FileName(), "");
    EXPECT_EQ(dirUpdates, 3);
}

TEST(ZBCenDir, EmptyContainerAnswersDefaults) {
    TBrokerHolder z;
    // A separate container on the stack, to which no archive has been given.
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
    // Sets all 256 bits, so a refusal of '\xE9' cannot come from a missing bit. Where char is
    // signed that character is -23, which would be no valid index into the set.
    std::memset(all, 0xFF, sizeof all);
    EXPECT_FALSE(CharInSet('\xE9', all));
    EXPECT_TRUE(CharInSet('A', all));
    uint8_t none[32] = {};
    EXPECT_FALSE(CharInSet('A', none));
}
