// The bars as the form reader makes them from a form text: every streamed property arrives.
#include "ControlsTestEnv.h"

#include "base/FormReader.h"

#include <gtest/gtest.h>

namespace {

// Feeds form texts to ReadComponentFromText and reads the results back through the getters of the
// bars it created. The first tests load one text into the plain form of the ProgressForm fixture
// and look bars up by component name. The later ones need a TBarForm, because the event lines of
// their text name handlers that its class info publishes. Layout is checked by resizing that form
// and comparing bounds, so each step there starts from the sizes the previous one left.
const char* const UpdateFormText = R"(object FormUpdateMain: TForm
  Left = 0
  Top = 0
  BorderStyle = bsNone
  ClientHeight = 72
  ClientWidth = 415
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  object PrograsBar: TVisProgress
    Left = 6
    Top = 8
    Width = 402
    Height = 25
    Bar3D = lsDoubleLowered
    Bevel.StyleOuter = bvLowered
    Bevel.Mode = bmEdge
    Bevel.StandardStyle = lsDoubleRaised
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -11
    Font.Name = 'Tahoma'
    Font.Style = [fsBold]
    OptionsText = toCaption
    ParentFont = False
    SmallBar.BarColor = clYellow
    SmallBar.BarCount = 50
    SmallBar.HSpace = 1
    UseFontColor = True
    Step = 1
  end
  object VisProgressTotal: TVisProgress
    Left = 5
    Top = 39
    Width = 402
    Height = 25
    Anchors = [akLeft, akTop]
    MaxValue = -10
    MinValue = -50
    Font3D.Style = tdRaised
    Font3D.LightDepth = 2
    Bevel.BorderSides = [fsLeft, fsTop]
    Bevel.EdgeStyle = etSunken
    SmallBar.VSpace = 4
    SmallBar.AutoSize = False
    ThemeMode = ttmPlatform
    Style = pgBar
    BarColor = clRed
    Direction = mdHorizontalReverse
    Alignment = taLeftJustify
    Delta = 3
  end
end
)";

// GoogleTest builds a new fixture for each test, so every test reads into an empty form, and the
// destructor frees it even when the read throws. Bar returns null both for an unknown name and for
// a component of another class, hence the ASSERT_NE before a bar is used.
struct ProgressForm : ::testing::Test {
    TForm* Form = CreateObj<TForm>(nullptr, CreateNew);
    ~ProgressForm() override { FreeObj(Form); }
    TVisProgress* Bar(const char* name) {
        return dynamic_cast<TVisProgress*>(Form->FindComponent(name));
    }
};

}  // namespace

