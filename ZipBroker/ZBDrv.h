// The drive of a work file: letter, type, volume label and space; the disk prompts and part
// naming of multi-volume archives live beside it in ZBDrv.cpp.
#pragma once

#include "base/Classes.h"

// What RefreshSpace renews (bits).
enum : int {
    zrsFree = 1,        // VolumeFree
    zrsSize = 2,        // VolumeSize
    zrsSectorSize = 4,  // the bytes per sector
    zrsAll = zrsFree | zrsSize | zrsSectorSize,
};

// VolumeFree and VolumeSize when the drive would not tell.
constexpr int64_t ZBSpaceUnknown = -1;

class TZBWorkDrive : public TObject {
public:
    const char* ClassName() const override { return "TZBWorkDrive"; }
    void AfterConstruction() override { Clear(); }
    void AssignFrom(const TZBWorkDrive& o);

    void Clear();
    void SetPath(const AnsiString& fileName);
    bool HasMedia(bool acceptGeneralFailure);
    void RefreshSpace(int which);
    bool SetVolumeLabel(const AnsiString& label);
    bool DriveIsFixed() const { return !FIsFloppy; }

    const AnsiString& VolumeLabel() const { return FVolumeLabel; }
    bool IsFloppy() const { return FIsFloppy; }
    char DriveLetter() const { return FDriveLetter; }
    const AnsiString& DriveRoot() const { return FDriveRoot; }
    unsigned DriveType() const { return FDriveType; }
    unsigned BytesPerSector() const { return FBytesPerSector; }
    unsigned ClusterSize() const { return FBytesPerSector * FSectorsPerCluster; }
    int64_t VolumeSize() const { return FVolumeSize; }
    int64_t VolumeFree() const { return FVolumeFree; }

private:
    AnsiString FVolumeLabel;
    bool FIsFloppy = false;
    char FDriveLetter = 0;
    AnsiString FDriveRoot;
    unsigned FDriveType = 0;
    unsigned FFreeClusters = 0;
    unsigned FBytesPerSector = 512;
    unsigned FSectorsPerCluster = 4;
    int64_t FVolumeSize = 0;
    int64_t FVolumeFree = 0;
    unsigned FTotalClusters = 0;
};
