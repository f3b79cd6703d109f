// Controls of the class layer: TControl, the windowless TGraphicControl, the windowed
// TWinControl and TCustomControl, and the control messages.
//
// Messages reach a control through its virtual WndProc(TMessage&): a derived control overrides
// it, handles what it wants and passes the rest to the inherited WndProc. The window procedure
// of every windowed control catches every exception and hands it to Application's
// HandleException: no exception crosses a window procedure. Windowless controls get their
// messages from their parent (painting, mouse) or through Perform.
#pragma once

#include "base/Graphics.h"
#include "base/Messages.h"

#include <unordered_set>

// ---- messages -----------------------------------------------------------------------------------

// Control messages (sent between controls of the class layer).
constexpr UINT CM_BASE = 0xB000;
constexpr UINT CM_ACTIVATE = CM_BASE + 0;
constexpr UINT CM_DEACTIVATE = CM_BASE + 1;
constexpr UINT CM_GOTFOCUS = CM_BASE + 2;
constexpr UINT CM_LOSTFOCUS = CM_BASE + 3;
constexpr UINT CM_CANCELMODE = CM_BASE + 4;
constexpr UINT CM_DIALOGKEY = CM_BASE + 5;
constexpr UINT CM_DIALOGCHAR = CM_BASE + 6;
constexpr UINT CM_FOCUSCHANGED = CM_BASE + 7;
constexpr UINT CM_PARENTFONTCHANGED = CM_BASE + 8;
constexpr UINT CM_PARENTCOLORCHANGED = CM_BASE + 9;
constexpr UINT CM_HITTEST = CM_BASE + 10;
constexpr UINT CM_VISIBLECHANGED = CM_BASE + 11;
constexpr UINT CM_ENABLEDCHANGED = CM_BASE + 12;
constexpr UINT CM_COLORCHANGED = CM_BASE + 13;
constexpr UINT CM_FONTCHANGED = CM_BASE + 14;
constexpr UINT CM_CURSORCHANGED = CM_BASE + 15;
constexpr UINT CM_TEXTCHANGED = CM_BASE + 18;
constexpr UINT CM_MOUSEENTER = CM_BASE + 19;  // 0xB013
constexpr UINT CM_MOUSELEAVE = CM_BASE + 20;  // 0xB014
constexpr UINT CM_SHOWINGCHANGED = CM_BASE + 21;
constexpr UINT CM_RELEASE = CM_BASE + 33;
constexpr UINT CM_BIDIMODECHANGED = CM_BASE + 60;
constexpr UINT CM_PARENTBIDIMODECHANGED = CM_BASE + 61;
// Notifications reflected to the child control that caused them (WM_COMMAND of a button...).
constexpr UINT CN_BASE = 0xBC00;
constexpr UINT CN_COMMAND = CN_BASE + WM_COMMAND;
constexpr UINT CN_NOTIFY = CN_BASE + WM_NOTIFY;
constexpr UINT CN_CTLCOLOREDIT = CN_BASE + WM_CTLCOLOREDIT;
constexpr UINT CN_CTLCOLORSTATIC = CN_BASE + WM_CTLCOLORSTATIC;
constexpr UINT CN_CTLCOLORBTN = CN_BASE + WM_CTLCOLORBTN;

// ---- enumerations -------------------------------------------------------------------------------

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = IDOK;          // 1
constexpr TModalResult mrCancel = IDCANCEL;  // 2
constexpr TModalResult mrAbort = IDABORT;    // 3
constexpr TModalResult mrRetry = IDRETRY;    // 4
constexpr TModalResult mrIgnore = IDIGNORE;  // 5
constexpr TModalResult mrYes = IDYES;        // 6
constexpr TModalResult mrNo = IDNO;          // 7
constexpr TModalResult mrAll = 8;
constexpr TModalResult mrNoToAll = 9;
constexpr TModalResult mrYesToAll = 10;

enum TAlign {
    alNone,
    alTop,
    alBottom,
    alLeft,
    alRight,
    alClient,
    alCustom
};
extern const TEnumNames AlignNames;
enum TAlignment {
    taLeftJustify,
    taRightJustify,
    taCenter
};
extern const TEnumNames AlignmentNames;
enum TBiDiMode {
    bdLeftToRight,
    bdRightToLeft,
    bdRightToLeftNoAlign,
    bdRightToLeftReadingOnly
};
extern const TEnumNames BiDiModeNames;

