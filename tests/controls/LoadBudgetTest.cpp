// What a load of the lists may do: one that fails leaves the list as it was, by every road
// (stream, container file, form); one budget covers a whole read, the reads nested in it and
// the copies of Assign, per thread; a picture is bounded whatever its header claims.
#include "ControlsTestEnv.h"
#include "ImageFixtures.h"
#include "base/FormReader.h"
#include "base/LoadBudget.h"
#include "controls/VisImageListConnector.h"
#include "controls/VisImageLists.h"
#include "controls/VisPNGImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(TMemoryStream& m) {
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    return Bytes(p, p + m.Size());
}

AnsiString Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    AnsiString h = "{";
    for (uint8_t x : b) {
        h += d[x >> 4];
        h += d[x & 15];
    }
    return h + "}";
}

Bytes Record(TVisListItem* item) {
    TMemoryStream m;
    item->WriteData(&m);
    return BytesOf(m);
}

Bytes Wave(uint8_t tone) {
    Bytes w = {'R', 'I', 'F', 'F', 44, 0, 0,   0,   'W', 'A', 'V',  'E', 'f', 'm', 't',
               ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0,   0x1F, 0,   0,   0,   0x1F,
               0,   0,   1,   0,   8,  0, 'd', 'a', 't', 'a', 8,    0,   0,   0};
    for (int i = 0; i < 8; ++i) w.push_back(uint8_t(tone + i));
    return w;
}

// One kind of list, seen through the operations a load uses.
struct TKind {
    const char* Name;
    const char* ListClass;
    const char* ItemClass;
    std::function<TComponent*()> Make;
    // Items that tell one filling from another.
    std::function<void(TComponent*, int)> Fill;
    std::function<void(TComponent*, TStream*, bool)> Write, Read;
    std::function<void(TComponent*, const AnsiString&)> Save, Load;
    std::function<void(TComponent*, TComponent*)> Assign;
    std::function<std::vector<TVisListItem*>(TComponent*)> Items;
};

template <class L> std::vector<TVisListItem*> ItemsOf(TComponent* c) {
    auto* l = dynamic_cast<L*>(c);
    std::vector<TVisListItem*> r;
    for (int i = 0; i < l->Count(); ++i) r.push_back(l->Item(i));
    return r;
}

template <class L>
TKind KindOf(const char* name, const char* list, const char* item,
             std::function<void(TComponent*, int)> fill) {
    auto as = [](TComponent* c) { return dynamic_cast<L*>(c); };
    return TKind{name,
                 list,
                 item,
                 [] { return CreateComponent<L>(nullptr); },
                 fill,
                 [as](TComponent* c, TStream* s, bool ix) { as(c)->WriteToStream(s, ix); },
                 [as](TComponent* c, TStream* s, bool ix) { as(c)->ReadFromStream(s, ix); },
                 [as](TComponent* c, const AnsiString& n) { as(c)->SaveToFile(n); },
                 [as](TComponent* c, const AnsiString& n) { as(c)->LoadFromFile(n); },
                 [as](TComponent* c, TComponent* from) { as(c)->Assign(from); },
                 &ItemsOf<L>};
}

