// Types of the control library and the drawing procedures the controls and sub-objects share.
// Every procedure draws on a device context given by the caller and keeps no state; the
// canvas overloads live beside the classes that own canvases (VisCanvasDraw.h).
#pragma once

#include "base/Classes.h"

#include <windows.h>

#include <vector>

enum TVisBorderStyle : uint8_t {
    lsNone,
    lsSingle,
    lsLowered,
    lsRaised,
    lsRaisedspb,
    lsLoweredspb,
    lsRaisedExt,
    lsLoweredExt,
    lsFrameInset,
    lsFrameOffset,
    lsWindowBorder,
    lsSingleRaised,
    lsSingleLowered,
    lsDoubleRaised,
    lsDoubleLowered
};
enum TVisBevelStyle : uint8_t {
    bvNone,
    bvLowered,
    bvRaised,
    bvFrameLowered,
    bvFrameRaised,
    bvNormal,
    bvShadow,
    bvSpace,
    bvFlat
};
enum TVisThreeDStyle : uint8_t {
    tdNone,
    tdSunken,
    tdRaised,
    tdSunkenShadow,
    tdRaisedShadow,
    tdPColorSunken,
    tdPColorRaised,
    tdShadow,
    tdOutline,
    tdExtrude,
    tdExtrudeEnh
};
enum TVisThreeDOrientation : uint8_t {
    toBottomLeft,
    toBottomRight,
    toTopLeft,
    toTopRight
};
enum TVisDisabledStyle : uint8_t {
    dsAuto,
    dsStandard,
    ds3d,
    dsNone
};
// 3D-text state elements.
enum TVisText3DStateItem {
    tsDisabled,
    tsEnabled,
    tsSunkenDisabled,
    tsClip
};
using TVisText3DState = TSet<TVisText3DStateItem>;

// Option bits of VisDrawBitmap.
enum : unsigned {
    vdbClip = 0x0001,
    vdbCenter = 0x0008,
    vdbStretch = 0x0010,
    vdbTile = 0x0020,
    vdbTransparent = 0x0040,
    vdbBrush = 0x0080,
    vdbMask = 0x0100,
    vdbScaleWidth = 0x0200,
    vdbScaleHeight = 0x0400,
    vdbPalette = 0x1000,
};

// Enumeration names, indexed by value (for the class tables and summary texts).
extern const TEnumNames VisBorderStyleNames;
extern const TEnumNames VisBevelStyleNames;
extern const TEnumNames VisThreeDStyleNames;
extern const TEnumNames VisThreeDOrientationNames;
extern const TEnumNames VisDisabledStyleNames;

// A TColor-style value (negative: system colour index in the low byte) as RGB.
COLORREF VisColorToRGB(int32_t color);
// The library's "no colour".
constexpr int32_t VisclNone = 0x1FFFFFFF;

// Border by style with DrawEdge; every call that adjusts moves r inward.
void VisDrawBorder(HDC dc, RECT& r, TVisBorderStyle style, UINT extraFlags);
int VisBorderWidth(TVisBorderStyle style);
// One bevel ring; moves r inward and returns whether it did.
bool VisDrawBevelRing(HDC dc, RECT& r, TVisBevelStyle style, int width, COLORREF light,
                      COLORREF shadow);
// Shadow along the right and bottom edges, then frameCount nested frames; r loses the shadow.
void VisDrawShadowFrame(HDC dc, RECT& r, COLORREF frame, bool noCorners, int frameCount, int depth,
                        COLORREF corner, COLORREF shadow);
// A one-pixel frame (FrameRect semantics: right and bottom exclusive).
void VisFrameRect(HDC dc, const RECT& r, COLORREF color);
void VisFillRect(HDC dc, const RECT& r, COLORREF color);

COLORREF VisGradientColorAt(COLORREF c1, COLORREF c2, int step, int steps);
// Appends count colours from c1 to c2 (count - 1, without the first, when not clearing).
void VisFillColorList(int32_t c1, int32_t c2, int count, bool clear, std::vector<int32_t>* list);
HPALETTE VisCreatePalette(const std::vector<int32_t>* list);

// Draws the whole of `source` (a bitmap of w x h) into dest of dc. offset packs x in the low
// and y in the high 16 bits (signed). mask is the bitmap used by vdbMask. out, when given,
// receives the area drawn.
struct TVisBitmapSource {
    HBITMAP Bitmap = nullptr;
    HDC Dc = nullptr;  // a DC the bitmap is already selected into, when it has one
    HBITMAP Mask = nullptr;
    HPALETTE Palette = nullptr;
    int Width = 0;
    int Height = 0;
};
// False when the application object asks to skip palettes on displays of 8 bits or fewer.
bool VisPaletteRealizeAllowed();
void VisDrawBitmapDC(HDC dc, const RECT& dest, const TVisBitmapSource& src, COLORREF maskColor,
                     uint32_t offset, unsigned options, RECT* out);

// 3D text settings as the caption objects hold them.
struct TVisText3DStyle {
    TVisThreeDStyle Style = tdNone;
    TVisThreeDOrientation Orientation = toTopLeft;
    TVisDisabledStyle DisabledStyle = dsAuto;
    int LightDepth = 1;
    int ShadowDepth = 1;
    COLORREF LightColor = 0;
    COLORREF ShadowColor = 0;
    int Tracing = 0;
    bool Rotated = false;  // an angled caption
    int Angle = 0;
    int PosX = 0;
    int PosY = 0;
};
// Text drawn in layers with the font selected into dc. fontColor/brushColor are the canvas
// colours (the face colour comes from them). clip: the clip rectangle, nullptr for rect.
void VisDrawText3DDC(HDC dc, const WideString& text, const TVisText3DStyle* style, const RECT* clip,
                     TVisText3DState state, UINT flags, const RECT& rect, COLORREF fontColor,
                     COLORREF brushColor);
