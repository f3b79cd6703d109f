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

// The platform's drive calls, in one place so that a test can make a folder stand for a
// removable drive (and answer the format dialog) without real removable media. Every member
// is set; the defaults are the platform's own calls.
struct TZBDrivePlatform {
    // The root of the drive holding a full path ("C:\", "\\server\share\"), empty when it has
    // none; letter gets its upper-case drive letter, 0 for none.
    AnsiString (*RootOf)(const AnsiString& fullPath, char& letter);
    unsigned (*DriveType)(const AnsiString& root);
    uint32_t (*LogicalDrives)();
    bool (*VolumeInfo)(const AnsiString& root, AnsiString& label, uint32_t& error);
    bool (*SetLabel)(const AnsiString& root, const AnsiString& label);
    bool (*DiskFree)(const AnsiString& root, uint32_t& sectorsPerCluster, uint32_t& bytesPerSector,
                     uint32_t& freeClusters, uint32_t& totalClusters);
    bool (*DiskFreeEx)(const AnsiString& root, uint64_t& available, uint64_t& total);
    // The shell's format dialog for drive number `drive` (0 = A:): its result, -3 when the
    // shell has no such dialog.
    int (*FormatDrive)(HWND window, unsigned drive, unsigned formatId, unsigned options);
};
const TZBDrivePlatform& ZBDrivePlatform();
// nullptr restores the platform's own calls.
void SetZBDrivePlatform(const TZBDrivePlatform* p);
const TZBDrivePlatform& ZBDrivePlatformDefaults();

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
