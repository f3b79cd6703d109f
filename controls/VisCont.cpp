// The container component and the global container.
#include "controls/VisCont.h"

#include "controls/VisImageListConnector.h"
#include "controls/VisObjects.h"

namespace {
// Lives from VisContInitialize to VisContFinalize and is null outside that span, so the functions
// here test it before use.
TVisContainer* GGlobal = nullptr;

// The inverse of GlobalName, and registered together with it. Both must use the same two names, or
// a list saved by name would not be found again.
TCustomImageList* FindGlobal(const AnsiString& name) {
    if (!GGlobal) return nullptr;
    if (name == "VisBML30") return GGlobal->BitmapList();
    if (name == "VisIML30") return GGlobal->ImageList();
    return nullptr;
}

// The alpha object's picture: image I of entry L of one of our lists, image I of a class
// library list; false when there is none.
bool LookupPicture(TCustomImageList* list, int l, int i, TBitmap* into) {
    // The index is tested before a picture is asked for, so a bad one leaves the target bitmap
    // untouched.
    if (!into || !IsValidImageIndex(list, i, l)) return false;
    if (auto* v = dynamic_cast<TVisCustomImageList*>(list)) {
        v->GetListBitmap(l, i, into);
        // Even a valid index of one of our lists can yield an empty bitmap, which counts as no
        // picture.
        return !into->Empty();
    }
    list->GetBitmap(i, into);
    return true;
}

AnsiString GlobalName(TCustomImageList* list) {
    if (!GGlobal || !list) return "";
    if (list == GGlobal->BitmapList()) return "VisBML30";
    if (list == GGlobal->ImageList()) return "VisIML30";
    return "";
}
}  // namespace

const TClassInfo& TVisContainer::StaticClassInfo() {
    using C = TVisContainer;
    static const TClassInfo ci{
        "TVisContainer",
        &TVisBaseController::StaticClassInfo(),
        &CreateForReader<C>,
        {props::Object("BitmapList", &C::BitmapList), props::Object("ImageList", &C::ImageList),
         props::Object("StringList", &C::StringList), props::Object("WaveList", &C::WaveList)},
        {},
        {}};
    return ci;
}

// Gathers one step from the base and one from each list, and returns a function that runs them in
// reverse: the wave list first, the base last.
std::function<void()> TVisContainer::SaveState() {
    std::vector<std::function<void()>> steps{TVisBaseController::SaveState()};
    for (TComponent* l :
         {static_cast<TComponent*>(FBitmapList), static_cast<TComponent*>(FImageList),
          static_cast<TComponent*>(FStringList), static_cast<TComponent*>(FWaveList)})
        if (l) steps.push_back(l->SaveState());
    return [steps] {
        for (auto k = steps.size(); k-- > 0;) steps[k]();
    };
}

TVisContainer::TVisContainer(TComponent* owner)
    : TVisBaseController(owner), FBitmapList(CreateComponent<TVisBitmapList>(this)),
      FImageList(CreateComponent<TVisImageList>(this)),
      FStringList(CreateComponent<TVisStringList>(this)),
      FWaveList(CreateComponent<TVisWaveList>(this)) {
    // The four lists share one handler, and ListChanged tells them apart by the sender.
    TNotifyEvent e(this, &TVisContainer::ListChanged);
    FBitmapList->OnChange = e;
    FImageList->OnChange = e;
    FStringList->OnChange = e;
    FWaveList->OnChange = e;
}

// The lists are owned: the base's destruction frees them, and they must not call back into a
// container that is going.
void TVisContainer::DetachLists() {
    FBitmapList->OnChange.Clear();
    FImageList->OnChange.Clear();
    FStringList->OnChange.Clear();
    FWaveList->OnChange.Clear();
}

void TVisContainer::BeforeDestruction() {
    // Must precede the base call, so the handlers are gone before destruction goes further.
    DetachLists();
    TVisBaseController::BeforeDestruction();
}

TVisContainer::~TVisContainer() {
    // Freed without BeforeDestruction, the lists still live until the base destructor.
    if (!ComponentState().Contains(csDestroying)) DetachLists();
}

// At design time a changed list is copied into the same list of the global container. The copy
// makes that container report a change in turn, and the GGlobal != this test keeps it from
// assigning the list to itself.
void TVisContainer::ListChanged(TObject* sender) {
    if (ComponentState().Contains(csDesigning) && GGlobal && GGlobal != this) {
        if (sender == FBitmapList) GGlobal->BitmapList()->Assign(FBitmapList);
        if (sender == FImageList) GGlobal->ImageList()->Assign(FImageList);
        if (sender == FStringList) GGlobal->StringList()->Assign(FStringList);
        if (sender == FWaveList) GGlobal->WaveList()->Assign(FWaveList);
    }
    Change();
}

TVisContainer* VisGlobalContainer() { return GGlobal; }

// A list is recognised by its pointer, not by its component name, and null gives false.
bool IsGlobalList(TCustomImageList* list) { return !GlobalName(list).empty(); }

// Our lists need both the entry and the image within it, and take them in the opposite order to
// this function. Other lists have one level, so listIndex is ignored for them.
bool IsValidImageIndex(TCustomImageList* list, int index, int listIndex) {
    if (!list) return false;
    if (auto* v = dynamic_cast<TVisCustomImageList*>(list))
        return v->IsValidIndex(listIndex, index);
    return index >= 0 && index < list->Count();
}

// Does not check the indexes itself. IsValidImageIndex is there for callers that need to know
// beforehand.
void DrawListImage(TCustomImageList* list, TCanvas* canvas, int x, int y, int index,
                   int listIndex) {
    if (!list || !canvas) return;
    if (auto* v = dynamic_cast<TVisCustomImageList*>(list))
        v->DrawImage(canvas, x, y, listIndex, index);
    else
        list->Draw(canvas, x, y, index);
}

bool IsImageListConnector(TCustomImageList* list) {
    return dynamic_cast<TVisImageListConnector*>(list) != nullptr;
}

// Registers the classes so they can be created by name, builds the global container and only then
// hands out the lookups that search it.
void VisContInitialize() {
    RegisterComponentClass(TVisContainer::StaticClassInfo());
    RegisterComponentClass(TVisBitmapList::StaticClassInfo());
    RegisterComponentClass(TVisImageList::StaticClassInfo());
    RegisterComponentClass(TVisImageListConnector::StaticClassInfo());
    RegisterComponentClass(TVisStringList::StaticClassInfo());
    RegisterComponentClass(TVisWaveList::StaticClassInfo());
    RegisterComponentClass(TVisBitmapListItem::StaticClassInfo());
    RegisterComponentClass(TVisImageListItem::StaticClassInfo());
    RegisterComponentClass(TVisStringListItem::StaticClassInfo());
    RegisterComponentClass(TVisWaveListItem::StaticClassInfo());
    GGlobal = CreateComponent<TVisContainer>(nullptr);
    VisRegisterGlobalLists(&FindGlobal, &GlobalName);
    TVisAlphaObject::SetContainerLookup(&LookupPicture);
}

// Undoes the setup in reverse: the lookups are withdrawn before the container is freed, so none
// can reach it while it goes.
void VisContFinalize() {
    TVisAlphaObject::SetContainerLookup(nullptr);
    VisRegisterGlobalLists(nullptr, nullptr);
    FreeAndNil(GGlobal);
}
