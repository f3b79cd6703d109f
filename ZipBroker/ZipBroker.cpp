// TCustomZipBroker: the operation protocol, activation and delayed work, the wait cursor and
// the setters with side effects. The published-property table is in ZipBrokerProps.cpp.
#include "ZipBroker/ZipBroker.h"

#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllOpr.h"
#include "ZipBroker/ZBMatch.h"
#include "ZipBroker/ZBUtils.h"
#include "base/Graphics.h"

namespace {

// Bits of FDelayed. A setter called while the component is inactive stores its value and adds its
// bit, and DoDelays does the work later. Setting a file name and a comment leaves 2 | 4 = 6.
enum : uint32_t {
    DelayLanguage = 1,
    DelayZipFileName = 2,
    DelayZipComment = 4,
    DelayDllLoad = 8
};
// ErrCode adds this bit to the worker's code after a refused nested call, so the result is nonzero
// even when the worker itself has no error: 0 becomes 0x4000000.
constexpr int ReentryFlag = 0x4000000;
constexpr unsigned MaxPasswordReqCount = 15;

// FActive: the component is on (above 0) or off; a new one is on without having announced
// it, and one switched off during an operation goes off when the operation ends.
enum : int {
    ActiveOff = 0,
    ActiveOn = 1,
    ActiveSinceCreation = 2,
    // Negative on purpose: IsActive compares with ActiveOff and still sees an active component, so
    // the running operation can finish, while SetActive tests for above 0 and sees one that is
    // switched off.
    ActiveOffWhenDone = -3,
};

}  // namespace

// The owned objects and the defaults are set up in AfterConstruction, not here.
TCustomZipBroker::TCustomZipBroker(TComponent* owner) : TComponent(owner) {}

// After a normal BeforeDestruction the pointers are already null, and deleting null does nothing,
// so no object is freed twice.
TCustomZipBroker::~TCustomZipBroker() {
    // BeforeDestruction has freed the owned objects; these guard a half-built component.
    delete FFSpecArgs;
    delete FFSpecArgsExcl;
    delete FPipes;
    FreeAndNil(FSFXIcon);
}

void TCustomZipBroker::AfterConstruction() {
    TComponent::AfterConstruction();
    FWorker = CreateObj<TZBDLLOpr>(this);
    FDelayed = 0;
    FBusyDepth = 0;
    FCursorDepth = 0;
    NoWaitCursor = false;
    FNoReadAux = false;
    FAuxChanged = false;
    FFSpecArgs = new TStringList();
    FFSpecArgsExcl = new TStringList();
    FPipes = new TZBPipeListImp();
    AddCompLevel = 9;
    FAddStoreSuffixes = TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits);
    FEncoding = zeoAuto;
    AddFrom = 0.0;
    FHowToDelete = htdAllowUndo;
    FPassword.clear();
    FPasswordReqCount = 1;
    Unattended = false;
    FUseDirOnlyEntries = false;
    MinFreeVolumeSize = 65536;
    MaxVolumeSize = 0;
    MaxVolumeSizeKb = 0;
    KeepFreeOnDisk1 = 0;
    KeepFreeOnAllDisks = 0;
    ConfirmErase = true;
    FNoSkipping = TZBSkipTypes{stDupName};
    // Counts as active at once, but IsActive stays false while the component is loading or being
    // designed. SetActive(true) on this value returns early, so no idle state is announced for it.
    FActive = ActiveSinceCreation;
}

// Order matters here: the worker is told to cancel, new operations are refused, the event handlers
// are detached, and only then is the worker destroyed. Cursor levels still open at the end are
// unwound so that the saved cursor comes back.
void TCustomZipBroker::BeforeDestruction() {
    if (FWorker) FWorker->SetCancel(ZBMsg::DS_Canceled);
    // From here on Permitted returns false, so nothing can start on a worker that is about to go.
    FActive = ActiveOff;
    OnMessage.Clear();
    OnStateChange.Clear();
    OnTick.Clear();
    OnZipDialog.Clear();
    OnStream.Clear();
    if (FWorker) {
        FWorker->BeforeDestroy();
        FreeAndNil(FWorker);
    }
    delete FFSpecArgsExcl;
    FFSpecArgsExcl = nullptr;
    FreeAndNil(FSFXIcon);
    delete FFSpecArgs;
    FFSpecArgs = nullptr;
    delete FPipes;
    FPipes = nullptr;
    while (FCursorDepth > 0) StopWaitCursor();
    TComponent::BeforeDestruction();
}

void TCustomZipBroker::Loaded() {
    TComponent::Loaded();
    // During loading IsActive was false, so the setters only recorded their work in FDelayed. The
    // base call has ended the loading state, and the recorded work can now run.
    if (IsActive()) DoDelays();
}

// ---- the protocol ---------------------------------------------------------------------------------

bool TCustomZipBroker::IsActive() const {
    const TComponentState s = ComponentState();
    // An operation that is to switch the component off when it ends (-3) still counts as active
    // here.
    return FActive != ActiveOff && !s.Contains(csDesigning) && !s.Contains(csLoading);
}

