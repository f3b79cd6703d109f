// A form read that fails over an existing form: every component that was there before it is
// where it was (parent and place among its siblings, list, menu and command), none is freed,
// whatever object the read made around it and whatever it moved afterwards.
#include "ControlsTestEnv.h"
#include "base/FormReader.h"
#include "base/Menus.h"
#include "base/StdCtrls.h"
#include "controls/VisImageLists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// E (a button holding the label W) and P2; two lists of each kind, the first holding two items;
// two menus, the first holding two items.
const char* const kFormText = R"(object F: TForm
  object E: TButton
    object W: TLabel
    end
  end
  object P2: TButton
  end
  object SL: TVisStringList
    object S1: TVisStringListItem
      Description = 's1'
    end
    object S2: TVisStringListItem
    end
  end
  object SL2: TVisStringList
  end
  object WL: TVisWaveList
    object V1: TVisWaveListItem
      Description = 'v1'
    end
    object V2: TVisWaveListItem
    end
  end
  object WL2: TVisWaveList
  end
  object IL: TVisImageList
    object I1: TVisImageListItem
      Description = 'i1'
    end
    object I2: TVisImageListItem
    end
  end
  object IL2: TVisImageList
  end
  object M: TPopupMenu
    object M1: TMenuItem
      Caption = 'one'
    end
    object M2: TMenuItem
    end
  end
  object MB: TPopupMenu
  end
end
)";

// Where everything of the form is: owned components, children in order (and their windows),
// list items in order with their lists, menu items in order with their menus and commands.
struct TPlaces {
    std::vector<TComponent*> Owned;
    std::vector<std::pair<const TComponent*, std::vector<const void*>>> Holds;
    std::vector<std::pair<const TComponent*, const void*>> In;
    std::vector<UINT> Commands;
    std::vector<const void*> Windows;  // the form's child windows, topmost first
    bool operator==(const TPlaces& o) const {
        return Owned == o.Owned && Holds == o.Holds && In == o.In && Commands == o.Commands &&
               Windows == o.Windows;
    }
};

template <class L> std::vector<const void*> ItemsOf(L* l) {
    std::vector<const void*> r;
    for (int i = 0; i < l->Count(); ++i) r.push_back(l->Item(i));
    return r;
}

