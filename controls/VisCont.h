// The container component that groups one list of each kind, and the library's global
// container, whose bitmap list and image list are the global lists ("VisBML30", "VisIML30").
#pragma once

#include "controls/VisImageLists.h"

class TVisContainer : public TVisBaseController {
    UPD_CLASS(TVisContainer)
public:
    explicit TVisContainer(TComponent* owner);
    ~TVisContainer() override;
    void BeforeDestruction() override;
    TVisBitmapList* BitmapList() const { return FBitmapList; }
    TVisImageList* ImageList() const { return FImageList; }
    TVisStringList* StringList() const { return FStringList; }
    TVisWaveList* WaveList() const { return FWaveList; }
    // Also each of its lists (a form sets them as BitmapList.DefaultCompressed...).
    std::function<void()> SaveState() override;

private:
    // At design time a change of a list is copied into the global container's list of its kind.
    void ListChanged(TObject* sender);
    void DetachLists();
    TVisBitmapList* FBitmapList;
    TVisImageList* FImageList;
    TVisStringList* FStringList;
    TVisWaveList* FWaveList;
};

// The global container (none before the unit starts or after it ends).
TVisContainer* VisGlobalContainer();
bool IsGlobalList(TCustomImageList* list);

// Image-list operations for controls that take any list: a class-library list is addressed by
// the image index alone, ours by the image index within entry listIndex.
bool IsValidImageIndex(TCustomImageList* list, int index, int listIndex);
void DrawListImage(TCustomImageList* list, TCanvas* canvas, int x, int y, int index, int listIndex);
bool IsImageListConnector(TCustomImageList* list);

// The unit's start-up: the list and item classes for the form reader, the global container and
// its lists as the global lists.
void VisContInitialize();
void VisContFinalize();
