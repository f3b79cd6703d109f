/*
 * Wraps GDI drawing: rectangle arithmetic, colour and charset names, and fonts, pens and brushes
 * that a canvas selects into a device context on demand. The graphics objects hold plain
 * attributes and make their GDI handle on first use; changing an attribute the handle was made
 * from drops it. The canvas listens to their OnChange and keeps in FState what is validly
 * selected, so a drawing method asks RequiredState for what it needs between Changing and Changed.
 * Picture data in a form enters through TGraphic::ReadData, which gives the graphic's loader its
 * own copy of the block.
 */
#include "base/Graphics.h"

#include "base/LoadBudget.h"
#include "base/Streams.h"

#include <algorithm>
#include <cstring>

// ---- geometry ----------------------------------------------------------------------------------

bool IntersectRect(TRect& r, const TRect& a, const TRect& b) {
    // The larger of the left and top edges and the smaller of the right and bottom ones:
    // (0,0,10,10) with (5,5,20,20) gives (5,5,10,10). The new rectangle is complete before it is
    // assigned, so r may be a or b itself.
    r = TRect(std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
              std::min(a.Bottom, b.Bottom));
    // Rectangles that do not meet give crossed edges here; r is then reset so that the caller does
    // not see them.
    if (r.IsEmpty()) {
        r = TRect();
        return false;
    }
    return true;
}

void OffsetRect(TRect& r, LONG dx, LONG dy) {
    r.Left += dx;
    r.Right += dx;
    r.Top += dy;
    r.Bottom += dy;
}

// Moves each edge outwards, so the width grows by twice dx: (10,10,20,20) with 2 and 3 becomes
// (8,7,22,23). Negative values shrink the rectangle, and edges may cross when they exceed half its
// size.
void InflateRect(TRect& r, LONG dx, LONG dy) {
    r.Left -= dx;
    r.Right += dx;
    r.Top -= dy;
    r.Bottom += dy;
}

// ---- colours -----------------------------------------------------------------------------------

namespace {

struct TIdentMap {
    const char* Name;
    int Value;
};

// Searched from the top in both directions. Where two names share a value, ColorToIdent returns
// the earlier one, so the order of the entries matters.
const TIdentMap kColors[] = {
    {"clBlack", clBlack},
    {"clMaroon", clMaroon},
    {"clGreen", clGreen},
    {"clOlive", clOlive},
    {"clNavy", clNavy},
    {"clPurple", clPurple},
    {"clTeal", clTeal},
    {"clGray", clGray},
    {"clSilver", clSilver},
    {"clRed", clRed},
    {"clLime", clLime},
    {"clYellow", clYellow},
    {"clBlue", clBlue},
    {"clFuchsia", clFuchsia},
    {"clAqua", clAqua},
    {"clWhite", clWhite},
    {"clMoneyGreen", clMoneyGreen},
    {"clSkyBlue", clSkyBlue},
    {"clCream", clCream},
    {"clMedGray", clMedGray},
    {"clLtGray", clLtGray},
    {"clDkGray", clDkGray},
    {"clScrollBar", clScrollBar},
    {"clBackground", clBackground},
    {"clActiveCaption", clActiveCaption},
    {"clInactiveCaption", clInactiveCaption},
    {"clMenu", clMenu},
    {"clWindow", clWindow},
    {"clWindowFrame", clWindowFrame},
    {"clMenuText", clMenuText},
    {"clWindowText", clWindowText},
    {"clCaptionText", clCaptionText},
    {"clActiveBorder", clActiveBorder},
    {"clInactiveBorder", clInactiveBorder},
    {"clAppWorkSpace", clAppWorkSpace},
    {"clHighlight", clHighlight},
    {"clHighlightText", clHighlightText},
    {"clBtnFace", clBtnFace},
    {"clBtnShadow", clBtnShadow},
    {"clGrayText", clGrayText},
    {"clBtnText", clBtnText},
    {"clInactiveCaptionText", clInactiveCaptionText},
    {"clBtnHighlight", clBtnHighlight},
    {"cl3DDkShadow", cl3DDkShadow},
    {"cl3DLight", cl3DLight},
    {"clInfoText", clInfoText},
    {"clInfoBk", clInfoBk},
    {"clNone", clNone},
    {"clDefault", clDefault},
};

const TIdentMap kCharsets[] = {
    {"ANSI_CHARSET", ANSI_CHARSET},
    {"DEFAULT_CHARSET", DEFAULT_CHARSET},
    {"SYMBOL_CHARSET", SYMBOL_CHARSET},
    {"MAC_CHARSET", MAC_CHARSET},
    {"SHIFTJIS_CHARSET", SHIFTJIS_CHARSET},
    {"HANGEUL_CHARSET", HANGEUL_CHARSET},
    {"JOHAB_CHARSET", JOHAB_CHARSET},
    {"GB2312_CHARSET", GB2312_CHARSET},
    {"CHINESEBIG5_CHARSET", CHINESEBIG5_CHARSET},
    {"GREEK_CHARSET", GREEK_CHARSET},
    {"TURKISH_CHARSET", TURKISH_CHARSET},
    {"VIETNAMESE_CHARSET", VIETNAMESE_CHARSET},
    {"HEBREW_CHARSET", HEBREW_CHARSET},
    {"ARABIC_CHARSET", ARABIC_CHARSET},
    {"BALTIC_CHARSET", BALTIC_CHARSET},
    {"RUSSIAN_CHARSET", RUSSIAN_CHARSET},
    {"THAI_CHARSET", THAI_CHARSET},
    {"EASTEUROPE_CHARSET", EASTEUROPE_CHARSET},
    {"OEM_CHARSET", OEM_CHARSET},
};

}  // namespace

