// The application object, forms and their loops, exceptions in handlers, modal forms.
#include "TestBase.h"

#include "base/FormReader.h"
#include "base/StdCtrls.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// A form made from the RCDATA resource "TTESTRESFORM" compiled into this program.
class TTestResForm : public TForm {
    // StaticClassInfo is defined outside the class below, so this macro has to declare it. A form
    // class without such a definition would not link.
    UPD_CLASS(TTestResForm)
public:
    explicit TTestResForm(TComponent* owner) : TForm(owner) {}
    // Nothing in this class assigns these two pointers. They are reached by name through the Field
    // entries of StaticClassInfo, so a renamed member needs its entry kept in step.
    TLabel* Label1 = nullptr;
    TButton* Button1 = nullptr;
    // Handlers append in the order they run. Tests compare the whole vector, so a handler that
    // runs once too often fails them just as a missing one does.
    std::vector<std::string> Log;
    int Activations = 0;  // as the window saw them, handler run or not
    // Both hooks start empty and are tested before the call, because calling an empty
    // std::function throws std::bad_function_call.
    std::function<void()> ActivateHook;
    std::function<void()> ClickHook;

    void FormShow(TObject*) { Log.push_back("show"); }
    // The entry is logged before the hook runs, so a hook that closes the form gives "activate"
    // and then "close", and a hook that throws still leaves its entry.
    void FormActivate(TObject*) {
        Log.push_back("activate");
        if (ActivateHook) ActivateHook();
    }
    void FormClose(TObject*, TCloseAction&) { Log.push_back("close"); }
    void Button1Click(TObject*) {
        Log.push_back("click");
        if (ClickHook) ClickHook();
    }
    // Counts before TForm sees the message, so an activation for which the form runs no handler is
    // still counted. Only the low word holds the activation state; the high word tells whether the
    // window is minimised.
    void WndProc(TMessage& m) override {
        if (m.Msg == WM_ACTIVATE && LOWORD(m.WParam) != WA_INACTIVE) ++Activations;
        TForm::WndProc(m);
    }
};

const TClassInfo& TTestResForm::StaticClassInfo() {
    // Built once, on the first call, and alive until the program ends, so the returned reference
    // stays valid. The Method entries tie handler names to member functions, and the Field entries
    // do the same for the component pointers.
    static const TClassInfo ci{"TTestResForm",
                               &TForm::StaticClassInfo(),
                               nullptr,
                               {},
                               {props::Method("FormShow", &TTestResForm::FormShow),
                                props::Method("FormActivate", &TTestResForm::FormActivate),
                                props::Method("FormClose", &TTestResForm::FormClose),
                                props::Method("Button1Click", &TTestResForm::Button1Click)},
                               {props::Field("Label1", &TTestResForm::Label1),
                                props::Field("Button1", &TTestResForm::Button1)}};
    return ci;
}

