// Item containers: item records, string-list and wave items, containers and their files, waves.
#include "controls/VisContainer.h"

#include "base/ReadUndo.h"
#include "controls/VisCompress.h"

#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const char* const kCannotOpen = "Cannot open file %s";

// Built byte by byte, so the result depends neither on the machine's byte order nor on how p is
// aligned: 10 01 00 00 (hex) gives 0x110. The caller must have four bytes at p.
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// ReadBuffer throws when the stream ends early, so a short read does not yield a half-filled
// number.
uint32_t ReadU32(TStream* s) {
    uint8_t b[4];
    s->ReadBuffer(b, 4);
    return GetLE32(b);
}

void WriteU32(TStream* s, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    s->WriteBuffer(b, 4);
}

// A count read from a stream must fit in what is left of it (each unit at least `unit` bytes).
void CheckFits(TStream* s, uint64_t count, uint64_t unit) {
    // The product is taken in 64 bits, so a 32-bit count times a small unit cannot wrap. With 10
    // bytes left, 3 units of 4 need 12 and are refused.
    int64_t left = s->Size() - s->Position();
    if (left < 0 || count * unit > uint64_t(left)) throw EReadError(SysConst::SReadError);
}

// The most the next payload may hold: the item limit, or what the read may still bring in.
uint32_t PayloadLimit() {
    return uint32_t(std::min<uint64_t>(kVisMaxItemBytes, TLoadBudget::Remaining()));
}

// A stream that appends to a byte vector, so that expanded data is not copied once more.
class TByteSink : public TStream {
public:
    explicit TByteSink(std::vector<uint8_t>& out) : FOut(out) {}
    const char* ClassName() const override { return "TByteSink"; }
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* buffer, int32_t count) override {
        // A zero or negative count must stop here, as the cast to size_t below would turn -1 into
        // a huge length.
        if (count <= 0) return 0;
        const auto* p = static_cast<const uint8_t*>(buffer);
        size_t need = FOut.size() + size_t(count);
        // Grows by a quarter, not twice over: less room left unused at the end.
        if (need > FOut.capacity()) FOut.reserve(std::max(need, FOut.size() + FOut.size() / 4));
        FOut.insert(FOut.end(), p, p + count);
        return count;
    }
    // Nothing is moved, because Write appends whatever was sought before. soCurrent answers the
    // current size, which is the position after the bytes written so far.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        if (origin == soBeginning) return offset;
        return int64_t(FOut.size()) + (origin == soEnd ? offset : 0);
    }

private:
    // Held by reference: the vector must outlive the sink, and its owner sees the bytes as they
    // arrive.
    std::vector<uint8_t>& FOut;
};

// Every size inside a wave image stays inside its bytes: the RIFF size, and each chunk up to
// "data". The system plays the image from memory and trusts these sizes.
bool WaveSizesHold(const std::vector<uint8_t>& d) {
    // The RIFF size leaves out its own 8 leading bytes: a 44-byte image stores 36. The sum is made
    // in 64 bits so that a size near the 32-bit maximum cannot wrap to a small end. The caller
    // must have checked that the header bytes are there.
    uint64_t end = uint64_t(GetLE32(d.data() + 4)) + 8;
    if (end > d.size()) return false;
    bool format = false;
    // Chunks start at 12, after "RIFF", the size and "WAVE". The loop condition keeps the 8-byte
    // chunk header inside the image before it is read.
    for (uint64_t at = 12; at + 8 <= end;) {
        const uint8_t* c = d.data() + at;
        uint32_t n = GetLE32(c + 4);
        if (at + 8 + n > end) return false;
        // With a "fmt " chunk of 16 bytes at 12, the next chunk is at 12 + 8 + 16 = 36. A format
        // chunk shorter than 16 bytes does not count as one.
        if (std::memcmp(c, "fmt ", 4) == 0) format = n >= 16;
        // The walk ends at "data", so chunks behind it are not checked, and a format chunk must
        // have come before it.
        if (std::memcmp(c, "data", 4) == 0) return format;
        at += 8 + uint64_t(n) + (n & 1);  // chunks are padded to an even size
    }
    // The image ended without a "data" chunk, so there is nothing to play.
    return false;
}

}  // namespace

// ---- waves -----------------------------------------------------------------------------------

const TClassInfo& TVisCustomWave::StaticClassInfo() {
    static const TClassInfo ci{"TVisCustomWave",
                               &TVisObject::StaticClassInfo(),
                               nullptr,
                               {props::Binary("Data", &TVisCustomWave::ReadData)},
                               {},
                               {}};
    return ci;
}

