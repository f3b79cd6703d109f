// The form reader: properties of every kind, nested sub-objects, nested components, events
// bound by name, Loaded, and errors that name the line.
#include "TestBase.h"

#include "base/FormReader.h"
#include "base/StdCtrls.h"

#include <vector>

namespace {

enum TTestFlag {
    tfOne,
    tfTwo,
    tfThree
};
// The names stand in enumerator order, because only its position ties a name to a value: tfThree
// is 2 and comes third. A new enumerator needs its name at the same place.
const TEnumNames kFlagNames{"tfOne", "tfTwo", "tfThree"};
enum TTestStyle {
    bsFlatX,
    bsRaisedX,
    bsLoweredX
};
const TEnumNames kStyleNames{"bsFlatX", "bsRaisedX", "bsLoweredX"};
enum TTestOption {
    toAlpha,
    toBeta,
    toGamma
};
const TEnumNames kOptionNames{"toAlpha", "toBeta", "toGamma"};

// The innermost sub-object, two levels below the widget. It is a plain member of TTestBevel, so
// nobody creates or frees it on its own.
class TTestInner : public TPersistent {
    UPD_CLASS(TTestInner)
public:
    TColor Color = clNone;
    TSet<TTestFlag> Flags;
    void SetColor(TColor c) { Color = c; }
    void SetFlags(TSet<TTestFlag> f) { Flags = f; }
};
// The static is built on the first call, which also fetches the parent's description, so the order
// in which globals are initialised does not matter. The null stands where TTestWidget passes its
// creating function: this object exists with its holder.
const TClassInfo& TTestInner::StaticClassInfo() {
    static const TClassInfo ci{"TTestInner",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Color("Color", &TTestInner::SetColor),
                                props::Set("Flags", &TTestInner::SetFlags, kFlagNames)},
                               {},
                               {}};
    return ci;
}

class TTestBevel : public TPersistent {
    UPD_CLASS(TTestBevel)
public:
    TTestStyle Style = bsFlatX;
    int Width = 0;
    TTestInner InnerObj;
    void SetStyle(TTestStyle s) { Style = s; }
    void SetWidth(int w) { Width = w; }
    // Hands out the member itself, not a copy, so a value the reader sets through the pointer
    // lands in InnerObj. The cast is needed because the getter is const while the reader must
    // write.
    TTestInner* Inner() const { return const_cast<TTestInner*>(&InnerObj); }
};
// Listing Inner as an object property lets a dotted name be followed step by step:
// Bevel.Inner.Color goes from the widget through Bevel() and Inner() and ends in SetColor.
const TClassInfo& TTestBevel::StaticClassInfo() {
    static const TClassInfo ci{"TTestBevel",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Enum("Style", &TTestBevel::SetStyle, kStyleNames),
                                props::Int("Width", &TTestBevel::SetWidth),
                                props::Object("Inner", &TTestBevel::Inner)},
                               {},
                               {}};
    return ci;
}

class TTestWidget : public TGraphicControl {
    UPD_CLASS(TTestWidget)
public:
    explicit TTestWidget(TComponent* owner) : TGraphicControl(owner) {}
    TTestBevel BevelObj;
    double Ratio = 0;
    TSet<TTestOption> Options;
    TNotifyEvent OnPing;
    int LoadedCalls = 0;
    bool LoadingSeenInLoaded = false;
    // Starts at -1, which differs from the bevel's own default width of 0, so a test can tell
    // "Loaded never ran" from "Loaded ran before the width was set".
    int BevelWidthSeenInLoaded = -1;
    TTestBevel* Bevel() const { return const_cast<TTestBevel*>(&BevelObj); }
    void SetRatio(double r) { Ratio = r; }
    void SetOptions(TSet<TTestOption> o) { Options = o; }

protected:
    void Loaded() override {
        // The counter shows a second call as well as a missing one. State and width are recorded
        // before the inherited Loaded, so nothing that call changes can show up in them.
        ++LoadedCalls;
        LoadingSeenInLoaded = ComponentState().Contains(csLoading);
        BevelWidthSeenInLoaded = BevelObj.Width;
        TGraphicControl::Loaded();
    }
};
// Unlike the sub-objects, this class passes a creating function, because the reader has to make a
// widget when the text says "object Widget1: TTestWidget". OnPing is listed as a field and needs
// no setter.
const TClassInfo& TTestWidget::StaticClassInfo() {
    static const TClassInfo ci{"TTestWidget",
                               &TGraphicControl::StaticClassInfo(),
                               &CreateForReader<TTestWidget>,
                               {props::Object("Bevel", &TTestWidget::Bevel),
                                props::Float("Ratio", &TTestWidget::SetRatio),
                                props::Set("Options", &TTestWidget::SetOptions, kOptionNames),
                                props::EventField("OnPing", &TTestWidget::OnPing)},
                               {},
                               {}};
    return ci;
}

