// The drawing procedures on DIB sections: borders, bevel rings, shadow frames, bitmaps,
// gradients and 3D text.
#include "ControlsTestEnv.h"

#include "controls/VisCanvasDraw.h"
#include "controls/VisObjects.h"
#include "controls/VisTheme.h"
#include "controls/VisApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Green is full green, which is clLime among the named colours; clGreen is the darker one.
const COLORREF White = RGB(255, 255, 255), Red = RGB(255, 0, 0), Blue = RGB(0, 0, 255),
               Green = RGB(0, 255, 0);

// A white w x h DIB section with its own DC.
struct Surface {
    // Made before the constructor's body runs, which already uses it, and freed with the Surface.
    TBitmap* B = CreateObj<TBitmap>();
    Surface(int w, int h) {
        B->SetSize(w, h);
        B->Canvas()->Brush()->SetColor(clWhite);
        B->Canvas()->FillRect(TRect(0, 0, w, h));
    }
    ~Surface() { FreeObj(B); }
    HDC Dc() { return B->Canvas()->Handle(); }
    // Takes a new copy of the pixels at each call, so a result kept from earlier does not show
    // later drawing.
    TPixels Px() { return ReadBitmap(B); }
};

}  // namespace

TEST(Drawing, BorderWidths) {
    EXPECT_EQ(VisBorderWidth(lsNone), 0);
    EXPECT_EQ(VisBorderWidth(lsSingle), 1);
    EXPECT_EQ(VisBorderWidth(lsSingleLowered), 1);
    EXPECT_EQ(VisBorderWidth(lsDoubleLowered), 2);
    EXPECT_EQ(VisBorderWidth(lsFrameInset), 2);
}

TEST(Drawing, BorderStylesMoveTheRectangleInward) {
    struct Case {
        TVisBorderStyle style;
        RECT after;
    };
    // Each entry gives what is left of a 20 x 20 rectangle. The inset need not be the same on all
    // sides: lsSingle moves left and top by one, lsRaisedspb takes one there and two at right and
    // bottom. The value 15 is put in by a cast and, like lsNone, leaves the rectangle alone.
    const Case cases[] = {{lsNone, {0, 0, 20, 20}},
                          {lsSingle, {1, 1, 20, 20}},
                          {lsLowered, {2, 2, 18, 18}},
                          {lsRaisedspb, {1, 1, 18, 18}},
                          {lsRaisedExt, {2, 2, 18, 18}},
                          {lsLoweredspb, {2, 2, 19, 19}},
                          {lsLoweredExt, {2, 2, 18, 18}},
                          {lsFrameInset, {2, 2, 18, 18}},
                          {lsFrameOffset, {2, 2, 18, 18}},
                          {lsWindowBorder, {2, 2, 18, 18}},
                          {lsSingleRaised, {1, 1, 19, 19}},
                          {lsDoubleLowered, {2, 2, 18, 18}},
                          {static_cast<TVisBorderStyle>(15), {0, 0, 20, 20}}};
    for (const Case& c : cases) {
        Surface s(20, 20);
        RECT r{0, 0, 20, 20};
        // r is changed in place, so each case starts with its own rectangle and surface.
        VisDrawBorder(s.Dc(), r, c.style, 0);
        EXPECT_TRUE(EqualRect(&r, &c.after)) << "style " << int(c.style) << ": " << r.left << ","
                                             << r.top << "," << r.right << "," << r.bottom;
    }
}

TEST(Drawing, SingleLoweredBorderPixels) {
    Surface s(10, 10);
    RECT r{0, 0, 10, 10};
    // A two-line style, so rows 0 and 1 both carry the shadow colour at the top. The samples lie
    // in the middle of the edges, away from the corners where two colours meet.
    VisDrawBorder(s.Dc(), r, lsDoubleLowered, 0);
    const TPixels px = s.Px();
    // Asked of the system at run time, because the border is drawn in the user's own button
    // colours.
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), light = GetSysColor(COLOR_BTNHIGHLIGHT);
    EXPECT_EQ(px.At(5, 0), shadow);
    EXPECT_EQ(px.At(5, 1), shadow);
    EXPECT_EQ(px.At(5, 9), light);
    EXPECT_EQ(px.At(9, 5), light);
    EXPECT_EQ(px.At(5, 5), White);
}

