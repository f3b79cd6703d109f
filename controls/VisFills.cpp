// Fills, gradient, alpha mask and bitmap effects.
#include "controls/VisObjects.h"

#include <algorithm>
#include <cmath>

// Names are looked up by enum value, as GetSummaryText does with FStyle, so the order here must
// follow the enum exactly.
const TEnumNames VisGradientStyleNames = {
    "gstHorizontal",      "gstVertical",        "gstSquare",     "gstElliptic",
    "gstTopLeft",         "gstTopRight",        "gstBottomLeft", "gstBottomRight",
    "gstTopLeftDiagonal", "gstTopRightDiagonal"};
const TEnumNames VisFillStyleNames = {"sfNone",       "sfBrushBitmap", "sfBrush", "sfBitmap",
                                      "sfBitmapList", "sfGradient",    "sfPng"};
const TEnumNames VisTileModeNames = {"tmNone", "tmCenter",       "tmStretch",
                                     "tmTile", "tmVerticalTile", "tmHorizontalTile"};
const TEnumNames VisAlignmentNames = {"agTopLeft",    "agTopCenter",    "agTopRight",
                                      "agCenterLeft", "agCenter",       "agCenterRight",
                                      "agBottomLeft", "agBottomCenter", "agBottomRight"};
const TEnumNames VisFillOptionNames = {"foFillInner", "foQuickDraw", "foGrUseBitmap"};

namespace {
// Hooks through which other units add PNG pictures, global image lists and mask lookup without
// this unit depending on them. They are null until registered, and the code here tests a hook
// before calling it.
TVisPngFactory GPngFactory = nullptr;
TVisGlobalListLookup GListLookup = nullptr;
TVisGlobalListName GListName = nullptr;
TVisAlphaObject::TLookup GLookup = nullptr;
}  // namespace

void VisRegisterPngFactory(TVisPngFactory factory) { GPngFactory = factory; }

void VisRegisterGlobalLists(TVisGlobalListLookup lookup, TVisGlobalListName name) {
    GListLookup = lookup;
    GListName = name;
}
// Null means either that no lookup is registered or that the lookup returned null; callers cannot
// tell the two apart.
TCustomImageList* VisFindGlobalList(const AnsiString& name) {
    return GListLookup ? GListLookup(name) : nullptr;
}
AnsiString VisGlobalListName(TCustomImageList* list) {
    return GListName && list ? GListName(list) : AnsiString();
}
TVisPngFactory VisPngFactory() { return GPngFactory; }

// ---- gradient --------------------------------------------------------------------------------

namespace {
// "ColorList": the colour stops as a list of integers.
void ReadColorList(TPersistent* o, const TPropValue& v) {
    // A single value is rejected rather than taken as a list of one. The stops are collected first
    // and handed over together, so a bad item raises an error before the gradient is touched.
    if (v.K != TPropValue::pvList) throw EConvertError("Invalid property value for ColorList");
    std::vector<TColor> stops;
    for (const TPropValue& item : v.List)
        stops.push_back(static_cast<TColor>(props::AsInt(item, "ColorList")));
    dynamic_cast<TVisGradient&>(*o).SetColorStops(stops);
}
}  // namespace

const TClassInfo& TVisGradient::StaticClassInfo() {
    using C = TVisGradient;
    static const TClassInfo ci{
        "TVisGradient",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Color("Color", &C::SetColor), props::Int("ColorCount", &C::SetColorCount),
         props::Enum("Style", &C::SetStyle, VisGradientStyleNames),
         props::Color("EndColor", &C::SetEndColor),
         props::Bool("PaletteRealize", &C::SetPaletteRealize),
         props::Bool("TwoColors", &C::SetTwoColors), props::Custom("ColorList", &ReadColorList)},
        {},
        {}};
    return ci;
}

// Calls Generate and not Change, so the colour list matches the default fields from the start
// without a notification from a half-built object.
TVisGradient::TVisGradient(TPersistent* owner) : TVisObject(owner) { Generate(); }

void TVisGradient::SetColorCount(int v) {
    // A gradient needs a start and an end, hence the lower bound: 0 or 1 becomes 2. Change is
    // overridden here, so storing a new count also rebuilds the colours.
    if (VisStore(FColorCount, std::clamp(v, 2, 65535))) Change();
}

