// A control's context menu and its answer to mouse activation, through the window messages
// its parent form receives.
#include "ControlsTestEnv.h"
#include "base/FormReader.h"
#include "base/Menus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Records where it was asked to open instead of running the system's modal menu.
class TRecordingMenu : public TPopupMenu {
public:
    using TPopupMenu::TPopupMenu;
    int Shown = 0;
    TPoint At;
    HWND Owner = nullptr;
    void Popup(int x, int y, HWND owner) override {
        ++Shown;
        At = TPoint(x, y);
        Owner = owner;
    }
};

// Stands in for the system's modal loop: runs what handlers of that loop would do, then answers
// the command of the entry that was chosen as the menu was shown.
class TLoopMenu : public TPopupMenu {
public:
    using TPopupMenu::TPopupMenu;
    std::function<void()> During;
    int Pick = 0;
    int* Tracked = nullptr;

protected:
    UINT TrackMenu(HMENU m, int, int, HWND) override {
        if (Tracked) ++*Tracked;
        UINT id = GetMenuItemID(m, Pick);
        std::function<void()> during = During;  // it may free this menu
        if (during) during();
        return id;
    }
};

struct TBarOnForm {
    TForm* Host = MakeHostForm();
    TVisProgress* Bar = CreateComponent<TVisProgress>(Host);
    TBarOnForm() {
        Bar->SetBounds(10, 20, 100, 30);
        Bar->SetParent(Host);
    }
    ~TBarOnForm() { FreeObj(Host); }
    void RightClick(int x, int y) {
        SendMessageA(Host->Handle(), WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(x, y));
        SendMessageA(Host->Handle(), WM_RBUTTONUP, 0, MAKELPARAM(x, y));
    }
};

}  // namespace

TEST(ControlPopup, ARightClickOpensTheControlsPopupMenu) {
    TBarOnForm f;
    auto* menu = CreateComponent<TRecordingMenu>(f.Host);
    f.Bar->SetPopupMenu(menu);

    f.RightClick(30, 25);
    ASSERT_EQ(menu->Shown, 1);
    EXPECT_EQ(menu->At, f.Host->ClientToScreen(TPoint(30, 25)));
    EXPECT_EQ(menu->Owner, f.Host->Handle());
    EXPECT_EQ(menu->PopupComponent(), f.Bar);

    f.RightClick(5, 5);  // beside the bar: the form has no menu
    EXPECT_EQ(menu->Shown, 1);

    // From the keyboard the menu of the form's own control is not the bar's.
    SendMessageA(f.Host->Handle(), WM_CONTEXTMENU, 0, MAKELPARAM(-1, -1));
    EXPECT_EQ(menu->Shown, 1);

    // OnContextPopup sees the point first and may keep the menu shut.
    TPoint seen;
    f.Bar->OnContextPopup = TContextPopupEvent(
        [&](TObject*, TPoint p, bool& handled) {
            seen = p;
            handled = true;
        },
        nullptr);
    f.RightClick(40, 30);
    EXPECT_EQ(seen, TPoint(30, 10));
    EXPECT_EQ(menu->Shown, 1);

    // A menu that goes away leaves the control without one.
    f.Bar->OnContextPopup.Clear();
    FreeObj(menu);
    EXPECT_EQ(f.Bar->PopupMenu(), nullptr);
    f.RightClick(30, 25);
}

