// The control library's image lists: entries in the container stream, and the bitmap list.
#include "controls/VisImageLists.h"

#include "controls/VisCanvasDraw.h"
#include "controls/VisGraph.h"

#include <algorithm>

// ---- TVisCustomImageList -----------------------------------------------------------------------

const TClassInfo& TVisCustomImageList::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisCustomImageList",
        &TCustomImageList::StaticClassInfo(),
        nullptr,
        {props::Bool("DefaultCompressed", &TVisCustomImageList::SetDefaultCompressed)},
        {},
        {}};
    return ci;
}

TVisCustomImageList::TVisCustomImageList(TComponent* owner, int kind, TVisListItemFactory factory)
    : TCustomImageList(owner), FKind(kind), FFactory(factory) {}

TVisCustomImageList::~TVisCustomImageList() { ClearItems(); }

void TVisCustomImageList::BeforeDestruction() {
    std::vector<TVisListItem*> items;
    items.swap(FItems);  // quietly: no change is reported while going away
    for (TVisListItem* i : items) FreeObj(i);
    TCustomImageList::BeforeDestruction();
}

void TVisCustomImageList::Notification(TComponent* c, TOperation op) {
    TCustomImageList::Notification(c, op);
    // An entry freed by someone else leaves the list.
    if (op == opRemove) {
        auto it = std::find(FItems.begin(), FItems.end(), c);
        if (it != FItems.end()) FItems.erase(it);
    }
}

TVisListItem* TVisCustomImageList::Item(int l) const {
    if (!InRange(l)) throw EListError(Format(SysConst::SListIndexError, l));
    return FItems[static_cast<size_t>(l)];
}

void TVisCustomImageList::ListChanged() { Change(); }

TVisListItem* TVisCustomImageList::Add(TVisListItem* item) {
    if (!item) {
        item = FFactory(this);
        item->SetCompressed(FDefaultCompressed);
    }
    if (std::find(FItems.begin(), FItems.end(), item) == FItems.end()) FItems.push_back(item);
    ListChanged();
    return item;
}

void TVisCustomImageList::Remove(TVisListItem* item) {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end()) return;
    FItems.erase(it);
    ListChanged();
}

void TVisCustomImageList::ClearItems() {
    std::vector<TVisListItem*> items;
    items.swap(FItems);
    for (TVisListItem* i : items) FreeObj(i);
    if (!items.empty()) ListChanged();
}

void TVisCustomImageList::Assign(TPersistent* source) {
    auto* l = dynamic_cast<TVisCustomImageList*>(source);
    if (!l || !l->ClassInfo()->InheritsFrom(ClassInfo())) {
        TCustomImageList::Assign(source);
        return;
    }
    BeginUpdate();
    FDefaultCompressed = l->FDefaultCompressed;
    ClearItems();
    for (TVisListItem* i : l->FItems) Add()->Assign(i);
    EndUpdate();
}

void TVisCustomImageList::WriteToStream(TStream* s, bool indexed) {
    VisWriteItemStream(s, FItems, indexed);
}

void TVisCustomImageList::ReadFromStream(TStream* s, bool indexed) {
    BeginUpdate();
    ClearItems();
    uint32_t count = VisReadItemCount(s, indexed);
    for (uint32_t k = 0; k < count; ++k) Add(FFactory(this))->ReadData(s);
    EndUpdate();
}

void TVisCustomImageList::SaveToFile(const AnsiString& name) {
    TFileStream f(name, fmCreate);
    VisWriteContainerSignature(&f, FKind);
    WriteToStream(&f, true);
}

void TVisCustomImageList::LoadFromFile(const AnsiString& name) {
    if (ReadContainerHeader(name, nullptr) != FKind)
        throw Exception(Format("%s: %s", "Cannot open file %s", name));
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    f.SetPosition(9);
    ReadFromStream(&f, true);
}

