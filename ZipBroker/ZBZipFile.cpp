#include "ZipBroker/ZBZipFile.h"

#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBHash.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBMatch.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"

#include <algorithm>

namespace {

const TZBWAux* AuxOf(const TZBCore* w) { return dynamic_cast<const TZBWAux*>(w); }

// Entries read between two progress reports and cancel checks.
constexpr uint32_t kListBatch = 512;
// The central directory is read in blocks of this size.
constexpr size_t kListBlock = 1024 * 1024;

// The CRC of the file's bytes from from to its end; false when they cannot be read.
bool CrcFrom(HANDLE h, int64_t from, uint32_t& crc) {
    LARGE_INTEGER at;
    at.QuadPart = from;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return false;
    std::vector<uint8_t> buf(64 * 1024);
    crc = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return false;
        if (got == 0) return true;
        crc = CalcCRC32(buf.data(), got, crc);
    }
}

}  // namespace

TZBZipFile::TZBZipFile(TZBCore* worker) : TZBEOC(worker) {}

void TZBZipFile::AfterConstruction() {
    TZBEOC::AfterConstruction();
    FHashList = CreateObj<TZBDirHashList>(FWorker);
    if (const TZBWAux* a = AuxOf(FWorker)) {
        FEncoding = a->Encoding();
        FEncodeAs = a->EncodeAs();
        FEncodingCP = a->EncodingCP();
        FSkipDirEntries = a->SkipFolderEntries();
    }
}

void TZBZipFile::BeforeDestruction() {
    ClearEntries();
    FreeAndNil(FStub);
    FreeAndNil(FHashList);
    TZBEOC::BeforeDestruction();
}

void TZBZipFile::AssignFrom(TZBWorkFile* other) {
    TZBEOC::AssignFrom(other);
    TZBZipFile* o = dynamic_cast<TZBZipFile*>(other);
    if (o && o != this) CopyEntries(o, -1);
}

bool TZBZipFile::UseUTF8() const { return FWorker && FWorker->UseUTF8(); }

bool TZBZipFile::AddDirNames() const {
    const TZBWAux* a = AuxOf(FWorker);
    return a && a->AddOptions().Contains(::AddDirNames);
}

void TZBZipFile::Diag(const AnsiString& text) {
    if (FWorker && FWorker->Verbosity() >= zvTrace) FWorker->ReportMessage(0, text);
}

void TZBZipFile::ZipTrace(const AnsiString& text) {
    if (FWorker) FWorker->TraceLine(text);
}

void TZBZipFile::Changed(int value, int phase) {
    if (OnChange.Assigned()) OnChange(this, value, phase);
}

void TZBZipFile::SetEncoding(TZBEncodingOpts e) {
    if (e == FEncoding) return;
    ClearCachedNames();
    FEncoding = e;
}

void TZBZipFile::SetEncodingCP(unsigned cp) {
    if (cp == FEncodingCP) return;
    ClearCachedNames();
    FEncodingCP = cp;
}

void TZBZipFile::ClearCachedNames() {
    for (TZBIRec* e : FEntries)
        if (e) e->ClearCachedName();
    FHashList->Clear();
}

// ---- entries ---------------------------------------------------------------------------------

TZBIRec* TZBZipFile::Entry(int index) const {
    return index >= 0 && index < Count() ? FEntries[static_cast<size_t>(index)] : nullptr;
}

TZBIRec* TZBZipFile::EntryIfCurrent(int stamp, int index) const {
    return stamp == FStamp ? Entry(index) : nullptr;
}

int TZBZipFile::Add(TZBIRec* entry) {
    FEntries.push_back(entry);
    if (!FHashList->IsEmpty()) FHashList->Add(entry);
    return Count() - 1;
}

void TZBZipFile::FreeEntry(int index) {
    if (index < 0 || index >= Count() || !FEntries[static_cast<size_t>(index)]) return;
    // The name index may point at it.
    if (FHashList && !FHashList->IsEmpty()) FHashList->Clear();
    TZBIRec* old = FEntries[static_cast<size_t>(index)];
    FEntries[static_cast<size_t>(index)] = nullptr;
    FreeObj(old);
}

