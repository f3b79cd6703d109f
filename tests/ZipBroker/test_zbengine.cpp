// The callbacks as the engine calls them (records built here), and extraction through the
// real engine library beside the program.
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

// Tests the component's side of the engine interface in two ways. First the tests play the engine:
// they build callback records, pass them to TZBDLLOpr::MainCallback or StreamCallback, and read
// the answer from the return value and from the same record, which the callback fills in. These
// calls run between the worker's Start and Done, and a cancel raised in one callback governs the
// later ones. Then Extraction sets up a broker on a real archive and runs the engine library
// itself, checking files, messages and whether the library is released.
TZBCallbackRec Rec(TZBDLLOpr* w, int action, const void* msg = nullptr) {
    TZBCallbackRec r{};
    r.CallerContext = w;
    r.ActionCode = action;
    r.MsgP = msg;
    r.CheckCode = ZE_CALLBACK_CHECK;
    return r;
}

// Reads the reply as narrow text, so it suits only records marked ZE_TEXT_ANSI. A null reply
// counts as empty.
std::string ReplyText(const TZBCallbackRec& r) {
    return r.MsgP ? static_cast<const char*>(r.MsgP) : "";
}

}  // namespace

TEST(ZBCallback, CheckCodesAndClosing) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    TZBCallbackRec r = Rec(w, ZE_CB_ARGUMENT);
    // Any check code but the expected one must be refused before the action is looked at; the
    // stream record has a check of its own.
    r.CheckCode = 0x706;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_CB_BADCHECK);
    TZBStreamRec s{};
    s.CallerContext = w;
    s.CheckCode = 0x70A;
    EXPECT_EQ(TZBDLLOpr::StreamCallback(&s), ZE_CB_BADCHECK);
    r = Rec(w, 63);
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_CB_UNKNOWN);
    // While closing, a request that would otherwise be answered returns 0 and leaves the record
    // alone.
    w->SetClosing(true);
    r = Rec(w, ZE_CB_ARGUMENT);
    r.Arg1 = ZE_ARG_ARCHIVE;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);
    EXPECT_EQ(r.MsgP, nullptr);  // the record is not touched
    w->SetClosing(false);
    w->Done(true);
}

TEST(ZBCallback, ArgumentRequests) {
    TBrokerHolder z;
    z->ExtrBaseDir = "C:\\out";
    z->SetPassword("pw");
    z->FSpecArgs()->Add("*.txt");
    TZBDLLOpr* w = z->Worker();
    w->Start();
    // The archive name given here is what the ZE_ARG_ARCHIVE request hands back. The record is
    // released with FreeCommandRecord before the worker is done.
    TZBCommandRec* rec = w->ExtractCommandRecord("C:\\a.zip");
    struct Case {
        int kind;
        int index;
        int result;
        const char* reply;
        int count;
    } cases[] = {
        {ZE_ARG_ARCHIVE, 0, 1, "C:\\a.zip", 0},
        {ZE_ARG_PASSWORD, 0, 1, "pw", 0},
        {ZE_ARG_EXTRBASEDIR, 0, 1, "C:\\out", 0},
        {ZE_ARG_FSPEC, 0, 1, "*.txt", 1},
        {ZE_ARG_FSPEC, 1, 0, "", 1},  // past the end: empty, result 0, count reported
        {ZE_ARG_FSPECEXCL, 0, 0, "", 0},
        {ZE_ARG_FSPEC, -1, ZE_CB_BADCHECK, nullptr, -1},
        {9, 0, ZE_CB_BADCHECK, nullptr, 0},
    };
    for (auto& c : cases) {
        TZBCallbackRec r = Rec(w, ZE_CB_ARGUMENT);
        r.Arg1 = c.kind;
        // Arg3 carries the index in and, for the spec lists, the length of the list out: asking
        // for item 0 of the one-item list sends 0 and gets 1 back.
        r.Arg3 = c.index;
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), c.result) << c.kind << "/" << c.index;
        // Rows with a null reply are refused requests. Only their result is checked, so their
        // count column means nothing.
        if (c.reply) {
            EXPECT_EQ(ReplyText(r), c.reply) << c.kind;
            EXPECT_EQ(r.IsWide, ZE_TEXT_ANSI);
            if (c.kind >= ZE_ARG_FSPEC) {
                EXPECT_EQ(r.Arg3, c.count);
            }
        }
    }
    TZBDLLOpr::FreeCommandRecord(rec);
    w->Done(true);
}

