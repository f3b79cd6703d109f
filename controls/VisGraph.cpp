/*
 * Draws borders, bevel rings and shadowed frames with GDI, and works out the colours and palettes
 * for gradients. The border, bevel and shadow procedures take the rectangle by reference and
 * shrink it as they paint, so a caller can chain them and fill what is left; the order of the
 * calls is the order from the outside in. On the colour side, VisColorToRGB resolves system
 * colours first, VisFillColorList spreads a list between two ends, and VisCreatePalette turns such
 * a list into a palette.
 */
#include "controls/VisGraph.h"

#include "base/Graphics.h"

#include <algorithm>
#include <cmath>

// The position of a name is the value of its enumerator, so a change to the enum's order must be
// made here too.
const TEnumNames VisBorderStyleNames = {
    "lsNone",         "lsSingle",       "lsLowered",       "lsRaised",       "lsRaisedspb",
    "lsLoweredspb",   "lsRaisedExt",    "lsLoweredExt",    "lsFrameInset",   "lsFrameOffset",
    "lsWindowBorder", "lsSingleRaised", "lsSingleLowered", "lsDoubleRaised", "lsDoubleLowered"};
const TEnumNames VisBevelStyleNames = {"bvNone",         "bvLowered",     "bvRaised",
                                       "bvFrameLowered", "bvFrameRaised", "bvNormal",
                                       "bvShadow",       "bvSpace",       "bvFlat"};
const TEnumNames VisThreeDStyleNames = {
    "tdNone",         "tdSunken", "tdRaised",  "tdSunkenShadow", "tdRaisedShadow", "tdPColorSunken",
    "tdPColorRaised", "tdShadow", "tdOutline", "tdExtrude",      "tdExtrudeEnh"};
const TEnumNames VisThreeDOrientationNames = {"toBottomLeft", "toBottomRight", "toTopLeft",
                                              "toTopRight"};
const TEnumNames VisDisabledStyleNames = {"dsAuto", "dsStandard", "ds3d", "dsNone"};

// The sign bit marks a system colour: 0x8000000F gives index 15, the button face. Other values
// lose their top byte, so VisclNone (0x1FFFFFFF) would come out as white; test for it before
// converting.
COLORREF VisColorToRGB(int32_t color) {
    if (color < 0) return GetSysColor(color & 0xFF);
    return static_cast<COLORREF>(color) & 0xFFFFFF;
}

// ---- borders ---------------------------------------------------------------------------------

namespace {
void Edge(HDC dc, RECT& r, UINT edge, UINT flags) { DrawEdge(dc, &r, edge, flags); }
}  // namespace

// Styles are built from one-pixel and two-pixel DrawEdge calls, where BF_ADJUST makes each call
// start inside the one before. The edges a style leaves unadjusted decide how much of r remains.
void VisDrawBorder(HDC dc, RECT& r, TVisBorderStyle style, UINT extraFlags) {
    const UINT f1 = extraFlags | BF_RECT | BF_ADJUST;
    const UINT f2 = f1 | BF_SOFT;
    switch (style) {
    case lsNone: break;
    case lsSingle:
        Edge(dc, r, BDR_SUNKENOUTER, extraFlags | BF_LEFT | BF_TOP | BF_SOFT | BF_ADJUST);
        // Without BF_ADJUST here, only left and top have moved: (0,0,100,20) ends as (1,1,100,20).
        Edge(dc, r, BDR_RAISEDOUTER, BF_RIGHT | BF_BOTTOM);
        break;
    case lsLowered: Edge(dc, r, EDGE_SUNKEN, f2); break;
    case lsRaised: Edge(dc, r, EDGE_RAISED, f2); break;
    case lsRaisedspb:
    case lsRaisedExt:
        Edge(dc, r, BDR_RAISEDOUTER, f2);
        Edge(dc, r, BDR_RAISEDINNER, BF_RIGHT | BF_BOTTOM | BF_ADJUST);
        // The inner edge took only right and bottom, giving (1,1,98,18) from (0,0,100,20). The Ext
        // style evens this out to (2,2,98,18).
        if (style == lsRaisedExt) {
            ++r.top;
            ++r.left;
        }
        break;
    case lsLoweredspb:
        Edge(dc, r, BDR_SUNKENOUTER, f1);
        Edge(dc, r, BDR_SUNKENINNER, extraFlags | BF_LEFT | BF_TOP | BF_ADJUST);
        break;
    case lsLoweredExt:
        Edge(dc, r, BDR_SUNKENOUTER, f1);
        Edge(dc, r, BDR_SUNKENINNER, BF_LEFT | BF_TOP | BF_ADJUST);
        --r.right;
        --r.bottom;
        break;
    case lsFrameInset: Edge(dc, r, EDGE_ETCHED, f1); break;
    case lsFrameOffset:
        Edge(dc, r, BDR_RAISEDINNER, f1);
        Edge(dc, r, BDR_SUNKENOUTER, f1);
        break;
    case lsWindowBorder:
        Edge(dc, r, BDR_RAISEDOUTER, extraFlags | BF_RIGHT | BF_BOTTOM | BF_ADJUST);
        // The outer edge was drawn and adjusted on the right and bottom only; left and top are
        // stepped by hand so that the inner edge sits one pixel in on all sides.
        ++r.top;
        ++r.left;
        Edge(dc, r, BDR_RAISEDINNER, f1);
        break;
    case lsSingleRaised: Edge(dc, r, BDR_RAISEDINNER, f1); break;
    case lsSingleLowered: Edge(dc, r, BDR_SUNKENOUTER, f1); break;
    case lsDoubleRaised:
        Edge(dc, r, BDR_RAISEDINNER, f1);
        Edge(dc, r, BDR_RAISEDINNER, f1);
        break;
    case lsDoubleLowered:
        Edge(dc, r, BDR_SUNKENOUTER, f1);
        Edge(dc, r, BDR_SUNKENOUTER, f1);
        break;
    }
}

