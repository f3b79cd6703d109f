// Edits through the component: changing entry details by a caller's function, the merge
// question answered by OnCopyZipOverwrite, copying with deletion from the source, the name
// index after renames, and the file copy against a destination held open.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllOpr.h"
#include "ZipBroker/ZBIRec.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Works TCustomZipBroker and its entry records on small archives written to scratch folders, then
// checks the outcome in the component's own lists and in the files read back. Archive writes an
// input zip, TEditBroker opens it with the common options, and Listed turns the resulting
// directory into strings that are easy to compare. A test selects entries by filling FSpecArgs
// before the operation; afterwards the return value, SuccessCnt and FSpecArgsExcl tell what was
// done and what was kept back. Where an operation is refused, the archive's bytes are compared
// with a copy taken beforehand.
AnsiString Archive(const char* dir, const char* name, const std::vector<TZEntry>& entries) {
    const AnsiString path = ScratchDir(dir) + name;
    WriteFileBytes(path, BuildZip(entries));
    return path;
}

// A component on one archive, set up as the application's form sets it.
struct TEditBroker : TBrokerHolder {
    // The archive is named last, so the delete mode and add options are already set when the
    // component gets it.
    explicit TEditBroker(const AnsiString& zip) {
        Z->SetHowToDelete(htdFinal);
        TZBAddOpts add;
        add.Include(AddDirNames);
        Z->SetAddOptions(add);
        Z->SetZipFileName(zip);
    }
};

// Keyed by name, so two entries of one name would show as one. The value is size, slash, CRC: an
// entry holding "source x" starts with "8/". Tests that compare the first two characters therefore
// need contents shorter than ten bytes.
std::map<std::string, std::string> Listed(TCustomZipBroker* z) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < z->Count(); ++i) {
        TZBDirEntry* e = z->DirEntry(i);
        out[e->FileName()] =
            std::to_string(e->UncompressedSize()) + "/" + std::to_string(e->CRC32());
    }
    return out;
}

// Takes the last-write time, the fourth argument of GetFileTime. Opening for reading only leaves
// that time as it was, so a test can measure before and after an operation.
FILETIME WriteTime(const AnsiString& name) {
    FILETIME t{};
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    GetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    return t;
}

}  // namespace

TEST(ZBEdit, TheNameIndexFollowsRenames) {
    TWorkerHolder w;
    TZipHolder z(w.W);
    ASSERT_EQ(OpenBytes(z.Z, BuildZip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}})), 0);
    // The record pointers are held across the renames, so the lookups below can check that the
    // index returns the very same entry and not just an equal name.
    TZBIRec* a = z->Entry(0);
    TZBIRec* b = z->Entry(1);
    ASSERT_EQ(a->SetFileName("new.txt"), 0);
    // FindName takes the index by reference, so it is set back to -1 before each lookup and no
    // result carries over from the last one.
    int idx = -1;
    EXPECT_EQ(z->FindName("NEW.TXT", idx), a);
    idx = -1;
    EXPECT_EQ(z->FindName("a.txt", idx), nullptr);
    // The name a took is taken; the one it left is free.
    EXPECT_EQ(b->SetFileName("new.txt"), -11309);
    EXPECT_EQ(b->SetFileName("a.txt"), 0);
    // A change of the comment alone is no rename: the entry does not clash with itself.
    EXPECT_EQ(a->SetFileComment("note"), 0);
    // The index already finds this entry under "new.txt" in any case. The clash test must leave
    // out the entry being renamed, or changing only the case of a name would be impossible.
    EXPECT_EQ(a->SetFileName("New.txt"), 0);
    idx = -1;
    EXPECT_EQ(z->FindName("new.txt", idx), a);
}