TEST_F(ProgressForm, UpdateFormBarPropertiesArriveAsSet) {
    ReadComponentFromText(Form, UpdateFormText);
    TVisProgress* bar = Bar("PrograsBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->Parent(), Form);
    EXPECT_EQ(bar->BoundsRect(), Bounds(6, 8, 402, 25));
    EXPECT_EQ(bar->Bar3D(), lsDoubleLowered);
    EXPECT_EQ(bar->Bevel()->StyleOuter(), bvLowered);
    EXPECT_EQ(bar->Bevel()->Mode(), bmEdge);
    EXPECT_EQ(bar->Bevel()->StandardStyle(), lsDoubleRaised);
    // In bmEdge the width comes from the two edge lines, not from the ring styles: the bvLowered
    // streamed above adds nothing, and the total is 2.
    EXPECT_EQ(bar->Bevel()->TotalWidth(), 2);
    EXPECT_EQ(bar->Font()->Name(), "Tahoma");
    EXPECT_EQ(bar->Font()->Height(), -11);
    EXPECT_TRUE(bar->Font()->Style().Contains(fsBold));
    EXPECT_EQ(bar->Font()->Color(), clWindowText);
    EXPECT_FALSE(bar->ParentFont());
    EXPECT_EQ(bar->OptionsText(), toCaption);
    EXPECT_EQ(bar->SmallBar()->BarColor(), clYellow);
    EXPECT_EQ(bar->SmallBar()->BarCount(), 50);
    EXPECT_EQ(bar->SmallBar()->HSpace(), 1);
    // VSpace is absent from the text, so this shows that streaming its neighbours leaves the
    // default of 3 alone.
    EXPECT_EQ(bar->SmallBar()->VSpace(), 3);
    EXPECT_TRUE(bar->UseFontColor());
    EXPECT_EQ(bar->Step(), 1);
    // Not streamed: the defaults stay, so Delta is 1.
    EXPECT_EQ(bar->Style(), pgSmallBar);
    EXPECT_EQ(bar->Delta(), 1);
    EXPECT_EQ(bar->MinValue(), 0);
    EXPECT_EQ(bar->MaxValue(), 100);
    // The loading state must end with the read; a bar still marked csLoading would go on treating
    // setters as part of streaming.
    EXPECT_FALSE(bar->ComponentState().Contains(csLoading));
}

TEST_F(ProgressForm, OtherPublishedPropertiesAndNegativeRange) {
    ReadComponentFromText(Form, UpdateFormText);
    TVisProgress* bar = Bar("VisProgressTotal");
    ASSERT_NE(bar, nullptr);
    // The text gives MaxValue = -10 before MinValue = -50, so for a moment the maximum lies below
    // the default minimum of 0. Neither value may be adjusted against the other during loading, or
    // one of these two checks fails.
    EXPECT_EQ(bar->MinValue(), -50);
    EXPECT_EQ(bar->MaxValue(), -10);
    // No value is streamed. The bar ends at the upper limit of its range, and (-10 + 50) / 40
    // makes that position 100 percent.
    EXPECT_EQ(bar->UserValue(), -10);
    EXPECT_EQ(bar->Position(), 100);
    EXPECT_EQ(bar->Font3D()->Style(), tdRaised);
    EXPECT_EQ(bar->Font3D()->LightDepth(), 2);
    EXPECT_EQ(bar->Bevel()->BorderSides(), (TVisFrameSides{fsLeft, fsTop}));
    EXPECT_EQ(bar->Bevel()->EdgeStyle(), etSunken);
    EXPECT_EQ(bar->SmallBar()->VSpace(), 4);
    EXPECT_FALSE(bar->SmallBar()->AutoSize());
    EXPECT_EQ(bar->ThemeMode(), ttmPlatform);
    EXPECT_EQ(bar->Style(), pgBar);
    EXPECT_EQ(bar->BarColor(), clRed);
    EXPECT_EQ(bar->Direction(), mdHorizontalReverse);
    EXPECT_EQ(bar->Alignment(), taLeftJustify);
    EXPECT_EQ(bar->Delta(), 3);  // a streamed style does not derive Delta
}

TEST_F(ProgressForm, StreamedBarPaintsItsSegmentsAtOnce) {
    ReadComponentFromText(Form, UpdateFormText);
    // Called for its side effect: asking for the handle creates the window, which the bar needs
    // before SetUserValue can paint and record a drawn percent.
    Form->Handle();
    TVisProgress* bar = Bar("PrograsBar");
    ASSERT_NE(bar, nullptr);
    bar->SetUserValue(37);
    EXPECT_EQ(bar->DrawnPercent(), 37);
    // The bitmap is handed over without a size, so RenderBar has to give it one; it stays the
    // test's to free.
    auto* bmp = CreateObj<TBitmap>();
    bar->RenderBar(bmp);
    // Row 12 is the middle of the 25 pixel high bar, and 2 to 400 leaves out the two bevel pixels
    // on each side. The gap of HSpace = 1 makes each segment a run of its own: 37 percent of 50
    // segments is 18.5, of which 18 are lit.
    EXPECT_EQ(CountRuns(ReadBitmap(bmp), 12, 2, 400, RGB(255, 255, 0)), 18);
    FreeObj(bmp);
}

// CtlXP is accepted as a name in the text, but its value lands in ThemeMode, where True becomes
// ttmPlatform. Dropping the name would make such streams unreadable.
TEST_F(ProgressForm, OlderStreamsThemeFlag) {
    const char* text = R"(object F: TForm
  object B: TVisProgress
    CtlXP = True
  end
end
)";
    ReadComponentFromText(Form, text);
    EXPECT_EQ(Bar("B")->ThemeMode(), ttmPlatform);
}

TEST_F(ProgressForm, UnknownEnumerationValueIsAReadError) {
    const char* text = R"(object F: TForm
  object B: TVisProgress
    Bevel.Mode = bmNoSuchMode
  end
end
)";
    EXPECT_THROW(ReadComponentFromText(Form, text), EReadError);
}

