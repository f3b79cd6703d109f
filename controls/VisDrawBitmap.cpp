// Bitmap placement: once, centred, stretched, tiled, as brush pattern; opaque or through a mask.
#include "controls/VisGraph.h"

#include <algorithm>
#include <memory>

namespace {

// A memory DC with one bitmap selected for its lifetime.
class TMemDC {
public:
    TMemDC(HDC ref, HBITMAP bmp)
        : Dc(CreateCompatibleDC(ref)), Old(Dc ? SelectObject(Dc, bmp) : nullptr) {}
    ~TMemDC() {
        if (!Dc) return;
        SelectObject(Dc, Old);
        DeleteDC(Dc);
    }
    TMemDC(const TMemDC&) = delete;
    TMemDC& operator=(const TMemDC&) = delete;
    HDC Dc;

private:
    HGDIOBJ Old;
};

// The mask of the source: 1 where the picture has the mask colour.
HBITMAP BuildMask(HDC ref, HDC src, int w, int h, COLORREF maskColor) {
    HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
    TMemDC m(ref, mask);
    const COLORREF oldBk = SetBkColor(src, maskColor);
    BitBlt(m.Dc, 0, 0, w, h, src, 0, 0, SRCCOPY);
    SetBkColor(src, oldBk);
    return mask;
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

}  // namespace

void VisDrawBitmapDC(HDC dc, const RECT& dest, const TVisBitmapSource& src, COLORREF maskColor,
                     uint32_t offset, unsigned options, RECT* out) {
    if (out) SetRectEmpty(out);
    // An empty picture draws nothing (and so never divides the destination by a zero size).
    if (!src.Bitmap || src.Width <= 0 || src.Height <= 0 || IsRectEmpty(&dest)) return;
    const int ox = static_cast<int16_t>(offset & 0xFFFF), oy = static_cast<int16_t>(offset >> 16);
    RECT d = dest;
    OffsetRect(&d, ox, oy);
    const int dw = d.right - d.left, dh = d.bottom - d.top, w = src.Width, h = src.Height;

    HRGN oldClip = nullptr;
    bool hadClip = false;
    if (options & vdbClip) {
        oldClip = CreateRectRgn(0, 0, 0, 0);
        hadClip = GetClipRgn(dc, oldClip) == 1;
        HRGN r = CreateRectRgnIndirect(&d);
        ExtSelectClipRgn(dc, r, RGN_AND);
        DeleteObject(r);
    }
    HPALETTE oldPal = nullptr;
    if ((options & vdbPalette) && src.Palette && VisPaletteRealizeAllowed()) {
        oldPal = SelectPalette(dc, src.Palette, FALSE);
        RealizePalette(dc);
    }

    if (options & vdbBrush) {
        HBRUSH b = CreatePatternBrush(src.Bitmap);
        POINT oldOrg;
        SetBrushOrgEx(dc, d.left, d.top, &oldOrg);
        FillRect(dc, &d, b);
        SetBrushOrgEx(dc, oldOrg.x, oldOrg.y, nullptr);
        DeleteObject(b);
        if (out) *out = d;
    } else {
        std::unique_ptr<TMemDC> own;
        HDC srcDc = src.Dc;
        if (!srcDc) {
            own = std::make_unique<TMemDC>(dc, src.Bitmap);
            srcDc = own->Dc;
        }
        HBITMAP work = nullptr, mask = nullptr;
        HDC picDc = srcDc;
        std::unique_ptr<TMemDC> workDc, maskDc;
        if (options & (vdbTransparent | vdbMask)) {
            mask = (options & vdbTransparent) ? BuildMask(dc, srcDc, w, h, maskColor) : nullptr;
            HBITMAP useMask = mask ? mask : src.Mask;
            if (useMask) {
                // The picture with its transparent pixels black, so that SRCPAINT leaves the
                // destination there.
                work = CreateCompatibleBitmap(dc, w, h);
                workDc = std::make_unique<TMemDC>(dc, work);
                BitBlt(workDc->Dc, 0, 0, w, h, srcDc, 0, 0, SRCCOPY);
                maskDc = std::make_unique<TMemDC>(dc, useMask);
                const COLORREF bk = SetBkColor(workDc->Dc, RGB(0, 0, 0));
                const COLORREF tx = SetTextColor(workDc->Dc, RGB(255, 255, 255));
                BitBlt(workDc->Dc, 0, 0, w, h, maskDc->Dc, 0, 0, SRCAND);
                SetBkColor(workDc->Dc, bk);
                SetTextColor(workDc->Dc, tx);
                picDc = workDc->Dc;
            }
        }
        TPlacer p{dc, picDc, maskDc ? maskDc->Dc : nullptr, w, h};
        RECT drawn{d.left, d.top, d.left + w, d.top + h};
        if (options & vdbStretch) {
            int sw = dw, sh = dh;
            const unsigned keep = options & (vdbScaleWidth | vdbScaleHeight);
            if (keep == (vdbScaleWidth | vdbScaleHeight)) {
                // Keep the aspect ratio: the larger scale that still fits.
                if (static_cast<int64_t>(dw) * h <= static_cast<int64_t>(dh) * w) {
                    sw = dw;
                    sh = MulDiv(h, dw, w);
                } else {
                    sh = dh;
                    sw = MulDiv(w, dh, h);
                }
            } else if (keep == vdbScaleWidth) {
                sh = h;
            } else if (keep == vdbScaleHeight) {
                sw = w;
            }
            int x = d.left, y = d.top;
            if (keep == (vdbScaleWidth | vdbScaleHeight)) {
                x += (dw - sw) / 2;
                y += (dh - sh) / 2;
            }
            const int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
            p.Put(x, y, sw, sh);
            SetStretchBltMode(dc, oldMode);
            drawn = RECT{x, y, x + sw, y + sh};
        } else if (options & vdbTile) {
            const int rows = dh / h + 1, cols = dw / w + 1;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) p.Put(d.left + c * w, d.top + r * h, w, h);
            drawn = RECT{d.left, d.top, d.left + cols * w, d.top + rows * h};
        } else if (options & vdbCenter) {
            const int x = d.left + (dw - w) / 2, y = d.top + (dh - h) / 2;
            p.Put(x, y, w, h);
            drawn = RECT{x, y, x + w, y + h};
        } else {
            p.Put(d.left, d.top, w, h);
        }
        if (out) {
            if (options & vdbClip)
                IntersectRect(out, &drawn, &d);
            else
                *out = drawn;
        }
        workDc.reset();
        maskDc.reset();
        if (work) DeleteObject(work);
        if (mask) DeleteObject(mask);
    }

    if (oldPal) SelectPalette(dc, oldPal, TRUE);
    if (options & vdbClip) {
        SelectClipRgn(dc, hadClip ? oldClip : nullptr);
        DeleteObject(oldClip);
    }
}
