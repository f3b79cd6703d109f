// The control library's bitmap list: its entries, the neutral answers out of range, its stream
// and container file, and drawing.
#include "ControlsTestEnv.h"
#include "ImageFixtures.h"
#include "base/FormReader.h"
#include "controls/VisCont.h"
#include "controls/VisImageListConnector.h"
#include "controls/VisImageLists.h"
#include "controls/VisObjects.h"

#include <gtest/gtest.h>

using imgfix::PutWrapped;
using imgfix::Solid;
using imgfix::TwoImages;

// A filled entry and an empty one sit side by side, so each query can be asked of an image, of an
// entry without one and of an index past the end. Only Item() throws for a bad index; the other
// queries give a neutral value.
TEST(BitmapList, EntriesAnswerForTheirBitmapAndNeutrallyOutOfRange) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    TBitmap* red = Solid(4, 3, clRed);
    // Row 2 is the last of three, so this is the bottom-left pixel. Its colour differs from the
    // rest so that the transparent colour cannot be mistaken for the picture's own red.
    red->Canvas()->SetPixel(0, 2, clBlue);
    // The test frees red itself at the end, so the entry must not take ownership of it.
    static_cast<TVisBitmapListItem*>(list->Add())->SetBitmap(red);
    list->Add();  // an empty entry
    EXPECT_EQ(list->Count(), 2);
    // Three answers to keep apart: 1 for a filled entry, 0 for an entry that exists but is empty,
    // -1 for no entry at all.
    EXPECT_EQ(list->GetImageCount(0), 1);
    EXPECT_EQ(list->GetImageCount(1), 0);
    EXPECT_EQ(list->GetImageCount(2), -1);
    // The last argument picks the dimension: 0 asks for the width, 1 for the height.
    EXPECT_EQ(list->GetImageSize(0, 0), 4);
    EXPECT_EQ(list->GetImageSize(0, 1), 3);
    EXPECT_EQ(list->GetImageSize(5, 0), 0);
    EXPECT_EQ(list->GetImageRect(0, 0), TRect(0, 0, 4, 3));
    EXPECT_TRUE(list->IsValidIndex(0, 0));
    // Index 1 exists but has no image, and that is enough to make it invalid.
    EXPECT_FALSE(list->IsValidIndex(1, 0));
    EXPECT_FALSE(list->IsValidIndex(-1, 0));
    EXPECT_EQ(list->GetPixelColor(0, TPoint(1, 1), 0), clRed);
    EXPECT_EQ(list->GetPixelColor(3, TPoint(1, 1), 0), 0xFFFFFF);
    EXPECT_EQ(list->GetTransparentColor(0, 0), clBlue);  // the bottom-left pixel
    EXPECT_EQ(list->GetTransparentColor(9, 0), 0xFFFFFF);
    EXPECT_EQ(list->GetListPalette(0), nullptr);
    EXPECT_FALSE(list->GetMasked(0));
    EXPECT_THROW(list->Item(2), EListError);
    TBitmap copy;
    list->GetListBitmap(0, 0, &copy);
    EXPECT_EQ(copy.Width(), 4);

    TBitmap dst;
    dst.SetPixelFormat(pf24bit);
    dst.SetSize(6, 4);
    // Drawn at (1, 1), the 4 x 3 picture covers columns 1 to 4 and rows 1 to 3. Canvas pixel (2,
    // 2) is therefore picture pixel (1, 1), while (0, 0) keeps the black a new bitmap starts with.
    list->DrawImage(dst.Canvas(), 1, 1, 0, 0);
    EXPECT_EQ(dst.Canvas()->Pixels(2, 2), clRed);
    EXPECT_EQ(dst.Canvas()->Pixels(0, 0), clBlack);
    FreeObj(red);
    FreeObj(list);
}