enum TControlStyleItem {
    csAcceptsControls,
    csCaptureMouse,
    csDesignInteractive,
    csClickEvents,
    csFramed,
    csSetCaption,
    csOpaque,
    csDoubleClicks,
    csFixedWidth,
    csFixedHeight,
    csNoDesignVisible,
    csReplicatable,
    csNoStdEvents,
    csDisplayDragImage,
    csReflector,
    csActionClient,
    csMenuEvents,
    csNeedsBorderPaint,
    csParentBackground
};
using TControlStyle = TSet<TControlStyleItem>;
enum TControlStateItem {
    csLButtonDown,
    csClicked,
    csPalette,
    csReadingState,
    csAlignmentNeeded,
    csFocusing,
    csCreating,
    csPaintCopy,
    csCustomPaint,
    csDestroyingHandle,
    csDocking
};
using TControlState = TSet<TControlStateItem>;

enum TMouseButton {
    mbLeft,
    mbRight,
    mbMiddle
};
enum TShiftStateItem {
    ssShift,
    ssAlt,
    ssCtrl,
    ssLeft,
    ssRight,
    ssMiddle,
    ssDouble
};
using TShiftState = TSet<TShiftStateItem>;
using TMouseEvent = TEvent<TObject*, TMouseButton, TShiftState, int, int>;
using TMouseMoveEvent = TEvent<TObject*, TShiftState, int, int>;
using TKeyEvent = TEvent<TObject*, Word&, TShiftState>;
using TKeyPressEvent = TEvent<TObject*, char&>;

enum TAnchorKind {
    akLeft,
    akTop,
    akRight,
    akBottom
};
using TAnchors = TSet<TAnchorKind>;
extern const TEnumNames AnchorNames;
enum TDragMode {
    dmManual,
    dmAutomatic
};
extern const TEnumNames DragModeNames;
enum TDragKind {
    dkDrag,
    dkDock
};
extern const TEnumNames DragKindNames;
enum TDragState {
    dsDragEnter,
    dsDragLeave,
    dsDragMove
};
enum TMouseActivate {
    maDefault,
    maActivate,
    maActivateAndEat,
    maNoActivate,
    maNoActivateAndEat
};
// A mouse cursor: 0 the default, negative the stock cursors (crDrag -12...).
using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crDrag = -12;
// The value of a cursor identifier ("crDrag") or number of a form text.
TCursor CursorValueOf(const AnsiString& name);

// Drag, dock, context-menu and mouse-activation events are kept with the control for its
// owner; this layer has no dragging or docking of its own that would fire them.
using TDragDropEvent = TEvent<TObject*, TObject* /*source*/, int, int>;
using TDragOverEvent =
    TEvent<TObject*, TObject* /*source*/, int, int, TDragState, bool& /*accept*/>;
using TEndDragEvent = TEvent<TObject*, TObject* /*target*/, int, int>;
using TStartDragEvent = TEvent<TObject*, TObject*& /*drag object*/>;
using TContextPopupEvent = TEvent<TObject*, TPoint, bool& /*handled*/>;
using TMouseActivateEvent =
    TEvent<TObject*, TMouseButton, TShiftState, int, int, int /*hit test*/, TMouseActivate&>;

// Size limits of a control (0: none), applied whenever its bounds change.
class TSizeConstraints : public TPersistent {
    UPD_CLASS(TSizeConstraints)
public:
    void Assign(TPersistent* source) override;
    int MinWidth() const { return FMinWidth; }
    int MinHeight() const { return FMinHeight; }
    int MaxWidth() const { return FMaxWidth; }
    int MaxHeight() const { return FMaxHeight; }
    void SetMinWidth(int v) { Set(FMinWidth, v); }
    void SetMinHeight(int v) { Set(FMinHeight, v); }
    void SetMaxWidth(int v) { Set(FMaxWidth, v); }
    void SetMaxHeight(int v) { Set(FMaxHeight, v); }
    // A size within the limits.
    int ClampWidth(int w) const { return Clamp(w, FMinWidth, FMaxWidth); }
    int ClampHeight(int h) const { return Clamp(h, FMinHeight, FMaxHeight); }
    TNotifyEvent OnChange;

private:
    void Set(int& field, int v);
    static int Clamp(int v, int lo, int hi);
    int FMinWidth = 0, FMinHeight = 0, FMaxWidth = 0, FMaxHeight = 0;
};

