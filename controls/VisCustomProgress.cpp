/*
 * Draws a progress bar as a plain bar, as segments, through an event or with the system theme, and
 * fits the control's size to a whole number of segments. The setters store a value and ask for a
 * repaint when it matters to the current style; the segment settings live in an owned object whose
 * change event leads to SubObjectChanged. PaintBar settles the style for one paint from FStyle and
 * the theme state, then sends both segmented styles to PaintSegments. AdjustSmallBarSize and
 * PaintSegments both take the segment size from VisMeter::SegmentSize and must keep the same
 * spacing rule, or the segments would no longer fill the fitted control.
 */
#include "controls/VisCustomProgress.h"

#include "controls/VisApp.h"
#include "controls/VisTheme.h"

const TEnumNames VisProgressStyleNames = {"pgBar", "pgSmallBar", "pgSmallBarColor", "pgOwnerDraw",
                                          "pgXPBar"};

// ---- segment settings -------------------------------------------------------------------------

const TClassInfo& TVisSmallBar::StaticClassInfo() {
    using C = TVisSmallBar;
    static const TClassInfo ci{
        "TVisSmallBar",
        &TVisObject::StaticClassInfo(),
        nullptr,
        {props::Bool("AutoSize", &C::SetAutoSize), props::Color("BarColor", &C::SetBarColor),
         props::Int("BarCount", &C::SetBarCount), props::Int("HSpace", &C::SetHSpace),
         props::Int("VSpace", &C::SetVSpace)},
        {},
        {}};
    return ci;
}

// Clamps before the narrowing to Byte: 300 becomes 255 and -5 becomes 0, where a bare cast would
// turn 300 into 44. The index is not checked; the setters pass 0 for the count, 1 for the
// horizontal and 2 for the vertical space.
void TVisSmallBar::SetValue(int index, int v) {
    if (VisStore(FValues[index], static_cast<Byte>(std::min(255, std::max(0, v))))) Change();
}

void TVisSmallBar::Assign(TPersistent* source) {
    auto* s = dynamic_cast<TVisSmallBar*>(source);
    if (!s) {
        TVisObject::Assign(source);
        return;
    }
    // The fields are written directly instead of through their setters, so listeners get one
    // Change after the whole set is consistent rather than one for each value.
    FValues[0] = s->FValues[0];
    FValues[1] = s->FValues[1];
    FValues[2] = s->FValues[2];
    FBarColor = s->FBarColor;
    FAutoSize = s->FAutoSize;
    Change();
}

// ---- progress bar -----------------------------------------------------------------------------

namespace {
// A cursor may be given by name or by number: an identifier is looked up with CursorValueOf, and
// other kinds of value are read as an integer.
void SetDragCursorProp(TPersistent* o, const TPropValue& v) {
    TCursor c = v.K == TPropValue::pvIdent ? CursorValueOf(v.Str)
                                           : static_cast<TCursor>(props::AsInt(v, "DragCursor"));
    // The cast is to a reference, so an object that is not a TControl raises std::bad_cast instead
    // of yielding a null pointer.
    dynamic_cast<TControl&>(*o).SetDragCursor(c);
}
}  // namespace

const TClassInfo& TVisCustomProgress::StaticClassInfo() {
    using C = TVisCustomProgress;
    using M = TVisBaseMeter;
    // Entries with M bind setters of TVisBaseMeter and the later ones bind TControl members, so
    // the code behind a name published here may sit in a base class.
    static const TClassInfo ci{
        "TVisCustomProgress",
        &TVisBaseMeter::StaticClassInfo(),
        nullptr,
        {props::Enum("Alignment", &M::SetAlignment, AlignmentNames),
         props::Color("BarColor", &C::SetBarColor),
         props::Enum("Bar3D", &C::SetBar3D, VisBorderStyleNames), props::Int("Delta", &M::SetDelta),
         props::Enum("Direction", &M::SetDirection, VisMeterDirectionNames),
         props::Object("Font3D", &M::Font3D), props::Int("MaxValue", &M::SetMaxValue),
         props::Int("MinValue", &M::SetMinValue),
         props::Enum("OptionsText", &M::SetOptionsText, VisMeterTextOptionsNames),
         props::Object("SmallBar", &C::SmallBar),
         props::Enum("Style", &C::SetStyle, VisProgressStyleNames),
         props::Bool("UseFontColor", &M::SetUseFontColor),
         props::Event("OnGetColor", &C::SetOnGetColor), props::Event("OnPaint", &C::SetOnPaint),
         // The class library's own control properties the bar publishes.
         props::Set("Anchors", &TControl::SetAnchors, AnchorNames),
         props::Object("Constraints", &TControl::Constraints),
         props::Reference("PopupMenu", &TControl::SetPopupMenu),
         props::Custom("DragCursor", &SetDragCursorProp),
         props::Enum("DragMode", &TControl::SetDragMode, DragModeNames),
         props::Enum("DragKind", &TControl::SetDragKind, DragKindNames),
         props::EventField("OnDragDrop", &TControl::OnDragDrop),
         props::EventField("OnDragOver", &TControl::OnDragOver),
         props::EventField("OnEndDrag", &TControl::OnEndDrag),
         props::EventField("OnStartDrag", &TControl::OnStartDrag),
         props::EventField("OnEndDock", &TControl::OnEndDock),
         props::EventField("OnStartDock", &TControl::OnStartDock),
         props::EventField("OnContextPopup", &TControl::OnContextPopup),
         props::EventField("OnMouseActivate", &TControl::OnMouseActivate)},
        {},
        {}};
    return ci;
}

