// The archive model (open, list, find, select, commit) and the worker's edits on files.
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBHash.h"

#include <gtest/gtest.h>

namespace {

std::vector<TZEntry> FiveEntries() {
    return {{"one.txt", "1111"},
            {"two.doc", "22"},
            {"three.txt", "333333"},
            {"four.bin", "4"},
            {"five.doc", "55555"}};
}

std::vector<std::string> Names(TZBZipFile* z) {
    std::vector<std::string> n;
    for (int i = 0; i < z->Count(); ++i) n.push_back(z->Entry(i)->FileName());
    return n;
}

// An archive file in a scratch folder, opened as the worker's current archive.
struct TArchiveFixture {
    TWorkerHolder W{false};
    AnsiString Dir, Name;
    TArchiveFixture(const char* tag, const std::string& bytes) {
        Dir = ScratchDir(tag);
        Name = Dir + "t.zip";
        WriteFileBytes(Name, bytes);
        W->SetZipFileName(Name, 1);
        W->SetSettingsForTest(false, 0, true);
    }
    TZBZipFile* Current() { return W->CenDir()->CurrentOrNull(); }
    bool TempLeft() {
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((Dir + "ZI$*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return false;
        FindClose(h);
        return true;
    }
};

}  // namespace

TEST(ZBZipFile, AnEndRecordAloneListsNothing) {
    TWorkerHolder w;
    TZipHolder z(w.W);
    EXPECT_EQ(OpenBytes(z.Z, BuildZip({})), 0);
    EXPECT_EQ(z->Count(), 0);
    EXPECT_EQ(z->SFXOffset(), 0u);
}

TEST(ZBZipFile, LeadingDataAndTheOffsetsThatCountIt) {
    TWorkerHolder w;
    TZOptions o;
    o.stub = std::string(100, 'L');
    {
        TZipHolder z(w.W);
        EXPECT_EQ(OpenBytes(z.Z, BuildZip(ThreeEntries(), o)), 0);
        EXPECT_EQ(z->SFXOffset(), 100u);
        EXPECT_EQ(w->ErrCode(), 0);
    }
    o.stubInOffsets = false;
    TZipHolder z(w.W);
    EXPECT_EQ(OpenBytes(z.Z, BuildZip(ThreeEntries(), o)), 0);
    EXPECT_EQ(w->ErrCode(), 10203);  // "Warning - Error in zip structure!"
    EXPECT_EQ(z->Count(), 3);
    EXPECT_EQ(z->SFXOffset(), 0u);
}

TEST(ZBZipFile, FindingAndSelecting) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    auto e = FiveEntries();
    e.push_back({"ONE.TXT", "dup"});
    ASSERT_EQ(OpenBytes(z.Z, BuildZip(e)), 0);
    ASSERT_EQ(z->Count(), 6);  // both entries of one name are listed
    int i = -1;
    EXPECT_EQ(z->FindName("one.txt", i), z->Entry(0));
    EXPECT_EQ(i, 0);
    i = -1;
    EXPECT_EQ(z->FindName("*.DOC", i), z->Entry(1));
    EXPECT_EQ(z->FindName("*.DOC", i), z->Entry(4));
    EXPECT_EQ(z->FindName("*.DOC", i), nullptr);
    EXPECT_EQ(i, ZBNoIndex);
    EXPECT_EQ(z->Select("*.*", 1), 6);
    z->ClearSelection();
    EXPECT_EQ(z->Select("one.txt", 1), 1);  // a plain name handles one entry
    EXPECT_EQ(z->SelCount(), 1);
    TStringList specs, excl, skipped;
    specs.Add("t*");
    specs.Add("*.doc");
    specs.Add("two.doc");
    specs.Add("nothing");
    excl.Add("three.*");
    EXPECT_EQ(z->SelectFiles(&specs, &excl, &skipped), 4);  // two.doc counted twice
    EXPECT_EQ(z->SelCount(), 2);  // two.doc and five.doc; three.txt is excluded
    ASSERT_EQ(skipped.Count(), 1);
    EXPECT_EQ(skipped[0], "nothing");
    EXPECT_EQ(z->NextSelected(-1), 1);
    EXPECT_EQ(z->EntryIfCurrent(z->Stamp(), 2), z->Entry(2));
    EXPECT_EQ(z->EntryIfCurrent(z->Stamp() - 1, 2), nullptr);
}

// Case.txt and case.txt are two entries. A plain name selects the entry of exactly that
// name, else the one entry differing only in case, else none; the index and the walk without
// it answer alike, and a plain exclusion leaves out what it would select.
TEST(ZBZipFile, APlainNameSelectsItsOwnEntryAmongNamesDifferingInCase) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    ASSERT_EQ(OpenBytes(z.Z, BuildZip({{"Case.txt", "u"},
                                       {"case.txt", "l"},
                                       {"dir/Sub.txt", "s"},
                                       {"one.txt", "1"},
                                       {"one.txt", "dup"}})),
              0);
    const struct {
        const char* name;
        int index;
    } cases[] = {{"Case.txt", 0},     {"case.txt", 1},    {"CASE.TXT", -1}, {"cASE.txt", -1},
                 {"DIR\\SUB.TXT", 2}, {"dir/Sub.txt", 2}, {"ONE.TXT", 3},   {"one.txt", 3}};
    for (bool hashed : {true, false}) {
        if (!hashed) z->HashList()->Clear();  // every search walks the entries
        for (const auto& c : cases) {
            int i = -1;
            TZBIRec* e = z->FindName(c.name, i);
            EXPECT_EQ(e, c.index < 0 ? nullptr : z->Entry(c.index)) << c.name << hashed;
            EXPECT_EQ(i, c.index < 0 ? ZBNoIndex : c.index) << c.name << hashed;
            z->ClearSelection();
            EXPECT_EQ(z->Select(c.name, 1), c.index < 0 ? 0 : 1) << c.name << hashed;
        }
    }
    TStringList specs, excl, skipped;
    specs.Add("*.txt");
    specs.Add("CASE.TXT");
    excl.Add("case.txt");
    z->SelectFiles(&specs, &excl, &skipped);
    std::vector<std::string> picked;
    for (int i = 0; i < z->Count(); ++i)
        if (z->Entry(i)->TestStatusBit(zsbSelected)) picked.push_back(z->Entry(i)->FileName());
    EXPECT_EQ(picked, (std::vector<std::string>{"Case.txt", "dir\\Sub.txt", "one.txt", "one.txt"}));
    ASSERT_EQ(skipped.Count(), 1);
    EXPECT_EQ(skipped[0], "CASE.TXT");
    // an exclusion that several names share leaves out none of them; one that a single name
    // differs from leaves out that name, held twice; a wildcard matches every case
    for (const char* x : {"CASE.TXT", "CASE.TXT|ONE.TXT", "CASE.TXT | C*.TXT"}) {
        excl.Clear();
        excl.Add(x);
        specs.Clear();
        specs.Add("*");
        z->SelectFiles(&specs, &excl, nullptr);
        picked.clear();
        for (int i = 0; i < z->Count(); ++i)
            if (z->Entry(i)->TestStatusBit(zsbSelected)) picked.push_back(z->Entry(i)->FileName());
        EXPECT_EQ(picked.size(), std::string(x) == "CASE.TXT" ? 5u : 3u) << x;
    }
}

