// Extraction choices: selection, paths, overwriting, passwords, names, CRC errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/EngineHarness.h"
#include "tests/ZipBuilder.h"

using namespace zt;

namespace {

// Sets up one extraction: the archive lies in the temporary folder and the target is a subfolder
// beside it, so Tree() lists nothing but what the command wrote. Left unchanged, the options
// extract with folder names. Tests adjust run before calling Exec and make a new Fixture for each
// further command.
struct Fixture {
    TempDir tmp;
    std::wstring out;
    EngineRun run;

    explicit Fixture(const std::string& zip) {
        // A constructor cannot use ASSERT_TRUE, which returns from the function with a value-less
        // return that constructors do not allow in this form, so a failed write is noted and the
        // test goes on.
        EXPECT_TRUE(WriteFileBytes(tmp / L"t.zip", zip));
        out = tmp / L"out\\";
        CreateDirectoryW(out.c_str(), nullptr);
        run.archive = tmp / L"t.zip";
        run.baseDir = out;
    }
    // A missing file fails the test without ending it; the comparison in the caller then usually
    // fails as well.
    std::string Read(const std::wstring& rel) {
        std::string s;
        EXPECT_TRUE(ReadFileBytes(out + rel, s)) << U8(rel);
        return s;
    }
    // Names are relative to the target, folders end in a backslash, and sorting makes the result
    // independent of the listing order. The sort goes by character code, so expected lists must
    // put "Case.txt" before "case.txt" and accented letters after ASCII ones.
    std::vector<std::wstring> Tree() {
        auto t = ListTree(out);
        std::sort(t.begin(), t.end());
        return t;
    }
    std::vector<int32_t> SkipTypes() {
        std::vector<int32_t> v;
        // The callback carries the skip type plus one; subtracting it gives the ZE_SKIP_ value, in
        // the order in which the entries were skipped.
        for (auto& c : run.Calls(ZE_CB_SKIPPED)) v.push_back(c.arg2 - 1);
        return v;
    }
};

// DOS stamps are local time in steps of two seconds, while file times are UTC, so the value passes
// through the local zone as it must in the engine.
FILETIME DosTime(uint16_t date, uint16_t time) {
    FILETIME local, ft;
    DosDateTimeToFileTime(date, time, &local);
    LocalFileTimeToFileTime(&local, &ft);
    return ft;
}

void SetMTime(const std::wstring& path, FILETIME ft) {
    HANDLE h =
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The two null pointers leave the creation and access times as they are.
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
}

FILETIME MTime(const std::wstring& path) {
    // Zeroed first, so that a failed query gives time zero, which matches no expected time,
    // instead of leftover memory.
    WIN32_FILE_ATTRIBUTE_DATA fa{};
    GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fa);
    return fa.ftLastWriteTime;
}

}  // namespace

TEST(EngineExtract, SpecsIncludeAndExcludeWithWildcards) {
    Fixture f(Build({E("a.txt", "A"), E("b.doc", "B"), E("sub/c.txt", "C"), E("sub/d.bin", "D"),
                     E("noext", "N")}));
    // The first pattern takes a.txt and, across folders, sub/c.txt; "noext.*" also matches a name
    // without an extension. The exclusion then removes sub/c.txt although it differs in case and
    // slash direction, leaving two.
    f.run.specs = {L"*.txt", L"noext.*"};
    f.run.excludes = {L"SUB\\C.*"};
    EXPECT_EQ(f.run.Exec(), 2);
    EXPECT_EQ(f.Tree(), (std::vector<std::wstring>{L"a.txt", L"noext"}));

    Fixture g(Build({E("a.txt", "A"), E("b.doc", "B")}));
    // One specification string can hold several patterns separated by a bar. The half that matches
    // nothing gets its own message, while b.doc is still extracted.
    g.run.specs = {L"*.pdf|b.*"};
    EXPECT_EQ(g.run.Exec(), 1);
    EXPECT_EQ(g.Tree(), (std::vector<std::wstring>{L"b.doc"}));
    // a pattern that matched nothing is reported
    auto msgs = g.run.Calls(ZE_CB_MESSAGE);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].arg1 & 0xFF, ZE_ERR_NOTHING_FOUND);
    EXPECT_NE(msgs[0].msg.find(L"*.pdf"), std::wstring::npos);
}

