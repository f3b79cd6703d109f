// The drawing procedures over the class layer's canvases and bitmaps.
#pragma once

#include "base/Graphics.h"
#include "controls/VisGraph.h"

class TVis3DCaption;

void VisDrawBorder(TCanvas* canvas, TRect& r, TVisBorderStyle style, UINT extraFlags);
bool VisDrawBevelRing(TCanvas* canvas, TRect& r, TVisBevelStyle style, int width, TColor light,
                      TColor shadow);
void VisDrawShadowFrame(TCanvas* canvas, TRect& r, TColor frame, bool noCorners, int frameCount,
                        int depth, TColor corner, TColor shadow);
// Sizes the bitmap to r and fills it with color (not for clNone); nothing for an empty r.
void VisPrepareBitmap(TBitmap* bitmap, const TRect& r, TColor color);
void VisDrawBitmap(TCanvas* canvas, const TRect& dest, TBitmap* bitmap, TColor maskColor,
                   uint32_t offset, unsigned options);
void VisDrawBitmapEx(TCanvas* canvas, const TRect& dest, TBitmap* bitmap, TRect& out,
                     TColor maskColor, unsigned options);
// Text in the 3D style of font3D (nullptr: plain) with the canvas font; clip nullptr: r.
void VisDrawText3D(TCanvas* canvas, const AnsiString& text, TVis3DCaption* font3D,
                   const TRect* clip, TVisText3DState state, UINT flags, const TRect& r);
