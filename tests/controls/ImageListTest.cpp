// The control library's bitmap list: its entries, the neutral answers out of range, its stream
// and container file, and drawing.
#include "ControlsTestEnv.h"
#include "controls/VisImageLists.h"

#include <gtest/gtest.h>

namespace {
TBitmap* Solid(int w, int h, TColor c) {
    auto* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf24bit);
    b->SetSize(w, h);
    b->Canvas()->Brush()->SetColor(c);
    b->Canvas()->FillRect(TRect(0, 0, w, h));
    return b;
}
}  // namespace

TEST(BitmapList, EntriesAnswerForTheirBitmapAndNeutrallyOutOfRange) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    TBitmap* red = Solid(4, 3, clRed);
    red->Canvas()->SetPixel(0, 2, clBlue);
    static_cast<TVisBitmapListItem*>(list->Add())->SetBitmap(red);
    list->Add();  // an empty entry
    EXPECT_EQ(list->Count(), 2);
    EXPECT_EQ(list->GetImageCount(0), 1);
    EXPECT_EQ(list->GetImageCount(1), 0);
    EXPECT_EQ(list->GetImageCount(2), -1);
    EXPECT_EQ(list->GetImageSize(0, 0), 4);
    EXPECT_EQ(list->GetImageSize(0, 1), 3);
    EXPECT_EQ(list->GetImageSize(5, 0), 0);
    EXPECT_EQ(list->GetImageRect(0, 0), TRect(0, 0, 4, 3));
    EXPECT_TRUE(list->IsValidIndex(0, 0));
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
    list->DrawImage(dst.Canvas(), 1, 1, 0, 0);
    EXPECT_EQ(dst.Canvas()->Pixels(2, 2), clRed);
    EXPECT_EQ(dst.Canvas()->Pixels(0, 0), clBlack);
    FreeObj(red);
    FreeObj(list);
}

TEST(BitmapList, StreamAndContainerFileRoundTrip) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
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
    ASSERT_EQ(offsets.size(), 2u);
    auto* back = CreateComponent<TVisBitmapList>(nullptr);
    back->LoadFromFile(name);
    ASSERT_EQ(back->Count(), 2);
    EXPECT_EQ(back->Items(0)->Description(), "green");
    EXPECT_EQ(back->Items(0)->Ident(), 3);
    EXPECT_EQ(back->Items(0)->PixelFormat(), spf8bit);
    EXPECT_EQ(back->GetPixelColor(0, TPoint(4, 1), 0), clLime);
    EXPECT_EQ(back->GetImageCount(1), 0);

    // A file of another kind is refused.
    auto* strings = CreateComponent<TVisStringList>(nullptr);
    strings->SaveToFile(name);
    EXPECT_THROW(back->LoadFromFile(name), Exception);
    DeleteFileA(name.c_str());
    FreeObj(strings);
    FreeObj(back);
    FreeObj(green);
    FreeObj(list);
}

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