// Entry to the protocol. When it returns true, the caller must finish with exactly one Done or
// DoneBad, since those lower FBusyDepth again. When it returns false, nothing is left to undo.
bool TCustomZipBroker::Permitted() {
    if (!IsActive()) return false;
    // A nested call takes the depth from 1 to 2, puts it back to 1 and is recorded as a re-entry.
    // The outer operation goes on undisturbed.
    if (++FBusyDepth != 1) {
        --FBusyDepth;
        ReEntered();
        return false;
    }
    StateChanged(zsBusy);
    return true;
}

// The flag stays up until the next Start or StartNoDll, or the end of Clear, so ErrCode and
// ErrMessage can report the refused call afterwards.
void TCustomZipBroker::ReEntered() {
    FReentry = true;
    if (Verbose && FWorker) FWorker->TraceLine("Re-entry");
}

// Not a plain query: asking during an operation also records a re-entry, which then shows in
// ErrCode.
bool TCustomZipBroker::Stopped() {
    if (FBusyDepth == 0) return true;
    ReEntered();
    return false;
}

// IsActive comes first, so asking an inactive component does not record a re-entry.
bool TCustomZipBroker::CanStart() { return IsActive() && Stopped(); }

// Call only after Permitted has returned true. The DLL directory is handed over before the load
// request, so the request is made with the current directory in place.
void TCustomZipBroker::Start() {
    FReentry = false;
    FWorker->Start();
    FWorker->SetDllDirectory(DLLDirectory);
    FWorker->SetDllLoaded(FDll_Load);
}

// Leaves the DLL settings alone. DoDelays uses it because it applies the load request itself as
// its last step, and the encoding setters use it for a refresh that needs no DLL request.
void TCustomZipBroker::StartNoDll() {
    FReentry = false;
    FWorker->Start();
}

// Closes an operation: ends the worker's part, copies its results into the component's fields,
// then lowers the depth. The results are in place before the idle state is announced, so a state
// handler reads the new values.
void TCustomZipBroker::Done(bool good) {
    FWorker->Done(good);
    // What an operation skipped is its answer also when it then stopped with an error
    // (everything kept back, a skip not allowed); what it processed only when it ended well:
    // a failed edit wrote nothing, and the caller's selection stays for another try.
    if (good || FWorker->ListsAreResults()) FFSpecArgsExcl->Assign(FWorker->ExcludeSpecs());
    if (good) {
        FFSpecArgs->Assign(FWorker->IncludeSpecs());
        FZipComment = FWorker->ZipComment();
        FZipFileName = FWorker->ZipFileName();
        if (!GetNoReadAux() && FWorker->Done()) FAuxChanged = false;
    }
    --FBusyDepth;
    if (Trace) FWorker->TraceLine("Done = " + IntToStr(FBusyDepth));
    // Only the outermost level announces anything. Idle is sent first, and a switch-off requested
    // during the operation takes effect after it, with its own disabled state.
    if (FBusyDepth == 0) {
        StateChanged(zsIdle);
        if (FActive == ActiveOffWhenDone) {
            FActive = ActiveOff;
            StateChanged(zsDisabled);
        }
    }
}

// Ends a failed operation and then reports the error. Done runs before the message, so the busy
// level has normally been given back by the time the user is told.
void TCustomZipBroker::DoneBad(const std::exception& e) {
    // A second failure while closing is swallowed so that the first one, which is the cause, still
    // gets reported.
    try {
        Done(false);
    } catch (const std::exception&) {}
    if (FPipes) FPipes->Clear();
    // The component's own exceptions carry their message. Memory failures get a fixed text, and
    // other exceptions are shown as unknown errors with their what() text attached.
    if (dynamic_cast<const EZipBroker*>(&e))
        FWorker->ShowExceptionError(e);
    else if (dynamic_cast<const EOutOfMemory*>(&e) || dynamic_cast<const std::bad_alloc*>(&e))
        FWorker->ShowZipMessage(ZBMsg::GE_NoMem, AnsiString());
    else
        FWorker->ShowZipMessage(ZBMsg::DS_UnknownError, " " + AnsiString(e.what()));
}

// Runs body as one complete operation. False means it was not admitted; a body that fails still
// gives true, because DoneBad has dealt with the exception. Callers therefore look at ErrCode for
// the outcome.
template <class F> bool TCustomZipBroker::Protected(F body) {
    if (!Permitted()) return false;
    try {
        Start();
        body();
        Done(true);
    } catch (const std::exception& e) {
        DoneBad(e);
    }
    return true;
}

