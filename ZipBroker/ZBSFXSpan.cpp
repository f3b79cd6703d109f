// TZBWAux: a spanned self-extracting archive. The stub lives in its own executable beside the
// volumes (the detached stub): the stub with its settings block, then a copy of the set's
// central directory and end record, whose disk is the one after the last volume.
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"

#include <memory>

namespace {

constexpr int64_t MaxFirstVolume = 0x7FFFFFFF;

// The extra blocks a detached header keeps: Zip64 sizes, the UTF-8 path and a full NTFS time.
AnsiString DetachedExtra(const TZBIRec* e) {
    const AnsiString extra = e->ExtraField();
    if (extra.size() <= 4) return AnsiString();
    AnsiString kept = KeepExtraTags(extra, {ZB_TAG_ZIP64, ZB_TAG_UPATH});
    int size = 0;
    const int at = FindExtraBlock(extra, ZB_TAG_NTFS, size);
    if (at > 0 && size >= 36) kept += extra.substr(static_cast<size_t>(at - 1), size);
    return kept;
}

// The detached stub: a zip file holding no data, only the central records of its source.
class TZBLoader : public TZBZipFile {
public:
    explicit TZBLoader(TZBWAux* worker) : TZBZipFile(worker), FAux(worker) {}
    const char* ClassName() const override { return "TZBLoader"; }
    void AfterConstruction() override {
        TZBZipFile::AfterConstruction();
        FSource = nullptr;
        FDiskNr = 65534;
    }

    int SetSource(TZBZipFile* source) {
        if (source == FSource) return 0;
        FSource = source;
        ClearEntries();
        const int r = LoadEntries();
        // The detached stub counts as the volume after the last.
        FDiskNr = source->DiskNr() + 1;
        SetZipComment(source->ZipComment());
        return r;
    }

    int PrepareWrite() override {
        int r = TZBZipFile::PrepareWrite();
        if (r != 0) return r;
        if (!FSource || FSource->Count() == 0) throw EZipBroker(ZBMsg::AD_NothingToDo, true);
        FFileDate = FSource->FileDate();
        if (!FStub) {
            FAux->PrepareStub();
            SetStub(FAux->TakeStub());
        }
        SetUseStub(true);
        return 0;
    }

private:
    int LoadEntries() {
        if (FSource->Count() == 0) return -ZBMsg::AD_NothingToDo;
        int r = 0;
        for (int i = 0; i < FSource->Count() && r >= 0; ++i)
            if (TZBIRec* e = FSource->Entry(i)) r = AddDetachedEntry(e);
        return r;
    }

    int AddDetachedEntry(TZBIRec* source) {
        TZBIRec* e = CreateObj<TZBIRec>(this);
        e->AssignFrom(*source);
        e->SetExtraField(DetachedExtra(source));
        e->SetFileComment(AnsiString());
        if (Add(e) < 0) {
            FreeObj(e);
            return -ZBMsg::AD_InternalError;
        }
        return 0;
    }

    TZBZipFile* FSource = nullptr;
    TZBWAux* FAux;
};

}  // namespace

int64_t TZBWAux::DetachedHeaderSize(TZBZipFile* archive) {
    int64_t size = FStub ? FStub->Size() : 0;
    bool zip64 = false;
    for (int i = 0; i < archive->Count(); ++i) {
        TZBIRec* e = archive->Entry(i);
        if (!e) continue;
        size += 46 + e->FileNameLength() + static_cast<int64_t>(DetachedExtra(e).size());
        int len = 0;
        if (FindExtraBlock(e->ExtraField(), ZB_TAG_ZIP64, len) > 0) zip64 = true;
    }
    size += 22 + archive->CommentLength();
    if (zip64) size += 20;
    return size + 26;
}

int TZBWAux::WriteDetachedStub(TZBZipFile* spanned, const AnsiString& exeName) {
    TraceLine("Write detached SFX stub");
    TZBLoader* loader = CreateObj<TZBLoader>(this);
    std::unique_ptr<TZBLoader, void (*)(TZBLoader*)> guard(loader,
                                                           [](TZBLoader* l) { FreeObj(l); });
    if (int r = loader->SetSource(spanned); r < 0) return r;
    if (FStub) {
        loader->SetStub(FStub);
        FStub = nullptr;
    }
    // Written beside its name and renamed when complete, so an old stub stays until then.
    if (!loader->CreateTemp("ZI$", exeName)) return -ZBMsg::DS_FileError;
    const int r = loader->Commit(false);
    const AnsiString temp = loader->FileName();
    loader->Close();
    if (r < 0) {
        DeleteFileA(temp.c_str());
        return r;
    }
    if (!loader->Rename(exeName, FHowToDelete == htdAllowUndo)) {
        DeleteFileA(temp.c_str());
        throw EZipBroker(ZBMsg::CF_CopyFailed, temp, exeName);
    }
    return r;
}

