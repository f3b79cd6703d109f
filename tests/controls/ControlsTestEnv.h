// Shared helpers of the control tests and the controls benchmark: a parent form with a
// window, pixel reading, and a progress bar that keeps a copy of every bar it presents.
#pragma once

#include "base/Forms.h"
#include "controls/VisProgress.h"

#include <memory>
#include <vector>

// A form built in code with its window made, to parent the controls under test.
TForm* MakeHostForm();

// A 32-bit top-down DIB copy of a bitmap's pixels, as RGB colours (0x00BBGGRR).
struct TPixels {
    int W = 0, H = 0;
    std::vector<uint32_t> P;
    COLORREF At(int x, int y) const;
};
TPixels ReadPixels(HDC dc, int w, int h);
TPixels ReadBitmap(TBitmap* b);

// A progress bar that records what it presents on screen.
class TRecordingProgress : public TVisProgress {
public:
    explicit TRecordingProgress(TComponent* owner) : TVisProgress(owner) {}
    int Presents = 0;
    TPixels Last;

protected:
    void PresentBar(TBitmap* bitmap) override {
        ++Presents;
        Last = ReadBitmap(bitmap);
        TVisProgress::PresentBar(bitmap);
    }
};

// Configures a bar as the update form streams it (402 x 25, yellow segments...).
void ConfigureAsUpdateFormBar(TVisCustomProgress* bar);
// Number of distinct horizontal runs of colour c on row y between x0 and x1.
int CountRuns(const TPixels& px, int y, int x0, int x1, COLORREF c);