class TWinControl;
class TForm;

// ---- TControl -----------------------------------------------------------------------------------

class TControl : public TComponent {
    UPD_CLASS(TControl)
public:
    explicit TControl(TComponent* owner);
    ~TControl() override;
    void BeforeDestruction() override;
    // With csSetCaption, a control whose text equals its old name takes the new name as text
    // (not while loading).
    void SetName(const AnsiString& name) override;

    // Geometry, relative to the parent's client area (or the screen for a top-level form).
    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetLeft(int v) { SetBounds(v, FTop, FWidth, FHeight); }
    void SetTop(int v) { SetBounds(FLeft, v, FWidth, FHeight); }
    void SetWidth(int v) { SetBounds(FLeft, FTop, v, FHeight); }
    void SetHeight(int v) { SetBounds(FLeft, FTop, FWidth, v); }
    virtual void SetBounds(int left, int top, int width, int height);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    void SetBoundsRect(const TRect& r) { SetBounds(r.Left, r.Top, r.Width(), r.Height()); }
    // The client area in the control's own coordinates.
    virtual TRect GetClientRect();
    TRect ClientRect() { return GetClientRect(); }
    int ClientWidth() { return GetClientRect().Right; }
    int ClientHeight() { return GetClientRect().Bottom; }
    void SetClientWidth(int v) { SetClientSize(v, ClientHeight()); }
    void SetClientHeight(int v) { SetClientSize(ClientWidth(), v); }
    virtual void SetClientSize(int width, int height);
    TPoint ClientOrigin();  // screen position of the client area's origin
    TPoint ClientToScreen(const TPoint& p) {
        TPoint o = ClientOrigin();
        return TPoint(p.X + o.X, p.Y + o.Y);
    }
    TPoint ScreenToClient(const TPoint& p) {
        TPoint o = ClientOrigin();
        return TPoint(p.X - o.X, p.Y - o.Y);
    }

    TWinControl* Parent() const { return FParent; }
    virtual void SetParent(TWinControl* parent);
    bool HasParent() const { return FParent != nullptr; }

    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool Enabled() const { return FEnabled; }
    virtual void SetEnabled(bool v);
    // Visible here and in every parent up to a showing window.
    virtual bool IsShowing();

    // The control's text; Caption and Text are the same text (CM_TEXTCHANGED on change).
    AnsiString Caption() { return GetText(); }
    void SetCaption(const AnsiString& s) { SetText(s); }
    AnsiString Text() { return GetText(); }
    void SetText(const AnsiString& s);

    TFont* Font() const { return FFont; }
    void SetFont(TFont* f) { FFont->Assign(f); }
    bool ParentFont() const { return FParentFont; }
    void SetParentFont(bool v);
    TColor Color() const { return FColor; }
    void SetColor(TColor c);
    bool ParentColor() const { return FParentColor; }
    void SetParentColor(bool v);
    TAlign Align() const { return FAlign; }
    // An aligned control fills its side (or the rest) of the parent's client area.
    void SetAlign(TAlign a);
    // Anchored right or bottom (without left or top) a control keeps its distance to that side
    // of the parent when the parent resizes; anchored to both sides it stretches.
    TAnchors Anchors() const { return FAnchors; }
    void SetAnchors(TAnchors a) { FAnchors = a; }
    TSizeConstraints* Constraints() const { return FConstraints; }
    void SetConstraints(TSizeConstraints* c) { FConstraints->Assign(c); }
    TComponent* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(TComponent* m);
    TCursor DragCursor() const { return FDragCursor; }
    void SetDragCursor(TCursor c) { FDragCursor = c; }
    TDragMode DragMode() const { return FDragMode; }
    void SetDragMode(TDragMode m) { FDragMode = m; }
    TDragKind DragKind() const { return FDragKind; }
    void SetDragKind(TDragKind k) { FDragKind = k; }
    TBiDiMode BiDiMode() const { return FBiDiMode; }
    void SetBiDiMode(TBiDiMode m);
    bool ParentBiDiMode() const { return FParentBiDiMode; }
    void SetParentBiDiMode(bool v);
    bool UseRightToLeftReading() const { return FBiDiMode != bdLeftToRight; }
    bool UseRightToLeftAlignment() const { return FBiDiMode == bdRightToLeft; }
    // DT_RTLREADING added (and DT_LEFT/DT_RIGHT swapped) as the bidirectional mode asks.
    int DrawTextBiDiModeFlags(int flags) const;
    int DrawTextBiDiModeFlagsReadingOnly() const;
    const AnsiString& Hint() const { return FHint; }
    void SetHint(const AnsiString& h) { FHint = h; }
    bool ShowHint() const { return FShowHint; }
    void SetShowHint(bool v) { FShowHint = v; }
    bool ParentShowHint() const { return FParentShowHint; }
    void SetParentShowHint(bool v) { FParentShowHint = v; }

