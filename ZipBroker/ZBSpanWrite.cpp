// Writing a spanned archive: the next volume of a multi-volume output, the question before a
// part is overwritten, the last part's final name, and WriteSpan.
#include "ZipBroker/ZBCore.h"
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBWorkFile.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Forms.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// Writes an archive out as a set of volumes and puts the finished set in the place of the files it
// replaces. WriteSpan checks the source and the names, then WriteSetBeside has WriteSpanned copy
// the entries, under temporary names where the drive allows, and swaps the results in. On the
// volume side, NewVolumeForWrite opens one part and works out its room, asking through
// CheckVolumeState before a file is overwritten, and FinishLastPart gives the last part its final
// name. The naming mode and disk number held by the output file tie the two sides together: the
// final names are derived from them once writing has ended. TSetEdit lends the worker the layout
// of the set being edited, by which WriteSetBeside later removes parts left over.
TCustomZipBroker* MasterOf(TZBCore* w) { return w ? w->Master() : nullptr; }

// The disk action a handler chose, as the answer of the question it replaced.
int AnswerOf(TZBDiskAction a, TZBCore* w) {
    // "Yes to all" is stored in the worker, so CheckVolumeState and FinishLastPart stop asking for
    // later parts; the present answer is still a plain mrOk. An action not listed here also counts
    // as consent.
    switch (a) {
    case zdaReject: return mrNo;
    case zdaCancel: return mrCancel;
    case zdaYesToAll:
        if (TZBWAux* x = dynamic_cast<TZBWAux*>(w)) x->SetAnswerAll(1);
        return mrOk;
    default: return mrOk;
    }
}

}  // namespace

// Returns mrOk or mrYes to go on, mrNo, mrCancel, or 0 when the dialog itself gave 0. An assigned
// OnStatusDisk handler takes the place of the dialog, and with a stored "yes to all", or nobody to
// ask, the answer is mrOk.
int TZBWorkFile::CheckVolumeState(const AnsiString& name, int previousDisk) {
    AnsiString text;
    if (FileExists(name)) {
        // Packed as a DOS date in the high word and a DOS time in the low word, in local time, to
        // be comparable with FFileDate. It stays 0 when the file cannot be opened or its time
        // cannot be converted.
        uint32_t date = 0;
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            FILETIME ft, local;
            WORD d = 0, t = 0;
            if (GetFileTime(h, nullptr, nullptr, &ft) && FileTimeToLocalFileTime(&ft, &local) &&
                FileTimeToDosDateTime(&local, &d, &t))
                date = (static_cast<uint32_t>(d) << 16) | t;
            CloseHandle(h);
        }
        if (FWorker && date == FFileDate && previousDisk - 1 < FDiskNr) {
            text = FWorker->ZipFmtLoadStr(ZBMsg::DS_AskPrevFile, {previousDisk});
            FDiskStatus.Include(zdsPreviousDisk);
        } else if (FWorker) {
            text = FWorker->ZipFmtLoadStr(ZBMsg::DS_AskDeleteFile, {name});
            FDiskStatus.Include(zdsSameFileName);
        }
    } else if (FWorkDrive->IsFloppy()) {
        // A floppy whose free space equals its whole size counts as empty; any difference means
        // that something is on it.
        FDiskStatus.Include(FWorkDrive->VolumeSize() == FWorkDrive->VolumeFree() ? zdsEmpty
                                                                                 : zdsHasFiles);
    }
    const TZBWAux* aux = dynamic_cast<const TZBWAux*>(FWorker);
    const bool yesToAll = aux && aux->AnswerAll() != 0;
    TCustomZipBroker* master = MasterOf(FWorker);
    // The handler is called even when no file is in the way, with the status telling it what was
    // found. The action starts as zdaOk, so a handler that leaves it alone agrees.
    if (master && master->OnStatusDisk.Assigned() && !yesToAll) {
        TZBDiskAction action = zdaOk;
        master->OnStatusDisk(master, previousDisk, name, FDiskStatus, action);
        return AnswerOf(action, FWorker);
    }
    if ((FDiskStatus.Contains(zdsPreviousDisk) || FDiskStatus.Contains(zdsSameFileName)) &&
        !yesToAll && FWorker && !Unattended()) {
        const int r = FWorker->ZipDialog(FWorker->ZipLoadStr(ZBMsg::FM_Confirm), text,
                                         ZBWarningBox + ZBDlgVolumeInUse,
                                         {mbYes, mbNo, mbCancel, mbYesToAll});
        // Turned into mrOk here, so the caller has to tell apart only No, Cancel and 0 from
        // consent.
        if (r == mrYesToAll) {
            if (TZBWAux* x = dynamic_cast<TZBWAux*>(FWorker)) x->SetAnswerAll(1);
            return mrOk;
        }
        return r;
    }
    return mrOk;
}

