// Writing a model out as a new archive: leading data, each entry's local header and data,
// the central directory and the end records; and the copy archive whose entries copy their
// compressed data byte for byte out of a source archive.
#include "ZipBroker/ZBHash.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"

namespace {

const TZBWAux* AuxOf(const TZBCore* w) { return dynamic_cast<const TZBWAux*>(w); }

// Headers written, or entries planned, between two progress reports and cancel checks.
constexpr int kProgressBatch = 512;

}  // namespace

int64_t TZBZipFile::WriteCentral() {
    FCentralOffset = Position();
    FCentralDisk = FDiskNr < 0 ? 0 : FDiskNr;
    FCentralEntriesOnDisk = 0;
    FTotalEntries = 0;
    FCentralSize = 0;
    Progress(6, 11407, Count(), "");
    int64_t written = 0;
    int pending = 0;
    for (int i = 0; i < Count(); ++i) {
        TZBIRec* e = Entry(i);
        if (!e) continue;
        if (e->TestStatusBit(zsbNoCentral)) {
            Diag("skipped Writing central [" + IntToStr(i) + "] " + e->FileName());
            continue;
        }
        if (FWorker && FWorker->Verbosity() >= 2)
            Diag("Writing central [" + IntToStr(i) + "] " + e->FileName());
        int n = e->WriteCentral();
        if (n < 0) return n;
        // Only a multi-volume output can begin a new volume with this header.
        if (FIsMultiDisk && Position() <= n) FCentralEntriesOnDisk = 0;
        written += n;
        FCentralSize += n;
        ++FCentralEntriesOnDisk;
        ++FTotalEntries;
        // Progress pumps the message queue: reported per batch of headers.
        if (++pending == kProgressBatch) {
            Progress(7, 0, pending, "");
            pending = 0;
        }
    }
    if (pending) Progress(7, 0, pending, "");
    int r = WriteEOC();
    if (r < 0) return r;
    Progress(7, 0, r, "");
    if (r + written > 0) Diag("  finished ok");
    return r + written;
}

namespace {

// Totals of what a commit will write; the newest entry time for the zip-time flag.
struct TCommitPlan {
    int64_t Total = 0;
    int Count = 0;
    uint32_t Newest = 0;
};

}  // namespace

int TZBZipFile::Commit(bool zipTime) {
    Diag("Commit file");
    int r = PrepareWrite();
    if (r < 0) return r;
    TCommitPlan plan;
    for (int i = 0; i < Count(); ++i) {
        if (FWorker && i % kProgressBatch == 0) FWorker->CheckCancel();
        TZBIRec* e = Entry(i);
        if (!e) continue;
        plan.Total += e->ProcessSize();
        ++plan.Count;
        if (e->DateTime() > plan.Newest) plan.Newest = e->DateTime();
    }
    if (zipTime && plan.Newest) FFileDate = plan.Newest;
    bool withStub = FUseStub && FStub && FStub->Size() > 0;
    if (withStub) plan.Total += FStub->Size();
    Progress(4, 11412, plan.Count + 1, "");
    Progress(5, 11412, plan.Total, "");
    Diag(" to process " + IntToStr(plan.Count) + " entries");
    Diag(" size = " + IntToStr(plan.Total));
    int64_t written = 0;
    int result = 0;
    if (FIsMultiDisk) {
        uint32_t sig = ZB_DATADESC_SIG;
        int n = WriteBlock(&sig, -4);
        if (n != 4) result = n < 0 ? n : -11010;
        FArchiveKind = 2;
    } else if (withStub) {
        Progress(1, 11403, FStub->Size(), "");
        FStub->SetPosition(0);
        int64_t n = WriteFromStream(FStub, FStub->Size());
        if (n < 0)
            result = static_cast<int>(n);
        else if (n != FStub->Size())
            result = -11010;
        else {
            written = n;
            Progress(2, 0, n, "");
            FArchiveKind = 3;
        }
    } else {
        FArchiveKind = 1;
    }
    if (result == 0 && plan.Total > 0) {
        for (int i = 0; i < Count() && result == 0; ++i) {
            if (FWorker) FWorker->CheckCancel();
            TZBIRec* e = Entry(i);
            if (!e || e->ProcessSize() == 0) continue;
            int64_t n = e->Process();
            if (n < 0)
                result = static_cast<int>(n);
            else
                written += n;
        }
    }
    if (result == 0) {
        if (FWorker)
            FWorker->Progress()->FItemName =
                FWorker->ZipFmtLoadStr(10127, {FWorker->ZipLoadStr(11047)});
        int64_t c = WriteCentral();
        if (c < 0) {
            result = static_cast<int>(c);
        } else {
            written += c;
            Diag(" wrote = " + IntToStr(written));
            // A multi-volume output gets its last part named by the spanned writer.
            if (FIsMultiDisk) result = -11048;
            if (result == 0) Diag("  finished ok");
        }
    }
    Progress(3, 0, 0, "");
    return result;
}

