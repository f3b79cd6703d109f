// Writing a model out as a new archive: leading data, each entry's local header and data,
// the central directory and the end records; and the copy archive whose entries copy their
// compressed data byte for byte out of a source archive.
#include "ZipBroker/ZBHash.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"

#include <algorithm>
#include <string>

namespace {

const TZBWAux* AuxOf(const TZBCore* w) { return dynamic_cast<const TZBWAux*>(w); }

// Headers written, or entries planned, between two progress reports and cancel checks.
constexpr int kProgressBatch = 512;
// Central headers gathered before one write.
constexpr size_t kCentralBatchBytes = 1024 * 1024;

}  // namespace

int64_t TZBZipFile::WriteCentral() {
    FCentralOffset = FIsOpen ? Position() : -1;
    FCentralDisk = FDiskNr < 0 ? 0 : FDiskNr;
    FCentralEntriesOnDisk = 0;
    FTotalEntries = 0;
    FCentralSize = 0;
    Progress(ZBProgress::NewExtra, ZBMsg::PR_CentrlDir, Count(), "");
    int64_t written = 0;
    int pending = 0;
    // On one volume the headers go out in large blocks, not one write each.
    std::string batch;
    if (!FIsMultiDisk) batch.reserve(kCentralBatchBytes + 0x30000);
    auto flush = [&]() -> int {
        if (batch.empty()) return 0;
        int len = static_cast<int>(batch.size());
        int r = WriteBlock(batch.data(), len);
        batch.clear();
        return r == len ? 0 : r < 0 ? r : -ZBMsg::DS_CEHBadWrite;
    };
    for (int i = 0; i < Count(); ++i) {
        TZBIRec* e = Entry(i);
        if (!e) continue;
        if (e->TestStatusBit(zsbNoCentral)) {
            Diag("skipped Writing central [" + IntToStr(i) + "] " + e->FileName());
            continue;
        }
        if (FWorker && FWorker->Verbosity() >= zvTrace)
            Diag("Writing central [" + IntToStr(i) + "] " + e->FileName());
        const int diskBefore = FDiskNr;
        int n;
        if (FIsMultiDisk) {
            n = e->WriteCentral();
        } else {
            n = e->CentralRecord(batch);
            if (n >= 0) {
                e->ClearStatusBit(zsbChanged);
                if (batch.size() >= kCentralBatchBytes)
                    if (int r = flush(); r < 0) return r;
            }
        }
        if (n < 0) return n;
        // The directory begins where its first header really went.
        if (FIsMultiDisk && FTotalEntries == 0 && (FDiskNr != diskBefore || FCentralOffset < 0)) {
            FCentralDisk = FDiskNr < 0 ? 0 : FDiskNr;
            FCentralOffset = Position() - n;
        }
        // Only a multi-volume output can begin a new volume with this header.
        if (FIsMultiDisk && Position() <= n) FCentralEntriesOnDisk = 0;
        written += n;
        FCentralSize += n;
        ++FCentralEntriesOnDisk;
        ++FTotalEntries;
        // Progress pumps the message queue: reported per batch of headers.
        if (++pending == kProgressBatch) {
            Progress(ZBProgress::ExtraStep, 0, pending, "");
            pending = 0;
        }
    }
    if (int r = flush(); r < 0) return r;
    if (pending) Progress(ZBProgress::ExtraStep, 0, pending, "");
    int r = WriteEOC();
    if (r < 0) return r;
    Progress(ZBProgress::ExtraStep, 0, r, "");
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
    Progress(ZBProgress::TotalCount, ZBMsg::PR_Writing, plan.Count + 1, "");
    Progress(ZBProgress::TotalSize, ZBMsg::PR_Writing, plan.Total, "");
    Diag(" to process " + IntToStr(plan.Count) + " entries");
    Diag(" size = " + IntToStr(plan.Total));
    int64_t written = 0;
    int result = 0;
    if (FIsMultiDisk) {
        uint32_t sig = ZB_DATADESC_SIG;
        int n = WriteBlock(&sig, -4);
        if (n != 4) result = n < 0 ? n : -ZBMsg::DS_NoWrite;
        FArchiveKind = zakSpanned;
    } else if (withStub) {
        Progress(ZBProgress::NewEntry, ZBMsg::PR_SFX, FStub->Size(), "");
        FStub->SetPosition(0);
        int64_t n = WriteFromStream(FStub, FStub->Size());
        if (n < 0)
            result = static_cast<int>(n);
        else if (n != FStub->Size())
            result = -ZBMsg::DS_NoWrite;
        else {
            written = n;
            Progress(ZBProgress::Step, 0, n, "");
            FArchiveKind = zakSFX;
        }
    } else {
        FArchiveKind = zakZip;
    }
    if (result == 0 && plan.Total > 0) {
        for (int i = 0; i < Count() && result == 0; ++i) {
            if (FWorker) FWorker->CheckCancel();
            TZBIRec* e = Entry(i);
            if (!e || e->ProcessSize() == 0) continue;
            int64_t n = 0;
            int run = CopyRun(i, n);
            if (run > 0) i += run - 1;
            if (run == 0) n = e->Process();
            if (run < 0 || n < 0)
                result = static_cast<int>(run < 0 ? run : n);
            else
                written += n;
        }
    }
    if (result == 0) {
        if (FWorker)
            FWorker->Progress()->FItemName = FWorker->ZipFmtLoadStr(
                ZBMsg::GE_Copying, {FWorker->ZipLoadStr(ZBMsg::DS_CopyCentral)});
        int64_t c = WriteCentral();
        if (c < 0) {
            result = static_cast<int>(c);
        } else {
            written += c;
            Diag(" wrote = " + IntToStr(written));
            // The last part of a set takes the archive's name where its naming asks for it.
            if (FIsMultiDisk && FinishLastPart() < 0) Diag("last part kept its part name");
            if (result == 0) Diag("  finished ok");
        }
    }
    Progress(ZBProgress::EndEntry, 0, 0, "");
    return result;
}

