// Sub-objects: change notification, bevel widths and coupling, gradients, fills, summaries.
#include "ControlsTestEnv.h"

#include "base/FormReader.h"
#include "base/ImgList.h"
#include "controls/VisPNGImage.h"
#include "controls/VisObjects.h"

#include <gtest/gtest.h>

namespace {
// Exercises the bevel, caption, gradient, fill, alpha, effect and small bar objects directly,
// mostly without a control around them. A Counter bound to OnChange counts notifications, which
// shows when a setter reports a change, when an update bracket merges or drops reports, and that
// Assign reports once. The Counter lives on the test's stack, so the object pointing at it is
// freed before the test returns. The later tests set properties through the class info as the form
// reader does, and follow image list links through global names, forward references and the
// freeing of the list.
struct Counter {
    int N = 0;
    void Hit(TObject*) { ++N; }
};
}  // namespace

// The expected counts are running totals, so a step inserted in the middle shifts every number
// after it.
TEST(SubObject, SettersNotifyOnlyOnChangeAndUpdateBracketsSwallow) {
    auto* b = CreateObj<TVisBevel>(nullptr);
    Counter c;
    b->OnChange = TNotifyEvent(&c, &Counter::Hit);
    b->SetWidthOuter(1);  // unchanged
    EXPECT_EQ(c.N, 0);
    b->SetWidthOuter(3);
    EXPECT_EQ(c.N, 1);
    b->BeginUpdate();
    b->SetMode(bmEdge);
    b->SetEdgeStyle(etBump);
    // With false the bracket ends silently: both changes are kept, but no notification is sent
    // then or later.
    b->EndUpdate(false);
    EXPECT_EQ(c.N, 1);
    b->BeginUpdate();
    b->SetMode(bmCustom);
    // With true the bracket sends one notification when it closes, taking the count from 1 to 2.
    b->EndUpdate(true);
    EXPECT_EQ(c.N, 2);
    b->SetStandardStyle(lsRaised);  // notifies only in bmStandard
    EXPECT_EQ(c.N, 2);
    b->SetMode(bmStandard);
    b->SetStandardStyle(lsSingle);
    // Two reports since the last check: the switch to bmStandard, and the new style, which now
    // counts because that mode uses it.
    EXPECT_EQ(c.N, 4);
    FreeObj(b);
}

// The same object is taken from mode to mode, so values set for one mode remain and show which of
// them the next one ignores.
TEST(SubObject, BevelTotalWidths) {
    auto* b = CreateObj<TVisBevel>(nullptr);
    EXPECT_EQ(b->TotalWidth(), 0);
    b->SetStyleOuter(bvFrameRaised);
    b->SetWidthOuter(2);
    // A frame style adds one pixel to the ring's own width: 2 + 1 = 3.
    EXPECT_EQ(b->TotalWidth(), 3);
    b->SetStyleInner(bvLowered);
    b->SetBorderWidth(4);
    EXPECT_EQ(b->TotalWidth(), 3 + 1 + 4);
    b->SetMode(bmStandard);
    b->SetStandardStyle(lsDoubleRaised);
    b->SetBorderInnerWidth(1);
    // The standard style gives 2 and the inner border 1. The BorderWidth of 4 set before is not
    // counted in this mode.
    EXPECT_EQ(b->TotalWidth(), 3);
    b->SetMode(bmEdge);
    EXPECT_EQ(b->TotalWidth(), 3);
    b->SetBorderSides({});
    // Without sides the two edge pixels go, and just the inner border of 1 is left.
    EXPECT_EQ(b->TotalWidth(), 1);
    b->SetMode(bmWindows);
    // The sides are still empty here, yet the width is back to 3, so bmWindows does not depend on
    // them.
    EXPECT_EQ(b->TotalWidth(), 3);
    b->SetMode(bmCustom);
    b->SetBorderInnerWidth(0);
    b->SetBorderWidth(0);
    b->SetStyleOuter(bvShadow);
    b->SetWidthInner(2);
    b->SetWidthOuter(5);
    // For a shadow the total takes the inner width of 2 alone, while ClientOffset adds both rings,
    // 2 + 5 = 7. The border widths were set to 0 first so that they don't blur this.
    EXPECT_EQ(b->TotalWidth(), 2);
    EXPECT_EQ(b->ClientOffset(), 7);
    FreeObj(b);
}

