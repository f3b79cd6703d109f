// Image lists: a row of equal-sized pictures with optional masks, over the system's image
// list, and the change link through which users of a list hear of its changes.
#pragma once

#include "base/Graphics.h"
#include "base/ReadUndo.h"

#include <commctrl.h>

class TCustomImageList;

// Registered with a list; its OnChange runs after every change of the list.
class TChangeLink : public TObject {
public:
    ~TChangeLink() override;
    const char* ClassName() const override { return "TChangeLink"; }
    TCustomImageList* Sender() const { return FSender; }
    void SetSender(TCustomImageList* s) { FSender = s; }
    virtual void Change();
    TNotifyEvent OnChange;

private:
    TCustomImageList* FSender = nullptr;
};

class TCustomImageList : public TComponent {
    UPD_CLASS(TCustomImageList)
public:
    explicit TCustomImageList(TComponent* owner);
    ~TCustomImageList() override;

    // Size, count, drawing and bitmap access are virtual: the control library's lists keep
    // images their own way.
    virtual int Width() const { return FWidth; }
    void SetWidth(int v);
    virtual int Height() const { return FHeight; }
    void SetHeight(int v);
    // Sets both and empties the list.
    void SetSize(int w, int h);
    virtual int Count() const;
    bool Masked() const { return FMasked; }
    void SetMasked(bool v);
    TColor BkColor() const { return FBkColor; }
    void SetBkColor(TColor c);

    // Adds an image (and an optional mask: white = transparent); returns its index.
    int Add(TBitmap* image, TBitmap* mask);
    // Adds with the pixels of maskColor transparent.
    int AddMasked(TBitmap* image, TColor maskColor);
    int AddIcon(TIcon* icon);
    void Replace(int index, TBitmap* image, TBitmap* mask);
    void Delete(int index);
    void Clear();
    virtual void Draw(TCanvas* canvas, int x, int y, int index, bool enabled = true);
    // Copies image `index` into bitmap (sized to the list's images).
    virtual void GetBitmap(int index, TBitmap* bitmap);
    HIMAGELIST Handle();
    bool HandleAllocated() const { return FHandle != nullptr; }

    void RegisterChanges(TChangeLink* link);
    void UnRegisterChanges(TChangeLink* link);
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    TNotifyEvent OnChange;

    // Also the size, the mask, the background colour, the images and OnChange. The images are
    // copied only once the read is about to change them, charged to it.
    std::function<void()> SaveState() override;

protected:
    virtual void Change();
    void FreeHandle();

private:
    int FWidth = 16;
    int FHeight = 16;
    bool FMasked = true;
    TColor FBkColor = clNone;
    HIMAGELIST FHandle = nullptr;
    // A copy of the images, kept for the reads that saved the list.
    struct TKeptImages {
        HIMAGELIST H = nullptr;
        ~TKeptImages();
    };
    TReadKeepers<TKeptImages> FKeepers;
    // Before the images change (or are freed): the copy the reads under way wait for.
    void KeepImages();
    std::vector<TChangeLink*> FLinks;
    int FUpdateCount = 0;
    bool FChanged = false;
};

class TImageList : public TCustomImageList {
    UPD_CLASS(TImageList)
public:
    explicit TImageList(TComponent* owner) : TCustomImageList(owner) {}
};

void ImgListInitialize();
