// The PNG picture object: the header chunk's DIB, pixels, size, palette, drawing and
// assignment to and from bitmaps.
#include "controls/VisPNGImage.h"
#include "controls/VisPNGInternal.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace vispng;

// ---- IHDR and its DIB ------------------------------------------------------------------------

TVisPNGChunkIHDR::~TVisPNGChunkIHDR() { FreeImageData(); }

// Takes the image apart in reverse order of its making. GDI does not delete a bitmap or palette
// that is still selected in a DC, so the DIB and the old palette are put back before the DC goes,
// and the handles are released after it. Harmless on a header that has no image yet.
void TVisPNGChunkIHDR::FreeImageData() {
    if (FOwner && FDC) FOwner->DetachCanvas();  // only a header with a DC has the canvas
    FSelectDIB.reset();
    if (FDC && FOldPalette) SelectPalette(FDC->get(), static_cast<HPALETTE>(FOldPalette), FALSE);
    FDC.reset();
    FDIB.reset();
    FPalette.reset();
    FOldPalette = nullptr;
    FBits = nullptr;
    FAlpha.clear();
    FAlpha.shrink_to_fit();
}

// Bytes of one row of samples as the PNG format packs them, rounded up to a whole byte: 10 pixels
// of 1-bit grey give (10 + 7) / 8 = 2. Neither DIB padding nor a filter type byte is counted.
size_t TVisPNGChunkIHDR::PngRowBytes(uint32_t w) const {
    int channels = ColorType == 2 ? 3 : ColorType == 4 ? 2 : ColorType == 6 ? 4 : 1;
    return static_cast<size_t>((uint64_t(w) * BitDepth * channels + 7) / 8);
}

// Bytes from a sample to the same one in the pixel to its left. Depths below a byte give 0 and are
// raised to 1, while 16-bit RGBA gives 16 * 4 / 8 = 8.
int TVisPNGChunkIHDR::FilterDistance() const {
    int channels = ColorType == 2 ? 3 : ColorType == 4 ? 2 : ColorType == 6 ? 4 : 1;
    return std::max(1, BitDepth * channels / 8);
}

// Needs Width, Height, BitDepth and ColorType set beforehand. The old image goes first, so when
// any step throws, FBits stays null and HasHeader() reports no image.
void TVisPNGChunkIHDR::PrepareImageData() {
    FreeImageData();
    bool palette = ColorType == 0 || ColorType == 3 || ColorType == 4;
    // The DIB depth is not always the PNG depth: 2-bit samples are widened to 4 because DIBs have
    // no 2-bit format, 16-bit grey keeps 8 bits, and all true-colour images use 24. Alpha lives in
    // its own plane.
    int bits = !palette ? 24 : BitDepth == 2 ? 4 : BitDepth == 16 ? 8 : BitDepth;
    // DIB rows end on a 4-byte boundary: 5 pixels at 24 bits are 120 bits, rounded up to 128, or
    // 16 bytes.
    uint64_t rowBytes = ((uint64_t(bits) * Width + 31) & ~uint64_t(31)) / 8;
    bool alpha = ColorType == 4 || ColorType == 6;
    uint64_t alphaBytes = alpha ? uint64_t(Width) * Height : 0;
    uint64_t total = rowBytes * Height + alphaBytes;
    // Within a read (a file, a form) the image is charged to it before it is made: the DIB
    // section in whole pages, with its handle and its DC, and the alpha plane.
    uint64_t taken = DibSectionBytes(rowBytes * Height) + alphaBytes;
    if (total > kMaxImageBytes || !TLoadBudget::Fits(taken))
        throw EVisPNGOutMemory(VisPNGText::OutMemory);
    TLoadBudget::Charge(taken, 2);
    std::memset(&FInfo, 0, sizeof FInfo);
    FInfo.H.biSize = sizeof(BITMAPINFOHEADER);
    FInfo.H.biWidth = static_cast<LONG>(Width);
    FInfo.H.biHeight = static_cast<LONG>(Height);  // bottom-up rows
    FInfo.H.biPlanes = 1;
    FInfo.H.biBitCount = static_cast<WORD>(bits);
    FInfo.H.biCompression = BI_RGB;
    FHasPalette = palette;
    FRowBytes = static_cast<size_t>(rowBytes);
    try {
        if (alpha) FAlpha.assign(static_cast<size_t>(Width) * Height, 0);
    } catch (const std::bad_alloc&) {
        throw EVisPNGOutMemory(VisPNGText::OutMemory);
    }
    if (palette) FInfo.H.biClrUsed = 1u << bits;
    void* p = nullptr;
    FDIB.reset(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&FInfo), DIB_RGB_COLORS, &p,
                                nullptr, 0));
    if (FDIB) FDC.emplace();
    // The DC is made only when the DIB exists, so the test order keeps FDC from being dereferenced
    // while empty. Whatever was made is released before the throw.
    if (!FDIB || !FDC->get() || !p) {
        FreeImageData();
        throw EVisPNGOutMemory(VisPNGText::OutMemory);
    }
    FBits = static_cast<uint8_t*>(p);  // a new DIB section is zero-filled
    // Must come before any palette work: SetDIBColorTable changes the table of the bitmap selected
    // in the DC.
    FSelectDIB.emplace(FDC->get(), FDIB.get());
    if (!palette) return;
    if (ColorType == 3) {
        // Until the PLTE chunk comes, the system halftone palette.
        const TGdiHandle<HPALETTE> half(CreateHalftonePalette(FDC->get()));
        PALETTEENTRY e[256]{};
        // Only as many halftone entries are used as the DIB has colours, so a 4-bit image takes
        // the first 16.
        const int n = half ? static_cast<int>(GetPaletteEntries(half.get(), 0, 256, e)) : 0;
        SetPaletteEntries(e, std::min(n, 1 << bits));
        // SetPaletteEntries has just set the count, so it is cleared afterwards. While it is zero,
        // GetPixel rejects every index of a type 3 image.
        FPaletteCount = 0;  // no PLTE yet
    } else {
        BuildGreyPalette();
    }
}

