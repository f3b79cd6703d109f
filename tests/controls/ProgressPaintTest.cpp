// Real pixels of the bars: segments, colours, caption, bevels and the 3D bar, read from the
// off-screen bitmap each repaint presents.
#include "ControlsTestEnv.h"

#include "controls/VisApp.h"
#include "controls/VisGraph.h"
#include "controls/VisTheme.h"

#include <gtest/gtest.h>

#include <vsstyle.h>

#include <set>

namespace {

const COLORREF Yellow = RGB(255, 255, 0);

struct ProgressPaint : ::testing::Test {
    TForm* Host = MakeHostForm();
    TRecordingProgress* Bar = CreateComponent<TRecordingProgress>(Host);

    ProgressPaint() {
        ConfigureAsUpdateFormBar(Bar);
        Bar->SetParent(Host);
    }
    ~ProgressPaint() override { FreeObj(Host); }

    // Lit segments on the middle row of the bar area.
    int LitSegments() const { return CountRuns(Bar->Last, 12, 2, 400, Yellow); }
    COLORREF Background() const { return ColorToRGB(Bar->Color()); }
};

// The bounding box of the pixels of colour c inside r.
TRect BoxOf(const TPixels& px, const TRect& r, COLORREF c) {
    TRect box(INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN);
    for (int y = r.Top; y < r.Bottom; ++y)
        for (int x = r.Left; x < r.Right; ++x)
            if (px.At(x, y) == c) {
                box.Left = std::min<LONG>(box.Left, x);
                box.Top = std::min<LONG>(box.Top, y);
                box.Right = std::max<LONG>(box.Right, x + 1);
                box.Bottom = std::max<LONG>(box.Bottom, y + 1);
            }
    return box;
}

// A native theme engine that paints each part of the visual styles in its own colour and keeps
// the parts it was asked for; its content is the element less two pixels on each side.
class TPartPainter : public IVisNativeThemeEngine {
public:
    std::set<int> Parts;
    static COLORREF Colour(int part) { return RGB(40 * part, 0, 255 - 40 * part); }
    bool Usable() override { return true; }
    void DrawElement(HDC dc, TThemedProgress element, const TRect& r, const TRect*) override {
        const int part = ThemedProgressPart(element);
        Parts.insert(part);
        VisFillRect(dc, r, Colour(part));
    }
    TRect ContentRect(HDC, TThemedProgress, const TRect& r) override {
        return TRect(r.Left + 2, r.Top + 2, r.Right - 2, r.Bottom - 2);
    }
};

}  // namespace

TEST_F(ProgressPaint, ThemedBarAsksForTheBarAndChunkPartsOfItsDirection) {
    TPartPainter engine;
    VisThemeServices()->SetNativeEngine(&engine);
    Bar->SetThemeMode(ttmNative);
    Bar->SetStyle(pgXPBar);
    Bar->SetBounds(6, 8, 60, 60);
    for (bool vertical : {false, true}) {
        Bar->SetDirection(vertical ? mdVertical : mdHorizontal);
        engine.Parts.clear();
        Bar->SetUserValue(vertical ? 60 : 40);
        const int bar = vertical ? PP_BARVERT : PP_BAR, chunk = vertical ? PP_CHUNKVERT : PP_CHUNK;
        EXPECT_EQ(engine.Parts, (std::set<int>{bar, chunk})) << vertical;
        // The parts' paint reaches the presented bar: the track at the edge, the chunk inside.
        EXPECT_EQ(Bar->Last.At(0, 30), TPartPainter::Colour(bar)) << vertical;
        EXPECT_EQ(CountRuns(Bar->Last, 8, 0, 60, TPartPainter::Colour(chunk)), 1) << vertical;
    }
    VisThemeServices()->SetNativeEngine(nullptr);
}

TEST_F(ProgressPaint, LitSegmentCountFollowsThePercentage) {
    struct Case {
        int percent, lit;
    };
    const Case cases[] = {{1, 0}, {3, 2}, {5, 2}, {15, 7}, {37, 18}, {99, 49}, {100, 50}, {0, 0}};
    for (const Case& c : cases) {
        Bar->SetUserValue(c.percent);
        ASSERT_EQ(Bar->DrawnPercent(), c.percent);
        EXPECT_EQ(LitSegments(), c.lit) << c.percent << " %";
    }
}

