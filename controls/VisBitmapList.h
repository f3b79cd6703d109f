// The bitmap-list entry: a list item holding one bitmap, stored in the pixel format asked for.
#pragma once

#include "controls/VisContainer.h"

enum TVisSavePixelFormat {
    spfDefault,
    spfMono,
    spf4bit,
    spf8bit,
    spf16bit
};
extern const TEnumNames VisSavePixelFormatNames;

// Writes the bitmap as an item stores it: spfDefault as the bitmap saves itself; the others as
// a BMP image of 1, 4, 8 or 24 bits a pixel (a monochrome bitmap always as 1 bit). A bitmap
// without an image raises Exception "Bitmap image is not valid".
void VisWriteItemBitmap(TBitmap* bitmap, TVisSavePixelFormat format, TStream* s);

class TVisBitmapListItem : public TVisListItem {
    UPD_CLASS(TVisBitmapListItem)
public:
    explicit TVisBitmapListItem(TComponent* owner);
    ~TVisBitmapListItem() override;
    void Assign(TPersistent* source) override;
    // Outside loading and design, an empty bitmap of an item owned by a container is first
    // filled from the container's external storage (a missing file or resource raises).
    TBitmap* Bitmap() const;
    void SetBitmap(TBitmap* b) {
        KeepContent();
        FBitmap->Assign(b);
    }
    TVisSavePixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TVisSavePixelFormat v);
    bool IsEmpty() const override { return FBitmap->Empty(); }
    uint8_t GetFlags() const override;
    void Clear() override { FBitmap->SetSize(0, 0); }
    uint64_t RecordCost() const override { return TVisListItem::RecordCost() + sizeof(TBitmap); }
    void CopyState(const TVisListItem* source) override;

protected:
    std::vector<uint8_t> PayloadBytes() const override;
    void SetPayloadBytes(std::vector<uint8_t>&& b) override;
    void FlagsRead(uint8_t flags) override;

private:
    void BitmapChanged(TObject*) { Change(); }
    void LoadExternal(TVisCustomContainer* owner);
    TBitmap* FBitmap;
    TVisSavePixelFormat FPixelFormat = spfDefault;
};
