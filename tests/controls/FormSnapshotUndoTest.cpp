// A form read that fails over an existing form puts back exactly what was there: the form's
// snapshot (names, owners, parents, windows, order, items' contents, images) as before, with no
// heap error (ctest runs this under wine's heap checking). Tables of the roads that broke, and
// one seeded random test of the same sentence:
//   UPD_UNDO_SEED=<n> UPD_UNDO_CASES=<n> ControlsTests.exe --gtest_filter=FormUndoRandom.*
#include "ControlsTestEnv.h"
#include "ImageFixtures.h"
#include "base/FormReader.h"
#include "base/ImgList.h"
#include "base/ReadUndo.h"
#include "base/Menus.h"
#include "base/StdCtrls.h"
#include "controls/VisBitmapList.h"
#include "controls/VisImageListConnector.h"
#include "controls/VisImageLists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint64_t Fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ull) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

std::string NameOf(const void* c) {
    auto* comp = static_cast<const TComponent*>(c);
    return c ? (comp->Name().empty() ? std::string("<unnamed ") + comp->ClassName() + ">"
                                     : comp->Name())
             : "-";
}

uint64_t PixelsHash(TBitmap* b) {
    if (!b || b->Empty()) return 0;
    TPixels px = ReadBitmap(b);
    return Fnv(px.P.data(), px.P.size() * 4, uint64_t(b->PixelFormat()) * 31 + px.W * 7 + px.H);
}

// What an item holds, in full (not through its record, which cuts and converts), and its record.
std::string ItemText(TVisListItem* i) {
    std::ostringstream o;
    o << " desc=" << Fnv(i->Description().data(), i->Description().size()) << "/"
      << i->Description().size() << " ident=" << i->Ident() << " comp=" << i->Compressed();
    if (auto* s = dynamic_cast<TVisStringListItem*>(i)) {
        o << " lines=" << s->Items()->Count();
        for (int k = 0; k < s->Items()->Count(); ++k) {
            AnsiString l = s->Items()->Get(k);
            o << ":" << Fnv(l.data(), l.size());
        }
    } else if (auto* w = dynamic_cast<TVisWaveListItem*>(i)) {
        o << " wave=" << Fnv(w->Wave()->Data().data(), w->Wave()->Data().size());
    } else if (auto* b = dynamic_cast<TVisBitmapListItem*>(i)) {
        o << " format=" << b->PixelFormat() << " bitmap=" << PixelsHash(b->Bitmap());
    } else if (auto* m = dynamic_cast<TVisImageListItem*>(i)) {
        o << " size=" << m->Width() << "x" << m->Height() << " masked=" << m->Masked()
          << " images=" << m->ImageCount() << " strip=" << PixelsHash(m->Strip());
        if (m->Masked()) o << " mask=" << PixelsHash(m->MaskStrip());
    }
    TMemoryStream rec;
    i->WriteData(&rec);
    o << " record=" << Fnv(rec.Memory(), size_t(rec.Size()));
    return o.str();
}