void TZBZipFile::ClearEntries() {
    for (TZBIRec*& e : FEntries) {
        TZBIRec* old = e;
        e = nullptr;
        FreeObj(old);
    }
    FEntries.clear();
    FEntries.shrink_to_fit();
    if (FHashList) FHashList->Clear();
    FAppendIndex = -1;
    FSelCount = 0;
}

void TZBZipFile::CopyEntries(TZBZipFile* source, int last) {
    if (!source || source == this) return;
    TZBEOC::AssignFrom(source);
    FStamp = FWorker ? FWorker->NextStamp() : FStamp + 1;
    FFilesRead = source->FFilesRead;
    FAppendIndex = source->FAppendIndex;
    OnChange = source->OnChange;
    FSelCount = source->FSelCount;
    FSFXOffset = source->FSFXOffset;
    FOpenResult = source->FOpenResult;
    FEncoding = source->FEncoding;
    FEncodeAs = source->FEncodeAs;
    FEncodingCP = source->FEncodingCP;
    FSkipDirEntries = source->FSkipDirEntries;
    FreeAndNil(FStub);
    FUseStub = false;
    if (source->FUseStub && source->FStub) {
        FStub = CreateObj<TMemoryStream>();
        source->FStub->SetPosition(0);
        int64_t n = FStub->CopyFrom(source->FStub, source->FStub->Size());
        FUseStub = n == source->FStub->Size();
    }
    int n = last < 0 || last >= source->Count() ? source->Count() : last + 1;
    for (int i = 0; i < n; ++i) {
        TZBIRec* s = source->Entry(i);
        if (!s) continue;
        TZBIRec* e = CreateObj<TZBIRec>(this);
        e->AssignFrom(*s);
        Add(e);
    }
}

int TZBZipFile::HashEntries(TZBDirHashList* list, uint32_t filter) {
    list->AutoSize(static_cast<unsigned>(Count()));
    int dups = 0;
    for (TZBIRec* e : FEntries) {
        if (!e) continue;
        if (filter != 0xFFFFFFFF) {
            if (e->StatusBits() & 0x2C) continue;
            if (filter && !(e->StatusBits() & filter)) continue;
        }
        if (list->Add(e)) ++dups;
    }
    return dups;
}

int TZBZipFile::CheckDuplicate(TZBIRec* entry) {
    if (FHashList->IsEmpty()) HashEntries(FHashList, 0);
    TZBIRec* held = FHashList->Add(entry);
    if (!held || held == entry) return -1;
    Diag("Duplicate FileName: " + entry->FileName());
    for (int i = 0; i < Count(); ++i)
        if (FEntries[static_cast<size_t>(i)] == held) return i;
    return -1;
}

int TZBZipFile::NextIndex(int index) const {
    if (index < -1) return ZBNoIndex;
    for (int i = index + 1; i < Count(); ++i) {
        TZBIRec* e = FEntries[static_cast<size_t>(i)];
        if (!FSkipDirEntries || (e && !(e->StatusBits() & zsbDirOnly))) return i;
    }
    return ZBNoIndex;
}

int TZBZipFile::NextSelected(int index) const {
    if (index < -1) return ZBNoIndex;
    uint32_t mask = FSkipDirEntries ? 0x16 : 0x06;
    for (int i = index + 1; i < Count(); ++i) {
        TZBIRec* e = FEntries[static_cast<size_t>(i)];
        if (e && (e->StatusBits() & mask) == zsbSelected) return i;
    }
    return ZBNoIndex;
}

// ---- finding and selecting -------------------------------------------------------------------

