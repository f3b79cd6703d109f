/*
 * Gives controls their geometry, text, inherited look, mouse handling and painting, as the base
 * that windowed and windowless controls share. A typical setter stops when nothing changes, stores
 * the value, tells the control through Perform and WndProc, and has the area repainted or the
 * parent realigned. Font, color and bidirectional mode follow the parent while their FParent flags
 * are set: the parent-changed messages pull the value in, and a change of the control's own clears
 * the flag. Canvases borrow window DCs on demand and enter themselves in one shared list, from
 * which the DCs can be given back together.
 */
#include "base/Controls.h"

#include "base/Forms.h"
#include "base/Menus.h"
#include "base/ReadUndo.h"

#include <algorithm>

// The names in these tables stand in the order in which the matching enumerations declare their
// values; a new value needs its name at the same position.
const TEnumNames AlignNames{"alNone",  "alTop",    "alBottom", "alLeft",
                            "alRight", "alClient", "alCustom"};
const TEnumNames AlignmentNames{"taLeftJustify", "taRightJustify", "taCenter"};
const TEnumNames AnchorNames{"akLeft", "akTop", "akRight", "akBottom"};
const TEnumNames DragModeNames{"dmManual", "dmAutomatic"};
const TEnumNames DragKindNames{"dkDrag", "dkDock"};

// The position in the table, negated, is the cursor's value: "crDrag" stands at 12 and gives -12,
// the same as the constant crDrag, and "crDefault" gives 0. Entries must therefore not be
// reordered or removed. A name that is not in the table throws EConvertError.
TCursor CursorValueOf(const AnsiString& name) {
    static const char* const kNames[] = {
        "crDefault",  "crNone",     "crArrow",    "crCross",     "crIBeam",     "crSize",
        "crSizeNESW", "crSizeNS",   "crSizeNWSE", "crSizeWE",    "crUpArrow",   "crHourGlass",
        "crDrag",     "crNoDrop",   "crHSplit",   "crVSplit",    "crMultiDrag", "crSQLWait",
        "crNo",       "crAppStart", "crHelp",     "crHandPoint", "crSizeAll"};
    for (int i = 0; i < static_cast<int>(sizeof kNames / sizeof kNames[0]); ++i)
        if (SameText(name, kNames[i])) return i == 22 ? -22 : -i;
    throw EConvertError(Format("Invalid property value %s", name));
}

// ---- TSizeConstraints ---------------------------------------------------------------------------

const TClassInfo& TSizeConstraints::StaticClassInfo() {
    using C = TSizeConstraints;
    // Built once, on the first call. Asking the parent class for its own info here means that one
    // is built first, whatever the order in which the source files are initialised.
    static const TClassInfo ci{
        "TSizeConstraints",
        &TPersistent::StaticClassInfo(),
        nullptr,
        {props::Int("MinWidth", &C::SetMinWidth), props::Int("MinHeight", &C::SetMinHeight),
         props::Int("MaxWidth", &C::SetMaxWidth), props::Int("MaxHeight", &C::SetMaxHeight)},
        {},
        {}};
    return ci;
}

// Copies the four limits straight into the fields and fires OnChange once at the end. Going
// through the setters would apply half-copied limits to the control in between. A source of
// another class, or null, is left to the inherited Assign.
void TSizeConstraints::Assign(TPersistent* source) {
    auto* c = dynamic_cast<TSizeConstraints*>(source);
    if (!c) {
        TPersistent::Assign(source);
        return;
    }
    FMinWidth = c->FMinWidth;
    FMinHeight = c->FMinHeight;
    FMaxWidth = c->FMaxWidth;
    FMaxHeight = c->FMaxHeight;
    if (OnChange) OnChange(this);
}

// The one way in for the four setters. A negative limit becomes 0, which means no limit, and an
// unchanged value does not fire OnChange.
void TSizeConstraints::Set(int& field, int v) {
    if (v < 0) v = 0;
    if (v == field) return;
    field = v;
    if (OnChange) OnChange(this);
}

