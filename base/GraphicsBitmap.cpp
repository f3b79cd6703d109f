// Picture formats: TGraphic, the DIB-section TBitmap with BMP files, TIcon, TPicture and the
// format registry.
#include "base/Graphics.h"

#include "base/LoadBudget.h"
#include "base/ProcAddress.h"

#include <algorithm>
#include <cstring>

// ---- transparent drawing -----------------------------------------------------------------------

namespace {
using TTransparentBltFn = BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, int, int, UINT);

// Looked up once, on the first transparent draw; the library stays loaded with the process.
TTransparentBltFn PlatformTransparentBlt() {
    // The static is set on the first call and keeps its value, so a failed lookup is remembered as
    // null too and is not tried again on later draws.
    static const TTransparentBltFn fn = [] {
        HMODULE m = LoadLibraryA("msimg32.dll");
        return m ? ProcAddressAs<TTransparentBltFn>(m, "TransparentBlt") : nullptr;
    }();
    return fn;
}

// dst ^ src, then AND the mask (white where transparent), then ^ src again: the transparent
// pixels end as they were, the others as src.
bool MaskedBlt(HDC dst, const TRect& r, HDC src, int w, int h, COLORREF transparent) {
    // For an opaque pixel with dst 0x35 and src 0x0F, the first XOR gives 0x3A, the black mask
    // makes it 0, and the second XOR leaves 0x0F, the source. For a transparent one the white mask
    // keeps 0x3A, and the second XOR brings back 0x35.
    const TMemoryDC maskDC(dst);
    const TGdiHandle<HBITMAP> mask(maskDC.get() ? CreateBitmap(w, h, 1, 1, nullptr) : nullptr);
    // Returning here, before any blit to dst, matters: stopping between the three blits would
    // leave XORed pixels on the screen.
    if (!mask) return false;
    const TSelectGuard sel(maskDC.get(), mask.get());
    // Colour to monochrome: pixels of the source's background colour become white.
    COLORREF oldSrcBk = SetBkColor(src, transparent);
    BitBlt(maskDC.get(), 0, 0, w, h, src, 0, 0, SRCCOPY);
    SetBkColor(src, oldSrcBk);
    // Monochrome to colour: white stays white, black stays black.
    COLORREF oldText = SetTextColor(dst, RGB(0, 0, 0));
    // In a blit from a monochrome DC, GDI paints 0 bits in the destination's text colour and 1
    // bits in its background colour. Other colours here would tint the mask and spoil the AND
    // step.
    COLORREF oldBk = SetBkColor(dst, RGB(255, 255, 255));
    // COLORONCOLOR drops surplus rows and columns instead of merging them. The image and its mask
    // must be sampled alike in all three blits, or the second XOR would not undo the first.
    int oldMode = SetStretchBltMode(dst, COLORONCOLOR);
    StretchBlt(dst, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, w, h, SRCINVERT);
    StretchBlt(dst, r.Left, r.Top, r.Width(), r.Height(), maskDC.get(), 0, 0, w, h, SRCAND);
    StretchBlt(dst, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, w, h, SRCINVERT);
    SetStretchBltMode(dst, oldMode);
    SetBkColor(dst, oldBk);
    SetTextColor(dst, oldText);
    return true;
}
}  // namespace

void DrawTransparent(HDC dst, const TRect& r, HDC src, int w, int h, COLORREF transparent,
                     bool platform) {
    // The fallback runs in three cases: the caller passed platform as false, the function could
    // not be found, or the call itself reported failure.
    if (TTransparentBltFn fn = platform ? PlatformTransparentBlt() : nullptr;
        fn && fn(dst, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, w, h, transparent))
        return;
    MaskedBlt(dst, r, src, w, h, transparent);
}

// ---- TGraphic ----------------------------------------------------------------------------------

void TGraphic::LoadFromFile(const AnsiString& name) {
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&f);
}

void TGraphic::SaveToFile(const AnsiString& name) {
    TFileStream f(name, fmCreate);
    SaveToStream(&f);
}

// Default for pictures without clipboard support. TBitmap supplies its own pair of clipboard
// methods.
void TGraphic::LoadFromClipboardFormat(UINT, HANDLE, HPALETTE) {
    throw EInvalidGraphic("Unsupported clipboard format");
}

void TGraphic::SaveToClipboardFormat(UINT&, HANDLE&, HPALETTE&) {
    throw EInvalidGraphic("Unsupported clipboard format");
}

void TGraphic::SetTransparent(bool v) {
    if (v == FTransparent) return;
    FTransparent = v;
    Changed(this);
}

// Setting the flag goes through Changed and so notifies the owner; clearing it is silent.
void TGraphic::SetModified(bool v) {
    if (v)
        Changed(this);
    else
        FModified = false;
}

// The sender is ignored, and handlers receive this graphic instead. The flag is set before the
// handler runs, so a handler sees the graphic as already modified.
void TGraphic::Changed(TObject*) {
    FModified = true;
    if (OnChange) OnChange(this);
}

// ---- TBitmap -----------------------------------------------------------------------------------

class TBitmapCanvas : public TCanvas {
public:
    // The canvas borrows the bitmap's memory DC and does not own it: TBitmap::ReleaseDC deletes
    // that DC. The bitmap must therefore outlive its canvas.
    explicit TBitmapCanvas(TBitmap* b) : FBitmap(b) {}
    ~TBitmapCanvas() override { SetHandle(nullptr); }
    const char* ClassName() const override { return "TBitmapCanvas"; }

protected:
    // Recreate swaps the bitmap inside the existing DC and leaves the DC itself in place, so this
    // handle stays valid when the bitmap changes size or format.
    void CreateHandle() override { FHandle = FBitmap->MemoryDC(); }

private:
    TBitmap* FBitmap;
};

