// TZBWAux: an archive keeps what stands in front of its zip data (a self-extractor or any
// other prefix) when an edit rewrites it, and loses it only when turned into a plain archive.
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBZipFile.h"

#include <memory>

namespace {

// What stands in front of the zip data is kept in memory while the archive is rewritten; a
// larger prefix makes the edit refuse instead of dropping it.
constexpr int64_t MostKeptPrefix = 64 * 1024 * 1024;

}  // namespace

void TZBWAux::KeepArchiveStub(TZBZipFile* archive, TZBZipFile* target) {
    target->SetStub(nullptr);
    target->SetUseStub(false);
    // A set's volumes begin with the spanning signature, written anew.
    if (!archive->IsOpen() || archive->IsMultiDisk() || archive->TotalDisks() > 1) return;
    // The zip data begin with the first local header; whatever lies in front of it (a
    // self-extractor of any size, or any other prefix) is the rewrite's too, as with Add.
    int64_t front = -1;
    for (int i = 0; i < archive->Count(); ++i) {
        const TZBIRec* e = archive->Entry(i);
        if (e && (front < 0 || e->RelOffLocalHdr() < front)) front = e->RelOffLocalHdr();
    }
    // An archive of no entries has no local header: its zip data begin with its end records.
    const bool empty = front < 0;
    if (empty) front = archive->EndRecordsOffset();
    if (front <= 0) return;
    if (front > MostKeptPrefix) throw EZipBroker(ZBMsg::DS_SFXBadRead, true);
    uint8_t sig[4];
    if (archive->Seek(front, soBeginning) != front || archive->Read(sig, 4) != 4 ||
        (ZBGet32(sig) != (empty
                              ? uint32_t(front != archive->EOCOffset() ? ZB_EOC64_SIG : ZB_EOC_SIG)
                              : uint32_t(ZB_LOCAL_SIG))))
        throw EZipBroker(ZBMsg::DS_SFXBadRead, true);
    TMemoryStream* stub = CreateObj<TMemoryStream>();
    try {
        stub->SetSize(front);
        if (archive->Seek(0, soBeginning) != 0 ||
            archive->Read(stub->Memory(), static_cast<int>(front)) != static_cast<int>(front))
            throw EZipBroker(ZBMsg::DS_SFXBadRead, true);
    } catch (...) {
        FreeObj(stub);
        throw;
    }
    TraceLine("Keeping the stub of " + archive->FileName());
    target->SetStub(stub);
    target->SetUseStub(true);
}

int TZBWAux::WriteBesideAndRename(const AnsiString& target, TMemoryStream* stub,
                                  const std::function<void(const AnsiString& temp)>& renameFailed) {
    TZBZipFile* source = CurrentZip(true, false);
    TZBZipCopy* copy = CreateObj<TZBZipCopy>(this);
    std::unique_ptr<TZBZipCopy, void (*)(TZBZipCopy*)> guard(copy,
                                                             [](TZBZipCopy* c) { FreeObj(c); });
    // An existing file there (the archive itself included) stays whole until the rename.
    if (!copy->CreateTemp("ZI$", target)) {
        delete stub;
        throw EZipBroker(ZBMsg::DS_NoOutFile, true);
    }
    copy->SetReportMode(zrmFull);
    if (stub) {
        copy->SetStub(stub);
        copy->SetUseStub(true);
    }
    int64_t r = ModelIsFile(source);
    if (r == 0) r = source->ReopenForEntries();
    if (r == 0) r = copy->WriteFile(source, true);
    copy->Close();
    source->Close();
    const AnsiString temp = copy->FileName();
    if (r < 0) {
        DeleteFileA(temp.c_str());
        // Reported like every other failed write: the caller gets the message's id.
        throw EZipBroker(static_cast<int>(-r), true);
    }
    LetGoOfJudged();
    if (!copy->Rename(target, FHowToDelete == htdAllowUndo)) {
        DeleteFileA(temp.c_str());
        renameFailed(temp);
    }
    SetZipFileName(target, zfnRead);
    return 0;
}

int TZBWAux::ConvertToZIP(const AnsiString& dest) {
    TraceLine("ConvertToZIP");
    CurrentZip(true, false);
    const AnsiString target = dest.empty() ? ChangeFileExt(FZipFileName, ".zip") : dest;
    return WriteBesideAndRename(
        target, nullptr, [](const AnsiString&) { throw EZipBroker(ZBMsg::DS_WriteError, true); });
}