const TClassInfo& TVisWave::StaticClassInfo() {
    static const TClassInfo ci{"TVisWave", &TVisCustomWave::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

TVisCustomWave::~TVisCustomWave() {
    // The system may still be playing out of FData's buffer, which is freed right after this.
    if (!FData.empty()) Stop();
}

void TVisCustomWave::Assign(TPersistent* source) {
    if (auto* w = dynamic_cast<TVisCustomWave*>(source)) {
        if (w == this) return;
        // An empty source has to go through Clear, because TakeBytes refuses data without a wave
        // header. Otherwise a copy is handed over, and the source keeps its own bytes.
        if (w->FData.empty())
            Clear();
        else
            TakeBytes(std::vector<uint8_t>(w->FData));
        return;
    }
    TVisObject::Assign(source);
}

void TVisCustomWave::Clear() {
    if (!FData.empty()) Stop();
    FData.clear();
    FFileSize = FSampleRate = 0;
    FChannels = FFormatTag = FBlockAlign = 0;
    Changed();
}

// Common end of the loading methods: checks the size against the stream and the limits, reads the
// bytes and lets TakeBytes judge them. A size of zero clears the wave. The old wave stays in place
// until TakeBytes has accepted the new one.
void TVisCustomWave::LoadSized(TStream* s, int64_t size, const AnsiString& name) {
    if (size <= 0) {
        Clear();
        return;
    }
    // Must come before the vector is made: size can be a number read from the stream itself, and
    // it drives the allocation.
    CheckFits(s, uint64_t(size), 1);
    if (uint64_t(size) > kVisMaxItemBytes)
        throw EVisInvalidWave(AnsiString(ClassName()) + ": " +
                              TrimRight(Format(kCannotOpen, name)) +
                              Format(" (larger than the limit of %u bytes)",
                                     static_cast<unsigned>(kVisMaxItemBytes)));
    TLoadBudget budget;
    // Charged before the memory is taken, so that a load over its budget stops without allocating.
    TLoadBudget::Charge(uint64_t(size));
    std::vector<uint8_t> d(static_cast<size_t>(size));
    s->ReadBuffer(d.data(), static_cast<int32_t>(size));
    TakeBytes(std::move(d), name);
}

// Takes over the bytes of a complete wave image. Both checks come before the first change, so a
// refused image leaves the old data, the fields and a playing sound as they were.
void TVisCustomWave::TakeBytes(std::vector<uint8_t>&& d, const AnsiString& name) {
    // Data from a stream comes with an empty name, and TrimRight then removes the blank left at
    // the end of the message.
    AnsiString invalid = AnsiString(ClassName()) + ": " + TrimRight(Format(kCannotOpen, name));
    // "RIFF", size, "WAVE", "fmt ", chunk size, format tag, channels, rate, byte rate, 2 bytes.
    bool ok = d.size() >= 38 && std::memcmp(d.data(), "RIFF", 4) == 0 &&
              std::memcmp(d.data() + 8, "WAVE", 4) == 0 &&
              std::memcmp(d.data() + 12, "fmt ", 4) == 0;
    if (!ok) throw EVisInvalidWave(invalid);
    if (!WaveSizesHold(d)) throw EVisInvalidWave(invalid + " (its sizes pass the end of the data)");
    if (!FData.empty()) Stop();  // the old data may be playing
    // Moving in the new vector releases the old buffer, which is why the sound had to be stopped
    // first.
    FData = std::move(d);
    // This is the size field of the RIFF header, not the number of bytes held: 36 for a plain
    // 44-byte image.
    FFileSize = GetLE32(FData.data() + 4);
    // The fixed offsets hold because "fmt " was found at 12: its content starts at 12 + 8 = 20.
    // The last field read ends at byte 34, within the 38 checked above.
    FFormatTag = GetLE16(FData.data() + 20);
    FChannels = GetLE16(FData.data() + 22);
    FSampleRate = GetLE32(FData.data() + 24);
    FBlockAlign = GetLE16(FData.data() + 32);
    Changed();
}

// Takes what is left from the current position on, so a stream already at its end clears the wave.
void TVisCustomWave::LoadFromStream(TStream* s) { LoadSized(s, s->Size() - s->Position(), ""); }

void TVisCustomWave::LoadFromFile(const AnsiString& name) {
    TFileStream f(name, fmOpenRead | fmShareDenyRead);
    LoadSized(&f, f.Size(), name);
}

void TVisCustomWave::SaveToStream(TStream* s) const {
    if (!FData.empty()) s->WriteBuffer(FData.data(), static_cast<int32_t>(FData.size()));
}

// An empty wave still creates the file, with no bytes in it.
void TVisCustomWave::SaveToFile(const AnsiString& name) const {
    TFileStream f(name, fmCreate);
    SaveToStream(&f);
}

void TVisCustomWave::SaveToCompressedStream(TStream* s) const {
    TMemoryStream m;
    SaveToStream(&m);
    // Writing left the position at the end. Without going back, the compressor would find nothing
    // to read.
    m.SetPosition(0);
    VisCompressStream(&m, s, m.Size(), 0);
}

void TVisCustomWave::LoadFromCompressedStream(TStream* s) {
    TMemoryStream m;
    VisDecompressStream(s, &m, 0);
    // LoadFromStream measures from the current position, so the expanded data must be rewound or
    // it would count as empty.
    m.SetPosition(0);
    LoadFromStream(&m);
}

// Reads a four-byte length and then that many bytes, as WriteData puts them. A length of 0 clears
// the wave.
void TVisCustomWave::ReadData(TStream* s) {
    uint32_t n = ReadU32(s);
    LoadSized(s, n, "");
}

void TVisCustomWave::WriteData(TStream* s) const {
    WriteU32(s, static_cast<uint32_t>(FData.size()));
    SaveToStream(s);
}

// Mode 0 returns when the sound has ended, 1 plays in the background, 2 repeats in the background
// until stopped. The result is false for an empty wave, without an output device, or when the
// system refuses the sound.
bool TVisCustomWave::Play(int mode) {
    if (FData.empty() || waveOutGetNumDevs() == 0) return false;
    UINT flags = SND_NODEFAULT | SND_MEMORY;
    // Mode 2 needs this flag too, since the system accepts SND_LOOP only together with SND_ASYNC.
    if (mode >= 1) flags |= SND_ASYNC;
    if (mode == 2) flags |= SND_LOOP;
    // The system is given a pointer into FData, not a copy, so the buffer must not change while a
    // background sound plays. FPlaying tells that the call succeeded, not that the sound can still
    // be heard.
    FPlaying = sndPlaySoundA(reinterpret_cast<LPCSTR>(FData.data()), flags) != FALSE;
    return FPlaying;
}

void TVisCustomWave::Stop() {
    // A null sound stops whatever this call last started in the process, not one particular wave.
    // The test keeps a wave that was not started from silencing another one.
    if (FPlaying) sndPlaySoundA(nullptr, SND_MEMORY);
    FPlaying = false;
}

// ---- items -----------------------------------------------------------------------------------

const TClassInfo& TVisListItem::StaticClassInfo() {
    // The creator is null here, and KeepContent refuses to copy an item whose class has none, so a
    // concrete item class has to supply its own. "Internal" carries a whole record as ReadData
    // takes it.
    static const TClassInfo ci{"TVisListItem",
                               &TVisCustomComponent::StaticClassInfo(),
                               nullptr,
                               {props::Str("Description", &TVisListItem::SetDescription),
                                props::Int("Ident", &TVisListItem::SetIdent),
                                props::Bool("Compressed", &TVisListItem::SetCompressed),
                                props::Binary("Internal", &TVisListItem::ReadData)},
                               {},
                               {}};
    return ci;
}

TVisListItem::TVisListItem(TComponent* owner) : TVisCustomComponent(owner) {}

// An item made while a read is under way (a list's file, a form) is charged to it.
void TVisListItem::AfterConstruction() {
    TVisCustomComponent::AfterConstruction();
    TLoadBudget::Charge(RecordCost());
}

TVisListItem::~TVisListItem() {
    // Without this the list would keep a pointer to a destroyed item. VisFreeListItems detaches
    // its items first, so freeing a whole list does not come through here.
    if (FContainer) FContainer->RemoveListItem(this);
}

void TVisListItem::SetDescription(const AnsiString& v) {
    if (v == FDescription) return;
    // Before the assignment, so that a copy made now still holds the old value. The setters below
    // keep the same order.
    KeepContent();
    FDescription = v;
    Change();
}

void TVisListItem::SetIdent(uint16_t v) {
    if (v == FIdent) return;
    KeepContent();
    FIdent = v;
    Change();
}

void TVisListItem::SetCompressed(bool v) {
    if (v == FCompressed) return;
    KeepContent();
    FCompressed = v;
    Change();
}

// Setters and loaders end here, so the list that holds the item learns of each such change.
void TVisListItem::Change() {
    TVisCustomComponent::Change();
    if (FContainer) FContainer->ListItemChanged(this);
}

// Hands FKept a way to copy this item as it is now. SaveState's undo step later reads that copy
// back, so this must be called before the content is touched.
void TVisListItem::KeepContent() {
    FKept.Keep([this] {
        // The copy is brought in by the read: charged to it, so that a read too large to be put
        // back is refused before it changes the item.
        const TClassInfo* ci = ClassInfo();
        if (!ci || !ci->Create) throw EInvalidOperation(Format("%s cannot be copied", ClassName()));
        TLoadBudget::Charge(ContentCost());
        std::shared_ptr<TVisListItem> was(dynamic_cast<TVisListItem*>(ci->Create(nullptr)),
                                          [](TVisListItem* i) { FreeObj(i); });
        if (!was) throw EInvalidOperation(Format("%s cannot be copied", ClassName()));
        // CopyState takes the header fields and the content straight from this item, whatever the
        // concrete class.
        was->CopyState(this);
        return was;
    });
}

// Returns the step that undoes a read. The handle from FKept is looked into when that step runs,
// not now, so a copy made by a later KeepContent is found, and an item that was not changed costs
// no copy.
std::function<void()> TVisListItem::SaveState() {
    return [this, was = FKept.Wait(), inList = FContainer != nullptr,
            base = TVisCustomComponent::SaveState()] {
        // In no list before: out of the one it is in now (the list it was in puts it back
        // itself).
        if (!inList && FContainer) FContainer->RemoveListItem(this);
        if (*was) {  // what it holds changed
            CopyState(was->get());
            Change();
        }
        base();
    };
}

void VisCheckListItem(const IVisItemList* list, const TVisListItem* item) {
    const TClassInfo* want = list->ItemClass();
    // A list that names no item class takes any item; otherwise the item must be of that class or
    // descend from it.
    if (want && item->ClassInfo()->InheritsFrom(want)) return;
    // The interface has no class name of its own, so the object behind it is looked up for the
    // message.
    const auto* holder = dynamic_cast<const TObject*>(list);
    throw EInvalidOperation(Format("%s cannot hold an item of class %s",
                                   holder ? holder->ClassName() : "The list", item->ClassName()));
}

void TVisListItem::LeavingOwner() {
    if (FContainer) FContainer->RemoveListItem(this);
}

// Puts an item into the list given as its parent. A parent that is not an item list is ignored.
void TVisListItem::SetParentComponent(TComponent* parent) {
    if (auto* l = dynamic_cast<IVisItemList*>(parent)) l->AddListItem(this);
}

uint64_t TVisListItem::RecordCost() const { return kVisItemRecordCost; }

// Bit 1 is compressed, 2 a description, 4 an ident other than zero; the item classes below add 8
// for a payload. A compressed item with ident 7 and no description gives 1 + 4 = 5. The same byte
// opens the stored record and tells which fields follow.
uint8_t TVisListItem::GetFlags() const {
    return uint8_t((FCompressed ? 1 : 0) | (!FDescription.empty() ? 2 : 0) | (FIdent ? 4 : 0));
}

// Copies the header fields without reporting a change, so that callers can copy the content too
// and then report once.
void TVisListItem::AssignItem(const TVisListItem* source) {
    FCompressed = source->FCompressed;
    FDescription = source->FDescription;
    FIdent = source->FIdent;
}

// Reads one record: the flags byte, a description with a one-byte length, a four-byte ident, then
// the payload, each optional part as its bit says. Flags 6 with 02 'a' 'b' 07 00 00 00 is an item
// "ab" with ident 7 and no payload bit. Description and ident wait in locals until the payload has
// been read.
void TVisListItem::ReadData(TStream* s) {
    KeepContent();
    TLoadBudget budget;
    uint8_t flags = 0;
    s->ReadBuffer(&flags, 1);
    AnsiString description;
    if (flags & 2) {
        uint8_t n = 0;
        s->ReadBuffer(&n, 1);
        description.resize(n);
        if (n) s->ReadBuffer(&description[0], n);
    }
    // Four bytes are stored, but an ident has 16 bits: the upper half is dropped.
    uint16_t ident = flags & 4 ? static_cast<uint16_t>(ReadU32(s)) : 0;
    // The payload is read with the record's own settings; a failure puts the old ones back.
    const uint8_t oldFlags = GetFlags();
    const bool oldCompressed = FCompressed;
    // Set ahead of the payload because ReadPayload looks at FCompressed to choose between the
    // packed and the plain form.
    FCompressed = flags & 1;
    FlagsRead(flags);
    try {
        // WriteData uses the same condition, so both sides agree on whether a payload follows.
        // Without one the item is cleared, or its old content would stay under the new header.
        if ((flags & 8) || PayloadAlways())
            ReadPayload(s);
        else
            Clear();
    } catch (...) {
        // The header must again describe the content the item had before the failed read.
        FCompressed = oldCompressed;
        FlagsRead(oldFlags);
        throw;
    }
    // Nothing past this point reads the stream, so the description and ident change only along
    // with a complete payload.
    FDescription = std::move(description);
    FIdent = ident;
    Change();
}

// The bytes are complete before SetPayloadBytes is called, so a broken stream leaves the old
// content alone.
void TVisListItem::ReadPayload(TStream* s) { SetPayloadBytes(VisReadWrapped(s, FCompressed)); }

void TVisListItem::WritePayload(TStream* s) { VisWriteWrapped(s, PayloadBytes(), FCompressed); }

// Returns the payload of either form. The compressed form is expanded straight into the result
// through TByteSink; the plain form is a four-byte length and the bytes.
std::vector<uint8_t> VisReadWrapped(TStream* s, bool compressed) {
    std::vector<uint8_t> bytes;
    // Taken before reading, so that both forms are held to the same limit. The expanded size is
    // what counts, not the packed one.
    uint32_t limit = PayloadLimit();
    if (compressed) {
        TByteSink sink(bytes);
        VisDecompressStream(s, &sink, 0, limit);
    } else {
        uint32_t n = ReadU32(s);
        CheckFits(s, n, 1);  // the count drives the allocation: it must be there
        if (n > limit)
            throw EReadError(Format("Item data of %u bytes passes the limit of %u bytes",
                                    static_cast<unsigned>(n), static_cast<unsigned>(limit)));
        bytes.resize(n);
        if (n) s->ReadBuffer(bytes.data(), static_cast<int32_t>(n));
    }
    TLoadBudget::Charge(bytes.size());  // within the limit: it fits
    return bytes;
}

// Counterpart of VisReadWrapped. In the plain form an empty payload is four zero bytes.
void VisWriteWrapped(TStream* s, const std::vector<uint8_t>& bytes, bool compressed) {
    if (compressed) {
        TMemoryStream m;
        if (!bytes.empty()) m.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        // The compressor reads from the current position, which the write above left at the end.
        m.SetPosition(0);
        VisCompressStream(&m, s, m.Size(), 0);
    } else {
        WriteU32(s, static_cast<uint32_t>(bytes.size()));
        if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
}

void TVisListItem::WriteData(TStream* s) {
    // Taken once, so the parts written below match the byte already in the stream.
    uint8_t flags = GetFlags();
    s->WriteBuffer(&flags, 1);
    if (flags & 2) {
        // The length is one byte: a longer description is cut, not wrapped.
        uint8_t n = static_cast<uint8_t>(std::min<size_t>(FDescription.size(), 255));
        s->WriteBuffer(&n, 1);
        s->WriteBuffer(FDescription.data(), n);
    }
    // The 16-bit ident is widened to the four bytes that ReadData expects.
    if (flags & 4) WriteU32(s, FIdent);
    if ((flags & 8) || PayloadAlways()) WritePayload(s);
}

// String items.

const TClassInfo& TVisStringListItem::StaticClassInfo() {
    static const TClassInfo ci{"TVisStringListItem",
                               &TVisListItem::StaticClassInfo(),
                               &CreateForReader<TVisStringListItem>,
                               {{"Items",
                                 [](TPersistent* o, const TPropValue& v) {
                                     dynamic_cast<TVisStringListItem&>(*o).Items()->SetFromValue(
                                         v, "Items");
                                 },
                                 [](TPersistent* o) -> TPersistent* {
                                     return dynamic_cast<TVisStringListItem&>(*o).Items();
                                 },
                                 nullptr}},
                               {},
                               {}};
    return ci;
}

TVisStringListItem::TVisStringListItem(TComponent* owner)
    : TVisListItem(owner), FItems(CreateObj<TStringList>()) {}

TVisStringListItem::~TVisStringListItem() { FreeObj(FItems); }

// Takes over header and lines without calling Change, as needed for the private copy made by
// KeepContent. SaveState reports the change itself when it copies back.
void TVisStringListItem::CopyState(const TVisListItem* source) {
    auto* i = dynamic_cast<const TVisStringListItem*>(source);
    if (!i)
        throw EConvertError(Format("Cannot assign a %s to a %s", source->ClassName(), ClassName()));
    AssignItem(i);
    FItems->Assign(i->FItems);
}

// Accepts another string item or any string list. From a plain list only the lines are taken;
// description, ident and compression stay as they are.
void TVisStringListItem::Assign(TPersistent* source) {
    if (auto* i = dynamic_cast<TVisStringListItem*>(source)) {
        AssignItem(i);
        FItems->Assign(i->FItems);
        Change();
    } else if (auto* s = dynamic_cast<TStrings*>(source)) {
        FItems->Assign(s);
        Change();
    } else {
        TVisListItem::Assign(source);
    }
}

uint8_t TVisStringListItem::GetFlags() const {
    return uint8_t(TVisListItem::GetFlags() | (IsEmpty() ? 0 : 8));
}

std::vector<uint8_t> TVisStringListItem::PayloadBytes() const {
    AnsiString t = FItems->Text();
    return std::vector<uint8_t>(t.begin(), t.end());
}

// Each line costs its text plus a fixed amount, so a list of many empty lines is not free.
uint64_t TVisStringListItem::ContentCost() const {
    uint64_t n = 0;
    for (int i = 0; i < FItems->Count(); ++i) n += FItems->Get(i).size() + kLoadLineCost;
    return n;
}

// Splits the payload in two passes: the first counts the lines, the second adds them. The limit
// and the budget are checked between the two, before the old lines are cleared. "a", CR LF, CR LF,
// "b" gives three lines, the middle one empty; an end after the last line adds no further line.
void TVisStringListItem::SetPayloadBytes(std::vector<uint8_t>&& b) {
    // Lines as SetText splits them: CR, LF or CR LF ends one; a last line may have no end.
    auto lineEnd = [&b](size_t i, size_t& next) {
        while (i < b.size() && b[i] != '\r' && b[i] != '\n') ++i;
        // CR and LF are tried in this order, so CR LF counts as one end while LF CR counts as two.
        next = i;
        if (next < b.size() && b[next] == '\r') ++next;
        if (next < b.size() && b[next] == '\n') ++next;
        return i;
    };
    uint64_t lines = 0;
    // The first argument goes in by value and the second by reference, so the call moves i itself
    // to the start of the next line.
    for (size_t i = 0; i < b.size(); ++lines) lineEnd(i, i);
    if (lines > kVisMaxItemLines)
        throw EReadError(Format("String item of %u lines passes the limit of %u lines",
                                static_cast<unsigned>(lines),
                                static_cast<unsigned>(kVisMaxItemLines)));
    TLoadBudget::Charge(lines * kLoadLineCost);
    // Split straight from the bytes into a list that grows once: no second copy of the text.
    FItems->Clear();
    // The cast holds because the number of lines was checked against kVisMaxItemLines.
    FItems->SetCapacity(static_cast<int>(lines));
    for (size_t i = 0, next = 0; i < b.size(); i = next) {
        size_t end = lineEnd(i, next);
        // The line is the bytes from i up to, but not including, its end marks, so it may be
        // empty.
        FItems->AddMoved(AnsiString(reinterpret_cast<const char*>(b.data()) + i, end - i));
    }
}

// Wave items.

const TClassInfo& TVisWaveListItem::StaticClassInfo() {
    static const TClassInfo ci{"TVisWaveListItem",
                               &TVisListItem::StaticClassInfo(),
                               &CreateForReader<TVisWaveListItem>,
                               {props::Object("Wave", &TVisWaveListItem::Wave)},
                               {},
                               {}};
    return ci;
}

TVisWaveListItem::TVisWaveListItem(TComponent* owner)
    : TVisListItem(owner), FWave(CreateObj<TVisWave>(this)) {}

TVisWaveListItem::~TVisWaveListItem() { FreeObj(FWave); }

// The wave makes its own copy of the bytes, so source and copy can be changed or freed
// independently.
void TVisWaveListItem::CopyState(const TVisListItem* source) {
    auto* i = dynamic_cast<const TVisWaveListItem*>(source);
    if (!i)
        throw EConvertError(Format("Cannot assign a %s to a %s", source->ClassName(), ClassName()));
    AssignItem(i);
    FWave->Assign(i->FWave);
}

void TVisWaveListItem::Assign(TPersistent* source) {
    if (auto* i = dynamic_cast<TVisWaveListItem*>(source)) {
        AssignItem(i);
        FWave->Assign(i->FWave);
        Change();
    } else {
        TVisListItem::Assign(source);
    }
}

uint8_t TVisWaveListItem::GetFlags() const {
    return uint8_t(TVisListItem::GetFlags() | (IsEmpty() ? 0 : 8));
}

void TVisWaveListItem::SetPayloadBytes(std::vector<uint8_t>&& b) {
    // TakeBytes refuses anything without a wave header, so an empty payload has to clear the wave
    // instead.
    if (b.empty())
        FWave->Clear();
    else
        FWave->TakeBytes(std::move(b));
}

// ---- containers ------------------------------------------------------------------------------

const char* const VisContainerSignatures[kVisContainerKinds] = {"VisIML30", "VisBML30", "VisWVL30",
                                                                "VisSLL30", "VisGLL50", "VisIML30"};

// A kind outside the table gives an empty string without a dot, even when the dot is asked for.
// Kind 2 gives "wav" or ".wav".
AnsiString VisContainerExtension(int kind, bool withDot) {
    // Indexed by kind in the same order as VisContainerSignatures, so the two tables must be
    // changed together.
    static const char* const ext[kVisContainerKinds] = {"iml", "bmp", "wav", "txt", "*", "bmp"};
    if (kind < 0 || kind >= kVisContainerKinds) return "";
    return (withDot ? AnsiString(".") : AnsiString()) + ext[kind];
}

const TClassInfo& TVisCustomContainer::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisCustomContainer",
        &TVisBaseController::StaticClassInfo(),
        nullptr,
        {props::Bool("DefaultCompressed", &TVisCustomContainer::SetDefaultCompressed)},
        {},
        {}};
    return ci;
}

// An item of ours may belong to another component (the form that read it): it leaves the list
// itself when it goes (TVisListItem::BeforeDestruction).
TVisCustomContainer::TVisCustomContainer(TComponent* owner, int kind, const TClassInfo* itemClass,
                                         TVisListItemFactory factory)
    : TVisBaseController(owner), FKind(kind), FItemClass(itemClass), FFactory(factory) {}

TVisCustomContainer::~TVisCustomContainer() {
    // BeforeDestruction has normally emptied the list. Items still here are not freed, just
    // detached, so that they do not call a destroyed list later.
    for (TVisListItem* i : FItems) i->DetachContainer();
    FItems.clear();
}

void TVisCustomContainer::BeforeDestruction() {
    VisFreeListItems(FItems);  // quietly: no change is reported while going away
    TVisBaseController::BeforeDestruction();
}

void TVisCustomContainer::Notification(TComponent* c, TOperation op) {
    TVisBaseController::Notification(c, op);
    // An item of ours freed without going through Remove leaves the list.
    if (op == opRemove)
        if (auto* i = dynamic_cast<TVisListItem*>(c); i && i->Container() == this) Remove(i);
}

TVisListItem* TVisCustomContainer::Item(int index) const {
    if (index < 0 || index >= Count()) throw EListError(Format(SysConst::SListIndexError, index));
    return FItems[static_cast<size_t>(index)];
}

// Appends an item and returns it; null makes a new one first. An item already here keeps its
// place, and one from another list is moved.
TVisListItem* TVisCustomContainer::Add(TVisListItem* item) {
    if (!item) item = NewItem();
    if (item->Container() == this) return item;
    // Checked before anything changes, so a refused item stays in the list it was in.
    VisCheckListItem(this, item);
    SaveStateForRead();
    // An item belongs to one list at a time: it must leave the old one before AttachContainer
    // points it to this one.
    if (item->Container()) item->Container()->RemoveListItem(item);
    FItems.push_back(item);
    item->AttachContainer(this);
    Change();
    return item;
}

void TVisCustomContainer::Remove(TVisListItem* item) {
    // Saved while the item is still in FItems, and not at all when the item is not in this list.
    if (item->Container() == this) SaveStateForRead();
    if (VisTakeListItem(FItems, item)) Change();
}

// Keeps the pointers in their order, not copies of the items; each item looks after its own
// content. Items freed in the meantime are passed over by VisPutBackListItems.
std::function<void()> TVisCustomContainer::SaveState() {
    return [this, items = FItems, compressed = FDefaultCompressed,
            base = TVisBaseController::SaveState()] {
        VisPutBackListItems(FItems, items, this);
        FDefaultCompressed = compressed;
        base();
        Change();
    };
}

void TVisCustomContainer::Clear() {
    VisFreeListItems(FItems);
    Change();
}

void TVisCustomContainer::ItemChanged(TVisListItem*) { Change(); }

void TVisCustomContainer::Assign(TPersistent* source) {
    auto* c = dynamic_cast<TVisCustomContainer*>(source);
    // The source must be of this container's class or descend from it, otherwise its items could
    // be of a kind this list cannot hold.
    if (!c || !c->ClassInfo()->InheritsFrom(ClassInfo())) {
        TVisBaseController::Assign(source);
        return;
    }
    // All copies are made before the list is touched, so a failure here leaves the old items in
    // place.
    std::vector<TVisListItem*> fresh = VisCopyListItems(c->FItems, [this] { return NewItem(); });
    ReplaceItems(fresh);
}

// Makes an item that this container owns but does not list yet; the caller adds it. The default
// compression is a start value that a record or an assignment may replace.
TVisListItem* TVisCustomContainer::NewItem() {
    if (!FFactory) throw EInvalidOperation(Format("%s makes no items", ClassName()));
    TVisListItem* item = FFactory(this);
    item->SetCompressed(FDefaultCompressed);
    return item;
}

// Takes over the items in fresh, frees the old ones and leaves fresh empty.
void TVisCustomContainer::ReplaceItems(std::vector<TVisListItem*>& fresh) {
    BeginUpdate();
    VisSwapListItems(FItems, fresh, this);
    EndUpdate(true);
}

// Writes the count, then for an indexed stream one four-byte position per item, then the records.
// An empty list is the count alone in either form.
void VisWriteItemStream(TStream* s, const std::vector<TVisListItem*>& items, bool indexed) {
    WriteU32(s, static_cast<uint32_t>(items.size()));
    if (!indexed || items.empty()) {
        for (TVisListItem* i : items) i->WriteData(s);
        return;
    }
    int64_t table = s->Position();
    // The positions are not known until the records are written, so their room is filled with
    // zeros first and written over at the end.
    std::vector<uint8_t> zeros(items.size() * 4, 0);
    s->WriteBuffer(zeros.data(), static_cast<int32_t>(zeros.size()));
    std::vector<uint32_t> pos;
    for (TVisListItem* i : items) {
        // Counted from the start of the stream, not from the table. In a file with two items the
        // table follows 9 bytes of signature and 4 of count, at 13, and the first record is at 13
        // + 8 = 21.
        pos.push_back(static_cast<uint32_t>(s->Position()));
        i->WriteData(s);
    }
    int64_t end = s->Position();
    s->SetPosition(table);
    for (uint32_t p : pos) WriteU32(s, p);
    // Back behind the last record, or the next write would land on top of the records.
    s->SetPosition(end);
}

// Empties the list and frees its items; the result tells whether there were any.
bool VisFreeListItems(std::vector<TVisListItem*>& items) {
    std::vector<TVisListItem*> gone;
    // The list is emptied before the first item goes, so code that runs during the freeing finds
    // no half-freed items in it.
    gone.swap(items);
    // All are detached before any is freed, so that no destructor calls back into the list.
    for (TVisListItem* i : gone) i->DetachContainer();
    for (size_t k = gone.size(); k-- > 0;) FreeObj(gone[k]);
    return !gone.empty();
}

// Takes an item out without freeing it; the result is false when it is not in the list. The search
// starts at the end.
bool VisTakeListItem(std::vector<TVisListItem*>& items, TVisListItem* item) {
    auto it = std::find(items.rbegin(), items.rend(), item);
    if (it == items.rend()) return false;
    // A reverse iterator's base is one element further on, so the step by next is needed to erase
    // the item found and not its neighbour.
    items.erase(std::next(it).base());
    item->DetachContainer();
    return true;
}

// Makes and reads all items of a stream and hands them to the caller, who then owns them. If one
// record fails, those already made are freed and the error goes on.
std::vector<TVisListItem*> VisReadListItems(TStream* s, bool indexed,
                                            const std::function<TVisListItem*()>& make) {
    TLoadBudget budget;
    uint32_t count = ReadU32(s);
    // Every record is at least its flags byte (and an offset when indexed), and brings in at
    // least its item: a count that cannot be there, or cannot fit, is refused before anything
    // is made for it.
    CheckFits(s, count, indexed ? 5 : 1);
    if (!TLoadBudget::Fits(uint64_t(count) * kVisItemRecordCost))
        throw EReadError(Format("%u items pass what one load may bring (%llu bytes)",
                                static_cast<unsigned>(count),
                                static_cast<unsigned long long>(kMaxLoadBytes)));
    // The records follow each other without gaps, so reading all of them in order needs no
    // positions.
    if (indexed && count) s->Seek(int64_t(count) * 4, soCurrent);
    std::vector<TVisListItem*> fresh;
    // With the room taken in advance, push_back cannot fail and lose an item that was just made.
    fresh.reserve(count);
    try {
        for (uint32_t k = 0; k < count; ++k) {
            // Listed before it is read, so that the handler below also frees an item whose record
            // is broken.
            fresh.push_back(make());
            fresh.back()->ReadData(s);
        }
    } catch (...) {
        VisFreeListItems(fresh);
        throw;
    }
    return fresh;
}

std::vector<TVisListItem*> VisCopyListItems(const std::vector<TVisListItem*>& source,
                                            const std::function<TVisListItem*()>& make) {
    TLoadBudget budget;
    std::vector<TVisListItem*> fresh;
    fresh.reserve(source.size());
    try {
        for (TVisListItem* from : source) {
            TLoadBudget::Charge(from->ContentCost());  // the new item charges its own cost
            fresh.push_back(make());
            fresh.back()->Assign(from);
        }
    } catch (...) {
        VisFreeListItems(fresh);
        throw;
    }
    return fresh;
}

void VisSwapListItems(std::vector<TVisListItem*>& items, std::vector<TVisListItem*>& fresh,
                      IVisItemList* list) {
    // Must come before the swap: it leaves items empty, and that empty vector is what fresh
    // receives.
    VisFreeListItems(items);
    items.swap(fresh);
    for (TVisListItem* i : items) i->AttachContainer(list);
}

void VisPutBackListItems(std::vector<TVisListItem*>& items, const std::vector<TVisListItem*>& saved,
                         IVisItemList* list) {
    // Items that have moved to another list in the meantime keep their link to it.
    for (TVisListItem* i : items)
        if (i->Container() == list) i->DetachContainer();
    items.clear();
    for (TVisListItem* i : saved) {
        // Asked before i is used in any other way, since a saved pointer may belong to an item
        // that no longer exists.
        if (TReadUndo::IsGone(static_cast<TComponent*>(i))) continue;
        // Out of the list that holds it now (one the read made, which is freed afterwards).
        if (IVisItemList* now = i->Container()) now->RemoveListItem(i);
        items.push_back(i);
        i->AttachContainer(list);
    }
}

// Writes nine bytes: the length 8 and the eight characters, without a closing zero. The kind must
// be a valid index, as it is not checked here.
void VisWriteContainerSignature(TStream* s, int kind) {
    uint8_t sig[9] = {8};
    std::memcpy(sig + 1, VisContainerSignatures[kind], 8);
    s->WriteBuffer(sig, 9);
}

void TVisCustomContainer::WriteToStream(TStream* s, bool indexed) {
    VisWriteItemStream(s, FItems, indexed);
}

void TVisCustomContainer::ReadFromStream(TStream* s, bool indexed) {
    // The whole stream is read before the list is touched, so a damaged one leaves the old items
    // in place.
    std::vector<TVisListItem*> fresh = VisReadListItems(s, indexed, [this] { return NewItem(); });
    ReplaceItems(fresh);
}

void TVisCustomContainer::SaveToFile(const AnsiString& name) {
    TFileStream f(name, fmCreate);
    // The signature comes first because the positions in the index count from the start of the
    // file, and LoadFromFile skips exactly these nine bytes.
    VisWriteContainerSignature(&f, FKind);
    WriteToStream(&f, true);
}

void TVisCustomContainer::LoadFromFile(const AnsiString& name) {
    if (ReadContainerHeader(name, nullptr) != FKind)
        throw Exception(Format("%s: %s", kCannotOpen, name));
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    // Skips the signature already checked by ReadContainerHeader and stops at the count, where
    // ReadFromStream begins.
    f.SetPosition(9);
    ReadFromStream(&f, true);
}

const TClassInfo& TVisStringList::StaticClassInfo() {
    static const TClassInfo ci{"TVisStringList",
                               &TVisCustomContainer::StaticClassInfo(),
                               &CreateForReader<TVisStringList>,
                               {},
                               {},
                               {}};
    return ci;
}

// Kind 3 selects the signature "VisSLL30" and the extension "txt".
TVisStringList::TVisStringList(TComponent* owner)
    : TVisCustomContainer(
          owner, 3, &TVisStringListItem::StaticClassInfo(),
          [](TComponent* o) -> TVisListItem* { return CreateComponent<TVisStringListItem>(o); }) {}

const TClassInfo& TVisWaveList::StaticClassInfo() {
    static const TClassInfo ci{"TVisWaveList",
                               &TVisCustomContainer::StaticClassInfo(),
                               &CreateForReader<TVisWaveList>,
                               {},
                               {},
                               {}};
    return ci;
}

// Kind 2 selects the signature "VisWVL30" and the extension "wav".
TVisWaveList::TVisWaveList(TComponent* owner)
    : TVisCustomContainer(
          owner, 2, &TVisWaveListItem::StaticClassInfo(),
          [](TComponent* o) -> TVisListItem* { return CreateComponent<TVisWaveListItem>(o); }) {}

// ---- container files -------------------------------------------------------------------------

int ReadContainerHeader(const AnsiString& fileName, std::vector<uint32_t>* offsets) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    uint8_t sig[9];
    f.ReadBuffer(sig, 9);
    // One past the last kind stands for an unknown signature, and is also what the caller gets
    // back for such a file.
    int kind = kVisContainerKinds;
    // The first match wins. Kinds 0 and 5 share the signature "VisIML30", so a file with it is
    // reported as 0.
    for (int k = 0; k < kVisContainerKinds && kind == kVisContainerKinds; ++k)
        if (sig[0] == 8 && std::memcmp(sig + 1, VisContainerSignatures[k], 8) == 0) kind = k;
    // Read even when no offsets are wanted, so a file that ends before its count throws instead of
    // giving a kind.
    uint32_t count = ReadU32(&f);
    if (offsets && kind < kVisContainerKinds) {
        // Four bytes per position must be in the file before the vector is sized from the count.
        CheckFits(&f, count, 4);
        offsets->resize(count);
        for (uint32_t& o : *offsets) o = ReadU32(&f);
    }
    return kind;
}

