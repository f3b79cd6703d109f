// TZBDLLOpr: the settings copy, the command record and the extraction road. The callbacks
// are in ZBDllCB.cpp.
#include "ZipBroker/ZBDllOpr.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Forms.h"

#include <cstring>

namespace {

// Dialog numbers of the password prompts (context = ZBPasswordDialog + number).
constexpr int PwdPromptPublic = 10002;
constexpr int PwdPromptExtract = 10003;
constexpr int PwdPromptAdd = 10004;
constexpr int PwdPromptConfirm = 10005;

// Turns a dialog's modal result into the button the password methods report. The All button comes
// back as mbNoToAll, and any result not listed counts as mbAbort.
TMsgDlgBtn ResponseOf(int modalResult) {
    switch (modalResult) {
    case mrOk: return mbOK;
    case mrCancel: return mbCancel;
    case mrAll: return mbNoToAll;
    default: return mbAbort;
    }
}

}  // namespace

TZBDLLOpr::TZBDLLOpr(TCustomZipBroker* owner) : TZBWorker(owner) {}

// BeforeDestruction nulls these pointers after freeing them, so after it has run these deletes do
// nothing. They matter only for a worker destroyed without that step.
TZBDLLOpr::~TZBDLLOpr() {
    delete FZipStream;
    delete FCBData;
    delete FOwnPipes;
}

// The owned objects are created here and not in the constructor, so until this has run the
// pointers are null. That is why PipeList can return null and its callers test for it.
void TZBDLLOpr::AfterConstruction() {
    TZBWorker::AfterConstruction();
    FAbortKey = 0;
    FPassword.clear();
    FPasswordReqCount = 1;
    FAddCompLevel = 9;
    FAddStoreSuffixes = TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits);
    FZipStream = new TMemoryStream();
    FCBData = new TZBCBData();
    FOwnPipes = new TZBPipeListImp();
}

// Frees nothing: it only raises the closing flag and stops a running command, so the worker's
// objects stay usable until BeforeDestruction.
void TZBDLLOpr::BeforeDestroy() {
    FClosing = true;
    AbortDll();
}

// The order matters: the running command is told to stop first, then the engine use is given back,
// and only then are the buffers and pipes freed. DllRemove drops the worker's slot whatever count
// is left, and the base class goes last.
void TZBDLLOpr::BeforeDestruction() {
    FClosing = true;
    AbortDll();
    if (FDllLoaded) {
        DllRelease(this);
        FDllLoaded = false;
    }
    delete FZipStream;
    FZipStream = nullptr;
    delete FCBData;
    FCBData = nullptr;
    if (FOwnPipes) FOwnPipes->Clear();
    delete FOwnPipes;
    FOwnPipes = nullptr;
    DllRemove(this);
    TZBWorker::BeforeDestruction();
}

// The owner's pipe list wins when there is one, and the worker's own list is the fallback.
// Clearing the result may therefore clear the owner's pipes.
TZBPipeListImp* TZBDLLOpr::PipeList() const {
    return FOwner && FOwner->Pipes() ? FOwner->Pipes() : FOwnPipes;
}

// ---- start, done, cancel, clear ----------------------------------------------------------------

void TZBDLLOpr::BuildStoreSuffixText(const AnsiString& ext) {
    // Builds a lower-case list in which each item starts with a dot and ends with a colon; comma,
    // semicolon and colon all separate. For example "JPG;.png" becomes ".jpg:.png:". The set
    // member assEXT is kept in step: excluded for empty text, included otherwise.
    FExtStoreSuffix.clear();
    if (ext.empty()) {
        FAddStoreSuffixes.Exclude(assEXT);
        return;
    }
    bool itemStart = true;
    for (char c : ext) {
        if (c == ',' || c == ';' || c == ':') {
            FExtStoreSuffix += ':';
            itemStart = true;
            continue;
        }
        if (itemStart && c != '.') FExtStoreSuffix += '.';
        itemStart = false;
        FExtStoreSuffix += c;
    }
    if (FExtStoreSuffix.empty() || FExtStoreSuffix.back() != ':') FExtStoreSuffix += ':';
    FExtStoreSuffix = LowerCase(FExtStoreSuffix);
    FAddStoreSuffixes.Include(assEXT);
}