// bvShadow describes both rings together: choosing it for one overwrites the other, here bvRaised.
// Taking one ring out of it can't leave half a shadow, so the other falls back to bvNone.
TEST(SubObject, ShadowStyleAppliesToBothRings) {
    auto* b = CreateObj<TVisBevel>(nullptr);
    b->SetStyleInner(bvRaised);
    b->SetStyleOuter(bvShadow);
    EXPECT_EQ(b->StyleInner(), bvShadow);
    b->SetStyleInner(bvLowered);
    EXPECT_EQ(b->StyleOuter(), bvNone);
    FreeObj(b);
}

TEST(SubObject, EdgeBevelWithoutSidesPaintsNothing) {
    auto* bmp = CreateObj<TBitmap>();
    bmp->SetSize(10, 10);
    bmp->Canvas()->Brush()->SetColor(clWhite);
    bmp->Canvas()->FillRect(TRect(0, 0, 10, 10));
    auto* b = CreateObj<TVisBevel>(nullptr);
    b->SetMode(bmEdge);
    b->SetBorderSides({});
    TRect inner;
    // inner is an output: Paint stores the rectangle left inside the bevel there. With no sides
    // that is the whole rectangle, and the white corner pixel shows that nothing was drawn.
    b->Paint(bmp->Canvas(), TRect(0, 0, 10, 10), inner, false);
    EXPECT_EQ(inner, TRect(0, 0, 10, 10));
    EXPECT_EQ(ReadBitmap(bmp).At(0, 0), RGB(255, 255, 255));
    // One side only: the rectangle moves on that side; opaque, the other strips take the brush.
    b->SetBorderSides({fsLeft});
    // The brush changes after the white fill, so a red pixel can come only from this second Paint.
    // Row 0 belongs to the top side, which is switched off, and is therefore filled with the
    // brush.
    bmp->Canvas()->Brush()->SetColor(clRed);
    b->Paint(bmp->Canvas(), TRect(0, 0, 10, 10), inner, false);
    EXPECT_EQ(inner, TRect(2, 0, 10, 10));
    EXPECT_EQ(ReadBitmap(bmp).At(5, 0), RGB(255, 0, 0));
    FreeObj(b);
    FreeObj(bmp);
}

TEST(SubObject, BevelAssignCopiesAndNotifiesOnce) {
    auto* a = CreateObj<TVisBevel>(nullptr);
    auto* b = CreateObj<TVisBevel>(nullptr);
    a->SetMode(bmEdge);
    a->SetLightColor(clRed);
    Counter c;
    b->OnChange = TNotifyEvent(&c, &Counter::Hit);
    b->Assign(a);
    // Mode and light colour both differ, but the copy is reported as one change.
    EXPECT_EQ(c.N, 1);
    EXPECT_EQ(b->Mode(), bmEdge);
    EXPECT_EQ(b->LightColor(), clRed);
    EXPECT_EQ(b->TotalWidth(), 2);
    auto* cap = CreateObj<TVis3DCaption>(nullptr);
    // An object of an unrelated class can't be copied into a bevel, and that has to be an error
    // and not a silent no-op.
    EXPECT_THROW(b->Assign(cap), EConvertError);
    FreeObj(cap);
    FreeObj(a);
    FreeObj(b);
}

TEST(SubObject, Captions) {
    auto* fx = CreateObj<TVisFxCaption>(nullptr);
    fx->SetAngle(360);
    // Angles wrap at a full turn, so 360 is stored as 0.
    EXPECT_EQ(fx->Angle(), 0);
    AnsiString t;
    fx->GetSummaryText(t);
    EXPECT_EQ(t, "{None}");
    fx->SetAngle(45);
    fx->SetStyle(tdRaised);
    fx->GetSummaryText(t);
    EXPECT_EQ(t, "{Raised, rot: 45}");
    FreeObj(fx);
}