TEST_F(ProgressPaint, SegmentGeometryOfTheUpdateFormBar) {
    Bar->SetUserValue(100);
    const TPixels& px = Bar->Last;
    ASSERT_EQ(px.W, 402);
    ASSERT_EQ(px.H, 25);
    // Segment i is the rectangle x = 3 + 7i .. 9 + 7i, y = 5 .. 20 (right and bottom exclusive).
    for (int i : {0, 1, 24, 49}) {
        const int x0 = 3 + 7 * i, x1 = 9 + 7 * i;
        EXPECT_EQ(px.At(x0, 12), Yellow) << i;
        EXPECT_EQ(px.At(x1 - 1, 12), Yellow) << i;
        EXPECT_EQ(px.At(x0 - 1, 12), Background()) << i;
        EXPECT_EQ(px.At(x1, 12), Background()) << i;
        EXPECT_EQ(px.At(x0, 5), Yellow) << i;
        EXPECT_EQ(px.At(x0, 19), Yellow) << i;
        EXPECT_EQ(px.At(x0, 4), Background()) << i;
        EXPECT_EQ(px.At(x0, 20), Background()) << i;
    }
    // The last segment ends at x = 352; the strip up to 400 stays in the background colour.
    for (int x = 352; x < 400; ++x) EXPECT_EQ(px.At(x, 12), Background()) << x;
}

TEST_F(ProgressPaint, EdgeBevelIsEtchedAroundTheBar) {
    Bar->SetUserValue(50);
    const TPixels& px = Bar->Last;
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), light = GetSysColor(COLOR_BTNHIGHLIGHT);
    // Etched: a sunken outer ring (shadow top-left) and a raised inner ring (light top-left).
    EXPECT_EQ(px.At(10, 0), shadow);
    EXPECT_EQ(px.At(0, 10), shadow);
    EXPECT_EQ(px.At(10, 1), light);
    EXPECT_EQ(px.At(1, 10), light);
    EXPECT_EQ(px.At(10, 24), light);
    EXPECT_EQ(px.At(401, 10), light);
    EXPECT_EQ(px.At(10, 23), shadow);
    EXPECT_EQ(px.At(400, 10), shadow);
}

TEST_F(ProgressPaint, CaptionIsCentredInTheFontColour) {
    Bar->SetCaption("12345");
    const TRect box = BoxOf(Bar->Last, TRect(2, 2, 400, 23), ColorToRGB(clWindowText));
    ASSERT_LT(box.Left, box.Right) << "no caption pixels";
    const int cx = (box.Left + box.Right) / 2, cy = (box.Top + box.Bottom) / 2;
    EXPECT_NEAR(cx, 201, 2);
    EXPECT_NEAR(cy, 12, 2);
    EXPECT_GT(box.Width(), 15);
}

