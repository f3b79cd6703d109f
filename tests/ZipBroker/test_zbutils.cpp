// Path text, CRC-32, versions and the two archive probes.
#include "zbtest_util.h"

#include "ZipBroker/ZBDrv.h"

#include <gtest/gtest.h>

// The third argument is the running checksum: the result for "ab" passed in with "c" equals that
// of "abc" in one call. With no bytes or a null pointer it comes back unchanged, even when a
// length of 5 is given.
TEST(ZBUtils, Crc32IsTheZipChecksumAndContinues) {
    EXPECT_EQ(CalcCRC32("abc", 3, 0), 0x352441C2u);
    EXPECT_EQ(CalcCRC32("", 0, 0x1234u), 0x1234u);
    EXPECT_EQ(CalcCRC32(nullptr, 5, 7u), 7u);
    uint32_t part = CalcCRC32("ab", 2, 0);
    EXPECT_EQ(CalcCRC32("c", 1, part), 0x352441C2u);
}

TEST(ZBUtils, PathText) {
    // The flag decides whether the result ends in a backslash. One already there is not doubled,
    // and an empty path with the flag set becomes a lone backslash.
    struct {
        const char* path;
        bool delim;
        const char* want;
    } delimit[] = {
        {"", true, "\\"},
        {"", false, ""},
        {"C:\\", false, "C:"},
        {"C:\\dir", true, "C:\\dir\\"},
        {"C:\\dir\\", true, "C:\\dir\\"},
    };
    for (auto& c : delimit) EXPECT_EQ(DelimitPath(c.path, c.delim), c.want) << c.path;
    // The parts are joined by exactly one backslash, whether neither or both bring one. None is
    // put in after a drive colon, since "C:name" is relative to the drive's current folder, nor
    // when either part is empty.
    struct {
        const char* a;
        const char* b;
        const char* want;
    } concat[] = {
        {"C:", "name", "C:name"},       {"C:\\dir\\", "\\name", "C:\\dir\\name"},
        {"dir", "name", "dir\\name"},   {"", "name", "name"},
        {"dir\\", "name", "dir\\name"}, {"dir", "", "dir"},
    };
    for (auto& c : concat) EXPECT_EQ(PathConcat(c.a, c.b), c.want) << c.a << "+" << c.b;
    // Only the last dot after the last separator or colon starts the extension: "my.dir" keeps its
    // dot out of the search, and "a.b.c" loses just ".c".
    struct {
        const char* in;
        const char* want;
    } names[] = {
        {"C:\\my.dir\\readme", "readme"}, {"C:\\x\\a.b.c", "a.b"}, {"file.zip", "file"},
        {"D:name.txt", "name"},           {"dir\\", ""},
    };
    for (auto& c : names) EXPECT_EQ(ExtractNameOfFile(c.in), c.want) << c.in;
    EXPECT_EQ(SetSlash("a\\b/c", psdInternal), "a/b/c");
    EXPECT_EQ(SetSlash("a\\b/c", psdExternal), "a\\b\\c");
    EXPECT_EQ(LastPos("a.b.c", '.'), 4);
    // Positions count from 1 and the limit itself is excluded: the dots stand at 2 and 4, so a
    // search before 4 finds 2.
    EXPECT_EQ(LastPos("a.b.c", '.', 4), 2);
    EXPECT_EQ(HasWild("ab*?"), 3);
    EXPECT_TRUE(CanHash(""));
    EXPECT_FALSE(CanHash("a|b"));
    EXPECT_TRUE(IsFolder("dir/"));
    EXPECT_FALSE(IsFolder(""));
}

TEST(ZBUtils, NameAndTextChecks) {
    EXPECT_TRUE(NameIsBad("name?"));
    EXPECT_TRUE(NameIsBad(""));
    EXPECT_TRUE(NameIsBad(" lead"));
    EXPECT_TRUE(NameIsBad("a\\..\\b"));
    EXPECT_TRUE(NameIsBad("a \\b"));
    // One character more than the 260 of MAX_PATH.
    EXPECT_TRUE(NameIsBad(std::string(261, 'x')));
    EXPECT_FALSE(NameIsBad("dir\\file.txt"));
    EXPECT_TRUE(StrHasExt("abc\xE9"));
    // Control characters count as extended too, not only bytes above 127.
    EXPECT_TRUE(StrHasExt("a\x01"));
    EXPECT_FALSE(StrHasExt("plain ASCII name.txt"));
    EXPECT_FALSE(StrHasExt(""));
}