// Spreads the grey levels evenly over 0 to 255 and passes each through the owner's DecodeTable.
// For 2 bits n is 4, giving steps 0, 85, 170 and 255; the other 12 entries of the 4-bit DIB stay
// black. The smallest n is 2, so n - 1 is never zero.
void TVisPNGChunkIHDR::BuildGreyPalette() {
    int n = BitDepth == 16 ? 256 : 1 << BitDepth;
    PALETTEENTRY e[256]{};
    for (int i = 0; i < n; ++i) {
        uint8_t g = FOwner->DecodeTable[MulDiv(i, 255, n - 1)];
        e[i] = PALETTEENTRY{g, g, g, 0};
    }
    SetPaletteEntries(e, n);
}

// Keeps three copies of the colours in step: FInfo for drawing, the DIB's own colour table, and a
// logical palette for nearest-colour searches. Entries past count become black. Does nothing for
// images without a palette or before the DC exists.
void TVisPNGChunkIHDR::SetPaletteEntries(const PALETTEENTRY* entries, int count) {
    if (!FHasPalette || !FDC) return;
    int size = 1 << FInfo.H.biBitCount;
    count = std::min(count, size);
    std::memset(FInfo.Colors, 0, sizeof FInfo.Colors);
    for (int i = 0; i < count; ++i)
        FInfo.Colors[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    FPaletteCount = count;
    SetDIBColorTable(FDC->get(), 0, static_cast<UINT>(size), FInfo.Colors);
    // Laid out like LOGPALETTE, but with room for 256 entries instead of its one. 0x300 is the
    // version number Windows requires there.
    struct {
        WORD Version, Count;
        PALETTEENTRY E[256];
    } lp{};
    lp.Version = 0x300;
    lp.Count = static_cast<WORD>(size);
    for (int i = 0; i < size; ++i)
        lp.E[i] = PALETTEENTRY{FInfo.Colors[i].rgbRed, FInfo.Colors[i].rgbGreen,
                               FInfo.Colors[i].rgbBlue, 0};
    HPALETTE pal = CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp));
    if (!pal) return;
    HPALETTE old = SelectPalette(FDC->get(), pal, FALSE);
    // Only the first palette replaced is the DC's own, and that is the one FreeImageData must
    // select back. Later calls replace palettes made here.
    if (!FOldPalette) FOldPalette = old;
    // Deletes the previous palette, which can be done only now that the new one has taken its
    // place in the DC.
    FPalette.reset(pal);
}

// Reads the 13 header bytes: two big-endian 32-bit sizes, then five single bytes. The image is
// made last, after every check has passed, so a rejected header allocates no pixels.
bool TVisPNGChunkIHDR::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    if (size < 13) throw EVisPNGInvalidIHDR(VisPNGText::InvalidIHDR);
    const uint8_t* d = FData.data();
    Width = GetBE32(d);
    Height = GetBE32(d + 4);
    BitDepth = d[8];
    ColorType = d[9];
    CompressionMethod = d[10];
    FilterMethod = d[11];
    InterlaceMethod = d[12];
    // With both sides held to 16 bits, the later casts to int and LONG keep their value, and even
    // 65535 * 65535 pixels fit in an unsigned 32-bit number.
    if (Width > 65535 || Height > 65535) throw EVisPNGSizeExceeds(VisPNGText::SizeExceeds);
    if (CompressionMethod != 0) throw EVisPNGUnknownCompression(VisPNGText::UnknownCompression);
    if (InterlaceMethod > 1) throw EVisPNGUnknownInterlace(VisPNGText::UnknownInterlace);
    // The standard's colour type and depth pairs; the DIB table has no row for others.
    bool pair = false;
    switch (ColorType) {
    case 0:
        pair = BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8 || BitDepth == 16;
        break;
    case 3: pair = BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8; break;
    case 2:
    case 4:
    case 6: pair = BitDepth == 8 || BitDepth == 16; break;
    default: break;
    }
    if (Width == 0 || Height == 0 || FilterMethod != 0 || !pair)
        throw EVisPNGInvalidIHDR(VisPNGText::InvalidIHDR);
    // The owner keeps the interlace setting from here on; SaveToStream writes the owner's value,
    // not the field read above.
    FOwner->SetInterlaceMethod(InterlaceMethod);
    PrepareImageData();
    return true;
}

