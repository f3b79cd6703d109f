/*
 * Keeps track of the drive a work file lies on and steers the user through the disks of a
 * multi-volume archive. Drive queries go through a replaceable function table, so the logic above
 * it never calls the system directly. On the drive side, SetPath fixes root, letter and type,
 * after which HasMedia renews label and space; the prompting code relies on that order. On the
 * work file side, GetNewDisk loops over AskForDisk, CheckDisk and Open until a volume fits,
 * sharing FDiskNr, FTotalDisks, FNamingMode and FNewDiskWanted. The naming helpers turn the
 * zero-based FDiskNr into part names and volume labels.
 */
#include "ZipBroker/ZBDrv.h"

#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBWorkFile.h"
#include "ZipBroker/ZipBroker.h"

namespace {

AnsiString PlatformRootOf(const AnsiString& full, char& letter) {
    const TZBPathRoot at = PathRootOf(full);
    letter = at.Letter;
    return at.Root;
}

unsigned PlatformDriveType(const AnsiString& root) { return GetDriveTypeA(root.c_str()); }

uint32_t PlatformLogicalDrives() { return GetLogicalDrives(); }

// On failure label is left as it was and error is set; on success error is left alone. Callers
// therefore have to initialise both.
bool PlatformVolumeInfo(const AnsiString& root, AnsiString& label, uint32_t& error) {
    char buf[256] = {0};
    if (GetVolumeInformationA(root.c_str(), buf, 255, nullptr, nullptr, nullptr, nullptr, 0)) {
        label = buf;
        return true;
    }
    error = GetLastError();
    return false;
}

bool PlatformSetLabel(const AnsiString& root, const AnsiString& label) {
    return ::SetVolumeLabelA(root.c_str(), label.c_str()) != 0;
}

bool PlatformDiskFree(const AnsiString& root, uint32_t& spc, uint32_t& bps, uint32_t& freeC,
                      uint32_t& totalC) {
    DWORD a = 0, b = 0, c = 0, d = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &a, &b, &c, &d)) return false;
    spc = a;
    bps = b;
    freeC = c;
    totalC = d;
    return true;
}

bool PlatformDiskFreeEx(const AnsiString& root, uint64_t& available, uint64_t& total) {
    ULARGE_INTEGER a, t;
    if (!GetDiskFreeSpaceExA(root.c_str(), &a, &t, nullptr)) return false;
    available = a.QuadPart;
    total = t.QuadPart;
    return true;
}

// The shell's dialog may be missing (older shells, wine builds without it): -3 then.
int PlatformFormatDrive(HWND window, unsigned drive, unsigned formatId, unsigned options) {
    using TFormat = DWORD(WINAPI*)(HWND, UINT, UINT, UINT);
    TErrorModeOff off(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    HMODULE shell = LoadLibraryA("Shell32");
    if (!shell) return -3;
    int r = -3;
    // r stays -3 when the library loads but lacks the function, so both cases look alike to the
    // caller. The library is released on either path.
    if (auto fn = reinterpret_cast<TFormat>(
            reinterpret_cast<void*>(GetProcAddress(shell, "SHFormatDrive"))))
        r = static_cast<int>(fn(window, drive, formatId, options));
    FreeLibrary(shell);
    return r;
}

const TZBDrivePlatform DefaultPlatform = {
    PlatformRootOf,   PlatformDriveType, PlatformLogicalDrives, PlatformVolumeInfo,
    PlatformSetLabel, PlatformDiskFree,  PlatformDiskFreeEx,    PlatformFormatDrive,
};

// Shared by every TZBWorkDrive; never null, because SetZBDrivePlatform swaps null for the
// defaults.
const TZBDrivePlatform* CurrentPlatform = &DefaultPlatform;

// The name is expanded first because RootOf expects a full path; a relative name would have no
// root to find.
AnsiString DriveRootOf(const AnsiString& fileName, char& letter) {
    return CurrentPlatform->RootOf(ExpandFileName(fileName), letter);
}

}  // namespace

