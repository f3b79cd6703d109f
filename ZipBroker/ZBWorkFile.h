// The zip component's file object: one handle with 64-bit positions, byte counters,
// temporary files, and reading across the volumes of a multi-volume archive.
//
// Results: a negative number is the negative of a message id; ReadCheck, WriteCheck and
// SeekCheck raise EZipBroker instead. Every archive byte the component reads comes through
// PlainRead, which serves either a file handle or (OpenBytes) a caller's memory image: the
// record decoders above are thereby fed from bytes as well as from files.
#pragma once

#include "ZipBroker/ZBTypes.h"

class TZBCore;
class TZBFlushThread;
class TZBWAux;
class TZBWorkDrive;

// StatusWord bits shared by the archive layers.
enum : uint32_t {
    zswBadEnd = 0x01,
    zswShifted = 0x02,
    zswReload = 0x08,
    zswOpening = 0x40,
    zswDiskCancelled = 0x80,
    zswEOCRead = 0x800,
    zswDirLoaded = 0x1000,
    zswAuxPending = 0x2000,
    // The file was found changed since the model was read from it (or held open by another
    // program): the model is read again when the operation ends.
    zswStale = 0x4000,
};

// WriteBlock's whole-block flags (in the negated length) and its answer to a block that
// does not fit.
enum : int {
    ZBWholeBlockMax = 0x1FFFF,
    ZBWriteNoFit = 0x20000,
    ZBNoFitResult = -10999,
};

// What the first bytes of an archive file are (ArchiveKind).
enum : uint8_t {
    zakUnknown = 0,  // none of these, or not looked at yet
    zakZip = 1,      // a local header
    zakSpanned = 2,  // the spanning marker, then a local header: a split or spanned set
    zakSFX = 3,      // an executable: a self-extractor in front of the archive
};

// How the parts of a multi-volume archive are named (NamingMode).
enum : uint8_t {
    zpnUnknown = 0,   // not decided yet
    zpnVolume = 1,    // the one name on every disk, the disks told apart by their labels
    zpnNumbered = 2,  // three digits before the extension: name001.zip
    zpnCompat = 3,    // name.z01, name.z02, ..., the last part name.zip
};

// How a copy passes on its progress (ReportMode).
enum : uint8_t {
    zrmTickOnly = 0,  // ticks only: nothing is shown
    zrmFull = 1,      // every report as it comes
    zrmAsExtra = 2,   // as one side task of the surrounding operation
};

// SetSpanMode: one volume, several, or as the write options say.
enum : int {
    zsmByOptions = 0,
    zsmSingle = 1,
    zsmMulti = 2,
};

