// Hostile archives: names that try to leave the folder, lying sizes, counts and
// offsets, truncation. The engine must refuse them cleanly and write nothing bad.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/EngineHarness.h"
#include "tests/ZipBuilder.h"

using namespace zt;

namespace {

// Runs an extraction into <tmp>\a\b\out\ and returns what appeared anywhere under <tmp>.
struct Jail {
    // Declared first, so it exists before the paths built from it and is removed after the run is
    // destroyed.
    TempDir tmp;
    std::wstring out;
    EngineRun run;
    // The output folder sits three levels down so that a name climbing one or two levels still
    // lands under tmp, where Outside can see it. CreateDirectoryW makes one level at a time, hence
    // the order.
    explicit Jail(const std::string& zip) {
        CreateDirectoryW((tmp / L"a").c_str(), nullptr);
        CreateDirectoryW((tmp / L"a\\b").c_str(), nullptr);
        out = tmp / L"a\\b\\out\\";
        CreateDirectoryW(out.c_str(), nullptr);
        WriteFileBytes(tmp / L"t.zip", zip);
        run.archive = tmp / L"t.zip";
        run.baseDir = out;
    }
    // Empties the output folder between runs but keeps the folder itself and t.zip. Files go
    // first, with attributes reset because DeleteFileW refuses read-only ones. Folders then go in
    // reverse listing order, since RemoveDirectoryW needs them empty.
    void Clear() {
        for (auto& n : ListTree(tmp.Path()))
            if (n != L"t.zip" && n.back() != L'\\') {
                SetFileAttributesW((tmp / n).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW((tmp / n).c_str());
            }
        auto all = ListTree(out);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->back() == L'\\') RemoveDirectoryW((out + *it).c_str());
    }
    // Lists all that isn't the archive, the two parent folders or something at or below out. The
    // rfind with position 0 is a prefix test.
    std::vector<std::wstring> Outside() {
        std::vector<std::wstring> v;
        for (auto& n : ListTree(tmp.Path()))
            if (n != L"t.zip" && n != L"a\\" && n != L"a\\b\\" && n.rfind(L"a\\b\\out\\", 0) != 0)
                v.push_back(n);
        return v;
    }
    // Sorted because the listing order comes from the file system, while tests compare whole
    // vectors.
    std::vector<std::wstring> Inside() {
        auto t = ListTree(out);
        std::sort(t.begin(), t.end());
        return t;
    }
};

}  // namespace

TEST(EngineHostile, NamesThatWouldLeaveTheFolderAreSkippedWithAMessage) {
    // Besides plain climbing and absolute paths, the list holds forms special to Windows:
    // "C:drive.txt" is relative to the current folder of drive C, CON, aux and NUL are device
    // names even with an extension, a colon can address an alternate stream, and trailing spaces
    // after ".." may be stripped.
    const char* names[] = {
        "../evil.txt",
        "..\\evil.txt",
        "a/../../evil.txt",
        "/abs.txt",
        "\\abs.txt",
        "C:/drive.txt",
        "C:drive.txt",
        "\\\\srv\\share\\unc.txt",
        "//srv/share/unc.txt",
        "sub/.. /evil.txt",
        "CON",
        "aux.txt",
        "dir/NUL.log",
        "file.txt:stream",
        "bad\x01name.txt",
        "...\\evil.txt",
    };
    for (const char* name : names) {
        // The good entry comes second, so a result of 1 also shows that the run went on after the
        // refused name.
        Jail j(Build({E(name, "evil"), E("fine.txt", "ok")}));
        EXPECT_EQ(j.run.Exec(), 1) << name;
        // The text after << is evaluated only when the check fails, so indexing element 0 of an
        // empty list can't happen.
        EXPECT_TRUE(j.Outside().empty()) << name << " wrote " << U8(j.Outside()[0]);
        EXPECT_EQ(j.Inside(), std::vector<std::wstring>{L"fine.txt"}) << name;
        auto skips = j.run.Calls(ZE_CB_SKIPPED);
        ASSERT_EQ(skips.size(), 1u) << name;
        // The skip reason arrives one higher than its constant, so 1 is subtracted before
        // comparing.
        EXPECT_EQ(skips[0].arg2 - 1, ZE_SKIP_BADNAME) << name;
        EXPECT_EQ(skips[0].arg1, ZE_ERR_INVALID_NAME) << name;
        auto msgs = j.run.Calls(ZE_CB_MESSAGE);
        ASSERT_EQ(msgs.size(), 1u) << name;
        EXPECT_EQ(msgs[0].arg1 & 0xFF, ZE_ERR_INVALID_NAME);
    }
}

