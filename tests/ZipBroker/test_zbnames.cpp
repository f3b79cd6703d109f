// Entry names and comments: how stored bytes are shown, how new ones are stored, which names
// are refused; and the header records an entry writes.
#include "zbtest_util.h"

#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUTF8.h"

#include <gtest/gtest.h>

namespace {

TZBIRec* OpenOne(TZBZipFile* z, const TZEntry& e) {
    static std::string bytes;
    bytes = BuildZip({e});
    EXPECT_EQ(ZBOpenArchiveBytes(z, &bytes), 0);
    return z->Entry(0);
}

}  // namespace

TEST(ZBNames, StoredNamesAreShownByTheirEncoding) {
    struct TCase {
        const char* what;
        TZEntry e;
        std::string shownUtf8;
    };
    TZEntry flagged{"caf\xC3\xA9.txt", "x"};
    flagged.flags = 0x800;
    TZEntry upath{"caf\x82.txt", "x"};
    upath.madeBy = 0x0014;  // DOS host: OEM
    upath.extra = zt::UnicodeExtra(0x7075, "caf\x82.txt", "caf\xC3\xA9.txt");
    TZEntry badCrc = upath;
    badCrc.extra = zt::UnicodeExtra(0x7075, "other", "wrong.txt");
    TZEntry oem{"caf\x82.txt", "x"};
    oem.madeBy = 0x0014;
    TZEntry unixUtf8{"\xE4\xB8\xAD.txt", "x"};
    TCase cases[] = {
        {"flag bit 11", flagged, "caf\xC3\xA9.txt"},
        {"UTF-8 path block", upath, "caf\xC3\xA9.txt"},
        {"block of another name", badCrc, "caf\xC3\xA9.txt"},  // OEM 0x82 is e-acute as well
        {"OEM", oem, "caf\xC3\xA9.txt"},
        {"UTF-8 bytes from a Unix writer", unixUtf8, "\xE4\xB8\xAD.txt"},
    };
    for (auto& c : cases) {
        TWorkerHolder w(true);
        TZipHolder z(w.W);
        TZBIRec* r = OpenOne(z.Z, c.e);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->FileName(), c.shownUtf8) << c.what;
    }
    // The block of another name is not used: the wrong text never shows.
    TWorkerHolder w(true);
    TZipHolder z(w.W);
    EXPECT_EQ(OpenOne(z.Z, badCrc)->Encoded(), zeoOEM);
    // With the UTF-8 mode off a name is shown in the ANSI code page, escapes for the rest.
    TWorkerHolder a(false);
    TZipHolder za(a.W);
    EXPECT_EQ(OpenOne(za.Z, flagged)->FileName(), "caf\xE9.txt");
    TZipHolder zb(a.W);
    EXPECT_EQ(OpenOne(zb.Z, unixUtf8)->FileName(), "#$4E2D.txt");
}

TEST(ZBNames, EntryNameCheck) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    TZBIRec* r = OpenOne(z.Z, TZEntry{"x", "x"});
    struct {
        std::string name;
        bool bad;
    } cases[] = {
        {"a/./b", true},
        {"a//b", true},
        {"a/.b", true},
        {"dir/" + std::string(255, 'n'), false},
        {"dir/" + std::string(256, 'n'), true},
        {"", true},
        {".hidden", true},
        {"a:b", true},
        {"a ", true},
        {"dir/file.txt", false},
        {"a /b", true},
        {"end.", true},
        {std::string(1, '\x05'), true},
        {std::string(256, 'p'), true},
    };
    for (auto& c : cases) EXPECT_EQ(r->EntryNameCheck(c.name), c.bad) << c.name;
    AnsiString stored;
    EXPECT_EQ(r->PrepareName("C:\\data\\x.txt", stored), 0);
    EXPECT_EQ(stored, "x.txt");  // AddDirNames is not set
    EXPECT_EQ(r->PrepareName("\\\\server", stored), -10309);
}

