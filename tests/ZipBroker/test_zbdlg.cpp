// The component's own box: its look by context, its buttons and password field, and showing
// it - answered through the window list - or not showing it (Unattended, OnZipDialog).
#include "zbcore_util.h"

#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

// A built box for one test.
struct TBox {
    // Owned by this holder: created in the constructor and freed in the destructor, so a box never
    // outlives its test or loop round.
    TZipDialogBox* B;
    // The comma expression runs EnsureUnits before the box is created, which a separate statement
    // in the constructor body could not do for an initializer.
    explicit TBox(int context)
        : B((EnsureUnits(), CreateObj<TZipDialogBox>(Application, context))) {}
    ~TBox() { FreeObj(B); }
    TZipDialogBox* operator->() const { return B; }
    // Gathers the buttons in component order, skipping the image, label and edit by their type.
    // The tests index the result, so they depend on that order matching the order in which Build
    // lays the buttons out.
    std::vector<TButton*> Buttons() const {
        std::vector<TButton*> r;
        for (int i = 0; i < B->ComponentCount(); ++i)
            if (auto* b = dynamic_cast<TButton*>(B->Components(i))) r.push_back(b);
        return r;
    }
};

}  // namespace

// The high part of the context picks the look and the low 16 bits do not affect it: 0x122710 gives
// kind 0x120000. A context of 0 falls back to kind 0x100000. Kinds 0x150000 and 0x170000 keep
// their own value but, like 0x140000, have neither icon nor beep.
TEST(ZBDlg, ContextSelectsIconAndBeep) {
    struct Case {
        int context;
        int kind;
        int icon;
        int beep;
    } cases[] = {
        {0, 0x100000, 32515, MB_ICONEXCLAMATION},      // none given: warning
        {0x122710, 0x120000, 32516, MB_ICONASTERISK},  // the error box's context
        {0x110000, 0x110000, 32513, MB_ICONHAND},
        {0x130000, 0x130000, 32514, MB_ICONQUESTION},
        {0x150000, 0x150000, 0, 0},  // types 5-7 as 4
        {0x170000, 0x170000, 0, 0},
        {0x140000, 0x140000, 0, 0},  // password entry
    };
    for (auto& c : cases) {
        TBox b(c.context);
        EXPECT_EQ(b->DialogKind(), c.kind) << std::hex << c.context;
        EXPECT_EQ(b->IconId(), c.icon) << std::hex << c.context;
        EXPECT_EQ(b->BeepType(), c.beep) << std::hex << c.context;
    }
}

TEST(ZBDlg, ButtonsCaptionsResultsAndDefaults) {
    TBox b(0x122710);
    b->Build("T", "Message", TMsgDlgButtons{mbYes, mbNo, mbAll, mbHelp}, false);
    auto btns = b.Buttons();
    // Stops the test here on a wrong count, because the lines below index up to btns[2].
    ASSERT_EQ(btns.size(), 3u);  // mbHelp adds none
    EXPECT_EQ(btns[0]->Name(), "zbdlg0");
    EXPECT_EQ(btns[0]->Caption(), "&Yes");
    EXPECT_EQ(btns[0]->ModalResult(), mrYes);
    EXPECT_TRUE(btns[0]->Default());
    EXPECT_EQ(btns[1]->Caption(), "&No");
    EXPECT_TRUE(btns[1]->Cancel());
    // The number in the name belongs to the kind of button, not to its place in the row: the third
    // button is zbdlg7.
    EXPECT_EQ(btns[2]->Name(), "zbdlg7");
    EXPECT_EQ(btns[2]->Caption(), "CancelAll");
    EXPECT_EQ(btns[2]->ModalResult(), mrAll);
    // laid out left to right, one width, one row
    EXPECT_LT(btns[0]->Left(), btns[1]->Left());
    EXPECT_EQ(btns[0]->Width(), btns[2]->Width());
    EXPECT_EQ(btns[0]->Top(), btns[2]->Top());
    EXPECT_TRUE(b->FindComponent("Image"));
    auto* label = dynamic_cast<TZWideLabel*>(b->FindComponent("zbdText"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->WideCaption(), L"Message");
    EXPECT_EQ(b->Caption(), "T");
}

// Kind 0x150000 has icon id 0, so Build must leave out the Image component altogether, and an
// empty button set must not bring in a default button.
TEST(ZBDlg, NoButtonsAndNoIcon) {
    TBox b(0x150000);
    b->Build("T", "Text", TMsgDlgButtons{}, false);
    EXPECT_TRUE(b.Buttons().empty());
    EXPECT_FALSE(b->FindComponent("Image"));
}

TEST(ZBDlg, LongCaptionWidensEveryButton) {
    TBox plain(0x122710);
    plain->Build("T", "m", TMsgDlgButtons{mbOK, mbCancel}, false);
    // Measured before the hook is installed, so it is the width with the ordinary captions.
    const int normal = plain.Buttons()[0]->Width();
    // Replaces only string 10222, the OK caption; other ids pass through unchanged. Cancel
    // therefore keeps its short caption and can only grow by sharing the widest button's width.
    SetLoadStrHook(TZBLoadStrEvent([](int id, AnsiString& s) {
        if (id == 10222) s = "A very long caption for the OK button of this box";
    }));
    TBox wide(0x122710);
    wide->Build("T", "m", TMsgDlgButtons{mbOK, mbCancel}, false);
    // The hook is not tied to either box, so it is removed before the checks; left in place, it
    // would change the captions in later tests.
    SetLoadStrHook(TZBLoadStrEvent());
    auto btns = wide.Buttons();
    EXPECT_GT(btns[0]->Width(), normal);
    EXPECT_EQ(btns[1]->Width(), btns[0]->Width());
}

TEST(ZBDlg, PasswordBoxHasMaskedBoundedEdit) {
    // The kind 0x140000 is what brings the edit field; 10003 only fills the low 16 bits, giving
    // 0x142713.
    TBox b(0x140000 + 10003);
    b->Build("Password", "Enter Password ", TMsgDlgButtons{mbOK, mbCancel, mbAll}, false);
    TEdit* e = b->PasswordEdit();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Name(), "zbdEdit");
    EXPECT_EQ(e->PasswordChar(), '*');
    EXPECT_EQ(e->MaxLength(), 80);
    // The box must be wide enough for a password of the full 80 characters at average width.
    EXPECT_GE(b->ClientWidth(), 80 * b->AvgCharWidth());
    EXPECT_EQ(b->PasswordText(), "");
}