// Saves one filled and one empty entry, looks at the file's header on its own, then loads the file
// into a second list and compares what came back.
TEST(BitmapList, StreamAndContainerFileRoundTrip) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    // Set before Add, because the entry is never given a format of its own, yet spf8bit is
    // expected from it after loading.
    list->SetDefaultPixelFormat(spf8bit);
    TBitmap* green = Solid(5, 2, clLime);
    auto* item = static_cast<TVisBitmapListItem*>(list->Add());
    item->SetBitmap(green);
    item->SetDescription("green");
    item->SetIdent(3);
    list->Add();  // empty: a record without payload
    AnsiString name = "bitmaplist_test.bmp1";
    list->SaveToFile(name);

    std::vector<uint32_t> offsets;
    EXPECT_EQ(ReadContainerHeader(name, &offsets), 1);
    // The empty entry has an offset too, so offsets and entries match one to one.
    ASSERT_EQ(offsets.size(), 2u);
    auto* back = CreateComponent<TVisBitmapList>(nullptr);
    back->LoadFromFile(name);
    ASSERT_EQ(back->Count(), 2);
    EXPECT_EQ(back->Items(0)->Description(), "green");
    EXPECT_EQ(back->Items(0)->Ident(), 3);
    EXPECT_EQ(back->Items(0)->PixelFormat(), spf8bit);
    // (4, 1) is the last pixel of the 5 x 2 picture, so a row or column lost on the way would show
    // here.
    EXPECT_EQ(back->GetPixelColor(0, TPoint(4, 1), 0), clLime);
    EXPECT_EQ(back->GetImageCount(1), 0);

    // A file of another kind is refused.
    auto* strings = CreateComponent<TVisStringList>(nullptr);
    // Written over the same file name, so only the contents can tell the loader that the kind is
    // wrong.
    strings->SaveToFile(name);
    EXPECT_THROW(back->LoadFromFile(name), Exception);
    DeleteFileA(name.c_str());
    FreeObj(strings);
    FreeObj(back);
    FreeObj(green);
    FreeObj(list);
}

// Freeing an entry directly must also take it out of its list. Assign then walks the remaining
// entries and would touch freed memory if the list still held the old pointer.
TEST(BitmapList, AnEntryFreedElsewhereLeavesTheList) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    TVisListItem* a = list->Add();
    list->Add();
    FreeObj(a);
    EXPECT_EQ(list->Count(), 1);
    auto* other = CreateComponent<TVisBitmapList>(nullptr);
    other->Assign(list);
    EXPECT_EQ(other->Count(), 1);
    FreeObj(other);
    FreeObj(list);
}

// Follows one entry of two masked images through a stream into a second list and draws from that
// copy, so a mask lost in the stream would show up as a red corner.
TEST(ImageList, MaskedImagesRoundTripAndDrawThroughTheirMask) {
    auto* list = CreateComponent<TVisImageList>(nullptr);
    TwoImages(list);
    EXPECT_EQ(list->GetImageCount(0), 2);
    EXPECT_EQ(list->GetImageCount(1), -1);
    EXPECT_TRUE(list->GetMasked(0));
    // The point is relative to the image asked for: (8, 8) of image 1 is strip pixel (24, 8), in
    // the blue half.
    EXPECT_EQ(list->GetPixelColor(0, TPoint(8, 8), 1), clBlue);
    EXPECT_EQ(list->GetTransparentColor(0, 0), clRed);
    EXPECT_EQ(list->GetImageRect(0, 1), TRect(16, 0, 32, 16));

    TMemoryStream m;
    list->WriteToStream(&m, true);
    // Writing leaves the position at the end, so it must go back to the start before the read.
    m.SetPosition(0);
    auto* back = CreateComponent<TVisImageList>(nullptr);
    back->ReadFromStream(&m, true);
    ASSERT_EQ(back->Count(), 1);
    EXPECT_EQ(back->GetImageCount(0), 2);
    EXPECT_TRUE(back->GetMasked(0));
    EXPECT_EQ(back->GetPixelColor(0, TPoint(15, 15), 0), clRed);
    EXPECT_EQ(back->GetPixelColor(0, TPoint(0, 0), 1), clBlue);

    TBitmap dst;
    dst.SetPixelFormat(pf24bit);
    dst.SetSize(20, 20);
    dst.Canvas()->Brush()->SetColor(clLime);
    dst.Canvas()->FillRect(TRect(0, 0, 20, 20));
    // At (2, 2) a 16 x 16 image covers canvas pixels 2 to 17. Pixel (3, 3) is image pixel (1, 1),
    // inside the 4 x 4 transparent corner; (10, 10) is image pixel (8, 8); (19, 19) lies outside.
    back->DrawImage(dst.Canvas(), 2, 2, 0, 0);
    EXPECT_EQ(dst.Canvas()->Pixels(3, 3), clLime);  // under the transparent corner
    EXPECT_EQ(dst.Canvas()->Pixels(10, 10), clRed);
    EXPECT_EQ(dst.Canvas()->Pixels(19, 19), clLime);
    FreeObj(back);
    FreeObj(list);
}

