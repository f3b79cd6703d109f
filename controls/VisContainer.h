// Item containers: the item record every list item is stored as, string-list and wave items,
// the containers that hold them, container files, and the wave object.
//
// Item record (little-endian): flags (1: bit 0 compressed, bit 1 description, bit 2 ident,
// bit 3 payload, bits 4-7 the item class's own), [description length (1), description],
// [ident (4)], [payload: u32 count and the bytes, or a mode-0 block stream of the bytes].
//
// Container stream: count (u32), [count offsets (u32) when indexed], the item records.
// Container file: a 9-byte signature (length 8 and "VisSLL30"...) and the indexed stream.
// Counts and lengths read from a stream are checked against what the stream holds.
#pragma once

#include "base/LoadBudget.h"
#include "base/ReadUndo.h"
#include "base/Streams.h"
#include "controls/VisClass.h"
#include "controls/VisCompress.h"
#include "controls/VisProcs.h"

#include <functional>
#include <vector>

UPD_DECLARE_EXCEPTION(EVisInvalidWave, Exception)
UPD_DECLARE_EXCEPTION(EVisErrorCheckingWave, Exception)

class TVisCustomContainer;
class TVisListItem;

// What holds list items (a container, an image list): an item knows the list it is in, joins
// the list it is nested in on a form, and leaves its list when it is freed.
class IVisItemList {
public:
    // The class of the items the list holds (an item class derived from it too); none for a
    // list that holds no items of its own.
    virtual const TClassInfo* ItemClass() const = 0;
    virtual void AddListItem(TVisListItem* item) = 0;
    virtual void RemoveListItem(TVisListItem* item) = 0;
    virtual void ListItemChanged(TVisListItem*) {}

protected:
    ~IVisItemList() = default;
};

// What may join a list: an item of its item class. The typed accessors of a list take its items
// to be of that class, so an item of another kind raises EInvalidOperation (and the list does
// not change).
void VisCheckListItem(const IVisItemList* list, const TVisListItem* item);

// ---- waves -----------------------------------------------------------------------------------

// A wave file image held in memory.
class TVisCustomWave : public TVisObject {
    UPD_CLASS(TVisCustomWave)
public:
    explicit TVisCustomWave(TPersistent* owner) : TVisObject(owner) {}
    ~TVisCustomWave() override;
    void Assign(TPersistent* source) override;

    bool Empty() const { return FData.empty(); }
    const std::vector<uint8_t>& Data() const { return FData; }
    void Clear();
    // From the position to the end; an invalid header raises EVisInvalidWave.
    void LoadFromStream(TStream* s);
    void LoadFromFile(const AnsiString& name);
    void SaveToStream(TStream* s) const;
    void SaveToFile(const AnsiString& name) const;
    void LoadFromCompressedStream(TStream* s);
    void SaveToCompressedStream(TStream* s) const;
    // The form's "Data" property: u32 count and the bytes.
    void ReadData(TStream* s);
    void WriteData(TStream* s) const;
    // A whole wave file image, checked as LoadFromStream checks it; the bytes are taken over.
    void TakeBytes(std::vector<uint8_t>&& bytes, const AnsiString& name = AnsiString());

    uint32_t FileSize() const { return FFileSize; }
    uint32_t SampleRate() const { return FSampleRate; }
    int ChannelMode() const { return FChannels == 1 || FChannels == 2 ? FChannels : 0; }
    bool IsPCM() const { return FFormatTag == 1; }
    uint16_t BlockAlign() const { return FBlockAlign; }

    // Mode 0 synchronous, 1 asynchronous, 2 looped; false when empty, without a sound device,
    // or when the system does not play it.
    bool Play(int mode);
    void Stop();

private:
    void LoadSized(TStream* s, int64_t size, const AnsiString& name);
    std::vector<uint8_t> FData;
    uint32_t FFileSize = 0, FSampleRate = 0;
    uint16_t FChannels = 0, FFormatTag = 0, FBlockAlign = 0;
    bool FPlaying = false;
};

class TVisWave : public TVisCustomWave {
    UPD_CLASS(TVisWave)
public:
    using TVisCustomWave::TVisCustomWave;
};

// ---- items -----------------------------------------------------------------------------------

class TVisListItem : public TVisCustomComponent {
    UPD_CLASS(TVisListItem)
public:
    explicit TVisListItem(TComponent* owner);
    ~TVisListItem() override;
    void AfterConstruction() override;