const TZBDrivePlatform& ZBDrivePlatform() { return *CurrentPlatform; }
// Keeps the pointer, not a copy, so the caller's table must stay alive until another one is set.
void SetZBDrivePlatform(const TZBDrivePlatform* p) { CurrentPlatform = p ? p : &DefaultPlatform; }
const TZBDrivePlatform& ZBDrivePlatformDefaults() { return DefaultPlatform; }

// Copies the cached figures without asking the drive again. A field added to the class has to be
// added here and in Clear.
void TZBWorkDrive::AssignFrom(const TZBWorkDrive& o) {
    FVolumeLabel = o.FVolumeLabel;
    FIsFloppy = o.FIsFloppy;
    FDriveLetter = o.FDriveLetter;
    FDriveRoot = o.FDriveRoot;
    FDriveType = o.FDriveType;
    FFreeClusters = o.FFreeClusters;
    FBytesPerSector = o.FBytesPerSector;
    FSectorsPerCluster = o.FSectorsPerCluster;
    FVolumeSize = o.FVolumeSize;
    FVolumeFree = o.FVolumeFree;
    FTotalClusters = o.FTotalClusters;
}

// The sector defaults give a ClusterSize of 512 * 4 = 2048 until RefreshSpace learns the real
// figures.
void TZBWorkDrive::Clear() {
    FVolumeLabel.clear();
    FDriveRoot.clear();
    FIsFloppy = false;
    FDriveLetter = 0;
    FDriveType = 0;
    FBytesPerSector = 512;
    FSectorsPerCluster = 4;
    FVolumeSize = FVolumeFree = 0;
    FFreeClusters = FTotalClusters = 0;
}

void TZBWorkDrive::SetPath(const AnsiString& fileName) {
    char letter = 0;
    AnsiString root = DriveRootOf(fileName, letter);
    // Another file on the same root keeps the label and space already read. An empty root is never
    // taken as a match, so it always resets the state.
    if (root == FDriveRoot && !root.empty()) return;
    Clear();
    // Without a letter, as for a network share, the type stays 0 and the drive does not count as a
    // floppy; HasMedia later skips its letter checks.
    if (letter) {
        FDriveLetter = letter;
        FDriveType = CurrentPlatform->DriveType(root);
        // A removable drive under another letter, say E:, is treated as fixed: no disk prompts and
        // no labelling.
        FIsFloppy = FDriveType == DRIVE_REMOVABLE && (FDriveLetter == 'A' || FDriveLetter == 'B');
    }
    FDriveRoot = root;
}

// Renews label and space and tells whether the drive can be used. A letter outside A to Z or a
// drive that is not mounted throws instead of returning false.
bool TZBWorkDrive::HasMedia(bool acceptGeneralFailure) {
    // Cleared first, so that a failed query cannot leave the figures of the disk that was in the
    // drive before.
    FVolumeSize = FVolumeFree = 0;
    FVolumeLabel.clear();
    if (FDriveLetter) {
        if (FDriveLetter < 'A' || FDriveLetter > 'Z')
            throw EZipBroker(ZBMsg::DS_NotaDrive, FDriveRoot);
        // Bit 0 of the mask stands for A:, so C: is tested with 1 << 2 = 4.
        if (!(CurrentPlatform->LogicalDrives() & (1u << (FDriveLetter - 'A'))))
            throw EZipBroker(ZBMsg::DS_DriveNoMount, FDriveRoot);
    }
    bool ok;
    uint32_t err = 0;
    {
        TErrorModeOff off;
        ok = CurrentPlatform->VolumeInfo(FDriveRoot, FVolumeLabel, err);
    }
    if (ok) RefreshSpace(zrsAll);
    // A root without a letter is reported as present even when the query failed; the error then
    // shows up when the file is opened.
    if (!FDriveLetter) return true;
    if (ok && FVolumeSize != -1) return true;
    // A general failure is how an unformatted disk is let through when the caller accepts one. A
    // volume that answered but would not tell its size ends here as false.
    return !ok && err == ERROR_GEN_FAILURE && acceptGeneralFailure;
}