// The lower limit is applied last and so wins when the two conflict: with lo 100 and hi 80, a
// value of 90 is first cut to 80 and then raised to 100. A limit of 0 is skipped.
int TSizeConstraints::Clamp(int v, int lo, int hi) {
    if (hi > 0 && v > hi) v = hi;
    if (lo > 0 && v < lo) v = lo;
    return v;
}

const TEnumNames BiDiModeNames{"bdLeftToRight", "bdRightToLeft", "bdRightToLeftNoAlign",
                               "bdRightToLeftReadingOnly"};

// ---- TControl -----------------------------------------------------------------------------------

const TClassInfo& TControl::StaticClassInfo() {
    // Properties read from a form go through the same setters that code uses, so a Width is
    // clamped by the constraints and a Color ends ParentColor. Font is given by its getter,
    // because the reader fills in the existing font object. Caption and Text both end in SetText.
    static const TClassInfo ci{"TControl",
                               &TComponent::StaticClassInfo(),
                               nullptr,
                               {props::Int("Left", &TControl::SetLeft),
                                props::Int("Top", &TControl::SetTop),
                                props::Int("Width", &TControl::SetWidth),
                                props::Int("Height", &TControl::SetHeight),
                                props::Int("ClientWidth", &TControl::SetClientWidth),
                                props::Int("ClientHeight", &TControl::SetClientHeight),
                                props::Str("Caption", &TControl::SetCaption),
                                props::Str("Text", &TControl::SetText),
                                props::Color("Color", &TControl::SetColor),
                                props::Bool("ParentColor", &TControl::SetParentColor),
                                props::Object("Font", &TControl::Font),
                                props::Bool("ParentFont", &TControl::SetParentFont),
                                props::Bool("Visible", &TControl::SetVisible),
                                props::Bool("Enabled", &TControl::SetEnabled),
                                props::Str("Hint", &TControl::SetHint),
                                props::Bool("ShowHint", &TControl::SetShowHint),
                                props::Bool("ParentShowHint", &TControl::SetParentShowHint),
                                props::Enum("Align", &TControl::SetAlign, AlignNames),
                                props::Enum("BiDiMode", &TControl::SetBiDiMode, BiDiModeNames),
                                props::Bool("ParentBiDiMode", &TControl::SetParentBiDiMode),
                                props::EventField("OnClick", &TControl::OnClick),
                                props::EventField("OnDblClick", &TControl::OnDblClick),
                                props::EventField("OnMouseDown", &TControl::OnMouseDown),
                                props::EventField("OnMouseUp", &TControl::OnMouseUp),
                                props::EventField("OnMouseMove", &TControl::OnMouseMove),
                                props::EventField("OnResize", &TControl::OnResize)},
                               {},
                               {}};
    return ci;
}

TControl::TControl(TComponent* owner)
    : TComponent(owner), FFont(new TFont), FConstraints(new TSizeConstraints) {
    // A change made directly on the font object reaches the control through this event, without a
    // call to SetFont.
    FFont->OnChange = TNotifyEvent(this, &TControl::FontChanged);
    // New limits apply to the present size at once.
    FConstraints->OnChange =
        TNotifyEvent([this](TObject*) { SetBounds(FLeft, FTop, FWidth, FHeight); }, this);
}

// Takes the control out of a parent it still has, so that the parent keeps no pointer to a freed
// child. The font and the constraints belong to the control and go with it.
TControl::~TControl() {
    if (FParent) FParent->RemoveControl(this);
    delete FFont;
    delete FConstraints;
}

void TControl::SetAlign(TAlign a) {
    if (a == FAlign) return;
    FAlign = a;
    // Realigns for alNone as well, unlike SetBounds and SetVisible: a control that gives up its
    // alignment leaves room that its aligned siblings may take.
    if (FParent) FParent->Realign();
}