std::vector<TKind> Kinds() {
    return {
        KindOf<TVisStringList>("strings", "TVisStringList", "TVisStringListItem",
                               [](TComponent* c, int v) {
                                   auto* l = dynamic_cast<TVisStringList*>(c);
                                   for (int k = 0; k < 2; ++k) {
                                       auto* i = static_cast<TVisStringListItem*>(l->Add());
                                       i->SetDescription(Format("s%d%d", v, k));
                                       i->SetCompressed(k == 1);
                                       for (int n = 0; n < 20 + 10 * v; ++n)
                                           i->Items()->Add(Format("line %d-%d", v, n));
                                   }
                               }),
        KindOf<TVisWaveList>("waves", "TVisWaveList", "TVisWaveListItem",
                             [](TComponent* c, int v) {
                                 auto* l = dynamic_cast<TVisWaveList*>(c);
                                 for (int k = 0; k < 2; ++k) {
                                     auto* i = static_cast<TVisWaveListItem*>(l->Add());
                                     i->SetIdent(uint16_t(10 * v + k + 1));
                                     Bytes w = Wave(uint8_t(40 * v + k));
                                     TVisBytesStream m(w);
                                     i->Wave()->LoadFromStream(&m);
                                 }
                             }),
        KindOf<TVisBitmapList>("bitmaps", "TVisBitmapList", "TVisBitmapListItem",
                               [](TComponent* c, int v) {
                                   auto* l = dynamic_cast<TVisBitmapList*>(c);
                                   for (int k = 0; k < 2; ++k) {
                                       TBitmap* b = imgfix::Solid(3 + v, 2 + k, v ? clRed : clLime);
                                       static_cast<TVisBitmapListItem*>(l->Add())->SetBitmap(b);
                                       FreeObj(b);
                                   }
                               }),
        KindOf<TVisImageList>("images", "TVisImageList", "TVisImageListItem",
                              [](TComponent* c, int v) {
                                  auto* l = dynamic_cast<TVisImageList*>(c);
                                  for (int k = 0; k < 2 + v; ++k)
                                      imgfix::TwoImages(l)->SetDescription(Format("i%d%d", v, k));
                              }),
    };
}

Bytes Saved(const TKind& k, TComponent* list) {
    TMemoryStream m;
    k.Write(list, &m, false);
    return BytesOf(m);
}

// What the process's heaps hold in blocks in use, walked block by block.
uint64_t HeapsInUse() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    DWORD n = GetProcessHeaps(DWORD(heaps.size()), heaps.data());
    uint64_t used = 0;
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += e.cbData + e.cbOverhead;
        HeapUnlock(heaps[i]);
    }
    return used;
}

Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// A form text of a list (the root) with items of these records.
AnsiString ListForm(const TKind& k, const std::vector<Bytes>& records) {
    AnsiString t = AnsiString("object L: ") + k.ListClass + "\n";
    for (size_t i = 0; i < records.size(); ++i)
        t += Format("  object New%d: %s\n    Internal = %s\n  end\n", int(i), k.ItemClass,
                    Hex(records[i]));
    return t + "end\n";
}

}  // namespace

TEST(LoadBudget, AFailedLoadLeavesTheListAsItWasOnEveryRoad) {
    const AnsiString file = "cut-load.lst";
    for (const TKind& k : Kinds()) {
        SCOPED_TRACE(k.Name);
        TComponent* held = k.Make();
        TComponent* other = k.Make();
        k.Fill(held, 0);
        k.Fill(other, 1);
        const Bytes before = Saved(k, held);
        const std::vector<TVisListItem*> items = k.Items(held);
        const int components = held->ComponentCount();
        auto unchanged = [&](const char* road) {
            EXPECT_EQ(Saved(k, held), before) << road;
            EXPECT_EQ(k.Items(held), items) << road;  // the very same items
            EXPECT_EQ(held->ComponentCount(), components) << road;
        };
        TMemoryStream fullStream;
        k.Write(other, &fullStream, true);
        const Bytes full = BytesOf(fullStream);

        // A stream cut inside the count, inside the offsets, in the middle and in the last
        // record.
        for (size_t n : {size_t(2), size_t(6), full.size() / 2, full.size() - 2}) {
            Bytes cut = Cut(full, n);
            TVisBytesStream s(cut);
            EXPECT_ANY_THROW(k.Read(held, &s, true)) << n;
            unchanged("stream");
        }
        // The same as a container file.
        k.Save(other, file);
        {
            TMemoryStream f;
            f.LoadFromFile(file);
            f.SetSize(f.Size() - 3);
            f.SaveToFile(file);
        }
        EXPECT_ANY_THROW(k.Load(held, file));
        unchanged("file");
        // A form whose second item's record is cut: the first item read, and made, goes again.
        std::vector<TVisListItem*> news = k.Items(other);
        Bytes last = Record(news.back());
        EXPECT_ANY_THROW(ReadComponentFromText(
            held, ListForm(k, {Record(news[0]), Cut(last, last.size() - 2)})));
        unchanged("form");

        // Whole, each road does replace the items.
        TVisBytesStream whole(full);
        k.Read(held, &whole, true);
        EXPECT_EQ(Saved(k, held), Saved(k, other));
        FreeObj(other);
        FreeObj(held);
    }
    std::remove(file.c_str());
}