TEST(ControlPopup, MenuItemsLoadFromAFormAndRunTheirClicks) {
    const char* text = R"(object F: TForm
  object Menu1: TPopupMenu
    object Copy1: TMenuItem
      Caption = '&Copy'
    end
    object Off1: TMenuItem
      Caption = 'Off'
      Enabled = False
    end
    object Paste1: TMenuItem
      Caption = '&Paste'
    end
  end
  object Bar1: TVisProgress
    PopupMenu = Menu1
  end
end
)";
    auto* form = CreateObj<TForm>(nullptr, CreateNew);
    ReadComponentFromText(form, text);
    auto* menu = dynamic_cast<TPopupMenu*>(form->FindComponent("Menu1"));
    auto* bar = dynamic_cast<TVisProgress*>(form->FindComponent("Bar1"));
    ASSERT_TRUE(menu && bar);
    EXPECT_EQ(bar->PopupMenu(), menu);
    ASSERT_EQ(menu->Count(), 3);
    EXPECT_EQ(menu->Items(0)->Caption(), "&Copy");
    EXPECT_EQ(menu->Items(2), form->FindComponent("Paste1"));
    std::vector<AnsiString> clicked;
    TNotifyEvent click([&](TObject* s) { clicked.push_back(dynamic_cast<TMenuItem*>(s)->Name()); },
                       nullptr);
    for (int i = 0; i < 3; ++i) menu->Items(i)->OnClick = click;
    EXPECT_TRUE(menu->DispatchCommand(menu->Items(2)->Command()));
    EXPECT_TRUE(menu->DispatchCommand(menu->Items(1)->Command()));  // disabled: no click
    EXPECT_FALSE(menu->DispatchCommand(0));  // the menu closed without a choice
    EXPECT_FALSE(menu->DispatchCommand(0xFFFF));
    EXPECT_EQ(clicked, std::vector<AnsiString>{"Paste1"});
    FreeObj(form->FindComponent("Copy1"));
    EXPECT_EQ(menu->Count(), 2);
    FreeObj(form);
}

TEST(ControlPopup, OnMouseActivateDecidesTheActivation) {
    TBarOnForm f;
    TPoint seen(-1, -1);
    int hit = 0;
    TMouseButton button = mbLeft;
    TMouseActivate answer = maNoActivate;
    f.Bar->OnMouseActivate = TMouseActivateEvent(
        [&](TObject*, TMouseButton b, TShiftState, int x, int y, int h, TMouseActivate& r) {
            seen = TPoint(x, y);
            hit = h;
            button = b;
            r = answer;
        },
        nullptr);
    TPoint over = f.Host->ClientToScreen(TPoint(35, 27));
    ASSERT_TRUE(SetCursorPos(over.X, over.Y));
    POINT now;
    ASSERT_TRUE(GetCursorPos(&now));
    ASSERT_EQ(TPoint(now.x, now.y), over);
    auto activate = [&](UINT press) {
        return SendMessageA(f.Host->Handle(), WM_MOUSEACTIVATE,
                            reinterpret_cast<WPARAM>(f.Host->Handle()),
                            MAKELPARAM(HTCLIENT, press));
    };
    EXPECT_EQ(activate(WM_RBUTTONDOWN), MA_NOACTIVATE);
    EXPECT_EQ(seen, TPoint(25, 7));
    EXPECT_EQ(hit, HTCLIENT);
    EXPECT_EQ(button, mbRight);
    answer = maActivateAndEat;
    EXPECT_EQ(activate(WM_LBUTTONDOWN), MA_ACTIVATEANDEAT);
    EXPECT_EQ(button, mbLeft);
    answer = maDefault;  // the window's own answer
    EXPECT_EQ(activate(WM_LBUTTONDOWN), MA_ACTIVATE);
    // Not over the bar: its handler is not asked.
    seen = TPoint(-1, -1);
    over = f.Host->ClientToScreen(TPoint(2, 2));
    SetCursorPos(over.X, over.Y);
    activate(WM_LBUTTONDOWN);
    EXPECT_EQ(seen, TPoint(-1, -1));
}