// A system colour has 0xFF in its top byte and the GetSysColor index in its low byte: 0xFF000005
// asks for index 5, the window colour. Other values pass through unchanged, so GDI calls below
// convert with this first.
TColor ColorToRGB(TColor c) {
    if (c < 0 && (static_cast<uint32_t>(c) & 0xFF000000u) == 0xFF000000u)
        return static_cast<TColor>(GetSysColor(c & 0xFF));
    return c;
}

// On false, color keeps the value it had.
bool IdentToColor(const AnsiString& ident, TColor& color) {
    for (const TIdentMap& m : kColors)
        if (SameText(m.Name, ident)) {
            color = m.Value;
            return true;
        }
    return false;
}

// An empty string means that the colour has no name and the caller has to write it another way.
AnsiString ColorToIdent(TColor c) {
    for (const TIdentMap& m : kColors)
        if (m.Value == c) return m.Name;
    return AnsiString();
}

bool IdentToCharset(const AnsiString& ident, int& charset) {
    for (const TIdentMap& m : kCharsets)
        if (SameText(m.Name, ident)) {
            charset = m.Value;
            return true;
        }
    return false;
}

// ---- graphics objects --------------------------------------------------------------------------

void TGraphicsObject::Changed() {
    if (OnChange) OnChange(this);
}

