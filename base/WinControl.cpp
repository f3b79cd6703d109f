// TWinControl and TCustomControl: window handles on demand, the window procedure, painting
// of the client area and of the windowless children, reflection of child notifications.
#include "base/Controls.h"

#include "base/Forms.h"
#include "base/LoadBudget.h"
#include "base/ReadUndo.h"

#include <algorithm>
#include <functional>

namespace {

// Name of the window property that holds the control's pointer. FindControl reads it, so a window
// without it is unknown to this layer.
const char* const kControlProp = "UpdClassLayerControl";
// The control whose window is being created on this thread: the first message binds it.
thread_local TWinControl* gCreating = nullptr;
// The hold of the alignments on this thread, if any.
thread_local TAlignHold* tAlignHold = nullptr;
// The windowless control that has the mouse captured (button pressed over it).
TControl* gCaptureControl = nullptr;

// Only these messages are passed on to windowless children. The wheel and the double clicks of the
// right and middle buttons take the window's ordinary path.
bool IsMouseMessage(UINT msg) {
    return msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ||
           msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP ||
           msg == WM_MBUTTONDOWN || msg == WM_MBUTTONUP;
}

}  // namespace

LRESULT CALLBACK ControlWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    TWinControl* c = TWinControl::FindControl(h);
    if (!c) {
        c = gCreating;
        if (!c) return DefWindowProcA(h, msg, w, l);
        // Cleared at the first binding, so that another window whose messages arrive during this
        // creation is not bound to the same control.
        gCreating = nullptr;
        c->FHandle = h;
        SetPropA(h, kControlProp, c);
    }
    if (msg == CM_RELEASE) {
        // Freed only from the loop, never from inside one of its own handlers: a nested loop
        // of a handler defers it until that handler has returned (MainWndProc posts it again).
        if (c->FInWndProc == 0) {
            try {
                FreeObj(c);
            } catch (...) {
                // The sender is null because the control may already be partly destroyed here.
                if (Application) Application->HandleException(nullptr);
            }
        } else {
            c->FReleasePending = true;
        }
        return 0;
    }
    TMessage m;
    m.Msg = msg;
    m.WParam = w;
    m.LParam = l;
    c->MainWndProc(m);
    return m.Result;
}

// Windows of other processes are turned away first: a pointer stored on one of them would mean
// nothing in this address space.
TWinControl* TWinControl::FindControl(HWND h) {
    if (!h) return nullptr;
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid != GetCurrentProcessId()) return nullptr;
    return static_cast<TWinControl*>(GetPropA(h, kControlProp));
}

// No exception crosses the window procedure: it goes to the application's handling.
void TWinControl::MainWndProc(TMessage& m) {
    // Counts how deep the calls are nested. A handler that runs its own message loop brings it to
    // 2 or more, and a CM_RELEASE arriving there only sets FReleasePending; the outermost call
    // posts it again once the count is back at 0.
    ++FInWndProc;
    try {
        WndProc(m);
    } catch (...) {
        // A paint that failed before validating would come back at once, for ever.
        if (m.Msg == WM_PAINT && FHandle) ValidateRect(FHandle, nullptr);
        if (Application) Application->HandleException(this);
    }
    --FInWndProc;
    if (FInWndProc == 0 && FReleasePending && FHandle) {
        FReleasePending = false;
        PostMessageA(FHandle, CM_RELEASE, 0, 0);
    }
}

const TClassInfo& TWinControl::StaticClassInfo() {
    static const TClassInfo ci{"TWinControl",
                               &TControl::StaticClassInfo(),
                               nullptr,
                               {props::Int("TabOrder", &TWinControl::SetTabOrder),
                                props::Bool("TabStop", &TWinControl::SetTabStop),
                                props::EventField("OnEnter", &TWinControl::OnEnter),
                                props::EventField("OnExit", &TWinControl::OnExit),
                                props::EventField("OnKeyDown", &TWinControl::OnKeyDown),
                                props::EventField("OnKeyUp", &TWinControl::OnKeyUp),
                                props::EventField("OnKeyPress", &TWinControl::OnKeyPress)},
                               {},
                               {}};
    return ci;
}

TWinControl::TWinControl(TComponent* owner) : TControl(owner), FBrush(new TBrush) {
    FBrush->SetColor(FColor);
}

void TWinControl::AfterConstruction() {
    TLoadBudget::Charge(0, 0, 1);
    TControl::AfterConstruction();
}

TWinControl::~TWinControl() {
    // Takes the control out of the pending layouts, so that the end of a hold does not call
    // Realign on a freed object.
    if (tAlignHold) TAlignHold::Drop(this);
    if (FHandle) {
        HWND h = FHandle;
        // The property and the replaced window procedure go before DestroyWindow, so that the
        // messages sent during destruction do not reach this half-destroyed object.
        RemovePropA(h, kControlProp);
        if (FSubclassed && FDefWndProc)
            SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FDefWndProc));
        FHandle = nullptr;
        DestroyWindow(h);
    }
    delete FBrush;
}

void TWinControl::BeforeDestruction() {
    TControl::BeforeDestruction();
    // The list is read anew on each turn, so a child whose destruction takes siblings along leaves
    // no stale entry to visit. Each child is removed before it is freed, which lets go of its
    // window and of the mouse pointers to it.
    while (!FControls.empty()) {
        TControl* c = FControls.back();
        RemoveControl(c);
        FreeObj(c);
    }
    DestroyHandle();
}

HWND TWinControl::Handle() {
    if (!FHandle) {
        // The parent must come first. Otherwise CreateParams would create the parent's window in
        // the middle of ours, the parent's CreateWnd would create ours as well, and the control
        // would end up with two windows.
        if (FParent) FParent->HandleNeeded();  // may create ours among its children
        if (!FHandle) CreateWnd();
    }
    return FHandle;
}

