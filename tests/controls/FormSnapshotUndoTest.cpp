// A form read that fails over an existing form puts back exactly what was there: the form's
// snapshot (names, owners, parents, windows, order, items' contents, images) as before, with no
// heap error (ctest runs this under wine's heap checking). Tables of the roads that broke, and
// one seeded random test of the same sentence:
//   UPD_UNDO_SEED=<n> UPD_UNDO_CASES=<n> ControlsTests.exe --gtest_filter=FormUndoRandom.*
#include "ControlsTestEnv.h"
#include "ImageFixtures.h"
#include "base/FormReader.h"
#include "base/Forms.h"
#include "base/LoadBudget.h"
#include "base/ProcAddress.h"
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
#include <optional>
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
              << r.Right << "," << r.Bottom << " popup=" << NameOf(ctl->PopupMenu());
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
    HWND focus = GetFocus();
    bool ours =
        focus && f->HandleAllocated() && (focus == f->Handle() || IsChild(f->Handle(), focus));
    o << "focus=" << (ours ? NameOf(TWinControl::FindControl(focus)) : "elsewhere")
      << " active=" << NameOf(f->ActiveControl()) << "\n";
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
  object PB: TVisProgress
    Top = 400
    PopupMenu = M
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

// A component whose Loaded fails: a read that makes one fails once all else is read.
class TLoadFailure : public TComponent {
    UPD_CLASS(TLoadFailure)
public:
    explicit TLoadFailure(TComponent* owner) : TComponent(owner) {}
    void Loaded() override {
        TComponent::Loaded();
        throw EReadError("Loaded failed");
    }
};
const TClassInfo& TLoadFailure::StaticClassInfo() {
    static const TClassInfo ci{
        "TLoadFailure", &TComponent::StaticClassInfo(), &CreateForReader<TLoadFailure>, {}, {}, {}};
    return ci;
}
const bool kLoadFailureRegistered = (RegisterComponentClass(TLoadFailure::StaticClassInfo()), true);

const char* const kFailInLoaded = "object LF: TLoadFailure\nend\n";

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
    ::SetFocus(dynamic_cast<TWinControl*>(f->FindComponent("K"))->Handle());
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

// ---- reads nested in reads, parent cycles, copies made only to change ----------------------

// A read that fails in a component's Loaded, once all else is read and its references are set,
// is put back like any other: moves (the focused K's holder too), names, items, pop-up links
// to another menu and to one the read made.
TEST_F(TFormUndoExact, AFailureInLoadedPutsBackToo) {
    ASSERT_TRUE(kLoadFailureRegistered);
    const std::string before = Snapshot(Form);
    const std::string updates[] = {
        Block("inherited Q2: TButton", Block("inherited P3: TButton")),
        Block("inherited P2: TButton", "Name = 'P2X'\n") + Block("object P2: TButton"),
        Block("inherited SL2: TVisStringList",
              Block("inherited S1: TVisStringListItem", "Description = 'x'\n")),
        Block("object PN: TPopupMenu") + Block("inherited PB: TVisProgress", "PopupMenu = PN\n"),
        Block("inherited PB: TVisProgress", "PopupMenu = MB\n"),
    };
    for (const std::string& u : updates) {
        SCOPED_TRACE(u);
        EXPECT_THROW(
            ReadComponentFromText(Form, "inherited F: TForm\n" + u + kFailInLoaded + "end\n"),
            Exception);
        ASSERT_EQ(Snapshot(Form), before);
    }
}

namespace {

// A read run by an event of the read under way: A1's OnResize, raised once by the outer read's
// "Width = 77", reads `Text` into the form; its error is caught there or passed on.
struct TNestedRead {
    TForm* Form;
    std::string Text;
    bool Catch = false;
    bool Armed = true;
    bool Threw = false;
    void Arm(TControl* on) {
        on->OnResize = TNotifyEvent([this](TObject*) {
            if (!Armed) return;
            Armed = false;
            try {
                ReadComponentFromText(Form, Text);
            } catch (const Exception&) {
                Threw = true;
                if (!Catch) throw;
            }
        });
    }
};

}  // namespace

