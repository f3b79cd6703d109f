/*
 * Lets the application list and read the entries of the loaded archive through small views that
 * hold a stamp and an index but no record. A getter passes its pair through the container to the
 * current model and falls back to a default when no record comes back. The model drives the
 * listing through ZipChanged: cleared, sized, one call per entry, complete. Changes of the
 * directory go through Restamp, which gives the views a new stamp and empties the visible count
 * before AddView binds them again. Views stay allocated between listings and are freed by
 * ClearViews.
 */
#include "ZipBroker/ZBCenDir.h"

#include "ZipBroker/ZBCore.h"

// ---- TZBCentralEntry: every operation reads the record only while the view is current ----

TZBIRec* TZBCentralEntry::Record() const {
    return FOwner ? FOwner->EntryIfCurrent(FStamp, FIndex) : nullptr;
}

// Looks the record up anew on each call, so a view does not keep a record pointer that a reread
// would leave dangling.
#define ZB_VIEW(type, name, fallback)                                                              \
    type TZBCentralEntry::name() const {                                                           \
        TZBIRec* r = Record();                                                                     \
        return r ? r->name() : type(fallback);                                                     \
    }

ZB_VIEW(int64_t, CompressedSize, 0)
ZB_VIEW(uint16_t, CompressionMethod, 0)
ZB_VIEW(uint32_t, CRC32, 0)
ZB_VIEW(uint32_t, DateTime, 0)
ZB_VIEW(bool, Encrypted, false)
ZB_VIEW(uint32_t, ExtFileAttrib, 0)
ZB_VIEW(AnsiString, ExtraField, "")
ZB_VIEW(uint16_t, ExtraFieldLength, 0)
ZB_VIEW(AnsiString, FileComment, "")
ZB_VIEW(uint16_t, FileCommentLen, 0)
ZB_VIEW(AnsiString, FileName, "")
ZB_VIEW(uint16_t, FileNameLength, 0)
ZB_VIEW(uint16_t, Flag, 0)
ZB_VIEW(AnsiString, HeaderName, "")
ZB_VIEW(uint16_t, IntFileAttrib, 0)
ZB_VIEW(int64_t, RelOffLocalHdr, 0)
ZB_VIEW(uint16_t, StartOnDisk, 0)
ZB_VIEW(uint32_t, StatusBits, 0)
ZB_VIEW(int64_t, UncompressedSize, 0)
ZB_VIEW(uint16_t, VersionMadeBy, 0)
ZB_VIEW(uint16_t, VersionNeeded, 0)
#undef ZB_VIEW

int TZBCentralEntry::Encoded() const {
    // Written out because the record's method has another name, and a stale view answers 2 here,
    // not 0.
    TZBIRec* r = Record();
    return r ? r->NameEncoding() : 2;
}

AnsiString TZBCentralEntry::ExtraData(uint16_t tag) const {
    TZBIRec* r = Record();
    return r ? r->ExtraData(tag) : AnsiString();
}

// ---- TZBCenDir ----------------------------------------------------------------------------

namespace {
constexpr uint32_t FolderOnlyStatus = 16;
}

TZBCenDir::TZBCenDir(TZBCore* worker) : FWorker(worker) {}

// The event is unhooked before the model is freed, so nothing the model raises while it goes
// reaches a half-destroyed container.
TZBCenDir::~TZBCenDir() {
    ClearViews();
    if (FCurrent) FCurrent->OnChange.Clear();
    FreeAndNil(FCurrent);
}

// Reading can have effects: the first call goes through SetCurrent, which hooks OnChange and
// raises OnDirUpdate.
TZBZipFile* TZBCenDir::GetCurrent() {
    if (!FCurrent) SetCurrent(CreateObj<TZBZipFile>(FWorker));
    return FCurrent;
}

void TZBCenDir::SetCurrent(TZBZipFile* model) {
    // Setting the same model again must stop here, as the code below would free it and then keep
    // the pointer.
    if (model == FCurrent) return;
    Restamp();
    if (FCurrent) FCurrent->OnChange.Clear();
    FreeAndNil(FCurrent);
    FCurrent = model;
    if (model) {
        model->OnChange = TZBZipChangeEvent(this, &TZBCenDir::ZipChanged);
        FStamp = model->Stamp();
        const int n = model->Count();
        if (n > 0) {
            EnsureViews(n);
            // EnsureViews ends in Restamp, which moves FStamp on, so the model's stamp is taken
            // again.
            FStamp = model->Stamp();
            FCount = 0;
            for (int i = 0; i < n; ++i)
                if (AddView(i) && FWorker) FWorker->NotifyNewName(FCount - 1);
        }
    }
    if (FWorker) FWorker->NotifyDirUpdate();
}

void TZBCenDir::ClearCurrent() {
    ClearViews();
    if (FCurrent) FCurrent->OnChange.Clear();
    FreeAndNil(FCurrent);
}

void TZBCenDir::ClearViews() {
    FCount = 0;
    FIgnored = 0;
    for (TZBCentralEntry* v : FViews) delete v;
    FViews.clear();
}

