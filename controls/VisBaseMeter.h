// A windowless control that shows a value between two bounds as a percentage. It is opaque:
// every change notification paints at once. A new value repaints the bar part at once, off
// screen, when the shown percentage moved by Delta or reached 0 or 100.
#pragma once

#include "controls/VisCanvasDraw.h"

#include <algorithm>
#include "controls/VisControls.h"
#include "controls/VisMeterMath.h"

enum TVisMeterDirection : uint8_t {
    mdHorizontal,
    mdVertical,
    mdHorizontalReverse,
    mdVerticalReverse
};
enum TVisMeterTextOptions : uint8_t {
    toNoText,
    toCaption,
    toPercent
};
extern const TEnumNames VisMeterDirectionNames;
extern const TEnumNames VisMeterTextOptionsNames;

class TVisBaseMeter : public TVisGraphicControl {
    UPD_CLASS(TVisBaseMeter)
public:
    explicit TVisBaseMeter(TComponent* owner);
    ~TVisBaseMeter() override;

    TVis3DCaption* Font3D() const { return FFont3D; }
    void SetFont3D(TVis3DCaption* c) { FFont3D->Assign(c); }
    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment v);
    TVisMeterDirection Direction() const { return FDirection; }
    void SetDirection(TVisMeterDirection v);
    int32_t MaxValue() const { return FMaxValue; }
    void SetMaxValue(int32_t v);
    int32_t MinValue() const { return FMinValue; }
    void SetMinValue(int32_t v);
    int Position() const { return FPosition; }
    void SetPosition(int v);
    int Step() const { return FStep; }
    void SetStep(int v) { FStep = static_cast<Byte>(std::min(100, std::max(0, v))); }
    TVisMeterTextOptions OptionsText() const { return FOptionsText; }
    void SetOptionsText(TVisMeterTextOptions v);
    bool UseFontColor() const { return FUseFontColor; }
    void SetUseFontColor(bool v);
    int32_t UserValue() const { return FUserValue; }
    void SetUserValue(int32_t v);
    int Delta() const { return FDelta; }
    void SetDelta(int v);
    // The percentage the last bar painting showed.
    int DrawnPercent() const { return FDrawnPercent; }

    // Fits the control to whole segments; true when it changed the size.
    virtual bool AdjustSmallBarSize() { return false; }
    // Draws the bar: dest is the lit part, notDest the rest, aRect the whole bar area.
    virtual void PaintBar(TCanvas* /*canvas*/, const TRect& /*dest*/, const TRect& /*notDest*/,
                          const TRect& /*aRect*/) {}
    virtual int GetPercent() { return FPosition; }

    // Paints the bar part now, off screen, then onto the control: only when the percentage
    // moved by Delta or reached 0 or 100, unless force is set. Nothing without a parent window
    // or while loading.
    void PaintBarNow(bool force = false);
    // Renders the whole bar at the current percentage into bitmap (sized to the client area).
    void RenderBar(TBitmap* bitmap);

    void WndProc(TMessage& m) override;
    void ThemeChanged() override;

protected:
    void Paint() override;
    void Loaded() override;
    // Copies the finished off-screen bitmap onto the control's canvas.
    virtual void PresentBar(TBitmap* bitmap);
    // The text of the meter: lit part, the bar colour for the unlit part, the whole bar area and
    // the unlit part.
    void DrawMeterText(TCanvas* canvas, const TRect& lit, TColor color, bool colorFlag,
                       const TRect& full, const TRect& unlit);
    bool FResizing = false;

private:
    void RenderInto(TBitmap* bitmap, int percent);
    void Font3DChanged(TObject* sender) { SubObjectChanged(sender); }
    void RecomputePosition() {
        FPosition = static_cast<Byte>(VisMeter::PercentOf(FUserValue, FMinValue, FMaxValue));
    }

    TVis3DCaption* FFont3D;
    TAlignment FAlignment = taCenter;
    TVisMeterDirection FDirection = mdHorizontal;
    int32_t FMaxValue = 100;
    int32_t FMinValue = 0;
    Byte FPosition = 0;
    Byte FDrawnPercent = 0;
    Byte FStep = 10;
    TVisMeterTextOptions FOptionsText = toNoText;
    bool FUseFontColor = false;
    int32_t FUserValue = 0;
    Byte FDelta = 1;
};
