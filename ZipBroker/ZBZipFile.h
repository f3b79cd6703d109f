// The in-memory model of one archive: the archive file (through TZBEOC and the work file),
// its entries in central-directory order and a name index over them; opening and listing,
// finding and selecting entries, and writing the model out as a new archive (Commit,
// ZBZipCopy.cpp).
//
// Listing trusts no count or length of the file: the entry list grows as headers are read,
// every header must lie inside the central directory, and the entries' data must lie inside
// the file without overlapping.
#pragma once

#include "ZipBroker/ZBEOC.h"
#include "ZipBroker/ZBIRec.h"

#include <vector>

class TZBDirHashList;

// (zip file, value, phase): how the model changed, by one of the phases below.
using TZBZipChangeEvent = TEvent<TObject*, int, int>;
enum : int {
    zcpCleared = 1,      // value = the new stamp
    zcpSizing = 2,       // about to hold value entries
    zcpEntryAdded = 3,   // at index value
    zcpComplete = 6,     // value = the count
    zcpInvalidated = 7,  // the listing failed
};

constexpr int ZBNoIndex = static_cast<int>(0x80000001);

class TZBZipFile : public TZBEOC {
public:
    explicit TZBZipFile(TZBCore* worker);
    const char* ClassName() const override { return "TZBZipFile"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;
    void AssignFrom(TZBWorkFile* other) override;
    virtual int PrepareWrite() { return 0; }

    // -- entries --
    int Count() const { return static_cast<int>(FEntries.size()); }
    TZBIRec* Entry(int index) const;
    TZBIRec* EntryIfCurrent(int stamp, int index) const;
    int Add(TZBIRec* entry);
    void ClearEntries();
    // Frees one entry; its slot stays, empty.
    void FreeEntry(int index);
    void CopyEntries(TZBZipFile* source, int last);
    int HashEntries(TZBDirHashList* list, uint32_t filter);
    int CheckDuplicate(TZBIRec* entry);
    int NextIndex(int index) const;
    int NextSelected(int index) const;
    void ClearCachedNames();

    // -- finding and selecting --
    // wild: name is a wildcard spec, matched whatever the case; otherwise it is a name, taken
    // as it stands (also a '*' in it), and selects one entry as ZENamePick.h says.
    TZBIRec* FindNext(const AnsiString& name, int& index, bool wild);
    // FindNext with name taken as a spec when it holds '*', '?' or '|'.
    TZBIRec* FindName(const AnsiString& name, int& index);
    TZBIRec* FindNameSkipping(const AnsiString& name, int& index, TZBIRec* entry);
    // The indexes of the entries a spec list selects, in directory order, each once: each
    // item of a list on its own, read as ZENamePick.h says.
    std::vector<int> EntriesOf(const AnsiString& spec);
    bool SelectEntry(TZBIRec* entry, int action);
    void ClearSelection();
    int Select(const AnsiString& spec, int action);
    int SelectFile(const AnsiString& spec, const AnsiString& exclude, int action);
    int SelectFiles(TStrings* specs, TStrings* excludes, TStrings* skipped);
    // The entries an exclusion pattern (specs joined by '|') leaves out.
    struct TExclusion {
        std::vector<AnsiString> Picked;  // names selected by plain names
        AnsiString Wild;                 // the wildcard specs
        bool Excludes(TZBIRec* e, bool utf8) const;
    };
    TExclusion Exclusion(const AnsiString& pattern);

    // -- opening and listing --
    int OpenArchive(bool skipZip64, bool noList);
    int List();
    // The next List takes its entries from written, the model this archive was just written
    // from (its texts are taken), instead of reading the directory: the end records are still
    // read from the file and must agree with it, or the directory is read as usual.
    void ListWritten(TZBZipFile* written) { FWritten = written; }
    int Reopen(uint32_t mode);
    // Ready to read the entries for a copy: a set's each from its own part (each entry asks
    // for its volume), one file's from the file reopened for reading.
    int ReopenForEntries();
    // Whether the files this archive's directory was read from are still those files: each
    // of them (every part of a set) the same file, size and last-write time, the end
    // record where it was read, and the directory and comments as they were read. The files judged stay open in held, shared for reading only,
    // until the caller closes them: nobody writes them in between. 0 when they are the
    // files read (or nothing was read from a file to compare with), -11057 when one is not,
    // -11451 when another program holds one (inUse names it): what cannot be looked at is
    // not taken for unchanged.
    int StillAsRead(std::vector<HANDLE>& held, AnsiString& inUse);

    // -- writing (ZBZipCopy.cpp) --
    int Commit(bool zipTime);
    int CommitAppend(bool zipTime, int firstIndex);
    // Writes several entries at once from first on when it can: the number written, 0 when
    // the first must be written by itself, or a negative message id.
    virtual int CopyRun(int, int64_t& written) {
        written = 0;
        return 0;
    }
    int64_t WriteCentral();

    // -- stub --
    void TakeStub(TZBZipFile* other);
    void SetStub(TMemoryStream* stub);
    TMemoryStream* Stub() const { return FStub; }
    bool UseStub() const { return FUseStub; }
    void SetUseStub(bool on) { FUseStub = on; }

    // -- state and settings --
    int Stamp() const { return FStamp; }
    int SelCount() const { return FSelCount; }
    int OpenResult() const { return FOpenResult; }
    uint32_t SFXOffset() const { return FSFXOffset; }
    int AppendIndex() const { return FAppendIndex; }
    TZBDirHashList* HashList() const { return FHashList; }
    TZBZipChangeEvent OnChange;
    TZBEncodingOpts Encoding() const { return FEncoding; }
    void SetEncoding(TZBEncodingOpts e);
    TZBEncodingOpts EncodeAs() const { return FEncodeAs; }
    void SetEncodeAs(TZBEncodingOpts e) { FEncodeAs = e; }
    unsigned EncodingCP() const { return FEncodingCP; }
    void SetEncodingCP(unsigned cp);
    bool SkipDirEntries() const { return FSkipDirEntries; }
    void SetSkipDirEntries(bool on) { FSkipDirEntries = on; }
    bool UseUTF8() const;
    bool AddDirNames() const;
    void Diag(const AnsiString& text);
    void ZipTrace(const AnsiString& text);

protected:
    // A file the directory was read from, as it was then.
    struct TFileRead {
        AnsiString Name;
        BY_HANDLE_FILE_INFORMATION Info{};
        bool Found = false;
        // The part holding the end records: the CRC of its bytes from where the central
        // directory starts to its end (directory, end records, comment).
        int64_t TailFrom = -1;
        uint32_t TailCrc = 0;
    };
    // Notes the files the directory was just read from: the one file, or each part of a set
    // named after endPart, the part holding the end records.
    void NoteFilesRead(const AnsiString& endPart);
    int OpenFile(bool skipZip64);
    void DetectNaming();
    // The entries' data must lie before the central directory and must not overlap.
    int CheckDataBounds(int64_t dirStart);
    void Changed(int value, int phase);

    std::vector<TZBIRec*> FEntries;
    TZBDirHashList* FHashList = nullptr;
    TZBZipFile* FWritten = nullptr;
    int FStamp = 0;
    int FSelCount = 0;
    int FOpenResult = 0;
    std::vector<TFileRead> FFilesRead;  // in disk order; the last holds the end records
    uint32_t FSFXOffset = 0;
    int FAppendIndex = -1;
    TMemoryStream* FStub = nullptr;
    bool FUseStub = false;
    TZBEncodingOpts FEncoding = zeoAuto;
    TZBEncodingOpts FEncodeAs = zeoAuto;
    unsigned FEncodingCP = 0;
    uint16_t FOptions = 0;
    bool FSkipDirEntries = false;
};

// Opens and lists an archive held in memory (the replay and mutation tests feed the record
// readers through here): the result of OpenArchive, or the negative id of what was raised.
int ZBOpenArchiveBytes(TZBZipFile* zip, const std::string* bytes);

// The output archive of a copy: entries are TZBCopyRec records that copy their local header
// and compressed data out of a source archive.
class TZBZipCopy : public TZBZipFile {
public:
    using TZBZipFile::TZBZipFile;
    const char* ClassName() const override { return "TZBZipCopy"; }
    int AffixZippedFile(TZBIRec* source);
    int AffixZippedFiles(TZBZipFile* source, bool all);
    int64_t WriteFile(TZBZipFile* inZip, bool all);
    // Copies the entries from first on that are kept byte for byte and follow each other in
    // their source as one stretch; the number of entries copied (0: none, copy the first by
    // itself) or a negative message id. written: the bytes written.
    int CopyRun(int first, int64_t& written) override;
};

class TZBCopyRec : public TZBIRec {
public:
    explicit TZBCopyRec(TZBZipFile* owner) : TZBIRec(owner) {}
    const char* ClassName() const override { return "TZBCopyRec"; }
    int64_t Process() override;
    int64_t ProcessSize() override;
    // Unchanged, without a data descriptor, under its stored name and time: its local header
    // is copied as it is.
    bool KeepsLocal() const;
    void Placed(int64_t offset, int disk) {
        FRelOffLocalHdr = offset;
        FStartOnDisk = static_cast<uint16_t>(disk);
    }
    TZBIRec* Link = nullptr;
};
