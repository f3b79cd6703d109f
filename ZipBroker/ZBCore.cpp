// TZBCore: operation start and end, error reporting, tick, progress, skips, temporary
// names and the trace monitor. The pipes and the progress record are in ZBCoreAux.cpp.
#include "ZipBroker/ZBCore.h"

#include "ZipBroker/ZBDlg.h"
#include "ZipBroker/ZBMatch.h"
#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Forms.h"

namespace {

constexpr uint32_t kPumpIntervalMs = 10;

// Messages of the trace monitor.
constexpr UINT SnifferHello = 0xBF42;
constexpr UINT SnifferBye = 0xBF44;
constexpr int MaxTempTries = 100;

// The first call fixes the id. The constructor makes that call, so the thread that creates the
// first core counts as the main thread when Start decides about pumping.
DWORD& MainThreadId() {
    static DWORD id = GetCurrentThreadId();
    return id;
}

// Drains the queue when there is no application object (tools and tests).
void PumpQueue() {
    if (Application) {
        Application->ProcessMessages();
        return;
    }
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        // The quit message is posted again for the host's own loop. Without the break this loop
        // would fetch it again and never end.
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

}  // namespace

TZBCore::TZBCore(TCustomZipBroker* owner) : FOwner(owner) { MainThreadId(); }

TZBCore::~TZBCore() {
    // After BeforeDestruction these pointers are null and the deletes do nothing.
    delete FProgress;
    delete FIncludeSpecs;
    delete FExcludeSpecs;
    delete FTempFiles;
}

void TZBCore::AfterConstruction() {
    TObject::AfterConstruction();
    FNotifyHandle = Application ? Application->Handle() : nullptr;
    FProgress = new TProgDetails();
    FIncludeSpecs = new TStringList();
    FExcludeSpecs = new TStringList();
    FTempFiles = new TStringList();
    FHowToDelete = 1;
    FErrMessage.clear();
    // Until ClearErr sets the code to 0, NotifyMessage records no error, as it stores one only
    // over a 0.
    FErrCode = -1;
    FVerbosity = zvQuiet;
    FUnattended = true;
    FEncoding = 0;
    FEncodeAs = 0;
    FTempDir.clear();
    FNoPumping = false;
    FIsWinXP = IsWinXP();
}

void TZBCore::BeforeDestruction() {
    // The cancel is set before anything is freed, so a Tick from here on tells its caller to stop.
    // The pointers are nulled because methods such as RemoveTempFiles and SetWritten test them.
    FCancel = ZBMsg::DS_Canceled;
    FVerbosity = zvQuiet;
    SnifferDisconnect();
    delete FProgress;
    FProgress = nullptr;
    delete FIncludeSpecs;
    FIncludeSpecs = nullptr;
    delete FExcludeSpecs;
    FExcludeSpecs = nullptr;
    delete FTempFiles;
    FTempFiles = nullptr;
    TObject::BeforeDestruction();
}

// ---- start and end -----------------------------------------------------------------------

void TZBCore::CopySettings() {
    // Takes a snapshot, so a handler that changes most properties of the component during an
    // operation affects the next one. Without an owner the old values stay.
    TCustomZipBroker* c = FOwner;
    if (!c) return;
    FUseUTF8 = c->GetUseUTF8();
    FAddOptions = c->GetAddOptions();
    // The virtual setter runs only on a change, and the field is already up to date when it does.
    if (static_cast<uint8_t>(c->GetEncoding()) != FEncoding) {
        FEncoding = static_cast<uint8_t>(c->GetEncoding());
        SetEncoding(c->GetEncoding());
    }
    if (c->GetEncoding_CP() != FEncoding_CP) {
        FEncoding_CP = c->GetEncoding_CP();
        SetEncoding_CP(c->GetEncoding_CP());
    }
    FEncodeAs = static_cast<uint8_t>(c->GetEncodeAs());
    FHowToDelete = static_cast<uint8_t>(c->GetHowToDelete());
    FUnattended = c->Unattended;
    FConfirmErase = c->ConfirmErase;
    FKeepFreeOnAllDisks = c->KeepFreeOnAllDisks;
    FKeepFreeOnDisk1 = c->KeepFreeOnDisk1;
    // A size in KB wins over the one in bytes: 1440 gives 1474560. Widening before the
    // multiplication keeps large values from overflowing 32 bits.
    FMaxVolumeSize =
        c->MaxVolumeSizeKb != 0 ? int64_t(c->MaxVolumeSizeKb) * 1024 : int64_t(c->MaxVolumeSize);
    FMinFreeVolumeSize = static_cast<uint32_t>(c->MinFreeVolumeSize);
    FNoSkipping = c->GetNoSkipping();
    FSpanOptions = c->GetSpanOptions();
    FWriteOptions = c->GetWriteOptions();
    FVerbosity = c->Trace ? zvTrace : (c->Verbose ? zvVerbose : zvQuiet);
    FTempDir = c->TempDir;
    // Copies, so that BeginResultLists can empty and refill them without touching the component's
    // own lists.
    FIncludeSpecs->Assign(c->FSpecArgs());
    FExcludeSpecs->Assign(c->FSpecArgsExcl());
    FListsAreResults = false;
    FSkipFolderEntries = !c->GetUseDirOnlyEntries();
}

void TZBCore::Start() {
    ClearErr();
    FCancel = 0;
    FSuccessCnt = 0;
    FDllErrCode = 0;
    FAnswerAll = 0;
    FExceptionContext.clear();
    FInUseName.clear();
    // Must come before SnifferConnect, which sends the copied verbosity to the monitor and may
    // replace it with the monitor's choice.
    CopySettings();
    FRunning = true;
    FFlags = 0;
    // A thread other than the recorded one must not dispatch the messages of the host's windows.
    FNoPumping = (FOwner && FOwner->NoPumping) || GetCurrentThreadId() != MainThreadId();
    // Unsigned wrap does no harm: at tick count 4 this stores 4294967290, and the difference in
    // Tick is still 10.
    FLastPump = GetTickCount() - kPumpIntervalMs;
    SnifferConnect();
    if (FSniffer) SnifferSend(0, "Starting " + SnifferGreeting());
    // Forgets leftover names without deleting their files; names for this operation must be added
    // after this point.
    FTempFiles->Clear();
}

AnsiString TZBCore::SnifferGreeting() const {
    AnsiString text;
    if (FOwner && FOwner->Owner()) {
        text = FOwner->Owner()->Name();
        if (!text.empty()) text += "::";
    }
    // An unnamed component drops its owner's name as well. Otherwise the result is like
    // "Form1::Zip1", with a "*" in front when messages are not pumped.
    if (!FOwner || FOwner->Name().empty())
        text = "<unknown>";
    else
        text += FOwner->Name();
    if (FNoPumping) text = "*" + text;
    return text;
}

void TZBCore::Done(bool Good) {
    // A good end deletes just the files marked always; a failed one deletes all that were
    // registered.
    RemoveTempFiles(!Good);
    SnifferDisconnect();
    FRunning = false;
}

// Only leaves a mark: the operation stops when it next looks at Tick or CheckCancel.
void TZBCore::Abort() { FCancel = ZBMsg::DS_Canceled; }

void TZBCore::Clear() {
    ClearErr();
    FCancel = 0;
    FClosing = false;
    FSuccessCnt = 0;
    FDllErrCode = 0;
    FAnswerAll = 0;
    ResetState();
}

// Leaves the temporary folder, the volume limits and the UTF-8 choice alone; CopySettings
// overwrites those at the next start. The null tests allow a call when the lists do not exist.
void TZBCore::ResetState() {
    ClearErr();
    FCancel = 0;
    FHowToDelete = 1;
    FUnattended = false;
    FEncoding = 0;
    FEncodeAs = 0;
    FVerbosity = zvQuiet;
    if (FProgress) FProgress->Clear();
    if (FIncludeSpecs) FIncludeSpecs->Clear();
    if (FExcludeSpecs) FExcludeSpecs->Clear();
    FListsAreResults = false;
    FSpare.clear();
    FProgressOff = false;
    FSpanOptions = TZBSpanOpts();
    FWriteOptions = TZBWriteOpts();
}

void TZBCore::BeginResultLists() {
    FIncludeSpecs->Clear();
    FExcludeSpecs->Clear();
    FListsAreResults = true;
}

void TZBCore::ClearErr() {
    FErrMessage.clear();
    FErrCode = 0;
    FFirstErr = 0;
}

// Engine and skip codes may be negative; -5 is stored as 5. The message and FFirstErr are not
// touched.
void TZBCore::SetErrCode(int code) { FErrCode = code < 0 ? -code : code; }

// ---- tick and cancel -------------------------------------------------------------------------

bool TZBCore::Tick() {
    if (FOwner && FOwner->OnTick.Assigned()) FOwner->OnTick(FOwner);
    if (FOwner && FOwner->OnCheckTerminate.Assigned()) {
        // The handler is shown whether a cancel is already pending. Setting abort back to false
        // does not withdraw it, because FCancel is then left as it is.
        bool abort = FCancel != 0;
        FOwner->OnCheckTerminate(FOwner, abort);
        // A reason already pending (a handler's failure, Abort in the password box) is kept.
        if (abort && FCancel == 0) FCancel = ZBMsg::DS_Canceled;
    } else if (!FNoPumping) {
        // The engine ticks several times per entry, and where a pump is a round trip to the
        // window server it would cost more than a small entry. A few milliseconds between
        // pumps keep the windows live and a cancel prompt.
        const uint32_t now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps to 0.
        if (now - FLastPump >= kPumpIntervalMs) {
            FLastPump = now;
            PumpQueue();
        }
    }
    return FCancel != 0;
}

void TZBCore::CheckCancel() {
    // For code that an exception may pass through; elsewhere the result of Tick has to be tested
    // instead.
    Tick();
    if (FCancel != 0) throw EZipBroker(FCancel, true);
}

// ---- progress and skips ----------------------------------------------------------------------

void TZBCore::ReportProgress(int kind, int id, const AnsiString& name, int64_t value) {
    // Returns without a Tick, so with progress off the operation must poll for a cancel by other
    // means.
    if (FProgressOff) return;
    TProgDetails& p = *FProgress;
    bool event = true;
    switch (kind) {
    // Leaves the record unchanged and raises no OnProgress.
    case ZBProgress::Tick: Tick(); return;
    case ZBProgress::NewEntry:
        ++p.FItemNumber;
        p.FItemName = name;
        p.FItemSize = value;
        p.FItemPosition = 0;
        p.FKind = NewFile;
        break;
    case ZBProgress::Step:
        // Moves the item and the total together, whereas ExtraStep leaves the total alone because
        // a side task is not part of the bytes to process.
        p.FDelta = value;
        p.FItemPosition += value;
        p.FTotalPosition += value;
        p.FKind = ProgressUpdate;
        break;
    case ZBProgress::EndEntry:
        if (p.FInBatch) {
            p.FItemName.clear();
            p.FItemSize = 0;
            p.FInBatch = false;
            p.FKind = EndOfItem;
        } else {
            event = false;
        }
        break;
    case ZBProgress::TotalCount:
        p.Clear();
        p.FTotalCount = value;
        p.FItemNumber = 0;
        p.FKind = TotalFiles2Process;
        break;
    case ZBProgress::TotalSize:
        // FTotalCount and FItemNumber are not reset here, so the figures of a TotalCount reported
        // before stay valid.
        p.FTotalSize = value;
        p.FTotalPosition = 0;
        p.FItemName.clear();
        p.FItemSize = 0;
        p.FItemPosition = 0;
        p.FWritten = 0;
        p.FKind = TotalSize2Process;
        p.FInBatch = true;
        break;
    case ZBProgress::NewExtra:
        // An id of 3 becomes PR_ExtraBase + 3, while 20 and above are taken as complete message
        // ids.
        if (id < 20) id += ZBMsg::PR_ExtraBase;
        p.FItemName = ZipLoadStr(id);
        p.FItemSize = value;
        p.FItemPosition = 0;
        p.FKind = NewExtra;
        break;
    case ZBProgress::ExtraStep:
        // Going through uint32_t also keeps the step from being negative: a value of -1 counts as
        // 4294967295.
        p.FDelta = static_cast<int64_t>(static_cast<uint32_t>(value));
        p.FItemPosition += p.FDelta;
        p.FKind = ExtraUpdate;
        break;
    default: event = false; break;
    }
    // The handler gets the live record, not a copy, so its figures change with the next report.
    if (event && FOwner && FOwner->OnProgress.Assigned()) FOwner->OnProgress(FOwner, FProgress);
    Tick();
}

bool TZBCore::ReportSkipping(const AnsiString& name, int code, TZBSkipType type) {
    // Keeps the caller's code for the trace line, as code itself may be replaced below.
    const int passed = code;
    // The sign of e carries the verdict. A forbidden skip with code 0 becomes GE_NoSkipping, is
    // stored as the error and goes on negated, which gives stop = true. An allowed skip with code
    // -7 stores 7 and returns false.
    const bool forbidden = FNoSkipping.Contains(type);
    if (forbidden && code == 0) code = ZBMsg::GE_NoSkipping;
    int e = code < 0 ? -code : code;
    if (e != 0) SetErrCode(e);
    if (forbidden) e = -e;
    if (FOwner && FOwner->OnSkipped.Assigned()) {
        FOwner->OnSkipped(FOwner, name, type, e);
    } else if (FVerbosity >= zvVerbose && FOwner && FOwner->OnMessage.Assigned()) {
        // Calls the event directly, not through NotifyMessage, so this notice cannot become the
        // operation's first error.
        FOwner->OnMessage(FOwner, ZBMsg::GE_Unknown,
                          ZipFmtLoadStr(ZBMsg::GE_Skipped, {name, int(type)}));
    }
    // Read after the event, from e and not from forbidden.
    const bool stop = e < 0;
    if (FSniffer) SnifferSend(0, Format("[Skipped] IN=%d,%d OUT=%d", passed, int(type), int(stop)));
    return stop;
}

// ---- messages ----------------------------------------------------------------------------------

void TZBCore::ReportMessage(int id, const AnsiString& text) {
    if (FSniffer) SnifferSend(id, text);
    NotifyMessage(id, text);
}

void TZBCore::NotifyMessage(int id, const AnsiString& text) {
    // FErrCode can be set back to 0 by SetErrCode and then take a later error; FFirstErr keeps the
    // earlier id until ClearErr.
    if (id != 0 && FErrCode == 0) {
        if (FFirstErr == 0) FFirstErr = id;
        FErrCode = id;
        FErrMessage = text;
    }
    if (FOwner && FOwner->OnMessage.Assigned()) FOwner->OnMessage(FOwner, id, text);
    Tick();
}

void TZBCore::ReportMsg(int id, std::initializer_list<TVarRec> args) {
    AnsiString text = ZipFmtLoadStr(id, args);
    if (!text.empty() && text[0] == '!')
        text = ZipLoadStr(ZBMsg::TM_Verbose) + text.substr(1);
    else if (!text.empty() && text[0] == '#')
        text = ZipLoadStr(ZBMsg::TM_Trace) + text.substr(1);
    ReportMessage(0, text);
}

void TZBCore::TraceLine(const AnsiString& text) {
    // A trace is a message without id: it leaves the error state alone.
    if (FVerbosity >= zvVerbose) ReportMessage(0, "Trace: " + text);
}

void TZBCore::ShowZipError(const AnsiString& shown, int id, bool box) {
    AnsiString text = shown;
    // Text loaded by id alone still has its "%s" here. It is loaded again with the name from
    // NoteInUse; text that was already formatted is left as it is.
    if ((id == ZBMsg::WZ_InUse || id == -ZBMsg::WZ_InUse) && !FInUseName.empty() &&
        text.find("%s") != AnsiString::npos)
        text = ZipFmtLoadStr(ZBMsg::WZ_InUse, {FInUseName});
    ++FErrorsShown;
    // Text and code are stored before the box opens, so handlers that run while it is shown
    // already see the error.
    FErrMessage = text;
    FErrCode = id < 0 ? -id : id;
    // A cancel was the user's own wish and gets no box, but it is still reported below.
    if (box && !FUnattended && FErrCode != ZBMsg::GE_Abort && FErrCode != ZBMsg::DS_Canceled) {
        // ZipDialog may write an answer into its text, so it gets a copy and the report keeps the
        // original.
        AnsiString msg = text;
        ZipDialog(AnsiString(), msg, ZBErrorBoxContext, TMsgDlgButtons{mbOK});
    }
    ReportMessage(FErrCode, text);
}

void TZBCore::ShowExceptionError(const std::exception& e) {
    // The component's own exceptions carry their id and whether to show a box; any other is
    // reported as GE_ExceptErr with its what() text.
    if (auto* z = dynamic_cast<const EZipBroker*>(&e)) {
        ShowZipError(z->TheMessage(FUseUTF8), z->Ident(), z->Display());
        return;
    }
    ShowZipError(e.what(), ZBMsg::GE_ExceptErr, true);
}

void TZBCore::ShowZipMessage(int id, const AnsiString& extra) {
    const int e = id < 0 ? -id : id;
    ShowZipError(ZipLoadStr(e) + extra, e, true);
}

void TZBCore::ShowZipMsg(int id, bool box) {
    const int e = id < 0 ? -id : id;
    ShowZipError(ZipLoadStr(e), e, box);
}

void TZBCore::ShowZipFmtMessage(int id, std::initializer_list<TVarRec> args, bool box) {
    const int e = id < 0 ? -id : id;
    ShowZipError(ZipFmtLoadStr(e, args), e, box);
}

AnsiString TZBCore::ZipLoadStr(int id) const {
    AnsiString text = LoadZipStr(id);
    // Converting here gives message texts the same encoding as the names formatted into them.
    if (FUseUTF8 && !text.empty()) text = StrToUTF8(text);
    return text;
}

AnsiString TZBCore::ZipFmtLoadStr(int id, std::initializer_list<TVarRec> args) const {
    AnsiString text = ZipLoadStr(id);
    // An empty text is returned as it is, without looking at the arguments.
    if (!text.empty()) text = FormatV(text, args);
    return text;
}

AnsiString TZBCore::GetErrMessage() const {
    // The code decides: with 0 a text that is still stored is not returned. A code without text
    // falls back to the standard message for that id.
    if (FErrCode == 0) return AnsiString();
    return FErrMessage.empty() ? ZipLoadStr(FErrCode) : FErrMessage;
}

int64_t TZBCore::TotalSizeToProcess() const { return FProgress ? FProgress->FTotalSize : 0; }

void TZBCore::SetWritten(int64_t n) {
    if (FProgress) FProgress->FWritten = n;
}

void TZBCore::NotifyDirUpdate() {
    if (FOwner && FOwner->OnDirUpdate.Assigned()) FOwner->OnDirUpdate(FOwner);
}

void TZBCore::NotifyNewName(int seqNo) {
    if (FOwner && FOwner->OnNewName.Assigned()) FOwner->OnNewName(FOwner, seqNo);
}

bool TZBCore::MatchName(const AnsiString& spec, const AnsiString& name) const {
    return FileNameMatch(spec, name, FUseUTF8);
}

// ---- temporary files ------------------------------------------------------------------------

AnsiString TZBCore::MakeTempFileName(const AnsiString& prefix, const AnsiString& extension) {
    const AnsiString pre = prefix.empty() ? AnsiString("zip") : prefix;
    // The caller's extension needs its own dot, as the default has.
    const AnsiString ext = extension.empty() ? AnsiString(".zip") : extension;
    AnsiString dir;
    if (!FTempDir.empty()) {
        dir = DelimitPath(FTempDir, true);
    } else {
        if (!ReadWholeText([](char* buf, DWORD size) { return GetTempPathA(size, buf); },
                           MAX_PATH + 1, 32768, 1, dir) ||
            dir.empty())
            return AnsiString();
    }
    for (int tries = 0; tries < MaxTempTries; ++tries) {
        char name[272] = {};
        // With 0 as its number the function creates an empty .tmp file, which holds the base name
        // while the wanted extension is tried: zip1A2B.tmp leads to zip1A2B.zip.
        if (GetTempFileNameA(dir.c_str(), pre.c_str(), 0, name) == 0) return AnsiString();
        const AnsiString result = ChangeFileExt(name, ext);
        // The name is reserved by creating it, so no one else can be handed the same one.
        HANDLE h = result == name ? INVALID_HANDLE_VALUE
                                  : CreateFileA(result.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (result == name) return result;  // GetTempFileNameA made it already
        // The .tmp file goes whether or not the wanted name could be created. If that failed, the
        // loop asks for a new base name, 100 times at most.
        DeleteFileA(name);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return result;
        }
    }
    return AnsiString();
}

void TZBCore::AddTempFile(const AnsiString& name, bool always) {
    // The object slot serves as a flag: 1 means always, and it must not be used as a pointer. The
    // path is expanded now, so a later change of the current directory does not redirect the
    // deletion.
    FTempFiles->AddObject(ExpandFileName(name), always ? reinterpret_cast<TObject*>(1) : nullptr);
}

void TZBCore::RemoveTempFiles(bool all) {
    if (!FTempFiles) return;
    // Backwards, so files registered after their folder are deleted before it; RemoveDirectoryA
    // fails on a folder that is not empty.
    for (int i = FTempFiles->Count() - 1; i >= 0; --i) {
        AnsiString n = FTempFiles->Get(i);
        if (n.size() < 2) continue;
        if (!all && FTempFiles->Objects(i) == nullptr) continue;
        const char last = n.back();
        // A trailing separator marks a folder. It is taken off for the calls below.
        if (last == '\\' || last == '/') {
            n.pop_back();
            if (DirectoryExists(n)) RemoveDirectoryA(n.c_str());
        } else if (FileExists(n)) {
            DeleteFileA(n.c_str());
        }
    }
    // Files kept after a good end are forgotten too and stay on disk.
    FTempFiles->Clear();
}

// ---- dialogs -----------------------------------------------------------------------------------

int TZBCore::ZipDialog(const AnsiString& title, AnsiString& msg, int context, TMsgDlgButtons btns) {
    AnsiString t = title;
    if (t.empty() && Application) t = Application->Title();
    if (FVerbosity >= zvVerbose) t = Format("%s   (%d)", t, context & 0xFFFF);
    // The handler is asked even in an unattended job. It works on copies: a result from mrOk to
    // mrYesToAll is accepted with its text, while any other, including an unchanged context,
    // leaves msg as it was and goes on to the built-in box.
    if (FOwner && FOwner->OnZipDialog.Assigned()) {
        int r = context;
        AnsiString answer = msg;
        FOwner->OnZipDialog(FOwner, t, answer, r, btns);
        if (r >= mrOk && r <= mrYesToAll) {
            msg = answer;
            return r;
        }
    }
    // An unattended job has nobody to answer a box: it is not shown, as one that could not be.
    if (FUnattended) return 0;
    TZipDialogBox* box = nullptr;
    int r = 0;
    try {
        box = CreateObj<TZipDialogBox>(Application, context);
        box->Build(t, msg, btns, FUseUTF8);
        r = box->ShowModal();
        // Any other way out of the password box empties msg, so the caller cannot take the prompt
        // for a password.
        if (box->DialogKind() == ZBPasswordDialog)
            msg = r == mrOk ? box->PasswordText() : AnsiString();
    } catch (const std::exception&) {
        // A box that cannot be built or shown counts as unanswered, and no exception reaches the
        // operation.
        r = 0;
    }
    FreeObj(box);
    return r;
}

// ---- trace monitor -----------------------------------------------------------------------------

void TZBCore::SnifferConnect() {
    // Cleared first, so every early return below leaves the core unconnected.
    FSniffer = nullptr;
    HWND w = FindWindowA("TZipSniffer", "ZipBroker Sniffer");
    if (!w) return;
    const LRESULT r = SendMessageA(w, SnifferHello, reinterpret_cast<WPARAM>(FNotifyHandle),
                                   static_cast<LPARAM>(FVerbosity));
    const int32_t r32 = static_cast<int32_t>(r);
    // The reply packs a code in the top byte and the connection number in the lower 24 bits.
    // 0x06000123 gives code 6, so verbosity 6 & 3 = 2, and number 0x123. Codes 0 to 3 keep the
    // verbosity; a negative reply or a code above 7 is a refusal.
    const uint32_t code = static_cast<uint32_t>(r32) >> 24;
    if (r32 < 0 || code > 7) return;
    if (code >= 4) FVerbosity = static_cast<int8_t>(code & 3);
    FSnifferNo = static_cast<uint32_t>(r32) & 0xFFFFFF;
    FSniffer = w;
}

void TZBCore::SnifferSend(int id, const AnsiString& text) {
    if (!FSniffer) return;
    // The monitor gets UTF-8 in either mode; text that is already UTF-8 must not be converted
    // twice.
    AnsiString line = FUseUTF8 ? text : StrToUTF8(text);
    COPYDATASTRUCT cd;
    cd.dwData = static_cast<ULONG_PTR>(id);
    // The extra byte sends the terminating zero along.
    cd.cbData = static_cast<DWORD>(line.size() + 1);
    cd.lpData = const_cast<char*>(line.c_str());
    // SendMessageA returns after the monitor has handled the data, so the pointer into the local
    // string stays valid long enough. A reply of 0 drops the connection, and later lines are
    // skipped without an error.
    if (SendMessageA(FSniffer, WM_COPYDATA, static_cast<WPARAM>(FSnifferNo),
                     reinterpret_cast<LPARAM>(&cd)) == 0)
        FSniffer = nullptr;
}

void TZBCore::SnifferDisconnect() {
    if (!FSniffer) return;
    // Here the connection number travels in the last parameter, unlike in SnifferSend. After a
    // dropped connection no goodbye is sent.
    SendMessageA(FSniffer, SnifferBye, 0, static_cast<LPARAM>(FSnifferNo));
    FSniffer = nullptr;
}