int TZBZipFile::CommitAppend(bool zipTime, int firstIndex) {
    Diag("CommitAppend file");
    TCommitPlan plan;
    for (int i = 0; i < Count(); ++i) {
        if (FWorker && i % kProgressBatch == 0) FWorker->CheckCancel();
        TZBIRec* e = Entry(i);
        if (!e) return -ZBMsg::AD_InternalError;
        if (e->DateTime() > plan.Newest) plan.Newest = e->DateTime();
        if (i < firstIndex) continue;
        plan.Total += e->ProcessSize();
        ++plan.Count;
    }
    if (zipTime && plan.Newest) FFileDate = plan.Newest;
    bool withStub = FAppendIndex < 0 && FUseStub && FStub && FStub->Size() > 0;
    if (withStub) plan.Total += FStub->Size();
    Progress(ZBProgress::TotalCount, ZBMsg::PR_Writing, plan.Count + 1, "");
    Progress(ZBProgress::TotalSize, ZBMsg::PR_Writing, plan.Total, "");
    Diag("CommitAppend file to process " + IntToStr(plan.Count) + " entries");
    int result = 0;
    if (withStub) {
        FStub->SetPosition(0);
        int64_t n = WriteFromStream(FStub, FStub->Size());
        if (n != FStub->Size())
            result = n < 0 ? static_cast<int>(n) : -ZBMsg::DS_NoWrite;
        else
            FArchiveKind = zakSFX;
    }
    for (int i = std::max(firstIndex, 0); i < Count() && result == 0; ++i) {
        if (FWorker) FWorker->CheckCancel();
        TZBIRec* e = Entry(i);
        if (e->ProcessSize() == 0) continue;
        int64_t n = 0;
        int run = CopyRun(i, n);
        if (run > 0) i += run - 1;
        if (run == 0) n = e->Process();
        if (run < 0 || n < 0) result = static_cast<int>(run < 0 ? run : n);
    }
    if (result == 0) {
        int64_t c = WriteCentral();
        if (c < 0)
            result = static_cast<int>(c);
        else
            Diag("  finished ok");
    }
    Progress(ZBProgress::EndEntry, 0, 0, "");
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
    // The lines name every entry: they are only built when someone reads them.
    const bool traced = FWorker && FWorker->Verbosity() >= zvTrace;
    for (int i = 0; i < source->Count(); ++i) {
        TZBIRec* e = source->Entry(i);
        if (!e) continue;
        if (!all && !e->TestStatusBit(zsbSelected)) {
            if (traced) Diag("ignoring: " + e->FileName());
            continue;
        }
        if (traced) Diag("including: " + e->FileName());
        AffixZippedFile(e);
        ++result;
    }
    return result;
}

