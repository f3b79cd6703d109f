// The bevel: border description, its widths and its painter; the 3D caption styles.
#include "controls/VisObjects.h"

#include <algorithm>

const TEnumNames VisFrameSideNames = {"fsBottom", "fsLeft", "fsRight", "fsTop"};
// Same order as the table in EdgeOf; both follow the values of TVisEdgeStyle, so a new style has
// to be added to both at the same place.
const TEnumNames VisEdgeStyleNames = {"etRaisedInner", "etRaisedOuter", "etSunkenInner",
                                      "etSunkenOuter", "etBump",        "etEtched",
                                      "etRaised",      "etSunken"};
const TEnumNames VisBevelModeNames = {"bmCustom", "bmStandard", "bmEdge", "bmWindows"};

const TClassInfo& TVisBevel::StaticClassInfo() {
    using C = TVisBevel;
    // Each property is bound to its setter, so a value assigned through this table gets the same
    // clamping and change handling as one set in code.
    static const TClassInfo ci{
        "TVisBevel",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Enum("StyleInner", &C::SetStyleInner, VisBevelStyleNames),
         props::Enum("StyleOuter", &C::SetStyleOuter, VisBevelStyleNames),
         props::Int("WidthInner", &C::SetWidthInner), props::Int("WidthOuter", &C::SetWidthOuter),
         props::Color("BorderColor", &C::SetBorderColor),
         props::Set("BorderSides", &C::SetBorderSides, VisFrameSideNames),
         props::Int("BorderWidth", &C::SetBorderWidth),
         props::Int("BorderInnerWidth", &C::SetBorderInnerWidth),
         props::Enum("EdgeStyle", &C::SetEdgeStyle, VisEdgeStyleNames),
         props::Color("LightColor", &C::SetLightColor),
         props::Enum("Mode", &C::SetMode, VisBevelModeNames),
         props::Color("ShadowColor", &C::SetShadowColor),
         props::Enum("StandardStyle", &C::SetStandardStyle, VisBorderStyleNames)},
        {},
        {}};
    return ci;
}

// Brings the derived widths in line with the field defaults before any setter has run, without
// raising a change.
TVisBevel::TVisBevel(TPersistent* owner) : TVisObject(owner) { UpdateWidths(); }

// Sets one ring and keeps the shadow pairing intact. Setting either ring to bvShadow sets both;
// moving the outer ring from bvShadow to bvLowered leaves the inner one at bvNone. UpdateWidths
// and Paint rely on this, as they test only the outer style for a shadow.
void TVisBevel::SetStyle(bool outer, TVisBevelStyle v) {
    TVisBevelStyle& self = outer ? FStyleOuter : FStyleInner;
    TVisBevelStyle& other = outer ? FStyleInner : FStyleOuter;
    if (self == v) return;
    // The shadow style always applies to both rings.
    if (self == bvShadow) other = bvNone;
    if (v == bvShadow) other = bvShadow;
    self = v;
    Change();
}

void TVisBevel::SetWidthInner(int v) {
    // The clamped value is what gets compared, so asking for 60 when the width is already 50
    // raises no change.
    if (VisStore(FWidthInner, std::clamp(v, 0, 50))) Change();
}
void TVisBevel::SetWidthOuter(int v) {
    if (VisStore(FWidthOuter, std::clamp(v, 0, 50))) Change();
}
void TVisBevel::SetBorderWidth(int v) {
    if (VisStore(FBorderWidth, std::clamp(v, 0, 255))) Change();
}
void TVisBevel::SetBorderInnerWidth(int v) {
    if (VisStore(FBorderInnerWidth, std::clamp(v, 0, 255))) Change();
}

void TVisBevel::SetStandardStyle(TVisBorderStyle v) {
    if (!VisStore(FStandardStyle, v)) return;
    // Other modes do not draw the standard style, so there the widths are refreshed without
    // notifying anyone.
    if (FMode == bmStandard)
        Change();
    else
        UpdateWidths();
}