namespace {
// A form with a handler of each shape the bar publishes for dragging, docking, the context menu
// and mouse activation.
class TBarForm : public TForm {
    UPD_CLASS(TBarForm)
public:
    // Passing CreateNew here lets CreateObj build the form from an owner alone, and its contents
    // then come from the text the test reads.
    explicit TBarForm(TComponent* owner) : TForm(owner, CreateNew) {}
    std::vector<std::string> Log;
    void DragDrop(TObject*, TObject*, int x, int) { Note("drop", x); }
    // accept is passed by reference, so setting it proves that the event hands the caller's own
    // variable through and not a copy.
    void DragOver(TObject*, TObject*, int x, int, TDragState, bool& accept) {
        accept = true;
        Note("over", x);
    }
    void EndDrag(TObject*, TObject*, int x, int) { Note("end", x); }
    // Logs 1 when the drag object arrives as null and 0 otherwise; it leaves the object unchanged,
    // so a second start event with the same variable logs 1 again.
    void StartDrag(TObject*, TObject*& o) { Note("start", o == nullptr); }
    void ContextPopup(TObject*, TPoint p, bool& handled) {
        handled = true;
        Note("popup", p.X);
    }
    void MouseActivate(TObject*, TMouseButton, TShiftState, int x, int, int, TMouseActivate& r) {
        r = maNoActivate;
        Note("activate", x);
    }

private:
    void Note(const char* what, int v) { Log.push_back(std::string(what) + std::to_string(v)); }
};
// The fourth entry lists properties and the fifth methods. A line such as OnDragDrop = DragDrop is
// resolved by the names given here, so a handler used in a form text must be listed under exactly
// that name. The static is built once, on the first call.
const TClassInfo& TBarForm::StaticClassInfo() {
    using C = TBarForm;
    static const TClassInfo ci{
        "TBarForm",
        &TForm::StaticClassInfo(),
        nullptr,
        {},
        {props::Method("DragDrop", &C::DragDrop), props::Method("DragOver", &C::DragOver),
         props::Method("EndDrag", &C::EndDrag), props::Method("StartDrag", &C::StartDrag),
         props::Method("ContextPopup", &C::ContextPopup),
         props::Method("MouseActivate", &C::MouseActivate)},
        {}};
    return ci;
}

// Top1 names Menu1 long before that object appears, so the reference can be resolved only after
// the later objects exist. EndDrag and StartDrag each serve a drag event and a dock event. Fill1
// stands before Bottom1 to show that alClient takes what the other aligned bars leave, whatever
// the order in the text.
const char* const LayoutFormText = R"(object BarForm: TBarForm
  BorderStyle = bsNone
  ClientWidth = 300
  ClientHeight = 100
  object Top1: TVisProgress
    Height = 20
    Align = alTop
    PopupMenu = Menu1
    DragCursor = crHandPoint
    DragMode = dmAutomatic
    DragKind = dkDock
    OnDragDrop = DragDrop
    OnDragOver = DragOver
    OnEndDrag = EndDrag
    OnStartDrag = StartDrag
    OnEndDock = EndDrag
    OnStartDock = StartDrag
    OnContextPopup = ContextPopup
    OnMouseActivate = MouseActivate
  end
  object Fill1: TVisProgress
    Align = alClient
    Constraints.MaxHeight = 50
  end
  object Bottom1: TVisProgress
    Height = 10
    Align = alBottom
  end
  object Right1: TVisProgress
    Left = 250
    Top = 40
    Width = 40
    Height = 20
    Anchors = [akTop, akRight]
    DragCursor = -3
  end
  object Wide1: TVisProgress
    Left = 10
    Top = 40
    Width = 100
    Height = 20
    Anchors = [akLeft, akTop, akRight, akBottom]
    Constraints.MinHeight = 15
    Constraints.MaxWidth = 150
  end
  object Menu1: TImageList
  end
end
)";
}  // namespace