// Rebuilds the 13 bytes from the fields, so changes made since loading, such as a resize, are what
// gets written.
bool TVisPNGChunkIHDR::SaveToStream(TStream* s) {
    FData.assign(13, 0);
    PutBE32(FData.data(), Width);
    PutBE32(FData.data() + 4, Height);
    FData[8] = BitDepth;
    FData[9] = ColorType;
    FData[10] = CompressionMethod;
    FData[11] = FilterMethod;
    FData[12] = static_cast<uint8_t>(FOwner->InterlaceMethod());
    return WriteChunk(s);
}

// Makes a deep copy: this header builds its own DIB and DC from the copied fields and then takes
// over the pixels. Equal fields give equal row sizes, which is what lets the whole image be copied
// in one block.
void TVisPNGChunkIHDR::Assign(TVisPNGChunk* source) {
    auto* h = dynamic_cast<TVisPNGChunkIHDR*>(source);
    if (!h) throw EVisPNGError(VisPNGText::ChunksIncompatible);
    TVisPNGChunk::Assign(source);
    Width = h->Width;
    Height = h->Height;
    BitDepth = h->BitDepth;
    ColorType = h->ColorType;
    CompressionMethod = h->CompressionMethod;
    FilterMethod = h->FilterMethod;
    InterlaceMethod = h->InterlaceMethod;
    PrepareImageData();
    // GDI may still hold batched drawing for the source DIB; it has to be finished before the bits
    // are read directly.
    GdiFlush();
    std::memcpy(FBits, h->FBits, FRowBytes * Height);
    FAlpha = h->FAlpha;
    if (FHasPalette) {
        PALETTEENTRY e[256]{};
        for (int i = 0; i < 256; ++i)
            e[i] = PALETTEENTRY{h->FInfo.Colors[i].rgbRed, h->FInfo.Colors[i].rgbGreen,
                                h->FInfo.Colors[i].rgbBlue, 0};
        SetPaletteEntries(e, 1 << FInfo.H.biBitCount);
        // SetPaletteEntries was given the full table and set the count to its size, so the
        // source's real count is put back.
        FPaletteCount = h->FPaletteCount;
    }
}

// ---- the object ------------------------------------------------------------------------------

TVisPNGObject::TVisPNGObject() {
    // Both tables start as the identity, so samples pass through them unchanged.
    for (int i = 0; i < 256; ++i) DecodeTable[i] = EncodeTable[i] = static_cast<uint8_t>(i);
}

TVisPNGObject::~TVisPNGObject() {
    // Freeing the header calls DetachCanvas, which uses FCanvas, so the chunks must go before the
    // canvas is deleted.
    Clear();
    delete FCanvas;
}

void TVisPNGObject::Clear() {
    // Chunks go last first: the header, whose DIB the others refer to, goes last.
    while (!FChunks.empty()) {
        TVisPNGChunk* c = FChunks.back();
        // The chunk leaves the list before it is destroyed, so nothing run by its destructor can
        // find it there.
        FChunks.pop_back();
        FreeObj(c);
    }
    for (int i = 0; i < 256; ++i) DecodeTable[i] = EncodeTable[i] = static_cast<uint8_t>(i);
    FIdatDone = false;
    FTextRoom = kVisPNGMaxTextSize;
}

// Takes only the DC away from the canvas. The canvas object itself survives, so a pointer obtained
// from Canvas() outlives the image.
void TVisPNGObject::DetachCanvas() {
    if (FCanvas) FCanvas->SetHandle(nullptr);
}

// The canvas is made on first use and belongs to this object. Its handle is set again at every
// call because Resize and Assign replace the header and its DC; call this again after either
// before drawing.
TCanvas* TVisPNGObject::Canvas() {
    if (!FCanvas) FCanvas = new TCanvas;
    if (HasHeader()) FCanvas->SetHandle(Header()->DC());
    return FCanvas;
}

bool TVisPNGObject::HasHeader() const {
    // A header whose image could not be made (a failed load keeps the chunks read) is none:
    // nothing may reach for its pixels.
    auto* h = FChunks.empty() ? nullptr : dynamic_cast<TVisPNGChunkIHDR*>(FChunks.front());
    return h && h->Bits();
}

// For callers that cannot go on without an image: it throws where HasHeader() would return false.
// That check has already proved the type, so a static_cast is enough.
TVisPNGChunkIHDR* TVisPNGObject::Header() const {
    if (!HasHeader()) throw EVisPNGHeaderNotPresent(VisPNGText::HeaderNotPresent);
    return static_cast<TVisPNGChunkIHDR*>(FChunks.front());
}