    TControlStyle ControlStyle() const { return FControlStyle; }
    void SetControlStyle(TControlStyle s) { FControlStyle = s; }
    TControlState ControlState() const { return FControlState; }
    void SetControlState(TControlState s) { FControlState = s; }

    // Painting: Invalidate asks for a paint, Update paints what is invalid now, Repaint does both.
    virtual void Invalidate();
    virtual void Update();
    virtual void Repaint();
    void Refresh() { Repaint(); }
    void BringToFront();
    void SendToBack();

    // Sends a message to the control's own WndProc and returns its result.
    LRESULT Perform(UINT msg, WPARAM w = 0, LPARAM l = 0);
    virtual void WndProc(TMessage& m);
    // What happens to a message that nobody handled (the windowed controls call the window's
    // original procedure).
    virtual void DefaultHandler(TMessage& m);

    virtual void Click();
    virtual void DblClick();
    // Whether a press on the control activates its window: OnMouseActivate's answer
    // (maDefault leaves it to the window).
    virtual TMouseActivate MouseActivate(TMouseButton b, TShiftState s, int x, int y, int hitTest);
    // A context menu asked for at p (client coordinates; -1, -1 from the keyboard):
    // OnContextPopup, then the PopupMenu (a TPopupMenu) at that point of the screen; true
    // when one of them took it.
    virtual bool DoContextPopup(const TPoint& p);

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnResize;
    TDragDropEvent OnDragDrop;
    TDragOverEvent OnDragOver;
    TEndDragEvent OnEndDrag;
    TStartDragEvent OnStartDrag;
    TEndDragEvent OnEndDock;
    TStartDragEvent OnStartDock;
    TContextPopupEvent OnContextPopup;
    TMouseActivateEvent OnMouseActivate;
    // Also the parent, the bounds and the pop-up menu.
    std::function<void()> SaveState() override;
    // Putting back: `parent` may lie inside this control now (moved there by the read, its own
    // step still to come). The child of ours that holds it is taken out first; its own step, or
    // its old parent's, places it again.
    void MakeWayTo(TWinControl* parent);

protected:
    void Loaded() override;
    void Notification(TComponent* c, TOperation op) override;
    virtual AnsiString GetText();
    virtual void
    SetTextInternal(const AnsiString& s);  // stores the text (the window's, for TWinControl)
    virtual void FontChanged(TObject* sender);
    virtual void MouseDown(TMouseButton button, TShiftState shift, int x, int y);
    virtual void MouseUp(TMouseButton button, TShiftState shift, int x, int y);
    virtual void MouseMove(TShiftState shift, int x, int y);
    virtual void Resize();
    // Called by SetBounds after the bounds changed (windowed controls move their window).
    virtual void BoundsChanged() {}
    virtual void VisibleChanged();
    void InvalidateControl(bool isVisible, bool isOpaque);
    bool IsLoading() const { return ComponentState().Contains(csLoading); }

    int FLeft = 0;
    int FTop = 0;
    int FWidth = 0;
    int FHeight = 0;
    TWinControl* FParent = nullptr;
    bool FVisible = true;
    bool FEnabled = true;
    AnsiString FText;
    TFont* FFont;
    bool FParentFont = true;
    TColor FColor = clWindow;
    bool FParentColor = true;
    TAlign FAlign = alNone;
    TAnchors FAnchors{akLeft, akTop};
    TSizeConstraints* FConstraints;
    TComponent* FPopupMenu = nullptr;
    TCursor FDragCursor = crDrag;
    TDragMode FDragMode = dmManual;
    TDragKind FDragKind = dkDrag;
    TBiDiMode FBiDiMode = bdLeftToRight;
    bool FParentBiDiMode = true;
    AnsiString FHint;
    bool FShowHint = false;
    bool FParentShowHint = true;
    TControlStyle FControlStyle{csCaptureMouse, csClickEvents, csSetCaption, csDoubleClicks};
    TControlState FControlState;
    bool FSettingParentFont = false;

private:
    friend class TWinControl;
    void HandleMouse(TMessage& m);
};

