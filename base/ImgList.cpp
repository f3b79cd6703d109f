/*
 * Wraps a system image list that is created only when Handle() is first needed, and tells change
 * links and OnChange when it alters. Methods that alter images first call KeepImages, so that
 * reads waiting on SaveState can get the old pictures back, then touch FHandle, then call Change.
 * A new size or mask frees the handle, and the next Handle() builds an empty list from the current
 * fields. Between BeginUpdate and EndUpdate, Change only sets a flag, which the outermost
 * EndUpdate turns into one notification.
 */
#include "base/ImgList.h"

#include "base/LoadBudget.h"

#include <algorithm>
#include <memory>

// ---- TChangeLink ---------------------------------------------------------------------------------

TChangeLink::~TChangeLink() {
    // Leaves the list's FLinks, which holds bare pointers and would otherwise keep one to a dead
    // link.
    if (FSender) FSender->UnRegisterChanges(this);
}

// The handler receives the list as its sender, not the link.
void TChangeLink::Change() {
    if (OnChange) OnChange(FSender);
}

// ---- TCustomImageList ----------------------------------------------------------------------------

namespace {
// The system's image list selects the bitmaps it is given into its own DC: hand it a copy that
// is in no DC (ours stay selected in their bitmaps' memory DCs).
HBITMAP LooseCopy(TBitmap* b) {
    // Null stands for "no bitmap": Add and AddMasked answer it with -1 for the image, and a null
    // mask adds the image unmasked.
    if (!b || b->Empty()) return nullptr;
    TBitmap* tmp = b;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = tmp->Width();
    // A negative height makes the rows run top-down: a bitmap 16 high gives -16.
    bi.bmiHeader.biHeight = -tmp->Height();
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!h) return nullptr;
    TMemoryDC dc;
    {
        TSelectGuard sel(dc.get(), h);
        BitBlt(dc.get(), 0, 0, tmp->Width(), tmp->Height(), tmp->MemoryDC(), 0, 0, SRCCOPY);
    }
    return h;
}
}  // namespace

// Properties go through the setters, so setting one by this table keeps, frees and notifies just
// as a direct call does.
const TClassInfo& TCustomImageList::StaticClassInfo() {
    static const TClassInfo ci{"TCustomImageList",
                               &TComponent::StaticClassInfo(),
                               nullptr,
                               {props::Int("Width", &TCustomImageList::SetWidth),
                                props::Int("Height", &TCustomImageList::SetHeight),
                                props::Bool("Masked", &TCustomImageList::SetMasked),
                                props::Color("BkColor", &TCustomImageList::SetBkColor),
                                props::EventField("OnChange", &TCustomImageList::OnChange)},
                               {},
                               {}};
    return ci;
}

const TClassInfo& TImageList::StaticClassInfo() {
    static const TClassInfo ci{"TImageList",
                               &TCustomImageList::StaticClassInfo(),
                               &CreateForReader<TImageList>,
                               {},
                               {},
                               {}};
    return ci;
}

TCustomImageList::TCustomImageList(TComponent* owner) : TComponent(owner) {}

TCustomImageList::~TCustomImageList() {
    // Links may outlive the list; with a null sender their destructor no longer calls back into
    // it.
    for (TChangeLink* l : FLinks) l->SetSender(nullptr);
    FLinks.clear();
    FreeHandle();
}

void TCustomImageList::FreeHandle() {
    if (FHandle) ImageList_Destroy(FHandle);
    FHandle = nullptr;
}

HIMAGELIST TCustomImageList::Handle() {
    if (!FHandle) {
        // Room for four images at first, growing by four. Size and mask are fixed here, which is
        // why their setters free the handle.
        FHandle = ImageList_Create(FWidth, FHeight, ILC_COLOR32 | (FMasked ? ILC_MASK : 0), 4, 4);
        if (!FHandle) throw EInvalidOperation("Failed to create the image list");
        ImageList_SetBkColor(
            FHandle, FBkColor == clNone ? CLR_NONE : static_cast<COLORREF>(ColorToRGB(FBkColor)));
    }
    return FHandle;
}

// Asking for the count does not create the list. An index that passes the check against this count
// therefore also proves that FHandle exists.
int TCustomImageList::Count() const { return FHandle ? ImageList_GetImageCount(FHandle) : 0; }

TCustomImageList::TKeptImages::~TKeptImages() {
    if (H) ImageList_Destroy(H);
}