// Does not compare with the old stops; an equal list goes through the same update. The stops are
// kept even when TwoColors makes Generate ignore them.
void TVisGradient::SetColorStops(const std::vector<TColor>& stops) {
    BeginUpdate();
    FStops = stops;
    EndUpdate(true);
}

void TVisGradient::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisGradient*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    // FColors and FPalette are not copied, because Generate derives them from the fields that are.
    BeginUpdate();
    FColorCount = s->FColorCount;
    FColor = s->FColor;
    FStyle = s->FStyle;
    FEndColor = s->FEndColor;
    FPaletteRealize = s->FPaletteRealize;
    FTwoColors = s->FTwoColors;
    FStops = s->FStops;
    EndUpdate(true);
}

void TVisGradient::Change() {
    // The colours are rebuilt before listeners are told, so a handler that repaints at once
    // already sees the new list.
    Generate();
    TVisObject::Change();
}

// Rebuilds FColors and the palette from the settings. TwoColors takes priority over the stops;
// with it off, fewer than two stops or only clNone stops leave the list empty, so users of FColors
// must cope with that. The flag passed to VisFillColorList is true exactly while the list is still
// empty.
void TVisGradient::Generate() {
    FPalette.reset();
    FColors.clear();
    if (FTwoColors) {
        VisFillColorList(FColor, FEndColor, FColorCount, true, &FColors);
    } else if (FStops.size() >= 2) {
        const int n = static_cast<int>(FStops.size());
        const int used = static_cast<int>(
            std::count_if(FStops.begin(), FStops.end(), [](TColor c) { return c != clNone; }));
        // Stops that are all clNone describe no colours at all.
        if (used > 0) {
            if (FStops[0] != clNone) {
                // The first pair is handled apart. If clNone follows the first stop, that colour
                // is held flat with two entries, and the loop below makes the jump.
                const bool step = FStops[1] == clNone;
                VisFillColorList(FStops[0], step ? FStops[0] : FStops[1],
                                 step ? 2 : std::max(2, FColorCount / n), true, &FColors);
            }
            // Goes through the pairs (i, i + 1) after the first. Take red, clNone, blue, green
            // with FColorCount 60, so n = 4 and used = 3: red is held with 2 entries, i = 1 makes
            // a two-entry step from red to blue, and i = 2 asks for 60 / 3 = 20 entries from blue
            // to green.
            for (int i = 1; i + 1 < n; ++i) {
                // A span that ends in clNone has no target colour; the next pass makes the step
                // once a real colour follows.
                if (FStops[i + 1] == clNone) continue;
                // back() needs an entry to start from. With stops clNone, clNone, blue the list is
                // still empty here, so blue itself goes in first.
                if (FStops[i] == clNone) {
                    // A clNone stop: a hard two-colour step to the stop after it.
                    if (FColors.empty()) FColors.push_back(FStops[i + 1]);
                    VisFillColorList(FColors.back(), FStops[i + 1], 2, false, &FColors);
                    continue;
                }
                // The lower bound of 2 matters when there are more stops than colours: 2 / 3 would
                // otherwise ask for 0 entries.
                VisFillColorList(FStops[i], FStops[i + 1], std::max(2, FColorCount / used),
                                 FColors.empty(), &FColors);
            }
        }
    }
    // Has to come last, because the palette is made from the finished colour list.
    if (FPaletteRealize) FPalette.reset(VisCreatePalette(&FColors));
}

void TVisGradient::GetSummaryText(AnsiString& text) {
    AnsiString n = VisGradientStyleNames[FStyle];
    text = n.substr(2) + ", Col: " + IntToStr(FColorCount) +
           (FTwoColors ? ", 2 col mode" : ", mult. col mode");
}

// ---- shape fill -------------------------------------------------------------------------------

const TClassInfo& TVisShapeFill::StaticClassInfo() {
    using C = TVisShapeFill;
    static const TClassInfo ci{"TVisShapeFill",
                               &TVisObject::StaticClassInfo(),
                               nullptr,
                               {props::Object("Bitmap", &C::Bitmap),
                                props::Enum("Style", &C::SetStyle, VisFillStyleNames),
                                props::Object("Gradient", &C::Gradient),
                                props::Enum("TileMode", &C::SetTileMode, VisTileModeNames)},
                               {},
                               {}};
    return ci;
}