// Runs the work that setters recorded while the component was inactive. With no bits set it still
// passes through the busy and idle states.
void TCustomZipBroker::DoDelays() {
    if (!Permitted()) return;
    try {
        StartNoDll();
        FWorker->SetDllDirectory(DLLDirectory);
        // The bits are taken and cleared before the work starts, so a step that fails is not tried
        // again at the next activation.
        const uint32_t work = FDelayed;
        FDelayed = 0;
        // The language goes first, so messages from the later steps can already use it.
        if (work & DelayLanguage) ZBMsgStr::SetLanguage(FLanguage);
        if (work & DelayZipFileName) FWorker->SetZipFileName(FZipFileName, zfnRead);
        // The comment follows the file name because it belongs to the archive just named. If
        // naming the archive left an error, the comment is skipped, and so is the DLL request
        // below.
        if ((work & DelayZipComment) && FWorker->ErrCode() == 0)
            FWorker->SetZipComment(FZipComment);
        if ((work & DelayDllLoad) && FWorker->ErrCode() == 0) {
            FWorker->SetDllLoaded(FDll_Load);
            // Read back from the worker, so the field shows whether the DLL is really loaded and
            // not just what was asked for.
            FDll_Load = FWorker->DllLoaded();
        }
        Done(true);
    } catch (const std::exception& e) {
        DoneBad(e);
    }
}

void TCustomZipBroker::StateChanged(TZBStates state) {
    // Starts from the property on every change, so a value used for one state does not carry over
    // to the next.
    bool noCursor = NoWaitCursor;
    if (OnStateChange.Assigned()) OnStateChange(this, state, noCursor);
    if (noCursor) return;
    // Busy raises the cursor depth by one; the other states lower it. Idle followed by disabled
    // lowers it twice, which StopWaitCursor has to tolerate.
    if (state == zsBusy)
        StartWaitCursor();
    else
        StopWaitCursor();
}

void TCustomZipBroker::StartWaitCursor() {
    // Only the first level saves the cursor. A nested level would save the wait cursor itself, and
    // that would then be restored at the end.
    if (FCursorDepth == 0)
        FSaveCursor = SetCursor(LoadCursorA(nullptr, MAKEINTRESOURCEA(32514)));  // IDC_WAIT
    ++FCursorDepth;
}

void TCustomZipBroker::StopWaitCursor() {
    // Keeps the depth from going negative when a stop has no matching start, as with the disabled
    // state that follows idle.
    if (FCursorDepth < 1) return;
    if (--FCursorDepth == 0) SetCursor(FSaveCursor);
}

// ---- operations ---------------------------------------------------------------------------------

int TCustomZipBroker::Extract() {
    // The return value can be ignored: if the call was refused, ErrCode reports either inactive or
    // re-entry.
    Protected([&] { FWorker->Extract(); });
    return ErrCode();
}