// The control does not own the menu. It registers for a notice of the menu's end, and Notification
// then clears the link; the registration with the previous menu is withdrawn first.
void TControl::SetPopupMenu(TComponent* m) {
    if (m == FPopupMenu) return;
    if (FPopupMenu) FPopupMenu->RemoveFreeNotification(this);
    FPopupMenu = m;
    if (m) m->FreeNotification(this);
}

void TControl::Notification(TComponent* c, TOperation op) {
    TComponent::Notification(c, op);
    if (op == opRemove && c == FPopupMenu) FPopupMenu = nullptr;
}

// Leaves the parent ahead of the destructor. Inside ~TControl, virtual calls and dynamic_cast see
// just a TControl, so the parent could no longer tell a windowed child from a windowless one.
void TControl::BeforeDestruction() {
    TComponent::BeforeDestruction();
    if (FParent) FParent->RemoveControl(this);
}

void TControl::SetName(const AnsiString& name) {
    TComponent* owner = Owner();
    // Decided before the rename, because it compares the text with the old name. A control named
    // Button1 with the text "Button1" that is renamed to OkButton gets the text "OkButton"; with
    // the text "Save" it keeps it. While the control or an owning control is loading, the text is
    // left alone.
    bool follow = FControlStyle.Contains(csSetCaption) && !IsLoading() && Name() == GetText() &&
                  !(dynamic_cast<TControl*>(owner) && owner->ComponentState().Contains(csLoading));
    TComponent::SetName(name);
    if (follow) SetText(name);
}

std::function<void()> TControl::SaveState() {
    // The values are captured now, and the returned function puts them back later. It holds plain
    // pointers to the control, its parent and its menu: the control must still be alive when it
    // runs, and the other two are checked with IsGone before they are used.
    return [this, name = TComponent::SaveState(), parent = FParent, l = FLeft, t = FTop, w = FWidth,
            h = FHeight, popup = FPopupMenu] {
        // Out of the parent it has now (what the read made among them); the old parent puts
        // its children back in their order itself.
        if (!parent || !TReadUndo::IsGone(static_cast<TComponent*>(parent))) {
            // SetParent refuses a parent that lies inside this control, so that knot has to be
            // undone first.
            MakeWayTo(parent);
            SetParent(parent);
        }
        // Comes after the parent is back, since the bounds are relative to the parent's client
        // area.
        SetBounds(l, t, w, h);
        // A pop-up freed meanwhile told us already (the link is empty).
        if (!popup || !TReadUndo::IsGone(popup)) SetPopupMenu(popup);
        name();
    };
}

void TControl::Loaded() {
    TComponent::Loaded();
    // The control's own children are laid out first, then the control among its siblings.
    if (auto* w = dynamic_cast<TWinControl*>(this)) w->Realign();
    if (FParent) FParent->Realign();
    if (FParent) {
        // SetParentFont and SetParentColor do not ask for the parent's value while the control is
        // loading; it is fetched here instead.
        if (FParentFont) Perform(CM_PARENTFONTCHANGED);
        if (FParentColor) Perform(CM_PARENTCOLORCHANGED);
        // Read into a parent that already has its window: the child's window follows now.
        if (auto* w = dynamic_cast<TWinControl*>(this);
            w && FParent->HandleAllocated() && !w->HandleAllocated())
            w->HandleNeeded();
    }
}

// Where position and size changes come together: Left, Top, Width, Height and the constraints'
// OnChange all end here. A negative size becomes 0 before the limits apply, so a width of -5 with
// a MinWidth of 20 gives 20. The comparison uses the clamped size, so a request that the limits
// cancel out ends without repainting or events.
void TControl::SetBounds(int left, int top, int width, int height) {
    width = FConstraints->ClampWidth(width < 0 ? 0 : width);
    height = FConstraints->ClampHeight(height < 0 ? 0 : height);
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
    bool resized = width != FWidth || height != FHeight;
    // Called once before and once after the fields change, because InvalidateControl works from
    // the current bounds: first the area being left, then the area being taken. Without the first
    // call the old image would stay on the parent.
    InvalidateControl(FVisible, false);
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    // A DC held by the canvas has its origin and clipping set to the old bounds. It is dropped
    // here and taken afresh at the next use.
    if (auto* g = dynamic_cast<TGraphicControl*>(this))
        if (auto* cc = dynamic_cast<TControlCanvas*>(g->Canvas())) cc->FreeHandle();
    BoundsChanged();
    InvalidateControl(FVisible, false);
    if (resized) Resize();
    if (FParent && FAlign != alNone) FParent->Realign();
}