TEST(ZBCallback, PasswordRequests) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    // The handler captures these two by reference, so each row changes the answer without a new
    // handler.
    std::string answer;
    TMsgDlgBtn button = mbOK;
    z->OnPasswordError =
        TZBPasswordErrorEvent([&](TObject*, bool, AnsiString& pw, const TZBString& name,
                                  unsigned& attempts, TMsgDlgBtn& action) {
            EXPECT_EQ(name, "secret.txt");
            pw = answer;
            // Asks for 40 each time, so the rows show the callback's own limit: 15 when a password
            // is given, 0 in every other case.
            attempts = 40;
            action = button;
        });
    w->Start();
    struct Case {
        std::string pw;
        TMsgDlgBtn btn;
        int result;
        int arg1;
    } cases[] = {
        {"abc", mbOK, ZE_PW_GIVEN, 15},      // attempts never above 15
        {"", mbOK, ZE_PW_CANCEL, 0},         // empty: no further attempts
        {"abc", mbCancel, ZE_PW_CANCEL, 0},  // not OK: the password is dropped
        {"", mbNoToAll, ZE_PW_NOTOALL, 0},
        {"", mbAbort, ZE_CB_CANCELLED, 0},  // abort: a cancel is now pending
    };
    // The abort row has to stay last. It leaves a cancel pending, and later requests would be
    // answered with that cancel instead of reaching the handler.
    for (auto& c : cases) {
        answer = c.pw;
        button = c.btn;
        TZBCallbackRec r = Rec(w, ZE_CB_PASSWORD, "secret.txt");
        r.Arg1 = 3;
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), c.result) << c.pw << c.btn;
        EXPECT_EQ(r.Arg1, c.arg1) << c.pw << c.btn;
        if (c.result == ZE_PW_GIVEN) {
            EXPECT_EQ(ReplyText(r), c.pw);
        }
    }
    EXPECT_EQ(w->CancelCode(), 10128);
    w->Done(false);
}

TEST(ZBCallback, HandlerExceptionBecomesMinus4ThenCancel) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    z->OnExtractOverwrite = TZBExtractOverwriteEvent(
        [](TObject*, const TZBString&, bool, bool&, int) { throw Exception("disk on fire"); });
    w->Start();
    TZBCallbackRec r = Rec(w, ZE_CB_OVERWRITE, "a.txt");
    // The exception must not travel through the engine's frames, so the callback catches it,
    // returns a code and keeps the text for the error message.
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_CB_EXCEPTION);
    EXPECT_EQ(w->CancelCode(), 10106);
    EXPECT_EQ(w->ExceptionContext(), " #12 \"disk on fire\"");
    r = Rec(w, ZE_CB_ARGUMENT);
    r.Arg1 = ZE_ARG_ARCHIVE;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_CB_CANCELLED);  // every later callback
    // The abort key is handled ahead of the pending cancel; otherwise the worker would never learn
    // the key after a failure.
    r = Rec(w, ZE_CB_ABORTKEY);
    r.Arg1 = 77;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);  // the abort key is still taken
    EXPECT_EQ(w->AbortKey(), 77);
    w->Done(false);
}

