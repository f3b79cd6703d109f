// The image-list connector: the control library's image-list interface over class-library lists.
#include "controls/VisImageListConnector.h"

// ---- TVisBorImageListItem ------------------------------------------------------------------------

const TClassInfo& TVisBorImageListItem::StaticClassInfo() {
    using C = TVisBorImageListItem;
    static const TClassInfo ci{"TVisBorImageListItem",
                               &TCollectionItem::StaticClassInfo(),
                               nullptr,
                               {props::Str("Name", &C::SetName),
                                props::Reference("ImageList", &C::SetImageList),
                                props::Int("Index", &C::SetIndex)},
                               {},
                               {}};
    return ci;
}

// The link belongs to this item and outlives every change of list. A change in the list arrives at
// LinkChanged, and goes on through the collection's Update to the connector.
TVisBorImageListItem::TVisBorImageListItem() : FLink(CreateObj<TChangeLink>()) {
    FLink->OnChange = TNotifyEvent(this, &TVisBorImageListItem::LinkChanged);
}

TVisBorImageListItem::~TVisBorImageListItem() {
    // The list must forget the link before it is freed, or its next change would call into freed
    // memory.
    if (FImageList) FImageList->UnRegisterChanges(FLink);
    FreeObj(FLink);
}

void TVisBorImageListItem::Assign(TPersistent* source) {
    auto* i = dynamic_cast<TVisBorImageListItem*>(source);
    if (!i) {
        TCollectionItem::Assign(source);
        return;
    }
    // The name is set directly, so the closing Changed reports it even when SetImageList returns
    // early because the list is the same.
    FName = i->FName;
    SetImageList(i->FImageList);
    Changed(false);
}

void TVisBorImageListItem::SetName(const AnsiString& v) {
    if (v == FName) return;
    FName = v;
    Changed(false);
}

// Moves the single change link from the old list to the new one. The list is not owned. A free
// notification asked of the old list stays in force, which is harmless: Notification then finds no
// item that holds it.
void TVisBorImageListItem::SetImageList(TCustomImageList* list) {
    if (list == FImageList) return;
    if (FImageList) FImageList->UnRegisterChanges(FLink);
    FImageList = list;
    if (list) {
        list->RegisterChanges(FLink);
        // Only an item inside a connector's collection has someone to watch for the list's
        // destruction.
        if (auto* c = dynamic_cast<TVisBorImageListItems*>(Collection()))
            c->Connector()->Watch(list);
    }
    Changed(false);
}

AnsiString TVisBorImageListItem::DisplayName() const {
    if (!FName.empty()) return FName;
    // With neither a name nor a list the result is empty.
    return FImageList ? FImageList->Name() : AnsiString();
}

// ---- TVisBorImageListItems -----------------------------------------------------------------------

const TClassInfo& TVisBorImageListItems::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisBorImageListItems", &TCollection::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

// The factory makes every added item a TVisBorImageListItem, which the static cast in Items relies
// on. The connector is only referenced.
TVisBorImageListItems::TVisBorImageListItems(TVisImageListConnector* connector)
    : TCollection([] { return CreateObj<TVisBorImageListItem>(); }), FConnector(connector) {}

// Which item changed does not matter: one item or the whole collection leads to the same change
// notice.
void TVisBorImageListItems::Update(TCollectionItem*) { FConnector->LinksChanged(); }

// ---- TVisImageListConnector ----------------------------------------------------------------------

const TClassInfo& TVisImageListConnector::StaticClassInfo() {
    using C = TVisImageListConnector;
    static const TClassInfo ci{"TVisImageListConnector",
                               &TVisCustomImageList::StaticClassInfo(),
                               &CreateForReader<C>,
                               {props::Object("ImageLists", &C::ImageLists)},
                               {},
                               {}};
    return ci;
}

TVisImageListConnector::TVisImageListConnector(TComponent* owner)
    // Its lists are the linked ones: it holds no entries, nor makes any.
    : TVisCustomImageList(owner, 0, nullptr, nullptr),
      FImageLists(CreateObj<TVisBorImageListItems>(this)),
      FShared(CreateComponent<TVisListItem>(nullptr)) {}

TVisImageListConnector::~TVisImageListConnector() {
    // Freeing the items also withdraws their links from the lists. The shared item was created
    // without an owner, so it must be freed here as well.
    FreeObj(FImageLists);
    FreeObj(FShared);
}

// Asks the list to report its destruction, which arrives in Notification as opRemove.
void TVisImageListConnector::Watch(TCustomImageList* list) { list->FreeNotification(this); }

void TVisImageListConnector::Notification(TComponent* c, TOperation op) {
    TVisCustomImageList::Notification(c, op);
    if (op != opRemove || !FImageLists) return;
    // The loop does not stop at a match, since several items may link the same list. Clearing a
    // link leaves the item in place, so the numbers of the other lists do not shift.
    for (int i = 0; i < FImageLists->Count(); ++i)
        if (FImageLists->Items(i)->ImageList() == c) FImageLists->Items(i)->SetImageList(nullptr);
}

// Null stands both for an index out of range and for an item without a list; the image methods
// below treat the two alike.
TCustomImageList* TVisImageListConnector::ListOf(int l) const {
    return l >= 0 && l < Count() ? FImageLists->Items(l)->ImageList() : nullptr;
}

TVisListItem* TVisImageListConnector::Item(int l) const {
    if (l < 0 || l >= Count()) throw EListError(Format(SysConst::SListIndexError, l));
    // Each call rewrites the same object, so a caller must read the description before asking for
    // another item and must not free the result.
    FShared->SetDescription(FImageLists->Items(l)->Name());
    return FShared;
}

// Images in one list share a size, so the image index is ignored; without a list the rectangle is
// empty.
TRect TVisImageListConnector::GetImageRect(int l, int) {
    TCustomImageList* list = ListOf(l);
    return list ? TRect(0, 0, list->Width(), list->Height()) : TRect();
}

int TVisImageListConnector::GetImageSize(int l, int which) {
    TCustomImageList* list = ListOf(l);
    if (!list) return 0;
    return which == 0 ? list->Width() : list->Height();
}

int TVisImageListConnector::GetImageCount(int l) {
    TCustomImageList* list = ListOf(l);
    // -1 tells a missing list from an empty one, which gives 0.
    return list ? list->Count() : -1;
}

bool TVisImageListConnector::IsValidIndex(int l, int i) {
    TCustomImageList* list = ListOf(l);
    return list && i >= 0 && i < list->Count();
}

void TVisImageListConnector::GetListBitmap(int l, int i, TBitmap* bitmap) {
    // Without a list the caller's bitmap is left as it was. The image index is passed on
    // unchecked, so test it with IsValidIndex first.
    if (TCustomImageList* list = ListOf(l)) list->GetBitmap(i, bitmap);
}

bool TVisImageListConnector::GetMasked(int l) {
    TCustomImageList* list = ListOf(l);
    return list && list->Masked();
}

TColor TVisImageListConnector::GetTransparentColor(int l, int i) {
    TCustomImageList* list = ListOf(l);
    // White is the answer when there is no such image.
    if (!list || i < 0 || i >= list->Count()) return 0xFFFFFF;
    TBitmap b;
    // The colour is read from a temporary copy of the image, so every call costs a bitmap; keep
    // the result when drawing in a loop.
    list->GetBitmap(i, &b);
    return b.TransparentColor();
}

void TVisImageListConnector::DrawImage(TCanvas* canvas, int x, int y, int l, int i) {
    if (TCustomImageList* list = ListOf(l)) list->Draw(canvas, x, y, i);
}