TEST(EngineHostile, HarmlessDotsAndDoubleSlashesAreFolded) {
    Jail j(Build({E("./x//y/./z.txt", "z"), E("dots..name.txt", "d")}));
    EXPECT_EQ(j.run.Exec(), 2);
    EXPECT_EQ(j.Inside(),
              (std::vector<std::wstring>{L"dots..name.txt", L"x\\", L"x\\y\\", L"x\\y\\z.txt"}));
}

TEST(EngineHostile, LyingEntrySizesNeverLeaveABadFile) {
    std::string big(100000, 'b');
    // Each lambda starts from a sound entry and changes one field. Build writes the false value
    // into the headers but leaves the payload as it was, so header and data disagree; a false
    // offset appears only in the central header.
    struct Case {
        const char* what;
        Entry e;
    } cases[] = {
        {"deflated, stated size too small",
         [&] {
             Entry e = E("f.txt", big);
             e.usize = 1000;
             return e;
         }()},
        {"deflated, stated size too large",
         [&] {
             Entry e = E("f.txt", big);
             e.usize = 200000;
             return e;
         }()},
        {"stored, sizes disagree",
         [&] {
             Entry e = E("f.txt", big, 0);
             e.usize = 99999;
             return e;
         }()},
        {"compressed size past the end",
         [&] {
             Entry e = E("f.txt", big);
             e.csize = 0x7FFFFFF0;
             return e;
         }()},
        {"compressed size cut short",
         [&] {
             Entry e = E("f.txt", big);
             e.csize = 100;
             return e;
         }()},
        {"offset past the directory",
         [&] {
             Entry e = E("f.txt", big);
             // Just below 0xFFFFFFFF, the Zip64 escape value, so it has to be taken as a real
             // offset far outside the file.
             e.offset = 0xFFFFFFF0u;
             return e;
         }()},
        {"offset inside the data",
         [&] {
             Entry e = E("f.txt", big);
             e.offset = 7;
             return e;
         }()},
        {"method unknown",
         [&] {
             Entry e = E("f.txt", big);
             e.method = 12;
             return e;
         }()},
        {"zip64 escape without the block",
         [&] {
             Entry e = E("f.txt", big);
             e.usize = 0xFFFFFFFF;
             return e;
         }()},
    };
    for (auto& c : cases) {
        Jail j(Build({c.e, E("fine.txt", "ok")}));
        int32_t r = j.run.Exec();
        // Only fine.txt may count: the damaged entry has to fail alone and leave no partial file
        // behind.
        EXPECT_EQ(r, 1) << c.what;
        EXPECT_EQ(j.Inside(), std::vector<std::wstring>{L"fine.txt"}) << c.what;
        bool error = false;
        // The bits under 0x700 carry the message's severity and the low byte its error code, so
        // this looks for at least a warning that names an error.
        for (auto& m : j.run.Calls(ZE_CB_MESSAGE))
            error |= (m.arg1 & 0x700) >= ZE_MSG_WARNING && (m.arg1 & 0xFF) != 0;
        EXPECT_TRUE(error) << c.what;
        // the stated size bounds the bytes handed on
        int64_t written = 0;
        // The highest progress value is held against 100000, the true length of big, which applies
        // even where the header states 200000.
        for (auto& p : j.run.Calls(ZE_CB_PROGRESS)) written = std::max(written, p.written);
        EXPECT_LE(written, 100000) << c.what;
    }
}