void TVisBevel::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisBevel*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    // Fields are copied directly instead of through the setters, so the ring pairing in SetStyle
    // does not interfere and the owner hears of one change, after the whole state is in place.
    FStyleInner = s->FStyleInner;
    FStyleOuter = s->FStyleOuter;
    FWidthInner = s->FWidthInner;
    FWidthOuter = s->FWidthOuter;
    std::copy(std::begin(s->FColors), std::end(s->FColors), std::begin(FColors));
    FBorderSides = s->FBorderSides;
    FBorderWidth = s->FBorderWidth;
    FBorderInnerWidth = s->FBorderInnerWidth;
    FEdgeStyle = s->FEdgeStyle;
    FMode = s->FMode;
    FStandardStyle = s->FStandardStyle;
    Change();
}

void TVisBevel::Change() {
    // The widths come first, so a handler that reacts to the change already reads the new ones.
    UpdateWidths();
    TVisObject::Change();
}

// Derives the frame width per side from the current mode. It has to run after a change to any
// field it reads, since Paint returns early on a total of 0.
void TVisBevel::UpdateWidths() {
    int w = 0;
    switch (FMode) {
    case bmCustom:
        // The shadow's outer width is left out of the total and added only to the client offset
        // below: inner 1, outer 3 and no inner border give a total of 1 and an offset of 4.
        if (FStyleOuter == bvShadow) {
            w = FWidthInner + FBorderInnerWidth;
            break;
        }
        w = FBorderWidth + FBorderInnerWidth;
        // Frame styles take one pixel more than their ring width. Border 1, inner border 1, an
        // outer bvFrameLowered of width 2 and no inner ring add up to 1 + 1 + 2 + 1 = 5.
        if (FStyleOuter != bvNone)
            w += FWidthOuter + (FStyleOuter == bvFrameLowered || FStyleOuter == bvFrameRaised);
        if (FStyleInner != bvNone)
            w += FWidthInner + (FStyleInner == bvFrameLowered || FStyleInner == bvFrameRaised);
        break;
    case bmStandard: w = VisBorderWidth(FStandardStyle) + FBorderInnerWidth; break;
    case bmEdge: w = (FBorderSides.Empty() ? 0 : 2) + FBorderInnerWidth; break;
    // Suppressing the Windows border also drops the inner border, because the total becomes 0 and
    // Paint draws nothing.
    case bmWindows: w = FNoWindowsBorder ? 0 : FBorderInnerWidth + 2; break;
    }
    FTotalWidth = w;
    FClientOffset = (FMode == bmCustom && FStyleOuter == bvShadow)
                        ? FWidthInner + FWidthOuter + FBorderInnerWidth
                        : w;
}

void TVisBevel::GetSummaryText(AnsiString& text) {
    text = VisEnumSummary(VisBevelModeNames, FMode);
}

namespace {
UINT EdgeOf(TVisEdgeStyle e) {
    // Indexed by the enum value without a range check, so the order and the number of entries must
    // match TVisEdgeStyle.
    static const UINT edges[] = {BDR_RAISEDINNER, BDR_RAISEDOUTER, BDR_SUNKENINNER, BDR_SUNKENOUTER,
                                 EDGE_BUMP,       EDGE_ETCHED,     EDGE_RAISED,     EDGE_SUNKEN};
    return edges[e];
}
}  // namespace