TVisShapeFill::TVisShapeFill(TPersistent* owner)
    : TVisObject(owner), FBitmap(CreateObj<TBitmap>()), FInternal(CreateObj<TBitmap>()),
      FGradient(CreateObj<TVisGradient>(this)) {
    // Only the bitmap and the gradient report changes by themselves. FInternal has no handler, so
    // code that writes to it must call for the notification, as TVisAlphaObject::UpdateMask does.
    FBitmap->OnChange = TNotifyEvent(this, &TVisShapeFill::InnerChanged);
    FGradient->OnChange = TNotifyEvent(this, &TVisShapeFill::InnerChanged);
    // If no factory is registered yet, FPng stays null and SetPng creates it on first use.
    if (GPngFactory) FPng = GPngFactory();
}

TVisShapeFill::~TVisShapeFill() {
    // The handlers go before the objects, so freeing a bitmap or gradient cannot call InnerChanged
    // on a fill in destruction.
    FGradient->OnChange.Clear();
    FBitmap->OnChange.Clear();
    FreeObj(FGradient);
    FreeObj(FInternal);
    FreeObj(FBitmap);
    FreeObj(FPng);
}

void TVisShapeFill::SetPng(TPersistent* png) {
    if (!FPng) {
        // Fails before anything has changed, so the fill keeps its state after the exception.
        if (!GPngFactory) throw EInvalidGraphic("No PNG picture format is registered");
        FPng = GPngFactory();
    }
    FPng->Assign(png);
    // Reported by hand, because no change handler is attached to FPng.
    Changed();
}

void TVisShapeFill::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisShapeFill*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    // Assigning the bitmap and the gradient can trigger InnerChanged midway, while style and tile
    // mode are still the old ones; the bracket stands around all of it for that reason.
    BeginUpdate();
    FBitmap->Assign(s->FBitmap);
    FInternal->Assign(s->FInternal);
    FGradient->Assign(s->FGradient);
    FStyle = s->FStyle;
    FTileMode = s->FTileMode;
    EndUpdate(true);
}

void TVisShapeFill::GetSummaryText(AnsiString& text) {
    text = VisEnumSummary(VisFillStyleNames, Style());
}

// ---- fill object ------------------------------------------------------------------------------

const TClassInfo& TVisFillObject::StaticClassInfo() {
    using C = TVisFillObject;
    static const TClassInfo ci{"TVisFillObject",
                               &TVisShapeFill::StaticClassInfo(),
                               nullptr,
                               {props::Int("AlphaLevel", &C::SetAlphaLevel),
                                props::Enum("Alignment", &C::SetAlignment, VisAlignmentNames),
                                props::Object("Brush", &C::Brush),
                                props::Int("OffsetX", &C::SetOffsetX),
                                props::Int("OffsetY", &C::SetOffsetY),
                                props::Set("Options", &C::SetOptions, VisFillOptionNames)},
                               {},
                               {}};
    return ci;
}

TVisFillObject::TVisFillObject(TPersistent* owner)
    : TVisShapeFill(owner), FBrush(CreateObj<TBrush>()) {
    FBrush->OnChange = TNotifyEvent(this, &TVisFillObject::InnerChangedBrush);
    // Sets the starting style inside a bracket closed with false, which asks for no change
    // notification during construction.
    BeginUpdate();
    SetStyle(sfNone);
    EndUpdate(false);
}

TVisFillObject::~TVisFillObject() {
    FBrush->OnChange.Clear();
    FreeObj(FBrush);
}

void TVisFillObject::PlacementChanged() {
    // Placement counts only for a bitmap drawn once at its own size. With a tiled, stretched or
    // centred bitmap, or with another fill style, the call passes without a notification.
    if ((Style() == sfBitmap || Style() == sfBitmapList) && TileMode() == tmNone) Change();
}

