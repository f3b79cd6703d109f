/*
 * Keeps the two-way link between a pop-up menu and its items, and turns the number the system
 * returns for a choice into a call of that item's Click. The menu's list and the item's menu
 * pointer and command change together, so the joining, leaving and undoing code must keep them in
 * step. Popup builds a fresh system menu from the list for each showing, runs the modal loop and
 * looks the result up in the list as it then stands. Commands are recycled through a free list and
 * a held list, and the saved states let a failed read put items and commands back.
 */
#include "base/Menus.h"

#include "base/ReadUndo.h"

#include <algorithm>
#include <iterator>
#include <functional>

// ---- TMenuItem -----------------------------------------------------------------------------------

const TClassInfo& TMenuItem::StaticClassInfo() {
    static const TClassInfo ci{"TMenuItem",
                               &TComponent::StaticClassInfo(),
                               &CreateForReader<TMenuItem>,
                               {props::Str("Caption", &TMenuItem::SetCaption),
                                props::Bool("Enabled", &TMenuItem::SetEnabled),
                                props::EventField("OnClick", &TMenuItem::OnClick)},
                               {},
                               {}};
    return ci;
}

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {}

TMenuItem::~TMenuItem() {
    // A menu destroyed first has already cleared FMenu, so this never reaches a dead menu.
    if (FMenu) FMenu->Remove(this);
}

void TMenuItem::SetParentComponent(TComponent* parent) {
    if (auto* m = dynamic_cast<TPopupMenu*>(parent)) m->Add(this);
}

std::function<void()> TMenuItem::SaveState() {
    // inMenu is fixed when the state is saved, while FMenu in the body is read when the undo runs.
    return [this, inMenu = FMenu != nullptr, base = TComponent::SaveState()] {
        if (!inMenu && FMenu) FMenu->Remove(this);
        base();
    };
}

void TMenuItem::Click() {
    if (FEnabled && OnClick) OnClick(this);
}

// ---- TPopupMenu ----------------------------------------------------------------------------------

const TClassInfo& TPopupMenu::StaticClassInfo() {
    static const TClassInfo ci{"TPopupMenu",
                               &TComponent::StaticClassInfo(),
                               &CreateForReader<TPopupMenu>,
                               {props::EventField("OnPopup", &TPopupMenu::OnPopup)},
                               {},
                               {}};
    return ci;
}

TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner) {}

void TPopupMenu::BeforeDestruction() {
    // Unlinks the items ahead of the base step; the destructor's second call does nothing when the
    // list is still empty.
    ForgetItems();
    TComponent::BeforeDestruction();
}

TPopupMenu::~TPopupMenu() { ForgetItems(); }

void TPopupMenu::ForgetItems() {
    // The items are only unlinked, not freed, and their commands are not given back because the
    // menu itself is going away.
    for (TMenuItem* i : FItems) {
        i->FMenu = nullptr;
        i->FCommand = 0;
    }
    FItems.clear();
}

TMenuItem* TPopupMenu::Items(int i) const {
    if (i < 0 || i >= Count()) throw EListError(Format(SysConst::SListIndexError, i));
    return FItems[static_cast<size_t>(i)];
}

namespace {
constexpr UINT kLastCommand = 0xFFFF;
const char* const SMenuFull = "Cannot add a menu item: all %u commands of the menu are in use";
}  // namespace

void TPopupMenu::Add(TMenuItem* item) {
    // An item already here keeps its place and its command.
    if (!item || item->FMenu == this) return;
    SaveStateForRead();
    // Refused before the item leaves its menu: a refused item stays where it was.
    UINT id = TakeCommand();
    // If the list cannot grow, the command goes back and the item is still in its former menu.
    try {
        FItems.push_back(item);
    } catch (...) {
        GiveBackCommand(id);
        throw;
    }
    // Remove zeroes the item's menu and command, so the new ones are set after it.
    if (item->FMenu) item->FMenu->Remove(item);
    item->FMenu = this;
    item->FCommand = id;
}

UINT TPopupMenu::TakeCommand() {
    // Giving out 65535 leaves FNextCommand at 65536, and from then on only commands given back are
    // used.
    if (FNextCommand <= kLastCommand) return FNextCommand++;
    if (FFreeCommands.empty()) throw EMenuError(Format(SMenuFull, kLastCommand));
    UINT id = FFreeCommands.front();
    FFreeCommands.pop_front();
    return id;
}

void TPopupMenu::GiveBackCommand(UINT id) {
    if (FShowing > 0)
        FHeldCommands.push_back(id);
    else
        FFreeCommands.push_back(id);
}

