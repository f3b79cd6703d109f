// Canvas, bitmaps and BMP files, pictures, and painting of windowless controls into their parent.
#include "TestBase.h"

#include "base/ExtCtrls.h"
#include "base/StdCtrls.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks drawing by reading pixels back. Most tests draw into a bitmap, or let a form paint itself
// into one through PaintTo, and then compare single pixels or count those that differ from the
// background. Expected positions lie on both sides of an edge, so that an area one pixel too large
// or too small shows up. Tests of a shown form count paint calls or log mouse messages instead.
// Bitmaps and pictures are freed by hand, while forms belong to Application and controls to their
// form.
class GraphicsTest : public BaseTest {};

TEST_F(GraphicsTest, ColorToRGBResolvesSystemColours) {
    // System colours are compared with what Windows reports now, since they depend on the user's
    // settings.
    EXPECT_EQ(ColorToRGB(clBtnFace), static_cast<TColor>(GetSysColor(COLOR_BTNFACE)));
    EXPECT_EQ(ColorToRGB(clWindowText), static_cast<TColor>(GetSysColor(COLOR_WINDOWTEXT)));
    // A TColor keeps red in its lowest byte and blue in its third. Yellow is red and green, so the
    // value is 0x00FFFF and not 0xFFFF00.
    EXPECT_EQ(ColorToRGB(clYellow), 0x00FFFF);
    TColor c = 0;
    // Colour names are matched without regard to case; an unknown name returns false.
    EXPECT_TRUE(IdentToColor("CLYELLOW", c));
    EXPECT_EQ(c, clYellow);
    EXPECT_FALSE(IdentToColor("clPlaid", c));
}

TEST_F(GraphicsTest, BitmapCanvasDrawsExactPixels) {
    TBitmap* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf24bit);
    b->SetSize(20, 10);
    TCanvas* c = b->Canvas();
    c->Brush()->SetColor(clWhite);
    c->FillRect(Rect(0, 0, 20, 10));
    c->Brush()->SetColor(clRed);
    // The right and bottom edges are left out: this fills 2 to 5 in both directions, so (6, 6)
    // stays white.
    c->FillRect(Rect(2, 2, 6, 6));
    c->Pen()->SetColor(clBlue);
    c->MoveTo(0, 9);
    // LineTo leaves out its end point, so the line needs 20 to cover the columns 0 to 19.
    c->LineTo(20, 9);
    EXPECT_EQ(c->Pixels(3, 3), clRed);
    EXPECT_EQ(c->Pixels(6, 6), clWhite);
    EXPECT_EQ(c->Pixels(10, 9), clBlue);
    // ScanLine shows the same pixels (BGR, top-down rows).
    auto* row = static_cast<uint8_t*>(b->ScanLine(3));
    // Each pixel takes three bytes, blue first. Pixel 3 begins at byte 9, so its blue is byte 9
    // and its red is byte 11.
    EXPECT_EQ(row[3 * 3 + 2], 0xFF);
    EXPECT_EQ(row[3 * 3 + 0], 0x00);
    // The rows run from 0 to 9, so 10 is the first one refused.
    EXPECT_THROW(b->ScanLine(10), EInvalidGraphic);
    // A font change while the font is selected leaves drawing working.
    c->Font()->SetName("Tahoma");
    c->Font()->SetHeight(-11);
    // Widths are compared with each other because exact values depend on the fonts installed.
    EXPECT_GT(c->TextWidth("Wide text"), c->TextWidth("i"));
    c->Font()->SetStyle({fsBold});
    EXPECT_GT(c->TextHeight("X"), 0);
    FreeObj(b);
}

