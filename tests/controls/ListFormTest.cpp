// Lists and their items read from form texts through the class layer, the image lists seen
// through the class library's interface (read back as pixels), the alpha object's picture
// lookup, update mode after a damaged load, and the image-list helpers for controls.
#include "ControlsTestEnv.h"
#include "ImageFixtures.h"
#include "base/FormReader.h"
#include "controls/VisCont.h"
#include "controls/VisGraph.h"
#include "controls/VisImageListConnector.h"
#include "controls/VisImageLists.h"
#include "controls/VisObjects.h"

#include <gtest/gtest.h>

namespace {

using imgfix::Solid;
using imgfix::TwoImages;

// The stream's bytes as a form writes a binary value: {hex}, split over lines.
AnsiString Hex(TMemoryStream& m) {
    static const char* d = "0123456789ABCDEF";
    AnsiString h = "{";
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    for (int64_t i = 0; i < m.Size(); ++i) {
        // The break comes before bytes 0, 32, 64 and so on, so the digits start on a line of their
        // own. An empty stream gives just {}.
        if (i % 32 == 0) h += "\n      ";
        h += d[p[i] >> 4];
        h += d[p[i] & 15];
    }
    return h + "}";
}

// Uses the item's own WriteData, so the text is what the Internal property of that item class
// reads back.
AnsiString RecordHex(TVisListItem* item) {
    TMemoryStream m;
    item->WriteData(&m);
    return Hex(m);
}

// A short PCM wave file image.
std::vector<uint8_t> WaveBytes() {
    std::vector<uint8_t> w = {'R', 'I', 'F',  'F',  44,  0,   0,    0,    'W', 'A', 'V',
                              'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                              1,   0,   0x40, 0x1F, 0,   0,   0x40, 0x1F, 0,   0,   1,
                              0,   8,   0,    'd',  'a', 't', 'a',  8,    0,   0,   0};
    // The header above already counts these eight sample bytes, so the loop's bound cannot be
    // changed alone.
    for (int i = 0; i < 8; ++i) w.push_back(uint8_t(128 + i));
    return w;
}

// The caller owns the bitmap and has to free it.
TBitmap* Canvas24(int w, int h, TColor c) { return Solid(w, h, c); }

}  // namespace

