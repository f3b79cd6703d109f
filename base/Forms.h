// Forms, the screen object and the application object with the message loops.
//
// Loops: ProcessMessages drains the queue and turns WM_QUIT into Terminated; HandleMessage
// handles one message or waits for one; Run tests Terminated before it waits (a nested loop
// may have consumed the quit); ShowModal's loop also stops on Terminated. A form's OnShow runs
// before its first OnActivate. Once Terminate has run, no form's OnActivate runs and the main
// form's close handlers do not run again, though the quit may still wait in the queue.
#pragma once

#include "base/Controls.h"

enum TFormBorderStyle {
    bsNone,
    bsSingle,
    bsSizeable,
    bsDialog,
    bsToolWindow,
    bsSizeToolWin
};
extern const TEnumNames FormBorderStyleNames;
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};
extern const TEnumNames PositionNames;
enum TFormStyle {
    fsNormal,
    fsMDIChild,
    fsMDIForm,
    fsStayOnTop
};
extern const TEnumNames FormStyleNames;
enum TWindowState {
    wsNormal,
    wsMinimized,
    wsMaximized
};
extern const TEnumNames WindowStateNames;
enum TCloseAction {
    caNone,
    caHide,
    caFree,
    caMinimize
};
enum TFormStateItem {
    fsCreating,
    fsVisible,
    fsShowing,
    fsModal,
    fsCreatedMDIChild,
    fsActivated
};
using TFormState = TSet<TFormStateItem>;
enum TBorderIcon {
    biSystemMenu,
    biMinimize,
    biMaximize,
    biHelp
};
using TBorderIcons = TSet<TBorderIcon>;
extern const TEnumNames BorderIconNames;

using TCloseEvent = TEvent<TObject*, TCloseAction&>;
using TCloseQueryEvent = TEvent<TObject*, bool&>;

// Tag of the constructor of a form without a form resource.
struct TCreateNew {};
constexpr TCreateNew CreateNew{};

class TForm : public TCustomControl {
    UPD_CLASS(TForm)
public:
    // A form of a derived class reads its form resource (RCDATA named after its class in
    // capitals) in AfterConstruction; EResNotFound when there is none.
    explicit TForm(TComponent* owner);
    // A form built in code, without a resource.
    TForm(TComponent* owner, TCreateNew);
    ~TForm() override;
    void AfterConstruction() override;
    void BeforeDestruction() override;

    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle v);
    TBorderIcons BorderIcons() const { return FBorderIcons; }
    void SetBorderIcons(TBorderIcons v);
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition v) { FPosition = v; }
    TFormStyle FormStyle() const { return FFormStyle; }
    void SetFormStyle(TFormStyle v);
    TWindowState WindowState() const { return FWindowState; }
    void SetWindowState(TWindowState v);
    bool AlphaBlend() const { return FAlphaBlend; }
    void SetAlphaBlend(bool v);
    int AlphaBlendValue() const { return FAlphaBlendValue; }
    void SetAlphaBlendValue(int v);
    bool KeyPreview = false;
    TFormState FormState() const { return FFormState; }

    void SetClientSize(int width, int height) override;
    TRect GetClientRect() override;

    void Show();
    void Hide();
    void SetVisible(bool v) override;
    // Runs the close question and the close event; the main form's close ends the application.
    void Close();
    bool CloseQuery();
    // Shows the form modally and returns its modal result; the loop also ends when the
    // application terminates (the result is then mrCancel).
    virtual int ShowModal();
    TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult v) { FModalResult = v; }
    // Frees the form once the messages in the queue have been handled.
    void Release();
    bool Active() const { return FActive; }
    TWinControl* ActiveControl() const { return FActiveControl; }
    void SetActiveControl(TWinControl* c);
    // Makes the control the focused one when it is on this form.
    void FocusControl(TWinControl* c);
    void Invalidate() override;

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;
    TNotifyEvent OnPaint;

    void WndProc(TMessage& m) override;

protected:
    void CreateParams(TCreateParams& p) override;
    void CreateHandleDone() override;
    void Paint() override;
    void Loaded() override;
    void Notification(TComponent* c, TOperation op) override;
    // Also the active control and the focus (a control moved out and back lost its window).
    std::function<void()> SaveState() override;
    virtual void DoShow();
    virtual void DoHide();
    virtual void DoClose(TCloseAction& action);
    virtual void Activate();
    virtual void Deactivate();
    void VisibleChanged() override;
    DWORD BorderStyleFlags() const override;