int TZBZipFile::CommitAppend(bool zipTime, int firstIndex) {
    Diag("CommitAppend file");
    TCommitPlan plan;
    for (int i = 0; i < Count(); ++i) {
        if (FWorker && i % kProgressBatch == 0) FWorker->CheckCancel();
        TZBIRec* e = Entry(i);
        if (!e) return -10322;
        if (e->DateTime() > plan.Newest) plan.Newest = e->DateTime();
        if (i < firstIndex) continue;
        plan.Total += e->ProcessSize();
        ++plan.Count;
    }
    if (zipTime && plan.Newest) FFileDate = plan.Newest;
    bool withStub = FAppendIndex < 0 && FUseStub && FStub && FStub->Size() > 0;
    if (withStub) plan.Total += FStub->Size();
    Progress(4, 11412, plan.Count + 1, "");
    Progress(5, 11412, plan.Total, "");
    Diag("CommitAppend file to process " + IntToStr(plan.Count) + " entries");
    int result = 0;
    if (withStub) {
        FStub->SetPosition(0);
        int64_t n = WriteFromStream(FStub, FStub->Size());
        if (n != FStub->Size())
            result = n < 0 ? static_cast<int>(n) : -11010;
        else
            FArchiveKind = 3;
    }
    for (int i = std::max(firstIndex, 0); i < Count() && result == 0; ++i) {
        if (FWorker) FWorker->CheckCancel();
        TZBIRec* e = Entry(i);
        if (e->ProcessSize() == 0) continue;
        int64_t n = e->Process();
        if (n < 0) result = static_cast<int>(n);
    }
    if (result == 0) {
        int64_t c = WriteCentral();
        if (c < 0)
            result = static_cast<int>(c);
        else
            Diag("  finished ok");
    }
    Progress(3, 0, 0, "");
    return result;
}

// ---- copies ----------------------------------------------------------------------------------

int TZBZipCopy::AffixZippedFile(TZBIRec* source) {
    // No duplicate check here: entries come from archives as they are stored (which may hold
    // names that differ only in case); names this component makes are checked when set.
    TZBCopyRec* rec = CreateObj<TZBCopyRec>(this);
    rec->AssignFrom(*source);
    rec->ClearStatusBit(zsbHashed | zsbSelected);
    rec->Link = source;
    return Add(rec);
}

int TZBZipCopy::AffixZippedFiles(TZBZipFile* source, bool all) {
    int result = 0;
    for (int i = 0; i < source->Count(); ++i) {
        TZBIRec* e = source->Entry(i);
        if (!e) continue;
        if (!all && !e->TestStatusBit(zsbSelected)) {
            Diag("ignoring: " + e->FileName());
            continue;
        }
        Diag("including: " + e->FileName());
        AffixZippedFile(e);
        ++result;
    }
    return result;
}

int64_t TZBZipCopy::WriteFile(TZBZipFile* inZip, bool all) {
    Diag("Write file");
    int r = inZip->VerifyFileTime();
    if (r < 0) return r;
    SetZipComment(inZip->ZipComment());
    r = AffixZippedFiles(inZip, all);
    if (r < 0) return r;
    const TZBWAux* a = AuxOf(FWorker);
    return Commit(a && a->WriteOptions().Contains(zwoZipTime));
}

int64_t TZBCopyRec::ProcessSize() {
    return LocalHeaderSize() + FCompressedSize + ((FFlag & 0x08) ? 16 : 0);
}

int64_t TZBCopyRec::Process() {
    TZBZipFile* out = Owner();
    TZBCore* w = out->Worker();
    if (w && w->Verbosity() < 2) w->Progress()->FItemName = w->ZipFmtLoadStr(10127, {FileName()});
    if (w && w->Verbosity() >= 1) w->TraceLine("Copying local");
    if (!Link) return -10322;
    // An entry whose header is not changed keeps its local header byte for byte (its own
    // local extra field included); a changed one gets a new header.
    bool keepLocal = !TestStatusBit(zsbChanged) && !(FFlag & 0x08) &&
                     FHeaderName == Link->OrigHeaderName() && FDateTime == Link->DateTime();
    std::string raw;
    int r = Link->CheckLocal(keepLocal ? &raw : nullptr);
    if (r < 0) return r;
    int disk = out->DiskNr();
    int64_t pos = out->Position();
    int n;
    if (keepLocal && raw.size() <= 0x1FFFF) {
        n = static_cast<int>(raw.size());
        if (out->WriteBlock(raw.data(), -n) != n) return -11028;
    } else {
        n = WriteLocal(FDateTime, FCRC32);
    }
    if (n < 0) return n;
    out->Progress(2, 11406, n, "");
    FRelOffLocalHdr = pos;
    FStartOnDisk = static_cast<uint16_t>(disk < 0 ? 0 : disk);
    out->Progress(1, 0, FCompressedSize, FileName());
    int64_t copied = out->CopyFrom(Link->Owner(), FCompressedSize);
    if (copied != FCompressedSize) return copied < 0 ? copied : -11066;
    int64_t total = n + copied;
    int d = WriteDataDescriptor(out);
    if (d < 0) return d;
    if (d > 0) out->Progress(2, 11406, d, "");
    return total + d;
}