TEST(Drawing, BevelRingOfWidthOne) {
    Surface s(10, 10);
    RECT r{0, 0, 10, 10};
    // The first colour is the light one, the second the shadow. The ring is one pixel wide, so the
    // rectangle shrinks from 0..10 to 1..9.
    EXPECT_TRUE(VisDrawBevelRing(s.Dc(), r, bvLowered, 1, Red, Blue));
    const RECT want{1, 1, 9, 9};
    EXPECT_TRUE(EqualRect(&r, &want));
    const TPixels px = s.Px();
    // Lowered: top and left in the shadow colour, bottom and right in the light colour.
    EXPECT_EQ(px.At(5, 0), Blue);
    EXPECT_EQ(px.At(0, 5), Blue);
    EXPECT_EQ(px.At(5, 9), Red);
    EXPECT_EQ(px.At(9, 5), Red);
    EXPECT_EQ(px.At(5, 5), White);
}

TEST(Drawing, BevelRingOfWidthThree) {
    Surface s(20, 20);
    RECT r{0, 0, 20, 20};
    EXPECT_TRUE(VisDrawBevelRing(s.Dc(), r, bvRaised, 3, Red, Blue));
    // Three pixels off each side of 20: 0 + 3 = 3 and 20 - 3 = 17.
    const RECT want{3, 3, 17, 17};
    EXPECT_TRUE(EqualRect(&r, &want));
    const TPixels px = s.Px();
    // Raised: the light band top-left, the shadow band bottom-right, each three pixels.
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(px.At(10, d), Red) << d;
        EXPECT_EQ(px.At(d, 10), Red) << d;
        EXPECT_EQ(px.At(10, 19 - d), Blue) << d;
        EXPECT_EQ(px.At(19 - d, 10), Blue) << d;
    }
    // Column 16 and row 3 are the first pixels inside the ring, next to the bands, so a ring one
    // pixel too wide would show here.
    EXPECT_EQ(px.At(10, 3), White);
    EXPECT_EQ(px.At(16, 10), White);
}

TEST(Drawing, BevelRingStylesThatDrawNothing) {
    for (TVisBevelStyle st : {bvNone, bvShadow, bvSpace}) {
        Surface s(10, 10);
        RECT r{0, 0, 10, 10};
        EXPECT_FALSE(VisDrawBevelRing(s.Dc(), r, st, 2, Red, Blue));
        EXPECT_EQ(s.Px().At(0, 0), White);
    }
    Surface s(10, 10);
    RECT r{0, 0, 10, 10};
    // A width of 0 gives nothing to draw for a style that otherwise draws.
    EXPECT_FALSE(VisDrawBevelRing(s.Dc(), r, bvLowered, 0, Red, Blue));
    // false means that the rectangle was not moved, not that nothing was drawn: bvFlat does paint
    // the corner in the first colour, yet r keeps its left side at 0.
    EXPECT_FALSE(VisDrawBevelRing(s.Dc(), r, bvFlat, 1, Red, Blue));
    EXPECT_EQ(s.Px().At(0, 0), Red);
    EXPECT_EQ(r.left, 0);
}

TEST(Drawing, FrameBevelRingShrinksByWidthPlusOne) {
    Surface s(20, 20);
    RECT r{0, 0, 20, 20};
    // The width of 2 takes 3 pixels from each side, 20 to 3..17, since a frame needs one more than
    // the width given.
    EXPECT_TRUE(VisDrawBevelRing(s.Dc(), r, bvFrameLowered, 2, Red, Blue));
    const RECT want{3, 3, 17, 17};
    EXPECT_TRUE(EqualRect(&r, &want));
    const TPixels px = s.Px();
    EXPECT_EQ(px.At(10, 0), Blue);  // top-left colour last over the outer frame
    EXPECT_EQ(px.At(10, 19), Red);
}