int TCustomZipBroker::ReadSpan(const AnsiString& InFile, AnsiString& OutFile) {
    int r = 0;
    Protected([&] { r = FWorker->ReadSpan(InFile, OutFile, false); });
    // An error code takes precedence over the worker's result. If the operation was refused or
    // threw, r is still 0 and the code explains why. The other methods that return a worker result
    // follow the same rule.
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::WriteSpan(const AnsiString& InFile, const AnsiString& OutFile) {
    int r = 0;
    Protected([&] { r = FWorker->WriteSpan(InFile, OutFile, false); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::IsZipSFX(const AnsiString& file) {
    int r = 0;
    Protected([&] { r = FWorker->IsZipSFX(file); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::ConvertToSFX() {
    int r = 0;
    Protected([&] { r = FWorker->ConvertToSFX(""); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::ConvertToSpanSFX(const AnsiString& OutFile) {
    int r = 0;
    Protected([&] { r = FWorker->ConvertToSpanSFX(OutFile); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::ConvertToZIP() {
    int r = 0;
    Protected([&] { r = FWorker->ConvertToZIP(""); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::Add() {
    Protected([&] { FWorker->Add(); });
    return ErrCode();
}

int TCustomZipBroker::AddStreamToFile(const AnsiString& name, uint32_t fileDate,
                                      uint32_t fileAttr) {
    Protected([&] { FWorker->AddStreamToFile(name, fileDate, fileAttr); });
    return ErrCode();
}

TMemoryStream* TCustomZipBroker::AddStreamToStream(TMemoryStream* in) {
    if (!Protected([&] { FWorker->AddStreamToStream(in); })) return nullptr;
    // The stream is handed out only when exactly one item succeeded. It is the same pointer that
    // ZipStream returns, not a copy made for the caller.
    return FWorker->SuccessCnt() == 1 ? FWorker->ZipStream() : nullptr;
}

TMemoryStream* TCustomZipBroker::ExtractFileToStream(const AnsiString& name) {
    if (!Protected([&] { FWorker->ExtractFileToStream(name); })) return nullptr;
    return FWorker->SuccessCnt() == 1 ? FWorker->ZipStream() : nullptr;
}

TMemoryStream* TCustomZipBroker::ExtractStreamToStream(TMemoryStream* in, uint32_t outSize) {
    if (!Protected([&] { FWorker->ExtractStreamToStream(in, outSize); })) return nullptr;
    return FWorker->SuccessCnt() == 1 ? FWorker->ZipStream() : nullptr;
}

// The worker takes the output before the input, the reverse of this signature. method and crc go
// through locals of the worker's types and are written back only after it returns, so an exception
// leaves the caller's values unchanged.
int TCustomZipBroker::Deflate(TStream* in, TStream* out, int64_t length, TZBDeflates& method,
                              unsigned& crc) {
    Protected([&] {
        uint8_t m = static_cast<uint8_t>(method);
        uint32_t c = crc;
        FWorker->Deflate(out, in, length, c, m);
        method = static_cast<TZBDeflates>(m);
        crc = c;
    });
    return ErrCode();
}

int TCustomZipBroker::Undeflate(TStream* in, TStream* out, int64_t length, TZBDeflates& method,
                                unsigned& crc) {
    Protected([&] {
        uint8_t m = static_cast<uint8_t>(method);
        uint32_t c = crc;
        FWorker->Undeflate(out, in, length, c, m);
        method = static_cast<TZBDeflates>(m);
        crc = c;
    });
    return ErrCode();
}

int TCustomZipBroker::List() {
    Protected([&] { FWorker->List(); });
    return ErrCode();
}

int TCustomZipBroker::Delete() {
    Protected([&] { FWorker->Delete(); });
    return ErrCode();
}

void TCustomZipBroker::Clear() {
    if (!Permitted()) return;
    try {
        // Start is not called here, so clearing neither prepares a new operation nor makes a DLL
        // request.
        FWorker->Clear();
        if (FPipes) FPipes->Clear();
        Done(true);
    } catch (const std::exception& e) {
        DoneBad(e);
    }
    // Since Start did not reset the flag, it is reset here; otherwise ErrCode would go on
    // reporting an earlier re-entry.
    FReentry = false;
}

int TCustomZipBroker::ForEach(const std::function<int(TZBDirEntry*, void*)>& fn, void* data) {
    int r = 0;
    // A refused call gives 0 here, unlike ChangeFileDetails, which returns the error code. A
    // caller that must tell the two apart has to read ErrCode.
    if (!Protected([&] { r = FWorker->ForEach(fn, data); })) return 0;
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::ChangeFileDetails(const std::function<int(TZBDirRec*, void*)>& fn,
                                        void* data) {
    int r = 0;
    // Not admitted: ErrCode says why (not active, or busy with another operation).
    Protected([&] { r = FWorker->ChangeFileDetails(fn, data); });
    return ErrCode() != 0 ? ErrCode() : r;
}

int TCustomZipBroker::Rename(TList& items, int dateTime, TZBRenameOpts option) {
    Protected([&] { FWorker->Rename(&items, dateTime, option); });
    return ErrCode();
}

int TCustomZipBroker::Copy_File(const AnsiString& source, const AnsiString& dest) {
    int r = 0;
    Protected([&] { r = FWorker->Copy_File(source, dest); });
    return ErrCode() != 0 ? ErrCode() : r;
}

// Both components go through the protocol: this one is the destination, and the source is held
// busy until the copy is over.
int TCustomZipBroker::AddZippedFiles(TCustomZipBroker* source, TZBMergeOpts option) {
    Protected([&] {
        if (!source || source->FZipFileName.empty())
            throw EZipBroker(ZBMsg::GE_NoZipSpecified, true);
        // This also catches a component given as its own source: it is already busy at this point,
        // so Permitted refuses it.
        if (!source->Permitted()) throw EZipBroker(ZBMsg::GE_WasBusy, AnsiString("Source"));
        try {
            source->Start();
            FWorker->AddZippedFiles(source->FWorker, option);
            source->Done(true);
        } catch (const std::exception& e) {
            source->DoneBad(e);
            // The source has been closed, but this component has failed too. Throwing again lets
            // Protected end and report its side.
            throw;
        }
    });
    return ErrCode();
}

// The mirror of AddZippedFiles: the destination's worker does the writing and this worker supplies
// the entries. Removal from the source comes last, after the destination has finished.
int TCustomZipBroker::CopyZippedFiles(TCustomZipBroker* dest, bool deleteFromSource,
                                      TZBMergeOpts option) {
    Protected([&] {
        if (!dest) throw EZipBroker(ZBMsg::CF_NoDest, true);
        if (!dest->Permitted()) throw EZipBroker(ZBMsg::GE_WasBusy, AnsiString("Dest"));
        bool copied = true;
        // The source entries the copy wrote: those it left selected in the source's model.
        TZBWorker::TZBChosen chosen;
        try {
            dest->Start();
            dest->FWorker->AddZippedFiles(FWorker, option, deleteFromSource);
            // Taken straight after the copy, before the destination is closed and before any
            // deletion can change the selection.
            chosen = FWorker->Selected();
        } catch (const std::exception& e) {
            // Not thrown again: DoneBad has closed and reported the destination, and its error is
            // passed on through the codes copied below.
            copied = false;
            dest->DoneBad(e);
        }
        // ErrCode and ErrMessage read this component's worker, so the destination's outcome must
        // be copied over for the caller to see it.
        FWorker->SetErrCode(dest->FWorker->ErrCode());
        FWorker->SetErrMessage(dest->FWorker->ErrMessage());
        bool remove =
            copied && FWorker->ErrCode() == 0 && deleteFromSource && !chosen.Indexes.empty();
        // One name went to the destination for each entry chosen; anything else and the
        // source is left alone.
        const bool agrees =
            static_cast<int>(chosen.Indexes.size()) == dest->FWorker->IncludeSpecs()->Count();
        // The names the destination kept its own entry for stay in the source.
        TStringList kept;
        // Copied before the destination is closed, so the list is still the one this copy
        // produced.
        if (remove) kept.Assign(dest->FWorker->ExcludeSpecs());
        // Only after success, because the catch above has already closed a failed destination.
        // Closing it twice would take its FBusyDepth from 0 to -1.
        if (copied) dest->Done(true);
        // With three entries chosen but only two names listed by the destination, this throws and
        // nothing is deleted. It comes after the destination's Done, so that component is not left
        // busy.
        if (remove && !agrees) throw EZipBroker(ZBMsg::AD_InternalError, true);
        if (remove) FWorker->DeleteChosen(chosen, &kept);
    });
    return ErrCode();
}

AnsiString TCustomZipBroker::GetAddPassword() {
    TMsgDlgBtn r = mbOK;
    return GetAddPassword(r);
}
AnsiString TCustomZipBroker::GetAddPassword(TMsgDlgBtn& response) {
    return FWorker->GetAddPassword(response);
}
AnsiString TCustomZipBroker::GetExtrPassword() {
    TMsgDlgBtn r = mbOK;
    return GetExtrPassword(r);
}
AnsiString TCustomZipBroker::GetExtrPassword(TMsgDlgBtn& response) {
    return FWorker->GetExtrPassword(response);
}
TMsgDlgBtn TCustomZipBroker::GetPassword(const AnsiString& title, const AnsiString& msg,
                                         TMsgDlgButtons btns, AnsiString& result) {
    return FWorker->GetPassword(title, msg, btns, result);
}

// Does not go through Permitted, so it can be called while an operation is running, which is when
// it is needed.
void TCustomZipBroker::AbortDll() {
    if (FWorker) FWorker->AbortDll();
}

// ---- queries ------------------------------------------------------------------------------------

bool TCustomZipBroker::GetCancel() const { return FWorker && FWorker->CancelCode() != 0; }

void TCustomZipBroker::SetCancel(bool on) {
    // Writes only on a real change, so asking to cancel again keeps whatever nonzero code is
    // already there.
    if (on != GetCancel()) FWorker->SetCancel(on ? ZBMsg::DS_Canceled : 0);
}

int TCustomZipBroker::Count() const {
    // An inactive component looks empty, even if the worker still holds a directory. DirEntry
    // follows the same rule, while the archive queries below do not check for it.
    return IsActive() && FWorker->CenDir() ? FWorker->CenDir()->Count() : 0;
}

TZBDirEntry* TCustomZipBroker::DirEntry(int i) const {
    return IsActive() && FWorker->CenDir() ? FWorker->CenDir()->DirEntry(i) : nullptr;
}

int TCustomZipBroker::DirOnlyCnt() const {
    return FWorker->CenDir() ? FWorker->CenDir()->Ignored() : 0;
}
bool TCustomZipBroker::IsSpanned() const {
    return FWorker->CenDir() && FWorker->CenDir()->IsSpanned();
}
uint32_t TCustomZipBroker::SFXOffset() const {
    return FWorker->CenDir() ? FWorker->CenDir()->SFXOffset() : 0;
}
int64_t TCustomZipBroker::ZipEOC() const {
    return FWorker->CenDir() ? FWorker->CenDir()->ZipEOC() : 0;
}
int64_t TCustomZipBroker::ZipSOC() const {
    return FWorker->CenDir() ? FWorker->CenDir()->ZipSOC() : 0;
}
int64_t TCustomZipBroker::ZipFileSize() const {
    return FWorker->CenDir() ? FWorker->CenDir()->ZipFileSize() : 0;
}

int TCustomZipBroker::SuccessCnt() const { return FWorker->SuccessCnt(); }
int TCustomZipBroker::DllErrCode() const { return FWorker->DllErrCode(); }
TMemoryStream* TCustomZipBroker::ZipStream() const { return FWorker->ZipStream(); }
int64_t TCustomZipBroker::TotalSizeToProcess() const { return FWorker->TotalSizeToProcess(); }

int TCustomZipBroker::Dll_Build() {
    int r = 0;
    // During an operation the worker is asked directly, because Protected would refuse and record
    // a re-entry. When idle, the call runs as an operation of its own so that Start applies the
    // DLL settings first. Dll_Path and Dll_Version1 do the same.
    if (Busy())
        r = FWorker->Dll_Build();
    else
        Protected([&] { r = FWorker->Dll_Build(); });
    return r;
}

AnsiString TCustomZipBroker::Dll_Path() {
    AnsiString r;
    if (Busy())
        r = FWorker->Dll_Path();
    else
        Protected([&] { r = FWorker->Dll_Path(); });
    return r;
}

AnsiString TCustomZipBroker::Dll_Version1(bool full) {
    AnsiString r;
    if (Busy())
        r = FWorker->Dll_Version1(full);
    else
        Protected([&] { r = FWorker->Dll_Version1(full); });
    return r;
}

AnsiString TCustomZipBroker::FullVersionString() {
    return "ZipBroker " + Version() + ", DLL " + Dll_Version1(true);
}

int TCustomZipBroker::ErrCode() const {
    // Re-entry is tested before inactivity, and the worker's own code stays readable in the lower
    // bits.
    if (FReentry) return FWorker->ErrCode() | ReentryFlag;
    if (!IsActive()) return ZBMsg::GE_Inactive;
    return FWorker->ErrCode();
}

void TCustomZipBroker::SetErrCode(int code) {
    // During an operation the code is not changed; the attempt is recorded as a re-entry instead.
    if (Stopped()) FWorker->SetErrCode(code);
}

AnsiString TCustomZipBroker::ErrMessage() const {
    if (!IsActive()) return LoadZipStr(ZBMsg::GE_Inactive);
    AnsiString m = FWorker->ErrMessage();
    // The worker's message is kept by placing it inside the busy text. Unlike in ErrCode,
    // inactivity has been tested first.
    if (FReentry) m = Format(LoadZipStr(ZBMsg::GE_WasBusy), m);
    return m;
}

// Finds the one entry a plain name stands for: each entry is scored by its likeness to the name,
// and PickIndex chooses, using SameExactName to tell which entries share a name.
int TCustomZipBroker::PickName(const AnsiString& name) const {
    auto nameOf = [this](size_t i) {
        TZBDirEntry* e = DirEntry(static_cast<int>(i));
        return e ? e->FileName() : AnsiString();
    };
    ptrdiff_t k = zname::PickIndex(
        static_cast<size_t>(std::max(Count(), 0)),
        [&](size_t i) {
            // A missing entry is scored as unlike, so its empty name is never compared with the
            // one searched for.
            return DirEntry(static_cast<int>(i)) ? NameLikeness(name, nameOf(i), FUseUTF8)
                                                 : zname::Unlike;
        },
        [&](size_t a, size_t b) { return SameExactName(nameOf(a), nameOf(b)); });
    return static_cast<int>(k);
}

int TCustomZipBroker::NextSelected(const AnsiString& spec, int after) const {
    // Each item of a list on its own: a plain name is the one entry it selects, a wildcard
    // spec the first entry it matches; the list takes the first of them.
    int best = -1;
    auto take = [&](int i) {
        // Keeps the lowest index beyond after. Say a name selects entry 7 and a wildcard first
        // matches entry 4: from -1 the answer is 4, and from 4, with no wildcard match at 5 or 6,
        // it is 7.
        if (i > after && (best < 0 || i < best)) best = i;
    };
    zname::ReadSpecs(
        spec, [&](const AnsiString& name) { take(PickName(name)); },
        [&](const AnsiString& wild) {
            // Stops at the best index found so far, since a later match could not win.
            for (int i = after + 1; i < Count() && (best < 0 || i < best); ++i) {
                TZBDirEntry* e = DirEntry(i);
                if (e && FileNameMatch(wild, e->FileName(), FUseUTF8)) {
                    take(i);
                    break;
                }
            }
        },
        TZBLeadBytes{FUseUTF8});
    return best;
}

int TCustomZipBroker::IndexOf(const AnsiString& spec) const { return NextSelected(spec, -1); }

// Can be called in a loop: start with a negative idx and pass the result back in to get the next
// match. At the end idx is -1 and the result null, so one more call would start over from the
// first entry.
TZBDirEntry* TCustomZipBroker::Find(const AnsiString& spec, int& idx) const {
    if (idx < 0) idx = -1;
    idx = NextSelected(spec, idx);
    return idx >= 0 ? DirEntry(idx) : nullptr;
}

AnsiString TCustomZipBroker::AppendSlash(const AnsiString& s) const { return DelimitPath(s, true); }

AnsiString TCustomZipBroker::MakeTempFileName(const AnsiString& prefix,
                                              const AnsiString& extension) {
    return FWorker->MakeTempFileName(prefix, extension);
}

AnsiString TCustomZipBroker::ZipLoadStr(int id) const {
    return IsActive() ? FWorker->ZipLoadStr(id) : LoadZipStr(id);
}

void TCustomZipBroker::ShowExceptionError(const EZipBroker& e) { FWorker->ShowExceptionError(e); }
void TCustomZipBroker::ShowZipMessage(int id, const AnsiString& extra) {
    FWorker->ShowZipMessage(id, extra);
}
void TCustomZipBroker::ShowZipFmtMessage(int id, std::initializer_list<TVarRec> args) {
    FWorker->ShowZipFmtMessage(id, args, true);
}

AnsiString TCustomZipBroker::GetLanguageInfo(int index, unsigned info) const {
    return ZBMsgStr::GetLanguageInfo(index, static_cast<int>(info));
}

HWND TCustomZipBroker::OwnerWindow() const { return FWorker ? FWorker->NotifyHandle() : nullptr; }

// The hook is reached through free functions and not kept in the component, so setting it on one
// component affects the others too.
TZBLoadStrEvent TCustomZipBroker::GetOnLoadStr() { return GetLoadStrHook(); }
void TCustomZipBroker::SetOnLoadStr(const TZBLoadStrEvent& e) { SetLoadStrHook(e); }

// ---- setters ------------------------------------------------------------------------------------

void TCustomZipBroker::SetActive(bool v) {
    // While designing or loading only the value is stored; no state is announced and no delayed
    // work runs. Loaded takes care of that work later.
    const TComponentState s = ComponentState();
    if (s.Contains(csDesigning) || s.Contains(csLoading)) {
        FActive = v ? ActiveOn : ActiveOff;
        return;
    }
    // Compares on and off only, so ActiveSinceCreation equals on and a pending switch-off equals
    // off.
    if (v == (FActive > 0)) return;
    if (v) {
        const int previous = FActive;
        FActive = ActiveOn;
        // Coming from a pending switch-off, the component never went off, so setting FActive has
        // simply withdrawn the request. Only a component that was really off announces idle and
        // runs its delayed work.
        if (previous == ActiveOff) {
            StateChanged(zsIdle);
            if (FDelayed && FBusyDepth == 0) DoDelays();
        }
    } else if (FBusyDepth != 0) {
        // The running operation keeps its permission; Done completes the switch-off when the depth
        // reaches 0.
        FActive = ActiveOffWhenDone;
    } else {
        FActive = ActiveOff;
        StateChanged(zsDisabled);
    }
}

void TCustomZipBroker::SetZipFileName(const AnsiString& v) {
    if (v == FZipFileName) return;
    // There are three outcomes: when idle the worker reads the archive now, when inactive the name
    // is kept for DoDelays, and when busy the name is dropped and a re-entry recorded.
    if (Permitted()) {
        FZipFileName = v;
        try {
            Start();
            FWorker->SetZipFileName(v, zfnRead);
            Done(true);
        } catch (const std::exception& e) {
            DoneBad(e);
        }
    } else if (!IsActive()) {
        FZipFileName = v;
        FDelayed |= DelayZipFileName;
    }
}

void TCustomZipBroker::SetZipComment(const AnsiString& v) {
    if (v == FZipComment) return;
    if (Permitted()) {
        // After success Done replaces this with the worker's comment; after a failure the value
        // given here stays.
        FZipComment = v;
        try {
            Start();
            FWorker->SetZipComment(v);
            Done(true);
        } catch (const std::exception& e) {
            DoneBad(e);
        }
    } else if (!IsActive()) {
        FZipComment = v;
        FDelayed |= DelayZipComment;
    }
}

bool TCustomZipBroker::GetDll_Load() {
    const TComponentState s = ComponentState();
    // At run time the worker knows the real state, so the stored value is refreshed from it. While
    // designing or loading, the stored wish is returned.
    if (!s.Contains(csDesigning) && !s.Contains(csLoading) && FWorker)
        FDll_Load = FWorker->DllLoaded();
    return FDll_Load;
}

void TCustomZipBroker::SetDll_Load(bool v) {
    if (v == FDll_Load) return;
    if (Permitted()) {
        try {
            Start();
            FWorker->SetDllLoaded(v);
            // A load that did not succeed leaves the property showing what the worker reports, not
            // the value asked for.
            FDll_Load = FWorker->DllLoaded();
            Done(true);
        } catch (const std::exception& e) {
            DoneBad(e);
        }
    } else if (!IsActive()) {
        FDll_Load = v;
        FDelayed |= DelayDllLoad;
    }
}

AnsiString TCustomZipBroker::GetLanguage() const {
    const TComponentState s = ComponentState();
    // At run time the language comes from ZBMsgStr, not from this component, so a change made
    // through another component is visible here.
    if (s.Contains(csDesigning) || s.Contains(csLoading)) return FLanguage;
    return ZBMsgStr::GetLanguage();
}

void TCustomZipBroker::SetLanguage(const AnsiString& v) {
    // No early return for an equal value: FLanguage can differ from the language in use, which is
    // held outside the component.
    if (Permitted()) {
        FLanguage = v;
        try {
            Start();
            ZBMsgStr::SetLanguage(v);
            Done(true);
        } catch (const std::exception& e) {
            DoneBad(e);
        }
    } else if (!IsActive()) {
        FLanguage = v;
        FDelayed |= DelayLanguage;
    }
}

// Stores the value in every case, even when inactive or busy, and then runs an empty operation if
// one is permitted, so the worker starts and ends once with the new setting. This also happens
// when the value is unchanged. During another operation the value is kept, but a re-entry is
// recorded.
#define ZB_SET_AND_REFRESH(field, v)                                                               \
    if (!(field == (v))) field = (v);                                                              \
    if (Permitted()) {                                                                             \
        try {                                                                                      \
            StartNoDll();                                                                          \
            Done(true);                                                                            \
        } catch (const std::exception& e) {                                                        \
            DoneBad(e);                                                                            \
        }                                                                                          \
    }

void TCustomZipBroker::SetEncoding(TZBEncodingOpts v) { ZB_SET_AND_REFRESH(FEncoding, v) }
void TCustomZipBroker::SetEncodeAs(TZBEncodingOpts v) { ZB_SET_AND_REFRESH(FEncodeAs, v) }
void TCustomZipBroker::SetUseUTF8(bool v) { ZB_SET_AND_REFRESH(FUseUTF8, v) }
void TCustomZipBroker::SetUseDirOnlyEntries(bool v) { ZB_SET_AND_REFRESH(FUseDirOnlyEntries, v) }

void TCustomZipBroker::SetEncoding_CP(unsigned cp) {
    CPINFO info;
    // A code page that Windows does not know is replaced by 0, its number for the system's default
    // ANSI code page.
    if (!GetCPInfo(cp, &info)) cp = 0;
    ZB_SET_AND_REFRESH(FEncoding_CP, cp)
}
#undef ZB_SET_AND_REFRESH

void TCustomZipBroker::SetPassword(const AnsiString& v) {
    if (v == FPassword) return;
    FPassword = v;
    // A running operation gets the new password at once; otherwise only the field changes.
    if (Busy()) FWorker->SetPassword(v);
}

void TCustomZipBroker::SetPasswordReqCount(unsigned v) {
    // Limited before the comparison, so asking for 20 when the count is already 15 changes
    // nothing.
    if (v > MaxPasswordReqCount) v = MaxPasswordReqCount;
    if (v == FPasswordReqCount) return;
    FPasswordReqCount = v;
    if (Busy()) FWorker->SetPasswordReqCount(v);
}

void TCustomZipBroker::SetWriteOptions(TZBWriteOpts v) {
    if (v == FWriteOptions) return;
    // Must come before the assignment, because it compares the old options with the new. Only a
    // change of disk spanning counts as an auxiliary change.
    if (v.Contains(zwoDiskSpan) != FWriteOptions.Contains(zwoDiskSpan)) AuxWasChanged();
    FWriteOptions = v;
    // The opposite of the password setters: the worker's copy is updated only outside an
    // operation, so a running one keeps the options it has.
    if (!Busy()) FWorker->SetWriteOptionsCopy(v);
}

void TCustomZipBroker::SetSpanOptions(TZBSpanOpts v) {
    if (v == FSpanOptions) return;
    if (v.Contains(spNoVolumeName) != FSpanOptions.Contains(spNoVolumeName) ||
        v.Contains(spCompatName) != FSpanOptions.Contains(spCompatName))
        AuxWasChanged();
    FSpanOptions = v;
}

// Generates setters that do nothing for an equal value and otherwise record an auxiliary change,
// which makes GetNoReadAux true at run time.
#define ZB_SFX_SETTER(Name, Type, field)                                                           \
    void TCustomZipBroker::Name(Type v) {                                                          \
        if (field == v) return;                                                                    \
        field = v;                                                                                 \
        AuxWasChanged();                                                                           \
    }
ZB_SFX_SETTER(SetSFXCaption, const AnsiString&, SFXCaption)
ZB_SFX_SETTER(SetSFXCommandLine, const AnsiString&, SFXCommandLine)
ZB_SFX_SETTER(SetSFXDefaultDir, const AnsiString&, SFXDefaultDir)
ZB_SFX_SETTER(SetSFXMessage, const AnsiString&, SFXMessage)
ZB_SFX_SETTER(SetSFXRegFailPath, const AnsiString&, SFXRegFailPath)
ZB_SFX_SETTER(SetSFXOptions, TZBSFXOpts, SFXOptions)
ZB_SFX_SETTER(SetSFXOverWriteMode, TZBOvrOpts, SFXOverWriteMode)
#undef ZB_SFX_SETTER

void TCustomZipBroker::SetSFXIcon(TIcon* v) {
    if (v == FSFXIcon) return;
    if (v && !v->Empty()) {
        if (!FSFXIcon) FSFXIcon = CreateObj<TIcon>();
        // The component keeps its own icon and copies into it; the caller's object is not taken
        // over. A null or empty icon removes the stored one.
        FSFXIcon->Assign(v);
    } else {
        FreeAndNil(FSFXIcon);
    }
    AuxWasChanged();
}

void TCustomZipBroker::AuxWasChanged() {
    const TComponentState s = ComponentState();
    const bool runtime = !s.Contains(csDesigning) && !s.Contains(csLoading);
    // With FNoReadAux set at run time, GetNoReadAux is true already, so there is nothing to
    // record.
    if (runtime && FNoReadAux) return;
    FAuxChanged = true;
}

bool TCustomZipBroker::GetNoReadAux() const {
    const TComponentState s = ComponentState();
    const bool runtime = !s.Contains(csDesigning) && !s.Contains(csLoading);
    // At run time a changed auxiliary property has the same effect as the option itself; while
    // designing or loading only the stored option is shown.
    return runtime ? (FNoReadAux || FAuxChanged) : FNoReadAux;
}

void TCustomZipBroker::SetNoReadAux(bool v) {
    // Compares with the effective value. If only FAuxChanged is set, the getter gives true:
    // setting true then returns here with FNoReadAux still false, while setting false goes on and
    // clears the recorded change.
    if (v == GetNoReadAux()) return;
    FNoReadAux = v;
    FAuxChanged = false;
}

void TCustomZipBroker::SetFSpecArgs(TStrings* v) {
    // The strings are copied into the component's own list, so the caller keeps v. Null, or the
    // list itself, leaves the contents as they are.
    if (v && v != FFSpecArgs) FFSpecArgs->Assign(v);
}

void TCustomZipBroker::SetFSpecArgsExcl(TStrings* v) {
    if (v && v != FFSpecArgsExcl) FFSpecArgsExcl->Assign(v);
}