TVisCustomProgress::TVisCustomProgress(TComponent* owner)
    : TVisBaseMeter(owner), FSmallBar(CreateObj<TVisSmallBar>(this)) {
    FSmallBar->OnChange = TNotifyEvent(this, &TVisCustomProgress::SmallBarChanged);
    // FStyle starts as pgSmallBar through its initializer, not through SetStyle, so the step
    // calculation there has not run. A new bar therefore has Delta 1, although choosing a
    // segmented style later with ten segments gives 5.
    SetDelta(1);
}

TVisCustomProgress::~TVisCustomProgress() {
    // The event is cut first, so nothing that happens while the settings object is taken down can
    // call back into a bar already in destruction.
    FSmallBar->OnChange.Clear();
    FSmallBar->ClearOwner();
    FreeObj(FSmallBar);
}

void TVisCustomProgress::SetBarColor(TColor c) {
    // The colour is kept in every style but repaints only for pgBar, because the segments take
    // their colour from FSmallBar. SetBar3D follows the same rule, as the border is drawn for
    // pgBar alone.
    if (VisStore(FBarColor, c) && FStyle == pgBar) ChangedRepaint();
}

void TVisCustomProgress::SetBar3D(TVisBorderStyle v) {
    if (VisStore(FBar3D, v) && FStyle == pgBar) ChangedRepaint();
}

void TVisCustomProgress::SetStyle(TVisProgressStyle v) {
    if (!VisStore(FStyle, v)) return;
    // During loading the step is left alone: a Delta already read from the stream would otherwise
    // be overwritten when Style is read after it.
    if (!ComponentState().Contains(csLoading) && (v == pgSmallBar || v == pgSmallBarColor)) {
        // No segments give no step to halve: the smallest Delta.
        const int n = FSmallBar->BarCount();
        // Half the percentage that one segment covers, in integer steps: 10 segments give 100 / 10
        // = 10 and then 5; 3 segments give 33 and then 16.
        SetDelta(n == 0 ? 1 : (100 / n) / 2);
    }
    ChangedRepaint();
}

bool TVisCustomProgress::AdjustSmallBarSize() {
    if (FResizing || IsUpdating()) return false;
    bool changed = false;
    // Only a control with alNone may choose its own size; an aligned one gets its size from its
    // parent. The test uses FStyle, so a pgXPBar that PaintBar falls back to drawing as segments
    // is not resized.
    if ((FStyle == pgSmallBar || FStyle == pgSmallBarColor) && Align() == alNone &&
        FSmallBar->AutoSize()) {
        // The bevel's two sides are taken off before the segment size is worked out and added back
        // to the result, so only the inner area is shared out.
        const int e = BevelExtent2();
        const int n = FSmallBar->BarCount();
        if (Direction() == mdHorizontal || Direction() == mdHorizontalReverse) {
            const int g = VisMeter::SegmentSize(n, FSmallBar->HSpace(), Width() - e);
            // One space before each segment and one more after the last. With 10 segments of 16, a
            // space of 3 and no bevel this is (16 + 3) * 10 + 3 = 193, so a control 200 wide
            // shrinks to 193.
            const int w = (g + FSmallBar->HSpace()) * n + FSmallBar->HSpace() + e;
            if (w != Width()) {
                SetWidth(w);
                changed = true;
            }
        } else {
            const int g = VisMeter::SegmentSize(n, FSmallBar->VSpace(), Height() - e);
            const int h = (g + FSmallBar->VSpace()) * n + FSmallBar->VSpace() + e;
            if (h != Height()) {
                SetHeight(h);
                changed = true;
            }
        }
    }
    FResizing = changed;
    return changed;
}