class TZBWorkFile : public TObject {
public:
    explicit TZBWorkFile(TZBCore* worker);
    const char* ClassName() const override { return "TZBWorkFile"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;
    virtual void AssignFrom(TZBWorkFile* other);

    // -- naming, opening, closing --
    void SetFileName(const AnsiString& name);
    const AnsiString& FileName() const { return FFileName; }
    // A set written beside the files it replaces asks before overwriting by their names.
    void SetShownName(const AnsiString& n) { FShownName = n; }
    const AnsiString& RealFileName() const { return FRealFileName; }
    bool SetSpanMode(int kind);
    int SetDiskNr(int n);
    bool Open(uint32_t mode);
    // Why the last Open failed, as a result: -11451 when another program holds the file
    // open (InUseName then names it), -11002 when it is there but could not be opened,
    // -11001 when it is missing. An archive and each part of a set are judged alike.
    int OpenFailure();
    const AnsiString& InUseName() const { return FInUseName; }
    // Reads from data instead of a file, read-only, until OpenBytes(nullptr); the caller
    // keeps data alive until then. Open and Close then only rewind and close the image.
    bool OpenBytes(const std::string* data);
    bool Create(const AnsiString& name);
    bool CreateTemp(const AnsiString& prefix, const AnsiString& nearFile);
    void Close();
    bool Rename(const AnsiString& newName, bool safe);

    // -- byte transfer --
    int Read(void* buf, int len);
    int ReadRecord(void* buf, const int* widths, int last);
    void ReadCheck(void* buf, int len, int id);
    // A negative len: the block, at most ZBWholeBlockMax bytes, goes whole onto one volume;
    // with ZBWriteNoFit or'ed in it is then not written when it does not fit the room left,
    // the next volume is begun and ZBNoFitResult answered (the caller rebuilds the block).
    int WriteBlock(const void* buf, int len);
    void WriteCheck(const void* buf, int len, int id);
    int64_t Seek(int64_t offset, int origin);
    int64_t SeekCheck(int64_t offset, int origin, int id);
    int64_t Position();
    int64_t Size();
    bool IsAtEnd();
    bool SetEndOfFile();
    uint32_t FileDateOfOpenFile();
    bool GetFileInfo(BY_HANDLE_FILE_INFORMATION& info);
    void SaveFileInfo();
    void ClearFileInfo();
    bool IsUnchanged();
    uint8_t* GetBuffer(int size);
    int CopyData(TStream* stream, int64_t count);
    int64_t CopyFrom(TZBWorkFile* source, int64_t count);
    int64_t WriteFromStream(TStream* stream, int64_t count);
    void Progress(int kind, int messageId, int64_t count, const AnsiString& name);

    // -- disks and volumes (ZBDrv.cpp) --
    void GetNewDisk(int n, bool acceptEmpty);
    void AskForDisk(bool forWriting, bool acceptUnformatted);
    bool CheckDisk();
    AnsiString PartName(const AnsiString& name, bool replaceDigits, bool compat);
    AnsiString NumberedName(const AnsiString& name, int number, bool replaceDigits);
    // name with the three digits of number before its extension (in place of its own last
    // three characters with replaceDigits).
    static AnsiString NumberedPart(const AnsiString& name, int number, bool replaceDigits);
    static AnsiString VolumeLabelFor(int n);
    // Asks whether a volume may be written (modal result; 1 yes).
    int CheckVolumeState(const AnsiString& name, int previousDisk);
    // After a set was written: the last part takes the archive's own name where the naming
    // asks for it; -1 when it was left under its part name.
    int FinishLastPart();
    static AnsiString VolumeLabelSpaced(int n);
    // Before a part is written to a floppy: formats it (spTryFormat) or wipes it. 0 wiped,
    // -3 left as it was, or the format dialog's result (-1 failed, -2 cancelled, >= 0 done).
    int PrepareDisk(const AnsiString& label);
    // The shell's format dialog for the removable drive of root; -3 when it cannot be asked.
    int FormatDrive(HWND window, const AnsiString& root);
    // Deletes everything below folder (which ends in a backslash).
    void EraseFloppy(const AnsiString& folder);
    int ConfirmBackupSetDisk(const AnsiString& name);
    TZBSpanOpts EffectiveSpanOptions(TZBSpanOpts options) const;
    static bool IsFirstPartOfSpan(const AnsiString& name);

    // -- state --
    TZBCore* Worker() const { return FWorker; }
    TZBWorkDrive* WorkDrive() const { return FWorkDrive; }
    bool IsOpen() const { return FIsOpen; }
    bool IsTemp() const { return FIsTemp; }
    void SetIsTemp(bool on) { FIsTemp = on; }
    bool IsMultiDisk() const { return FIsMultiDisk; }
    int DiskNr() const { return FDiskNr; }
    void SetDiskNrField(int n) { FDiskNr = n; }
    int TotalDisks() const { return FTotalDisks; }
    void SetTotalDisks(int n) { FTotalDisks = n; }
    int64_t FileSize() const { return FFileSize; }
    void SetFileSize(int64_t n) { FFileSize = n; }
    uint32_t StatusWord() const { return FStatusWord; }
    void SetStatusWord(uint32_t w) { FStatusWord = w; }
    uint8_t ArchiveKind() const { return FArchiveKind; }
    void SetArchiveKind(uint8_t k) { FArchiveKind = k; }
    uint32_t FileDate() const { return FFileDate; }
    void SetFileDate(uint32_t d) { FFileDate = d; }
    uint8_t ReportMode() const { return FReportMode; }
    void SetReportMode(uint8_t m) { FReportMode = m; }
    uint8_t NamingMode() const { return FNamingMode; }
    void SetNamingMode(uint8_t m) { FNamingMode = m; }
    bool NewDiskWanted() const { return FNewDiskWanted; }
    void SetNewDiskWanted(bool on) { FNewDiskWanted = on; }
    uint32_t OpenMode() const { return FOpenMode; }
    int64_t BytesRead() const { return FBytesRead; }
    int64_t BytesWritten() const { return FBytesWritten; }
    HANDLE Handle() const { return FHandle; }

    // -- the worker's settings --
    int Verbosity() const;
    TZBSpanOpts SpanOptions() const;
    TZBWriteOpts WriteOptions() const;
    bool Unattended() const;
    AnsiString TempDir() const;
    bool AllowUndo() const;
    void Trace(const AnsiString& text, int level = zvTrace);

protected:
    int PlainRead(void* buf, int len);
    int PlainWrite(const void* buf, int len);
    // A multi-volume output has no volume open: gets the next one ready; non-zero when
    // another disk is needed (the caller asks again).
    virtual int NewVolumeForWrite();

    TZBCore* FWorker;
    int64_t FVolumeRoom = 0;
    int64_t FBytesRead = 0;
    int64_t FBytesWritten = 0;
    int FDiskNr = 0;
    AnsiString FFileName;
    AnsiString FShownName;
    int64_t FFileSize = 0;
    HANDLE FHandle = INVALID_HANDLE_VALUE;
    uint32_t FStatusWord = 0;
    bool FIsOpen = false;
    bool FIsTemp = false;
    uint32_t FOpenMode = 0;
    DWORD FOpenError = 0;
    AnsiString FInUseName;
    AnsiString FRealFileName;
    uint8_t FReportMode = 0;
    uint8_t FArchiveKind = 0;
    uint32_t FFileDate = 0;
    int FTotalDisks = 0;
    TZBWorkDrive* FWorkDrive = nullptr;
    uint8_t FDiskAction = 0;
    TZBZipDiskStatus FDiskStatus;
    std::vector<uint8_t> FBuffer;
    int FWriteCount = -1;
    std::vector<uint8_t> FWriteBuffer;
    int FVolumeWritten = 0;
    BY_HANDLE_FILE_INFORMATION FFileInfo{};
    bool FIsMultiDisk = false;
    bool FNewDiskWanted = false;
    uint8_t FNamingMode = 0;
    // OpenBytes: the memory image and the read position in it.
    const std::string* FBytes = nullptr;
    int64_t FBytesPos = 0;

private:
    // A temporary archive that will replace another goes to disk while it is written (see
    // NoteWritten); a flush that failed keeps it from replacing anything.
    bool FFlushWhenLarge = false;
    bool FFlushFailed = false;
    int64_t FUnflushed = 0;
    TZBFlushThread* FFlusher = nullptr;
    void NoteWritten(int64_t n);
    void FinishFlushing(HANDLE h);
    int MultiRead(void* buf, int len);
    int MultiWrite(const void* buf, int len);
    void FlushWriteBuffer();
    void EndVolume();
};