int64_t TZBZipCopy::WriteFile(TZBZipFile* inZip, bool all) {
    Diag("Write file");
    // Whether inZip is still the file it was read from is its road's judgement (ModelIsFile),
    // made before this copy starts.
    if (!inZip->IsOpen() && !inZip->Open(fmOpenRead | fmShareDenyWrite)) return -ZBMsg::DS_FileOpen;
    SetZipComment(inZip->ZipComment());
    int r = AffixZippedFiles(inZip, all);
    if (r < 0) return r;
    const TZBWAux* a = AuxOf(FWorker);
    return Commit(a && a->WriteOptions().Contains(zwoZipTime));
}

bool TZBCopyRec::KeepsLocal() const {
    return Link && !TestStatusBit(zsbChanged) && !(FFlag & 0x08) &&
           FHeaderName == Link->OrigHeaderName() && FDateTime == Link->DateTime();
}

int TZBZipCopy::CopyRun(int first, int64_t& written) {
    // Entries kept as they are and lying one after the other in their source are copied as
    // one stretch of bytes, in large blocks; each local header is still checked against its
    // entry on the way. Whatever does not fit ends the run and goes entry by entry.
    written = 0;
    auto eligible = [this](int i, TZBZipFile* from) -> TZBCopyRec* {
        auto* c = dynamic_cast<TZBCopyRec*>(Entry(i));
        if (!c || !c->KeepsLocal() || c->CompressedSize() < 0) return nullptr;
        TZBZipFile* src = c->Link->Owner();
        if (!src || (from && src != from) || src->IsMultiDisk() || !src->IsOpen()) return nullptr;
        return c;
    };
    TZBCopyRec* head = eligible(first, nullptr);
    if (!head || FIsMultiDisk || (first + 1 < Count() && !eligible(first + 1, nullptr))) return 0;
    TZBZipFile* src = head->Link->Owner();
    const int64_t start = head->Link->RelOffLocalHdr();
    const int64_t outStart = Position();
    if (start < 0 || outStart < 0 || src->Seek(start, soBeginning) != start) return 0;
    constexpr size_t kBlock = 1024 * 1024;
    std::string buf;  // source bytes from bufAt on, read but not yet written
    int64_t bufAt = start, cur = start;
    auto fill = [&](size_t need) {
        while (buf.size() < need) {
            size_t had = buf.size();
            buf.resize(std::max(need, had + kBlock));
            int got = src->Read(&buf[had], static_cast<int>(buf.size() - had));
            buf.resize(had + static_cast<size_t>(got > 0 ? got : 0));
            if (got <= 0) return false;
        }
        return true;
    };
    // Writes out what lies before cur and drops it from the buffer.
    auto flush = [&]() -> int {
        size_t n = static_cast<size_t>(cur - bufAt);
        if (n > buf.size()) n = buf.size();
        for (size_t at = 0; at < n;) {
            int part = static_cast<int>(std::min<size_t>(n - at, kBlock));
            int w = WriteBlock(buf.data() + at, part);
            if (w != part) return w < 0 ? w : -ZBMsg::DS_WriteError;
            at += static_cast<size_t>(part);
        }
        if (n) Progress(ZBProgress::Step, ZBMsg::PR_Copying, static_cast<int64_t>(n), "");
        written += static_cast<int64_t>(n);
        buf.erase(0, n);
        bufAt += static_cast<int64_t>(n);
        return 0;
    };
    int count = 0;
    for (int i = first; i < Count(); ++i) {
        TZBCopyRec* e = eligible(i, src);
        if (!e || e->Link->RelOffLocalHdr() != cur) break;
        size_t rel = static_cast<size_t>(cur - bufAt);
        if (!fill(rel + ZB_LOCAL_SIZE)) break;
        const size_t header =
            ZB_LOCAL_SIZE + size_t(ZBGet16(buf.data() + rel + 26)) + ZBGet16(buf.data() + rel + 28);
        if (!fill(rel + header) || !e->Link->LocalAgrees(buf.data() + rel, header)) break;
        int64_t length = int64_t(header) + e->CompressedSize();
        if (count == 0 && FWorker && FWorker->Verbosity() < zvTrace)
            FWorker->Progress()->FItemName =
                FWorker->ZipFmtLoadStr(ZBMsg::GE_Copying, {e->FileName()});
        e->Placed(outStart + (cur - start), FDiskNr < 0 ? 0 : FDiskNr);
        cur += length;
        ++count;
        if (cur - bufAt > static_cast<int64_t>(buf.size())) {
            // A large entry: what is buffered goes out, the rest of it is copied straight.
            int64_t rest = cur - bufAt - static_cast<int64_t>(buf.size());
            cur = bufAt + static_cast<int64_t>(buf.size());
            if (int r = flush(); r < 0) return r;
            int64_t copied = CopyFrom(src, rest);
            if (copied != rest) return static_cast<int>(copied < 0 ? copied : -ZBMsg::DS_DataCopy);
            written += copied;
            cur = bufAt = bufAt + rest;
        } else if (cur - bufAt >= static_cast<int64_t>(kBlock)) {
            if (int r = flush(); r < 0) return r;
        }
    }
    if (count == 0) return 0;
    if (int r = flush(); r < 0) return r;
    return count;
}