TEST(ZBEdit, ANewNameMayNotBeAnotherEntrysInAnyCase) {
    // Each case: the archive's names, then renames in turn (entry index, new name, result).
    struct TStep {
        // Position in the archive's order, which stays the same when entries are renamed.
        int entry;
        const char* name;
        int result;
    };
    struct TCase {
        const char* what;
        std::vector<const char*> names;
        std::vector<TStep> steps;
    } cases[] = {
        {"another's name in other case", {"a.txt", "b.txt"}, {{1, "A.TXT", -11309}}},
        {"its own name in other case", {"a.txt", "b.txt"}, {{0, "A.txt", 0}, {1, "a.TXT", -11309}}},
        {"a name given up is free", {"a.txt", "b.txt"}, {{0, "c.txt", 0}, {1, "A.txt", 0}}},
        // One name held twice: the index holds the first only; the second still clashes
        // once the first is renamed.
        {"a name held twice", {"a.txt", "a.txt", "b.txt"}, {{0, "c.txt", 0}, {2, "A.TXT", -11309}}},
    };
    // Each case gets its own worker and archive, because the renames change the open directory and
    // would spill into the next case.
    for (const TCase& c : cases) {
        std::vector<TZEntry> entries;
        for (const char* n : c.names) entries.push_back(TZEntry{n, n});
        TWorkerHolder w;
        TZipHolder z(w.W);
        ASSERT_EQ(OpenBytes(z.Z, BuildZip(entries)), 0) << c.what;
        // The steps build on each other. In the second case entry 0 first becomes "A.txt"; only
        // then does entry 1 ask for "a.TXT" and get -11309.
        for (const TStep& s : c.steps)
            EXPECT_EQ(z->Entry(s.entry)->SetFileName(s.name), s.result) << c.what << ": " << s.name;
    }
}