const TEnumNames FontStyleNames{"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};

namespace {
const TEnumNames kFontPitchNames{"fpDefault", "fpVariable", "fpFixed"};
const TEnumNames kPenStyleNames{"psSolid",      "psDash",  "psDot",        "psDashDot",
                                "psDashDotDot", "psClear", "psInsideFrame"};
const TEnumNames kPenModeNames{"pmBlack",       "pmWhite",      "pmNop",         "pmNot",
                               "pmCopy",        "pmNotCopy",    "pmMergePenNot", "pmMaskPenNot",
                               "pmMergeNotPen", "pmMaskNotPen", "pmMerge",       "pmNotMerge",
                               "pmMask",        "pmNotMask",    "pmXor",         "pmNotXor"};
const TEnumNames kBrushStyleNames{"bsSolid",     "bsClear",     "bsHorizontal", "bsVertical",
                                  "bsFDiagonal", "bsBDiagonal", "bsCross",      "bsDiagCross"};
}  // namespace

// Height and Size both end in FHeight, so when a form gives both, the one read last decides. The
// table is built on the first call and shared afterwards.
const TClassInfo& TFont::StaticClassInfo() {
    static const TClassInfo ci{
        "TFont",
        &TPersistent::StaticClassInfo(),
        nullptr,
        {props::Str("Name", &TFont::SetName), props::Int("Height", &TFont::SetHeight),
         props::Int("Size", &TFont::SetSize), props::Set("Style", &TFont::SetStyle, FontStyleNames),
         props::Color("Color", &TFont::SetColor),
         props::Custom("Charset",
                       [](TPersistent* o, const TPropValue& v) {
                           // A charset may be given as a number or as one of the names in
                           // kCharsets. A number is taken as it is; an unknown name or another
                           // kind of value raises EConvertError before the font is touched.
                           int cs = 0;
                           if (v.K == TPropValue::pvInt)
                               cs = static_cast<int>(v.Int);
                           else if (v.K != TPropValue::pvIdent || !IdentToCharset(v.Str, cs))
                               throw EConvertError(Format("Invalid property value %s for Charset",
                                                          props::ValueText(v)));
                           dynamic_cast<TFont&>(*o).SetCharset(cs);
                       }),
         props::Enum("Pitch", &TFont::SetPitch, kFontPitchNames),
         props::Int("Orientation", &TFont::SetOrientation)},
        {},
        {}};
    return ci;
}

TFont::TFont() = default;

TFont::~TFont() { FreeHandle(); }

// Clears the field as well, so that the next call of Handle makes a new font from the current
// attributes.
void TFont::FreeHandle() {
    if (FHandle) DeleteObject(FHandle);
    FHandle = nullptr;
}

void TFont::Assign(TPersistent* source) {
    if (auto* f = dynamic_cast<TFont*>(source)) {
        if (f == this) return;
        // An assignment that changes nothing leaves the handle and sends no OnChange. The colour
        // is compared separately because Equals leaves it out.
        if (Equals(*f) && FColor == f->FColor) return;
        FName = f->FName;
        FHeight = f->FHeight;
        FStyle = f->FStyle;
        FColor = f->FColor;
        FCharset = f->FCharset;
        FPitch = f->FPitch;
        FOrientation = f->FOrientation;
        ChangedDropping(FHandle);
        return;
    }
    TPersistent::Assign(source);
}

// Compares just the attributes that go into the LOGFONT, so two fonts that differ in colour alone
// are equal here.
bool TFont::Equals(const TFont& o) const {
    return FName == o.FName && FHeight == o.FHeight && FStyle == o.FStyle &&
           FCharset == o.FCharset && FPitch == o.FPitch && FOrientation == o.FOrientation;
}

// The font is made on first use and kept until an attribute in the LOGFONT changes. The object
// owns the handle: callers must not delete it, nor keep it across a change of the font.
HFONT TFont::Handle() {
    if (!FHandle) {
        LOGFONTA lf{};
        // Negative heights measure the characters and positive ones the whole cell, including
        // internal leading. SetSize produces negative ones.
        lf.lfHeight = FHeight;
        // Both angles are in tenths of a degree, so 900 writes upwards. They get the same value
        // because GDI's compatible graphics mode does not support different ones.
        lf.lfEscapement = FOrientation;
        lf.lfOrientation = FOrientation;
        lf.lfWeight = FStyle.Contains(fsBold) ? FW_BOLD : FW_NORMAL;
        lf.lfItalic = FStyle.Contains(fsItalic);
        lf.lfUnderline = FStyle.Contains(fsUnderline);
        lf.lfStrikeOut = FStyle.Contains(fsStrikeOut);
        lf.lfCharSet = static_cast<BYTE>(FCharset);
        lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
        lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
        lf.lfQuality = DEFAULT_QUALITY;
        lf.lfPitchAndFamily = FPitch == fpFixed      ? FIXED_PITCH
                              : FPitch == fpVariable ? VARIABLE_PITCH
                                                     : DEFAULT_PITCH;
        // Copies at most LF_FACESIZE - 1 characters and a terminator, so a longer name is cut to
        // fit the fixed array.
        lstrcpynA(lf.lfFaceName, FName.c_str(), LF_FACESIZE);
        FHandle = CreateFontIndirectA(&lf);
        // If GDI refuses the font, drawing goes on with a stock one. FreeHandle may later pass
        // that to DeleteObject, which leaves stock objects alone.
        if (!FHandle) FHandle = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }
    return FHandle;
}

// Copies the attributes out of h and does not keep it, so h still belongs to the caller. A null
// handle, or one that GetObject cannot read, leaves the font as it was. The colour is not part of
// a LOGFONT and also stays.
void TFont::SetHandle(HFONT h) {
    LOGFONTA lf{};
    if (!h || !GetObjectA(h, sizeof lf, &lf)) return;
    FName = lf.lfFaceName;
    FHeight = lf.lfHeight;
    TFontStyles st;
    // Weights are reduced to bold or not: a semi-bold font of 600 loses its weight, since FW_BOLD
    // is 700.
    if (lf.lfWeight >= FW_BOLD) st.Include(fsBold);
    if (lf.lfItalic) st.Include(fsItalic);
    if (lf.lfUnderline) st.Include(fsUnderline);
    if (lf.lfStrikeOut) st.Include(fsStrikeOut);
    FStyle = st;
    FCharset = lf.lfCharSet;
    FOrientation = lf.lfEscapement;
    // The low two bits hold the pitch; the bits above them hold the font family, which would spoil
    // the comparison.
    int pitch = lf.lfPitchAndFamily & 3;
    FPitch = pitch == FIXED_PITCH ? fpFixed : pitch == VARIABLE_PITCH ? fpVariable : fpDefault;
    ChangedDropping(FHandle);
}

// Setting the present value does nothing, so no handle is lost and no OnChange is sent.
// handleChange tells whether the attribute is part of the GDI font. The colour is not:
// TCanvas::SelectFont applies it to the DC, so a notification is enough.
#define UPD_FONT_SETTER(Setter, Field, Type, handleChange)                                         \
    void TFont::Setter(Type v) {                                                                   \
        if (Field == v) return;                                                                    \
        Field = v;                                                                                 \
        if (handleChange)                                                                          \
            ChangedDropping(FHandle);                                                              \
        else                                                                                       \
            Changed();                                                                             \
    }
UPD_FONT_SETTER(SetName, FName, const AnsiString&, true)
UPD_FONT_SETTER(SetHeight, FHeight, int, true)
UPD_FONT_SETTER(SetStyle, FStyle, TFontStyles, true)
UPD_FONT_SETTER(SetColor, FColor, TColor, false)
UPD_FONT_SETTER(SetCharset, FCharset, int, true)
UPD_FONT_SETTER(SetPitch, FPitch, TFontPitch, true)
UPD_FONT_SETTER(SetOrientation, FOrientation, int, true)
#undef UPD_FONT_SETTER

int TFont::Size() const { return -MulDiv(FHeight, 72, PixelsPerInch); }

// At 96 pixels per inch, 8 points are 8 * 96 / 72 = 10.67, rounded to 11 and stored as -11. Size
// turns that back into 8.25, rounded to 8. The minus sign makes it a character height, without the
// leading.
void TFont::SetSize(int points) { SetHeight(-MulDiv(points, PixelsPerInch, 72)); }

// ---- TPen / TBrush -----------------------------------------------------------------------------

const TClassInfo& TPen::StaticClassInfo() {
    static const TClassInfo ci{"TPen",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Color("Color", &TPen::SetColor),
                                props::Int("Width", &TPen::SetWidth),
                                props::Enum("Style", &TPen::SetStyle, kPenStyleNames),
                                props::Enum("Mode", &TPen::SetMode, kPenModeNames)},
                               {},
                               {}};
    return ci;
}