void TZBDLLOpr::Start() {
    TZBWorker::Start();
    // A close requested by an earlier cancel must not silence this operation's callbacks.
    FClosing = false;
    TCustomZipBroker* c = FOwner;
    if (!c) return;
    FDllDirectory = c->DLLDirectory;
    FAddCompLevel = c->AddCompLevel;
    FAddFrom = c->AddFrom;
    FAddStoreSuffixes = c->GetAddStoreSuffixes();
    FExtrBaseDir = c->ExtrBaseDir;
    FExtrOptions = c->GetExtrOptions();
    FPassword = c->GetPassword();
    FPasswordReqCount = c->GetPasswordReqCount();
    FRootDir = c->RootDir;
    // Must follow the copy of the suffix set above, because it includes or excludes assEXT in that
    // copy; copying the set afterwards would lose the change.
    BuildStoreSuffixText(c->ExtAddStoreSuffixes);
}

void TZBDLLOpr::Done(bool Good) {
    TZBWorker::Done(Good);
    // Only a failed operation drops the pipes; after a good one they stay for the caller.
    if (!Good && PipeList()) PipeList()->Clear();
}

void TZBDLLOpr::Abort() {
    // The flag stays set after an abort, and Start or Clear lowers it again.
    FClosing = true;
    AbortDll();
    TZBWorker::Abort();
}

void TZBDLLOpr::Clear() {
    // The flag is up only while a running command is being stopped; unlike Abort, Clear leaves the
    // worker ready for use.
    FClosing = true;
    AbortDll();
    FClosing = false;
    TZBWorker::Clear();
    FPassword.clear();
    FPasswordReqCount = 1;
    FAddCompLevel = 9;
    FAddStoreSuffixes = TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits);
    if (FZipStream) FZipStream->SetSize(0);
    if (PipeList()) PipeList()->Clear();
}

// ---- engine use ---------------------------------------------------------------------------------

void TZBDLLOpr::AbortDll() {
    // FRunning is non-null only while DllExec is inside the engine, so outside a run this does
    // nothing.
    if (FRunning) DllAbort(this, &FRunning);
}

void TZBDLLOpr::SetDllLoaded(bool want) {
    // The worker holds at most one use through this switch, so repeated calls with the same value
    // do not add to the loader's count. A failed load leaves the flag false.
    if (want == FDllLoaded) return;
    if (want) {
        FDllLoaded = DllLoad(this) > 0;
    } else {
        DllRelease(this);
        FDllLoaded = false;
    }
}

int TZBDLLOpr::Dll_Build() { return DllBuild(); }
AnsiString TZBDLLOpr::Dll_Path() { return DllPath(); }

AnsiString TZBDLLOpr::Dll_Version1(bool load) {
    bool loaded = false;
    // Takes a use just for the query, and only when the worker holds none yet; that use alone is
    // given back below.
    if (load && !FDllLoaded && !::DllLoaded(this)) loaded = DllLoad(this) > 0;
    // Read before the release, since letting go of the last use unloads the library.
    const int build = DllBuild();
    if (loaded) DllRelease(this);
    return build > 0 ? VersStr(build, false) : AnsiString();
}

// ---- the command record -------------------------------------------------------------------------

TZBCommandRec* TZBDLLOpr::NewCommandRecord(const AnsiString& archiveName) {
    FArchiveArg = archiveName;
    auto* rec = new TZBCommandRec();
    // Every field not set below, here or in ExtractCommandRecord, reaches the engine as zero or
    // null.
    std::memset(rec, 0, sizeof *rec);
    rec->OwnerWindow = FUnattended ? nullptr : FNotifyHandle;
    // The callbacks are static and have no object of their own, so the record carries the worker.
    rec->CallerContext = this;
    rec->InterfaceVersion = ZE_INTERFACE_VERSION;
    rec->MainCallback = &TZBDLLOpr::MainCallback;
    rec->StreamCallback = &TZBDLLOpr::StreamCallback;
    // Trace and above gives -1, exactly zvVerbose gives 1, and any other level gives 0.
    rec->Verbosity = FVerbosity >= zvTrace ? -1 : (FVerbosity == zvVerbose ? 1 : 0);
    rec->NameEncoding = FEncoding;
    rec->CodePage = FEncoding_CP;
    rec->OptionFlags = ZE_OPT_BASE;
    return rec;
}

