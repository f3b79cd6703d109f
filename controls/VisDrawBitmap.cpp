// Bitmap placement: once, centred, stretched, tiled, as brush pattern; opaque or through a mask.
#include "controls/VisGraph.h"

#include "base/Graphics.h"

#include <optional>

namespace {

// Fills mask (monochrome, w x h) with 1 where the picture has the mask colour.
void FillMask(HBITMAP mask, HDC ref, HDC src, int w, int h, COLORREF maskColor) {
    TMemoryDC m(ref);
    TSelectGuard sel(m.get(), mask);
    const COLORREF oldBk = SetBkColor(src, maskColor);
    BitBlt(m.get(), 0, 0, w, h, src, 0, 0, SRCCOPY);
    SetBkColor(src, oldBk);
}

struct TPlacer {
    HDC Dc;
    HDC Src;     // the picture, black where transparent when Mask is set
    HDC MaskDc;  // nullptr: opaque
    int W, H;

    void Put(int x, int y, int dw, int dh) const {
        const bool stretch = dw != W || dh != H;
        auto blt = [&](HDC from, DWORD rop) {
            if (stretch)
                StretchBlt(Dc, x, y, dw, dh, from, 0, 0, W, H, rop);
            else
                BitBlt(Dc, x, y, dw, dh, from, 0, 0, rop);
        };
        if (!MaskDc) {
            blt(Src, SRCCOPY);
            return;
        }
        const COLORREF bk = SetBkColor(Dc, RGB(255, 255, 255));
        const COLORREF tx = SetTextColor(Dc, RGB(0, 0, 0));
        blt(MaskDc, SRCAND);
        blt(Src, SRCPAINT);
        SetBkColor(Dc, bk);
        SetTextColor(Dc, tx);
    }
};

// The stretched picture's place in d: the whole of d, or one side kept at the picture's size,
// or (both scale bits) the larger size that keeps the aspect ratio, centred.
RECT StretchedRect(const RECT& d, int w, int h, unsigned options) {
    const int dw = d.right - d.left, dh = d.bottom - d.top;
    int sw = dw, sh = dh;
    const unsigned keep = options & (vdbScaleWidth | vdbScaleHeight);
    if (keep == (vdbScaleWidth | vdbScaleHeight)) {
        if (static_cast<int64_t>(dw) * h <= static_cast<int64_t>(dh) * w) {
            sw = dw;
            sh = MulDiv(h, dw, w);
        } else {
            sh = dh;
            sw = MulDiv(w, dh, h);
        }
        const int x = d.left + (dw - sw) / 2, y = d.top + (dh - sh) / 2;
        return RECT{x, y, x + sw, y + sh};
    }
    if (keep == vdbScaleWidth)
        sh = h;
    else if (keep == vdbScaleHeight)
        sw = w;
    return RECT{d.left, d.top, d.left + sw, d.top + sh};
}

// Puts the picture into d as the options say (stretched, tiled, centred, or once at the top
// left); returns the area it covered.
RECT PlacePicture(HDC dc, const TPlacer& p, const RECT& d, unsigned options) {
    const int dw = d.right - d.left, dh = d.bottom - d.top, w = p.W, h = p.H;
    if (options & vdbStretch) {
        const RECT s = StretchedRect(d, w, h, options);
        const int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
        p.Put(s.left, s.top, s.right - s.left, s.bottom - s.top);
        SetStretchBltMode(dc, oldMode);
        return s;
    }
    if (options & vdbTile) {
        const int rows = dh / h + 1, cols = dw / w + 1;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) p.Put(d.left + c * w, d.top + r * h, w, h);
        return RECT{d.left, d.top, d.left + cols * w, d.top + rows * h};
    }
    if (options & vdbCenter) {
        const int x = d.left + (dw - w) / 2, y = d.top + (dh - h) / 2;
        p.Put(x, y, w, h);
        return RECT{x, y, x + w, y + h};
    }
    p.Put(d.left, d.top, w, h);
    return RECT{d.left, d.top, d.left + w, d.top + h};
}