// Fills in the creation defaults from the control's fields. Asking for the parent's Handle creates
// that window if needed, so windows come into being from the top down.
void TWinControl::CreateParams(TCreateParams& p) {
    p.Caption = FText;
    p.Style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    if (FVisible) p.Style |= WS_VISIBLE;
    if (!FEnabled) p.Style |= WS_DISABLED;
    if (FTabStop) p.Style |= WS_TABSTOP;
    p.X = FLeft;
    p.Y = FTop;
    p.Width = FWidth;
    p.Height = FHeight;
    p.WndParent = FParent ? FParent->Handle() : nullptr;
    // Without this style the system sends no double-click messages to the window.
    p.WindowClass.style = CS_DBLCLKS;
    p.WindowClass.lpfnWndProc = &ControlWndProc;
    p.WindowClass.hInstance = GetModuleHandleA(nullptr);
    p.WindowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    p.WinClassName = ClassName();
}

void TWinControl::CreateWindowHandle(const TCreateParams& p) {
    HINSTANCE inst = GetModuleHandleA(nullptr);
    // A system class such as an edit box is created with its own procedure and subclassed
    // afterwards, so its creation messages do not pass through WndProc. A class of our own has
    // ControlWndProc from the start and is bound by its first message.
    if (!p.SystemClassName.empty()) {
        HWND h = CreateWindowExA(p.ExStyle, p.SystemClassName.c_str(), p.Caption.c_str(), p.Style,
                                 p.X, p.Y, p.Width, p.Height, p.WndParent, nullptr, inst, nullptr);
        if (!h) return;
        FHandle = h;
        FSubclassed = true;
        // The property is set before the procedure is swapped, so that the first message through
        // ControlWndProc finds its control.
        SetPropA(h, kControlProp, this);
        FDefWndProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlWndProc)));
        return;
    }
    WNDCLASSA existing{};
    // The window class is registered once per name and then shared, so WindowClass settings count
    // only for the first control that uses the name.
    if (!GetClassInfoA(inst, p.WinClassName.c_str(), &existing)) {
        WNDCLASSA wc = p.WindowClass;
        wc.lpszClassName = p.WinClassName.c_str();
        if (!wc.hInstance) wc.hInstance = inst;
        if (!RegisterClassA(&wc)) RaiseLastOSError();
    }
    FSubclassed = false;
    FDefWndProc = &DefWindowProcA;
    // Creations can nest when a handler makes another control's window, so the outer value is kept
    // and put back. Putting it back also clears the pointer when no message picked it up.
    TWinControl* saved = gCreating;
    gCreating = this;
    HWND h = CreateWindowExA(p.ExStyle, p.WinClassName.c_str(), p.Caption.c_str(), p.Style, p.X,
                             p.Y, p.Width, p.Height, p.WndParent, nullptr, inst, nullptr);
    gCreating = saved;
    if (!h) {
        // The first message may have bound a handle before the creation failed, and that window no
        // longer exists.
        FHandle = nullptr;
        return;
    }
    FHandle = h;
    if (!GetPropA(h, kControlProp)) SetPropA(h, kControlProp, this);
}

void TWinControl::CreateWnd() {
    TCreateParams p;
    CreateParams(p);
    // A child window cannot exist without a parent; this check names the control in the error
    // instead of leaving a bare system error.
    if ((p.Style & WS_CHILD) && !p.WndParent)
        throw EInvalidOperation(Format("Control '%s' has no parent window", Name()));
    CreateWindowHandle(p);
    if (!FHandle) RaiseLastOSError();
    // A new window knows nothing of FFont, so the font has to be sent before CreateHandleDone and
    // the children follow.
    SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont->Handle()), 0);
    CreateHandleDone();
    // The loop runs over a copy, because creating a child's window can run handlers that change
    // FControls.
    std::vector<TControl*> children = FControls;
    for (TControl* c : children)
        if (auto* w = dynamic_cast<TWinControl*>(c); w && !w->FHandle && ContainsControl(w))
            w->CreateWnd();
}

void TWinControl::DestroyWnd() {
    HWND h = FHandle;
    if (!h) return;
    // Text the user has typed lives in the window, so it is fetched before the window goes.
    // CreateParams passes FText as the caption of the next one.
    FText = GetText();
    DestroyWindow(h);
    if (FHandle == h) {  // not bound (no WM_NCDESTROY seen)
        RemovePropA(h, kControlProp);
        FHandle = nullptr;
    }
}

void TWinControl::DestroyHandle() {
    if (!FHandle) return;
    // Device contexts belong to a window and are let go while it still exists.
    TControlCanvas::FreeDeviceContexts();
    DestroyWnd();
}

void TWinControl::RecreateWnd() {
    if (!FHandle) return;
    // The visible state is read before the old window goes. SW_SHOWNA then shows the new one
    // without activating it.
    bool shown = IsWindowVisible(FHandle) != 0;
    DestroyHandle();
    HandleNeeded();
    if (shown) ShowWindow(FHandle, SW_SHOWNA);
}

void TWinControl::InsertControl(TControl* c) {
    if (ContainsControl(c)) return;
    // The state is saved before the first change, so that an undo gets the list without the new
    // child.
    SaveStateForRead();
    c->FParent = this;
    // FControls keeps the order for painting, hit tests and layout, while FControlSet answers
    // ContainsControl quickly. Both must change together.
    FControls.push_back(c);
    FControlSet.insert(c);
    if (auto* w = dynamic_cast<TWinControl*>(c)) {
        // A child that already has a window moves it under ours, or loses it when we have none,
        // since a child window needs a parent window. A child without one gets it now if ours
        // exists and it is not loading; otherwise our own CreateWnd makes it later.
        if (w->HandleAllocated()) {
            if (HandleAllocated())
                ::SetParent(w->FHandle, FHandle);
            else
                w->DestroyHandle();
        } else if (HandleAllocated() && !w->IsLoading()) {
            w->HandleNeeded();
        }
    } else {
        c->Invalidate();
    }
    if (c->FAlign != alNone) Realign();
}