// Draws from the outside inwards, shrinking r after each layer, and returns what is left in inner.
// A transparent bevel skips the border fills but shrinks by the same amount, so the content area
// does not depend on transparency.
void TVisBevel::Paint(TCanvas* canvas, const TRect& rect, TRect& inner, bool transparent) {
    inner = rect;
    // With no frame the caller gets the whole rectangle back.
    if (FTotalWidth == 0) return;
    HDC dc = canvas->Handle();
    RECT r = rect;
    const COLORREF light = ColorToRGB(LightColor()), shadow = ColorToRGB(ShadowColor());
    switch (FMode) {
    case bmCustom:
        if (FStyleOuter == bvShadow) {
            VisDrawShadowFrame(dc, r, light, transparent, FWidthInner, FWidthOuter,
                               ColorToRGB(BorderColor()), shadow);
            break;
        }
        // A space ring has nothing to draw but still takes up room: when the call reports false
        // for bvSpace, the rectangle shrinks by the ring width on each side.
        if (VisDrawBevelRing(dc, r, FStyleOuter, FWidthOuter, light, shadow) == false &&
            FStyleOuter == bvSpace)
            InflateRect(&r, -FWidthOuter, -FWidthOuter);
        // One pixel per pass; a border width of 3 gives three nested one-pixel frames.
        for (int i = 0; i < FBorderWidth; ++i) {
            if (!transparent) VisFrameRect(dc, r, ColorToRGB(BorderColor()));
            InflateRect(&r, -1, -1);
        }
        if (VisDrawBevelRing(dc, r, FStyleInner, FWidthInner, light, shadow) == false &&
            FStyleInner == bvSpace)
            InflateRect(&r, -FWidthInner, -FWidthInner);
        break;
    case bmStandard: VisDrawBorder(dc, r, FStandardStyle, 0); break;
    case bmEdge: {
        if (FBorderSides.Empty()) break;
        UINT sides = 0;
        if (FBorderSides.Contains(fsBottom)) sides |= BF_BOTTOM;
        if (FBorderSides.Contains(fsLeft)) sides |= BF_LEFT;
        if (FBorderSides.Contains(fsRight)) sides |= BF_RIGHT;
        if (FBorderSides.Contains(fsTop)) sides |= BF_TOP;
        // DrawEdge works on a copy, so r changes only through the adjustments below.
        RECT e = r;
        DrawEdge(dc, &e, EdgeOf(FEdgeStyle), sides);
        const RECT outer = r;
        // Only sides with an edge move inwards: left and top on 0,0,100,20 leave 2,2,100,20.
        if (sides & BF_LEFT) r.left += 2;
        if (sides & BF_TOP) r.top += 2;
        if (sides & BF_RIGHT) r.right -= 2;
        if (sides & BF_BOTTOM) r.bottom -= 2;
        if (!transparent) {
            // Sides without an edge get a two-pixel strip in the canvas brush, so the caller has
            // to set that brush beforehand, as TVisBaseMeter does with its own colour. For
            // 0,0,100,20 a missing bottom edge fills rows 18 and 19.
            HBRUSH b = canvas->Brush()->Handle();
            auto strip = [&](RECT s) { ::FillRect(dc, &s, b); };
            if (!(sides & BF_LEFT))
                strip(RECT{outer.left, outer.top, outer.left + 2, outer.bottom});
            if (!(sides & BF_TOP)) strip(RECT{outer.left, outer.top, outer.right, outer.top + 2});
            if (!(sides & BF_RIGHT))
                strip(RECT{outer.right - 2, outer.top, outer.right, outer.bottom});
            if (!(sides & BF_BOTTOM))
                strip(RECT{outer.left, outer.bottom - 2, outer.right, outer.bottom});
        }
        break;
    }
    case bmWindows: VisDrawBorder(dc, r, lsLoweredExt, 0); break;
    }
    // The inner border is common to all modes and comes last, next to the content; UpdateWidths
    // counts it in each mode that draws a frame.
    for (int i = 0; i < FBorderInnerWidth; ++i) {
        if (!transparent) VisFrameRect(dc, r, ColorToRGB(BorderColor()));
        InflateRect(&r, -1, -1);
    }
    inner = r;
}

// ---- captions ------------------------------------------------------------------------------

const TClassInfo& TVis3DCaption::StaticClassInfo() {
    using C = TVis3DCaption;
    static const TClassInfo ci{
        "TVis3DCaption",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Enum("DisabledStyle", &C::SetDisabledStyle, VisDisabledStyleNames),
         props::Int("LightDepth", &C::SetLightDepth), props::Int("ShadowDepth", &C::SetShadowDepth),
         props::Color("LightColor", &C::SetLightColor),
         props::Color("ShadowColor", &C::SetShadowColor),
         props::Enum("Orientation", &C::SetOrientation, VisThreeDOrientationNames),
         props::Enum("Style", &C::SetStyle, VisThreeDStyleNames),
         props::Int("Tracing", &C::SetTracing)},
        {},
        {}};
    return ci;
}