TCanvas* TVisCustomImageList::GetCanvas(int) { return nullptr; }
TRect TVisCustomImageList::GetImageRect(int, int) { return TRect(); }
int TVisCustomImageList::GetImageSize(int, int) { return 0; }
int TVisCustomImageList::GetImageCount(int) { return -1; }
bool TVisCustomImageList::IsValidIndex(int, int) { return false; }
void TVisCustomImageList::GetListBitmap(int, int, TBitmap*) {}
bool TVisCustomImageList::GetMasked(int) { return false; }
HPALETTE TVisCustomImageList::GetListPalette(int) { return nullptr; }
TColor TVisCustomImageList::GetTransparentColor(int, int) { return 0xFFFFFF; }
TColor TVisCustomImageList::GetPixelColor(int, TPoint, int) { return 0xFFFFFF; }
void TVisCustomImageList::DrawImage(TCanvas*, int, int, int, int) {}

// ---- TVisBitmapList ------------------------------------------------------------------------------

const TClassInfo& TVisBitmapList::StaticClassInfo() {
    static const TClassInfo ci{
        "TVisBitmapList",
        &TVisCustomImageList::StaticClassInfo(),
        &CreateForReader<TVisBitmapList>,
        {props::Enum("DefaultPixelFormat", &TVisBitmapList::SetDefaultPixelFormat,
                     VisSavePixelFormatNames)},
        {},
        {}};
    return ci;
}

TVisBitmapList::TVisBitmapList(TComponent* owner)
    : TVisCustomImageList(owner, 1, [](TComponent* o) -> TVisListItem* {
          auto* i = CreateComponent<TVisBitmapListItem>(o);
          if (auto* list = dynamic_cast<TVisBitmapList*>(o))
              i->SetPixelFormat(list->DefaultPixelFormat());
          return i;
      }) {}

TCanvas* TVisBitmapList::GetCanvas(int l) {
    TBitmap* b = BitmapOf(l);
    return b ? b->Canvas() : nullptr;
}

TRect TVisBitmapList::GetImageRect(int l, int) {
    TBitmap* b = BitmapOf(l);
    return b ? TRect(0, 0, b->Width(), b->Height()) : TRect();
}

int TVisBitmapList::GetImageSize(int l, int which) {
    TBitmap* b = BitmapOf(l);
    if (!b) return 0;
    return which == 0 ? b->Width() : b->Height();
}

int TVisBitmapList::GetImageCount(int l) {
    TBitmap* b = BitmapOf(l);
    if (!b) return -1;
    return b->Empty() ? 0 : 1;
}

bool TVisBitmapList::IsValidIndex(int l, int) {
    TBitmap* b = BitmapOf(l);
    return b && !b->Empty();
}

void TVisBitmapList::GetListBitmap(int l, int, TBitmap* bitmap) {
    if (TBitmap* b = BitmapOf(l)) bitmap->Assign(b);
}

HPALETTE TVisBitmapList::GetListPalette(int l) {
    TBitmap* b = BitmapOf(l);
    return b ? b->Palette() : nullptr;
}

TColor TVisBitmapList::GetTransparentColor(int l, int) {
    TBitmap* b = BitmapOf(l);
    return b && !b->Empty() ? b->TransparentColor() : 0xFFFFFF;
}

TColor TVisBitmapList::GetPixelColor(int l, TPoint p, int) {
    TBitmap* b = BitmapOf(l);
    if (!b || b->Empty()) return 0xFFFFFF;
    return b->Canvas()->Pixels(p.X, p.Y);
}

void TVisBitmapList::DrawImage(TCanvas* canvas, int x, int y, int l, int) {
    TBitmap* b = BitmapOf(l);
    if (!b || b->Empty()) return;
    TRect r(x, y, x + b->Width(), y + b->Height());
    if (b->Transparent())
        VisDrawBitmap(canvas, r, b, b->TransparentColor(), 0, vdbTransparent);
    else
        VisDrawBitmap(canvas, r, b, clNone, 0, 0);
}
