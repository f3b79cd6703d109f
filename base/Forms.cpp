/*
 * Implements forms on top of Win32 windows, with a screen object that lists them and an
 * application object that pumps their messages. A form goes through construction, the reading of
 * its resource and OnCreate before it may show, and its flags in FFormState tell SetVisible and
 * Close which stage it is in. Messages travel from Run or ShowModal through HandleMessage and
 * ProcessMessage, where Return, Escape and Tab are offered to the form before normal dispatch.
 * Terminate sets the ending flag at once, while the loops stop when the quit message is taken from
 * the queue. FormsInitialize creates the two globals that forms register with and consult.
 */
#include "base/Forms.h"

#include "base/FormReader.h"
#include "base/ReadUndo.h"
#include "base/StdCtrls.h"

#include <algorithm>
#include <exception>

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

const TEnumNames FormBorderStyleNames{"bsNone",   "bsSingle",     "bsSizeable",
                                      "bsDialog", "bsToolWindow", "bsSizeToolWin"};
const TEnumNames PositionNames{"poDesigned",        "poDefault",        "poDefaultPosOnly",
                               "poDefaultSizeOnly", "poScreenCenter",   "poDesktopCenter",
                               "poMainFormCenter",  "poOwnerFormCenter"};
const TEnumNames FormStyleNames{"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"};
const TEnumNames WindowStateNames{"wsNormal", "wsMinimized", "wsMaximized"};
const TEnumNames BorderIconNames{"biSystemMenu", "biMinimize", "biMaximize", "biHelp"};

// ---- TForm ---------------------------------------------------------------------------------------

namespace {
// Values of the form text that only the designer needs.
TPropInfo Ignored(const char* name) {
    // The setter takes the value and drops it, so the name is registered for reading while the
    // form stays unchanged.
    return props::Custom(name, [](TPersistent*, const TPropValue&) {});
}
}  // namespace

// Built once, on the first call. Most values go through the form's setters, so one read from form
// text meets the same rules as one set in code: a FormStyle of fsMDIChild, for example, raises
// EInvalidOperation during the read.
const TClassInfo& TForm::StaticClassInfo() {
    static const TClassInfo ci{
        "TForm",
        &TCustomControl::StaticClassInfo(),
        nullptr,
        {props::Enum("BorderStyle", &TForm::SetBorderStyle, FormBorderStyleNames),
         props::Set("BorderIcons", &TForm::SetBorderIcons, BorderIconNames),
         props::Enum("Position", &TForm::SetPosition, PositionNames),
         props::Enum("FormStyle", &TForm::SetFormStyle, FormStyleNames),
         props::Enum("WindowState", &TForm::SetWindowState, WindowStateNames),
         props::Bool("AlphaBlend", &TForm::SetAlphaBlend),
         props::Int("AlphaBlendValue", &TForm::SetAlphaBlendValue),
         props::Custom("KeyPreview",
                       [](TPersistent* o, const TPropValue& v) {
                           dynamic_cast<TForm&>(*o).KeyPreview = props::AsBool(v, "KeyPreview");
                       }),
         props::EventField("OnCreate", &TForm::OnCreate),
         props::EventField("OnDestroy", &TForm::OnDestroy),
         props::EventField("OnShow", &TForm::OnShow),
         props::EventField("OnHide", &TForm::OnHide),
         props::EventField("OnActivate", &TForm::OnActivate),
         props::EventField("OnDeactivate", &TForm::OnDeactivate),
         props::EventField("OnClose", &TForm::OnClose),
         props::EventField("OnCloseQuery", &TForm::OnCloseQuery),
         props::EventField("OnPaint", &TForm::OnPaint),
         Ignored("PixelsPerInch"),
         Ignored("TextHeight"),
         Ignored("TextWidth"),
         Ignored("OldCreateOrder"),
         Ignored("Scaled"),
         Ignored("DesignSize")},
        {},
        {}};
    return ci;
}

// Writes the fields directly because there is no window to update yet. The brush has to be given
// FColor by hand for the same reason: no colour setter runs here.
TForm::TForm(TComponent* owner) : TCustomControl(owner) {
    FVisible = false;
    FColor = clBtnFace;
    FParentColor = false;
    FParentFont = false;
    FParentBiDiMode = false;
    FWidth = 320;
    FHeight = 240;
    FBrush->SetColor(FColor);
    FControlStyle = {csAcceptsControls, csCaptureMouse, csClickEvents, csSetCaption,
                     csDoubleClicks};
    // Stays set until AfterConstruction has read the resource. Meanwhile SetVisible only records
    // the value, so a half-read form cannot appear.
    FFormState.Include(fsCreating);
}

