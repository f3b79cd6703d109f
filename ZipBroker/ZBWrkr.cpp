#include "ZipBroker/ZBWrkr.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBZipFile.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int kReasonNotFound = 11;  // stNotFound, kept in the exclude list's object slot

// Frees a work-file object at scope exit.
struct TFreeGuard {
    TObject* Obj;
    ~TFreeGuard() { FreeObj(Obj); }
};

TMemoryStream* CloneStream(TMemoryStream* from) {
    TMemoryStream* s = CreateObj<TMemoryStream>();
    if (from->Size() > 0) s->Write(from->Memory(), static_cast<int>(from->Size()));
    return s;
}

// Puts the comment behind the end record z was read with, in a copy of its file made beside
// it, which then takes the file's place: the archive's data and directory stay where they
// are, and a failure leaves the file as it was.
void PatchEndComment(TZBZipFile* z, const AnsiString& comment) {
    const AnsiString name = z->FileName();
    if (z->IsOpen()) z->Close();
    const AnsiString temp = TempFileBeside(name);
    if (temp.empty()) throw EZipBroker(ZBMsg::DS_NoTempFile, true);
    struct TDropTemp {
        const AnsiString& Name;
        bool Keep = false;
        ~TDropTemp() {
            if (!Keep) ::DeleteFileA(Name.c_str());
        }
    } drop{temp};
    struct TNameBack {
        TZBZipFile* Z;
        const AnsiString& Name;
        ~TNameBack() {
            Z->Close();
            Z->SetFileName(Name);
        }
    } back{z, name};
    if (!CopyFileA(name.c_str(), temp.c_str(), FALSE)) throw EZipBroker(ZBMsg::DS_WriteError, true);
    z->SetFileName(temp);
    if (!z->Open(fmOpenReadWrite | fmShareDenyWrite)) throw EZipBroker(ZBMsg::DS_FileOpen, true);
    // A part of a set keeps its date, by which the set's parts are told apart.
    if (z->MultiDisk() && z->FileDate() == 0) z->SetFileDate(z->FileDateOfOpenFile());
    uint8_t rec[ZB_EOC_SIZE];
    if (z->Seek(z->EOCOffset(), soBeginning) < 0) throw EZipBroker(ZBMsg::DS_FailedSeek, true);
    if (z->Read(rec, ZB_EOC_SIZE) != ZB_EOC_SIZE) throw EZipBroker(ZBMsg::DS_EOCBadRead, true);
    if (ZBGet32(rec) != ZB_EOC_SIG) throw EZipBroker(ZBMsg::DS_EOCBadRead, true);
    // The comment's length is the record's last field.
    rec[ZB_EOC_SIZE - 2] = static_cast<uint8_t>(comment.size() & 0xFF);
    rec[ZB_EOC_SIZE - 1] = static_cast<uint8_t>(comment.size() >> 8);
    if (z->Seek(-ZB_EOC_SIZE, soCurrent) < 0) throw EZipBroker(ZBMsg::DS_FailedSeek, true);
    const int len = static_cast<int>(comment.size());
    if (z->WriteBlock(rec, ZB_EOC_SIZE) != ZB_EOC_SIZE ||
        (len > 0 && z->WriteBlock(comment.data(), len) != len) || !z->SetEndOfFile())
        throw EZipBroker(ZBMsg::DS_EOCBadWrite, true);
    z->Close();
    if (!MoveFileExA(temp.c_str(), name.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw EZipBroker(ZBMsg::DS_WriteError, true);
    drop.Keep = true;
}

}  // namespace

void TZBWorker::AfterConstruction() {
    TZBWAux::AfterConstruction();
    SetProgressOff(false);
}

void TZBWorker::BeforeDestruction() {
    FreeObj(FWritten);
    FWritten = nullptr;
    SetProgressOff(true);
    TZBWAux::BeforeDestruction();
}

void TZBWorker::Start() {
    FSuccessCnt = 0;
    TZBWAux::Start();
    if (FCenDir) FCenDir->SetIgnoreFolders(FSkipFolderEntries);
}

void TZBWorker::Clear() {
    FCancel = -1;
    FSuccessCnt = 0;
    TZBWAux::Clear();
}

void TZBWorker::List() { ReadArchive(FZipFileName, false); }

void TZBWorker::Reload() {
    FCenDir->SetCurrent(nullptr);
    // Reading the directory again starts from a clear error state; the edit's own error
    // must not be lost by it.
    int err = FErrCode;
    AnsiString msg = FErrMessage;
    TZBZipFile* written = FWritten;
    FWritten = nullptr;
    TFreeGuard writtenGuard{written};
    if (!HasArchiveStub(FZipFileName)) ReadArchive(FZipFileName, false, written);
    if (err != 0 && FErrCode == 0) {
        FErrCode = err;
        FErrMessage = msg;
    }
}

void TZBWorker::CheckWritable() {
    // Refused as Add refuses it: a file that may not be written is not replaced either.
    if (TZBZipFile* cur = FCenDir->CurrentOrNull()) cur->Close();
    if (!FZipFileName.empty() && FileExists(FZipFileName) && !CanWrite(FZipFileName, false))
        throw EZipBroker(CannotWriteId(FZipFileName), FZipFileName);
}

TZBZipFile* TZBWorker::ZipForEdit(bool mustBeValid, bool checkDisk) {
    TZBZipFile* z = CurrentZip(mustBeValid, checkDisk);
    CheckWritable();
    if (FUnattended && !z->WorkDrive()->DriveIsFixed())
        throw EZipBroker(ZBMsg::DS_NoUnattSpan, true);
    // A self-extracting archive would get its stub here; without the stub support the
    // archive is written as it was read.
    return z;
}

bool TZBWorker::SelectForEdit(TZBZipFile* z, int& selected, TStrings* specs, TStrings* excludes) {
    TStringList skipped;
    z->SelectFiles(specs ? specs : FIncludeSpecs, excludes ? excludes : FExcludeSpecs, &skipped);
    selected = z->SelCount();
    BeginResultLists();
    bool stop = false;
    for (int i = 0; i < skipped.Count(); ++i) {
        FExcludeSpecs->AddObject(
            skipped[i], reinterpret_cast<TObject*>(static_cast<intptr_t>(kReasonNotFound)));
        if (ReportSkipping(skipped[i], 0, stNotFound)) stop = true;
    }
    return !stop;
}

void TZBWorker::Delete() {
    ClearErr();
    TZBZipFile* cur = FCenDir->CurrentOrNull();
    CheckNotInUse(cur);
    if (!cur || cur->Count() == 0 || FIncludeSpecs->Count() == 0) {
        ShowError(ZBMsg::DL_NothingToDel, true);
        return;
    }
    TZBZipFile* z = ZipForEdit(true, false);
    int count = 0;
    if (!SelectForEdit(z, count)) {
        ShowError(ZBMsg::GE_NoSkipping, true);
        return;
    }
    RemoveSelected(z, count);
}

TZBWorker::TZBChosen TZBWorker::Selected() const {
    TZBChosen chosen;
    TZBZipFile* z = FCenDir->CurrentOrNull();
    if (!z) return chosen;
    chosen.Stamp = z->Stamp();
    for (int i = 0; i < z->Count(); ++i)
        if (TZBIRec* e = z->Entry(i); e && e->TestStatusBit(zsbSelected))
            chosen.Indexes.push_back(i);
    return chosen;
}

void TZBWorker::DeleteChosen(const TZBChosen& chosen, TStrings* kept) {
    ClearErr();
    TZBZipFile* cur = FCenDir->CurrentOrNull();
    CheckNotInUse(cur);
    if (!cur || cur->Count() == 0 || chosen.Indexes.empty()) {
        ShowError(ZBMsg::DL_NothingToDel, true);
        return;
    }
    TZBZipFile* z = ZipForEdit(true, false);
    // The entries go by the places they were chosen at, never by their names read again as
    // specs: a name may hold '*', '?', '|' or blanks.
    for (int i : chosen.Indexes)
        if (!z->EntryIfCurrent(chosen.Stamp, i)) throw EZipBroker(ZBMsg::AD_InternalError, true);
    z->ClearSelection();
    for (int i : chosen.Indexes) z->SelectEntry(z->Entry(i), 1);
    BeginResultLists();
    if (kept) FExcludeSpecs->Assign(kept);
    RemoveSelected(z, z->SelCount());
}

void TZBWorker::RemoveSelected(TZBZipFile* z, int count) {
    if (count <= 0) {
        ShowError(ZBMsg::DL_NothingToDel, true);
        return;
    }
    if (z->SelCount() != count) throw EZipBroker(ZBMsg::AD_InternalError, true);
    // Also before the file goes whole: what another writer put there since is not ours.
    RequireModelIsFile(z);
    int before = z->Count();
    if (before - count < 1) {
        z->Close();
        LetGoOfJudged();
        // A set goes whole: its other parts would only be mistaken for an archive.
        std::vector<AnsiString> files{FZipFileName};
        const TZBSetLayout set = EditLayout(z);
        if (set.Naming != zpnVolume)
            for (int i = 0; i < set.Parts; ++i)
                files.push_back(PartOfSet(set.Name, i, set.Parts, set.Naming));
        for (const AnsiString& f : files)
            if (FileExists(f) && EraseFile(f, !(FHowToDelete == htdAllowUndo)) != 0 &&
                FileExists(f))
                ::DeleteFileA(f.c_str());
        FSuccessCnt = 0;
        FCenDir->SetCurrent(nullptr);
        // The archive is gone on purpose: there is nothing to read again.
        NotifyDirUpdate();
        return;
    } else {
        for (int i = 0; i < z->Count(); ++i)
            if (TZBIRec* e = z->Entry(i); e && e->TestStatusBit(zsbSelected))
                FIncludeSpecs->Add(e->FileName());
        z->Select("*", 2);
        if (z->SelCount() != before - count) throw EZipBroker(ZBMsg::AD_InternalError, true);
        int written = Rewrite(z, before - count, false);
        FSuccessCnt = before - written;
        FCenDir->SetCurrent(nullptr);
    }
    Reload();
}

int TZBWorker::ForEach(const TZBForEachFunction& fn, void* data) {
    ClearErr();
    int result = 0, count = 0;
    FSuccessCnt = 0;
    TraceLine("Starting ForEach");
    TZBZipFile* z = CurrentZip(true, false);
    int selected = 0;
    // As on every other road: the specs that matched nothing are skipped before "nothing
    // to do", so the exclude list names them either way.
    if (!SelectForEdit(z, selected)) {
        ShowError(ZBMsg::GE_NoSkipping, true);
        return 0;
    }
    if (selected == 0) {
        TraceLine("nothing selected");
        ShowError(ZBMsg::AD_NothingToDo, true);
        return 0;
    }
    for (int i = 0; i < z->Count(); ++i) {
        TZBIRec* e = z->Entry(i);
        if (!e || !e->TestStatusBit(zsbSelected)) continue;
        TraceLine("Processing: " + e->FileName());
        int r = fn ? fn(e, data) : 0;
        if (r != 0) {
            FExcludeSpecs->Add(e->FileName());
            result = r;
            break;
        }
        ++count;
        FIncludeSpecs->Add(e->FileName());
        CheckCancel();
    }
    FSuccessCnt = count;
    TraceLine("finished ForEach");
    return result;
}

void TZBWorker::SetZipComment(const AnsiString& comment) {
    TZBZipFile* z = CreateObj<TZBZipFile>(this);
    TFreeGuard guard{z};
    try {
        if (FZipFileName.empty()) throw EZipBroker(ZBMsg::GE_NoZipSpecified, true);
        // The end record holds a 16-bit length: a longer comment cannot be stored.
        if (comment.size() > 0xFFFF) throw EZipBroker(ZBMsg::DS_EOCBadWrite, true);
        CheckWritable();
        FSpanOptions.Exclude(spExactName);
        z->SetFileName(FZipFileName);
        int r = z->OpenArchive(false, false);
        if (r < 0) throw EZipBroker(-r, true);
        FZipComment = comment;
        if (z->IsOpen()) z->Close();
        if (z->ZipComment() != comment) PatchEndComment(z, comment);
        // The executable's copy of the end record, which the stub reads, must not keep the
        // old comment.
        if (OpenedThroughDetachedStub(z)) {
            TZBZipFile* exe = CreateObj<TZBZipFile>(this);
            TFreeGuard exeGuard{exe};
            exe->SetFileName(FZipFileName);
            r = exe->ReadEOC(true);
            if (r < 0) throw EZipBroker(-r, true);
            if (exe->IsOpen()) exe->Close();
            // The copy names the disk after the set's last part.
            if (exe->DiskNr() != z->DiskNr() + 1) throw EZipBroker(ZBMsg::DS_EOCBadRead, true);
            if (exe->ZipComment() != comment) PatchEndComment(exe, comment);
        }
    } catch (const EZipBroker& e) {
        ShowExceptionError(e);
        FZipComment.clear();
    } catch (const std::exception&) {
        ShowError(ZBMsg::GE_NoMem, true);
        FZipComment.clear();
    }
    Reload();
}

int TZBWorker::Rewrite(TZBZipFile* archive, int expected, bool all) {
    TZBZipCopy* copy = CreateObj<TZBZipCopy>(this);
    TFreeGuard guard{copy};
    // Beside the archive (unless TempDir says otherwise), so that it replaces the archive
    // in one step.
    if (!copy->CreateTemp("ZI$", FTempDir.empty() ? archive->FileName() : AnsiString()))
        throw EZipBroker(ZBMsg::DS_NoOutFile, true);
    copy->SetReportMode(zrmFull);
    copy->SetZipComment(archive->ZipComment());
    // Written from the model: the files must still be the ones the model was read from.
    RequireModelIsFile(archive);
    if (archive->TotalDisks() > 1) {
        // The entries lie on the set's volumes: each is read from its own.
        const int last = archive->DiskNr();
        archive->SetSpanMode(zsmMulti);
        archive->SetDiskNrField(last);
        // A set read through its detached stub keeps that stub for the set written back.
        if (TMemoryStream* stub = archive->Stub()) copy->SetStub(CloneStream(stub));
        copy->SetUseStub(false);
    } else {
        if (const int r = archive->Reopen(0); r < 0) throw EZipBroker(-r, true);
        KeepArchiveStub(archive, copy);
    }
    int64_t r = copy->WriteFile(archive, all);
    copy->Close();
    archive->Close();
    if (r < 0) throw EZipBroker(static_cast<int>(-r), true);
    if (expected >= 0 && copy->Count() != expected) throw EZipBroker(ZBMsg::AD_InternalError, true);
    // The new archive must read back whole before it may take the old one's place.
    if (int c = CheckWritten(copy, copy->Count()); c < 0) throw EZipBroker(-c, true);
    TZBZipFile* cur = FCenDir->CurrentOrNull();
    const bool plain = !(cur && (cur->IsMultiDisk() || cur->TotalDisks() > 1)) &&
                       !FWriteOptions.Contains(zwoDiskSpan) && !copy->IsMultiDisk();
    int rr = RecreateAfterEdit(copy);
    if (rr < 0) throw EZipBroker(-rr, true);
    const int n = copy->Count();
    // The archive now holds exactly what the copy wrote: Reload takes its entries from it
    // instead of decoding the whole directory once more.
    if (plain) {
        FreeObj(FWritten);
        FWritten = copy;
        guard.Obj = nullptr;
    }
    return n;
}

int TZBWorker::RecreateAfterEdit(TZBZipFile* edited) {
    TZBZipFile* cur = FCenDir->CurrentOrNull();
    const bool spanned = cur && (cur->IsMultiDisk() || cur->TotalDisks() > 1);
    if (!spanned && !FWriteOptions.Contains(zwoDiskSpan)) return ReplaceArchiveFile(edited);
    TraceLine("Recreate multi-part: " + FZipFileName);
    const TZBSetLayout layout = EditLayout(cur);
    uint8_t naming = layout.Parts > 0 ? layout.Naming
                     : cur            ? cur->NamingMode()
                                      : static_cast<uint8_t>(zpnUnknown);
    if (cur) cur->Close();
    // A set named by its executable has a detached stub; its parts take the ".zip" name.
    const bool sfx = SameText(ExtractFileExt(FZipFileName), ".exe");
    if (sfx && !(edited->Stub() && edited->Stub()->Size() > 0)) return -ZBMsg::CF_SFXCopyError;
    AnsiString target = FZipFileName;
    int64_t detached = 0;
    if (sfx) {
        TraceLine("Recreate detached SFX");
        delete FStub;
        FStub = CloneStream(edited->Stub());
        detached = DetachedHeaderSize(edited);
        target = ChangeFileExt(FZipFileName, ".zip");
        // The stub's reader looks for numbered parts beside "<name>.zip".
        if (naming == zpnCompat || (naming == zpnUnknown && SpanOptions().Contains(spCompatName)))
            naming = zpnNumbered;
    }
    TZBZipFile* in = CreateObj<TZBZipFile>(this);
    TFreeGuard inGuard{in};
    TZBZipCopy* out = CreateObj<TZBZipCopy>(this);
    TFreeGuard outGuard{out};
    in->SetFileName(edited->FileName());
    out->SetNamingMode(naming);
    // Unless on a floppy the new set is written beside the old one and takes its names only
    // when complete: a failure leaves the old set as it was.
    bool aside = false;
    TSetEdit edit(this, layout);
    const int r = WriteSetBeside(in, out, target, detached, true, sfx ? FZipFileName : AnsiString(),
                                 false, aside);
    if (r < 0) {
        if (aside) throw EZipBroker(-r, true);
        // The old set may be partly written over: the edited archive is the one whole copy,
        // so it stays and is named.
        edited->SetIsTemp(false);
        ShowZipMessage(ZBMsg::DS_NoOutFile, " " + edited->FileName());
        throw EZipBroker(-r, true);
    }
    edited->Close();
    ::DeleteFileA(edited->FileName().c_str());
    edited->SetIsTemp(false);
    return 0;
}

int TZBWorker::ReplaceArchiveFile(TZBZipFile* edited) {
    if (TZBZipFile* cur = FCenDir->CurrentOrNull()) cur->Close();
    LetGoOfJudged();
    TraceLine("Replacing " + FZipFileName);
    if (!edited->Rename(FZipFileName, FHowToDelete == htdAllowUndo))
        throw EZipBroker(ZBMsg::DS_WriteError, true);
    return 0;
}

bool TZBWorker::HasArchiveStub(const AnsiString& name) {
    if (!SameText(ExtractFileExt(name), ".exe")) return false;
    // The edits keep a self-extracting archive's stub themselves (KeepArchiveStub); its
    // directory is then read again like any other, so the listing always shows the file.
    return false;
}

bool TZBWorker::CanWrite(const AnsiString& name, bool removableAllowed) {
    std::unique_ptr<TZBWorkDrive, void (*)(TZBWorkDrive*)> drive(
        CreateObj<TZBWorkDrive>(), [](TZBWorkDrive* d) { FreeObj(d); });
    drive->SetPath(ExpandFileName(name));
    if (!drive->HasMedia(false)) return removableAllowed && drive->DriveType() == DRIVE_REMOVABLE;
    if (!IsWinXP() && drive->DriveType() == DRIVE_CDROM) return false;
    DWORD attr = GetFileAttributesA(name.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
        if (attr & FILE_ATTRIBUTE_READONLY) return false;
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    ::DeleteFileA(name.c_str());
    return true;
}