// Every kind of item written by the writer and read back from a form: binary records, nested
// items joining their lists, design positions, string lines, compression, waves and bitmaps.
TEST(ListForm, ItemsOfEveryKindLoadFromAFormText) {
    // The records a writer would put into the form.
    auto* proto = CreateComponent<TVisStringList>(nullptr);
    // The prototype items exist only to produce records. They are freed before the form is read.
    auto* s1 = static_cast<TVisStringListItem*>(proto->Add());
    s1->SetDescription("first");
    s1->SetIdent(7);
    s1->Items()->SetText("alpha\r\nbeta\r\n");
    auto* s2 = static_cast<TVisStringListItem*>(proto->Add());
    s2->SetCompressed(true);
    // One line of 300 equal characters, stored compressed in the record, has to come back whole
    // from the form.
    s2->Items()->SetText(AnsiString(300, 'z') + "\r\n");
    auto* imgProto = CreateComponent<TVisImageList>(nullptr);
    TVisImageListItem* two = TwoImages(imgProto);
    TMemoryStream imagePart;
    {  // the image part alone: the "Bitmap" property of an image item
        TMemoryStream rec;
        two->WriteData(&rec);
        // flags (1), then Height, Width, AllocBy (4 each), Masked (1): the rest is the part.
        rec.SetPosition(1 + 13);
        // The count has to match the position set above: 1 + 3 * 4 + 1 = 14 bytes are skipped, and
        // the remaining Size - 14 are copied. A change to the fields before the image part has to
        // change both numbers.
        imagePart.CopyFrom(&rec, rec.Size() - 14);
    }
    TBitmap* green = Solid(5, 4, clLime);
    TMemoryStream bmpData;
    {
        TMemoryStream m;
        green->SaveToStream(&m);
        // The Data property of a bitmap is a 4-byte length followed by that many bytes of the
        // saved bitmap. Memory() starts at the first byte whatever the stream's position, so no
        // rewind is needed.
        uint32_t n = static_cast<uint32_t>(m.Size());
        bmpData.WriteBuffer(&n, 4);
        bmpData.WriteBuffer(m.Memory(), static_cast<int32_t>(n));
    }
    TMemoryStream waveData;
    {
        // The same layout as for the bitmap: a 4-byte length, then the wave file image.
        std::vector<uint8_t> w = WaveBytes();
        uint32_t n = static_cast<uint32_t>(w.size());
        waveData.WriteBuffer(&n, 4);
        waveData.WriteBuffer(w.data(), static_cast<int32_t>(n));
    }

    // The items take different roads on purpose of coverage: Item1, Item2 and Img1 get their
    // content from a whole record in Internal, Item3 gets it from named properties and a string
    // list, Img2 gets its pixels from the image part alone, and the wave and the bitmap come from
    // length-prefixed data.
    AnsiString text = "object F: TForm\n"
                      "  object Strings1: TVisStringList\n"
                      "    Left = 8\n"
                      "    Top = 40\n"
                      "    DefaultCompressed = True\n"
                      "    object Item1: TVisStringListItem\n"
                      "      Internal = " +
                      RecordHex(s1) +
                      "\n"
                      "    end\n"
                      "    object Item2: TVisStringListItem\n"
                      "      Internal = " +
                      RecordHex(s2) +
                      "\n"
                      "    end\n"
                      "    object Item3: TVisStringListItem\n"
                      "      Compressed = True\n"
                      "      Description = 'lines'\n"
                      "      Items.Strings = (\n"
                      "        'one'\n"
                      "        'two')\n"
                      "    end\n"
                      "  end\n"
                      "  object Waves1: TVisWaveList\n"
                      "    Left = 100\n"
                      "    object Wave1: TVisWaveListItem\n"
                      "      Wave.Data = " +
                      Hex(waveData) +
                      "\n"
                      "    end\n"
                      "  end\n"
                      "  object Bitmaps1: TVisBitmapList\n"
                      "    DefaultPixelFormat = spf8bit\n"
                      "    Left = 8\n"
                      "    Top = 8\n"
                      "    object Bmp1: TVisBitmapListItem\n"
                      "      Bitmap.Data = " +
                      Hex(bmpData) +
                      "\n"
                      "    end\n"
                      "  end\n"
                      "  object Images1: TVisImageList\n"
                      "    DefaultPixelFormat = spf16bit\n"
                      "    Left = 64\n"
                      "    object Img1: TVisImageListItem\n"
                      "      Internal = " +
                      RecordHex(two) +
                      "\n"
                      "    end\n"
                      "    object Img2: TVisImageListItem\n"
                      "      Masked = True\n"
                      "      Bitmap = " +
                      Hex(imagePart) +
                      "\n"
                      "    end\n"
                      "  end\n"
                      "end\n";
    // The text now holds all the data as hex digits. With the sources gone, whatever the checks
    // below find can only have come from reading the form.
    FreeObj(proto);
    FreeObj(imgProto);
    FreeObj(green);

    auto* form = CreateObj<TForm>(nullptr, CreateNew);
    ReadComponentFromText(form, text);
    auto* strings = dynamic_cast<TVisStringList*>(form->FindComponent("Strings1"));
    auto* waves = dynamic_cast<TVisWaveList*>(form->FindComponent("Waves1"));
    auto* bitmaps = dynamic_cast<TVisBitmapList*>(form->FindComponent("Bitmaps1"));
    auto* images = dynamic_cast<TVisImageList*>(form->FindComponent("Images1"));
    // FindComponent results pass through dynamic_cast, so a missing component or one of another
    // class is null here. The assertion ends the test before such a pointer is used.
    ASSERT_TRUE(strings && waves && bitmaps && images);

    // Nested items are owned by the form and have joined their lists, in order.
    ASSERT_EQ(strings->Count(), 3);
    EXPECT_EQ(strings->Item(0), form->FindComponent("Item1"));
    // The item sits inside the list in the text but belongs to the form. The list refers to it
    // without being its owner.
    EXPECT_EQ(strings->Item(0)->Owner(), form);
    EXPECT_EQ(strings->Items(0)->Description(), "first");
    EXPECT_EQ(strings->Items(0)->Ident(), 7);
    EXPECT_EQ(strings->Items(0)->Items()->Text(), "alpha\r\nbeta\r\n");
    EXPECT_TRUE(strings->Items(1)->Compressed());
    EXPECT_EQ(strings->Items(1)->Items()->Get(0), AnsiString(300, 'z'));
    EXPECT_TRUE(strings->Items(2)->Compressed());
    EXPECT_EQ(strings->Items(2)->Description(), "lines");
    EXPECT_EQ(strings->Items(2)->Items()->Text(), "one\r\ntwo\r\n");
    // DesignInfo packs Top into the high 16 bits and Left into the low ones: Top 40 and Left 8
    // give 40 * 65536 + 8 = 2621448.
    EXPECT_EQ(strings->DesignInfo(), (40 << 16) | 8);
    EXPECT_TRUE(strings->DefaultCompressed());

    ASSERT_EQ(waves->Count(), 1);
    EXPECT_EQ(waves->Items(0)->Wave()->Data(), WaveBytes());
    EXPECT_EQ(waves->Items(0)->Wave()->SampleRate(), 8000u);
    // The text gives only Left for this list, so the high half stays 0 and the value is plain 100.
    EXPECT_EQ(waves->DesignInfo(), 100);

    ASSERT_EQ(bitmaps->Count(), 1);
    EXPECT_EQ(bitmaps->DefaultPixelFormat(), spf8bit);
    // Of the 5 x 4 bitmap, this call returns the width.
    EXPECT_EQ(bitmaps->GetImageSize(0, 0), 5);
    EXPECT_EQ(bitmaps->GetPixelColor(0, TPoint(2, 2), 0), clLime);

    ASSERT_EQ(images->Count(), 2);
    EXPECT_EQ(images->DefaultPixelFormat(), spf16bit);
    EXPECT_EQ(images->GetImageCount(0), 2);
    EXPECT_TRUE(images->GetMasked(0));
    // The arguments are entry, point, then image within the entry. Point (8, 8) lies outside the
    // masked 4 x 4 corner of the first image, so it shows the image's own colour.
    EXPECT_EQ(images->GetPixelColor(0, TPoint(8, 8), 1), clBlue);
    EXPECT_EQ(images->GetImageCount(1), 2);
    EXPECT_EQ(images->GetPixelColor(1, TPoint(8, 8), 0), clRed);

    // What the lists hold is written back the same way.
    TMemoryStream again;
    strings->Item(0)->WriteData(&again);
    TMemoryStream first;
    // The record is compared with that of a new item given the same values, byte for byte. This
    // item joins no list and has no owner, so it is freed by hand.
    auto* check = CreateComponent<TVisStringListItem>(nullptr);
    check->SetDescription("first");
    check->SetIdent(7);
    check->Items()->SetText("alpha\r\nbeta\r\n");
    check->WriteData(&first);
    EXPECT_EQ(Hex(again), Hex(first));
    FreeObj(check);

    // Freeing the form frees the items; the lists keep none of them.
    FreeObj(form);
}