TZBDirEntry* TZBCenDir::DirEntry(int i) const {
    return (i >= 0 && i < FCount) ? FViews[static_cast<size_t>(i)] : nullptr;
}

TZBIRec* TZBCenDir::EntryIfCurrent(int stamp, int index) {
    return FCurrent ? FCurrent->EntryIfCurrent(stamp, index) : nullptr;
}

void TZBCenDir::SetIgnoreFolders(bool on) {
    if (on == FIgnoreFolders) return;
    FIgnoreFolders = on;
    Rebuild();
}

// Binds the next free view to entry index; false means no record or a hidden folder. With folders
// ignored and the entries folder, a, b, view 0 gets index 1, view 1 gets index 2 and FIgnored
// becomes 1.
bool TZBCenDir::AddView(int index) {
    TZBIRec* r = FCurrent ? FCurrent->Entry(index) : nullptr;
    if (!r) return false;
    if (FIgnoreFolders && r->TestStatusBit(FolderOnlyStatus)) {
        ++FIgnored;
        return false;
    }
    if (static_cast<size_t>(FCount) >= FViews.size())
        FViews.push_back(new TZBCentralEntry(this, 0, 0));
    TZBCentralEntry* v = FViews[static_cast<size_t>(FCount)];
    v->FIndex = index;
    v->FStamp = FCurrent->Stamp();
    ++FCount;
    return true;
}

// The list grows but does not shrink, and the restamp happens even for n = 0, so callers must set
// stamps and count afterwards.
void TZBCenDir::EnsureViews(int n) {
    if (n > 0 && FViews.size() < static_cast<size_t>(n)) {
        FViews.reserve(static_cast<size_t>(n));
        while (FViews.size() < static_cast<size_t>(n))
            FViews.push_back(new TZBCentralEntry(this, FStamp, static_cast<int>(FViews.size())));
    }
    Restamp();
}

void TZBCenDir::Restamp() {
    FStamp = FWorker ? FWorker->NextStamp() : FStamp + 1;
    for (size_t i = 0; i < FViews.size(); ++i) {
        FViews[i]->FIndex = static_cast<int>(i);
        FViews[i]->FStamp = FStamp;
    }
    FCount = 0;
}

void TZBCenDir::Rebuild() {
    FIgnored = 0;
    const int n = FCurrent ? FCurrent->Count() : 0;
    EnsureViews(n);
    FCount = 0;
    // Without the filter view i is entry i. Views from n upward keep the container's new stamp
    // from EnsureViews.
    if (!FIgnoreFolders) {
        const int stamp = FCurrent ? FCurrent->Stamp() : FStamp;
        for (int i = 0; i < n; ++i) {
            FViews[static_cast<size_t>(i)]->FIndex = i;
            FViews[static_cast<size_t>(i)]->FStamp = stamp;
        }
        FCount = n;
    } else {
        for (int i = 0; i < n; ++i) AddView(i);
    }
}

// The meaning of value depends on the phase: the expected number of entries for zcpSizing, the
// model's index for zcpEntryAdded.
void TZBCenDir::ZipChanged(TObject*, int value, int phase) {
    switch (phase) {
    case zcpCleared:
        // The views stay allocated (stale) so that one the application kept is not freed
        // under it; they are reused by the listing that follows.
        Restamp();
        FIgnored = 0;
        break;
    case zcpSizing: EnsureViews(value); break;
    case zcpEntryAdded:
        // Reports the position among the visible views, which is lower than the model's index once
        // a folder was skipped.
        if (AddView(value) && FWorker) FWorker->NotifyNewName(FCount - 1);
        break;
    case zcpComplete:
        if (FWorker) FWorker->NotifyDirUpdate();
        break;
    case zcpInvalidated: Restamp(); break;
    default: break;
    }
}

int64_t TZBCenDir::ZipEOC() const { return FCurrent ? FCurrent->EOCOffset() : 0; }
int64_t TZBCenDir::ZipSOC() const { return FCurrent ? FCurrent->CentralOffset() : 0; }
int64_t TZBCenDir::ZipFileSize() const { return FCurrent ? FCurrent->FileSize() : 0; }
bool TZBCenDir::IsSpanned() const { return FCurrent && FCurrent->TotalDisks() > 1; }
int TZBCenDir::TotalDisks() const { return FCurrent ? FCurrent->TotalDisks() : 0; }
uint32_t TZBCenDir::SFXOffset() const { return FCurrent ? FCurrent->SFXOffset() : 0; }
AnsiString TZBCenDir::ZipComment() const {
    return FCurrent ? FCurrent->ZipComment() : AnsiString();
}

bool CharInSet(char ch, const uint8_t (&set)[32]) {
    // A plain char may be signed, so without the cast a high character would give a negative
    // index. 'A' is 65: byte 8, bit 1.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128) return false;
    return (set[c >> 3] & (1u << (c & 7))) != 0;
}
