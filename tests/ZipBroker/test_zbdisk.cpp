// Getting a removable disk ready before a part of a spanned set is written to it: the format
// dialog (spTryFormat), the wipe (spWipeFiles) and its question (ConfirmErase). No removable
// drive exists here, so a folder stands in for floppy drive A: through the drive calls'
// replaceable table, and the stand-in answers the format dialog as the test says.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBDrv.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int EraseContext = 0x10271F;
constexpr int InsertContext = 0x102719;

// The stand-in drive: one folder that the drive calls report as removable drive A:.
struct TFakeFloppy {
    AnsiString Root;  // the folder, ending in a backslash
    AnsiString Label = "OLDLABEL";
    int FormatAnswer = -3;
    struct Call {
        unsigned Drive, Id, Options;
    };
    std::vector<Call> FormatCalls;
    bool FormatWipes = true;  // a format that succeeds empties the folder

    bool Owns(const AnsiString& path) const {
        return path.size() >= Root.size() && SameText(path.substr(0, Root.size()), Root);
    }
};

TFakeFloppy* Fake = nullptr;

void WipeFolder(const AnsiString& folder) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const AnsiString n = fd.cFileName;
        if (n == "." || n == "..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            WipeFolder(folder + n + "\\");
            RemoveDirectoryA((folder + n).c_str());
        } else {
            SetFileAttributesA((folder + n).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA((folder + n).c_str());
        }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

const TZBDrivePlatform FakePlatform = {
    [](const AnsiString& full, char& letter) -> AnsiString {
        if (Fake->Owns(full)) {
            letter = 'A';
            return Fake->Root;
        }
        return ZBDrivePlatformDefaults().RootOf(full, letter);
    },
    [](const AnsiString& root) -> unsigned {
        return SameText(root, Fake->Root) ? DRIVE_REMOVABLE
                                          : ZBDrivePlatformDefaults().DriveType(root);
    },
    []() -> uint32_t { return ZBDrivePlatformDefaults().LogicalDrives() | 1u; },
    [](const AnsiString& root, AnsiString& label, uint32_t& error) -> bool {
        if (!SameText(root, Fake->Root))
            return ZBDrivePlatformDefaults().VolumeInfo(root, label, error);
        label = Fake->Label;
        return true;
    },
    [](const AnsiString& root, const AnsiString& label) -> bool {
        if (!SameText(root, Fake->Root)) return false;  // never a real drive's label
        Fake->Label = label;
        return true;
    },
    [](const AnsiString& root, uint32_t& spc, uint32_t& bps, uint32_t& freeC,
       uint32_t& totalC) -> bool {
        if (!SameText(root, Fake->Root))
            return ZBDrivePlatformDefaults().DiskFree(root, spc, bps, freeC, totalC);
        spc = 1;
        bps = 512;
        freeC = totalC = 2880;
        return true;
    },
    [](const AnsiString& root, uint64_t& available, uint64_t& total) -> bool {
        if (!SameText(root, Fake->Root))
            return ZBDrivePlatformDefaults().DiskFreeEx(root, available, total);
        available = total = 1474560;
        return true;
    },
    [](HWND, unsigned drive, unsigned id, unsigned options) -> int {
        Fake->FormatCalls.push_back({drive, id, options});
        if (Fake->FormatAnswer >= 0 && Fake->FormatWipes) WipeFolder(Fake->Root);
        return Fake->FormatAnswer;
    },
};

// Installs the stand-in for one test and takes it away again, whatever happens.
struct TFloppyHolder {
    TFakeFloppy F;
    explicit TFloppyHolder(const AnsiString& root) {
        F.Root = ExpandFileName(root);
        ForceDirectories(F.Root);
        Fake = &F;
        SetZBDrivePlatform(&FakePlatform);
    }
    ~TFloppyHolder() {
        SetZBDrivePlatform(nullptr);
        Fake = nullptr;
    }
};

// The dialogs of one operation, answered by their context.
struct TDialogs {
    std::vector<std::pair<int, std::string>> Seen;  // context, text
    int EraseAnswer = mrYes;
    void Attach(TZipBroker* z) {
        z->OnZipDialog = TZBDialogEvent(
            [this](TObject*, const AnsiString&, AnsiString& msg, int& r, TMsgDlgButtons) {
                Seen.emplace_back(r, msg);
                if (r == InsertContext)
                    r = mrOk;
                else if (r == EraseContext)
                    r = EraseAnswer;
                else
                    r = mrCancel;  // nothing else is expected: stop rather than hang
            });
    }
    int Count(int context) const {
        int n = 0;
        for (auto& s : Seen) n += s.first == context;
        return n;
    }
};

struct TDiskScene {
    AnsiString Dir, Floppy, Source, Outside, SourceBytes;
    explicit TDiskScene(const AnsiString& name) {
        Dir = ScratchDir(name);
        Floppy = Dir + "floppy\\";
        ForceDirectories(Floppy + "sub\\deeper\\");
        WriteFileBytes(Floppy + "old.txt", "old data");
        WriteFileBytes(Floppy + "sub\\deeper\\kept.bin", std::string(3000, 'k'));
        WriteFileBytes(Floppy + "locked.txt", "read-only");
        SetFileAttributesA((Floppy + "locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        // Beside the disk's folder, with a name that starts like it: never the disk's.
        Outside = Dir + "floppy-not\\";
        ForceDirectories(Outside);
        WriteFileBytes(Outside + "neighbour.txt", "neighbour");
        WriteFileBytes(Dir + "beside.txt", "beside");
        Source = Dir + "source.zip";
        WriteFileBytes(Source, BuildZip(ThreeEntries()));
        SourceBytes = ReadFileBytes(Source);
    }
    bool OldFilesIntact() const {
        return ReadFileBytes(Floppy + "old.txt") == "old data" &&
               ReadFileBytes(Floppy + "sub\\deeper\\kept.bin") == std::string(3000, 'k') &&
               ReadFileBytes(Floppy + "locked.txt") == "read-only";
    }
    bool NeighboursIntact() const {
        return ReadFileBytes(Outside + "neighbour.txt") == "neighbour" &&
               ReadFileBytes(Dir + "beside.txt") == "beside" &&
               ReadFileBytes(Source) == SourceBytes;
    }
    // The names in the disk's folder, sorted, folders with a trailing backslash.
    std::vector<std::string> OnDisk() const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((Floppy + "*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            const std::string n = fd.cFileName;
            if (n == "." || n == "..") continue;
            names.push_back(n + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : ""));
        } while (FindNextFileA(h, &fd));
        FindClose(h);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Writes the scene's source as a set onto the stand-in disk.
int WriteToDisk(const TDiskScene& s, TDialogs& dialogs, TZBSpanOpts opts, bool confirmErase) {
    TBrokerHolder z;
    z->Unattended = false;
    z->ConfirmErase = confirmErase;
    z->SetSpanOptions(opts);
    dialogs.Attach(z.Z);
    return z->WriteSpan(s.Source, s.Floppy + "out.zip");
}

// The number of entries a listing of the archive shows; minus the error when it would not open.
int EntriesOf(const AnsiString& name) {
    TBrokerHolder z;
    z->SetZipFileName(name);
    return z->ErrCode() == 0 ? z->Count() : -z->ErrCode();
}

}  // namespace

TEST(ZBDisk, WipeTakesEverythingOnTheDiskAndNothingBesideIt) {
    struct Case {
        bool confirm;  // ConfirmErase
        int questions;
    } cases[] = {{true, 1}, {false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confirm ? "asked first" : "not asked");
        TDiskScene s(c.confirm ? "wipe_asked" : "wipe_unasked");
        TDialogs d;
        int err;
        AnsiString label;
        {
            TFloppyHolder fake(s.Floppy);
            err = WriteToDisk(s, d, TZBSpanOpts{spWipeFiles, spNoVolumeName}, c.confirm);
            label = fake.F.Label;
            EXPECT_TRUE(fake.F.FormatCalls.empty());
        }
        EXPECT_EQ(err, 0);
        EXPECT_EQ(d.Count(EraseContext), c.questions);
        if (c.questions) {
            EXPECT_EQ(d.Seen.back().first, EraseContext);
            EXPECT_EQ(d.Seen.back().second, "Erase " + ExpandFileName(s.Floppy));
        }
        EXPECT_EQ(s.OnDisk(), std::vector<std::string>{"out.zip"});
        EXPECT_TRUE(s.NeighboursIntact());
        EXPECT_EQ(label, "OLDLABEL");  // numbered parts: the label is left alone
        EXPECT_EQ(EntriesOf(s.Floppy + "out.zip"), EntriesOf(s.Source));
    }
}

TEST(ZBDisk, NoWipeWhenRefusedOrNotAsked) {
    struct Case {
        const char* name;
        TZBSpanOpts opts;
        int eraseAnswer;
        int questions;
    } cases[] = {
        {"refused", TZBSpanOpts{spWipeFiles, spNoVolumeName}, mrNo, 1},
        {"not wanted", TZBSpanOpts{spNoVolumeName}, mrYes, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDiskScene s(AnsiString("keep_") + (c.questions ? "refused" : "unwanted"));
        TDialogs d;
        d.EraseAnswer = c.eraseAnswer;
        int err;
        {
            TFloppyHolder fake(s.Floppy);
            err = WriteToDisk(s, d, c.opts, true);
        }
        // A disk that may not be wiped still takes the part beside what it holds.
        EXPECT_EQ(err, 0);
        EXPECT_EQ(d.Count(EraseContext), c.questions);
        EXPECT_TRUE(s.OldFilesIntact());
        EXPECT_TRUE(s.NeighboursIntact());
        EXPECT_EQ(s.OnDisk(),
                  (std::vector<std::string>{"locked.txt", "old.txt", "out.zip", "sub\\"}));
        EXPECT_EQ(EntriesOf(s.Floppy + "out.zip"), EntriesOf(s.Source));
    }
}

TEST(ZBDisk, TryFormatAsksTheShellAndActsOnItsAnswer) {
    struct Case {
        int answer;  // the format dialog's result
        int err;     // the write's
        bool wiped;  // the old files are gone
        int erases;  // erase questions asked after the dialog
    } cases[] = {
        {0, 0, true, 0},        // formatted
        {-2, 10128, false, 0},  // cancelled in the dialog
        {-1, 11007, false, 0},  // the format failed
        {-3, 0, true, 1},       // cannot format: wiped instead, after the question
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        TDiskScene s("format" + IntToStr(-c.answer));
        TDialogs d;
        int err;
        std::vector<TFakeFloppy::Call> calls;
        AnsiString label;
        {
            TFloppyHolder fake(s.Floppy);
            fake.F.FormatAnswer = c.answer;
            err = WriteToDisk(s, d, TZBSpanOpts{spWipeFiles, spTryFormat}, true);
            calls = fake.F.FormatCalls;
            label = fake.F.Label;
        }
        EXPECT_EQ(err, c.err);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].Drive, 0u);  // A:
        EXPECT_EQ(calls[0].Id, 0xFFFFu);
        EXPECT_EQ(calls[0].Options, 1u);
        EXPECT_EQ(d.Count(EraseContext), c.erases);
        EXPECT_TRUE(s.NeighboursIntact());
        if (c.wiped) {
            // One part per disk: the set's own name, the disk labelled for it.
            EXPECT_EQ(s.OnDisk(), std::vector<std::string>{"out.zip"});
            EXPECT_EQ(label, "PKBACK#001");
            EXPECT_EQ(EntriesOf(s.Floppy + "out.zip"), EntriesOf(s.Source));
        } else {
            EXPECT_TRUE(s.OldFilesIntact());
            EXPECT_EQ(s.OnDisk(), (std::vector<std::string>{"locked.txt", "old.txt", "sub\\"}));
            EXPECT_EQ(label, "OLDLABEL");
        }
    }
}

TEST(ZBDisk, FixedDrivesAreNeverFormattedOrWiped) {
    TDiskScene s("fixed");
    TDialogs d;
    TBrokerHolder z;
    z->Unattended = false;
    z->ConfirmErase = false;
    z->SetSpanOptions(TZBSpanOpts{spWipeFiles, spTryFormat});
    d.Attach(z.Z);
    EXPECT_EQ(z->WriteSpan(s.Source, s.Floppy + "out.zip"), 0);
    EXPECT_TRUE(d.Seen.empty());
    EXPECT_TRUE(s.OldFilesIntact());
    EXPECT_TRUE(s.NeighboursIntact());
}

TEST(ZBDisk, FormatDriveOnlyForARemovableDriveLetter) {
    TDiskScene s("formatdrive");
    TWorkerHolder w;
    TZipHolder zf(w.W);
    TFloppyHolder fake(s.Floppy);
    fake.F.FormatAnswer = 0;
    fake.F.FormatWipes = false;
    EXPECT_EQ(zf->FormatDrive(nullptr, s.Dir), -3);  // a fixed drive
    EXPECT_EQ(zf->FormatDrive(nullptr, "\\\\server\\share\\"), -3);
    EXPECT_TRUE(fake.F.FormatCalls.empty());
    EXPECT_EQ(zf->FormatDrive(nullptr, ExpandFileName(s.Floppy)), 0);
    EXPECT_EQ(fake.F.FormatCalls.size(), 1u);
}

TEST(ZBDisk, WipeDoesNotFollowALinkOffTheDisk) {
    TDiskScene s("wipe_link");
    const AnsiString link = s.Floppy + "link";
    if (!CreateSymbolicLinkA(link.c_str(), s.Outside.substr(0, s.Outside.size() - 1).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no directory links here";
    TDialogs d;
    int err;
    {
        TFloppyHolder fake(s.Floppy);
        err = WriteToDisk(s, d, TZBSpanOpts{spWipeFiles, spNoVolumeName}, false);
    }
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(s.NeighboursIntact());
    EXPECT_EQ(s.OnDisk(), std::vector<std::string>{"out.zip"});
}