// The bits in which choose among free space, volume size and sector size; the cluster figures are
// renewed whenever the first call succeeds.
void TZBWorkDrive::RefreshSpace(int which) {
    uint32_t spc = 0, bps = 0, freeC = 0, totalC = 0;
    bool first = CurrentPlatform->DiskFree(FDriveRoot, spc, bps, freeC, totalC);
    if (first) {
        FFreeClusters = freeC;
        FTotalClusters = totalC;
        FSectorsPerCluster = spc;
    }
    uint64_t avail = 0, total = 0;
    int64_t vFree, vSize;
    // The extended call is preferred, as its 64-bit byte counts need no cluster arithmetic.
    if (CurrentPlatform->DiskFreeEx(FDriveRoot, avail, total)) {
        vFree = static_cast<int64_t>(avail);
        vSize = static_cast<int64_t>(total);
    } else if (first) {
        vFree = static_cast<int64_t>(bps * spc * freeC);
        vSize = static_cast<int64_t>(bps * spc * totalC);
    } else {
        // HasMedia takes an unknown size on a lettered drive as no usable medium, and GetNewDisk
        // lets unknown free space pass as empty.
        vFree = vSize = ZBSpaceUnknown;
    }
    if (which & zrsFree) FVolumeFree = vFree;
    if (which & zrsSize) FVolumeSize = vSize;
    if ((which & zrsSectorSize) && first) FBytesPerSector = bps;
}

// Works on floppies alone. The second HasMedia reads the label back, so VolumeLabel shows what the
// disk holds now, whether or not the change succeeded.
bool TZBWorkDrive::SetVolumeLabel(const AnsiString& label) {
    if (!FIsFloppy || !HasMedia(false)) return false;
    bool ok = CurrentPlatform->SetLabel(FDriveRoot, label);
    HasMedia(false);
    return ok;
}

// ---- disks of a multi-volume archive (work file side) ----------------------------------------

void TZBWorkFile::AskForDisk(bool forWriting, bool acceptUnformatted) {
    // Returns once a usable disk is in the drive; a refusal by the user leaves through EZipAbort.
    if (FTotalDisks != 1) FIsMultiDisk = true;
    // A fixed drive has nothing to swap, so the request is dropped and the call serves just as a
    // point to notice cancelling.
    if (!FWorkDrive->IsFloppy()) {
        FNewDiskWanted = false;
        if (FWorker) FWorker->CheckCancel();
        return;
    }
    if (FWorker) FWorker->Tick();
    // FNewDiskWanted is tested first, so a set flag forces a prompt even while a readable disk is
    // in the drive.
    while (FNewDiskWanted || !FWorkDrive->HasMedia(acceptUnformatted)) {
        // Past this line FWorker is known to be set; the rest of the loop uses it unchecked.
        if (Unattended() || !FWorker) throw EZipBroker(ZBMsg::DS_NoUnattSpan, true);
        AnsiString msg;
        int context = ZBWarningBox + ZBDlgInsertVolume;
        // A negative number asks for the last disk, the one with the end record; RetryMultiPart
        // sets -1 for this.
        if (FDiskNr < 0) {
            msg = FWorker->ZipLoadStr(ZBMsg::DS_InsertDisk);
            context = ZBErrorBox + ZBDlgInsertLastDisk;
        } else if (!forWriting) {
            // FTotalDisks is 0 while the size of the set is unknown, so the message then leaves
            // the total out.
            msg = FTotalDisks == 0
                      ? FWorker->ZipFmtLoadStr(ZBMsg::DS_InsertAVolume, {FDiskNr + 1})
                      : FWorker->ZipFmtLoadStr(ZBMsg::DS_InsertVolume, {FDiskNr + 1, FTotalDisks});
        } else {
            // Spanned writing sizes the set here; the volume preparation supplies the limits.
            FTotalDisks = FDiskNr + 1;
            msg = FWorker->ZipFmtLoadStr(ZBMsg::DS_InsertAVolume, {FDiskNr + 1});
        }
        msg += FWorker->ZipFmtLoadStr(ZBMsg::DS_InDrive, {FWorkDrive->DriveRoot()});
        int answer;
        TCustomZipBroker* master = FWorker->Master();
        // An assigned handler replaces the dialog. It gets the one-based disk number, which is 0
        // when the last disk is wanted, and the drive letter alone.
        if (master && master->OnGetNextDisk.Assigned()) {
            bool cancel = false;
            master->OnGetNextDisk(master, FDiskNr + 1, FTotalDisks,
                                  FWorkDrive->DriveRoot().substr(0, 1), cancel);
            answer = cancel ? mrCancel : mrOk;
        } else {
            answer = FWorker->ZipDialog("", msg, context, {mbOK, mbCancel});
        }
        if (answer == 0) throw EZipBroker(ZBMsg::DS_NoMem, true);
        if (answer != mrOk) {
            FWorker->SetCancel(ZBMsg::GE_Abort);
            FStatusWord |= zswDiskCancelled;
            throw EZipAbort();
        }
        // With the flag down the loop condition looks at the drive itself, so OK without a disk
        // inside brings the prompt again.
        FNewDiskWanted = false;
        FWorker->Tick();
    }
}

