// The bars as the form reader makes them from a form text: every streamed property arrives.
#include "ControlsTestEnv.h"

#include "base/FormReader.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(bar->SmallBar()->VSpace(), 3);
    EXPECT_TRUE(bar->UseFontColor());
    EXPECT_EQ(bar->Step(), 1);
    // Not streamed: the defaults stay, so Delta is 1.
    EXPECT_EQ(bar->Style(), pgSmallBar);
    EXPECT_EQ(bar->Delta(), 1);
    EXPECT_EQ(bar->MinValue(), 0);
    EXPECT_EQ(bar->MaxValue(), 100);
    EXPECT_FALSE(bar->ComponentState().Contains(csLoading));
}

TEST_F(ProgressForm, OtherPublishedPropertiesAndNegativeRange) {
    ReadComponentFromText(Form, UpdateFormText);
    TVisProgress* bar = Bar("VisProgressTotal");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->MinValue(), -50);
    EXPECT_EQ(bar->MaxValue(), -10);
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
    Form->Handle();
    TVisProgress* bar = Bar("PrograsBar");
    ASSERT_NE(bar, nullptr);
    bar->SetUserValue(37);
    EXPECT_EQ(bar->DrawnPercent(), 37);
    auto* bmp = CreateObj<TBitmap>();
    bar->RenderBar(bmp);
    EXPECT_EQ(CountRuns(ReadBitmap(bmp), 12, 2, 400, RGB(255, 255, 0)), 18);
    FreeObj(bmp);
}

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
