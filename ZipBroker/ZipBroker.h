// The zip archive component. It does no archive work itself: every operation runs through
// its one worker (TZBDLLOpr) inside a fixed protocol - admission (Permitted), Start, the
// worker's operation, Done (or DoneBad when an exception escaped) - and returns ErrCode. No
// exception leaves a public operation; errors end as a message shown by the component (unless
// Unattended) and a non-zero ErrCode.
#pragma once

#include "ZipBroker/ZBCore.h"

class TZBDLLOpr;
class TZBDirEntry;
class TZBDirRec;
class TIcon;

class TCustomZipBroker : public TComponent {
public:
    explicit TCustomZipBroker(TComponent* owner);
    ~TCustomZipBroker() override;
    const char* ClassName() const override { return "TCustomZipBroker"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;
    void Loaded() override;

    // ---- operations (each returns ErrCode unless noted) ----
    int Extract();
    int List();
    int Delete();
    // Joins a spanned archive into one; an OutFile without a file name gets a temporary one.
    int ReadSpan(const AnsiString& InFile, AnsiString& OutFile);
    // Writes an archive as a spanned set (MaxVolumeSize, the reserves and SpanOptions apply).
    int WriteSpan(const AnsiString& InFile, const AnsiString& OutFile);
    // The current archive without its self-extracting stub, as a ".zip" beside it.
    int ConvertToZIP();
    // The current archive behind the self-extracting stub, as an ".exe" beside it.
    int ConvertToSFX();
    int ConvertToSpanSFX(const AnsiString& OutFile);
    // The kind of self-extracting archive a file is (0: none).
    int IsZipSFX(const AnsiString& file);
    int Add();
    // Adds ZipStream's contents as one entry (DOS date-time 0: now).
    int AddStreamToFile(const AnsiString& name, uint32_t fileDate, uint32_t fileAttr);
    // These three answer ZipStream when exactly one item was done, else null.
    TMemoryStream* AddStreamToStream(TMemoryStream* in);
    TMemoryStream* ExtractFileToStream(const AnsiString& name);
    TMemoryStream* ExtractStreamToStream(TMemoryStream* in, uint32_t outSize);
    // One stream into another, length bytes (negative: all of in); method in and out.
    int Deflate(TStream* in, TStream* out, int64_t length, TZBDeflates& method, unsigned& crc);
    int Undeflate(TStream* in, TStream* out, int64_t length, TZBDeflates& method, unsigned& crc);
    void Clear();
    void AbortDll();
    // Runs fn on each selected entry; its first non-zero answer, 0 when not admitted.
    int ForEach(const std::function<int(TZBDirEntry*, void*)>& fn, void* data);
    // Lets fn change the selected entries' names, comments, dates and attributes, then
    // writes the archive with the changed headers; ErrCode, else fn's pass result.
    int ChangeFileDetails(const std::function<int(TZBDirRec*, void*)>& fn, void* data);
    // items: pointers to TZBRenameRec (their slashes become backslashes).
    int Rename(TList& items, int dateTime, TZBRenameOpts option = rnmEveryPair);
    // Copies source's selected entries (its FSpecArgs) into this archive, unchanged.
    int AddZippedFiles(TCustomZipBroker* source, TZBMergeOpts option);
    // Copies this archive's selected entries into dest's; then, when asked, deletes the
    // copied ones from this archive.
    int CopyZippedFiles(TCustomZipBroker* dest, bool deleteFromSource, TZBMergeOpts option);
    // Copies a file byte for byte with its time: 0 or a negative code (TZBWAux::Copy_File).
    int Copy_File(const AnsiString& source, const AnsiString& dest);
    AnsiString GetAddPassword();
    AnsiString GetAddPassword(TMsgDlgBtn& response);
    AnsiString GetExtrPassword();
    AnsiString GetExtrPassword(TMsgDlgBtn& response);
    TMsgDlgBtn GetPassword(const AnsiString& title, const AnsiString& msg, TMsgDlgButtons btns,
                           AnsiString& result);

    // ---- queries ----
    bool Busy() const { return FBusyDepth != 0; }
    bool GetCancel() const;
    void SetCancel(bool on);
    int Count() const;
    TZBDirEntry* DirEntry(int i) const;
    int SuccessCnt() const;
    int DllErrCode() const;
    TMemoryStream* ZipStream() const;
    int64_t TotalSizeToProcess() const;
    // Of the current archive (0 or false without one): folder entries left out of the
    // listing, whether it is a set, the bytes in front of its zip data, and the offsets of
    // its end record and central directory and its file's size.
    int DirOnlyCnt() const;
    bool IsSpanned() const;
    uint32_t SFXOffset() const;
    int64_t ZipEOC() const;
    int64_t ZipSOC() const;
    int64_t ZipFileSize() const;
    int Build() const { return 1900092; }
    AnsiString Version() const { return "1.9.0092"; }
    void SetVersion(const AnsiString&) {}
    int Dll_Build();
    AnsiString Dll_Path();
    AnsiString Dll_Version1(bool full);
    AnsiString Dll_Version() { return Dll_Version1(false); }
    AnsiString FullVersionString();
    int ErrCode() const;
    void SetErrCode(int code);
    AnsiString ErrMessage() const;
    static int TheErrorCode(int code) { return code & 0x3FFFFFF; }
    int IndexOf(const AnsiString& spec) const;
    TZBDirEntry* Find(const AnsiString& spec, int& idx) const;
    AnsiString AppendSlash(const AnsiString& s) const;
    AnsiString MakeTempFileName(const AnsiString& prefix, const AnsiString& extension);
    AnsiString ZipLoadStr(int id) const;
    void ShowExceptionError(const EZipBroker& e);
    void ShowZipMessage(int id, const AnsiString& extra);
    void ShowZipFmtMessage(int id, std::initializer_list<TVarRec> args);
    bool CanStart();
    AnsiString GetLanguageInfo(int index, unsigned info) const;
    bool IsActive() const;
    TZBDLLOpr* Worker() const { return FWorker; }
    // The window that owns the engine's and the component's boxes.
    HWND OwnerWindow() const;

    // ---- published properties ----
    bool GetActive() const { return FActive != 0; }
    void SetActive(bool v);
    int AddCompLevel = 9;
    TDateTime AddFrom = 0.0;
    TZBAddOpts GetAddOptions() const { return FAddOptions; }
    void SetAddOptions(TZBAddOpts v) { FAddOptions = v; }
    TZBAddStoreExts GetAddStoreSuffixes() const { return FAddStoreSuffixes; }
    void SetAddStoreSuffixes(TZBAddStoreExts v) { FAddStoreSuffixes = v; }
    bool ConfirmErase = true;
    AnsiString DLLDirectory;
    void SetDLLDirectory(const AnsiString& v) { DLLDirectory = v; }
    bool GetDll_Load();
    void SetDll_Load(bool v);
    TZBEncodingOpts GetEncoding() const { return FEncoding; }
    void SetEncoding(TZBEncodingOpts v);
    AnsiString ExtAddStoreSuffixes;
    AnsiString ExtrBaseDir;
    void SetExtrBaseDir(const AnsiString& v) { ExtrBaseDir = v; }
    TZBExtrOpts GetExtrOptions() const { return FExtrOptions; }
    void SetExtrOptions(TZBExtrOpts v) { FExtrOptions = v; }
    TStrings* FSpecArgs() const { return FFSpecArgs; }
    void SetFSpecArgs(TStrings* v);
    TStrings* FSpecArgsExcl() const { return FFSpecArgsExcl; }
    void SetFSpecArgsExcl(TStrings* v);
    TZBDeleteOpts GetHowToDelete() const { return FHowToDelete; }
    void SetHowToDelete(TZBDeleteOpts v) { FHowToDelete = v; }
    uint32_t KeepFreeOnAllDisks = 0;
    uint32_t KeepFreeOnDisk1 = 0;
    AnsiString GetLanguage() const;
    void SetLanguage(const AnsiString& v);
    int MaxVolumeSize = 0;
    int MaxVolumeSizeKb = 0;
    int MinFreeVolumeSize = 65536;
    bool GetNoReadAux() const;
    void SetNoReadAux(bool v);
    TZBSkipTypes GetNoSkipping() const { return FNoSkipping; }
    void SetNoSkipping(TZBSkipTypes v) { FNoSkipping = v; }
    const AnsiString& GetPassword() const { return FPassword; }
    void SetPassword(const AnsiString& v);
    unsigned GetPasswordReqCount() const { return FPasswordReqCount; }
    void SetPasswordReqCount(unsigned v);
    AnsiString SFXPath;
    AnsiString RootDir;
    TZBSpanOpts GetSpanOptions() const { return FSpanOptions; }
    void SetSpanOptions(TZBSpanOpts v);
    AnsiString TempDir;
    bool Trace = false;
    bool Unattended = false;
    void SetUnattended(bool v) { Unattended = v; }
    void SetTrace(bool v) { Trace = v; }
    void SetVerbose(bool v) { Verbose = v; }
    bool GetUseDirOnlyEntries() const { return FUseDirOnlyEntries; }
    void SetUseDirOnlyEntries(bool v);
    bool GetUseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool v);
    bool Verbose = false;
    TZBWriteOpts GetWriteOptions() const { return FWriteOptions; }
    void SetWriteOptions(TZBWriteOpts v);
    const AnsiString& GetZipComment() const { return FZipComment; }
    void SetZipComment(const AnsiString& v);
    const AnsiString& GetZipFileName() const { return FZipFileName; }
    void SetZipFileName(const AnsiString& v);
    TZBEncodingOpts GetEncodeAs() const { return FEncodeAs; }
    void SetEncodeAs(TZBEncodingOpts v);
    unsigned GetEncoding_CP() const { return FEncoding_CP; }
    void SetEncoding_CP(unsigned cp);
    TZBPipeListImp* Pipes() const { return FPipes; }
    bool NoWaitCursor = false;
    bool NoPumping = false;
    // Plain stores of the self-extractor settings; the format code reads and writes them.
    AnsiString SFXCaption, SFXCommandLine, SFXDefaultDir, SFXMessage, SFXRegFailPath;
    TZBSFXOpts SFXOptions;
    TZBOvrOpts SFXOverWriteMode = ovrConfirm;
    void SetSFXCaption(const AnsiString& v);
    void SetSFXCommandLine(const AnsiString& v);
    void SetSFXDefaultDir(const AnsiString& v);
    void SetSFXMessage(const AnsiString& v);
    void SetSFXRegFailPath(const AnsiString& v);
    void SetSFXOptions(TZBSFXOpts v);
    void SetSFXOverWriteMode(TZBOvrOpts v);
    // The icon put into the stub; the component keeps its own copy (none when empty).
    TIcon* GetSFXIcon() const { return FSFXIcon; }
    void SetSFXIcon(TIcon* v);