// Goes through the refusals one by one: a differing image size, a strip grown too long, and a
// stream whose count does not fit. The first two share an exception type, so their messages are
// compared as well.
TEST(ImageList, SizesAndCountsAreCheckedWhenAppendingAndReading) {
    auto* list = CreateComponent<TVisImageList>(nullptr);
    TVisImageListItem* a = TwoImages(list);
    auto* small = static_cast<TVisImageListItem*>(list->Add());
    // The other entry's images are 16 wide, so a width of 8 is enough to make appending fail.
    small->SetWidth(8);
    try {
        small->AppendImages(a);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphicOperation& e) {
        EXPECT_EQ(e.Message(), "Invalid image size");
    }
    // 2 x 10,000 pixels appended twice pass the 32,768-pixel strip.
    auto* wide = static_cast<TVisImageListItem*>(list->Add());
    wide->SetWidth(10000);
    wide->SetHeight(1);
    TBitmap* strip = Solid(20000, 1, clRed);
    TMemoryStream s;
    uint32_t count = 2;
    // The image part is a four-byte count followed by the wrapped strip. No mask follows here,
    // unlike in TwoImages, because this entry is not set to masked.
    s.WriteBuffer(&count, 4);
    PutWrapped(&s, strip);
    s.SetPosition(0);
    wide->ReadImagePart(&s);
    auto* copy = static_cast<TVisImageListItem*>(list->Add());
    copy->Assign(wide);
    EXPECT_EQ(copy->ImageCount(), 2);
    try {
        // The copy already holds 20,000 pixels of width; another 20,000 would make 40,000.
        copy->AppendImages(wide);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphicOperation& e) {
        EXPECT_EQ(e.Message(), "Too many images");
    }
    // Read from a stream, a count the strip cannot hold is refused as well.
    s.Clear();
    // Four images of 10,000 would need 40,000 pixels. Nothing follows the count in the stream, so
    // the refusal must come from the count alone, before a strip is read.
    count = 4;
    s.WriteBuffer(&count, 4);
    s.SetPosition(0);
    EXPECT_THROW(wide->ReadImagePart(&s), EInvalidGraphicOperation);
    s.Clear();
    count = 3;
    s.WriteBuffer(&count, 4);
    PutWrapped(&s, strip);
    s.SetPosition(0);
    TVisImageListItem* third = static_cast<TVisImageListItem*>(list->Add());
    // 3 x 8000 is 24,000, which is within the 32,768 limit but more than this strip has. The count
    // must therefore be checked against the actual strip too.
    third->SetWidth(8000);
    EXPECT_THROW(third->ReadImagePart(&s), EInvalidGraphicOperation);  // 3 x 8000 > 20000 wide
    FreeObj(strip);

    // An item without images still writes its sizes and a zero count.
    auto* empty = CreateComponent<TVisImageListItem>(nullptr);
    TMemoryStream rec;
    empty->WriteData(&rec);
    // Stops the test if the record is short, since the bytes below are read straight from its
    // memory.
    ASSERT_EQ(rec.Size(), 18);
    const auto* p = static_cast<const uint8_t*>(rec.Memory());
    EXPECT_EQ(p[0], 0);
    // The numbers are little-endian, so the first byte of each is enough to check values as small
    // as 16 and 4.
    EXPECT_EQ(p[1], 16);  // Height
    EXPECT_EQ(p[5], 16);  // Width
    EXPECT_EQ(p[9], 4);   // AllocBy
    FreeObj(empty);
    FreeObj(list);
}