// OnPopup, or any message handled while the menu is open, may free the menu or change its items:
// the choice goes to the item chosen, or nowhere, never to a freed menu or another item.
TEST(ControlPopup, WhatTheMenuLoopChangesDecidesWhereTheChoiceGoes) {
    struct Case {
        const char* what;
        int pick;  // the entry chosen, as shown
        std::function<void(TPopupMenu*&, std::vector<TMenuItem*>&)> during, onPopup;
        int clicked;  // the item clicked (-1: none)
        bool shown;
    };
    auto freeMenu = [](TPopupMenu*& m, std::vector<TMenuItem*>&) { FreeAndNil(m); };
    const Case cases[] = {
        {"nothing changes", 1, nullptr, nullptr, 1, true},
        {"the loop frees the menu", 1, freeMenu, nullptr, -1, true},
        {"the loop frees the chosen item", 1,
         [](TPopupMenu*&, std::vector<TMenuItem*>& i) { FreeAndNil(i[1]); }, nullptr, -1, true},
        {"the loop removes the item before it", 1,
         [](TPopupMenu*& m, std::vector<TMenuItem*>& i) { m->Remove(i[0]); }, nullptr, 1, true},
        {"the loop disables the chosen item", 2,
         [](TPopupMenu*&, std::vector<TMenuItem*>& i) { i[2]->SetEnabled(false); }, nullptr, -1,
         true},
        {"the loop moves the chosen item to another menu", 0,
         [](TPopupMenu*& m, std::vector<TMenuItem*>& i) {
             auto* other = CreateComponent<TPopupMenu>(m->Owner());
             other->Add(i[0]);
         },
         nullptr, -1, true},
        {"OnPopup frees the menu", 0, nullptr, freeMenu, -1, false},
        {"OnPopup takes every item out", 0, nullptr,
         [](TPopupMenu*& m, std::vector<TMenuItem*>& i) {
             for (TMenuItem* x : i) m->Remove(x);
         },
         -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBarOnForm f;
        auto* loop = CreateComponent<TLoopMenu>(f.Host);
        TPopupMenu* menu = loop;
        std::vector<TMenuItem*> items;
        std::vector<int> clicks;
        for (int k = 0; k < 3; ++k) {
            items.push_back(CreateComponent<TMenuItem>(f.Host));
            items.back()->SetCaption(Format("item %d", k));
            items.back()->OnClick = TNotifyEvent(
                [&clicks, &items](TObject* s) {
                    for (size_t n = 0; n < items.size(); ++n)
                        if (items[n] == s) clicks.push_back(int(n));
                },
                nullptr);
            menu->Add(items.back());
        }
        int tracked = 0;
        loop->Tracked = &tracked;
        loop->Pick = c.pick;
        if (c.during) loop->During = [&] { c.during(menu, items); };
        if (c.onPopup)
            menu->OnPopup = TNotifyEvent([&](TObject*) { c.onPopup(menu, items); }, nullptr);
        f.Bar->SetPopupMenu(menu);
        f.RightClick(30, 25);
        EXPECT_EQ(tracked, c.shown ? 1 : 0);
        EXPECT_EQ(clicks, c.clicked < 0 ? std::vector<int>{} : std::vector<int>{c.clicked});
        if (menu)
            EXPECT_EQ(f.Bar->PopupMenu(), menu);
        else
            EXPECT_EQ(f.Bar->PopupMenu(), nullptr);
    }
}

TEST(ControlPopup, APopupComponentFreedElsewhereIsForgotten) {
    TBarOnForm f;
    auto* menu = CreateComponent<TRecordingMenu>(f.Host);
    auto* other = CreateComponent<TVisProgress>(f.Host);
    menu->SetPopupComponent(other);
    EXPECT_EQ(menu->PopupComponent(), other);
    FreeObj(other);
    EXPECT_EQ(menu->PopupComponent(), nullptr);
    f.Bar->SetPopupMenu(menu);
    f.RightClick(30, 25);
    EXPECT_EQ(menu->PopupComponent(), f.Bar);
}

namespace {

constexpr UINT kCommands = 0xFFFF;  // a menu's commands are 1..65535

// Items without an owner (each freed here, last made first), so that making many of them costs
// no notifications among siblings.
struct TLooseItems {
    std::vector<TMenuItem*> Items;
    TMenuItem* Make(const AnsiString& caption = "") {
        Items.push_back(CreateComponent<TMenuItem>(nullptr));
        Items.back()->SetCaption(caption);
        return Items.back();
    }
    // Joins items to the menu until it has given every command.
    void Fill(TPopupMenu* m) {
        Items.reserve(Items.size() + kCommands);
        while (m->Count() < int(kCommands)) m->Add(Make());
    }
    ~TLooseItems() {
        for (size_t k = Items.size(); k-- > 0;) FreeObj(Items[k]);
    }
};

// Adds an item and takes it out again n times, as a long session moves a menu's commands on.
void SpendCommands(TPopupMenu* m, UINT n) {
    auto* t = CreateComponent<TMenuItem>(nullptr);
    for (UINT k = 0; k < n; ++k) {
        m->Add(t);
        m->Remove(t);
    }
    FreeObj(t);
}

}  // namespace

// The system's own modal loop: a timer handled while the menu is open chooses its first entry by
// keys; what the timer changed first decides whether the choice reaches that entry's item.
TEST(ControlPopup, WhatTheSystemsLoopChangesDecidesWhereTheChoiceGoes) {
    static TPopupMenu* menu;
    static HWND host;
    static std::function<void()> during;
    struct Loop {
        static void CALLBACK Choose(HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            during();
            PostMessageA(host, WM_KEYDOWN, VK_DOWN, 0);
            PostMessageA(host, WM_KEYDOWN, VK_RETURN, 0);
        }
        static void CALLBACK GiveUp(HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            EndMenu();
        }
    };
    struct Case {
        const char* what;
        bool wrapped;  // every later command given once: the first entry's is next once freed
        std::function<void(std::vector<TMenuItem*>&)> during;
        std::vector<AnsiString> clicked;
    };
    const Case cases[] = {
        {"kept", false, [](std::vector<TMenuItem*>&) {}, {"item 0"}},
        {"the menu freed", false, [](std::vector<TMenuItem*>&) { FreeAndNil(menu); }, {}},
        {"the chosen item freed and another added, the commands wrapped",
         true,
         [](std::vector<TMenuItem*>& i) {
             FreeAndNil(i[0]);
             menu->Add(i[2]);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TBarOnForm f;
        std::vector<AnsiString> clicked;
        TNotifyEvent click(
            [&](TObject* s) { clicked.push_back(dynamic_cast<TMenuItem*>(s)->Caption()); },
            nullptr);
        menu = CreateComponent<TPopupMenu>(f.Host);
        host = f.Host->Handle();
        std::vector<TMenuItem*> items;
        for (int k = 0; k < 3; ++k) {
            items.push_back(CreateComponent<TMenuItem>(f.Host));
            items.back()->SetCaption(Format("item %d", k));
            items.back()->OnClick = click;
        }
        menu->Add(items[0]);
        menu->Add(items[1]);
        if (c.wrapped) SpendCommands(menu, kCommands - 2);
        during = [&] { c.during(items); };
        UINT_PTR t1 = SetTimer(nullptr, 0, 50, &Loop::Choose);
        UINT_PTR t2 = SetTimer(nullptr, 0, 5000, &Loop::GiveUp);  // never hang the run
        ASSERT_TRUE(t1 && t2);
        TPoint at = f.Host->ClientToScreen(TPoint(30, 25));
        menu->Popup(at.X, at.Y, host);
        KillTimer(nullptr, t2);
        during = nullptr;
        EXPECT_EQ(clicked, c.clicked);
    }
}

TEST(ControlPopup, AMenuRefusesTheItemAfterItsLastCommandAndWorksOn) {
    auto* form = CreateObj<TForm>(nullptr, CreateNew);
    auto* menu = CreateComponent<TPopupMenu>(form);
    menu->SetName("Menu1");
    auto* other = CreateComponent<TPopupMenu>(form);
    TLooseItems loose;
    loose.Fill(menu);
    std::vector<bool> given(kCommands + 1);
    for (int k = 0; k < menu->Count(); ++k) given[menu->Items(k)->Command()] = true;
    EXPECT_EQ(std::count(given.begin() + 1, given.end(), true), int(kCommands));

    TMenuItem* fresh = loose.Make("fresh");
    TMenuItem* moved = loose.Make("moved");
    other->Add(moved);
    const UINT movedCommand = moved->Command();
    const AnsiString full = "Cannot add a menu item: all 65535 commands of the menu are in use";
    struct Road {
        const char* what;
        std::function<void()> add;
        const char* error;  // the class refused with
        AnsiString message;
    };
    const Road roads[] = {
        {"a new item", [&] { menu->Add(fresh); }, "EMenuError", full},
        {"an item of another menu", [&] { menu->Add(moved); }, "EMenuError", full},
        {"an item nested in the menu's block of a form",
         [&] {
             ReadComponentFromText(form, "object F: TForm\n"
                                         "  inherited Menu1: TPopupMenu\n"
                                         "    object Extra1: TMenuItem\n"
                                         "      Caption = 'extra'\n"
                                         "    end\n"
                                         "  end\n"
                                         "end\n");
         },
         "EReadError", "Line 3: Error reading Extra1: " + full},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        try {
            r.add();
            ADD_FAILURE() << "the item was taken";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), r.error);
            EXPECT_EQ(e.Message(), r.message);
        }
        EXPECT_EQ(menu->Count(), int(kCommands));
        EXPECT_EQ(fresh->Menu(), nullptr);
        EXPECT_EQ(fresh->Command(), 0u);
        EXPECT_EQ(moved->Menu(), other);  // a refused item stays where it was
        EXPECT_EQ(moved->Command(), movedCommand);
        EXPECT_EQ(form->FindComponent("Extra1"), nullptr);
    }

    // The full menu still answers its items, and takes an item again once one has left.
    std::vector<AnsiString> clicked;
    TNotifyEvent click(
        [&](TObject* s) { clicked.push_back(dynamic_cast<TMenuItem*>(s)->Caption()); }, nullptr);
    TMenuItem* last = menu->Items(menu->Count() - 1);
    last->SetCaption("last");
    last->OnClick = fresh->OnClick = click;
    EXPECT_TRUE(menu->DispatchCommand(last->Command()));
    TMenuItem* leaving = menu->Items(7);
    const UINT freed = leaving->Command();
    menu->Remove(leaving);
    EXPECT_EQ(leaving->Command(), 0u);
    menu->Add(fresh);
    EXPECT_EQ(fresh->Command(), freed);
    EXPECT_TRUE(menu->DispatchCommand(freed));
    EXPECT_EQ(clicked, (std::vector<AnsiString>{"last", "fresh"}));
    EXPECT_THROW(menu->Add(leaving), EMenuError);
    FreeObj(form);  // the menu first: its items then belong to no menu
}

// A command given back while the menu is shown is not given again before its loop ends, so a
// choice of an item that went meanwhile reaches no item made since, on each road a choice
// comes by, however the item went, also when its command is the very next one to give.
TEST(ControlPopup, AChoiceOfAnItemThatWentReachesNoItemMadeSince) {
    using TGo = std::function<void(TMenuItem*&, TPopupMenu*)>;
    const std::pair<const char*, TGo> goes[] = {
        {"freed", [](TMenuItem*& a, TPopupMenu*) { FreeAndNil(a); }},
        {"removed", [](TMenuItem*& a, TPopupMenu* m) { m->Remove(a); }},
        {"moved to another menu",
         [](TMenuItem*& a, TPopupMenu* m) { CreateComponent<TPopupMenu>(m->Owner())->Add(a); }},
    };
    for (bool full : {false, true}) {
        for (bool inLoop : {false, true}) {
            for (const auto& [how, go] : goes) {
                SCOPED_TRACE(Format("A %s, %s, chosen %s", how,
                                    full ? "the menu full" : "the commands wrapped",
                                    inLoop ? "in the loop" : "as the loop ends"));
                TBarOnForm f;
                auto* loop = CreateComponent<TLoopMenu>(f.Host);
                std::vector<AnsiString> clicked;
                TNotifyEvent click(
                    [&](TObject* s) { clicked.push_back(dynamic_cast<TMenuItem*>(s)->Caption()); },
                    nullptr);
                TMenuItem* b = CreateComponent<TMenuItem>(f.Host);
                TMenuItem* a = CreateComponent<TMenuItem>(f.Host);
                TMenuItem* c = CreateComponent<TMenuItem>(f.Host);
                b->SetCaption("B");
                a->SetCaption("A");
                c->SetCaption("C");
                b->OnClick = a->OnClick = c->OnClick = click;
                loop->Add(b);
                loop->Add(a);
                const UINT chosen = a->Command();
                // Every later command given once: A's is next once it is given back.
                SpendCommands(loop, kCommands - loop->Count());
                TLooseItems loose;
                bool refusedInLoop = false;
                loop->Pick = 1;
                loop->During = [&] {
                    if (full) loose.Fill(loop);
                    go(a, loop);
                    try {
                        loop->Add(c);
                    } catch (const EMenuError&) {
                        refusedInLoop = true;
                    }
                    if (inLoop) {
                        EXPECT_FALSE(loop->DispatchCommand(chosen));
                    }
                };
                f.Bar->SetPopupMenu(loop);
                f.RightClick(30, 25);
                EXPECT_EQ(clicked, std::vector<AnsiString>{});
                EXPECT_EQ(refusedInLoop, full);
                EXPECT_NE(c->Command(), chosen);
                // Once the loop has ended, the command is given again.
                if (full) {
                    loop->Add(c);
                    EXPECT_EQ(c->Command(), chosen);
                    EXPECT_TRUE(loop->DispatchCommand(chosen));
                    EXPECT_EQ(clicked, std::vector<AnsiString>{"C"});
                }
                FreeObj(loop);  // before the loose items, which it may hold
            }
        }
    }
}
