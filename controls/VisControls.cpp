/*
 * Draws the windowless controls and decides when they repaint. Changes in the image list, the
 * effects object or the theme arrive through change handlers or window messages; SubObjectChanged
 * drops those that come during an update, loading or destruction, and ChangedRepaint then
 * invalidates a transparent control or paints an opaque one at once. A transparent control takes
 * its backdrop from a background component on its form, or from its parent when that is a
 * background itself. BeginUpdate-style counting must be balanced by EndUpdate, which reports one
 * change when the count reaches zero.
 */
#include "controls/VisControls.h"

#include "base/Forms.h"
#include "controls/VisApp.h"
#include "controls/VisTheme.h"

namespace {
// Null until a test is registered, so Loaded checks the pointer before calling it.
TVisIsConnector GIsConnector = nullptr;
}  // namespace

void VisRegisterConnectorTest(TVisIsConnector test) { GIsConnector = test; }

// ---- TVisBaseControl ------------------------------------------------------------------------

const TClassInfo& TVisBaseControl::StaticClassInfo() {
    using C = TVisBaseControl;
    // Built on the first call and kept for the program's life; asking the parent class for its
    // info here means the parent's table exists before this one points to it.
    static const TClassInfo ci{"TVisBaseControl",
                               &TGraphicControl::StaticClassInfo(),
                               nullptr,
                               {props::Event("OnMouseEnter", &C::SetOnMouseEnter),
                                props::Event("OnMouseExit", &C::SetOnMouseExit)},
                               {},
                               {}};
    return ci;
}

TVisBaseControl::TVisBaseControl(TComponent* owner) : TGraphicControl(owner) {}

// A control disabled while the mouse is over it raises no exit event, so handlers cannot count on
// enter and exit coming in pairs.
void TVisBaseControl::MouseEnter() {
    if (Enabled() && OnMouseEnter.Assigned()) OnMouseEnter(this);
}

void TVisBaseControl::MouseExit() {
    if (Enabled() && OnMouseExit.Assigned()) OnMouseExit(this);
}

void TVisBaseControl::DrawDesignFrame() {
    TCanvas* c = Canvas();
    c->Pen()->SetColor(clBlack);
    c->Pen()->SetWidth(1);
    c->Pen()->SetStyle(psDash);
    c->Pen()->SetMode(pmCopy);
    // The clear brush keeps Rectangle from filling the inside, so only the dashed outline is
    // drawn.
    c->Brush()->SetStyle(bsClear);
    c->Rectangle(0, 0, Width(), Height());
}

void TVisBaseControl::Paint() {
    if (ComponentState().Contains(csDesigning)) DrawDesignFrame();
}

void TVisBaseControl::WndProc(TMessage& m) {
    // The inherited handling comes first, so the event handlers run after the base class has dealt
    // with the message.
    TGraphicControl::WndProc(m);
    const bool designing = ComponentState().Contains(csDesigning);
    if (m.Msg == CM_MOUSEENTER && !designing)
        MouseEnter();
    else if (m.Msg == CM_MOUSELEAVE && !designing)
        MouseExit();
}

// ---- TVisBaseGraphicControl -----------------------------------------------------------------

namespace {
void SetInternal(TPersistent* o, const TPropValue& v) {
    auto& c = dynamic_cast<TVisBaseGraphicControl&>(*o);
    TCustomImageList* list = VisFindGlobalList(props::AsString(v, "Internal"));
    // A name that matches no global list leaves the current image list in place.
    if (list) c.SetImageList(list);
}
void SetCtlXP(TPersistent* o, const TPropValue& v) {
    auto& c = dynamic_cast<TVisBaseGraphicControl&>(*o);
    // A boolean stands for two modes here: true gives ttmPlatform, false gives ttmNone, replacing
    // whatever ThemeMode was set before.
    const TVisThemeMode m = props::AsBool(v, "CtlXP") ? ttmPlatform : ttmNone;
    if (c.ThemeMode() != m) c.SetThemeMode(m);
}
}  // namespace