// The parent form of a control (nullptr when it is on none).
TForm* GetParentForm(TControl* c);

// ---- canvases of controls ---------------------------------------------------------------------

// A canvas over a control: the windowless control's drawing area inside its parent's DC, or a
// windowed control's own client DC. The DC is taken on first use and given back by FreeHandle,
// which the application calls when its queue is idle and the control calls when its window or
// its parent's window goes away.
class TControlCanvas : public TCanvas {
public:
    explicit TControlCanvas(TControl* control) : FControl(control) {}
    ~TControlCanvas() override;
    const char* ClassName() const override { return "TControlCanvas"; }
    TControl* Control() const { return FControl; }
    void FreeHandle();
    // Gives back the window DCs of every control canvas (idle time).
    static void FreeDeviceContexts();

protected:
    void CreateHandle() override;

private:
    TControl* FControl;
    HWND FWindow = nullptr;  // the window whose DC is held
    HDC FWindowDC = nullptr;
};

// ---- TGraphicControl ----------------------------------------------------------------------------

// A control without a window of its own: it paints into its parent's DC (the parent sends it
// WM_PAINT with the DC in WParam, origin and clipping set to the control's bounds) and gets its
// mouse messages from the parent.
class TGraphicControl : public TControl {
    UPD_CLASS(TGraphicControl)
public:
    explicit TGraphicControl(TComponent* owner);
    ~TGraphicControl() override;
    TCanvas* Canvas() const { return FCanvas; }
    void WndProc(TMessage& m) override;

protected:
    virtual void Paint() {}

private:
    TControlCanvas* FCanvas;
};

// ---- TWinControl --------------------------------------------------------------------------------

struct TCreateParams {
    AnsiString Caption;
    DWORD Style = 0;
    DWORD ExStyle = 0;
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    HWND WndParent = nullptr;
    WNDCLASSA WindowClass{};
    AnsiString WinClassName;
    // Set for controls over a system class (BUTTON, EDIT): the window is created with that
    // class and subclassed afterwards, so it keeps its system class name.
    AnsiString SystemClassName;
};

// The window procedure of every window of the class layer.
LRESULT CALLBACK ControlWndProc(HWND h, UINT msg, WPARAM w, LPARAM l);

class TWinControl : public TControl {
    UPD_CLASS(TWinControl)
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;
    // A windowed control made while a read is under way is charged to it (EReadError past
    // what one read may make).
    void AfterConstruction() override;
    void BeforeDestruction() override;

    // The window handle, created on first use (with the parent's handle first).
    HWND Handle();
    bool HandleAllocated() const { return FHandle != nullptr; }
    void HandleNeeded() { Handle(); }
    // The control of a window of this thread made by the class layer, or nullptr.
    static TWinControl* FindControl(HWND h);

    // Lays out the aligned children in the client area (top, bottom, left, right, then the
    // rest), and moves or stretches the anchored ones by the change of the client size.
    void Realign();
    // Aligning waits while disabled and happens once when enabled again, if it was asked for
    // meanwhile (a form read aligns each control once, after the whole form is read).
    void DisableAlign() { ++FAlignLevel; }
    void EnableAlign();
    int ControlCount() const { return static_cast<int>(FControls.size()); }
    TControl* Controls(int i) const { return FControls.at(static_cast<size_t>(i)); }
    void InsertControl(TControl* c);
    void RemoveControl(TControl* c);
    // Also the children, in their order (a read that fails puts back the order of the
    // children it moved, which is their z-order and align order).
    std::function<void()> SaveState() override;
    // The topmost visible child whose bounds hold p (client coordinates).
    TControl* ControlAtPos(const TPoint& p, bool allowDisabled);
    // Sends the message to every child control.
    void Broadcast(TMessage& m);
    bool ContainsControl(TControl* c) const;

    bool IsShowing() override;
    bool Showing() { return IsShowing(); }
    bool Focused();
    virtual bool CanFocus();
    virtual void SetFocus();
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int v) { FTabOrder = v; }
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool v);
    TBrush* Brush() const { return FBrush; }
    bool DoubleBuffered = true;

    void SetBounds(int left, int top, int width, int height) override;
    TRect GetClientRect() override;
    void SetClientSize(int width, int height) override;
    void Invalidate() override;
    void Update() override;
    void Repaint() override;
    void WndProc(TMessage& m) override;
    void DefaultHandler(TMessage& m) override;

    // Paints the control and its children into dc with the control's top left at (x, y).
    void PaintTo(HDC dc, int x, int y);
    void RecreateWnd();
    void DestroyHandle();

    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;
    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;