TEST_F(GraphicsTest, BmpRoundTripKeepsPixelsAndFormat) {
    for (TPixelFormat pf : {pf24bit, pf32bit, pf16bit, pf8bit, pf4bit, pf1bit}) {
        TBitmap* a = CreateObj<TBitmap>();
        a->SetPixelFormat(pf);
        // At 24 bits a row has 13 * 3 = 39 bytes and is padded to 40; at 1 bit it has 2 bytes and
        // is padded to 4.
        a->SetSize(13, 7);  // odd width: row padding
        // Black and white are used because even the 1-bit format can hold both exactly.
        a->Canvas()->Brush()->SetColor(clWhite);
        a->Canvas()->FillRect(Rect(0, 0, 13, 7));
        a->Canvas()->Brush()->SetColor(clBlack);
        a->Canvas()->FillRect(Rect(0, 0, 5, 3));
        TMemoryStream* s = CreateObj<TMemoryStream>();
        a->SaveToStream(s);
        // Saving leaves the position at the end, so loading needs the stream rewound.
        s->SetPosition(0);
        TBitmap* b = CreateObj<TBitmap>();
        b->LoadFromStream(s);
        EXPECT_EQ(b->Width(), 13);
        EXPECT_EQ(b->Height(), 7);
        EXPECT_EQ(b->PixelFormat(), pf);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x)
                EXPECT_EQ(b->Canvas()->Pixels(x, y), a->Canvas()->Pixels(x, y))
                    << pf << " " << x << "," << y;
        FreeObj(a);
        FreeObj(b);
        FreeObj(s);
    }
}

// A valid 2x2 24-bit BMP, then damaged copies of it.
std::string SmallBmp() {
    std::string d;
    // Copies the value in the machine's byte order. Windows runs little-endian, which is the order
    // BMP files use.
    auto u16 = [&](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    u16(0x4D42);
    // File size: 14 bytes of file header, 40 of info header and 16 of pixels, 70 in all.
    u32(14 + 40 + 16);
    u16(0);
    u16(0);
    // The pixels start right after both headers, at 14 + 40 = 54.
    u32(54);
    u32(40);
    u32(2);
    u32(2);
    u16(1);
    u16(24);
    u32(0);
    u32(16);
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    // Two pixels take 6 bytes, and each row is padded to a multiple of 4, so to 8. The length is
    // passed because the literal contains zero bytes, at which a plain C string would end.
    d += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);
    d += std::string("\xFF\x00\x00\xFF\xFF\xFF\x00\x00", 8);
    return d;
}

TEST_F(GraphicsTest, DamagedBmpIsRefusedClearly) {
    {
        // The undamaged file is loaded first, so a refusal further down can be put down to the
        // damage.
        TStringStream s(SmallBmp());
        TBitmap* b = CreateObj<TBitmap>();
        b->LoadFromStream(&s);
        EXPECT_EQ(b->Canvas()->Pixels(0, 1), clRed);  // bottom-up file: first row is the bottom
        EXPECT_EQ(b->Canvas()->Pixels(0, 0), clBlue);
        FreeObj(b);
    }
    // Takes the string by value, so the good copy is never changed. Exactly four bytes are
    // replaced, which keeps the length and all later offsets.
    auto patch32 = [](std::string d, size_t at, uint32_t v) {
        return d.replace(at, 4, std::string(reinterpret_cast<const char*>(&v), 4));
    };
    auto patch16 = [](std::string d, size_t at, uint16_t v) {
        return d.replace(at, 2, std::string(reinterpret_cast<const char*>(&v), 2));
    };
    const std::string good = SmallBmp();
    // Offsets count from the start of the file: 10 holds the data offset, 14 the header size, 18
    // the width, 22 the height, 28 the bits per pixel and 46 the number of colours. 60000 * 60000
    // is 3,600,000,000 pixels, more than a signed 32-bit integer holds, so that check needs a
    // wider type. The copy cut at 60 bytes keeps only 6 of its 16 pixel bytes.
    const std::string bad[] = {
        good.substr(0, 10),                            // truncated file header
        "XX" + good.substr(2),                         // not a bitmap
        good.substr(0, 60),                            // pixel data cut short
        patch32(good, 18, 0),                          // width 0
        patch32(good, 18, 100000),                     // width beyond the cap
        patch32(patch32(good, 18, 60000), 22, 60000),  // pixels beyond the cap
        patch32(good, 10, 0xFFFFFF00u),                // data offset past the end
        patch16(good, 28, 7),                          // 7 bits per pixel
        patch32(good, 14, 1000),                       // unknown header size
        patch32(patch16(good, 28, 8), 46, 100000),     // colour table larger than 256
    };
    for (const std::string& d : bad) {
        TStringStream s(d);
        TBitmap* b = CreateObj<TBitmap>();
        // The bitmap must remain a valid object after the failed load, since it is freed next.
        EXPECT_THROW(b->LoadFromStream(&s), EInvalidGraphic) << d.size();
        FreeObj(b);
    }
}