int VisBorderWidth(TVisBorderStyle style) {
    switch (style) {
    case lsNone: return 0;
    case lsSingle:
    case lsSingleRaised:
    case lsSingleLowered: return 1;
    default: return 2;
    }
}

void VisFillRect(HDC dc, const RECT& r, COLORREF color) {
    TGdiHandle<HBRUSH> b(CreateSolidBrush(color));
    FillRect(dc, &r, b.get());
}

void VisFrameRect(HDC dc, const RECT& r, COLORREF color) {
    TGdiHandle<HBRUSH> b(CreateSolidBrush(color));
    FrameRect(dc, &r, b.get());
}

namespace {
// Polyline leaves out its last point, so two calls that meet end to start share no corner pixel.
// The guard is declared after the pen and is destroyed before it, since a selected pen must not be
// deleted.
void PolyLine3(HDC dc, COLORREF color, POINT a, POINT b, POINT c) {
    TGdiHandle<HPEN> pen(CreatePen(PS_SOLID, 1, color));
    TSelectGuard selPen(dc, pen.get());
    POINT pts[3] = {a, b, c};
    Polyline(dc, pts, 3);
}

// With the null pen, the polygon has no outline and its right and bottom boundary pixels stay
// unpainted; callers allow for that in their points.
void Poly(HDC dc, COLORREF color, const POINT* pts, int n) {
    TSelectGuard selPen(dc, GetStockObject(NULL_PEN));
    TGdiHandle<HBRUSH> brush(CreateSolidBrush(color));
    TSelectGuard selBrush(dc, brush.get());
    Polygon(dc, pts, n);
}
}  // namespace

// False means r is unchanged, not that nothing was drawn: bvFlat paints a one-pixel frame whatever
// the width, and still returns false.
bool VisDrawBevelRing(HDC dc, RECT& r, TVisBevelStyle style, int width, COLORREF light,
                      COLORREF shadow) {
    if (style == bvNone || style == bvShadow || width == 0) return false;
    if (style == bvSpace) return false;
    if (style == bvFlat) {
        VisFrameRect(dc, r, light);
        return false;
    }
    COLORREF tl = light, br = shadow;
    if (style == bvLowered || style == bvFrameLowered) {
        tl = shadow;
        br = light;
    } else if (style == bvNormal) {
        tl = br = RGB(0, 0, 0);
    }
    // Two frames offset by one pixel make an etched line; the tl frame comes second and wins where
    // they cross. The pair takes one pixel more than width, so width 1 turns (0,0,10,10) into
    // (2,2,8,8).
    if (style == bvFrameLowered || style == bvFrameRaised) {
        for (int i = 0; i < width; ++i) {
            VisFrameRect(dc, RECT{r.left + i + 1, r.top + i + 1, r.right, r.bottom}, br);
            VisFrameRect(dc, RECT{r.left, r.top, r.right - i - 1, r.bottom - i - 1}, tl);
        }
        r = RECT{r.left + width + 1, r.top + width + 1, r.right - width - 1, r.bottom - width - 1};
        return true;
    }
    // bvLowered, bvRaised, bvNormal
    --r.bottom;
    // Right and bottom become inclusive for the lines. (0,0,10,10) is drawn with corners 0 and 9,
    // shrinks to (1,1,8,8), and the increments at the end restore exclusive edges: (1,1,9,9).
    if (width == 1) {
        --r.right;
        PolyLine3(dc, tl, {r.left, r.bottom}, {r.left, r.top}, {r.right, r.top});
        PolyLine3(dc, br, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom});
        r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    } else {
        const int w = width;
        const LONG l = r.left + w, t = r.top + w, b = r.bottom - w;
        LONG rr = r.right - w;
        // Both bands are L shapes with mitred ends. The br band goes first and reaches r.bottom +
        // 1, the caller's own bottom; the tl band then covers part of it along the diagonals.
        const POINT band1[6] = {{r.left, r.bottom + 1}, {l, b}, {rr, b}, {rr, t}, {r.right, r.top},
                                {r.right, r.bottom + 1}};
        Poly(dc, br, band1, 6);
        --rr;
        const POINT band2[6] = {{r.left, r.bottom},   {l, b},         {l, t}, {rr, t},
                                {r.right - 1, r.top}, {r.left, r.top}};
        Poly(dc, tl, band2, 6);
        r = RECT{r.left + w, r.top + w, r.right - w, r.bottom - w};
        // Balances the shared increment below, as right was not lowered in this branch. Width 2
        // takes (0,0,10,10) to (2,2,8,8).
        --r.right;
    }
    ++r.right;
    ++r.bottom;
    return true;
}

