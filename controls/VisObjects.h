// The settings objects that controls own and stream as nested properties: bevel, 3D captions,
// fills, gradient, alpha mask and bitmap effects. Each notifies its owner through Change after
// a setter stored a changed value; owned inner objects bubble their changes up through Changed.
#pragma once

#include "base/Graphics.h"
#include "base/ImgList.h"
#include "controls/VisClass.h"
#include "controls/VisGraph.h"

#include <vector>

// Tells the setters whether there is anything to report. Storing 1 over 1 returns false and stays
// silent, storing 2 returns true. A change handler that sets the same value again therefore ends
// there and starts no endless round of notifications. Both arguments must have exactly the same
// type, as T is deduced from each.
template <class T> inline bool VisStore(T& field, T value) {
    if (field == value) return false;
    field = value;
    return true;
}

// ---- bevel ---------------------------------------------------------------------------------

enum TVisFrameSide {
    fsBottom,
    fsLeft,
    fsRight,
    fsTop
};
using TVisFrameSides = TSet<TVisFrameSide>;
enum TVisEdgeStyle : uint8_t {
    etRaisedInner,
    etRaisedOuter,
    etSunkenInner,
    etSunkenOuter,
    etBump,
    etEtched,
    etRaised,
    etSunken
};
enum TVisBevelMode : uint8_t {
    bmCustom,
    bmStandard,
    bmEdge,
    bmWindows
};
extern const TEnumNames VisFrameSideNames;
extern const TEnumNames VisEdgeStyleNames;
extern const TEnumNames VisBevelModeNames;

// Describes a frame made of an inner and an outer bevel plus a border with its own widths, sides
// and colours. Setters defined here store through VisStore and call Change, which this class
// overrides, so setting several properties in a row means one notification for each real change.
class TVisBevel : public TVisObject {
    UPD_CLASS(TVisBevel)
public:
    explicit TVisBevel(TPersistent* owner);
    void Assign(TPersistent* source) override;
    void Change() override;
    void GetSummaryText(AnsiString& text) override;
    // Paints the bevel over r and gives the rectangle inside it.
    virtual void Paint(TCanvas* canvas, const TRect& r, TRect& inner, bool transparent);

    TVisBevelStyle StyleInner() const { return FStyleInner; }
    // The flag passed to SetStyle picks the bevel: false for the inner one, true for the outer
    // one.
    void SetStyleInner(TVisBevelStyle v) { SetStyle(false, v); }
    TVisBevelStyle StyleOuter() const { return FStyleOuter; }
    void SetStyleOuter(TVisBevelStyle v) { SetStyle(true, v); }
    int WidthInner() const { return FWidthInner; }
    void SetWidthInner(int v);
    int WidthOuter() const { return FWidthOuter; }
    void SetWidthOuter(int v);
    TColor BorderColor() const { return FColors[0]; }
    // The colour setters share SetColor and differ by index: 0 is the border, 1 the light side, 2
    // the shadow side. The getters read the same positions, so a change to the order has to be
    // made in both and in the initial values of FColors.
    void SetBorderColor(TColor c) { SetColor(0, c); }
    TColor LightColor() const { return FColors[1]; }
    void SetLightColor(TColor c) { SetColor(1, c); }
    TColor ShadowColor() const { return FColors[2]; }
    void SetShadowColor(TColor c) { SetColor(2, c); }
    TVisFrameSides BorderSides() const { return FBorderSides; }
    void SetBorderSides(TVisFrameSides v) {
        // The set is compared as a whole, so adding a side that is already in it causes no
        // notification.
        if (VisStore(FBorderSides, v)) Change();
    }
    int BorderWidth() const { return FBorderWidth; }
    void SetBorderWidth(int v);
    int BorderInnerWidth() const { return FBorderInnerWidth; }
    void SetBorderInnerWidth(int v);
    TVisEdgeStyle EdgeStyle() const { return FEdgeStyle; }
    void SetEdgeStyle(TVisEdgeStyle v) {
        if (VisStore(FEdgeStyle, v)) Change();
    }
    TVisBevelMode Mode() const { return FMode; }
    void SetMode(TVisBevelMode v) {
        if (VisStore(FMode, v)) Change();
    }
    TVisBorderStyle StandardStyle() const { return FStandardStyle; }
    void SetStandardStyle(TVisBorderStyle v);
    // When set, the bmWindows width is 0.
    void SetNoWindowsBorder(bool v) {
        if (VisStore(FNoWindowsBorder, v)) Change();
    }

