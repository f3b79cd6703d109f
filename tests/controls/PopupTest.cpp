// A control's context menu and its answer to mouse activation, through the window messages
// its parent form receives.
#include "ControlsTestEnv.h"
#include "base/FormReader.h"
#include "base/Menus.h"

#include <gtest/gtest.h>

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

// The system's own modal loop: a timer handled while the menu is open chooses its first entry by
// keys; when it frees the menu first, the choice must not reach the freed menu's item.
TEST(ControlPopup, AMenuFreedInTheSystemsLoopRunsNoItem) {
    static TPopupMenu* menu;
    static HWND host;
    static int clicks;
    static bool freeIt;
    struct Loop {
        static void CALLBACK Choose(HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            if (freeIt) FreeAndNil(menu);
            PostMessageA(host, WM_KEYDOWN, VK_DOWN, 0);
            PostMessageA(host, WM_KEYDOWN, VK_RETURN, 0);
        }
        static void CALLBACK GiveUp(HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            EndMenu();
        }
    };
    for (bool f1 : {false, true}) {
        SCOPED_TRACE(f1 ? "freed" : "kept");
        TBarOnForm f;
        freeIt = f1;
        clicks = 0;
        menu = CreateComponent<TPopupMenu>(f.Host);
        host = f.Host->Handle();
        for (int k = 0; k < 2; ++k) {
            auto* i = CreateComponent<TMenuItem>(f.Host);
            i->SetCaption(Format("item %d", k));
            i->OnClick = TNotifyEvent([](TObject*) { ++clicks; }, nullptr);
            menu->Add(i);
        }
        UINT_PTR t1 = SetTimer(nullptr, 0, 50, &Loop::Choose);
        UINT_PTR t2 = SetTimer(nullptr, 0, 5000, &Loop::GiveUp);  // never hang the run
        ASSERT_TRUE(t1 && t2);
        TPoint at = f.Host->ClientToScreen(TPoint(30, 25));
        menu->Popup(at.X, at.Y, host);
        KillTimer(nullptr, t2);
        // The timer ran inside the loop; kept, the menu ran the entry the keys chose.
        EXPECT_EQ(menu == nullptr, f1);
        EXPECT_EQ(clicks, f1 ? 0 : 1);
    }
}