TEST(ZBEdit, ChangeFileDetailsRunsPerSelectedEntryAndWritesNothingWhenOneRefuses) {
    const AnsiString zip = Archive("edit_details", "d.zip",
                                   {{"one.txt", "1111"}, {"two.txt", "22"}, {"three.bin", "3"}});
    const std::string before = ReadFileBytes(zip);
    // The refusing pass goes first: it must leave the file unchanged, so the second pass starts
    // from the same archive and "before" serves both.
    for (bool refuse : {true, false}) {
        TEditBroker z(zip);
        z->FSpecArgs()->Add("*.txt");
        std::vector<std::string> seen;
        const int r = z->ChangeFileDetails(
            [&](TZBDirRec* e, void*) {
                // Recorded before the refusal, so the list shows that two.txt is still visited
                // after one.txt has returned 77.
                seen.push_back(e->FileName());
                if (refuse && e->FileName() == "one.txt") return 77;
                // The setter's result is passed on as the function's own, so an error from it
                // would count as a refusal of this entry.
                return e->SetExtFileAttrib(0x81ED0000);
            },
            nullptr);
        EXPECT_EQ(seen, (std::vector<std::string>{"one.txt", "two.txt"}));
        if (refuse) {
            // The refusal is the operation's error, every refused entry is listed, and the
            // archive keeps all its entries as they were: an edit is whole or not at all.
            EXPECT_EQ(r, 77);
            ASSERT_EQ(z->FSpecArgsExcl()->Count(), 1);
            EXPECT_EQ((*z->FSpecArgsExcl())[0], "one.txt");
            // The object slot beside each excluded name carries the error number itself, cast to a
            // pointer. It must be read as an integer and never followed or freed.
            EXPECT_EQ(reinterpret_cast<intptr_t>(z->FSpecArgsExcl()->Objects(0)), 77);
            // The function accepted two.txt, yet the count is 0, since nothing was written.
            EXPECT_EQ(z->SuccessCnt(), 0);
            EXPECT_EQ(ReadFileBytes(zip), before);
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(z->SuccessCnt(), 2);
        ASSERT_EQ(z->Count(), 3);
        EXPECT_EQ(z->DirEntry(0)->ExtFileAttrib(), 0x81ED0000u);
        // three.bin matches no "*.txt" spec, so it must not carry the value the function sets.
        EXPECT_EQ(z->DirEntry(2)->ExtFileAttrib(), 0x81A40000u);
        // Unchanged entries keep their local headers and data byte for byte.
        const std::string after = ReadFileBytes(zip);
        // The first hit is the name in the local header, as local headers come before the central
        // directory. Each archive is searched separately, so the entry may lie at another offset
        // after the edit.
        const size_t oldAt = before.find("three.bin"), newAt = after.find("three.bin");
        ASSERT_NE(newAt, std::string::npos);
        // A local header has 30 fixed bytes before the name, so the compared range is 30 + 9 for
        // "three.bin" + 1 byte of data = 40 bytes.
        EXPECT_EQ(after.substr(newAt - 30, 30 + 9 + 1), before.substr(oldAt - 30, 30 + 9 + 1));
    }
}

TEST(ZBEdit, AFunctionThatChangesNothingWritesNothing) {
    const AnsiString zip = Archive("edit_nochange", "n.zip", {{"one.txt", "1"}, {"two.txt", "2"}});
    const std::string before = ReadFileBytes(zip);
    const FILETIME t = WriteTime(zip);
    TEditBroker z(zip);
    z->FSpecArgs()->Add("*");
    int calls = 0;
    EXPECT_EQ(z->ChangeFileDetails(
                  [&](TZBDirRec* e, void*) {
                      ++calls;
                      // Gives each entry the name it already has. The setter succeeds, but no
                      // change results, so both calls happen and the success count stays 0.
                      return e->SetFileName(e->FileName());
                  },
                  nullptr),
              0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(z->SuccessCnt(), 0);
    EXPECT_EQ(ReadFileBytes(zip), before);
    const FILETIME now = WriteTime(zip);
    // Equal bytes alone would not reveal a rewrite with the same content; the unchanged write time
    // does.
    EXPECT_EQ(CompareFileTime(&t, &now), 0);
}

TEST(ZBEdit, TheOverwriteEventDecidesEachConflict) {
    const AnsiString dst =
        Archive("edit_confirm", "d.zip", {{"x.txt", "dest x"}, {"y.txt", "dest y"}});
    // Both archives share one scratch folder, so preparing the second must leave d.zip in place.
    const AnsiString src = Archive("edit_confirm", "s.zip",
                                   {{"x.txt", "source x"}, {"y.txt", "source y"}, {"z.txt", "z"}});
    TEditBroker d(dst), s(src);
    std::vector<std::string> asked;
    // Asked only about names present on both sides: z.txt has no counterpart and never reaches the
    // handler. With replace left false the destination's entry stays, as y.txt shows.
    d->OnCopyZipOverwrite = [&](TObject* sender, TZBDirEntry* from, TZBDirEntry* to,
                                bool& replace) {
        EXPECT_EQ(sender, d.Z);
        EXPECT_EQ(from->FileName(), to->FileName());
        EXPECT_FALSE(replace);
        // Source size first, then destination: "source x" has 8 bytes and "dest x" 6, giving
        // "x.txt=8/6".
        asked.push_back(from->FileName() + "=" + std::to_string(from->UncompressedSize()) + "/" +
                        std::to_string(to->UncompressedSize()));
        replace = from->FileName() == "x.txt";
    };
    s->FSpecArgs()->Add("*.*");
    EXPECT_EQ(d->AddZippedFiles(s.Z, mrgConfirm), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"x.txt=8/6", "y.txt=8/6"}));
    auto got = Listed(d.Z);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got["x.txt"].substr(0, 2), "8/");
    EXPECT_EQ(got["y.txt"].substr(0, 2), "6/");
    // The count is 3 although only x.txt and z.txt came from the source: the kept y.txt is counted
    // too, and is also listed as excluded.
    EXPECT_EQ(d->SuccessCnt(), 3);
    ASSERT_EQ(d->FSpecArgsExcl()->Count(), 1);
    EXPECT_EQ((*d->FSpecArgsExcl())[0], "y.txt");
}

TEST(ZBEdit, CopyZippedFilesDeletesOnlyWhatWasCopied) {
    const AnsiString dst = Archive("edit_move", "d.zip", {{"b.txt", "dest b"}});
    const AnsiString src =
        Archive("edit_move", "s.zip", {{"a.txt", "a"}, {"b.txt", "source b"}, {"c.txt", "c"}});
    TEditBroker d(dst), s(src);
    s->FSpecArgs()->Add("a.txt");
    s->FSpecArgs()->Add("b.txt");
    // The true asks for deletion from the source after copying. Under mrgNever the destination
    // keeps its own b.txt, so the source's b.txt was not copied and must survive; only a.txt
    // moves.
    EXPECT_EQ(s->CopyZippedFiles(d.Z, true, mrgNever), 0);
    auto moved = Listed(d.Z);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved.count("a.txt"), 1u);
    // "dest b" has 6 bytes and "source b" 8, so the size tells whose entry is there.
    EXPECT_EQ(moved["b.txt"].substr(0, 2), "6/");
    auto left = Listed(s.Z);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("a.txt"), 0u);
    EXPECT_EQ(left.count("b.txt"), 1u);
}

