// The windowless control chain under the meters: mouse enter/exit, the update bracket, the
// repaint rule for sub-object changes, theme modes, parent backgrounds and the owned bevel.
#pragma once

#include "base/Controls.h"
#include "base/ImgList.h"
#include "controls/VisClass.h"
#include "controls/VisObjects.h"

// Provided by a control or a non-visual component that gives the controls on it a background.
class IVisBackground {
public:
    // IVisBackground is a second base of the controls that implement it, so an object may be
    // destroyed through a pointer to this interface; the virtual destructor makes that run the
    // whole chain.
    virtual ~IVisBackground() = default;
    virtual TBitmap* GetBackgroundBitmap() = 0;
    virtual bool BackgroundActive() = 0;
    virtual bool DrawBackground(TCanvas* canvas, const TRect& r, const TPoint& offset) = 0;
    virtual bool IsTransparent() = 0;
    virtual TPoint MapToBackground(const TPoint& p) = 0;
    virtual bool BackgroundQuery1() = 0;
    virtual void ParentBackgroundChanged() = 0;
    virtual bool BackgroundQuery2() = 0;
    virtual bool BackgroundQuery3() = 0;
};

// Image-list connectors (a later unit) are recognised through this test.
using TVisIsConnector = bool (*)(TCustomImageList* list);
// The test is a plain function pointer, so it can carry no state: a lambda with captures does not
// convert to it.
void VisRegisterConnectorTest(TVisIsConnector test);

class TVisBaseControl : public TGraphicControl {
    UPD_CLASS(TVisBaseControl)
public:
    explicit TVisBaseControl(TComponent* owner);
    virtual bool CanDrawDesignFrame() { return true; }
    virtual void MouseEnter();
    virtual void MouseExit();
    virtual int PackageCode() { return VisPackageCode; }
    void WndProc(TMessage& m) override;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseExit;
    void SetOnMouseEnter(const TNotifyEvent& e) { OnMouseEnter = e; }
    void SetOnMouseExit(const TNotifyEvent& e) { OnMouseExit = e; }

protected:
    void Paint() override;
    void DrawDesignFrame();
};

using TVisBoundsChangeEvent = TEvent<TObject*, int>;

class TVisBaseGraphicControl : public TVisBaseControl, public IVisBackground {
    UPD_CLASS(TVisBaseGraphicControl)
public:
    explicit TVisBaseGraphicControl(TComponent* owner);
    ~TVisBaseGraphicControl() override;

    virtual bool IsTransparentOnBackground();
    virtual void ThemeChanged();
    using TControl::BoundsChanged;
    // flags: 2 moved, 1 resized.
    virtual void BoundsChanged(int flags);
    // The common sink for changes in owned settings objects: the handlers for the bitmap effects,
    // the bevel and the progress bar's segment settings all forward here. An override therefore
    // has to expect senders of different classes.
    virtual void SubObjectChanged(TObject* sender);
    // LinkChanged calls this with a null sender, so an override must not dereference the argument
    // without a test.
    virtual void ImageListChanged(TObject* sender);
    TBitmap* GetBackgroundBitmap() override;
    bool BackgroundActive() override;
    bool DrawBackground(TCanvas* canvas, const TRect& r, const TPoint& offset) override;
    bool IsTransparent() override { return FTransparent; }
    TPoint MapToBackground(const TPoint& p) override;
    bool BackgroundQuery1() override { return false; }
    void ParentBackgroundChanged() override;
    bool BackgroundQuery2() override { return false; }
    bool BackgroundQuery3() override { return false; }

    // Nothing while updating or without a parent window; otherwise invalidate (transparent)
    // or paint at once (opaque).
    void ChangedRepaint();
    // Calls nest, because this is a counter and not a flag: after two BeginUpdate calls, one
    // EndUpdate still leaves IsUpdating true. Each call needs its own EndUpdate, on early returns
    // and exceptions too.
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate(bool doChange);
    bool IsUpdating() const { return FUpdateCount > 0; }
    // The theme mode the control draws with (ttmNone: unthemed).
    TVisThemeMode EffectiveThemeMode();

    // The stored setting only. Drawing code asks EffectiveThemeMode instead, as the progress bar's
    // PaintBar does, because the mode in force can differ from this field.
    TVisThemeMode ThemeMode() const { return FThemeMode; }
    void SetThemeMode(TVisThemeMode v);
    bool ThemeGlobalMode() const { return FThemeGlobalMode; }
    void SetThemeGlobalMode(bool v);
    TCustomImageList* ImageList() const { return FImageList; }
    void SetImageList(TCustomImageList* list);
    TVisBitmapEffectObject* BitmapEffects() const { return FEffects; }
    // Copies the settings into the control's own object and does not keep the pointer, so the
    // caller still owns e and later changes to it have no effect here.
    void SetBitmapEffects(TVisBitmapEffectObject* e) { FEffects->Assign(e); }
    TVisBoundsChangeEvent OnBoundsChange;

    void SetBounds(int left, int top, int width, int height) override;
    void WndProc(TMessage& m) override;
    // Adds no behaviour; declaring it in the public section lets outside code trigger a click on
    // this type.
    void Click() override { TVisBaseControl::Click(); }

protected:
    void Loaded() override;
    void Notification(TComponent* c, TOperation op) override;
    // Opaque: change notifications paint at once instead of invalidating.
    void SetOpaque();
    bool HasParentWindow() const;
    bool FPainting = false;

private:
    // Adapts the image list's change event to ImageListChanged and drops the link object, which
    // means nothing to the receiver.
    void LinkChanged(TObject*) { ImageListChanged(nullptr); }
    void EffectsChanged(TObject* sender) { SubObjectChanged(sender); }
    IVisBackground* FindBackground();
    int32_t FUpdateCount = 0;
    bool FTransparent = true;
    TCustomImageList* FImageList = nullptr;
    int32_t FReserved[2] = {0, 0};
    // FLink and FEffects have no default value, unlike the fields around them, so the constructor
    // must set both; SetBitmapEffects uses FEffects without a null test.
    TChangeLink* FLink;
    TVisBitmapEffectObject* FEffects;
    bool FThemeGlobalMode = false;
    TVisThemeMode FThemeMode = ttmNone;
};

class TVisGraphicControl : public TVisBaseGraphicControl {
    UPD_CLASS(TVisGraphicControl)
public:
    explicit TVisGraphicControl(TComponent* owner);
    ~TVisGraphicControl() override;
    TVisBevel* Bevel() const { return FBevel; }
    // Unlike Bevel(), which hands out the owned object itself, so edits made through that pointer
    // act on this control's bevel directly.
    void SetBevel(TVisBevel* b);
    int BevelExtent() const { return FBevel->TotalWidth(); }
    // Both sides together: a bevel with a total width of 4 takes 8 pixels from the control's width
    // and 8 from its height. Size calculations subtract this value, not BevelExtent.
    int BevelExtent2() const { return 2 * FBevel->TotalWidth(); }

protected:
    void Paint() override;

private:
    void BevelChanged(TObject* sender) { SubObjectChanged(sender); }
    TVisBevel* FBevel;
};