// Copies its own fields first and lets the base class finish, whose closing EndUpdate(true) then
// comes after everything is in place. A source that is only a TVisShapeFill also works: the shared
// part is copied and alpha level, alignment, brush, offsets and options stay as they were.
void TVisFillObject::Assign(TPersistent* source) {
    if (auto* s = dynamic_cast<TVisFillObject*>(source)) {
        FAlphaLevel = s->FAlphaLevel;
        FAlignment = s->FAlignment;
        FBrush->Assign(s->FBrush);
        FOffset[0] = s->FOffset[0];
        FOffset[1] = s->FOffset[1];
        FOptions = s->FOptions;
    }
    TVisShapeFill::Assign(source);
}

// ---- alpha object -----------------------------------------------------------------------------

namespace {
// "Internal": the link to one of the library's global lists by its name.
void ReadAlphaInternal(TPersistent* o, const TPropValue& v) {
    // A name that finds no list is ignored without an error, and the object keeps the image list
    // it had.
    if (TCustomImageList* list = VisFindGlobalList(props::AsString(v, "Internal")))
        dynamic_cast<TVisAlphaObject&>(*o).SetImageList(list);
}
}  // namespace

const TClassInfo& TVisAlphaObject::StaticClassInfo() {
    using C = TVisAlphaObject;
    static const TClassInfo ci{
        "TVisAlphaObject",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Int("ImageIndex", &C::SetImageIndex), props::Int("ListIndex", &C::SetListIndex),
         props::Float("Strength", &C::SetStrength), props::Object("FillObject", &C::FillObject),
         props::Custom("Internal", &ReadAlphaInternal),
         props::Reference("ImageList", &C::SetImageList)},
        {},
        {}};
    return ci;
}

// One lookup serves all alpha objects, not just one instance.
void TVisAlphaObject::SetContainerLookup(TLookup lookup) { GLookup = lookup; }

TVisAlphaObject::TVisAlphaObject(TPersistent* owner)
    : TVisObject(owner), FFill(CreateObj<TVisFillObject>(this)), FLink(CreateObj<TChangeLink>()) {
    FFill->OnChange = TNotifyEvent(this, &TVisAlphaObject::ListChangedFill);
    FLink->OnChange = TNotifyEvent(this, &TVisAlphaObject::ListChanged);
}

TVisAlphaObject::~TVisAlphaObject() {
    FLink->OnChange.Clear();  // freeing the link unregisters it from its list
    FFill->OnChange.Clear();
    FreeObj(FLink);
    FreeObj(FFill);
}

bool TVisAlphaObject::StrengthStored() const {
    // Compares after cutting to six decimals, so rounding noise does not make the value count as
    // different from 0.6: 0.6000004 gives 600000 and returns false, while 0.7 returns true.
    return static_cast<int64_t>(std::trunc(static_cast<long double>(FStrength) * 1000000)) !=
           600000;
}

// Sets no list field itself; registering FLink is the connection. The old list is left before the
// new one is joined, and null just disconnects. Setting the same list again returns early and does
// not refresh the mask.
void TVisAlphaObject::SetImageList(TCustomImageList* list) {
    TCustomImageList* old = ImageList();
    if (list == old) return;
    if (old) old->UnRegisterChanges(FLink);
    if (list) list->RegisterChanges(FLink);
    UpdateMask();
}

// Fetches the selected image into the fill's internal bitmap. With a registered lookup both
// indices are passed on and range checks are left to it; without one the list index FIndex[1] is
// ignored and FIndex[0] is checked against Count.
void TVisAlphaObject::UpdateMask() {
    TBitmap* into = FFill->InternalBitmap();
    TCustomImageList* list = ImageList();
    bool found = false;
    if (list && FIndex[0] >= 0) {
        if (GLookup) {
            found = GLookup(list, FIndex[1], FIndex[0], into);
        } else if (FIndex[0] < list->Count()) {
            list->GetBitmap(FIndex[0], into);
            found = true;
        }
    }
    // Without a list or a valid index the old picture is dropped, so a mask from an earlier
    // selection cannot linger.
    if (!found) into->FreeImage();
    Changed();
}

void TVisAlphaObject::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisAlphaObject*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    BeginUpdate();
    FIndex[0] = s->FIndex[0];
    FIndex[1] = s->FIndex[1];
    FStrength = s->FStrength;
    // Brings the source's internal bitmap along, which matters when both objects share an image
    // list: SetImageList then returns early and does not call UpdateMask. With a different list
    // UpdateMask does run, and it needs the indices copied above.
    FFill->Assign(s->FFill);
    SetImageList(s->ImageList());
    EndUpdate(true);
}