TEST(Drawing, ShadowFrame) {
    Surface s(20, 20);
    RECT r{0, 0, 20, 20};
    // A frame two wide and a shadow three deep: left and top move in by 2, right and bottom by 2 +
    // 3, from 20 to 15. That puts the right-hand frame in columns 15 and 16 and the shadow in 17
    // to 19.
    VisDrawShadowFrame(s.Dc(), r, Red, false, 2, 3, Green, Blue);
    const RECT want{2, 2, 15, 15};
    EXPECT_TRUE(EqualRect(&r, &want));
    const TPixels px = s.Px();
    EXPECT_EQ(px.At(18, 10), Blue);  // shadow along the right
    EXPECT_EQ(px.At(10, 18), Blue);  // and the bottom
    // The shadow starts lower and further right than the frame, so the strip it leaves free at
    // these two corners takes the background colour.
    EXPECT_EQ(px.At(18, 1), Green);  // uncovered corners
    EXPECT_EQ(px.At(1, 18), Green);
    EXPECT_EQ(px.At(0, 5), Red);  // two frames
    EXPECT_EQ(px.At(1, 5), Red);
    EXPECT_EQ(px.At(2, 5), White);
}

TEST(Drawing, PrepareBitmap) {
    auto* b = CreateObj<TBitmap>();
    b->SetSize(3, 3);
    // A rectangle without width is ignored, and the bitmap keeps its size of 3 x 3.
    VisPrepareBitmap(b, TRect(0, 0, 0, 5), clRed);
    EXPECT_EQ(b->Width(), 3);
    VisPrepareBitmap(b, TRect(0, 0, 4, 2), clRed);
    EXPECT_EQ(b->Width(), 4);
    EXPECT_EQ(ReadBitmap(b).At(3, 1), Red);
    b->Canvas()->Brush()->SetColor(clBlue);
    b->Canvas()->FillRect(TRect(0, 0, 4, 2));
    // With clNone the bitmap is sized but not filled, so the blue painted just before is still
    // there.
    VisPrepareBitmap(b, TRect(0, 0, 4, 2), clNone);
    EXPECT_EQ(ReadBitmap(b).At(0, 0), Blue);
    FreeObj(b);
}

TEST(Drawing, GradientColours) {
    // Halfway, with fractions cut off: 255 / 2 gives 127, 100 / 2 gives 50 and 10 / 2 gives 5.
    EXPECT_EQ(VisGradientColorAt(RGB(0, 0, 0), RGB(255, 100, 10), 1, 2), RGB(127, 50, 5));
    // Zero steps must give the first colour back without dividing by the step count.
    EXPECT_EQ(VisGradientColorAt(RGB(10, 10, 10), RGB(0, 0, 0), 0, 0), RGB(10, 10, 10));
    std::vector<int32_t> list;
    // true starts the list anew, false adds to it.
    VisFillColorList(clRed, clBlue, 16, true, &list);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(static_cast<COLORREF>(list.front()), Red);
    EXPECT_EQ(static_cast<COLORREF>(list.back()), Blue);
    VisFillColorList(clBlue, clRed, 3, false, &list);
    // 16 and 3 make 18, not 19: the new run begins with the blue that the list already ends in,
    // and that colour is not repeated.
    EXPECT_EQ(list.size(), 18u);
    VisFillColorList(clGreen, clGreen, 1, true, &list);  // one colour: no division by zero
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], clGreen);
    VisFillColorList(clBtnFace, clBtnFace, 2, true, &list);
    // A system colour such as clBtnFace is an index, not an RGB value, so the list must hold what
    // it resolves to.
    EXPECT_EQ(static_cast<COLORREF>(list[0]), GetSysColor(COLOR_BTNFACE));
    HPALETTE pal = VisCreatePalette(&list);
    EXPECT_NE(pal, nullptr);
    DeleteObject(pal);
    std::vector<int32_t> empty;
    // No colours, no palette: the answer is null, and there is nothing to delete.
    EXPECT_EQ(VisCreatePalette(&empty), nullptr);
}