TPen::~TPen() { FreeHandle(); }

// The canvas must have deselected the pen by now, as GDI does not delete an object that is still
// selected in a DC.
void TPen::FreeHandle() {
    if (FHandle) DeleteObject(FHandle);
    FHandle = nullptr;
}

void TPen::Assign(TPersistent* source) {
    if (auto* p = dynamic_cast<TPen*>(source)) {
        if (p == this) return;
        FColor = p->FColor;
        FWidth = p->FWidth;
        FStyle = p->FStyle;
        FMode = p->FMode;
        ChangedDropping(FHandle);
        return;
    }
    TPersistent::Assign(source);
}

HPEN TPen::Handle() {
    if (!FHandle) {
        // Indexed by FStyle and in the same order as kPenStyleNames; a new pen style needs an
        // entry in both.
        static const int styles[] = {PS_SOLID,      PS_DASH, PS_DOT,        PS_DASHDOT,
                                     PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME};
        // A system colour is resolved at this moment, and the pen keeps the resulting RGB value
        // until the handle is dropped.
        FHandle = CreatePen(styles[FStyle], FWidth, static_cast<COLORREF>(ColorToRGB(FColor)));
    }
    return FHandle;
}

// Unlike a font's colour, a pen's colour is part of the GDI object, so the handle has to be made
// again.
void TPen::SetColor(TColor v) {
    if (v == FColor) return;
    FColor = v;
    ChangedDropping(FHandle);
}

void TPen::SetWidth(int v) {
    // A negative width is ignored and the old one stays.
    if (v == FWidth || v < 0) return;
    FWidth = v;
    ChangedDropping(FHandle);
}