// For (0,0,100,50) and depth 4, the shadow strips are (96,4,100,50) and (4,46,96,50), and the
// frames start from (0,0,96,46). The two squares where the shadow is cut short get the corner
// colour, or keep the background when noCorners is set.
void VisDrawShadowFrame(HDC dc, RECT& r, COLORREF frame, bool noCorners, int frameCount, int depth,
                        COLORREF corner, COLORREF shadow) {
    if (depth > 0) {
        VisFillRect(dc, RECT{r.right - depth, r.top + depth, r.right, r.bottom}, shadow);
        VisFillRect(dc, RECT{r.left + depth, r.bottom - depth, r.right - depth, r.bottom}, shadow);
        if (!noCorners) {
            VisFillRect(dc, RECT{r.right - depth, r.top, r.right, r.top + depth}, corner);
            VisFillRect(dc, RECT{r.left, r.bottom - depth, r.left + depth, r.bottom}, corner);
        }
    }
    r = RECT{r.left, r.top, r.right - depth, r.bottom - depth};
    for (int i = 0; i < frameCount; ++i) {
        VisFrameRect(dc, r, frame);
        InflateRect(&r, -1, -1);
    }
}

// ---- colours ---------------------------------------------------------------------------------

COLORREF VisGradientColorAt(COLORREF c1, COLORREF c2, int step, int steps) {
    // No steps: nothing to blend towards; the start colour.
    if (steps == 0) return c1;
    auto ch = [&](int shift) {
        const long double a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
        // The cast truncates: halfway from 0 to 255 is 127. A step outside 0 to steps can leave
        // the byte range and wrap, so callers keep it within.
        return static_cast<COLORREF>(static_cast<int>(a + (b - a) * step / steps)) & 0xFF;
    };
    return RGB(ch(0), ch(8), ch(16));
}

void VisFillColorList(int32_t c1, int32_t c2, int count, bool clear, std::vector<int32_t>* list) {
    if (!list || count <= 0) return;
    if (clear) list->clear();
    const COLORREF a = VisColorToRGB(c1), b = VisColorToRGB(c2);
    // A one-colour list is the start colour alone (the spread has no interval to divide).
    const int div = count > 1 ? count - 1 : 1;
    // Skipping index 0 when appending keeps the joint colour of two adjoining gradients from
    // appearing twice.
    for (int i = clear ? 0 : 1; i < count; ++i) {
        auto ch = [&](int shift) {
            const int x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
            // MulDiv rounds to nearest, unlike VisGradientColorAt: 0 to 255 in three colours gives
            // 0, 128, 255.
            return x + MulDiv(i, y - x, div);
        };
        list->push_back(static_cast<int32_t>(RGB(ch(0), ch(8), ch(16))));
    }
}

// The caller owns the palette and must delete it. The result is null for a missing or empty list,
// and also when CreatePalette fails.
HPALETTE VisCreatePalette(const std::vector<int32_t>* list) {
    if (!list || list->empty()) return nullptr;
    // The entry count is a 16-bit field, so longer lists are cut off.
    const size_t n = std::min<size_t>(list->size(), 65535);
    std::vector<BYTE> buf(sizeof(LOGPALETTE) + n * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(n);
    for (size_t i = 0; i < n; ++i) {
        COLORREF c = VisColorToRGB((*list)[i]);
        PALETTEENTRY& e = lp->palPalEntry[i];
        e.peRed = GetRValue(c);
        e.peGreen = GetGValue(c);
        e.peBlue = GetBValue(c);
        e.peFlags = PC_NOCOLLAPSE;
    }
    return CreatePalette(lp);
}
