// A view over image lists of the class library under the control library's image-list
// interface: list L is the L-th linked list, image I its image I.
#pragma once

#include "controls/VisImageLists.h"

class TVisImageListConnector;

// One linked list: a name and the list, whose changes reach the connector through a change link.
class TVisBorImageListItem : public TCollectionItem {
    UPD_CLASS(TVisBorImageListItem)
public:
    TVisBorImageListItem();
    ~TVisBorImageListItem() override;
    void Assign(TPersistent* source) override;
    const AnsiString& Name() const { return FName; }
    void SetName(const AnsiString& v);
    TCustomImageList* ImageList() const { return FImageList; }
    void SetImageList(TCustomImageList* list);
    // The name, else the linked list's name.
    AnsiString DisplayName() const override;

private:
    void LinkChanged(TObject*) { Changed(false); }
    AnsiString FName;
    TCustomImageList* FImageList = nullptr;
    TChangeLink* FLink;
};

class TVisBorImageListItems : public TCollection {
    UPD_CLASS(TVisBorImageListItems)
public:
    explicit TVisBorImageListItems(TVisImageListConnector* connector);
    TVisBorImageListItem* Items(int i) const {
        return static_cast<TVisBorImageListItem*>(TCollection::Items(i));
    }
    TVisImageListConnector* Connector() const { return FConnector; }

protected:
    void Update(TCollectionItem* item) override;

private:
    TVisImageListConnector* FConnector;
};

class TVisImageListConnector : public TVisCustomImageList {
    UPD_CLASS(TVisImageListConnector)
public:
    explicit TVisImageListConnector(TComponent* owner);
    ~TVisImageListConnector() override;
    TVisBorImageListItems* ImageLists() const { return FImageLists; }
    void SetImageLists(TVisBorImageListItems* v) { FImageLists->Assign(v); }

    int Count() const override { return FImageLists->Count(); }
    bool IsEmpty() const override { return FImageLists->Count() == 0; }
    // One shared item described by the linked list's name (EListError out of range).
    TVisListItem* Item(int l) const override;
    // The links live in the form, not in the container stream.
    void ReadFromStream(TStream*, bool) override {}
    void WriteToStream(TStream*, bool) override {}
    TRect GetImageRect(int l, int i) override;
    int GetImageSize(int l, int which) override;
    int GetImageCount(int l) override;
    bool IsValidIndex(int l, int i) override;
    void GetListBitmap(int l, int i, TBitmap* bitmap) override;
    bool GetMasked(int l) override;
    TColor GetTransparentColor(int l, int i) override;
    void DrawImage(TCanvas* canvas, int x, int y, int l, int i) override;

    // A linked list changed, or the links did.
    void LinksChanged() { Change(); }
    // The connector hears when a linked list goes away.
    void Watch(TCustomImageList* list);

protected:
    void Notification(TComponent* c, TOperation op) override;

private:
    TCustomImageList* ListOf(int l) const;
    TVisBorImageListItems* FImageLists;
    TVisListItem* FShared;
};