TEST(ZBUtils, VersionText) {
    // The number is read by decimal digits: 1, 9, 0, and the last four, 0092. The dotted form
    // keeps the zeros of that last group, the comma form drops them.
    EXPECT_EQ(VersStr(1900092, false), "1.9.0.0092");
    EXPECT_EQ(VersStr(1900092, true), "1,9,0,92");
}

TEST(ZBUtils, QueryZipFindsTheEndRecordByTheScanWhenACommentFollows) {
    AnsiString dir = ScratchDir("query");
    TZOptions o;
    // Ten comment bytes move the end record away from the last 22 bytes of the file, so looking
    // there alone cannot find it.
    o.comment = "0123456789";
    WriteFileBytes(dir + "c.zip", BuildZip(ThreeEntries(), o));
    int r = QueryZip(dir + "c.zip");
    EXPECT_EQ(r & 0x80, 0x80);
    EXPECT_EQ(r & 0x10, 0x10);
    EXPECT_EQ(r & 0x02, 0x02);
    EXPECT_EQ(r & 0x60,
              0x60);  // central header where the end record says, local header where it says
    WriteFileBytes(dir + "p.zip", BuildZip(ThreeEntries()));
    r = QueryZip(dir + "p.zip");
    EXPECT_EQ(r & 0x8E2, 0x8E2);
    // An empty name and a missing file give the same negative code, so a caller has to test the
    // sign before testing bits.
    EXPECT_EQ(QueryZip(""), -7);
    EXPECT_EQ(QueryZip(dir + "missing.zip"), -7);
}

// The whole bit set for archives whose every record the probe reads is known.
TEST(ZBUtils, QueryZipBitsOfKnownLayouts) {
    AnsiString dir = ScratchDir("querybits");
    const std::string plain = BuildZip(ThreeEntries());
    TZOptions commented;
    commented.comment = "0123456789";
    const std::string withComment = BuildZip(ThreeEntries(), commented);
    TZOptions sfx;
    // The stub is 100 bytes long and starts with "MZ", which turns the low bits of the answer from
    // 2 into 1.
    sfx.stub = "MZ" + std::string(98, '\0');
    TZOptions sfxUnadjusted = sfx;
    // The stored offsets now fall 100 bytes short of the records, so neither header is found where
    // it is expected and 0x60 drops out: 0x8E1 becomes 0x881.
    sfxUnadjusted.stubInOffsets = false;
    TZOptions zip64;
    zip64.zip64End = true;
    // Compare the rows bit by bit against the plain 0x8E2: a comment adds 0x10, a cut comment adds
    // 0x400. The 21-byte case is one byte less than the fixed part of an end record, so it answers
    // 0 like a file with no archive in it.
    struct {
        const char* what;
        std::string bytes;
        bool noCheck;
        int want;
    } cases[] = {
        {"plain", plain, false, 0x8E2},
        {"plain, no central check", plain, true, 0x892},
        {"comment: found by the scan", withComment, false, 0x8F2},
        // the comment runs past the end of the file
        {"cut comment", withComment.substr(0, withComment.size() - 5), false, 0xCE2},
        {"stub in front", BuildZip(ThreeEntries(), sfx), false, 0x8E1},
        {"stub in front, offsets without it", BuildZip(ThreeEntries(), sfxUnadjusted), false,
         0x881},
        // a Zip64 locator: its central directory is not followed
        {"zip64 end", BuildZip(ThreeEntries(), zip64), false, 0x992},
        {"no archive", std::string(100, 'x'), false, 0},
        {"shorter than an end record", plain.substr(0, 21), false, 0},
        {"empty", std::string(), false, 0},
    };
    for (const auto& c : cases) {
        WriteFileBytes(dir + "q.zip", c.bytes);
        // A leading "|" asks for the probe without the central check. Windows allows no such
        // character in a file name, so it cannot be mistaken for part of the path.
        EXPECT_EQ(QueryZip(AnsiString(c.noCheck ? "|" : "") + dir + "q.zip"), c.want) << c.what;
    }
}

TEST(ZBUtils, CheckSFXTypeOfAFileThatIsNoExecutable) {
    AnsiString dir = ScratchDir("sfx");
    WriteFileBytes(dir + "x.exe", BuildZip(ThreeEntries()));
    AnsiString name;
    // Starts non-zero so that the check below proves the call itself resets it.
    uint32_t stub = 99;
    EXPECT_EQ(CheckSFXFile(dir + "x.exe", name, stub), 0);
    EXPECT_EQ(stub, 0u);
    // This test writes no x.zip, yet the answer is 0 and not the -7 that QueryZip gives for a
    // missing file.
    EXPECT_EQ(CheckSFXFile(dir + "x.zip", name, stub), 0);
}

