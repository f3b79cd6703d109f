// Context menus: a pop-up menu of plain items, shown by a control on a right click (or the
// menu key) when it is the control's PopupMenu. A form lists the items inside the menu:
//
//   object PopupMenu1: TPopupMenu
//     object Copy1: TMenuItem
//       Caption = '&Copy'
//       OnClick = CopyClick
//     end
//   end
#pragma once

#include "base/Classes.h"

#include <windows.h>

#include <deque>
#include <vector>

// A menu that cannot take another item refuses it with this.
UPD_DECLARE_EXCEPTION(EMenuError, Exception)

class TPopupMenu;

class TMenuItem : public TComponent {
    UPD_CLASS(TMenuItem)
public:
    explicit TMenuItem(TComponent* owner);
    ~TMenuItem() override;
    const AnsiString& Caption() const { return FCaption; }
    void SetCaption(const AnsiString& v) { FCaption = v; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool v) { FEnabled = v; }
    TPopupMenu* Menu() const { return FMenu; }
    // The command the system returns for the item: given by its menu, unique in it (0 when the
    // item is in no menu).
    UINT Command() const { return FCommand; }
    // Nested in a menu's block of a form, the item joins that menu.
    void SetParentComponent(TComponent* parent) override;
    // Also no menu when it was in none (the menu it was in puts it back itself).
    std::function<void()> SaveState() override;
    virtual void Click();
    TNotifyEvent OnClick;

private:
    friend class TPopupMenu;
    AnsiString FCaption;
    bool FEnabled = true;
    TPopupMenu* FMenu = nullptr;
    UINT FCommand = 0;
};

class TPopupMenu : public TComponent {
    UPD_CLASS(TPopupMenu)
public:
    explicit TPopupMenu(TComponent* owner);
    ~TPopupMenu() override;
    void BeforeDestruction() override;
    int Count() const { return static_cast<int>(FItems.size()); }
    TMenuItem* Items(int i) const;  // EListError out of range
    // Joins the item to this menu (leaving its former one) with a command of its own; a menu
    // gives at most 65535 commands, so the item after that is refused with EMenuError and stays
    // where it was.
    void Add(TMenuItem* item);
    void Remove(TMenuItem* item);
    // Also the items in their order, each with its command.
    std::function<void()> SaveState() override;
    // The control that asked for the menu last (for the handlers); none once it is freed.
    TComponent* PopupComponent() const { return FPopupComponent; }
    void SetPopupComponent(TComponent* c);
    // Shows the menu at a screen point, owned by `owner` (a window of this thread), and runs
    // the chosen item's Click once it closes. OnPopup, and any message handled while the menu
    // is open, may free the menu or change its items: the choice is looked up by its command
    // once the menu has closed, and dropped when the menu or the item is gone.
    virtual void Popup(int x, int y, HWND owner = nullptr);
    // The item with this command (TMenuItem::Command), its Click run; false when none. While the
    // menu is shown, a command it shows names the item that had it as the menu opened, or none.
    bool DispatchCommand(UINT id);
    TNotifyEvent OnPopup;

protected:
    void Notification(TComponent* c, TOperation op) override;
    // Runs the system's modal menu and returns the command chosen (0: none).
    virtual UINT TrackMenu(HMENU menu, int x, int y, HWND owner);

private:
    class TShowing;
    void ForgetItems();
    // Commands are 16-bit: those never given go first, then those given back, oldest first. One
    // given back while the menu is shown is held until its last loop ends, so a command that
    // loop returns names the item that had it as the menu opened, or no item.
    UINT TakeCommand();  // EMenuError when none is free
    void GiveBackCommand(UINT id);
    void EndShowing();
    // Which item a chosen command means: every road of a choice asks here.
    TMenuItem* ItemOfCommand(UINT id) const;
    // The items a failed read found, with their commands (TReadUndo).
    void PutBackItems(const std::vector<std::pair<TMenuItem*, UINT>>& saved);
    std::vector<TMenuItem*> FItems;
    TComponent* FPopupComponent = nullptr;
    UINT FNextCommand = 1;
    std::deque<UINT> FFreeCommands;
    std::vector<UINT> FHeldCommands;
    int FShowing = 0;  // the menu loops of this menu running
};

void MenusInitialize();
