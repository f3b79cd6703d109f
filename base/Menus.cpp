#include "base/Menus.h"

#include <algorithm>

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
    if (FMenu) FMenu->Remove(this);
}

void TMenuItem::SetParentComponent(TComponent* parent) {
    if (auto* m = dynamic_cast<TPopupMenu*>(parent)) m->Add(this);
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
    for (TMenuItem* i : FItems) i->FMenu = nullptr;
    FItems.clear();
    TComponent::BeforeDestruction();
}

TPopupMenu::~TPopupMenu() {
    for (TMenuItem* i : FItems) i->FMenu = nullptr;
}

TMenuItem* TPopupMenu::Items(int i) const {
    if (i < 0 || i >= Count()) throw EListError(Format(SysConst::SListIndexError, i));
    return FItems[static_cast<size_t>(i)];
}

void TPopupMenu::Add(TMenuItem* item) {
    if (!item || item->FMenu == this) return;
    if (item->FMenu) item->FMenu->Remove(item);
    item->FCommand = NewCommand();
    FItems.push_back(item);
    item->FMenu = this;
}

// Commands are 16-bit: after the last, the free ones are used again.
UINT TPopupMenu::NewCommand() const {
    for (;;) {
        FLastCommand = FLastCommand >= 0xFFFF ? 1 : FLastCommand + 1;
        bool used = std::any_of(FItems.begin(), FItems.end(),
                                [this](const TMenuItem* i) { return i->FCommand == FLastCommand; });
        if (!used) return FLastCommand;
    }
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
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end()) return;
    FItems.erase(it);
    item->FMenu = nullptr;
}

bool TPopupMenu::DispatchCommand(UINT id) {
    if (id == 0) return false;
    auto it = std::find_if(FItems.begin(), FItems.end(),
                           [id](const TMenuItem* i) { return i->FCommand == id; });
    if (it == FItems.end()) return false;
    (*it)->Click();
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
    return static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x,
                                            y, 0, owner, nullptr));
}

void TPopupMenu::Popup(int x, int y, HWND owner) {
    auto* watch = CreateComponent<TFreeWatch>(this);
    struct Release {
        TFreeWatch* W;
        ~Release() { FreeObj(W); }
    } release{watch};
    if (OnPopup) OnPopup(this);
    if (watch->Gone() || FItems.empty() || !owner) return;
    HMENU m = CreatePopupMenu();
    if (!m) return;
    for (const TMenuItem* i : FItems) {
        UINT flags = i->Caption() == "-" ? MF_SEPARATOR : MF_STRING;
        if (!i->Enabled()) flags |= MF_GRAYED;
        AppendMenuA(m, flags, i->FCommand, i->Caption().c_str());
    }
    UINT id = TrackMenu(m, x, y, owner);
    DestroyMenu(m);
    // The items may have changed meanwhile: the command names the item, not its place.
    if (!watch->Gone()) DispatchCommand(id);
}

void MenusInitialize() {
    RegisterComponentClass(TPopupMenu::StaticClassInfo());
    RegisterComponentClass(TMenuItem::StaticClassInfo());
}