namespace {

// Largest bitmap we make or read: a length field of a file must not drive an unbounded allocation.
constexpr int64_t kMaxBitmapPixels = int64_t(1) << 28;
// Both limits are needed. The side limit keeps width * bits within int (65536 * 32 is 2^21), and
// the pixel limit refuses 65536 x 65536, which the side limit alone would let through. At 32 bits
// a pixel the largest image takes 2^30 bytes, which still fits an int32_t count.
constexpr int kMaxBitmapSide = 1 << 16;
// An RLE image's size says little about its data: a line end or a jump of two or four bytes
// leaves any number of pixels to the background, so a few bytes may claim the largest bitmap.
// Such an image gets a cap of its own (64 MB at 32 bits a pixel, once drawn or converted).
constexpr int64_t kMaxRlePixels = int64_t(1) << 24;

// pf15bit is stored in 16 bits; Recreate tells the two apart by giving colour masks to pf16bit
// alone. Formats not listed, pfDevice among them, count as 32 bits.
int BitsOf(TPixelFormat pf) {
    switch (pf) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pf24bit: return 24;
    default: return 32;
    }
}

// Rows are padded to a multiple of four bytes, as DIBs require. Five pixels at 24 bits are 120
// bits: (120 + 31) / 32 is 4, times 4 gives 16 bytes for 15 bytes of pixels.
int RowBytesOf(int width, int bits) { return ((width * bits + 31) / 32) * 4; }

// Laid out like a BITMAPINFO with room for the full 256 colours, so it can be cast to one. For
// pf16bit the start of Colors holds the three channel masks instead of a colour table.
struct TDibInfo {
    BITMAPINFOHEADER H;
    RGBQUAD Colors[256];
};

// Sets the standard colour table for 1, 4 or 8 bits, used when the source brings no table of the
// same depth. Larger depths must not come here, since 1 << bits entries would overrun Colors.
void FillPalette(TDibInfo& info, int bits) {
    int n = 1 << bits;
    info.H.biClrUsed = static_cast<DWORD>(n);
    if (bits == 1) {
        info.Colors[0] = RGBQUAD{0, 0, 0, 0};
        info.Colors[1] = RGBQUAD{255, 255, 255, 0};
        return;
    }
    // The 4-bit table takes the first 16 entries of the stock palette, which belongs to the system
    // and is not deleted. The 8-bit halftone palette is made here and so must be freed.
    HPALETTE pal = bits == 4 ? static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)) : nullptr;
    TScreenDC sdc;
    HPALETTE half = bits == 8 ? CreateHalftonePalette(sdc.get()) : nullptr;
    PALETTEENTRY e[256]{};
    int got = GetPaletteEntries(pal ? pal : half, 0, static_cast<UINT>(n), e);
    if (half) DeleteObject(half);
    for (int i = 0; i < n; ++i) {
        // Entries the palette could not supply become black, so all n entries that biClrUsed
        // promises are defined.
        if (i < got)
            info.Colors[i] = RGBQUAD{e[i].peBlue, e[i].peGreen, e[i].peRed, 0};
        else
            info.Colors[i] = RGBQUAD{0, 0, 0, 0};
    }
}

}  // namespace

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
    // The canvas goes first because it uses the DC. ReleaseDC then takes the bitmap out of the DC,
    // and GDI will not delete a bitmap that is still selected into one.
    delete FCanvas;
    FCanvas = nullptr;
    ReleaseDC();
    if (FHandle) DeleteObject(FHandle);
    if (FMask) DeleteObject(FMask);
    if (FPalette) DeleteObject(FPalette);
}

// The mask is built anew on each call and stays owned by the bitmap. A handle from an earlier call
// is dead after the next one, and callers must not delete it. An empty bitmap gives null.
HBITMAP TBitmap::MaskHandle() {
    if (FMask) DeleteObject(FMask);
    FMask = nullptr;
    if (Empty()) return nullptr;
    FMask = CreateBitmap(FWidth, FHeight, 1, 1, nullptr);
    if (!FMask) throw EOutOfResources("Out of system resources");
    TMemoryDC m;
    TSelectGuard sel(m.get(), FMask);
    HDC src = MemoryDC();
    // A blit to a monochrome bitmap makes 1 of the source's background colour.
    COLORREF old = SetBkColor(src, static_cast<COLORREF>(ColorToRGB(TransparentColor())));
    BitBlt(m.get(), 0, 0, FWidth, FHeight, src, 0, 0, SRCCOPY);
    SetBkColor(src, old);
    return FMask;
}

HPALETTE TBitmap::Palette() const {
    // The palette is rebuilt from the current colour table on each call, so a handle returned
    // earlier becomes invalid. The bitmap keeps ownership. Depths above 8 bits have no colour
    // table and give null.
    if (FPalette) DeleteObject(FPalette);
    FPalette = nullptr;
    int bits = BitsOf(FPixelFormat);
    if (!FHandle || bits > 8) return nullptr;
    RGBQUAD q[256]{};
    int n = static_cast<int>(
        GetDIBColorTable(const_cast<TBitmap*>(this)->MemoryDC(), 0, 1u << bits, q));
    // LOGPALETTE declares a single entry at its end. This struct has the same start with space for
    // 256, which allows the cast below.
    struct {
        WORD Version, Count;
        PALETTEENTRY E[256];
    } lp{};
    lp.Version = 0x300;
    lp.Count = static_cast<WORD>(n);
    for (int i = 0; i < n; ++i) lp.E[i] = PALETTEENTRY{q[i].rgbRed, q[i].rgbGreen, q[i].rgbBlue, 0};
    FPalette = n ? CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp)) : nullptr;
    return FPalette;
}