TEST(ZBCallback, NewExtractionNameMustKeepItsKind) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    std::string rename;
    z->OnSetExtName =
        TZBSetExtNameEvent([&](TObject*, TZBString& name, const TZBString& base, bool& changed) {
            // The record holds "C:/out/", so the handler sees the base folder with its separators
            // turned to backslashes.
            EXPECT_EQ(base, "C:\\out\\");
            name = rename;
            changed = true;
        });
    w->Start();
    struct Case {
        const char* old;
        const char* now;
        int result;
    } cases[] = {
        {"a.txt", "b.txt", 1}, {"a.txt", "a.txt", 0}, {"a.txt", "a\\", 0},
        {"d\\", "e.txt", 0},   {"d/", "e\\", 1},
    };
    // A trailing separator of either sort marks a folder, so "d/" may become "e\" but not "e.txt".
    // An unchanged name gives 0 even though the handler reports a change.
    for (auto& c : cases) {
        rename = c.now;
        TZBCallbackRec r = Rec(w, ZE_CB_EXTNAME, c.old);
        r.Msg2P = "C:/out/";
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), c.result) << c.old << " -> " << c.now;
        if (c.result) {
            EXPECT_EQ(ReplyText(r), c.now);
        }
    }
    w->Done(true);
}

TEST(ZBCallback, MessagesAndSkips) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    std::vector<std::pair<int, std::string>> msgs;
    z->OnMessage =
        TZBMessageEvent([&](TObject*, int id, const TZBString& t) { msgs.emplace_back(id, t); });
    w->Start();
    TZBCallbackRec r = Rec(w, ZE_CB_MESSAGE, "x.txt: ");
    // Arg1 packs flags and error number into one value. ZE_MSG_ADDTEXT puts the record's text
    // before the message for that error, giving "x.txt: Error reading file!".
    r.Arg1 = ZE_MSG_ERROR | ZE_MSG_ADDTEXT | ZE_ERR_READ;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::make_pair(11669, std::string("x.txt: Error reading file!")));
    EXPECT_EQ(w->ErrCode(), 11669);
    // The engine's value is kept whole, flags included, beside the component's own number 11669.
    EXPECT_EQ(w->DllErrCode(), r.Arg1);
    // a skip of a kind listed in NoSkipping stops the operation
    z->SetNoSkipping(TZBSkipTypes{stBadName});
    w->Start();
    r = Rec(w, ZE_CB_SKIPPED, "../evil");
    r.Arg1 = ZE_ERR_INVALID_NAME;
    // The skip kind travels as its enum value plus one, so stBadName is sent as stBadName + 1 and
    // has to be reduced again before the lookup in the set.
    r.Arg2 = stBadName + 1;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_SKIP_STOP);
    r.Arg2 = stNotFound + 1;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);
    w->Done(true);
}

// ---- through the real engine --------------------------------------------------------------------

namespace {

struct Extraction {
    TBrokerHolder Z;
    AnsiString Out;
    std::vector<std::pair<int, std::string>> Msgs;
    explicit Extraction(const std::string& name, const std::string& bytes) {
        const AnsiString dir = ScratchDir("engine_" + name);
        const AnsiString zip = dir + name + ".zip";
        WriteFileBytes(zip, bytes);
        // Only a path at this point: the test does not create the folder, so the extraction has
        // to.
        Out = dir + "out\\";
        Z->SetExtrOptions(TZBExtrOpts{ExtrDirNames, ExtrOverWrite, ExtrForceDirs});
        Z->ExtrBaseDir = Out;
        // Set before the archive is named, so messages from loading it are collected too. The
        // handler holds this object's address, so an Extraction must stay where it was built.
        Z->OnMessage = TZBMessageEvent(
            [this](TObject*, int id, const TZBString& t) { Msgs.emplace_back(id, t); });
        Z->SetZipFileName(zip);
    }
};

}  // namespace