TRect TControl::GetClientRect() { return Rect(0, 0, FWidth, FHeight); }

// Keeps the difference between outer and client size and adds the wanted client size to it. With a
// width of 200 and a client width of 184, asking for 100 gives 200 - 184 + 100 = 116. A plain
// TControl has no such difference.
void TControl::SetClientSize(int width, int height) {
    TRect c = GetClientRect();
    SetBounds(FLeft, FTop, FWidth - c.Right + width, FHeight - c.Bottom + height);
}

// Adds up the positions along the chain of parents; the topmost control's position already counts
// as a screen position. A control at (10, 20) in a topmost parent at (100, 50) gives (110, 70).
TPoint TControl::ClientOrigin() {
    if (!FParent) return TPoint(FLeft, FTop);
    TPoint p = FParent->ClientOrigin();
    return TPoint(p.X + FLeft, p.Y + FTop);
}

// The check for a cycle comes before the control leaves its old parent, so a refused call changes
// nothing. A null parent just takes the control out.
void TControl::SetParent(TWinControl* parent) {
    if (parent == FParent) return;
    // Every walk up the parents (origins, the form, showing) must end.
    for (TWinControl* p = parent; p; p = p->Parent())
        if (p == this)
            throw EInvalidOperation(
                parent == this
                    ? AnsiString("A control cannot have itself as its parent")
                    : Format("Control '%s' cannot be a parent of its own parent", Name()));
    if (FParent) FParent->RemoveControl(this);
    if (parent) {
        parent->InsertControl(this);
        // These follow the insertion because the handlers read the values from FParent. A control
        // whose flag is off keeps its own font, color or mode.
        if (FParentFont) Perform(CM_PARENTFONTCHANGED);
        if (FParentColor) Perform(CM_PARENTCOLORCHANGED);
        if (FParentBiDiMode) Perform(CM_PARENTBIDIMODECHANGED);
    }
}

// Walks up from the given parent until it meets a direct child of this control, and takes that
// child out. If the parent is C, inside B, inside this control, then B is taken out with C still
// in it, and SetParent(C) no longer finds a cycle. Does nothing for a null parent or one that lies
// elsewhere.
void TControl::MakeWayTo(TWinControl* parent) {
    for (TControl* c = parent; c && c->FParent; c = c->FParent)
        if (c->FParent == this) {
            c->SetParent(nullptr);
            return;
        }
}

void TControl::SetVisible(bool v) {
    if (v == FVisible) return;
    FVisible = v;
    VisibleChanged();
    Perform(CM_VISIBLECHANGED, v ? 1 : 0);
    if (FParent && FAlign != alNone) FParent->Realign();
}

void TControl::VisibleChanged() {
    // FVisible has already changed here, so it cannot be passed as the first argument: on hiding,
    // InvalidateControl would return at once and leave the image on screen. The background is left
    // unerased just when an opaque control appears; on hiding it has to be erased.
    InvalidateControl(true, FVisible && FControlStyle.Contains(csOpaque));
}

void TControl::SetEnabled(bool v) {
    if (v == FEnabled) return;
    FEnabled = v;
    Perform(CM_ENABLEDCHANGED);
    Invalidate();
}

// A control without a parent does not show, even with Visible set. The question goes up the chain
// until an override in a windowed control answers it.
bool TControl::IsShowing() { return FVisible && FParent && FParent->IsShowing(); }

void TControl::SetText(const AnsiString& s) {
    // Compares through the virtual GetText, so a control that keeps its text elsewhere, such as in
    // its window, is compared with that text and not with FText.
    if (GetText() == s) return;
    SetTextInternal(s);
    Perform(CM_TEXTCHANGED);
}