// Case.txt and case.txt are two entries: an exact name selects its own, a name in another
// case the one entry of that name, and none of several. Wildcards match every case.
TEST(EngineExtract, APlainNameSelectsItsOwnEntryAmongNamesDifferingInCase) {
    const std::vector<Entry> pair = {E("Case.txt", "upper"), E("case.txt", "lower"),
                                     E("dir/Sub.txt", "sub")};
    // No row writes both Case.txt and case.txt: on a file system that ignores case they would be
    // the same file, and the tree could not tell which entry had been chosen. An exclusion follows
    // the same rule as a selection, so "c*.txt" without "case.txt" still leaves Case.txt.
    struct Case {
        std::vector<std::wstring> specs, excludes;
        std::vector<std::wstring> tree;  // what is written
        std::string stream;              // what stream 0 receives, for a "0:" spec
    } cases[] = {
        {{L"Case.txt"}, {}, {L"Case.txt"}, ""},
        {{L"case.txt"}, {}, {L"case.txt"}, ""},
        {{L"\\case.txt"}, {}, {L"case.txt"}, ""},
        {{L"CASE.TXT"}, {}, {}, ""},
        {{L"DIR/SUB.TXT"}, {}, {L"dir\\", L"dir\\Sub.txt"}, ""},
        {{L"c*.txt"}, {L"case.txt"}, {L"Case.txt"}, ""},
        {{L"0:case.txt"}, {}, {}, "lower"},
        {{L"0:Case.txt"}, {}, {}, "upper"},
        {{L"0:CASE.TXT"}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        const std::wstring what = c.specs[0] + (c.excludes.empty() ? L"" : L" -x " + c.excludes[0]);
        Fixture f(Build(pair));
        f.run.specs = c.specs;
        f.run.excludes = c.excludes;
        const bool toStream = c.specs[0][0] == L'0';
        // Starts empty, so what it holds afterwards came from the engine.
        if (toStream) f.run.streams[0] = "";
        // The result is not checked, because the rows differ in whether anything is selected; the
        // tree, the stream and the messages decide.
        f.run.Exec();
        EXPECT_EQ(f.Tree(), c.tree) << U8(what);
        if (toStream) {
            EXPECT_EQ(f.run.streams[0], c.stream) << U8(what);
        }
        for (const auto& name : c.tree) {
            if (name == L"Case.txt" || name == L"case.txt") {
                // The contents prove that the right entry was taken, which the name on disk alone
                // would not.
                EXPECT_EQ(f.Read(name), name == L"Case.txt" ? "upper" : "lower") << U8(what);
            }
        }
        // a name that selected none says why
        if (c.tree.empty() && c.stream.empty()) {
            auto msgs = f.run.Calls(ZE_CB_MESSAGE);
            ASSERT_EQ(msgs.size(), 1u) << U8(what);
            EXPECT_EQ(msgs[0].arg1 & 0xFF, ZE_ERR_NOTHING_FOUND);
            // The message must mention names that differ, so that the user learns why CASE.TXT
            // found nothing although two similar entries exist.
            EXPECT_NE(msgs[0].msg.find(L"differ"), std::wstring::npos) << U8(msgs[0].msg);
        }
    }
}

// No spec at all is every entry; specs that name nothing (empty items, blanks, separators
// alone, a stream given no name) are no spec for everything: nothing is written, to a file
// or a stream, and the command fails.
TEST(EngineExtract, SpecsThatNameNothingSelectNothing) {
    const std::vector<Entry> held = {E("a.txt", "A"), E("sub/b.txt", "B")};
    // Each inner list is one command's specifications. The last one, for example, splits at the
    // bar into a stream 0 and a stream 1 item, and both have just a separator for a name.
    const std::vector<std::vector<std::wstring>> texts = {
        {L"|"},      {L"||"},      {L" | "}, {L"   "},  {L""},   {L"/"},
        {L"\\ | /"}, {L"|", L" "}, {L"0:/"}, {L"0:/ "}, {L"0:"}, {L"0:\\|1:/"}};
    for (bool test : {false, true}) {
        for (const auto& specs : texts) {
            const std::wstring what = specs[0] + (test ? L" (test)" : L"");
            Fixture f(Build(held));
            f.run.specs = specs;
            // Test mode replaces the extract flag instead of joining it, so the same texts are
            // checked in both commands.
            if (test) f.run.options = (f.run.options & ~ZE_OPT_EXTRACT) | ZE_OPT_TEST;
            // A marker rather than an empty string: it would also reveal a stream that was opened
            // and emptied without receiving data.
            f.run.streams[0] = "untouched";
            EXPECT_EQ(f.run.Exec(), -ZE_ERR_NOTHING_TO_DO) << U8(what);
            EXPECT_TRUE(f.Tree().empty()) << U8(what);
            EXPECT_EQ(f.run.streams[0], "untouched") << U8(what);
            auto msgs = f.run.Calls(ZE_CB_MESSAGE);
            ASSERT_EQ(msgs.size(), 1u) << U8(what);
            EXPECT_EQ(msgs[0].arg1 & 0xFF, ZE_ERR_NOTHING_TO_DO) << U8(what);
        }
    }
    // The counterpart: with the list itself empty, both entries are extracted.
    Fixture all(Build(held));
    EXPECT_EQ(all.run.Exec(), 2);
}

TEST(EngineExtract, DropsPathsWithoutDirNamesAndMakesFoldersWithThem) {
    Entry dir;
    dir.name = "empty/";
    dir.method = 0;
    // 0x10 is the DOS directory attribute, matching the trailing slash in the name.
    dir.extAttr = 0x10;
    Fixture f(Build({dir, E("x/y/z.txt", "Z")}));
    f.run.options = ZE_OPT_BASE | ZE_OPT_EXTRACT;
    // Without folder names z.txt lands directly in the target, and the folder entry is neither
    // created nor counted.
    EXPECT_EQ(f.run.Exec(), 1);
    EXPECT_EQ(f.Tree(), (std::vector<std::wstring>{L"z.txt"}));

    Fixture g(Build({dir, E("x/y/z.txt", "Z")}));
    // The two are the folder entry and z.txt; the parents x and x\y are made on the way and do not
    // count.
    EXPECT_EQ(g.run.Exec(), 2);
    EXPECT_EQ(g.Tree(), (std::vector<std::wstring>{L"empty\\", L"x\\", L"x\\y\\", L"x\\y\\z.txt"}));
}

TEST(EngineExtract, TestModeChecksDataAndWritesNothing) {
    Entry bad = E("bad.txt", "payload");
    // Replaces the checksum that fits the data, so the entry unpacks well and fails at the final
    // comparison.
    bad.crc = 0x12345678;
    Fixture f(Build({E("ok.txt", std::string(5000, 'k')), bad}));
    f.run.options = ZE_OPT_BASE | ZE_OPT_TEST | ZE_OPT_DIRNAMES;
    // Testing writes nothing, so it has to work without a target folder.
    f.run.baseDir = L"";
    EXPECT_EQ(f.run.Exec(), 1);
    EXPECT_TRUE(f.Tree().empty());
    EXPECT_EQ(f.run.Calls(ZE_CB_CRCERROR).size(), 1u);
}

TEST(EngineExtract, CrcErrorIsReportedAndLeavesNoFileUnlessKeptOnRequest) {
    Entry bad = E("bad.txt", std::string(3000, 'q'));
    bad.crc = 0xDEADBEEF;
    // Zero is a component that gives no decision; it must act like the delete answer.
    for (int32_t answer : {(int32_t)0, (int32_t)ZE_CRC_DELETE, (int32_t)ZE_CRC_KEEP}) {
        Fixture f(Build({bad, E("good.txt", "fine")}));
        f.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_CRCERROR) return false;
            result = answer;
            return true;
        };
        // A damaged entry does not count as extracted even if its file is kept, so good.txt alone
        // makes up the result.
        EXPECT_EQ(f.run.Exec(), 1) << answer;
        auto crc = f.run.Calls(ZE_CB_CRCERROR);
        ASSERT_EQ(crc.size(), 1u);
        // The second argument is the checksum stored in the archive and the first the one computed
        // from the unpacked data.
        EXPECT_EQ((uint32_t)crc[0].arg2, 0xDEADBEEFu);
        EXPECT_EQ((uint32_t)crc[0].arg1, Crc(std::string(3000, 'q')));
        bool errorReported = false;
        // Bits 8 to 10 of the first argument give the kind of message; masking with 0x700 drops
        // the error code in the low byte.
        for (auto& m : f.run.Calls(ZE_CB_MESSAGE))
            errorReported |= (m.arg1 & 0x700) == ZE_MSG_ERROR;
        EXPECT_TRUE(errorReported);
        std::vector<std::wstring> expected{L"good.txt"};
        if (answer == ZE_CRC_KEEP) expected.insert(expected.begin(), L"bad.txt");
        EXPECT_EQ(f.Tree(), expected) << answer;
    }
}