// A non-visual component with a list and a binary value.
class TTestHolder : public TComponent {
    UPD_CLASS(TTestHolder)
public:
    explicit TTestHolder(TComponent* owner) : TComponent(owner) {}
    std::vector<std::string> Items;
    std::string Data;
    int64_t Big = 0;
};
const TClassInfo& TTestHolder::StaticClassInfo() {
    static const TClassInfo ci{
        "TTestHolder",
        &TComponent::StaticClassInfo(),
        &CreateForReader<TTestHolder>,
        {props::Custom("Items",
                       [](TPersistent* o, const TPropValue& v) {
                           // The kind is checked before the loop, so a single value in place of a
                           // list throws with Items untouched.
                           if (v.K != TPropValue::pvList) throw EConvertError("list expected");
                           // Items are appended, not replaced: reading a second list into the same
                           // holder would add to the first.
                           for (const TPropValue& i : v.List)
                               dynamic_cast<TTestHolder&>(*o).Items.push_back(
                                   props::AsString(i, "Items"));
                       }),
         props::Custom("Data",
                       [](TPersistent* o, const TPropValue& v) {
                           // The bytes arrive already decoded in Str: the text {0A0b 0C} gives a
                           // string of three bytes.
                           dynamic_cast<TTestHolder&>(*o).Data = v.Str;
                       }),
         props::Custom("Big",
                       [](TPersistent* o, const TPropValue& v) {
                           // Big has 64 bits and must take values beyond the 32-bit range: the
                           // good form sets 5000000000, while an unsigned 32-bit number ends at
                           // 4294967295.
                           dynamic_cast<TTestHolder&>(*o).Big = props::AsInt(v, "Big");
                       })},
        {},
        {}};
    return ci;
}

class TTestRoot : public TForm {
    UPD_CLASS(TTestRoot)
public:
    explicit TTestRoot(TComponent* owner) : TForm(owner, CreateNew) {}
    TTestWidget* Widget1 = nullptr;
    TTestHolder* Holder1 = nullptr;
    TLabel* Label1 = nullptr;
    std::vector<std::string> Log;
    void RootShow(TObject* s) {
        Log.push_back("show:" + std::string(s == this ? "self" : "other"));
    }
    void WidgetPing(TObject* s) { Log.push_back("ping:" + dynamic_cast<TComponent*>(s)->Name()); }
    // The extra int makes this handler unfit for OnShow. It is listed like the others, so its name
    // is found and the read must fail on the signature instead.
    void WrongShape(TObject*, int) {}
};
// The method list lets "OnShow = RootShow" find its handler by name, and the field list ties a
// component's name to the pointer that receives it. A field's name here must therefore equal the
// object's name in the form text. No creating function is given, as the tests make the root
// themselves.
const TClassInfo& TTestRoot::StaticClassInfo() {
    static const TClassInfo ci{"TTestRoot",
                               &TForm::StaticClassInfo(),
                               nullptr,
                               {},
                               {props::Method("RootShow", &TTestRoot::RootShow),
                                props::Method("WidgetPing", &TTestRoot::WidgetPing),
                                props::Method("WrongShape", &TTestRoot::WrongShape)},
                               {props::Field("Widget1", &TTestRoot::Widget1),
                                props::Field("Holder1", &TTestRoot::Holder1),
                                props::Field("Label1", &TTestRoot::Label1)}};
    return ci;
}

class FormReaderTest : public BaseTest {
protected:
    // The base SetUp comes first because it initialises the units and the Application. The two
    // classes are registered so that the reader can find them by the names in the text. Root has
    // no owner, so TearDown must free it.
    void SetUp() override {
        BaseTest::SetUp();
        RegisterComponentClass(TTestWidget::StaticClassInfo());
        RegisterComponentClass(TTestHolder::StaticClassInfo());
        Root = CreateComponent<TTestRoot>(nullptr);
    }
    void TearDown() override {
        FreeObj(Root);
        BaseTest::TearDown();
    }
    TTestRoot* Root = nullptr;
};