// Returns 0 with the part open and FVolumeRoom set, or 1 when a new attempt is needed; in that
// case FVolumeWritten is cleared and FNewDiskWanted is set. Stopping and failing leave by
// exception, so there is no negative result.
int TZBWorkFile::NewVolumeForWrite() {
    const TZBSpanOpts so = SpanOptions();
    // Chosen once: after the first volume the mode is no longer unknown, so all parts follow one
    // scheme. Without spCompatName, a floppy set goes by volume labels unless spNoVolumeName is
    // given, and any other drive gets numbered parts.
    if (FNamingMode == zpnUnknown) {
        if (so.Contains(spCompatName))
            FNamingMode = zpnCompat;
        else if (!FWorkDrive->IsFloppy() || so.Contains(spNoVolumeName))
            FNamingMode = zpnNumbered;
        else
            FNamingMode = zpnVolume;
    }
    const AnsiString name =
        FNamingMode == zpnVolume ? FFileName : PartName(FFileName, false, FNamingMode == zpnCompat);
    AskForDisk(true, so.Contains(spWipeFiles));
    TCustomZipBroker* owner = MasterOf(FWorker);
    // With an OnGetNextDisk handler the disk is wiped only if FDiskAction is 1. A result of -3
    // from PrepareDisk, meaning nothing was formatted or erased, passes both tests below, and the
    // disk is used as it is.
    if (FWorkDrive->IsFloppy() && so.Contains(spWipeFiles) &&
        (FDiskAction == 1 || !(owner && owner->OnGetNextDisk.Assigned()))) {
        const int prepared = PrepareDisk(VolumeLabelFor(FDiskNr));
        if (prepared == -2) throw EZipAbort();
        if (prepared == -1) throw EZipBroker(ZBMsg::DS_Canceled, true);
    }
    const int previous = FDiskNr + 1;
    FDiskStatus = TZBZipDiskStatus();
    // While a set is written under temporary names, the check for an existing file and the
    // question must concern the name the part will take in the end. WriteSetBeside supplies it
    // through SetShownName.
    const AnsiString shown = FShownName.empty() || FNamingMode == zpnVolume
                                 ? name
                                 : PartName(FShownName, false, FNamingMode == zpnCompat);
    const int answer = CheckVolumeState(shown, previous);
    if (answer == 0 || answer == mrCancel) throw EZipAbort();
    if (answer == mrNo) {
        // "No" on a floppy means that another disk can be inserted, so the volume is tried again.
        // On any other drive the same file would be found again, so writing stops.
        if (!FWorkDrive->IsFloppy()) throw EZipAbort();
        FVolumeWritten = 0;
        FNewDiskWanted = true;
        return 1;
    }
    const AnsiString keep = FFileName;
    const bool made = Create(name);
    FFileName = keep;  // the set keeps its name; the part's is the real name
    if (!made) {
        if (!FWorker || Unattended()) throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        AnsiString text = FWorker->ZipLoadStr(ZBMsg::DS_NoOutFile);
        const int r =
            FWorker->ZipDialog("", text, ZBErrorBox + ZBDlgNoOutFile, {mbRetry, mbCancel});
        if (r == 0) throw EZipBroker(ZBMsg::DS_NoMem, true);
        if (r != mrRetry) throw EZipAbort();
        FVolumeWritten = 0;
        FNewDiskWanted = true;
        return 1;
    }
    FWorkDrive->RefreshSpace(zrsAll);
    TZBCore* w = FWorker;
    uint32_t keepAll = 0, keepFirst = 0, minFree = 0;
    int64_t maxSize = 0;
    if (w) w->VolumeLimits(keepAll, keepFirst, maxSize, minFree);
    // Rounds the reserves up to whole sectors on the first volume and hands them back to the
    // worker for the volumes that follow. With 512-byte sectors a keepFirst of 1000 becomes (1000
    // / 512 + 1) * 512 = 1024, while 1024 stays as it is.
    if (FDiskNr == 0 && (keepFirst || keepAll)) {
        const uint32_t bps = FWorkDrive->BytesPerSector() ? FWorkDrive->BytesPerSector() : 512;
        if (keepFirst % bps) keepFirst = (keepFirst / bps + 1) * bps;
        if (keepAll % bps) keepAll = (keepAll / bps + 1) * bps;
        if (w) w->SetVolumeReserves(keepAll, keepFirst);
    }
    // The room is what the volume has free, less the reserves: a volume that already holds
    // data takes only what is left on it.
    int64_t free = FWorkDrive->VolumeFree();
    if (free < 0) free = FWorkDrive->VolumeSize();
    FVolumeRoom = free - keepAll;
    // The size limit is applied before keepFirst is taken off, so the first part stays short of
    // the limit by that reserve. With ample free space, a limit of 1,000,000 and a keepFirst of
    // 4096, the first part gets 995,904 bytes and later ones 1,000,000.
    if (maxSize != 0 && maxSize < FVolumeRoom) FVolumeRoom = maxSize;
    if (FDiskNr == 0) FVolumeRoom -= keepFirst;
    // The part already exists at this point, so it is closed and deleted before anyone is asked; a
    // retry then starts without a leftover file. With neither a handler nor a dialog to ask, this
    // is an error at once.
    if (FVolumeRoom < static_cast<int64_t>(minFree)) {
        const AnsiString made_ = FRealFileName;
        Close();
        DeleteFileA(made_.c_str());
        int r = mrCancel;
        TCustomZipBroker* master = MasterOf(FWorker);
        if (master && master->OnStatusDisk.Assigned()) {
            TZBDiskAction action = zdaOk;
            TZBZipDiskStatus status;
            status.Include(zdsNotEnoughSpace);
            master->OnStatusDisk(master, previous, name, status, action);
            // Below Cancel: try again; Cancel: stop; anything else keeps the answer given
            // before, which was no Retry.
            r = action < zdaCancel ? mrRetry : action == zdaCancel ? mrCancel : answer;
        } else if (FWorker && !Unattended()) {
            AnsiString text = FWorker->ZipLoadStr(ZBMsg::DS_NoDiskSpace);
            r = FWorker->ZipDialog("", text, ZBErrorBox + ZBDlgNoRoom, {mbRetry, mbCancel});
        } else {
            throw EZipBroker(ZBMsg::DS_NoDiskSpace, true);
        }
        if (r == 0) throw EZipBroker(ZBMsg::DS_NoMem, true);
        if (r != mrRetry) throw EZipAbort();
        FVolumeWritten = 0;
        FNewDiskWanted = true;
        return 1;
    }
    // In this mode each disk carries the same file name, so the label, made from the disk number,
    // is what tells the disks apart. A disk that refuses it ends the write.
    if (FWorkDrive->IsFloppy() && FNamingMode == zpnVolume &&
        !FWorkDrive->SetVolumeLabel(VolumeLabelFor(FDiskNr)))
        throw EZipBroker(ZBMsg::DS_NoVolume, true);
    // A floppy with at most 0x400000 bytes (4 MiB) of room gets a buffer that holds everything the
    // part can take.
    if (FWorkDrive->IsFloppy() && FVolumeRoom <= 0x400000) {
        FWriteBuffer.resize(static_cast<size_t>(FVolumeRoom));
        FWriteCount = 0;
    }
    return 0;
}