// Checks the lookup of global lists by name, then the copying from a container in design mode. The
// counts rely on the global string list being empty at the start.
TEST(Container, GlobalListsAreThoseOfTheGlobalContainer) {
    TVisContainer* g = VisGlobalContainer();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(VisFindGlobalList("VisBML30"), g->BitmapList());
    EXPECT_EQ(VisFindGlobalList("VisIML30"), g->ImageList());
    EXPECT_EQ(VisFindGlobalList("VisXYZ30"), nullptr);
    EXPECT_TRUE(IsGlobalList(g->ImageList()));
    auto* c = CreateComponent<TVisContainer>(nullptr);
    EXPECT_FALSE(IsGlobalList(c->BitmapList()));
    // At design time a list's change is copied into the global list of its kind.
    c->SetDesigning(true);
    static_cast<TVisStringListItem*>(c->StringList()->Add())->Items()->Add("hello");
    c->StringList()->Add();
    ASSERT_EQ(g->StringList()->Count(), 2);
    c->SetDesigning(false);
    // The local list now has three entries; the global one must stay at two because design mode is
    // off.
    c->StringList()->Add();
    EXPECT_EQ(g->StringList()->Count(), 2);
    // The global container outlives this test, so its entries are removed for the tests that
    // follow.
    g->StringList()->Clear();
    FreeObj(c);
}

// Each drawing style of a masked image over a lime canvas: what shows under the transparent
// corner (3, 2), on the image (10, 10) and its neighbour (11, 10) of the checkerboard.
TEST(ImageList, DrawingStylesComposeBackgroundMaskAndBlend) {
    // The last three colours are the expected ones. In the second row the white background fills
    // the transparent corner, yellow is blended over image pixel (8, 8), and its neighbour (9, 8)
    // keeps the image's red.
    struct Case {
        int style;
        TColor bk, blend;
        TColor corner, on, beside;
    } cases[] = {
        {0, clNone, clYellow, clLime, clYellow, clRed},  // focus: blend on every other pixel
        {1, clWhite, clYellow, clWhite, clYellow, clRed},
        {1, clWhite, clNone, clWhite, clRed, clRed},    // no blend colour: no overlay
        {2, clWhite, clYellow, clWhite, clRed, clRed},  // normal: background, never blend
        {2, clNone, clYellow, clLime, clRed, clRed},
        {3, clWhite, clYellow, clLime, clRed, clRed},  // transparent: the canvas shows
    };
    auto* list = CreateComponent<TVisImageList>(nullptr);
    TVisImageListItem* item = TwoImages(list);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " bk " << c.bk);
        // One entry serves all the rows, so style, background and blend are all set each time;
        // otherwise a value from the previous row would remain.
        item->SetDrawingStyle(c.style);
        item->SetBkColor(c.bk);
        item->SetBlendColor(c.blend);
        TBitmap dst;
        dst.SetPixelFormat(pf24bit);
        dst.SetSize(20, 20);
        dst.Canvas()->Brush()->SetColor(clLime);
        dst.Canvas()->FillRect(TRect(0, 0, 20, 20));
        list->DrawImage(dst.Canvas(), 2, 2, 0, 0);
        EXPECT_EQ(dst.Canvas()->Pixels(3, 2), c.corner);  // image pixel (1, 0): off the checks
        EXPECT_EQ(dst.Canvas()->Pixels(10, 10), c.on);    // image pixel (8, 8): even row and column
        // Image pixel (9, 8) has an odd column and an even row, so it falls between the blended
        // pixels and shows the image itself.
        EXPECT_EQ(dst.Canvas()->Pixels(11, 10), c.beside);
        EXPECT_EQ(dst.Canvas()->Pixels(19, 19), clLime);  // outside the image
    }
    FreeObj(list);
}