// Returns the first chunk whose four type bytes match, case included, or null. Callers pass the
// result straight to dynamic_cast, which turns null into null.
TVisPNGChunk* TVisPNGObject::FindChunk(const char* type) const {
    for (TVisPNGChunk* c : FChunks)
        if (std::memcmp(c->Type(), type, 4) == 0) return c;
    return nullptr;
}

int TVisPNGObject::Width() const { return HasHeader() ? static_cast<int>(Header()->Width) : 0; }
int TVisPNGObject::Height() const { return HasHeader() ? static_cast<int>(Header()->Height) : 0; }
// On an object without an image the other side is 0, so Resize throws for an invalid size.
void TVisPNGObject::SetWidth(int w) { Resize(w, Height()); }
void TVisPNGObject::SetHeight(int h) { Resize(Width(), h); }

HPALETTE TVisPNGObject::Palette() const { return HasHeader() ? Header()->Palette() : nullptr; }

// Ownership of p passes to this object only when its entries are taken. On the early return p is
// not deleted and remains the caller's.
void TVisPNGObject::SetPalette(HPALETTE p) {
    if (!HasHeader() || !Header()->Palette() || !p) return;
    PALETTEENTRY e[256]{};
    int n = static_cast<int>(GetPaletteEntries(p, 0, 256, e));
    Header()->SetPaletteEntries(e, n);
    DeleteObject(p);  // the object owns the palette it was given; the entries are now its own
    Changed(this);
}

// Follows the colour type: grey and RGB can only have a single transparent colour, an indexed
// image can have alpha for each entry, and the types with an alpha plane count as partial whatever
// that plane holds.
TVisPNGTransparencyMode TVisPNGObject::TransparencyMode() const {
    if (!HasHeader()) return ptmNone;
    auto* t = dynamic_cast<TVisPNGChunktRNS*>(FindChunk("tRNS"));
    switch (Header()->ColorType) {
    case 0:
    case 2: return t ? ptmBit : ptmNone;
    case 3:
        if (!t) return ptmNone;
        return t->BitTransparency ? ptmBit : ptmPartial;
    case 4:
    case 6: return ptmPartial;
    default: return ptmNone;
    }
}

// Without a tRNS chunk the result is 0, the same value as black, so TransparencyMode() has to tell
// the two apart.
TColor TVisPNGObject::TransparentColor() const {
    auto* t = dynamic_cast<TVisPNGChunktRNS*>(FindChunk("tRNS"));
    return t && HasHeader() ? t->TransparentColor() : 0;
}

void* TVisPNGObject::Scanline(int row) const {
    TVisPNGChunkIHDR* h = Header();
    if (row < 0 || uint32_t(row) >= h->Height) return nullptr;
    // Completes drawing done through the canvas, so that the caller sees it in the returned row.
    // The alpha plane is plain memory outside GDI, so AlphaScanline needs no flush.
    GdiFlush();
    return h->Row(static_cast<uint32_t>(row));
}

uint8_t* TVisPNGObject::AlphaScanline(int row) const {
    TVisPNGChunkIHDR* h = Header();
    if (row < 0 || uint32_t(row) >= h->Height) return nullptr;
    return h->AlphaRow(static_cast<uint32_t>(row));
}

// ---- pixels ------------------------------------------------------------------------------------