TEST(SubObject, GradientColourLists) {
    auto* g = CreateObj<TVisGradient>(nullptr);
    ASSERT_EQ(g->Colors().size(), 16u);
    // TColor keeps blue in the high byte, so the default list of 16 runs from blue to black.
    EXPECT_EQ(g->Colors().front(), 0xFF0000);
    EXPECT_EQ(g->Colors().back(), 0);
    g->SetColorCount(4);
    EXPECT_EQ(g->Colors().size(), 4u);
    g->SetPaletteRealize(true);
    EXPECT_NE(g->Palette(), nullptr);
    // The stops set below decide the colours once the two-colour mode is off.
    g->SetTwoColors(false);
    g->SetColorStops({clNone, clNone, clNone});  // nothing to spread: no colours, no crash
    EXPECT_TRUE(g->Colors().empty());
    g->SetColorStops({clRed, clLime, clBlue});
    // The number of colours between the stops is left open; what must hold is that the list begins
    // and ends exactly on the first and last stop.
    EXPECT_GE(g->Colors().size(), 3u);
    EXPECT_EQ(g->Colors().front(), clRed);
    EXPECT_EQ(g->Colors().back(), clBlue);
    g->SetColorStops({clRed, clNone, clBlue, clLime});
    EXPECT_FALSE(g->Colors().empty());
    AnsiString t;
    g->GetSummaryText(t);
    EXPECT_EQ(t, "tVertical, Col: 4, mult. col mode");  // the name from its third character on
    FreeObj(g);
}

TEST(SubObject, FillObjectDefaultsAndQuietSetters) {
    auto* f = CreateObj<TVisFillObject>(nullptr);
    Counter c;
    f->OnChange = TNotifyEvent(&c, &Counter::Hit);
    EXPECT_EQ(f->Style(), sfNone);
    EXPECT_EQ(f->Options(), (TVisFillOptions{foFillInner, foGrUseBitmap}));
    // With style sfNone the alpha level has no effect on what is drawn, so changing it stays
    // quiet.
    f->SetAlphaLevel(10);
    EXPECT_EQ(c.N, 0);
    f->SetOffsetX(5);  // placement matters only for an untiled bitmap
    EXPECT_EQ(c.N, 0);
    f->SetStyle(sfBitmap);
    f->SetTileMode(tmNone);
    // SetStyle and SetTileMode send reports of their own, so the count is taken afresh before the
    // offsets are checked.
    const int n = c.N;
    f->SetOffsetX(6);
    EXPECT_EQ(c.N, n + 1);
    f->Gradient()->SetColor(clRed);  // inner objects bubble up
    EXPECT_EQ(c.N, n + 2);
    f->Brush()->SetColor(clRed);
    EXPECT_EQ(c.N, n + 3);
    FreeObj(f);
}

TEST(SubObject, ShapeFillHoldsARealPngPictureOnceTheLibraryStarted) {
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(2, 1);
    b.Canvas()->SetPixel(1, 0, clRed);
    TVisPNGObject src;
    src.Assign(&b);
    auto* f = CreateObj<TVisShapeFill>(nullptr);
    ASSERT_NE(dynamic_cast<TVisPNGObject*>(f->Png()), nullptr);
    // src is on the stack, so the fill can't take it over; the red pixel is read from the fill's
    // own picture.
    f->SetPng(&src);
    EXPECT_EQ(dynamic_cast<TVisPNGObject*>(f->Png())->GetPixel(1, 0), clRed);
    FreeObj(f);
    // A program that does not start the PNG unit has no picture to copy into.
    TVisPngFactory saved = VisPngFactory();
    VisRegisterPngFactory(nullptr);
    // A new object is needed because the picture is made when the fill is created; one built
    // earlier would still have it.
    f = CreateObj<TVisShapeFill>(nullptr);
    EXPECT_EQ(f->Png(), nullptr);
    EXPECT_THROW(f->SetPng(&src), EInvalidGraphic);
    FreeObj(f);
    // The factory is shared by the whole process, so leaving it empty would break later tests that
    // need PNG pictures.
    VisRegisterPngFactory(saved);
}

TEST(SubObject, AlphaObjectStrengthAndSummary) {
    auto* a = CreateObj<TVisAlphaObject>(nullptr);
    EXPECT_FALSE(a->StrengthStored());
    a->SetStrength(0.5f);
    EXPECT_TRUE(a->StrengthStored());
    AnsiString t;
    a->GetSummaryText(t);
    // The strength is already 0.5, yet the object counts as disabled, because that depends on the
    // fill style, still sfNone here.
    EXPECT_EQ(t, "{Disabled}");
    a->FillObject()->SetStyle(sfGradient);
    a->GetSummaryText(t);
    EXPECT_EQ(t, "{Enabled (grad), strength: 0.500}");
    FreeObj(a);
}