TZBIRec* TZBZipFile::FindNext(const AnsiString& name, int& index, bool wild) {
    if (name.empty()) {
        index = ZBNoIndex;
        return nullptr;
    }
    // Not wild: a name, taken as it stands even with a '*' in it (one read from an entry).
    if (!wild && index < 0 && !FHashList->IsEmpty()) {
        TZBIRec* e = FHashList->Find(name);
        if (e && !(e->StatusBits() & zsbSkipSearch)) {
            index =
                static_cast<int>(std::find(FEntries.begin(), FEntries.end(), e) - FEntries.begin());
            return e;
        }
        if (!e) {
            index = ZBNoIndex;
            return nullptr;
        }
    }
    if (!wild) {
        // Entry by entry, names compare as the index's folded form does; the choice among
        // them is the index's (ZENamePick.h).
        const bool utf8 = UseUTF8();
        auto pick = zname::MakePick<int>([this](int a, int b) {
            return SameExactName(FEntries[static_cast<size_t>(a)]->FileName(),
                                 FEntries[static_cast<size_t>(b)]->FileName());
        });
        uint32_t hash = FHashList->FoldHashOf(name);
        for (int i = NextIndex(index); i != ZBNoIndex && !pick.Decided(); i = NextIndex(i)) {
            TZBIRec* e = FEntries[static_cast<size_t>(i)];
            if (!e || (e->StatusBits() & zsbSkipSearch)) continue;
            if (FHashList->FoldHashOf(e->FileName()) != hash) continue;
            pick.Offer(i, NameLikeness(name, e->FileName(), utf8));
        }
        index = pick.Found() ? pick.Result() : ZBNoIndex;
        return pick.Found() ? FEntries[static_cast<size_t>(index)] : nullptr;
    }
    for (int i = NextIndex(index); i != ZBNoIndex; i = NextIndex(i)) {
        TZBIRec* e = FEntries[static_cast<size_t>(i)];
        if (!e || (e->StatusBits() & zsbSkipSearch)) continue;
        if (FileNameMatch(name, e->FileName(), UseUTF8())) {
            index = i;
            return e;
        }
    }
    index = ZBNoIndex;
    return nullptr;
}

TZBIRec* TZBZipFile::FindName(const AnsiString& name, int& index) {
    return FindNext(name, index, !CanHash(name));
}

TZBIRec* TZBZipFile::FindNameSkipping(const AnsiString& name, int& index, TZBIRec* entry) {
    // A new name may not be one that another entry holds in any case, even where the name
    // would select none of several. While the index holds every entry it answers that from
    // its folded chain, so renaming many entries costs no walk of the archive per name.
    if (entry && index < 0 && !FHashList->IsEmpty() && FHashList->Held() == FEntries.size()) {
        TZBIRec* found = FHashList->FindOther(name, entry);
        index = found ? static_cast<int>(std::find(FEntries.begin(), FEntries.end(), found) -
                                         FEntries.begin())
                      : ZBNoIndex;
        return found;
    }
    if (entry) entry->SetStatusBit(zsbSkipSearch);
    // The index answers from the hash list cannot skip an entry: search entry by entry.
    int i = index < 0 ? -1 : index;
    TZBIRec* found = FindNext(name, i, false);
    if (!found && entry) {
        for (int k = 0; k < Count(); ++k) {
            TZBIRec* e = FEntries[static_cast<size_t>(k)];
            if (e && e != entry && FHashList->SameName(e->FileName(), name)) {
                found = e;
                i = k;
                break;
            }
        }
    }
    if (entry) entry->ClearStatusBit(zsbSkipSearch);
    index = found ? i : ZBNoIndex;
    return found;
}

bool TZBZipFile::SelectEntry(TZBIRec* entry, int action) {
    bool was = entry->TestStatusBit(zsbSelected);
    bool now = entry->Select(action == 0 ? 0 : action == 1 ? 1 : 2);
    if (now && !was)
        ++FSelCount;
    else if (!now && was)
        --FSelCount;
    return now;
}

void TZBZipFile::ClearSelection() {
    FSelCount = 0;
    for (TZBIRec* e : FEntries)
        if (e) e->Select(0);
}