// A form text with {L} for the list class, {I} for the item class and {R} for a record.
AnsiString FormText(const char* body, const TKind& k, const AnsiString& record) {
    AnsiString t = body;
    for (auto [key, value] : {std::pair<AnsiString, AnsiString>{"{L}", k.ListClass},
                              {"{I}", k.ItemClass},
                              {"{R}", record}})
        for (size_t at; (at = t.find(key)) != AnsiString::npos;) t.replace(at, key.size(), value);
    return t;
}

// A form read into a form that already holds two lists, L1 (items X and Y) and L2 (empty), all
// owned by the form, that moves existing items between them, sets them, sets the lists, renames
// the form, adds new items, and then fails (an unknown class, a bad value, a reference to
// nothing): every list is byte-identical afterwards and holds the very same items.
TEST(LoadBudget, AFailedFormReadMovesAndSetsNothingThatWasThere) {
    struct TRoad {
        const char* Name;
        const char* Body;
    };
    std::vector<TRoad> roads = {
        {"move", "  inherited L2: {L}\n    inherited X: {I}\n    end\n  end\n"},
        {"set", "  inherited X: {I}\n    Description = 'changed'\n    Internal = {R}\n  end\n"},
        {"move and set",
         "  inherited L2: {L}\n    inherited Y: {I}\n      Internal = {R}\n    end\n  end\n"},
        {"move both and one back",
         "  inherited L2: {L}\n    inherited Y: {I}\n    end\n    inherited X: {I}\n"
         "    end\n  end\n  inherited L1: {L}\n    inherited Y: {I}\n    end\n  end\n"},
        {"new items beside moved ones",
         "  inherited L2: {L}\n    object N1: {I}\n      Internal = {R}\n    end\n"
         "    inherited X: {I}\n    end\n  end\n  inherited L1: {L}\n    object N2: {I}\n"
         "    end\n  end\n"},
        {"list settings", "  inherited L1: {L}\n    DefaultCompressed = True\n  end\n"},
    };
    const TRoad lines{"lines", "  inherited X: {I}\n    Items.Strings = (\n      'one'\n"
                               "      'two')\n  end\n"};
    const char* const fails[] = {
        "  object Z: TNoSuchClass\n  end\n",
        "  inherited L1: {L}\n    DefaultCompressed = 7\n  end\n",
        "  object C: TVisImageListConnector\n    ImageLists = <\n      item\n"
        "        ImageList = NoSuchList\n      end>\n  end\n",
    };
    for (const TKind& k : Kinds()) {
        SCOPED_TRACE(k.Name);
        TComponent* other = k.Make();
        k.Fill(other, 1);
        const AnsiString otherRecord = Hex(Record(k.Items(other).back()));
        FreeObj(other);
        TComponent* source = k.Make();
        k.Fill(source, 0);
        AnsiString first = FormText("object F: TComponent\n  object L1: {L}\n", k, "");
        for (int i = 0; i < 2; ++i)
            first += Format("    object %s: %s\n      Internal = %s\n    end\n", i ? "Y" : "X",
                            k.ItemClass, Hex(Record(k.Items(source)[size_t(i)])));
        first += FormText("  end\n  object L2: {L}\n  end\nend\n", k, "");
        FreeObj(source);

        std::vector<TRoad> kindRoads = roads;
        if (AnsiString(k.Name) == "strings") kindRoads.push_back(lines);
        for (const TRoad& r : kindRoads) {
            auto* form = CreateComponent<TComponent>(nullptr);
            ReadComponentFromText(form, first);
            TComponent* l1 = form->FindComponent("L1");
            TComponent* l2 = form->FindComponent("L2");
            const Bytes before1 = Saved(k, l1), before2 = Saved(k, l2);
            const std::vector<TVisListItem*> items1 = k.Items(l1);
            ASSERT_EQ(items1.size(), 2u);
            const int owned = form->ComponentCount();
            for (const char* f : fails) {
                SCOPED_TRACE(AnsiString(r.Name) + " / " + f);
                AnsiString t = "inherited Renamed: TComponent\n" +
                               FormText(r.Body, k, otherRecord) + FormText(f, k, otherRecord) +
                               "end\n";
                EXPECT_ANY_THROW(ReadComponentFromText(form, t));
                EXPECT_EQ(Saved(k, l1), before1);
                EXPECT_EQ(Saved(k, l2), before2);
                EXPECT_EQ(k.Items(l1), items1);  // the very same items, in their order
                EXPECT_TRUE(k.Items(l2).empty());
                for (TVisListItem* i : items1)
                    EXPECT_EQ(i->Container(), dynamic_cast<IVisItemList*>(l1));
                EXPECT_EQ(form->ComponentCount(), owned);
                EXPECT_EQ(form->Name(), "F");
            }
            // Without the failure the road does what it says.
            ReadComponentFromText(form, "inherited F: TComponent\n" +
                                            FormText(r.Body, k, otherRecord) + "end\n");
            if (AnsiString(r.Name) != "list settings") {
                EXPECT_TRUE(Saved(k, l1) != before1 || Saved(k, l2) != before2) << r.Name;
            }
            FreeObj(form);
        }
    }
}