// Returns 0 when the disk was erased, -3 when nothing was done to it, and otherwise what
// FormatDrive returned. A label is cut to 11 characters, the most a FAT volume label can hold.
int TZBWorkFile::PrepareDisk(const AnsiString& label) {
    AnsiString name = label.empty() ? FWorkDrive->VolumeLabel() : label;
    if (name.size() > 11) name.resize(11);
    if (!FWorkDrive->IsFloppy()) return -3;  // only a floppy is ever formatted or wiped
    int r = -3;
    if (SpanOptions().Contains(spTryFormat))
        r = FormatDrive(Application ? Application->Handle() : nullptr, FWorkDrive->DriveRoot());
    // Still -3 when formatting was not asked for or did not take place; only then are the files
    // erased instead. Any other result of formatting, such as a cancel, is passed on without
    // erasing.
    if (r == -3) {
        const TZBWAux* aux = dynamic_cast<const TZBWAux*>(FWorker);
        // The question is skipped only for a TZBWAux whose ConfirmErase is off. If it has to be
        // asked and there is no worker to ask it, the disk is left alone.
        if (!aux || aux->ConfirmErase()) {
            if (!FWorker) return -3;
            AnsiString text = FWorker->ZipFmtLoadStr(ZBMsg::FM_Erase, {FWorkDrive->DriveRoot()});
            if (FWorker->ZipDialog(FWorker->ZipLoadStr(ZBMsg::FM_Confirm), text,
                                   ZBWarningBox + ZBDlgEraseDisk, {mbYes, mbNo}) != mrYes)
                return -3;
        }
        EraseFloppy(FWorkDrive->DriveRoot());
        r = 0;
    }
    FWorkDrive->HasMedia(false);
    if (r == 0 && FNamingMode == zpnVolume) FWorkDrive->SetVolumeLabel(name);
    return r;
}