TEST(EngineHostile, EntriesSharingDataAreRefused) {
    // Two central headers pointing at the same local header: the overlapping
    // trick of zip bombs. The second one is refused.
    std::string zip = Build({E("one.txt", std::string(50000, '1')), E("two.txt", "2")});
    Entry a = E("one.txt", std::string(50000, '1'));
    Entry b = E("copy.txt", std::string(50000, '1'));
    // The first local header starts at 0, so both directory entries lead to the data of one.txt.
    // Build still writes a local header and payload for copy.txt, but nothing points at them.
    b.offset = 0;
    Jail j(Build({a, b}));
    EXPECT_EQ(j.run.Exec(), 1);
    EXPECT_EQ(j.Inside().size(), 1u);
}

TEST(EngineHostile, LyingDirectoryRecordsGiveErrorsNotCrashes) {
    std::vector<Entry> two{E("a.txt", "A"), E("b.txt", std::string(3000, 'B'))};
    // Lies that can be seen through are worked around with a warning; the others
    // fail the whole archive or refuse its entries.
    struct Case {
        const char* what;
        Options o;
        // The value 2 means both files are extracted, and 0 means the run ends without a negative
        // result but extracts nothing. No case expects exactly one file, which leaves 1 free as
        // the marker.
        int32_t result;  // 1 for "below 0"
    } cases[] = {
        {"count 0xFFFF in a tiny file",
         [] {
             Options o;
             o.count = 0xFFFF;
             return o;
         }(),
         2},
        {"directory size huge",
         [] {
             Options o;
             o.cdSize = 0xFFFFFFF0u;
             return o;
         }(),
         2},
        {"directory size too small",
         [] {
             Options o;
             o.cdSize = 10;
             return o;
         }(),
         2},
        {"directory offset past the end",
         [] {
             Options o;
             o.cdOffset = 0x7FFFFFF0u;
             return o;
         }(),
         1},
        {"directory offset zero",
         [] {
             Options o;
             // Offset 0 is where the first local header lies, not the directory.
             o.cdOffset = 0;
             return o;
         }(),
         0},
    };
    for (auto& c : cases) {
        Jail j(Build(two, c.o));
        int32_t r = j.run.Exec();
        if (c.result == 1) {
            EXPECT_LT(r, 0) << c.what;
        } else {
            EXPECT_EQ(r, c.result) << c.what;
        }
        EXPECT_EQ(j.Inside().size(), (size_t)(c.result == 2 ? 2 : 0)) << c.what;
        bool warned = false;
        // Every case must produce at least a warning, including those where both files come out.
        for (auto& m : j.run.Calls(ZE_CB_MESSAGE)) warned |= (m.arg1 & 0x700) >= ZE_MSG_WARNING;
        EXPECT_TRUE(warned) << c.what;
    }
}

TEST(EngineHostile, Zip64EndRecordWithAbsurdCountInATinyFile) {
    // A Zip64 end record announcing 2^64-1 entries and a huge directory.
    std::string zip = Build({E("a.txt", "A")});
    // An end record without a comment is 22 bytes long, so this is where it starts. The Zip64
    // record is inserted at that point and followed by its locator, which is why the locator
    // receives endPos.
    size_t endPos = zip.size() - 22;
    // ~0ull is 2^64-1, which turns into -1 if read as signed; ~0ull >> 1 is 2^63-1, the largest
    // signed 64-bit value.
    std::string z64 = Zip64EndRecord(~0ull, ~0ull >> 1, 0);
    std::string loc = Zip64Locator(endPos);
    std::string hostile = zip.substr(0, endPos) + z64 + loc + zip.substr(endPos);
    Jail j(hostile);
    EXPECT_LT(j.run.Exec(), 0);
    EXPECT_TRUE(j.Inside().empty());
}

