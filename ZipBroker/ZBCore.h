// The base of the zip component's worker chain (TZBCore < TZBWAux < TZBWorker < TZBDLLOpr):
// the state every archive operation shares, the copy of the component's settings taken when
// an operation starts, and the services all operations call: events, the current error,
// error boxes, the tick that keeps the host's windows alive, cancel, skip reports, temporary
// names, the trace channel to a monitor window and the progress record. Also the stream
// pipes through which an application lends its own streams to the engine.
//
// Rules of the chain:
//  - Start() runs before and Done(Good) after every operation; a derived Start/Done runs the
//    inherited one first (Start) or last (Done).
//  - The first error of an operation (NotifyMessage) stays; ShowZipError always overwrites.
//  - Tracing never changes the error code (a trace line is a message without id).
//  - A pending cancel makes Tick() return true and CheckCancel() raise EZipBroker(cancel).
//  - No exception leaves a callback from the engine; the worker turns them into replies.
#pragma once

#include "ZipBroker/ZBErrors.h"
#include "ZipBroker/ZBTypes.h"

class TCustomZipBroker;

// ---- progress details ----------------------------------------------------------------------

// Progress kinds (GetKind): what the last ReportProgress told.
enum TZBProgressType : uint8_t {
    NewFile,
    ProgressUpdate,
    EndOfItem,
    TotalFiles2Process,
    TotalSize2Process,
    NewExtra,
    ExtraUpdate
};

// The kinds ReportProgress takes. 1-7 are the engine's progress actions (ZE_CB_NEWENTRY to
// ZE_CB_EXTRAPROGRESS), passed on unchanged; the component's own copies report the same way.
namespace ZBProgress {
enum : int {
    Tick = 0,        // nothing to tell: only keeps the host's windows alive
    NewEntry = 1,    // name, the item's size
    Step = 2,        // bytes done in this step
    EndEntry = 3,    // the item is done (only inside a batch)
    TotalCount = 4,  // the number of items to process
    TotalSize = 5,   // the bytes to process; starts a batch
    NewExtra = 6,    // a side task: its message id (below 20: the PR_ item), its size
    ExtraStep = 7,   // bytes done in the side task (the low 32 bits count)
};
}  // namespace ZBProgress

class TZBProgressDetails : public TObject {
public:
    const char* ClassName() const override { return "TZBProgressDetails"; }
    virtual int64_t GetWritten() const = 0;
    virtual int64_t GetDelta() const = 0;
    virtual AnsiString GetItemName() const = 0;
    virtual int GetItemNumber() const = 0;
    virtual int GetItemPercent() const = 0;
    virtual int64_t GetItemPosition() const = 0;
    virtual int64_t GetItemSize() const = 0;
    virtual TZBProgressType GetKind() const = 0;
    virtual int64_t GetTotalCount() const = 0;
    virtual int GetTotalPercent() const = 0;
    virtual int64_t GetTotalPosition() const = 0;
    virtual int64_t GetTotalSize() const = 0;
};

class TProgDetails : public TZBProgressDetails {
public:
    const char* ClassName() const override { return "TProgDetails"; }
    int64_t GetWritten() const override { return FWritten; }
    int64_t GetDelta() const override { return FDelta; }
    AnsiString GetItemName() const override { return FItemName; }
    int GetItemNumber() const override { return FItemNumber; }
    int GetItemPercent() const override;
    int64_t GetItemPosition() const override { return FItemPosition; }
    int64_t GetItemSize() const override { return FItemSize; }
    TZBProgressType GetKind() const override { return FKind; }
    int64_t GetTotalCount() const override { return FTotalCount; }
    int GetTotalPercent() const override;
    int64_t GetTotalPosition() const override { return FTotalPosition; }
    int64_t GetTotalSize() const override { return FTotalSize; }
    void Clear();

    // ReportProgress and the engine's progress callbacks write these.
    int64_t FDelta = 0;
    bool FInBatch = false;
    int64_t FTotalCount = 0;
    AnsiString FItemName;
    int FItemNumber = 0;
    int64_t FItemPosition = 0;
    int64_t FItemSize = 0;
    int64_t FTotalPosition = 0;
    int64_t FTotalSize = 0;
    int64_t FWritten = 0;
    TZBProgressType FKind = EndOfItem;
};

// ---- stream pipes ------------------------------------------------------------------------------