TEST(SubObject, AlphaMaskFromTheImageList) {
    auto* list = CreateComponent<TImageList>(nullptr);
    list->SetSize(4, 4);
    auto* pic = CreateObj<TBitmap>();
    pic->SetSize(4, 4);
    pic->Canvas()->Brush()->SetColor(clRed);
    pic->Canvas()->FillRect(TRect(0, 0, 4, 4));
    list->Add(pic, nullptr);
    auto* a = CreateObj<TVisAlphaObject>(nullptr);
    a->SetImageList(list);
    // Linking the list is enough to fetch the mask; no index has been set yet, and the width of 4
    // is that of the list's picture.
    EXPECT_EQ(a->FillObject()->InternalBitmap()->Width(), 4);
    a->SetImageIndex(3);  // no such picture: the mask is cleared
    EXPECT_TRUE(a->FillObject()->InternalBitmap()->Empty());
    // The link is cut while the list still exists, and the list itself is freed last.
    a->SetImageList(nullptr);
    FreeObj(a);
    FreeObj(pic);
    FreeObj(list);
}

TEST(SubObject, AlphaObjectLetsGoOfAListFreedElsewhere) {
    // The list has another owner than the control, so no removal notification reaches the
    // control: the alpha object must not keep (and later unregister from) the freed list.
    auto* listOwner = CreateComponent<TComponent>(nullptr);
    auto* list = CreateComponent<TImageList>(listOwner);
    auto* host = CreateComponent<TComponent>(nullptr);
    auto* ctl = CreateComponent<TVisProgress>(host);
    TVisAlphaObject* a = ctl->BitmapEffects()->AlphaBlend();
    a->SetImageList(list);
    ASSERT_EQ(a->ImageList(), list);
    // Frees the list along with its owner while the control lives on, so the link must have been
    // cleared by the time ImageList is read.
    FreeObj(listOwner);
    EXPECT_EQ(a->ImageList(), nullptr);
    a->SetImageIndex(1);  // a mask update with no list
    EXPECT_TRUE(a->FillObject()->InternalBitmap()->Empty());
    // Assign copies the link as well, so a stale pointer in the source would be spread to the
    // copy.
    auto* copy = CreateObj<TVisAlphaObject>(nullptr);
    copy->Assign(a);
    EXPECT_EQ(copy->ImageList(), nullptr);
    FreeObj(copy);
    FreeObj(host);
}

TEST(SubObject, BitmapEffects) {
    auto* e = CreateObj<TVisBitmapEffectObject>(nullptr);
    AnsiString t;
    e->GetSummaryText(t);
    EXPECT_EQ(t, "{Disabled}");
    e->SetBuffered(true);
    ASSERT_NE(e->Buffer(), nullptr);
    e->SetBufferValid(true);
    e->SetGrayScale(true);
    // The buffer holds a result made with the old settings, so a changed effect has to mark it
    // invalid.
    EXPECT_FALSE(e->BufferValid());
    e->SetBrightness(-10);
    e->GetSummaryText(t);
    EXPECT_EQ(t, "{GS,B}");
    e->SetBuffered(false);
    EXPECT_EQ(e->Buffer(), nullptr);
    FreeObj(e);
}

TEST(SubObject, SmallBarAssign) {
    auto* a = CreateObj<TVisSmallBar>(nullptr);
    auto* b = CreateObj<TVisSmallBar>(nullptr);
    a->SetBarCount(50);
    a->SetHSpace(1);
    a->SetBarColor(clYellow);
    a->SetAutoSize(false);
    Counter c;
    b->OnChange = TNotifyEvent(&c, &Counter::Hit);
    b->Assign(a);
    // Four properties differ, but the listener on b hears of them once. VSpace was left alone in
    // both objects and stays at 3.
    EXPECT_EQ(c.N, 1);
    EXPECT_EQ(b->BarCount(), 50);
    EXPECT_EQ(b->HSpace(), 1);
    EXPECT_EQ(b->VSpace(), 3);
    EXPECT_EQ(b->BarColor(), clYellow);
    EXPECT_FALSE(b->AutoSize());
    FreeObj(a);
    FreeObj(b);
}