namespace {
// Builds a bare container whose Add() makes its entries through the factory. The factory creates
// bitmap entries, which is what makes the callers' static_cast to TVisBitmapListItem valid.
TVisCustomContainer* BitmapItemContainer(int mode, TVisPathPrefix prefix, const AnsiString& file) {
    TVisListItemFactory factory = [](TComponent* o) -> TVisListItem* {
        return CreateComponent<TVisBitmapListItem>(o);
    };
    auto* c = CreateComponent<TVisCustomContainer>(nullptr, 1,
                                                   &TVisBitmapListItem::StaticClassInfo(), factory);
    c->SetStorageMode(uint8_t(mode));
    c->SetPathPrefix(prefix);
    c->SetFileName(file);
    return c;
}
}  // namespace

// An empty bitmap of a container's item is filled from the container's external storage: an
// entry of a bitmap-list file, the program's bitmap resource, or a numbered bitmap file; mode 3
// names a library and must never load it.
TEST(BitmapList, ItemBitmapsComeFromExternalStorage) {
    // The process id keeps simultaneous runs apart, and the closing backslash lets file names be
    // appended directly.
    const AnsiString dir = GetTempDir() + "vis-storage-" + IntToStr(GetCurrentProcessId()) + "\\";
    // CreateDirectoryA also fails if the directory already exists, so the test never works on
    // leftover files.
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    TBitmap* red = Solid(4, 3, clRed);
    TBitmap* blue = Solid(6, 5, clBlue);
    // The two pictures differ in size and colour, so a fetched bitmap shows which entry it came
    // from.
    static_cast<TVisBitmapListItem*>(list->Add())->SetBitmap(red);
    static_cast<TVisBitmapListItem*>(list->Add())->SetBitmap(blue);
    list->SaveToFile(dir + "store.bml");
    blue->SaveToFile(dir + "pic12.bmp");

    // In mode 1 the ident is the zero-based entry number: 0 gives the red picture, 4 wide, and 1
    // the blue one, 6 wide. In mode 4 it becomes part of a file name: picture.xyz with ident 12
    // leads to pic12.bmp.
    struct Case {
        int mode;
        AnsiString file;
        uint16_t ident;
        int width;
        TColor at;  // colour of pixel (2, 1)
    } cases[] = {
        {1, dir + "store.bml", 0, 4, clRed},
        {1, dir + "store.bml", 1, 6, clBlue},
        {2, "", 7, 3, clLime},  // the test program's resource
        {4, dir + "picture.xyz", 12, 6, clBlue},
        {0, dir + "store.bml", 1, 0, 0},  // kept in the form only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ident " << c.ident);
        TVisCustomContainer* cont = BitmapItemContainer(c.mode, ppFixed, c.file);
        auto* item = static_cast<TVisBitmapListItem*>(cont->Add());
        item->SetIdent(c.ident);
        int changes = 0;
        // Attached after SetIdent, so that only changes caused by filling the bitmap are counted.
        cont->OnChange = TNotifyEvent([&](TObject*) { ++changes; }, nullptr);
        // Asking for the bitmap is what triggers the fill, so mode, file and ident must be set
        // before this call.
        EXPECT_EQ(item->Bitmap()->Width(), c.width);
        if (c.width) {
            EXPECT_EQ(item->Bitmap()->Canvas()->Pixels(2, 1), c.at);
            EXPECT_EQ(changes, 1);  // one change for the whole fill
        }
        FreeObj(cont);
    }

    // Missing storage is an error, not an empty picture.
    for (int mode : {1, 4}) {
        TVisCustomContainer* cont = BitmapItemContainer(mode, ppFixed, dir + "none.bml");
        auto* item = static_cast<TVisBitmapListItem*>(cont->Add());
        EXPECT_ANY_THROW(item->Bitmap()) << "mode " << mode;
        FreeObj(cont);
    }
    // A wrong entry number of a bitmap-list file.
    TVisCustomContainer* wrong = BitmapItemContainer(1, ppFixed, dir + "store.bml");
    auto* third = static_cast<TVisBitmapListItem*>(wrong->Add());
    // The file holds entries 0 and 1, so 2 is the first number past its end.
    third->SetIdent(2);
    EXPECT_THROW(third->Bitmap(), EListError);
    FreeObj(wrong);

    // Mode 3 names a library: nothing is read and the library is never loaded.
    const char* lib = "mscms.dll";
    // If the library were already in the process, the same check after the read would prove
    // nothing. Windows ships this one, so an attempt to load it would succeed and be noticed.
    ASSERT_EQ(GetModuleHandleA(lib), nullptr);
    TVisCustomContainer* three = BitmapItemContainer(3, ppSystem, lib);
    auto* item = static_cast<TVisBitmapListItem*>(three->Add());
    item->SetIdent(1);
    EXPECT_TRUE(item->Bitmap()->Empty());
    // GetModuleHandleA only looks up modules already loaded, so the check does not itself load the
    // library.
    EXPECT_EQ(GetModuleHandleA(lib), nullptr);
    FreeObj(three);

    // RemoveDirectoryA removes only an empty directory, so both files go first.
    DeleteFileA((dir + "store.bml").c_str());
    DeleteFileA((dir + "pic12.bmp").c_str());
    RemoveDirectoryA(dir.c_str());
    FreeObj(red);
    FreeObj(blue);
    FreeObj(list);
}