void TPen::SetStyle(TPenStyle v) {
    if (v == FStyle) return;
    FStyle = v;
    ChangedDropping(FHandle);
}

void TPen::SetMode(TPenMode v) {
    if (v == FMode) return;
    FMode = v;
    // The mode is a setting of the DC, not of the pen, so the handle stays. The notification makes
    // the canvas run SelectPen again before it next draws with the pen, and that sets the new
    // mode.
    Changed();
}

const TClassInfo& TBrush::StaticClassInfo() {
    static const TClassInfo ci{"TBrush",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Color("Color", &TBrush::SetColor),
                                props::Enum("Style", &TBrush::SetStyle, kBrushStyleNames)},
                               {},
                               {}};
    return ci;
}

TBrush::~TBrush() { FreeHandle(); }

void TBrush::FreeHandle() {
    if (FHandle) DeleteObject(FHandle);
    FHandle = nullptr;
}

void TBrush::Assign(TPersistent* source) {
    if (auto* b = dynamic_cast<TBrush*>(source)) {
        if (b == this) return;
        FColor = b->FColor;
        FStyle = b->FStyle;
        // Just the pointer is copied, so both brushes then use the same bitmap. FreeHandle and the
        // destructor do not free it, so it must outlive its use here.
        FBitmap = b->FBitmap;
        ChangedDropping(FHandle);
        return;
    }
    TPersistent::Assign(source);
}

HBRUSH TBrush::Handle() {
    if (!FHandle) {
        // A bitmap takes precedence over style and colour. If it has no handle, the brush falls
        // back to its style.
        if (FBitmap && FBitmap->Handle()) {
            FHandle = CreatePatternBrush(FBitmap->Handle());
        } else if (FStyle == bsClear) {
            LOGBRUSH lb{BS_HOLLOW, 0, 0};
            FHandle = CreateBrushIndirect(&lb);
        } else if (FStyle == bsSolid) {
            FHandle = CreateSolidBrush(static_cast<COLORREF>(ColorToRGB(FColor)));
        } else {
            // Indexed by FStyle. The first two entries are placeholders for bsSolid and bsClear,
            // which the branches above have handled.
            static const int hatches[] = {
                0,        0,           HS_HORIZONTAL, HS_VERTICAL, HS_FDIAGONAL, HS_BDIAGONAL,
                HS_CROSS, HS_DIAGCROSS};
            FHandle = CreateHatchBrush(hatches[FStyle], static_cast<COLORREF>(ColorToRGB(FColor)));
        }
    }
    return FHandle;
}

// Giving a clear brush a colour makes it solid, even when the colour is the one it already has. To
// end with a clear brush that has a given colour, set the colour first and bsClear after it.
void TBrush::SetColor(TColor v) {
    if (v == FColor && FStyle != bsClear) return;
    FColor = v;
    if (FStyle == bsClear) FStyle = bsSolid;
    ChangedDropping(FHandle);
}

void TBrush::SetStyle(TBrushStyle v) {
    if (v == FStyle) return;
    FStyle = v;
    ChangedDropping(FHandle);
}

void TBrush::SetBitmap(TBitmap* b) {
    if (b == FBitmap) return;
    FBitmap = b;
    ChangedDropping(FHandle);
}

// ---- TCanvas -----------------------------------------------------------------------------------

TCanvas::TCanvas() : FFont(new TFont), FPen(new TPen), FBrush(new TBrush) {
    // These handlers are what takes a changed object out of the DC. Code that puts its own handler
    // on the canvas's font, pen or brush cuts that link, and the canvas would go on using the old
    // handle.
    FFont->OnChange = TNotifyEvent(this, &TCanvas::ObjectChanged);
    FPen->OnChange = TNotifyEvent(this, &TCanvas::ObjectChanged);
    FBrush->OnChange = TNotifyEvent(this, &TCanvas::ObjectChanged);
}

TCanvas::~TCanvas() {
    // Must come before the deletes: it selects the DC's original objects back, so that the font,
    // pen and brush can delete handles that are no longer in use. The DC itself is not released
    // here.
    SetHandle(nullptr);
    delete FFont;
    delete FPen;
    delete FBrush;
}

HDC TCanvas::Handle() {
    RequiredState(csHandleValid);
    return FHandle;
}