namespace {

// A minimal i386 PE image of one section whose data ends at 384: what ExeSize measures.
std::string TinyExe() {
    std::string b(64, '\0');
    b[0] = 'M', b[1] = 'Z';
    // The DOS header field at 60 holds the offset of the PE signature, which is appended right
    // behind these 64 bytes.
    Set32(b, 60, 64);
    Put32(b, 0x00004550);
    Put16(b, 0x014C);
    Put16(b, 1);
    // Room for the remaining 16 bytes of the 20-byte COFF header and for a 224-byte optional
    // header. The section header thus starts at 312 and ends at 352, the raw offset set below.
    b.resize(b.size() + 16 + 224);
    std::string sec(40, '\0');
    Set32(sec, 16, 32);   // raw size
    Set32(sec, 20, 352);  // raw offset
    b += sec;
    // 352 plus the raw size 32 gives 384; a change to either field has to change this size too,
    // and the 384 in the stub test.
    b.resize(384, '\0');
    return b;
}

// The newer stub kind with a name record (two texts) and the central-header tail of a
// detached archive.
std::string DetachedStub(const std::string& t1, const std::string& t2, uint32_t len1,
                         uint32_t len2) {
    std::string b = TinyExe();
    Put32(b, 0x01005A44);
    Put16(b, 8);
    Put16(b, 0);
    Put32(b, 0x010A5A44);
    Put32(b, 0);
    Put32(b, 0x01145A44);
    // The lengths are passed apart from the texts so that a case can claim more than the file
    // holds.
    Put32(b, len1);
    Put32(b, len2);
    b += t1 + t2;
    Put32(b, 0x02145A44);
    Put32(b, 0);
    Put32(b, 0);
    // The reported stub size ends just before this signature, after the 12 bytes of the tail
    // record.
    Put32(b, ZB_CENTRAL_SIG);
    return b;
}

}  // namespace

// The stored name of a detached archive names a file beside the program, nothing else; its
// lengths are capped before anything is read.
TEST(ZBUtils, CheckSFXTypeTakesOnlyAPlainDetachedName) {
    AnsiString dir = ScratchDir("sfxname");
    // An empty second text gives the extension "zip", and without any text the program's own name
    // is used. Everything that could lead out of the program's folder is refused with -7.
    struct TCase {
        const char* what;
        std::string t1, t2;
        uint32_t len1, len2;
        int want;
        const char* name;
    } cases[] = {
        {"plain name", "data", "", 4, 0, 2065, "data.zip"},
        {"name and extension", "data", "z01", 4, 3, 2065, "data.z01"},
        {"no name record texts", "", "", 0, 0, 2065, "prog.zip"},
        {"parent folders", "..\\..\\x", "", 7, 0, -7, nullptr},
        {"forward slashes", "../x", "", 4, 0, -7, nullptr},
        {"drive", "C:x", "", 3, 0, -7, nullptr},
        {"UNC", "\\\\srv\\s\\x", "", 9, 0, -7, nullptr},
        {"dot dot alone", "..", "", 2, 0, -7, nullptr},
        {"extension with a folder", "data", "z\\..\\q", 4, 6, -7, nullptr},
        {"control character", std::string("a\x01", 2), "", 2, 0, -7, nullptr},
        {"huge first length", "data", "", 0x7FFFFFFF, 0, -7, nullptr},
        {"huge second length", "data", "", 4, 0xFFFFFFFF, -7, nullptr},
    };
    for (const TCase& c : cases) {
        AnsiString exe = dir + "prog.exe";
        WriteFileBytes(exe, DetachedStub(c.t1, c.t2, c.len1, c.len2));
        AnsiString name;
        uint32_t stub = 0;
        EXPECT_EQ(CheckSFXFile(exe, name, stub), c.want) << c.what;
        // Name and stub size are compared only for accepted files; a refused one leaves them
        // unspecified here.
        if (c.name) {
            EXPECT_EQ(name, c.name) << c.what;
            // The image, two records of 8 bytes, the name record's 12, both texts and the 12-byte
            // tail: for "data" and "z01" that is 431.
            EXPECT_EQ(stub, 384u + 8 + 8 + 12 + c.t1.size() + c.t2.size() + 12) << c.what;
        }
    }
}