// The connector read from a form: its links resolve to the form's class-library image lists,
// and it answers for their images under the control library's interface.
TEST(ImageListConnector, LinksFromAFormAnswerForTheirLists) {
    // The connector stands before the lists it names, so its links can be resolved only after
    // those lists have been read. Only the first item has a Name; the second must fall back on the
    // name of its list.
    const char* text = R"(object F: TForm
  object Connector1: TVisImageListConnector
    ImageLists = <
      item
        Name = 'icons'
        ImageList = Small1
      end
      item
        ImageList = Large1
      end>
  end
  object Small1: TImageList
  end
  object Large1: TImageList
    Width = 24
    Height = 20
  end
end
)";
    auto* form = CreateObj<TForm>(nullptr, CreateNew);
    ReadComponentFromText(form, text);
    auto* conn = dynamic_cast<TVisImageListConnector*>(form->FindComponent("Connector1"));
    auto* small = dynamic_cast<TCustomImageList*>(form->FindComponent("Small1"));
    ASSERT_TRUE(conn && small);
    ASSERT_EQ(conn->Count(), 2);
    EXPECT_EQ(conn->ImageLists()->Items(0)->DisplayName(), "icons");
    EXPECT_EQ(conn->ImageLists()->Items(1)->DisplayName(), "Large1");
    EXPECT_EQ(conn->Item(0)->Description(), "icons");
    EXPECT_THROW(conn->Item(2), EListError);
    int changes = 0;
    conn->OnChange = TNotifyEvent([&](TObject*) { ++changes; }, nullptr);

    TBitmap* red = Solid(16, 16, clRed);
    // The bottom-left pixel again, which the connector is expected to report as the transparent
    // colour.
    red->Canvas()->SetPixel(0, 15, clBlue);
    small->Add(red, nullptr);
    EXPECT_GE(changes, 1);  // a linked list's change reaches the connector
    EXPECT_EQ(conn->GetImageCount(0), 1);
    EXPECT_EQ(conn->GetImageCount(1), 0);
    EXPECT_EQ(conn->GetImageCount(2), -1);
    EXPECT_TRUE(conn->IsValidIndex(0, 0));
    EXPECT_FALSE(conn->IsValidIndex(0, 1));
    EXPECT_FALSE(conn->IsValidIndex(1, 0));
    // The size comes from the linked list's own Width and Height, so it is known even though
    // Large1 has no images.
    EXPECT_EQ(conn->GetImageSize(1, 0), 24);
    EXPECT_EQ(conn->GetImageSize(1, 1), 20);
    EXPECT_EQ(conn->GetImageRect(0, 0), TRect(0, 0, 16, 16));
    EXPECT_EQ(conn->GetTransparentColor(0, 0), clBlue);
    EXPECT_EQ(conn->GetTransparentColor(0, 3), 0xFFFFFF);
    // Pixel (1, 1) of this valid image is red, yet the neutral colour is expected: the connector
    // does not look up pixels.
    EXPECT_EQ(conn->GetPixelColor(0, TPoint(1, 1), 0), 0xFFFFFF);
    TBitmap copy;
    conn->GetListBitmap(0, 0, &copy);
    EXPECT_EQ(copy.Canvas()->Pixels(5, 5), clRed);
    TBitmap dst;
    dst.SetPixelFormat(pf24bit);
    dst.SetSize(20, 20);
    conn->DrawImage(dst.Canvas(), 2, 2, 0, 0);
    EXPECT_EQ(dst.Canvas()->Pixels(10, 10), clRed);
    EXPECT_EQ(dst.Canvas()->Pixels(1, 1), clBlack);

    // Cleared because adding the image has already raised the count.
    changes = 0;
    conn->ImageLists()->Items(1)->SetName("big");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(conn->Item(1)->Description(), "big");

    // A linked list going away leaves its link empty.
    FreeObj(small);
    EXPECT_EQ(conn->ImageLists()->Items(0)->ImageList(), nullptr);
    EXPECT_EQ(conn->GetImageCount(0), -1);
    EXPECT_EQ(conn->ImageLists()->Items(0)->DisplayName(), "icons");
    FreeObj(red);
    FreeObj(form);
}

