// Roots of the control library: sub-objects that tell their owner of changes, non-visual
// components with an update counter, the theme modes and the library's messages.
#pragma once

#include "base/Classes.h"
#include "base/Controls.h"

enum TVisThemeMode : uint8_t {
    ttmNone,
    ttmPlatform,
    ttmNative
};
extern const TEnumNames VisThemeModeNames;

// Library-wide messages.
constexpr UINT VIS_THEMECHANGE = 45270;      // theme change broadcast (0xB0D6)
constexpr UINT VIS_PARENTBKCHANGED = 45261;  // a parent's background changed (0xB0CD)
constexpr UINT VIS_BEVELCHANGED = 45265;     // the bevel was replaced (0xB0D1)

// The library's packaging code, answered by its components and controls.
constexpr int VisPackageCode = 25;

// Base of every sub-object (bevel, segment settings, captions, fills...). Its owner is the
// control or component that holds it; OnChange is the owner's sub-object change handler.
class TVisObject : public TPersistent {
    UPD_CLASS(TVisObject)
public:
    explicit TVisObject(TPersistent* owner) : FOwner(owner) {}
    TPersistent* Owner() const { return FOwner; }
    void ClearOwner() { FOwner = nullptr; }
    TNotifyEvent OnChange;

    // Raises OnChange unless updating.
    virtual void Change();
    virtual void Changed() { Change(); }
    virtual void GetSummaryText(AnsiString& text) { text.clear(); }
    void BeginUpdate() { FUpdating = true; }
    void EndUpdate(bool doChange);
    bool Updating() const { return FUpdating; }

private:
    TPersistent* FOwner;
    bool FUpdating = false;
};

// Base of the library's non-visual components.
class TVisCustomComponent : public TComponent {
    UPD_CLASS(TVisCustomComponent)
public:
    explicit TVisCustomComponent(TComponent* owner) : TComponent(owner) {}
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate(bool doChange);
    bool IsUpdating() const { return FUpdateCount > 0; }
    virtual int PackageCode() { return VisPackageCode; }
    virtual void Change();
    virtual void Changed(TObject* /*sender*/) { Change(); }
    TNotifyEvent OnChange;
    void SetOnChange(const TNotifyEvent& e) { OnChange = e; }

private:
    uint16_t FUpdateCount = 0;
};

// An item linked to a controller (the containers' items implement it).
class IVisControllerItem {
public:
    virtual ~IVisControllerItem() = default;
    virtual void ControllerChanged() = 0;
    virtual void ClearController() = 0;
};

class TVisBaseController : public TVisCustomComponent {
    UPD_CLASS(TVisBaseController)
public:
    explicit TVisBaseController(TComponent* owner) : TVisCustomComponent(owner) {}
    ~TVisBaseController() override;
    void Change() override;
    void AddItem(IVisControllerItem* item);
    void RemoveItem(IVisControllerItem* item);
    int ItemCount() const { return static_cast<int>(FItems.size()); }

private:
    std::vector<IVisControllerItem*> FItems;
};

// Summary text of an enumeration value: "{" + the name from its third character on + "}".
AnsiString VisEnumSummary(const TEnumNames& names, int value);