std::vector<int> TZBZipFile::EntriesOf(const AnsiString& spec) {
    std::vector<int> found;
    zname::ReadSpecs(
        spec,
        [&](const AnsiString& name) {
            int i = -1;
            if (FindNext(name, i, false)) found.push_back(i);
        },
        [&](const AnsiString& wild) {
            int i = -1;
            while (FindNext(wild, i, true)) found.push_back(i);
        },
        TZBLeadBytes{UseUTF8()});
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

int TZBZipFile::Select(const AnsiString& spec, int action) {
    int selected = 0;
    if (spec.empty() || spec == "*.*" || spec == "*") {
        for (TZBIRec* e : FEntries)
            if (e && SelectEntry(e, action)) ++selected;
        return selected;
    }
    for (int i : EntriesOf(spec))
        if (SelectEntry(FEntries[static_cast<size_t>(i)], action)) ++selected;
    return selected;
}

bool TZBZipFile::TExclusion::Excludes(TZBIRec* e, bool utf8) const {
    for (const AnsiString& n : Picked)
        if (SameExactName(n, e->FileName())) return true;
    return !Wild.empty() && FileNameMatch(Wild, e->FileName(), utf8);
}

TZBZipFile::TExclusion TZBZipFile::Exclusion(const AnsiString& pattern) {
    // A plain name leaves out the entry it selects (and any other of exactly its name); a
    // wildcard spec every entry it matches, whatever the case.
    TExclusion x;
    zname::ReadSpecs(
        pattern,
        [&](const AnsiString& name) {
            int i = -1;
            if (TZBIRec* e = FindNext(name, i, false)) x.Picked.push_back(e->FileName());
        },
        [&](const AnsiString& wild) { x.Wild += (x.Wild.empty() ? "" : "|") + wild; },
        TZBLeadBytes{UseUTF8()});
    return x;
}

int TZBZipFile::SelectFile(const AnsiString& spec, const AnsiString& exclude, int action) {
    int handled = 0;
    const TExclusion excluded = Exclusion(exclude);
    const bool utf8 = UseUTF8();
    auto handle = [&](TZBIRec* e) {
        if (excluded.Excludes(e, utf8)) return;
        if (SelectEntry(e, action)) e->SetSelectArgs("");
        ++handled;
    };
    // A spec the caller gave that names nothing (an empty one too) selects nothing; only
    // the model's own Select takes "" for every entry.
    if (spec == "*.*" || spec == "*") {
        for (TZBIRec* e : FEntries)
            if (e) handle(e);
        return handled;
    }
    for (int i : EntriesOf(spec)) handle(FEntries[static_cast<size_t>(i)]);
    return handled;
}

int TZBZipFile::SelectFiles(TStrings* specs, TStrings* excludes, TStrings* skipped) {
    ClearSelection();
    int total = 0;
    if (!specs || specs->Count() < 1 || Count() < 1) return 0;
    AnsiString pattern;
    if (excludes)
        for (int i = 0; i < excludes->Count(); ++i) pattern += (i ? "|" : "") + excludes->Get(i);
    for (int i = 0; i < specs->Count(); ++i) {
        AnsiString spec = specs->Get(i);
        int n = SelectFile(spec, pattern, 1);
        if (n < 1) {
            if (skipped) skipped->Add(spec);
            Diag("Skipped filespec " + spec);
            continue;
        }
        total += n;
        if (n >= Count()) break;
    }
    return total;
}

// ---- opening and listing --------------------------------------------------------------------

int TZBZipFile::OpenArchive(bool skipZip64, bool noList) {
    int result = -ZBMsg::DS_NoInFile;
    ClearFileInfo();
    FFilesRead.clear();
    FStatusWord = (FStatusWord & ~uint32_t(zswBadEnd | zswShifted | 0x04)) | zswOpening;
    if (FWorkDrive->DriveIsFixed() || FWorkDrive->HasMedia(false)) result = OpenFile(skipZip64);
    if (result >= 0) {
        const AnsiString endPart = FFileName;
        DetectNaming();
        if (!skipZip64 && !noList) {
            FStatusWord |= zswEOCRead;
            if ((result & zswBadEnd) && FWorker) FWorker->ShowZipMsg(ZBMsg::DS_CECommentLen, true);
            if ((result & zswShifted) && FWorker)
                FWorker->ShowZipMsg(ZBMsg::LI_WrongZipStruct, true);
            int r = List();
            if (r == 0) {
                FStatusWord |= zswDirLoaded | zswAuxPending;
                SaveFileInfo();
                if (!FBytes) NoteFilesRead(endPart);
            } else {
                result = r;
            }
        }
    }
    FOpenResult = result;
    Diag("Open = " + (result >= 0 ? IntToStr(result) : LoadZipStr(-result)));
    return result;
}

void TZBZipFile::DetectNaming() {
    if (FNamingMode != zpnUnknown || FTotalDisks < 2) return;
    if (FWorkDrive->DriveType() == DRIVE_REMOVABLE &&
        SameText(FWorkDrive->VolumeLabel(), VolumeLabelFor(FDiskNr))) {
        FNamingMode = zpnVolume;
        return;
    }
    AnsiString n = ExtractNameOfFile(FFileName);
    if (n.size() < 4) {
        FNamingMode = zpnCompat;
        return;
    }
    int number = StrToIntDef(n.substr(n.size() - 3), -1);
    if (number == FDiskNr + 1 && FWorkDrive->DriveIsFixed()) {
        AnsiString saved = FFileName;
        FNamingMode = zpnNumbered;
        bool ok = CheckDisk();
        SetFileName(saved);
        FNamingMode = ok ? zpnNumbered : zpnCompat;
    }
}

int TZBZipFile::OpenFile(bool skipZip64) {
    FRealFileName = FFileName;
    int r = ReadEOC(skipZip64);
    int sfx = 0;
    if (r >= 0 && FArchiveKind == zakSFX && !FBytes) {
        FreeAndNil(FStub);
        AnsiString name = FFileName;
        uint32_t stubSize = 0;
        sfx = CheckSFXType(FHandle, name, stubSize);
        if (sfx >= zskKeptStub && stubSize <= kMaxStubBytes) {
            if (Seek(0, soBeginning) < 0) return r;
            FStub = CreateObj<TMemoryStream>();
            if (CopyData(FStub, stubSize) != static_cast<int>(stubSize)) FreeAndNil(FStub);
        }
        if (!SpanOptions().Contains(spExactName) && sfx >= zskDetachedFirst) {
            Close();
            SetFileName(ExtractFilePath(FFileName) + ExtractFileName(name));
            r = -ZBMsg::DS_NoInFile;
        }
    }
    if (r < 0 && r != -ZBMsg::WZ_InUse && !FBytes && !SpanOptions().Contains(spExactName))
        r = RetryMultiPart(skipZip64, r);
    return r;
}

int TZBZipFile::CheckDataBounds(int64_t dirStart) {
    if (FTotalDisks > 1 || FIsMultiDisk) return 0;
    struct Span {
        int64_t Start, End;
    };
    std::vector<Span> spans;
    spans.reserve(FEntries.size());
    for (TZBIRec* e : FEntries) {
        int64_t start = e->RelOffLocalHdr();
        int64_t end = start + ZB_LOCAL_SIZE + e->FileNameLength();
        if (start < 0 || e->CompressedSize() < 0 || e->CompressedSize() > dirStart - end)
            return -ZBMsg::AD_InvalidZip;
        spans.push_back({start, end + e->CompressedSize()});
    }
    // Writers put the directory in the order of the data: sorting is then not needed.
    auto before = [](const Span& a, const Span& b) { return a.Start < b.Start; };
    if (!std::is_sorted(spans.begin(), spans.end(), before))
        std::sort(spans.begin(), spans.end(), before);
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].Start < spans[i - 1].End) return -ZBMsg::AD_InvalidZip;
    return 0;
}