TEST(ListForm, BadItemValuesAreReadErrorsNamingTheLine) {
    // The body is one property line of an item, and the part is text the error message has to
    // contain besides the line number.
    struct Case {
        const char* body;
        const char* part;
    };
    // In the fifth case the count of 4 is met by the four bytes after it, so the length check
    // passes and the refusal comes from the wave class, which is why its name is expected. In the
    // case before it, the same count has no bytes behind it.
    const Case cases[] = {
        {"Internal = 12", "Internal"},
        {"Internal = {08}", "read error"},               // payload flag without a payload
        {"Internal = {02054142}", "read error"},         // a description longer than the data
        {"Wave.Data = {04000000}", "read error"},        // a count beyond the data
        {"Wave.Data = {0400000052494646}", "TVisWave"},  // not a wave
        {"Items.Strings = 'x'", "Strings"},
        {"Left = 'x'", "Left"},
        {"Left = 70000", "Left"},
        {"Compressed = 3", "Compressed"},
    };
    for (const Case& c : cases) {
        AnsiString text = AnsiString("object F: TForm\n  object W: TVisWaveList\n"
                                     "    object I: TVisWaveListItem\n      ") +
                          c.body + "\n    end\n  end\nend\n";
        if (AnsiString(c.body).find("Items") != AnsiString::npos)
            text = AnsiString("object F: TForm\n  object W: TVisStringList\n"
                              "    object I: TVisStringListItem\n      ") +
                   c.body + "\n    end\n  end\nend\n";
        auto* form = CreateObj<TForm>(nullptr, CreateNew);
        try {
            ReadComponentFromText(form, text);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure and goes on,
            // so the form is still freed below.
            ADD_FAILURE() << c.body << " was accepted";
        } catch (const EReadError& e) {
            EXPECT_NE(e.Message().find("Line 4"), AnsiString::npos) << e.Message();
            EXPECT_NE(e.Message().find(c.part), AnsiString::npos) << c.body << ": " << e.Message();
        }
        FreeObj(form);
    }
}