TEST_F(ProgressPaint, CaptionInTwoColoursWithoutUseFontColor) {
    Bar->SetUseFontColor(false);
    Bar->SetCaption("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    Bar->SetUserValue(50);
    const TPixels& px = Bar->Last;
    // Over the lit part the text takes the background colour, over the rest the bar colour.
    const TRect rightHalf(210, 2, 400, 23);
    const TRect box = BoxOf(px, rightHalf, Yellow);
    EXPECT_LT(box.Left, box.Right) << "text in the bar colour over the unlit part";
    EXPECT_EQ(BoxOf(px, rightHalf, ColorToRGB(clWindowText)).Left, INT32_MAX);
}

TEST_F(ProgressPaint, PercentTextIsThePercentage) {
    // The same bar with a caption of "42%" draws the same pixels as toPercent at 42 %.
    Bar->SetOptionsText(toPercent);
    Bar->SetUserValue(42);
    const TPixels percent = Bar->Last;
    Bar->SetOptionsText(toCaption);
    Bar->SetCaption("42%");
    EXPECT_EQ(percent.P, Bar->Last.P);
    Bar->SetCaption("43%");
    EXPECT_NE(percent.P, Bar->Last.P);
}

TEST_F(ProgressPaint, UserValueRepaintsAtOnceOnlyWhenThePercentMovesByDelta) {
    Bar->SetDelta(5);
    Bar->SetUserValue(40);
    ASSERT_EQ(Bar->DrawnPercent(), 40);
    const int before = Bar->Presents;
    Bar->SetUserValue(43);
    EXPECT_EQ(Bar->Presents, before);
    EXPECT_EQ(Bar->DrawnPercent(), 40);
    Bar->SetUserValue(45);
    EXPECT_EQ(Bar->Presents, before + 1);
    EXPECT_EQ(Bar->DrawnPercent(), 45);
    Bar->SetUserValue(100);
    EXPECT_EQ(Bar->Presents, before + 2);
    Bar->SetUserValue(99);
    EXPECT_EQ(Bar->Presents, before + 2);
    Bar->SetUserValue(0);  // a move to 0 always paints
    EXPECT_EQ(Bar->Presents, before + 3);
    Bar->SetUserValue(0);
    EXPECT_EQ(Bar->Presents, before + 3);
}

TEST_F(ProgressPaint, ChangesInsideAnUpdateBracketRepaintOnce) {
    const int before = Bar->Presents;
    Bar->BeginUpdate();
    Bar->SmallBar()->SetBarColor(clRed);
    Bar->SmallBar()->SetVSpace(2);
    Bar->Bevel()->SetEdgeStyle(etSunken);
    Bar->Font3D()->SetStyle(tdShadow);
    EXPECT_EQ(Bar->Presents, before);
    Bar->EndUpdate(true);
    EXPECT_EQ(Bar->Presents, before + 1);
    // Outside a bracket each change repaints at once.
    Bar->SmallBar()->SetBarColor(clYellow);
    EXPECT_EQ(Bar->Presents, before + 2);
    // An unchanged value repaints nothing.
    Bar->SmallBar()->SetBarColor(clYellow);
    EXPECT_EQ(Bar->Presents, before + 2);
}

TEST_F(ProgressPaint, CaptionChangeRepaintsTheWholeBar) {
    Bar->SetUserValue(30);
    const int before = Bar->Presents;
    Bar->SetCaption("Please wait ...");
    EXPECT_EQ(Bar->Presents, before + 1);
}

TEST_F(ProgressPaint, PlainBarWith3DBorder) {
    Bar->SetStyle(pgBar);
    Bar->SetBarColor(clBlue);
    Bar->SetUserValue(50);
    const TPixels& px = Bar->Last;
    // R = (2, 2, 400, 23); the lit part is 2 .. 2 + Trunc(50 * 0.01 * 398) = 201.
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), light = GetSysColor(COLOR_BTNHIGHLIGHT);
    EXPECT_EQ(px.At(2, 10), shadow);  // lsDoubleLowered: two sunken outer rings
    EXPECT_EQ(px.At(3, 10), shadow);
    EXPECT_EQ(px.At(200, 10), light);
    EXPECT_EQ(px.At(199, 10), light);
    EXPECT_EQ(px.At(100, 5), RGB(0, 0, 255));
    EXPECT_EQ(px.At(201, 10), Background());
    EXPECT_EQ(px.At(300, 10), Background());
}

TEST_F(ProgressPaint, DirectionsFillFromTheirEdge) {
    Bar->SetStyle(pgBar);
    Bar->SetBar3D(lsNone);
    Bar->SetBarColor(clBlue);
    Bar->SetBounds(0, 0, 42, 94);  // R = (2, 2, 40, 92): 38 wide, 90 high
    Bar->SetOptionsText(toNoText);
    const COLORREF blue = RGB(0, 0, 255);
    Bar->SetDirection(mdVertical);
    Bar->SetUserValue(25);  // Trunc(22.5): 22 rows from the top
    EXPECT_EQ(Bar->Last.At(20, 2), blue);
    EXPECT_EQ(Bar->Last.At(20, 23), blue);
    EXPECT_EQ(Bar->Last.At(20, 24), Background());
    Bar->SetDirection(mdVerticalReverse);  // 22 rows from the bottom
    EXPECT_EQ(Bar->Last.At(20, 91), blue);
    EXPECT_EQ(Bar->Last.At(20, 70), blue);
    EXPECT_EQ(Bar->Last.At(20, 69), Background());
    Bar->SetDirection(mdHorizontalReverse);  // Trunc(9.5): 9 columns from the right
    EXPECT_EQ(Bar->Last.At(39, 50), blue);
    EXPECT_EQ(Bar->Last.At(31, 50), blue);
    EXPECT_EQ(Bar->Last.At(30, 50), Background());
    Bar->SetDirection(mdHorizontal);
    EXPECT_EQ(Bar->Last.At(2, 50), blue);
    EXPECT_EQ(Bar->Last.At(10, 50), blue);
    EXPECT_EQ(Bar->Last.At(11, 50), Background());
}

