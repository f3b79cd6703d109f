// The component: its protocol (admission, re-entry, activation, delayed work), its setters,
// the published-property table, the engine loader's rules (with stand-in engines in
// bin/zbfake<version>/) and extraction through the real engine library beside the program.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

// Keeps the messages in the order they arrive. The handler set by Attach holds a pointer to this
// object, so a log must stay in place for as long as the component can still send messages.
struct MessageLog {
    std::vector<std::pair<int, std::string>> All;
    void Attach(TZipBroker* z) {
        z->OnMessage = TZBMessageEvent(
            [this](TObject*, int id, const TZBString& t) { All.emplace_back(id, t); });
    }
    // Both the id and the whole text have to match; a message with the right id but different
    // wording does not count.
    bool Has(int id, const std::string& text) const {
        for (auto& m : All)
            if (m.first == id && m.second == text) return true;
        return false;
    }
};

AnsiString BinDir() { return ExtractFilePath(ParamStr(0)); }

// Writes the archive anew on each call, with two file entries and no folder entry, which is why a
// test that opens it expects a Count of 2. The tests share the scratch folder, so each passes its
// own file name.
AnsiString SmallZip(const AnsiString& name) {
    const AnsiString path = ScratchDir("facade") + name;
    WriteFileBytes(path, BuildZip({{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
    return path;
}

}  // namespace

// ---- protocol ----------------------------------------------------------------------------------

TEST(ZipBroker, InactiveComponentRunsNothing) {
    TBrokerHolder z;
    MessageLog log;
    log.Attach(z.Z);
    z->SetActive(false);
    EXPECT_EQ(z->Extract(), 10109);
    EXPECT_EQ(z->ErrMessage(), "not Active");
    // The refusal shows only in the return value and ErrMessage; OnMessage must stay silent.
    EXPECT_TRUE(log.All.empty());
    // a name given while inactive is opened on activation
    z->SetZipFileName(SmallZip("late.zip"));
    EXPECT_EQ(z->Count(), 0);
    z->SetActive(true);
    EXPECT_EQ(z->ErrCode(), 0);
    EXPECT_EQ(z->Count(), 2);
}

TEST(ZipBroker, StateChangesOfOneOperation) {
    TBrokerHolder z;
    std::vector<TZBStates> states;
    z->OnStateChange = TZBStateChangeEvent([&](TObject*, TZBStates s, bool& noCursor) {
        states.push_back(s);
        noCursor = true;
    });
    z->List();
    // List runs here without an archive name and must still go through the full pair, busy first
    // and idle last, with nothing repeated.
    EXPECT_EQ(states, (std::vector<TZBStates>{zsBusy, zsIdle}));
    states.clear();
    z->SetActive(false);
    // Deactivating an idle component reports one state, with no busy or idle around it.
    EXPECT_EQ(states, (std::vector<TZBStates>{zsDisabled}));
}

TEST(ZipBroker, EmptyNameGives10102ShownThroughTheComponent) {
    TBrokerHolder z;
    MessageLog log;
    log.Attach(z.Z);
    EXPECT_EQ(z->Extract(), 10102);
    EXPECT_TRUE(log.Has(10102, "Error - no zip file specified!"));
    // not unattended: the same error in the component's box, answered through the window list
    z->Unattended = false;
    // The watcher has to exist before Extract is called, because the box comes up inside that
    // call.
    TBoxWatcher watch("&OK");
    EXPECT_EQ(z->Extract(), 10102);
    ASSERT_TRUE(watch.Seen());
    EXPECT_EQ(watch.Box().Buttons, std::vector<std::string>{"&OK"});
}

// Extract without an archive name fails with 10102, and the message for that failure is the hook:
// its handler runs while the operation is still open, so calls made there are re-entrant.
TEST(ZipBroker, ReentryIsRefusedAndMarked) {
    TBrokerHolder z;
    int inner = -1;
    AnsiString innerMsg;
    bool once = false;
    z->OnMessage = TZBMessageEvent([&](TObject*, int, const TZBString&) {
        // Only the first message acts. Without this guard, a message caused by the handler's own
        // calls would start the handler's work again.
        if (once) return;
        once = true;
        inner = z->Extract();  // called back into the component while it runs
        innerMsg = z->ErrMessage();
        z->SetZipFileName("other.zip");
    });
    z->Extract();
    // The busy mark is one bit laid over the ordinary error code, so it is tested with a mask, and
    // TheErrorCode strips it to give back the plain 10102.
    EXPECT_EQ(inner & 0x4000000, 0x4000000);
    EXPECT_EQ(TCustomZipBroker::TheErrorCode(inner), 10102);  // the running operation's code
    EXPECT_EQ(innerMsg.substr(0, 7), "Busy + ");
    EXPECT_EQ(z->GetZipFileName(), "");      // nothing stored while busy
    EXPECT_NE(z->ErrCode() & 0x4000000, 0);  // lasts until the next start
    // Starting any admitted operation clears the mark; List serves here because it needs no
    // archive.
    z->List();
    EXPECT_EQ(z->ErrCode() & 0x4000000, 0);
}

TEST(ZipBroker, ChangeFileDetailsNotAdmittedSaysWhy) {
    TBrokerHolder z;
    // The callback can stay empty since only the refusal codes matter: 10109 while inactive, and
    // the busy bit with the running operation's code during Extract.
    auto noop = [](TZBDirRec*, void*) { return 0; };
    z->SetActive(false);
    EXPECT_EQ(z->ChangeFileDetails(noop, nullptr), 10109);
    z->SetActive(true);
    int inner = 0;
    bool once = false;
    z->OnMessage = TZBMessageEvent([&](TObject*, int, const TZBString&) {
        if (once) return;
        once = true;
        inner = z->ChangeFileDetails(noop, nullptr);  // while Extract runs
    });
    z->Extract();
    EXPECT_EQ(inner & 0x4000000, 0x4000000);
    EXPECT_EQ(TCustomZipBroker::TheErrorCode(inner), 10102);
}

TEST(ZipBroker, QueriesOfTheCurrentArchive) {
    TBrokerHolder z;
    // With no archive named, the queries answer zero and false.
    EXPECT_EQ(z->ZipFileSize(), 0);
    EXPECT_FALSE(z->IsSpanned());
    const std::string zip = BuildZip({{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "bravo"}});
    const AnsiString path = ScratchDir("facade") + "queries.zip";
    WriteFileBytes(path, zip);
    z->SetZipFileName(path);
    ASSERT_EQ(z->ErrCode(), 0);
    const int64_t soc = z->ZipSOC(), eoc = z->ZipEOC();
    EXPECT_EQ(z->ZipFileSize(), static_cast<int64_t>(zip.size()));
    // A ZIP end record without a comment is 22 bytes long, so it starts exactly that far before
    // the end of the file.
    EXPECT_EQ(eoc, static_cast<int64_t>(zip.size()) - 22);
    // The central directory comes after the entries' data and before the end record, hence
    // strictly between 0 and eoc.
    EXPECT_GT(soc, 0);
    EXPECT_LT(soc, eoc);
    EXPECT_EQ(z->SFXOffset(), 0u);
    EXPECT_FALSE(z->IsSpanned());
    // The folder entry is left out of the listing unless folder entries are used.
    EXPECT_EQ(z->DirOnlyCnt(), z->GetUseDirOnlyEntries() ? 0 : 1);
    // The total stays 3 under either setting: two files counted and one folder set aside, or all
    // three counted and none set aside.
    EXPECT_EQ(z->Count() + z->DirOnlyCnt(), 3);
    // Flipping the setting, rather than assigning a fixed value, covers both cases whatever the
    // default is.
    z->SetUseDirOnlyEntries(!z->GetUseDirOnlyEntries());
    z->List();
    EXPECT_EQ(z->DirOnlyCnt(), z->GetUseDirOnlyEntries() ? 0 : 1);
    EXPECT_EQ(z->Count() + z->DirOnlyCnt(), 3);
}

TEST(ZipBroker, RegisterPutsTheComponentOnItsPalettePage) {
    Register();
    EXPECT_EQ(PalettePageOf("TZipBroker"), "ZipComponents");
    EXPECT_NE(FindClassInfo("TZipBroker"), nullptr);
}

TEST(ZipBroker, SetterRules) {
    TBrokerHolder z;
    // Values above the limit are cut to 15, not refused.
    z->SetPasswordReqCount(100);
    EXPECT_EQ(z->GetPasswordReqCount(), 15u);
    // A number that is not accepted as a code page falls back to 0, while 1252 is kept as given.
    z->SetEncoding_CP(12345);
    EXPECT_EQ(z->GetEncoding_CP(), 0u);
    z->SetEncoding_CP(1252);
    EXPECT_EQ(z->GetEncoding_CP(), 1252u);
    EXPECT_TRUE(z->GetCancel() == false);
    // Cancel is held by the worker as an error code, the same 11007 that MapEngineError raises for
    // an engine result of -1.
    z->SetCancel(true);
    EXPECT_EQ(z->Worker()->CancelCode(), 11007);
    z->SetCancel(false);
    // Build and Version spell the same digits, 1900092 and 1.9.0092, so the two must change
    // together.
    EXPECT_EQ(z->Build(), 1900092);
    EXPECT_EQ(z->Version(), "1.9.0092");
    EXPECT_EQ(TCustomZipBroker::TheErrorCode(0x4000000 | 11007), 11007);
}

TEST(ZipBroker, FormReaderSetsPublishedProperties) {
    TBrokerHolder z;
    const TClassInfo* ci = z->ClassInfo();
    // Writes a property by its published name, as a form reader would. ASSERT_TRUE leaves only
    // this lambda, which protects the use of p below but lets the test carry on after an unknown
    // name.
    auto set = [&](const char* name, TPropValue v) {
        const TPropInfo* p = ci->FindProp(name);
        ASSERT_TRUE(p) << name;
        p->Set(z.Z, v);
    };
    TPropValue s;
    s.K = TPropValue::pvSet;
    s.Items = {"ExtrDirNames", "ExtrOverWrite", "ExtrForceDirs"};
    set("ExtrOptions", s);
    EXPECT_EQ(z->GetExtrOptions(), (TZBExtrOpts{ExtrDirNames, ExtrOverWrite, ExtrForceDirs}));
    s.Items = {"stDupName"};
    set("NoSkipping", s);
    EXPECT_EQ(z->GetNoSkipping(), TZBSkipTypes{stDupName});
    s.Items = {"AddDirNames"};
    set("AddOptions", s);
    EXPECT_EQ(z->GetAddOptions(), TZBAddOpts{AddDirNames});
    s.Items = {"assGIF", "assAVI"};
    set("AddStoreSuffixes", s);
    EXPECT_EQ(z->GetAddStoreSuffixes(), (TZBAddStoreExts{assGIF, assAVI}));
    TPropValue id;
    id.K = TPropValue::pvIdent;
    id.Str = "htdFinal";
    set("HowToDelete", id);
    EXPECT_EQ(z->GetHowToDelete(), htdFinal);
    TPropValue b;
    // A boolean travels as an identifier too, spelled "True", and not as a kind of its own.
    b.K = TPropValue::pvIdent;
    b.Str = "True";
    set("Unattended", b);
    EXPECT_TRUE(z->Unattended);
    // A member name the set does not know must raise an error instead of being dropped silently.
    s.Items = {"NoSuchMember"};
    EXPECT_THROW(set("ExtrOptions", s), EConvertError);
}

// ---- the extraction road before the engine ---------------------------------------------------------

TEST(ZipBroker, ExtractChecksTheBaseFolderFirst) {
    TBrokerHolder z;
    MessageLog log;
    log.Attach(z.Z);
    z->SetZipFileName(SmallZip("road.zip"));
    const AnsiString missing = ScratchDir("facade") + "no\\such\\dir";
    z->ExtrBaseDir = missing;
    z->DLLDirectory = "C:\\nowhere";  // the engine is never reached
    EXPECT_EQ(z->Extract(), 10504);
    // The message quotes the expanded path with a trailing backslash, although ExtrBaseDir was
    // given without one.
    EXPECT_EQ(z->ErrMessage(),
              "Extract directory '" + ExpandFileName(missing + "\\") + "' must exist");
    // with ExtrTest the folder is not looked at: the road goes on to the engine
    z->SetExtrOptions(TZBExtrOpts{ExtrTest});
    // The unusable DLLDirectory works as a marker: 10650 instead of 10504 proves that the folder
    // check was passed over and the loader was reached.
    EXPECT_EQ(z->Extract(), 10650);
}

TEST(ZipBroker, ArchiveWithoutEntriesGives11002) {
    TBrokerHolder z;
    const AnsiString path = ScratchDir("facade") + "empty.zip";
    WriteFileBytes(path, BuildZip({}));
    z->SetZipFileName(path);
    const int r = z->Extract();
    EXPECT_EQ(r, 11002);
    // An archive with nothing to extract ends the operation before the engine is loaded.
    EXPECT_FALSE(DllLoaded(z->Worker()));
}

// ---- the loader ------------------------------------------------------------------------------------

TEST(ZBDllLoad, EngineResultsMapToMessages) {
    // From -3 to -36 the rows follow id = 11648 - r: -3 gives 11651 and -36 gives 11684. Both -1
    // and -2 mean a cancel, and -37, past the end of that range, becomes 10124 with its number in
    // the text.
    struct Case {
        int r;
        int id;
        const char* text;
    } cases[] = {
        {-1, 11007, "User canceled operation"},
        {-2, 11007, "User canceled operation"},
        {-3, 11651, "Callback exception"},
        {-4, 11652, "No memory"},
        {-6, 11654, "Fatal error"},
        {-35, 11683, "Duplicate internal name"},
        {-36, 11684, "Unknown engine error"},
        {-37, 10124, "critical DLL Error 37"},
    };
    for (auto& c : cases) {
        try {
            MapEngineError(c.r);
            // Reached only if nothing was thrown; without it such a case would pass unnoticed.
            ADD_FAILURE() << c.r;
        } catch (const EZipBroker& e) {
            EXPECT_EQ(e.Ident(), c.id) << c.r;
            EXPECT_EQ(e.Message(), c.text) << c.r;
        }
    }
    // Zero and positive results are not errors and pass through.
    EXPECT_NO_THROW(MapEngineError(0));
    EXPECT_NO_THROW(MapEngineError(5));
}

TEST(ZBDllLoad, PathRulesAndVersionChecks) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    // A version of 0 marks a folder whose load must fail, matching what DllLoad returns on
    // failure.
    struct Case {
        AnsiString dir;
        int version;
    } cases[] = {
        {BinDir() + "zbfake190\\", 190},  // trailing backslash removed
        {BinDir() + "zbfake190", 190},
        {".\\zbfake190", 190},                         // relative to the program's folder
        {BinDir() + "zbfake190\\RirAvo190.DLL", 190},  // a .DLL names the file itself
        {BinDir() + "zbfake189", 0},                   // versions outside 190..300 are refused
        {BinDir() + "zbfake301", 0},
    };
    for (auto& c : cases) {
        w->SetDllDirectory(c.dir);
        EXPECT_EQ(DllLoad(w), c.version) << c.dir;
        if (c.version) {
            EXPECT_TRUE(DllLoaded(w));
            EXPECT_EQ(DllBuild(), 190001);
            EXPECT_EQ(DllPath().substr(0, 4), "FAKE");  // the engine's own name, cut to the buffer
            EXPECT_EQ(DllPath().size(), 260u);
            // Each successful load is paired with a release, or the DllLoaded check that closes
            // the round would fail.
            DllRelease(w);
        } else {
            EXPECT_EQ(w->ErrCode(), 10650) << c.dir;
            EXPECT_EQ(w->ErrMessage().substr(0, 15), "Failed to load ");
        }
        EXPECT_FALSE(DllLoaded(w));
    }
    w->Done(true);
}

// Uses are counted per worker: removing the first worker's use must not unload the library under
// the second.
TEST(ZBDllLoad, TwoUsersKeepTheEngineLoaded) {
    TBrokerHolder a, b;
    for (TZBDLLOpr* w : {a->Worker(), b->Worker()}) w->SetDllDirectory(BinDir() + "zbfake190");
    ASSERT_GT(DllLoad(a->Worker()), 0);
    ASSERT_GT(DllLoad(b->Worker()), 0);
    DllRemove(a->Worker());
    EXPECT_TRUE(DllLoaded(b->Worker()));
    EXPECT_EQ(DllBuild(), 190001);
    DllRelease(b->Worker());
    EXPECT_EQ(DllBuild(), 0);  // the last user let go
}

TEST(ZBDllLoad, ExecMapsTheEngineResult) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    w->SetDllDirectory(BinDir() + "zbfake190");
    TZBCommandRec* rec = w->ExtractCommandRecord("x.zip");
    TZBCommandRec* running = nullptr;
    SetEnvironmentVariableA("ZBFAKE_RESULT", "3");
    EXPECT_EQ(DllExec(w, rec, &running), 3);
    EXPECT_EQ(running, nullptr);
    SetEnvironmentVariableA("ZBFAKE_RESULT", "-5");
    try {
        DllExec(w, rec, &running);
        ADD_FAILURE();
    } catch (const EZipBroker& e) {
        // The result -5 follows the same rule as the mapping table: 11648 + 5 = 11653.
        EXPECT_EQ(e.Ident(), 11653);
    }
    // Passing null deletes the variable, so later tests in this process do not inherit the forced
    // result.
    SetEnvironmentVariableA("ZBFAKE_RESULT", nullptr);
    EXPECT_EQ(DllBuild(), 0);  // each call loads and releases
    // The record belongs to the caller; DllExec leaves it intact even when it throws, which is why
    // one record serves both calls.
    TZBDLLOpr::FreeCommandRecord(rec);
    w->Done(true);
}

TEST(ZBDllLoad, LoadFailureIsReportedNotTakenForACancel) {
    TBrokerHolder z;
    MessageLog log;
    log.Attach(z.Z);
    z->SetZipFileName(SmallZip("noengine.zip"));
    z->DLLDirectory = BinDir() + "zbfake301";
    // The output folder exists and the archive has entries, so the earlier checks pass and the
    // load is the first step that can fail. The result must be 10650, not the cancel code 11007.
    z->ExtrBaseDir = ScratchDir("facade_out1");
    EXPECT_EQ(z->Extract(), 10650);
    EXPECT_EQ(z->ErrMessage().substr(0, 15), "Failed to load ");
}

TEST(ZBDllLoad, LoadAskedForWhileLoadingCountsNoUse) {
    // The failed load reports itself (a box pumps messages when attended); a handler that asks
    // for the engine meanwhile must get no use of a library that is not there.
    TBrokerHolder a, b;
    a->Worker()->Start();
    a->Worker()->SetDllDirectory(BinDir() + "zbfake301");
    // The second worker points at a good engine, so its nested failure can only come from the load
    // already in progress.
    b->Worker()->SetDllDirectory(BinDir() + "zbfake190");
    // The starting values are ones the checks below reject, so the test also fails if the handler
    // never runs. The -1 doubles as the handler's run-once guard.
    int nested = -1;
    bool nestedLoaded = true;
    int nestedExec = 0;
    a->OnMessage = TZBMessageEvent([&](TObject*, int id, const TZBString&) {
        if (id != 10650 || nested != -1) return;
        nested = DllLoad(b->Worker());
        nestedLoaded = DllLoaded(b->Worker());
        TZBCommandRec* rec = b->Worker()->ExtractCommandRecord("x.zip");
        TZBCommandRec* running = nullptr;
        try {
            // DllExec does its own load, so it must fail here with the load error as well.
            DllExec(b->Worker(), rec, &running);
        } catch (const EZipBroker& e) {
            nestedExec = e.Ident();
        }
        TZBDLLOpr::FreeCommandRecord(rec);
    });
    EXPECT_EQ(DllLoad(a->Worker()), 0);
    EXPECT_EQ(nested, 0);
    EXPECT_FALSE(nestedLoaded);
    EXPECT_EQ(nestedExec, 10650);  // the load failure, not a call through a missing entry
    EXPECT_FALSE(DllLoaded(a->Worker()));
    // no use was left behind: b loads, and its release unloads
    EXPECT_EQ(DllLoad(b->Worker()), 190);
    DllRelease(b->Worker());
    // A use wrongly counted during the nested calls would keep the library loaded, and the build
    // number would still be 190001.
    EXPECT_EQ(DllBuild(), 0);
    a->Worker()->Done(true);
}

TEST(ZBDllLoad, CommandRecordOfAnExtraction) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    // The rows pin how options combine: adding ExtrForceDirs leaves 0x624 unchanged, and
    // ExtrUpdate together with ExtrFreshen gives 0xA4, without the 0x100 bit that ExtrFreshen
    // alone sets in 0x124.
    struct Case {
        TZBExtrOpts opts;
        uint32_t flags;
    } cases[] = {
        {TZBExtrOpts{ExtrDirNames, ExtrOverWrite}, 0x624},
        {TZBExtrOpts{ExtrDirNames, ExtrOverWrite, ExtrForceDirs}, 0x624},
        {TZBExtrOpts{ExtrUpdate, ExtrFreshen}, 0xA4},
        {TZBExtrOpts{ExtrFreshen}, 0x124},
        {TZBExtrOpts{ExtrTest, ExtrNTFS}, 0x8000028},
    };
    for (auto& c : cases) {
        z->SetExtrOptions(c.opts);
        z->SetPasswordReqCount(3);
        w->Start();
        TZBCommandRec* rec = w->ExtractCommandRecord("a.zip");
        EXPECT_EQ(rec->OptionFlags, c.flags);
        // The password request count travels in Param1; 3 is below the limit of 15, so it arrives
        // unchanged.
        EXPECT_EQ(rec->Param1, 3);
        EXPECT_EQ(rec->CheckWord, ZE_CHECK_WORD);
        EXPECT_EQ(rec->InterfaceVersion, 190);
        EXPECT_EQ(rec->CallerContext, w);
        EXPECT_EQ(rec->OwnerWindow, nullptr);  // unattended
        TZBDLLOpr::FreeCommandRecord(rec);
        // FreeCommandRecord also clears the caller's pointer, so a freed record cannot be used
        // again through it.
        EXPECT_EQ(rec, nullptr);
        w->Done(true);
    }
}