// A non-null handle is consumed whatever the depth, even when the bitmap has more than 8 bits and
// its entries go unused. The caller must not use or delete it afterwards.
void TBitmap::SetPalette(HPALETTE p) {
    if (!p) return;
    int bits = BitsOf(FPixelFormat);
    if (FHandle && bits <= 8) {
        PALETTEENTRY e[256]{};
        UINT n = GetPaletteEntries(p, 0, 1u << bits, e);
        RGBQUAD q[256]{};
        for (UINT i = 0; i < n; ++i) q[i] = RGBQUAD{e[i].peBlue, e[i].peGreen, e[i].peRed, 0};
        SetDIBColorTable(MemoryDC(), 0, n, q);
    }
    DeleteObject(p);  // the bitmap took the handle: its entries are now the colour table
    Changed(this);
}

void TBitmap::ReleaseDC() {
    if (!FDC) return;
    // Putting the DC's original bitmap back releases FHandle, so that it can later be deleted or
    // selected elsewhere.
    if (FOldBitmap) SelectObject(FDC, FOldBitmap);
    DeleteDC(FDC);
    FDC = nullptr;
    FOldBitmap = nullptr;
}

// The DC is made on first use and then kept with FHandle selected. If the bitmap is still empty,
// FOldBitmap stays null, and the next Recreate that makes pixels selects them and stores the DC's
// original bitmap.
HDC TBitmap::MemoryDC() {
    if (!FDC) {
        // A DC is a GDI handle the bitmap keeps: one made inside a read is charged to it.
        if (TLoadBudget::Reading()) TLoadBudget::Charge(0, 1);
        FDC = CreateCompatibleDC(nullptr);
        if (!FDC) throw EOutOfResources("Out of system resources");
        FOldBitmap = FHandle ? SelectObject(FDC, FHandle) : nullptr;
    }
    return FDC;
}

// The canvas is made on first use and owned by the bitmap. Its change event leads to Changed, so
// drawing through it marks the bitmap modified and notifies the owner.
TCanvas* TBitmap::Canvas() {
    if (!FCanvas) {
        FCanvas = new TBitmapCanvas(this);
        FCanvas->OnChange = TNotifyEvent(this, &TBitmap::Changed);
    }
    return FCanvas;
}

int TBitmap::BitsPerPixel() const { return BitsOf(FPixelFormat); }

int TBitmap::RowBytes() const { return RowBytesOf(FWidth, BitsOf(FPixelFormat)); }

// Makes a new DIB section of w x h in pf and fills it from the source bits (a DIB described by
// srcInfo) or else from the current image (top-left part kept).
void TBitmap::Recreate(int w, int h, TPixelFormat pf, const void* srcBits,
                       const BITMAPINFO* srcInfo) {
    // The new image is complete before the old one is deleted, so an exception from here or from
    // creating the section leaves the bitmap as it was. The product is taken in 64 bits so that it
    // cannot wrap. A zero side is accepted and yields an empty bitmap.
    if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide ||
        int64_t(w) * h > kMaxBitmapPixels)
        throw EInvalidGraphic(Format("Bitmap size %dx%d is out of range", w, h));
    HBITMAP nh = nullptr;
    uint8_t* bits = nullptr;
    if (w > 0 && h > 0) {
        TDibInfo info{};
        int bpp = BitsOf(pf);
        // Every road that makes pixels inside a read (a file, a form, an Assign, a strip that
        // grows) is charged here, before they are made: whole pages and a handle per bitmap.
        if (TLoadBudget::Reading())
            TLoadBudget::Charge(DibSectionBytes(uint64_t(RowBytesOf(w, bpp)) * uint64_t(h)), 1);
        info.H.biSize = sizeof(BITMAPINFOHEADER);
        info.H.biWidth = w;
        // A negative height puts row 0 at the start of the memory. ScanLine counts on this order,
        // and SaveToStream reverses it for the file.
        info.H.biHeight = -h;  // top-down rows
        info.H.biPlanes = 1;
        info.H.biBitCount = static_cast<WORD>(bpp);
        info.H.biCompression = BI_RGB;
        // With 8 bits and biClrUsed 16, n is 16 and 64 bytes are copied. Entries 16 to 255 stay
        // black from the zeroed struct, and the section still gets a full table of 256.
        if (bpp <= 8 && srcInfo && srcInfo->bmiHeader.biBitCount == bpp) {
            // A picture read with its colour table keeps that table (and so its indices).
            DWORD n = srcInfo->bmiHeader.biClrUsed ? srcInfo->bmiHeader.biClrUsed : 1u << bpp;
            n = std::min<DWORD>(n, 1u << bpp);
            std::memcpy(info.Colors, srcInfo->bmiColors, n * sizeof(RGBQUAD));
            info.H.biClrUsed = 1u << bpp;
        } else if (bpp <= 8) {
            FillPalette(info, bpp);
        }
        // Plain BI_RGB at 16 bits means 5-5-5, which is what pf15bit gets. The masks ask for
        // 5-6-5, with red in the top five bits, six bits of green and blue in the low five.
        if (pf == pf16bit) {
            info.H.biCompression = BI_BITFIELDS;
            DWORD* masks = reinterpret_cast<DWORD*>(info.Colors);
            masks[0] = 0xF800;
            masks[1] = 0x07E0;
            masks[2] = 0x001F;
        }
        void* p = nullptr;
        nh = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &p,
                              nullptr, 0);
        if (!nh)
            throw EOutOfResources(
                Format("Cannot create a %dx%d bitmap: %s", w, h, SysErrorMessage(GetLastError())));
        bits = static_cast<uint8_t*>(p);
        // Area that the old image does not cover, for example after growing, is left at zero.
        std::memset(bits, 0, static_cast<size_t>(RowBytesOf(w, bpp)) * h);
        // SetDIBits converts from the layout srcInfo describes, be it bottom-up rows, RLE or other
        // masks, to this top-down section. It needs nh to be selected into no DC, which holds
        // here.
        if (srcBits && srcInfo) {
            TScreenDC sdc;
            SetDIBits(sdc.get(), nh, 0, static_cast<UINT>(h), srcBits, srcInfo, DIB_RGB_COLORS);
        } else if (FHandle) {
            // Growing 10 x 10 to 20 x 5 copies a 10 x 5 corner. The guard takes nh out of tmp at
            // the end of the block, which must happen before nh goes into FDC: a bitmap can be in
            // one DC at a time.
            TMemoryDC tmp;
            TSelectGuard sel(tmp.get(), nh);
            BitBlt(tmp.get(), 0, 0, std::min(w, FWidth), std::min(h, FHeight), MemoryDC(), 0, 0,
                   SRCCOPY);
        }
    }
    // A kept DC must let go of the old bitmap before it is deleted below. With a new image the DC
    // takes it, and the DC's original bitmap is saved if it was not yet. With none, the original
    // goes back in and FOldBitmap returns to null, ready for the next image.
    if (FDC) {
        HGDIOBJ prev = SelectObject(FDC, nh ? static_cast<HGDIOBJ>(nh) : FOldBitmap);
        if (!FOldBitmap) FOldBitmap = prev;
        if (!nh) FOldBitmap = nullptr;
    }
    if (FHandle) DeleteObject(FHandle);
    FHandle = nh;
    FBits = bits;
    // If either side is zero, both end up zero: a request for 100 x 0 gives a 0 x 0 bitmap that
    // still remembers its pixel format.
    FWidth = nh ? w : 0;
    FHeight = nh ? h : 0;
    FPixelFormat = pf;
}