class TZBPipe : public TObject {
public:
    const char* ClassName() const override { return "TZBPipe"; }
    virtual uint32_t GetAttributes() const = 0;
    virtual uint32_t GetDOSDate() const = 0;
    virtual AnsiString GetFileName() const = 0;
    virtual bool GetOwnsStream() const = 0;
    virtual uint32_t GetSize() const = 0;
    virtual TStream* GetStream() const = 0;
    virtual void SetAttributes(uint32_t v) = 0;
    virtual void SetDOSDate(uint32_t v) = 0;
    virtual void SetFileName(const AnsiString& v) = 0;
    virtual void SetOwnsStream(bool v) = 0;
    virtual void SetSize(uint32_t v) = 0;
    virtual void SetStream(TStream* v) = 0;
};

class TZBPipeImp : public TZBPipe {
public:
    TZBPipeImp();
    ~TZBPipeImp() override;
    const char* ClassName() const override { return "TZBPipeImp"; }
    uint32_t GetAttributes() const override { return FAttributes; }
    uint32_t GetDOSDate() const override { return FDOSDate; }
    AnsiString GetFileName() const override { return FFileName; }
    bool GetOwnsStream() const override { return FOwnsStream; }
    uint32_t GetSize() const override { return FSize; }
    TStream* GetStream() const override { return FStream; }
    void SetAttributes(uint32_t v) override { FAttributes = v; }
    void SetDOSDate(uint32_t v) override { FDOSDate = v; }
    void SetFileName(const AnsiString& v) override;
    void SetOwnsStream(bool v) override { FOwnsStream = v; }
    // n is clamped to the stream's size; 0 without a stream.
    void SetSize(uint32_t v) override;
    // A different stream replaces the old one (a null stream destroys the old one whatever
    // the owns flag); size = the new stream's size, positioned at 0.
    void SetStream(TStream* v) override;

private:
    uint32_t FAttributes = 0;
    uint32_t FDOSDate = 0;
    AnsiString FFileName;
    bool FOwnsStream = false;
    uint32_t FSize = 0;
    TStream* FStream = nullptr;
};

class TZBPipeList : public TObject {
public:
    const char* ClassName() const override { return "TZBPipeList"; }
    virtual int Count() const = 0;
    virtual TZBPipe* Pipe(int i) = 0;
    virtual void SetCount(int n) = 0;
    virtual void SetPipe(int i, TZBPipe* p) = 0;
    virtual int Add(TStream* s, const AnsiString& name, bool owns) = 0;
    virtual void Clear() = 0;
};

// At most ZBMaxPipes pipes; an index outside 0..9 throws EZipBroker(GE_RangeError). The engine sees
// pipe i as the file spec "#stream" + i.
constexpr int ZBMaxPipes = 10;

class TZBPipeListImp : public TZBPipeList {
public:
    ~TZBPipeListImp() override;
    const char* ClassName() const override { return "TZBPipeListImp"; }
    int Count() const override { return FList.Count(); }
    TZBPipe* Pipe(int i) override;
    void SetCount(int n) override;
    void SetPipe(int i, TZBPipe* p) override;
    int Add(TStream* s, const AnsiString& name, bool owns) override;
    void Clear() override;
    void MoveTo(TZBPipeListImp* other);
    bool HasStream(int i) const;
    void ReleaseStream(int i);

private:
    void CheckIndex(int i) const;
    TZBPipe* At(int i) const;
    TList FList;
};

// ---- the core ------------------------------------------------------------------------------