    const AnsiString& Description() const { return FDescription; }
    void SetDescription(const AnsiString& v);
    uint16_t Ident() const { return FIdent; }
    void SetIdent(uint16_t v);
    bool Compressed() const { return FCompressed; }
    void SetCompressed(bool v);

    virtual bool IsEmpty() const { return false; }
    // A record read in full leaves the item with its content; a failed one leaves the item as
    // it was. What it brings in is charged to the read under way, as the item itself was when
    // it was made.
    virtual void ReadData(TStream* s);
    virtual void WriteData(TStream* s);
    virtual uint8_t GetFlags() const;
    virtual void Clear() {}
    // Bytes the item's content holds in memory besides bitmaps (what copying it brings in; a
    // bitmap charges its pixels and handles itself as they are made), and what the item costs
    // besides (at least kVisItemRecordCost).
    virtual uint64_t ContentCost() const { return 0; }
    virtual uint64_t RecordCost() const;

    // Setting the parent to a container or an image list adds the item to it.
    void SetParentComponent(TComponent* parent) override;
    // The list the item is in (set and cleared by the list).
    IVisItemList* Container() const { return FContainer; }
    void AttachContainer(IVisItemList* c) { FContainer = c; }
    void DetachContainer() { FContainer = nullptr; }
    void Change() override;
    // Also what the item holds, from a copy of it kept aside (CopyState; its record would cut
    // a long description, split lines and convert pixels), and no list when it was in none.
    // The copy is made only when the item is about to change (KeepContent), charged to the read.
    std::function<void()> SaveState() override;
    void BeforeReadChange() override { KeepContent(); }
    // Before what the item holds changes: the copy the reads that saved it wait for.
    void KeepContent();
    // Makes the item hold exactly what `source`, an item of its class, holds: description,
    // ident, compression and content (no change is reported).
    virtual void CopyState(const TVisListItem* source) { AssignItem(source); }

protected:
    // No longer the form's (also as it is freed): out of its list, told by no list hearing of
    // every item that goes.
    void LeavingOwner() override;
    // The payload bytes of the item, and setting them from a record.
    virtual std::vector<uint8_t> PayloadBytes() const { return {}; }
    virtual void SetPayloadBytes(std::vector<uint8_t>&&) {}
    // The flags byte of a record being read (item classes keep their own bits 4-7).
    virtual void FlagsRead(uint8_t) {}
    // The payload: by default PayloadBytes wrapped (u32 count and the bytes, or a mode-0 block
    // stream when compressed); an item class may lay out its own, and may always have one. A
    // payload that cannot be read in full changes nothing.
    virtual void ReadPayload(TStream* s);
    virtual void WritePayload(TStream* s);
    virtual bool PayloadAlways() const { return false; }
    void AssignItem(const TVisListItem* source);

private:
    AnsiString FDescription;
    uint16_t FIdent = 0;
    bool FCompressed = false;
    IVisItemList* FContainer = nullptr;
    TReadKeepers<TVisListItem> FKept;
};

class TVisStringListItem : public TVisListItem {
    UPD_CLASS(TVisStringListItem)
public:
    explicit TVisStringListItem(TComponent* owner);
    ~TVisStringListItem() override;
    void Assign(TPersistent* source) override;
    TStrings* Items() const { return FItems; }
    void SetItems(TStrings* s) {
        KeepContent();
        FItems->Assign(s);
    }
    bool IsEmpty() const override { return FItems->Count() == 0; }
    uint8_t GetFlags() const override;
    void Clear() override { FItems->Clear(); }
    uint64_t ContentCost() const override;
    void CopyState(const TVisListItem* source) override;

protected:
    std::vector<uint8_t> PayloadBytes() const override;
    void SetPayloadBytes(std::vector<uint8_t>&& b) override;

private:
    TStringList* FItems;
};

class TVisWaveListItem : public TVisListItem {
    UPD_CLASS(TVisWaveListItem)
public:
    explicit TVisWaveListItem(TComponent* owner);
    ~TVisWaveListItem() override;
    void Assign(TPersistent* source) override;
    TVisWave* Wave() const { return FWave; }
    void SetWave(TVisWave* w) { FWave->Assign(w); }
    bool IsEmpty() const override { return FWave->Empty(); }
    uint8_t GetFlags() const override;
    void Clear() override { FWave->Clear(); }
    uint64_t ContentCost() const override { return FWave->Data().size(); }
    void CopyState(const TVisListItem* source) override;

protected:
    std::vector<uint8_t> PayloadBytes() const override { return FWave->Data(); }
    void SetPayloadBytes(std::vector<uint8_t>&& b) override;

private:
    TVisWave* FWave;
};