void TBitmap::SetSize(int w, int h) {
    if (w == FWidth && h == FHeight) return;
    Recreate(w, h, FPixelFormat, nullptr, nullptr);
    Changed(this);
}

// Existing pixels are converted by the blit in Recreate. On an empty bitmap this just records the
// format that a later SetSize will use.
void TBitmap::SetPixelFormat(TPixelFormat pf) {
    if (pf == FPixelFormat) return;
    if (pf == pfCustom) throw EInvalidGraphic("Invalid pixel format");
    Recreate(FWidth, FHeight, pf, nullptr, nullptr);
    Changed(this);
}

void* TBitmap::ScanLine(int row) {
    if (!FBits || row < 0 || row >= FHeight) throw EInvalidGraphic("Scan line index out of range");
    // GDI may hold back drawing in a batch. Without the flush, a caller reading the memory
    // directly could see old pixels, and late drawing could overwrite what it writes.
    GdiFlush();
    // The pointer is good until the next change of size, format or content that goes through
    // Recreate. Writing through it does not call Changed, so the writer has to report the change.
    return FBits + static_cast<size_t>(row) * RowBytes();
}

// The pixels are copied into a section of our own and h is then deleted, so the caller gives the
// handle up and Handle-based state stays under Recreate's control. Null empties the bitmap.
void TBitmap::SetHandle(HBITMAP h) {
    if (!h) {
        Recreate(0, 0, FPixelFormat, nullptr, nullptr);
        Changed(this);
        return;
    }
    BITMAP bm{};
    if (!GetObjectA(h, sizeof bm, &bm)) throw EInvalidGraphic("Invalid bitmap handle");
    // Depths of 1 and 24 bits are kept; the others, 4, 8 and 16 included, are widened to 32.
    TPixelFormat pf = bm.bmBitsPixel == 1 ? pf1bit : bm.bmBitsPixel == 24 ? pf24bit : pf32bit;
    // Emptying first frees the old pixels before new ones are made, and keeps Recreate from
    // copying the old image into the new section. Assign and LoadFromStream do the same.
    Recreate(0, 0, pf, nullptr, nullptr);
    Recreate(bm.bmWidth, bm.bmHeight, pf, nullptr, nullptr);
    {
        // The inner block ends the selection of h, which must be out of its DC before
        // DeleteObject.
        TMemoryDC src;
        TSelectGuard sel(src.get(), h);
        BitBlt(MemoryDC(), 0, 0, bm.bmWidth, bm.bmHeight, src.get(), 0, 0, SRCCOPY);
    }
    DeleteObject(h);
    Changed(this);
}

// Without a fixed colour, the bottom-left pixel decides. Fixed mode with clDefault counts as
// having none and also falls through to that pixel.
TColor TBitmap::TransparentColor() const {
    if (FTransparentMode == tmFixed && FTransparentColor != clDefault) return FTransparentColor;
    if (Empty()) return clDefault;
    return static_cast<TColor>(GetPixel(const_cast<TBitmap*>(this)->MemoryDC(), 0, FHeight - 1)) &
           0xFFFFFF;
}

void TBitmap::SetTransparentColor(TColor c) {
    if (c == FTransparentColor) return;
    FTransparentColor = c;
    // Colour and mode move together: clDefault switches to automatic, another colour to fixed.
    // Likewise, SetTransparentMode resets the colour on tmAuto, so going back to tmFixed does not
    // bring the earlier colour back.
    FTransparentMode = c == clDefault ? tmAuto : tmFixed;
    Changed(this);
}

void TBitmap::SetTransparentMode(TTransparentMode m) {
    if (m == FTransparentMode) return;
    FTransparentMode = m;
    if (m == tmAuto) FTransparentColor = clDefault;
    Changed(this);
}

void TBitmap::Changed(TObject* sender) { TGraphic::Changed(sender); }