// Refuses with -3 unless the root yields a letter from A to Z, the drive exists and it is
// removable. The letter selects a bit of the drive mask: B is 'B' - 'A' = 1, so mask 2 is tested.
int TZBWorkFile::FormatDrive(HWND window, const AnsiString& root) {
    char letter = 0;
    const AnsiString drive = ZBDrivePlatform().RootOf(root, letter);
    if (letter < 'A' || letter > 'Z') return -3;
    if (!(ZBDrivePlatform().LogicalDrives() & (1u << (letter - 'A')))) return -3;
    if (ZBDrivePlatform().DriveType(drive) != DRIVE_REMOVABLE) return -3;
    return ZBDrivePlatform().FormatDrive(window, static_cast<unsigned>(letter - 'A'), 0xFFFF, 1);
}

// The folder must end with a backslash, because the pattern and the entry names are appended
// directly. Subfolders are emptied first, since RemoveDirectoryA removes only empty ones. Entries
// that cannot be deleted are passed over without an error.
void TZBWorkFile::EraseFloppy(const AnsiString& folder) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    const bool traced = Verbosity() >= zvTrace;
    do {
        const AnsiString entry = fd.cFileName;
        if (entry == "." || entry == "..") continue;
        const AnsiString path = folder + entry;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A link leads off the disk: only the link itself goes.
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) EraseFloppy(path + "\\");
            if (traced && FWorker)
                FWorker->ReportMsg(ZBMsg::TM_Erasing, {path});
            else if (FWorker)
                FWorker->Tick();
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_DIRECTORY);
            RemoveDirectoryA(path.c_str());
        } else {
            if (traced && FWorker)
                FWorker->ReportMsg(ZBMsg::TM_Deleting, {path});
            else if (FWorker)
                FWorker->Tick();
            // DeleteFileA can refuse a file marked read-only, so the attribute is cleared first.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileA(path.c_str());
        }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

