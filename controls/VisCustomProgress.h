// The progress bar: a plain bar, separate segments, owner drawing or the themed bar, with an
// optional text.
#pragma once

#include "controls/VisBaseMeter.h"

// A new value needs a name at the same position in VisProgressStyleNames and a case in PaintBar,
// whose switch has no default and would draw nothing for it.
enum TVisProgressStyle : uint8_t {
    pgBar,
    pgSmallBar,
    pgSmallBarColor,
    pgOwnerDraw,
    pgXPBar
};
extern const TEnumNames VisProgressStyleNames;

using TVisProgressPaintEvent = TEvent<TObject*, TCanvas*, TRect, TRect, TRect>;
using TVisProgressColorEvent = TEvent<TObject*, Byte, TColor&>;

// Segment settings of the segmented styles.
class TVisSmallBar : public TVisObject {
    UPD_CLASS(TVisSmallBar)
public:
    explicit TVisSmallBar(TPersistent* owner) : TVisObject(owner) {}
    void Assign(TPersistent* source) override;

    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool v) {
        if (VisStore(FAutoSize, v)) Change();
    }
    TColor BarColor() const { return FBarColor; }
    void SetBarColor(TColor c) {
        if (VisStore(FBarColor, c)) Change();
    }
    int BarCount() const { return FValues[0]; }
    void SetBarCount(int v) { SetValue(0, v); }
    int HSpace() const { return FValues[1]; }
    void SetHSpace(int v) { SetValue(1, v); }
    int VSpace() const { return FValues[2]; }
    void SetVSpace(int v) { SetValue(2, v); }

private:
    void SetValue(int index, int v);
    bool FAutoSize = true;
    TColor FBarColor = clNavy;
    // Segment count, horizontal space and vertical space, in the order SetValue's index uses. As
    // bytes they hold 0 to 255; a count of 0 is possible, so code that divides by it must test
    // first.
    Byte FValues[3] = {10, 3, 3};
};

class TVisCustomProgress : public TVisBaseMeter {
    UPD_CLASS(TVisCustomProgress)
public:
    explicit TVisCustomProgress(TComponent* owner);
    ~TVisCustomProgress() override;

    TColor BarColor() const { return FBarColor; }
    void SetBarColor(TColor c);
    TVisBorderStyle Bar3D() const { return FBar3D; }
    void SetBar3D(TVisBorderStyle v);
    TVisSmallBar* SmallBar() const { return FSmallBar; }
    // Copies values into the existing object, so the change handler hooked up in the constructor
    // stays in place.
    void SetSmallBar(TVisSmallBar* s) { FSmallBar->Assign(s); }
    TVisProgressStyle Style() const { return FStyle; }
    void SetStyle(TVisProgressStyle v);
    TVisProgressPaintEvent OnPaint;
    // The colour is passed by reference and the handler overwrites it to change a segment. It is
    // called once for each lit segment in every paint.
    TVisProgressColorEvent OnGetColor;
    void SetOnPaint(const TVisProgressPaintEvent& e) { OnPaint = e; }
    void SetOnGetColor(const TVisProgressColorEvent& e) { OnGetColor = e; }

    // Returns true only if it changed the control's width or height.
    bool AdjustSmallBarSize() override;
    void PaintBar(TCanvas* canvas, const TRect& dest, const TRect& notDest,
                  const TRect& aRect) override;

private:
    void PaintSegments(TCanvas* canvas, const TRect& lit, const TRect& unlit, const TRect& r);
    void SmallBarChanged(TObject* sender) { SubObjectChanged(sender); }
    // Used by pgBar only; the segmented styles use the separate BarColor of FSmallBar.
    TColor FBarColor = clNavy;
    TVisBorderStyle FBar3D = lsNone;
    TVisSmallBar* FSmallBar;
    TVisProgressStyle FStyle = pgSmallBar;
};