void TBitmap::Assign(TPersistent* source) {
    if (auto* b = dynamic_cast<TBitmap*>(source)) {
        if (b == this) return;
        Recreate(0, 0, b->FPixelFormat, nullptr, nullptr);
        if (!b->Empty()) {
            Recreate(b->FWidth, b->FHeight, b->FPixelFormat, nullptr, nullptr);
            // Through the bitmaps' own DCs when they have them, else through DCs of this copy
            // alone: a copy of a list of bitmaps leaves no DC per bitmap behind (the process
            // has only so many handles).
            TMemoryDC to, from;
            // A bitmap that already has a DC is selected there and cannot be selected into a
            // second one, so the guard gets nulls and the blit uses the bitmap's own DC.
            TSelectGuard toSel(FDC ? nullptr : to.get(), FDC ? nullptr : FHandle);
            TSelectGuard fromSel(b->FDC ? nullptr : from.get(), b->FDC ? nullptr : b->FHandle);
            BitBlt(FDC ? FDC : to.get(), 0, 0, FWidth, FHeight, b->FDC ? b->FDC : from.get(), 0, 0,
                   SRCCOPY);
        }
        FTransparent = b->FTransparent;
        FTransparentColor = b->FTransparentColor;
        FTransparentMode = b->FTransparentMode;
        Changed(this);
        return;
    }
    if (auto* g = dynamic_cast<TGraphic*>(source)) {
        // A true result ends the assignment at once; this method then makes no bitmap and sends no
        // Changed of its own.
        if (g->AssignToBitmap(this)) return;
        // Any other picture: drawn onto a bitmap of its size.
        Recreate(0, 0, FPixelFormat, nullptr, nullptr);
        Recreate(g->Width(), g->Height(), FPixelFormat == pfDevice ? pf32bit : FPixelFormat,
                 nullptr, nullptr);
        if (!Empty()) {
            // A picture may leave pixels untouched, as an icon does in its transparent parts. They
            // would otherwise show the zeroed memory of the new section.
            Canvas()->Brush()->SetColor(clWhite);
            Canvas()->FillRect(Rect(0, 0, FWidth, FHeight));
            g->Draw(Canvas(), Rect(0, 0, FWidth, FHeight));
        }
        Changed(this);
        return;
    }
    TGraphic::Assign(source);
}

void TBitmap::Draw(TCanvas* canvas, const TRect& r) {
    if (Empty()) return;
    HDC dst = canvas->Handle();
    HDC src = MemoryDC();
    GdiFlush();
    // Transparent drawing does not use the canvas's CopyMode; the two opaque branches do. The
    // unscaled case takes a plain BitBlt, and the other drops or repeats whole pixels when it
    // stretches.
    if (Transparent()) {
        DrawTransparent(dst, r, src, FWidth, FHeight,
                        static_cast<COLORREF>(ColorToRGB(TransparentColor()) & 0xFFFFFF));
    } else if (r.Width() == FWidth && r.Height() == FHeight) {
        BitBlt(dst, r.Left, r.Top, FWidth, FHeight, src, 0, 0, canvas->CopyMode);
    } else {
        int old = SetStretchBltMode(dst, COLORONCOLOR);
        StretchBlt(dst, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, FWidth, FHeight,
                   canvas->CopyMode);
        SetStretchBltMode(dst, old);
    }
}

// ---- BMP files ---------------------------------------------------------------------------------

void TBitmap::LoadFromStream(TStream* s) {
    BITMAPFILEHEADER fh{};
    // Offsets are counted from where the stream stands now, so a bitmap can be read from the
    // middle of a larger stream. The current image is untouched until the checks and reads below
    // have succeeded.
    int64_t start = s->Position();
    int64_t avail = s->Size() - start;
    if (avail < static_cast<int64_t>(sizeof fh + sizeof(BITMAPINFOHEADER)) ||
        s->Read(&fh, sizeof fh) != sizeof fh || fh.bfType != 0x4D42)
        throw EInvalidGraphic("Bitmap image is not valid");
    DWORD hsize = 0;
    s->ReadBuffer(&hsize, 4);
    if (hsize != sizeof(BITMAPINFOHEADER) && hsize != sizeof(BITMAPV4HEADER) &&
        hsize != sizeof(BITMAPV5HEADER))
        throw EInvalidGraphic("Bitmap image is not valid");
    if (static_cast<int64_t>(sizeof fh + hsize) > avail)
        throw EInvalidGraphic("Bitmap image is not valid");
    std::vector<uint8_t> header(hsize);
    std::memcpy(header.data(), &hsize, 4);
    s->ReadBuffer(header.data() + 4, static_cast<int32_t>(hsize - 4));
    BITMAPINFOHEADER ih;
    std::memcpy(&ih, header.data(), sizeof ih);
    int64_t w = ih.biWidth;
    // Widened before negating, because the most negative 32-bit height has no positive counterpart
    // in 32 bits.
    int64_t h = ih.biHeight < 0 ? -int64_t(ih.biHeight) : int64_t(ih.biHeight);
    int bpp = ih.biBitCount;
    bool rle = ih.biCompression == BI_RLE8 || ih.biCompression == BI_RLE4;
    if (w <= 0 || h <= 0 || ih.biPlanes != 1 ||
        (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) ||
        (ih.biCompression != BI_RGB && ih.biCompression != BI_BITFIELDS && !rle) ||
        (ih.biCompression == BI_RLE8 && bpp != 8) || (ih.biCompression == BI_RLE4 && bpp != 4) ||
        (ih.biCompression == BI_BITFIELDS && bpp != 16 && bpp != 32) || (rle && ih.biHeight < 0) ||
        w > kMaxBitmapSide || h > kMaxBitmapSide || w * h > kMaxBitmapPixels ||
        (rle && w * h > kMaxRlePixels))
        throw EInvalidGraphic("Bitmap image is not valid");
    // Colour table (or the three masks of BI_BITFIELDS after a 40-byte header).
    size_t colors = bpp <= 8 ? (ih.biClrUsed ? ih.biClrUsed : (1u << bpp)) : 0;
    // Compared before the multiplication below, so a huge count cannot inflate the buffer. A 4-bit
    // file claiming 17 colours is refused, as 17 exceeds 16. Above 8 bits colors is 0 and passes.
    if (colors > (1u << (bpp <= 8 ? bpp : 0))) throw EInvalidGraphic("Bitmap image is not valid");
    size_t extra = colors * 4 +
                   (ih.biCompression == BI_BITFIELDS && hsize == sizeof(BITMAPINFOHEADER) ? 12 : 0);
    // At least 12 bytes follow the header, because the masks of a longer header are copied there
    // even when extra is 0.
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + std::max<size_t>(extra, 12));
    std::memcpy(info.data(), &ih, sizeof ih);
    // Just the first 40 bytes of the header are kept, so its size field must say so. Otherwise GDI
    // would look for the colour table behind a longer header than this buffer has.
    reinterpret_cast<BITMAPINFOHEADER*>(info.data())->biSize = sizeof(BITMAPINFOHEADER);
    if (ih.biCompression == BI_BITFIELDS && hsize > sizeof(BITMAPINFOHEADER))
        std::memcpy(info.data() + sizeof ih, header.data() + sizeof ih, 12);  // masks inside V4/V5
    if (extra && static_cast<int64_t>(sizeof fh + hsize + extra) > avail)
        throw EInvalidGraphic("Bitmap image is not valid");
    if (extra) s->ReadBuffer(info.data() + sizeof ih, static_cast<int32_t>(extra));
    // Pixel data from bfOffBits (relative to the file start), checked against what is there.
    int64_t dataSize =
        rle ? static_cast<int64_t>(ih.biSizeImage) : int64_t(RowBytesOf(int(w), bpp)) * h;
    int64_t off = fh.bfOffBits ? static_cast<int64_t>(fh.bfOffBits)
                               : static_cast<int64_t>(sizeof fh + hsize + extra);
    if (dataSize <= 0 || off < static_cast<int64_t>(sizeof fh) || off + dataSize > avail)
        throw EInvalidGraphic("Bitmap image is not valid");
    // The bytes read and the pixels they make are charged to the read before they are made
    // (the pixels by Recreate): an RLE image of a few bytes may claim megabytes.
    TLoadBudget budget;
    TLoadBudget::Charge(uint64_t(dataSize));
    std::vector<uint8_t> data(static_cast<size_t>(dataSize));
    s->SetPosition(start + off);
    s->ReadBuffer(data.data(), static_cast<int32_t>(dataSize));
    TPixelFormat pf = bpp == 1    ? pf1bit
                      : bpp == 4  ? pf4bit
                      : bpp == 8  ? pf8bit
                      : bpp == 16 ? pf16bit
                      : bpp == 24 ? pf24bit
                                  : pf32bit;
    Recreate(0, 0, pf, nullptr, nullptr);
    // The sign of the height is still in info, so SetDIBits places bottom-up and top-down files
    // correctly. If this call throws, the old image is already gone and the bitmap stays empty.
    Recreate(int(w), int(h), pf, data.data(), reinterpret_cast<BITMAPINFO*>(info.data()));
    Changed(this);
}