// Must run before the handle is altered or freed, since the copy is taken from FHandle as it
// stands.
void TCustomImageList::KeepImages() {
    FKeepers.Keep([this] {
        auto kept = std::make_shared<TKeptImages>();
        // An empty keeper is not the same as none: it tells the restore that the list did change,
        // but held no images before.
        if (!FHandle) return kept;
        const int n = ImageList_GetImageCount(FHandle);
        if (n <= 0) return kept;
        // The images and the mask, as the system holds them: charged before they are copied.
        const uint64_t rows = uint64_t(n) * uint64_t(FHeight);
        // Four bytes a pixel, in 64 bits so the product cannot overflow an int. Ten images of 16
        // by 16 give 160 rows and 10240 bytes.
        uint64_t bytes = DibSectionBytes(rows * uint64_t(FWidth) * 4);
        // One bit a pixel, each row rounded up to 32 bits: width 16 takes 4 bytes, width 33 takes
        // 8.
        if (FMasked) bytes += DibSectionBytes(rows * ((uint64_t(FWidth) + 31) / 32 * 4));
        TLoadBudget::Charge(bytes, 2);
        kept->H = ImageList_Duplicate(FHandle);
        // Thrown before the caller has changed a field or an image, so the list stays as it was.
        if (!kept->H) throw EInvalidOperation("Failed to copy the image list");
        return kept;
    });
}

std::function<void()> TCustomImageList::SaveState() {
    // The images themselves are kept aside only when they are about to change (a new size or
    // mask frees them): a copy of the system's list, handed back as it was.
    return [this, kept = FKeepers.Wait(), name = TComponent::SaveState(), w = FWidth, h = FHeight,
            masked = FMasked, bk = FBkColor, onChange = OnChange] {
        // Put back first, so that the notifications below reach the restored handler.
        OnChange = onChange;
        name();
        // Size and mask setters call KeepImages before they change anything, so without a copy
        // only the background can differ.
        if (!*kept) {  // the images are untouched
            if (bk != FBkColor) SetBkColor(bk);
            return;
        }
        FreeHandle();
        // Set directly: the setters would keep the images again and notify halfway through.
        FWidth = w;
        FHeight = h;
        FMasked = masked;
        FBkColor = bk;
        // Another read waiting for the same copy keeps its own.
        std::shared_ptr<TKeptImages>& copy = *kept;
        // The last holder takes the handle itself; H is cleared so that the keeper's destructor
        // does not destroy it.
        if (copy.use_count() == 1) {
            FHandle = copy->H;
            copy->H = nullptr;
        } else if (copy->H) {
            FHandle = ImageList_Duplicate(copy->H);
        }
        // Gives up this share, so that a later restore may find itself the last holder.
        copy.reset();
        Change();
    };
}

void TCustomImageList::SetWidth(int v) { SetSize(v, FHeight); }

void TCustomImageList::SetHeight(int v) { SetSize(FWidth, v); }

void TCustomImageList::SetSize(int w, int h) {
    if (w < 1 || h < 1) throw EInvalidOperation("Invalid image size");
    // Setting the same size again keeps the images.
    if (w == FWidth && h == FHeight) return;
    KeepImages();
    FWidth = w;
    FHeight = h;
    FreeHandle();
    Change();
}

void TCustomImageList::SetMasked(bool v) {
    if (v == FMasked) return;
    KeepImages();
    FMasked = v;
    FreeHandle();
    Change();
}

// The images stay, so no copy is kept; SaveState holds the colour by itself. Without a handle the
// colour waits in FBkColor for Handle() to apply it.
void TCustomImageList::SetBkColor(TColor c) {
    FBkColor = c;
    if (FHandle)
        ImageList_SetBkColor(FHandle,
                             c == clNone ? CLR_NONE : static_cast<COLORREF>(ColorToRGB(c)));
    Change();
}

int TCustomImageList::Add(TBitmap* image, TBitmap* mask) {
    TGdiHandle<HBITMAP> img(LooseCopy(image)), msk(LooseCopy(mask));
    if (!img) return -1;
    KeepImages();
    // The system copies the bitmaps, so ours are freed on return. A bitmap 48 wide in a list of
    // width 16 adds three images and returns the index of the first.
    int i = ImageList_Add(Handle(), img.get(), msk.get());
    if (i < 0) throw EInvalidOperation("Failed to add the image");
    Change();
    return i;
}

