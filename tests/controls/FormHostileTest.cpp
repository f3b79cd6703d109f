// Forms a careless or hostile writer may give: a collection given more than once, items in a
// list of another kind, a form of more windowed controls than a process can hold; and forms read
// on more than one thread, and threads that end after a read.
#include "ControlsTestEnv.h"
#include "base/FormReader.h"
#include "base/ImgList.h"
#include "base/LoadBudget.h"
#include "base/StdCtrls.h"
#include "controls/VisImageListConnector.h"
#include "controls/VisImageLists.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The links of a connector: each collection item's name and the name of its list ("-": none).
using TLinks = std::vector<std::pair<std::string, std::string>>;

TLinks LinksOf(TComponent* root, const char* name) {
    auto* c = dynamic_cast<TVisImageListConnector*>(root->FindComponent(name));
    TLinks r;
    if (!c) return r;
    for (int i = 0; i < c->ImageLists()->Count(); ++i) {
        TVisBorImageListItem* item = c->ImageLists()->Items(i);
        r.emplace_back(item->Name(), item->ImageList() ? item->ImageList()->Name() : "-");
    }
    return r;
}

const char* const kFail = "object Z: TNoSuchClass\nend\n";

}  // namespace

// A collection given more than once in one block is refilled each time: what the earlier items
// named is dropped with them, never written into freed items nor into the items that replace
// them. Read as a new form, as an update of an existing connector, and as an update that fails.
TEST(FormHostile, ACollectionGivenAgainDropsTheReferencesOfItsFormerItems) {
    struct TCase {
        const char* Values;
        TLinks Want;
    };
    const TCase cases[] = {
        {"ImageLists = <\n item\n ImageList = T2\n end>\n"
         "ImageLists = <\n item\n Name = 'b'\n end>\n",
         {{"b", "-"}}},
        {"ImageLists = <\n item\n ImageList = T2\n end\n item\n ImageList = T1\n end>\n"
         "ImageLists = <\n item\n Name = 'b'\n ImageList = T1\n end>\n",
         {{"b", "T1"}}},
        {"ImageLists = <\n item\n ImageList = T1\n end>\n"
         "ImageLists = <\n item\n ImageList = T2\n end\n item\n end>\n"
         "ImageLists = <\n item\n Name = 'c'\n end\n item\n Name = 'd'\n ImageList = T2\n end>\n",
         {{"c", "-"}, {"d", "T2"}}},
    };
    const std::string lists = "object T1: TImageList\nend\nobject T2: TImageList\nend\n";
    const std::string base =
        "object F: TComponent\n" + lists +
        "object C: TVisImageListConnector\n"
        "ImageLists = <\n item\n Name = 'a'\n ImageList = T1\n end>\nend\nend\n";
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Values);
        // A new form.
        auto* fresh = CreateComponent<TComponent>(nullptr);
        ReadComponentFromText(fresh, "object G: TComponent\n" + lists +
                                         "object C: TVisImageListConnector\n" + k.Values +
                                         "end\nend\n");
        EXPECT_EQ(LinksOf(fresh, "C"), k.Want);
        FreeObj(fresh);
        // An existing connector, updated in full and by an update that fails.
        for (bool fails : {true, false}) {
            SCOPED_TRACE(fails ? "fails" : "read in full");
            auto* form = CreateComponent<TComponent>(nullptr);
            ReadComponentFromText(form, base);
            ASSERT_EQ(LinksOf(form, "C"), (TLinks{{"a", "T1"}}));
            const std::string update = "inherited F: TComponent\n"
                                       "inherited C: TVisImageListConnector\n" +
                                       std::string(k.Values) + "end\n" + (fails ? kFail : "") +
                                       "end\n";
            if (fails) {
                EXPECT_THROW(ReadComponentFromText(form, update), EClassNotFound);
                EXPECT_EQ(LinksOf(form, "C"), (TLinks{{"a", "T1"}}));
            } else {
                ReadComponentFromText(form, update);
                EXPECT_EQ(LinksOf(form, "C"), k.Want);
            }
            FreeObj(form);
        }
    }
}