TZBCommandRec* TZBDLLOpr::ExtractCommandRecord(const AnsiString& archiveName) {
    TZBCommandRec* rec = NewCommandRecord(archiveName);
    // Starts again from the base flags and replaces those NewCommandRecord set. Update wins over
    // freshen when both are chosen, and exactly one of test and extract is set.
    uint32_t f = ZE_OPT_BASE;
    if (FExtrOptions.Contains(ExtrNTFS)) f |= ZE_OPT_NTFS;
    if (FExtrOptions.Contains(ExtrDirNames)) f |= ZE_OPT_DIRNAMES;
    if (FExtrOptions.Contains(ExtrOverWrite)) f |= ZE_OPT_OVERWRITE;
    if (FExtrOptions.Contains(ExtrUpdate))
        f |= ZE_OPT_UPDATE;
    else if (FExtrOptions.Contains(ExtrFreshen))
        f |= ZE_OPT_FRESHEN;
    f |= FExtrOptions.Contains(ExtrTest) ? ZE_OPT_TEST : ZE_OPT_EXTRACT;
    rec->OptionFlags = f;
    rec->Param1 = static_cast<int32_t>(FPasswordReqCount);
    rec->CheckWord = ZE_CHECK_WORD;
    return rec;
}

void TZBDLLOpr::FreeCommandRecord(TZBCommandRec*& rec) {
    delete rec;
    rec = nullptr;
}

// Puts one spec per pipe, "index:name", ahead of the specs already there, so spec i belongs to
// pipe i. Pipe 0 named "\dir\a.txt" gives "0:dir\a.txt", and an unnamed pipe 1 gives
// "1:#stream1#". A bad name raises before its spec is inserted.
void TZBDLLOpr::PrepareSpecs() {
    TZBPipeListImp* pipes = PipeList();
    if (!pipes) return;
    for (int i = 0; i < pipes->Count(); ++i) {
        AnsiString name = pipes->Pipe(i)->GetFileName();
        if (!name.empty() && NameIsBad(name)) throw EZipBroker(ZBMsg::AD_BadFileName, true);
        size_t lead = 0;
        while (lead < name.size() && name[lead] == '\\') ++lead;
        name.erase(0, lead);
        if (name.empty()) name = "#stream" + IntToStr(i) + "#";
        FIncludeSpecs->Insert(i, IntToStr(i) + ":" + name);
    }
}

// ---- extraction ----------------------------------------------------------------------------------

void TZBDLLOpr::Extract() {
    FPendingSource = nullptr;
    ExtractRoad();
}

void TZBDLLOpr::ExtractRoad() {
    // Kept because an unattended run may set the count to 0 for its duration; finish puts it back.
    const unsigned keptReqCount = FPasswordReqCount;
    FSuccessCnt = 0;
    ClearErr();
    FCancel = 0;
    bool loaded = false;
    bool changedReqCount = false;
    TZBCommandRec* rec = nullptr;
    AnsiString joinedTemp;
    // Once the engine is loaded the release runs on every way out, also when an event handler
    // raised something that is not ours (the facade reports that one).
    auto finish = [&] {
        if (loaded) {
            // Lowered before the release so that a further call of finish cannot give back the
            // same use twice.
            loaded = false;
            DllRelease(this);
            // By now the specs also hold the entries PrepareSpecs inserted, which mean nothing
            // without their pipes, so both lists are emptied together.
            FIncludeSpecs->Clear();
            if (PipeList()) PipeList()->Clear();
        }
        FreeCommandRecord(rec);
        if (changedReqCount) FPasswordReqCount = keptReqCount;
        changedReqCount = false;
        if (!joinedTemp.empty()) DeleteFileA(joinedTemp.c_str());
        joinedTemp.clear();
    };
    try {
        if (ZipFileName().empty()) throw EZipBroker(ZBMsg::GE_NoZipSpecified, true);
        if (CenDir()->Count() == 0) {
            // Compared after List to tell whether the reading has already shown its error, so the
            // user does not see it twice.
            const int shown = FErrorsShown;
            List();
            if (CenDir()->Count() == 0) {
                if (FErrCode == 0) throw EZipBroker(ZBMsg::DS_FileOpen, true);
                // An error the reading only recorded (a missing file) still reaches the user.
                if (FErrorsShown == shown) ShowZipMsg(FErrCode, true);
                return;
            }
        }
        // No spec takes every entry; specs that all name nothing take none, as on the
        // component's own roads.
        if (FIncludeSpecs->Count() > 0) {
            // The loop stops at the first spec that names something; one such spec is enough to go
            // on.
            bool nothing = true;
            for (int i = 0; i < FIncludeSpecs->Count() && nothing; ++i)
                nothing = NamesNothing(FIncludeSpecs->Get(i));
            if (nothing) throw EZipBroker(ZBMsg::AD_NothingToDo, true);
        }
        // A test writes no files, so it needs no target directory. Otherwise the directory is
        // created only with ExtrForceDirs, and the check after it catches both a missing directory
        // and a failed creation.
        if (!FExtrBaseDir.empty() && !FExtrOptions.Contains(ExtrTest)) {
            const AnsiString dir = ExpandFileName(DelimitPath(FExtrBaseDir, true));
            if (FExtrOptions.Contains(ExtrForceDirs)) ForceDirectory(dir);
            if (!DirExists(dir)) throw EZipBroker(ZBMsg::EX_NoExtrDir, dir);
        }
        AnsiString archive = ZipFileName();
        if (CenDir()->TotalDisks() > 1) {
            // The engine reads single files: a spanned archive is joined into a temporary one.
            AnsiString joined;
            if (ReadSpan(archive, joined, true) != 0) return;
            joinedTemp = joined;
            archive = joined;
        }
        if (DllLoad(this) <= 0) return;
        loaded = true;
        PrepareSpecs();
        rec = ExtractCommandRecord(archive);
        // Emptied before the run so that text added to an error message below comes from this run
        // only.
        FExceptionContext.clear();
        // Nobody can supply a password here: dialogs are off, none is preset and no handler is
        // assigned. The user gets a message, and the run still goes ahead.
        if (FUnattended && FPassword.empty() && !(FOwner && FOwner->OnPasswordError.Assigned())) {
            FPasswordReqCount = 0;
            changedReqCount = true;
            ReportMsg(ZBMsg::EX_UnAttPassword);
        }
        // A result of 0 or more is taken as the success count, while a negative one arrives as an
        // EZipBroker. Passing FRunning lets AbortDll reach the command from a callback.
        FSuccessCnt = DllExec(this, rec, &FRunning);
    } catch (EZipBroker& e) {
        // Cleaning up comes first, so the engine use and the temporary archive are gone before the
        // error is shown.
        finish();
        if (!FExceptionContext.empty()) e.SetMessage(e.Message() + FExceptionContext);
        ShowExceptionError(e);
        FSuccessCnt = 0;
    } catch (...) {
        // Exceptions of other types get the same clean-up but are passed on to the caller, not
        // shown here.
        finish();
        FSuccessCnt = 0;
        throw;
    }
    finish();
}