// Index 0 is the light depth and index 1 the shadow depth, as DrawStyle reads them; FColors uses
// the same order.
void TVis3DCaption::SetDepth(int index, int v) {
    if (VisStore(FDepth[index], std::clamp(v, 0, 255))) Change();
}

void TVis3DCaption::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVis3DCaption*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    // Copied field by field with a single change at the end, so no handler sees a half-copied
    // style.
    FDisabledStyle = s->FDisabledStyle;
    FDepth[0] = s->FDepth[0];
    FDepth[1] = s->FDepth[1];
    FColors[0] = s->FColors[0];
    FColors[1] = s->FColors[1];
    FOrientation = s->FOrientation;
    FStyle = s->FStyle;
    FTracing = s->FTracing;
    Change();
}

void TVis3DCaption::GetSummaryText(AnsiString& text) {
    text = VisEnumSummary(VisThreeDStyleNames, FStyle);
}

// Packs the settings into a plain value for the text painter. Colours are resolved to RGB at this
// moment, so a system colour is looked up afresh on each call.
TVisText3DStyle TVis3DCaption::DrawStyle() const {
    TVisText3DStyle s;
    s.Style = FStyle;
    s.Orientation = FOrientation;
    s.DisabledStyle = FDisabledStyle;
    s.LightDepth = FDepth[0];
    s.ShadowDepth = FDepth[1];
    s.LightColor = ColorToRGB(FColors[0]);
    s.ShadowColor = ColorToRGB(FColors[1]);
    s.Tracing = FTracing;
    return s;
}

const TClassInfo& TVisFxCaption::StaticClassInfo() {
    using C = TVisFxCaption;
    static const TClassInfo ci{"TVisFxCaption",
                               &TVis3DCaption::StaticClassInfo(),
                               nullptr,
                               {props::Int("Angle", &C::SetAngle), props::Int("PosX", &C::SetPosX),
                                props::Int("PosY", &C::SetPosY)},
                               {},
                               {}};
    return ci;
}

void TVisFxCaption::SetAngle(int v) {
    // 360 degrees is stored as 0, the same direction. 400 is first limited to 360 and so also ends
    // as 0, as does -10.
    v = std::clamp(v, 0, 360);
    if (v == 360) v = 0;
    if (VisStore(FAngle, v)) Change();
}

void TVisFxCaption::SetPos(int index, int v) {
    if (VisStore(FPos[index], std::clamp(v, 0, 65535))) Change();
}

void TVisFxCaption::Assign(TPersistent* source) {
    // The own fields are copied before the inherited Assign, because that one raises the change
    // and handlers must find the angle and position already set. A plain TVis3DCaption as source
    // leaves both untouched.
    if (auto* s = dynamic_cast<TVisFxCaption*>(source)) {
        FAngle = s->FAngle;
        FPos[0] = s->FPos[0];
        FPos[1] = s->FPos[1];
    }
    TVis3DCaption::Assign(source);
}

void TVisFxCaption::GetSummaryText(AnsiString& text) {
    TVis3DCaption::GetSummaryText(text);
    // The last character, the closing brace, is cut off and put back after the angle: "{x}" with
    // 45 becomes "{x, rot: 45}". An angle of 0 adds nothing.
    if (FAngle != 0) text = text.substr(0, text.size() - 1) + ", rot: " + IntToStr(FAngle) + "}";
}

TVisText3DStyle TVisFxCaption::DrawStyle() const {
    TVisText3DStyle s = TVis3DCaption::DrawStyle();
    // Set even for an angle of 0, since the position fields are passed along in that case too.
    s.Rotated = true;
    s.Angle = FAngle;
    s.PosX = FPos[0];
    s.PosY = FPos[1];
    return s;
}
