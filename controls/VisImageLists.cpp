// The control library's image lists: entries in the container stream, and the bitmap list.
#include "controls/VisImageLists.h"

#include "controls/VisCanvasDraw.h"
#include "controls/VisGraph.h"

#include <algorithm>
#include <memory>

// ---- TVisCustomImageList -----------------------------------------------------------------------

const TClassInfo& TVisCustomImageList::StaticClassInfo() {
    // Built on the first call, so the parent's table exists by the time its address is taken,
    // whatever order the program's static data is set up in. The null slot is where the concrete
    // lists name their CreateForReader function.
    static const TClassInfo ci{
        "TVisCustomImageList",
        &TCustomImageList::StaticClassInfo(),
        nullptr,
        {props::Bool("DefaultCompressed", &TVisCustomImageList::SetDefaultCompressed),
         props::Enum("DefaultPixelFormat", &TVisCustomImageList::SetDefaultPixelFormat,
                     VisSavePixelFormatNames)},
        {},
        {}};
    return ci;
}

TVisCustomImageList::TVisCustomImageList(TComponent* owner, int kind, const TClassInfo* itemClass,
                                         TVisListItemFactory factory)
    : TCustomImageList(owner), FKind(kind), FItemClass(itemClass), FFactory(factory) {}

TVisCustomImageList::~TVisCustomImageList() { ClearItems(); }

void TVisCustomImageList::BeforeDestruction() {
    VisFreeListItems(FItems);  // quietly: no change is reported while going away
    TCustomImageList::BeforeDestruction();
}

// The base handles the notice first. The Container test matters because the notice can name an
// entry that belongs to another list.
void TVisCustomImageList::Notification(TComponent* c, TOperation op) {
    TCustomImageList::Notification(c, op);
    // An entry freed by someone else leaves the list.
    if (op == opRemove)
        if (auto* i = dynamic_cast<TVisListItem*>(c); i && i->Container() == this) Remove(i);
}

TVisListItem* TVisCustomImageList::Item(int l) const {
    if (!InRange(l)) throw EListError(Format(SysConst::SListIndexError, l));
    return FItems[static_cast<size_t>(l)];
}

void TVisCustomImageList::ListChanged() { Change(); }

// Takes ownership of the place in the list: a null item is replaced by one from NewItem, and the
// item is returned so the caller can fill it.
TVisListItem* TVisCustomImageList::Add(TVisListItem* item) {
    if (!item) item = NewItem();
    // An item already here is handed back as it is, so it never appears twice and no change is
    // reported.
    if (item->Container() == this) return item;
    // Checked before anything is touched: an item that is refused stays in its old container, and
    // this list stays as it was.
    VisCheckListItem(this, item);
    SaveStateForRead();
    // The item leaves its old container before it joins this one, so no item stands in two lists
    // at once.
    if (item->Container()) item->Container()->RemoveListItem(item);
    FItems.push_back(item);
    item->AttachContainer(this);
    ListChanged();
    return item;
}

// The state is saved before the entry is taken out, and only for an entry of this list. A change
// is reported only when the entry was really found.
void TVisCustomImageList::Remove(TVisListItem* item) {
    if (item->Container() == this) SaveStateForRead();
    if (VisTakeListItem(FItems, item)) ListChanged();
}

// Returns a closure that puts the list back as it is now. The entry pointers, both defaults and
// the base class's own closure are captured by value at this moment; the list itself is captured
// by pointer, so it must still exist when the closure runs.
std::function<void()> TVisCustomImageList::SaveState() {
    return [this, items = FItems, compressed = FDefaultCompressed, format = FDefaultPixelFormat,
            base = TCustomImageList::SaveState()] {
        VisPutBackListItems(FItems, items, this);
        FDefaultCompressed = compressed;
        FDefaultPixelFormat = format;
        base();
        // Reported last, when entries, defaults and base state agree again.
        ListChanged();
    };
}

void TVisCustomImageList::ClearItems() {
    if (VisFreeListItems(FItems)) ListChanged();
}

void TVisCustomImageList::Assign(TPersistent* source) {
    auto* l = dynamic_cast<TVisCustomImageList*>(source);
    // Only a list whose class descends from this one's is copied entry by entry. A bitmap list
    // assigned to an image list, for example, goes to the base class instead.
    if (!l || !l->ClassInfo()->InheritsFrom(ClassInfo())) {
        TCustomImageList::Assign(source);
        return;
    }
    // The copies are complete before the list changes, so an exception while copying leaves the
    // old entries in place.
    std::vector<TVisListItem*> fresh = VisCopyListItems(l->FItems, [this] { return NewItem(); });
    FDefaultCompressed = l->FDefaultCompressed;
    ReplaceItems(fresh);
}

