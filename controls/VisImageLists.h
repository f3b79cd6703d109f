// Image lists of the control library: lists of entries (list items) kept in the container
// stream of the item containers, addressed by a list index L and an image index I. Out-of-range
// list indices give neutral results (no image, size 0, colour 0xFFFFFF).
#pragma once

#include "base/ImgList.h"
#include "controls/VisBitmapList.h"

class TVisCustomImageList : public TCustomImageList, public IVisItemList {
    UPD_CLASS(TVisCustomImageList)
public:
    // A list without an item class (and factory) holds no entries of its own.
    TVisCustomImageList(TComponent* owner, int kind, const TClassInfo* itemClass,
                        TVisListItemFactory factory);
    ~TVisCustomImageList() override;
    // The entries go before the owned components are destroyed: the list keeps no stale ones.
    void BeforeDestruction() override;
    void Assign(TPersistent* source) override;

    // The class library's view: image `index` is the first image of entry `index`, and the
    // size is that of the first entry (the list's own size while it has none).
    int Count() const override { return static_cast<int>(FItems.size()); }
    int Width() const override;
    int Height() const override;
    void Draw(TCanvas* canvas, int x, int y, int index, bool enabled = true) override;
    void GetBitmap(int index, TBitmap* bitmap) override;

    virtual bool IsEmpty() const { return FItems.empty(); }
    // EListError for an index outside the entries.
    virtual TVisListItem* Item(int l) const;
    // The entries are read into new ones that replace the old only when the whole stream has
    // been read: a damaged stream leaves the list as it was.
    virtual void ReadFromStream(TStream* s, bool indexed);
    virtual void WriteToStream(TStream* s, bool indexed);
    virtual TCanvas* GetCanvas(int l);
    virtual TRect GetImageRect(int l, int i);
    virtual int GetImageSize(int l, int which);  // 0 width, 1 height
    virtual int GetImageCount(int l);
    virtual bool IsValidIndex(int l, int i);
    virtual void GetListBitmap(int l, int i, TBitmap* bitmap);
    virtual bool GetMasked(int l);
    virtual HPALETTE GetListPalette(int l);
    virtual TColor GetTransparentColor(int l, int i);
    virtual TColor GetPixelColor(int l, TPoint p, int i);
    virtual void DrawImage(TCanvas* canvas, int x, int y, int l, int i);
    // Image I of entry L placed in r by the options of VisDrawBitmap (vdbStretch, vdbCenter,
    // vdbClip...): a masked image through its mask, any other with vdbTransparent keyed on its
    // transparent colour. out receives the area drawn (empty when there is no such image).
    virtual void DrawInRect(TCanvas* canvas, const TRect& r, TRect& out, int i, int l,
                            unsigned flags);
    // The same with the destination moved by offset (x in the low, y in the high 16 bits).
    virtual void DrawEx(TCanvas* canvas, const TRect& r, int i, int l, uint32_t offset,
                        unsigned flags);

    // An item of another class than the entry class raises EInvalidOperation.
    TVisListItem* Add(TVisListItem* item = nullptr);
    void Remove(TVisListItem* item);
    const TClassInfo* ItemClass() const override { return FItemClass; }
    void AddListItem(TVisListItem* item) override { Add(item); }
    void RemoveListItem(TVisListItem* item) override { Remove(item); }
    void ClearItems();
    // Also the entries in their order and the defaults of new ones.
    std::function<void()> SaveState() override;
    int Kind() const { return FKind; }
    bool DefaultCompressed() const { return FDefaultCompressed; }
    void SetDefaultCompressed(bool v) { FDefaultCompressed = v; }
    // The pixel format new entries store their pictures in.
    TVisSavePixelFormat DefaultPixelFormat() const { return FDefaultPixelFormat; }
    void SetDefaultPixelFormat(TVisSavePixelFormat v) { FDefaultPixelFormat = v; }
    // A container file of the list's kind.
    void SaveToFile(const AnsiString& name);
    void LoadFromFile(const AnsiString& name);

protected:
    void Notification(TComponent* c, TOperation op) override;
    bool InRange(int l) const { return l >= 0 && l < Count(); }
    // A monochrome mask of image I of entry L (1 where transparent), when it has one; the
    // caller owns the handle.
    virtual HBITMAP GetImageMask(int l, int i);
    void ListChanged();

private:
    TVisListItem* NewItem();
    void ReplaceItems(std::vector<TVisListItem*>& fresh);
    void DrawPicture(TCanvas* canvas, const TRect& r, int i, int l, uint32_t offset, unsigned flags,
                     TRect* out);
    std::vector<TVisListItem*> FItems;
    int FKind;
    const TClassInfo* FItemClass;
    TVisListItemFactory FFactory;
    bool FDefaultCompressed = false;
    TVisSavePixelFormat FDefaultPixelFormat = spfDefault;
};

// One bitmap per entry.
class TVisBitmapList : public TVisCustomImageList {
    UPD_CLASS(TVisBitmapList)
public:
    explicit TVisBitmapList(TComponent* owner);
    TVisBitmapListItem* Items(int l) const { return static_cast<TVisBitmapListItem*>(Item(l)); }