void TVisAlphaObject::GetSummaryText(AnsiString& text) {
    const TVisFillStyle st = FFill->Style();
    if (st == sfNone) {
        text = "{Disabled}";
        return;
    }
    const char* kind = st == sfBrush                            ? "brush"
                       : (st == sfBitmap || st == sfBitmapList) ? "bmp"
                       : st == sfGradient                       ? "grad"
                                                                : "";
    // A gradient fill with strength 0.6 reads "{Enabled (grad), strength: 0.600}". Styles outside
    // the brush, bitmap and gradient cases leave the brackets empty.
    text = AnsiString("{Enabled (") + kind +
           "), strength: " + Format("%.3f", static_cast<double>(FStrength)) + "}";
}

// ---- bitmap effects ---------------------------------------------------------------------------

const TClassInfo& TVisBitmapEffectObject::StaticClassInfo() {
    using C = TVisBitmapEffectObject;
    static const TClassInfo ci{
        "TVisBitmapEffectObject",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Object("AlphaBlend", &C::AlphaBlend),
         props::Bool("FlipVertical", &C::SetFlipVertical),
         props::Bool("FlipHorizontal", &C::SetFlipHorizontal),
         props::Bool("GrayScale", &C::SetGrayScale), props::Bool("Invert", &C::SetInvert),
         props::Bool("Buffered", &C::SetBuffered), props::Int("Brightness", &C::SetBrightness)},
        {},
        {}};
    return ci;
}

TVisBitmapEffectObject::TVisBitmapEffectObject(TPersistent* owner)
    : TVisObject(owner), FAlpha(CreateObj<TVisAlphaObject>(this)) {
    FAlpha->OnChange = TNotifyEvent(this, &TVisBitmapEffectObject::InnerChanged);
}

TVisBitmapEffectObject::~TVisBitmapEffectObject() {
    FAlpha->OnChange.Clear();
    FreeObj(FAlpha);
    FreeObj(FBuffer);
}

void TVisBitmapEffectObject::Changed() {
    // The buffered result is marked stale before anyone is notified, so a listener that repaints
    // at once cannot pick up the old picture.
    FBufferValid = false;
    TVisObject::Changed();
}

void TVisBitmapEffectObject::SetFlag(int index, bool v) {
    if (!VisStore(FFlags[index], v)) return;
    // Flag 4 owns the buffer bitmap: FBuffer is created when it goes on and freed when it goes
    // off. The early return above protects this, since a second "on" would otherwise replace the
    // pointer and leak the first bitmap.
    if (index == 4) {
        if (v) {
            FBuffer = CreateObj<TBitmap>();
        } else {
            FreeAndNil(FBuffer);
        }
    }
    Changed();
}

void TVisBitmapEffectObject::SetBrightness(int v) {
    if (VisStore(FBrightness, std::clamp(v, -255, 255))) Changed();
}

void TVisBitmapEffectObject::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisBitmapEffectObject*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    BeginUpdate();
    FAlpha->Assign(s->FAlpha);
    // Goes through SetFlag instead of copying the array, so that flag 4 creates or frees this
    // object's own buffer. A plain copy could leave the flag on with FBuffer null.
    for (int i = 0; i < 5; ++i) SetFlag(i, s->FFlags[i]);
    FBrightness = s->FBrightness;
    EndUpdate(true);
}

// Lists the active effects in a fixed order: vertical flip with grey scale gives "{FV,GS}", and
// none gives "{Disabled}". Buffering is not listed, as it is not a visible effect.
void TVisBitmapEffectObject::GetSummaryText(AnsiString& text) {
    AnsiString items;
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!items.empty()) items += ",";
        items += name;
    };
    add(FAlpha->FillObject()->Style() != sfNone, "alpha");
    add(FFlags[0], "FV");
    add(FFlags[1], "FH");
    add(FFlags[2], "GS");
    add(FFlags[3], "INV");
    add(FBrightness != 0, "B");
    text = "{" + (items.empty() ? AnsiString("Disabled") : items) + "}";
}