// The class library's interface of our lists: count, size, GetBitmap and Draw reach the
// entries (image I of the class library is the first image of entry I).
TEST(ListForm, ImageListsDrawThroughTheClassLibraryInterface) {
    auto* bl = CreateComponent<TVisBitmapList>(nullptr);
    TBitmap* red = Solid(6, 5, clRed);
    static_cast<TVisBitmapListItem*>(bl->Add())->SetBitmap(red);
    bl->Add();  // empty
    auto* il = CreateComponent<TVisImageList>(nullptr);
    TwoImages(il);

    // Held as base class pointers, so the calls below see only what TCustomImageList declares.
    TCustomImageList* lists[] = {bl, il};
    EXPECT_EQ(lists[0]->Count(), 2);
    EXPECT_EQ(lists[0]->Width(), 6);
    EXPECT_EQ(lists[0]->Height(), 5);
    // TwoImages adds a single entry with two images, and Count reports entries, so the answer is 1
    // and not 2.
    EXPECT_EQ(lists[1]->Count(), 1);
    EXPECT_EQ(lists[1]->Width(), 16);

    TBitmap got;
    lists[0]->GetBitmap(0, &got);
    TPixels px = ReadBitmap(&got);
    ASSERT_EQ(px.W, 6);
    EXPECT_EQ(px.At(5, 4), RGB(255, 0, 0));
    // A new bitmap is needed here: the earlier one still holds the red picture and could not show
    // that nothing was delivered.
    TBitmap none;
    lists[0]->GetBitmap(1, &none);  // an empty entry gives nothing
    EXPECT_TRUE(none.Empty());
    lists[1]->GetBitmap(0, &got);
    px = ReadBitmap(&got);
    ASSERT_EQ(px.W, 16);
    EXPECT_EQ(px.At(10, 10), RGB(255, 0, 0));

    TBitmap* dst = Canvas24(40, 20, clWhite);
    // The 6 x 5 bitmap at (2, 3) covers x from 2 to 7 and y from 3 to 7. Pixel (7, 7) is therefore
    // its last one, and (8, 3) is the first to its right.
    lists[0]->Draw(dst->Canvas(), 2, 3, 0);
    // Drawn at (20, 0), so canvas pixel (21, 1) is image pixel (1, 1), inside the masked corner,
    // and (30, 10) is image pixel (10, 10).
    lists[1]->Draw(dst->Canvas(), 20, 0, 0);
    // If this drew anything, it would cover (0, 0), which is checked to be white below.
    lists[1]->Draw(dst->Canvas(), 0, 0, 5);  // out of range: nothing
    px = ReadBitmap(dst);
    EXPECT_EQ(px.At(2, 3), RGB(255, 0, 0));
    EXPECT_EQ(px.At(7, 7), RGB(255, 0, 0));
    EXPECT_EQ(px.At(8, 3), RGB(255, 255, 255));
    EXPECT_EQ(px.At(21, 1), RGB(255, 255, 255));  // the masked corner keeps the background
    EXPECT_EQ(px.At(30, 10), RGB(255, 0, 0));
    EXPECT_EQ(px.At(0, 0), RGB(255, 255, 255));
    FreeObj(dst);
    FreeObj(red);
    FreeObj(il);
    FreeObj(bl);
}

