// No test framework here: the controls benchmark builds its bar with these helpers too.
#include "ControlsTestEnv.h"

TForm* MakeHostForm() {
    auto* f = CreateObj<TForm>(nullptr, CreateNew);
    f->SetBorderStyle(bsNone);
    f->SetBounds(0, 0, 420, 80);
    // Asking for the handle makes the window; the form stays hidden. The caller frees it.
    f->Handle();
    return f;
}

COLORREF TPixels::At(int x, int y) const {
    // The pixel holds red in bits 16 to 23 and blue in the lowest byte, a COLORREF the reverse:
    // 0x00FF0000 comes out as RGB(255, 0, 0), which is 0x000000FF.
    const uint32_t v = P.at(static_cast<size_t>(y) * W + x);
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

TPixels ReadPixels(HDC dc, int w, int h) {
    TPixels px;
    px.W = w;
    px.H = h;
    px.P.resize(static_cast<size_t>(w) * h);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // A negative height puts the top row first, as At's y * W + x expects. Rows of 32-bit pixels
    // have no padding.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    // GDI may batch its calls, so the blit must be finished before the bits are read directly.
    GdiFlush();
    memcpy(px.P.data(), bits, px.P.size() * 4);
    // A bitmap cannot be deleted while selected into a device context.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(dib);
    return px;
}

TPixels ReadBitmap(TBitmap* b) { return ReadPixels(b->MemoryDC(), b->Width(), b->Height()); }

void ConfigureAsUpdateFormBar(TVisCustomProgress* bar) {
    bar->SetBounds(6, 8, 402, 25);
    bar->SetBar3D(lsDoubleLowered);
    bar->Bevel()->SetStyleOuter(bvLowered);
    bar->Bevel()->SetMode(bmEdge);
    bar->Bevel()->SetStandardStyle(lsDoubleRaised);
    bar->Font()->SetName("Tahoma");
    bar->Font()->SetHeight(-11);
    bar->Font()->SetStyle(TFontStyles{fsBold});
    bar->Font()->SetColor(clWindowText);
    bar->SetParentFont(false);
    bar->SetOptionsText(toCaption);
    bar->SmallBar()->SetBarColor(clYellow);
    bar->SmallBar()->SetBarCount(50);
    bar->SmallBar()->SetHSpace(1);
    bar->SetUseFontColor(true);
    bar->SetStep(1);
}

int CountRuns(const TPixels& px, int y, int x0, int x1, COLORREF c) {
    int runs = 0;
    bool in = false;
    for (int x = x0; x < x1; ++x) {
        const bool hit = px.At(x, y) == c;
        // Counts where a run starts: with hits at 3, 4 and 6 the result is 2. x1 itself is not
        // looked at.
        if (hit && !in) ++runs;
        in = hit;
    }
    return runs;
}