int TZBWAux::WriteSpannedReserving(TZBZipFile* in, TZBZipCopy* out, int64_t detached, bool toTemp) {
    TZBWorkDrive* drive = out->WorkDrive();
    drive->RefreshSpace(zrsAll);
    int64_t first = drive->VolumeSize();
    if (first < 0 || first > MaxFirstVolume) first = MaxFirstVolume;
    if (FMaxVolumeSize > 0 && FMaxVolumeSize < first) first = FMaxVolumeSize;
    if (detached > first) return -ZBMsg::SF_DetachedHeaderTooBig;

    uint32_t keepAll = 0, keepFirst = 0, minFree = 0;
    int64_t maxSize = 0;
    VolumeLimits(keepAll, keepFirst, maxSize, minFree);
    const uint32_t oldFirst = keepFirst;
    const uint32_t unit = drive->ClusterSize() ? drive->ClusterSize() : 512;
    uint64_t reserve = static_cast<uint64_t>(static_cast<int32_t>(keepFirst) > 0 ? keepFirst : 0) +
                       static_cast<uint64_t>(detached);
    reserve = (reserve + unit - 1) / unit * unit;
    SetVolumeReserves(keepAll, static_cast<uint32_t>(reserve));
    int r;
    try {
        r = WriteSpanned(in, out, toTemp);
    } catch (...) {
        SetVolumeReserves(keepAll, oldFirst);
        throw;
    }
    SetVolumeReserves(keepAll, oldFirst);
    return r;
}

int TZBWAux::ConvertToSpanSFX(const AnsiString& dest) {
    TraceLine("ConvertToSpanSFX");
    TZBZipFile* current = CurrentZip(true, false);
    FSpanSFX = true;
    PrepareStub();
    const AnsiString target = dest.empty() ? ChangeFileExt(FZipFileName, ".exe") : dest;
    const AnsiString partName = ChangeFileExt(target, ".zip");
    // The set's last part takes this name: it must not be the archive being read.
    if (SameText(ExpandFileName(partName), ExpandFileName(FZipFileName)))
        throw EZipBroker(ZBMsg::DS_NoOutFile, true);
    const int64_t detached = DetachedHeaderSize(current);

    TZBZipFile* in = CreateObj<TZBZipFile>(this);
    TZBZipCopy* out = CreateObj<TZBZipCopy>(this);
    std::unique_ptr<TZBZipFile, void (*)(TZBZipFile*)> g1(in, [](TZBZipFile* z) { FreeObj(z); });
    std::unique_ptr<TZBZipFile, void (*)(TZBZipFile*)> g2(out, [](TZBZipFile* z) { FreeObj(z); });
    in->SetFileName(FZipFileName);
    out->SetFileName(partName);  // its drive decides the volume size
    // The detached stub names the set "<dest>.zip" and its reader looks for numbered parts
    // beside it: the set is never written with the ".z01" part names.
    if (SpanOptions().Contains(spCompatName)) out->SetNamingMode(zpnNumbered);
    TZBWorkDrive* drive = out->WorkDrive();
    drive->RefreshSpace(zrsAll);
    int64_t volume = FMaxVolumeSize;
    if (volume == 0 && !drive->DriveIsFixed()) volume = drive->VolumeSize();
    int64_t archiveSize = 0;
    {
        WIN32_FILE_ATTRIBUTE_DATA fa;
        if (GetFileAttributesExA(FZipFileName.c_str(), GetFileExInfoStandard, &fa))
            archiveSize = (static_cast<int64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    }
    if (volume <= 0 || volume > detached + archiveSize) {
        TraceLine("Too small for span sfx");
        FSpanSFX = false;
        g1.reset();
        g2.reset();
        return ConvertToSFX(target);
    }
    bool aside = false;
    const int r = WriteSetBeside(in, out, partName, detached, false, target, true, aside);
    if (r < 0) throw EZipBroker(-r, true);
    return r;
}