// Makes an entry owned by this list but not yet in FItems. The compression default is applied
// here, while the pixel format default is applied by the factory of the concrete list.
TVisListItem* TVisCustomImageList::NewItem() {
    if (!FFactory) throw EInvalidOperation(Format("%s makes no items", ClassName()));
    TVisListItem* item = FFactory(this);
    item->SetCompressed(FDefaultCompressed);
    return item;
}

// The common last step of Assign and ReadFromStream. Callers finish building fresh beforehand, so
// a failure in reading or copying never reaches FItems.
void TVisCustomImageList::ReplaceItems(std::vector<TVisListItem*>& fresh) {
    BeginUpdate();
    VisSwapListItems(FItems, fresh, this);
    ListChanged();
    EndUpdate();
}

void TVisCustomImageList::WriteToStream(TStream* s, bool indexed) {
    VisWriteItemStream(s, FItems, indexed);
}

void TVisCustomImageList::ReadFromStream(TStream* s, bool indexed) {
    // Each record is read into an entry from NewItem, so entries start with the list's current
    // defaults before their own data is read.
    std::vector<TVisListItem*> fresh = VisReadListItems(s, indexed, [this] { return NewItem(); });
    ReplaceItems(fresh);
}

void TVisCustomImageList::SaveToFile(const AnsiString& name) {
    TFileStream f(name, fmCreate);
    // The signature carries the kind, which LoadFromFile compares with its own: 0 for an image
    // list, 1 for a bitmap list.
    VisWriteContainerSignature(&f, FKind);
    WriteToStream(&f, true);
}

void TVisCustomImageList::LoadFromFile(const AnsiString& name) {
    // A file of another kind is refused before the list is touched.
    if (ReadContainerHeader(name, nullptr) != FKind)
        throw Exception(Format("%s: %s", "Cannot open file %s", name));
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    // The header was read through the file name, so this newly opened stream still stands at 0 and
    // has to be moved to where the entries begin.
    f.SetPosition(9);
    ReadFromStream(&f, true);
}

int TVisCustomImageList::Width() const {
    // The cast is needed because GetImageSize is not const. A first entry that reports width 0,
    // such as an empty bitmap, falls back to the list's own width just as a list without entries
    // does.
    int w = Count() ? const_cast<TVisCustomImageList*>(this)->GetImageSize(0, 0) : 0;
    return w > 0 ? w : TCustomImageList::Width();
}

int TVisCustomImageList::Height() const {
    int h = Count() ? const_cast<TVisCustomImageList*>(this)->GetImageSize(0, 1) : 0;
    return h > 0 ? h : TCustomImageList::Height();
}

// The enabled argument has no effect here: a disabled image is drawn like any other.
void TVisCustomImageList::Draw(TCanvas* canvas, int x, int y, int index, bool) {
    if (canvas && IsValidIndex(index, 0)) DrawImage(canvas, x, y, index, 0);
}

void TVisCustomImageList::GetBitmap(int index, TBitmap* bitmap) {
    if (bitmap && IsValidIndex(index, 0)) GetListBitmap(index, 0, bitmap);
}

TCanvas* TVisCustomImageList::GetCanvas(int) { return nullptr; }
TRect TVisCustomImageList::GetImageRect(int, int) { return TRect(); }
int TVisCustomImageList::GetImageSize(int, int) { return 0; }
// In the lists derived from this one, -1 means there is no such entry, while 0 means the entry
// exists but holds no image.
int TVisCustomImageList::GetImageCount(int) { return -1; }
bool TVisCustomImageList::IsValidIndex(int, int) { return false; }
void TVisCustomImageList::GetListBitmap(int, int, TBitmap*) {}
bool TVisCustomImageList::GetMasked(int) { return false; }
HPALETTE TVisCustomImageList::GetListPalette(int) { return nullptr; }
TColor TVisCustomImageList::GetTransparentColor(int, int) { return 0xFFFFFF; }
TColor TVisCustomImageList::GetPixelColor(int, TPoint, int) { return 0xFFFFFF; }
void TVisCustomImageList::DrawImage(TCanvas*, int, int, int, int) {}
HBITMAP TVisCustomImageList::GetImageMask(int, int) { return nullptr; }