// ---- containers ------------------------------------------------------------------------------

using TVisListItemFactory = TVisListItem* (*)(TComponent* owner);

// Kinds of container: signatures "VisIML30", "VisBML30", "VisWVL30", "VisSLL30", "VisGLL50",
// "VisIML30"; 6 stands for an unknown file.
constexpr int kVisContainerKinds = 6;
extern const char* const VisContainerSignatures[kVisContainerKinds];
// "iml", "bmp", "wav", "txt", "*", "bmp" (with the dot in front when asked).
AnsiString VisContainerExtension(int kind, bool withDot);

class TVisCustomContainer : public TVisBaseController, public IVisItemList {
    UPD_CLASS(TVisCustomContainer)
public:
    TVisCustomContainer(TComponent* owner, int kind, const TClassInfo* itemClass,
                        TVisListItemFactory factory);
    ~TVisCustomContainer() override;
    // The items go before the owned components are destroyed: the list keeps no stale ones.
    void BeforeDestruction() override;
    void Notification(TComponent* c, TOperation op) override;
    void Assign(TPersistent* source) override;

    virtual int Count() const { return static_cast<int>(FItems.size()); }
    virtual bool IsEmpty() const { return FItems.empty(); }
    // EListError for an index outside the items.
    virtual TVisListItem* Item(int index) const;
    // The items are read into new ones that replace the old only when the whole stream has
    // been read: a damaged stream leaves the list as it was.
    virtual void ReadFromStream(TStream* s, bool indexed);
    virtual void WriteToStream(TStream* s, bool indexed);

    // Adds the item (a new one of the item class when none is given); returns it. An item of
    // another class raises EInvalidOperation.
    TVisListItem* Add(TVisListItem* item = nullptr);
    void Remove(TVisListItem* item);
    void Clear();
    int Kind() const { return FKind; }
    bool DefaultCompressed() const { return FDefaultCompressed; }
    void SetDefaultCompressed(bool v) { FDefaultCompressed = v; }
    TVisPathPrefix PathPrefix() const { return FPathPrefix; }
    void SetPathPrefix(TVisPathPrefix v) { FPathPrefix = v; }
    uint8_t StorageMode() const { return FStorageMode; }
    void SetStorageMode(uint8_t v) { FStorageMode = v; }
    const AnsiString& FileName() const { return FFileName; }
    void SetFileName(const AnsiString& v) { FFileName = v; }

    // A container file: the kind's signature and the indexed stream.
    void SaveToFile(const AnsiString& name);
    void LoadFromFile(const AnsiString& name);  // a file of another kind raises

    void ItemChanged(TVisListItem* item);
    const TClassInfo* ItemClass() const override { return FItemClass; }
    void AddListItem(TVisListItem* item) override { Add(item); }
    void RemoveListItem(TVisListItem* item) override { Remove(item); }
    void ListItemChanged(TVisListItem* item) override { ItemChanged(item); }
    // Also the items in their order and DefaultCompressed.
    std::function<void()> SaveState() override;

private:
    TVisListItem* NewItem();
    void ReplaceItems(std::vector<TVisListItem*>& fresh);
    std::vector<TVisListItem*> FItems;
    int FKind;
    const TClassInfo* FItemClass;
    TVisListItemFactory FFactory;
    bool FDefaultCompressed = false;
    TVisPathPrefix FPathPrefix = ppProgram;
    uint8_t FStorageMode = 0;
    AnsiString FFileName;
};

class TVisStringList : public TVisCustomContainer {
    UPD_CLASS(TVisStringList)
public:
    explicit TVisStringList(TComponent* owner);
    TVisStringListItem* Items(int i) const { return static_cast<TVisStringListItem*>(Item(i)); }
};

class TVisWaveList : public TVisCustomContainer {
    UPD_CLASS(TVisWaveList)
public:
    explicit TVisWaveList(TComponent* owner);
    TVisWaveListItem* Items(int i) const { return static_cast<TVisWaveListItem*>(Item(i)); }
};