namespace {
// A 3 x 2 picture: red, green, blue on the top row, white, black, red below.
TBitmap* Picture() {
    auto* p = CreateObj<TBitmap>();
    p->SetSize(3, 2);
    // Indexed by row, then column. Red sits in two opposite corners, (0, 0) and (2, 1), so a test
    // can check both ends of the picture with one colour. The caller frees the bitmap.
    const TColor c[2][3] = {{clRed, clLime, clBlue}, {clWhite, clBlack, clRed}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) p->Canvas()->SetPixel(x, y, c[y][x]);
    return p;
}
}  // namespace

TEST(Drawing, BitmapTiles) {
    Surface s(8, 5);
    TBitmap* pic = Picture();
    // A destination pixel shows the picture at (x mod 3, y mod 2): (4, 2) is the picture's (1, 0),
    // green, and (6, 4) its (0, 0), red. The tile that starts at column 6 is cut off after one
    // pixel.
    VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 7, 5), pic, clNone, 0, vdbTile | vdbClip);
    const TPixels px = s.Px();
    EXPECT_EQ(px.At(0, 0), Red);
    EXPECT_EQ(px.At(3, 0), Red);
    EXPECT_EQ(px.At(4, 2), Green);
    EXPECT_EQ(px.At(6, 4), Red);
    EXPECT_EQ(px.At(7, 0), White);  // clipped to the destination
    FreeObj(pic);
}

TEST(Drawing, BitmapOnceCentredAndStretched) {
    TBitmap* pic = Picture();
    {
        Surface s(9, 6);
        VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 9, 6), pic, clNone, 0, 0);
        EXPECT_EQ(s.Px().At(0, 0), Red);
        EXPECT_EQ(s.Px().At(3, 0), White);
    }
    {
        Surface s(9, 6);
        // Half of the space left over goes on each side: (9 - 3) / 2 = 3 and (6 - 2) / 2 = 2, so
        // the red corner lands at (3, 2).
        VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 9, 6), pic, clNone, 0, vdbCenter);
        EXPECT_EQ(s.Px().At(3, 2), Red);
        EXPECT_EQ(s.Px().At(0, 0), White);
    }
    {
        Surface s(9, 6);
        TRect out;
        // Stretched three times both ways, each picture pixel covers a 3 x 3 block: (2, 2) is
        // still picture pixel (0, 0), (4, 4) is (1, 1), black, and (8, 5) is (2, 1). out reports
        // the area covered.
        VisDrawBitmapEx(s.B->Canvas(), TRect(0, 0, 9, 6), pic, out, clNone, vdbStretch);
        EXPECT_EQ(out, TRect(0, 0, 9, 6));
        EXPECT_EQ(s.Px().At(2, 2), Red);
        EXPECT_EQ(s.Px().At(8, 5), Red);
        EXPECT_EQ(s.Px().At(4, 4), RGB(0, 0, 0));
    }
    FreeObj(pic);
}

TEST(Drawing, TransparentBitmapKeepsTheDestinationUnderTheMaskColour) {
    Surface s(3, 2);
    // A background colour that the picture does not contain, so a pixel left alone cannot be taken
    // for a drawn one.
    s.B->Canvas()->Brush()->SetColor(clYellow);
    s.B->Canvas()->FillRect(TRect(0, 0, 3, 2));
    TBitmap* pic = Picture();
    // Red is the mask colour, so the picture's two red corners leave the yellow in place and the
    // other pixels are drawn.
    VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 3, 2), pic, clRed, 0, vdbTransparent);
    const TPixels px = s.Px();
    EXPECT_EQ(px.At(0, 0), RGB(255, 255, 0));
    EXPECT_EQ(px.At(2, 1), RGB(255, 255, 0));
    EXPECT_EQ(px.At(1, 0), Green);
    EXPECT_EQ(px.At(1, 1), RGB(0, 0, 0));
    FreeObj(pic);
}