// dest is the filled part, notDest the rest and aRect the area the segments are laid out in. The
// style is settled in a local variable, so FStyle keeps the user's choice when the theme state
// changes.
void TVisCustomProgress::PaintBar(TCanvas* canvas, const TRect& dest, const TRect& notDest,
                                  const TRect& aRect) {
    TVisProgressStyle s = FStyle;
    TVisApplication* app = VisApplication();
    // An effective theme mode wins over every stored style, pgOwnerDraw included, so OnPaint is
    // not called while the control is themed. Without one, pgXPBar needs active application themes
    // and otherwise falls back to segments.
    if (EffectiveThemeMode() != ttmNone)
        s = pgXPBar;
    else if (s == pgXPBar && !(app && app->ThemesActive()))
        s = pgSmallBar;

    switch (s) {
    case pgBar:
        canvas->Brush()->SetStyle(bsSolid);
        canvas->Brush()->SetColor(FBarColor);
        canvas->FillRect(dest);
        // At position 0 no border is drawn, so an empty bar leaves no stray edge. The border gets
        // a copy of the rectangle because dest is still needed for the text.
        if (Position() > 0) {
            TRect r = dest;
            VisDrawBorder(canvas, r, FBar3D, 0);
        }
        DrawMeterText(canvas, dest, FBarColor, true, aRect, notDest);
        break;
    case pgSmallBar:
    case pgSmallBarColor:
        PaintSegments(canvas, dest, notDest, aRect);
        DrawMeterText(canvas, dest, FSmallBar->BarColor(), true, aRect, notDest);
        break;
    case pgOwnerDraw:
        // Without a handler this style paints nothing here; the text is left to the handler as
        // well.
        if (OnPaint.Assigned()) OnPaint(this, canvas, dest, notDest, aRect);
        break;
    case pgXPBar: {
        const bool vertical = Direction() == mdVertical || Direction() == mdVerticalReverse;
        VisThemeServices()->DrawElement(ttmNative, canvas->Handle(),
                                        vertical ? tpChunkVert : tpChunk, dest, nullptr);
        break;
    }
    }
}

void TVisCustomProgress::PaintSegments(TCanvas* canvas, const TRect& lit, const TRect&,
                                       const TRect& r) {
    TVisSmallBar* sb = FSmallBar;
    const int hs = sb->HSpace(), vs = sb->VSpace(), n = sb->BarCount();
    const bool horizontal = Direction() == mdHorizontal || Direction() == mdHorizontalReverse;
    // The segment size comes from the full area r, not from the lit part, so segments keep their
    // size and place while the value moves. Only their number k depends on the percentage.
    const int g =
        VisMeter::SegmentSize(n, horizontal ? hs : vs, horizontal ? r.Width() : r.Height());
    const int k = VisMeter::LitSegments(GetPercent(), n);
    canvas->Brush()->SetStyle(bsSolid);
    canvas->Brush()->SetColor(sb->BarColor());
    // Too many segments for the extent: the lit part as one block inside the spaces.
    if (g <= 0) {
        // The block is inset by the spaces on all sides: a lit part of 100 by 20 with spaces of 3
        // fills 3..97 by 3..17.
        if (!lit.IsEmpty())
            canvas->FillRect(TRect(lit.Left + hs, lit.Top + vs, lit.Right - hs, lit.Bottom - vs));
        return;
    }
    // The distance from one segment to the next; a serves the horizontal directions and b the
    // vertical ones. With g = 16 and a space of 3, a is 19, and segment 2 runs from 3 + 2 * 19 =
    // 41 to 3 * 19 = 57, which is 16 wide.
    const int a = g + hs, b = g + vs;
    for (int i = 0; i < k; ++i) {
        // Tests FStyle and not the style PaintBar settled on, so the event fires only when the
        // user chose pgSmallBarColor.
        if (FStyle == pgSmallBarColor && OnGetColor.Assigned()) {
            TColor c = sb->BarColor();
            // c starts as the normal bar colour, so a handler that leaves it alone gets that
            // colour. Index 0 is the first segment to light up, which in the reverse directions
            // lies at the right or bottom end.
            OnGetColor(this, static_cast<Byte>(i), c);
            canvas->Brush()->SetColor(c);
        }
        TRect s;
        switch (Direction()) {
        case mdHorizontal:
            s = TRect(r.Left + hs + i * a, lit.Top + vs, r.Left + (i + 1) * a, r.Bottom - vs);
            break;
        case mdHorizontalReverse:
            // Counts places from the far end: with n = 10 and a = 19, segment 0 takes place 9,
            // from 3 + 9 * 19 = 174 to 190.
            s = TRect(r.Left + hs + (n - i - 1) * a, lit.Top + vs, r.Left + (n - i) * a,
                      r.Bottom - vs);
            break;
        case mdVertical:
            s = TRect(r.Left + hs, r.Top + vs + i * b, r.Right - hs, r.Top + (i + 1) * b);
            break;
        case mdVerticalReverse:
            s = TRect(r.Left + hs, r.Top + vs + (n - i - 1) * b, r.Right - hs, r.Top + (n - i) * b);
            break;
        }
        canvas->FillRect(s);
    }
}