// FCreateNew makes AfterConstruction skip the resource, for a form of a derived class that is
// built wholly in code.
TForm::TForm(TComponent* owner, TCreateNew) : TForm(owner) { FCreateNew = true; }

// Repeats the removal that BeforeDestruction makes, so the list holds no dangling pointer even if
// that step did not run. When the form is already off the list, the erase removes nothing.
TForm::~TForm() {
    if (Screen) {
        auto& v = Screen->FForms;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

void TForm::AfterConstruction() {
    TCustomControl::AfterConstruction();
    if (Screen) Screen->FForms.push_back(this);
    // A plain TForm has no resource of its own and is left as constructed. Any derived class must
    // have one unless it was made with TCreateNew, otherwise construction fails with EResNotFound.
    if (!FCreateNew && std::string(ClassName()) != "TForm") {
        if (!InitInheritedComponent(this))
            throw EResNotFound(Format(SysConst::SResNotFound, UpperCase(ClassName())));
    }
    FFormState.Exclude(fsCreating);
    // Runs with the components already read and fsCreating already cleared. A failing handler is
    // reported and the form lives on; without an application object the exception leaves the
    // constructor's caller to deal with it.
    if (OnCreate) {
        try {
            OnCreate(this);
        } catch (...) {
            if (!Application) throw;
            Application->HandleException(this);
        }
    }
    // A wish to be visible recorded during the read is carried out here. The flag goes back to
    // false first, so that SetVisible(true) starts from a hidden form and does the full work:
    // window, OnShow, position.
    if (FVisible) {
        FVisible = false;
        SetVisible(true);
    }
}

// OnDestroy comes first, while the form is still listed and its components still exist. No
// exception from the handler gets out, so the rest of the teardown runs in any case.
void TForm::BeforeDestruction() {
    if (OnDestroy) {
        try {
            OnDestroy(this);
        } catch (...) {
            if (Application) Application->HandleException(this);
        }
    }
    if (Screen) {
        auto& v = Screen->FForms;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // Application keeps a bare pointer to its main form, which would dangle after this.
    if (Application && Application->FMainForm == this) Application->FMainForm = nullptr;
    FActiveControl = nullptr;
    TCustomControl::BeforeDestruction();
}

// Derives the style from the border style and icons alone. With bsDialog and all icons set, the
// result has WS_POPUP, WS_CAPTION, WS_BORDER and WS_SYSMENU but no minimize or maximize box, as
// those need bsSingle or bsSizeable. WS_VISIBLE is not included, so a caller that rewrites the
// style of a live window must add it.
DWORD TForm::WindowStyle() const {
    DWORD s = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    switch (FBorderStyle) {
    case bsNone: s |= WS_POPUP; break;
    case bsSingle: s |= WS_CAPTION | WS_BORDER; break;
    case bsSizeable: s |= WS_CAPTION | WS_THICKFRAME; break;
    case bsDialog: s |= WS_POPUP | WS_CAPTION | WS_BORDER; break;
    case bsToolWindow: s |= WS_CAPTION | WS_BORDER; break;
    case bsSizeToolWin: s |= WS_CAPTION | WS_THICKFRAME; break;
    }
    if (FBorderStyle != bsNone && FBorderIcons.Contains(biSystemMenu)) s |= WS_SYSMENU;
    if (FBorderStyle == bsSingle || FBorderStyle == bsSizeable) {
        if (FBorderIcons.Contains(biMinimize)) s |= WS_MINIMIZEBOX;
        if (FBorderIcons.Contains(biMaximize)) s |= WS_MAXIMIZEBOX;
    }
    return s;
}

DWORD TForm::WindowExStyle() const {
    DWORD x = 0;
    if (FBorderStyle == bsDialog) x |= WS_EX_DLGMODALFRAME;
    if (FBorderStyle == bsToolWindow || FBorderStyle == bsSizeToolWin) x |= WS_EX_TOOLWINDOW;
    if (FFormStyle == fsStayOnTop) x |= WS_EX_TOPMOST;
    if (FAlphaBlend) x |= WS_EX_LAYERED;
    return x;
}

DWORD TForm::BorderStyleFlags() const { return WindowStyle(); }

// Replaces the base's styles instead of adding to them. Since WindowStyle has no WS_CHILD,
// WndParent acts as the owner window: Windows keeps the form above it and destroys the form's
// window along with it.
void TForm::CreateParams(TCreateParams& p) {
    TCustomControl::CreateParams(p);
    p.Style = WindowStyle();
    p.ExStyle = WindowExStyle();
    p.WndParent = Application ? Application->Handle() : nullptr;
    p.WindowClass.style = CS_DBLCLKS;
}

// A recreated window has neither a chosen place nor an alpha value, so the next show positions it
// again and the alpha is set anew.
void TForm::CreateHandleDone() {
    FPositioned = false;
    ApplyAlpha();
}

// Does nothing without a window, since CreateHandleDone calls it again once there is one.
// WS_EX_LAYERED must be on before SetLayeredWindowAttributes, which fails on a window without it;
// taking the style off makes the window opaque again.
void TForm::ApplyAlpha() {
    if (!FHandle) return;
    LONG_PTR ex = GetWindowLongPtrA(FHandle, GWL_EXSTYLE);
    if (FAlphaBlend) {
        if (!(ex & WS_EX_LAYERED)) SetWindowLongPtrA(FHandle, GWL_EXSTYLE, ex | WS_EX_LAYERED);
        SetLayeredWindowAttributes(FHandle, 0, static_cast<BYTE>(FAlphaBlendValue), LWA_ALPHA);
    } else if (ex & WS_EX_LAYERED) {
        SetWindowLongPtrA(FHandle, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
    }
}

// Centres the form by the chosen rule and leaves it where it is for the others, such as
// poDesigned. A 320x240 form on a 1920x1080 screen goes to (800, 420). poOwnerFormCenter tries the
// owner, then the main form; if the one found is this form itself or has no window, the screen is
// used.
void TForm::ApplyPosition() {
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    TPosition pos = FPosition;
    TForm* center = nullptr;
    if (pos == poMainFormCenter || pos == poOwnerFormCenter) {
        center = pos == poOwnerFormCenter ? dynamic_cast<TForm*>(Owner()) : nullptr;
        if (!center && Application) center = Application->MainForm();
        if (!center || center == this || !center->HandleAllocated()) pos = poScreenCenter;
    }
    if (pos == poScreenCenter || pos == poDesktopCenter) {
        SetBounds((sw - FWidth) / 2, (sh - FHeight) / 2, FWidth, FHeight);
    } else if (center) {
        SetBounds(center->Left() + (center->Width() - FWidth) / 2,
                  center->Top() + (center->Height() - FHeight) / 2, FWidth, FHeight);
    }
}

void TForm::SetBorderStyle(TFormBorderStyle v) {
    if (v == FBorderStyle) return;
    FBorderStyle = v;
    if (FHandle) {
        // The current WS_VISIBLE bit is carried over because this call replaces the whole style,
        // and without it a form on screen would be marked hidden.
        SetWindowLongPtrA(
            FHandle, GWL_STYLE,
            static_cast<LONG_PTR>(WindowStyle() | (IsWindowVisible(FHandle) ? WS_VISIBLE : 0)));
        SetWindowLongPtrA(FHandle, GWL_EXSTYLE, static_cast<LONG_PTR>(WindowExStyle()));
        // Windows caches the frame, so a new style shows only after SWP_FRAMECHANGED. The zero
        // position and size are ignored because of the other flags.
        SetWindowPos(FHandle, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
}

void TForm::SetBorderIcons(TBorderIcons v) {
    if (v == FBorderIcons) return;
    FBorderIcons = v;
    if (FHandle) {
        SetWindowLongPtrA(
            FHandle, GWL_STYLE,
            static_cast<LONG_PTR>(WindowStyle() | (IsWindowVisible(FHandle) ? WS_VISIBLE : 0)));
        SetWindowPos(FHandle, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
}

void TForm::SetFormStyle(TFormStyle v) {
    if (v == FFormStyle) return;
    // Refused before the field is stored, so the form keeps its former style.
    if (v == fsMDIChild || v == fsMDIForm) throw EInvalidOperation("MDI forms are not supported");
    FFormStyle = v;
    // The topmost state of an existing window can be changed only through SetWindowPos, not by
    // rewriting its extended style.
    if (FHandle)
        SetWindowPos(FHandle, v == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TForm::SetWindowState(TWindowState v) {
    if (v == FWindowState) return;
    FWindowState = v;
    // A hidden form just keeps the state; SetVisible turns it into the show command later.
    if (FHandle && IsWindowVisible(FHandle))
        ShowWindow(FHandle, v == wsMinimized   ? SW_MINIMIZE
                            : v == wsMaximized ? SW_MAXIMIZE
                                               : SW_RESTORE);
}

void TForm::SetAlphaBlend(bool v) {
    if (v == FAlphaBlend) return;
    FAlphaBlend = v;
    ApplyAlpha();
}

void TForm::SetAlphaBlendValue(int v) {
    // Clamped to what a BYTE can hold before the cast in ApplyAlpha: 300 becomes 255 and -5
    // becomes 0.
    v = std::max(0, std::min(255, v));
    if (v == FAlphaBlendValue) return;
    FAlphaBlendValue = v;
    ApplyAlpha();
}

// Answers from the window if there is one, then from a client size still waiting for Loaded, and
// last by subtracting the frame from the outer size. Adjusting an empty rectangle yields the bare
// frame: if that is 16 wide and 39 high, a 320x240 form has a client area of 304x201.
TRect TForm::GetClientRect() {
    if (FHandle) return TWinControl::GetClientRect();
    if (FPendingClientWidth >= 0) return Rect(0, 0, FPendingClientWidth, FPendingClientHeight);
    RECT r{0, 0, 0, 0};
    AdjustWindowRectEx(&r, WindowStyle(), FALSE, WindowExStyle());
    return Rect(0, 0, std::max<LONG>(0, FWidth - (r.right - r.left)),
                std::max<LONG>(0, FHeight - (r.bottom - r.top)));
}

void TForm::SetClientSize(int width, int height) {
    if (IsLoading()) {
        // The border style may still follow in the form text: applied in Loaded.
        FPendingClientWidth = width;
        FPendingClientHeight = height;
        return;
    }
    if (FHandle) {
        TWinControl::SetClientSize(width, height);
        return;
    }
    // The reverse of GetClientRect's sum: with a frame of 16 by 39, a client size of 304x201 gives
    // bounds of 320x240.
    RECT r{0, 0, 0, 0};
    AdjustWindowRectEx(&r, WindowStyle(), FALSE, WindowExStyle());
    SetBounds(FLeft, FTop, width + (r.right - r.left), height + (r.bottom - r.top));
}

void TForm::Loaded() {
    TCustomControl::Loaded();
    if (FPendingClientWidth >= 0) {
        // The pending size is copied and reset before use, so GetClientRect no longer answers with
        // it while the bounds change. The form must have left the loading state by now, or
        // SetClientSize would only store the size again.
        int w = FPendingClientWidth, h = FPendingClientHeight;
        FPendingClientWidth = FPendingClientHeight = -1;
        SetClientSize(w, h);
    }
    ApplyAlpha();
}

void TForm::Notification(TComponent* c, TOperation op) {
    TCustomControl::Notification(c, op);
    // Relies on the FreeNotification request made wherever FActiveControl is set to a control.
    if (op == opRemove && c == FActiveControl) FActiveControl = nullptr;
}

// Notes the active control and the focused window before a read changes them. The focus is noted
// only when it lies in this form, so that undoing does not take it from another one.
std::function<void()> TForm::SaveState() {
    TWinControl* focused = nullptr;
    if (FHandle)
        if (HWND h = GetFocus(); h && (h == FHandle || IsChild(FHandle, h)))
            focused = FindControl(h);
    // Put off to the focus stage of the undo, when parents are back in place. Either control may
    // have been freed by then, so alive compares the pointer before anything is called through it.
    TReadUndo::Later(this, TReadUndo::upFocus, [this, active = FActiveControl, focused] {
        auto alive = [](TWinControl* c) {
            return c && !TReadUndo::IsGone(static_cast<TComponent*>(c));
        };
        if (FActiveControl != active) {
            FActiveControl = alive(active) ? active : nullptr;
            if (FActiveControl) FreeNotification(FActiveControl);
        }
        // The focus goes back only to a control that still belongs to this form, has a window and
        // has lost the focus.
        if (alive(focused) && (focused == this || GetParentForm(focused) == this) &&
            focused->HandleAllocated() && GetFocus() != focused->Handle())
            ::SetFocus(focused->Handle());
    });
    return TCustomControl::SaveState();
}

// A failing show or hide handler is reported and the form goes on showing or hiding, as the
// framework does.
void TForm::DoShow() {
    if (!OnShow) return;
    try {
        OnShow(this);
    } catch (...) {
        if (!Application) throw;
        Application->HandleException(this);
    }
}

void TForm::DoHide() {
    if (!OnHide) return;
    try {
        OnHide(this);
    } catch (...) {
        if (!Application) throw;
        Application->HandleException(this);
    }
}

// Catches nothing, unlike DoShow: a failing OnClose stops the close, and the exception passes to
// the caller.
void TForm::DoClose(TCloseAction& action) {
    if (OnClose) OnClose(this, action);
}

void TForm::Activate() {
    if (OnActivate) OnActivate(this);
}

void TForm::Deactivate() {
    if (OnDeactivate) OnDeactivate(this);
}

void TForm::Show() {
    SetVisible(true);
    // OnShow may have hidden the form again, hence the second look at FVisible. Without
    // SWP_NOACTIVATE this also activates a form that was already showing behind others.
    if (FHandle && FVisible) SetWindowPos(FHandle, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void TForm::Hide() { SetVisible(false); }

void TForm::VisibleChanged() {}

void TForm::ShowingChanged() {}

void TForm::SetVisible(bool v) {
    if (IsLoading() || FFormState.Contains(fsCreating)) {
        FVisible = v;
        return;
    }
    if (v) {
        // FVisible alone is not enough to return: the flag may be set while the window does not
        // exist or is not shown.
        if (FVisible && FHandle && IsWindowVisible(FHandle)) return;
        FVisible = true;
        FFormState.Include(fsVisible);
        HandleNeeded();
        // OnShow runs before the window shows, hence before its first activation.
        DoShow();
        // The handler may have hidden the form or lost its window.
        if (!FVisible || !FHandle) return;
        // Done after OnShow, so a size set there is used for centring, and once per window, so a
        // form the user has moved reappears where it was left.
        if (!FPositioned) {
            ApplyPosition();
            FPositioned = true;
        }
        int before = FActivateCount;
        int cmd = FWindowState == wsMinimized   ? SW_SHOWMINIMIZED
                  : FWindowState == wsMaximized ? SW_SHOWMAXIMIZED
                                                : SW_SHOWNORMAL;
        ShowWindow(FHandle, cmd);
        // Without a window manager showing may not activate: ask for it once, never again after
        // an activation (its handler may have run the whole program meanwhile).
        if (FHandle && FActivateCount == before && FVisible &&
            (!Application || !Application->Ending()) && GetActiveWindow() != FHandle &&
            IsWindowEnabled(FHandle))
            SetActiveWindow(FHandle);
    } else {
        if (!FVisible) return;
        // Cleared before OnHide, so a Hide called from the handler returns at once. The window is
        // still on screen while the handler runs.
        FVisible = false;
        FFormState.Exclude(fsVisible);
        if (FHandle && IsWindowVisible(FHandle)) {
            DoHide();
            ShowWindow(FHandle, SW_HIDE);
        }
    }
}

bool TForm::CloseQuery() {
    bool can = true;
    if (OnCloseQuery) OnCloseQuery(this, can);
    return can;
}

// A modal form only gets its result here; the loop in ShowModal then asks CloseQuery and DoClose,
// so the handlers run once per attempt. Otherwise OnCloseQuery may refuse, and OnClose may change
// the default caHide. For the main form every action except caNone ends the application.
void TForm::Close() {
    if (FFormState.Contains(fsModal)) {
        FModalResult = mrCancel;
        return;
    }
    // The main form's close has already ended the application (the quit may still be on its
    // way): its close handlers ran and must not run again.
    if (Application && Application->MainForm() == this && Application->Ending()) return;
    if (!CloseQuery()) return;
    TCloseAction action = caHide;
    DoClose(action);
    if (action == caNone) return;
    if (Application && Application->MainForm() == this) {
        Application->Terminate();
    } else if (action == caHide) {
        Hide();
    } else if (action == caMinimize) {
        SetWindowState(wsMinimized);
    } else {
        Release();
    }
}

namespace {
// Keep is the modal form's own window; List holds just the windows this call disabled.
struct TDisabledWindows {
    HWND Keep;
    std::vector<HWND> List;
};
BOOL CALLBACK DisableOne(HWND h, LPARAM p) {
    auto* d = reinterpret_cast<TDisabledWindows*>(p);
    // Windows that are already disabled stay off the list. With nested modal forms, the inner one
    // therefore does not enable what the outer one had disabled.
    if (h != d->Keep && IsWindowVisible(h) && IsWindowEnabled(h)) {
        d->List.push_back(h);
        EnableWindow(h, FALSE);
    }
    return TRUE;
}
}  // namespace

// Shows the form and runs a message loop of its own until a modal result is accepted, with the
// thread's other visible windows disabled. The checks come before any state is changed, so a
// refused call leaves nothing to restore.
int TForm::ShowModal() {
    if (FVisible && FHandle && IsWindowVisible(FHandle))
        throw EInvalidOperation("Cannot make a visible window modal");
    if (!FEnabled || FFormState.Contains(fsModal))
        throw EInvalidOperation("Cannot make a visible window modal");
    if (!Application) throw EInvalidOperation("No application object");
    // A control holding the mouse capture would go on receiving mouse input meant for the modal
    // form.
    if (GetCapture()) ReleaseCapture();
    HWND previous = GetActiveWindow();
    FFormState.Include(fsModal);
    FModalResult = mrNone;
    // The window must exist before the others are disabled, so that its handle can be named as the
    // one to keep.
    HandleNeeded();
    TDisabledWindows disabled{FHandle, {}};
    EnumThreadWindows(GetCurrentThreadId(), &DisableOne, reinterpret_cast<LPARAM>(&disabled));
    ++Application->FModalLevel;
    // Runs on both the normal and the failing way out. Windows may have been destroyed during the
    // loop, hence IsWindow; they are enabled before the earlier active window, possibly one of
    // them, is activated.
    auto restore = [&] {
        --Application->FModalLevel;
        for (HWND h : disabled.List)
            if (IsWindow(h)) EnableWindow(h, TRUE);
        FFormState.Exclude(fsModal);
        if (previous && IsWindow(previous)) SetActiveWindow(previous);
    };
    try {
        Show();
        while (true) {
            if (Application->Terminated()) FModalResult = mrCancel;
            if (FModalResult != mrNone) {
                // The modal result closes the form, unless its close handlers refuse.
                TCloseAction action = caNone;
                // Example of a refusal: Close sets mrCancel, OnCloseQuery answers false, action
                // stays caNone, the result goes back to mrNone and the loop continues. An
                // application that has terminated does not ask and cannot be refused.
                if (Application->Terminated() || CloseQuery()) {
                    action = caHide;
                    DoClose(action);
                }
                if (action != caNone || Application->Terminated()) break;
                FModalResult = mrNone;
            }
            Application->HandleMessage();
        }
        Hide();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return FModalResult;
}

// Posted rather than done at once, so that a handler now running on the form, such as OnClose, can
// return first.
void TForm::Release() { PostMessageA(Handle(), CM_RELEASE, 0, 0); }

void TForm::SetActiveControl(TWinControl* c) {
    if (c == FActiveControl) return;
    FActiveControl = c;
    if (c) FreeNotification(c);
    // Moves the focus only while the form is active. For an inactive form the control is just
    // remembered, and WM_ACTIVATE focuses it later.
    if (c && FActive && c->HandleAllocated() && c->CanFocus()) ::SetFocus(c->Handle());
}

// Focuses even when the control already is the active one, where SetActiveControl returns early,
// and even when the form is not active.
void TForm::FocusControl(TWinControl* c) {
    SetActiveControl(c);
    if (c && FHandle && c->CanFocus()) ::SetFocus(c->Handle());
}

void TForm::Invalidate() { TCustomControl::Invalidate(); }

void TForm::Paint() {
    if (OnPaint) OnPaint(this);
}

namespace {
// Searches depth first in child order and returns the first match. A hidden or disabled container
// is skipped with everything in it, so Return cannot press a button the user cannot reach.
TButton* FindButton(TWinControl* parent, bool isDefault) {
    for (int i = 0; i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (!c->Visible() || !c->Enabled()) continue;
        if (auto* b = dynamic_cast<TButton*>(c); b && (isDefault ? b->Default() : b->Cancel()))
            return b;
        if (auto* w = dynamic_cast<TWinControl*>(c))
            if (TButton* b = FindButton(w, isDefault)) return b;
    }
    return nullptr;
}
}  // namespace

// A result of 1 tells IsDialogKeyMessage that the key is used up and must not be dispatched; if it
// stays unset, the key goes on to the focused control.
void TForm::DialogKey(TMessage& m) {
    WPARAM key = m.WParam;
    if (key == VK_RETURN || key == VK_ESCAPE) {
        TButton* target = nullptr;
        // For Return a focused button wins over the default one, provided it is on this form.
        // Escape goes straight to the Cancel button, and without one it cancels a modal form.
        if (key == VK_RETURN) target = dynamic_cast<TButton*>(FindControl(GetFocus()));
        if (target && GetParentForm(target) != this) target = nullptr;
        if (!target) target = FindButton(this, key == VK_RETURN);
        if (target) {
            target->Click();
            m.Result = 1;
        } else if (key == VK_ESCAPE && FFormState.Contains(fsModal)) {
            FModalResult = mrCancel;
            m.Result = 1;
        }
    } else if (key == VK_TAB && FHandle) {
        // A negative key state means Shift is held, which makes the search go backwards.
        HWND next = GetNextDlgTabItem(FHandle, GetFocus(), GetKeyState(VK_SHIFT) < 0);
        if (next) {
            ::SetFocus(next);
            m.Result = 1;
        }
    }
}

void TForm::WndProc(TMessage& m) {
    switch (m.Msg) {
    case WM_ACTIVATE: {
        bool active = LOWORD(m.WParam) != WA_INACTIVE;
        // Comes first because the default handling puts the focus on the form itself, which would
        // undo the move to the active control below.
        DefaultHandler(m);
        m.Result = 0;
        if (active) {
            // SetVisible compares this count before and after ShowWindow to learn whether showing
            // activated the form.
            ++FActivateCount;
            FActive = true;
            FFormState.Include(fsActivated);
            if (FActiveControl && FActiveControl->HandleAllocated())
                ::SetFocus(FActiveControl->Handle());
            // Until the loop sees the quit, windows of other programs may hand the activation
            // back; a handler run then would start the form's work again in an ending program.
            if (!Application || !Application->Ending()) Activate();
        } else {
            FActive = false;
            Deactivate();
        }
        return;
    }
    case WM_SETFOCUS:
        // Focus that lands on the form itself is passed on to its active control.
        if (FActiveControl && FActiveControl->HandleAllocated() && FActiveControl->CanFocus()) {
            ::SetFocus(FActiveControl->Handle());
            return;
        }
        break;
    // Not passed on, since the default handling would destroy the window without asking.
    case WM_CLOSE: Close(); return;
    case CM_DIALOGKEY: DialogKey(m); return;
    case WM_NCDESTROY: FActive = false; break;
    default: break;
    }
    TCustomControl::WndProc(m);
}

// ---- TScreen -------------------------------------------------------------------------------------

int TScreen::PixelsPerInch() const {
    TScreenDC dc;
    // Falls back to 96, the standard Windows value, when no screen device context can be had.
    return dc.get() ? GetDeviceCaps(dc.get(), LOGPIXELSY) : 96;
}

TForm* TScreen::ActiveForm() const {
    HWND a = GetActiveWindow();
    for (TForm* f : FForms)
        if (f->HandleAllocated() && f->Handle() == a) return f;
    return nullptr;
}

// ---- TApplication --------------------------------------------------------------------------------

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}

TApplication::~TApplication() {
    if (FHandle) DestroyWindow(FHandle);
}

void TApplication::BeforeDestruction() {
    FMainForm = nullptr;
    TComponent::BeforeDestruction();
}

HINSTANCE TApplication::Instance() const { return GetModuleHandleA(nullptr); }

// Creates the window on first use. It has no size and is not shown; it serves as the owner of the
// forms' windows. The class is looked up first because registering the same name twice fails.
HWND TApplication::Handle() {
    if (!FHandle) {
        const char* cls = "TApplication";
        WNDCLASSA wc{};
        if (!GetClassInfoA(Instance(), cls, &wc)) {
            wc.lpfnWndProc = &DefWindowProcA;
            wc.hInstance = Instance();
            wc.lpszClassName = cls;
            RegisterClassA(&wc);
        }
        FHandle =
            CreateWindowExA(0, cls, Title().c_str(),
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            0, 0, 0, 0, nullptr, nullptr, Instance(), nullptr);
    }
    return FHandle;
}

// FTitleSet, not an empty FTitle, decides, so a title set to empty stays empty. Otherwise the
// program's file name without extension is used: Demo.exe gives Demo.
AnsiString TApplication::Title() const {
    if (FTitleSet) return FTitle;
    return ChangeFileExt(ExtractFileName(ExeName()), "");
}

void TApplication::SetTitle(const AnsiString& t) {
    FTitle = t;
    FTitleSet = true;
    if (FHandle) SetWindowTextA(FHandle, t.c_str());
}

void TApplication::Initialize() { Handle(); }

void TApplication::DoneApplication() {
    // Cleared before the components go, so forms being destroyed no longer count as the main form.
    FMainForm = nullptr;
    DestroyComponents();
}

// Returns at once without a main form. Exceptions are caught per message, so one failing handler
// is reported and the loop carries on.
void TApplication::Run() {
    if (!FMainForm) return;
    if (ShowMainForm) {
        try {
            FMainForm->SetVisible(true);
        } catch (...) {
            HandleException(this);
        }
    }
    // Terminated first: a nested loop may already have taken the quit message.
    while (!FTerminated) {
        try {
            HandleMessage();
        } catch (...) {
            HandleException(this);
        }
    }
}

bool TApplication::IsDialogKeyMessage(MSG& msg) {
    if (msg.message != WM_KEYDOWN) return false;
    if (msg.wParam != VK_RETURN && msg.wParam != VK_ESCAPE && msg.wParam != VK_TAB) return false;
    // A window that belongs to no control, or to a control outside a form, gets its key by normal
    // dispatch.
    TWinControl* c = TWinControl::FindControl(msg.hwnd);
    // An edit that wants the key (multi-line) keeps it.
    if (c && (SendMessageA(msg.hwnd, WM_GETDLGCODE, msg.wParam, reinterpret_cast<LPARAM>(&msg)) &
              DLGC_WANTALLKEYS))
        return false;
    TForm* f = c ? GetParentForm(c) : nullptr;
    if (!f) return false;
    return f->Perform(CM_DIALOGKEY, msg.wParam, msg.lParam) != 0;
}

// Returns whether a message was taken, not whether it was handled. The quit message is removed
// from the queue here, so FTerminated is the only trace that outer loops have of it.
bool TApplication::ProcessMessage(MSG& msg) {
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    if (msg.message == WM_QUIT) {
        FTerminated = true;
        return true;
    }
    bool handled = false;
    if (OnMessage) OnMessage(msg, handled);
    if (!handled && !IsDialogKeyMessage(msg)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (ProcessMessage(msg)) {}
}

void TApplication::HandleMessage() {
    MSG msg;
    if (ProcessMessage(msg)) return;
    Idle();
    // OnIdle may have processed messages and taken the quit; waiting then could block an
    // application that should end.
    if (!FTerminated) WaitMessage();
}

void TApplication::Idle() {
    TControlCanvas::FreeDeviceContexts();
    if (OnIdle) OnIdle(this);
}

// Windows delivers the quit message after the other posted ones, so handlers can still run after
// this call. FEnding lets Close and WM_ACTIVATE know during that time.
void TApplication::Terminate() {
    FEnding = true;
    PostQuitMessage(0);
}

// Works only inside a catch block; elsewhere there is no current exception and it returns.
// Rethrowing sorts the exception by type: EAbort ends silently, so its clause must precede
// Exception, and foreign types are wrapped so that OnException receives one type.
void TApplication::HandleException(TObject* sender) {
    std::exception_ptr p = std::current_exception();
    if (!p) return;
    try {
        try {
            std::rethrow_exception(p);
        } catch (const EAbort&) {
            return;
        } catch (const Exception& e) {
            if (OnException)
                OnException(sender, e);
            else
                ShowException(e);
        } catch (const std::exception& e) {
            Exception ex(e.what());
            if (OnException)
                OnException(sender, ex);
            else
                ShowException(ex);
        } catch (...) {
            Exception ex;
            if (OnException)
                OnException(sender, ex);
            else
                ShowException(ex);
        }
    } catch (...) {
        // A failing exception handler must not take the process down.
    }
}

void TApplication::ShowException(const Exception& e) {
    AnsiString msg = e.Message();
    // Adds a full stop when the last character sorts above it: "Not found" becomes "Not found.",
    // while "Stop!" stays, as '!' is 33 and '.' is 46. The unsigned cast makes letters beyond
    // ASCII count as above it too.
    if (!msg.empty() && static_cast<unsigned char>(msg.back()) > '.') msg += '.';
    MessageBox(msg, Title(), MB_OK | MB_ICONSTOP);
}

int TApplication::MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags) {
    HWND owner = GetActiveWindow();
    // With no active window in this thread, a visible main form becomes the owner, so the box does
    // not open behind it.
    if (!owner && FMainForm && FMainForm->HandleAllocated() && IsWindowVisible(FMainForm->Handle()))
        owner = FMainForm->Handle();
    return ::MessageBoxA(owner, text.c_str(), caption.c_str(), flags);
}

void FormsInitialize() {
    if (!Screen) Screen = CreateComponent<TScreen>(nullptr);
    if (!Application) Application = CreateComponent<TApplication>(nullptr);
}

// Application goes first, because the forms it owns take themselves off Screen's list while being
// destroyed.
void FormsFinalize() {
    FreeAndNil(Application);
    FreeAndNil(Screen);
}