// Reads a single record without loading the others. A caller that passes offsets from an earlier
// ReadContainerHeader saves reading the index again, but then the file's kind is not checked here.
// Failures are thrown; they do not come back as false.
bool LoadItemFromFile(const AnsiString& fileName, int kind, const std::vector<uint32_t>* offsets,
                      TVisListItem* item, int index) {
    std::vector<uint32_t> own;
    if (!offsets) {
        if (ReadContainerHeader(fileName, &own) != kind)
            throw Exception(Format("%s: %s", kCannotOpen, fileName));
        offsets = &own;
    }
    if (index < 0 || size_t(index) >= offsets->size())
        throw EListError(Format(SysConst::SListIndexError, index));
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    // The stored positions count from the start of the file, so they can be used as they are.
    f.SetPosition((*offsets)[static_cast<size_t>(index)]);
    item->ReadData(&f);
    return true;
}

// ---- utilities -------------------------------------------------------------------------------

TRect VisFitRect(const TRect& source, const TRect& dest) {
    int sw = source.Width(), sh = source.Height(), dw = dest.Width(), dh = dest.Height();
    // An empty or inverted rectangle gives an empty result at dest's corner, and keeps the
    // division below away from zero.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return TRect(dest.Left, dest.Top, dest.Left, dest.Top);
    // The smaller of the two scales keeps the proportions and fits both ways. A source of 200 x
    // 100 in 100 x 100 gives min(0.5, 1) = 0.5, so 100 x 50 at the top left corner, not centred.
    // Smaller sources are enlarged.
    double k = std::min(double(dw) / sw, double(dh) / sh);
    return TRect(dest.Left, dest.Top, dest.Left + int(std::lround(sw * k)),
                 dest.Top + int(std::lround(sh * k)));
}

int MaxIntValue(const int* values, int count) {
    // An empty range has no largest element to point to, so 0 is returned instead. The two
    // functions below do the same.
    if (count <= 0) return 0;
    return *std::max_element(values, values + count);
}

int MinIntValue(const int* values, int count) {
    if (count <= 0) return 0;
    return *std::min_element(values, values + count);
}

double MinValue(const double* values, int count) {
    if (count <= 0) return 0;
    return *std::min_element(values, values + count);
}

// An empty string gives null, not a pointer to an empty text. The pointer belongs to s and holds
// while s exists unchanged, so it must not be kept from a temporary.
const char* VisStrToPChar(const AnsiString& s) { return s.empty() ? nullptr : s.c_str(); }

const wchar_t* VisWideToPWideChar(const WideString& s) { return s.empty() ? nullptr : s.c_str(); }