TEST_F(GraphicsTest, PictureFormatsAreFoundByExtension) {
    // The extension is accepted in capitals and, in the next check, with its leading dot.
    EXPECT_NE(TPicture::FindFileFormat("BMP"), nullptr);
    EXPECT_NE(TPicture::FindFileFormat(".ico"), nullptr);
    TPicture* p = CreateObj<TPicture>();
    try {
        // The expected message speaks of the extension, so the name is judged before any complaint
        // about the file itself.
        p->LoadFromFile("C:\\picture.xyz");
        FAIL();
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "Unknown picture file extension (.xyz)");
    }
    // The process id keeps test programs that run at the same time from using one file.
    AnsiString name = GetTempDir() + "upd_pic_" + IntToStr(GetCurrentProcessId()) + ".bmp";
    {
        // The stream lives only in this block, so the file is written and closed before the
        // picture opens it.
        TFileStream f(name, fmCreate);
        std::string d = SmallBmp();
        f.WriteBuffer(d.data(), static_cast<int32_t>(d.size()));
    }
    p->LoadFromFile(name);
    ASSERT_NE(dynamic_cast<TBitmap*>(p->Graphic()), nullptr);
    EXPECT_EQ(p->Width(), 2);
    TPicture* q = CreateObj<TPicture>();
    q->Assign(p);
    // Assign must give the second picture a graphic of its own; sharing one would leave q with a
    // freed object once p is gone.
    EXPECT_NE(q->Graphic(), p->Graphic());
    EXPECT_EQ(q->Height(), 2);
    FreeObj(p);
    FreeObj(q);
    DeleteFile(name);
}

// A windowless control that paints its whole area in one colour.
class TSwatch : public TGraphicControl {
public:
    explicit TSwatch(TComponent* owner) : TGraphicControl(owner) {}
    TColor Fill = clRed;
    int Paints = 0;

protected:
    // Draws in the control's own coordinates, starting at 0, 0. Moving them to the control's place
    // in the parent is left to whoever sets up the canvas.
    void Paint() override {
        ++Paints;
        Canvas()->Brush()->SetColor(Fill);
        Canvas()->FillRect(ClientRect());
    }
};

TForm* MakeCanvasForm() {
    TForm* f = CreateComponent<TForm>(Application, CreateNew);
    // Without a border the client area is the whole window, so a point in the form is the same
    // point in the bitmap it is painted into.
    f->SetBorderStyle(bsNone);
    f->SetClientSize(100, 50);
    f->SetColor(clWhite);
    return f;
}