TEST(ZBZipFile, CommitOfAnEmptyModelWritesOnlyTheEndRecord) {
    TWorkerHolder w;
    TZipHolder z(w.W);
    ASSERT_TRUE(z->CreateTemp("ZT", ""));
    z->SetZipComment("hi");
    EXPECT_EQ(z->Commit(false), 0);
    AnsiString name = z->FileName();
    z->Close();
    std::string b = ReadFileBytes(name);
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(Get32(b, 0), 0x06054B50u);
}

namespace {

// An entry that only notes that it was written; one of them cancels, as a user's click seen
// by a progress report during its copy would.
struct TNotingRec : TZBIRec {
    std::vector<int>* Done;
    int Index;
    bool Cancels;
    TNotingRec(TZBZipFile* owner, std::vector<int>* done, int index, bool cancels)
        : TZBIRec(owner), Done(done), Index(index), Cancels(cancels) {}
    int64_t ProcessSize() override { return 1; }
    int64_t Process() override {
        Done->push_back(Index);
        if (Cancels) Owner()->Worker()->SetCancel(11007);
        return 0;
    }
};

}  // namespace

// The cancel check runs per batch of entries, yet a cancel seen during one entry stops the
// write before the next.
TEST(ZBZipFile, ACancelDuringACommitStopsItAtTheNextEntry) {
    TWorkerHolder w;
    TZipHolder z(w.W);
    ASSERT_TRUE(z->CreateTemp("ZT", ""));
    std::vector<int> done;
    for (int i = 0; i < 5; ++i) z->Add(CreateObj<TNotingRec>(z.Z, &done, i, i == 1));
    const int id = RaisedIdent([&] { z->Commit(false); });
    EXPECT_EQ(id, 11007);
    EXPECT_EQ(done, (std::vector<int>{0, 1}));
    w->SetCancel(0);
}

TEST(ZBZipFile, DeleteKeepsTheOtherEntriesInOrder) {
    TArchiveFixture f("del", BuildZip(FiveEntries()));
    f.W->IncludeSpecs()->Add("*.doc");
    f.W->Delete();
    EXPECT_EQ(f.W->ErrCode(), 0);
    EXPECT_EQ(f.W->SuccessCnt(), 2);
    ASSERT_EQ(f.W->IncludeSpecs()->Count(), 2);
    EXPECT_EQ((*f.W->IncludeSpecs())[0], "two.doc");
    ASSERT_TRUE(f.Current());
    EXPECT_EQ(Names(f.Current()), (std::vector<std::string>{"one.txt", "three.txt", "four.bin"}));
    EXPECT_FALSE(f.TempLeft());
}