void TWinControl::RemoveControl(TControl* c) {
    if (!ContainsControl(c)) return;
    SaveStateForRead();
    // Looked for from the back: children mostly go last first.
    FControls.erase(std::prev(std::find(FControls.rbegin(), FControls.rend(), c).base()));
    LetGoControl(c);
}

// What taking a child out does besides taking it out of FControls.
void TWinControl::LetGoControl(TControl* c) {
    // Done while FParent is still set, so the child can reach the window it has to be erased from.
    c->Invalidate();
    // Neither pointer may outlive the child's place here, or later mouse messages would go to a
    // control that has left or been freed.
    if (FMouseControl == c) FMouseControl = nullptr;
    if (gCaptureControl == c) gCaptureControl = nullptr;
    FControlSet.erase(c);
    c->FParent = nullptr;
    if (auto* w = dynamic_cast<TWinControl*>(c)) w->DestroyHandle();
    if (c->FAlign != alNone) Realign();
}

bool TWinControl::ContainsControl(TControl* c) const { return FControlSet.count(c) != 0; }

std::function<void()> TWinControl::SaveState() {
    // The windows go back once every control is in its place again (a parent's window first
    // made again, with its children's), then their order.
    std::vector<TWinControl*> windows = ChildWindowOrder();
    TReadUndo::Later(this, TReadUndo::upMakeWindows,
                     [this, windows] { MakeWindowsAgain(windows); });
    TReadUndo::Later(this, TReadUndo::upOrderWindows,
                     [this, windows] { PutBackWindowOrder(windows); });
    // kids is a copy of the list, so later inserts and removals do not alter what is restored. The
    // control's own state goes back first, then its children.
    return [this, kids = FControls, base = TControl::SaveState()] {
        base();
        PutBackControls(kids);
    };
}