void WindowsOf(TWinControl* w, std::ostringstream& o) {
    o << "  " << NameOf(w) << " window=" << w->HandleAllocated() << " kids=";
    for (int i = 0; i < w->ControlCount(); ++i) o << NameOf(w->Controls(i)) << ",";
    if (w->HandleAllocated()) {
        o << " zorder=";
        for (HWND h = GetWindow(w->Handle(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
            o << NameOf(TWinControl::FindControl(h)) << ",";
    }
    o << "\n";
    for (int i = 0; i < w->ControlCount(); ++i)
        if (auto* k = dynamic_cast<TWinControl*>(w->Controls(i))) WindowsOf(k, o);
}

// The form's snapshot: its components with their names and owners in order, the controls'
// parents, order, bounds and windows (with the children's z-order), lists with their items
// and what each holds, menus with their items and commands, image lists with their images.
std::string Snapshot(TForm* f) {
    std::ostringstream o;
    for (int i = 0; i < f->ComponentCount(); ++i) {
        TComponent* c = f->Components(i);
        o << NameOf(c) << ": " << c->ClassName() << " owner=" << NameOf(c->Owner());
        if (auto* ctl = dynamic_cast<TControl*>(c)) {
            TRect r = ctl->BoundsRect();
            o << " parent=" << NameOf(ctl->Parent()) << " at=" << r.Left << "," << r.Top << ","
              << r.Right << "," << r.Bottom;
        }
        if (auto* l = dynamic_cast<TVisCustomContainer*>(c)) {
            o << " items=";
            for (int k = 0; k < l->Count(); ++k) o << NameOf(l->Item(k)) << ",";
        }
        if (auto* l = dynamic_cast<TVisImageListConnector*>(c)) {
            o << " links=";
            for (int k = 0; k < l->ImageLists()->Count(); ++k) {
                auto* it = l->ImageLists()->Items(k);
                o << it->Name() << "->" << NameOf(it->ImageList()) << ",";
            }
        } else if (auto* l = dynamic_cast<TVisCustomImageList*>(c)) {
            o << " items=";
            for (int k = 0; k < l->Count(); ++k) o << NameOf(l->Item(k)) << ",";
        } else if (auto* l = dynamic_cast<TCustomImageList*>(c)) {
            o << " size=" << l->Width() << "x" << l->Height() << " masked=" << l->Masked()
              << " images=" << l->Count();
        }
        if (auto* i = dynamic_cast<TVisListItem*>(c)) {
            auto* in = dynamic_cast<TComponent*>(i->Container());
            o << " in=" << NameOf(in) << ItemText(i);
        }
        if (auto* m = dynamic_cast<TPopupMenu*>(c)) {
            o << " items=";
            for (int k = 0; k < m->Count(); ++k) o << NameOf(m->Items(k)) << ",";
        }
        if (auto* m = dynamic_cast<TMenuItem*>(c))
            o << " menu=" << NameOf(m->Menu()) << " command=" << m->Command();
        o << "\n";
    }
    o << "windows:\n";
    WindowsOf(f, o);
    return o.str();
}

// The base form: controls with windows (A1 alone, P3 holding K, holders P2 and Q2), windowless
// labels, a list of each kind (and a second one), menus, an image list and a connector.
const char* const kBase = R"(object F: TForm
  object A1: TButton
    Left = 8
    Top = 8
  end
  object P2: TButton
    Left = 100
    Width = 200
    Height = 100
    object W: TLabel
    end
  end
  object P3: TButton
    Top = 120
    Width = 120
    Height = 60
    object K: TButton
      Left = 4
      Top = 4
    end
  end
  object Q2: TButton
    Top = 200
    Width = 80
    Height = 80
  end
  object L1: TLabel
    Top = 300
    Caption = 'one'
  end
  object L2: TLabel
    Top = 320
    Align = alBottom
  end
  object SL: TVisStringList
    object S1: TVisStringListItem
    end
    object S2: TVisStringListItem
      Description = 's2'
    end
  end
  object SL2: TVisStringList
  end
  object WL: TVisWaveList
    object V1: TVisWaveListItem
      Description = 'v1'
    end
  end
  object IL: TVisImageList
    object I1: TVisImageListItem
    end
    object I2: TVisImageListItem
    end
  end
  object IL2: TVisImageList
  end
  object BL: TVisBitmapList
    object B1: TVisBitmapListItem
    end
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
  object IMG: TImageList
  end
  object CON: TVisImageListConnector
    ImageLists = <
      item
        Name = 'c1'
        ImageList = IMG
      end>
  end
end
)";

const char* const kFail = "object Z: TNoSuchClass\nend\n";

// What the text cannot give: an item's content as code makes it (a description past the
// record's 255 bytes, lines holding line breaks, colour pixels of an item saved as 1-bit,
// images), and an image list's images.
void FillByCode(TForm* f) {
    auto* s1 = dynamic_cast<TVisStringListItem*>(f->FindComponent("S1"));
    s1->SetDescription(AnsiString(300, 'd'));
    s1->Items()->Add("x\ry");
    s1->Items()->Add("z\n");
    s1->Items()->Add("");
    auto* b1 = dynamic_cast<TVisBitmapListItem*>(f->FindComponent("B1"));
    TBitmap* pic = imgfix::Solid(8, 8, clRed);
    pic->Canvas()->Brush()->SetColor(clGreen);
    pic->Canvas()->FillRect(TRect(0, 0, 4, 4));
    b1->SetBitmap(pic);
    b1->SetPixelFormat(spfMono);
    auto* il = dynamic_cast<TVisImageList*>(f->FindComponent("IL"));
    auto* i1 = dynamic_cast<TVisImageListItem*>(f->FindComponent("I1"));
    TVisImageListItem* two = imgfix::TwoImages(il);  // a third item, freed below
    i1->SetMasked(true);
    i1->AppendImages(two);
    i1->AppendImages(two);
    FreeObj(two);
    auto* img = dynamic_cast<TImageList*>(f->FindComponent("IMG"));
    for (TColor c : {clRed, clBlue, clLime}) {
        TBitmap* b = imgfix::Solid(16, 16, c);
        img->Add(b, nullptr);
        FreeObj(b);
    }
    FreeObj(pic);
}

struct TFormUndoExact : ::testing::Test {
    TForm* Form = MakeHostForm();
    void SetUp() override {
        ReadComponentFromText(Form, kBase);
        FillByCode(Form);
    }
    void TearDown() override { FreeObj(Form); }

    // Each update read with a failure at its end: the form as before. The same update read
    // whole does change the form (`changes`), so the text says what it is meant to.
    void ExpectPutBack(const std::vector<std::string>& updates, bool changes = true,
                       bool show = true) {
        const std::string before = Snapshot(Form);
        for (const std::string& u : updates) {
            SCOPED_TRACE(u);
            EXPECT_ANY_THROW(
                ReadComponentFromText(Form, "inherited F: TForm\n" + u + kFail + "end\n"));
            ASSERT_EQ(Snapshot(Form), before);
            if (!show) continue;
            Form->Show();
            ASSERT_EQ(Snapshot(Form), before);
        }
        if (!changes) return;
        for (const std::string& u : updates) {
            TForm* other = MakeHostForm();
            ReadComponentFromText(other, kBase);
            FillByCode(other);
            std::string was = Snapshot(other);
            ReadComponentFromText(other, "inherited F: TForm\n" + u + "end\n");
            EXPECT_NE(Snapshot(other), was) << u;
            FreeObj(other);
        }
    }
};

std::string Block(const std::string& head, const std::string& body = "") {
    return head + "\n" + body + "end\n";
}

}  // namespace

// Each control (with a window, with a child, without a window) moved into each kind of holder
// (an existing one, one the read makes, one two levels down) and back to its place: all back,
// windows and their children's windows too.
TEST_F(TFormUndoExact, ControlsMovedOutAndBackKeepTheirWindows) {
    struct TMover {
        const char* Block;
        const char* Home;  // the block it goes back into ("": the form's own)
    };
    const TMover movers[] = {{"inherited A1: TButton", ""},
                             {"inherited P3: TButton", ""},
                             {"inherited L1: TLabel", ""},
                             {"inherited K: TButton", "inherited P3: TButton"},
                             {"inherited W: TLabel", "inherited P2: TButton"}};
    const std::string holders[] = {"inherited Q2: TButton", "object N: TButton",
                                   "inherited Q2: TButton\nobject N: TButton"};
    std::vector<std::string> updates;
    for (const TMover& m : movers)
        for (const std::string& h : holders) {
            std::string into = Block(m.Block);
            std::string out = Block(h, into);
            if (h.find('\n') != std::string::npos)
                out = Block("inherited Q2: TButton", Block("object N: TButton", into));
            std::string back = *m.Home ? Block(m.Home, Block(m.Block)) : Block(m.Block);
            updates.push_back(out + back);
        }
    // Moved out and back and out again into another holder and back.
    updates.push_back(Block("inherited P2: TButton", Block("inherited A1: TButton")) +
                      Block("inherited A1: TButton") +
                      Block("inherited Q2: TButton", Block("inherited A1: TButton")) +
                      Block("inherited A1: TButton"));
    // A read that moves only windows does not change the snapshot when read whole: the moves
    // themselves are checked by the old table (FormUndoTest).
    ExpectPutBack(updates, false);
    // What the table leans on: read whole, a move out and back leaves the window there.
    ReadComponentFromText(Form, "inherited F: TForm\n" +
                                    Block("inherited Q2: TButton", Block("inherited P3: TButton")) +
                                    "end\n");
    EXPECT_TRUE(dynamic_cast<TWinControl*>(Form->FindComponent("K"))->HandleAllocated());
}

// Names swapped through a third (controls, list items, menus), and old names taken by what
// the read makes: all names back.
TEST_F(TFormUndoExact, NamesSwappedOrReusedComeBack) {
    auto rename = [](const char* block, const char* to) {
        return Block(block, std::string("Name = '") + to + "'\n");
    };
    ExpectPutBack({
        rename("inherited A1: TButton", "T") + rename("inherited L1: TLabel", "A1") +
            rename("inherited T: TButton", "L1"),
        Block("inherited SL: TVisStringList", rename("inherited S1: TVisStringListItem", "T") +
                                                  rename("inherited S2: TVisStringListItem", "S1") +
                                                  rename("inherited T: TVisStringListItem", "S2")),
        Block("inherited M: TPopupMenu",
              rename("inherited M1: TMenuItem", "T") + rename("inherited M2: TMenuItem", "M1")),
        rename("inherited L1: TLabel", "T") + Block("object L1: TLabel"),
        Block("inherited M: TPopupMenu",
              rename("inherited M1: TMenuItem", "T") + Block("object M1: TMenuItem")),
        Block("inherited IL: TVisImageList", rename("inherited I1: TVisImageListItem", "T") +
                                                 Block("object I1: TVisImageListItem")),
        rename("inherited IMG: TImageList", "T") + Block("object IMG: TLabel"),
    });
}

// What the read made, moved into a holder it made after it (a control into a new parent, an
// item into a new list, a menu item into a new menu): freed once, with nothing else.
TEST_F(TFormUndoExact, WhatTheReadMadeInsideWhatItMadeLaterIsFreedOnce) {
    ExpectPutBack(
        {Block("object X: TButton") + Block("object N: TButton", Block("inherited X: TButton")),
         Block("object X: TLabel") + Block("object N: TButton", Block("inherited X: TLabel")),
         Block("inherited SL: TVisStringList", Block("object X: TVisStringListItem")) +
             Block("object N: TVisStringList", Block("inherited X: TVisStringListItem")),
         Block("inherited IL: TVisImageList", Block("object X: TVisImageListItem")) +
             Block("object N: TVisImageList", Block("inherited X: TVisImageListItem")),
         Block("inherited M: TPopupMenu", Block("object X: TMenuItem")) +
             Block("object N: TPopupMenu", Block("inherited X: TMenuItem"))});
}

// Items only named, or moved, by a read that fails: what they hold is back exactly (a
// description past 255 bytes, lines with line breaks in them, an item's colour pixels that
// its record keeps in 1 bit, masked images).
TEST_F(TFormUndoExact, ItemsComeBackWithWhatTheyHeld) {
    ExpectPutBack(
        {Block("inherited SL: TVisStringList", Block("inherited S1: TVisStringListItem")),
         Block("inherited BL: TVisBitmapList", Block("inherited B1: TVisBitmapListItem")),
         Block("inherited IL: TVisImageList", Block("inherited I1: TVisImageListItem")),
         Block("inherited SL2: TVisStringList", Block("inherited S1: TVisStringListItem")),
         Block("inherited SL: TVisStringList",
               Block("inherited S1: TVisStringListItem", "Description = 'new'\n")),
         Block("inherited IL: TVisImageList",
               Block("inherited I1: TVisImageListItem", "Width = 8\n"))},
        false);
}

// Image lists whose size or mask a read changed: their images are back, and so is what the
// image items held.
TEST_F(TFormUndoExact, ImageListsKeepTheirImages) {
    ExpectPutBack({Block("inherited IMG: TImageList", "Width = 32\n"),
                   Block("inherited IMG: TImageList", "Masked = False\n"),
                   Block("inherited IMG: TImageList", "Height = 8\nBkColor = clRed\n"),
                   Block("inherited IL: TVisImageList",
                         Block("inherited I1: TVisImageListItem", "Masked = False\nHeight = 4\n")),
                   Block("inherited CON: TVisImageListConnector",
                         "ImageLists = <\nitem\nName = 'x'\nend\nitem\nImageList = IMG\nend>\n")});
}

// An image item of 512 images of 64 x 512 (64 MiB of pixels), of which a read keeps one: put
// back whole, or the read is refused before it changes anything.
TEST_F(TFormUndoExact, ALargeImageItemComesBackWhole) {
    auto* i2 = dynamic_cast<TVisImageListItem*>(Form->FindComponent("I2"));
    i2->SetWidth(64);
    i2->SetHeight(512);
    {
        // Four appends of 128 images (an item's data is read 32 MiB at most at a time).
        auto* part = static_cast<TVisImageListItem*>(
            dynamic_cast<TVisImageList*>(Form->FindComponent("IL2"))->Add());
        part->SetWidth(64);
        part->SetHeight(512);
        TMemoryStream s;
        uint32_t count = 128;
        s.WriteBuffer(&count, 4);
        TBitmap* strip = imgfix::Solid(64 * 128, 512, clBlue);
        strip->Canvas()->Brush()->SetColor(clYellow);
        strip->Canvas()->FillRect(TRect(64 * 100, 0, 64 * 101, 512));
        imgfix::PutWrapped(&s, strip);
        FreeObj(strip);
        s.SetPosition(0);
        part->ReadImagePart(&s);
        for (int k = 0; k < 4; ++k) i2->AppendImages(part);
        FreeObj(part);
    }
    ASSERT_EQ(i2->ImageCount(), 512);
    // The read's own record: one image of the same size.
    auto* small = CreateComponent<TVisImageListItem>(nullptr);
    small->SetWidth(64);
    small->SetHeight(512);
    TBitmap* pic = imgfix::Solid(64, 512, clRed);
    {
        TMemoryStream s;
        uint32_t count = 1;
        s.WriteBuffer(&count, 4);
        imgfix::PutWrapped(&s, pic);
        s.SetPosition(0);
        small->ReadImagePart(&s);
    }
    FreeObj(pic);
    TMemoryStream rec;
    small->WriteData(&rec);
    FreeObj(small);
    std::string hex;
    char d[3];
    for (int64_t k = 0; k < rec.Size(); ++k) {
        std::snprintf(d, sizeof d, "%02X", static_cast<const uint8_t*>(rec.Memory())[k]);
        hex += d;
    }
    ExpectPutBack({Block("inherited IL: TVisImageList",
                         Block("inherited I2: TVisImageListItem", "Internal = {" + hex + "}\n"))},
                  true, false);
}

// A step that cannot put its object back does not stop the others, and is told, not
// swallowed: the read that failed says what could not be put back.
TEST(FormUndoSteps, AStepThatFailsIsToldAndTheOthersStillRun) {
    int first = 0, second = 0, later = 0;
    std::string failed;
    {
        TReadUndo undo;
        TReadUndo::Save(&first, [&] { return [&] { first = 1; }; });
        TReadUndo::Save(&second, [&] {
            TReadUndo::Later(&second, TReadUndo::upTakeName, [&] { later = 1; });
            return [] { throw EReadError("cannot go back"); };
        });
        failed = undo.Rollback();
    }
    EXPECT_EQ(failed, "cannot go back");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(later, 1);
}

// ---- the seeded random test ------------------------------------------------------------------

namespace {

// Random base forms and random updates over them, failing at a random point. What the
// update does is drawn from: moves of controls between holders (new or existing, nested),
// renames (swaps through a temporary name, old names taken by new components), item edits
// and moves between lists, image list settings, the connector's collection.
struct TRandomCase {
    std::mt19937 R;
    explicit TRandomCase(uint32_t seed) : R(seed) {}
    int Pick(int n) { return int(R() % uint32_t(n)); }

    std::vector<std::string> Holders, Controls, Lists, Items;
    std::string Base() {
        std::string t = "object F: TForm\n";
        int holders = 1 + Pick(3);
        for (int h = 0; h < holders; ++h) {
            std::string name = "H" + std::to_string(h);
            Holders.push_back(name);
            t += "object " + name + ": TButton\nLeft = " + std::to_string(10 * h) + "\n";
            int kids = Pick(3);
            for (int k = 0; k < kids; ++k) {
                std::string kid = name + "C" + std::to_string(k);
                Controls.push_back(kid + (k % 2 ? ":TLabel" : ":TButton"));
                t += Block("object " + kid + (k % 2 ? ": TLabel" : ": TButton"),
                           Pick(2) ? "Align = alTop\n" : "");
            }
            t += "end\n";
        }
        for (int c = 0; c < 1 + Pick(3); ++c) {
            std::string name = "A" + std::to_string(c);
            Controls.push_back(name + (c % 2 ? ":TLabel" : ":TButton"));
            t += Block("object " + name + (c % 2 ? ": TLabel" : ": TButton"));
        }
        for (int l = 0; l < 2; ++l) {
            std::string name = "SL" + std::to_string(l);
            Lists.push_back(name + ":TVisStringList");
            t += "object " + name + ": TVisStringList\n";
            for (int i = 0; i < Pick(3); ++i) {
                std::string item = name + "I" + std::to_string(i);
                Items.push_back(item + ":TVisStringListItem");
                t += Block("object " + item + ": TVisStringListItem",
                           "Description = 'd" + std::to_string(Pick(100)) + "'\n");
            }
            t += "end\n";
        }
        t += "object IL: TVisImageList\nobject ILI: TVisImageListItem\nend\nend\n";
        t += "object IMG: TImageList\nend\n";
        t += "object CON: TVisImageListConnector\nImageLists = <\nitem\nName = 'c'\nImageList = "
             "IMG\nend>\nend\n";
        t += "end\n";
        return t;
    }

    static std::string Head(const std::string& nameClass) {
        size_t colon = nameClass.find(':');
        return "inherited " + nameClass.substr(0, colon) + ": " + nameClass.substr(colon + 1);
    }

    // One step of the update: a block at the form's level.
    std::string Step(int& fresh) {
        switch (Pick(8)) {
        case 0: {  // a control into a holder (maybe a new one, maybe nested)
            std::string c = Block(Head(Controls[size_t(Pick(int(Controls.size())))]));
            if (Pick(2)) c = Block("object N" + std::to_string(fresh++) + ": TButton", c);
            return Block(Head(Holders[size_t(Pick(int(Holders.size())))] + ":TButton"), c);
        }
        case 1:  // a control back onto the form
            return Block(Head(Controls[size_t(Pick(int(Controls.size())))]));
        case 2: {  // a swap of names through a temporary one, or a new one with the old name
            auto& pool = Pick(2) ? Controls : Items;
            if (pool.size() < 2) return "";
            std::string a = pool[size_t(Pick(int(pool.size())))];
            std::string b = pool[size_t(Pick(int(pool.size())))];
            if (a == b) return "";
            auto nm = [](const std::string& x) { return x.substr(0, x.find(':')); };
            auto cls = [](const std::string& x) { return x.substr(x.find(':') + 1); };
            std::string tmp = "T" + std::to_string(fresh++);
            std::string t;
            bool items = &pool == &Items;
            auto wrap = [&](const std::string& body) {
                // an item's block goes in its list (the first list: a move, too)
                return items ? Block(Head(Lists[size_t(Pick(int(Lists.size())))]), body) : body;
            };
            t += wrap(Block(Head(a), "Name = '" + tmp + "'\n"));
            if (Pick(2)) {
                t += wrap(Block(Head(b), "Name = '" + nm(a) + "'\n"));
                t += wrap(Block("inherited " + tmp + ": " + cls(a), "Name = '" + nm(b) + "'\n"));
            } else {
                t += wrap(Block("object " + nm(a) + ": " + cls(a)));
            }
            return t;
        }
        case 3: {  // an item edited, maybe in another list
            if (Items.empty()) return "";
            std::string i = Items[size_t(Pick(int(Items.size())))];
            std::string body = Pick(2) ? "Description = 'e" + std::to_string(Pick(100)) + "'\n"
                                       : "Items.Strings = (\n'a'\n'b')\n";
            return Block(Head(Lists[size_t(Pick(int(Lists.size())))]), Block(Head(i), body));
        }
        case 4:  // a new item in a list
            return Block(Head(Lists[size_t(Pick(int(Lists.size())))]),
                         Block("object NI" + std::to_string(fresh++) + ": TVisStringListItem"));
        case 5:  // the image list's settings
            return Block("inherited IMG: TImageList",
                         Pick(2) ? "Width = " + std::to_string(8 + Pick(30)) + "\n"
                                 : "Masked = False\n");
        case 6: {  // the image item's size or mask, maybe in a new list
            std::string body = Pick(2)
                                   ? "Height = " + std::to_string(4 + Pick(30)) + "\n"
                                   : "Masked = " + std::string(Pick(2) ? "True" : "False") + "\n";
            std::string item = Block("inherited ILI: TVisImageListItem", body);
            return Pick(2) ? Block("inherited IL: TVisImageList", item)
                           : Block("object N" + std::to_string(fresh++) + ": TVisImageList", item);
        }
        default:  // the connector's collection refilled
            return Block("inherited CON: TVisImageListConnector",
                         "ImageLists = <\nitem\nName = 'r" + std::to_string(Pick(9)) +
                             "'\nend\nitem\nImageList = IMG\nend>\n");
        }
    }

    // Steps, with the failure after a random one of them (inside a block, sometimes).
    std::vector<std::string> Steps() {
        std::vector<std::string> s;
        int fresh = 0;
        for (int k = 0, n = 1 + Pick(8); k < n; ++k) s.push_back(Step(fresh));
        return s;
    }
};

std::string UpdateText(const std::vector<std::string>& steps, size_t failAt, bool inside) {
    std::string t = "inherited F: TForm\n";
    for (size_t k = 0; k < steps.size() && k < failAt; ++k) t += steps[k];
    if (inside && failAt < steps.size() && steps[failAt].size() > 4) {
        // Into the block: before its last "end".
        std::string b = steps[failAt];
        size_t at = b.rfind("end\n");
        t += b.substr(0, at) + kFail + b.substr(at);
    } else {
        t += kFail;
    }
    return t + "end\n";
}

// Runs one case; empty when the form came back as it was, else what differs.
std::string RunCase(uint32_t seed, std::vector<std::string>* stepsOut, size_t* failOut,
                    bool* insideOut, const std::vector<std::string>* stepsIn = nullptr,
                    size_t failIn = 0, bool insideIn = false) {
    TRandomCase rc(seed);
    std::string base = rc.Base();
    std::vector<std::string> steps = rc.Steps();
    size_t failAt = size_t(rc.Pick(int(steps.size()) + 1));
    bool inside = rc.Pick(2) != 0;
    if (stepsIn) {
        steps = *stepsIn;
        failAt = failIn;
        inside = insideIn;
    }
    if (stepsOut) *stepsOut = steps;
    if (failOut) *failOut = failAt;
    if (insideOut) *insideOut = inside;
    TForm* f = MakeHostForm();
    std::string result;
    try {
        ReadComponentFromText(f, base);
        TBitmap* b = imgfix::Solid(16, 16, clRed);
        dynamic_cast<TImageList*>(f->FindComponent("IMG"))->Add(b, nullptr);
        FreeObj(b);
        auto* il = dynamic_cast<TVisImageList*>(f->FindComponent("IL"));
        auto* ili = dynamic_cast<TVisImageListItem*>(f->FindComponent("ILI"));
        TVisImageListItem* two = imgfix::TwoImages(il);
        ili->SetMasked(true);
        ili->AppendImages(two);
        FreeObj(two);
        std::string before = Snapshot(f);
        bool threw = false;
        try {
            ReadComponentFromText(f, UpdateText(steps, failAt, inside));
        } catch (const EClassNotFound&) {
            threw = true;
        } catch (const Exception& e) {
            result = std::string("another error: ") + e.Message();
        }
        if (result.empty() && !threw) result = "the read did not fail";
        if (result.empty()) {
            std::string after = Snapshot(f);
            if (after != before) result = "before:\n" + before + "after:\n" + after;
        }
    } catch (const Exception& e) {
        result = std::string("base form: ") + e.Message();
    }
    FreeObj(f);
    return result;
}

uint32_t EnvNumber(const char* name, uint32_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : otherwise;
}

}  // namespace

// "The form's snapshot as before, no heap error": random updates over random base forms,
// failing at a random point. UPD_UNDO_SEED and UPD_UNDO_CASES set the first seed and the
// number of cases (by hand: any number); a failure prints its seed and the smallest update
// (fewest steps) that still fails.
TEST(FormUndoRandom, AFailedUpdatePutsTheFormBackAsItWas) {
    const uint32_t first = EnvNumber("UPD_UNDO_SEED", 20261214);
    const uint32_t cases = EnvNumber("UPD_UNDO_CASES", 300);
    for (uint32_t k = 0; k < cases; ++k) {
        const uint32_t seed = first + k;
        std::vector<std::string> steps;
        size_t failAt = 0;
        bool inside = false;
        std::string diff = RunCase(seed, &steps, &failAt, &inside);
        if (diff.empty()) continue;
        // The smallest failing case: drop steps one at a time while it still fails.
        for (bool shrunk = true; shrunk;) {
            shrunk = false;
            for (size_t d = 0; d < steps.size(); ++d) {
                std::vector<std::string> fewer = steps;
                fewer.erase(fewer.begin() + std::ptrdiff_t(d));
                size_t f = failAt > d ? failAt - 1 : failAt;
                if (f > fewer.size()) f = fewer.size();
                std::string dd = RunCase(seed, nullptr, nullptr, nullptr, &fewer, f, inside);
                if (!dd.empty()) {
                    steps = fewer;
                    failAt = f;
                    diff = dd;
                    shrunk = true;
                    break;
                }
            }
        }
        TRandomCase rc(seed);
        ADD_FAILURE() << "seed " << seed << " fails; smallest case:\nbase:\n"
                      << rc.Base() << "update:\n"
                      << UpdateText(steps, failAt, inside) << diff;
        return;
    }
    std::printf("FormUndoRandom: %u cases from seed %u, all put back\n", cases, first);
}