TEST(ProgressLayout, ClassLibraryPropertiesAndEventsLoadAndAreKept) {
    auto* form = CreateObj<TBarForm>(nullptr);
    ReadComponentFromText(form, LayoutFormText);
    auto* top = dynamic_cast<TVisProgress*>(form->FindComponent("Top1"));
    auto* right = dynamic_cast<TVisProgress*>(form->FindComponent("Right1"));
    auto* wide = dynamic_cast<TVisProgress*>(form->FindComponent("Wide1"));
    ASSERT_TRUE(top && right && wide);
    EXPECT_EQ(top->PopupMenu(), form->FindComponent("Menu1"));
    // The name crHandPoint must arrive as its cursor number -21, while Right1 gives a number
    // directly and Wide1 gives nothing and keeps crDrag.
    EXPECT_EQ(top->DragCursor(), -21);
    EXPECT_EQ(right->DragCursor(), -3);
    EXPECT_EQ(wide->DragCursor(), crDrag);
    EXPECT_EQ(top->DragMode(), dmAutomatic);
    EXPECT_EQ(top->DragKind(), dkDock);
    EXPECT_EQ(right->Anchors(), (TAnchors{akTop, akRight}));
    EXPECT_EQ(top->Anchors(), (TAnchors{akLeft, akTop}));
    EXPECT_EQ(wide->Constraints()->MaxWidth(), 150);
    EXPECT_EQ(wide->Constraints()->MinHeight(), 15);

    TObject* dragObject = nullptr;
    bool accept = false, handled = false;
    TMouseActivate activate = maDefault;
    // Each call passes a different number as its x, so the log tells which event reached which
    // handler: the end4 entry, for example, comes from OnEndDock through EndDrag.
    top->OnDragDrop(top, nullptr, 1, 0);
    top->OnDragOver(top, nullptr, 2, 0, dsDragMove, accept);
    top->OnEndDrag(top, nullptr, 3, 0);
    top->OnStartDrag(top, dragObject);
    top->OnEndDock(top, nullptr, 4, 0);
    top->OnStartDock(top, dragObject);
    top->OnContextPopup(top, TPoint(5, 0), handled);
    top->OnMouseActivate(top, mbLeft, TShiftState(), 6, 0, HTCLIENT, activate);
    EXPECT_EQ(form->Log, (std::vector<std::string>{"drop1", "over2", "end3", "start1", "end4",
                                                   "start1", "popup5", "activate6"}));
    EXPECT_TRUE(accept && handled);
    EXPECT_EQ(activate, maNoActivate);

    // The menu going away leaves no dangling reference.
    FreeObj(form->FindComponent("Menu1"));
    EXPECT_EQ(top->PopupMenu(), nullptr);
    FreeObj(form);
}

TEST(ProgressLayout, AlignAnchorsAndConstraintsArrangeTheBars) {
    auto* form = CreateObj<TBarForm>(nullptr);
    ReadComponentFromText(form, LayoutFormText);
    auto bounds = [&](const char* name) {
        return dynamic_cast<TControl*>(form->FindComponent(name))->BoundsRect();
    };
    EXPECT_EQ(bounds("Top1"), Bounds(0, 0, 300, 20));
    // The bottom bar is 10 high in a client area of 100, so it starts at 90, which leaves 20 to 90
    // for Fill1.
    EXPECT_EQ(bounds("Bottom1"), Bounds(0, 90, 300, 10));
    EXPECT_EQ(bounds("Fill1"), Bounds(0, 20, 300, 50));  // 70 high but at most 50
    EXPECT_EQ(bounds("Right1"), Bounds(250, 40, 40, 20));
    EXPECT_EQ(bounds("Wide1"), Bounds(10, 40, 100, 20));

    // Anchored bars keep the margins they had at 300 by 100. Wide1 had 190 to the right and 40
    // below, so its new width would be 400 - 10 - 190 = 200 before the limit, and its height is
    // 150 - 40 - 40 = 70.
    form->SetClientSize(400, 150);
    EXPECT_EQ(bounds("Top1"), Bounds(0, 0, 400, 20));
    EXPECT_EQ(bounds("Bottom1"), Bounds(0, 140, 400, 10));
    EXPECT_EQ(bounds("Fill1"), Bounds(0, 20, 400, 50));
    EXPECT_EQ(bounds("Right1"), Bounds(350, 40, 40, 20));  // keeps 10 pixels to the right side
    EXPECT_EQ(bounds("Wide1"), Bounds(10, 40, 150, 70));   // stretched, width held at 150

    // Now the bottom margin of Wide1 would give 40 - 40 - 40 = -40, which its minimum height has
    // to catch. Fill1 gets the 10 pixels between the top bar's end at 20 and the bottom bar's
    // start at 30.
    form->SetClientSize(380, 40);
    EXPECT_EQ(bounds("Bottom1"), Bounds(0, 30, 380, 10));
    EXPECT_EQ(bounds("Fill1"), Bounds(0, 20, 380, 10));
    EXPECT_EQ(bounds("Wide1").Height(), 15);  // never below its minimum

    // Alignment follows a change of Align and of visibility.
    auto* top = dynamic_cast<TControl*>(form->FindComponent("Top1"));
    // A hidden bar gives up its strip, so Fill1 grows to the 30 pixels above Bottom1, still under
    // its maximum of 50.
    top->SetVisible(false);
    EXPECT_EQ(bounds("Fill1"), Bounds(0, 0, 380, 30));
    top->SetVisible(true);
    top->SetAlign(alLeft);
    // The bar was 380 wide as a top bar, so without a new width it would leave Fill1 no room. At
    // 30 wide it takes the 30 rows above Bottom1, and Fill1 gets 380 - 30 = 350.
    top->SetWidth(30);
    EXPECT_EQ(bounds("Top1"), Bounds(0, 0, 30, 30));
    EXPECT_EQ(bounds("Fill1"), Bounds(30, 0, 350, 30));
    FreeObj(form);
}