    // Neither this nor ClientOffset has a setter. Code outside can read these two values but has
    // to change the other properties to influence them.
    int TotalWidth() const { return FTotalWidth; }
    int ClientOffset() const { return FClientOffset; }

private:
    void SetStyle(bool outer, TVisBevelStyle v);
    // The index is not checked and must be 0 to 2; the three public colour setters pass constants.
    void SetColor(int index, TColor c) {
        if (VisStore(FColors[index], c)) Change();
    }
    void UpdateWidths();

    TVisBevelStyle FStyleInner = bvNone;
    TVisBevelStyle FStyleOuter = bvNone;
    // Both widths start at 1 although both styles start as bvNone, so a style that is switched on
    // alone already has a width to go with it.
    int FWidthInner = 1;
    int FWidthOuter = 1;
    TColor FColors[3] = {clBtnFace, clBtnHighlight, clBtnShadow};
    // All four sides are set at the start, but the border widths below begin at 0.
    TVisFrameSides FBorderSides{fsBottom, fsLeft, fsRight, fsTop};
    int FBorderWidth = 0;
    int FBorderInnerWidth = 0;
    TVisEdgeStyle FEdgeStyle = etEtched;
    TVisBevelMode FMode = bmCustom;
    TVisBorderStyle FStandardStyle = lsSingleLowered;
    bool FNoWindowsBorder = false;
    int FTotalWidth = 0;
    int FClientOffset = 0;
};

// ---- captions ------------------------------------------------------------------------------

class TVis3DCaption : public TVisObject {
    UPD_CLASS(TVis3DCaption)
public:
    explicit TVis3DCaption(TPersistent* owner) : TVisObject(owner) {}
    void Assign(TPersistent* source) override;
    void GetSummaryText(AnsiString& text) override;
    // The settings as the 3D-text procedure takes them.
    virtual TVisText3DStyle DrawStyle() const;

    TVisDisabledStyle DisabledStyle() const { return FDisabledStyle; }
    void SetDisabledStyle(TVisDisabledStyle v) {
        if (VisStore(FDisabledStyle, v)) Change();
    }
    int LightDepth() const { return FDepth[0]; }
    // Depth index 0 is the light side and 1 the shadow side, the same order as in FColors of this
    // class.
    void SetLightDepth(int v) { SetDepth(0, v); }
    int ShadowDepth() const { return FDepth[1]; }
    void SetShadowDepth(int v) { SetDepth(1, v); }
    TColor LightColor() const { return FColors[0]; }
    // The colour positions differ from those of TVisBevel: here 0 is light and 1 is shadow, with
    // no border colour in front. Code moved between the two classes needs its indexes changed.
    void SetLightColor(TColor c) {
        if (VisStore(FColors[0], c)) Change();
    }
    TColor ShadowColor() const { return FColors[1]; }
    void SetShadowColor(TColor c) {
        if (VisStore(FColors[1], c)) Change();
    }
    TVisThreeDOrientation Orientation() const { return FOrientation; }
    void SetOrientation(TVisThreeDOrientation v) {
        if (VisStore(FOrientation, v)) Change();
    }
    TVisThreeDStyle Style() const { return FStyle; }
    void SetStyle(TVisThreeDStyle v) {
        if (VisStore(FStyle, v)) Change();
    }
    int Tracing() const { return FTracing; }
    void SetTracing(int v) {
        if (VisStore(FTracing, v)) Change();
    }

private:
    // Unlike the colours, both depths go through one shared setter; the index must be 0 or 1.
    void SetDepth(int index, int v);
    TVisDisabledStyle FDisabledStyle = dsAuto;
    int FDepth[2] = {1, 1};
    TColor FColors[2] = {clBtnHighlight, clBtnShadow};
    TVisThreeDOrientation FOrientation = toTopLeft;
    TVisThreeDStyle FStyle = tdNone;
    int FTracing = 0;
};