// Renames the closed last part to the set's name where the naming mode calls for it. Returns 0
// when done or not needed, -1 when the overwrite was declined or the dialog gave 0, and a negative
// message id when the move failed.
int TZBWorkFile::FinishLastPart() {
    const AnsiString last = FRealFileName;
    Close();
    if (!FIsMultiDisk) return 0;
    // Which part is the last is known only now, so it was created like the others: a last part
    // "a.z03" becomes "a.zip". Likewise a numbered set that ended with its first volume drops the
    // number. PartOfSet relies on both.
    const bool compat = FNamingMode == zpnCompat && !SameText(ExtractFileExt(last), ".ZIP");
    const bool single = FNamingMode == zpnNumbered && FDiskNr == 0;
    if (!compat && !single) return 0;
    if (SameText(ExpandFileName(last), ExpandFileName(FFileName))) return 0;
    if (FileExists(FFileName)) {
        FDiskStatus = TZBZipDiskStatus();
        FDiskStatus.Include(zdsSameFileName);
        int answer = mrYes;
        const TZBWAux* aux = dynamic_cast<const TZBWAux*>(FWorker);
        // The answer stays mrYes when "yes to all" was given before or when there is nobody to
        // ask. From a handler, anything but zdaOk or zdaYesToAll counts as No.
        if (!(aux && aux->AnswerAll())) {
            TCustomZipBroker* master = MasterOf(FWorker);
            if (master && master->OnStatusDisk.Assigned()) {
                TZBDiskAction action = zdaOk;
                master->OnStatusDisk(master, FDiskNr + 1, FFileName, FDiskStatus, action);
                if (action == zdaYesToAll) {
                    if (TZBWAux* x = dynamic_cast<TZBWAux*>(FWorker)) x->SetAnswerAll(1);
                    action = zdaOk;
                }
                answer = action == zdaOk ? mrYes : mrNo;
            } else if (FWorker && !Unattended()) {
                AnsiString text = FWorker->ZipFmtLoadStr(ZBMsg::DS_AskDeleteFile, {FFileName});
                answer = FWorker->ZipDialog(FWorker->ZipLoadStr(ZBMsg::FM_Confirm), text,
                                            ZBWarningBox + ZBDlgOverwritePart, {mbYes, mbNo});
            }
        }
        if (answer == 0) {
            if (FWorker) FWorker->ShowError(ZBMsg::DS_NoMem, true);
            return -1;
        }
        if (answer != mrYes) {
            if (FWorker) FWorker->ReportMsg(ZBMsg::DS_NoRenamePart, {last});
            return -1;
        }
        // MoveFileA does not replace an existing file, so the old one has to go first.
        DeleteFileA(FFileName.c_str());
    }
    if (!MoveFileA(last.c_str(), FFileName.c_str())) return -ZBMsg::DS_NoOutFile;
    Trace("renamed " + last + " to " + FFileName, zvVerbose);
    return 0;
}

// ---- WriteSpan -------------------------------------------------------------------------------

int TZBWAux::WriteSpanned(TZBZipFile* in, TZBZipCopy* out, bool toTemp) {
    if (in->FileName().empty()) throw EZipBroker(ZBMsg::DS_NoInFile, true);
    if (out->FileName().empty()) throw EZipBroker(ZBMsg::DS_NoOutFile, true);
    int r = in->OpenArchive(false, false);
    if (r < 0) throw EZipBroker(-r, true);
    out->SetFileDate(in->FileDateOfOpenFile());
    out->SetReportMode(toTemp ? zrmAsExtra : zrmFull);
    // Starts the set from disk 0, which matters to NewVolumeForWrite: it rounds the reserves and
    // takes off keepFirst only there.
    out->SetTotalDisks(0);
    out->SetSpanMode(zsmMulti);
    out->SetDiskNrField(0);
    out->SetFileSize(in->FileSize());
    in->ReopenForEntries();
    const int64_t w = out->WriteFile(in, true);
    // Both files are closed before an error is raised, so no open handle stands in the way when
    // the parts are deleted or renamed.
    out->Close();
    in->Close();
    if (w < 0) throw EZipBroker(static_cast<int>(-w), true);
    return 0;
}