TEST(SubObject, GradientColorListFromTheFormReader) {
    auto* g = CreateObj<TVisGradient>(nullptr);
    Counter c;
    g->OnChange = TNotifyEvent(&c, &Counter::Hit);
    // Builds by hand the value the reader would pass for a list of colours. The numbers have red
    // in the low byte, so 0x0000FF is clRed.
    TPropValue list;
    list.K = TPropValue::pvList;
    for (int v : {0x0000FF, 0x00FF00, 0xFF0000}) {
        TPropValue item;
        item.Int = v;
        list.List.push_back(item);
    }
    // The property is published as ColorList but sets what ColorStops returns, so it is looked up
    // by the published name.
    const TPropInfo* p = TVisGradient::StaticClassInfo().FindProp("ColorList");
    ASSERT_NE(p, nullptr);
    p->Set(g, list);
    EXPECT_EQ(g->ColorStops(), (std::vector<TColor>{clRed, clLime, clBlue}));
    EXPECT_EQ(c.N, 1);
    // A value left at its default kind is not a list and must be refused.
    TPropValue notAList;
    EXPECT_THROW(p->Set(g, notAList), EConvertError);
    FreeObj(g);
}

TEST(SubObject, InternalLinksToTheLibraryGlobalLists) {
    // Static because the two functions below capture nothing and could not reach an ordinary local
    // variable.
    static TCustomImageList* global = nullptr;
    global = CreateComponent<TImageList>(nullptr);
    // The first function turns a name into a list and the second a list into its name; both answer
    // an unknown argument with null or an empty name.
    VisRegisterGlobalLists(
        [](const AnsiString& n) -> TCustomImageList* { return n == "VisIML30" ? global : nullptr; },
        [](TCustomImageList* l) -> AnsiString { return l == global ? "VisIML30" : ""; });
    auto* a = CreateObj<TVisAlphaObject>(nullptr);
    TPropValue v;
    v.K = TPropValue::pvString;
    v.Str = "VisBML30";
    const TPropInfo* p = TVisAlphaObject::StaticClassInfo().FindProp("Internal");
    ASSERT_NE(p, nullptr);
    p->Set(a, v);  // no such list: nothing linked
    EXPECT_EQ(a->ImageList(), nullptr);
    v.Str = "VisIML30";
    p->Set(a, v);
    EXPECT_EQ(a->ImageList(), global);
    EXPECT_EQ(VisGlobalListName(global), "VisIML30");
    // Unlink and unregister come before the list is freed, so neither the alpha object nor the
    // registered functions can hand out a dead pointer.
    a->SetImageList(nullptr);
    FreeObj(a);
    VisRegisterGlobalLists(nullptr, nullptr);
    FreeObj(global);
}

namespace {
// A root component holding an alpha object, as a form would.
class TAlphaHost : public TComponent {
    UPD_CLASS(TAlphaHost)
public:
    explicit TAlphaHost(TComponent* owner)
        : TComponent(owner), FAlpha(CreateObj<TVisAlphaObject>(this)) {}
    // The alpha object is not an owned component, so it must be freed here. This runs before the
    // base destructor, while a list owned by the host still exists for it to unlink from.
    ~TAlphaHost() override { FreeObj(FAlpha); }
    TVisAlphaObject* Alpha() const { return FAlpha; }

private:
    TVisAlphaObject* FAlpha;
};
// Publishing Alpha as an object property is what lets the reader follow the dotted name
// Alpha.ImageList from the root into the sub-object.
const TClassInfo& TAlphaHost::StaticClassInfo() {
    static const TClassInfo ci{"TAlphaHost", &TComponent::StaticClassInfo(),
                               nullptr,      {props::Object("Alpha", &TAlphaHost::Alpha)},
                               {},           {}};
    return ci;
}
}  // namespace

TEST(SubObject, AlphaObjectImageListIsResolvedAfterTheFormIsRead) {
    // The list comes after the reference in the text: it is found once everything is read.
    auto* host = CreateComponent<TAlphaHost>(nullptr);
    ReadComponentFromText(host, "object Host: TAlphaHost\n"
                                "  Alpha.ImageList = Images\n"
                                "  object Images: TImageList\n"
                                "  end\n"
                                "end\n");
    auto* images = dynamic_cast<TCustomImageList*>(host->FindComponent("Images"));
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(host->Alpha()->ImageList(), images);
    FreeObj(host);

    host = CreateComponent<TAlphaHost>(nullptr);
    // Caught by hand because the message matters too: it must name the component that was not
    // found. ADD_FAILURE does not leave the test, so the host is freed either way.
    try {
        ReadComponentFromText(host, "object Host: TAlphaHost\n  Alpha.ImageList = Nowhere\nend\n");
        ADD_FAILURE() << "an unknown component was accepted";
    } catch (const EReadError& e) {
        EXPECT_NE(e.Message().find("Nowhere"), AnsiString::npos) << e.Message();
    }
    FreeObj(host);
}