// Extends the 3D caption with an angle and a position. Code holding a TVis3DCaption pointer still
// gets the extended settings, because DrawStyle, Assign and GetSummaryText are virtual. A new
// field here has to be considered in those three, since the base versions know nothing of it.
class TVisFxCaption : public TVis3DCaption {
    UPD_CLASS(TVisFxCaption)
public:
    explicit TVisFxCaption(TPersistent* owner) : TVis3DCaption(owner) {}
    void Assign(TPersistent* source) override;
    void GetSummaryText(AnsiString& text) override;
    TVisText3DStyle DrawStyle() const override;
    int Angle() const { return FAngle; }
    void SetAngle(int v);
    int PosX() const { return FPos[0]; }
    // Position index 0 is X and 1 is Y, matching the getters above.
    void SetPosX(int v) { SetPos(0, v); }
    int PosY() const { return FPos[1]; }
    void SetPosY(int v) { SetPos(1, v); }

private:
    void SetPos(int index, int v);
    int FAngle = 0;
    int FPos[2] = {0, 0};
};

// ---- gradient --------------------------------------------------------------------------------

enum TVisGradientStyle : uint8_t {
    gstHorizontal,
    gstVertical,
    gstSquare,
    gstElliptic,
    gstTopLeft,
    gstTopRight,
    gstBottomLeft,
    gstBottomRight,
    gstTopLeftDiagonal,
    gstTopRightDiagonal
};
extern const TEnumNames VisGradientStyleNames;

// Keeps two colour lists apart: FStops holds what the user set for the multi-colour mode, while
// FColors is offered for reading only. Setters defined here go through Change, which the class
// overrides, so its work runs after a property has really changed.
class TVisGradient : public TVisObject {
    UPD_CLASS(TVisGradient)
public:
    explicit TVisGradient(TPersistent* owner);
    void Assign(TPersistent* source) override;
    void Change() override;
    void GetSummaryText(AnsiString& text) override;

    TColor Color() const { return FColor; }
    void SetColor(TColor c) {
        if (VisStore(FColor, c)) Change();
    }
    int ColorCount() const { return FColorCount; }
    void SetColorCount(int v);
    TVisGradientStyle Style() const { return FStyle; }
    void SetStyle(TVisGradientStyle v) {
        if (VisStore(FStyle, v)) Change();
    }
    TColor EndColor() const { return FEndColor; }
    void SetEndColor(TColor c) {
        if (VisStore(FEndColor, c)) Change();
    }
    bool PaletteRealize() const { return FPaletteRealize; }
    void SetPaletteRealize(bool v) {
        if (VisStore(FPaletteRealize, v)) Change();
    }
    bool TwoColors() const { return FTwoColors; }
    void SetTwoColors(bool v) {
        // Switching modes leaves FColor, FEndColor and FStops as they are, so the settings of the
        // other mode are still there when it is switched back.
        if (VisStore(FTwoColors, v)) Change();
    }
    // The colour stops of the multi-colour mode; setting them ends with one change.
    const std::vector<TColor>& ColorStops() const { return FStops; }
    void SetColorStops(const std::vector<TColor>& stops);

    // Gives a reference, not a copy. A caller that needs the colours past the next change, or past
    // the life of this object, has to copy them.
    const std::vector<TColor>& Colors() const { return FColors; }
    // The handle stays with FPalette; a caller may select it but must not delete it.
    HPALETTE Palette() const { return FPalette.get(); }

private:
    void Generate();
    // A TColor holds blue in its high byte, so this is pure blue. Together with the black end
    // colour and the vertical style, the initial gradient runs between blue and black in 16
    // colours.
    TColor FColor = 0xFF0000;
    int FColorCount = 16;
    TVisGradientStyle FStyle = gstVertical;
    TColor FEndColor = 0;
    bool FPaletteRealize = false;
    bool FTwoColors = true;
    std::vector<TColor> FColors;
    std::vector<TColor> FStops;
    TGdiHandle<HPALETTE> FPalette;
};

// ---- fills -----------------------------------------------------------------------------------

