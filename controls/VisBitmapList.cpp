// The bitmap-list entry and the BMP image it stores.
#include "controls/VisBitmapList.h"

#include "controls/VisProcs.h"

#include <cstring>

// The names follow the enumerators in order, as an enum value indexes this list when the property
// is streamed by name.
const TEnumNames VisSavePixelFormatNames{"spfDefault", "spfMono", "spf4bit", "spf8bit", "spf16bit"};

// Except for spfDefault, GetDIBits converts the bitmap to the wanted depth, and the BMP parts are
// then written by hand: a 14-byte file header, the 40-byte info header, the colour table and the
// pixel rows.
void VisWriteItemBitmap(TBitmap* b, TVisSavePixelFormat format, TStream* s) {
    if (!b->Handle()) throw Exception("Bitmap image is not valid");
    if (format == spfDefault) {
        b->SaveToStream(s);
        return;
    }
    // Indexed by the format. Entry 0 belongs to spfDefault, which has already returned, and
    // spf16bit is stored with 24 bits a pixel.
    static const int kBits[] = {0, 1, 4, 8, 24};
    int bits = b->Monochrome() ? 1 : kBits[format];
    int w = b->Width(), h = b->Height();
    // Each row is padded to a multiple of 32 bits. For example, 10 pixels at 4 bits are 40 bits,
    // (40 + 31) / 32 = 2 words, so 8 bytes a row and 24 bytes for 3 rows.
    uint32_t image = uint32_t((w * bits + 31) / 32) * 4 * uint32_t(h);
    int colors = bits < 24 ? 1 << bits : 0;
    // GetDIBits writes the colour table straight after the header, so the room for 256 entries
    // must follow it in one block.
    struct {
        BITMAPINFOHEADER H;
        RGBQUAD C[256];
    } info{};
    info.H.biSize = sizeof(BITMAPINFOHEADER);
    info.H.biWidth = w;
    info.H.biHeight = h;
    info.H.biPlanes = 1;
    info.H.biBitCount = static_cast<WORD>(bits);
    info.H.biCompression = BI_RGB;
    info.H.biSizeImage = image;
    std::vector<uint8_t> data(image);
    {
        // The bitmap's own palette realised in the screen DC, as the colours are matched there.
        TScreenDC dc;
        HPALETTE pal = b->Palette();
        HPALETTE old = pal ? SelectPalette(dc.get(), pal, FALSE) : nullptr;
        if (pal) RealizePalette(dc.get());
        int got = GetDIBits(dc.get(), b->Handle(), 0, static_cast<UINT>(h), data.data(),
                            reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
        // The old palette goes back before the screen DC is released at the end of the block, and
        // before a failed read throws.
        if (old) SelectPalette(dc.get(), old, TRUE);
        if (got != h) throw Exception("Bitmap image is not valid");
    }
    // GetDIBits may have filled these in; the record keeps them 0.
    info.H.biClrUsed = 0;
    info.H.biClrImportant = 0;
    info.H.biXPelsPerMeter = info.H.biYPelsPerMeter = 0;
    info.H.biSizeImage = image;
    // The pixels start after both headers and the colour table: 14 + 40 + 16 * 4 = 118 at 4 bits,
    // and 54 at 24 bits, which has no table.
    uint32_t offBits = 14 + 40 + uint32_t(colors) * 4;
    uint8_t fh[14] = {'B', 'M'};
    uint32_t fileSize = offBits + image;
    std::memcpy(fh + 2, &fileSize, 4);
    std::memcpy(fh + 10, &offBits, 4);
    s->WriteBuffer(fh, 14);
    s->WriteBuffer(&info.H, 40);
    if (colors) s->WriteBuffer(info.C, colors * 4);
    s->WriteBuffer(data.data(), static_cast<int32_t>(image));
}

const TClassInfo& TVisBitmapListItem::StaticClassInfo() {
    using C = TVisBitmapListItem;
    static const TClassInfo ci{
        "TVisBitmapListItem",
        &TVisListItem::StaticClassInfo(),
        &CreateForReader<C>,
        {props::Enum("PixelFormat", &C::SetPixelFormat, VisSavePixelFormatNames),
         props::Object("Bitmap", &C::Bitmap)},
        {},
        {}};
    return ci;
}

TVisBitmapListItem::TVisBitmapListItem(TComponent* owner)
    : TVisListItem(owner), FBitmap(CreateObj<TBitmap>()) {
    // From here on a change of the bitmap is reported as a change of the item, through
    // BitmapChanged.
    FBitmap->OnChange = TNotifyEvent(this, &TVisBitmapListItem::BitmapChanged);
}

TVisBitmapListItem::~TVisBitmapListItem() {
    // The handler goes first, so nothing raised while the bitmap is freed can reach the
    // half-destroyed item.
    FBitmap->OnChange.Clear();
    FreeObj(FBitmap);
}

// This getter can load, notify and raise. Once the bitmap is filled the Empty test stops further
// loads, while a load that left it empty is tried again on the next call. IsEmpty and PayloadBytes
// use FBitmap directly and never start a load.
TBitmap* TVisBitmapListItem::Bitmap() const {
    auto* owner = dynamic_cast<TVisCustomContainer*>(Owner());
    TComponentState st = ComponentState();
    if (owner && FBitmap->Empty() && !st.Contains(csLoading) && !st.Contains(csDesigning) &&
        owner->StorageMode() != 0)
        const_cast<TVisBitmapListItem*>(this)->LoadExternal(owner);
    return FBitmap;
}

// Storage modes: 1 item Ident of a bitmap-list container file, 2 the program's bitmap resource
// Ident, 4 a bitmap file named from the first three letters of the file name and Ident. Mode 3
// would load a library named by stored data and read nothing from it: never done.
void TVisBitmapListItem::LoadExternal(TVisCustomContainer* owner) {
    int mode = owner->StorageMode();
    if (mode != 1 && mode != 2 && mode != 4) return;
    const AnsiString& name = owner->FileName();
    AnsiString folder = VisGetPath(owner->PathPrefix(), true);
    if (mode == 4 && owner->PathPrefix() == ppFixed) folder = ExtractFilePath(name);
    // One change for the whole fill, as an update of the owner.
    FBitmap->OnChange.Clear();
    // Puts the handler back on each way out, also when a load below throws.
    struct Restore {
        TVisBitmapListItem* I;
        ~Restore() { I->FBitmap->OnChange = TNotifyEvent(I, &TVisBitmapListItem::BitmapChanged); }
    } restore{this};
    if (mode == 1) {
        // The stored item is read into a temporary one, so only its picture is taken over and the
        // other fields of this item stay as they are.
        auto* from = CreateComponent<TVisBitmapListItem>(nullptr);
        try {
            LoadItemFromFile(folder + name, 1, nullptr, from, Ident());
            FBitmap->Assign(from->FBitmap);
        } catch (...) {
            FreeObj(from);
            throw;
        }
        FreeObj(from);
    } else if (mode == 2) {
        FBitmap->LoadFromResourceID(GetModuleHandleA(nullptr), Ident());
    } else {
        // With the file name "images.dat" and Ident 7 the name is "ima7" plus the extension.
        FBitmap->LoadFromFile(folder + Copy(ExtractFileName(name), 1, 3) + IntToStr(Ident()) +
                              VisContainerExtension(1, true));
    }
    // The handler is still detached here, as restore runs only on return, so this direct call is
    // the one report. A load that yields no image reports nothing.
    if (!FBitmap->Empty()) Change();
}

// The silent counterpart of Assign: same fields, but the bitmap's handler is taken off during the
// copy and put back even if the copy throws.
void TVisBitmapListItem::CopyState(const TVisListItem* source) {
    auto* i = dynamic_cast<const TVisBitmapListItem*>(source);
    if (!i)
        throw EConvertError(Format("Cannot assign a %s to a %s", source->ClassName(), ClassName()));
    AssignItem(i);
    FPixelFormat = i->FPixelFormat;
    TNotifyEvent changed = FBitmap->OnChange;
    FBitmap->OnChange.Clear();  // no change is reported
    try {
        FBitmap->Assign(i->FBitmap);
    } catch (...) {
        FBitmap->OnChange = changed;
        throw;
    }
    FBitmap->OnChange = changed;
}

void TVisBitmapListItem::Assign(TPersistent* source) {
    if (auto* i = dynamic_cast<TVisBitmapListItem*>(source)) {
        AssignItem(i);
        FPixelFormat = i->FPixelFormat;
        FBitmap->Assign(i->FBitmap);
        Change();
    } else {
        TVisListItem::Assign(source);
    }
}

void TVisBitmapListItem::SetPixelFormat(TVisSavePixelFormat v) {
    if (v == FPixelFormat) return;
    // KeepContent comes before the field is altered, just as SetBitmap calls it before the bitmap
    // is.
    KeepContent();
    FPixelFormat = v;
    Change();
}

uint8_t TVisBitmapListItem::GetFlags() const {
    uint8_t f = TVisListItem::GetFlags();
    if (!IsEmpty()) f |= 8;
    // The format takes one bit: spfMono 16, spf4bit 32, spf8bit 64, spf16bit 128. This relies on
    // the order of the enum, and FlagsRead undoes it.
    if (FPixelFormat != spfDefault) f |= uint8_t(16 << (FPixelFormat - 1));
    return f;
}

// The highest bit wins if several are set: 48 (32 + 16) gives spf4bit. The field is set directly,
// so reading a record reports no change here.
void TVisBitmapListItem::FlagsRead(uint8_t flags) {
    FPixelFormat = flags & 128  ? spf16bit
                   : flags & 64 ? spf8bit
                   : flags & 32 ? spf4bit
                   : flags & 16 ? spfMono
                                : spfDefault;
}

std::vector<uint8_t> TVisBitmapListItem::PayloadBytes() const {
    TMemoryStream m;
    VisWriteItemBitmap(FBitmap, FPixelFormat, &m);
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    // The bytes are copied out because the memory belongs to the stream, which ends with this
    // method.
    return std::vector<uint8_t>(p, p + m.Size());
}

void TVisBitmapListItem::SetPayloadBytes(std::vector<uint8_t>&& b) {
    TVisBytesStream m(b);
    FBitmap->LoadFromStream(&m);  // its pixels are charged to the read by the bitmap
}