TEST(Drawing, MaskOptionUsesTheBitmapsOwnMask) {
    // vdbMask takes the mask of the bitmap's transparent colour (here blue).
    Surface s(3, 2);
    s.B->Canvas()->Brush()->SetColor(clYellow);
    s.B->Canvas()->FillRect(TRect(0, 0, 3, 2));
    TBitmap* pic = Picture();
    pic->SetTransparentColor(clBlue);
    // The mask colour argument is clNone, so what is left out comes from the bitmap's own setting:
    // the blue pixel stays yellow, and red, masked in the test before, is now drawn.
    VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 3, 2), pic, clNone, 0, vdbMask);
    const TPixels px = s.Px();
    EXPECT_EQ(px.At(2, 0), RGB(255, 255, 0));
    EXPECT_EQ(px.At(0, 0), Red);
    EXPECT_EQ(px.At(0, 1), White);
    FreeObj(pic);
}

TEST(Drawing, PaletteOfAPaletteBitmapFollowsItsColourTable) {
    TBitmap b;
    b.SetPixelFormat(pf8bit);
    b.SetSize(2, 1);
    // The second pixel holds index 7, and its colour is whatever entry 7 of the table says.
    static_cast<uint8_t*>(b.ScanLine(0))[1] = 7;
    HPALETTE pal = b.Palette();
    ASSERT_NE(pal, nullptr);
    PALETTEENTRY e[256]{};
    e[7] = PALETTEENTRY{10, 20, 30, 0};
    // LOGPALETTE is declared with room for one entry. This struct has the same layout with all
    // 256, and 0x300 is the version number that Windows expects there.
    struct {
        WORD Version, Count;
        PALETTEENTRY E[256];
    } lp{0x300, 256, {}};
    std::memcpy(lp.E, e, sizeof e);
    b.SetPalette(CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp)));
    // The pixel's byte was not touched; its colour changed because the table did.
    EXPECT_EQ(b.Canvas()->Pixels(1, 0), RGB(10, 20, 30));
    PALETTEENTRY got{};
    ASSERT_EQ(GetPaletteEntries(b.Palette(), 7, 1, &got), 1u);
    EXPECT_EQ(RGB(got.peRed, got.peGreen, got.peBlue), RGB(10, 20, 30));
    TBitmap rgb;
    rgb.SetPixelFormat(pf24bit);
    rgb.SetSize(1, 1);
    // A 24-bit bitmap holds its colours in the pixels and has no table to make a palette from.
    EXPECT_EQ(rgb.Palette(), nullptr);
    // Drawn with the palette option, the colours are those of the table.
    Surface s(2, 1);
    VisDrawBitmap(s.B->Canvas(), TRect(0, 0, 2, 1), &b, clNone, 0, vdbPalette);
    EXPECT_EQ(s.Px().At(1, 0), RGB(10, 20, 30));
}

namespace {
// What a draw does to a device context, as an enhanced metafile records it: the record types in
// order.
struct TRecorded {
    std::vector<DWORD> Types;
    // Gives the index of the first record of that type. When there is none it gives the length of
    // the list, so an absent record compares as later than any present one.
    size_t IndexOf(DWORD type) const {
        for (size_t i = 0; i < Types.size(); ++i)
            if (Types[i] == type) return i;
        return Types.size();
    }
};

int CALLBACK RecordOne(HDC, HANDLETABLE*, const ENHMETARECORD* rec, int, LPARAM p) {
    // The address of the list travels through the enumeration as the LPARAM.
    auto* out = reinterpret_cast<TRecorded*>(p);
    out->Types.push_back(rec->iType);
    // Any value but 0 lets the enumeration go on to the next record.
    return 1;
}

TRecorded RecordDraw(TBitmap* b, unsigned options) {
    // Without a file name the metafile is kept in memory.
    HDC emf = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
    TRecorded r;
    // Comes back empty when no metafile could be made; the test asserts that the list is not empty
    // before it looks at the order.
    if (!emf) return r;
    {
        TCanvas c;
        c.SetHandle(emf);
        VisDrawBitmap(&c, TRect(0, 0, 2, 1), b, clNone, 0, options);
        // The canvas must let go of the device context before it is closed, since CloseEnhMetaFile
        // ends that context and the handle is no longer valid afterwards.
        c.SetHandle(nullptr);
    }
    HENHMETAFILE h = CloseEnhMetaFile(emf);
    // The records are listed, not played, so no device context is needed.
    EnumEnhMetaFile(nullptr, h, &RecordOne, &r, nullptr);
    DeleteEnhMetaFile(h);
    return r;
}
}  // namespace