TEST_F(ProgressPaint, SegmentColoursFromTheEventInTheColourStyle) {
    Bar->SetStyle(pgSmallBarColor);
    Bar->OnGetColor = TVisProgressColorEvent([](TObject*, Byte nr, TColor& c) {
        if (nr % 2) c = clRed;
    });
    Bar->SetUserValue(10);
    Bar->ChangedRepaint();
    EXPECT_EQ(Bar->Last.At(3, 12), Yellow);
    EXPECT_EQ(Bar->Last.At(10, 12), RGB(255, 0, 0));
    EXPECT_EQ(Bar->Last.At(17, 12), Yellow);
}

TEST_F(ProgressPaint, NoSegmentsAndTooManySegmentsDrawABlock) {
    Bar->SmallBar()->SetBarCount(0);
    Bar->SetUserValue(100);
    EXPECT_EQ(CountRuns(Bar->Last, 12, 2, 400, Yellow), 0);
    Bar->SmallBar()->SetBarCount(255);
    Bar->SmallBar()->SetHSpace(3);
    const TPixels& px = Bar->Last;
    // Segment size 0: the lit part as one block inset by the spaces.
    EXPECT_EQ(CountRuns(px, 12, 2, 400, Yellow), 1);
    EXPECT_EQ(px.At(5, 12), Yellow);
    EXPECT_EQ(px.At(396, 12), Yellow);
    EXPECT_EQ(px.At(397, 12), Background());
}

TEST_F(ProgressPaint, XPStyleWithoutThemesDrawsSegments) {
    TVisApplication* app = VisApplication();
    ASSERT_NE(app, nullptr);
    const bool old = app->ThemesEnabled;
    app->ThemesEnabled = false;
    Bar->SetStyle(pgXPBar);
    Bar->SetUserValue(37);
    EXPECT_EQ(LitSegments(), 18);
    app->ThemesEnabled = old;
}

TEST_F(ProgressPaint, PaintMessagePaintsTheWholeBarIntoTheParent) {
    Bar->SetUserValue(37);
    // The parent paints its windowless children into any DC (here a DIB section).
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 420, -80, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    Host->PaintTo(mem, 0, 0);
    const TPixels px = ReadPixels(mem, 420, 80);
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(CountRuns(px, 8 + 12, 8, 406, Yellow), 18);
    EXPECT_EQ(px.At(6 + 3, 8 + 12), Yellow);
}

TEST(ProgressNoParent, PaintsNothingAndKeepsTheDrawnPercent) {
    auto* bar = CreateComponent<TRecordingProgress>(nullptr);
    bar->SetUserValue(60);
    EXPECT_EQ(bar->UserValue(), 60);
    EXPECT_EQ(bar->Presents, 0);
    EXPECT_EQ(bar->DrawnPercent(), 0);
    FreeObj(bar);
}

namespace {
// A bar whose screen output fails once.
class TFailingProgress : public TRecordingProgress {
public:
    using TRecordingProgress::TRecordingProgress;
    bool Fail = true;

protected:
    void PresentBar(TBitmap* bitmap) override {
        if (Fail) throw EOutOfResources("no device context");
        TRecordingProgress::PresentBar(bitmap);
    }
};
}  // namespace

TEST(ProgressFailure, FailedPaintIsReportedAndNotRecordedAsDrawn) {
    TForm* host = MakeHostForm();
    auto* bar = CreateComponent<TFailingProgress>(host);
    bar->SetParent(host);
    EXPECT_THROW(bar->SetUserValue(40), EOutOfResources);
    EXPECT_EQ(bar->UserValue(), 40);
    EXPECT_EQ(bar->DrawnPercent(), 0);
    bar->Fail = false;
    bar->SetUserValue(41);  // the next change paints (the painting flag was cleared)
    EXPECT_EQ(bar->DrawnPercent(), 41);
    EXPECT_EQ(bar->Presents, 1);
    FreeObj(host);
}