TEST_F(GraphicsTest, WindowlessControlsPaintIntoTheirParentAtTheirPlace) {
    TForm* f = MakeCanvasForm();
    TSwatch* s = CreateComponent<TSwatch>(f);
    s->SetParent(f);
    s->SetBounds(10, 10, 20, 20);
    TSwatch* hidden = CreateComponent<TSwatch>(f);
    hidden->SetParent(f);
    hidden->SetBounds(50, 10, 10, 10);
    hidden->Fill = clBlue;
    hidden->SetVisible(false);
    TBitmap* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(100, 50);
    // The form is painted without ever having been shown.
    f->PaintTo(b->Canvas()->Handle(), 0, 0);
    TCanvas* c = b->Canvas();
    EXPECT_EQ(c->Pixels(10, 10), clRed);
    // The control begins at 10 and is 20 wide, so 29 is its last pixel and 30 is already outside.
    EXPECT_EQ(c->Pixels(29, 29), clRed);
    EXPECT_EQ(c->Pixels(30, 30), clWhite);  // clipped to its bounds
    EXPECT_EQ(c->Pixels(9, 9), clWhite);
    EXPECT_EQ(c->Pixels(55, 15), clWhite);  // invisible: not painted
    EXPECT_EQ(hidden->Paints, 0);
    FreeObj(b);
}

TEST_F(GraphicsTest, ShownFormPaintsThroughItsWindowAndImmediateRepaint) {
    TForm* f = MakeCanvasForm();
    TSwatch* s = CreateComponent<TSwatch>(f);
    s->SetParent(f);
    s->SetBounds(10, 10, 20, 20);
    f->Show();
    Application->ProcessMessages();
    // Showing the form may paint any number of times, so only the increase from here on counts.
    int before = s->Paints;
    s->Invalidate();
    // Invalidate only marks the area as out of date; Update has it painted at once, without the
    // message loop.
    f->Update();
    EXPECT_GT(s->Paints, before);
    // An opaque control paints at once through its own canvas into the parent's window.
    s->SetControlStyle(s->ControlStyle() + TControlStyle{csOpaque});
    before = s->Paints;
    s->Repaint();
    // Exactly one more, since a second paint here would mean that the parent had repainted the
    // control as well.
    EXPECT_EQ(s->Paints, before + 1);
    // Painting straight from code (as a meter does) gets a canvas over the parent's window.
    s->Canvas()->Brush()->SetColor(clGreen);
    s->Canvas()->FillRect(Rect(0, 0, 5, 5));
    // Gives back the device contexts that control canvases keep after drawing outside a paint
    // message.
    TControlCanvas::FreeDeviceContexts();
}

// Records the mouse messages a windowless control gets from its parent.
class TMouseProbe : public TGraphicControl {
public:
    explicit TMouseProbe(TComponent* owner) : TGraphicControl(owner) {}
    std::vector<std::string> Log;
    // Logs before the base class acts, so the log shows the order of arrival. The coordinates are
    // those the parent has already converted for the control.
    void WndProc(TMessage& m) override {
        if (m.Msg == CM_MOUSEENTER) Log.push_back("enter");
        if (m.Msg == CM_MOUSELEAVE) Log.push_back("leave");
        if (m.Msg == WM_LBUTTONDOWN)
            Log.push_back("down " + std::to_string(LOWORD(m.LParam)) + "," +
                          std::to_string(HIWORD(m.LParam)));
        TGraphicControl::WndProc(m);
    }
};

TEST_F(GraphicsTest, WindowlessControlGetsMouseEnterLeaveAndClickFromItsParent) {
    TForm* f = MakeCanvasForm();
    TMouseProbe* p = CreateComponent<TMouseProbe>(f);
    p->SetParent(f);
    p->SetBounds(10, 10, 20, 20);
    int clicks = 0;
    // Counts a click only if the control itself is the sender; the comparison adds 1 or 0.
    p->OnClick = TNotifyEvent([&](TObject* s) { clicks += s == p; });
    f->Show();
    Application->ProcessMessages();
    HWND h = f->Handle();
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(15, 15));
    // A second move within the control must not give another "enter".
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(16, 15));
    // The parent subtracts the control's position: 15 - 10 = 5 and 17 - 10 = 7.
    SendMessageA(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(15, 17));
    SendMessageA(h, WM_LBUTTONUP, 0, MAKELPARAM(15, 17));
    // The point lies outside the control, which reaches only to 29, so this move brings the
    // "leave".
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(60, 40));
    EXPECT_EQ(p->Log, (std::vector<std::string>{"enter", "down 5,7", "leave"}));
    EXPECT_EQ(clicks, 1);
}

