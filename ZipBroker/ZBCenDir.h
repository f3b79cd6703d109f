// The central-directory container: owns the worker's current archive model and keeps one
// lightweight view (TZBCentralEntry) per visible entry. Every view carries the generation
// stamp of the directory it was made for; once the model is reread or replaced, a view that
// the application kept answers harmless defaults instead of reading a record that is gone.
// Folder-only entries can be hidden.
#pragma once

#include "ZipBroker/ZBZipFile.h"

class TZBCenDir;

class TZBCentralEntry : public TZBDirEntry {
public:
    TZBCentralEntry(TZBCenDir* owner, int stamp, int index)
        : FStamp(stamp), FOwner(owner), FIndex(index) {}
    const char* ClassName() const override { return "TZBCentralEntry"; }
    int64_t CompressedSize() const override;
    uint16_t CompressionMethod() const override;
    uint32_t CRC32() const override;
    uint32_t DateTime() const override;
    int Encoded() const override;
    bool Encrypted() const override;
    uint32_t ExtFileAttrib() const override;
    AnsiString ExtraData(uint16_t tag) const override;
    AnsiString ExtraField() const override;
    uint16_t ExtraFieldLength() const override;
    AnsiString FileComment() const override;
    uint16_t FileCommentLen() const override;
    AnsiString FileName() const override;
    uint16_t FileNameLength() const override;
    uint16_t Flag() const override;
    AnsiString HeaderName() const override;
    uint16_t IntFileAttrib() const override;
    int64_t RelOffLocalHdr() const override;
    uint16_t StartOnDisk() const override;
    uint32_t StatusBits() const override;
    int64_t UncompressedSize() const override;
    uint16_t VersionMadeBy() const override;
    uint16_t VersionNeeded() const override;

    // The record behind the view, null when the view is stale.
    TZBIRec* Record() const;

private:
    friend class TZBCenDir;
    int FStamp;
    TZBCenDir* FOwner;
    int FIndex;
};

class TZBCenDir {
public:
    explicit TZBCenDir(TZBCore* worker);
    virtual ~TZBCenDir();
    TZBCenDir(const TZBCenDir&) = delete;
    TZBCenDir& operator=(const TZBCenDir&) = delete;

    // The current model; an empty one is made current when there is none.
    TZBZipFile* GetCurrent();
    // Makes model current (null drops it) and frees the previous one.
    void SetCurrent(TZBZipFile* model);
    TZBZipFile* CurrentOrNull() const { return FCurrent; }
    void ClearCurrent();
    void Clear() { ClearCurrent(); }
    void ClearViews();

    int Count() const { return FCount; }
    int Ignored() const { return FIgnored; }
    TZBDirEntry* DirEntry(int i) const;
    TZBIRec* EntryIfCurrent(int stamp, int index);
    bool IgnoreFolders() const { return FIgnoreFolders; }
    void SetIgnoreFolders(bool on);

    int64_t ZipEOC() const;
    int64_t ZipSOC() const;
    int64_t ZipFileSize() const;
    bool IsSpanned() const;
    int TotalDisks() const;
    uint32_t SFXOffset() const;
    AnsiString ZipComment() const;
    int Stamp() const { return FStamp; }

private:
    bool AddView(int index);
    void EnsureViews(int n);
    void Restamp();
    void Rebuild();
    // The model's change notification: (zip file, value, phase).
    void ZipChanged(TObject* sender, int value, int phase);

    int FCount = 0;
    TZBZipFile* FCurrent = nullptr;
    int FIgnored = 0;
    std::vector<TZBCentralEntry*> FViews;
    bool FIgnoreFolders = false;
    int FStamp = 0;
    uint8_t FFlags = 0;
    TZBCore* FWorker;
};

// True when ch is in the 256-bit set; characters of 128 and above never are.
bool CharInSet(char ch, const uint8_t (&set)[32]);