TPlaces PlacesOf(TForm* f) {
    TPlaces p;
    for (int i = 0; i < f->ComponentCount(); ++i) p.Owned.push_back(f->Components(i));
    // A component gone is told by Owned; what it held is not looked at.
    auto find = [f](const char* n) { return f->FindComponent(n); };
    auto winControl = [&](const char* n) { return dynamic_cast<TWinControl*>(find(n)); };
    for (TWinControl* w : {static_cast<TWinControl*>(f), winControl("E"), winControl("P2")}) {
        if (!w) continue;
        std::vector<const void*> kids;
        for (int i = 0; i < w->ControlCount(); ++i) kids.push_back(w->Controls(i));
        p.Holds.emplace_back(w, kids);
    }
    for (const char* n : {"E", "W", "P2"})
        if (auto* c = dynamic_cast<TControl*>(find(n))) p.In.emplace_back(c, c->Parent());
    for (const char* n : {"SL", "SL2", "WL", "WL2"})
        if (auto* l = dynamic_cast<TVisCustomContainer*>(find(n)))
            p.Holds.emplace_back(l, ItemsOf(l));
    for (const char* n : {"IL", "IL2"})
        if (auto* l = dynamic_cast<TVisCustomImageList*>(find(n)))
            p.Holds.emplace_back(l, ItemsOf(l));
    for (const char* n : {"S1", "S2", "V1", "V2", "I1", "I2"})
        if (auto* i = dynamic_cast<TVisListItem*>(find(n))) p.In.emplace_back(i, i->Container());
    for (const char* n : {"M", "MB"})
        if (auto* m = dynamic_cast<TPopupMenu*>(find(n))) {
            std::vector<const void*> items;
            for (int i = 0; i < m->Count(); ++i) items.push_back(m->Items(i));
            p.Holds.emplace_back(m, items);
        }
    for (const char* n : {"M1", "M2"})
        if (auto* i = dynamic_cast<TMenuItem*>(find(n))) {
            p.In.emplace_back(i, i->Menu());
            p.Commands.push_back(i->Command());
        }
    for (HWND h = GetWindow(f->Handle(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        p.Windows.push_back(TWinControl::FindControl(h));
    return p;
}

// One kind of existing component: its block nested in the holder; with a second move, a
// second existing component's block nested there too, and a block after the holder's that
// moves one of them on (out of the first, or out of the holder into the other existing one).
struct TKind {
    const char* Name;
    const char* Other;  // the kind's other existing holder
    const char* Inner;
    const char* Inner2;
    const char* After;
};

const TKind kKinds[] = {
    {"control", "inherited P2: TButton", "inherited E: TButton\nend\n", "",
     "inherited W: TLabel\nend\n"},
    {"string item", "inherited SL2: TVisStringList", "inherited S1: TVisStringListItem\nend\n",
     "inherited S2: TVisStringListItem\nend\n",
     "inherited SL: TVisStringList\ninherited S1: TVisStringListItem\nend\nend\n"},
    {"wave item", "inherited WL2: TVisWaveList", "inherited V1: TVisWaveListItem\nend\n",
     "inherited V2: TVisWaveListItem\nend\n",
     "inherited WL2: TVisWaveList\ninherited V1: TVisWaveListItem\nend\nend\n"},
    {"image item", "inherited IL2: TVisImageList", "inherited I1: TVisImageListItem\nend\n",
     "inherited I2: TVisImageListItem\nend\n",
     "inherited IL: TVisImageList\ninherited I1: TVisImageListItem\nend\nend\n"},
    {"menu item", "inherited MB: TPopupMenu", "inherited M1: TMenuItem\nend\n",
     "inherited M2: TMenuItem\nend\n",
     "inherited M: TPopupMenu\ninherited M1: TMenuItem\nend\nend\n"},
};

// The holders: a new object of each kind, or the kind's other existing holder ("").
const char* const kHolders[] = {"object N: TButton",      "object N: TVisStringList",
                                "object N: TVisWaveList", "object N: TVisImageList",
                                "object N: TPopupMenu",   ""};

std::string Update(const TKind& k, const char* holder, bool second) {
    std::string t = "inherited F: TForm\n";
    t += std::string(*holder ? holder : k.Other) + "\n" + k.Inner;
    if (second) t += k.Inner2;
    t += "end\n";
    if (second) t += k.After;
    return t;
}

const char* const kFail = "object Z: TNoSuchClass\nend\nend\n";

// Whether the update nests an item in a new list of another kind: a list refuses such an item
// (EReadError) before the read reaches its failure.
bool Foreign(const TKind& k, const char* holder) {
    const size_t kind = size_t(&k - kKinds);
    return kind >= 1 && kind <= 3 && std::string(holder).find("TVis") != std::string::npos &&
           std::string(holder) != kHolders[kind];
}

struct TFormUndo : ::testing::Test {
    TForm* Form = MakeHostForm();
    void SetUp() override { ReadComponentFromText(Form, kFormText); }
    void TearDown() override { FreeObj(Form); }
};

}  // namespace

// Each kind of existing component inside a new object of each kind (and inside its other
// existing holder), with and without a second move, then a failure: all as before.
TEST_F(TFormUndo, AFailedReadLeavesEveryExistingComponentWhereItWas) {
    const TPlaces before = PlacesOf(Form);
    ASSERT_EQ(before.Windows.size(), 2u);  // E and P2
    for (const TKind& k : kKinds)
        for (const char* holder : kHolders)
            for (bool second : {false, true}) {
                std::string body = Update(k, holder, second);
                SCOPED_TRACE(body);
                if (Foreign(k, holder))
                    EXPECT_THROW(ReadComponentFromText(Form, body + kFail), EReadError);
                else
                    EXPECT_THROW(ReadComponentFromText(Form, body + kFail), EClassNotFound);
                ASSERT_TRUE(PlacesOf(Form) == before);
            }
    // Read in full, such an update does move: the texts are what they say.
    ReadComponentFromText(Form, Update(kKinds[4], "", true) + "end\n");
    auto* m1 = dynamic_cast<TMenuItem*>(Form->FindComponent("M1"));
    auto* m2 = dynamic_cast<TMenuItem*>(Form->FindComponent("M2"));
    EXPECT_EQ(m1->Menu(), Form->FindComponent("M"));
    EXPECT_EQ(m2->Menu(), Form->FindComponent("MB"));
}

// The same update cut at every byte: each cut fails and leaves the form as it was.
TEST_F(TFormUndo, AnUpdateCutAtEveryByteLeavesTheFormAsItWas) {
    std::string update = "inherited F: TForm\n";
    for (size_t i = 0; i < 5; ++i) {
        const TKind& k = kKinds[i];
        std::string t = Update(k, kHolders[i], true);
        // The new holders need names of their own.
        t.replace(t.find("object N:"), 9, "object N" + std::to_string(i) + ":");
        update += t.substr(t.find('\n') + 1);
    }
    update += "end\n";
    const TPlaces before = PlacesOf(Form);
    for (size_t n = 0; n + 1 < update.size(); ++n) {
        SCOPED_TRACE(update.substr(0, n));
        EXPECT_ANY_THROW(ReadComponentFromText(Form, update.substr(0, n)));
        ASSERT_TRUE(PlacesOf(Form) == before);
    }
    ReadComponentFromText(Form, update);
    EXPECT_FALSE(PlacesOf(Form) == before);
}