void TZBWorkFile::GetNewDisk(int n, bool acceptEmpty) {
    if (FBytes) throw EZipBroker(ZBMsg::DS_NoInFile, true);  // a memory image is one volume
    Close();
    // n counts from 0, so anything but disk 0 proves that there are several.
    if (FTotalDisks != 1 || n != 0) FIsMultiDisk = true;
    FDiskNr = n;
    bool tryFormat = SpanOptions().Contains(spTryFormat);
    while (true) {
        // Raised again on each round, so a floppy that proved wrong leads to a new prompt instead
        // of being tested again.
        FNewDiskWanted = true;
        Close();
        AskForDisk(false, tryFormat);
        // An empty volume, or one that will not tell its free space, is accepted here with no file
        // open; the caller must not expect an open one.
        if (acceptEmpty && FWorkDrive->HasMedia(tryFormat) &&
            (FWorkDrive->VolumeFree() == ZBSpaceUnknown ||
             FWorkDrive->VolumeFree() == FWorkDrive->VolumeSize()))
            return;
        if (!CheckDisk()) continue;
        if (FWorker && Verbosity() >= zvVerbose)
            FWorker->TraceLine(FWorker->ZipFmtLoadStr(ZBMsg::TM_GetNewDisk, {FFileName}));
        if (Open(fmOpenRead | fmShareDenyWrite)) return;
        // A part held open by another program is that, on any drive: another disk would
        // not help.
        const int why = OpenFailure();
        if (why == -ZBMsg::WZ_InUse) throw EZipBroker(ZBMsg::WZ_InUse, FFileName);
        // On a fixed drive a further round would meet the same file, so the failure is final; on a
        // floppy it is shown and another disk requested.
        if (!FWorkDrive->IsFloppy()) throw EZipBroker(-why, true);
        if (FWorker) FWorker->ShowError(-why, true);
    }
}

// Decides whether the current volume holds part FDiskNr and leaves FFileName on that part. While
// the naming mode is unknown, the first match settles it for the parts that follow.
bool TZBWorkFile::CheckDisk() {
    bool floppy = FWorkDrive->IsFloppy();
    if ((FNamingMode == zpnUnknown || FNamingMode == zpnVolume) && floppy) {
        Trace("Checking disk " + FWorkDrive->VolumeLabel() + " need " + VolumeLabelFor(FDiskNr),
              zvVerbose);
        // The label alone is not enough: the file must be there under its plain name, since
        // labelled volumes carry no part number in it.
        if ((SameText(FWorkDrive->VolumeLabel(), VolumeLabelFor(FDiskNr)) ||
             SameText(FWorkDrive->VolumeLabel(), VolumeLabelSpaced(FDiskNr))) &&
            FileExists(FFileName)) {
            FNamingMode = zpnVolume;
            Trace("found volume " + FWorkDrive->VolumeLabel(), zvVerbose);
            return true;
        }
    }
    AnsiString saved = FFileName;
    switch (FNamingMode) {
    case zpnUnknown:
        // The .z01 style is tried before the numbered one. Both start from the saved name, so the
        // second try does not build on the first.
        SetFileName(PartName(saved, true, true));
        if (FileExists(FFileName)) {
            FNamingMode = zpnCompat;
            return true;
        }
        SetFileName(PartName(saved, true, false));
        if (FileExists(FFileName)) {
            FNamingMode = zpnNumbered;
            return true;
        }
        if (floppy) {
            SetFileName(saved);
            return false;
        }
        // On a fixed drive the numbered name is kept and true returned although the file is
        // missing, so that Open reports the reason.
        return true;
    // The label test above has already failed, so this is another disk of the labelled set.
    case zpnVolume: return false;
    default:
        SetFileName(PartName(saved, true, FNamingMode == zpnCompat));
        if (!floppy || FileExists(FFileName)) return true;
        SetFileName(saved);
        return false;
    }
}