int TZBZipFile::List() {
    if (!FIsOpen) return -ZBMsg::DS_FileOpen;
    if (!(FStatusWord & zswEOCRead)) return -ZBMsg::LI_ErrorUnknown;
    ClearEntries();
    FStamp = FWorker ? FWorker->NextStamp() : FStamp + 1;
    Changed(FStamp, zcpCleared);
    int64_t stored = FCentralOffset, computed = stored;
    // Only a directory on the disk of the end records ends where they begin.
    const bool endsOnThisDisk = FDiskNr == FCentralDisk;
    if (FDiskNr != FCentralDisk) {
        SetDiskNr(FCentralDisk);
        FFileSize = Size();
    } else if (!FZip64) {
        computed = FFileSize - FCentralSize - ZB_EOC_SIZE - CommentLength();
    }
    FSFXOffset = computed >= 0 && computed <= 0xFFFFFFFF ? static_cast<uint32_t>(computed) : 0;
    if (FFileSize == ZB_EOC_SIZE) FSFXOffset = 0;
    if (stored != computed && FWorker) FWorker->ShowZipMsg(ZBMsg::LI_WrongZipStruct, true);
    uint8_t sig[4];
    if (stored < 0 || Seek(stored, soBeginning) != stored) return -ZBMsg::LI_ReadZipError;
    int64_t start = computed;
    if (Read(sig, 4) == 4 && ZBGet32(sig) == ZB_CENTRAL_SIG) start = stored;
    if (start < 0 || Seek(start, soBeginning) != start) return -ZBMsg::LI_ReadZipError;
    // The directory ends where the end records begin; every header must lie before that,
    // which also bounds the number of entries the claimed count can make us read.
    int64_t dirEnd = endsOnThisDisk ? EndRecordsOffset() : INT64_MAX;
    uint32_t count = FTotalEntries;
    int64_t room = dirEnd == INT64_MAX ? FFileSize : dirEnd - start;
    uint64_t most = room > 0 ? static_cast<uint64_t>(room) / ZB_CENTRAL_SIZE : 0;
    if (FWorker)
        FWorker->ReportProgress(ZBProgress::NewEntry, ZBMsg::PR_Loading,
                                LoadZipStr(ZBMsg::PR_Loading), count);
    Diag(Format("List - expecting %d files", static_cast<int>(count)));
    // What the end record claims is only believed as far as the directory can hold it.
    int expected = static_cast<int>(std::min<uint64_t>({count, most, uint64_t(INT32_MAX)}));
    // The model the file was just written from serves only when it is what the end
    // records describe: every entry in the directory, the directory where it was written.
    TZBZipFile* written = FWritten;
    FWritten = nullptr;
    if (written && (written->Count() != static_cast<int>(count) || int64_t(count) > expected ||
                    written->CentralOffset() != stored || stored != computed ||
                    written->CentralSize() != FCentralSize || FDiskNr != FCentralDisk ||
                    written->IsMultiDisk() || FTotalDisks > 1))
        written = nullptr;
    if (written)
        for (int i = 0; written && i < written->Count(); ++i)
            if (!written->Entry(i) || written->Entry(i)->TestStatusBit(zsbNoCentral))
                written = nullptr;
    FEntries.reserve(static_cast<size_t>(expected));
    Changed(expected, zcpSizing);
    try {
        // On one disk the directory (its size is bounded by the file) is read in large
        // blocks through one buffer, and the headers are decoded from those bytes.
        std::string dir;
        size_t at = 0;
        bool inMemory = !written && dirEnd != INT64_MAX && room <= 0x7FFFFFF0;
        int64_t unread = inMemory && room > 0 ? room : 0;
        // Makes at least need bytes from at on available, while the directory has them.
        auto fill = [&](size_t need) {
            if (dir.size() - at >= need || unread == 0) return;
            dir.erase(0, at);
            at = 0;
            size_t had = dir.size();
            size_t want = static_cast<size_t>(
                std::min<int64_t>(unread, int64_t(std::max(need - had, kListBlock))));
            dir.resize(had + want);
            if (Read(&dir[had], static_cast<int>(want)) != static_cast<int>(want))
                throw EZipBroker(ZBMsg::DS_CEHBadRead, true);
            unread -= static_cast<int64_t>(want);
        };
        // Headers beyond the count the end record claims are read too: a rewrite would
        // otherwise drop their entries.
        auto moreHeaders = [&]() {
            if (!inMemory) return false;
            fill(4);
            return dir.size() - at >= 4 && ZBGet32(dir.data() + at) == ZB_CENTRAL_SIG;
        };
        for (uint32_t i = 0; i < count || (i < UINT32_MAX && moreHeaders()); ++i) {
            if (i == count) Diag("List - more entries than the end record says");
            TZBIRec* rec = CreateObj<TZBIRec>(this);
            int r;
            if (written) {
                r = rec->TakeWritten(*written->Entry(static_cast<int>(i)));
                // Freed at once: the next entry is made in its memory instead of in new
                // pages, which cost more than the whole copy.
                written->FreeEntry(static_cast<int>(i));
            } else if (inMemory) {
                TZBCentralFields f;
                try {
                    const size_t fixed = ZB_CENTRAL_SIZE;
                    fill(fixed);
                    if (dir.size() - at >= fixed) {
                        const char* h = dir.data() + at;
                        fill(fixed + ZBGet16(h + 28) + ZBGet16(h + 30) + ZBGet16(h + 32));
                    }
                } catch (...) {
                    FreeObj(rec);
                    throw;
                }
                r = TZBIRec::DecodeCentral(dir.data() + at, dir.size() - at, f);
                if (r >= 0) {
                    at += ZB_CENTRAL_SIZE + size_t(f.NameLen) + f.ExtraLen + f.CommentLen;
                    rec->AssignCentral(std::move(f));
                }
            } else {
                r = rec->ReadCentral(this);
                if (r >= 0 && Position() > dirEnd) r = -ZBMsg::DS_CEHBadRead;
            }
            if (r < 0) {
                FreeObj(rec);
                throw EZipBroker(-r, true);
            }
            if (r > 0) FZip64 = true;
            if (FWorker && FWorker->Verbosity() >= zvTrace)
                Diag(Format("List - [%d] ", static_cast<int>(i)) + "\"" + rec->FileName() + "\"");
            FEntries.push_back(rec);
            Changed(static_cast<int>(i), zcpEntryAdded);
            if (rec->RelOffLocalHdr() < static_cast<int64_t>(FSFXOffset))
                FSFXOffset = static_cast<uint32_t>(rec->RelOffLocalHdr());
            // Progress and the cancel check pump the message queue, which costs far more
            // than reading a header: they run once per batch of entries.
            if (FWorker && ((i + 1) % kListBatch == 0 || i + 1 == count)) {
                FWorker->ReportProgress(ZBProgress::Step, 0, "", (i % kListBatch) + 1);
                FWorker->CheckCancel();
            }
        }
        if (FEntries.size() > count) FTotalEntries = static_cast<uint32_t>(FEntries.size());
        int r = CheckDataBounds(start);
        if (r < 0) throw EZipBroker(-r, true);
        // The name index is made once the entries are all read (until then a search goes
        // entry by entry).
        FHashList->AutoSize(static_cast<unsigned>(expected));
        FHashList->AddAll(FEntries);
    } catch (...) {
        if (FWorker) FWorker->ReportProgress(ZBProgress::EndEntry, 0, "", 0);
        FFileName.clear();
        FSFXOffset = 0;
        Close();
        ClearEntries();
        Changed(0, zcpInvalidated);
        throw;
    }
    FStatusWord = (FStatusWord & ~uint32_t(0x07)) | zswDirLoaded;
    if (FWorker) FWorker->ReportProgress(ZBProgress::EndEntry, 0, "", 0);
    int64_t grown = int64_t(FSFXOffset) + (computed - start);
    FSFXOffset = grown >= 0 && grown <= 0xFFFFFFFF ? static_cast<uint32_t>(grown) : 0;
    FCentralOffset = start;
    Changed(Count(), zcpComplete);
    return 0;
}