// The nested read fails or succeeds, its error caught or passed on, and it moves into a new
// button and renames what the outer read named, made, or neither (each a control with a
// child; the focused K inside P3); the outer read then fails or succeeds. A failed outermost
// read leaves the form as before it; one that succeeds leaves it exactly as the same texts read
// one after the other (without what a failed nested read did).
TEST_F(TFormUndoExact, NestedReadsPutBackExactlyWhatEachChanged) {
    struct TTouch {
        const char* What;
        const char* Outer;   // the outer read's own block
        const char* Nested;  // what the nested read does
    };
    const TTouch touches[] = {
        {"named", "inherited P3: TButton\nend\n",
         "object N: TButton\ninherited P3: TButton\nName = 'P3X'\nend\nend\n"},
        {"made", "object U: TButton\nobject U2: TButton\nend\nend\n",
         "object N: TButton\ninherited U: TButton\nName = 'UX'\nend\nend\n"},
        {"neither", "", "object N: TButton\ninherited P2: TButton\nName = 'P2X'\nend\nend\n"},
    };
    const std::string trigger = "inherited A1: TButton\nWidth = 77\nend\n";
    for (const TTouch& t : touches)
        for (bool nestedFails : {false, true})
            for (bool caught : {false, true}) {
                if (!nestedFails && caught) continue;  // nothing to catch
                for (bool outerFails : {false, true}) {
                    if (nestedFails && !caught && !outerFails) continue;  // it fails with it
                    SCOPED_TRACE(std::string(t.What) +
                                 (nestedFails ? " nested fails" : " nested reads") +
                                 (caught ? " caught" : "") +
                                 (outerFails ? ", outer fails" : ", outer reads"));
                    TForm* form = MakeHostForm();
                    ReadComponentFromText(form, kBase);
                    FillByCode(form);
                    const std::string before = Snapshot(form);
                    TNestedRead nested{form, std::string("inherited F: TForm\n") + t.Nested +
                                                 (nestedFails ? kFail : "") + "end\n"};
                    nested.Catch = caught;
                    nested.Arm(dynamic_cast<TControl*>(form->FindComponent("A1")));
                    const std::string outer = std::string("inherited F: TForm\n") + t.Outer +
                                              trigger + (outerFails ? kFail : "") + "end\n";
                    bool threw = false;
                    try {
                        ReadComponentFromText(form, outer);
                    } catch (const Exception&) {
                        threw = true;
                    }
                    EXPECT_TRUE(nested.Armed == false);
                    EXPECT_EQ(nested.Threw, nestedFails);
                    EXPECT_EQ(threw, outerFails);
                    // Before another form takes the focus.
                    const std::string got = Snapshot(form);
                    std::string want = before;
                    if (!outerFails) {
                        TForm* ref = MakeHostForm();
                        ReadComponentFromText(ref, kBase);
                        FillByCode(ref);
                        ReadComponentFromText(ref, std::string("inherited F: TForm\n") + t.Outer +
                                                       trigger + "end\n");
                        if (!nestedFails)
                            ReadComponentFromText(ref, std::string("inherited F: TForm\n") +
                                                           t.Nested + "end\n");
                        want = Snapshot(ref);
                        FreeObj(ref);
                    }
                    EXPECT_EQ(got, want);
                    // Every walk up the parents ends at the form.
                    for (int i = 0; i < form->ComponentCount(); ++i) {
                        if (auto* c = dynamic_cast<TControl*>(form->Components(i))) {
                            EXPECT_EQ(GetParentForm(c), form) << NameOf(c);
                        }
                    }
                    FreeObj(form);
                }
            }
}

// A text that would make a control its own ancestor (1 to 3 levels, existing controls and
// ones the read makes) fails and leaves the form as before; so does code that asks for it.
TEST_F(TFormUndoExact, AParentCycleIsRefused) {
    const std::string before = Snapshot(Form);
    const std::string cycles[] = {
        Block("inherited P3: TButton", Block("inherited P3: TButton")),
        Block("inherited P3: TButton",
              Block("inherited K: TButton", Block("inherited P3: TButton"))),
        Block("object N1: TButton", Block("object N2: TButton", Block("inherited N1: TButton"))),
        Block("inherited P3: TButton",
              Block("inherited K: TButton",
                    Block("object N: TButton", Block("inherited P3: TButton", "Width = 9\n")))),
        Block("object N1: TButton",
              Block("object N2: TButton",
                    Block("object N3: TButton", Block("inherited N1: TButton")))),
    };
    for (const std::string& c : cycles) {
        SCOPED_TRACE(c);
        EXPECT_THROW(ReadComponentFromText(Form, "inherited F: TForm\n" + c + "end\n"), EReadError);
        ASSERT_EQ(Snapshot(Form), before);
        for (int i = 0; i < Form->ComponentCount(); ++i) {
            if (auto* ctl = dynamic_cast<TControl*>(Form->Components(i))) {
                ASSERT_EQ(GetParentForm(ctl), Form) << NameOf(ctl);
            }
        }
    }
    // From code: X holding Y holding Z.
    auto* x = CreateComponent<TButton>(Form);
    x->SetParent(Form);
    auto* y = CreateComponent<TButton>(Form);
    y->SetParent(x);
    auto* z = CreateComponent<TButton>(Form);
    z->SetParent(y);
    for (TWinControl* under : {static_cast<TWinControl*>(x), static_cast<TWinControl*>(y),
                               static_cast<TWinControl*>(z)}) {
        EXPECT_THROW(x->SetParent(under), EInvalidOperation);
        EXPECT_EQ(x->Parent(), Form);
    }
    EXPECT_THROW(y->SetParent(z), EInvalidOperation);
    EXPECT_EQ(y->Parent(), x);
    EXPECT_EQ(z->Parent(), y);
    z->SetParent(x);  // not a cycle
    EXPECT_EQ(z->Parent(), x);
}