private:
    void ApplyPosition();
    void ApplyAlpha();
    void ShowingChanged();
    void DialogKey(TMessage& m);
    DWORD WindowStyle() const;
    DWORD WindowExStyle() const;
    bool FCreateNew = false;
    TFormBorderStyle FBorderStyle = bsSizeable;
    TBorderIcons FBorderIcons{biSystemMenu, biMinimize, biMaximize};
    TPosition FPosition = poDesigned;
    TFormStyle FFormStyle = fsNormal;
    TWindowState FWindowState = wsNormal;
    bool FAlphaBlend = false;
    int FAlphaBlendValue = 255;
    TFormState FFormState;
    TModalResult FModalResult = mrNone;
    bool FActive = false;
    bool FPositioned = false;  // Position applied to the current window
    int FActivateCount = 0;    // activations seen (WM_ACTIVATE), to know whether showing activated
    TWinControl* FActiveControl = nullptr;
    int FPendingClientWidth = -1;
    int FPendingClientHeight = -1;
};
using TCustomForm = TForm;

// The screen: its size and the list of forms.
class TScreen : public TComponent {
public:
    explicit TScreen(TComponent* owner) : TComponent(owner) {}
    const char* ClassName() const override { return "TScreen"; }
    int Width() const { return GetSystemMetrics(SM_CXSCREEN); }
    int Height() const { return GetSystemMetrics(SM_CYSCREEN); }
    int PixelsPerInch() const;
    int FormCount() const { return static_cast<int>(FForms.size()); }
    TForm* Forms(int i) const { return FForms.at(static_cast<size_t>(i)); }
    TForm* ActiveForm() const;

private:
    friend class TForm;
    std::vector<TForm*> FForms;
};

using TExceptionEvent = TEvent<TObject*, const Exception&>;
using TMessageEvent = TEvent<MSG&, bool&>;

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* owner);
    ~TApplication() override;
    const char* ClassName() const override { return "TApplication"; }
    void BeforeDestruction() override;

    void Initialize();
    // Creates a form of class T owned by the application; the first one becomes the main form.
    // ref is set before the form's creation finishes, as handlers may use it.
    // CreateForm(ref) makes a form of ref's class; CreateForm<T>(ref) one of class T.
    template <class T = void, class R> void CreateForm(R*& ref) {
        using C = std::conditional_t<std::is_void_v<T>, R, T>;
        C* f = new C(this);
        ref = f;
        try {
            f->AfterConstruction();
        } catch (...) {
            ref = nullptr;
            FreeObj(f);
            throw;
        }
        if (!FMainForm) FMainForm = f;
    }
    // Shows the main form and runs the main loop until Terminated.
    void Run();
    // Frees the forms (and everything else the application owns) while every unit is still
    // there: FinalizeUnits calls it before the first unit finalisation.
    void DoneApplication();
    // Handles every message waiting in the queue; WM_QUIT sets Terminated.
    void ProcessMessages();
    // Handles one message, or waits for one when the queue is empty (never once terminated).
    void HandleMessage();
    // Ends the main loop: posts WM_QUIT, seen by whichever loop runs.
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // Call from inside a catch block: hands the current exception to OnException, or to
    // ShowException. EAbort is silent. Never throws.
    void HandleException(TObject* sender);
    // A message box with the exception's text (a full stop added when it ends in a letter or
    // digit), titled with the application's title.
    void ShowException(const Exception& e);
    int MessageBox(const AnsiString& text, const AnsiString& caption, UINT flags);

    AnsiString ExeName() const { return ParamStr(0); }
    AnsiString Title() const;
    void SetTitle(const AnsiString& t);
    TForm* MainForm() const { return FMainForm; }
    // The application's hidden window (made on first use).
    HWND Handle();
    bool ShowMainForm = true;
    TBiDiMode BiDiMode = bdLeftToRight;
    HINSTANCE Instance() const;
    // Modal loops running now (nested ShowModal calls).
    int ModalLevel() const { return FModalLevel; }

    TExceptionEvent OnException;
    TNotifyEvent OnIdle;
    TMessageEvent OnMessage;

private:
    friend class TForm;
    bool ProcessMessage(MSG& msg);
    void Idle();
    bool IsDialogKeyMessage(MSG& msg);
    // Asked to end: Terminate has run, even while its WM_QUIT still waits in the queue.
    bool Ending() const { return FEnding || FTerminated; }
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    bool FEnding = false;
    AnsiString FTitle;
    bool FTitleSet = false;
    HWND FHandle = nullptr;
    int FModalLevel = 0;
    bool FInException = false;
};

// Created by BaseUnitsInitialize (base/Units.h), freed by BaseUnitsFinalize.
extern TApplication* Application;
extern TScreen* Screen;

void FormsInitialize();
void FormsFinalize();
