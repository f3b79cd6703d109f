/*
 * Adapts the device-context drawing routines to canvases and bitmaps. Most functions here take the
 * canvas handle, turn TColor values into plain RGB with ColorToRGB and pass the work on. Bitmaps
 * first go through SourceOf, which gathers the handles and sizes the lower routine needs.
 * VisPrepareBitmap is the exception, as it sizes and paints the bitmap itself.
 */
#include "controls/VisCanvasDraw.h"

#include "controls/VisObjects.h"

void VisDrawBorder(TCanvas* canvas, TRect& r, TVisBorderStyle style, UINT extraFlags) {
    // The caller's own rectangle is passed on by reference, so what the lower routine changes in
    // it is seen by the caller.
    VisDrawBorder(canvas->Handle(), *r.ptr(), style, extraFlags);
}

bool VisDrawBevelRing(TCanvas* canvas, TRect& r, TVisBevelStyle style, int width, TColor light,
                      TColor shadow) {
    return VisDrawBevelRing(canvas->Handle(), *r.ptr(), style, width, ColorToRGB(light),
                            ColorToRGB(shadow));
}

void VisDrawShadowFrame(TCanvas* canvas, TRect& r, TColor frame, bool noCorners, int frameCount,
                        int depth, TColor corner, TColor shadow) {
    VisDrawShadowFrame(canvas->Handle(), *r.ptr(), ColorToRGB(frame), noCorners, frameCount, depth,
                       ColorToRGB(corner), ColorToRGB(shadow));
}

void VisPrepareBitmap(TBitmap* bitmap, const TRect& r, TColor color) {
    if (!bitmap || r.IsEmpty()) return;
    // Only the size of r counts, not its place: (10, 20, 50, 40) gives a bitmap of 40 by 20,
    // filled from its own origin.
    bitmap->SetSize(r.Width(), r.Height());
    if (color == clNone) return;
    TCanvas* c = bitmap->Canvas();
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(color);
    c->FillRect(TRect(0, 0, r.Width(), r.Height()));
}

namespace {
// The bitmap's mask and palette are made only for the options that use them.
TVisBitmapSource SourceOf(TBitmap* b, unsigned options) {
    TVisBitmapSource s;
    // A null or empty bitmap gives a default source, and the drawing routine is still called with
    // it.
    if (!b || b->Empty()) return s;
    s.Bitmap = b->Handle();
    s.Dc = b->MemoryDC();
    s.Width = b->Width();
    s.Height = b->Height();
    if (options & vdbMask) s.Mask = b->MaskHandle();
    if (options & vdbPalette) s.Palette = b->Palette();
    return s;
}
}  // namespace

void VisDrawBitmap(TCanvas* canvas, const TRect& dest, TBitmap* bitmap, TColor maskColor,
                   uint32_t offset, unsigned options) {
    VisDrawBitmapDC(canvas->Handle(), dest, SourceOf(bitmap, options), ColorToRGB(maskColor),
                    offset, options, nullptr);
}

void VisDrawBitmapEx(TCanvas* canvas, const TRect& dest, TBitmap* bitmap, TRect& out,
                     TColor maskColor, unsigned options) {
    // Starts as zeros, so out is defined even if the routine leaves it alone.
    RECT o{};
    VisDrawBitmapDC(canvas->Handle(), dest, SourceOf(bitmap, options), ColorToRGB(maskColor), 0,
                    options, &o);
    out = TRect(o);
}

void VisDrawText3D(TCanvas* canvas, const AnsiString& text, TVis3DCaption* font3D,
                   const TRect* clip, TVisText3DState state, UINT flags, const TRect& r) {
    if (text.empty() || r.IsEmpty()) return;
    HDC dc = canvas->Handle();
    // Selects the canvas font for the rest of the function, as the lower routine gets only the DC
    // and no font.
    TSelectGuard font(dc, canvas->Font()->Handle());
    TVisText3DStyle style;
    if (font3D) style = font3D->DrawStyle();
    VisDrawText3DDC(dc, AnsiToWide(text), font3D ? &style : nullptr, clip ? clip->ptr() : nullptr,
                    state, flags, *r.ptr(), ColorToRGB(canvas->Font()->Color()),
                    ColorToRGB(canvas->Brush()->Color()));
}