// A form class without a resource in this program.
class TNoResForm : public TForm {
    UPD_CLASS(TNoResForm)
public:
    explicit TNoResForm(TComponent* owner) : TForm(owner) {}
};
const TClassInfo& TNoResForm::StaticClassInfo() {
    // The tables are empty because the class adds nothing of its own. The name given here, in
    // capitals, is the one the missing resource is reported under.
    static const TClassInfo ci{"TNoResForm", &TForm::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

// Adds nothing to the base fixture. The tests share the global Application, and most forms made
// here belong to it.
class FormsTest : public BaseTest {};

TEST_F(FormsTest, FormFromResourceGetsPropertiesChildrenAndHandlers) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    ASSERT_NE(f, nullptr);
    // The first form made through CreateForm becomes the main form, which Run later shows and
    // whose closing ends the application.
    EXPECT_EQ(Application->MainForm(), f);
    EXPECT_EQ(f->Name(), "TestResForm");
    EXPECT_EQ(f->Caption(), "Test form");
    EXPECT_EQ(f->BorderStyle(), bsNone);
    EXPECT_EQ(f->Position(), poScreenCenter);
    EXPECT_EQ(f->ClientWidth(), 415);
    EXPECT_EQ(f->ClientHeight(), 72);
    EXPECT_EQ(f->Width(), 415);  // no frame
    EXPECT_EQ(f->Color(), clBtnFace);
    EXPECT_EQ(f->Font()->Name(), "Tahoma");
    // A negative height measures the characters without the internal leading. At 96 dots per inch,
    // 8 points give 8 * 96 / 72 = 10.67, rounded to 11.
    EXPECT_EQ(f->Font()->Height(), -11);
    EXPECT_EQ(f->Font()->Charset(), DEFAULT_CHARSET);
    // The blend value is loaded even though blending is off; the two properties are independent.
    EXPECT_EQ(f->AlphaBlendValue(), 200);
    EXPECT_FALSE(f->AlphaBlend());
    EXPECT_FALSE(f->ComponentState().Contains(csLoading));
    ASSERT_NE(f->Label1, nullptr);
    ASSERT_NE(f->Button1, nullptr);
    EXPECT_EQ(f->Label1->Parent(), f);
    EXPECT_EQ(f->Label1->Caption(), "Hello");
    EXPECT_EQ(f->Label1->Font()->Name(), "Tahoma");  // parent font
    EXPECT_EQ(f->Button1->ModalResult(), mrOk);
    EXPECT_TRUE(f->Button1->Default());
    EXPECT_EQ(f->Button1->Owner(), f);
    ASSERT_TRUE(f->OnShow.Assigned());
    ASSERT_TRUE(f->OnClose.Assigned());
    // OnClose takes the action by reference, so the call needs a real variable.
    TCloseAction a = caHide;
    // Calls the handler directly instead of closing the form. The form was never shown, so the log
    // holds no "show" entry.
    f->OnClose(f, a);
    f->Button1->OnClick(f->Button1);
    EXPECT_EQ(f->Log, (std::vector<std::string>{"close", "click"}));
}

TEST_F(FormsTest, FormClassWithoutResourceRaises) {
    TNoResForm* f = nullptr;
    // A try block is used rather than EXPECT_THROW because the text of the exception is checked
    // too.
    try {
        Application->CreateForm<TNoResForm>(f);
        FAIL() << "no exception";
    } catch (const EResNotFound& e) {
        EXPECT_EQ(e.Message(), "Resource TNORESFORM not found");
    }
    // A failed CreateForm must leave the caller's pointer null and no half-built form in the
    // application's component list.
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(Application->ComponentCount(), 0);
}

TEST_F(FormsTest, OnShowRunsBeforeFirstOnActivate) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    // Read inside the handler: other test programs share the desktop and may take the
    // activation away right after.
    bool activeInHandler = false;
    f->ActivateHook = [&] { activeInHandler = f->Active(); };
    f->Show();
    Application->ProcessMessages();
    // Stops the test before the indexing below could run past the end. The bound is a minimum,
    // since a later activation may add entries.
    ASSERT_GE(f->Log.size(), 2u);
    EXPECT_EQ(f->Log[0], "show");
    EXPECT_EQ(f->Log[1], "activate");
    EXPECT_TRUE(activeInHandler);
    // Centred on the screen at the first show.
    EXPECT_EQ(f->Left(), (GetSystemMetrics(SM_CXSCREEN) - 415) / 2);
}

TEST_F(FormsTest, RunReturnsWhenNestedLoopConsumedTheQuit) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    int nestedRounds = 0;
    // This runs inside Run, during the main form's activation. The nested loop takes the quit
    // message from the queue, so Run can end only by looking at Terminated and not by waiting for
    // a quit of its own.
    f->ActivateHook = [&] {
        // As the HTTP client's wait does: a loop of its own that stops on Terminated.
        Application->Terminate();
        // The cap of 1000 rounds ends the loop should Terminated never be set; the check after Run
        // tells the two endings apart.
        while (!Application->Terminated() && nestedRounds < 1000) {
            Application->HandleMessage();
            ++nestedRounds;
        }
    };
    TLoopGuard guard(10000);
    Application->Run();
    EXPECT_FALSE(guard.Fired()) << "Run waited after the quit was taken";
    EXPECT_TRUE(Application->Terminated());
    EXPECT_LT(nestedRounds, 1000);
    EXPECT_EQ(f->Log, (std::vector<std::string>{"show", "activate"}));
}

TEST_F(FormsTest, ProcessMessagesTurnsQuitIntoTerminated) {
    // Windows hands out WM_QUIT only when no posted message is waiting, so ProcessMessages has to
    // go past this empty message to reach the quit.
    PostMessageA(Application->Handle(), WM_NULL, 0, 0);
    PostQuitMessage(0);
    // Posting the quit changes nothing yet; the flag is set when the loop takes the message.
    EXPECT_FALSE(Application->Terminated());
    Application->ProcessMessages();
    EXPECT_TRUE(Application->Terminated());
    // HandleMessage never waits once terminated.
    Application->HandleMessage();
}