// The alpha object takes its picture through the registered lookup: entry and image of our
// lists, none (not a blank square) where there is no picture.
TEST(ListForm, AlphaObjectFindsPicturesOfOurLists) {
    auto* bl = CreateComponent<TVisBitmapList>(nullptr);
    TBitmap* red = Solid(4, 3, clRed);
    static_cast<TVisBitmapListItem*>(bl->Add())->SetBitmap(red);
    bl->Add();
    auto* il = CreateComponent<TVisImageList>(nullptr);
    TwoImages(il);
    auto* a = CreateObj<TVisAlphaObject>(nullptr);
    // Fetched once and read after every change below, so the test relies on the setters refilling
    // this bitmap and not replacing it.
    TBitmap* mask = a->FillObject()->InternalBitmap();

    a->SetImageList(bl);
    ASSERT_EQ(mask->Width(), 4);
    EXPECT_EQ(ReadBitmap(mask).At(1, 1), RGB(255, 0, 0));
    a->SetListIndex(1);  // an empty entry
    EXPECT_TRUE(mask->Empty());
    // An index past the end is accepted by the setter and empties the picture, just as the empty
    // entry does.
    a->SetListIndex(7);
    EXPECT_TRUE(mask->Empty());

    // The image list has one entry, so the index has to return to 0 before any of its pictures can
    // be found.
    a->SetListIndex(0);
    a->SetImageList(il);
    a->SetImageIndex(1);
    ASSERT_EQ(mask->Width(), 16);
    EXPECT_EQ(ReadBitmap(mask).At(8, 8), RGB(0, 0, 255));
    // The entry holds images 0 and 1, so 2 is the first index without a picture. The blue one must
    // not remain.
    a->SetImageIndex(2);
    EXPECT_TRUE(mask->Empty());

    // The connector's lists are reached the same way.
    auto* plain = CreateComponent<TImageList>(nullptr);
    plain->SetSize(4, 4);
    TBitmap* green = Solid(4, 4, clLime);
    plain->Add(green, nullptr);
    auto* conn = CreateComponent<TVisImageListConnector>(nullptr);
    auto* link = static_cast<TVisBorImageListItem*>(conn->ImageLists()->Add());
    link->SetImageList(plain);
    // The linked list holds a single image, so the image index left at 2 above has to go back to
    // 0.
    a->SetImageIndex(0);
    a->SetImageList(conn);
    ASSERT_EQ(mask->Width(), 4);
    EXPECT_EQ(ReadBitmap(mask).At(2, 2), RGB(0, 255, 0));
    // The object lets go of the connector before either is freed, and the connector goes before
    // the list its item links to.
    a->SetImageList(nullptr);
    FreeObj(a);
    FreeObj(conn);
    FreeObj(plain);
    FreeObj(green);
    FreeObj(red);
    FreeObj(il);
    FreeObj(bl);
}