AnsiString TZBWorkFile::PartName(const AnsiString& name, bool replaceDigits, bool compat) {
    // Needs the true FTotalDisks to spot the last part: with 3 disks, FDiskNr 0, 1 and 2 give
    // .z01, .z02 and .ZIP.
    if (!compat) return NumberedName(name, FDiskNr + 1, replaceDigits);
    AnsiString ext;
    if (FDiskNr == FTotalDisks - 1)
        ext = ".ZIP";
    else if (FDiskNr < 9)
        ext = ".z0" + IntToStr(FDiskNr + 1);
    else
        ext = ".z" + IntToStr(FDiskNr + 1);
    return ChangeFileExt(name, ext);
}

AnsiString TZBWorkFile::NumberedName(const AnsiString& name, int number, bool replaceDigits) {
    if (FDiskNr > 999) throw EZipBroker(ZBMsg::DS_TooManyParts, true);
    return NumberedPart(name, number, replaceDigits);
}

AnsiString TZBWorkFile::NumberedPart(const AnsiString& name, int number, bool replaceDigits) {
    // Adding 1000 and dropping the first digit pads with zeros: 7 becomes 1007, then "007".
    AnsiString digits = IntToStr(1000 + number).substr(1, 3);
    AnsiString ext = ExtractFileExt(name);
    AnsiString base = name.substr(0, name.size() - ext.size());
    // Drops the last three characters, whatever they are: "set001.zip" with number 2 becomes
    // "set002.zip". A base shorter than three is kept whole.
    if (replaceDigits && base.size() >= 3) base.resize(base.size() - 3);
    return base + digits + ext;
}

// n counts from 0 and labels from 1: n = 0 gives 1001, hence "PKBACK#001".
AnsiString TZBWorkFile::VolumeLabelFor(int n) {
    return "PKBACK#" + IntToStr(1001 + n).substr(1, 3);
}

// The same label with a blank before the number; CheckDisk accepts either form.
AnsiString TZBWorkFile::VolumeLabelSpaced(int n) {
    return "PKBACK# " + IntToStr(1001 + n).substr(1, 3);
}

int TZBWorkFile::ConfirmBackupSetDisk(const AnsiString& /*name*/) {
    if (!FWorker) return mrCancel;
    AnsiString msg = FWorker->ZipLoadStr(ZBMsg::DS_AnotherDisk);
    // Noted before the question is put, so the status stands whatever the answer.
    FDiskStatus.Include(zdsSameFileName);
    return FWorker->ZipDialog(FWorker->ZipLoadStr(ZBMsg::FM_Confirm), msg,
                              ZBWarningBox + ZBDlgVolumeInUse, {mbOK, mbCancel});
}

// Once a naming mode is settled it overrides the caller's options, so later parts are named like
// the ones already found. Numbered naming thus ends with spCompatName cleared.
TZBSpanOpts TZBWorkFile::EffectiveSpanOptions(TZBSpanOpts options) const {
    if (FNamingMode == zpnUnknown) return options;
    options.Exclude(spCompatName);
    if (FNamingMode == zpnVolume) options.Exclude(spNoVolumeName);
    if (FNamingMode == zpnCompat) options.Include(spCompatName);
    return options;
}

// Looks for the spanning marker PK 07 08 directly followed by a local header signature, PK 03 04.
// A file that is too small or cannot be opened or read counts as no first part.
bool TZBWorkFile::IsFirstPartOfSpan(const AnsiString& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    uint8_t b[8];
    DWORD got = 0;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart > 34 && ReadFile(h, b, 8, &got, nullptr) &&
              got == 8;
    CloseHandle(h);
    return ok && b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x07 && b[3] == 0x08 && b[4] == 0x50 &&
           b[5] == 0x4B && b[6] == 0x03 && b[7] == 0x04;
}