TEST(ZBZipFile, ASpecThatMatchesNothingIsReportedSkipped) {
    TArchiveFixture f("skip", BuildZip(FiveEntries()));
    f.W->IncludeSpecs()->Add("one.txt");
    f.W->IncludeSpecs()->Add("missing.*");
    f.W->Delete();
    EXPECT_EQ(f.W->ErrCode(), 0);
    ASSERT_EQ(f.W->ExcludeSpecs()->Count(), 1);
    EXPECT_EQ((*f.W->ExcludeSpecs())[0], "missing.*");
    EXPECT_EQ(reinterpret_cast<intptr_t>(f.W->ExcludeSpecs()->Objects(0)), 11);
}

TEST(ZBZipFile, AFailedRewriteLeavesTheArchiveAsItWas) {
    TZLayout l;
    std::string bytes = BuildZip(FiveEntries(), {}, &l);
    bytes[l.local[2]] = 'X';  // the local header of a kept entry is damaged
    TArchiveFixture f("fail", bytes);
    f.W->IncludeSpecs()->Add("one.txt");
    const int id = RaisedIdent([&] { f.W->Delete(); });
    EXPECT_EQ(id, 11012);  // "Error while reading a local header"
    EXPECT_EQ(ReadFileBytes(f.Name), bytes);
    EXPECT_FALSE(f.TempLeft());
}

// An archive that cannot be written (here another program holds it open without sharing)
// is refused before anything is written, as Add refuses it: it stays whole and nothing is
// left beside it.
TEST(ZBZipFile, AnArchiveThatCannotBeReplacedIsKept) {
    std::string bytes = BuildZip(FiveEntries());
    TArchiveFixture f("held", bytes);
    HANDLE held = CreateFileA(f.Name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    f.W->IncludeSpecs()->Add("one.txt");
    const int id = RaisedIdent([&] { f.W->Delete(); });
    CloseHandle(held);
    EXPECT_EQ(id, 11451);  // "Cannot open in-use file '%s'": held by another handle
    EXPECT_EQ(ReadFileBytes(f.Name), bytes);
    EXPECT_FALSE(f.TempLeft());
}

TEST(ZBZipFile, DeletingWithoutSelectionWritesNothing) {
    std::string bytes = BuildZip(FiveEntries());
    TArchiveFixture f("none", bytes);
    f.W->Delete();  // empty include list
    EXPECT_EQ(f.W->ErrCode(), 10401);
    f.W->IncludeSpecs()->Add("nothing.*");
    f.W->Delete();
    EXPECT_EQ(f.W->ErrCode(), 10401);
    EXPECT_EQ(ReadFileBytes(f.Name), bytes);
}

TEST(ZBZipFile, ForEachStopsAtTheFirstNonZeroAnswer) {
    TArchiveFixture f("each", BuildZip(FiveEntries()));
    f.W->IncludeSpecs()->Add("*");
    int seen = 0;
    int r =
        f.W->ForEach([&seen](TZBDirEntry* /*e*/, void*) { return ++seen == 3 ? 42 : 0; }, nullptr);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(f.W->SuccessCnt(), 2);
    EXPECT_EQ(f.W->IncludeSpecs()->Count(), 2);
    ASSERT_EQ(f.W->ExcludeSpecs()->Count(), 1);
    EXPECT_EQ((*f.W->ExcludeSpecs())[0], "three.txt");
}

TEST(ZBZipFile, CommentWrittenInPlaceAndTheSameCommentWritesNothing) {
    TZOptions o;
    o.comment = "old";
    std::string bytes = BuildZip(FiveEntries(), o);
    TArchiveFixture f("cmt", bytes);
    f.W->SetZipComment("old");
    EXPECT_EQ(ReadFileBytes(f.Name), bytes);
    f.W->SetZipComment("");
    std::string now = ReadFileBytes(f.Name);
    EXPECT_EQ(now.size(), bytes.size() - 3);
    EXPECT_EQ(now.substr(now.size() - 2), std::string(2, '\0'));
    EXPECT_EQ(f.W->ZipComment(), "");
    f.W->SetZipComment(std::string(65536, 'c'));
    EXPECT_EQ(f.W->ErrCode(), 11030);
    EXPECT_EQ(ReadFileBytes(f.Name), now);
}

TEST(ZBZipFile, OpeningReportsAMissingFileSilentlyAndOtherFailuresOnce) {
    AnsiString dir = ScratchDir("open");
    TWorkerHolder w;
    w->SetZipFileName(dir + "missing.zip", 1);
    EXPECT_EQ(w->ErrCode(), 11001);
    WriteFileBytes(dir + "junk.zip", std::string(100, 'j'));
    w->SetZipFileName(dir + "junk.zip", 1);
    EXPECT_EQ(w->ErrCode(), 11036);
    EXPECT_THROW(w->CurrentZip(true, false), EZipBroker);
}