// Covers the notations of the text format. In the caption a doubled quote stands for one quote,
// #84 is the character T, and + continues the string on the next line, giving "It's a Test form".
// $10 is hexadecimal for 16. The list, the binary value and the sets each take their own brackets.
const char* const kGoodForm = R"(object TestRoot: TTestRoot
  Caption = 'It''s a '#84'est' +
    ' form'
  BorderStyle = bsDialog
  ClientWidth = 200
  ClientHeight = 100
  Font.Name = 'Tahoma'
  Font.Style = [fsBold]
  OnShow = RootShow
  object Widget1: TTestWidget
    Left = -5
    Top = $10
    Width = 50
    Height = 20
    Ratio = 1.5
    Options = [toAlpha, toGamma]
    Bevel.Style = bsRaisedX
    Bevel.Width = 3
    Bevel.Inner.Color = clYellow
    Bevel.Inner.Flags = [tfOne, tfThree]
    Font.Style = [fsItalic]
    ParentFont = False
    OnPing = WidgetPing
  end
  object Holder1: TTestHolder
    Items = (
      'a'
      'b c')
    Data = {0A0b
      0C}
    Big = 5000000000
  end
  object Label1: TLabel
    Caption = 'x'
  end
end
)";

TEST_F(FormReaderTest, ReadsPropertiesSubObjectsComponentsAndEvents) {
    ReadComponentFromText(Root, kGoodForm);
    EXPECT_EQ(Root->Name(), "TestRoot");
    EXPECT_EQ(Root->Caption(), "It's a Test form");
    EXPECT_EQ(Root->BorderStyle(), bsDialog);
    EXPECT_EQ(Root->ClientWidth(), 200);  // applied after the border style, whatever the order
    EXPECT_EQ(Root->ClientHeight(), 100);
    Root->HandleNeeded();  // the real window has the same client area
    EXPECT_EQ(Root->ClientWidth(), 200);
    EXPECT_EQ(Root->ClientHeight(), 100);
    // The outer width must exceed the client width, since the dialog's frame is added around the
    // 200 pixels.
    EXPECT_GT(Root->Width(), 200);
    EXPECT_EQ(Root->Font()->Style(), TFontStyles{fsBold});

    TTestWidget* w = Root->Widget1;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Owner(), Root);
    EXPECT_EQ(w->Parent(), Root);
    // Left -5 plus width 50 gives the right edge 45, and top $10, that is 16, plus height 20 gives
    // the bottom edge 36.
    EXPECT_EQ(w->BoundsRect(), Rect(-5, 16, 45, 36));
    EXPECT_DOUBLE_EQ(w->Ratio, 1.5);
    EXPECT_EQ(w->Options, (TSet<TTestOption>{toAlpha, toGamma}));
    EXPECT_EQ(w->BevelObj.Style, bsRaisedX);
    EXPECT_EQ(w->BevelObj.Width, 3);
    EXPECT_EQ(w->BevelObj.InnerObj.Color, clYellow);
    EXPECT_EQ(w->BevelObj.InnerObj.Flags, (TSet<TTestFlag>{tfOne, tfThree}));
    EXPECT_EQ(w->Font()->Style(), TFontStyles{fsItalic});
    EXPECT_EQ(w->Font()->Name(), "Tahoma");  // taken from the parent before its own values
    EXPECT_FALSE(w->ParentFont());

    // Loaded once, while still loading, after every property was set.
    EXPECT_EQ(w->LoadedCalls, 1);
    EXPECT_TRUE(w->LoadingSeenInLoaded);
    EXPECT_EQ(w->BevelWidthSeenInLoaded, 3);
    EXPECT_FALSE(w->ComponentState().Contains(csLoading));
    EXPECT_FALSE(Root->ComponentState().Contains(csLoading));

    ASSERT_NE(Root->Holder1, nullptr);
    EXPECT_EQ(Root->Holder1->Items, (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(Root->Holder1->Data, std::string("\x0A\x0B\x0C"));
    EXPECT_EQ(Root->Holder1->Big, 5000000000LL);
    ASSERT_NE(Root->Label1, nullptr);
    // Widget, holder and label: the sub-objects and fonts do not count as components of the root.
    EXPECT_EQ(Root->ComponentCount(), 3);

    // Both must be assigned before they are called below. The calls then prove that the handlers
    // are bound to this very Root, as they write into its Log.
    ASSERT_TRUE(Root->OnShow.Assigned());
    ASSERT_TRUE(w->OnPing.Assigned());
    Root->OnShow(Root);
    w->OnPing(w);
    EXPECT_EQ(Root->Log, (std::vector<std::string>{"show:self", "ping:Widget1"}));
}

// The widget is made and named before the read, because "inherited" looks for a component of that
// name. A count of 1 shows that no second one was made, and Widget1 is filled although the test
// does not assign it.
TEST_F(FormReaderTest, InheritedObjectReusesTheExistingComponent) {
    TTestWidget* existing = CreateComponent<TTestWidget>(Root);
    existing->SetName("Widget1");
    ReadComponentFromText(Root, "inherited TestRoot: TTestRoot\n  inherited Widget1: TTestWidget\n "
                                "   Width = 7\n  end\nend\n");
    EXPECT_EQ(Root->ComponentCount(), 1);
    EXPECT_EQ(Root->Widget1, existing);
    EXPECT_EQ(existing->Width(), 7);
}

// A read that fails puts back what it changed in components that were there before it: a
// control it gave another parent (also one it made, also when it moved another control out of
// it afterwards) and other bounds, its place among its siblings, the root's name; whatever made
// it fail. What it made is freed, and nothing else.
TEST_F(FormReaderTest, AFailedReadPutsBackExistingComponents) {
    // The widget gets its parent before the button, which fixes the sibling order checked below:
    // Controls(0) is the widget and Controls(1) the button.
    TTestWidget* w = CreateComponent<TTestWidget>(Root);
    w->SetName("Widget1");
    w->SetParent(Root);
    w->SetBounds(1, 2, 30, 40);
    auto* b = CreateComponent<TButton>(Root);
    b->SetName("Button1");
    b->SetParent(Root);
    Root->SetName("TestRoot");
    // Changes made before the failure. In turn: the widget moves into the button with new bounds;
    // only its top changes; a new widget is made; a new button takes the widget in; a new button
    // takes the old button, which takes the widget, which then returns to the root. In the last
    // two, existing controls must leave NB before it is freed.
    const char* const roads[] = {
        "  inherited Button1: TButton\n    inherited Widget1: TTestWidget\n      Left = 50\n"
        "      Width = 7\n    end\n  end\n",
        "  inherited Widget1: TTestWidget\n    Top = 9\n  end\n",
        "  object New1: TTestWidget\n    Left = 3\n  end\n",
        "  object NB: TButton\n    inherited Widget1: TTestWidget\n    end\n  end\n",
        "  object NB: TButton\n    inherited Button1: TButton\n      inherited Widget1: "
        "TTestWidget\n"
        "      end\n    end\n  end\n  inherited Widget1: TTestWidget\n  end\n",
    };
    // Each is appended after a road, so the road's changes are already made when it fails: by an
    // unknown class, a value of the wrong kind, or an unknown property of the root.
    const char* const fails[] = {
        "  object X: TNoSuchClass\n  end\n",
        "  inherited Widget1: TTestWidget\n    Ratio = 'x'\n  end\n",
        "  Bogus = 1\n",
    };
    // Five roads with three failures make 15 reads on the same Root, so each pass also relies on
    // the previous one having been undone completely. The texts also rename the root to "Other",
    // which has to be taken back.
    for (const char* r : roads) {
        for (const char* f : fails) {
            SCOPED_TRACE(std::string(r) + f);
            EXPECT_ANY_THROW(ReadComponentFromText(
                Root, std::string("inherited Other: TTestRoot\n") + r + f + "end\n"));
            // These two checks and the one on the control count stop the test at once, because
            // later lines and passes build on the same components.
            ASSERT_EQ(Root->ComponentCount(), 2);
            ASSERT_EQ(Root->FindComponent("Button1"), b);
            EXPECT_EQ(Root->Widget1, w);
            EXPECT_EQ(w->Parent(), Root);
            EXPECT_EQ(b->Parent(), Root);
            EXPECT_EQ(b->ControlCount(), 0);
            ASSERT_EQ(Root->ControlCount(), 2);
            EXPECT_EQ(Root->Controls(0), w);
            EXPECT_EQ(Root->Controls(1), b);
            EXPECT_EQ(w->BoundsRect(), Rect(1, 2, 31, 42));
            EXPECT_EQ(Root->Name(), "TestRoot");
        }
    }
    // Read in full, the same text moves and sets.
    ReadComponentFromText(Root, std::string("inherited Other: TTestRoot\n") + roads[0] + "end\n");
    EXPECT_EQ(w->Parent(), b);
    // Only Left and Width are in the text: 50 plus 7 gives 57, while the top of 2 and the height
    // of 40 stay, so the bottom remains 42.
    EXPECT_EQ(w->BoundsRect(), Rect(50, 2, 57, 42));
    EXPECT_EQ(Root->Name(), "Other");
}

struct TBadCase {
    // ClassNotFound says which of the two exception types must arrive: EClassNotFound when true,
    // EReadError when false.
    const char* Text;
    bool ClassNotFound;
    const char* Expect;  // part of the message
};

TEST_F(FormReaderTest, BadTextGivesAClearErrorWithTheLine) {
    const TBadCase cases[] = {
        {"object R: TTestRoot\n  object X: TNoSuchClass\n  end\nend\n", true,
         "Line 2: Class TNoSuchClass not found"},
        {"object R: TTestRoot\n  Bogus = 1\nend\n", false,
         "Line 2: Error reading R.Bogus: Property Bogus does not exist"},
        {"object R: TTestRoot\n  object W: TTestWidget\n    Bevel.Nope = 1\n  end\nend\n", false,
         "Line 3: Error reading W.Bevel.Nope: Property Nope does not exist"},
        {"object R: TTestRoot\n  OnShow = NoSuchHandler\nend\n", false,
         "Line 2: Error reading R.OnShow: Method NoSuchHandler not found"},
        {"object R: TTestRoot\n  OnShow = WrongShape\nend\n", false, "incompatible"},
        {"object R: TTestRoot\n  object W: TTestWidget\n    Bevel.Style = bsWhatever\n  end\nend\n",
         false, "Line 3: Error reading W.Bevel.Style: Invalid property value bsWhatever"},
        {"object R: TTestRoot\n  object W: TTestWidget\n    Options = [toAlpha, toNope]\n  "
         "end\nend\n",
         false, "toNope"},
        {"object R: TTestRoot\n  Width = 'wide'\nend\n", false,
         "Line 2: Error reading R.Width: Invalid property value"},
        {"object R: TTestRoot\n  Caption = 'open\nend\n", false, "Line 2: Unterminated string"},
        {"object R: TTestRoot\n  Caption = 'x'\n", false, "'end' expected"},
        {"object R: TTestRoot\n  Caption = 'x' +\nend\n", false, "String expected after '+'"},
        {"object R: TTestRoot\n  Items = <\n  item\n  end>\nend\n", false,
         "Line 2: Error reading R.Items: Property Items does not exist"},
        {"object R: TTestRoot\n  Caption = #99999\nend\n", false, "Character code out of range"},
        {"object R: TTestRoot\nend\nobject S: TTestRoot\nend\n", false,
         "Text after the last 'end'"},
        {"TPF0\x0bTTestRoot", false, "Binary form resources are not supported"},
    };
    for (const TBadCase& c : cases) {
        // A new root for every case keeps one failed read from influencing the next.
        TTestRoot* root = CreateComponent<TTestRoot>(nullptr);
        try {
            ReadComponentFromText(root, c.Text);
            // Reached only when the read succeeds. It records the failure and lets the loop go on,
            // while an exception of a type not caught below ends the whole test.
            ADD_FAILURE() << "no error for: " << c.Text;
        } catch (const EClassNotFound& e) {
            EXPECT_TRUE(c.ClassNotFound) << e.Message();
            EXPECT_NE(e.Message().find(c.Expect), std::string::npos) << e.Message();
        } catch (const EReadError& e) {
            EXPECT_FALSE(c.ClassNotFound) << e.Message();
            EXPECT_NE(e.Message().find(c.Expect), std::string::npos) << e.Message();
        }
        // Nothing is left half-loaded, and the root frees what was made.
        EXPECT_FALSE(root->ComponentState().Contains(csLoading));
        for (int i = 0; i < root->ComponentCount(); ++i)
            EXPECT_FALSE(root->Components(i)->ComponentState().Contains(csLoading));
        FreeObj(root);
    }
}

TEST_F(FormReaderTest, DeeplyNestedObjectsAreRefused) {
    std::string text = "object R: TTestRoot\n";
    // The 200 names differ, the class is registered, and with the root there are 201 objects and
    // 201 ends. The text is thus well formed, and its depth is what has to be refused.
    for (int i = 0; i < 200; ++i) text += "object W" + std::to_string(i) + ": TTestHolder\n";
    for (int i = 0; i < 200; ++i) text += "end\n";
    text += "end\n";
    EXPECT_THROW(ReadComponentFromText(Root, text), EReadError);
}

TEST_F(FormReaderTest, ResourceReaderReportsAMissingResource) {
    // Succeeds only if the test program has a form resource of this name linked in.
    EXPECT_TRUE(FindFormResource("TTESTRESFORM"));
    EXPECT_FALSE(FindFormResource("TNOSUCHFORM"));
    EXPECT_FALSE(InitInheritedComponent(Root));  // TTESTROOT is not in this program
    try {
        // Asking for a resource by name must throw when it is absent, whereas
        // InitInheritedComponent above just returns false.
        ReadComponentResource(Root, "TNOSUCHFORM");
        FAIL();
    } catch (const EResNotFound& e) {
        EXPECT_EQ(e.Message(), "Resource TNOSUCHFORM not found");
    }
}

}  // namespace
