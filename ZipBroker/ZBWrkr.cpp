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

// Only on fixed drives may a set be written beside itself and renamed.
bool OnFixedDrive(const AnsiString& name) {
    const AnsiString path = ExpandFileName(name);
    if (path.size() < 3 || path[1] != ':') return false;
    const AnsiString root = path.substr(0, 3);
    return GetDriveTypeA(root.c_str()) == DRIVE_FIXED;
}

// Puts the comment behind the end record z was read with, in place: the archive's data and
// directory stay where they are.
void PatchEndComment(TZBZipFile* z, const AnsiString& comment) {
    if (!z->Open(fmOpenReadWrite | fmShareDenyWrite)) throw EZipBroker(ZBMsg::DS_FileOpen, true);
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
        (len > 0 && z->WriteBlock(comment.data(), len) != len))
        throw EZipBroker(ZBMsg::DS_EOCBadWrite, true);
    z->SetEndOfFile();
    z->Close();
}

}  // namespace

void TZBWorker::AfterConstruction() {
    TZBWAux::AfterConstruction();
    SetProgressOff(false);
}

void TZBWorker::BeforeDestruction() {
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
    if (!HasArchiveStub(FZipFileName)) List();
    if (err != 0 && FErrCode == 0) {
        FErrCode = err;
        FErrMessage = msg;
    }
}

TZBZipFile* TZBWorker::ZipForEdit(bool mustBeValid, bool checkDisk) {
    TZBZipFile* z = CurrentZip(mustBeValid, checkDisk);
    if (FUnattended && !z->WorkDrive()->DriveIsFixed())
        throw EZipBroker(ZBMsg::DS_NoUnattSpan, true);
    // A self-extracting archive would get its stub here; without the stub support the
    // archive is written as it was read.
    return z;
}