namespace {
// The private bytes the process holds now.
uint64_t CommittedBytes() {
    struct TCounters {
        DWORD cb;
        DWORD PageFaultCount;
        SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
            QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
    };
    using Fn = BOOL(WINAPI*)(HANDLE, TCounters*, DWORD);
    static auto fn = ProcAddressAs<Fn>(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo");
    TCounters c{};
    c.cb = sizeof c;
    if (!fn || !fn(GetCurrentProcess(), &c, sizeof c)) return 0;
    return c.PagefileUsage;
}
}  // namespace

// A read that only names an image list of 48 images of 512 x 512 (48 MiB) or an item copies
// nothing: the memory the process holds while it reads does not grow by the images, and a read
// left too little to copy the item reads all the same. A read that changes them pays for the
// copy first: refused when it does not fit, the form as before.
TEST_F(TFormUndoExact, AReadCopiesAListOrItemOnlyToChangeItAndPaysForTheCopy) {
    auto* img = dynamic_cast<TImageList*>(Form->FindComponent("IMG"));
    img->SetSize(512, 512);
    for (int k = 0; k < 48; ++k) {
        TBitmap* b = imgfix::Solid(512, 512, k % 2 ? clRed : clBlue);
        img->Add(b, nullptr);
        FreeObj(b);
    }
    auto* b1 = dynamic_cast<TVisBitmapListItem*>(Form->FindComponent("B1"));
    {
        TBitmap* big = imgfix::Solid(1024, 1024, clGreen);  // 4 MiB of pixels
        b1->SetPixelFormat(spfDefault);
        b1->SetBitmap(big);
        FreeObj(big);
    }
    const std::string before = Snapshot(Form);

    // Named, then an event looks at what the process holds meanwhile.
    uint64_t start = CommittedBytes(), during = 0;
    auto* a1 = dynamic_cast<TControl*>(Form->FindComponent("A1"));
    a1->OnResize = TNotifyEvent([&](TObject*) { during = CommittedBytes(); });
    ReadComponentFromText(Form, "inherited F: TForm\n" + Block("inherited IMG: TImageList") +
                                    Block("inherited A1: TButton", "Width = 77\n") + "end\n");
    a1->OnResize.Clear();
    ASSERT_NE(during, 0u);
    EXPECT_LT(during, start + (16u << 20)) << "grew by " << ((during - start) >> 20) << " MiB";
    ReadComponentFromText(Form, "inherited F: TForm\n" +
                                    Block("inherited A1: TButton", "Width = 75\n") + "end\n");
    const std::string named = Snapshot(Form);

    struct TCase {
        std::string Text;
        bool Changes;
    };
    const TCase cases[] = {
        {Block("inherited IMG: TImageList"), false},
        {Block("inherited BL: TVisBitmapList", Block("inherited B1: TVisBitmapListItem")), false},
        {Block("inherited IMG: TImageList", "Width = 32\n"), true},
        {Block("inherited IMG: TImageList", "Masked = False\n"), true},
        {Block("inherited BL: TVisBitmapList",
               Block("inherited B1: TVisBitmapListItem", "Description = 'x'\n")),
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        {
            // The read joins a budget that has 2 MiB left: less than either copy.
            TLoadBudget tight;
            TLoadBudget::Charge(TLoadBudget::Remaining() - (2u << 20));
            if (c.Changes)
                EXPECT_THROW(ReadComponentFromText(Form, "inherited F: TForm\n" + c.Text + "end\n"),
                             EReadError);
            else
                EXPECT_NO_THROW(
                    ReadComponentFromText(Form, "inherited F: TForm\n" + c.Text + "end\n"));
        }
        ASSERT_EQ(Snapshot(Form), named);
    }
    EXPECT_EQ(img->Count(), 48);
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

// An address freed during a read and then taken by a new object: what a read saves of the new
// one is put back, and only what was saved of the freed one is left out.
TEST(FormUndoSteps, AnAddressFreedAndTakenAgainIsPutBackForItsNewObject) {
    int obj = 0, parent = 0;
    int oldRan = 0, newRan = 0;
    bool parentGone = true;
    {
        TReadUndo outer;
        TReadUndo::Save(&obj, [&] { return [&] { ++oldRan; }; });
        TReadUndo::Gone(&obj);     // freed by an event
        TReadUndo::Gone(&parent);  // its address taken again below too
        {
            TReadUndo nested;  // a read that renames what now lives there, and fails
            TReadUndo::Save(&obj, [&] {
                return [&] {
                    ++newRan;
                    parentGone = TReadUndo::IsGone(&parent);
                };
            });
            nested.Rollback();
        }
        EXPECT_EQ(newRan, 1);
        EXPECT_FALSE(parentGone);  // held by the new object when saved: alive for its step
        outer.Rollback();
    }
    EXPECT_EQ(oldRan, 0);
    EXPECT_EQ(newRan, 1);
}

// ---- the seeded random test ------------------------------------------------------------------

namespace {

// How a read is made to fail.
enum TFailKind {
    fkClass,      // an unknown class
    fkProperty,   // an unknown property
    fkValue,      // a bad value
    fkReference,  // a reference to no component
    fkCycle,      // a control into its own child
    fkBudget,     // more than the read may bring in
    fkLoaded,     // a component whose Loaded fails
    fkKinds
};

// What one case reads over its base form.
struct TUpdate {
    std::vector<std::string> Steps;
    size_t FailAt = 0;
    bool Inside = false;
    int Kind = fkClass;
    std::string Nested;  // what A0's OnResize reads, if a step resizes A0
    bool NestedCaught = false;
    std::string Focus;  // the control focused before the read
};

// Random base forms and random updates over them, failing at a random point in a random way.
// What the update does is drawn from: moves of controls between holders (new or existing,
// nested), renames (swaps through a temporary name, old names taken by new components), items
// of every list kind edited (also by binary values) and moved between lists, menu items moved
// and made, pop-up links, image list settings, the connector's collection, and a read nested in
// an event of the read (itself drawn the same way, failing or not, its error caught or not).
struct TRandomCase {
    std::mt19937 R;
    explicit TRandomCase(uint32_t seed) : R(seed) {}
    int Pick(int n) { return int(R() % uint32_t(n)); }
    template <class T> const T& Any(const std::vector<T>& v) {
        return v[size_t(Pick(int(v.size())))];
    }

    std::vector<std::string> Holders, Controls, Windowed, Lists, Items, Waves, Bitmaps, Menus,
        MenuItems, Parents;  // Parents: "holder/child", both buttons
    std::string Base() {
        std::string t = "object F: TForm\n";
        int holders = 1 + Pick(3);
        for (int h = 0; h < holders; ++h) {
            std::string name = "H" + std::to_string(h);
            Holders.push_back(name);
            Windowed.push_back(name);
            t += "object " + name + ": TButton\nLeft = " + std::to_string(10 * h) + "\n";
            int kids = Pick(3);
            for (int k = 0; k < kids; ++k) {
                std::string kid = name + "C" + std::to_string(k);
                Controls.push_back(kid + (k % 2 ? ":TLabel" : ":TButton"));
                if (k % 2 == 0) {
                    Windowed.push_back(kid);
                    Parents.push_back(name + "/" + kid);
                }
                t += Block("object " + kid + (k % 2 ? ": TLabel" : ": TButton"),
                           Pick(2) ? "Align = alTop\n" : "");
            }
            t += "end\n";
        }
        for (int c = 0; c < 1 + Pick(3); ++c) {
            std::string name = "A" + std::to_string(c);
            Controls.push_back(name + (c % 2 ? ":TLabel" : ":TButton"));
            if (c % 2 == 0) Windowed.push_back(name);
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
        for (int m = 0; m < 2; ++m) {
            std::string name = "M" + std::to_string(m);
            Menus.push_back(name);
            t += "object " + name + ": TPopupMenu\n";
            for (int i = 0; i < Pick(3); ++i) {
                MenuItems.push_back(name + "I" + std::to_string(i));
                t += Block("object " + MenuItems.back() + ": TMenuItem", "Caption = 'c'\n");
            }
            t += "end\n";
        }
        Waves = {"WLI"};
        Bitmaps = {"BLI"};
        t += "object WL: TVisWaveList\nobject WLI: TVisWaveListItem\nDescription = 'w'\nend\nend\n";
        t += "object BL: TVisBitmapList\nobject BLI: TVisBitmapListItem\nend\nend\n";
        t += "object IL: TVisImageList\nobject ILI: TVisImageListItem\nend\nend\n";
        t += "object IMG: TImageList\nend\n";
        t += "object CON: TVisImageListConnector\nImageLists = <\nitem\nName = 'c'\nImageList = "
             "IMG\nend>\nend\n";
        t += "object PB: TVisProgress\nTop = 300\n";
        if (Pick(2)) t += "PopupMenu = " + Any(Menus) + "\n";
        t += "end\n";
        t += "end\n";
        return t;
    }

    static std::string Head(const std::string& nameClass) {
        size_t colon = nameClass.find(':');
        return "inherited " + nameClass.substr(0, colon) + ": " + nameClass.substr(colon + 1);
    }

    // An item's record as a binary value: its flags, maybe a description, and no payload or
    // an empty one (or a record cut short: a bad value).
    std::string Record() {
        switch (Pick(4)) {
        case 0: return "Internal = {00}\n";
        case 1: return "Internal = {02036162630000000000}\n";
        case 2: return "Internal = {0000000000}\n";
        default: return "Internal = {0205}\n";
        }
    }

    // One step of the update: a block at the form's level.
    std::string Step(int& fresh, bool nested) {
        switch (Pick(nested ? 13 : 14)) {
        case 0: {  // a control into a holder (maybe a new one, maybe nested)
            std::string c = Block(Head(Any(Controls)));
            if (Pick(2)) c = Block("object N" + std::to_string(fresh++) + ": TButton", c);
            return Block(Head(Any(Holders) + ":TButton"), c);
        }
        case 1:  // a control back onto the form
            return Block(Head(Any(Controls)));
        case 2: {  // a swap of names through a temporary one, or a new one with the old name
            auto& pool = Pick(2) ? Controls : Items;
            if (pool.size() < 2) return "";
            std::string a = Any(pool);
            std::string b = Any(pool);
            if (a == b) return "";
            auto nm = [](const std::string& x) { return x.substr(0, x.find(':')); };
            auto cls = [](const std::string& x) { return x.substr(x.find(':') + 1); };
            std::string tmp = "T" + std::to_string(fresh++);
            std::string t;
            bool items = &pool == &Items;
            auto wrap = [&](const std::string& body) {
                // an item's block goes in its list (the first list: a move, too)
                return items ? Block(Head(Any(Lists)), body) : body;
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
            std::string i = Any(Items);
            std::string body = Pick(3) == 0 ? Record()
                               : Pick(2)    ? "Description = 'e" + std::to_string(Pick(100)) + "'\n"
                                            : "Items.Strings = (\n'a'\n'b')\n";
            return Block(Head(Any(Lists)), Block(Head(i), body));
        }
        case 4:  // a new item in a list
            return Block(Head(Any(Lists)),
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
        case 7:  // the connector's collection refilled
            return Block("inherited CON: TVisImageListConnector",
                         "ImageLists = <\nitem\nName = 'r" + std::to_string(Pick(9)) +
                             "'\nend\nitem\nImageList = IMG\nend>\n");
        case 8: {  // a wave or bitmap item edited or moved into a new list of its kind
            bool wave = Pick(2);
            std::string item =
                wave ? "inherited WLI: TVisWaveListItem" : "inherited BLI: TVisBitmapListItem";
            std::string body =
                Pick(2) ? Record() : "Description = 'x" + std::to_string(Pick(9)) + "'\n";
            std::string list =
                Pick(2) ? (wave ? "inherited WL: TVisWaveList" : "inherited BL: TVisBitmapList")
                        : "object N" + std::to_string(fresh++) +
                              (wave ? ": TVisWaveList" : ": TVisBitmapList");
            return Block(list, Block(item, body));
        }
        case 9: {  // a menu item into another menu, a new one, or a new item
            std::string menu = Pick(3) ? "inherited " + Any(Menus) + ": TPopupMenu"
                                       : "object N" + std::to_string(fresh++) + ": TPopupMenu";
            std::string item = !MenuItems.empty() && Pick(2)
                                   ? Block("inherited " + Any(MenuItems) + ": TMenuItem")
                                   : Block("object NMI" + std::to_string(fresh++) + ": TMenuItem",
                                           "Caption = 'n'\n");
            return Block(menu, item);
        }
        case 10: {  // the pop-up link: to another menu, to one the read makes, or none
            switch (Pick(3)) {
            case 0: return Block("inherited PB: TVisProgress", "PopupMenu = " + Any(Menus) + "\n");
            case 1: {
                std::string m = "NM" + std::to_string(fresh++);
                return Block("object " + m + ": TPopupMenu") +
                       Block("inherited PB: TVisProgress", "PopupMenu = " + m + "\n");
            }
            default: return Block("inherited PB: TVisProgress", "PopupMenu = nil\n");
            }
        }
        case 11:  // the progress bar into a holder
            return Block(Head(Any(Holders) + ":TButton"), Block("inherited PB: TVisProgress"));
        case 12: {  // a new control with a child, into a holder
            std::string holder = "object N" + std::to_string(fresh++) + ": TButton";
            std::string child = "object N" + std::to_string(fresh++) + ": TLabel";
            return Block(Head(Any(Holders) + ":TButton"), Block(holder, Block(child)));
        }
        default:  // A0 resized: its OnResize reads a nested text
            return Block("inherited A0: TButton",
                         "Width = " + std::to_string(200 + fresh++) + "\n");
        }
    }

    std::string Failure(int kind) {
        switch (kind) {
        case fkProperty: return Block(Head(Any(Controls)), "NoSuchProperty = 1\n");
        case fkValue: return Block("inherited A0: TButton", "Width = 'wide'\n");
        case fkReference: return Block("inherited PB: TVisProgress", "PopupMenu = NoSuchMenu\n");
        case fkCycle:
            if (!Parents.empty()) {
                const std::string& p = Any(Parents);
                std::string h = p.substr(0, p.find('/')), k = p.substr(p.find('/') + 1);
                std::string inner = Block("inherited " + h + ": TButton");
                if (Pick(2)) inner = Block("object N99: TButton", inner);
                return Block("inherited " + h + ": TButton",
                             Block("inherited " + k + ": TButton", inner));
            }
            return Block("object N98: TButton", Block("inherited N98: TButton"));
        case fkBudget:
            return Block("inherited A0: TButton",
                         "Caption = '" + std::string((1u << 20) + 1, 'x') + "'\n");
        case fkLoaded: return kFailInLoaded;
        default: return kFail;
        }
    }

    // Steps, with the failure after a random one of them (inside a block, sometimes).
    TUpdate Update(bool nested = false) {
        TUpdate u;
        int fresh = nested ? 500 : 0;
        for (int k = 0, n = 1 + Pick(8); k < n; ++k) u.Steps.push_back(Step(fresh, nested));
        if (!nested && Pick(2)) {  // more often than one step kind among many: A0 resized
            std::string resize = Block("inherited A0: TButton", "Width = 199\n");
            u.Steps.insert(u.Steps.begin() + Pick(int(u.Steps.size()) + 1), resize);
        }
        u.FailAt = size_t(Pick(int(u.Steps.size()) + 1));
        u.Inside = Pick(2) != 0;
        u.Kind = Pick(fkKinds);
        if (nested && u.Kind == fkBudget) u.Kind = fkClass;
        u.Focus = Any(Windowed);
        if (!nested) {
            TUpdate n = Update(true);
            n.FailAt = Pick(2) ? n.FailAt : n.Steps.size() + 1;  // past the end: it reads
            u.Nested = Text(n);
            u.NestedCaught = Pick(2) != 0;
        }
        return u;
    }

    std::string Text(const TUpdate& u) {
        std::string fail = Failure(u.Kind);
        std::string t = "inherited F: TForm\n";
        for (size_t k = 0; k < u.Steps.size() && k < u.FailAt; ++k) t += u.Steps[k];
        if (u.FailAt > u.Steps.size()) return t + "end\n";
        if (u.Inside && u.FailAt < u.Steps.size() && u.Steps[u.FailAt].size() > 4) {
            // Into the block: before its last "end".
            std::string b = u.Steps[u.FailAt];
            size_t at = b.rfind("end\n");
            t += b.substr(0, at) + fail + b.substr(at);
        } else {
            t += fail;
        }
        return t + "end\n";
    }
};

// What the cases drew, told at the end: reads nested in an event, and how many of them failed.
struct TDrawn {
    uint32_t Nested = 0, NestedFailed = 0;
    uint32_t Kinds[fkKinds] = {};
} gDrawn;

// Runs one case; empty when the form came back as it was, else what differs.
std::string RunCase(uint32_t seed, TUpdate* update, const TUpdate* given = nullptr) {
    TRandomCase rc(seed);
    std::string base = rc.Base();
    TUpdate u = rc.Update();
    if (given) u = *given;
    if (update) *update = u;
    if (std::getenv("UPD_UNDO_SHOW"))  // by hand: a case that crashes still shows itself
        std::printf(
            "seed %u\nbase:\n%sfocused: %s\nupdate (kind %d):\n%sA0's OnResize reads%s:\n%s", seed,
            base.c_str(), u.Focus.c_str(), u.Kind, rc.Text(u).c_str(),
            u.NestedCaught ? " (caught)" : "", u.Nested.c_str());
    TForm* f = MakeHostForm();
    std::string result;
    try {
        ReadComponentFromText(f, base);
        TBitmap* b = imgfix::Solid(16, 16, clRed);
        dynamic_cast<TImageList*>(f->FindComponent("IMG"))->Add(b, nullptr);
        dynamic_cast<TVisBitmapListItem*>(f->FindComponent("BLI"))->SetBitmap(b);
        FreeObj(b);
        auto* il = dynamic_cast<TVisImageList*>(f->FindComponent("IL"));
        auto* ili = dynamic_cast<TVisImageListItem*>(f->FindComponent("ILI"));
        TVisImageListItem* two = imgfix::TwoImages(il);
        ili->SetMasked(true);
        ili->AppendImages(two);
        FreeObj(two);
        // Focused while the form is hidden (showing each form costs more than its read).
        ::SetFocus(dynamic_cast<TWinControl*>(f->FindComponent(u.Focus))->Handle());
        bool armed = true, nestedThrew = false;
        dynamic_cast<TControl*>(f->FindComponent("A0"))->OnResize = TNotifyEvent([&](TObject*) {
            if (!armed) return;
            armed = false;
            try {
                ReadComponentFromText(f, u.Nested);
            } catch (const Exception&) {
                nestedThrew = true;
                if (!u.NestedCaught) throw;
            }
        });
        std::string before = Snapshot(f);
        bool threw = false;
        try {
            std::optional<TLoadBudget> tight;
            if (u.Kind == fkBudget) {
                tight.emplace();
                TLoadBudget::Charge(TLoadBudget::Remaining() - (1u << 20));
            }
            ReadComponentFromText(f, rc.Text(u));
        } catch (const Exception&) {
            threw = true;
        }
        if (!armed && !given) {
            ++gDrawn.Nested;
            gDrawn.NestedFailed += nestedThrew;
        }
        if (!given) ++gDrawn.Kinds[u.Kind];
        armed = false;
        if (!threw) result = "the read did not fail";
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
// failing at a random point in a random way. UPD_UNDO_SEED and UPD_UNDO_CASES set the first
// seed and the number of cases (by hand: any number); a failure prints its seed and the
// smallest update (fewest steps) that still fails.
TEST(FormUndoRandom, AFailedUpdatePutsTheFormBackAsItWas) {
    const uint32_t first = EnvNumber("UPD_UNDO_SEED", 20261214);
    const uint32_t cases = EnvNumber("UPD_UNDO_CASES", 200);
    for (uint32_t k = 0; k < cases; ++k) {
        const uint32_t seed = first + k;
        TUpdate u;
        std::string diff = RunCase(seed, &u);
        if (diff.empty()) continue;
        // The smallest failing case: drop steps one at a time while it still fails.
        for (bool shrunk = true; shrunk;) {
            shrunk = false;
            for (size_t d = 0; d < u.Steps.size(); ++d) {
                TUpdate fewer = u;
                fewer.Steps.erase(fewer.Steps.begin() + std::ptrdiff_t(d));
                if (fewer.FailAt > d) --fewer.FailAt;
                if (fewer.FailAt > fewer.Steps.size()) fewer.FailAt = fewer.Steps.size();
                std::string dd = RunCase(seed, nullptr, &fewer);
                if (!dd.empty()) {
                    u = fewer;
                    diff = dd;
                    shrunk = true;
                    break;
                }
            }
        }
        TRandomCase rc(seed);
        std::string base = rc.Base();
        std::string text = rc.Text(u);
        if (u.Kind == fkBudget) {
            const std::string many((1u << 20) + 1, 'x');
            size_t at = text.find(many);
            if (at != std::string::npos) text.replace(at, many.size(), "<1 MiB and 1 byte of x>");
            text = "(read with 1 MiB of the budget left)\n" + text;
        }
        ADD_FAILURE() << "seed " << seed << " fails; smallest case:\nbase:\n"
                      << base << "focused: " << u.Focus << "\nupdate:\n"
                      << text << "A0's OnResize reads" << (u.NestedCaught ? " (caught)" : "")
                      << ":\n"
                      << u.Nested << diff;
        return;
    }
    std::printf("FormUndoRandom: %u cases from seed %u, all put back; %u read nested in an event "
                "(%u of them failed); failures by kind (class, property, value, reference, cycle, "
                "budget, Loaded):",
                cases, first, gDrawn.Nested, gDrawn.NestedFailed);
    for (uint32_t n : gDrawn.Kinds) std::printf(" %u", n);
    std::printf("\n");
}

// An event frees what the read made (with an existing control moved into it, taken out first),
// and the read then fails: nothing is freed twice, the rest goes back.
TEST_F(TFormUndoExact, WhatAnEventFreedOfWhatTheReadMadeIsNotFreedAgain) {
    for (bool takeOut : {false, true}) {
        SCOPED_TRACE(takeOut ? "W taken out first" : "W freed with it");
        TForm* form = MakeHostForm();
        ReadComponentFromText(form, kBase);
        FillByCode(form);
        const std::string before = Snapshot(form);
        auto* a1 = dynamic_cast<TControl*>(form->FindComponent("A1"));
        a1->OnResize = TNotifyEvent([&](TObject*) {
            if (TComponent* u = form->FindComponent("U")) {
                if (takeOut) {
                    dynamic_cast<TControl*>(form->FindComponent("W"))
                        ->SetParent(dynamic_cast<TWinControl*>(form->FindComponent("P2")));
                }
                FreeObj(u);
            }
        });
        EXPECT_ANY_THROW(ReadComponentFromText(
            form, std::string("inherited F: TForm\nobject U: TButton\ninherited W: TLabel\nend\n"
                              "end\ninherited A1: TButton\nWidth = 77\nend\n") +
                      kFail + "end\n"));
        a1->OnResize = TNotifyEvent();
        if (takeOut) {
            EXPECT_EQ(Snapshot(form), before);
        }
        EXPECT_FALSE(form->FindComponent("U"));
        FreeObj(form);
    }
}

// A handler that reads at every resize, also when the put-back of a failed read resizes: one
// that fails puts back what it changed; what one that succeeds made goes with the failed read.
TEST_F(TFormUndoExact, AReadThatThePutBackRunsIsPutBackOrFreedWithIt) {
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "it fails" : "it reads");
        TForm* form = MakeHostForm();
        ReadComponentFromText(form, kBase);
        FillByCode(form);
        const std::string before = Snapshot(form);
        auto* a1 = dynamic_cast<TControl*>(form->FindComponent("A1"));
        int reads = 0;
        a1->OnResize = TNotifyEvent([&](TObject*) {
            if (++reads != 2) return;  // the put-back's resize
            try {
                ReadComponentFromText(form, std::string("inherited F: TForm\nobject N: TButton\n"
                                                        "object NN: TButton\nend\nend\n"
                                                        "inherited P2: TButton\nName = 'P2X'\n"
                                                        "end\n") +
                                                (fails ? kFail : "") + "end\n");
            } catch (const Exception&) {}
        });
        EXPECT_ANY_THROW(
            ReadComponentFromText(form, std::string("inherited F: TForm\nobject U: TButton\nend\n"
                                                    "inherited A1: TButton\nWidth = 77\nend\n") +
                                            kFail + "end\n"));
        a1->OnResize = TNotifyEvent();
        EXPECT_EQ(reads, 2);
        if (fails) {
            EXPECT_EQ(Snapshot(form), before);
        } else {
            EXPECT_FALSE(form->FindComponent("N"));
            EXPECT_FALSE(form->FindComponent("NN"));
            for (int i = 0; i < form->ComponentCount(); ++i) {
                if (auto* c = dynamic_cast<TControl*>(form->Components(i))) {
                    EXPECT_EQ(GetParentForm(c), form) << NameOf(c);
                }
            }
        }
        FreeObj(form);
    }
}