enum TVisFillStyle : uint8_t {
    sfNone,
    sfBrushBitmap,
    sfBrush,
    sfBitmap,
    sfBitmapList,
    sfGradient,
    sfPng
};
enum TVisTileMode : uint8_t {
    tmNone,
    tmCenter,
    tmStretch,
    tmTile,
    tmVerticalTile,
    tmHorizontalTile
};
enum TVisAlignment : uint8_t {
    agTopLeft,
    agTopCenter,
    agTopRight,
    agCenterLeft,
    agCenter,
    agCenterRight,
    agBottomLeft,
    agBottomCenter,
    agBottomRight
};
enum TVisFillOption {
    foFillInner,
    foQuickDraw,
    foGrUseBitmap
};
using TVisFillOptions = TSet<TVisFillOption>;
extern const TEnumNames VisFillStyleNames;
extern const TEnumNames VisTileModeNames;
extern const TEnumNames VisAlignmentNames;
extern const TEnumNames VisFillOptionNames;

// The PNG picture seam: the PNG unit registers the factory of its picture class at start-up;
// until then a shape fill holds no PNG object.
using TVisPngFactory = TPersistent* (*)();
// The factory is a plain function without parameters that returns a TPersistent. This header
// therefore needs no PNG type, and the fill handles the picture through that base class alone.
void VisRegisterPngFactory(TVisPngFactory factory);
TVisPngFactory VisPngFactory();

// Owns the pictures and the gradient it can fill with, so that switching the style does not
// discard any of them. Setters for inner objects copy the contents and leave the caller's object
// with the caller. The inner object stays the same one, so a pointer got from Bitmap or Gradient
// remains usable as long as the fill lives.
class TVisShapeFill : public TVisObject {
    UPD_CLASS(TVisShapeFill)
public:
    explicit TVisShapeFill(TPersistent* owner);
    ~TVisShapeFill() override;
    void Assign(TPersistent* source) override;
    void GetSummaryText(AnsiString& text) override;

    TBitmap* Bitmap() const { return FBitmap; }
    // Does not call Change itself. The report of a new picture is left to the change notice of the
    // inner bitmap.
    void SetBitmap(TBitmap* b) { FBitmap->Assign(b); }
    // The PNG picture (nullptr while no PNG format is registered).
    TPersistent* Png() const { return FPng; }
    // Copies into the owned picture, made on first use; EInvalidGraphic when no PNG format is
    // registered.
    void SetPng(TPersistent* png);
    // Virtual, while the stored field is protected: a descendant may answer with a different style
    // than the one set. Code that wants the style in effect should call this and not read FStyle.
    virtual TVisFillStyle Style() const { return FStyle; }
    void SetStyle(TVisFillStyle v) {
        // Compares with the stored style, not with what an overridden Style returns.
        if (VisStore(FStyle, v)) Change();
    }
    TVisGradient* Gradient() const { return FGradient; }
    // Copies the settings into the owned gradient; the caller keeps g.
    void SetGradient(TVisGradient* g) { FGradient->Assign(g); }
    TVisTileMode TileMode() const { return FTileMode; }
    void SetTileMode(TVisTileMode v) {
        if (VisStore(FTileMode, v)) Change();
    }
    // Receives image-list pictures.
    TBitmap* InternalBitmap() const { return FInternal; }

protected:
    TVisFillStyle FStyle = sfBrush;

private:
    // Has the shape of a change event, so an inner object can report to it. The report goes on
    // through Changed and not through Change, the path used for the fill's own properties.
    void InnerChanged(TObject*) { Changed(); }
    TBitmap* FBitmap;
    TBitmap* FInternal;
    TPersistent* FPng = nullptr;
    TVisGradient* FGradient;
    TVisTileMode FTileMode = tmTile;
};

// Adds a brush, an alpha level and placement to the shape fill. Alignment and offsets report
// through PlacementChanged, options through Change, and the brush through Changed, so a new
// property has to choose the path that suits its effect.
class TVisFillObject : public TVisShapeFill {
    UPD_CLASS(TVisFillObject)
public:
    explicit TVisFillObject(TPersistent* owner);
    ~TVisFillObject() override;
    void Assign(TPersistent* source) override;

