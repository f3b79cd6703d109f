// The PNG picture in process: its place among the picture formats, copies to and from bitmaps,
// pixels, resizing and the errors of operations on it. Decoding and encoding against real
// peers is in test_png_peers.py.
#include "ControlsTestEnv.h"
#include "controls/VisPNGImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// A 32-bit bitmap whose pixel (x, y) is the colour f(x, y) with alpha a(x, y).
template <class F> TBitmap* MakeBitmap32(int w, int h, F f) {
    // The caller owns the returned bitmap and must free it.
    auto* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = static_cast<uint8_t*>(b->ScanLine(y));
        // f gets a pointer to the pixel's four bytes and writes them in the order blue, green,
        // red, alpha.
        for (int x = 0; x < w; ++x) f(x, y, row + x * 4);
    }
    return b;
}

// The new picture is the caller's to free, and so is the bitmap it was made from.
TVisPNGObject* PngOf(TBitmap* b) {
    auto* p = CreateObj<TVisPNGObject>();
    p->Assign(b);
    return p;
}

// Passes when f throws E, or a class derived from it, with exactly this text. An exception of
// another type is not caught here and reaches the test framework, which reports it as a failure.
template <class E> void ExpectRaises(const std::function<void()>& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(e.Message(), AnsiString(text));
    }
}

}  // namespace

TEST(PngObject, RegisteredAsThePngPictureFormat) {
    // The lookup yields a function that makes a new graphic, and that object has to be freed by
    // the test.
    TGraphicFactory f = TPicture::FindFileFormat("png");
    ASSERT_NE(f, nullptr);
    TGraphic* g = f();
    EXPECT_NE(dynamic_cast<TVisPNGObject*>(g), nullptr);
    FreeObj(g);

    TBitmap* b = MakeBitmap32(3, 2, [](int x, int y, uint8_t* p) {
        p[0] = uint8_t(x * 50), p[1] = uint8_t(y * 90), p[2] = 7, p[3] = 255;
    });
    TVisPNGObject* png = PngOf(b);
    AnsiString name = "pngobject_picture.png";
    png->SaveToFile(name);
    TPicture pic;
    pic.LoadFromFile(name);
    auto* loaded = dynamic_cast<TVisPNGObject*>(pic.Graphic());
    ASSERT_NE(loaded, nullptr);
    // Pixel (2, 1) was written as blue 2 * 50 = 100, green 90 and red 7, which RGB lists as red,
    // green, blue.
    EXPECT_EQ(loaded->GetPixel(2, 1), RGB(7, 90, 100));
    TPicture copy;
    copy.Assign(&pic);  // a copy through a new object of the same class
    ASSERT_NE(dynamic_cast<TVisPNGObject*>(copy.Graphic()), nullptr);
    // Two pictures must not share one graphic, or changing or freeing one would affect the other.
    EXPECT_NE(copy.Graphic(), pic.Graphic());
    EXPECT_EQ(dynamic_cast<TVisPNGObject*>(copy.Graphic())->GetPixel(2, 1), RGB(7, 90, 100));
    DeleteFileA(name.c_str());
    FreeObj(png);
    FreeObj(b);
}

TEST(PngObject, AssignCopiesChunksSettingsAndPixels) {
    TBitmap* b = MakeBitmap32(4, 3, [](int x, int y, uint8_t* p) {
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 9, p[3] = uint8_t(x * 60);
    });
    TVisPNGObject* a = PngOf(b);
    // Filters and the IDAT size are set to values of their own so that the copy can be seen to
    // carry settings as well as pixels.
    a->SetFilters({pfUp, pfPaeth});
    a->SetMaxIdatSize(100000);
    TVisPNGObject c;
    c.Assign(a);
    EXPECT_EQ(c.Chunks().size(), a->Chunks().size());
    EXPECT_EQ(c.Filters(), (TVisPNGFilters{pfUp, pfPaeth}));
    EXPECT_EQ(c.MaxIdatSize(), 100000u);
    EXPECT_EQ(c.GetPixel(3, 2), RGB(9, 2, 3));
    // The alpha at x = 3 was written as 3 * 60 = 180.
    EXPECT_EQ(c.AlphaScanline(2)[3], 180);
    // Separate DIB handles show that the pixels were copied, not shared between the two objects.
    EXPECT_NE(c.Header()->DIB(), a->Header()->DIB());
    // Assigning null is allowed and empties the picture.
    c.Assign(nullptr);
    EXPECT_TRUE(c.Empty());
    FreeObj(a);
    FreeObj(b);
}