// A damaged stream fails its load and leaves each list out of update mode: later changes are
// reported again.
TEST(ListForm, AFailedLoadLeavesNoListUpdating) {
    auto* strings = CreateComponent<TVisStringList>(nullptr);
    auto* waves = CreateComponent<TVisWaveList>(nullptr);
    auto* bitmaps = CreateComponent<TVisBitmapList>(nullptr);
    auto* images = CreateComponent<TVisImageList>(nullptr);
    // Each list gets an item first, so that its stream contains a record that can be cut.
    static_cast<TVisStringListItem*>(strings->Add())->Items()->SetText("a\r\nb\r\n");
    {
        std::vector<uint8_t> w = WaveBytes();
        TMemoryStream m;
        m.WriteBuffer(w.data(), static_cast<int32_t>(w.size()));
        // Writing leaves the position at the end, so the load would find no data without this
        // rewind.
        m.SetPosition(0);
        static_cast<TVisWaveListItem*>(waves->Add())->Wave()->LoadFromStream(&m);
    }
    TBitmap* red = Solid(3, 3, clRed);
    static_cast<TVisBitmapListItem*>(bitmaps->Add())->SetBitmap(red);
    TwoImages(images);

    int changes = 0;
    // The event captures the counter by reference, so the four lists that receive it all count
    // into the same variable.
    TNotifyEvent count([&](TObject*) { ++changes; }, nullptr);
    // Wraps the operations of one list, letting a single loop run over four list classes. A list's
    // write and read have to pass the same flag, since it is part of how the stream is written;
    // strings and bitmaps use true, waves and images false.
    struct Target {
        std::function<void(TStream*)> write, read;
        std::function<void()> add, clear;
    };
    std::vector<Target> targets = {
        {[&](TStream* s) { strings->WriteToStream(s, true); },
         [&](TStream* s) { strings->ReadFromStream(s, true); }, [&] { strings->Add(); },
         [&] { strings->Clear(); }},
        {[&](TStream* s) { waves->WriteToStream(s, false); },
         [&](TStream* s) { waves->ReadFromStream(s, false); }, [&] { waves->Add(); },
         [&] { waves->Clear(); }},
        {[&](TStream* s) { bitmaps->WriteToStream(s, true); },
         [&](TStream* s) { bitmaps->ReadFromStream(s, true); }, [&] { bitmaps->Add(); },
         [&] { bitmaps->ClearItems(); }},
        {[&](TStream* s) { images->WriteToStream(s, false); },
         [&](TStream* s) { images->ReadFromStream(s, false); }, [&] { images->Add(); },
         [&] { images->ClearItems(); }},
    };
    // The handlers are attached after the lists were filled, so filling them is not counted.
    strings->OnChange = count;
    waves->OnChange = count;
    bitmaps->OnChange = count;
    images->OnChange = count;
    for (size_t k = 0; k < targets.size(); ++k) {
        TMemoryStream full;
        // Written once, before the inner loop, because that loop clears the list. Both cuts are
        // thus taken from the same complete stream.
        targets[k].write(&full);
        // Cut inside the last record: the count and the first bytes are there.
        for (int64_t cutAt : {full.Size() - 2, int64_t(6)}) {
            TMemoryStream cut;
            // The source has to be rewound for each cut, as the previous copy left its position
            // further on.
            full.SetPosition(0);
            cut.CopyFrom(&full, cutAt);
            cut.SetPosition(0);
            EXPECT_ANY_THROW(targets[k].read(&cut)) << "list " << k;
            // Reset after the failed read, so that any notices sent during the read itself do not
            // count.
            changes = 0;
            // A list still in update mode would hold its notice back and leave the counter at 0.
            targets[k].add();
            EXPECT_EQ(changes, 1) << "list " << k << " is still updating";
            changes = 0;
            // Clearing has to give one notice for the whole operation, however many items go.
            targets[k].clear();
            EXPECT_EQ(changes, 1) << "list " << k;
        }
    }
    FreeObj(red);
    FreeObj(images);
    FreeObj(bitmaps);
    FreeObj(waves);
    FreeObj(strings);
}