    int AlphaLevel() const { return FAlphaLevel; }
    // Kept in a Byte, so the usable range is 0 to 255. As nothing is reported, the caller has to
    // trigger any repaint that the new level needs.
    void SetAlphaLevel(int v) { FAlphaLevel = static_cast<Byte>(v); }  // no notification
    TVisAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TVisAlignment v) {
        // Placement has its own path, separate from Change, so that PlacementChanged can decide
        // what a new position means for the fill.
        if (VisStore(FAlignment, v)) PlacementChanged();
    }
    TBrush* Brush() const { return FBrush; }
    // Copies b into the owned brush; passing a temporary brush is fine, since only its contents
    // are taken.
    void SetBrush(TBrush* b) { FBrush->Assign(b); }
    int OffsetX() const { return FOffset[0]; }
    void SetOffsetX(int v) {
        if (VisStore(FOffset[0], v)) PlacementChanged();
    }
    int OffsetY() const { return FOffset[1]; }
    void SetOffsetY(int v) {
        if (VisStore(FOffset[1], v)) PlacementChanged();
    }
    TVisFillOptions Options() const { return FOptions; }
    void SetOptions(TVisFillOptions v) {
        if (VisStore(FOptions, v)) Change();
    }

private:
    void PlacementChanged();
    // A handler of its own is needed for the brush, because InnerChanged is private in the base
    // class and cannot be reached from here.
    void InnerChangedBrush(TObject*) { Changed(); }
    Byte FAlphaLevel = 255;
    TVisAlignment FAlignment = agTopLeft;
    TBrush* FBrush;
    int FOffset[2] = {0, 0};
    // Inner filling and bitmap use for gradients are on from the start, quick drawing is off.
    TVisFillOptions FOptions{foFillInner, foGrUseBitmap};
};

// ---- alpha mask and bitmap effects -----------------------------------------------------------

// The library's two global lists ("VisBML30" bitmap list, "VisIML30" image list) are held by
// the global container; until it exists, no list is found by these names.
using TVisGlobalListLookup = TCustomImageList* (*)(const AnsiString& name);
using TVisGlobalListName = AnsiString (*)(TCustomImageList* list);
// The two functions are registered as a pair and should be the reverse of each other: the name
// given for a list has to lead back to that list.
void VisRegisterGlobalLists(TVisGlobalListLookup lookup, TVisGlobalListName name);
TCustomImageList* VisFindGlobalList(const AnsiString& name);
AnsiString VisGlobalListName(TCustomImageList* list);

// Describes an alpha mask taken from a picture of an image list, with a strength and a fill. The
// list belongs to someone else and is reached through the change link, while the fill is an inner
// object that setters copy into. Changes to the list or to the chosen picture go to UpdateMask,
// others are only passed up.
class TVisAlphaObject : public TVisObject {
    UPD_CLASS(TVisAlphaObject)
public:
    explicit TVisAlphaObject(TPersistent* owner);
    ~TVisAlphaObject() override;
    void Assign(TPersistent* source) override;
    void GetSummaryText(AnsiString& text) override;

    // The list the change link is registered with: a list freed elsewhere unregisters the link,
    // so a freed list is never reached through here.
    TCustomImageList* ImageList() const { return FLink->Sender(); }
    // The list is not copied, unlike the objects given to other setters here; it must be managed
    // by its owner.
    void SetImageList(TCustomImageList* list);
    int ImageIndex() const { return FIndex[0]; }
    void SetImageIndex(int v) {
        // Another index means another picture, so the mask is refreshed and a bare notification
        // would not be enough.
        if (VisStore(FIndex[0], v)) UpdateMask();
    }
    int ListIndex() const { return FIndex[1]; }
    // Matters for lists of lists, where it picks the inner list and ImageIndex picks the picture
    // in it, as the parameters of TLookup show.
    void SetListIndex(int v) {
        if (VisStore(FIndex[1], v)) UpdateMask();
    }
    float Strength() const { return FStrength; }
    void SetStrength(float v) {
        // The strength does not affect which picture is used, so UpdateMask is skipped and the
        // change is just reported.
        if (VisStore(FStrength, v)) Changed();
    }
    // Streamed only when it differs from 0.6.
    bool StrengthStored() const;
    TVisFillObject* FillObject() const { return FFill; }
    // Copies f into the owned fill, so two alpha objects given the same fill do not share it
    // afterwards.
    void SetFillObject(TVisFillObject* f) { FFill->Assign(f); }

