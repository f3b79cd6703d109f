// The engine library's exports, versions, record checks and the callback protocol.
#include <gtest/gtest.h>

#include "tests/engine/EngineHarness.h"
#include "tests/ZipBuilder.h"

using namespace zt;

namespace {

// Builds the two-entry archive most tests here extract: dir/a.txt with 200000 + 3 = 200003 bytes
// and b.bin with 12 bytes, stored uncompressed (method 0). Several tests hard-code the count 2 and
// the total 200003 + 12, so a change here must be carried into them.
std::string SimpleArchive() {
    Entry a;
    a.name = "dir/a.txt";
    a.data = std::string(200000, 'a') + "end";
    Entry b;
    b.name = "b.bin";
    b.data = "stored bytes";
    b.method = 0;
    return Build({a, b});
}

}  // namespace

TEST(EngineApi, ExportsAllEntryPointsByBareName) {
    EngineDll& d = EngineDll::Get();
    // GetProcAddress compares the exact string, so an export decorated for its calling convention
    // would come back null and fail here.
    for (const char* name :
         {"ZE_Exec", "ZE_Abort", "ZE_Version", "ZE_PrivVersion", "ZE_Path", "ZE_Banner", "ZE_Name"})
        EXPECT_NE(GetProcAddress(d.module, name), nullptr) << name;
}

TEST(EngineApi, VersionsLieInTheRangesTheLoaderAccepts) {
    EngineDll& d = EngineDll::Get();
    EXPECT_GE(d.Version(), ZE_VERSION_MIN);
    EXPECT_LE(d.Version(), ZE_VERSION_MAX);
    // The lower bound of the private version is exclusive: a value equal to ZE_PRIV_VERSION_MIN
    // fails, whereas the public version may equal either of its bounds.
    EXPECT_GT(d.PrivVersion(), ZE_PRIV_VERSION_MIN);
    ASSERT_NE(d.Banner(), nullptr);
    EXPECT_GT(strlen(d.Banner()), 0u);
}

TEST(EngineApi, NameIsTheLibraryFileAndIsCutToTheBuffer) {
    EngineDll& d = EngineDll::Get();
    char buf[261];
    // The size goes in as the buffer's capacity and comes back as the length written without the
    // terminator, which is why it must equal the return value afterwards.
    int32_t size = 260;
    int32_t n = d.Name(buf, &size, 0);
    std::string name(buf);
    EXPECT_EQ(n, (int32_t)name.size());
    EXPECT_EQ(size, n);
    // ProgramFolder already ends in a separator, since the file name is appended directly. The
    // comparison ignores case because Windows paths do.
    std::string expected = U8(EngineDll::ProgramFolder() + L"RirAvo190.dll");
    EXPECT_EQ(_stricmp(name.c_str(), expected.c_str()), 0) << name;

    char small[8];
    // The filler shows where writing stops. A capacity of 5 includes the terminator: four
    // characters go to indexes 0 to 3, the zero to index 4, and index 5 must still hold 'x'.
    memset(small, 'x', sizeof small);
    size = 5;
    EXPECT_EQ(d.Name(small, &size, 0), 4);
    EXPECT_EQ(small[4], '\0');
    EXPECT_EQ(small[5], 'x');
    EXPECT_EQ(d.Name(nullptr, &size, 0), -1);

    wchar_t folder[MAX_PATH];
    size = MAX_PATH;
    // With 1 as the last argument the call yields the folder in wide characters, including the
    // trailing separator that ProgramFolder carries.
    d.Path(folder, &size, 1);
    EXPECT_EQ(_wcsicmp(folder, EngineDll::ProgramFolder().c_str()), 0);
}

TEST(EngineApi, BrokenCommandRecordsAreRefusedWithoutCallingBack) {
    EngineDll& d = EngineDll::Get();
    EXPECT_EQ(d.Exec(nullptr), -ZE_ERR_STRUCTURE);
    struct Case {
        const char* what;
        std::function<void(TZBCommandRec&)> spoil;
    } cases[] = {
        {"check word", [](TZBCommandRec& r) { r.CheckWord = 0x03070506; }},
        {"interface version", [](TZBCommandRec& r) { r.InterfaceVersion = 189; }},
        {"no callback", [](TZBCommandRec& r) { r.MainCallback = nullptr; }},
    };
    for (auto& c : cases) {
        EngineRun run;
        run.Exec();  // builds a valid record
        // The valid run has logged its own callbacks. They are dropped so that the emptiness check
        // below sees just what the spoiled record causes.
        run.calls.clear();
        c.spoil(run.Record());
        // The record goes straight to the library, because run.Exec() would build it anew and undo
        // the damage.
        EXPECT_EQ(d.Exec(&run.Record()), -ZE_ERR_STRUCTURE) << c.what;
        EXPECT_TRUE(run.calls.empty()) << c.what;
    }
}