// Switches to another DC, or to none. The old DC first gets its own objects back; in the new one
// nothing of the canvas is selected yet, so just csHandleValid is set and the first drawing call
// selects the rest.
void TCanvas::SetHandle(HDC dc) {
    if (dc == FHandle) return;
    if (FHandle) ReleaseHandleObjects();
    FHandle = dc;
    FState = dc ? csHandleValid : 0;
}

// Puts back what the DC held before the canvas first selected something. The handle stays valid;
// with the three bits cleared, the next drawing call selects the canvas's objects again.
void TCanvas::ReleaseHandleObjects() {
    if (!FHandle) return;
    if (FOldFont) SelectObject(FHandle, FOldFont);
    if (FOldPen) SelectObject(FHandle, FOldPen);
    if (FOldBrush) SelectObject(FHandle, FOldBrush);
    FOldFont = FOldPen = FOldBrush = nullptr;
    FState &= ~(csFontValid | csPenValid | csBrushValid);
}

// Brings the DC to the state a drawing call needs and does just the missing part: with handle and
// pen valid, a request for handle, pen and brush runs SelectBrush alone.
void TCanvas::RequiredState(int state) {
    int need = state & ~FState;
    if (!need) return;
    // The handle comes first because the Select methods work on FHandle. CreateHandle has to leave
    // a DC there; a canvas that cannot get one raises EInvalidOperation.
    if (need & csHandleValid) {
        CreateHandle();
        if (!FHandle) throw EInvalidOperation("Canvas does not allow drawing");
        FState |= csHandleValid;
    }
    if (need & csFontValid) SelectFont();
    if (need & csPenValid) SelectPen();
    if (need & csBrushValid) SelectBrush();
}

void TCanvas::SelectFont() {
    HGDIOBJ old = SelectObject(FHandle, FFont->Handle());
    // Just the first object found is remembered. On later calls SelectObject returns the stock
    // object that ObjectChanged put in, which is not what the DC started with.
    if (!FOldFont) FOldFont = old;
    SetTextColor(FHandle, static_cast<COLORREF>(ColorToRGB(FFont->Color())));
    FState |= csFontValid;
}

void TCanvas::SelectPen() {
    HGDIOBJ old = SelectObject(FHandle, FPen->Handle());
    if (!FOldPen) FOldPen = old;
    // Indexed by the pen's mode, in the same order as kPenModeNames.
    static const int kRop2[] = {R2_BLACK,       R2_WHITE,      R2_NOP,         R2_NOT,
                                R2_COPYPEN,     R2_NOTCOPYPEN, R2_MERGEPENNOT, R2_MASKPENNOT,
                                R2_MERGENOTPEN, R2_MASKNOTPEN, R2_MERGEPEN,    R2_NOTMERGEPEN,
                                R2_MASKPEN,     R2_NOTMASKPEN, R2_XORPEN,      R2_NOTXORPEN};
    SetROP2(FHandle, kRop2[FPen->Mode()]);
    FState |= csPenValid;
}

void TCanvas::SelectBrush() {
    HBRUSH b = FBrush->Handle();
    UnrealizeObject(b);
    HGDIOBJ old = SelectObject(FHandle, b);
    if (!FOldBrush) FOldBrush = old;
    COLORREF c = static_cast<COLORREF>(ColorToRGB(FBrush->Color()));
    // Text background and the gaps of dashed lines follow the brush: filled with its colour when
    // it is solid, left as they are otherwise.
    if (FBrush->Style() == bsSolid) {
        SetBkColor(FHandle, c);
        SetBkMode(FHandle, OPAQUE);
    } else {
        // The background gets the inverse of the brush colour, so that hatch lines differ from it:
        // red, 0x0000FF, gives 0xFFFF00. The mask clears the top byte, which has to be zero in a
        // plain RGB value.
        SetBkColor(FHandle, ~c & 0xFFFFFF);
        SetBkMode(FHandle, TRANSPARENT);
    }
    FState |= csBrushValid;
}

// A font, pen or brush changed: the DC lets go of the old handle before the object drops it.
void TCanvas::ObjectChanged(TObject* sender) {
    if (!FHandle) return;
    if (sender == FFont && (FState & csFontValid)) {
        SelectObject(FHandle, GetStockObject(SYSTEM_FONT));
        FState &= ~csFontValid;
    } else if (sender == FPen && (FState & csPenValid)) {
        SelectObject(FHandle, GetStockObject(BLACK_PEN));
        FState &= ~csPenValid;
    } else if (sender == FBrush && (FState & csBrushValid)) {
        SelectObject(FHandle, GetStockObject(HOLLOW_BRUSH));
        FState &= ~csBrushValid;
    }
}