    // ---- events ----
    TZBCheckTerminateEvent OnCheckTerminate;
    TZBCopyZipOverwriteEvent OnCopyZipOverwrite;
    TZBCRC32ErrorEvent OnCRC32Error;
    TNotifyEvent OnDirUpdate;
    TZBExtractOverwriteEvent OnExtractOverwrite;
    TZBFileCommentEvent OnFileComment;
    TZBFileExtraEvent OnFileExtra;
    TZBGetNextDiskEvent OnGetNextDisk;
    TZBMessageEvent OnMessage;
    TZBNewNameEvent OnNewName;
    TZBPasswordErrorEvent OnPasswordError;
    TZBProgressEvent OnProgress;
    TZBSetAddNameEvent OnSetAddName;
    TZBSetExtNameEvent OnSetExtName;
    TZBSkippedEvent OnSkipped;
    TZBStatusDiskEvent OnStatusDisk;
    TNotifyEvent OnTick;
    TZBDialogEvent OnZipDialog;
    TZBStateChangeEvent OnStateChange;
    TZBSetAddLevelEvent OnSetAddLevel;
    TZBStreamEvent OnStream;
    // OnLoadStr is process-wide: every component shares the last handler assigned.
    static TZBLoadStrEvent GetOnLoadStr();
    static void SetOnLoadStr(const TZBLoadStrEvent& e);

protected:
    // The protocol.
    bool Permitted();
    void ReEntered();
    bool Stopped();
    void Start();
    void StartNoDll();
    void Done(bool good);
    void DoneBad(const std::exception& e);
    void DoDelays();
    void StateChanged(TZBStates state);
    void StartWaitCursor();
    void StopWaitCursor();
    void AuxWasChanged();
    // Runs body inside the protocol; false when not admitted.
    template <class F> bool Protected(F body);

private:
    // The index of the entry a plain name selects (ZENamePick.h), or -1.
    int PickName(const AnsiString& name) const;
    // The first index after `after` that the file spec list selects, or -1.
    int NextSelected(const AnsiString& spec, int after) const;
    int FBusyDepth = 0;
    int FActive = 0;
    int FCursorDepth = 0;
    uint32_t FDelayed = 0;
    TZBEncodingOpts FEncodeAs = zeoAuto;
    unsigned FEncoding_CP = 0;
    TZBPipeListImp* FPipes = nullptr;
    TIcon* FSFXIcon = nullptr;
    bool FReentry = false;
    HCURSOR FSaveCursor = nullptr;
    bool FAuxChanged = false;
    TZBDLLOpr* FWorker = nullptr;