// ---- passwords -------------------------------------------------------------------------------------

TMsgDlgBtn TZBDLLOpr::GetPassword(const AnsiString& title, const AnsiString& msg,
                                  TMsgDlgButtons btns, AnsiString& result) {
    // One string serves both ways: it carries the prompt into the dialog and the typed text out.
    // The text is handed on only after OK, so a cancelled prompt never returns the message as a
    // password.
    AnsiString text = msg;
    const int r = ZipDialog(title, text, ZBPasswordDialog + PwdPromptPublic, btns);
    result = r == mrOk ? text : AnsiString();
    return ResponseOf(r);
}

AnsiString TZBDLLOpr::GetExtrPassword(TMsgDlgBtn& response) {
    // Without a user to ask, the missing password is reported and the answer is a cancel.
    if (FUnattended) {
        ShowZipMsg(ZBMsg::GE_NoExtrPassword, true);
        response = mbCancel;
        return AnsiString();
    }
    AnsiString text = ZipLoadStr(ZBMsg::PW_MessageEnter);
    const int r =
        ZipDialog(ZipLoadStr(ZBMsg::PW_Caption), text, ZBPasswordDialog + PwdPromptExtract,
                  TMsgDlgButtons{mbOK, mbCancel, mbAll});
    response = ResponseOf(r);
    return response == mbOK ? text : AnsiString();
}

AnsiString TZBDLLOpr::GetAddPassword(TMsgDlgBtn& response) {
    if (FUnattended) {
        ShowZipMsg(ZBMsg::GE_NoAddPassword, true);
        response = mbCancel;
        return AnsiString();
    }
    AnsiString first = ZipLoadStr(ZBMsg::PW_MessageEnter);
    response =
        ResponseOf(ZipDialog(ZipLoadStr(ZBMsg::PW_Caption), first, ZBPasswordDialog + PwdPromptAdd,
                             TMsgDlgButtons{mbOK, mbCancel}));
    // An empty first entry ends here without the confirmation prompt, and the password returned is
    // empty.
    if (response != mbOK || first.empty()) return AnsiString();
    AnsiString second = ZipLoadStr(ZBMsg::PW_MessageConfirm);
    response =
        ResponseOf(ZipDialog(ZipLoadStr(ZBMsg::PW_Caption), second,
                             ZBPasswordDialog + PwdPromptConfirm, TMsgDlgButtons{mbOK, mbCancel}));
    if (response != mbOK) return AnsiString();
    // The password is accepted only when both entries match exactly; otherwise the mismatch is
    // shown and an empty string is returned.
    if (first != second) {
        ShowZipMsg(ZBMsg::GE_WrongPassword, true);
        return AnsiString();
    }
    return second;
}