// Each list holds items of its own class only: an item of any other class, new or moved in from
// its list, is refused with EReadError, and the form is as it was. The image-list connector
// holds none. Items of their own class do join.
TEST(FormHostile, AListRefusesItemsOfAnotherClassAndTheFormStaysAsItWas) {
    struct TList {
        const char* Name;
        const char* Class;
        const char* Item;      // its item class ("" for none)
        const char* Existing;  // an item of that class in the form ("" for none)
    };
    const TList lists[] = {
        {"SL", "TVisStringList", "TVisStringListItem", "S1"},
        {"WL", "TVisWaveList", "TVisWaveListItem", "W1"},
        {"BL", "TVisBitmapList", "TVisBitmapListItem", "B1"},
        {"IL", "TVisImageList", "TVisImageListItem", "I1"},
        {"C", "TVisImageListConnector", "", ""},
    };
    std::string base = "object F: TForm\n";
    for (const TList& l : lists) {
        base += std::string("object ") + l.Name + ": " + l.Class + "\n";
        if (*l.Item) base += std::string("object ") + l.Existing + ": " + l.Item + "\nend\n";
        base += "end\n";
    }
    base += "end\n";
    TForm* form = MakeHostForm();
    ReadComponentFromText(form, base);
    // Each list's items, each item's list.
    auto state = [&] {
        std::vector<std::pair<const void*, std::vector<const void*>>> s;
        for (const TList& l : lists) {
            auto* list = dynamic_cast<TVisCustomImageList*>(form->FindComponent(l.Name));
            auto* cont = dynamic_cast<TVisCustomContainer*>(form->FindComponent(l.Name));
            std::vector<const void*> items;
            int n = list ? list->TVisCustomImageList::Count() : cont->Count();
            for (int i = 0; i < n; ++i)
                items.push_back(list ? list->TVisCustomImageList::Item(i) : cont->Item(i));
            s.emplace_back(list ? static_cast<const void*>(list) : cont, items);
            if (*l.Existing) {
                auto* item = dynamic_cast<TVisListItem*>(form->FindComponent(l.Existing));
                s.emplace_back(item, std::vector<const void*>{item->Container()});
            }
        }
        return s;
    };
    const auto before = state();
    const int owned = form->ComponentCount();
    for (const TList& into : lists)
        for (const TList& from : lists) {
            if (&into == &from || !*from.Item) continue;
            const std::string head = std::string("inherited F: TForm\ninherited ") + into.Name +
                                     ": " + into.Class + "\n";
            for (const std::string& block :
                 {std::string("object X: ") + from.Item + "\nend\n",
                  std::string("inherited ") + from.Existing + ": " + from.Item + "\nend\n"}) {
                SCOPED_TRACE(head + block);
                try {
                    ReadComponentFromText(form, head + block + "end\nend\n");
                    ADD_FAILURE() << "read";
                } catch (const EReadError& e) {
                    EXPECT_NE(e.Message().find(into.Class), AnsiString::npos) << e.Message();
                }
                ASSERT_EQ(state(), before);
                EXPECT_EQ(form->ComponentCount(), owned);
                EXPECT_EQ(form->FindComponent("X"), nullptr);
            }
        }
    // Items of their own class join.
    std::string update = "inherited F: TForm\n";
    for (const TList& l : lists)
        if (*l.Item)
            update += std::string("inherited ") + l.Name + ": " + l.Class + "\nobject N" + l.Name +
                      ": " + l.Item + "\nend\nend\n";
    ReadComponentFromText(form, update + "end\n");
    EXPECT_EQ(dynamic_cast<TVisStringList*>(form->FindComponent("SL"))->Count(), 2);
    EXPECT_EQ(dynamic_cast<TVisWaveList*>(form->FindComponent("WL"))->Count(), 2);
    EXPECT_EQ(dynamic_cast<TVisBitmapList*>(form->FindComponent("BL"))->Count(), 2);
    EXPECT_EQ(dynamic_cast<TVisImageList*>(form->FindComponent("IL"))->Count(), 2);
    FreeObj(form);
}

// Code meets the same rule: Add of an item of another class raises and changes nothing; the
// connector makes no items, so Add without an item raises too, and copies of it copy its links'
// absence of items without calling on a factory.
TEST(FormHostile, ListsAddOnlyItemsOfTheirClassAndTheConnectorMakesNone) {
    auto* strings = CreateComponent<TVisStringList>(nullptr);
    auto* bitmaps = CreateComponent<TVisBitmapList>(nullptr);
    auto* images = CreateComponent<TVisImageList>(nullptr);
    auto* conn = CreateComponent<TVisImageListConnector>(nullptr);
    auto* s = static_cast<TVisStringListItem*>(strings->Add());
    auto* b = static_cast<TVisBitmapListItem*>(bitmaps->Add());
    EXPECT_THROW(bitmaps->Add(s), EInvalidOperation);
    EXPECT_THROW(images->Add(b), EInvalidOperation);
    EXPECT_THROW(strings->Add(b), EInvalidOperation);
    EXPECT_THROW(conn->Add(s), EInvalidOperation);
    EXPECT_THROW(conn->Add(), EInvalidOperation);
    EXPECT_EQ(s->Container(), strings);
    EXPECT_EQ(b->Container(), bitmaps);
    EXPECT_EQ(strings->Count(), 1);
    EXPECT_EQ(bitmaps->Count(), 1);
    EXPECT_EQ(images->Count(), 0);
    EXPECT_EQ(conn->Count(), 0);
    auto* other = CreateComponent<TVisImageListConnector>(nullptr);
    other->Assign(conn);
    EXPECT_EQ(other->Count(), 0);
    for (TComponent* c : std::initializer_list<TComponent*>{other, conn, images, bitmaps, strings})
        FreeObj(c);
}

