/*
 * Turns a value, its bounds and a direction into a two-part bar picture. Value setters clamp the
 * input, derive the percentage and call PaintBarNow, while bound and appearance setters ask for a
 * full repaint. PaintBarNow and RenderBar both go through RenderInto, which draws the frame,
 * splits the area left inside it and hands the parts to the virtual PaintBar. While csLoading is
 * set, bounds and value are stored unchecked and nothing is painted; Loaded then makes them
 * consistent.
 */
#include "controls/VisBaseMeter.h"

#include "controls/VisApp.h"
#include "controls/VisTheme.h"

#include <cstdlib>

const TEnumNames VisMeterDirectionNames = {"mdHorizontal", "mdVertical", "mdHorizontalReverse",
                                           "mdVerticalReverse"};
const TEnumNames VisMeterTextOptionsNames = {"toNoText", "toCaption", "toPercent"};

const TClassInfo& TVisBaseMeter::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisBaseMeter", &TVisGraphicControl::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

TVisBaseMeter::TVisBaseMeter(TComponent* owner)
    : TVisGraphicControl(owner), FFont3D(CreateObj<TVis3DCaption>(this)) {
    FFont3D->OnChange = TNotifyEvent(this, &TVisBaseMeter::Font3DChanged);
    SetOpaque();
    FControlStyle.Exclude(csSetCaption).Include(csReplicatable);
    Bevel()->BeginUpdate();
    Bevel()->SetStyleOuter(bvLowered);
    Bevel()->EndUpdate(false);
    FWidth = 80;
    FHeight = 20;
}

TVisBaseMeter::~TVisBaseMeter() {
    // The callback is cut first, so a change raised while the caption is torn down cannot reach a
    // half-destroyed meter.
    FFont3D->OnChange.Clear();
    FFont3D->ClearOwner();
    FreeObj(FFont3D);
}

// ---- value setters ----------------------------------------------------------------------------

void TVisBaseMeter::SetUserValue(int32_t v) {
    if (v == FUserValue) return;
    if (ComponentState().Contains(csLoading)) {
        // Bounds may still be on their way from the stream: Loaded clamps.
        FUserValue = v;
        return;
    }
    FUserValue = std::min(std::max(v, FMinValue), FMaxValue);
    RecomputePosition();
    // PaintBarNow may skip a small move, so FPosition can run ahead of what the screen shows.
    PaintBarNow();
}

void TVisBaseMeter::SetPosition(int v) {
    if (v == FPosition) return;
    FPosition = static_cast<Byte>(std::min(100, std::max(0, v)));
    // The value follows from the percentage here, and the percentage is not derived back from it,
    // so rounding cannot shift the position just set.
    FUserValue = VisMeter::ValueOfPercent(FPosition, FMinValue, FMaxValue);
    PaintBarNow();
}

void TVisBaseMeter::SetMaxValue(int32_t v) {
    if (ComponentState().Contains(csLoading)) {
        // Stored as streamed; the pair is put in order once both are read (Loaded), so a range
        // below 0 survives the order in which the bounds arrive.
        FMaxValue = v;
        return;
    }
    // A maximum equal to the minimum is refused, which keeps the range from becoming empty.
    if (v == FMaxValue || v == FMinValue) return;
    // A new maximum below the minimum swaps the roles: with 0..100, setting -50 gives -50..0, and
    // a value of 80 then drops to 0.
    const int32_t m = FMinValue;
    FMinValue = std::min(v, m);
    FMaxValue = std::max(v, m);
    if (FUserValue < FMinValue || FUserValue > FMaxValue) FUserValue = FMaxValue;
    RecomputePosition();
    ChangedRepaint();
}

void TVisBaseMeter::SetMinValue(int32_t v) {
    if (ComponentState().Contains(csLoading)) {
        FMinValue = v;
        return;
    }
    if (v == FMinValue || v == FMaxValue) return;
    const int32_t m = FMaxValue;
    FMinValue = std::min(v, m);
    FMaxValue = std::max(v, m);
    // A value left outside goes to the new minimum: with 0..100 and value 80, setting the minimum
    // to 150 gives 100..150 and the value 100.
    if (FUserValue < FMinValue || FUserValue > FMaxValue) FUserValue = FMinValue;
    RecomputePosition();
    ChangedRepaint();
}

void TVisBaseMeter::Loaded() {
    TVisGraphicControl::Loaded();
    // The bounds must be in order before the clamp below. With 10 and -10 streamed and a value of
    // 5, an unswapped clamp would give -10 instead of 5.
    if (FMinValue > FMaxValue) std::swap(FMinValue, FMaxValue);
    if (FMinValue == FMaxValue) {
        // Equal bounds hold no range: widen by one.
        if (FMaxValue < INT32_MAX)
            ++FMaxValue;
        else
            --FMinValue;
    }
    FUserValue = std::min(std::max(FUserValue, FMinValue), FMaxValue);
    RecomputePosition();
}

// At least 1, because with 0 the test in PaintBarNow would repaint an unchanged percentage.
void TVisBaseMeter::SetDelta(int v) { FDelta = static_cast<Byte>(v <= 0 ? 1 : std::min(v, 255)); }

void TVisBaseMeter::SetAlignment(TAlignment v) {
    if (VisStore(FAlignment, v)) ChangedRepaint();
}
void TVisBaseMeter::SetDirection(TVisMeterDirection v) {
    if (VisStore(FDirection, v)) ChangedRepaint();
}
void TVisBaseMeter::SetOptionsText(TVisMeterTextOptions v) {
    if (VisStore(FOptionsText, v)) ChangedRepaint();
}
void TVisBaseMeter::SetUseFontColor(bool v) {
    if (VisStore(FUseFontColor, v)) ChangedRepaint();
}