// For use after other code has changed the DC's objects, colours or modes directly: the next
// drawing call selects everything it needs afresh.
void TCanvas::Refresh() {
    if (!FHandle) return;
    ReleaseHandleObjects();
}

void TCanvas::Changing() {
    if (OnChanging) OnChanging(this);
}

void TCanvas::Changed() {
    if (OnChange) OnChange(this);
}

TPoint TCanvas::PenPos() {
    RequiredState(csHandleValid);
    POINT p{};
    GetCurrentPositionEx(FHandle, &p);
    return TPoint(p.x, p.y);
}

// Moves the pen position without drawing, so it sends neither OnChanging nor OnChange.
void TCanvas::MoveTo(int x, int y) {
    RequiredState(csHandleValid);
    MoveToEx(FHandle, x, y, nullptr);
}

void TCanvas::LineTo(int x, int y) {
    // The event comes before RequiredState, so a font, pen, brush or DC that its handler changes
    // is still picked up for this call. The other drawing methods keep the same order.
    Changing();
    // The brush is needed for a line too, because SelectBrush sets the background colour and mode
    // that GDI uses in the gaps of a dashed pen.
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::LineTo(FHandle, x, y);
    Changed();
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
    Changing();
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::Rectangle(FHandle, x1, y1, x2, y2);
    Changed();
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2) {
    Changing();
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::Ellipse(FHandle, x1, y1, x2, y2);
    Changed();
}

void TCanvas::RoundRect(int x1, int y1, int x2, int y2, int x3, int y3) {
    Changing();
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::RoundRect(FHandle, x1, y1, x2, y2, x3, y3);
    Changed();
}

// TPoint is passed to GDI as POINT, so the two must keep the same layout: x and y as LONG, with
// nothing added.
void TCanvas::Polygon(const TPoint* points, int count) {
    Changing();
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::Polygon(FHandle, reinterpret_cast<const POINT*>(points), count);
    Changed();
}

void TCanvas::Polyline(const TPoint* points, int count) {
    Changing();
    RequiredState(csHandleValid | csPenValid | csBrushValid);
    ::Polyline(FHandle, reinterpret_cast<const POINT*>(points), count);
    Changed();
}

void TCanvas::FillRect(const TRect& r) {
    Changing();
    RequiredState(csHandleValid | csBrushValid);
    ::FillRect(FHandle, r.ptr(), FBrush->Handle());
    Changed();
}

void TCanvas::FrameRect(const TRect& r) {
    Changing();
    RequiredState(csHandleValid | csBrushValid);
    ::FrameRect(FHandle, r.ptr(), FBrush->Handle());
    Changed();
}

void TCanvas::DrawFocusRect(const TRect& r) {
    Changing();
    RequiredState(csHandleValid | csBrushValid);
    ::DrawFocusRect(FHandle, r.ptr());
    Changed();
}

void TCanvas::TextOut(int x, int y, const AnsiString& text) {
    Changing();
    // Text needs the brush for its background colour and mode. The length is passed explicitly, so
    // the text does not end at an embedded zero.
    RequiredState(csHandleValid | csFontValid | csBrushValid);
    ::ExtTextOutA(FHandle, x, y, 0, nullptr, text.data(), static_cast<UINT>(text.size()), nullptr);
    Changed();
}

void TCanvas::TextRect(const TRect& r, int x, int y, const AnsiString& text) {
    Changing();
    RequiredState(csHandleValid | csFontValid | csBrushValid);
    UINT opts = ETO_CLIPPED;
    // ETO_OPAQUE fills the whole of r with the DC's background colour, not just the cells behind
    // the characters. A clear brush leaves what was there.
    if (FBrush->Style() != bsClear) opts |= ETO_OPAQUE;
    ::ExtTextOutA(FHandle, x, y, opts, r.ptr(), text.data(), static_cast<UINT>(text.size()),
                  nullptr);
    Changed();
}

// r is also a result: with DT_CALCRECT in flags, GDI draws nothing and resizes r to fit the text.
// The return value is the text height, or zero on failure.
int TCanvas::DrawText(const AnsiString& text, TRect& r, UINT flags) {
    Changing();
    RequiredState(csHandleValid | csFontValid | csBrushValid);
    int h = ::DrawTextA(FHandle, text.data(), static_cast<int>(text.size()), r.ptr(), flags);
    Changed();
    return h;
}