TEST(ZBNames, NewNamesAndCommentsAreStoredByTheEncodingRules) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    OpenOne(z.Z, TZEntry{"plain.txt", "x"});
    TZBIRec* r = z->Entry(0);
    ASSERT_EQ(r->SetNameComment("it's.txt", ""), 0);
    EXPECT_EQ(r->HeaderName(), "it#$27s.txt");
    // A name the OEM page holds only with bytes of 128 and above, an ASCII comment:
    // stored in OEM with a UTF-8 path block.
    ASSERT_EQ(r->SetNameComment("caf\xE9.txt", "plain"), 0);
    EXPECT_EQ(r->HeaderName(), "caf\x82.txt");
    EXPECT_EQ(r->Flag() & 0x800, 0);
    EXPECT_FALSE(r->ExtraData(0x7075).empty());
    EXPECT_EQ(r->FileName(), "caf\xE9.txt");
    EXPECT_EQ(r->VersionMadeBy() & 0xFF, 30);
    // The name shown, given back, is no rename: it keeps its stored form.
    ASSERT_EQ(r->SetNameComment(r->FileName(), "plain too"), 0);
    EXPECT_EQ(r->HeaderName(), "caf\x82.txt");
    EXPECT_EQ(r->FileComment(), "plain too");
    // Both with such characters: both in UTF-8, flag bit 11.
    ASSERT_EQ(r->SetNameComment("d\xE9j\xE0.txt", "na\xEFve"), 0);
    EXPECT_EQ(r->HeaderName(), "d\xC3\xA9j\xC3\xA0.txt");
    EXPECT_EQ(r->StoredComment(), "na\xC3\xAFve");
    EXPECT_EQ(r->Flag() & 0x800, 0x800);
    EXPECT_TRUE(r->ExtraData(0x7075).empty());
    EXPECT_EQ(r->FileComment(), "na\xEFve");
    // A character the OEM page lacks (the euro sign): kept exactly, never stored as '?'.
    ASSERT_EQ(r->SetNameComment("\x80uro.txt", "plain"), 0);
    EXPECT_EQ(r->FileName(), "\x80uro.txt");
    EXPECT_EQ(r->HeaderName().find('?'), std::string::npos) << r->HeaderName();
}

TEST(ZBNames, AChangeOfTheCommentAloneKeepsTheStoredName) {
    TZEntry flagged{"\xE6\x97\xA5\xE6\x9C\xAC.txt", "x"};  // flag bit 11, not in any page
    flagged.flags = 0x800;
    TZEntry unixUtf8{"\xCE\xA9mega.txt", "x"};  // UTF-8 bytes, no flag
    TZEntry oem{"caf\x82.txt", "x"};            // OEM bytes from a DOS host
    oem.madeBy = 0x0014;
    TZEntry upath = oem;
    upath.extra = zt::UnicodeExtra(0x7075, "caf\x82.txt", "caf\xC3\xA9.txt");
    TZEntry flaggedAscii{"plain.txt", "x"};
    flaggedAscii.flags = 0x800;
    const TZEntry entries[] = {flagged, unixUtf8, oem, upath, flaggedAscii};
    // Comments as UTF-8 text: plain, one the OEM page holds, one no page holds.
    const char* comments[] = {"a note", "na\xC3\xAFve", "\xE6\xB3\xA8 \xCE\xA9", ""};
    for (bool utf8 : {true, false})
        for (const TZEntry& e : entries)
            for (const char* text : comments) {
                const AnsiString given = utf8 ? AnsiString(text) : UTF8ToSafe(text, false);
                if (!utf8 && StrToUTF8(given) != text) continue;  // not in the ANSI page
                TWorkerHolder w(utf8);
                TZipHolder z(w.W);
                TZBIRec* r = OpenOne(z.Z, e);
                const AnsiString shown = r->FileName(), name = r->NameText();
                const uint16_t madeBy = r->VersionMadeBy();
                ASSERT_EQ(r->SetFileComment(given), 0);
                const std::string what = e.name + " / " + text + (utf8 ? " utf8" : " ansi");
                EXPECT_EQ(r->HeaderName(), e.name) << what;
                EXPECT_EQ(r->Flag() & 0x800, e.flags & 0x800) << what;
                EXPECT_EQ(r->VersionMadeBy(), madeBy) << what;
                EXPECT_EQ(r->FileName(), shown) << what;
                EXPECT_EQ(r->NameText(), name) << what;
                EXPECT_EQ(r->CommentText(), text) << what;
            }
}