bool TZBWorker::SelectForEdit(TZBZipFile* z, int& selected) {
    TStringList skipped;
    z->SelectFiles(FIncludeSpecs, FExcludeSpecs, &skipped);
    selected = z->SelCount();
    FIncludeSpecs->Clear();
    FExcludeSpecs->Clear();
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
    if (count <= 0) {
        ShowError(ZBMsg::DL_NothingToDel, true);
        return;
    }
    if (z->SelCount() != count) throw EZipBroker(ZBMsg::AD_InternalError, true);
    int before = z->Count();
    if (before - count < 1) {
        z->Close();
        if (EraseFile(FZipFileName, !(FHowToDelete == htdAllowUndo)) != 0 &&
            FileExists(FZipFileName))
            ::DeleteFileA(FZipFileName.c_str());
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
    TStringList skipped;
    z->SelectFiles(FIncludeSpecs, FExcludeSpecs, &skipped);
    if (z->SelCount() == 0) {
        TraceLine("nothing selected");
        ShowError(ZBMsg::AD_NothingToDo, true);
        return 0;
    }
    FIncludeSpecs->Clear();
    FExcludeSpecs->Clear();
    bool stop = false;
    for (int i = 0; i < skipped.Count(); ++i) {
        FExcludeSpecs->AddObject(
            skipped[i], reinterpret_cast<TObject*>(static_cast<intptr_t>(kReasonNotFound)));
        if (ReportSkipping(skipped[i], 0, stNotFound)) stop = true;
    }
    if (stop) {
        ShowError(ZBMsg::GE_NoSkipping, true);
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
    if (archive->TotalDisks() > 1) {
        // The entries lie on the set's volumes: each is read from its own.
        const int last = archive->DiskNr();
        archive->SetSpanMode(zsmMulti);
        archive->SetDiskNrField(last);
        // A set read through its detached stub keeps that stub for the set written back.
        if (TMemoryStream* stub = archive->Stub()) copy->SetStub(CloneStream(stub));
        copy->SetUseStub(false);
    } else {
        archive->Reopen(0);
        KeepArchiveStub(archive, copy);
    }
    int64_t r = copy->WriteFile(archive, all);
    copy->Close();
    archive->Close();
    if (r < 0) throw EZipBroker(static_cast<int>(-r), true);
    if (expected >= 0 && copy->Count() != expected) throw EZipBroker(ZBMsg::AD_InternalError, true);
    // The new archive must read back whole before it may take the old one's place.
    if (int c = CheckWritten(copy->FileName(), copy->Count()); c < 0) throw EZipBroker(-c, true);
    int rr = RecreateAfterEdit(copy);
    if (rr < 0) throw EZipBroker(-rr, true);
    return copy->Count();
}

int TZBWorker::RecreateAfterEdit(TZBZipFile* edited) {
    TZBZipFile* cur = FCenDir->CurrentOrNull();
    const bool spanned = cur && (cur->IsMultiDisk() || cur->TotalDisks() > 1);
    if (!spanned && !FWriteOptions.Contains(zwoDiskSpan)) return ReplaceArchiveFile(edited);
    TraceLine("Recreate multi-part: " + FZipFileName);
    const int oldParts = cur ? cur->TotalDisks() : 0;
    uint8_t naming = cur ? cur->NamingMode() : static_cast<uint8_t>(zpnUnknown);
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
    // On a fixed drive the new set is written under a temporary name beside the old one and
    // takes its names only when complete: a failure leaves the old set as it was.
    const bool aside = naming != zpnVolume && OnFixedDrive(target);
    AnsiString reserved, base = target, exeOut = FZipFileName;
    if (aside) {
        char buf[MAX_PATH];
        const AnsiString folder = ExtractFilePath(ExpandFileName(target));
        if (GetTempFileNameA(folder.empty() ? "." : folder.c_str(), "ZI$", 0, buf) == 0)
            throw EZipBroker(ZBMsg::DS_NoTempFile, true);
        reserved = buf;
        base = ChangeFileExt(reserved, ExtractFileExt(target));
        if (sfx) exeOut = ChangeFileExt(reserved, ".exe");
    }
    TZBZipFile* in = CreateObj<TZBZipFile>(this);
    TFreeGuard inGuard{in};
    TZBZipCopy* out = CreateObj<TZBZipCopy>(this);
    TFreeGuard outGuard{out};
    in->SetFileName(edited->FileName());
    out->SetFileName(base);
    out->SetNamingMode(naming);
    int r, newParts = 0;
    try {
        r = WriteSpannedReserving(in, out, detached, true);
        newParts = out->DiskNr() + 1;
        naming = out->NamingMode();
        if (r >= 0 && sfx) r = WriteDetachedStub(out, exeOut);
    } catch (const EZipBroker& e) {
        r = -static_cast<int>(e.Ident());
        newParts = out->DiskNr() + 1;
    }
    auto partName = [&](const AnsiString& name, int i, int parts) {
        if (i == parts - 1 && (naming == zpnCompat || parts == 1)) return name;
        if (naming == zpnCompat)
            return ChangeFileExt(name, Format(i < 9 ? ".z0%d" : ".z%d", i + 1));
        return out->NumberedName(name, i + 1, false);
    };
    if (r >= 0 && aside) {
        // The files the new set takes the place of go aside first, and come back when any
        // step fails.
        std::vector<std::pair<AnsiString, AnsiString>> moves;  // new name, final name
        for (int i = 0; i < newParts; ++i)
            moves.emplace_back(partName(base, i, newParts), partName(target, i, newParts));
        if (sfx) moves.emplace_back(exeOut, FZipFileName);
        std::vector<std::pair<AnsiString, AnsiString>> backups;  // final name, backup
        for (size_t i = 0; i < moves.size() && r >= 0; ++i) {
            const AnsiString& final = moves[i].second;
            if (!FileExists(final)) continue;
            const AnsiString backup = ChangeFileExt(reserved, Format(".o%d", static_cast<int>(i)));
            if (MoveFileExA(final.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING))
                backups.emplace_back(final, backup);
            else
                r = -ZBMsg::DS_WriteError;
        }
        size_t placed = 0;
        for (; placed < moves.size() && r >= 0; ++placed)
            if (!MoveFileExA(moves[placed].first.c_str(), moves[placed].second.c_str(), 0))
                r = -ZBMsg::DS_WriteError;
        if (r < 0) {
            for (size_t i = 0; i < placed; ++i)
                MoveFileExA(moves[i].second.c_str(), moves[i].first.c_str(),
                            MOVEFILE_REPLACE_EXISTING);
            for (const auto& b : backups)
                MoveFileExA(b.second.c_str(), b.first.c_str(), MOVEFILE_REPLACE_EXISTING);
        } else {
            for (const auto& b : backups) ::DeleteFileA(b.second.c_str());
        }
    }
    if (r < 0) {
        if (aside) {
            // Whatever of the new set is still under its temporary names goes.
            for (int i = 0; i < newParts + 1; ++i) {
                ::DeleteFileA(partName(base, i, newParts).c_str());
                ::DeleteFileA(partName(base, i, newParts + 1).c_str());
            }
            if (sfx) ::DeleteFileA(exeOut.c_str());
            ::DeleteFileA(reserved.c_str());
        }
        // The old set may be partly written over: the edited archive is the one whole copy,
        // so it stays and is named.
        edited->SetIsTemp(false);
        ShowZipMessage(ZBMsg::DS_NoOutFile, " " + edited->FileName());
        throw EZipBroker(-r, true);
    }
    if (aside) ::DeleteFileA(reserved.c_str());
    // Parts of the old set that are not parts of the new one would only be mistaken for its.
    for (int i = 0; i < oldParts; ++i) {
        const AnsiString old = partName(target, i, oldParts);
        bool kept = false;
        for (int k = 0; k < newParts && !kept; ++k)
            kept = SameText(old, partName(target, k, newParts));
        if (!kept && FileExists(old)) ::DeleteFileA(old.c_str());
    }
    edited->Close();
    ::DeleteFileA(edited->FileName().c_str());
    edited->SetIsTemp(false);
    return 0;
}

int TZBWorker::ReplaceArchiveFile(TZBZipFile* edited) {
    if (TZBZipFile* cur = FCenDir->CurrentOrNull()) cur->Close();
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