// Most bytes one item's payload may hold once read (expanded, when it is compressed).
constexpr uint32_t kVisMaxItemBytes = kVisMaxExpandedBytes;
// Most lines one string item may split into.
constexpr uint32_t kVisMaxItemLines = 1u << 20;
// What one item costs in memory besides its content (the component, its owned objects, the
// list entries that hold it), at least: charged per record (TVisListItem::RecordCost), so that
// a file of empty records is bounded as much as one of large ones.
constexpr uint64_t kVisItemRecordCost = 512;

// A read-only stream over bytes held elsewhere (no copy is made).
class TVisBytesStream : public TCustomMemoryStream {
public:
    explicit TVisBytesStream(const std::vector<uint8_t>& bytes) {
        SetPointer(const_cast<uint8_t*>(bytes.data()), int64_t(bytes.size()));
    }
    const char* ClassName() const override { return "TVisBytesStream"; }
    int32_t Write(const void*, int32_t) override { throw EWriteError(SysConst::SWriteError); }
};

// Bytes as items store them: u32 count and the bytes, or a mode-0 block stream when compressed.
// A count beyond what the stream holds raises EReadError; more than kVisMaxItemBytes, or more
// than the read under way may still bring in (TLoadBudget), raises EReadError (raw) or
// EVisCompressError, before the bytes are made. What is read is charged to that read.
std::vector<uint8_t> VisReadWrapped(TStream* s, bool compressed);
void VisWriteWrapped(TStream* s, const std::vector<uint8_t>& bytes, bool compressed);

// The container stream shared by containers and image lists: writes the count, the offsets
// when indexed, and each item's record.
void VisWriteItemStream(TStream* s, const std::vector<TVisListItem*>& items, bool indexed);
// Reads a container stream into new items, each made by `make` (owned by the list, not yet in
// it), within one load budget (joined when a read is under way). On failure the new items are
// freed and the error passes on.
std::vector<TVisListItem*> VisReadListItems(TStream* s, bool indexed,
                                            const std::function<TVisListItem*()>& make);
// New items made by `make`, each assigned from one of `source`, charged as a read is: the
// copies of one list cannot bring in more than a load of it could. On failure none is left.
std::vector<TVisListItem*> VisCopyListItems(const std::vector<TVisListItem*>& source,
                                            const std::function<TVisListItem*()>& make);
// Puts fresh items in the place of a list's items: the old ones are freed, the new attached.
void VisSwapListItems(std::vector<TVisListItem*>& items, std::vector<TVisListItem*>& fresh,
                      IVisItemList* list);
// Puts a list's items back as a failed read found them (TReadUndo): those it has since taken
// in leave it, unless another list has taken them meanwhile; the saved ones that still exist
// come back, in their order, out of the list that holds them now.
void VisPutBackListItems(std::vector<TVisListItem*>& items, const std::vector<TVisListItem*>& saved,
                         IVisItemList* list);
// The item vector of a list: every item taken out (detached from the list, which stays
// quiet meanwhile) and freed last first, as owners free, so that each leaves its owner's list
// in constant time; false when there was none.
bool VisFreeListItems(std::vector<TVisListItem*>& items);
// One item taken out, looking from the back (items mostly go last first) and detached from
// its list; false when the list does not hold it.
bool VisTakeListItem(std::vector<TVisListItem*>& items, TVisListItem* item);
void VisWriteContainerSignature(TStream* s, int kind);

// Reads a container file's signature and count: the kind (6 when no signature matches) and,
// when offsets is given and the kind is known, the item offsets.
int ReadContainerHeader(const AnsiString& fileName, std::vector<uint32_t>* offsets);
// Reads item `index` of a container file into item. Without offsets the header is read first
// and a file of another kind raises Exception "Cannot open file %s: <name>".
bool LoadItemFromFile(const AnsiString& fileName, int kind, const std::vector<uint32_t>* offsets,
                      TVisListItem* item, int index);

// Source's size scaled to fit dest (aspect kept, rounded), at dest's top-left; an empty source
// or dest gives an empty rectangle at dest's corner.
TRect VisFitRect(const TRect& source, const TRect& dest);
// Largest and smallest of an array; 0 for an empty one.
int MaxIntValue(const int* values, int count);
int MinIntValue(const int* values, int count);
// Smallest of a floating array (the first element when it is alone); 0 for an empty one.
double MinValue(const double* values, int count);
// The text as a C string for an API that takes none for empty: nullptr for an empty string.
const char* VisStrToPChar(const AnsiString& s);
const wchar_t* VisWideToPWideChar(const WideString& s);