TEST_F(FormsTest, ClosingTheMainFormRunsOnCloseAndEndsTheApplication) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    // Closes the form while its activation is still being handled, the earliest point at which a
    // handler can do so.
    f->ActivateHook = [&] { f->Close(); };
    TLoopGuard guard(10000);
    // Run shows the main form itself, which is why "show" is logged without a call to Show.
    Application->Run();
    EXPECT_FALSE(guard.Fired());
    EXPECT_EQ(f->Log, (std::vector<std::string>{"show", "activate", "close"}));
}

// Until the loop takes the quit, the closed main form can still be activated or asked to close:
// another program's window hands the activation back, the window manager sends WM_CLOSE. Its
// handlers have done their work (the update form's close starts the product), so they run no
// more; Run still ends.
TEST_F(FormsTest, ClosedMainFormRunsNoHandlerAgainBeforeTheLoopEnds) {
    // Makes a second top-level window active and then the form again, so the form's window gets a
    // fresh WM_ACTIVATE. The other window is destroyed last, when it no longer holds the
    // activation.
    auto handBack = [](TForm* f) {
        HWND other = CreateWindowExA(0, "STATIC", "other", WS_POPUP | WS_VISIBLE, 0, 0, 20, 20,
                                     nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        SetActiveWindow(other);
        SetActiveWindow(f->Handle());
        DestroyWindow(other);
    };
    // A message sent to a window of the same thread goes straight to its window procedure, so the
    // request has been dealt with when this returns.
    auto closeAgain = [](TForm* f) { SendMessageA(f->Handle(), WM_CLOSE, 0, 0); };
    struct Case {
        const char* What;
        std::function<void(TForm*)> After;  // what reaches the form after its close
        bool FromLoop;    // from the loop once the handler has returned, else inside the handler
        int Activations;  // the window was activated at least this often
    };
    const Case cases[] = {
        {"the activation handed back", handBack, true, 2},
        {"the activation handed back inside the handler", handBack, false, 2},
        {"a close request", closeAgain, true, 1},
        {"a close request inside the handler", closeAgain, false, 1},
        {"Close called again", [](TForm* f) { f->Close(); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // A fresh application for each case: the last one has ended.
        TearDown();
        // The form and the OnMessage handler have to be set up after this, on the new application.
        // The fixture's own TearDown ends the one from the last round.
        SetUp();
        TTestResForm* f = nullptr;
        Application->CreateForm<TTestResForm>(f);
        // Messages from WM_APP up are left to applications, so this cannot be mistaken for a
        // system message.
        const UINT kAfter = WM_APP + 7;
        // Carries the follow-up step into the loop. Other messages leave handled untouched and
        // take their normal way.
        Application->OnMessage = TMessageEvent([&](MSG& m, bool& handled) {
            if (m.message != kAfter) return;
            handled = true;
            c.After(f);
        });
        int rounds = 0;
        f->ActivateHook = [&] {
            // Only the first run goes on to the follow-up step. Without this, a form that wrongly
            // ran its handler again would call After from within After without end; now it just
            // logs a second "activate" and fails the comparison.
            if (rounds++ > 0) {
                f->Close();  // as the first time, should the handler run again
                return;
            }
            f->Close();
            // A posted message is taken only after this handler has returned, yet still before
            // WM_QUIT, which waits until the posted messages are gone.
            if (c.FromLoop)
                PostMessageA(Application->Handle(), kAfter, 0, 0);
            else
                c.After(f);
        };
        TLoopGuard guard(10000);
        Application->Run();
        EXPECT_FALSE(guard.Fired());
        EXPECT_TRUE(Application->Terminated());
        EXPECT_EQ(f->Log, (std::vector<std::string>{"show", "activate", "close"}));
        // Shows that the window really was activated again, so the single "activate" in the log
        // means the handler was held back and not that nothing arrived.
        EXPECT_GE(f->Activations, c.Activations);
    }
}

TEST_F(FormsTest, ExceptionInHandlerReachesOnExceptionNotTheProcess) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    std::vector<std::string> seen;
    Application->OnException = TExceptionEvent([&](TObject* /*sender*/, const Exception& e) {
        seen.push_back(std::string(e.ClassName()) + ":" + e.Message());
    });
    f->Show();
    Application->ProcessMessages();
    struct Case {
        std::function<void()> Throw;
        std::string Expect;
    };
    // An exception of the library keeps its class and text, and a standard one arrives as
    // Exception with its what() text. A thrown int has no text, so nothing follows the colon.
    // EAbort is not reported at all, which the empty string stands for.
    const Case cases[] = {
        {[] { throw EConvertError("boom"); }, "EConvertError:boom"},
        {[] { throw std::runtime_error("std failure"); }, "Exception:std failure"},
        {[] { throw 42; }, "Exception:"},
        {[] { throw EAbort("silent"); }, ""},
    };
    for (const Case& c : cases) {
        seen.clear();
        f->ClickHook = c.Throw;
        // Sent, not posted, so the handler throws while SendMessage is still on the stack. The
        // exception has to be caught below that call for the test to go on.
        SendMessageA(f->Button1->Handle(), BM_CLICK, 0, 0);
        Application->ProcessMessages();
        if (c.Expect.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen, std::vector<std::string>{c.Expect});
        }
    }
}

TEST_F(FormsTest, UnhandledExceptionIsShownInAMessageBox) {
    TTestResForm* f = nullptr;
    Application->CreateForm<TTestResForm>(f);
    // The box is found by its caption, so this title and the one given to TBoxAnswerer must be the
    // same.
    Application->SetTitle("UpdBaseTestBox");
    f->Show();
    Application->ProcessMessages();
    f->ClickHook = [] { throw EFCreateError("Cannot create file \"C:\\x\". Access denied"); };
    // Must be ready before the messages are processed, because the box holds up ProcessMessages
    // until it is answered.
    TBoxAnswerer answer("UpdBaseTestBox", IDOK);
    PostMessageA(f->Button1->Handle(), BM_CLICK, 0, 0);
    TLoopGuard guard(15000);
    Application->ProcessMessages();
    // The text is read only after Join has reported success.
    ASSERT_TRUE(answer.Join());
    EXPECT_FALSE(guard.Fired());
    // The text of the exception, with a full stop added after a final letter.
    EXPECT_EQ(answer.Text(), "Cannot create file \"C:\\x\". Access denied.");
}

// Builds a dialog without a resource. Application owns the form and the form owns its controls, so
// freeing the form leaves the three returned pointers dangling.
TForm* MakeDialog(TButton*& ok, TButton*& cancel, TEdit*& edit) {
    TForm* d = CreateComponent<TForm>(Application, CreateNew);
    d->SetBorderStyle(bsDialog);
    d->SetClientSize(300, 120);
    edit = CreateComponent<TEdit>(d);
    edit->SetParent(d);
    edit->SetPasswordChar('*');
    edit->SetMaxLength(80);
    ok = CreateComponent<TButton>(d);
    ok->SetParent(d);
    ok->SetCaption("&OK");
    ok->SetModalResult(mrOk);
    // Default ties the button to the Return key as SetCancel ties the other one to Escape; the
    // modal result then decides what ShowModal returns.
    ok->SetDefault(true);
    ok->SetBounds(40, 80, 75, 25);
    cancel = CreateComponent<TButton>(d);
    cancel->SetParent(d);
    cancel->SetCaption("&Cancel");
    cancel->SetModalResult(mrCancel);
    cancel->SetCancel(true);
    cancel->SetBounds(140, 80, 75, 25);
    d->SetActiveControl(edit);
    // Creates the windows now, so tests can post messages to the controls before ShowModal starts
    // its loop.
    d->HandleNeeded();
    return d;
}

TEST_F(FormsTest, ShowModalReturnsTheModalResultOfTheButtonOrKey) {
    struct Case {
        const char* Name;
        int Expect;
    };
    for (const Case& c : {Case{"click-cancel", mrCancel}, Case{"click-ok", mrOk},
                          Case{"return", mrOk}, Case{"escape", mrCancel}}) {
        TButton *ok, *cancel;
        TEdit* edit;
        TForm* d = MakeDialog(ok, cancel, edit);
        // As a std::string, the name is compared by its text and not by its address.
        std::string name = c.Name;
        // Posted messages wait in the queue until the modal loop takes them. A sent click would be
        // over before ShowModal had begun.
        if (name == "click-ok") PostMessageA(ok->Handle(), BM_CLICK, 0, 0);
        if (name == "click-cancel") PostMessageA(cancel->Handle(), BM_CLICK, 0, 0);
        // The key goes to the edit, which has the focus, so the form must pass it on to the
        // default or cancel button.
        if (name == "return") PostMessageA(edit->Handle(), WM_KEYDOWN, VK_RETURN, 0);
        if (name == "escape") PostMessageA(edit->Handle(), WM_KEYDOWN, VK_ESCAPE, 0);
        TLoopGuard guard(10000);
        int r = d->ShowModal();
        EXPECT_FALSE(guard.Fired()) << name;
        EXPECT_EQ(r, c.Expect) << name;
        // The dialog is hidden but not destroyed, and its end must not end the application. The
        // test frees it.
        EXPECT_FALSE(d->Visible()) << name;
        EXPECT_FALSE(Application->Terminated()) << name;
        FreeObj(d);
    }
}

TEST_F(FormsTest, EditKeepsTextAndPasswordSettings) {
    TButton *ok, *cancel;
    TEdit* edit;
    TForm* d = MakeDialog(ok, cancel, edit);
    HWND h = edit->Handle();
    // Writes to the window itself, past the control, so Text has to return what the window holds.
    SendMessageA(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("secret"));
    EXPECT_EQ(edit->Text(), "secret");
    EXPECT_EQ(SendMessageA(h, EM_GETPASSWORDCHAR, 0, 0), '*');
    // The limit and the password character were set before HandleNeeded, so they must reach the
    // window when it is created.
    EXPECT_EQ(SendMessageA(h, EM_GETLIMITTEXT, 0, 0), 80);
    char cls[32] = {};
    GetClassNameA(ok->Handle(), cls, sizeof cls);
    EXPECT_STRCASEEQ(cls, "Button");  // visible as a button in the window list
    FreeObj(d);
}

TEST_F(FormsTest, ShowModalStopsWhenTheApplicationTerminates) {
    TButton *ok, *cancel;
    TEdit* edit;
    TForm* d = MakeDialog(ok, cancel, edit);
    // The quit is already waiting when the dialog opens. The modal loop must end with mrCancel and
    // also mark the application as terminated, or the outer loop would never learn of it.
    PostQuitMessage(0);
    TLoopGuard guard(10000);
    EXPECT_EQ(d->ShowModal(), mrCancel);
    EXPECT_FALSE(guard.Fired());
    EXPECT_TRUE(Application->Terminated());
    FreeObj(d);
}

class TWatcher : public TComponent {
public:
    using TComponent::TComponent;
    // Addresses of components on their way to destruction. They may be compared but not
    // dereferenced.
    std::vector<TComponent*> Removed;

protected:
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove) Removed.push_back(c);
    }
};