// Shared by DrawInRect and DrawEx: copies the image into a temporary bitmap, picks mask or colour
// key, and lets VisDrawBitmapDC place it. Mind the argument order: the image comes before the
// entry here, but the virtual queries take the entry first.
void TVisCustomImageList::DrawPicture(TCanvas* canvas, const TRect& r, int i, int l,
                                      uint32_t offset, unsigned flags, TRect* out) {
    // Emptied first, so each early return below reports that nothing was drawn.
    if (out) *out = TRect();
    if (!canvas || !IsValidIndex(l, i)) return;
    TBitmap pic;
    GetListBitmap(l, i, &pic);
    if (pic.Empty()) return;
    // The mask handle belongs to the caller of GetImageMask; the holder frees it at the end of the
    // method, after the drawing that uses it.
    TGdiHandle<HBITMAP> mask(GetImageMask(l, i));
    TVisBitmapSource src;
    // The source only refers to the bitmap and device context of pic, which therefore has to live
    // until the drawing is done.
    src.Bitmap = pic.Handle();
    src.Dc = pic.MemoryDC();
    src.Width = pic.Width();
    src.Height = pic.Height();
    src.Palette = (flags & vdbPalette) ? GetListPalette(l) : nullptr;
    COLORREF key = 0;
    // A mask takes precedence over the colour key, so vdbTransparent is exchanged for vdbMask.
    // Without a mask, a vdbMask passed by the caller is dropped, because there would be no mask to
    // go with it.
    if (mask) {
        src.Mask = mask.get();
        flags = (flags & ~unsigned(vdbTransparent)) | vdbMask;
    } else {
        flags &= ~unsigned(vdbMask);
        key = ColorToRGB(GetTransparentColor(l, i));
    }
    RECT o{};
    VisDrawBitmapDC(canvas->Handle(), *r.ptr(), src, key, offset, flags, &o);
    if (out) *out = TRect(o);
}

void TVisCustomImageList::DrawInRect(TCanvas* canvas, const TRect& r, TRect& out, int i, int l,
                                     unsigned flags) {
    DrawPicture(canvas, r, i, l, 0, flags, &out);
}

void TVisCustomImageList::DrawEx(TCanvas* canvas, const TRect& r, int i, int l, uint32_t offset,
                                 unsigned flags) {
    DrawPicture(canvas, r, i, l, offset, flags, nullptr);
}

// ---- TVisBitmapList ------------------------------------------------------------------------------

const TClassInfo& TVisBitmapList::StaticClassInfo() {
    static const TClassInfo ci{"TVisBitmapList",
                               &TVisCustomImageList::StaticClassInfo(),
                               &CreateForReader<TVisBitmapList>,
                               {},
                               {},
                               {}};
    return ci;
}

TVisBitmapList::TVisBitmapList(TComponent* owner)
    : TVisCustomImageList(owner, 1, &TVisBitmapListItem::StaticClassInfo(),
                          [](TComponent* o) -> TVisListItem* {
                              auto* i = CreateComponent<TVisBitmapListItem>(o);
                              // NewItem passes the list as owner, so the entry takes the list's
                              // format at the time it is made. A later change of the default does
                              // not reach entries that already exist.
                              if (auto* list = dynamic_cast<TVisCustomImageList*>(o))
                                  i->SetPixelFormat(list->DefaultPixelFormat());
                              return i;
                          }) {}

// This is the canvas of the stored bitmap and not of a copy, so drawing on it alters the entry.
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
    // With an index outside the list the caller's bitmap is left untouched.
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
    // The rectangle has exactly the bitmap's size, so the image is drawn unscaled.
    TRect r(x, y, x + b->Width(), y + b->Height());
    if (b->Transparent())
        VisDrawBitmap(canvas, r, b, b->TransparentColor(), 0, vdbTransparent);
    else
        VisDrawBitmap(canvas, r, b, clNone, 0, 0);
}

// ---- TVisImageListItem -------------------------------------------------------------------------