TEST_F(GraphicsTest, LabelDrawsItsCaptionAndSizesItself) {
    TForm* f = MakeCanvasForm();
    TLabel* l = CreateComponent<TLabel>(f);
    l->SetParent(f);
    // Deliberately too narrow for the caption, so the width checked below can only come from the
    // label sizing itself.
    l->SetBounds(4, 4, 10, 10);
    l->SetCaption("Hello there");
    EXPECT_GT(l->Width(), 30);  // AutoSize
    TBitmap* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(100, 50);
    f->PaintTo(b->Canvas()->Handle(), 0, 0);
    int ink = 0;
    // The form is white, so any other pixel belongs to the text and must lie within the label's
    // bounds.
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) {
            TColor px = b->Canvas()->Pixels(x, y);
            if (px != clWhite) {
                ++ink;
                EXPECT_TRUE(l->BoundsRect().Contains(Point(x, y))) << x << "," << y;
            }
        }
    EXPECT_GT(ink, 10);
    FreeObj(b);
}

TEST_F(GraphicsTest, ImageShowsAnIcon) {
    TForm* f = MakeCanvasForm();
    TImage* img = CreateComponent<TImage>(f);
    img->SetParent(f);
    img->SetBounds(0, 0, 32, 32);
    TIcon* icon = CreateObj<TIcon>();
    // LoadIcon with a null instance returns an icon shared by the system, which its users must not
    // destroy.
    icon->SetHandle(LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_EXCLAMATION)), true);
    img->Picture()->SetGraphic(icon);
    // The icon is freed before the picture is used, so SetGraphic must have taken a copy.
    FreeObj(icon);
    EXPECT_EQ(img->Picture()->Width(), 32);
    TBitmap* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(100, 50);
    f->PaintTo(b->Canvas()->Handle(), 0, 0);
    int ink = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (b->Canvas()->Pixels(x, y) != clWhite) ++ink;
    EXPECT_GT(ink, 50);
    FreeObj(b);
}

// A transparent bitmap drawn stretched onto a blue canvas: with the platform's TransparentBlt
// and through the mask used when msimg32 is missing, the same pixels.
TEST_F(GraphicsTest, TransparentDrawLeavesTheTransparentColourOut) {
    TBitmap* pic = CreateObj<TBitmap>();
    pic->SetPixelFormat(pf24bit);
    pic->SetSize(4, 4);
    // The picture is 4 by 4: red in the upper left quarter, black at (2, 2), white at (3, 3), and
    // the transparent colour everywhere else.
    pic->Canvas()->Brush()->SetColor(clFuchsia);
    pic->Canvas()->FillRect(Rect(0, 0, 4, 4));
    pic->Canvas()->Brush()->SetColor(clRed);
    pic->Canvas()->FillRect(Rect(0, 0, 2, 2));
    // black and white in the picture must survive the mask's raster operations
    pic->Canvas()->Brush()->SetColor(clBlack);
    pic->Canvas()->FillRect(Rect(2, 2, 3, 3));
    pic->Canvas()->Brush()->SetColor(clWhite);
    pic->Canvas()->FillRect(Rect(3, 3, 4, 4));
    pic->SetTransparentColor(clFuchsia);
    pic->SetTransparent(true);

    // Way 0 passes true as the last argument of DrawTransparent and way 1 false, which chooses
    // between the two methods; way 2 goes through the canvas.
    for (int way = 0; way < 3; ++way) {
        TBitmap* b = CreateObj<TBitmap>();
        b->SetPixelFormat(pf32bit);
        b->SetSize(10, 10);
        b->Canvas()->Brush()->SetColor(clBlue);
        b->Canvas()->FillRect(Rect(0, 0, 10, 10));
        const TRect r = Rect(1, 1, 9, 9);  // twice the size
        if (way == 2)
            b->Canvas()->Draw(r.Left, r.Top, pic);  // through TBitmap::Draw, unstretched
        else
            DrawTransparent(b->Canvas()->Handle(), r, pic->MemoryDC(), 4, 4, 0xFF00FF, way == 0);
        // GDI may hold drawing calls back in a batch; this completes them before pixels are read.
        GdiFlush();
        const int k = way == 2 ? 1 : 2;  // picture pixels per canvas pixel
        // A picture pixel p lands at 1 + p * k. The white one at (3, 3) is therefore found at (7,
        // 7) when stretched and at (4, 4) when not. The first and last probes lie outside the
        // target, whose right and bottom edge 9 is left out.
        struct Probe {
            int x, y;
            TColor c;
        } probes[] = {{0, 0, clBlue},
                      {1, 1, clRed},
                      {1 + 2 * k, 1, clBlue},
                      {1 + 2 * k, 1 + 2 * k, clBlack},
                      {1 + 3 * k, 1 + 3 * k, clWhite},
                      {1 + 3 * k, 1, clBlue},
                      {9, 9, clBlue}};
        for (const Probe& p : probes)
            EXPECT_EQ(b->Canvas()->Pixels(p.x, p.y), p.c)
                << "way " << way << " at " << p.x << "," << p.y;
        FreeObj(b);
    }
    FreeObj(pic);
}