    TCanvas* GetCanvas(int l) override;
    TRect GetImageRect(int l, int i) override;
    int GetImageSize(int l, int which) override;
    int GetImageCount(int l) override;
    bool IsValidIndex(int l, int i) override;
    void GetListBitmap(int l, int i, TBitmap* bitmap) override;
    HPALETTE GetListPalette(int l) override;
    TColor GetTransparentColor(int l, int i) override;
    TColor GetPixelColor(int l, TPoint p, int i) override;
    void DrawImage(TCanvas* canvas, int x, int y, int l, int i) override;

private:
    TBitmap* BitmapOf(int l) const { return InRange(l) ? Items(l)->Bitmap() : nullptr; }
};

// An entry of the image list: images of one size side by side in a strip bitmap, with a
// monochrome mask strip (1 where transparent) when Masked.
class TVisImageListItem : public TVisListItem {
    UPD_CLASS(TVisImageListItem)
public:
    explicit TVisImageListItem(TComponent* owner);
    ~TVisImageListItem() override;
    void Assign(TPersistent* source) override;

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Values of at least 1 that differ from the current one empty the item.
    void SetWidth(int v);
    void SetHeight(int v);
    int AllocBy() const { return FAllocBy; }
    void SetAllocBy(int v) { FAllocBy = v < 1 ? 1 : v; }
    bool Masked() const { return FMasked; }
    void SetMasked(bool v);  // keeps the images
    int DrawingStyle() const { return FDrawingStyle; }
    void SetDrawingStyle(int v) { FDrawingStyle = v; }
    TColor BkColor() const { return FBkColor; }
    void SetBkColor(TColor c) { FBkColor = c; }
    // Laid over every other pixel of a focused or selected image (clNone: no overlay).
    TColor BlendColor() const { return FBlendColor; }
    void SetBlendColor(TColor c) { FBlendColor = c; }
    TVisSavePixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TVisSavePixelFormat v) { FPixelFormat = v; }

    int ImageCount() const { return static_cast<int>(FEntries.size()); }
    TBitmap* Strip() const { return FStrip; }
    TBitmap* MaskStrip() const { return FMaskStrip; }
    int ImageX(int i) const { return FEntries[static_cast<size_t>(i)].X; }
    // Whether image i is drawn through the mask strip.
    bool ImageMasked(int i) const {
        return FMasked && i >= 0 && i < ImageCount() && FEntries[static_cast<size_t>(i)].Masked;
    }
    // Appends the images of another item of the same size (EInvalidGraphicOperation "Invalid
    // image size"); the strip may not pass 32768 pixels ("Too many images").
    void AppendImages(const TVisImageListItem* source);
    // The image part of a record: count, the image strip, the mask strip when masked.
    void ReadImagePart(TStream* s);
    void GetImage(int i, TBitmap* bitmap) const;
    void Draw(TCanvas* canvas, int x, int y, int i);

    bool IsEmpty() const override { return FEntries.empty(); }
    uint8_t GetFlags() const override;
    void Clear() override;
    uint64_t ContentCost() const override;
    uint64_t RecordCost() const override {
        return TVisListItem::RecordCost() + 2 * sizeof(TBitmap);
    }
    void CopyState(const TVisListItem* source) override;

protected:
    void ReadPayload(TStream* s) override;
    void WritePayload(TStream* s) override;
    bool PayloadAlways() const override { return true; }
    void FlagsRead(uint8_t flags) override;

private:
    struct TEntry {
        uint16_t X;
        uint8_t Masked;
        uint8_t Spare;
    };
    void AssignSettings(const TVisImageListItem* i);
    void ReadImages(TStream* s, int w, int h, bool masked);
    void NewStrips(int capacity);
    void Grow(int width);
    // Image i through its mask onto dc at x, y: dc AND mask, then OR the image with its
    // transparent pixels black.
    void DrawMasked(HDC dc, int x, int y, int i);
    TBitmap* FStrip;
    TBitmap* FMaskStrip;
    std::vector<TEntry> FEntries;
    int FWidth = 16, FHeight = 16, FAllocBy = 4;
    bool FMasked = false;
    int FDrawingStyle = 2;
    TColor FBkColor = clNone;
    TColor FBlendColor = clNone;
    TVisSavePixelFormat FPixelFormat = spfDefault;
};

class TVisImageList : public TVisCustomImageList {
    UPD_CLASS(TVisImageList)
public:
    explicit TVisImageList(TComponent* owner);
    TVisImageListItem* Items(int l) const { return static_cast<TVisImageListItem*>(Item(l)); }

    TCanvas* GetCanvas(int l) override;
    TRect GetImageRect(int l, int i) override;
    int GetImageSize(int l, int which) override;
    int GetImageCount(int l) override;
    bool IsValidIndex(int l, int i) override;
    void GetListBitmap(int l, int i, TBitmap* bitmap) override;
    bool GetMasked(int l) override;
    HPALETTE GetListPalette(int l) override;
    TColor GetTransparentColor(int l, int i) override;
    TColor GetPixelColor(int l, TPoint p, int i) override;
    void DrawImage(TCanvas* canvas, int x, int y, int l, int i) override;

protected:
    HBITMAP GetImageMask(int l, int i) override;

private:
    TVisImageListItem* ItemOf(int l) const { return InRange(l) ? Items(l) : nullptr; }
};