// Returns 0 or a negative message id; EZipBroker and standard exceptions are reported here and
// turned into such an id.
int TZBWAux::WriteSpan(const AnsiString& inName, const AnsiString& outName, bool toTemp) {
    ClearErr();
    TZBZipFile* in = CreateObj<TZBZipFile>(this);
    TZBZipCopy* out = CreateObj<TZBZipCopy>(this);
    std::unique_ptr<TZBZipFile, void (*)(TZBZipFile*)> g1(in, [](TZBZipFile* z) { FreeObj(z); });
    std::unique_ptr<TZBZipFile, void (*)(TZBZipFile*)> g2(out, [](TZBZipFile* z) { FreeObj(z); });
    try {
        in->SetFileName(inName);
        out->SetFileName(outName);
        if (FUnattended && out->WorkDrive() && out->WorkDrive()->IsFloppy())
            throw EZipBroker(ZBMsg::DS_NoUnattSpan, true);
        // A set written over one of the source's own parts leaves that source broken.
        int r = in->OpenArchive(false, false);
        // The number of parts is read while the source is open. It is closed again because
        // WriteSpanned opens it anew. The overlap test then covers both the name passed in and the
        // name the opened archive carries.
        const int parts = in->TotalDisks();
        in->Close();
        if (r < 0) throw EZipBroker(-r, true);
        if (IsPartOfSet(outName, inName, parts) || IsPartOfSet(outName, in->FileName(), parts))
            throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        bool aside = false;
        r = WriteSetBeside(in, out, outName, 0, toTemp, AnsiString(), true, aside);
        if (r < 0) throw EZipBroker(-r, true);
        return r;
    } catch (const EZipBroker& e) {
        ShowExceptionError(e);
        return -static_cast<int>(e.Ident());
    } catch (const std::bad_alloc&) {
        ShowError(ZBMsg::GE_NoMem, true);
        return -ZBMsg::GE_NoMem;
    } catch (const std::exception& e) {
        ShowZipMessage(ZBMsg::DS_ErrorUnknown, AnsiString(e.what()));
        return -ZBMsg::DS_ErrorUnknown;
    }
}

// ---- a set written beside the files it replaces ----------------------------------------------

TZBSetLayout TZBWAux::EditLayout(TZBZipFile* set) const {
    // Describes the set about to be edited, so that the rewrite can use the same part size and the
    // old parts can be found again afterwards. Without a set only the part size is filled in.
    TZBSetLayout layout;
    layout.PartSize = FMaxVolumeSize;
    if (!set) return layout;
    if (set->TotalDisks() < 2) {
        // One file: a set written in its place does not leave it beside the parts.
        layout.Name = FZipFileName;
        layout.Parts = 1;
        layout.Naming = set->NamingMode();
        return layout;
    }
    // A set named by its executable keeps its parts under the ".zip" name.
    const bool sfx = SameText(ExtractFileExt(FZipFileName), ".exe");
    layout.Name = sfx ? ChangeFileExt(FZipFileName, ".zip") : FZipFileName;
    layout.Parts = set->TotalDisks();
    layout.Naming = set->NamingMode();
    if (layout.Naming == zpnUnknown)
        layout.Naming = FileExists(ChangeFileExt(layout.Name, ".z01")) ? zpnCompat : zpnNumbered;
    // One part per floppy fills each disk; a size the caller set is the caller's choice.
    if (layout.PartSize > 0 || layout.Naming == zpnVolume) return layout;
    // Every part but the last is as large as the set's part size allowed (less what a block
    // that may not be split left over); the first also kept room for a detached stub.
    for (int i = 0; i + 1 < layout.Parts; ++i) {
        // For parts of 1,000,000, 999,500 and 200 bytes the last is ignored and the size becomes
        // 1,000,000. With an executable of 100,000 bytes, a first part of 900,000 counts as
        // 1,000,000 too.
        int64_t size = File_Size(PartOfSet(layout.Name, i, layout.Parts, layout.Naming));
        if (i == 0 && sfx) size += File_Size(FZipFileName);
        if (size > layout.PartSize) layout.PartSize = size;
    }
    return layout;
}

// Swaps in the layout's part size and the set to be replaced for as long as the object lives. The
// old values are saved before the body overwrites them, and the destructor puts them back even
// when an exception ends the edit, so edits can be nested.
TZBWAux::TSetEdit::TSetEdit(TZBWAux* worker, const TZBSetLayout& layout)
    : FWorker(worker), FKeptSize(worker->FMaxVolumeSize), FKeptLayout(worker->FReplacing) {
    worker->FMaxVolumeSize = layout.PartSize;
    worker->FReplacing = layout;
}