protected:
    virtual void CreateParams(TCreateParams& p);
    virtual void CreateWnd();
    virtual void CreateWindowHandle(const TCreateParams& p);
    virtual void DestroyWnd();
    // Window created: the place to send initial state to it (text, font, limits).
    virtual void CreateHandleDone() {}
    // Paints the client area (background) into dc: the default fills it with the brush or,
    // for a window over a system class, lets the system paint.
    virtual void PaintWindow(HDC dc);
    // Paints the windowless children into dc (client coordinates).
    void PaintControls(HDC dc, TControl* first);
    void PaintHandler(TMessage& m);
    AnsiString GetText() override;
    void SetTextInternal(const AnsiString& s) override;
    void BoundsChanged() override;
    void VisibleChanged() override;
    void FontChanged(TObject* sender) override;
    void UpdateShowing();
    virtual DWORD BorderStyleFlags() const { return 0; }

    HWND FHandle = nullptr;
    WNDPROC FDefWndProc = nullptr;
    bool FSubclassed = false;  // over a system class
    std::vector<TControl*> FControls;
    // The same children, to tell in constant time whether a control is still one of them.
    std::unordered_set<TControl*> FControlSet;
    TBrush* FBrush;
    int FTabOrder = -1;
    bool FTabStop = false;
    TControl* FMouseControl = nullptr;

private:
    friend class TControl;
    friend LRESULT CALLBACK ControlWndProc(HWND, UINT, WPARAM, LPARAM);
    void MainWndProc(TMessage& m);
    void ReflectChildMessage(TMessage& m);
    std::vector<TWinControl*> ChildWindowOrder() const;
    void PutBackControls(const std::vector<TControl*>& saved);
    void MakeWindowsAgain(const std::vector<TWinControl*>& windows);
    void PutBackWindowOrder(const std::vector<TWinControl*>& windows);
    void LetGoControl(TControl* c);
    void UpdateMouseControl(const TPoint& p);
    // The parts of WndProc; those returning bool say whether the message is done with (true)
    // or goes on to the default handling.
    void CtlColor(TMessage& m);
    void WindowPosChanged(const TMessage& m);
    bool KeyMessage(TMessage& m);
    bool CharMessage(TMessage& m);
    bool MouseToGraphicChild(TMessage& m);
    // WM_MOUSEACTIVATE and WM_CONTEXTMENU for the windowless child under the mouse (or the
    // control itself); false leaves the message to the window's default handling.
    bool MouseActivateMessage(TMessage& m);
    bool ContextMenuMessage(TMessage& m);
    void BroadcastNotice(UINT msg);
    int FInWndProc = 0;
    bool FAligning = false;
    int FAlignLevel = 0;
    bool FAlignPending = false;
    int FAnchorWidth = -1, FAnchorHeight = -1;  // client size the anchored children stand for
    bool FReleasePending = false;  // CM_RELEASE arrived while a handler of ours was running
};

// While one is open on a thread, the controls that would align their children only note it,
// and each aligns once when it closes (a failed read puts back and frees many controls: each
// would otherwise realign all its others). A control freed meanwhile is left out.
class TAlignHold {
public:
    TAlignHold();
    ~TAlignHold();
    TAlignHold(const TAlignHold&) = delete;
    TAlignHold& operator=(const TAlignHold&) = delete;
    void Hold(TWinControl* w);
    static void Drop(TWinControl* w);

private:
    TAlignHold* FOuter;
    std::vector<TWinControl*> FOrder;
    std::unordered_set<TWinControl*> FHeld;
};

// A windowed control with a canvas and a Paint of its own.
class TCustomControl : public TWinControl {
    UPD_CLASS(TCustomControl)
public:
    explicit TCustomControl(TComponent* owner);
    ~TCustomControl() override;
    TCanvas* Canvas() const { return FCanvas; }

protected:
    virtual void Paint();
    void PaintWindow(HDC dc) override;
    TControlCanvas* FCanvas;
};

// The unit's initialisation: registers the control classes with the reader.
void ControlsInitialize();
void ControlsFinalize();