TEST(ZBEdit, CopyingFromOneselfOrWithoutADestinationIsRefused) {
    const AnsiString zip = Archive("edit_self", "d.zip", {{"a.txt", "a"}});
    TEditBroker z(zip), other(zip);
    // With a spec that matches, the refusal below can only come from both components naming the
    // same file.
    other->FSpecArgs()->Add("*.*");
    EXPECT_EQ(z->AddZippedFiles(other.Z, mrgAlways), 10180);
    EXPECT_EQ(z->CopyZippedFiles(nullptr, false, mrgAlways), 10187);
    TBrokerHolder unnamed;
    EXPECT_EQ(z->AddZippedFiles(unnamed.Z, mrgAlways), 10102);
    // The same file under its short (8.3) name.
    const AnsiString longName = Archive("edit_self", "a long archive name.zip", {{"b.txt", "b"}});
    char shortName[MAX_PATH] = {};
    ASSERT_GT(GetShortPathNameA(longName.c_str(), shortName, MAX_PATH), 0u);
    // On a volume without short names the call returns the long path again, and the check below
    // would prove nothing; the test stops here instead.
    ASSERT_STRNE(shortName, longName.c_str());
    const std::string before = ReadFileBytes(longName);
    TEditBroker dest(longName), viaShort(shortName);
    viaShort->FSpecArgs()->Add("*.*");
    // The two path texts differ, so comparing the strings would miss this. Merging an archive into
    // itself has to be recognised by the file behind the names.
    EXPECT_EQ(dest->AddZippedFiles(viaShort.Z, mrgAlways), 10180);
    EXPECT_EQ(ReadFileBytes(longName), before);
}

TEST(ZBEdit, CopyFileResults) {
    const AnsiString dir = ScratchDir("edit_copy");
    const AnsiString src = dir + "src.bin", dst = dir + "dst.bin";
    WriteFileBytes(src, std::string(300000, 's'));
    WriteFileBytes(dst, "old");
    TEditBroker z(AnsiString{});
    // Share mode 0 keeps every other open out while this handle lives, so the copy cannot get at
    // its destination and returns -1.
    HANDLE held = CreateFileA(dst.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(z->Copy_File(src, dst), -1);
    // Released before reading back, since the exclusive handle would block the test's own read as
    // well.
    CloseHandle(held);
    EXPECT_EQ(ReadFileBytes(dst), "old");
    // A missing source has its own result, -3, and must be noticed before the existing destination
    // is touched.
    EXPECT_EQ(z->Copy_File(dir + "missing.bin", dst), -3);
    EXPECT_EQ(ReadFileBytes(dst), "old");
    EXPECT_EQ(z->Copy_File(src, dst), 0);
    EXPECT_EQ(ReadFileBytes(dst), std::string(300000, 's'));
    const FILETIME a = WriteTime(src), b = WriteTime(dst);
    // The copy carries the source's write time, not the moment of copying.
    EXPECT_EQ(CompareFileTime(&a, &b), 0);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "ZI$*").c_str(), &fd);
    // FindFirstFileA returns this value when nothing matches, so no file beginning with "ZI$" may
    // be left behind by the successful or the failed copies.
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