TEST_F(GraphicsTest, ClipGuardNarrowsForItsScopeAndPutsTheRegionBack) {
    TBitmap* b = CreateObj<TBitmap>();
    b->SetSize(20, 10);
    HDC dc = b->Canvas()->Handle();
    const RECT inner{5, 2, 15, 8};
    // GetClipRgn copies into a region that must already exist. It returns 1 if the DC has a clip
    // region and 0 if it has none.
    TGdiHandle<HRGN> probe(CreateRectRgn(0, 0, 0, 0));
    for (bool ownRegion : {false, true}) {
        PatBlt(dc, 0, 0, 20, 10, WHITENESS);
        TGdiHandle<HRGN> own(CreateRectRgn(0, 0, 12, 10));
        // The DC takes a copy of the region, so the handle stays with its owner and may be freed
        // at the end of the round.
        SelectClipRgn(dc, ownRegion ? own.get() : nullptr);
        {
            const TClipGuard none(dc, nullptr);  // no rectangle: the DC is left alone
            EXPECT_EQ(GetClipRgn(dc, probe.get()), ownRegion ? 1 : 0);
        }
        {
            const TClipGuard clip(dc, &inner);
            // Asks for the whole bitmap, so the clip alone decides what turns black.
            PatBlt(dc, 0, 0, 20, 10, BLACKNESS);
        }
        GdiFlush();
        EXPECT_EQ(b->Canvas()->Pixels(5, 2), clBlack) << ownRegion;
        EXPECT_EQ(b->Canvas()->Pixels(4, 2), clWhite) << ownRegion;
        EXPECT_EQ(b->Canvas()->Pixels(5, 8), clWhite) << ownRegion;
        // The point (14, 7) is inside the guard's rectangle but beyond the DC's own region, which
        // ends at 12. It stays white in that round because the guard may only narrow the region,
        // not replace it.
        EXPECT_EQ(b->Canvas()->Pixels(14, 7), ownRegion ? clWhite : clBlack) << ownRegion;
        // The DC's own region (or none) is back.
        ASSERT_EQ(GetClipRgn(dc, probe.get()), ownRegion ? 1 : 0);
        if (ownRegion) {
            RECT box{};
            GetRgnBox(probe.get(), &box);
            EXPECT_EQ(TRect(box), TRect(0, 0, 12, 10));
        }
        // Without this, the white fill at the start of a following round would be clipped too.
        SelectClipRgn(dc, nullptr);
    }
    FreeObj(b);
}

}  // namespace