// ---- painting -------------------------------------------------------------------------------

void TVisBaseMeter::PaintBarNow(bool force) {
    if (FPainting || ComponentState().Contains(csLoading)) return;
    const int p = GetPercent();
    // With Delta 5 and 40 on screen, 43 is skipped and 45 is painted; 100 is painted even when
    // coming from 98.
    if (!force && std::abs(p - FDrawnPercent) < FDelta &&
        (p == FDrawnPercent || (p != 0 && p != 100)))
        return;
    // Without a parent window there is nothing to paint on; the drawn percent stays what the
    // screen shows.
    if (!HasParentWindow()) return;
    // Blocks a nested call while PaintBar or the copy runs. On an exception the flag is lowered
    // again and FDrawnPercent keeps its old value, so the next call still compares with the last
    // completed painting.
    FPainting = true;
    TBitmap* bmp = nullptr;
    try {
        bmp = CreateObj<TBitmap>();
        RenderInto(bmp, p);
        PresentBar(bmp);
    } catch (...) {
        FreeObj(bmp);
        FPainting = false;
        throw;
    }
    FreeObj(bmp);
    FPainting = false;
    FDrawnPercent = static_cast<Byte>(p);
}

void TVisBaseMeter::RenderBar(TBitmap* bitmap) { RenderInto(bitmap, GetPercent()); }

void TVisBaseMeter::PresentBar(TBitmap* bitmap) {
    if (!bitmap->Empty()) Canvas()->Draw(0, 0, bitmap);
}

void TVisBaseMeter::RenderInto(TBitmap* bmp, int p) {
    TRect r = ClientRect();
    VisPrepareBitmap(bmp, r, Color());
    if (r.IsEmpty()) return;
    TCanvas* c = bmp->Canvas();
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(Color());

    TVisThemeMode m = EffectiveThemeMode();
    TVisApplication* app = VisApplication();
    // The platform theme stands in for "no theme" only when the bevel is in Windows mode; the
    // application object can be null.
    if (m == ttmNone && app && app->ThemesActive() && Bevel()->Mode() == bmWindows) m = ttmPlatform;
    const bool vertical = FDirection == mdVertical || FDirection == mdVerticalReverse;
    if (m != ttmNone) {
        const TThemedProgress el = vertical ? tpBarVert : tpBar;
        VisThemeServices()->DrawElement(m, c->Handle(), el, r, nullptr);
        r = VisThemeServices()->ContentRect(m, c->Handle(), el, r);
    } else {
        TRect inner;
        Bevel()->Paint(c, r, inner, IsTransparent());
        r = inner;
    }

    const int w = r.Width(), h = r.Height();
    TRect lit = r, unlit = r;
    // Both parts share one edge and together cover r. If BarLength gives 50 of a width of 200,
    // mdHorizontal lights the left 50 and mdHorizontalReverse the right 50.
    switch (FDirection) {
    case mdHorizontal:
        lit.Right = r.Left + VisMeter::BarLength(p, w);
        unlit.Left = lit.Right;
        break;
    case mdVertical:
        lit.Bottom = r.Top + VisMeter::BarLength(p, h);
        unlit.Top = lit.Bottom;
        break;
    case mdHorizontalReverse:
        lit.Left = r.Right - VisMeter::BarLength(p, w);
        unlit.Right = lit.Left;
        break;
    case mdVerticalReverse:
        lit.Top = r.Bottom - VisMeter::BarLength(p, h);
        unlit.Bottom = lit.Top;
        break;
    }
    PaintBar(c, lit, unlit, r);
}

void TVisBaseMeter::Paint() {
    if (ComponentState().Contains(csLoading)) return;
    BeginUpdate();
    try {
        // Forced, because the surface may need redrawing although the percentage is unchanged.
        // After a size adjustment the bar is not painted in this pass.
        if (!AdjustSmallBarSize()) PaintBarNow(true);
    } catch (...) {
        FResizing = false;
        EndUpdate(false);
        throw;
    }
    FResizing = false;
    EndUpdate(false);
}

void TVisBaseMeter::DrawMeterText(TCanvas* canvas, const TRect& lit, TColor color, bool,
                                  const TRect& full, const TRect& unlit) {
    if (FOptionsText == toNoText) return;
    canvas->SetFont(Font());
    canvas->Brush()->SetColor(Color());
    canvas->Brush()->SetStyle(bsClear);
    // The mask leaves 0 to 100 as they are.
    const AnsiString text =
        FOptionsText == toPercent ? Format("%d%%", GetPercent() & 127) : Caption();
    UINT flags = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
    flags |= FAlignment == taLeftJustify    ? DT_LEFT
             : FAlignment == taRightJustify ? DT_RIGHT
                                            : DT_CENTER;
    TVisText3DState state = Enabled() ? TVisText3DState{tsEnabled} : TVisText3DState{tsDisabled};
    if (FUseFontColor) {
        VisDrawText3D(canvas, text, FFont3D, nullptr, state, flags, full);
        return;
    }
    // Two passes lay the text out in the same full rectangle and clip it to one part each, so the
    // glyphs meet at the bar's edge: control colour over the lit part, bar colour over the rest.
    state.Include(tsClip);
    canvas->Font()->SetColor(Color());
    VisDrawText3D(canvas, text, FFont3D, &lit, state, flags, full);
    canvas->Font()->SetColor(color);
    VisDrawText3D(canvas, text, FFont3D, &unlit, state, flags, full);
}

void TVisBaseMeter::WndProc(TMessage& m) {
    TVisGraphicControl::WndProc(m);
    if (m.Msg == CM_TEXTCHANGED) ChangedRepaint();
}

void TVisBaseMeter::ThemeChanged() {
    TVisGraphicControl::ThemeChanged();
    Invalidate();
}