TZBWAux::TSetEdit::~TSetEdit() {
    FWorker->FMaxVolumeSize = FKeptSize;
    FWorker->FReplacing = FKeptLayout;
}

// Counts i from 0. For "a.zip" with 3 compat parts the names are "a.z01", "a.z02" and "a.zip"; the
// ninth part is ".z09" and the tenth ".z10" when more follow. A set of one part is the plain name
// in either mode.
AnsiString TZBWAux::PartOfSet(const AnsiString& name, int i, int parts, uint8_t mode) {
    if (i == parts - 1 && (mode == zpnCompat || parts == 1)) return name;
    if (mode == zpnCompat) return ChangeFileExt(name, Format(i < 9 ? ".z0%d" : ".z%d", i + 1));
    return TZBWorkFile::NumberedPart(name, i + 1, false);
}

bool TZBWAux::SetWrittenBeside(const AnsiString& name) {
    // Only a floppy holds one part per disk; anywhere else the parts are files side by side,
    // so the old set can stay whole until the new one is complete.
    std::unique_ptr<TZBWorkDrive, void (*)(TZBWorkDrive*)> drive(
        CreateObj<TZBWorkDrive>(), [](TZBWorkDrive* d) { FreeObj(d); });
    drive->SetPath(name);
    return !drive->IsFloppy();
}