TEST(EngineExtract, OverwriteFollowsTheAnswerOrTheDefault) {
    // The flag sets the default and an answer of 0 accepts it; a yes or no overrides it in either
    // direction. A skip type of -1 means that no skip is looked for.
    struct Case {
        uint32_t flag;
        int32_t answer;
        bool replaced;
        int32_t skipType;
    } cases[] = {
        {ZE_OPT_OVERWRITE, 0, true, -1},
        {0, 0, false, ZE_SKIP_FILEEXISTS},
        {0, ZE_OVR_YES, true, -1},
        {ZE_OPT_OVERWRITE, ZE_OVR_NO, false, ZE_SKIP_NOOVERWRITE},
    };
    for (auto& c : cases) {
        Fixture f(Build({E("f.txt", "new")}));
        ASSERT_TRUE(WriteFileBytes(f.out + L"f.txt", "old"));
        // Read-only makes the replacing rows harder: the engine must get past the attribute once
        // overwriting is decided.
        SetFileAttributesW((f.out + L"f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        f.run.options = ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_DIRNAMES | c.flag;
        f.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_OVERWRITE) return false;
            result = c.answer;
            return true;
        };
        EXPECT_EQ(f.run.Exec(), c.replaced ? 1 : 0);
        EXPECT_EQ(f.Read(L"f.txt"), c.replaced ? "new" : "old");
        auto q = f.run.Calls(ZE_CB_OVERWRITE);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].msg, L"f.txt");
        // The first argument tells the component what will happen if it does not decide: 1 for
        // overwriting, 0 for keeping.
        EXPECT_EQ(q[0].arg1, c.flag ? 1 : 0);
        EXPECT_EQ(q[0].arg3, ZE_OVR_NEWER);  // the file was just written
        if (c.skipType >= 0) {
            EXPECT_EQ(f.SkipTypes(), std::vector<int32_t>{c.skipType});
        }
        SetFileAttributesW((f.out + L"f.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(EngineExtract, DataThatFailNeverCostTheOldFile) {
    // A new name is written in place and removed again; an existing file is replaced only by
    // complete, checked data.
    Entry bad = E("f.txt", std::string(5000, 'n'));
    // With a wrong checksum the failure shows only after the last byte is unpacked, when a file
    // overwritten in place would already be lost.
    bad.crc = 0xDEADBEEF;
    for (bool existed : {false, true}) {
        Fixture f(Build({bad}));
        if (existed) {
            ASSERT_TRUE(WriteFileBytes(f.out + L"f.txt", "old"));
        }
        f.run.options = ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_DIRNAMES | ZE_OPT_OVERWRITE;
        EXPECT_EQ(f.run.Exec(), 0) << existed;
        // The exact tree also rules out a temporary file left beside the old one.
        EXPECT_EQ(f.Tree(),
                  existed ? std::vector<std::wstring>{L"f.txt"} : std::vector<std::wstring>{})
            << existed;
        if (existed) {
            EXPECT_EQ(f.Read(L"f.txt"), "old");
        }
    }
}

TEST(EngineExtract, UpdateAndFreshenCompareTimes) {
    Entry e1 = E("older.txt", "archive");   // the file on disk is older
    Entry e2 = E("newer.txt", "archive");   // the file on disk is newer
    Entry e3 = E("absent.txt", "archive");  // no file on disk
    // Taken from the first entry but used for both files on disk, so the test relies on the
    // entries having the same stamp.
    FILETIME entryTime = DosTime(e1.dosDate, e1.dosTime);
    auto prepare = [&](Fixture& f) {
        WriteFileBytes(f.out + L"older.txt", "disk");
        WriteFileBytes(f.out + L"newer.txt", "disk");
        ULARGE_INTEGER t;
        t.LowPart = entryTime.dwLowDateTime;
        t.HighPart = entryTime.dwHighDateTime;
        ULARGE_INTEGER old = t, fresh = t;
        // File times count units of 100 ns, so one hour is 3600 * 10000000 units. That is far more
        // than the two-second step of DOS stamps, and rounding cannot turn the comparison round.
        old.QuadPart -= 3600ull * 10000000ull;
        fresh.QuadPart += 3600ull * 10000000ull;
        SetMTime(f.out + L"older.txt", FILETIME{old.LowPart, old.HighPart});
        SetMTime(f.out + L"newer.txt", FILETIME{fresh.LowPart, fresh.HighPart});
    };
    {
        Fixture f(Build({e1, e2, e3}));
        prepare(f);
        f.run.options =
            ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_UPDATE | ZE_OPT_FRESHEN;  // update wins
        // Updating replaces the older file and also adds the absent one; freshening alone would
        // have given 1.
        EXPECT_EQ(f.run.Exec(), 2);
        EXPECT_EQ(f.Read(L"older.txt"), "archive");
        EXPECT_EQ(f.Read(L"newer.txt"), "disk");
        EXPECT_EQ(f.Read(L"absent.txt"), "archive");
        // With these options the times decide, and the component is not asked.
        EXPECT_TRUE(f.run.Calls(ZE_CB_OVERWRITE).empty());
        FILETIME written = MTime(f.out + L"older.txt");
        // The extracted file takes the entry's time rather than the time of writing, so a second
        // update would not find it older.
        EXPECT_EQ(CompareFileTime(&entryTime, &written), 0);
    }
    {
        Fixture f(Build({e1, e2, e3}));
        prepare(f);
        f.run.options = ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_FRESHEN;
        EXPECT_EQ(f.run.Exec(), 1);
        EXPECT_EQ(f.Read(L"older.txt"), "archive");
        EXPECT_EQ(f.Read(L"newer.txt"), "disk");
        EXPECT_FALSE(Exists(f.out + L"absent.txt"));
        auto skips = f.SkipTypes();
        std::sort(skips.begin(), skips.end());
        // Both lists must be in ascending order of value, as the skips were sorted: one for the
        // newer file, one for the absent one.
        EXPECT_EQ(skips, (std::vector<int32_t>{ZE_SKIP_ONFRESHEN, ZE_SKIP_NOOVERWRITE}));
    }
}

TEST(EngineExtract, RenameCallbackChoosesTheNameButCannotLeaveTheFolder) {
    Fixture f(Build({E("a.txt", "A"), E("b.txt", "B"), E("c.txt", "C")}));
    // A result of 1 takes the reply text as the new name relative to the target, and 0 keeps the
    // entry's own. The reply for b.txt would land in the temporary folder, one level above the
    // target, so it must be refused as a bad name while the other two go through.
    f.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
        if (cb->ActionCode != ZE_CB_EXTNAME) return false;
        std::wstring name(static_cast<const wchar_t*>(cb->MsgP));
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(cb->Msg2P)), f.out);
        if (name == L"a.txt") {
            f.run.ReplyText(cb, L"renamed\\a2.txt");
            result = 1;
        } else if (name == L"b.txt") {
            f.run.ReplyText(cb, L"..\\escaped.txt");
            result = 1;
        } else {
            result = 0;
        }
        return true;
    };
    EXPECT_EQ(f.run.Exec(), 2);
    EXPECT_EQ(f.Tree(), (std::vector<std::wstring>{L"c.txt", L"renamed\\", L"renamed\\a2.txt"}));
    EXPECT_FALSE(Exists(f.tmp / L"escaped.txt"));
    EXPECT_EQ(f.SkipTypes(), std::vector<int32_t>{ZE_SKIP_BADNAME});
}