// A collection that a failed read emptied and refilled gets its items back, in their order,
// with their links.
TEST(LoadBudget, AFailedFormReadPutsBackARefilledCollection) {
    auto* form = CreateComponent<TComponent>(nullptr);
    ReadComponentFromText(form,
                          "object F: TComponent\n  object IL: TImageList\n  end\n"
                          "  object C: TVisImageListConnector\n    ImageLists = <\n"
                          "      item\n        Name = 'a'\n        ImageList = IL\n      end\n"
                          "      item\n        Name = 'b'\n      end>\n  end\nend\n");
    auto* c = dynamic_cast<TVisImageListConnector*>(form->FindComponent("C"));
    auto* il = dynamic_cast<TCustomImageList*>(form->FindComponent("IL"));
    ASSERT_TRUE(c && il);
    auto names = [c] {
        std::vector<std::string> n;
        for (int i = 0; i < c->ImageLists()->Count(); ++i)
            n.push_back(static_cast<TVisBorImageListItem*>(c->ImageLists()->Items(i))->Name());
        return n;
    };
    ASSERT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_ANY_THROW(ReadComponentFromText(
        form, "inherited F: TComponent\n  inherited C: TVisImageListConnector\n"
              "    ImageLists = <\n      item\n        Name = 'z'\n      end>\n  end\n"
              "  object Z: TNoSuchClass\n  end\nend\n"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    auto link = [c](int i) {
        return static_cast<TVisBorImageListItem*>(c->ImageLists()->Items(i))->ImageList();
    };
    EXPECT_EQ(link(0), il);
    EXPECT_EQ(link(1), nullptr);
    FreeObj(il);  // the link put back is watched as the one read was
    EXPECT_EQ(link(0), nullptr);
    FreeObj(form);
}

TEST(LoadBudget, OneBudgetForAReadItsNestedReadsAndAssignOnEachThread) {
    for (const TKind& k : Kinds()) {
        SCOPED_TRACE(k.Name);
        TComponent* held = k.Make();
        TComponent* other = k.Make();
        TComponent* copy = k.Make();
        k.Fill(held, 0);
        k.Fill(other, 1);
        k.Assign(copy, other);  // what an Assign outside any read gives
        const Bytes before = Saved(k, held);
        TMemoryStream m;
        k.Write(other, &m, false);
        const Bytes stream = BytesOf(m);
        {
            // An outer read that has spent all but a little: the list's own read and an Assign
            // join it and are refused, leaving the list as it was.
            TLoadBudget outer;
            TLoadBudget::Charge(TLoadBudget::Remaining() - 100);
            TVisBytesStream s(stream);
            EXPECT_THROW(k.Read(held, &s, false), EReadError);
            EXPECT_THROW(k.Assign(held, other), EReadError);
            EXPECT_EQ(k.Items(held).size(), size_t(2));
            // Another thread's reads have their own budget.
            bool read = false;
            std::thread t([&] {
                TComponent* there = k.Make();
                TVisBytesStream s2(stream);
                k.Read(there, &s2, false);
                read =
                    Saved(k, there) == Saved(k, other) && TLoadBudget::Remaining() == kMaxLoadBytes;
                FreeObj(there);
            });
            t.join();
            EXPECT_TRUE(read);
        }
        // Saved once the read is over: bitmaps a write makes during a read are charged to it.
        EXPECT_EQ(Saved(k, held), before);
        // With the outer read over, the same read and Assign go through.
        TVisBytesStream s(stream);
        k.Read(held, &s, false);
        EXPECT_EQ(Saved(k, held), Saved(k, other));
        k.Fill(held, 0);
        k.Assign(held, other);
        EXPECT_EQ(Saved(k, held), Saved(k, copy));
        EXPECT_EQ(TLoadBudget::Remaining(), kMaxLoadBytes);
        FreeObj(copy);
        FreeObj(other);
        FreeObj(held);
    }
}

// A picture's header may claim any size: the pixels are bounded before they are made, also when
// the picture stands alone.
TEST(LoadBudget, APictureIsBoundedWhateverItsHeaderClaims) {
    TBitmap* one = imgfix::Solid(1, 1, clRed);
    TVisPNGObject png;
    png.Assign(one);
    FreeObj(one);
    TMemoryStream m;
    png.SaveToStream(&m);
    Bytes small = BytesOf(m);
    // The header's size replaced, and its checksum made again.
    auto claiming = [&](uint32_t w, uint32_t h) {
        Bytes b = small;
        auto put = [&b](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
        };
        put(16, w);
        put(20, h);
        uint32_t crc = 0xFFFFFFFF;
        for (size_t i = 12; i < 12 + 4 + 13; ++i) {  // type and data of IHDR
            crc ^= b[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        put(29, ~crc);
        return b;
    };
    // 16000 x 10000 RGB: 480 MB from a few hundred bytes.
    {
        Bytes huge = claiming(16000, 10000);
        TVisBytesStream s(huge);
        TVisPNGObject p;
        EXPECT_THROW(p.LoadFromStream(&s), EVisPNGOutMemory);
    }
    // 4000 x 4000 RGB (48 MB) loads; the rows its data lacks stay zero.
    {
        Bytes fits = claiming(4000, 4000);
        TVisBytesStream s(fits);
        TVisPNGObject p;
        p.LoadFromStream(&s);
        EXPECT_EQ(p.Width(), 4000);
        EXPECT_EQ(p.GetPixel(3999, 3999), RGB(0, 0, 0));
    }
    // Three such pictures in one read pass what it may bring.
    {
        Bytes fits = claiming(4000, 4000);
        TLoadBudget read;
        std::vector<std::unique_ptr<TVisPNGObject>> pics;
        auto load = [&] {
            TVisBytesStream s(fits);
            pics.push_back(std::make_unique<TVisPNGObject>());
            pics.back()->LoadFromStream(&s);
        };
        load();
        load();
        EXPECT_THROW(load(), EVisPNGOutMemory);
    }
}

// Items a form makes are charged as they are made, with or without data of their own.
TEST(LoadBudget, EveryItemAFormMakesIsCharged) {
    auto* list = CreateComponent<TVisStringList>(nullptr);
    AnsiString text = "object L: TVisStringList\n";
    for (int i = 0; i < 100; ++i) text += "  object TVisStringListItem\n  end\n";
    text += "end\n";
    {
        TLoadBudget outer;  // a read with room for far fewer items than that
        TLoadBudget::Charge(TLoadBudget::Remaining() - 20 * kVisItemRecordCost);
        EXPECT_THROW(ReadComponentFromText(list, text), EReadError);
        EXPECT_EQ(list->Count(), 0);
        EXPECT_EQ(list->ComponentCount(), 0);
    }
    ReadComponentFromText(list, text);
    EXPECT_EQ(list->Count(), 100);
    FreeObj(list);
}

// Every value a form makes is charged where it is made, whatever the property it is for, and so
// are the lines and collection items its setters make: with little room left each is refused
// by the budget (not by the property), and with room it loads.
TEST(LoadBudget, EveryValueAndRecordAFormMakesIsCharged) {
    auto repeat = [](const char* piece, int n) {
        AnsiString r;
        for (int i = 0; i < n; ++i) r += piece;
        return r;
    };
    auto item = [](const AnsiString& body) {
        return "object L: TVisStringList\n  object I: TVisStringListItem\n" + body +
               "\n  end\nend\n";
    };
    struct TCase {
        const char* Name;
        AnsiString Text;
        bool Loads;  // with room: whether the property takes the value
    };
    const TCase cases[] = {
        // Lines of a string item given as its strings, empty and as identifiers.
        {"lines", item("    Items.Strings = (" + repeat("'' ", 2000) + ")"), true},
        {"identifier lines", item("    Items.Strings = (" + repeat("a ", 2000) + ")"), true},
        // A long string, a binary value and a set, each given where no property wants it.
        {"string", item("    Description = '" + AnsiString(80000, 'x') + "'"), true},
        {"binary", item("    Description = {" + repeat("00", 80000) + "}"), false},
        {"set", item("    Description = [" + repeat("a, ", 4000) + "a]"), false},
        {"identifier list", item("    Description = (" + repeat("a ", 1000) + ")"), false},
        // Items of a collection, without a value of their own.
        {"collection",
         "object C: TVisImageListConnector\n  ImageLists = <" + repeat("item end ", 400) +
             ">\nend\n",
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool connector = c.Text.find("TVisImageListConnector") != AnsiString::npos;
        auto make = [&]() -> TComponent* {
            if (connector) return CreateComponent<TVisImageListConnector>(nullptr);
            return CreateComponent<TVisStringList>(nullptr);
        };
        {
            TComponent* root = make();
            TLoadBudget outer;  // a read with room for the objects but not for their values
            TLoadBudget::Charge(TLoadBudget::Remaining() - 64 * 1024);
            try {
                ReadComponentFromText(root, c.Text);
                ADD_FAILURE() << "loaded";
            } catch (const EReadError& e) {
                EXPECT_NE(e.Message().find("passes what one load may bring"), AnsiString::npos)
                    << e.Message();
            }
            FreeObj(root);
        }
        TComponent* root = make();
        if (c.Loads) {
            EXPECT_NO_THROW(ReadComponentFromText(root, c.Text));
        } else {
            EXPECT_THROW(ReadComponentFromText(root, c.Text), EReadError);
        }
        if (connector) {
            EXPECT_EQ(dynamic_cast<TVisImageListConnector*>(root)->Count(), 400);
        } else if (c.Loads) {
            EXPECT_EQ(dynamic_cast<TVisStringList*>(root)->Count(), 1);
        }
        FreeObj(root);
    }
}

// What a bitmap really takes (whole pages of pixels and a handle) is charged as it is made, on
// every road: a list's stream, a form, an Assign; and one read may take only so many handles.
TEST(LoadBudget, BitmapsAreChargedTheirPagesAndHandles) {
    auto* list = CreateComponent<TVisBitmapList>(nullptr);
    {
        TBitmap* b = imgfix::Solid(1, 1, clRed);
        static_cast<TVisBitmapListItem*>(list->Add())->SetBitmap(b);
        FreeObj(b);
    }
    TMemoryStream m;
    list->WriteToStream(&m, false);
    {
        TLoadBudget read;
        uint64_t before = TLoadBudget::Remaining();
        uint32_t handles = TLoadBudget::HandlesRemaining();
        auto* copy = CreateComponent<TVisBitmapList>(nullptr);
        m.SetPosition(0);
        copy->ReadFromStream(&m, false);
        // One 1 x 1 bitmap: a page of pixels at least, and its handle.
        EXPECT_GE(before - TLoadBudget::Remaining(), kLoadPageBytes);
        EXPECT_EQ(handles - TLoadBudget::HandlesRemaining(), 1u);
        FreeObj(copy);
    }
    // With the handles of a read all but spent, the next bitmap is refused, by each road.
    auto spent = [] { TLoadBudget::Charge(0, TLoadBudget::HandlesRemaining()); };
    {
        TLoadBudget read;
        spent();
        auto* copy = CreateComponent<TVisBitmapList>(nullptr);
        m.SetPosition(0);
        EXPECT_THROW(copy->ReadFromStream(&m, false), EReadError);
        EXPECT_THROW(copy->Assign(list), EReadError);
        EXPECT_EQ(copy->Count(), 0);
        FreeObj(copy);
    }
    // Outside a read the same bitmaps are made freely.
    auto* copy = CreateComponent<TVisBitmapList>(nullptr);
    copy->Assign(list);
    EXPECT_EQ(copy->Count(), 1);
    EXPECT_EQ(TLoadBudget::HandlesRemaining(), kMaxLoadHandles);
    FreeObj(copy);
    FreeObj(list);
}

// An image list's copy is charged what it really makes: strips of the copy's own format and
// rounded up to its AllocBy, before they are made; a copy that fits goes through.
TEST(LoadBudget, AnImageListCopyIsChargedTheStripsItMakes) {
    auto* list = CreateComponent<TVisImageList>(nullptr);
    auto* i = static_cast<TVisImageListItem*>(list->Add());
    i->SetWidth(512);
    i->SetHeight(8192);
    {
        TBitmap* b = imgfix::Solid(512, 8192, clRed);
        b->SetPixelFormat(pf8bit);
        TMemoryStream s;
        uint32_t count = 1;
        s.WriteBuffer(&count, 4);
        imgfix::PutWrapped(&s, b);
        s.SetPosition(0);
        i->ReadImagePart(&s);
        FreeObj(b);
    }
    i->SetAllocBy(1);
    auto* copy = CreateComponent<TVisImageList>(nullptr);
    copy->Assign(list);  // 512 wide: 16 MiB at 32 bits
    EXPECT_EQ(copy->Count(), 1);
    // 64 images' room each: 1 GiB of strip for one image.
    i->SetAllocBy(64);
    const int before = copy->Count();
    EXPECT_THROW(copy->Assign(list), EReadError);
    EXPECT_EQ(copy->Count(), before);
    FreeObj(copy);
    FreeObj(list);
}

// Every component a form makes is charged what it takes (its instance, all its constructor
// makes, its entries in its owner), whatever its class: what the heaps hold once a form of them
// is read, walked block by block, is about what the read was charged; and a form of more than
// the room left is refused, with nothing of it left.
TEST(LoadBudget, EveryComponentAFormMakesIsChargedWhatItTakes) {
    const char* const classes[] = {"TVisProgress",  "TLabel",
                                   "TVisContainer", "TPopupMenu",
                                   "TMenuItem",     "TButton",
                                   "TEdit",         "TImage",
                                   "TImageList",    "TVisStringList",
                                   "TVisWaveList",  "TVisBitmapList",
                                   "TVisImageList", "TVisImageListConnector"};
    const int count = 400;
    for (const char* cls : classes) {
        SCOPED_TRACE(cls);
        AnsiString text = "object F: TComponent\n";
        for (int k = 0; k < count; ++k) text += Format("  object C%d: %s\n  end\n", k, cls);
        text += "end\n";
        auto* root = CreateComponent<TComponent>(nullptr);
        const uint64_t held = HeapsInUse();
        uint64_t charged = 0;
        {
            TLoadBudget read;
            ReadComponentFromText(root, text);
            charged = kMaxLoadBytes - TLoadBudget::Remaining();
        }
        const uint64_t now = HeapsInUse();
        const uint64_t took = now > held ? now - held : 0;
        EXPECT_EQ(root->ComponentCount(), count);
        // Within what the bombs are held to: a heap that checks its blocks makes each larger.
        EXPECT_LT(took, charged * 3 / 2)
            << took / count << " bytes each, charged " << charged / count;
        EXPECT_LE(charged, 2 * took) << took / count << " bytes each, charged " << charged / count;
        {
            TLoadBudget read;  // room for a fifth of them
            TLoadBudget::Charge(TLoadBudget::Remaining() - charged / 5);
            auto* other = CreateComponent<TComponent>(nullptr);
            try {
                ReadComponentFromText(other, text);
                ADD_FAILURE() << "loaded";
            } catch (const EReadError& e) {
                EXPECT_NE(e.Message().find("passes what one load may bring"), AnsiString::npos)
                    << e.Message();
            }
            EXPECT_EQ(other->ComponentCount(), 0);
            FreeObj(other);
        }
        FreeObj(root);
    }
}