// Drawing an image into a rectangle: stretched, centred and offset, through the mask of a
// masked image or keyed on the transparent colour of a bitmap.
TEST(ListForm, DrawInRectAndDrawExPlaceTheImage) {
    auto* il = CreateComponent<TVisImageList>(nullptr);
    TwoImages(il);
    auto* bl = CreateComponent<TVisBitmapList>(nullptr);
    // Blue all over at first; the left half is then painted green, which makes the bottom-left
    // pixel, and so the transparent colour, green.
    TBitmap* keyed = Solid(4, 4, clBlue);
    keyed->Canvas()->Brush()->SetColor(clLime);
    keyed->Canvas()->FillRect(TRect(0, 0, 2, 4));  // left half green, bottom-left is the key
    static_cast<TVisBitmapListItem*>(bl->Add())->SetBitmap(keyed);

    TBitmap* dst = Canvas24(64, 64, clWhite);
    TRect out;
    // Here the image index comes before the entry index, the reverse of GetPixelColor. Stretching
    // 16 x 16 to 32 x 32 doubles each pixel, so the 4 x 4 masked corner covers 0 to 7 both ways:
    // (3, 3) stays white and (9, 9) is red.
    il->DrawInRect(dst->Canvas(), TRect(0, 0, 32, 32), out, 0, 0, vdbStretch);
    EXPECT_EQ(out, TRect(0, 0, 32, 32));
    TPixels px = ReadBitmap(dst);
    EXPECT_EQ(px.At(3, 3), RGB(255, 255, 255));  // the masked corner, doubled to 8 x 8
    EXPECT_EQ(px.At(9, 9), RGB(255, 0, 0));
    EXPECT_EQ(px.At(31, 31), RGB(255, 0, 0));
    EXPECT_EQ(px.At(33, 33), RGB(255, 255, 255));

    // Image 1 keeps its 16 x 16 size in a 32 x 32 area, which leaves (32 - 16) / 2 = 8 on each
    // side: 32 + 8 = 40 up to 56.
    il->DrawInRect(dst->Canvas(), TRect(32, 32, 64, 64), out, 1, 0, vdbCenter);
    EXPECT_EQ(out, TRect(40, 40, 56, 56));
    px = ReadBitmap(dst);
    EXPECT_EQ(px.At(40, 40), RGB(0, 0, 255));
    EXPECT_EQ(px.At(39, 39), RGB(255, 255, 255));

    // The rectangle still holds the result of the previous call, so it has to be emptied when
    // there is nothing to draw.
    il->DrawInRect(dst->Canvas(), TRect(0, 0, 10, 10), out, 5, 0, 0);  // no such image
    EXPECT_TRUE(out.IsEmpty());

    // Keyed: the bitmap's transparent colour (its bottom-left pixel) leaves the background.
    TBitmap* dst2 = Canvas24(16, 16, clWhite);
    // The offset packs x into the low 16 bits and y into the high ones, so this value moves the
    // image by (2, 3), to x from 2 to 5 and y from 3 to 6. Pixel (1, 1) lies in the rectangle
    // passed in but outside the moved one, and stays white.
    bl->DrawEx(dst2->Canvas(), TRect(0, 0, 4, 4), 0, 0, (3u << 16) | 2u, vdbTransparent);
    px = ReadBitmap(dst2);
    EXPECT_EQ(px.At(2, 3), RGB(255, 255, 255));  // green keyed out, moved by (2, 3)
    EXPECT_EQ(px.At(5, 6), RGB(0, 0, 255));
    EXPECT_EQ(px.At(1, 1), RGB(255, 255, 255));
    // Without the transparent flag the green half is drawn like any other colour.
    bl->DrawEx(dst2->Canvas(), TRect(8, 8, 12, 12), 0, 0, 0, 0);  // opaque
    px = ReadBitmap(dst2);
    EXPECT_EQ(px.At(8, 8), RGB(0, 255, 0));
    FreeObj(dst2);
    FreeObj(dst);
    FreeObj(keyed);
    FreeObj(bl);
    FreeObj(il);
}