TEST(PngObject, AssignToBitmapKeepsAlphaOrTheKeyColour) {
    TBitmap* b = MakeBitmap32(2, 1, [](int x, int, uint8_t* p) {
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = uint8_t(x ? 255 : 64);
    });
    TVisPNGObject* png = PngOf(b);
    // The alpha values 64 and 255 call for a full alpha channel, which a single key colour could
    // not express.
    ASSERT_EQ(png->TransparencyMode(), ptmPartial);
    TBitmap out;
    out.Assign(png);
    ASSERT_EQ(out.BitsPerPixel(), 32);
    auto* row = static_cast<uint8_t*>(out.ScanLine(0));
    // Bytes 3 and 7 are the alphas of pixels 0 and 1, and byte 4 is the blue of pixel 1.
    EXPECT_EQ(row[3], 64);
    EXPECT_EQ(row[7], 255);
    EXPECT_EQ(row[4], 10);

    TBitmap rgb;
    rgb.SetPixelFormat(pf24bit);
    rgb.SetSize(2, 1);
    rgb.Canvas()->SetPixel(0, 0, RGB(1, 2, 3));
    rgb.Canvas()->SetPixel(1, 0, RGB(4, 5, 6));
    // The key colour is that of pixel (1, 0). It must come through as a key colour in both
    // directions, so the bitmap made from the PNG stays at 24 bits with no alpha channel.
    rgb.SetTransparentColor(RGB(4, 5, 6));
    rgb.SetTransparent(true);
    TVisPNGObject keyed;
    keyed.Assign(&rgb);
    ASSERT_EQ(keyed.TransparencyMode(), ptmBit);
    EXPECT_EQ(keyed.TransparentColor(), RGB(4, 5, 6));
    TBitmap back;
    back.Assign(&keyed);
    EXPECT_EQ(back.BitsPerPixel(), 24);
    EXPECT_TRUE(back.Transparent());
    EXPECT_EQ(back.TransparentColor(), RGB(4, 5, 6));
    EXPECT_EQ(back.Canvas()->Pixels(0, 0), RGB(1, 2, 3));
    FreeObj(png);
    FreeObj(b);
}

TEST(PngObject, PixelsResizeAndPaletteEntries) {
    TBitmap pal;
    pal.SetPixelFormat(pf4bit);
    pal.SetSize(3, 2);
    RGBQUAD q[16]{};
    // RGBQUAD starts with blue, so entry 1 is red and entry 2 is green; the remaining entries are
    // black.
    q[1] = RGBQUAD{0, 0, 255, 0};
    q[2] = RGBQUAD{0, 255, 0, 0};
    SetDIBColorTable(pal.MemoryDC(), 0, 16, q);
    TVisPNGObject png;
    png.Assign(&pal);
    EXPECT_EQ(png.GetPixel(0, 0), RGB(0, 0, 0));
    png.SetPixel(1, 1, RGB(250, 3, 3));  // nearest entry: red
    EXPECT_EQ(png.GetPixel(1, 1), RGB(255, 0, 0));
    // Reading outside the image returns 0 instead of raising, on the left edge as well as at x =
    // Width.
    EXPECT_EQ(png.GetPixel(-1, 0), 0);
    EXPECT_EQ(png.GetPixel(3, 0), 0);
    png.SetPixel(5, 5, clRed);  // outside: nothing

    // The image grows in width and shrinks in height at once. Pixel (1, 1), red until now, falls
    // outside and reads 0.
    png.Resize(5, 1);
    EXPECT_EQ(png.Width(), 5);
    EXPECT_EQ(png.Height(), 1);
    EXPECT_EQ(png.GetPixel(1, 1), 0);
    png.SetPixel(4, 0, RGB(0, 255, 0));
    // Green is palette entry 2, so reading it back exactly shows that the palette outlived the
    // resize.
    EXPECT_EQ(png.GetPixel(4, 0), RGB(0, 255, 0));
    ExpectRaises<EVisPNGInvalidNewSize>([&] { png.Resize(0, 4); },
                                        "The new size provided for image resizing is invalid.");

    // Grey + alpha: a grown alpha plane is opaque where there was nothing.
    TBitmap* b = MakeBitmap32(2, 2, [](int, int, uint8_t* p) { p[0] = p[1] = p[2] = 0, p[3] = 9; });
    TVisPNGObject* a = PngOf(b);
    a->Resize(3, 3);
    // The old 2 x 2 area keeps alpha 9, while the added column and row get 255.
    EXPECT_EQ(a->AlphaScanline(1)[1], 9);
    EXPECT_EQ(a->AlphaScanline(2)[2], 255);
    EXPECT_EQ(a->AlphaScanline(0)[2], 255);
    FreeObj(a);
    FreeObj(b);
}