TEST(ZBDlg, Utf8MessageIsShownAsWideText) {
    TBox b(0x122710);
    // The last argument is true here, so the bytes are read as UTF-8: C3 BC becomes U+00FC, C3 9F
    // becomes U+00DF and D0 96 becomes U+0416. Nine bytes end up as six wide characters.
    b->Build("T", "Gr\xC3\xBC\xC3\x9F \xD0\x96", TMsgDlgButtons{mbOK}, true);
    auto* label = dynamic_cast<TZWideLabel*>(b->FindComponent("zbdText"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->WideCaption(), L"Gr\u00FC\u00DF \u0416");
}

// ---- shown and answered, or kept from showing ------------------------------------------------------

TEST(ZBDlg, ErrorBoxIsShownAndAnsweredThroughTheWindowList) {
    TBrokerHolder z;
    z->Unattended = false;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    // The watcher has to exist before the call below, since it presses the button while that call
    // is still waiting on the box.
    TBoxWatcher watch("&OK");
    w->ShowZipMsg(11036, true);
    ASSERT_TRUE(watch.Seen());
    EXPECT_EQ(watch.Box().Buttons, std::vector<std::string>{"&OK"});
    EXPECT_FALSE(watch.Box().HasEdit);
    EXPECT_EQ(w->ErrCode(), 11036);
    w->Done(true);
}

// Each round shows one box and presses a button by its caption. The default is the first button
// except for Abort/Retry/Ignore, where it is Retry. Closing the box by its title bar gives
// mrCancel even when the set has no Cancel button.
TEST(ZBDlg, ShownBoxAnswersWithThePressedButtonsResult) {
    TBrokerHolder z;
    z->Unattended = false;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    struct Case {
        TMsgDlgButtons btns;
        const char* press;
        int result;
        const char* def;
    } cases[] = {
        {TMsgDlgButtons{mbYes, mbNo, mbCancel}, "&No", mrNo, "&Yes"},
        {TMsgDlgButtons{mbAbort, mbRetry, mbIgnore}, "&Ignore", mrIgnore, "&Retry"},
        {TMsgDlgButtons{mbOK, mbCancel}, "&Cancel", mrCancel, "&OK"},
        {TMsgDlgButtons{mbYes, mbNo, mbNoToAll, mbYesToAll}, "YesToAll", mrYesToAll, "&Yes"},
        {TMsgDlgButtons{mbYes, mbNo}, "(closed)", mrCancel, "&Yes"},  // closed by its title bar
    };
    for (const Case& c : cases) {
        TBoxWatcher watch(c.press);
        AnsiString msg = "Overwrite?";
        EXPECT_EQ(w->ZipDialog("Question", msg, 0x130000, c.btns), c.result) << c.press;
        ASSERT_TRUE(watch.Seen()) << c.press;
        EXPECT_EQ(watch.Box().Title, "Question");
        EXPECT_EQ(watch.Box().Default, c.def) << c.press;
        // The message is passed by reference, and a box without an edit field must leave it as it
        // was.
        EXPECT_EQ(msg, "Overwrite?");
    }
    w->Done(true);
}

TEST(ZBDlg, UnattendedCancelAndNoBoxFlagShowNothing) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    z->Unattended = true;
    w->Start();
    {
        TBoxWatcher watch("&OK", "", 2000);
        w->ShowZipMsg(11036, true);
        EXPECT_FALSE(watch.Seen());
    }
    z->Unattended = false;
    w->Start();
    // These two codes stay silent even with the flag set to true and Unattended off, yet they are
    // still recorded as the error.
    for (int id : {10128, 11007}) {
        TBoxWatcher watch("&OK", "", 2000);
        w->ShowZipMsg(id, true);
        EXPECT_FALSE(watch.Seen()) << id;
        EXPECT_EQ(w->ErrCode(), id);
    }
    TBoxWatcher watch("&OK", "", 2000);
    // The same message is shown in ErrorBoxIsShownAndAnsweredThroughTheWindowList, so here the
    // false flag alone keeps the box away.
    w->ShowZipMsg(11036, false);
    EXPECT_FALSE(watch.Seen());
    w->Done(true);
}

