// A control's context menu and its answer to mouse activation, through the window messages
// its parent form receives.
#include "ControlsTestEnv.h"
#include "base/FormReader.h"
#include "base/Menus.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(menu->DispatchCommand(3));
    EXPECT_TRUE(menu->DispatchCommand(2));   // disabled: no click
    EXPECT_FALSE(menu->DispatchCommand(0));  // the menu closed without a choice
    EXPECT_FALSE(menu->DispatchCommand(4));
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