// The source's pixels: its own DC when it has one, else a memory DC over its bitmap.
class TSourceDC {
public:
    TSourceDC(HDC ref, const TVisBitmapSource& src) : FDC(src.Dc) {
        if (FDC) return;
        FMem.emplace(ref);
        FSel.emplace(FMem->get(), src.Bitmap);
        FDC = FMem->get();
    }
    HDC get() const { return FDC; }

private:
    std::optional<TMemoryDC> FMem;
    std::optional<TSelectGuard> FSel;
    HDC FDC;
};

// Draws the picture through memory DCs, opaque or (vdbTransparent, vdbMask) leaving the masked
// pixels alone; returns the area it covered.
RECT DrawPicture(HDC dc, const RECT& d, const TVisBitmapSource& src, COLORREF maskColor,
                 unsigned options) {
    const int w = src.Width, h = src.Height;
    const TSourceDC srcDc(dc, src);
    TGdiHandle<HBITMAP> mask;
    if (options & vdbTransparent) {
        mask.reset(CreateBitmap(w, h, 1, 1, nullptr));
        FillMask(mask.get(), dc, srcDc.get(), w, h, maskColor);
    }
    HBITMAP useMask = mask.get();
    if (!useMask && (options & (vdbTransparent | vdbMask))) useMask = src.Mask;
    if (!useMask) return PlacePicture(dc, TPlacer{dc, srcDc.get(), nullptr, w, h}, d, options);

    // The picture with its transparent pixels black, so that SRCPAINT leaves the destination
    // there.
    TGdiHandle<HBITMAP> work(CreateCompatibleBitmap(dc, w, h));
    TMemoryDC workDc(dc), maskDc(dc);
    TSelectGuard selWork(workDc.get(), work.get()), selMask(maskDc.get(), useMask);
    BitBlt(workDc.get(), 0, 0, w, h, srcDc.get(), 0, 0, SRCCOPY);
    const COLORREF bk = SetBkColor(workDc.get(), RGB(0, 0, 0));
    const COLORREF tx = SetTextColor(workDc.get(), RGB(255, 255, 255));
    BitBlt(workDc.get(), 0, 0, w, h, maskDc.get(), 0, 0, SRCAND);
    SetBkColor(workDc.get(), bk);
    SetTextColor(workDc.get(), tx);
    return PlacePicture(dc, TPlacer{dc, workDc.get(), maskDc.get(), w, h}, d, options);
}

// Fills d with the picture as a brush pattern that starts at d's top left.
void FillWithPattern(HDC dc, const RECT& d, HBITMAP bitmap) {
    TGdiHandle<HBRUSH> b(CreatePatternBrush(bitmap));
    POINT oldOrg;
    SetBrushOrgEx(dc, d.left, d.top, &oldOrg);
    FillRect(dc, &d, b.get());
    SetBrushOrgEx(dc, oldOrg.x, oldOrg.y, nullptr);
}

}  // namespace

void VisDrawBitmapDC(HDC dc, const RECT& dest, const TVisBitmapSource& src, COLORREF maskColor,
                     uint32_t offset, unsigned options, RECT* out) {
    if (out) SetRectEmpty(out);
    // An empty picture draws nothing (and so never divides the destination by a zero size).
    if (!src.Bitmap || src.Width <= 0 || src.Height <= 0 || IsRectEmpty(&dest)) return;
    const int ox = static_cast<int16_t>(offset & 0xFFFF), oy = static_cast<int16_t>(offset >> 16);
    RECT d = dest;
    OffsetRect(&d, ox, oy);

    const TClipGuard clip(dc, (options & vdbClip) ? &d : nullptr);
    HPALETTE oldPal = nullptr;
    if ((options & vdbPalette) && src.Palette && VisPaletteRealizeAllowed()) {
        oldPal = SelectPalette(dc, src.Palette, FALSE);
        RealizePalette(dc);
    }
    RECT drawn = d;
    if (options & vdbBrush)
        FillWithPattern(dc, d, src.Bitmap);
    else
        drawn = DrawPicture(dc, d, src, maskColor, options);
    if (out) {
        if (options & vdbClip)
            IntersectRect(out, &drawn, &d);
        else
            *out = drawn;
    }
    if (oldPal) SelectPalette(dc, oldPal, TRUE);
}