TEST(Drawing, PaletteOptionSelectsThePicturesPaletteForTheBlit) {
    // On a true-colour surface the pixels are the same with or without the option: what the
    // option does shows in what it asks of the device, recorded by a metafile (this system's
    // metafiles record the palette made and its selection, not its realization).
    TBitmap b;
    b.SetPixelFormat(pf8bit);
    b.SetSize(2, 1);
    static_cast<uint8_t*>(b.ScanLine(0))[1] = 7;
    const TRecorded with = RecordDraw(&b, vdbPalette);
    ASSERT_FALSE(with.Types.empty());
    // The blit may be recorded as any of three types, so the earliest of them is taken.
    const size_t blit = std::min(
        {with.IndexOf(EMR_BITBLT), with.IndexOf(EMR_STRETCHBLT), with.IndexOf(EMR_STRETCHDIBITS)});
    // Needed for the order checks below: with no blit at all its index would be the list's length,
    // and a selection found anywhere would pass as coming before it.
    ASSERT_LT(blit, with.Types.size());
    const size_t select = with.IndexOf(EMR_SELECTPALETTE);
    EXPECT_LT(with.IndexOf(EMR_CREATEPALETTE), select);
    EXPECT_LT(select, blit);
    // ... and the old palette is selected again after it.
    EXPECT_NE(
        std::find(with.Types.begin() + long(blit), with.Types.end(), DWORD(EMR_SELECTPALETTE)),
        with.Types.end());
    const TRecorded without = RecordDraw(&b, 0);
    ASSERT_FALSE(without.Types.empty());
    // An index equal to the length means that the record is not there.
    EXPECT_EQ(without.IndexOf(EMR_SELECTPALETTE), without.Types.size());
    EXPECT_EQ(without.IndexOf(EMR_CREATEPALETTE), without.Types.size());
}

TEST(Drawing, EmptyPictureDrawsNothing) {
    Surface s(4, 4);
    auto* pic = CreateObj<TBitmap>();
    // Starts as a real rectangle, so that finding it empty afterwards proves the call has set it.
    TRect out(1, 1, 2, 2);
    VisDrawBitmapEx(s.B->Canvas(), TRect(0, 0, 4, 4), pic, out, clNone, vdbTile);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(s.Px().At(0, 0), White);
    FreeObj(pic);
}

namespace {
TPixels DrawText3D(TVis3DCaption* cap, TVisText3DState state) {
    // A new surface and the same font settings on each call, so two results can be compared pixel
    // by pixel.
    Surface s(60, 24);
    TCanvas* c = s.B->Canvas();
    c->Font()->SetName("Tahoma");
    c->Font()->SetHeight(-16);
    c->Font()->SetColor(clBlack);
    VisDrawText3D(c, "HH", cap, nullptr, state, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX,
                  TRect(4, 2, 60, 24));
    return s.Px();
}
// Exact matches only. Pixels that font smoothing blends are not counted, which is why the tests
// ask for a minimum and not for an exact number.
int CountColour(const TPixels& px, COLORREF c) {
    int n = 0;
    for (int y = 0; y < px.H; ++y)
        for (int x = 0; x < px.W; ++x) n += px.At(x, y) == c;
    return n;
}
}  // namespace