TEST(ZBUtils, DosDateTimeValidity) {
    // Date in the high word, time in the low: month 1, day 11, 13:33:02.
    EXPECT_TRUE(DosDateTimeValid(0x5A2B6C21));
    // Zero means month 0 and day 0, which do not exist.
    EXPECT_FALSE(DosDateTimeValid(0));
    // Month 1 and day 1 are valid, so only the hour 24 can fail it.
    EXPECT_FALSE(DosDateTimeValid((1u << 21) | (1u << 16) | (24u << 11)));
}

// Every form of a full path names its volume alike: "\\?\" and "\\.\" in front of a drive
// path, "\\?\UNC\" in front of a share.
TEST(ZBUtils, PathRootOfEveryPathForm) {
    // Letter is upper-cased and stays 0 for anything but a drive. A drive-relative "c:set.zip"
    // still gets the full root, a volume name keeps its "\\?\" prefix, and a digit before the
    // colon is no drive.
    struct {
        const char* path;
        TZBPathKind kind;
        char letter;
        const char* root;
    } cases[] = {
        {"C:\\dir\\set.zip", zpkDrive, 'C', "C:\\"},
        {"c:set.zip", zpkDrive, 'C', "C:\\"},
        {"\\\\?\\z:\\dir\\set.zip", zpkDrive, 'Z', "Z:\\"},
        {"\\\\.\\A:\\set.zip", zpkDrive, 'A', "A:\\"},
        {"\\\\server\\share\\dir\\set.zip", zpkShare, 0, "\\\\server\\share\\"},
        {"\\\\?\\UNC\\server\\share\\dir\\set.zip", zpkShare, 0, "\\\\server\\share\\"},
        {"\\\\?\\unc\\server\\share", zpkShare, 0, "\\\\server\\share\\"},
        {"\\\\?\\Volume{1234}\\dir\\set.zip", zpkVolume, 0, "\\\\?\\Volume{1234}\\"},
        {"dir\\set.zip", zpkNone, 0, ""},
        {"", zpkNone, 0, ""},
        {"1:\\set.zip", zpkNone, 0, ""},
    };
    for (auto& c : cases) {
        const TZBPathRoot r = PathRootOf(c.path);
        EXPECT_EQ(r.Kind, c.kind) << c.path;
        EXPECT_EQ(r.Letter, c.letter) << c.path;
        EXPECT_EQ(r.Root, c.root) << c.path;
    }
}

namespace {

// Drive A: is a floppy; everything else as the platform says.
const TZBDrivePlatform FloppyA = {
    ZBDrivePlatformDefaults().RootOf,
    [](const AnsiString& root) -> unsigned {
        // Only this answer is replaced. The initializers are positional, so their order has to
        // follow the fields of TZBDrivePlatform.
        return SameText(root, "A:\\") ? DRIVE_REMOVABLE : ZBDrivePlatformDefaults().DriveType(root);
    },
    ZBDrivePlatformDefaults().LogicalDrives,
    ZBDrivePlatformDefaults().VolumeInfo,
    ZBDrivePlatformDefaults().SetLabel,
    ZBDrivePlatformDefaults().DiskFree,
    ZBDrivePlatformDefaults().DiskFreeEx,
    ZBDrivePlatformDefaults().FormatDrive,
};

}  // namespace

// Whether a set is written beside the old one and swapped in, or part by part onto disks,
// depends on the volume only, not on how its name is written.
TEST(ZBUtils, EveryFormOfAFloppyPathIsTheFloppyAndEveryOtherIsWrittenBeside) {
    SetZBDrivePlatform(&FloppyA);
    struct {
        const char* path;
        bool beside;
    } cases[] = {
        {"A:\\set.zip", false},
        {"\\\\?\\A:\\set.zip", false},
        {"\\\\.\\a:\\set.zip", false},
        {"Z:\\set.zip", true},
        {"\\\\?\\Z:\\set.zip", true},
        {"\\\\server\\share\\set.zip", true},
        {"\\\\?\\UNC\\server\\share\\set.zip", true},
    };
    // An EXPECT lets the loop go on after a mismatch, so the reset below is still reached.
    for (auto& c : cases) EXPECT_EQ(TZBWAux::SetWrittenBeside(c.path), c.beside) << c.path;
    // Puts the default platform back; otherwise later tests would still see A: as a floppy.
    SetZBDrivePlatform(nullptr);
}