void TPopupMenu::EndShowing() {
    // Showings can nest: when the inner of two ends, the count drops to 1 and the held commands
    // stay held.
    if (--FShowing > 0) return;
    FFreeCommands.insert(FFreeCommands.end(), FHeldCommands.begin(), FHeldCommands.end());
    FHeldCommands.clear();
}

TMenuItem* TPopupMenu::ItemOfCommand(UINT id) const {
    // 0 is the answer for no choice and also the command of an item in no menu, so it must match
    // nothing.
    if (id == 0) return nullptr;
    auto it = std::find_if(FItems.begin(), FItems.end(),
                           [id](const TMenuItem* i) { return i->FCommand == id; });
    return it == FItems.end() ? nullptr : *it;
}

void TPopupMenu::SetPopupComponent(TComponent* c) {
    if (c == FPopupComponent) return;
    if (FPopupComponent) FPopupComponent->RemoveFreeNotification(this);
    FPopupComponent = c;
    if (c) c->FreeNotification(this);
}

void TPopupMenu::Notification(TComponent* c, TOperation op) {
    TComponent::Notification(c, op);
    if (op == opRemove && c == FPopupComponent) FPopupComponent = nullptr;
}

void TPopupMenu::Remove(TMenuItem* item) {
    if (item && item->FMenu == this) SaveStateForRead();
    // From the back: items are freed last made first.
    auto it = std::find(FItems.rbegin(), FItems.rend(), item);
    if (it == FItems.rend()) return;
    // A reverse iterator's base lies one past its element: for the last of three items base() is
    // index 3, and stepping once first gives index 2, the item itself.
    FItems.erase(std::next(it).base());
    item->FMenu = nullptr;
    GiveBackCommand(item->FCommand);
    item->FCommand = 0;
}

std::function<void()> TPopupMenu::SaveState() {
    // The saved pointers may outlive their items, so PutBackItems checks them before following
    // them.
    std::vector<std::pair<TMenuItem*, UINT>> items;
    items.reserve(FItems.size());
    for (TMenuItem* i : FItems) items.emplace_back(i, i->FCommand);
    return [this, items = std::move(items), base = TComponent::SaveState()] {
        PutBackItems(items);
        base();
    };
}

// Those that joined since leave, and those that came back with another command give it back;
// the saved ones that still exist come back from wherever they are, in their order, each with
// the command it had (taken again from the commands given back).
void TPopupMenu::PutBackItems(const std::vector<std::pair<TMenuItem*, UINT>>& saved) {
    // Mostly nothing changed (a read that only named the menu): then nothing is made here.
    auto unchanged = [&] {
        if (FItems.size() != saved.size()) return false;
        for (size_t k = 0; k < saved.size(); ++k)
            if (FItems[k] != saved[k].first || FItems[k]->FCommand != saved[k].second) return false;
        return true;
    };
    if (unchanged()) return;
    // The saved items that still exist, sorted to be looked up (a menu may hold 65535).
    using TEntry = std::pair<TMenuItem*, UINT>;
    // std::less orders unrelated pointers consistently, which the built-in comparison does not
    // promise.
    auto byItem = [](const TEntry& a, const TEntry& b) {
        return std::less<TMenuItem*>()(a.first, b.first);
    };
    std::vector<TEntry> was;
    was.reserve(saved.size());
    for (const TEntry& e : saved)
        if (!TReadUndo::IsGone(static_cast<TComponent*>(e.first))) was.push_back(e);
    std::sort(was.begin(), was.end(), byItem);
    auto savedCommand = [&](TMenuItem* i) -> UINT {  // 0: not saved (commands start at 1)
        auto it = std::lower_bound(was.begin(), was.end(), TEntry{i, 0}, byItem);
        return it != was.end() && it->first == i ? it->second : 0;
    };
    for (TMenuItem* i : FItems) {
        // With A:1 and B:2 saved, B removed and C added as 3, A is left alone here and C gives
        // back 3. Below, A still points to this menu and so keeps 1, while B does not and takes 2
        // again.
        if (savedCommand(i) == i->FCommand) continue;
        GiveBackCommand(i->FCommand);
        i->FMenu = nullptr;
        i->FCommand = 0;
    }
    FItems.clear();
    std::vector<UINT> retaken;
    for (const auto& [i, id] : saved) {
        if (!savedCommand(i)) continue;
        if (i->FMenu != this) {
            if (i->FMenu) i->FMenu->Remove(i);
            retaken.push_back(id);
        }
        FItems.push_back(i);
        i->FMenu = this;
        i->FCommand = id;
    }
    if (retaken.empty()) return;
    std::sort(retaken.begin(), retaken.end());
    auto taken = [&retaken](UINT id) {
        return std::binary_search(retaken.begin(), retaken.end(), id);
    };
    // A retaken command may wait in either list, depending on whether the menu was showing when it
    // was given back. Left there, TakeCommand could give it to a second item.
    FFreeCommands.erase(std::remove_if(FFreeCommands.begin(), FFreeCommands.end(), taken),
                        FFreeCommands.end());
    FHeldCommands.erase(std::remove_if(FHeldCommands.begin(), FHeldCommands.end(), taken),
                        FHeldCommands.end());
}