AnsiString TControl::GetText() { return FText; }

void TControl::SetTextInternal(const AnsiString& s) { FText = s; }

void TControl::FontChanged(TObject*) {
    // A change to the font by anyone but the parent's update ends ParentFont. FSettingParentFont
    // marks the copying done in WndProc, which must leave the flag set.
    if (!FSettingParentFont) FParentFont = false;
    Perform(CM_FONTCHANGED);
    Invalidate();
}

// Switching on fetches the parent's font at once, except while loading, when Loaded does it.
// Switching off keeps the font as it is.
void TControl::SetParentFont(bool v) {
    if (v == FParentFont) return;
    FParentFont = v;
    if (v && FParent && !IsLoading()) Perform(CM_PARENTFONTCHANGED);
}

void TControl::SetColor(TColor c) {
    // Cleared before the comparison: setting the color that the control already has still makes it
    // the control's own, and later changes of the parent no longer reach it. SetBiDiMode follows
    // the same rule.
    FParentColor = false;
    if (c == FColor) return;
    FColor = c;
    Perform(CM_COLORCHANGED);
    Invalidate();
}

void TControl::SetParentColor(bool v) {
    if (v == FParentColor) return;
    FParentColor = v;
    if (v && FParent && !IsLoading()) Perform(CM_PARENTCOLORCHANGED);
}

void TControl::SetBiDiMode(TBiDiMode m) {
    FParentBiDiMode = false;
    if (m == FBiDiMode) return;
    FBiDiMode = m;
    Perform(CM_BIDIMODECHANGED);
    Invalidate();
}

void TControl::SetParentBiDiMode(bool v) {
    if (v == FParentBiDiMode) return;
    FParentBiDiMode = v;
    if (v && FParent && !IsLoading()) Perform(CM_PARENTBIDIMODECHANGED);
}

int TControl::DrawTextBiDiModeFlags(int flags) const {
    // DT_LEFT is 0, so left alignment shows as neither DT_CENTER nor DT_RIGHT being set. In
    // bdRightToLeft, left and right change places and centred text stays centred: DT_LEFT becomes
    // DT_RIGHT | DT_RTLREADING. The other two right-to-left modes add DT_RTLREADING and leave the
    // alignment alone.
    if (UseRightToLeftAlignment()) {
        if ((flags & (DT_CENTER | DT_RIGHT)) == 0)
            flags |= DT_RIGHT;
        else if (flags & DT_RIGHT)
            flags &= ~DT_RIGHT;
    }
    return flags | DrawTextBiDiModeFlagsReadingOnly();
}

int TControl::DrawTextBiDiModeFlagsReadingOnly() const {
    return UseRightToLeftReading() ? DT_RTLREADING : 0;
}

// Asks the parent to repaint the control's area.
void TControl::InvalidateControl(bool isVisible, bool isOpaque) {
    // Windowed controls are left out because they are not drawn as part of the parent's surface.
    // The test of HandleAllocated comes before Handle(), which would otherwise create the parent's
    // window just to invalidate it.
    if (!isVisible || !FParent || !FParent->HandleAllocated() || dynamic_cast<TWinControl*>(this))
        return;
    TRect r = BoundsRect();
    // The last argument asks for the background to be erased. An opaque control covers its whole
    // area itself, so erasing would just add flicker.
    InvalidateRect(FParent->Handle(), r.ptr(), !isOpaque);
}

void TControl::Invalidate() { InvalidateControl(FVisible, FControlStyle.Contains(csOpaque)); }

// A windowless control has no update region of its own, so the request goes up to the parent.
void TControl::Update() {
    if (FParent) FParent->Update();
}

