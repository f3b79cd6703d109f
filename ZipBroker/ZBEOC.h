// The tail of an archive: the end-of-central-directory record with the archive comment, the
// Zip64 end record and locator, writing them after a new central directory, and finding the
// parts of a multi-part archive whose named file does not exist.
#pragma once

#include "ZipBroker/ZBWorkFile.h"

// Result flags of reading the end records (a negative result is an error).
enum : int {
    eocBadEnd = 1,      // the record does not end the file exactly
    eocShifted = 2,     // data stand in front of the archive (PrefixLength != 0)
    eocFound = 8,       // internal
    eocNeedZip64 = 64,  // a field holds its escape value
};

class TZBEOC : public TZBWorkFile {
public:
    using TZBWorkFile::TZBWorkFile;
    const char* ClassName() const override { return "TZBEOC"; }
    void AssignFrom(TZBWorkFile* other) override;

    int ReadEOC(bool skipZip64);
    int OpenEOC();
    int ReadZip64EOC(int flags);
    int WriteEOC();
    int RetryMultiPart(bool skipZip64, int firstResult);
    AnsiString FindPart(const AnsiString& base, bool zNumbered);

    const AnsiString& ZipComment() const { return FZipComment; }
    void SetZipComment(const AnsiString& c) { FZipComment = c; }
    int CommentLength() const { return static_cast<int>(FZipComment.size()); }

    int CentralDisk() const { return FCentralDisk; }
    uint32_t CentralEntriesOnDisk() const { return FCentralEntriesOnDisk; }
    int64_t CentralOffset() const { return FCentralOffset; }
    int64_t CentralSize() const { return FCentralSize; }
    int64_t EOCOffset() const { return FEOCOffset; }
    bool MultiDisk() const { return FMultiDisk; }
    int64_t PrefixLength() const { return FPrefixLength; }
    uint32_t TotalEntries() const { return FTotalEntries; }
    bool Zip64() const { return FZip64; }
    // Where the central directory must end: the first end record.
    int64_t EndRecordsOffset() const { return FZip64RecOffset >= 0 ? FZip64RecOffset : FEOCOffset; }

protected:
    int FCentralDisk = 0;
    uint32_t FCentralEntriesOnDisk = 0;
    int64_t FCentralOffset = 0;
    int64_t FCentralSize = 0;
    int64_t FEOCOffset = 0;
    bool FMultiDisk = false;
    int64_t FPrefixLength = 0;
    uint32_t FTotalEntries = 0;
    uint16_t FZip64MadeBy = 0;
    uint16_t FZip64Needed = 0;
    bool FZip64 = false;
    int64_t FZip64EOCLength = 0;
    AnsiString FZipComment;
    int64_t FZip64RecOffset = -1;

private:
    int ProbeKind();
    int FindEOC();
    int DecodeEOC(const uint8_t* rec);
    int DecodeZip64Record(const uint8_t* rec, int64_t at, int& escapes);
};