const TClassInfo& TVisBaseGraphicControl::StaticClassInfo() {
    using C = TVisBaseGraphicControl;
    static const TClassInfo ci{"TVisBaseGraphicControl",
                               &TVisBaseControl::StaticClassInfo(),
                               nullptr,
                               {props::Custom("Internal", &SetInternal),
                                props::Custom("CtlXP", &SetCtlXP),
                                props::Enum("ThemeMode", &C::SetThemeMode, VisThemeModeNames),
                                props::Bool("ThemeGlobalMode", &C::SetThemeGlobalMode)},
                               {},
                               {}};
    return ci;
}

TVisBaseGraphicControl::TVisBaseGraphicControl(TComponent* owner)
    : TVisBaseControl(owner), FLink(CreateObj<TChangeLink>()),
      FEffects(CreateObj<TVisBitmapEffectObject>(this)) {
    FLink->OnChange = TNotifyEvent(this, &TVisBaseGraphicControl::LinkChanged);
    FEffects->OnChange = TNotifyEvent(this, &TVisBaseGraphicControl::EffectsChanged);
    // The alpha object's list is not watched otherwise: we hear when an image list goes.
    HearSiblings([](const TComponent* c, TOperation op) {
        return op == opRemove && dynamic_cast<const TCustomImageList*>(c) != nullptr;
    });
    FControlStyle.Exclude(csOpaque).Include(csReplicatable);
    FWidth = 30;
    FHeight = 30;
}

// The link leaves the image list before it is freed, or the list would go on notifying a dead
// object. The handlers are cleared first so that nothing calls back into a half-destroyed control.
TVisBaseGraphicControl::~TVisBaseGraphicControl() {
    if (FImageList) FImageList->UnRegisterChanges(FLink);
    FLink->OnChange.Clear();
    FEffects->OnChange.Clear();
    FEffects->ClearOwner();
    FreeObj(FLink);
    FreeObj(FEffects);
}

void TVisBaseGraphicControl::SetOpaque() {
    FTransparent = false;
    FControlStyle.Include(csOpaque);
}

bool TVisBaseGraphicControl::HasParentWindow() const {
    return Parent() && Parent()->HandleAllocated();
}

bool TVisBaseGraphicControl::IsTransparentOnBackground() {
    return FTransparent && BackgroundActive();
}

void TVisBaseGraphicControl::ThemeChanged() {
    if (FThemeMode != ttmNone) Invalidate();
}

void TVisBaseGraphicControl::BoundsChanged(int flags) {
    if (OnBoundsChange.Assigned()) OnBoundsChange(this, flags);
}

// Changes are dropped, not queued: EndUpdate and Loaded raise their own change afterwards to make
// up for those missed.
void TVisBaseGraphicControl::SubObjectChanged(TObject*) {
    const TComponentState st = ComponentState();
    if (FUpdateCount >= 1 || st.Contains(csLoading) || st.Contains(csReading) ||
        st.Contains(csDestroying))
        return;
    ChangedRepaint();
}

void TVisBaseGraphicControl::ImageListChanged(TObject* sender) { SubObjectChanged(sender); }

void TVisBaseGraphicControl::ChangedRepaint() {
    if (IsUpdating() || !HasParentWindow()) return;
    // A transparent control must be invalidated so that what lies behind it is drawn again first;
    // an opaque one covers its whole area and can paint directly.
    if (FTransparent)
        Invalidate();
    else
        Paint();
}

void TVisBaseGraphicControl::EndUpdate(bool doChange) {
    --FUpdateCount;
    // An extra call cannot drive the count below zero. With nested updates a count of 2 becomes 1
    // and stays quiet; only the call that reaches 0 reports the change.
    if (FUpdateCount < 0) FUpdateCount = 0;
    if (FUpdateCount == 0 && doChange) SubObjectChanged(nullptr);
}