// Our windowed children as their windows stand, topmost first.
std::vector<TWinControl*> TWinControl::ChildWindowOrder() const {
    std::vector<TWinControl*> order;
    // An empty order makes both later window steps do nothing.
    if (!FHandle) return order;
    for (HWND h = GetWindow(FHandle, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        if (TWinControl* w = FindControl(h); w && w->FParent == this) order.push_back(w);
    return order;
}

// Those that joined since leave (each control's own step, or the free of what the read made,
// takes them on), all in one pass; the saved ones that still exist come back from wherever
// they are now, in their old order.
void TWinControl::PutBackControls(const std::vector<TControl*>& saved) {
    if (FControls == saved) return;  // a freed child has left FControls
    std::unordered_set<TControl*> keep(saved.begin(), saved.end());
    std::vector<TControl*> stay, leave;
    stay.reserve(FControls.size());
    for (TControl* c : FControls) (keep.count(c) ? stay : leave).push_back(c);
    if (!leave.empty()) {
        // The list is cut down before LetGoControl runs, because that can call Realign, which must
        // not lay out children that are leaving.
        FControls = std::move(stay);
        for (TControl* c : leave) LetGoControl(c);
    }
    std::vector<TControl*> order;
    order.reserve(saved.size());
    for (TControl* c : saved) {
        if (TReadUndo::IsGone(static_cast<TComponent*>(c))) continue;
        if (c->Parent() != this) {
            c->MakeWayTo(this);
            c->SetParent(this);
        }
        if (c->Parent() == this) order.push_back(c);
    }
    // With A, B, C saved and A, C, D present, D has left above and B has come back at the end,
    // giving A, C, B; this puts A, B, C back. A saved child that could not be brought back is not
    // in order and stays out.
    if (order != FControls) {
        FControls = std::move(order);
        Invalidate();
        Realign();
    }
}

// The windowed children that had windows get them again where a failed read took them away
// (taken out of a parent and put back: the window goes with the first), with their children's.
void TWinControl::MakeWindowsAgain(const std::vector<TWinControl*>& windows) {
    if (!FHandle) return;  // made again, with ours, by our parent's step
    for (TWinControl* w : windows)
        if (!TReadUndo::IsGone(static_cast<TComponent*>(w)) && w->FParent == this && !w->FHandle)
            w->HandleNeeded();
}

// The windows in their old z-order (a window made again comes back where the old one was).
void TWinControl::PutBackWindowOrder(const std::vector<TWinControl*>& windows) {
    std::vector<TWinControl*> place;
    for (TWinControl* w : windows)
        if (!TReadUndo::IsGone(static_cast<TComponent*>(w)) && w->FParent == this &&
            w->HandleAllocated())
            place.push_back(w);
    // Leaves the windows alone when they already stand as saved.
    if (place.empty() || ChildWindowOrder() == place) return;
    // The first window goes to the top and each further one directly behind the one before, so X,
    // Y, Z end up in that order from the top. Child windows not on the list sink below them.
    HWND after = HWND_TOP;
    for (TWinControl* w : place) {
        SetWindowPos(w->FHandle, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = w->FHandle;
    }
}

TControl* TWinControl::ControlAtPos(const TPoint& p, bool allowDisabled) {
    // Searched from the back because later windowless children are painted over earlier ones, so
    // the one seen on top is hit first. The point is in client coordinates.
    for (auto it = FControls.rbegin(); it != FControls.rend(); ++it) {
        TControl* c = *it;
        if (c->Visible() && (allowDisabled || c->Enabled()) && c->BoundsRect().Contains(p))
            return c;
    }
    return nullptr;
}

void TWinControl::Broadcast(TMessage& m) {
    // A handler may remove siblings while the message goes round. The copy keeps the loop valid,
    // and the membership test skips a removed child before its pointer is used. A nonzero Result
    // from one child ends the round.
    std::vector<TControl*> children = FControls;
    for (TControl* c : children) {
        if (!ContainsControl(c)) continue;
        c->WndProc(m);
        if (m.Result) return;
    }
}

// Asks the parents all the way up; only the topmost control looks at its real window, so a child
// without a window of its own can still count as showing.
bool TWinControl::IsShowing() {
    if (!FVisible) return false;
    if (FParent) return FParent->IsShowing();
    return FHandle && IsWindowVisible(FHandle);
}

bool TWinControl::Focused() { return FHandle && GetFocus() == FHandle; }

bool TWinControl::CanFocus() {
    // The walk starts at the control itself and goes up, so one hidden or disabled parent is
    // enough to refuse the focus.
    for (TWinControl* c = this; c; c = c->Parent())
        if (!c->Visible() || !c->Enabled()) return false;
    return true;
}

void TWinControl::SetFocus() {
    // Inside a form the request goes to the form. The form itself, or a control without one, takes
    // the focus directly, and Handle creates the window if there is none yet.
    if (TForm* f = GetParentForm(this); f && f != this)
        f->FocusControl(this);
    else
        ::SetFocus(Handle());
}

void TWinControl::SetTabStop(bool v) {
    if (v == FTabStop) return;
    FTabStop = v;
    if (FHandle) {
        LONG_PTR st = GetWindowLongPtrA(FHandle, GWL_STYLE);
        SetWindowLongPtrA(FHandle, GWL_STYLE,
                          v ? (st | WS_TABSTOP) : (st & ~static_cast<LONG_PTR>(WS_TABSTOP)));
    }
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
    TControl::SetBounds(left, top, width, height);
    Realign();
}

// Holds on a thread form a stack through FOuter, so they must end in the reverse order of their
// construction.
TAlignHold::TAlignHold() : FOuter(tAlignHold) { tAlignHold = this; }

TAlignHold::~TAlignHold() {
    // Must come before the Realign calls below: with this hold still current, Realign would only
    // put the controls back into it.
    tAlignHold = FOuter;
    if (FOuter) {  // the outer hold aligns them
        for (TWinControl* w : FOrder)
            if (FHeld.count(w)) FOuter->Hold(w);
        return;
    }
    for (TWinControl* w : FOrder) {
        if (!FHeld.count(w)) continue;  // freed meanwhile
        try {
            w->Realign();
        } catch (...) {}  // a layout is no reason to fail; the next one lays it out again
    }
}

void TAlignHold::Hold(TWinControl* w) {
    // FHeld lets a control in once however often it asks, and FOrder remembers who asked first, so
    // many changes cost one layout.
    if (FHeld.insert(w).second) FOrder.push_back(w);
}

void TAlignHold::Drop(TWinControl* w) {
    // Erased from FHeld in the nested holds as well. The entry in FOrder stays behind, and the
    // destructor skips it because FHeld no longer has it.
    for (TAlignHold* h = tAlignHold; h; h = h->FOuter) h->FHeld.erase(w);
}

// Only the call that brings the level to 0 lays out, once, and only if a Realign was asked for
// meanwhile. A surplus call does not push the level below 0.
void TWinControl::EnableAlign() {
    if (FAlignLevel > 0) --FAlignLevel;
    if (FAlignLevel > 0 || !FAlignPending) return;
    FAlignPending = false;
    Realign();
}

// Layout is put off while the level is raised or a hold is active, and skipped during loading,
// destruction or a layout already running. Otherwise anchored children move first by the change in
// client size, and then aligned children divide up the client area.
void TWinControl::Realign() {
    if (FAlignLevel > 0) {
        FAlignPending = true;
        return;
    }
    if (tAlignHold && !ComponentState().Contains(csDestroying)) {
        tAlignHold->Hold(this);
        return;
    }
    if (FAligning || IsLoading() || ComponentState().Contains(csDestroying)) return;
    FAligning = true;
    // The destructor clears FAligning even when a SetBounds below throws; a flag left set would
    // block every later layout of this control.
    struct Reset {
        bool& F;
        ~Reset() { F = false; }
    } reset{FAligning};
    TRect cr = GetClientRect();
    int w = cr.Width(), h = cr.Height();
    // A negative FAnchorWidth means that no size has been recorded yet, so the first layout only
    // records one and moves no anchored child.
    if (FAnchorWidth >= 0 && (w != FAnchorWidth || h != FAnchorHeight)) {
        int dx = w - FAnchorWidth, dy = h - FAnchorHeight;
        std::vector<TControl*> children = FControls;
        for (TControl* c : children) {
            if (c->FAlign != alNone || !ContainsControl(c)) continue;
            TAnchors a = c->FAnchors;
            int l = c->FLeft, t = c->FTop, cw = c->FWidth, ch = c->FHeight;
            // When the client grows from 200 to 250, dx is 50. A child at left 10 with width 80
            // becomes 130 wide if anchored left and right, and moves to left 60 if anchored right
            // only. The next line does the same for the height.
            if (a.Contains(akRight)) (a.Contains(akLeft) ? cw : l) += dx;
            if (a.Contains(akBottom)) (a.Contains(akTop) ? ch : t) += dy;
            c->SetBounds(l, t, cw, ch);
        }
    }
    FAnchorWidth = w;
    FAnchorHeight = h;
    // The order of kinds decides who gets the corners. In a 300 by 200 client, a top child of 30
    // and a bottom child of 20 take the full width, a left child of 50 gets the 150 between them,
    // and the client child gets the remaining 250 by 150.
    for (TAlign kind : {alTop, alBottom, alLeft, alRight, alClient}) {
        std::vector<TControl*> children = FControls;
        for (TControl* c : children) {
            if (c->FAlign != kind || !c->FVisible || !ContainsControl(c)) continue;
            switch (kind) {
            case alTop:
                c->SetBounds(cr.Left, cr.Top, cr.Width(), c->FHeight);
                // The height is read after SetBounds, so a size the child has adjusted is the one
                // that counts. The clamp keeps the rectangle from turning inside out: with 40 left
                // and a child of 60, Top stops at Bottom and later children get height 0.
                cr.Top = std::min(cr.Bottom, cr.Top + c->FHeight);
                break;
            case alBottom:
                c->SetBounds(cr.Left, cr.Bottom - c->FHeight, cr.Width(), c->FHeight);
                cr.Bottom = std::max(cr.Top, cr.Bottom - c->FHeight);
                break;
            case alLeft:
                c->SetBounds(cr.Left, cr.Top, c->FWidth, cr.Height());
                cr.Left = std::min(cr.Right, cr.Left + c->FWidth);
                break;
            case alRight:
                c->SetBounds(cr.Right - c->FWidth, cr.Top, c->FWidth, cr.Height());
                cr.Right = std::max(cr.Left, cr.Right - c->FWidth);
                break;
            default: c->SetBounds(cr.Left, cr.Top, cr.Width(), cr.Height()); break;
            }
        }
    }
}

// The move comes back as WM_WINDOWPOSCHANGED. WindowPosChanged then finds the size it already has,
// unless the system granted another one, and does not call Resize again.
void TWinControl::BoundsChanged() {
    if (FHandle)
        SetWindowPos(FHandle, nullptr, FLeft, FTop, FWidth, FHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

TRect TWinControl::GetClientRect() {
    if (FHandle) {
        RECT r{};
        ::GetClientRect(FHandle, &r);
        return TRect(r);
    }
    return TControl::GetClientRect();
}

void TWinControl::SetClientSize(int width, int height) {
    if (!FHandle) {
        TControl::SetClientSize(width, height);
        return;
    }
    RECT wr{}, cr{};
    GetWindowRect(FHandle, &wr);
    ::GetClientRect(FHandle, &cr);
    // Adds the frame, the difference between window and client size. A window 208 wide with a
    // client 200 wide has 8 of frame, so asking for 300 sets a width of 308.
    SetBounds(FLeft, FTop, width + (wr.right - wr.left) - cr.right,
              height + (wr.bottom - wr.top) - cr.bottom);
}

void TWinControl::Invalidate() {
    // Only subclassed windows ask for the background to be erased; the others fill it themselves
    // in PaintHandler.
    if (FHandle) InvalidateRect(FHandle, nullptr, FSubclassed ? TRUE : FALSE);
}

void TWinControl::Update() {
    if (FHandle) UpdateWindow(FHandle);
}

void TWinControl::Repaint() {
    Invalidate();
    Update();
}

AnsiString TWinControl::GetText() {
    if (!FHandle) return FText;
    int n = GetWindowTextLengthA(FHandle);
    // The extra character makes room for the terminating null. The length asked for first may be
    // larger than the text copied, so the string is cut to the second count.
    AnsiString s(static_cast<size_t>(n) + 1, '\0');
    n = GetWindowTextA(FHandle, &s[0], n + 1);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

void TWinControl::SetTextInternal(const AnsiString& s) {
    FText = s;
    if (FHandle) SetWindowTextA(FHandle, s.c_str());
}

void TWinControl::VisibleChanged() {
    if (FHandle) {
        ShowWindow(FHandle, FVisible ? SW_SHOWNOACTIVATE : SW_HIDE);
    } else if (FVisible && FParent && FParent->HandleAllocated() && !IsLoading()) {
        // A control that was hidden when its parent's window was made may still lack one, so it is
        // created on showing.
        HandleNeeded();
    }
}

void TWinControl::FontChanged(TObject* sender) { TControl::FontChanged(sender); }

void TWinControl::UpdateShowing() {
    if (FVisible && FParent && FParent->HandleAllocated()) HandleNeeded();
}

void TWinControl::PaintWindow(HDC dc) {
    // A system control draws itself when its original procedure gets WM_PAINT with the target
    // device context in WParam. For other windows there is nothing to draw here; TCustomControl
    // overrides this to call Paint.
    if (!FSubclassed) return;
    TMessage pm;
    pm.Msg = WM_PAINT;
    pm.WParam = reinterpret_cast<WPARAM>(dc);
    DefaultHandler(pm);
}

void TWinControl::PaintControls(HDC dc, TControl* first) {
    auto it = FControls.begin();
    // Painting starts at the given child and goes on to the end of the list, or covers the whole
    // list when first is null.
    if (first) it = std::find(FControls.begin(), FControls.end(), first);
    std::vector<TControl*> list(it, FControls.end());
    POINT org{};
    GetViewportOrgEx(dc, &org);
    for (TControl* c : list) {
        if (!ContainsControl(c) || !c->Visible() || dynamic_cast<TWinControl*>(c)) continue;
        TRect b = c->BoundsRect();
        if (!RectVisible(dc, b.ptr())) continue;
        // The guard belongs to one turn of the loop, so each child starts from the saved origin
        // and clipping. With the origin at 5 and a child at left 20, the child's own 0 falls on
        // 25, and the clip keeps it inside its bounds.
        TSaveDCGuard save(dc);
        SetViewportOrgEx(dc, org.x + b.Left, org.y + b.Top, nullptr);
        IntersectClipRect(dc, 0, 0, b.Width(), b.Height());
        c->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
    }
}

void TWinControl::PaintHandler(TMessage& m) {
    // Background first, then the control's own drawing, then the windowless children on top of it.
    // An opaque control covers its whole area itself, so the fill is left out.
    auto paintInto = [this](HDC dc) {
        if (!FControlStyle.Contains(csOpaque) && !FSubclassed) {
            TRect r = GetClientRect();
            ::FillRect(dc, r.ptr(), FBrush->Handle());
        }
        PaintWindow(dc);
        PaintControls(dc, nullptr);
    };
    // With a device context handed in, as PaintTo does, the drawing goes straight there.
    // BeginPaint is for the window's own update region only.
    if (m.WParam) {
        paintInto(reinterpret_cast<HDC>(m.WParam));
        return;
    }
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(FHandle, &ps);
    // EndPaint must follow BeginPaint on every way out, including the early returns and an
    // exception from a paint handler.
    struct End {
        HWND H;
        PAINTSTRUCT* P;
        ~End() { EndPaint(H, P); }
    } end{FHandle, &ps};
    if (!dc) return;
    TRect cr = GetClientRect(), pr(ps.rcPaint);
    if (DoubleBuffered && !cr.IsEmpty() && !pr.IsEmpty()) {
        // Off-screen first, then one blit: no flicker, and a failing paint leaves the screen as it was.
        TMemoryDC mem(dc);
        TGdiHandle<HBITMAP> bmp(CreateCompatibleBitmap(dc, cr.Width(), cr.Height()));
        // When the memory device context or the bitmap cannot be had, the painting falls through
        // to the direct path below.
        if (mem.get() && bmp) {
            // Declared after the bitmap and so destroyed before it: the bitmap is out of the
            // device context by the time it is deleted. The bitmap has the size of the whole
            // client area, so the drawing needs no shift and only the clip limits it to the
            // invalid part.
            TSelectGuard sel(mem.get(), bmp.get());
            IntersectClipRect(mem.get(), pr.Left, pr.Top, pr.Right, pr.Bottom);
            paintInto(mem.get());
            BitBlt(dc, pr.Left, pr.Top, pr.Width(), pr.Height(), mem.get(), pr.Left, pr.Top,
                   SRCCOPY);
            return;
        }
    }
    paintInto(dc);
}

void TWinControl::PaintTo(HDC dc, int x, int y) {
    if (FSubclassed || (!FHandle && dynamic_cast<TForm*>(this) == nullptr && FParent == nullptr))
        HandleNeeded();
    TSaveDCGuard save(dc);
    POINT org{};
    GetViewportOrgEx(dc, &org);
    SetViewportOrgEx(dc, org.x + x, org.y + y, nullptr);
    TRect cr = GetClientRect();
    IntersectClipRect(dc, 0, 0, cr.Right, cr.Bottom);
    TMessage m;
    m.Msg = WM_PAINT;
    m.WParam = reinterpret_cast<WPARAM>(dc);
    if (FSubclassed) {
        DefaultHandler(m);
    } else {
        PaintHandler(m);
    }
    // PaintControls leaves out windowed children, so they are drawn here, each through its own
    // PaintTo. Their Left and Top are relative to the origin set above, which adds up through the
    // levels.
    std::vector<TControl*> list = FControls;
    for (TControl* c : list)
        if (auto* w = dynamic_cast<TWinControl*>(c); w && w->Visible())
            w->PaintTo(dc, w->Left(), w->Top());
}

void TWinControl::ReflectChildMessage(TMessage& m) {
    HWND child = nullptr;
    // WM_NOTIFY carries the child's window inside its header; the other messages sent here have it
    // in LParam.
    if (m.Msg == WM_NOTIFY)
        child = reinterpret_cast<NMHDR*>(m.LParam)->hwndFrom;
    else
        child = reinterpret_cast<HWND>(m.LParam);
    TWinControl* c = FindControl(child);
    if (c && c != this) {
        // The child gets its own notification shifted by CN_BASE, so a control can handle its
        // events in its own class. A window that belongs to no control here falls to the default
        // handling.
        m.Result = c->Perform(CN_BASE + m.Msg, m.WParam, m.LParam);
        return;
    }
    DefaultHandler(m);
}

void TWinControl::UpdateMouseControl(const TPoint& p) {
    TControl* now = ControlAtPos(p, false);
    // A windowed child gets its mouse messages itself, so over one the mouse counts as being on
    // this control.
    if (now && dynamic_cast<TWinControl*>(now)) now = nullptr;
    if (!now) now = this;
    if (now == FMouseControl) return;
    TControl* old = FMouseControl;
    // Set before the two notices, so that a handler which causes another mouse move already finds
    // the new state.
    FMouseControl = now;
    if (old && old != this) old->Perform(CM_MOUSELEAVE);
    if (now != this) now->Perform(CM_MOUSEENTER);
    // The system reports WM_MOUSELEAVE only on request and only once per request, so it is asked
    // for again after each change.
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, FHandle, 0};
    TrackMouseEvent(&t);
}

void TWinControl::CtlColor(TMessage& m) {
    HDC dc = reinterpret_cast<HDC>(m.WParam);
    SetTextColor(dc, static_cast<COLORREF>(ColorToRGB(FFont->Color())));
    SetBkColor(dc, static_cast<COLORREF>(ColorToRGB(FColor)));
    // The system paints the child's background with the returned brush. It stays the property of
    // FBrush.
    m.Result = reinterpret_cast<LRESULT>(FBrush->Handle());
}

void TWinControl::WindowPosChanged(const TMessage& m) {
    auto* wp = reinterpret_cast<WINDOWPOS*>(m.LParam);
    // Nothing is taken over when neither place nor size changed, nor while the window is
    // minimised, when its rectangle is not the one to remember.
    if (!FHandle || (wp->flags & SWP_NOSIZE && wp->flags & SWP_NOMOVE) || IsIconic(FHandle)) return;
    RECT r{};
    GetWindowRect(FHandle, &r);
    HWND parent = GetParent(FHandle);
    // The rectangle is in screen coordinates, while a child's Left and Top count from the parent's
    // client area. With that area starting at 100, 50, a child found at 130, 90 gets Left 30 and
    // Top 40.
    if (parent && (GetWindowLongPtrA(FHandle, GWL_STYLE) & WS_CHILD))
        MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    // Compared before the fields are overwritten, since afterwards the two sizes would be equal. A
    // mere move starts no layout.
    bool resized = r.right - r.left != FWidth || r.bottom - r.top != FHeight;
    FLeft = r.left;
    FTop = r.top;
    FWidth = r.right - r.left;
    FHeight = r.bottom - r.top;
    if (resized) {
        Resize();
        Realign();
    }
}

bool TWinControl::KeyMessage(TMessage& m) {
    Word key = static_cast<Word>(m.WParam);
    TShiftState s;
    // A negative result means that the high bit is set, that is, the key is down.
    if (GetKeyState(VK_SHIFT) < 0) s.Include(ssShift);
    if (GetKeyState(VK_CONTROL) < 0) s.Include(ssCtrl);
    if (GetKeyState(VK_MENU) < 0) s.Include(ssAlt);
    const TKeyEvent& e = m.Msg == WM_KEYDOWN ? OnKeyDown : OnKeyUp;
    if (e) e(this, key, s);
    if (key == 0) return true;  // the handler took the key
    // A handler may replace the key, and the default handling then sees the new one.
    m.WParam = key;
    return false;
}

bool TWinControl::CharMessage(TMessage& m) {
    if (!OnKeyPress) return false;
    char ch = static_cast<char>(m.WParam);
    OnKeyPress(this, ch);
    // A handler swallows the character by setting it to 0; true tells WndProc to stop there.
    if (ch == 0) return true;
    // Goes through unsigned char, so that a character such as 233 stays 233 and is not extended to
    // a negative value.
    m.WParam = static_cast<unsigned char>(ch);
    return false;
}

// A mouse message over a windowless child goes to that child, in its own coordinates; the
// child under a press keeps the mouse until the release.
bool TWinControl::MouseToGraphicChild(TMessage& m) {
    // The halves are signed: with the mouse captured, the pointer can be left of or above the
    // window, and 0xFFFB must be read as -5.
    TPoint p(static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam)));
    if (m.Msg == WM_MOUSEMOVE) UpdateMouseControl(p);
    // The child that was pressed keeps getting the messages even when the pointer is over a
    // sibling or outside the window.
    TControl* c = gCaptureControl && gCaptureControl->Parent() == this ? gCaptureControl
                                                                       : ControlAtPos(p, false);
    if (!c || dynamic_cast<TWinControl*>(c)) return false;
    if (m.Msg == WM_LBUTTONDOWN) {
        gCaptureControl = c;
        // The window takes the system's capture on behalf of the child, which has no window of its
        // own.
        SetCapture(FHandle);
    }
    if (m.Msg == WM_LBUTTONUP && gCaptureControl == c) {
        // The capture ends before the child hears of the release, so its handler may open a menu
        // or a dialog without the mouse still being held.
        gCaptureControl = nullptr;
        ReleaseCapture();
    }
    // With the pointer at 50, 40 and the child at 30, 25, the child gets 20, 15.
    m.Result = c->Perform(m.Msg, m.WParam, MAKELPARAM(p.X - c->Left(), p.Y - c->Top()));
    // The window's default handling would have asked for the context menu here.
    if (m.Msg == WM_RBUTTONUP && FHandle) {
        TPoint sp = ClientToScreen(p);
        // Sent with screen coordinates, which is the form ContextMenuMessage takes apart again.
        SendMessageA(FHandle, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(FHandle),
                     MAKELPARAM(sp.X, sp.Y));
    }
    return true;
}

namespace {
TShiftState KeyShift() {
    TShiftState s;
    if (GetKeyState(VK_SHIFT) < 0) s.Include(ssShift);
    if (GetKeyState(VK_CONTROL) < 0) s.Include(ssCtrl);
    if (GetKeyState(VK_MENU) < 0) s.Include(ssAlt);
    return s;
}
}  // namespace

bool TWinControl::MouseActivateMessage(TMessage& m) {
    // WM_MOUSEACTIVATE carries no position, so the cursor is asked for it and the point is
    // converted for the control that was hit.
    POINT sp;
    if (!GetCursorPos(&sp)) return false;
    TPoint p = ScreenToClient(TPoint(sp.x, sp.y));
    TControl* target = ControlAtPos(p, false);
    if (!target || dynamic_cast<TWinControl*>(target)) target = this;
    if (target != this) p = TPoint(p.X - target->Left(), p.Y - target->Top());
    // The high word names the mouse message that caused the activation, the low word the hit-test
    // code. Anything but a right or middle press counts as left.
    UINT press = HIWORD(m.LParam);
    TMouseButton b = press == WM_RBUTTONDOWN   ? mbRight
                     : press == WM_MBUTTONDOWN ? mbMiddle
                                               : mbLeft;
    TMouseActivate r =
        target->MouseActivate(b, KeyShift(), p.X, p.Y, static_cast<short>(LOWORD(m.LParam)));
    if (r == maDefault) return false;
    // Indexed by the TMouseActivate value, so the entries must keep the order of that enumeration.
    static const LRESULT kResult[] = {0, MA_ACTIVATE, MA_ACTIVATEANDEAT, MA_NOACTIVATE,
                                      MA_NOACTIVATEANDEAT};
    m.Result = kResult[r];
    return true;
}

bool TWinControl::ContextMenuMessage(TMessage& m) {
    TPoint sp(static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam)));
    TControl* target = this;
    // A request from the keyboard comes with -1, -1. That point is passed on unconverted, and the
    // control itself is the target, not a child under the mouse.
    TPoint p(-1, -1);
    if (sp.X != -1 || sp.Y != -1) {
        p = ScreenToClient(sp);
        TControl* c = ControlAtPos(p, false);
        if (c && !dynamic_cast<TWinControl*>(c)) {
            target = c;
            p = TPoint(p.X - c->Left(), p.Y - c->Top());
        }
    }
    if (!target->DoContextPopup(p)) return false;
    m.Result = 0;
    return true;
}

void TWinControl::BroadcastNotice(UINT msg) {
    TMessage b;
    b.Msg = msg;
    Broadcast(b);
}

// A case that returns has dealt with the message for good; one that breaks lets it go on to
// TControl's handling. Subclassed system controls keep their own painting, erasing, activation and
// menu behaviour, hence the tests of FSubclassed.
void TWinControl::WndProc(TMessage& m) {
    switch (m.Msg) {
    case WM_PAINT:
        if (!FSubclassed) {
            PaintHandler(m);
            return;
        }
        break;
    case WM_ERASEBKGND:
        if (!FSubclassed) {
            m.Result = 1;  // the paint fills the background off-screen
            return;
        }
        break;
    case WM_COMMAND:
        // With LParam 0 the command comes from a menu or an accelerator and there is no child to
        // send it back to.
        if (m.LParam) {
            ReflectChildMessage(m);
            return;
        }
        break;
    case WM_NOTIFY:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: ReflectChildMessage(m); return;
    case CN_CTLCOLOREDIT:
    case CN_CTLCOLORSTATIC:
    case CN_CTLCOLORBTN: CtlColor(m); return;
    case WM_WINDOWPOSCHANGED: WindowPosChanged(m); break;
    case WM_MOUSELEAVE:
        if (FMouseControl && FMouseControl != this) FMouseControl->Perform(CM_MOUSELEAVE);
        FMouseControl = nullptr;
        break;
    case WM_SETFOCUS:
        // The form learns of the new active control before OnEnter runs, so the handler already
        // sees it there.
        if (TForm* f = GetParentForm(this); f && f != this) f->SetActiveControl(this);
        if (OnEnter) OnEnter(this);
        break;
    case WM_KILLFOCUS:
        if (OnExit) OnExit(this);
        break;
    case WM_MOUSEACTIVATE:
        if (!FSubclassed && MouseActivateMessage(m)) return;
        break;
    case WM_CONTEXTMENU:
        if (!FSubclassed && ContextMenuMessage(m)) return;
        break;
    case WM_KEYDOWN:
    case WM_KEYUP:
        if (KeyMessage(m)) return;
        break;
    case WM_CHAR:
        if (CharMessage(m)) return;
        break;
    case CM_FONTCHANGED:
        // Only a system control needs to be told its font; the others use FFont when they paint.
        if (FHandle && FSubclassed)
            SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont->Handle()), TRUE);
        BroadcastNotice(CM_PARENTFONTCHANGED);
        return;
    case CM_COLORCHANGED:
        // The brush must have the new colour before the repaint, because PaintHandler fills the
        // background with it.
        FBrush->SetColor(FColor);
        BroadcastNotice(CM_PARENTCOLORCHANGED);
        Invalidate();
        return;
    case CM_BIDIMODECHANGED: BroadcastNotice(CM_PARENTBIDIMODECHANGED); return;
    case CM_ENABLEDCHANGED:
        if (FHandle) EnableWindow(FHandle, FEnabled);
        return;
    case WM_NCDESTROY:
        // The last message a window gets. The default handling needs FHandle and so runs first;
        // after that the binding is undone, and a later Handle call can create a fresh window.
        DefaultHandler(m);
        TControlCanvas::FreeDeviceContexts();
        if (FHandle) RemovePropA(FHandle, kControlProp);
        FHandle = nullptr;
        FMouseControl = nullptr;
        return;
    default:
        if (IsMouseMessage(m.Msg) && !FSubclassed && MouseToGraphicChild(m)) return;
        break;
    }
    TControl::WndProc(m);
}