TEST(EngineApi, CommandsWithoutWorkAnswerWithAMessageAndWriteNothing) {
    TempDir tmp;
    // Neither adding nor extracting: not a command this engine knows.
    EngineRun none;
    none.options = ZE_OPT_BASE;
    EXPECT_EQ(none.Exec(), -ZE_ERR_BAD_OPTIONS);
    ASSERT_FALSE(none.Calls(ZE_CB_MESSAGE).empty());
    // The low byte of the message's first argument is the error code; higher bits carry the kind
    // of message, so they are masked off before comparing.
    EXPECT_EQ(none.Calls(ZE_CB_MESSAGE)[0].arg1 & 0xFF, ZE_ERR_BAD_OPTIONS);
    // Adding with nothing to add: no archive appears.
    EngineRun add;
    add.options = ZE_OPT_BASE | ZE_OPT_ADD;
    add.archive = tmp / L"new.zip";
    add.rootDir = tmp.Path();
    // The temporary folder is empty, so this pattern matches no file and the command ends with
    // nothing to add.
    add.specs = {L"*.none"};
    EXPECT_EQ(add.Exec(), -ZE_ERR_NOTHING_TO_DO);
    ASSERT_FALSE(add.Calls(ZE_CB_MESSAGE).empty());
    EXPECT_EQ(add.Calls(ZE_CB_MESSAGE).back().arg1 & 0xFF, ZE_ERR_NOTHING_TO_DO);
    EXPECT_EQ(GetFileAttributesW((tmp / L"new.zip").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(EngineApi, AddingToADamagedArchiveChangesNothing) {
    TempDir tmp;
    std::string damaged = SimpleArchive();
    // a central header whose local header lies past the data: the archive cannot be copied whole
    size_t cd = damaged.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(cd, std::string::npos);
    // Bytes 42 to 45 of a central header hold the little-endian offset of its local header.
    // Setting the upper two to 0x7f makes the offset at least 0x7F7F0000, about 2.1 GB, far past
    // the end of this small file. Using rfind damages the last entry, so the ones before it still
    // look whole.
    damaged[cd + 44] = '\x7f';
    damaged[cd + 45] = '\x7f';
    ASSERT_TRUE(WriteFileBytes(tmp / L"d.zip", damaged));
    ASSERT_TRUE(WriteFileBytes(tmp / L"new.txt", "new"));
    EngineRun add;
    add.options = ZE_OPT_BASE | ZE_OPT_ADD;
    add.archive = tmp / L"d.zip";
    add.rootDir = tmp.Path();
    add.specs = {L"new.txt"};
    EXPECT_EQ(add.Exec(), -ZE_ERR_INVALID_ZIP);
    std::string after;
    ASSERT_TRUE(ReadFileBytes(tmp / L"d.zip", after));
    EXPECT_EQ(after, damaged);
    WIN32_FIND_DATAW fd;
    // A refused add must also clean up its working file, which would show up in the archive's
    // folder under this prefix.
    HANDLE h = FindFirstFileW((tmp / L"~ze*").c_str(), &fd);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // no temporary file left
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

// Refused by the attribute itself, not left to whether the final move over it fails: as
// root under wine it would not.
TEST(EngineApi, AddingToAReadOnlyArchiveChangesNothing) {
    TempDir tmp;
    const std::string archive = SimpleArchive();
    ASSERT_TRUE(WriteFileBytes(tmp / L"ro.zip", archive));
    ASSERT_TRUE(WriteFileBytes(tmp / L"new.txt", "new"));
    // Set after the contents are written, since a read-only file cannot be opened for writing.
    ASSERT_TRUE(SetFileAttributesW((tmp / L"ro.zip").c_str(), FILE_ATTRIBUTE_READONLY));
    EngineRun add;
    add.options = ZE_OPT_BASE | ZE_OPT_ADD;
    add.archive = tmp / L"ro.zip";
    add.rootDir = tmp.Path();
    add.specs = {L"new.txt"};
    EXPECT_EQ(add.Exec(), -ZE_ERR_ACCESS_DENIED);
    ASSERT_FALSE(add.Calls(ZE_CB_MESSAGE).empty());
    EXPECT_NE(add.Calls(ZE_CB_MESSAGE).back().msg.find(L"ro.zip"), std::wstring::npos);
    std::string after;
    ASSERT_TRUE(ReadFileBytes(tmp / L"ro.zip", after));
    EXPECT_EQ(after, archive);
    EXPECT_TRUE(GetFileAttributesW((tmp / L"ro.zip").c_str()) & FILE_ATTRIBUTE_READONLY);
    // Windows refuses to delete a read-only file, so the attribute is cleared before the temporary
    // folder goes away.
    SetFileAttributesW((tmp / L"ro.zip").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(EngineApi, ReportsAbortKeyFirstAndProgressInOrder) {
    TempDir tmp;
    ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
    // The target folder has to exist beforehand: the engine creates folders below it, but answers
    // a missing base folder with ZE_ERR_NOT_FOUND.
    CreateDirectoryW((tmp / L"out").c_str(), nullptr);
    EngineRun run;
    run.archive = tmp / L"t.zip";
    run.baseDir = tmp / L"out";
    EXPECT_EQ(run.Exec(), 2);
    ASSERT_FALSE(run.calls.empty());
    // The abort key must come before any other callback, so that a component can cancel from the
    // very next one.
    EXPECT_EQ(run.calls[0].action, ZE_CB_ABORTKEY);
    EXPECT_NE(run.abortKey, 0);
    ASSERT_EQ(run.Calls(ZE_CB_TOTALCOUNT).size(), 1u);
    EXPECT_EQ(run.Calls(ZE_CB_TOTALCOUNT)[0].arg1, 2);
    EXPECT_EQ(run.Calls(ZE_CB_TOTALSIZE)[0].size, 200003 + 12);
    auto starts = run.Calls(ZE_CB_NEWENTRY);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].msg, L"dir/a.txt");
    EXPECT_EQ(starts[0].size, 200003);
    // bytes-done reports add up to each entry's size, and every entry ends
    int64_t sum = 0;
    for (auto& c : run.Calls(ZE_CB_PROGRESS)) sum += c.size;
    // Progress sizes are increments, not running totals: over both entries they add up to 200015.
    EXPECT_EQ(sum, 200003 + 12);
    EXPECT_EQ(run.Calls(ZE_CB_ENDENTRY).size(), 2u);
    std::string got;
    ASSERT_TRUE(ReadFileBytes(tmp / L"out\\dir\\a.txt", got));
    EXPECT_EQ(got, std::string(200000, 'a') + "end");
    ASSERT_TRUE(ReadFileBytes(tmp / L"out\\b.bin", got));
    EXPECT_EQ(got, "stored bytes");
    EXPECT_FALSE(run.sawBadCheck);
}

TEST(EngineApi, AbortByKeyOrRecordStopsAndLeavesNoPartialFile) {
    for (int byRecord = 0; byRecord < 2; ++byRecord) {
        TempDir tmp;
        ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
        EngineRun run;
        run.archive = tmp / L"t.zip";
        run.baseDir = tmp.Path();
        // Aborts from inside a progress report, when the first entry is partly written. The key is
        // read here rather than earlier because it is known only once the engine has sent it.
        // Casting it through uint32_t zero-extends it where pointers are wider than 32 bits.
        run.onCallback = [&](TZBCallbackRec* cb, int32_t&) {
            if (cb->ActionCode == ZE_CB_PROGRESS) {
                void* k =
                    byRecord ? (void*)&run.Record() : (void*)(uintptr_t)(uint32_t)run.abortKey;
                EXPECT_EQ(EngineDll::Get().Abort(k), 1);
            }
            return false;
        };
        EXPECT_EQ(run.Exec(), -ZE_ERR_CANCELLED) << byRecord;
        std::vector<std::wstring> left = ListTree(tmp.Path());
        // The folder dir may stay, as it is made before the data are written, but neither a part
        // of a.txt nor b.bin may be left.
        for (auto& n : left) EXPECT_TRUE(n == L"t.zip" || n == L"dir\\") << U8(n);
    }
    // A key that belongs to no running command is answered with 0, where a successful abort
    // returns 1.
    EXPECT_EQ(EngineDll::Get().Abort((void*)(uintptr_t)12345), 0);
}

TEST(EngineApi, CallbackResultsThatEndTheCommand) {
    struct Case {
        int32_t reply;
        int32_t expected;
    } cases[] = {
        {ZE_CB_CANCELLED, -ZE_ERR_CANCELLED},
        {ZE_CB_ABORT, -ZE_ERR_ABORTED},
        {ZE_CB_EXCEPTION, -ZE_ERR_CALLBACK},
        {ZE_CB_BADCHECK, -ZE_ERR_CALLBACK},
    };
    for (auto& c : cases) {
        TempDir tmp;
        ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
        EngineRun run;
        run.archive = tmp / L"t.zip";
        run.baseDir = tmp.Path();
        // Answers the start of the first entry with the case's reply and leaves other callbacks to
        // the harness. A bad check word reported by the component ends in the same error as an
        // exception in it.
        run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_NEWENTRY) return false;
            result = c.reply;
            return true;
        };
        EXPECT_EQ(run.Exec(), c.expected) << c.reply;
        // One start report means that the command ended at the first entry instead of skipping it
        // and going on to b.bin.
        EXPECT_EQ(run.Calls(ZE_CB_NEWENTRY).size(), 1u);
        EXPECT_FALSE(Exists(tmp / L"b.bin"));
    }
}

TEST(EngineApi, UnknownActionAnswerDoesNotStopTheCommand) {
    TempDir tmp;
    ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
    EngineRun run;
    run.archive = tmp / L"t.zip";
    run.baseDir = tmp.Path();
    // A component may not know every action. Its "unknown" answer to the total size counts as no
    // objection, so both entries are still extracted.
    run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
        if (cb->ActionCode != ZE_CB_TOTALSIZE) return false;
        result = ZE_CB_UNKNOWN;
        return true;
    };
    EXPECT_EQ(run.Exec(), 2);
}

TEST(EngineApi, MissingArchiveOrFolderIsAnErrorWithItsMessage) {
    TempDir tmp;
    EngineRun run;
    run.archive = tmp / L"none.zip";
    run.baseDir = tmp.Path();
    EXPECT_EQ(run.Exec(), -ZE_ERR_NOT_FOUND);
    ASSERT_EQ(run.Calls(ZE_CB_MESSAGE).size(), 1u);
    EXPECT_NE(run.Calls(ZE_CB_MESSAGE)[0].msg.find(L"none.zip"), std::wstring::npos);

    ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
    EngineRun run2;
    run2.archive = tmp / L"t.zip";
    run2.baseDir = tmp / L"missing";
    EXPECT_EQ(run2.Exec(), -ZE_ERR_NOT_FOUND);
    // The engine must not create the missing base folder on its way to the error.
    EXPECT_FALSE(Exists(tmp / L"missing"));
}

TEST(EngineApi, StreamSpecificationsExtractIntoTheComponentsStreams) {
    TempDir tmp;
    ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
    EngineRun run;
    run.archive = tmp / L"t.zip";
    run.baseDir = tmp.Path();
    // The number before the colon picks the stream that receives the entry; a specification
    // without one goes to disk. The backslash matches the slash stored in the archive. An entry
    // sent to a stream counts in the result like a file, hence 2 below.
    run.specs = {L"0:dir\\a.txt", L"b.bin"};
    run.streams[0] = "";
    EXPECT_EQ(run.Exec(), 2);
    EXPECT_EQ(run.streams[0], std::string(200000, 'a') + "end");
    EXPECT_FALSE(Exists(tmp / L"dir\\a.txt"));
    EXPECT_TRUE(Exists(tmp / L"b.bin"));
}

TEST(EngineApi, AnAbortedStreamExtractionStillClosesTheStream) {
    // Covers an abort just after the stream was opened, with no data passed yet, and one in the
    // middle of writing. Both must lead to exactly one close.
    for (uint8_t abortAt : {ZE_STRM_CREATE, ZE_STRM_WRITE}) {
        SCOPED_TRACE((int)abortAt);
        TempDir tmp;
        ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", SimpleArchive()));
        EngineRun run;
        run.archive = tmp / L"t.zip";
        run.baseDir = tmp.Path();
        run.specs = {L"0:dir\\a.txt"};
        run.streams[0] = "";
        int creates = 0, closes = 0;
        // Just watches: returning false lets the harness carry out the operation itself.
        run.onStream = [&](TZBStreamRec* sr, int32_t&) {
            if (sr->StrmOp == ZE_STRM_CREATE) ++creates;
            if (sr->StrmOp == ZE_STRM_CLOSE) ++closes;
            // the engine sees the abort once the harness has served the operation
            if (sr->StrmOp == abortAt) EngineDll::Get().Abort((void*)(uintptr_t)run.abortKey);
            return false;
        };
        EXPECT_EQ(run.Exec(), -ZE_ERR_CANCELLED);
        EXPECT_EQ(creates, 1);
        EXPECT_EQ(closes, 1);
    }
}