// Files are written uncompressed with a 40-byte header and bottom-up rows, whatever form the image
// was loaded from.
void TBitmap::SaveToStream(TStream* s) {
    int bpp = BitsOf(FPixelFormat);
    TDibInfo info{};
    info.H.biSize = sizeof(BITMAPINFOHEADER);
    info.H.biWidth = FWidth;
    info.H.biHeight = FHeight;
    info.H.biPlanes = 1;
    info.H.biBitCount = static_cast<WORD>(bpp);
    info.H.biCompression = FPixelFormat == pf16bit ? BI_BITFIELDS : BI_RGB;
    size_t extra = 0;
    if (bpp <= 8 && FHandle) {
        int n = GetDIBColorTable(MemoryDC(), 0, 1u << bpp, info.Colors);
        info.H.biClrUsed = static_cast<DWORD>(n);
        extra = static_cast<size_t>(n) * 4;
    } else if (FPixelFormat == pf16bit) {
        DWORD* masks = reinterpret_cast<DWORD*>(info.Colors);
        masks[0] = 0xF800;
        masks[1] = 0x07E0;
        masks[2] = 0x001F;
        extra = 12;
    }
    int rowBytes = RowBytes();
    info.H.biSizeImage = static_cast<DWORD>(rowBytes) * FHeight;
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    // For 100 x 50 at 8 bits with 256 colours, the offset is 14 + 40 + 1024 = 1078. The pixels
    // take 100 * 50 = 5000 bytes, so bfSize is 6078.
    fh.bfOffBits = static_cast<DWORD>(sizeof fh + sizeof info.H + extra);
    fh.bfSize = fh.bfOffBits + info.H.biSizeImage;
    s->WriteBuffer(&fh, sizeof fh);
    s->WriteBuffer(&info.H, sizeof info.H);
    if (extra) s->WriteBuffer(info.Colors, static_cast<int32_t>(extra));
    if (FBits) {
        GdiFlush();
        // Memory runs from the top row down while the positive height in the header promises the
        // bottom row first, hence the backward loop.
        for (int y = FHeight - 1; y >= 0; --y)
            s->WriteBuffer(FBits + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
}

void TBitmap::LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE) {
    if (format != CF_BITMAP || !data) throw EInvalidGraphic("Unsupported clipboard format");
    // The clipboard keeps its handle: we take a copy (SetHandle deletes what it is given).
    HANDLE copy = CopyImage(data, IMAGE_BITMAP, 0, 0, 0);
    if (!copy) throw EInvalidGraphic("Invalid bitmap handle");
    SetHandle(static_cast<HBITMAP>(copy));
}

void TBitmap::SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette) {
    format = CF_BITMAP;
    palette = nullptr;
    // The receiver gets a copy of its own, so later changes to this bitmap do not reach it.
    data = FHandle ? CopyImage(FHandle, IMAGE_BITMAP, 0, 0, 0) : nullptr;
    if (!data) throw EInvalidGraphic("Bitmap image is not valid");
}