// Only measures, so no change events are sent and the brush is not needed. The font must be
// selected, as GDI measures with the DC's current one.
TSize TCanvas::TextExtent(const AnsiString& text) {
    RequiredState(csHandleValid | csFontValid);
    TSize s;
    ::GetTextExtentPoint32A(FHandle, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<SIZE*>(&s));
    return s;
}

void TCanvas::Draw(int x, int y, TGraphic* g) {
    // A missing or empty graphic is skipped before Changing, so no events are sent for a call that
    // draws nothing.
    if (!g || g->Empty()) return;
    Changing();
    RequiredState(csHandleValid);
    g->Draw(this, Bounds(x, y, g->Width(), g->Height()));
    Changed();
}

// Like Draw, but the graphic is fitted to r instead of keeping its own width and height.
void TCanvas::StretchDraw(const TRect& r, TGraphic* g) {
    if (!g || g->Empty()) return;
    Changing();
    RequiredState(csHandleValid);
    g->Draw(this, r);
    Changed();
}

void TCanvas::CopyRect(const TRect& dest, TCanvas* src, const TRect& source) {
    Changing();
    // The brush is selected because a CopyMode may be a raster operation that combines the source
    // with the current brush.
    RequiredState(csHandleValid | csBrushValid);
    HDC s = src->Handle();
    // When the copy is smaller than the source, left-out rows and columns are dropped instead of
    // being combined with their neighbours, which would distort colours.
    SetStretchBltMode(FHandle, COLORONCOLOR);
    ::StretchBlt(FHandle, dest.Left, dest.Top, dest.Width(), dest.Height(), s, source.Left,
                 source.Top, source.Width(), source.Height(), CopyMode);
    Changed();
}

TColor TCanvas::Pixels(int x, int y) {
    RequiredState(csHandleValid);
    // Outside the clipping region GDI returns CLR_INVALID, which becomes -1 here.
    return static_cast<TColor>(::GetPixel(FHandle, x, y));
}

void TCanvas::SetPixel(int x, int y, TColor c) {
    Changing();
    RequiredState(csHandleValid | csPenValid);
    ::SetPixel(FHandle, x, y, static_cast<COLORREF>(ColorToRGB(c)));
    Changed();
}

TRect TCanvas::ClipRect() {
    RequiredState(csHandleValid);
    RECT r{};
    ::GetClipBox(FHandle, &r);
    return TRect(r);
}

// ---- picture data in a form ----------------------------------------------------------------------

const TClassInfo& TGraphic::StaticClassInfo() {
    static const TClassInfo ci{"TGraphic", &TPersistent::StaticClassInfo(),
                               nullptr,    {props::Binary("Data", &TGraphic::ReadData)},
                               {},         {}};
    return ci;
}

// Reads a block made of a four-byte length and that many bytes of picture data. The graphic's own
// LoadFromStream decodes it.
void TGraphic::ReadData(TStream* s) {
    uint8_t b[4];
    s->ReadBuffer(b, 4);
    // The length has its lowest byte first: 10 01 00 00 in hex is 0x110, or 272 bytes. Each byte
    // is widened before the shift, since a plain byte would become a signed int and could overflow
    // at 24 bits.
    uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    int64_t left = s->Size() - s->Position();
    // The length is compared with what the stream still holds before any memory is used for it.
    // The test for a negative rest comes first, because the cast would turn it into a huge number.
    if (left < 0 || n > uint64_t(left)) throw EReadError(SysConst::SReadError);
    // A zero length stands for an empty picture, so the graphic is emptied and no loader runs on
    // zero bytes.
    if (n == 0) {
        SetWidth(0);
        SetHeight(0);
        return;
    }
    // The copy and what it decodes to belong to the read under way (a form's).
    TLoadBudget budget;
    TLoadBudget::Charge(n);
    TMemoryStream m;
    // With its own stream, the loader sees the picture's n bytes and cannot read on into the rest
    // of the form. The source ends up just behind the block, however much the loader uses.
    m.CopyFrom(s, n);
    // Copying leaves the position at the end, so it is set back for the loader to start at the
    // first byte.
    m.SetPosition(0);
    LoadFromStream(&m);
}