TEST(Drawing, Text3DLayers) {
    // A new caption has no 3D style yet: its picture must equal the one drawn without a caption,
    // pixel for pixel.
    auto* cap = CreateObj<TVis3DCaption>(nullptr);
    cap->SetLightColor(clRed);
    cap->SetShadowColor(clBlue);
    // Plain (and nil style): the font colour only.
    TPixels plain = DrawText3D(nullptr, {tsEnabled});
    EXPECT_GT(CountColour(plain, RGB(0, 0, 0)), 10);
    EXPECT_EQ(CountColour(plain, Red), 0);
    EXPECT_EQ(DrawText3D(cap, {tsEnabled}).P, plain.P);
    // Shadow: the shadow layer one pixel down-right, the face over it.
    cap->SetStyle(tdShadow);
    TPixels shadow = DrawText3D(cap, {tsEnabled});
    EXPECT_GT(CountColour(shadow, Blue), 5);
    // This style leaves the light colour out, so a red pixel would mean that the wrong layers were
    // drawn.
    EXPECT_EQ(CountColour(shadow, Red), 0);
    // Raised shadow uses all three colours.
    cap->SetStyle(tdRaisedShadow);
    TPixels raised = DrawText3D(cap, {tsEnabled});
    EXPECT_GT(CountColour(raised, Blue), 0);
    EXPECT_GT(CountColour(raised, Red), 0);
    EXPECT_GT(CountColour(raised, RGB(0, 0, 0)), 0);
    // Disabled: grey text.
    cap->SetStyle(tdNone);
    // An empty state set lacks tsEnabled, and that alone makes the text grey. The font's black
    // must then be gone altogether.
    TPixels disabled = DrawText3D(cap, {});
    EXPECT_EQ(CountColour(disabled, RGB(0, 0, 0)), 0);
    EXPECT_GT(CountColour(disabled, GetSysColor(COLOR_GRAYTEXT)), 10);
    // Extrusion draws shadow-coloured steps.
    cap->SetStyle(tdExtrude);
    // The depth sets how far the extrusion reaches; at 3 the shadow colour has to cover more than
    // ten pixels.
    cap->SetShadowDepth(3);
    EXPECT_GT(CountColour(DrawText3D(cap, {tsEnabled}), Blue), 10);
    FreeObj(cap);
}

TEST(Drawing, Text3DClipsToTheClipRectangle) {
    Surface s(60, 24);
    TCanvas* c = s.B->Canvas();
    c->Font()->SetName("Tahoma");
    c->Font()->SetHeight(-16);
    c->Font()->SetColor(clBlack);
    // The text starts at column 4, which leaves eight columns before the clip ends. Four letters
    // of this height are wider than that, so without clipping some black would land at column 12
    // or beyond.
    const TRect clip(0, 0, 12, 24);
    // The text's own rectangle reaches to column 60, so it is the clip rectangle, with tsClip set,
    // that holds the letters back.
    VisDrawText3D(c, "HHHH", nullptr, &clip, {tsEnabled, tsClip}, DT_LEFT | DT_SINGLELINE,
                  TRect(4, 2, 60, 24));
    const TPixels px = s.Px();
    int inside = 0, outside = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 60; ++x)
            if (px.At(x, y) == RGB(0, 0, 0)) (x < 12 ? inside : outside)++;
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
}

TEST(Theme, ServicesAnswerAndModesReduce) {
    TVisApplication* app = VisApplication();
    ASSERT_NE(app, nullptr);
    TVisThemeServices* ts = VisThemeServices();
    ASSERT_NE(ts, nullptr);
    EXPECT_NE(ts->WindowHandle(), nullptr);
    // Whether themes are active depends on the machine, so the expected modes are worked out from
    // this answer.
    const bool active = app->ThemesActive();
    EXPECT_EQ(VisEffectiveThemeMode(ttmNone), ttmNone);
    EXPECT_EQ(VisEffectiveThemeMode(ttmPlatform), active ? ttmPlatform : ttmNone);
    EXPECT_EQ(VisEffectiveThemeMode(ttmNative),
              active ? ttmPlatform : ttmNone);  // no native engine
    // The application object is shared with the other tests, so its setting is saved here and put
    // back at the end. The checks in between do not leave the test when they fail, so the restore
    // is still reached.
    const bool old = app->ThemesEnabled;
    app->ThemesEnabled = false;
    EXPECT_FALSE(app->ThemesActive());
    EXPECT_EQ(VisEffectiveThemeMode(ttmNative), ttmNone);
    // Unthemed, the content rectangle is the rectangle itself.
    EXPECT_EQ(ts->ContentRect(ttmPlatform, nullptr, tpBar, TRect(1, 2, 3, 4)), TRect(1, 2, 3, 4));
    app->ThemesEnabled = old;
}