TEST(EngineExtract, NamesFromUtf8FlagUnicodePathFieldOrCodePage) {
    std::string oemName = "caf\x82.txt";  // é in code page 437
    Entry oem = E(oemName, "1");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows:
    // "\xBCber" would read the b and e as part of the number.
    Entry flagged = E("\xC3\xBC"
                      "ber.txt",
                      "2");  // ü, flagged as UTF-8
    // Bit 11 of the general purpose flags declares the name to be UTF-8.
    flagged.flags = 0x800;
    Entry upath = E("x.txt", "3");
    // The field also carries a checksum of the header name it was made for. Here that is x.txt and
    // it fits, so the Unicode name wins.
    upath.extra = UnicodePathExtra("x.txt", "\xCE\xB1\xCE\xB2.txt");  // αβ
    Entry stale = E("stale.txt", "4");  // its 0x7075 belongs to another name: ignored
    stale.extra = UnicodePathExtra("other.txt", "wrong.txt");
    Entry unixUtf8 = E("\xE6\x97\xA5.txt", "5");  // 日, Unix host, unflagged
    // The high byte 3 names Unix as the host system; the low byte 0x1E is version 3.0 of the
    // format.
    unixUtf8.madeBy = 0x031E;
    Fixture f(Build({oem, flagged, upath, stale, unixUtf8}));
    EXPECT_EQ(f.run.Exec(), 5);
    EXPECT_EQ(f.Tree(), (std::vector<std::wstring>{L"caf\u00e9.txt", L"stale.txt", L"\u00fcber.txt",
                                                   L"\u03b1\u03b2.txt", L"\u65e5.txt"}));

    // An explicit code page reads unflagged names; OEM mode ignores the 0x7075 field.
    Fixture g(Build({E("caf\xE9.txt", "1"), upath}));
    // Byte 0xE9 is é in code page 1252, whereas the first archive needed 0x82 for the same letter.
    g.run.codePage = 1252;
    g.run.nameEncoding = ZE_ENC_OEM;
    EXPECT_EQ(g.run.Exec(), 2);
    EXPECT_EQ(g.Tree(), (std::vector<std::wstring>{L"caf\u00e9.txt", L"x.txt"}));
}