namespace {
// Also keeps the image offsets within the 16 bits of TEntry::X. With images 16 wide this allows
// 2048 of them, the last at 32752.
constexpr int kMaxStripWidth = 32768;  // pixels of used strip
constexpr int kMaxImageSide = 32768;
// An image read from a stream may not ask for more pixels than this: every image drawn or taken
// from the list is a bitmap of its size, whatever the stream held.
constexpr uint64_t kMaxImagePixels = uint64_t(1) << 24;

// Put together byte by byte, so the result does not depend on the machine's byte order: 10 01 00
// 00 in hex gives 272. The casts come before the shifts because a plain byte would be promoted to
// a signed int.
uint32_t ReadLE32(TStream* s) {
    uint8_t b[4];
    s->ReadBuffer(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
void WriteLE32(TStream* s, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    s->WriteBuffer(b, 4);
}
// Lets unique_ptr release objects through FreeObj, the counterpart of the CreateObj that makes
// them.
struct TFreeObj {
    void operator()(TObject* o) const { FreeObj(o); }
};
using TBitmapPtr = std::unique_ptr<TBitmap, TFreeObj>;

// A strip read from its bytes into a new bitmap (its pixels charged to the read by the bitmap).
TBitmapPtr ReadStrip(TStream* s, bool compressed) {
    std::vector<uint8_t> bytes = VisReadWrapped(s, compressed);
    TBitmapPtr b(CreateObj<TBitmap>());
    TVisBytesStream m(bytes);
    b->LoadFromStream(&m);
    return b;
}
// The bitmap held by `fresh` in place of `old`, which fresh now holds (and frees).
TBitmap* SwapOut(TBitmap* old, TBitmapPtr& fresh) {
    // Ownership crosses over with nothing in between that can throw: the caller stores the
    // returned pointer, and the old bitmap is freed when fresh goes out of scope.
    TBitmap* b = fresh.release();
    fresh.reset(old);
    return b;
}
}  // namespace

const TClassInfo& TVisImageListItem::StaticClassInfo() {
    using C = TVisImageListItem;
    // The Bitmap reader takes width, height and mask flag from the item's fields. Those properties
    // must therefore be set before it, and setting a new width or height afterwards would empty
    // the item again.
    static const TClassInfo ci{
        "TVisImageListItem",
        &TVisListItem::StaticClassInfo(),
        &CreateForReader<C>,
        {props::Int("AllocBy", &C::SetAllocBy), props::Bool("Masked", &C::SetMasked),
         props::Int("Height", &C::SetHeight), props::Int("Width", &C::SetWidth),
         props::Binary("Bitmap", &C::ReadImagePart)},
        {},
        {}};
    return ci;
}

// Both strips exist from here on and are replaced only by other bitmaps, so the methods use them
// without a null test. An item without images has strips of size 0.
TVisImageListItem::TVisImageListItem(TComponent* owner)
    : TVisListItem(owner), FStrip(CreateObj<TBitmap>()), FMaskStrip(CreateObj<TBitmap>()) {
    FMaskStrip->SetPixelFormat(pf1bit);
}

TVisImageListItem::~TVisImageListItem() {
    FreeObj(FMaskStrip);
    FreeObj(FStrip);
}

void TVisImageListItem::NewStrips(int capacity) {
    // Going through size 0 drops the old pixels; a direct resize would keep the top-left part.
    FStrip->SetSize(0, 0);
    FMaskStrip->SetSize(0, 0);
    if (capacity <= 0) return;
    FStrip->SetSize(capacity * FWidth, FHeight);
    if (FMasked) FMaskStrip->SetSize(capacity * FWidth, FHeight);
}

void TVisImageListItem::Clear() {
    FEntries.clear();
    NewStrips(0);
}

void TVisImageListItem::SetWidth(int v) {
    // Values outside 1 to 32768 are ignored without an error, and so is the current value, which
    // would otherwise empty the item for nothing.
    if (v < 1 || v == FWidth || v > kMaxImageSide) return;
    // KeepContent has to run while the old width and images are still there. Clear follows the new
    // width because the stored offsets are multiples of the old one.
    KeepContent();
    FWidth = v;
    Clear();
    Change();
}

void TVisImageListItem::SetHeight(int v) {
    if (v < 1 || v == FHeight || v > kMaxImageSide) return;
    KeepContent();
    FHeight = v;
    Clear();
    Change();
}

// Turning the mask on gives the whole strip, spare room included, a mask of the same width, so one
// ImageX serves both strips. Turning it off drops the mask strip and its contents.
void TVisImageListItem::SetMasked(bool v) {
    if (v == FMasked) return;
    KeepContent();
    FMasked = v;
    if (v && FStrip->Width() > 0) {
        FMaskStrip->SetSize(FStrip->Width(), FHeight);  // opaque: all 0
        FMaskStrip->Canvas()->Brush()->SetColor(clBlack);
        FMaskStrip->Canvas()->FillRect(TRect(0, 0, FStrip->Width(), FHeight));
    } else if (!v) {
        FMaskStrip->SetSize(0, 0);
    }
    // Drawing through the mask needs both FMasked and the entry's own flag, so the two are changed
    // together.
    for (TEntry& e : FEntries) e.Masked = v ? 1 : 0;
    Change();
}

// Widens the strips to at least width, rounded up to whole blocks of FAllocBy images. With 4
// images of 16 a block is 64, so a need of 80 gives 128. The cap cannot cut off needed room, since
// AppendImages has already refused widths above it: 1365 images of 24 need 32760, round up to
// 32832 and get 32768.
void TVisImageListItem::Grow(int width) {
    if (FStrip->Width() >= width) return;
    int step = std::max(1, FAllocBy) * FWidth;
    int w = std::min(kMaxStripWidth, ((width + step - 1) / step) * step);
    FStrip->SetSize(w, FHeight);  // keeps the top-left part
    if (FMasked) FMaskStrip->SetSize(w, FHeight);
}

// Both checks come before KeepContent and Grow, so a refused append changes nothing.
void TVisImageListItem::AppendImages(const TVisImageListItem* src) {
    if (src->FWidth != FWidth || src->FHeight != FHeight)
        throw EInvalidGraphicOperation("Invalid image size");
    int used = ImageCount() * FWidth, add = src->ImageCount() * FWidth;
    if (used + add > kMaxStripWidth) throw EInvalidGraphicOperation("Too many images");
    if (add == 0) return;
    KeepContent();
    // The room must be there before the copy, as BitBlt clips whatever falls outside the strip.
    Grow(used + add);
    BitBlt(FStrip->Canvas()->Handle(), used, 0, add, FHeight, src->FStrip->Canvas()->Handle(), 0, 0,
           SRCCOPY);
    if (FMasked && src->FMasked)
        BitBlt(FMaskStrip->Canvas()->Handle(), used, 0, add, FHeight,
               src->FMaskStrip->Canvas()->Handle(), 0, 0, SRCCOPY);
    // Offsets continue after the images already here: with two images of 16, the new ones start at
    // 32, 48 and so on. An image from an unmasked source keeps its flag at 0 and is drawn opaque
    // even when this item has a mask strip.
    for (int k = 0; k < src->ImageCount(); ++k)
        FEntries.push_back(TEntry{uint16_t(used + k * FWidth), src->FEntries[size_t(k)].Masked,
                                  src->FEntries[size_t(k)].Spare});
    Change();
}

// The item's own fields and the list settings; the images are the caller's.
void TVisImageListItem::AssignSettings(const TVisImageListItem* i) {
    AssignItem(i);
    // Size and mask flag change here without the strips or entries, so a caller must replace those
    // straight away, or the offsets would belong to another width.
    FWidth = i->FWidth;
    FHeight = i->FHeight;
    FAllocBy = i->FAllocBy;
    FMasked = i->FMasked;
    FDrawingStyle = i->FDrawingStyle;
    FBkColor = i->FBkColor;
    FBlendColor = i->FBlendColor;
    FPixelFormat = i->FPixelFormat;
}

// An exact copy, unlike Assign, which packs the images into strips of its own. A source of another
// class is refused before any field changes.
void TVisImageListItem::CopyState(const TVisListItem* source) {
    auto* i = dynamic_cast<const TVisImageListItem*>(source);
    if (!i)
        throw EConvertError(Format("Cannot assign a %s to a %s", source->ClassName(), ClassName()));
    AssignSettings(i);
    // The strips as they are, spare room and all, and the entries with their offsets.
    FStrip->Assign(i->FStrip);
    FMaskStrip->Assign(i->FMaskStrip);
    FEntries = i->FEntries;
}

void TVisImageListItem::Assign(TPersistent* source) {
    auto* i = dynamic_cast<TVisImageListItem*>(source);
    if (!i) {
        TVisListItem::Assign(source);
        return;
    }
    // Without this test, Clear would destroy the very images that are to be copied.
    if (i == this) return;
    AssignSettings(i);
    // Emptied after the settings are taken over, so the strips are rebuilt at the new size and the
    // size check in AppendImages holds.
    Clear();
    AppendImages(i);
    Change();
}

uint8_t TVisImageListItem::GetFlags() const {
    uint8_t f = TVisListItem::GetFlags();
    if (!IsEmpty()) f |= 8;
    // The format is stored as a single bit in the upper half of the byte, or none for the default.
    // Value 1 gives 16 and value 3 gives 64, which FlagsRead turns back into spf8bit; only values
    // 1 to 4 fit.
    if (FPixelFormat != spfDefault) f |= uint8_t(16 << (FPixelFormat - 1));
    return f;
}

void TVisImageListItem::FlagsRead(uint8_t flags) {
    // Tested from the highest bit down, so if several are set the highest decides.
    FPixelFormat = flags & 128  ? spf16bit
                   : flags & 64 ? spf8bit
                   : flags & 32 ? spf4bit
                   : flags & 16 ? spfMono
                                : spfDefault;
}

void TVisImageListItem::ReadImagePart(TStream* s) { ReadImages(s, FWidth, FHeight, FMasked); }

// The images of a record for an item of w x h (masked or not); the item takes them, and the
// sizes, only when all of it has been read.
void TVisImageListItem::ReadImages(TStream* s, int w, int h, bool masked) {
    TLoadBudget budget;
    // The count is multiplied in 64 bits below: 131072 images of width 32768 would wrap to 0 in 32
    // bits and pass the limit. Once it has passed, count times w also fits an int.
    uint32_t count = ReadLE32(s);
    // Counts and sizes from a stream get the same limits as appending, and the strip must
    // hold every image.
    if (uint64_t(count) * uint64_t(w) > uint64_t(kMaxStripWidth))
        throw EInvalidGraphicOperation("Too many images");
    // Both strips stay in these local holders until everything has been read and checked, so an
    // exception frees them and leaves the item as it was.
    TBitmapPtr strip, mask;
    if (count) {
        // A strip may be larger than needed, the excess being spare room. Five images of 16 need a
        // width of 80, so 128 passes and 64 is refused.
        auto check = [&](const TBitmap* b) {
            if (b->Width() < int(count) * w || b->Height() < h)
                throw EInvalidGraphicOperation("Invalid image size");
        };
        strip = ReadStrip(s, Compressed());
        check(strip.get());
        if (masked) {
            mask = ReadStrip(s, Compressed());
            check(mask.get());
        }
    }
    FWidth = w;
    FHeight = h;
    FMasked = masked;
    Clear();
    if (!count) return;
    // The strips read take the place of the item's own, pixels and colour tables as read.
    FStrip = SwapOut(FStrip, strip);
    if (mask) FMaskStrip = SwapOut(FMaskStrip, mask);
    // Offsets are not in the stream; they follow from the position, image k starting at k times w.
    for (uint32_t k = 0; k < count; ++k)
        FEntries.push_back(TEntry{uint16_t(k * uint32_t(w)), uint8_t(masked ? 1 : 0), 0});
}

// Counts the entry table alone, since the pixels are charged by the bitmaps when they load.
uint64_t TVisImageListItem::ContentCost() const { return FEntries.size() * sizeof(TEntry); }

void TVisImageListItem::ReadPayload(TStream* s) {
    // Height comes before width, as WritePayload writes them. The reads in one declaration run
    // from left to right, so their order is fixed.
    uint32_t h = ReadLE32(s), w = ReadLE32(s), alloc = ReadLE32(s);
    uint8_t masked = 0;
    s->ReadBuffer(&masked, 1);
    // Compared while still unsigned, before the casts to int. Each side may pass and the area
    // still fail: 4096 x 4096 is just allowed, 8192 x 4096 is not.
    if (w < 1 || h < 1 || w > uint32_t(kMaxImageSide) || h > uint32_t(kMaxImageSide) ||
        uint64_t(w) * h > kMaxImagePixels)
        throw EInvalidGraphicOperation("Invalid image size");
    ReadImages(s, int(w), int(h), masked != 0);
    // Set only after the images were read, so a failed read leaves it alone. 0 becomes 1, and the
    // upper limit keeps the rounding in Grow within an int: 65535 * 32768 + 32768 - 1 is exactly
    // the largest one.
    FAllocBy = int(std::min<uint32_t>(std::max<uint32_t>(alloc, 1), 65535));
}

void TVisImageListItem::WritePayload(TStream* s) {
    WriteLE32(s, uint32_t(FHeight));
    WriteLE32(s, uint32_t(FWidth));
    WriteLE32(s, uint32_t(FAllocBy));
    uint8_t masked = FMasked ? 1 : 0;
    s->WriteBuffer(&masked, 1);
    WriteLE32(s, uint32_t(ImageCount()));
    if (ImageCount() == 0) return;
    // Writes only the used part of a strip: five images of 16 in a strip 128 wide are stored as
    // 80. The copy has the source's pixel format, and fmt decides how it is saved.
    auto strip = [&](TBitmap* from, TVisSavePixelFormat fmt) {
        TBitmap b;
        b.SetPixelFormat(from->PixelFormat());
        b.SetSize(ImageCount() * FWidth, FHeight);
        BitBlt(b.Canvas()->Handle(), 0, 0, b.Width(), FHeight, from->Canvas()->Handle(), 0, 0,
               SRCCOPY);
        TMemoryStream m;
        VisWriteItemBitmap(&b, fmt, &m);
        const auto* p = static_cast<const uint8_t*>(m.Memory());
        VisWriteWrapped(s, std::vector<uint8_t>(p, p + m.Size()), Compressed());
    };
    strip(FStrip, FPixelFormat);
    // The mask is saved as monochrome whatever format the images use.
    if (FMasked) strip(FMaskStrip, spfMono);
}

void TVisImageListItem::GetImage(int i, TBitmap* bitmap) const {
    // Sized before the index is checked, so a wrong index still leaves the caller with a bitmap of
    // the item's size, without an image copied into it.
    bitmap->SetSize(FWidth, FHeight);
    if (i < 0 || i >= ImageCount()) return;
    BitBlt(bitmap->Canvas()->Handle(), 0, 0, FWidth, FHeight, FStrip->Canvas()->Handle(), ImageX(i),
           0, SRCCOPY);
}

// Needs no transparent blit, just two raster steps. Where the mask is 1, the image is blackened
// and the target kept, so OR gives the target; where it is 0, the image is kept and the target
// blackened, so OR gives the image.
void TVisImageListItem::DrawMasked(HDC dc, int x, int y, int i) {
    int sx = ImageX(i);
    HDC img = FStrip->Canvas()->Handle();
    TBitmap work;
    work.SetSize(FWidth, FHeight);
    HDC w = work.Canvas()->Handle();
    HDC m = FMaskStrip->Canvas()->Handle();
    BitBlt(w, 0, 0, FWidth, FHeight, img, sx, 0, SRCCOPY);
    // When GDI copies a monochrome bitmap to a colour one, 0 bits take the text colour and 1 bits
    // the background colour. Black and white thus turn the mask into all-zero and all-one pixels;
    // other colours would tint the result.
    COLORREF tx = ::SetTextColor(w, RGB(0, 0, 0)), bk = ::SetBkColor(w, RGB(255, 255, 255));
    BitBlt(w, 0, 0, FWidth, FHeight, m, sx, 0, 0x00220326);  // dest AND NOT mask
    ::SetTextColor(w, tx);
    ::SetBkColor(w, bk);
    // The same mapping for the target. Its colours are put back afterwards because the device
    // context belongs to the caller.
    tx = ::SetTextColor(dc, RGB(0, 0, 0));
    bk = ::SetBkColor(dc, RGB(255, 255, 255));
    BitBlt(dc, x, y, FWidth, FHeight, m, sx, 0, SRCAND);
    ::SetTextColor(dc, tx);
    ::SetBkColor(dc, bk);
    BitBlt(dc, x, y, FWidth, FHeight, w, 0, 0, SRCPAINT);
}

void TVisImageListItem::Draw(TCanvas* canvas, int x, int y, int i) {
    if (i < 0 || i >= ImageCount()) return;
    HDC dc = canvas->Handle();
    // An opaque image covers its whole cell, so background colour, blend colour and drawing style
    // play no part.
    if (!FMasked || !FEntries[size_t(i)].Masked) {
        BitBlt(dc, x, y, FWidth, FHeight, FStrip->Canvas()->Handle(), ImageX(i), 0, SRCCOPY);
        return;
    }
    bool marked = FDrawingStyle == 0 || FDrawingStyle == 1;  // focused or selected
    // Style 3 ignores the background colour, and a style that is neither focused nor selected
    // needs no buffer without one. The defaults, style 2 and clNone, take this direct way.
    if (FDrawingStyle == 3 || (!marked && FBkColor == clNone)) {
        DrawMasked(dc, x, y, i);
        return;
    }
    // Composed off screen over the background colour (over what the canvas holds when there
    // is none), then copied in one go.
    TBitmap tmp;
    tmp.SetPixelFormat(pf24bit);
    tmp.SetSize(FWidth, FHeight);
    HDC t = tmp.Canvas()->Handle();
    if (FBkColor != clNone) {
        tmp.Canvas()->Brush()->SetColor(FBkColor);
        tmp.Canvas()->FillRect(TRect(0, 0, FWidth, FHeight));
    } else {
        BitBlt(t, 0, 0, FWidth, FHeight, dc, x, y, SRCCOPY);
    }
    DrawMasked(t, 0, 0, i);
    // Even rows are painted at x 0, 2, 4 and odd rows at 1, 3, 5, a checkerboard over the whole
    // cell, so transparent places get the blend colour as well.
    if (marked && FBlendColor != clNone) {
        auto blend = static_cast<COLORREF>(ColorToRGB(FBlendColor));
        for (int py = 0; py < FHeight; ++py)
            for (int px = (py & 1); px < FWidth; px += 2) ::SetPixel(t, px, py, blend);
    }
    BitBlt(dc, x, y, FWidth, FHeight, t, 0, 0, SRCCOPY);
}

// ---- TVisImageList -------------------------------------------------------------------------------

const TClassInfo& TVisImageList::StaticClassInfo() {
    static const TClassInfo ci{"TVisImageList",
                               &TVisCustomImageList::StaticClassInfo(),
                               &CreateForReader<TVisImageList>,
                               {},
                               {},
                               {}};
    return ci;
}

TVisImageList::TVisImageList(TComponent* owner)
    : TVisCustomImageList(owner, 0, &TVisImageListItem::StaticClassInfo(),
                          [](TComponent* o) -> TVisListItem* {
                              auto* i = CreateComponent<TVisImageListItem>(o);
                              // As in the bitmap list, the owner is the list when NewItem calls
                              // this, and the entry starts with the list's pixel format.
                              if (auto* list = dynamic_cast<TVisCustomImageList*>(o))
                                  i->SetPixelFormat(list->DefaultPixelFormat());
                              return i;
                          }) {}

// The canvas covers the whole strip, spare room included; GetImageRect tells where an image lies
// on it.
TCanvas* TVisImageList::GetCanvas(int l) {
    TVisImageListItem* i = ItemOf(l);
    return i ? i->Strip()->Canvas() : nullptr;
}

TRect TVisImageList::GetImageRect(int l, int img) {
    TVisImageListItem* i = ItemOf(l);
    if (!i || img < 0 || img >= i->ImageCount()) return TRect();
    return TRect(i->ImageX(img), 0, i->ImageX(img) + i->Width(), i->Height());
}

// The size belongs to the entry, so it is reported even while the entry holds no images.
int TVisImageList::GetImageSize(int l, int which) {
    TVisImageListItem* i = ItemOf(l);
    if (!i) return 0;
    return which == 0 ? i->Width() : i->Height();
}

int TVisImageList::GetImageCount(int l) {
    TVisImageListItem* i = ItemOf(l);
    return i ? i->ImageCount() : -1;
}

bool TVisImageList::IsValidIndex(int l, int img) {
    TVisImageListItem* i = ItemOf(l);
    return i && img >= 0 && img < i->ImageCount();
}

void TVisImageList::GetListBitmap(int l, int img, TBitmap* bitmap) {
    if (TVisImageListItem* i = ItemOf(l)) i->GetImage(img, bitmap);
}

bool TVisImageList::GetMasked(int l) {
    TVisImageListItem* i = ItemOf(l);
    return i && i->Masked();
}

HPALETTE TVisImageList::GetListPalette(int l) {
    TVisImageListItem* i = ItemOf(l);
    return i ? i->Strip()->Palette() : nullptr;
}

TColor TVisImageList::GetTransparentColor(int l, int img) {
    TVisImageListItem* i = ItemOf(l);
    if (!i || img < 0 || img >= i->ImageCount()) return 0xFFFFFF;
    // The bottom-left pixel of the image decides: for image 2 of a 16 x 16 entry that is (32, 15)
    // in the strip.
    return i->Strip()->Canvas()->Pixels(i->ImageX(img), i->Height() - 1);
}

TColor TVisImageList::GetPixelColor(int l, TPoint p, int img) {
    TVisImageListItem* i = ItemOf(l);
    if (!i || img < 0 || img >= i->ImageCount()) return 0xFFFFFF;
    // The point counts from the image's own corner: (3, 5) in image 2 of width 16 is read at (35,
    // 5) in the strip.
    return i->Strip()->Canvas()->Pixels(i->ImageX(img) + p.X, p.Y);
}

void TVisImageList::DrawImage(TCanvas* canvas, int x, int y, int l, int img) {
    if (TVisImageListItem* i = ItemOf(l)) i->Draw(canvas, x, y, img);
}

HBITMAP TVisImageList::GetImageMask(int l, int img) {
    TVisImageListItem* i = ItemOf(l);
    // Null makes DrawPicture fall back to the transparent colour.
    if (!i || !i->ImageMasked(img)) return nullptr;
    HBITMAP mask = CreateBitmap(i->Width(), i->Height(), 1, 1, nullptr);
    if (!mask) return nullptr;
    TMemoryDC dc;
    // Declared after the device context, so it is undone first: the mask is out of the context
    // before that is destroyed and before the caller gets the handle. GDI lets a bitmap be
    // selected into just one context at a time.
    TSelectGuard sel(dc.get(), mask);
    BitBlt(dc.get(), 0, 0, i->Width(), i->Height(), i->MaskStrip()->Canvas()->Handle(),
           i->ImageX(img), 0, SRCCOPY);
    return mask;
}