TEST(ZBNames, ARenameMakesTheNameFromTheTextNotFromTheFormShown) {
    TZEntry e{"\xE6\x97\xA5/a.txt", "x"};
    e.flags = 0x800;
    e.comment = "\xE6\xB3\xA8";
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    TZBIRec* r = OpenOne(z.Z, e);
    TZBAddOpts add;
    add.Include(AddDirNames);
    w->SetAddOptions(add);
    ASSERT_EQ(r->FileName(), "#$65E5\\a.txt");
    // The form shown, given back, is no rename.
    EXPECT_EQ(r->SetFileName(r->FileName()), 0);
    EXPECT_EQ(r->HeaderName(), e.name);
    ASSERT_EQ(r->SetNameText("\xE6\x97\xA5\\b.txt"), 0);
    EXPECT_EQ(r->HeaderName(), "\xE6\x97\xA5/b.txt");
    EXPECT_EQ(r->Flag() & 0x800, 0x800);
    EXPECT_EQ(r->CommentText(), e.comment);  // not its escaped form
}

TEST(ZBNames, EditsOfAnEntry) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    static std::string bytes;
    bytes = BuildZip(ThreeEntries());
    ASSERT_EQ(ZBOpenArchiveBytes(z.Z, &bytes), 0);
    TZBIRec* a = z->Entry(0);
    EXPECT_EQ(a->SetNameComment("DIR\\B.BIN", ""), -11309);   // another entry's name, in other case
    EXPECT_EQ(z->Entry(1)->SetFileName("file.txt"), -11312);  // a folder entry cannot become a file
    EXPECT_EQ(a->SetDateTime(0), -10144);
    EXPECT_EQ(a->SetDateTime(0x5A2B6C22), 0);
    EXPECT_TRUE(a->TestStatusBit(zsbChanged));
    a->SetNameComment(a->FileName(), "");
    EXPECT_EQ(a->SetExtraField(ExtraBlock(0x7075, "given") + ExtraBlock(0x5455, "time!")), 0);
    EXPECT_TRUE(a->ExtraData(0x7075).empty());
    EXPECT_EQ(a->ExtraData(0x5455), "time!");
}

TEST(ZBNames, WritingAnEntryOver4GiBUsesAZip64BlockFirst) {
    TWorkerHolder w(false);
    TZipHolder z(w.W);
    ASSERT_TRUE(z->CreateTemp("ZT", ""));
    TZBIRec* r = CreateObj<TZBIRec>(z.Z);
    z->Add(r);
    r->SetHeaderName("big.bin");
    r->SetSizes(5368709120ll, 5368709120ll);
    r->SetExtraField(ExtraBlock(0x5455, "12345"));
    ASSERT_GT(r->WriteCentral(), 0);
    int64_t localAt = z->Position();
    ASSERT_GT(r->WriteLocal(0x5A2B6C21, 1), 0);
    AnsiString name = z->FileName();
    z->Close();
    std::string b = ReadFileBytes(name);
    EXPECT_EQ(Get32(b, 20), 0xFFFFFFFFu);
    EXPECT_EQ(Get32(b, 24), 0xFFFFFFFFu);
    EXPECT_EQ(ZBGet16(b.data() + 46 + 7), 0x0001);  // first block of the extra field
    EXPECT_EQ(b[6], 45);                            // version needed
    EXPECT_EQ(b[4], 45);                            // version made by
    EXPECT_EQ(Get32(b, static_cast<size_t>(localAt) + 18), 0xFFFFFFFFu);
    EXPECT_EQ(ZBGet16(b.data() + localAt + 30 + 7), 0x0001);
}