TColor TVisPNGObject::GetPixel(int x, int y) const {
    // A missing image and a position outside it both read as 0, which cannot be told from black.
    if (!HasHeader()) return 0;
    TVisPNGChunkIHDR* h = Header();
    if (x < 0 || y < 0 || uint32_t(x) >= h->Width || uint32_t(y) >= h->Height) return 0;
    GdiFlush();
    const uint8_t* row = h->Row(static_cast<uint32_t>(y));
    if (h->HasPalette()) {
        int i = PackedSample(row, static_cast<size_t>(x), h->BitCount());
        // The DIB's table can be larger than the palette the image defines, so an index may be
        // readable and still have no entry. Grey images are exempt because their table is
        // generated.
        if (i >= h->PaletteCount() && h->ColorType == 3)
            throw EVisPNGError(VisPNGText::NoSuchPaletteEntry);
        const RGBQUAD& q = h->Colors()[i];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
    const uint8_t* p = row + size_t(x) * 3;
    // 24-bit DIB pixels are stored blue, green, red.
    return RGB(p[2], p[1], p[0]);
}

void TVisPNGObject::SetPixel(int x, int y, TColor c) {
    if (!HasHeader()) return;
    TVisPNGChunkIHDR* h = Header();
    if (x < 0 || y < 0 || uint32_t(x) >= h->Width || uint32_t(y) >= h->Height) return;
    // Resolves system colour constants to real RGB values before the components are taken.
    c = ColorToRGB(c);
    GdiFlush();
    uint8_t* row = h->Row(static_cast<uint32_t>(y));
    if (h->ColorType == 4) {
        // Grey with alpha has one byte per pixel in the DIB. The red component serves as the grey
        // level, and the pixel's alpha stays as it was.
        row[x] = GetRValue(c);
    } else if (h->HasPalette()) {
        UINT i = GetNearestPaletteIndex(h->Palette(), static_cast<COLORREF>(c));
        // Limits the index to what the PNG depth can hold: a 2-bit grey image has 16 entries in
        // its 4-bit DIB, but only 0 to 3 are valid. Depth 16 counts as 8, like its DIB.
        int max = h->ColorType == 3 ? h->PaletteCount() : (1 << std::min<int>(h->BitDepth, 8));
        if (i == CLR_INVALID || int(i) >= max) throw EVisPNGError(VisPNGText::NoSuchPaletteEntry);
        PutPackedSample(row, static_cast<size_t>(x), h->BitCount(), static_cast<uint8_t>(i));
    } else {
        uint8_t* p = row + size_t(x) * 3;
        p[0] = GetBValue(c);
        p[1] = GetGValue(c);
        p[2] = GetRValue(c);
    }
    Changed(this);
}

// Crops or extends at the right and bottom without scaling; the picture keeps its top left corner.
// New pixels are zero, and new alpha is opaque.
void TVisPNGObject::Resize(int newWidth, int newHeight) {
    if (newWidth <= 0 || newHeight <= 0 || newWidth > 65535 || newHeight > 65535)
        throw EVisPNGInvalidNewSize(VisPNGText::InvalidNewSize);
    TVisPNGChunkIHDR* h = Header();
    // The new image is made beside the old one, which stays as it is until the new one exists:
    // a resize that fails changes nothing.
    auto* n = CreateObj<TVisPNGChunkIHDR>(this);
    try {
        // Calls the base version on purpose: the header's own Assign would copy the old size and
        // build an image for it.
        n->TVisPNGChunk::Assign(h);
        n->Width = static_cast<uint32_t>(newWidth);
        n->Height = static_cast<uint32_t>(newHeight);
        n->BitDepth = h->BitDepth;
        n->ColorType = h->ColorType;
        n->CompressionMethod = h->CompressionMethod;
        n->FilterMethod = h->FilterMethod;
        n->InterlaceMethod = h->InterlaceMethod;
        n->PrepareImageData();
    } catch (...) {
        FreeObj(n);
        throw;
    }
    GdiFlush();
    if (n->HasPalette()) {
        PALETTEENTRY e[256]{};
        for (int i = 0; i < 256; ++i)
            e[i] = PALETTEENTRY{h->Colors()[i].rgbRed, h->Colors()[i].rgbGreen,
                                h->Colors()[i].rgbBlue, 0};
        n->SetPaletteEntries(e, 1 << n->BitCount());
        // The full table was passed above, so the count of entries really defined is restored
        // here.
        n->SetPaletteEntriesCount(h->PaletteCount());
    }
    uint32_t rows = std::min(h->Height, n->Height), cols = std::min(h->Width, n->Width);
    size_t bytes = std::min(h->RowBytes(), n->RowBytes());
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(n->Row(y), h->Row(y), bytes);
    if (n->HasAlphaPlane()) {
        // The plane is one contiguous block starting at row 0. It is filled as opaque first, then
        // the part shared with the old image is copied over it.
        std::memset(n->AlphaRow(0), 255, size_t(n->Width) * n->Height);
        for (uint32_t y = 0; y < rows; ++y) std::memcpy(n->AlphaRow(y), h->AlphaRow(y), cols);
    }
    // The new header takes its place before the old one is freed. Freeing the old one detaches the
    // canvas from a DC that is about to vanish.
    FChunks.front() = n;
    FreeObj(h);
    Changed(this);
}

// ---- drawing ---------------------------------------------------------------------------------

namespace {
// The source pixel of an image as B, G, R and alpha, for the blended draw.
class TPixelSource {
public:
    // Gathers the transparency data once, so that Fetch does no chunk search per pixel. It keeps a
    // plain pointer to the header and must not outlive the image. Without tRNS each table entry is
    // opaque, and a key of -1 matches no index.
    TPixelSource(const TVisPNGObject* png, TVisPNGTransparencyMode mode)
        : FH(png->Header()), FMode(mode) {
        auto* t = dynamic_cast<TVisPNGChunktRNS*>(png->FindChunk("tRNS"));
        if (t)
            std::memcpy(FAlpha, t->Alpha, sizeof FAlpha);
        else
            std::memset(FAlpha, 255, sizeof FAlpha);
        FGreyKey = t ? t->GreyKeyIndex() : -1;
        FKey = ColorToRGB(png->TransparentColor());
        FHasTrns = t != nullptr;
    }
    // Alpha comes from the first source that applies: the alpha plane, then the tRNS table for
    // indexed images, then an exact match with the key, which gives 0 for the key and 255
    // otherwise. Grey images compare the index, RGB images the colour.
    void Fetch(uint32_t x, uint32_t y, uint8_t out[4]) const {
        const uint8_t* row = FH->Row(y);
        const uint8_t* plane = FH->AlphaRow(y);
        if (FH->HasPalette()) {
            int i = PackedSample(row, x, FH->BitCount());
            const RGBQUAD& q = FH->Colors()[i];
            out[0] = q.rgbBlue;
            out[1] = q.rgbGreen;
            out[2] = q.rgbRed;
            if (plane)
                out[3] = plane[x];
            else if (FH->ColorType == 3)
                out[3] = FAlpha[i];
            else
                out[3] = FMode == ptmBit && i == FGreyKey ? 0 : 255;
            return;
        }
        const uint8_t* p = row + size_t(x) * 3;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        if (plane)
            out[3] = plane[x];
        else
            out[3] = FHasTrns && RGB(p[2], p[1], p[0]) == static_cast<COLORREF>(FKey) ? 0 : 255;
    }

private:
    TVisPNGChunkIHDR* FH;
    TVisPNGTransparencyMode FMode;
    uint8_t FAlpha[256];
    int FGreyKey;
    TColor FKey;
    bool FHasTrns;
};
}  // namespace

void TVisPNGObject::Draw(TCanvas* canvas, const TRect& r) {
    if (!HasHeader() || r.Width() == 0 || r.Height() == 0) return;
    TVisPNGChunkIHDR* h = Header();
    // StretchDIBits knows nothing of alpha or a key colour, so only opaque images go straight to
    // the device.
    if (TransparencyMode() != ptmNone) {
        DrawBlended(canvas, r);
        return;
    }
    HDC dc = canvas->Handle();
    GdiFlush();
    // This mode drops surplus lines instead of combining them, so shrinking does not mix colours.
    // The DC's previous mode is restored afterwards.
    int old = SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, r.Left, r.Top, r.Width(), r.Height(), 0, 0, static_cast<int>(h->Width),
                  static_cast<int>(h->Height), h->Bits(), h->Info(), DIB_RGB_COLORS, SRCCOPY);
    SetStretchBltMode(dc, old);
}