int TZBZipFile::Reopen(uint32_t mode) {
    if (!FIsOpen || FOpenMode != mode) {
        Close();
        Diag("Trace: Reopening " + FFileName);
        if (!Open(mode)) {
            Diag("Could not reopen: " + FFileName);
            return -ZBMsg::DS_FileError;
        }
    }
    if ((FStatusWord & zswDirLoaded) && !IsUnchanged()) {
        ZipTrace("File has changed! " + FFileName);
        return -ZBMsg::GE_FileChanged;
    }
    return 0;
}

int TZBZipFile::ReopenForEntries() {
    if (TotalDisks() <= 1) return Reopen(0);
    const int last = DiskNr();
    SetSpanMode(zsmMulti);
    SetDiskNrField(last);
    return 0;
}

void TZBZipFile::NoteFilesRead(const AnsiString& endPart) {
    FFilesRead.clear();
    auto note = [this, &endPart](const AnsiString& name) {
        TFileRead f;
        f.Name = name;
        const bool last = name == endPart;
        HANDLE h = CreateFileA(name.c_str(), last ? GENERIC_READ : 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            f.Found = GetFileInformationByHandle(h, &f.Info) != 0;
            // Another writer may change a comment or a record in place, keeping the file,
            // its size, time and end record: the directory and what follows are noted too.
            const int64_t from = std::max<int64_t>(0, EndRecordsOffset() - FCentralSize);
            if (last && f.Found && CrcFrom(h, from, f.TailCrc)) f.TailFrom = from;
            CloseHandle(h);
        }
        FFilesRead.push_back(f);
    };
    if (FTotalDisks < 2) {
        note(endPart);
        return;
    }
    // The parts on disk beside each other are named after the one holding the end records;
    // parts told apart by their volume labels cannot be looked at together.
    auto compatPart = [&](int i) {
        return ChangeFileExt(endPart, Format(i < 9 ? ".z0%d" : ".z%d", i + 1));
    };
    uint8_t naming = FNamingMode;
    if (naming == zpnUnknown && FWorkDrive->DriveIsFixed())
        naming = FileExists(compatPart(0))                    ? zpnCompat
                 : FileExists(NumberedPart(endPart, 1, true)) ? zpnNumbered
                                                              : zpnUnknown;
    if (naming != zpnNumbered && naming != zpnCompat) return;
    for (int i = 0; i + 1 < FTotalDisks; ++i)
        note(naming == zpnNumbered ? NumberedPart(endPart, i + 1, true) : compatPart(i));
    note(endPart);
}