void TWinControl::DefaultHandler(TMessage& m) {
    // A subclassed window goes back to the procedure it had before. Without a window nothing
    // happens and Result stays as it was.
    if (FHandle && FDefWndProc)
        m.Result = CallWindowProcA(FDefWndProc, FHandle, m.Msg, m.WParam, m.LParam);
    else if (FHandle)
        m.Result = DefWindowProcA(FHandle, m.Msg, m.WParam, m.LParam);
}

// ---- TCustomControl ------------------------------------------------------------------------------

const TClassInfo& TCustomControl::StaticClassInfo() {
    static const TClassInfo ci{
        "TCustomControl", &TWinControl::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

TCustomControl::TCustomControl(TComponent* owner)
    : TWinControl(owner), FCanvas(new TControlCanvas(this)) {}

TCustomControl::~TCustomControl() { delete FCanvas; }

void TCustomControl::Paint() {}

void TCustomControl::PaintWindow(HDC dc) {
    // The canvas drops a device context it may still hold before it borrows the one being painted.
    FCanvas->FreeHandle();
    FCanvas->SetHandle(dc);
    // The borrowed device context belongs to the caller, so the canvas must let go of it even when
    // Paint throws.
    struct Release {
        TControlCanvas* C;
        ~Release() { C->SetHandle(nullptr); }
    } release{FCanvas};
    Paint();
}

void ControlsInitialize() {}

void ControlsFinalize() { TControlCanvas::FreeDeviceContexts(); }
