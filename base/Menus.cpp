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
    FItems.push_back(item);
    item->FMenu = this;
}

void TPopupMenu::Remove(TMenuItem* item) {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end()) return;
    FItems.erase(it);
    item->FMenu = nullptr;
}

bool TPopupMenu::DispatchCommand(UINT id) {
    if (id < 1 || id > FItems.size()) return false;
    FItems[id - 1]->Click();
    return true;
}

void TPopupMenu::Popup(int x, int y, HWND owner) {
    if (OnPopup) OnPopup(this);
    if (FItems.empty() || !owner) return;
    HMENU m = CreatePopupMenu();
    if (!m) return;
    for (size_t k = 0; k < FItems.size(); ++k) {
        const TMenuItem* i = FItems[k];
        UINT flags = i->Caption() == "-" ? MF_SEPARATOR : MF_STRING;
        if (!i->Enabled()) flags |= MF_GRAYED;
        AppendMenuA(m, flags, k + 1, i->Caption().c_str());
    }
    UINT id = static_cast<UINT>(
        TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, owner, nullptr));
    DestroyMenu(m);
    DispatchCommand(id);
}

void MenusInitialize() {
    RegisterComponentClass(TPopupMenu::StaticClassInfo());
    RegisterComponentClass(TMenuItem::StaticClassInfo());
}