TVisThemeMode TVisBaseGraphicControl::EffectiveThemeMode() {
    TVisApplication* app = VisApplication();
    const TVisThemeMode m = FThemeGlobalMode && app ? app->GlobalThemeMode : FThemeMode;
    return VisEffectiveThemeMode(m);
}

void TVisBaseGraphicControl::SetThemeMode(TVisThemeMode v) {
    if (!VisStore(FThemeMode, v)) return;
    // While the global mode is on, the new value is only stored and causes no repaint.
    if (!FThemeGlobalMode) ThemeChanged();
}

void TVisBaseGraphicControl::SetThemeGlobalMode(bool v) {
    if (VisStore(FThemeGlobalMode, v)) ThemeChanged();
}

// The list is referenced, not owned. FreeNotification makes Notification run when it is freed,
// which clears the pointer; null simply detaches the control.
void TVisBaseGraphicControl::SetImageList(TCustomImageList* list) {
    if (FImageList) FImageList->UnRegisterChanges(FLink);
    FImageList = list;
    if (FImageList) {
        FImageList->RegisterChanges(FLink);
        FImageList->FreeNotification(this);
    }
    ImageListChanged(nullptr);
}

// ---- backgrounds ----------------------------------------------------------------------------

IVisBackground* TVisBaseGraphicControl::FindBackground() {
    // On a form the first non-visual component that is a background wins, in component order;
    // controls are skipped even if they implement the interface. Under another parent only the
    // parent itself can serve.
    TWinControl* p = Parent();
    if (!p) return nullptr;
    if (auto* form = dynamic_cast<TForm*>(p)) {
        for (int i = 0; i < form->ComponentCount(); ++i) {
            TComponent* c = form->Components(i);
            if (dynamic_cast<TControl*>(c)) continue;
            if (auto* bg = dynamic_cast<IVisBackground*>(c)) return bg;
        }
        return nullptr;
    }
    return dynamic_cast<IVisBackground*>(p);
}

TBitmap* TVisBaseGraphicControl::GetBackgroundBitmap() {
    IVisBackground* bg = FindBackground();
    return bg ? bg->GetBackgroundBitmap() : nullptr;
}

bool TVisBaseGraphicControl::BackgroundActive() {
    IVisBackground* bg = FindBackground();
    if (!bg) return false;
    // On a form the background alone decides; inside another parent this control must also be
    // transparent.
    if (dynamic_cast<TForm*>(Parent())) return bg->BackgroundActive();
    return FTransparent && bg->BackgroundActive();
}

TPoint TVisBaseGraphicControl::MapToBackground(const TPoint& p) {
    if (!BackgroundActive()) return p;
    IVisBackground* bg = FindBackground();
    // The form's background shares the form's client coordinates: for a control at (40, 20), its
    // point (5, 3) maps to (45, 23). Otherwise the parent maps the control's corner and the point
    // is added to that.
    if (dynamic_cast<TForm*>(Parent())) return TPoint(p.X + Left(), p.Y + Top());
    const TPoint o = bg->MapToBackground(TPoint(Left(), Top()));
    return TPoint(o.X + p.X, o.Y + p.Y);
}

bool TVisBaseGraphicControl::DrawBackground(TCanvas* canvas, const TRect& r, const TPoint& offset) {
    TBitmap* bmp = GetBackgroundBitmap();
    if (bmp) {
        // The offset is the control's point that falls on the top-left of r, so the copied piece
        // lines up with the background around the control.
        const TPoint at = MapToBackground(offset);
        BitBlt(canvas->Handle(), r.Left, r.Top, r.Width(), r.Height(), bmp->Canvas()->Handle(),
               at.X, at.Y, SRCCOPY);
    }
    return true;
}

void TVisBaseGraphicControl::ParentBackgroundChanged() {
    if (!Visible()) return;
    if (!ComponentState().Contains(csLoading) && IsTransparentOnBackground())
        SubObjectChanged(nullptr);
    FEffects->DropBuffer();
}

// ---- the rest -------------------------------------------------------------------------------

