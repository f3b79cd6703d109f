/*
 * Passes on change notices for sub-objects, components and controllers, and holds them back during
 * updates. Sub-objects use a simple flag, whereas components count nested updates. A controller
 * also keeps silent while loading, and after its own OnChange it tells its linked items.
 */
#include "controls/VisClass.h"

#include <algorithm>

const TEnumNames VisThemeModeNames = {"ttmNone", "ttmPlatform", "ttmNative"};

const TClassInfo& TVisObject::StaticClassInfo() {
    static const TClassInfo ci{"TVisObject", &TPersistent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

void TVisObject::Change() {
    if (!FUpdating && OnChange.Assigned()) OnChange(this);
}

void TVisObject::EndUpdate(bool doChange) {
    // A flag, not a counter: one EndUpdate ends the update however many BeginUpdate calls came
    // before.
    FUpdating = false;
    if (doChange) Change();
}

const TClassInfo& TVisCustomComponent::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisCustomComponent", &TComponent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

void TVisCustomComponent::EndUpdate(bool doChange) {
    // The counter is an unsigned 16-bit value. Without the test an unmatched EndUpdate would wrap
    // it to 65535 and silence the component.
    if (FUpdateCount > 0) --FUpdateCount;
    if (FUpdateCount == 0 && doChange) Change();
}

void TVisCustomComponent::Change() {
    if (!IsUpdating() && OnChange.Assigned()) OnChange(this);
}

const TClassInfo& TVisBaseController::StaticClassInfo() {
    static const TClassInfo ci{"TVisBaseController",
                               &TVisCustomComponent::StaticClassInfo(),
                               nullptr,
                               {props::Event("OnChange", &TVisCustomComponent::SetOnChange)},
                               {},
                               {}};
    return ci;
}

// Each RemoveItem unlinks the first item and shortens the list, so the loop ends with no item
// still pointing to this controller.
TVisBaseController::~TVisBaseController() {
    while (!FItems.empty()) RemoveItem(FItems.front());
}

void TVisBaseController::Change() {
    if (IsUpdating() || ComponentState().Contains(csLoading)) return;
    TVisCustomComponent::Change();
    for (size_t i = 0; i < FItems.size(); ++i) FItems[i]->ControllerChanged();
}

void TVisBaseController::AddItem(IVisControllerItem* item) {
    if (item && std::find(FItems.begin(), FItems.end(), item) == FItems.end())
        FItems.push_back(item);
}

void TVisBaseController::RemoveItem(IVisControllerItem* item) {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end()) return;
    // The iterator is held across this call, so ClearController must not add or remove items of
    // this controller.
    item->ClearController();
    FItems.erase(it);
}

AnsiString VisEnumSummary(const TEnumNames& names, int value) {
    // A value outside the names gives "{}". The name bsSolid would give "{Solid}".
    AnsiString n = value >= 0 && static_cast<size_t>(value) < names.size()
                       ? names[static_cast<size_t>(value)]
                       : "";
    return "{" + (n.size() > 2 ? n.substr(2) : AnsiString()) + "}";
}