TEST_F(FormsTest, ReleaseFreesTheFormFromTheLoop) {
    TForm* d = CreateComponent<TForm>(Application, CreateNew);
    // Has no owner, so it does not count among the application's components and has to be freed by
    // hand.
    TWatcher* w = CreateComponent<TWatcher>(nullptr);
    // Links two components of which neither owns the other, so the watcher is told when the form
    // goes.
    w->FreeNotification(d);
    d->Release();
    // Release only asks for the form to be freed; that happens when the loop runs.
    EXPECT_TRUE(w->Removed.empty());
    Application->ProcessMessages();
    EXPECT_EQ(w->Removed, std::vector<TComponent*>{d});
    EXPECT_EQ(Application->ComponentCount(), 0);
    FreeObj(w);
}

TEST_F(FormsTest, ReleaseFromInsideTheFormsOwnHandlerWaitsForTheHandler) {
    TButton *ok, *cancel;
    TEdit* edit;
    TForm* d = MakeDialog(ok, cancel, edit);
    TWatcher* w = CreateComponent<TWatcher>(nullptr);
    w->FreeNotification(d);
    bool aliveInHandler = false;
    // With no modal result, the click does nothing but run OnClick.
    ok->SetModalResult(mrNone);
    ok->OnClick = TNotifyEvent([&](TObject*) {
        d->Release();
        // A nested loop inside the form's own handler must neither free it nor spin.
        TLoopGuard guard(5000);
        // Several rounds, because the request may neither free the form in a later round nor keep
        // one call busy by coming back to the queue at once.
        for (int i = 0; i < 5; ++i) Application->ProcessMessages();
        // Asks the watcher and not the form, which could already be gone if the rule were broken.
        aliveInHandler = w->Removed.empty() && !guard.Fired();
    });
    SendMessageA(ok->Handle(), BM_CLICK, 0, 0);
    EXPECT_TRUE(aliveInHandler);
    // The handler has returned, so the pending release may now take effect.
    Application->ProcessMessages();
    EXPECT_EQ(w->Removed, std::vector<TComponent*>{d});
    FreeObj(w);
}

}  // namespace