void TVisBaseGraphicControl::Loaded() {
    // The inherited call has to come first, because SubObjectChanged ignores changes while
    // csLoading is set.
    TVisBaseControl::Loaded();
    if (FImageList &&
        ((GIsConnector && GIsConnector(FImageList)) || !VisGlobalListName(FImageList).empty()))
        ImageListChanged(nullptr);
}

void TVisBaseGraphicControl::Notification(TComponent* c, TOperation op) {
    TVisBaseControl::Notification(c, op);
    if (op != opRemove) return;
    auto* list = dynamic_cast<TCustomImageList*>(c);
    if (!list) return;
    if (list == FImageList) {
        FImageList->UnRegisterChanges(FLink);
        FImageList = nullptr;
    }
    // The effects object holds its own reference to an image list, which may be the same one or
    // another, so it is checked separately; it is left alone once destruction has begun.
    if (!ComponentState().Contains(csDestroying) && FEffects->AlphaBlend()->ImageList() == list)
        FEffects->AlphaBlend()->SetImageList(nullptr);
}

void TVisBaseGraphicControl::SetBounds(int left, int top, int width, int height) {
    const int ol = Left(), ot = Top(), ow = Width(), oh = Height();
    TVisBaseControl::SetBounds(left, top, width, height);
    // Bit 1 means the size changed and bit 2 the position, so a move with a resize gives 3. The
    // bounds are read back after the inherited call, so a request that changed nothing is not
    // reported.
    int flags = 0;
    if (Left() != ol || Top() != ot) flags += 2;
    if (Width() != ow || Height() != oh) flags += 1;
    if (flags != 0 && !ComponentState().Contains(csLoading)) BoundsChanged(flags);
}

void TVisBaseGraphicControl::WndProc(TMessage& m) {
    switch (m.Msg) {
    case VIS_PARENTBKCHANGED:
        if (Visible()) ChangedRepaint();
        return;
    case VIS_THEMECHANGE: ThemeChanged(); return;
    case WM_THEMECHANGED:
        ThemeChanged();
        // The system message is answered with 1, unlike the library's own theme message, which
        // leaves the result untouched.
        m.Result = 1;
        return;
    default: TVisBaseControl::WndProc(m);
    }
}

// ---- TVisGraphicControl ---------------------------------------------------------------------

const TClassInfo& TVisGraphicControl::StaticClassInfo() {
    using C = TVisGraphicControl;
    static const TClassInfo ci{"TVisGraphicControl",
                               &TVisBaseGraphicControl::StaticClassInfo(),
                               nullptr,
                               {props::Object("Bevel", &C::Bevel)},
                               {},
                               {}};
    return ci;
}

TVisGraphicControl::TVisGraphicControl(TComponent* owner)
    : TVisBaseGraphicControl(owner), FBevel(CreateObj<TVisBevel>(this)) {
    FBevel->OnChange = TNotifyEvent(this, &TVisGraphicControl::BevelChanged);
}

TVisGraphicControl::~TVisGraphicControl() {
    // Clearing the handler before the bevel goes keeps its last changes from reaching a control
    // that is being destroyed.
    FBevel->OnChange.Clear();
    FBevel->ClearOwner();
    FreeObj(FBevel);
}

void TVisGraphicControl::SetBevel(TVisBevel* b) {
    // The control keeps its own bevel object and takes over the content of the one given; the
    // message then lets derived classes react in WndProc.
    FBevel->Assign(b);
    Perform(VIS_BEVELCHANGED);
}

void TVisGraphicControl::Paint() {
    if (ComponentState().Contains(csLoading)) return;
    // The dashed design frame stands in only when the bevel has no width, since the control would
    // otherwise show no edge on the form.
    if (CanDrawDesignFrame() && FBevel->TotalWidth() == 0) {
        TVisBaseControl::Paint();
        return;
    }
    TRect inner;
    FBevel->Paint(Canvas(), ClientRect(), inner, IsTransparent());
}
