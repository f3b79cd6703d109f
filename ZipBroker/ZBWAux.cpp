#include "ZipBroker/ZBWAux.h"
#include "base/Graphics.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"

namespace {

constexpr size_t kMaxSFXMessage = 2048;

bool AllDigits(const AnsiString& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// True when a file that a set named after name would have as a part is there: named as one
// ("name001.ext" or "name.z01") and one by its records (isPart); a missing part leaves the
// others.
bool SetPartThere(const AnsiString& name, const std::function<bool(const AnsiString&)>& isPart) {
    const AnsiString ext = ExtractFileExt(name);
    const AnsiString base = name.substr(0, name.size() - ext.size());
    const AnsiString stem = ExtractFileName(base);
    const AnsiString folder = ExtractFilePath(name);
    auto any = [&](const AnsiString& pattern, const std::function<bool(const AnsiString&)>& named) {
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return false;
        bool found = false;
        do {
            found = !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && named(fd.cFileName) &&
                    isPart(folder + fd.cFileName);
        } while (!found && FindNextFileA(h, &fd));
        FindClose(h);
        return found;
    };
    return any(base + "???" + ext,
               [&](const AnsiString& n) {
                   return n.size() == stem.size() + 3 + ext.size() &&
                          AllDigits(n.substr(stem.size(), 3));
               }) ||
           any(base + ".z*", [&](const AnsiString& n) {
               return n.size() > stem.size() + 2 && AllDigits(n.substr(stem.size() + 2));
           });
}

}  // namespace

TZBWAux::TZBWAux(TCustomZipBroker* owner) : TZBCore(owner) {}

void TZBWAux::AfterConstruction() {
    TZBCore::AfterConstruction();
    FSuccessCnt = 0;
    FCenDir = new TZBCenDir(this);
    FZipComment.clear();
    FZipFileName.clear();
    FStub = nullptr;
}

void TZBWAux::BeforeDestruction() {
    LetGoOfJudged();
    delete FCenDir;
    FCenDir = nullptr;
    FreeAndNil(FStub);
    FreeAndNil(FSFXIcon);
    TZBCore::BeforeDestruction();
}

void TZBWAux::SetEncoding(TZBEncodingOpts value) {
    if (FCenDir && FCenDir->CurrentOrNull()) FCenDir->CurrentOrNull()->SetEncoding(value);
}

void TZBWAux::SetEncoding_CP(unsigned value) {
    if (FCenDir && FCenDir->CurrentOrNull()) FCenDir->CurrentOrNull()->SetEncodingCP(value);
}

void TZBWAux::CopySFXSettings() {
    TCustomZipBroker* c = FOwner;
    if (!c) return;
    FSFXOverWriteMode = c->SFXOverWriteMode;
    FSFXRegFailPath = c->SFXRegFailPath;
    FSFXCaption = c->SFXCaption;
    if (FSFXCommandLine != c->SFXCommandLine) FSFXCommandLine = c->SFXCommandLine;
    FSFXDefaultDir = c->SFXDefaultDir;
    FSFXMessage = c->SFXMessage;
    FSFXOptions = c->SFXOptions;
    FSFXPath = c->SFXPath;
    FreeAndNil(FSFXIcon);
    if (c->GetSFXIcon()) {
        FSFXIcon = CreateObj<TIcon>();
        FSFXIcon->Assign(c->GetSFXIcon());
    }
    FSFXMessageKind = 0;
    if (FSFXMessage.size() > 1 && FSFXMessage[1] == '|') {
        if (FSFXMessage[0] == '1')
            FSFXMessageKind = SFXAskOkCancel;
        else if (FSFXMessage[0] == '2')
            FSFXMessageKind = SFXAskYesNo;
        size_t drop = FSFXMessage[0] == '|' ? 1 : (FSFXMessageKind ? 2 : 0);
        if (drop) {
            FSFXMessage.erase(0, drop);
            if (FSFXMessage.size() > kMaxSFXMessage) FSFXMessage.resize(kMaxSFXMessage);
        }
    }
}

void TZBWAux::Start() {
    CopySFXSettings();
    TZBCore::Start();
}

void TZBWAux::Done(bool Good) {
    LetGoOfJudged();
    TZBZipFile* z = FCenDir ? FCenDir->CurrentOrNull() : nullptr;
    AnsiString held;
    TZBZipFile* again = z && (z->StatusWord() & zswStale) ? ReadQuietly(held) : nullptr;
    if (again || (z && (z->StatusWord() & zswStale) && held.empty())) {
        // Refused because another writer changed the file: what is there now is what the
        // next call works on, and what the list shows.
        FCenDir->SetCurrent(again);
        if (again) FZipComment = again->ZipComment();
        NotifyDirUpdate();
    } else if (z && (z->StatusWord() & zswStale)) {
        // Still held by another program: read when it is next needed.
        z->SetStatusWord((z->StatusWord() & zswDiskCancelled) | zswReload);
    } else if (!Good && z && z->StatusWord() != 0) {
        z->SetStatusWord((z->StatusWord() & zswDiskCancelled) | zswReload);
    }
    TZBCore::Done(Good);
}

void TZBWAux::SetZipFileName(const AnsiString& name, int mode) {
    FZipFileName = name;
    if (mode == zfnRead || mode == zfnReadQuiet) ReadArchive(name, mode == zfnReadQuiet);
}

void TZBWAux::ReadArchive(const AnsiString& name, bool quiet, TZBZipFile* written) {
    ClearErr();
    FCenDir->SetCurrent(nullptr);
    if (!name.empty()) {
        TZBZipFile* z = FCenDir->GetCurrent();
        z->SetFileName(name);
        z->ListWritten(written);
        int r;
        try {
            r = z->OpenArchive(false, false);
        } catch (const EZipBroker& e) {
            r = -e.Ident();
        } catch (...) {
            r = -ZBMsg::DS_UnknownError;
        }
        z->ListWritten(nullptr);
        if (r >= 0) {
            z->Close();
            FZipComment = z->ZipComment();
        } else if (r == -ZBMsg::DS_NoInFile) {
            FErrCode = ZBMsg::DS_NoInFile;
            FErrMessage = ZipLoadStr(ZBMsg::DS_NoInFile);
        } else if (r == -ZBMsg::WZ_InUse) {
            ShowZipFmtMessage(ZBMsg::WZ_InUse, {z->InUseName()}, true);
        } else {
            ShowError(-r, true);
        }
    }
    if (!quiet) NotifyDirUpdate();
}

void TZBWAux::CheckNotInUse(const TZBZipFile* z) const {
    if (z && z->OpenResult() == -ZBMsg::WZ_InUse) throw EZipBroker(ZBMsg::WZ_InUse, z->InUseName());
}

TZBAddTarget TZBWAux::AddTarget() {
    // An end record of no entries found amid other bytes (its offsets and length do not fit
    // where it stands) tells of no archive: those bytes are not written over.
    auto endRecordOnly = [](TZBZipFile* a, int opened) {
        return a->Count() == 0 && (opened & (zswBadEnd | zswShifted)) != 0;
    };
    TZBZipFile* z = FCenDir->CurrentOrNull();
    if (z && (z->StatusWord() & zswDirLoaded)) {
        const int same = ModelIsFile(z);
        // Every Add road judges again before it writes: nothing is held from here.
        LetGoOfJudged();
        if (same == 0) return endRecordOnly(z, z->OpenResult()) ? zatNoArchive : zatArchive;
        // Another writer changed the file since it was read: what is there now counts.
        FCenDir->SetCurrent(nullptr);
        CurrentZip(false, false);
    }
    // An empty file is a file too: the engine refuses to take it for an archive.
    if (!FileExists(FZipFileName) && !DirExists(FZipFileName) &&
        !SetPartThere(FZipFileName, [this](const AnsiString& f) { return IsSetPart(f); }))
        return zatNew;
    // Something is there. The model may have been dropped since it was read (a failed
    // operation does): what is there is read again, quietly, since naming it reported it.
    AnsiString held;
    TZBZipFile* again = ReadQuietly(held);
    if (!again || endRecordOnly(again, again->OpenResult())) {
        FreeObj(again);
        if (!held.empty()) throw EZipBroker(ZBMsg::WZ_InUse, held);
        return zatNoArchive;
    }
    FZipComment = again->ZipComment();
    FCenDir->SetCurrent(again);
    return zatArchive;
}

TZBZipFile* TZBWAux::ReadQuietly(AnsiString& held) {
    held.clear();
    TZBZipFile* again = CreateObj<TZBZipFile>(this);
    again->SetFileName(FZipFileName);
    int r;
    try {
        r = again->OpenArchive(false, false);
    } catch (const EZipBroker& e) {
        r = -static_cast<int>(e.Ident());
    }
    if (r < 0) {
        if (r == -ZBMsg::WZ_InUse) held = again->InUseName();
        FreeObj(again);
        return nullptr;
    }
    again->Close();
    return again;
}

bool TZBWAux::IsSetPart(const AnsiString& file) {
    // The first part begins with the split signature; a later one ends with an end record
    // that counts the disks before it. A file that cannot be read is taken for a part, so
    // that what cannot be looked at is not written over.
    if (TZBWorkFile::IsFirstPartOfSpan(file)) return true;
    TZBZipFile* f = CreateObj<TZBZipFile>(this);
    f->SetFileName(file);
    int r;
    try {
        r = f->ReadEOC(false);
    } catch (const EZipBroker& e) {
        r = -static_cast<int>(e.Ident());
    }
    f->Close();
    const bool part = r == -ZBMsg::WZ_InUse || r == -ZBMsg::DS_FileOpen ||
                      (r >= 0 && (f->DiskNr() > 0 || f->CentralDisk() > 0));
    FreeObj(f);
    return part;
}

int TZBWAux::ModelIsFile(TZBZipFile* z) {
    if (!z || !(z->StatusWord() & zswDirLoaded)) return 0;
    // Disks of a removable drive are told apart by its disk prompts, not by this check.
    if (!z->WorkDrive() || !z->WorkDrive()->DriveIsFixed()) return 0;
    AnsiString inUse;
    const int r = z->StillAsRead(FJudged, inUse);
    if (r == 0) return 0;
    // Either way the model is read again when the operation ends.
    z->SetStatusWord(z->StatusWord() | zswStale);
    if (r == -ZBMsg::WZ_InUse) {
        NoteInUse(inUse);
        return r;
    }
    TraceLine("File has changed! " + z->FileName());
    return r;
}

void TZBWAux::RequireModelIsFile(TZBZipFile* z) {
    const int r = ModelIsFile(z);
    if (r == -ZBMsg::WZ_InUse) throw EZipBroker(ZBMsg::WZ_InUse, FInUseName);
    if (r < 0) throw EZipBroker(-r, true);
}

void TZBWAux::LetGoOfJudged() {
    for (HANDLE h : FJudged) CloseHandle(h);
    FJudged.clear();
}

int TZBWAux::CannotWriteId(const AnsiString& name) {
    return FileInUse(name) ? ZBMsg::WZ_InUse : ZBMsg::DS_NotChangeable;
}

void TZBWAux::ReadAgainIfDue(bool evenWithout) {
    TZBZipFile* z = FCenDir->CurrentOrNull();
    const uint32_t w = z ? z->StatusWord() : 0;
    const bool unread = z ? !(w & (zswDirLoaded | zswDiskCancelled)) : !FZipFileName.empty();
    if (!unread || !(evenWithout || (w & zswReload))) return;
    // A failed operation left the model to be read again, or the file was no archive when it
    // was last read: the archive as it is now.
    AnsiString held;
    FCenDir->SetCurrent(ReadQuietly(held));
    if (TZBZipFile* again = FCenDir->CurrentOrNull()) FZipComment = again->ZipComment();
    if (!held.empty()) throw EZipBroker(ZBMsg::WZ_InUse, held);
}

TZBZipFile* TZBWAux::CurrentZip(bool mustBeValid, bool checkDisk) {
    if (FZipFileName.empty()) throw EZipBroker(ZBMsg::GE_NoZipSpecified, true);
    ReadAgainIfDue(mustBeValid);
    TZBZipFile* z = FCenDir->CurrentOrNull();
    CheckNotInUse(z);
    if (mustBeValid && (!z || !(z->StatusWord() & zswDirLoaded)))
        throw EZipBroker(ZBMsg::DS_NoValidZip, true);
    if (checkDisk && z && (z->StatusWord() & zswDiskCancelled)) {
        if (z->ConfirmBackupSetDisk(FZipFileName) == mrCancel) throw EZipAbort();
        z->SetStatusWord(0);
    }
    if (z && !z->FileName().empty()) return z;
    z = CreateObj<TZBZipFile>(this);
    FCenDir->SetCurrent(z);
    z->SetFileName(FZipFileName);
    return z;
}

void TZBWAux::Clear() {
    FZipFileName.clear();
    FZipComment.clear();
    FSuccessCnt = 0;
    FCenDir->Clear();
    FSpanSFX = false;
    FSFXOverWriteMode = ovrConfirm;
    FSFXCaption = "Self-extracting Archive";
    FSFXDefaultDir.clear();
    FSFXCommandLine.clear();
    TZBCore::Clear();
}

bool TZBWAux::OpenedThroughDetachedStub(const TZBZipFile* z) const {
    return z->MultiDisk() && SameText(ExtractFileExt(FZipFileName), ".exe") &&
           !SameText(ExpandFileName(z->FileName()), ExpandFileName(FZipFileName));
}

bool TZBWAux::Done() {
    TZBZipFile* z = FCenDir ? FCenDir->CurrentOrNull() : nullptr;
    if (!z || !(z->StatusWord() & zswAuxPending)) return false;
    if (z->ArchiveKind() == zakSFX) {
        ReadSFXSettings(z->FileName());
    } else if (OpenedThroughDetachedStub(z)) {
        // Not in the part the directory was read from.
        ReadSFXSettings(FZipFileName);
    }
    if (FOwner) {
        TZBWriteOpts w = FOwner->GetWriteOptions();
        if (z->MultiDisk()) {
            FOwner->SetSpanOptions(z->EffectiveSpanOptions(FOwner->GetSpanOptions()));
            w.Include(zwoDiskSpan);
        } else {
            w.Exclude(zwoDiskSpan);
        }
        FOwner->SetWriteOptions(w);
    }
    z->SetStatusWord(z->StatusWord() & ~uint32_t(zswAuxPending));
    return true;
}

int TZBWAux::IsZipSFX(const AnsiString& name) {
    int q = QueryZip(name);
    const int sfx = zqbExeStart | zqbCentralFound | zqbEndFound;
    if (q < 0 || (q & sfx) != sfx) return 0;
    AnsiString archive;
    uint32_t stub = 0;
    return CheckSFXFile(name, archive, stub);
}

TMemoryStream* TZBWAux::TakeStub() {
    TMemoryStream* s = FStub;
    FStub = nullptr;
    return s;
}