// An operation that stops with an error after it has skipped names still says which: the
// exclude list reaches the component with the names kept back and the specs that matched
// nothing (reason 11), and no archive is touched.
TEST(ZBEdit, AnOperationThatStopsAfterSkippingNamesListsThem) {
    using TExcluded = std::vector<std::pair<std::string, intptr_t>>;
    struct TRoad {
        const char* Name;
        // Fills the specs, runs one operation and returns its result. The destination comes first,
        // whichever component the operation is called on.
        std::function<int(TCustomZipBroker* dest, TCustomZipBroker* src)> Run;
        int Err;
        TExcluded Excluded;  // of the component that answers for the result
        bool OnSource;       // the source's own lists answer (not the destination's)
    };
    const std::vector<TRoad> roads = {
        {"merge, every name kept",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             // Both names exist in the destination, so mrgNever keeps both back. They are listed
             // with reason 0, and with nothing left to do the result is 10320.
             s->FSpecArgs()->Add("*.txt");
             return d->AddZippedFiles(s, mrgNever);
         },
         10320,
         {{"a.txt", 0}, {"b.txt", 0}},
         false},
        {"merge, kept or missing",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("b.txt");
             // Added second but expected first in the exclude list: specs that matched nothing
             // stand before names kept back by the merge.
             s->FSpecArgs()->Add("gone.*");
             return d->AddZippedFiles(s, mrgIfSourceOlder);
         },
         10320,
         {{"gone.*", 11}, {"b.txt", 0}},
         false},
        {"merge, every spec missing",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("gone.*");
             return d->AddZippedFiles(s, mrgAlways);
         },
         10320,
         {{"gone.*", 11}},
         false},
        {"merge, a missing spec not to be skipped",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             // Listing stNotFound here turns a missing spec into error 10131. The matching a.txt
             // is then not copied either, though mrgAlways would allow it.
             d->SetNoSkipping(TZBSkipTypes{stNotFound});
             s->FSpecArgs()->Add("a.txt");
             s->FSpecArgs()->Add("gone.*");
             return d->AddZippedFiles(s, mrgAlways);
         },
         10131,
         {{"gone.*", 11}},
         false},
        {"copy, every name kept",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("*.txt");
             // Called on the source, yet the destination's lists answer, as with AddZippedFiles.
             // Deletion is requested, but with nothing copied the source must stay whole.
             return s->CopyZippedFiles(d, true, mrgNever);
         },
         10320,
         {{"a.txt", 0}, {"b.txt", 0}},
         false},
        {"copy, every spec missing",
         [](TCustomZipBroker* d, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("gone.*");
             return s->CopyZippedFiles(d, true, mrgAlways);
         },
         10320,
         {{"gone.*", 11}},
         false},
        {"for each, every spec missing",
         [](TCustomZipBroker*, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("gone.*");
             return s->ForEach([](TZBDirEntry*, void*) { return 0; }, nullptr);
         },
         10320,
         {{"gone.*", 11}},
         true},
        {"details, every spec missing",
         [](TCustomZipBroker*, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("gone.*");
             return s->ChangeFileDetails([](TZBDirRec*, void*) { return 0; }, nullptr);
         },
         10320,
         {{"gone.*", 11}},
         true},
        {"delete, every spec missing",
         [](TCustomZipBroker*, TCustomZipBroker* s) {
             s->FSpecArgs()->Add("gone.*");
             // Delete has its own number for an empty selection, 10401, where the other roads give
             // 10320.
             return s->Delete();
         },
         10401,
         {{"gone.*", 11}},
         true},
    };
    for (const TRoad& road : roads) {
        SCOPED_TRACE(road.Name);
        // Written anew for each road, so every one starts from the same two archives.
        const AnsiString dst =
            Archive("edit_dropped", "d.zip", {{"a.txt", "dest a"}, {"b.txt", "dest b"}});
        const AnsiString src =
            Archive("edit_dropped", "s.zip", {{"a.txt", "source a"}, {"b.txt", "source b"}});
        const std::string dstBefore = ReadFileBytes(dst), srcBefore = ReadFileBytes(src);
        TEditBroker d(dst), s(src);
        EXPECT_EQ(road.Run(d.Z, s.Z), road.Err);
        TCustomZipBroker* answers = road.OnSource ? s.Z : d.Z;
        TExcluded got;
        for (int i = 0; i < answers->FSpecArgsExcl()->Count(); ++i)
            got.push_back({(*answers->FSpecArgsExcl())[i],
                           reinterpret_cast<intptr_t>(answers->FSpecArgsExcl()->Objects(i))});
        EXPECT_EQ(got, road.Excluded);
        EXPECT_EQ(answers->FSpecArgs()->Count(), 0);  // nothing was processed
        EXPECT_EQ(ReadFileBytes(dst), dstBefore);
        EXPECT_EQ(ReadFileBytes(src), srcBefore);
    }
}