// Reads one malformed text after another and looks for a fragment in the error message. An
// exception that is not an EReadError is not caught here and fails the test.
TEST(ImageListConnector, BadCollectionTextsAreReadErrors) {
    struct Case {
        const char* body;
        const char* expect;
    } cases[] = {
        {"ImageLists = <\n item\n Bogus = 1\n end>",
         "Line 5: Error reading Connector1.ImageLists[0].Bogus: Property Bogus does not exist"},
        {"ImageLists = <\n thing\n end>", "'item' expected"},
        // Unclosed: the enclosing object's 'end' closes the item, the next one is no item.
        {"ImageLists = <\n item\n Name = 'a'\n", "Line 8: 'item' expected"},
        {"ImageLists = <\n item\n end\n", "Line 7: 'item' expected"},
        {"Tag = <>", "Property Tag is not an object"},
        {"ImageLists = <\n item\n ImageList = NoSuchList\n end>", "NoSuchList"},
    };
    for (const Case& c : cases) {
        AnsiString text =
            AnsiString("object F: TForm\n object Connector1: TVisImageListConnector\n") + c.body +
            "\n end\nend\n";
        // Each text gets a new form, so nothing left by a failed read can affect the next case.
        auto* form = CreateObj<TForm>(nullptr, CreateNew);
        try {
            ReadComponentFromText(form, text);
            ADD_FAILURE() << "no error for: " << c.body;
        } catch (const EReadError& e) {
            EXPECT_NE(e.Message().find(c.expect), std::string::npos) << e.Message();
        }
        FreeObj(form);
    }
}