void TBitmap::LoadFromResourceName(HINSTANCE instance, const AnsiString& name) {
    HBITMAP h = static_cast<HBITMAP>(
        LoadImageA(instance, name.c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (!h) throw EResNotFound(Format(SysConst::SResNotFound, name));
    SetHandle(h);
}

void TBitmap::LoadFromResourceID(HINSTANCE instance, int id) {
    HBITMAP h = static_cast<HBITMAP>(
        LoadImageA(instance, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (!h) throw EResNotFound(Format(SysConst::SResNotFound, IntToStr(id)));
    SetHandle(h);
}

// ---- TIcon -------------------------------------------------------------------------------------

TIcon::~TIcon() { FreeHandle(); }

void TIcon::FreeHandle() {
    // A shared icon belongs to someone else and is merely forgotten here.
    if (FHandle && !FShared) DestroyIcon(FHandle);
    FHandle = nullptr;
    FShared = false;
}

void TIcon::SetHandle(HICON h, bool shared) {
    // Without this test, FreeHandle would destroy the very icon that is about to be stored. The
    // shared flag is left as it was in that case too.
    if (h == FHandle) return;
    FreeHandle();
    FHandle = h;
    FShared = shared;
    if (h) {
        ICONINFO ii{};
        if (GetIconInfo(h, &ii)) {
            BITMAP bm{};
            if (ii.hbmColor && GetObjectA(ii.hbmColor, sizeof bm, &bm)) {
                FWidth = bm.bmWidth;
                FHeight = bm.bmHeight;
            } else if (ii.hbmMask && GetObjectA(ii.hbmMask, sizeof bm, &bm)) {
                FWidth = bm.bmWidth;
                // A monochrome icon has no colour bitmap; its mask bitmap holds the AND and XOR
                // masks one above the other. A height of 64 thus means an icon 32 pixels high.
                FHeight = bm.bmHeight / 2;
            }
            // GetIconInfo creates both bitmaps for the caller, so they must be deleted or each
            // call would leak two handles.
            if (ii.hbmColor) DeleteObject(ii.hbmColor);
            if (ii.hbmMask) DeleteObject(ii.hbmMask);
        }
    }
    Changed(this);
}

// Ownership passes to the caller, and the destructor will no longer destroy the icon. No change
// event is sent.
HICON TIcon::ReleaseHandle() {
    HICON h = FHandle;
    FHandle = nullptr;
    FShared = false;
    return h;
}

void TIcon::Assign(TPersistent* source) {
    if (auto* i = dynamic_cast<TIcon*>(source)) {
        if (i == this) return;
        // CopyIcon gives this object a handle of its own, so either icon can be freed without
        // harming the other.
        SetHandle(i->FHandle ? CopyIcon(i->FHandle) : nullptr);
        return;
    }
    TGraphic::Assign(source);
}

void TIcon::Draw(TCanvas* canvas, const TRect& r) {
    if (!FHandle) return;
    DrawIconEx(canvas->Handle(), r.Left, r.Top, FHandle, r.Width(), r.Height(), 0, nullptr,
               DI_NORMAL);
}

void TIcon::LoadFromStream(TStream* s) {
#pragma pack(push, 1)
    // These records are read straight from the stream, so their layout must match the file byte
    // for byte; the assertion below guards the sizes.
    struct Dir {
        WORD Reserved, Type, Count;
    };
    struct Entry {
        BYTE W, H, Colors, Reserved;
        WORD Planes, Bits;
        DWORD Bytes, Offset;
    };
#pragma pack(pop)
    static_assert(sizeof(Dir) == 6 && sizeof(Entry) == 16, "icon records");
    int64_t start = s->Position();
    int64_t avail = s->Size() - start;
    Dir d{};
    Entry e{};
    // 22 bytes are the 6-byte directory plus one 16-byte entry. Just the first image of the file
    // is used, whatever Count says.
    if (avail < 22 || s->Read(&d, sizeof d) != sizeof d || d.Reserved != 0 || d.Type != 1 ||
        d.Count == 0 || s->Read(&e, sizeof e) != sizeof e)
        throw EInvalidGraphic("Icon image is not valid");
    if (e.Bytes < sizeof(BITMAPINFOHEADER) || e.Offset < 22 || int64_t(e.Offset) + e.Bytes > avail)
        throw EInvalidGraphic("Icon image is not valid");
    std::vector<uint8_t> bits(e.Bytes);
    s->SetPosition(start + e.Offset);
    s->ReadBuffer(bits.data(), static_cast<int32_t>(e.Bytes));
    // The size fields are single bytes, so 256 is stored as 0.
    int w = e.W ? e.W : 256, h = e.H ? e.H : 256;
    HICON icon =
        CreateIconFromResourceEx(bits.data(), e.Bytes, TRUE, 0x00030000, w, h, LR_DEFAULTCOLOR);
    if (!icon) throw EInvalidGraphic("Icon image is not valid");
    SetHandle(icon);
}

void TIcon::SaveToStream(TStream*) { throw EInvalidGraphic("Icon image cannot be saved"); }

// ---- TPicture and the format registry -----------------------------------------------------------

namespace {
// Ext is kept in lower case without a dot, as RegisterFileFormat stores it; lookups bring their
// argument to the same form.
struct TFileFormat {
    AnsiString Ext;
    AnsiString Description;
    TGraphicFactory Factory;
};
std::vector<TFileFormat>& Formats() {
    // Built on first use, so formats can be registered during static initialisation in any order.
    static std::vector<TFileFormat> f;
    return f;
}
TGraphic* NewBitmap() { return CreateObj<TBitmap>(); }
TGraphic* NewIcon() { return CreateObj<TIcon>(); }

// A new empty graphic of g's class, when a registered format makes that class.
TGraphic* NewOfClass(const TGraphic* g) {
    // The name test beside the cast keeps a class derived from TBitmap from being reduced to a
    // plain TBitmap; it goes on to the registry. The two built-in classes need no registration to
    // be copied.
    if (dynamic_cast<const TBitmap*>(g) && std::string(g->ClassName()) == "TBitmap")
        return NewBitmap();
    if (dynamic_cast<const TIcon*>(g) && std::string(g->ClassName()) == "TIcon") return NewIcon();
    for (const TFileFormat& f : Formats()) {
        // A factory does not tell its class beforehand, so a trial object is made, compared by
        // class name, and freed if it does not match.
        TGraphic* n = f.Factory();
        if (n && std::string(n->ClassName()) == g->ClassName()) return n;
        FreeObj(n);
    }
    return nullptr;
}
}  // namespace

void TPicture::RegisterFileFormat(const AnsiString& ext, const AnsiString& description,
                                  TGraphicFactory factory) {
    // ".BMP" and "bmp" both become "bmp". Registering a known extension again replaces its entry,
    // so each extension appears once.
    AnsiString e = LowerCase(ext.size() && ext[0] == '.' ? ext.substr(1) : ext);
    for (TFileFormat& f : Formats())
        if (f.Ext == e) {
            f.Description = description;
            f.Factory = factory;
            return;
        }
    Formats().push_back({e, description, factory});
}

void TPicture::UnregisterFileFormats(TGraphicFactory factory) {
    auto& v = Formats();
    // One factory may serve several extensions; all its entries go.
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const TFileFormat& f) { return f.Factory == factory; }),
            v.end());
}

TGraphicFactory TPicture::FindFileFormat(const AnsiString& ext) {
    AnsiString e = LowerCase(ext.size() && ext[0] == '.' ? ext.substr(1) : ext);
    for (const TFileFormat& f : Formats())
        if (f.Ext == e) return f.Factory;
    return nullptr;
}

TPicture::~TPicture() {
    // Detached first, so that nothing the graphic does while being destroyed can call back into
    // this half-destroyed picture.
    if (FGraphic) FGraphic->OnChange.Clear();
    FreeObj(FGraphic);
}

void TPicture::GraphicChanged(TObject*) {
    if (OnChange) OnChange(this);
}

// Takes ownership of g itself, without a copy. The same pointer returns early, since freeing the
// old graphic would free the new one. FGraphic is switched before the old one is freed, and
// listeners are told last, when the picture is consistent.
void TPicture::TakeGraphic(TGraphic* g) {
    if (g == FGraphic) return;
    TGraphic* old = FGraphic;
    FGraphic = g;
    if (g) g->OnChange = TNotifyEvent(this, &TPicture::GraphicChanged);
    if (old) old->OnChange.Clear();
    FreeObj(old);
    GraphicChanged(this);
}

void TPicture::SetGraphic(TGraphic* g) {
    if (!g) {
        TakeGraphic(nullptr);
        return;
    }
    // The caller keeps g; the picture gets a copy. The copy is filled before its OnChange is
    // connected, so listeners hear once, from TakeGraphic. If copying fails, the present graphic
    // stays.
    TGraphic* n = NewOfClass(g);
    if (!n) throw EInvalidGraphic(Format("Cannot copy a %s picture", g->ClassName()));
    try {
        n->Assign(g);
    } catch (...) {
        FreeObj(n);
        throw;
    }
    TakeGraphic(n);
}

// More than a getter: when the picture holds something else or nothing, that is replaced by a new
// empty bitmap and a change is reported. The picture owns the result. Icon works the same way.
TBitmap* TPicture::Bitmap() {
    auto* b = dynamic_cast<TBitmap*>(FGraphic);
    if (!b) {
        b = CreateObj<TBitmap>();
        TakeGraphic(b);
    }
    return b;
}

TIcon* TPicture::Icon() {
    auto* i = dynamic_cast<TIcon*>(FGraphic);
    if (!i) {
        i = CreateObj<TIcon>();
        TakeGraphic(i);
    }
    return i;
}

void TPicture::Assign(TPersistent* source) {
    if (!source) {
        TakeGraphic(nullptr);
        return;
    }
    if (auto* p = dynamic_cast<TPicture*>(source)) {
        // An empty source picture passes null on, which clears this one.
        if (p != this) SetGraphic(p->FGraphic);
        return;
    }
    if (auto* g = dynamic_cast<TGraphic*>(source)) {
        SetGraphic(g);
        return;
    }
    TPersistent::Assign(source);
}

void TPicture::LoadFromFile(const AnsiString& name) {
    AnsiString ext = LowerCase(ExtractFileExt(name));
    if (!ext.empty()) ext = ext.substr(1);
    // The extension alone picks the class; the content is not examined here. "photo.BMP" gives
    // "bmp".
    TGraphicFactory f = FindFileFormat(ext);
    if (!f) throw EInvalidGraphic(Format("Unknown picture file extension (.%s)", ext));
    // Loading into a fresh object means a failed read leaves the current picture in place.
    TGraphic* g = f();
    try {
        g->LoadFromFile(name);
    } catch (...) {
        FreeObj(g);
        throw;
    }
    TakeGraphic(g);
}

void TPicture::SaveToFile(const AnsiString& name) {
    // Without a graphic no file is created. The graphic's class decides the format, not the
    // extension in name.
    if (FGraphic) FGraphic->SaveToFile(name);
}

void GraphicsInitialize() {
    // Running this twice does no harm, because a known extension is replaced and not added again.
    TPicture::RegisterFileFormat("bmp", "Bitmaps", &NewBitmap);
    TPicture::RegisterFileFormat("ico", "Icons", &NewIcon);
}

void GraphicsFinalize() {
    TPicture::UnregisterFileFormats(&NewBitmap);
    TPicture::UnregisterFileFormats(&NewIcon);
}