TEST(EngineExtract, FileTimesAndAttributesComeFromTheEntry) {
    Entry ro = E("ro.txt", "r");
    ro.extAttr = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below:
    // 30, 6 and 15 give 0x3CCF, 15 June 2010.
    ro.dosDate = (uint16_t)(((2010 - 1980) << 9) | (6 << 5) | 15);
    // The low five bits count pairs of seconds, so the 5 means 10 and the time is 10:30:10.
    ro.dosTime = (uint16_t)((10 << 11) | (30 << 5) | 5);
    Entry unixRo = E("unix.txt", "u");
    unixRo.madeBy = 0x031E;
    // For a Unix host the upper 16 bits are the file mode. Octal 100444 is a regular file that
    // nobody may write, which has to become the read-only attribute.
    unixRo.extAttr = 0100444u << 16;
    Fixture f(Build({ro, unixRo}));
    EXPECT_EQ(f.run.Exec(), 2);
    EXPECT_TRUE(GetFileAttributesW((f.out + L"ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(GetFileAttributesW((f.out + L"unix.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    FILETIME want = DosTime(ro.dosDate, ro.dosTime), got = MTime(f.out + L"ro.txt");
    EXPECT_EQ(CompareFileTime(&want, &got), 0);
    // Both files must be made writable again, or the temporary folder could not be deleted.
    SetFileAttributesW((f.out + L"ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((f.out + L"unix.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(EngineExtract, NtfsTimesAreUsedOnlyWhenAsked) {
    const uint64_t mtime = 130000000000000000ull + 12345678;  // a 2012 time, not on a 2 s step
    Entry e = E("n.txt", "n");
    Put16(e.extra, 0x000A);
    // The size counts what follows it: 4 reserved bytes, 2 for the attribute tag, 2 for its size
    // and three times of 8 bytes, together 32.
    Put16(e.extra, 32);
    Put32(e.extra, 0);
    Put16(e.extra, 1);
    Put16(e.extra, 24);
    Put64(e.extra, mtime);
    // Access and creation time differ from the modification time by one and two units, so reading
    // the wrong slot would be noticed.
    Put64(e.extra, mtime + 1);
    Put64(e.extra, mtime + 2);
    for (bool ntfs : {false, true}) {
        Fixture f(Build({e}));
        if (ntfs) f.run.options |= ZE_OPT_NTFS;
        EXPECT_EQ(f.run.Exec(), 1);
        FILETIME got = MTime(f.out + L"n.txt");
        FILETIME want =
            ntfs ? FILETIME{(DWORD)mtime, (DWORD)(mtime >> 32)} : DosTime(e.dosDate, e.dosTime);
        EXPECT_EQ(CompareFileTime(&got, &want), 0) << ntfs;
    }
}

TEST(EngineExtract, PasswordsFromArgumentOrPromptsWithBoundedRetries) {
    Entry a = E("a.txt", std::string(1000, 'a'));
    a.password = "secret";
    Entry b = E("b.txt", "bee");
    b.password = "secret";
    b.method = 0;
    // Bit 3 says that the checksum follows the data, so it cannot serve as the check value in the
    // encryption header. The two entries thus cover both ways of checking a password.
    b.flags = 8;  // check byte from the time
    std::string zip = Build({a, b});
    {
        Fixture f(zip);
        f.run.password = L"secret";
        EXPECT_EQ(f.run.Exec(), 2);
        EXPECT_TRUE(f.run.Calls(ZE_CB_PASSWORD).empty());
        EXPECT_EQ(f.Read(L"a.txt"), std::string(1000, 'a'));
        EXPECT_EQ(f.Read(L"b.txt"), "bee");
    }
    {
        // wrong, then right: asked twice for the first entry, the answer serves the second
        Fixture f(zip);
        f.run.password = L"nope";
        f.run.attempts = 3;
        f.run.passwordAnswers = {"wrong", "secret"};
        EXPECT_EQ(f.run.Exec(), 2);
        auto asks = f.run.Calls(ZE_CB_PASSWORD);
        ASSERT_EQ(asks.size(), 2u);
        EXPECT_EQ(asks[0].msg, L"a.txt");
        // The wrong password from the argument costs no attempt: the first prompt still offers 3,
        // the second 2. No third prompt appears, as the accepted answer is tried on b.txt as well.
        EXPECT_EQ(asks[0].arg1, 3);
        EXPECT_EQ(asks[1].arg1, 2);
    }
    {
        // a component that keeps raising the count cannot make the engine ask forever
        Fixture f(zip);
        f.run.attempts = 4;
        int asked = 0;
        f.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_PASSWORD) return false;
            ++asked;
            f.run.ReplyText(cb, L"bad");
            // Tries to raise the remaining attempts at every prompt. The limit of 100 below hands
            // the answer back to the harness, so that an engine without its own bound would not
            // loop here forever.
            cb->Arg1 = 15;
            result = ZE_PW_GIVEN;
            return asked < 100;
        };
        EXPECT_EQ(f.run.Exec(), 0);
        EXPECT_EQ(asked, 8);  // four per entry
        EXPECT_EQ(f.SkipTypes(), (std::vector<int32_t>{ZE_SKIP_BADPASSWORD, ZE_SKIP_BADPASSWORD}));
        EXPECT_TRUE(f.Tree().empty());
    }
    {
        // "no to all" asks no more; an abort ends the command
        Fixture f(zip);
        f.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_PASSWORD) return false;
            result = ZE_PW_NOTOALL;
            return true;
        };
        EXPECT_EQ(f.run.Exec(), 0);
        // Refusing for everything covers b.txt too, and both entries are passed over without
        // failing the command.
        EXPECT_EQ(f.run.Calls(ZE_CB_PASSWORD).size(), 1u);
        Fixture g(zip);
        g.run.onCallback = [&](TZBCallbackRec* cb, int32_t& result) {
            if (cb->ActionCode != ZE_CB_PASSWORD) return false;
            result = ZE_CB_ABORT;
            return true;
        };
        EXPECT_EQ(g.run.Exec(), -ZE_ERR_ABORTED);
        EXPECT_TRUE(g.Tree().empty());
    }
    {
        // no attempts allowed: nothing is asked
        Fixture f(zip);
        f.run.attempts = 0;
        EXPECT_EQ(f.run.Exec(), 0);
        EXPECT_TRUE(f.run.Calls(ZE_CB_PASSWORD).empty());
    }
}

// A wrong password gets through the one-byte header check once in 256 tries; the data
// then decide: the entry is refused as damaged and nothing of it is left.
TEST(EngineExtract, AWrongPasswordThatPassesTheHeaderCheckWritesNothing) {
    const std::string right = "secret";
    for (uint16_t method : {(uint16_t)0, (uint16_t)8}) {
        SCOPED_TRACE(method);
        Entry e = E("e.txt", std::string(4000, 'e'), method);
        e.password = right;
        std::string zip = Build({e, E("good.txt", "fine")});
        // The last of the header's twelve bytes is the top byte of the data's checksum, and it is
        // what a password is checked against. The search below finds a useful password only if
        // this is the header that Build encrypted.
        const std::string header = EncryptionHeader(Crc(e.data) >> 24);
        const std::string cipher = Crypt(right).Encrypt(header);
        ASSERT_EQ(Crypt(right).Decrypt(cipher), header);
        std::string wrong;
        // About one candidate in 256 fits, so 10000 tries are ample, and the fixed sequence makes
        // the search repeatable.
        for (int i = 0; i < 10000 && wrong.empty(); ++i) {
            std::string pw = "w" + std::to_string(i);
            if (Crypt(pw).Decrypt(cipher)[11] == header[11]) wrong = pw;
        }
        ASSERT_FALSE(wrong.empty());
        Fixture f(zip);
        f.run.password = W(wrong);
        // No prompt may offer a second chance: the wrong password has to get through the header
        // check by itself.
        f.run.attempts = 0;
        EXPECT_EQ(f.run.Exec(), 1);
        EXPECT_EQ(f.Tree(), std::vector<std::wstring>{L"good.txt"});
        bool errorReported = false;
        for (auto& m : f.run.Calls(ZE_CB_MESSAGE))
            errorReported |= (m.arg1 & 0x700) == ZE_MSG_ERROR;
        // An error message, unlike a mere skip, shows that the data were really read. Stored data
        // are caught by the checksum; deflated data may already fail while being unpacked.
        EXPECT_TRUE(errorReported);
    }
}

TEST(EngineExtract, ArchiveBehindAStubIsFound) {
    Options o;
    // The stub puts 2 + 4094 = 4096 bytes before the archive, as in a self-extracting program, so
    // the engine cannot expect the first local header at the start of the file.
    o.stub = std::string("MZ") + std::string(4094, '\x90');
    Fixture f(Build({E("one.txt", "1"), E("two.txt", std::string(70000, '2'))}, o));
    EXPECT_EQ(f.run.Exec(), 2);
    EXPECT_EQ(f.Read(L"two.txt"), std::string(70000, '2'));
}