TEST(ListForm, ImageListHelpersForControls) {
    auto* plain = CreateComponent<TImageList>(nullptr);
    plain->SetSize(4, 4);
    TBitmap* green = Solid(4, 4, clLime);
    plain->Add(green, nullptr);
    auto* il = CreateComponent<TVisImageList>(nullptr);
    TwoImages(il);
    auto* conn = CreateComponent<TVisImageListConnector>(nullptr);
    static_cast<TVisBorImageListItem*>(conn->ImageLists()->Add())->SetImageList(plain);

    struct Case {
        TCustomImageList* list;
        int index, listIndex;
        bool valid;
    };
    // A plain list ignores the list index, so 9 is valid there, and its one image makes 1 and -1
    // invalid. The image list has one entry with two images: image 1 is valid, image 2 and entry 1
    // are not. The connector's first entry leads to the plain list, so again only image 0 exists.
    const Case cases[] = {
        {nullptr, 0, 0, false}, {plain, 0, 9, true}, {plain, 1, 0, false},
        {plain, -1, 0, false},  {il, 1, 0, true},    {il, 2, 0, false},
        {il, 0, 1, false},      {conn, 0, 0, true},  {conn, 1, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidImageIndex(c.list, c.index, c.listIndex), c.valid)
            << c.index << "/" << c.listIndex;
    EXPECT_TRUE(IsImageListConnector(conn));
    EXPECT_FALSE(IsImageListConnector(il));
    // Null is a permitted argument and simply counts as no connector.
    EXPECT_FALSE(IsImageListConnector(nullptr));

    TBitmap* dst = Canvas24(40, 20, clWhite);
    DrawListImage(plain, dst->Canvas(), 1, 1, 0, 0);
    // Image 1 is the blue one and has no masked corner, so pixel (21, 1) is blue here, where the
    // first image would leave the background.
    DrawListImage(il, dst->Canvas(), 20, 0, 1, 0);
    // A null list has to be tolerated and draw nothing.
    DrawListImage(nullptr, dst->Canvas(), 0, 0, 0, 0);
    TPixels px = ReadBitmap(dst);
    EXPECT_EQ(px.At(2, 2), RGB(0, 255, 0));
    EXPECT_EQ(px.At(21, 1), RGB(0, 0, 255));
    FreeObj(dst);
    FreeObj(conn);
    FreeObj(il);
    FreeObj(green);
    FreeObj(plain);
}

TEST(ListForm, SmallNumericAndStringHelpers) {
    // The second argument limits how many values count: with 1 the result is 2.5 although a
    // smaller value follows, and with 0 it is 0.0.
    const double v[] = {2.5, -1.25, 7.0};
    EXPECT_DOUBLE_EQ(MinValue(v, 3), -1.25);
    EXPECT_DOUBLE_EQ(MinValue(v, 1), 2.5);
    EXPECT_DOUBLE_EQ(MinValue(v, 0), 0.0);
    // An empty string gives a null pointer, not a pointer to an empty text, so callers can tell
    // the two apart. The wide version below keeps the same rule.
    EXPECT_EQ(VisStrToPChar(""), nullptr);
    AnsiString s = "text";
    EXPECT_STREQ(VisStrToPChar(s), "text");
    EXPECT_EQ(VisWideToPWideChar(L""), nullptr);
    WideString w = L"wide";
    EXPECT_STREQ(VisWideToPWideChar(w), L"wide");
}