// Colour-keyed and alpha images: the destination is copied into a 32-bit DIB, each pixel
// blended with the source pixel that falls on it, and the result copied back.
void TVisPNGObject::DrawBlended(TCanvas* canvas, const TRect& rect) {
    // Puts the edges in ascending order, so a rectangle given backwards still yields a positive
    // width and height.
    TRect r(std::min(rect.Left, rect.Right), std::min(rect.Top, rect.Bottom),
            std::max(rect.Left, rect.Right), std::max(rect.Top, rect.Bottom));
    int w = r.Width(), hgt = r.Height();
    if (w <= 0 || hgt <= 0) return;
    TVisPNGChunkIHDR* h = Header();
    TPixelSource src(this, TransparencyMode());
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -hgt;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    TGdiHandle<HBITMAP> dib(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0));
    TMemoryDC mem;
    if (!dib || !p || !mem.get()) throw EVisPNGOutMemory(VisPNGText::OutMemory);
    TSelectGuard sel(mem.get(), dib.get());
    HDC dc = canvas->Handle();
    // Fetches what is already on the target, the background for blending. The flush then makes it
    // present in memory before the loop reads it.
    BitBlt(mem.get(), 0, 0, w, hgt, dc, r.Left, r.Top, SRCCOPY);
    GdiFlush();
    // Source columns and rows in 64 bits: x * Width overflows 32 bits for large images.
    std::vector<uint32_t> sx(static_cast<size_t>(w));
    // Nearest-pixel scaling, computed once for use by every row: a 4-pixel source drawn 8 wide
    // maps x = 5 to 5 * 4 / 8 = 2. Since x stays below w, the result stays below Width.
    for (int x = 0; x < w; ++x) sx[x] = static_cast<uint32_t>(int64_t(x) * h->Width / w);
    auto* out = static_cast<uint8_t*>(p);
    for (int y = 0; y < hgt; ++y) {
        uint32_t syy = static_cast<uint32_t>(int64_t(y) * h->Height / hgt);
        // 32-bit rows need no padding, and the negative height puts row 0 at the top, so the
        // offset is simply y * w * 4.
        uint8_t* t = out + size_t(y) * w * 4;
        for (int x = 0; x < w; ++x, t += 4) {
            uint8_t s[4];
            src.Fetch(sx[x], syy, s);
            unsigned a = s[3];
            if (a == 0) continue;
            if (a == 255) {
                t[0] = s[0];
                t[1] = s[1];
                t[2] = s[2];
                t[3] = 255;
                continue;
            }
            // Divides by 256 instead of 255, and the added 255 makes up for it: white over white
            // stays 255. Source 200 with alpha 128 over 100 gives (25600 + 255 + 12700) >> 8 =
            // 150. Alpha 0 and 255 were handled above without rounding.
            for (int c = 0; c < 3; ++c) t[c] = uint8_t((s[c] * a + 255 + (255 - a) * t[c]) >> 8);
            // Combines the two coverages by multiplying what each leaves uncovered: alpha 128 over
            // 0 gives (127 * 255 + 255) >> 8 = 127, whose complement is 128.
            t[3] = uint8_t(~(((~a & 255u) * (~unsigned(t[3]) & 255u) + 255) >> 8));
        }
    }
    BitBlt(dc, r.Left, r.Top, w, hgt, mem.get(), 0, 0, SRCCOPY);
}