class TZBCore : public TObject {
public:
    explicit TZBCore(TCustomZipBroker* owner);
    ~TZBCore() override;
    const char* ClassName() const override { return "TZBCore"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;

    // -- virtual operations, in slot order --
    virtual void SetEncoding(TZBEncodingOpts value) = 0;  // encoding changed
    virtual void SetEncoding_CP(unsigned value) = 0;      // code page changed
    // Before every operation: clears the error state, copies the component's settings,
    // connects the trace monitor ("Starting ...").
    virtual void Start();
    // After every operation: removes temporary files, disconnects the monitor.
    virtual void Done(bool Good);
    // Makes DS_Canceled ("User canceled operation") the pending cancel.
    virtual void Abort();
    // Error state, pending cancel, closing flag and copied settings back to their defaults.
    virtual void Clear();

    // -- state --
    void ResetState();
    void ClearErr();
    int ErrCode() const { return FErrCode; }
    void SetErrCode(int code);
    const AnsiString& ErrMessage() const { return FErrMessage; }
    void SetErrMessage(const AnsiString& m) { FErrMessage = m; }
    int FirstErr() const { return FFirstErr; }
    int DllErrCode() const { return FDllErrCode; }
    void SetDllErrCode(int c) { FDllErrCode = c; }
    int SuccessCnt() const { return FSuccessCnt; }
    void SetSuccessCnt(int n) { FSuccessCnt = n; }
    int CancelCode() const { return FCancel; }
    void SetCancel(int code) { FCancel = code; }
    bool Closing() const { return FClosing; }
    void SetClosing(bool on) { FClosing = on; }
    bool Running() const { return FRunning; }
    int8_t Verbosity() const { return FVerbosity; }
    void SetVerbosity(int8_t v) { FVerbosity = v; }
    bool Unattended() const { return FUnattended; }
    bool UseUTF8() const { return FUseUTF8; }
    bool NoPumping() const { return FNoPumping; }
    void SetNoPumping(bool on) { FNoPumping = on; }
    bool ProgressOff() const { return FProgressOff; }
    void SetProgressOff(bool on) { FProgressOff = on; }
    TCustomZipBroker* Master() const { return FOwner; }
    // The limits of a spanned set's volumes; the reserves may be raised to whole sectors.
    void VolumeLimits(uint32_t& keepAll, uint32_t& keepFirst, int64_t& maxSize,
                      uint32_t& minFree) const {
        keepAll = FKeepFreeOnAllDisks;
        keepFirst = FKeepFreeOnDisk1;
        maxSize = FMaxVolumeSize;
        minFree = FMinFreeVolumeSize;
    }
    void SetVolumeReserves(uint32_t keepAll, uint32_t keepFirst) {
        FKeepFreeOnAllDisks = keepAll;
        FKeepFreeOnDisk1 = keepFirst;
    }
    // The window the component's dialogs belong to.
    HWND NotifyHandle() const { return FNotifyHandle; }
    TProgDetails* Progress() const { return FProgress; }
    TStringList* IncludeSpecs() const { return FIncludeSpecs; }
    TStringList* ExcludeSpecs() const { return FExcludeSpecs; }
    // The operation has emptied both lists to fill them with what it processed and what it
    // skipped: from then on they are its result, whether it ends well or not.
    void BeginResultLists();
    bool ListsAreResults() const { return FListsAreResults; }
    // The file last found held open by another program in this operation: the message of
    // an in-use error names it, also when only the id came back from where it was found.
    void NoteInUse(const AnsiString& name) { FInUseName = name; }
    TStringList* TempFiles() const { return FTempFiles; }
    const AnsiString& ExceptionContext() const { return FExceptionContext; }
    void SetExceptionContext(const AnsiString& s) { FExceptionContext = s; }
    bool SnifferConnected() const { return FSniffer != nullptr; }
    // The folder (or file) where the engine library is looked for: the component's
    // DLLDirectory, copied when an operation starts.
    const AnsiString& DllDirectory() const { return FDllDirectory; }
    void SetDllDirectory(const AnsiString& d) { FDllDirectory = d; }
    uint32_t SnifferId() const { return FSnifferNo; }

    // -- services --
    // Raises OnTick, then OnCheckTerminate (which replaces the message pumping) or pumps
    // the queue; true when a cancel is pending.
    bool Tick();
    // Tick, then raises EZipBroker(cancel code) when one is pending.
    void CheckCancel();
    int NextStamp() { return ++FStamp; }
    int Stamp() const { return FStamp; }

    // kind: a ZBProgress kind; then OnProgress; then Tick. Nothing while progress is off.
    void ReportProgress(int kind, int id, const AnsiString& name, int64_t value);
    // true when the operation must stop.
    bool ReportSkipping(const AnsiString& name, int code, TZBSkipType type);
    // To the monitor when connected, then NotifyMessage.
    void ReportMessage(int id, const AnsiString& text);
    // First error wins: id != 0 and no error yet sets ErrCode/ErrMessage; then OnMessage; Tick.
    void NotifyMessage(int id, const AnsiString& text);
    // Text of id with arguments; a leading '!' becomes "info: ", '#' becomes "Trace: ";
    // reported as a message without id.
    void ReportMsg(int id, std::initializer_list<TVarRec> args = {});
    // With verbosity 1 or more: "Trace: " + text as a message without id (no box, no
    // change of the error state).
    void TraceLine(const AnsiString& text);

    // Sets the error text and code (|id|); the box unless unattended, box false or a cancel
    // (GE_Abort, DS_Canceled); then ReportMessage.
    void ShowZipError(const AnsiString& text, int id, bool box);
    void ShowExceptionError(const std::exception& e);
    void ShowZipMessage(int id, const AnsiString& extra);
    void ShowZipMsg(int id, bool box);
    void ShowError(int id, bool box) { ShowZipMsg(id, box); }
    void ShowZipFmtMessage(int id, std::initializer_list<TVarRec> args, bool box);

    AnsiString ZipLoadStr(int id) const;
    AnsiString ZipFmtLoadStr(int id, std::initializer_list<TVarRec> args) const;
    AnsiString GetErrMessage() const;
    int64_t TotalSizeToProcess() const;
    void SetWritten(int64_t n);
    void NotifyDirUpdate();
    void NotifyNewName(int seqNo);
    bool MatchName(const AnsiString& spec, const AnsiString& name) const;

    // A new, empty file in TempDir (or the system's temporary folder) named
    // prefix*.extension, created exclusively so no one else can take the name; "" on failure.
    AnsiString MakeTempFileName(const AnsiString& prefix, const AnsiString& extension);
    // Removed when the operation ends (always, or only after a failure).
    void AddTempFile(const AnsiString& name, bool always);
    void RemoveTempFiles(bool all);

    // The component's box, or OnZipDialog. Returns the modal result (1..10), 0 when no box
    // could be shown. For the password box (context kind 0x140000) msg returns the entry.
    int ZipDialog(const AnsiString& title, AnsiString& msg, int context, TMsgDlgButtons btns);
    int ZipMessageDialog(const AnsiString& title, AnsiString& msg, int context,
                         TMsgDlgButtons btns) {
        return ZipDialog(title, msg, context, btns);
    }

    // Trace monitor ("TZipSniffer" / "ZipBroker Sniffer").
    void SnifferConnect();
    void SnifferSend(int id, const AnsiString& text);
    void SnifferDisconnect();

protected:
    TCustomZipBroker* FOwner;
    uint8_t FFlags = 0;
    int FCancel = 0;
    int FStamp = 0;
    bool FConfirmErase = true;
    uint8_t FEncodeAs = 0;
    unsigned FEncoding_CP = 0;
    int FErrCode = -1;
    TStringList* FTempFiles = nullptr;
    uint8_t FHowToDelete = 1;
    bool FSkipFolderEntries = true;
    uint32_t FKeepFreeOnAllDisks = 0;
    uint32_t FKeepFreeOnDisk1 = 0;
    int64_t FMaxVolumeSize = 0;
    uint32_t FMinFreeVolumeSize = 0;
    TZBSkipTypes FNoSkipping;
    HWND FSniffer = nullptr;
    uint32_t FSnifferNo = 0;
    TZBSpanOpts FSpanOptions;
    TStringList* FIncludeSpecs = nullptr;
    TStringList* FExcludeSpecs = nullptr;
    bool FListsAreResults = false;
    AnsiString FInUseName;
    bool FUnattended = true;
    bool FUseUTF8 = false;
    bool FIsWinXP = false;
    TZBWriteOpts FWriteOptions;
    TZBAddOpts FAddOptions;
    bool FRunning = false;
    uint8_t FEncoding = 0;
    AnsiString FErrMessage;
    AnsiString FSpare;
    int FFirstErr = 0;
    HWND FNotifyHandle = nullptr;
    bool FProgressOff = false;
    bool FNoPumping = false;
    uint32_t FLastPump = 0;  // tick count of the last pump (Start sets it due at once)
    TProgDetails* FProgress = nullptr;
    AnsiString FTempDir;
    int8_t FVerbosity = 0;
    // beside the copied settings
    int FDllErrCode = 0;
    int FSuccessCnt = 0;
    bool FClosing = false;
    AnsiString FExceptionContext;
    uint8_t FCopyProgressMode = 0;
    int FAnswerAll = 0;  // yes-to-all of the overwrite questions, one operation long
    AnsiString FDllDirectory;
    int FErrorsShown = 0;  // ShowZipError calls: tells whether an error already reached the user

private:
    void CopySettings();
    AnsiString SnifferGreeting() const;
};

// Id of the context passed by ShowZipError's box: message type 2 (information), OK only.
constexpr int ZBErrorBoxContext = ZBInformationBox + ZBDlgErrorBox;
