// The head of the worker chain (TZBCore < TZBWAux < TZBWorker < TZBDLLOpr): the settings
// copied for the engine, the command record handed to ZE_Exec, the extraction road, and the
// two callbacks through which the engine asks the component while ZE_Exec runs. Adding and
// the stream operations are in ZBDllAdd.cpp.
#pragma once

#include "ZipBroker/ZBWrkr.h"
#include "engine/ZEContract.h"

// The reply buffer of the callbacks; a reply stays valid until the next one.
class TZBCBData {
public:
    void SetRecord(TZBCallbackRec* rec) { FRec = rec; }
    TZBCallbackRec* Record() const { return FRec; }
    // Copies n bytes and four zero bytes; MsgP points at them.
    const char* Reply(const void* data, size_t n);
    size_t Capacity() const { return FBuf.size(); }

private:
    TZBCallbackRec* FRec = nullptr;
    std::vector<char> FBuf;
};

class TZBDLLOpr : public TZBWorker {
public:
    explicit TZBDLLOpr(TCustomZipBroker* owner);
    ~TZBDLLOpr() override;
    const char* ClassName() const override { return "TZBDLLOpr"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;

    // -- virtual operations --
    void Start() override;
    void Done(bool Good) override;
    void Abort() override;
    void Clear() override;
    void Deflate(TStream* out, TStream* in, int64_t count, uint32_t& crc, uint8_t& method) override;
    void Undeflate(TStream* out, TStream* in, int64_t count, uint32_t& crc,
                   uint8_t& method) override;
    using TZBWAux::Done;

    // Marks the worker as closing and stops a running engine command; before deletion.
    void BeforeDestroy();

    // -- operations --
    void Extract();
    void Add();
    void AddStreamToFile(const AnsiString& fileName, uint32_t fileDate, uint32_t fileAttr);
    void ExtractFileToStream(const AnsiString& fileName);
    // The packed stream: method byte (0 stored, 2 deflated), a byte, the CRC-32, the data.
    void AddStreamToStream(TStream* in);
    void ExtractStreamToStream(TStream* in, uint32_t outSize);
    void AbortDll();
    void SetDllLoaded(bool want);
    bool DllLoaded() const { return FDllLoaded; }
    int Dll_Build();
    AnsiString Dll_Path();
    AnsiString Dll_Version1(bool full);
    AnsiString GetExtrPassword(TMsgDlgBtn& response);
    AnsiString GetAddPassword(TMsgDlgBtn& response);
    TMsgDlgBtn GetPassword(const AnsiString& title, const AnsiString& msg, TMsgDlgButtons btns,
                           AnsiString& result);

    // -- the command record --
    TZBCommandRec* NewCommandRecord(const AnsiString& archiveName);
    TZBCommandRec* ExtractCommandRecord(const AnsiString& archiveName);
    TZBCommandRec* AddCommandRecord(const AnsiString& archiveName);
    // The answer to argument request 7: ".ext:" for each suffix of the set, then the extra text.
    AnsiString StoreSuffixList() const;
    void PrepareSpecs();
    static void FreeCommandRecord(TZBCommandRec*& rec);

    // -- the callbacks (ZBDllCB.cpp) --
    static int32_t ZE_CALL MainCallback(TZBCallbackRec* rec);
    static int32_t ZE_CALL StreamCallback(TZBStreamRec* rec);
    int DLLCallback(TZBCallbackRec* rec);
    int StreamOp(TZBStreamRec* rec);

    // -- state --
    TZBPipeListImp* PipeList() const;
    TMemoryStream* ZipStream() const { return FZipStream; }
    const AnsiString& Password() const { return FPassword; }
    void SetPassword(const AnsiString& p) { FPassword = p; }
    unsigned PasswordReqCount() const { return FPasswordReqCount; }
    void SetPasswordReqCount(unsigned n) { FPasswordReqCount = n; }
    void SetWriteOptionsCopy(TZBWriteOpts o) { FWriteOptions = o; }
    const AnsiString& ExtrBaseDir() const { return FExtrBaseDir; }
    TZBExtrOpts ExtrOptions() const { return FExtrOptions; }
    const AnsiString& StoreSuffixText() const { return FExtStoreSuffix; }
    TZBAddStoreExts AddStoreSuffixes() const { return FAddStoreSuffixes; }
    intptr_t AbortKey() const { return FAbortKey; }
    TZBCommandRec* RunningRecord() const { return FRunning; }

private:
    // action handlers
    int CBProgress(TZBCallbackRec* rec, int action);
    int CBMessage(TZBCallbackRec* rec);
    int CBPassword(TZBCallbackRec* rec);
    int CBCRCError(TZBCallbackRec* rec);
    int CBOverwrite(TZBCallbackRec* rec);
    int CBSkipped(TZBCallbackRec* rec);
    int CBSetExtName(TZBCallbackRec* rec);
    int CBArgument(TZBCallbackRec* rec);
    int CBSetAddName(TZBCallbackRec* rec);
    int CBFileComment(TZBCallbackRec* rec);
    int CBSetAddLevel(TZBCallbackRec* rec);
    void ExtractRoad();
    void AddRoad();
    // Whether a spec text names nothing (ZENamePick.h): it then selects nothing.
    bool NamesNothing(const AnsiString& specs) const;
    // Whether a stream operation's name names one entry.
    bool OneStreamName(const AnsiString& name) const;
    // A spanned target: the set joined into a temporary archive for the engine, and that
    // archive written back as the set (false, with the temporary archive kept, on failure).
    // archive: AddTarget found the archive (else nothing is there and the engine makes one).
    AnsiString PrepareAddTarget(bool archive);
    // Writes the joined archive back as the set it came from, in that set's layout.
    bool WriteBackAfterAdd(const AnsiString& temp, const TZBSetLayout& layout);
    void StreamRoad(bool compress, TStream* out, TStream* in, int64_t count, uint32_t& crc,
                    uint8_t& method);
    AnsiString RecText(const TZBCallbackRec* rec, const void* p) const;
    void TextReply(const AnsiString& text);
    void BuildStoreSuffixText(const AnsiString& ext);

    int FAddCompLevel = 9;
    TDateTime FAddFrom = 0;
    TZBAddStoreExts FAddStoreSuffixes = TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits);
    AnsiString FExtStoreSuffix;
    AnsiString FExtrBaseDir;
    TZBExtrOpts FExtrOptions;
    AnsiString FPassword;
    unsigned FPasswordReqCount = 1;
    AnsiString FRootDir;
    TMemoryStream* FZipStream = nullptr;
    TStream* FPendingSource = nullptr;
    uint32_t FSourceDate = 0;
    uint32_t FSourceAttrs = 0;
    bool FDllLoaded = false;
    intptr_t FAbortKey = 0;
    TZBCommandRec* FRunning = nullptr;
    AnsiString FArchiveArg;
    TZBCBData* FCBData = nullptr;
    TZBPipeListImp* FOwnPipes = nullptr;
};