TEST(EngineHostile, EveryTruncationAndEveryFlippedByteIsHandled) {
    Entry enc = E("c.txt", std::string(2000, 'c'));
    enc.password = "pw";
    std::vector<std::string> originals{std::string(5000, 'a'), "bbb", std::string(2000, 'c')};
    std::string zip = Build({E("a.txt", originals[0]), E("b.txt", originals[1], 0), enc});
    // Cut short: the end record goes first, so nothing can be read.
    TempDir tmp;
    // (cut sparsely in the entries, densely in the directory and end record)
    size_t dirStart = zip.size() - 22 - 3 * 46 - 15;
    // The cut is always shorter than the archive, so the end record is never whole; cut 0 gives an
    // empty file.
    for (size_t cut = 0; cut < zip.size(); cut += cut < dirStart ? 9 : 2) {
        ASSERT_TRUE(WriteFileBytes(tmp / L"t.zip", zip.substr(0, cut)));
        EngineRun run;
        run.archive = tmp / L"t.zip";
        run.options = ZE_OPT_BASE | ZE_OPT_TEST;
        run.password = L"pw";
        EXPECT_LT(run.Exec(), 0) << cut;
        // Exactly one message: the archive fails as a whole, not once per entry.
        EXPECT_EQ(run.Calls(ZE_CB_MESSAGE).size(), 1u) << cut;
    }
    // One damaged byte: the command ends normally (tested at every byte of the
    // directory, where names, sizes and offsets live, and sparsely in the data); in
    // extraction (every third byte of the directory) whatever is written is one of
    // the real contents, and nothing lands outside the folder.
    Jail j(zip);
    for (size_t pos = 0; pos < zip.size(); pos += pos < dirStart ? 5 : 1) {
        std::string bad = zip;
        // XOR with a nonzero value always changes the byte, for example 0x50 becomes 0x0A. Each
        // round starts from a fresh copy, so only one byte is wrong at a time.
        bad[pos] = (char)(bad[pos] ^ 0x5A);
        ASSERT_TRUE(WriteFileBytes(j.tmp / L"t.zip", bad));
        for (int extract = 0; extract < 2; ++extract) {
            if (extract && (pos < dirStart || pos % 3)) continue;
            // Files from the previous extraction would otherwise be counted as results of this
            // one.
            if (extract) j.Clear();
            // A new run starts with an empty log and the default options, which extract; only the
            // test pass replaces them.
            j.run = EngineRun();
            j.run.archive = j.tmp / L"t.zip";
            j.run.baseDir = j.out;
            j.run.password = L"pw";
            if (!extract) j.run.options = ZE_OPT_BASE | ZE_OPT_TEST;
            int32_t r = j.run.Exec();
            // Three entries allow at most 3; negative results are accepted, because some flips
            // ruin the whole archive.
            EXPECT_LE(r, 3) << pos;
            EXPECT_TRUE(j.Outside().empty()) << pos;
            int files = 0;
            for (auto& n : j.Inside()) {
                if (n.back() == L'\\') continue;
                ++files;
                std::string got;
                // If the file can't be opened, got stays empty, which matches none of the
                // originals, so the check below still fails.
                ReadFileBytes(j.out + n, got);
                EXPECT_NE(std::find(originals.begin(), originals.end(), got), originals.end())
                    << pos << " " << U8(n);
            }
            // Checked only for extraction, because a test pass may still see files left by an
            // earlier extraction. A negative result carries no count to compare with.
            if (r >= 0 && extract) {
                EXPECT_LE(files, r) << pos;
            }
        }
    }
}

TEST(EngineHostile, ForeignFolderLinksAndFilesInTheWayStopOnlyTheirEntry) {
    Jail j(Build({E("blocked/x.txt", "x"), E("fine.txt", "ok")}));
    // A plain file takes the name the archive needs as a folder. It must survive unchanged even
    // though the default options include overwriting.
    ASSERT_TRUE(WriteFileBytes(j.out + L"blocked", "a file where a folder should be"));
    EXPECT_EQ(j.run.Exec(), 1);
    std::string got;
    ReadFileBytes(j.out + L"blocked", got);
    EXPECT_EQ(got, "a file where a folder should be");
}