// ---- assignment ------------------------------------------------------------------------------

void TVisPNGObject::Assign(TPersistent* source) {
    if (!source) {
        Clear();
        Changed(this);
        return;
    }
    if (auto* png = dynamic_cast<TVisPNGObject*>(source)) {
        // Clear() below would destroy the source's chunks if it were the same object.
        if (png == this) return;
        FInterlaceMethod = png->FInterlaceMethod;
        FMaxIdatSize = png->FMaxIdatSize;
        FCompressionLevel = png->FCompressionLevel;
        FFilters = png->FFilters;
        Clear();
        // Has to stand between Clear(), which resets the tables, and the copying of the chunks,
        // where a grey header builds its palette from DecodeTable.
        std::memcpy(DecodeTable, png->DecodeTable, 256);
        std::memcpy(EncodeTable, png->EncodeTable, 256);
        for (TVisPNGChunk* c : png->FChunks) {
            TVisPNGChunk* n = CreateChunkByType(this, c->Type());
            // The chunk joins the list before it is filled, so if its Assign throws, the object
            // already owns it and Clear() will free it.
            FChunks.push_back(n);
            n->Assign(c);
        }
        FIdatDone = png->FIdatDone;
        Changed(this);
        return;
    }
    if (auto* b = dynamic_cast<TBitmap*>(source)) {
        AssignBitmap(b, b->Transparent(), b->TransparentColor());
        return;
    }
    TGraphic::Assign(source);
}

void TVisPNGObject::AssignBitmap(TBitmap* b, bool transparent, TColor transparentColor) {
    // Builds the chunk list in the order a PNG file needs: header, palette, transparency, data,
    // end. The bitmap's depth picks the type: below 16 bits indexed, 32 bits RGB with alpha,
    // anything else plain RGB.
    Clear();
    if (b->Empty()) {
        Changed(this);
        return;
    }
    int bpp = b->BitsPerPixel();
    auto* h = CreateObj<TVisPNGChunkIHDR>(this);
    // Listed before its image is made, so that a failed allocation leaves the header owned by the
    // object, where HasHeader() treats it as absent.
    FChunks.push_back(h);
    h->Width = static_cast<uint32_t>(b->Width());
    h->Height = static_cast<uint32_t>(b->Height());
    h->ColorType = bpp < 16 ? 3 : bpp == 32 ? 6 : 2;
    h->BitDepth = static_cast<uint8_t>(bpp < 16 ? bpp : 8);
    FInterlaceMethod = 0;
    h->PrepareImageData();
    GdiFlush();
    bool anyAlpha = false;
    for (uint32_t y = 0; y < h->Height; ++y) {
        const auto* s = static_cast<const uint8_t*>(b->ScanLine(static_cast<int>(y)));
        uint8_t* d = h->Row(y);
        if (bpp <= 8) {
            std::memcpy(d, s, std::min<size_t>(h->RowBytes(), size_t(b->RowBytes())));
        } else if (bpp == 24) {
            std::memcpy(d, s, size_t(h->Width) * 3);
        } else if (bpp == 32) {
            uint8_t* a = h->AlphaRow(y);
            for (uint32_t x = 0; x < h->Width; ++x, s += 4, d += 3) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                a[x] = s[3];
                anyAlpha = anyAlpha || s[3];
            }
        } else {  // 16 bits: 5-6-5 fields, or 5-5-5 for pf15bit
            bool r565 = b->PixelFormat() == pf16bit;
            for (uint32_t x = 0; x < h->Width; ++x, d += 3) {
                // Pixels are little-endian 16-bit words. Each field is scaled so that its maximum
                // becomes 255: in 5-6-5, 0xF800 has red 31 and yields 255, while a green of 32
                // yields 32 * 255 / 63 = 129.
                unsigned v = s[x * 2] | s[x * 2 + 1] << 8;
                unsigned rr = r565 ? v >> 11 : (v >> 10) & 31,
                         gg = r565 ? (v >> 5) & 63 : (v >> 5) & 31, bb = v & 31;
                unsigned gmax = r565 ? 63 : 31;
                d[0] = uint8_t(bb * 255 / 31);
                d[1] = uint8_t(gg * 255 / gmax);
                d[2] = uint8_t(rr * 255 / 31);
            }
        }
    }
    // A 32-bit bitmap whose fourth bytes are all zero has no alpha: it is opaque.
    if (bpp == 32 && !anyAlpha) std::memset(h->AlphaRow(0), 255, size_t(h->Width) * h->Height);
    if (h->ColorType == 3) {
        RGBQUAD q[256]{};
        int n = static_cast<int>(GetDIBColorTable(b->MemoryDC(), 0, 1u << bpp, q));
        PALETTEENTRY e[256]{};
        for (int i = 0; i < n; ++i)
            e[i] = PALETTEENTRY{q[i].rgbRed, q[i].rgbGreen, q[i].rgbBlue, 0};
        h->SetPaletteEntries(e, n);
        auto* plte = CreateObj<TVisPNGChunkPLTE>(this);
        plte->Count = 1 << bpp;
        FChunks.push_back(plte);
    }
    // A 32-bit source already has an alpha plane, so no key colour is added to it.
    if (transparent && h->ColorType != 6) {
        TColor c = ColorToRGB(transparentColor);
        // For RGB, tRNS holds three big-endian 16-bit samples; at depth 8 the high bytes are zero.
        uint8_t data[6] = {0, GetRValue(c), 0, GetGValue(c), 0, GetBValue(c)};
        std::vector<uint8_t> t;
        if (h->ColorType == 2) {
            t.assign(data, data + 6);
        } else {
            // The first palette entry of that colour; none: no entry is made transparent.
            int n = 1 << bpp;
            for (int k = 0; k < n && t.empty(); ++k) {
                const RGBQUAD& q = h->Colors()[k];
                if (RGB(q.rgbRed, q.rgbGreen, q.rgbBlue) == static_cast<COLORREF>(c)) {
                    // The table ends at the transparent entry, since entries past its end count as
                    // opaque: for k = 3 it is 255, 255, 255, 0.
                    t.assign(static_cast<size_t>(k) + 1, 255);
                    t[static_cast<size_t>(k)] = 0;
                }
            }
        }
        if (!t.empty()) {
            auto* trns = CreateObj<TVisPNGChunktRNS>(this);
            FChunks.push_back(trns);
            trns->SetData(t.data(), static_cast<uint32_t>(t.size()));
        }
    }
    // No data is put in here; the pixels are in the header's DIB.
    FChunks.push_back(CreateObj<TVisPNGChunkIDAT>(this));
    FChunks.push_back(CreateObj<TVisPNGChunkIEND>(this));
    Changed(this);
}