TEST(ZBEngine, ExtractsIntoTheBaseFolder) {
    Extraction x("plain", BuildZip({{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
    ASSERT_EQ(x.Z->ErrCode(), 0) << x.Z->ErrMessage();
    EXPECT_EQ(x.Z->Extract(), 0) << x.Z->ErrMessage();
    EXPECT_EQ(x.Z->SuccessCnt(), 2);
    EXPECT_EQ(ReadFileBytes(x.Out + "a.txt"), "alpha");
    EXPECT_EQ(ReadFileBytes(x.Out + "sub\\b.txt"), "bravo");
    EXPECT_EQ(DllBuild(), 0);  // released after the operation
}

TEST(ZBEngine, CancelFromProgressStopsTheEngine) {
    std::vector<TZEntry> many;
    for (int i = 0; i < 20; ++i)
        many.push_back({"f" + std::to_string(i) + ".txt", std::string(100, 'x')});
    Extraction x("cancel", BuildZip(many));
    int seen = 0;
    x.Z->OnProgress = TZBProgressEvent([&](TObject*, TZBProgressDetails* d) {
        // Only NewFile events raise the counter, because the kind is tested first. The cancel
        // falls on the third of 20 files.
        if (d->GetKind() == NewFile && ++seen == 3) x.Z->SetCancel(true);
    });
    EXPECT_EQ(x.Z->Extract(), 11007);
    EXPECT_EQ(x.Z->ErrMessage(), "User canceled operation");
    EXPECT_EQ(x.Z->SuccessCnt(), 0);
    // f19.txt is the last entry, so its absence shows that the engine stopped early and did not
    // merely report a cancel at the end.
    EXPECT_FALSE(FileExists(x.Out + "f19.txt"));
}

TEST(ZBEngine, TraversalIsRefusedEntryByEntry) {
    Extraction x("evil", BuildZip({{"../evil.txt", "bad"}, {"good.txt", "ok"}}));
    x.Z->Extract();
    EXPECT_EQ(ReadFileBytes(x.Out + "good.txt"), "ok");
    // This path lies beside the output folder, where the entry would land if its "../" were
    // followed.
    EXPECT_FALSE(FileExists(x.Out + "..\\evil.txt"));
    EXPECT_EQ(x.Z->SuccessCnt(), 1);
    EXPECT_FALSE(x.Msgs.empty());
}

TEST(ZBEngine, UnattendedWithoutPasswordWarnsAndRestoresTheCount) {
    Extraction x("warn", BuildZip({{"a.txt", "alpha"}}));
    // A count other than 0 is needed to see that the unattended run gives it back: the last check
    // expects 4 again.
    x.Z->SetPasswordReqCount(4);
    EXPECT_EQ(x.Z->Extract(), 0);
    bool warned = false;
    for (auto& m : x.Msgs)
        warned |= m.first == 0 &&
                  m.second == "Warning - Unattended Extract: possible not all files extracted";
    EXPECT_TRUE(warned);
    EXPECT_EQ(x.Z->Worker()->PasswordReqCount(), 4u);
}

TEST(ZBEngine, HandlerExceptionOutsideTheEngineStillReleasesIt) {
    // The unattended warning comes after the load and before the engine runs: a handler that
    // throws there must not leave the engine loaded for a worker that is done.
    Extraction x("release", BuildZip({{"a.txt", "alpha"}}));
    x.Z->OnMessage = TZBMessageEvent([](TObject*, int, const TZBString& t) {
        // Matches by prefix, so other messages pass. The type thrown is a standard exception, not
        // the component's own, and its text ends up behind "Unknown Error".
        if (t.rfind("Warning - Unattended", 0) == 0) throw std::runtime_error("handler failed");
    });
    EXPECT_EQ(x.Z->Extract(), 11049);
    EXPECT_EQ(x.Z->ErrMessage(), "Unknown Error handler failed");
    EXPECT_FALSE(DllLoaded(x.Z->Worker()));
    EXPECT_EQ(DllBuild(), 0);
    EXPECT_FALSE(FileExists(x.Out + "a.txt"));
    // the worker is whole again: the next extraction runs
    x.Z->OnMessage.Clear();
    EXPECT_EQ(x.Z->Extract(), 0);
    EXPECT_EQ(ReadFileBytes(x.Out + "a.txt"), "alpha");
}