int64_t TZBCopyRec::ProcessSize() {
    return LocalHeaderSize() + FCompressedSize + ((FFlag & 0x08) ? 16 : 0);
}

int64_t TZBCopyRec::Process() {
    TZBZipFile* out = Owner();
    TZBCore* w = out->Worker();
    if (w && w->Verbosity() < zvTrace)
        w->Progress()->FItemName = w->ZipFmtLoadStr(ZBMsg::GE_Copying, {FileName()});
    if (w && w->Verbosity() >= zvVerbose) w->TraceLine("Copying local");
    if (!Link) return -ZBMsg::AD_InternalError;
    // An entry whose header is not changed keeps its local header byte for byte (its own
    // local extra field included); a changed one gets a new header.
    bool keepLocal = KeepsLocal();
    std::string raw;
    int r = Link->CheckLocal(keepLocal ? &raw : nullptr);
    if (r < 0) return r;
    int disk = out->DiskNr();
    int64_t pos = out->IsOpen() ? out->Position() : 0;
    int n;
    if (keepLocal && raw.size() <= ZBWholeBlockMax) {
        n = static_cast<int>(raw.size());
        if (out->WriteBlock(raw.data(), -n) != n) return -ZBMsg::DS_LOHBadWrite;
    } else {
        n = WriteLocal(FDateTime, FCRC32);
    }
    if (n < 0) return n;
    // A header that did not fit went to the start of the next volume.
    if (out->DiskNr() != disk) {
        disk = out->DiskNr();
        pos = out->Position() - n;
    }
    out->Progress(ZBProgress::Step, ZBMsg::PR_Copying, n, "");
    FRelOffLocalHdr = pos;
    FStartOnDisk = static_cast<uint16_t>(disk < 0 ? 0 : disk);
    out->Progress(ZBProgress::NewEntry, 0, FCompressedSize, FileName());
    int64_t copied = out->CopyFrom(Link->Owner(), FCompressedSize);
    if (copied != FCompressedSize) return copied < 0 ? copied : -ZBMsg::DS_DataCopy;
    int64_t total = n + copied;
    int d = WriteDataDescriptor(out);
    if (d < 0) return d;
    if (d > 0) out->Progress(ZBProgress::Step, ZBMsg::PR_Copying, d, "");
    return total + d;
}