bool TPopupMenu::DispatchCommand(UINT id) {
    TMenuItem* item = ItemOfCommand(id);
    if (!item) return false;
    // The item is not touched after its handler, which may free it. The result is true for a
    // disabled item too, though its Click does nothing.
    item->Click();
    return true;
}

namespace {
// Hears whether a component is freed while code that cannot hold a reference to it runs (the
// handlers of a modal loop may free anything).
class TFreeWatch : public TComponent {
public:
    explicit TFreeWatch(TComponent* watched) : TComponent(nullptr), FWatched(watched) {
        watched->FreeNotification(this);
    }
    ~TFreeWatch() override {
        // Once the watched component has gone there is nothing left to unregister from.
        if (FWatched) FWatched->RemoveFreeNotification(this);
    }
    bool Gone() const { return FWatched == nullptr; }

protected:
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove && c == FWatched) FWatched = nullptr;
    }

private:
    TComponent* FWatched;
};
}  // namespace

UINT TPopupMenu::TrackMenu(HMENU menu, int x, int y, HWND owner) {
    // TPM_RETURNCMD makes the call return the chosen command, or 0 when the menu is dismissed or
    // fails.
    return static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x,
                                            y, 0, owner, nullptr));
}

// The system's menu of the items, shown by the modal loop; the menu (if it still exists) stops
// holding the commands given back meanwhile once the choice is known.
class TPopupMenu::TShowing {
public:
    TShowing(TPopupMenu* menu, const TFreeWatch* watch)
        : FMenu(menu), FWatch(watch), FHandle(CreatePopupMenu()) {
        // Counted even when no handle was made, since the destructor counts down in either case.
        ++menu->FShowing;
    }
    ~TShowing() {
        if (FHandle) DestroyMenu(FHandle);
        if (!FWatch->Gone()) FMenu->EndShowing();
    }
    TShowing(const TShowing&) = delete;
    TShowing& operator=(const TShowing&) = delete;
    HMENU Handle() const { return FHandle; }

private:
    TPopupMenu* FMenu;
    const TFreeWatch* FWatch;
    HMENU FHandle;
};

void TPopupMenu::Popup(int x, int y, HWND owner) {
    auto* watch = CreateComponent<TFreeWatch>(this);
    // Declared before the showing, so the watch is freed after it, also when a handler throws; the
    // showing's destructor still asks the watch.
    struct Release {
        TFreeWatch* W;
        ~Release() { FreeObj(W); }
    } release{watch};
    if (OnPopup) OnPopup(this);
    // Gone is tested first because FItems belongs to the menu that OnPopup may have freed.
    if (watch->Gone() || FItems.empty() || !owner) return;
    TMenuItem* chosen = nullptr;
    {
        TShowing shown(this, watch);
        HMENU m = shown.Handle();
        if (!m) return;
        for (const TMenuItem* i : FItems) {
            UINT flags = i->Caption() == "-" ? MF_SEPARATOR : MF_STRING;
            if (!i->Enabled()) flags |= MF_GRAYED;
            AppendMenuA(m, flags, i->FCommand, i->Caption().c_str());
        }
        UINT id = TrackMenu(m, x, y, owner);
        // The items may have changed meanwhile: the command names the item, not its place.
        if (watch->Gone()) return;
        // Looked up before the showing ends, while commands given back are still held and cannot
        // have passed to another item.
        chosen = ItemOfCommand(id);
    }
    // Runs after the block, so the system menu is destroyed and the count lowered before the
    // handler, which may open this menu again or free it.
    if (chosen) chosen->Click();
}

void MenusInitialize() {
    RegisterComponentClass(TPopupMenu::StaticClassInfo());
    RegisterComponentClass(TMenuItem::StaticClassInfo());
}