    TZBAddOpts FAddOptions;
    TZBAddStoreExts FAddStoreSuffixes = TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits);
    bool FDll_Load = false;
    TZBEncodingOpts FEncoding = zeoAuto;
    TZBExtrOpts FExtrOptions;
    TStringList* FFSpecArgs = nullptr;
    TStringList* FFSpecArgsExcl = nullptr;
    TZBDeleteOpts FHowToDelete = htdAllowUndo;
    AnsiString FLanguage;
    bool FNoReadAux = false;
    TZBSkipTypes FNoSkipping{stDupName};
    AnsiString FPassword;
    unsigned FPasswordReqCount = 1;
    TZBSpanOpts FSpanOptions;
    bool FUseDirOnlyEntries = false;
    bool FUseUTF8 = false;
    TZBWriteOpts FWriteOptions;
    AnsiString FZipComment;
    AnsiString FZipFileName;
};

class TZipBroker : public TCustomZipBroker {
    UPD_CLASS(TZipBroker)
public:
    explicit TZipBroker(TComponent* owner) : TCustomZipBroker(owner) {}
};

// Registers TZipBroker with the form reader (part of the unit's initialisation,
// ZipBrokerInitialize in ZBDllLoad.h).
void RegisterZipBroker();
// Puts TZipBroker on the component palette page "ZipComponents".
void Register();