TEST(ZBDlg, OnZipDialogReplacesTheBox) {
    TBrokerHolder z;
    z->Unattended = false;
    std::string seenMsg;
    int seenContext = 0;
    // The context parameter works both ways: it arrives as the context and leaves as the result,
    // so setting it to mrYes makes ZipDialog return mrYes. The message is likewise read and then
    // replaced.
    z->OnZipDialog =
        TZBDialogEvent([&](TObject*, const AnsiString&, AnsiString& msg, int& ctx, TMsgDlgButtons) {
            seenMsg = msg;
            seenContext = ctx;
            msg = "answer";
            ctx = mrYes;
        });
    TZBDLLOpr* w = z->Worker();
    w->Start();
    TBoxWatcher watch("&OK", "", 2000);
    AnsiString msg = "question";
    EXPECT_EQ(w->ZipDialog("", msg, 0x130000, TMsgDlgButtons{mbYes, mbNo}), mrYes);
    EXPECT_EQ(msg, "answer");
    EXPECT_EQ(seenMsg, "question");
    EXPECT_EQ(seenContext, 0x130000);
    w->ShowZipMsg(11036, true);  // the error box goes to the handler too
    EXPECT_EQ(seenMsg, "This archive is not a valid Zip archive");
    // The one watcher spans both calls above, so this covers the question as well as the error
    // box.
    EXPECT_FALSE(watch.Seen());
    w->Done(true);

    // a verbose component titles its boxes with the context's low 16 bits
    std::string seenTitle;
    z->OnZipDialog = TZBDialogEvent(
        [&](TObject*, const AnsiString& title, AnsiString&, int& ctx, TMsgDlgButtons) {
            seenTitle = title;
            ctx = mrOk;
        });
    z->Verbose = true;
    w->Start();
    // The low 16 bits of 0x132710 are 0x2710, which is 10000, hence the number added to the title.
    EXPECT_EQ(w->ZipDialog("Q", msg, 0x132710, TMsgDlgButtons{mbOK}), mrOk);
    EXPECT_EQ(seenTitle, "Q   (10000)");
    w->Done(true);
}

TEST(ZBDlg, PasswordPromptReturnsTheTypedPassword) {
    TBrokerHolder z;
    z->Unattended = false;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    {
        TBoxWatcher watch("&OK", "s3cret");
        // Starts as a value that neither case expects, so the checks prove that the call sets it.
        TMsgDlgBtn response = mbYes;
        EXPECT_EQ(w->GetExtrPassword(response), "s3cret");
        EXPECT_EQ(response, mbOK);
        ASSERT_TRUE(watch.Seen());
        EXPECT_TRUE(watch.Box().HasEdit);
        EXPECT_EQ(watch.Box().Title, "Password");
        EXPECT_EQ(watch.Box().Buttons, (std::vector<std::string>{"&OK", "&Cancel", "CancelAll"}));
    }
    {
        // The text typed before CancelAll must be dropped: the call returns an empty password and
        // reports mbNoToAll, not the mbAll that the button was built from.
        TBoxWatcher watch("CancelAll", "typed");
        TMsgDlgBtn response = mbYes;
        EXPECT_EQ(w->GetExtrPassword(response), "");
        EXPECT_EQ(response, mbNoToAll);
        EXPECT_TRUE(watch.Seen());
    }
    w->Done(true);
}