    // The container lookup of an image-list picture, for lists of lists; the default copies
    // image ImageIndex of a plain image list.
    using TLookup = bool (*)(TCustomImageList* list, int listIndex, int imageIndex, TBitmap* into);
    // Static, so one lookup serves all objects of the class and a later call affects those already
    // made.
    static void SetContainerLookup(TLookup lookup);

private:
    void UpdateMask();
    // A change in the list may have altered the very picture in use, hence the refresh although
    // both indexes are the same.
    void ListChanged(TObject*) { UpdateMask(); }
    // Same event shape as ListChanged, but it passes the change up without refreshing the mask.
    void ListChangedFill(TObject*) { Changed(); }
    int FIndex[2] = {0, 0};
    // The float nearest to 0.6 is about 0.600000024. A test for the default has to compare with
    // 0.6f, as the double 0.6 would never be equal.
    float FStrength = 0.6f;
    TVisFillObject* FFill;
    // The link is the sole record of the list in this class; there is no separate pointer that
    // could go stale.
    TChangeLink* FLink;
};

// Gathers the effects applied to a bitmap and can hold a buffered result. Changes of the inner
// alpha object arrive through InnerChanged and end in Changed, the method this class overrides, so
// inner changes pass through the same override. A new effect has to report there too, or a
// buffered picture could be reused with old settings.
class TVisBitmapEffectObject : public TVisObject {
    UPD_CLASS(TVisBitmapEffectObject)
public:
    explicit TVisBitmapEffectObject(TPersistent* owner);
    ~TVisBitmapEffectObject() override;
    void Assign(TPersistent* source) override;
    void Changed() override;
    void GetSummaryText(AnsiString& text) override;

    TVisAlphaObject* AlphaBlend() const { return FAlpha; }
    void SetAlphaBlend(TVisAlphaObject* a) { FAlpha->Assign(a); }
    bool FlipVertical() const { return FFlags[0]; }
    // The five switches share SetFlag and an index: 0 vertical flip, 1 horizontal flip, 2 grey
    // scale, 3 invert, 4 buffered. The getters read the same positions of FFlags.
    void SetFlipVertical(bool v) { SetFlag(0, v); }
    bool FlipHorizontal() const { return FFlags[1]; }
    void SetFlipHorizontal(bool v) { SetFlag(1, v); }
    bool GrayScale() const { return FFlags[2]; }
    void SetGrayScale(bool v) { SetFlag(2, v); }
    bool Invert() const { return FFlags[3]; }
    void SetInvert(bool v) { SetFlag(3, v); }
    bool Buffered() const { return FFlags[4]; }
    // Goes through SetFlag like the effects, although it decides about the buffer and not about
    // the look of the picture.
    void SetBuffered(bool v) { SetFlag(4, v); }
    int Brightness() const { return FBrightness; }
    void SetBrightness(int v);

    // The buffered result (exists while Buffered) and whether it is still valid.
    TBitmap* Buffer() const { return FBuffer; }
    // Check this before using Buffer: a bitmap can exist while its contents are out of date.
    bool BufferValid() const { return FBufferValid; }
    // A plain store without notification, so marking a freshly drawn buffer as valid does not
    // report a change and set off another drawing.
    void SetBufferValid(bool v) { FBufferValid = v; }
    // A parent's background changed: the buffered result no longer holds.
    void DropBuffer() { FBufferValid = false; }

private:
    void SetFlag(int index, bool v);
    void InnerChanged(TObject*) { Changed(); }
    TVisAlphaObject* FAlpha;
    bool FFlags[5] = {false, false, false, false, false};
    int FBrightness = 0;
    // False at the start, so a new buffer counts as empty until someone has drawn into it and
    // marked it valid.
    bool FBufferValid = false;
    // Null while Buffered is off, which is the initial state, so users of Buffer must allow for
    // that.
    TBitmap* FBuffer = nullptr;
};