// Works in stages when aside is set: write under temporary names, move the files in the way to
// backups, move the new ones in, then delete backups and leftover old parts. A failure before the
// new files are all in place undoes the moves. Without aside the parts are written straight to
// their names and the result is returned as it is.
int TZBWAux::WriteSetBeside(TZBZipFile* in, TZBZipCopy* out, const AnsiString& target,
                            int64_t detached, bool toTemp, const AnsiString& exeTarget,
                            bool askOverwrite, bool& aside) {
    uint8_t naming = out->NamingMode();
    aside = naming != zpnVolume && SetWrittenBeside(target);
    AnsiString reserved, base = target, exeOut = exeTarget;
    if (aside) {
        reserved = TempFileBeside(target);
        if (reserved.empty()) return -ZBMsg::DS_NoTempFile;
        // The reserved name lends its stem to everything temporary: "t1.tmp" with a target "a.zip"
        // gives the parts the base "t1.zip", the executable "t1.exe" and the backups "t1.o0",
        // "t1.o1" and so on.
        base = ChangeFileExt(reserved, ExtractFileExt(target));
        if (!exeTarget.empty()) exeOut = ChangeFileExt(reserved, ".exe");
        if (askOverwrite) out->SetShownName(target);
    }
    out->SetFileName(base);
    int r, newParts = 0;
    try {
        r = detached > 0 || !exeTarget.empty() ? WriteSpannedReserving(in, out, detached, toTemp)
                                               : WriteSpanned(in, out, toTemp);
        newParts = out->DiskNr() + 1;
        // Read again because the mode may have been unknown until NewVolumeForWrite chose it.
        // PartOfSet needs the final choice to find the parts just written.
        naming = out->NamingMode();
        // Comes after the set, because the detached stub copies the entries of the output and
        // takes the disk number after its last.
        if (r >= 0 && !exeTarget.empty()) r = WriteDetachedStub(out, exeOut);
    } catch (const EZipBroker& e) {
        r = -static_cast<int>(e.Ident());
        // Needed after a failure too: the cleanup below derives from these two values which
        // temporary parts to delete.
        newParts = out->DiskNr() + 1;
        naming = out->NamingMode();
    }
    in->Close();
    out->Close();
    auto partName = PartOfSet;
    if (!aside) return r;
    // The parts of a set are looked for only under a ".zip" name (numbered ones beside it,
    // the last of ".z01" ones as it): under any other name they would be a set that nothing
    // reads back, so they do not take their names.
    if (r >= 0 && newParts > 1 && (naming == zpnNumbered || naming == zpnCompat) &&
        !SameText(ExtractFileExt(target), ".zip"))
        r = -ZBMsg::AD_BadFileName;
    if (r >= 0) {
        // The old set was held against other writers while the new one was written from it.
        LetGoOfJudged();
        // The files the new set takes the place of go aside first, and come back when any
        // step fails.
        std::vector<std::pair<AnsiString, AnsiString>> moves;  // new name, final name
        for (int i = 0; i < newParts; ++i)
            moves.emplace_back(partName(base, i, newParts, naming),
                               partName(target, i, newParts, naming));
        if (!exeTarget.empty()) moves.emplace_back(exeOut, exeTarget);
        std::vector<std::pair<AnsiString, AnsiString>> backups;  // final name, backup
        for (size_t i = 0; i < moves.size() && r >= 0; ++i) {
            const AnsiString& final = moves[i].second;
            if (!FileExists(final)) continue;
            const AnsiString backup = ChangeFileExt(reserved, Format(".o%d", static_cast<int>(i)));
            // A failed backup ends this loop and keeps the next one from starting, so placed stays
            // 0 and only the backups made so far are moved back.
            if (MoveFileExA(final.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING))
                backups.emplace_back(final, backup);
            else
                r = -ZBMsg::DS_WriteError;
        }
        // Only what did take its final name goes back: whatever holds the name of a part
        // that could not be placed (a folder, a link) is not the new set's.
        size_t placed = 0;
        while (placed < moves.size() && r >= 0) {
            // Without a replace flag the move fails if something has taken the final name
            // meanwhile, instead of overwriting it.
            if (MoveFileExA(moves[placed].first.c_str(), moves[placed].second.c_str(), 0))
                ++placed;
            else
                r = -ZBMsg::DS_WriteError;
        }
        if (r < 0) {
            // The new parts go back first to free the final names, then the backups return to
            // them. If the third of three moves failed, placed is 2 and the first two are taken
            // back; the cleanup below then deletes them.
            for (size_t i = 0; i < placed; ++i)
                MoveFileExA(moves[i].second.c_str(), moves[i].first.c_str(),
                            MOVEFILE_REPLACE_EXISTING);
            for (const auto& b : backups)
                MoveFileExA(b.second.c_str(), b.first.c_str(), MOVEFILE_REPLACE_EXISTING);
        } else {
            for (const auto& b : backups) {
                SetFileAttributesA(b.second.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileA(b.second.c_str());
            }
        }
    }
    // Both part counts are tried because the last part may not have been renamed yet. With 3
    // compat parts the first call covers ".z01", ".z02" and ".zip", and the second, counting 4,
    // also covers ".z03". Names that do not exist do no harm.
    if (r < 0) {
        // Whatever of the new set is still under its temporary names goes.
        for (int i = 0; i < newParts + 1; ++i) {
            ::DeleteFileA(partName(base, i, newParts, naming).c_str());
            ::DeleteFileA(partName(base, i, newParts + 1, naming).c_str());
        }
        if (!exeTarget.empty()) ::DeleteFileA(exeOut.c_str());
        ::DeleteFileA(reserved.c_str());
        return r;
    }
    ::DeleteFileA(reserved.c_str());
    // Parts of the old set that are not parts of the new one would only be mistaken for its.
    const TZBSetLayout& replaced = FReplacing;
    // Full names are compared without regard to case. When a compat set of 4 parts shrinks to 3,
    // ".z01", ".z02" and ".zip" belong to the new set as well, and only ".z03" is deleted.
    for (int i = 0; i < replaced.Parts; ++i) {
        const AnsiString old =
            ExpandFileName(partName(replaced.Name, i, replaced.Parts, replaced.Naming));
        bool kept = false;
        for (int k = 0; k < newParts && !kept; ++k)
            kept = SameText(old, ExpandFileName(partName(target, k, newParts, naming)));
        // An old archive may itself have borne the executable's name, which by now belongs to the
        // new stub.
        if (!kept && !exeTarget.empty()) kept = SameText(old, ExpandFileName(exeTarget));
        if (!kept && FileExists(old)) ::DeleteFileA(old.c_str());
    }
    return 0;
}