int TZBZipFile::StillAsRead(std::vector<HANDLE>& held, AnsiString& inUse) {
    if (!(FStatusWord & zswDirLoaded) || FBytes || FFilesRead.empty()) return 0;
    for (size_t i = 0; i < FFilesRead.size(); ++i) {
        const TFileRead& was = FFilesRead[i];
        // Shared for reading only: another writer cannot change the file until it is let go,
        // and one that has it open for writing now is in the middle of changing it.
        HANDLE h = CreateFileA(was.Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD why = GetLastError();
            if (IsInUseError(why)) {
                inUse = was.Name;
                return -ZBMsg::WZ_InUse;
            }
            // A part missing since the set was read: nothing is written from what is left.
            if (!was.Found && (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND))
                return -ZBMsg::DS_NoInFile;
            return -ZBMsg::DS_FileChanged;
        }
        held.push_back(h);
        BY_HANDLE_FILE_INFORMATION now{};
        // Another writer may keep the time (or the size): the file itself must be the one
        // read as well.
        bool same = was.Found && GetFileInformationByHandle(h, &now) &&
                    now.dwVolumeSerialNumber == was.Info.dwVolumeSerialNumber &&
                    now.nFileIndexHigh == was.Info.nFileIndexHigh &&
                    now.nFileIndexLow == was.Info.nFileIndexLow &&
                    now.nFileSizeHigh == was.Info.nFileSizeHigh &&
                    now.nFileSizeLow == was.Info.nFileSizeLow &&
                    CompareFileTime(&now.ftLastWriteTime, &was.Info.ftLastWriteTime) == 0;
        if (same && i + 1 == FFilesRead.size()) {
            // The end record where it was read, with the size of the directory that was read
            // (a field standing for a Zip64 value says nothing here).
            LARGE_INTEGER at;
            at.QuadPart = FEOCOffset;
            uint8_t rec[ZB_EOC_SIZE] = {};
            DWORD got = 0;
            same = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                   ReadFile(h, rec, sizeof rec, &got, nullptr) && got == sizeof rec &&
                   ZBGet32(rec) == ZB_EOC_SIG;
            const uint32_t size = ZBGet32(rec + 12);
            same = same && (size == 0xFFFFFFFF || size == uint32_t(FCentralSize));
            uint32_t crc = 0;
            same =
                same && (was.TailFrom < 0 || (CrcFrom(h, was.TailFrom, crc) && crc == was.TailCrc));
        }
        if (!same) return -ZBMsg::DS_FileChanged;
    }
    return 0;
}

// ---- stub ------------------------------------------------------------------------------------

void TZBZipFile::TakeStub(TZBZipFile* other) {
    FreeAndNil(FStub);
    if (other) {
        FStub = other->FStub;
        other->FStub = nullptr;
    }
}

void TZBZipFile::SetStub(TMemoryStream* stub) {
    if (stub == FStub) return;
    FreeAndNil(FStub);
    FStub = stub;
}

int ZBOpenArchiveBytes(TZBZipFile* zip, const std::string* bytes) {
    try {
        if (!zip->OpenBytes(bytes)) return -ZBMsg::DS_FileOpen;
        int r = zip->OpenArchive(false, false);
        zip->OpenBytes(nullptr);
        return r;
    } catch (const EZipBroker& e) {
        zip->OpenBytes(nullptr);
        return -e.Ident();
    }
}