// Forms whose components name each other, read on two threads at once: each read resolves its
// own references, into its own form.
TEST(FormHostile, FormsWithReferencesReadOnTwoThreadsAtOnce) {
    const int connectors = 300, reads = 4;
    auto text = [&](int thread) {
        std::string t =
            "object F: TComponent\nobject L" + std::to_string(thread) + ": TImageList\nend\n";
        for (int k = 0; k < connectors; ++k)
            t += "object C" + std::to_string(k) +
                 ": TVisImageListConnector\nImageLists = <\n item\n ImageList = L" +
                 std::to_string(thread) + "\n end>\nend\n";
        return t + "end\n";
    };
    int linked[2] = {0, 0};
    auto run = [&](int thread) {
        const std::string t = text(thread);
        const std::string list = "L" + std::to_string(thread);
        for (int r = 0; r < reads; ++r) {
            auto* root = CreateComponent<TComponent>(nullptr);
            try {
                ReadComponentFromText(root, t);
                for (int k = 0; k < connectors; ++k)
                    if (LinksOf(root, ("C" + std::to_string(k)).c_str()) == TLinks{{"", list}})
                        ++linked[thread];
            } catch (...) {}
            FreeObj(root);
        }
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_EQ(linked[0], connectors * reads);
    EXPECT_EQ(linked[1], connectors * reads);
}

// A thread that has read forms ends without touching freed memory (under the heap checker) and
// leaves nothing of the reads behind for the next.
TEST(FormHostile, AThreadThatReadAFormEndsCleanly) {
    for (int n = 0; n < 3; ++n) {
        bool read = false;
        std::thread t([&] {
            auto* root = CreateComponent<TComponent>(nullptr);
            ReadComponentFromText(root,
                                  "object F: TComponent\nobject L: TLabel\nend\n"
                                  "object T: TImageList\nend\nobject C: TVisImageListConnector\n"
                                  "ImageLists = <\n item\n ImageList = T\n end>\nend\nend\n");
            read = root->ComponentCount() == 3 && LinksOf(root, "C") == TLinks{{"", "T"}};
            FreeObj(root);
        });
        t.join();
        EXPECT_TRUE(read);
    }
}

// Each windowed control takes a window once shown, of the 10,000 a process has: one read may
// make kMaxLoadWindows of them, and a form of more is refused with nothing of it left.
TEST(FormHostile, AReadMakesNoMoreWindowedControlsThanItsLimit) {
    auto form = [](uint32_t buttons, uint32_t labels) {
        std::string t = "object F: TComponent\n";
        for (uint32_t k = 0; k < buttons; ++k)
            t += "object B" + std::to_string(k) + ": TButton\nend\n";
        for (uint32_t k = 0; k < labels; ++k)
            t += "object L" + std::to_string(k) + ": TLabel\nend\n";
        return t + "end\n";
    };
    // At the limit, and windowless controls besides: read.
    auto* root = CreateComponent<TComponent>(nullptr);
    ReadComponentFromText(root, form(kMaxLoadWindows, 100));
    EXPECT_EQ(root->ComponentCount(), int(kMaxLoadWindows) + 100);
    FreeObj(root);
    // One more: refused, by what it is.
    root = CreateComponent<TComponent>(nullptr);
    try {
        ReadComponentFromText(root, form(kMaxLoadWindows + 1, 0));
        ADD_FAILURE() << "read";
    } catch (const EReadError& e) {
        EXPECT_NE(e.Message().find("windowed controls"), AnsiString::npos) << e.Message();
    }
    EXPECT_EQ(root->ComponentCount(), 0);
    FreeObj(root);
    // Outside a read, a control is not counted against any.
    std::vector<TButton*> made;
    for (uint32_t k = 0; k <= kMaxLoadWindows; ++k)
        made.push_back(CreateComponent<TButton>(nullptr));
    for (TButton* b : made) FreeObj(b);
}

// The heap measure sees a block of no bytes as delete sees it: taking and freeing any number of
// them leaves what is measured unchanged.
TEST(LoadBudget, TheHeapMeasureCountsBlocksOfNoBytesAsDeleteDoes) {
    THeapMeasure measure;
    void* kept = ::operator new(100);
    for (int k = 0; k < 100; ++k) {
        void* volatile none = ::operator new(0);
        ::operator delete(none);
    }
    EXPECT_EQ(measure.Taken(), HeapBlockBytes(100));
    ::operator delete(kept);
    EXPECT_EQ(measure.Taken(), 0u);
}