void TVisPNGObject::AssignTo(TPersistent* dest) {
    if (auto* png = dynamic_cast<TVisPNGObject*>(dest)) {
        png->Assign(this);
        return;
    }
    auto* b = dynamic_cast<TBitmap*>(dest);
    // Any other class, and a bitmap when there is no image to give, is left to the base class.
    if (!b || !AssignToBitmap(b)) TGraphic::AssignTo(dest);
}

bool TVisPNGObject::AssignToBitmap(TBitmap* b) {
    if (!HasHeader()) return false;
    TVisPNGChunkIHDR* h = Header();
    TVisPNGTransparencyMode mode = TransparencyMode();
    int w = static_cast<int>(h->Width), hh = static_cast<int>(h->Height);
    // Emptied first, so the change of pixel format has no old pixels to deal with.
    b->SetSize(0, 0);
    b->SetPixelFormat(mode == ptmPartial ? pf32bit : pf24bit);
    b->SetSize(w, hh);
    GdiFlush();
    if (mode == ptmPartial) {
        // Fetch writes blue, green, red and alpha, exactly the layout of a 32-bit bitmap row, so
        // it can fill the row directly.
        TPixelSource src(this, mode);
        for (int y = 0; y < hh; ++y) {
            auto* d = static_cast<uint8_t*>(b->ScanLine(y));
            for (int x = 0; x < w; ++x, d += 4) src.Fetch(uint32_t(x), uint32_t(y), d);
        }
    } else {
        // GDI converts palette images to the bitmap's 24 bits here. A single transparent colour is
        // then handed over as the bitmap's own key instead of as alpha.
        SetDIBitsToDevice(b->MemoryDC(), 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(hh), 0, 0,
                          0, static_cast<UINT>(hh), h->Bits(), h->Info(), DIB_RGB_COLORS);
        if (mode == ptmBit) {
            b->SetTransparentColor(TransparentColor());
            b->SetTransparent(true);
        }
    }
    b->SetModified(true);
    return true;
}

void TVisPNGObject::LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE palette) {
    TBitmap b;
    b.LoadFromClipboardFormat(format, data, palette);
    // The clipboard bitmap is taken without a key colour; only a 32-bit one can bring
    // transparency, through its fourth bytes.
    AssignBitmap(&b, false, 0);
}

void TVisPNGObject::SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette) {
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(Width(), Height());
    // Goes through Draw, so transparent parts show the new bitmap's background and the clipboard
    // gets a flat 24-bit picture.
    Draw(b.Canvas(), Rect(0, 0, Width(), Height()));
    b.SaveToClipboardFormat(format, data, palette);
}