void TControl::Repaint() {
    if (!FVisible || !FParent || !FParent->HandleAllocated()) return;
    // What lies behind a control that is not opaque has to be drawn first, and the parent does
    // that in its own paint.
    if (!FControlStyle.Contains(csOpaque)) {
        Invalidate();
        Update();
        return;
    }
    // Opaque: paint straight into the parent's window.
    HWND h = FParent->Handle();
    HDC dc = GetDC(h);
    if (!dc) return;
    {
        // The inner block ends the guard before ReleaseDC, while the DC can still be restored.
        TSaveDCGuard save(dc);
        // The shifted origin lets the control paint from (0, 0). The clip rectangle is given in
        // logical coordinates, so it must follow the shift.
        SetViewportOrgEx(dc, FLeft, FTop, nullptr);
        IntersectClipRect(dc, 0, 0, FWidth, FHeight);
        Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
    }
    ReleaseDC(h, dc);
}

// The end of the parent's FControls is the front and its beginning the back. For a control with a
// window, the system's z-order is changed to match the list.
void TControl::BringToFront() {
    if (!FParent) return;
    auto& v = FParent->FControls;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    v.push_back(this);
    if (auto* w = dynamic_cast<TWinControl*>(this); w && w->HandleAllocated())
        SetWindowPos(w->Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Invalidate();
}

void TControl::SendToBack() {
    if (!FParent) return;
    auto& v = FParent->FControls;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    v.insert(v.begin(), this);
    if (auto* w = dynamic_cast<TWinControl*>(this); w && w->HandleAllocated())
        SetWindowPos(w->Handle(), HWND_BOTTOM, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Invalidate();
}

// Calls WndProc directly, without a window or a message queue, so it works for windowless controls
// and returns when the message has been handled. An exception from a handler reaches the caller.
LRESULT TControl::Perform(UINT msg, WPARAM w, LPARAM l) {
    TMessage m;
    m.Msg = msg;
    m.WParam = w;
    m.LParam = l;
    WndProc(m);
    return m.Result;
}

void TControl::WndProc(TMessage& m) {
    switch (m.Msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEMOVE:
        // A disabled control ignores the mouse, but the message still goes on to DefaultHandler.
        if (FEnabled) HandleMouse(m);
        break;
    case CM_PARENTFONTCHANGED:
        if (FParentFont && FParent) {
            // Tells FontChanged, which runs during the Assign, that the change comes from the
            // parent. The flag is reset on an exception too; left set, it would keep later changes
            // of the control's own from ending ParentFont.
            FSettingParentFont = true;
            try {
                FFont->Assign(FParent->Font());
            } catch (...) {
                FSettingParentFont = false;
                throw;
            }
            FSettingParentFont = false;
        }
        return;
    case CM_PARENTCOLORCHANGED:
        if (FParentColor && FParent) {
            // SetColor clears FParentColor, as for a color of the control's own, so the flag is
            // set again afterwards. The bidirectional mode below is handled the same way.
            SetColor(FParent->Color());
            FParentColor = true;
        }
        return;
    case CM_PARENTBIDIMODECHANGED:
        if (FParentBiDiMode && FParent) {
            SetBiDiMode(FParent->BiDiMode());
            FParentBiDiMode = true;
        }
        return;
    default: break;
    }
    DefaultHandler(m);
}

void TControl::DefaultHandler(TMessage&) {}

namespace {
TShiftState ShiftOf(WPARAM keys) {
    TShiftState s;
    if (keys & MK_SHIFT) s.Include(ssShift);
    if (keys & MK_CONTROL) s.Include(ssCtrl);
    if (keys & MK_LBUTTON) s.Include(ssLeft);
    if (keys & MK_RBUTTON) s.Include(ssRight);
    if (keys & MK_MBUTTON) s.Include(ssMiddle);
    // The key flags of a mouse message do not include Alt, so its state is asked for separately; a
    // negative result means that the key is down.
    if (GetKeyState(VK_MENU) < 0) s.Include(ssAlt);
    return s;
}
}  // namespace

void TControl::HandleMouse(TMessage& m) {
    // The coordinates are signed 16-bit values. When the mouse is dragged out to the left, a low
    // word of 0xFFFB must read as -5 and not as 65531.
    int x = static_cast<short>(LOWORD(m.LParam)), y = static_cast<short>(HIWORD(m.LParam));
    TShiftState shift = ShiftOf(m.WParam);
    switch (m.Msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // Remembers that the press began on this control; the click itself waits for the release.
        // A double-click message replaces the second press, so it counts as a press too: two quick
        // clicks give Click, DblClick, Click.
        if (FControlStyle.Contains(csClickEvents)) FControlState.Include(csClicked);
        FControlState.Include(csLButtonDown);
        if (m.Msg == WM_LBUTTONDBLCLK && FControlStyle.Contains(csDoubleClicks)) DblClick();
        MouseDown(mbLeft, shift, x, y);
        break;
    case WM_LBUTTONUP: {
        // The pressed state is read and cleared before Click runs, so a handler that throws or
        // opens a dialog does not leave the control pressed. A release outside the client area
        // gives no click, but MouseUp still follows.
        bool clicked = FControlState.Contains(csClicked);
        FControlState.Exclude(csClicked);
        FControlState.Exclude(csLButtonDown);
        if (clicked && GetClientRect().Contains(TPoint(x, y))) Click();
        MouseUp(mbLeft, shift, x, y);
        break;
    }
    case WM_RBUTTONDOWN: MouseDown(mbRight, shift, x, y); break;
    case WM_RBUTTONUP: MouseUp(mbRight, shift, x, y); break;
    case WM_MBUTTONDOWN: MouseDown(mbMiddle, shift, x, y); break;
    case WM_MBUTTONUP: MouseUp(mbMiddle, shift, x, y); break;
    case WM_MOUSEMOVE: MouseMove(shift, x, y); break;
    default: break;
    }
}

void TControl::Click() {
    if (OnClick) OnClick(this);
}

void TControl::DblClick() {
    if (OnDblClick) OnDblClick(this);
}

TMouseActivate TControl::MouseActivate(TMouseButton b, TShiftState s, int x, int y, int hitTest) {
    TMouseActivate r = maDefault;
    if (OnMouseActivate) OnMouseActivate(this, b, s, x, y, hitTest, r);
    return r;
}

bool TControl::DoContextPopup(const TPoint& p) {
    bool handled = false;
    // The handler is asked first and can keep the menu from opening by setting handled, even if it
    // shows nothing itself.
    if (OnContextPopup) OnContextPopup(this, p, handled);
    if (handled) return true;
    auto* menu = dynamic_cast<TPopupMenu*>(FPopupMenu);
    if (!menu) return false;
    // From the keyboard the menu opens at the control's centre.
    TPoint at = p.X == -1 && p.Y == -1 ? TPoint(Width() / 2, Height() / 2) : p;
    TPoint screen = ClientToScreen(at);
    // The menu needs a window as its owner. A windowless control uses its parent's.
    HWND owner = nullptr;
    if (auto* w = dynamic_cast<TWinControl*>(this))
        owner = w->Handle();
    else if (FParent)
        owner = FParent->Handle();
    // Set before Popup, so that the menu's handlers can already tell which control it was opened
    // for.
    menu->SetPopupComponent(this);
    menu->Popup(screen.X, screen.Y, owner);
    return true;
}

void TControl::MouseDown(TMouseButton b, TShiftState s, int x, int y) {
    if (OnMouseDown) OnMouseDown(this, b, s, x, y);
}

void TControl::MouseUp(TMouseButton b, TShiftState s, int x, int y) {
    if (OnMouseUp) OnMouseUp(this, b, s, x, y);
}

void TControl::MouseMove(TShiftState s, int x, int y) {
    if (OnMouseMove) OnMouseMove(this, s, x, y);
}

void TControl::Resize() {
    if (OnResize) OnResize(this);
}

TForm* GetParentForm(TControl* c) {
    while (c && c->Parent()) c = c->Parent();
    // The loop has reached the topmost control, so a form placed inside another control is passed
    // over in favour of the outermost one. The result is null for a null control, or when the
    // topmost control is not a form.
    return dynamic_cast<TForm*>(c);
}

// ---- TControlCanvas ------------------------------------------------------------------------------

namespace {
// The canvases that hold a window DC at present: CreateHandle adds a canvas and FreeHandle removes
// it. As a local static, the list is ready whenever the first canvas needs it.
std::vector<TControlCanvas*>& CanvasList() {
    static std::vector<TControlCanvas*> v;
    return v;
}
}  // namespace

// Also takes the canvas off the list, so that FreeDeviceContexts does not meet a deleted one.
TControlCanvas::~TControlCanvas() { FreeHandle(); }

void TControlCanvas::CreateHandle() {
    // Without a control, or when the system gives no DC, the method returns with no handle set and
    // the canvas stays off the list.
    if (!FControl) return;
    HWND h = nullptr;
    bool windowless = !dynamic_cast<TWinControl*>(FControl);
    // The window is made when there is none yet, as for any use of a control's handle.
    if (windowless) {
        TWinControl* p = FControl->Parent();
        if (!p)
            throw EInvalidOperation(Format("Control '%s' has no parent window", FControl->Name()));
        h = p->Handle();
    } else {
        h = static_cast<TWinControl*>(FControl)->Handle();
    }
    HDC dc = GetDCEx(h, nullptr, DCX_CACHE | DCX_CLIPSIBLINGS);
    if (!dc) return;
    if (windowless) {
        // The DC covers the parent's whole client area. Shifting the origin and clipping to the
        // bounds confines a windowless control to its own part, with (0, 0) at its top left.
        SetViewportOrgEx(dc, FControl->Left(), FControl->Top(), nullptr);
        IntersectClipRect(dc, 0, 0, FControl->Width(), FControl->Height());
    }
    // The window is kept with the DC because ReleaseDC needs the same one, and the control may
    // have another parent by then.
    FWindow = h;
    FWindowDC = dc;
    FHandle = dc;
    CanvasList().push_back(this);
}

void TControlCanvas::FreeHandle() {
    // FWindowDC is set just for a DC that CreateHandle took. A paint DC lent through SetHandle is
    // not released here, as it belongs to the sender of the message. Calling this twice does no
    // harm.
    if (!FWindowDC) return;
    SetHandle(nullptr);
    ReleaseDC(FWindow, FWindowDC);
    FWindowDC = nullptr;
    FWindow = nullptr;
    auto& v = CanvasList();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TControlCanvas::FreeDeviceContexts() {
    // Works on a copy, since FreeHandle erases the canvas from the list while the loop runs.
    std::vector<TControlCanvas*> v = CanvasList();
    for (TControlCanvas* c : v) c->FreeHandle();
}

// ---- TGraphicControl ------------------------------------------------------------------------------

const TClassInfo& TGraphicControl::StaticClassInfo() {
    static const TClassInfo ci{
        "TGraphicControl", &TControl::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

TGraphicControl::TGraphicControl(TComponent* owner)
    : TControl(owner), FCanvas(new TControlCanvas(this)) {}

TGraphicControl::~TGraphicControl() { delete FCanvas; }

void TGraphicControl::WndProc(TMessage& m) {
    if (m.Msg == WM_PAINT && m.WParam) {
        // The parent's paint DC, origin and clipping already set to our bounds.
        FCanvas->FreeHandle();
        FCanvas->SetHandle(reinterpret_cast<HDC>(m.WParam));
        // Detaches the lent DC when the block is left, even if Paint throws. The canvas would
        // otherwise go on drawing into a DC that its owner has already given back.
        struct Release {
            TControlCanvas* C;
            ~Release() { C->SetHandle(nullptr); }
        } release{FCanvas};
        Paint();
        return;
    }
    // After a move or a change of visibility, the origin and clipping of a held DC may no longer
    // fit, so the next use takes a new one.
    if (m.Msg == WM_WINDOWPOSCHANGED || m.Msg == CM_VISIBLECHANGED) FCanvas->FreeHandle();
    TControl::WndProc(m);
}