int TCustomImageList::AddMasked(TBitmap* image, TColor maskColor) {
    TGdiHandle<HBITMAP> img(LooseCopy(image));
    if (!img) return -1;
    KeepImages();
    int i = ImageList_AddMasked(Handle(), img.get(), static_cast<COLORREF>(ColorToRGB(maskColor)));
    if (i < 0) throw EInvalidOperation("Failed to add the image");
    Change();
    return i;
}

int TCustomImageList::AddIcon(TIcon* icon) {
    if (!icon || !icon->Handle()) return -1;
    KeepImages();
    // Index -1 appends the icon instead of replacing one.
    int i = ImageList_ReplaceIcon(Handle(), -1, icon->Handle());
    if (i < 0) throw EInvalidOperation("Failed to add the icon");
    Change();
    return i;
}

void TCustomImageList::Replace(int index, TBitmap* image, TBitmap* mask) {
    if (index < 0 || index >= Count()) throw EInvalidOperation("Invalid image index");
    TGdiHandle<HBITMAP> img(LooseCopy(image)), msk(LooseCopy(mask));
    KeepImages();
    ImageList_Replace(Handle(), index, img.get(), msk.get());
    Change();
}

void TCustomImageList::Delete(int index) {
    if (index < 0 || index >= Count()) throw EInvalidOperation("Invalid image index");
    KeepImages();
    // Later images move down by one: after deleting 2, the former 3 is found at 2.
    ImageList_Remove(FHandle, index);
    Change();
}

void TCustomImageList::Clear() {
    KeepImages();
    // Index -1 removes all the images but leaves the handle, its size and its mask in place.
    if (FHandle) ImageList_Remove(FHandle, -1);
    Change();
}

void TCustomImageList::Draw(TCanvas* canvas, int x, int y, int index, bool enabled) {
    // A bad index draws nothing, where Replace and Delete throw.
    if (index < 0 || index >= Count()) return;
    UINT style = (FMasked ? ILD_TRANSPARENT : ILD_NORMAL) | (enabled ? 0 : ILD_BLEND50);
    ImageList_DrawEx(FHandle, index, canvas->Handle(), x, y, 0, 0, CLR_DEFAULT, CLR_DEFAULT, style);
}

void TCustomImageList::GetBitmap(int index, TBitmap* bitmap) {
    if (!bitmap || index < 0 || index >= Count()) return;
    bitmap->SetSize(FWidth, FHeight);
    TCanvas* c = bitmap->Canvas();
    // Filled first, because the transparent pixels of a masked image leave the bitmap's old
    // content showing.
    c->Brush()->SetColor(FBkColor == clNone ? clWhite : FBkColor);
    c->FillRect(Rect(0, 0, FWidth, FHeight));
    ImageList_Draw(FHandle, index, c->Handle(), 0, 0, ILD_NORMAL);
}

// A registered link names this list as its sender, so a form of many controls on one list
// registers each in constant time; links mostly go last made first, so they are looked for
// from the back.
void TCustomImageList::RegisterChanges(TChangeLink* link) {
    if (!link || link->Sender() == this) return;
    link->SetSender(this);
    FLinks.push_back(link);
}

void TCustomImageList::UnRegisterChanges(TChangeLink* link) {
    auto it = std::find(FLinks.rbegin(), FLinks.rend(), link);
    if (it == FLinks.rend()) return;
    // base() points one past the element found, so with three links and the middle one found it
    // names the third, and prev steps back to the middle.
    FLinks.erase(std::prev(it.base()));
    link->SetSender(nullptr);
}

void TCustomImageList::EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
    if (FUpdateCount == 0 && FChanged) {
        // Cleared before notifying, so that a handler which starts its own batch begins with a
        // clean flag.
        FChanged = false;
        Change();
    }
}

void TCustomImageList::Change() {
    if (FUpdateCount > 0) {
        FChanged = true;
        return;
    }
    // Handlers may register, unregister or destroy links. The loop walks a copy and looks up each
    // link in FLinks before the call, so one that has gone is skipped and one just added waits for
    // the next change.
    std::vector<TChangeLink*> links = FLinks;
    for (TChangeLink* l : links)
        if (std::find(FLinks.begin(), FLinks.end(), l) != FLinks.end()) l->Change();
    if (OnChange) OnChange(this);
}

void ImgListInitialize() { RegisterComponentClass(TImageList::StaticClassInfo()); }