TEST(PngObject, AResizeThatFailsLeavesTheImageAsItWas) {
    // Refused as out of memory: which text the platform's failure would carry does not matter.
    auto refused = [](const std::function<void()>& f) { EXPECT_THROW(f(), EVisPNGOutMemory); };
    // Encodes the picture and returns a copy of the bytes, since the stream's memory goes away
    // with the stream. Comparing two such results covers chunks and settings that are written out
    // as well as pixels.
    auto saved = [](TVisPNGObject* p) {
        TMemoryStream m;
        p->SaveToStream(&m);
        const auto* b = static_cast<const uint8_t*>(m.Memory());
        return std::vector<uint8_t>(b, b + m.Size());
    };
    // RGBA with alpha 200: 65535 x 65535 asks for far more than an image may have.
    TBitmap* b = MakeBitmap32(3, 2, [](int x, int, uint8_t* p) {
        p[0] = 30, p[1] = 20, p[2] = uint8_t(10 + x), p[3] = 200;
    });
    TVisPNGObject* a = PngOf(b);
    const std::vector<uint8_t> before = saved(a);
    // This asks for 4,294,836,225 pixels. The old pixels and alpha must not be given up before the
    // new memory is certain, or the reads below would find them gone.
    refused([&] { a->Resize(65535, 65535); });
    EXPECT_EQ(a->Width(), 3);
    EXPECT_EQ(a->Height(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(a->AlphaScanline(y)[x], 200);
            EXPECT_EQ(a->GetPixel(x, y), RGB(10 + x, 20, 30));
        }
    EXPECT_EQ(saved(a), before);
    a->Resize(4, 2);  // and it can still be resized
    // Column 2 existed before and keeps alpha 200; column 3 is new and therefore opaque.
    EXPECT_EQ(a->AlphaScanline(1)[2], 200);
    EXPECT_EQ(a->AlphaScanline(1)[3], 255);
    FreeObj(a);
    FreeObj(b);

    // A palette image keeps its palette: its pixels still read.
    TBitmap pal;
    pal.SetPixelFormat(pf4bit);
    pal.SetSize(3, 2);
    RGBQUAD q[16]{};
    q[1] = RGBQUAD{0, 0, 255, 0};
    SetDIBColorTable(pal.MemoryDC(), 0, 16, q);
    // At 4 bits a byte holds two pixels, the left one in the high half. 0x01 thus makes pixel (0,
    // 1) entry 0, black, and pixel (1, 1) entry 1, red.
    static_cast<uint8_t*>(pal.ScanLine(1))[0] = 0x01;
    TVisPNGObject png;
    png.Assign(&pal);
    const std::vector<uint8_t> palBefore = saved(&png);
    const int count = png.Header()->PaletteCount();
    refused([&] { png.Resize(65535, 65535); });
    EXPECT_EQ(png.Header()->PaletteCount(), count);
    EXPECT_EQ(png.GetPixel(1, 1), RGB(255, 0, 0));
    EXPECT_EQ(png.GetPixel(0, 1), RGB(0, 0, 0));
    EXPECT_EQ(saved(&png), palBefore);
}

TEST(PngObject, OperationsWithoutAHeaderOrWithWrongChunksRaise) {
    TVisPNGObject png;
    TMemoryStream m;
    const char* noHeader =
        "This operation is not valid because the current image contains no valid header.";
    ExpectRaises<EVisPNGHeaderNotPresent>([&] { png.SaveToStream(&m); }, noHeader);
    // The missing header must be noticed before the first byte is written, so the stream stays
    // empty.
    EXPECT_EQ(m.Size(), 0);
    ExpectRaises<EVisPNGHeaderNotPresent>([&] { png.Header(); }, noHeader);
    // Unlike Header and SaveToStream, these reads answer 0 on a picture without a header, so
    // callers may ask for the size at any time.
    EXPECT_EQ(png.Width(), 0);
    EXPECT_EQ(png.GetPixel(0, 0), 0);

    // Both chunks belong to the same picture, so it is their differing kind that makes the
    // assignment fail.
    TVisPNGChunkIHDR h(&png);
    TVisPNGChunkIEND e(&png);
    ExpectRaises<EVisPNGError>([&] { h.Assign(&e); },
                               "The chunks must be compatible to be assigned.");

    png.SetMaxIdatSize(1000);
    // 65535 is the lower limit: 1000 is raised to it, while 70000 lies above and is kept.
    EXPECT_EQ(png.MaxIdatSize(), 65535u);
    png.SetMaxIdatSize(70000);
    EXPECT_EQ(png.MaxIdatSize(), 70000u);
}

TEST(PngObject, EmptyZtxtIsWrittenAsOneSpace) {
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(1, 1);
    TVisPNGObject png;
    png.Assign(&b);
    auto* z = CreateObj<TVisPNGChunkzTXT>(&png);
    z->Keyword = "Comment";
    // Chunks gives a const list, hence the cast. The position after the first chunk keeps IHDR at
    // the front, as the PNG format demands. Text is left empty on purpose.
    const_cast<TVisPNGList&>(png.Chunks()).insert(png.Chunks().begin() + 1, z);
    TMemoryStream m;
    png.SaveToStream(&m);
    // Writing left the position at the end, so the stream is rewound before it is read.
    m.SetPosition(0);
    TVisPNGObject back;
    back.LoadFromStream(&m);
    auto* t = dynamic_cast<TVisPNGChunkzTXT*>(back.FindChunk("zTXt"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Keyword, "Comment");
    EXPECT_EQ(t->Text, " ");
}

TEST(PngObject, DrawingIntoNothingLeavesTheCanvasAlone) {
    TBitmap* b = MakeBitmap32(2, 2, [](int, int, uint8_t* p) { p[0] = 255, p[3] = 255; });
    TVisPNGObject* png = PngOf(b);
    TBitmap dst;
    dst.SetPixelFormat(pf24bit);
    dst.SetSize(4, 4);
    dst.Canvas()->Brush()->SetColor(clLime);
    dst.Canvas()->FillRect(Rect(0, 0, 4, 4));
    // One rectangle has no width and the other no height. Neither may change a pixel or cause a
    // division by the zero size.
    png->Draw(dst.Canvas(), Rect(1, 1, 1, 3));
    png->Draw(dst.Canvas(), Rect(1, 1, 3, 1));
    TPixels px = ReadBitmap(&dst);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(px.At(x, y), RGB(0, 255, 0));
    // A rectangle given right to left is drawn all the same.
    png->Draw(dst.Canvas(), Rect(3, 3, 1, 1));
    // Corners (3, 3) and (1, 1) span the same area as (1, 1) to (3, 3), so pixel (2, 2) is covered
    // and turns blue.
    EXPECT_EQ(ReadBitmap(&dst).At(2, 2), RGB(0, 0, 255));
    FreeObj(png);
    FreeObj(b);
}

TEST(PngObject, WideImagesScaleWithoutOverflow) {
    // x * Width passes 2^31 here: 39,999 * 65,535.
    const int w = 65535, dw = 40000;
    // Each column stores its own number, the low byte in blue and the high byte in green, so a
    // drawn pixel tells which source column it came from.
    TBitmap* b = MakeBitmap32(w, 1, [](int x, int, uint8_t* p) {
        p[0] = uint8_t(x), p[1] = uint8_t(x >> 8), p[2] = 0, p[3] = 255;
    });
    TVisPNGObject* png = PngOf(b);
    ASSERT_EQ(png->TransparencyMode(), ptmPartial);
    TBitmap dst;
    dst.SetPixelFormat(pf32bit);
    dst.SetSize(dw, 1);
    png->Draw(dst.Canvas(), Rect(0, 0, dw, 1));
    auto* row = static_cast<uint8_t*>(dst.ScanLine(0));
    // At x = 32768 the product is 2,147,450,880, just under 2^31; at 39999 it is 2,621,334,465 and
    // needs 64 bits. Divided by 40000 the latter gives source column 65533, so blue 253 and green
    // 255.
    for (int x : {0, 1, 20000, 32768, 39999}) {
        int sx = int(int64_t(x) * w / dw);
        EXPECT_EQ(row[x * 4], uint8_t(sx)) << x;
        EXPECT_EQ(row[x * 4 + 1], uint8_t(sx >> 8)) << x;
    }
    FreeObj(png);
    FreeObj(b);
}

TEST(PngObject, CanvasDrawsIntoTheImage) {
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(3, 3);
    TVisPNGObject png;
    png.Assign(&b);
    png.Canvas()->Brush()->SetColor(clBlue);
    png.Canvas()->FillRect(Rect(0, 0, 3, 1));
    // GDI may hold drawing calls back in a batch. The flush makes sure they have reached the
    // image's memory before its pixels are read.
    GdiFlush();
    EXPECT_EQ(png.GetPixel(2, 0), clBlue);
    // The bottom edge of a rectangle is exclusive, so the fill covers row 0 and leaves row 1
    // black.
    EXPECT_EQ(png.GetPixel(2, 1), RGB(0, 0, 0));
}

TEST(PngObject, ClipboardDataRoundTripsThroughABitmap) {
    TBitmap* b = MakeBitmap32(3, 2, [](int x, int y, uint8_t* p) {
        p[0] = uint8_t(x * 80), p[1] = uint8_t(y * 100), p[2] = 50, p[3] = 255;
    });
    TVisPNGObject* png = PngOf(b);
    UINT format = 0;
    HANDLE data = nullptr;
    HPALETTE pal = nullptr;
    png->SaveToClipboardFormat(format, data, pal);
    ASSERT_EQ(format, UINT(CF_BITMAP));
    ASSERT_NE(data, nullptr);
    TVisPNGObject back;
    back.LoadFromClipboardFormat(format, data, pal);
    // The bitmap handle is the test's to delete. The reads that follow must still work, so the
    // picture has to hold its own copy of the pixels.
    DeleteObject(data);
    EXPECT_EQ(back.Width(), 3);
    EXPECT_EQ(back.Height(), 2);
    EXPECT_EQ(back.GetPixel(2, 1), RGB(50, 100, 160));
    // Clipboard bitmaps carry no alpha: the picture is opaque.
    if (const uint8_t* a = back.AlphaScanline(1)) {
        // A picture with no alpha plane is accepted too, as it is opaque anyway.
        EXPECT_EQ(a[2], 255);
    }
    // The handle is already deleted here, so the refusal has to rest on the format alone, before
    // the data is touched.
    EXPECT_THROW(back.LoadFromClipboardFormat(CF_TEXT, data, pal), EInvalidGraphic);
    FreeObj(png);
    FreeObj(b);
}

TEST(PngObject, AFailedLoadLeavesNoImageToReach) {
    // A header asking for 65535 x 65535 RGBA: refused before any allocation.
    const uint8_t file[] = {0x89, 'P',  'N', 'G', 13,  10, 26, 10,   0,    0,    0,
                            13,   'I',  'H', 'D', 'R', 0,  0,  0xFF, 0xFF, 0,    0,
                            0xFF, 0xFF, 8,   6,   0,   0,  0,  0xB6, 0x05, 0xD9, 0x50};
    TMemoryStream m;
    m.WriteBuffer(file, sizeof file);
    m.SetPosition(0);
    TVisPNGObject png;
    // After the failed load the object must act like an empty one: sizes and pixels read 0,
    // drawing does nothing and raises nothing, and saving reports the missing header. A header
    // left behind would promise pixels that were never allocated.
    EXPECT_THROW(png.LoadFromStream(&m), EVisPNGOutMemory);
    EXPECT_EQ(png.Width(), 0);
    EXPECT_EQ(png.GetPixel(5, 5), 0);
    EXPECT_FALSE(png.HasHeader());
    TBitmap dst;
    dst.SetPixelFormat(pf24bit);
    dst.SetSize(4, 4);
    png.Draw(dst.Canvas(), Rect(0, 0, 4, 4));
    TMemoryStream out;
    EXPECT_THROW(png.SaveToStream(&out), EVisPNGHeaderNotPresent);
}
