// Path, file, drive, version, OEM and CRC-32 helpers of the zip component, and two probes of
// a file's archive structure. Stateless; no function raises: failures are return values.
// Positions in text are 1-based.
#pragma once

#include "base/Streams.h"

enum TPathSlashDirection {
    psdExternal = 0,
    psdInternal = 1
};  // 1: '\' -> '/', else '/' -> '\'

// ---- path text ----
AnsiString DelimitPath(const AnsiString& path, bool delimited);
AnsiString PathConcat(const AnsiString& path, const AnsiString& extra);
AnsiString SetSlash(const AnsiString& path, int direction);
// The same on a text the caller gives up: changed in place, not copied.
AnsiString SetSlash(AnsiString&& path, int direction);
WideString SetSlashW(const WideString& path, int direction);
bool IsFolder(const AnsiString& name);
// Whether a name given for an entry is the name shown for it (either separator): then it
// names no change. Every road that takes a new name for an entry asks this one test, so the
// shown form given back (in the code page it may carry escapes for what the page lacks) is
// never read as a new name.
bool SameShownName(const AnsiString& given, const AnsiString& shown);
AnsiString ExtractNameOfFile(const AnsiString& name);
int LastPos(const AnsiString& s, char ch, int before = 0x7FFFFFFF);
int LastPosW(const WideString& s, wchar_t ch, int before = 0x7FFFFFFF);
int HasWild(const AnsiString& s);
int HasWildW(const WideString& s);
bool IsWild(const AnsiString& s);
bool CanHash(const AnsiString& s);
bool StrHasExt(const AnsiString& s);
bool NameIsBad(const AnsiString& name);

// ---- files and folders ----
bool DirExists(const AnsiString& path);
bool ForceDirectory(const AnsiString& path);
int EraseFile(const AnsiString& name, bool permanent);
int64_t File_Size(const AnsiString& name);
int File_Age(const AnsiString& name);
TDateTime FileDateToLocalDateTime(int dosDateTime);
int File_Close(HANDLE& h);
bool IsSameFile(const AnsiString& name1, const AnsiString& name2);
// Whether name is a file of the set setName of parts parts: the set's own name, or a part
// under either naming ("set.z01", "set001.zip"); a set of one part is one file.
bool IsPartOfSet(const AnsiString& name, const AnsiString& setName, int parts);
// True when an open failed with this error because another program holds the file open.
bool IsInUseError(DWORD error);
// True when another program holds the file open so that it can be neither read nor written
// beside it: opening it for reading and writing fails for that reason.
bool FileInUse(const AnsiString& name);
// A new empty file "ZI$....tmp" in the folder of name, reserving its name for a file that
// is to take name's place; empty when none can be made.
AnsiString TempFileBeside(const AnsiString& name);
TResourceStream* OpenResStream(const AnsiString& resName, const char* resType);
uint32_t ExeSize(HANDLE h);
uint32_t ExeSize(const AnsiString& name);
int CheckSFXFile(const AnsiString& name, AnsiString& archiveName, uint32_t& stubSize);
// What CheckSFXType found behind an executable image.
enum TZBStubKind : int {
    zskNoImage = 0,          // no executable image
    zskPlainImage = 1,       // an image followed by no known stub record
    zskAttached = 17,        // newer stub, then the archive
    zskAttachedOld = 19,     // older stub, then the archive
    zskDetached = 2065,      // newer stub with a name record: the archive is a separate file
    zskDetachedOld = 2067,   // older stub: the archive is a separate file
    zskKeptStub = 17,        // from here on the opening keeps the stub in memory
    zskDetachedFirst = 2048  // from here on the archive is the file named in archiveName
};
enum : int {
    zskBadRecords = -7,  // a seek or read failed, or the records are not as expected
    zskException = -10   // the probe failed unexpectedly
};
int CheckSFXType(HANDLE h, AnsiString& archiveName, uint32_t& stubSize);
// What QueryZip found: a set of these bits, or one of the negative codes.
enum TZBQueryBit : int {
    zqbExeStart = 0x001,         // begins with "MZ"
    zqbLocalStart = 0x002,       // begins with a local header
    zqbSpanStart = 0x004,        // begins with the spanning marker
    zqbCentralStart = 0x008,     // begins with a central header
    zqbCommentInside = 0x010,    // the end record's comment ends inside the file
    zqbLocalFound = 0x020,       // a local header stands where the central header says
    zqbCentralFound = 0x040,     // a central header stands where the end record says
    zqbEndFound = 0x080,         // an end-of-central-directory record was found
    zqbZip64Locator = 0x100,     // a Zip64 locator stands before the end record
    zqbCommentNotAtEnd = 0x400,  // the comment does not end exactly at the end of the file
    zqbSingleDisk = 0x800,       // both disk numbers of the end record are 0
    zqbStartBits = zqbExeStart | zqbLocalStart | zqbSpanStart | zqbCentralStart,
};
enum : int {
    zqBadZip64 = -5,   // a Zip64 field of the checked central header is missing or short
    zqNoFile = -7,     // empty name, or the file cannot be opened
    zqException = -9,  // the probe failed unexpectedly
};
// A name that begins with '|' skips the central-header check (zqbLocalFound, zqbCentralFound).
int QueryZip(const AnsiString& name);
// A stub larger than this is never taken into memory: real ones are under 100 KB.
constexpr uint32_t kMaxStubBytes = 1u << 20;
// The first icon image (RT_ICON) of a 32-bit executable held in memory: 0 with its offset and
// size inside the image, or the id of the message that says why there is none.
int FindStubIcon(const uint8_t* p, size_t n, uint32_t& offset, uint32_t& size);

// ---- drives ----
// How a full path names the volume it lies on. Every decision that depends on the drive (is
// it a floppy, may a set be written beside the old one, are two names on one drive) reads
// the path through PathRootOf, so that "C:\x", "\\?\C:\x" and "\\.\C:\x" are one drive and
// "\\server\share\x" and "\\?\UNC\server\share\x" one share.
enum TZBPathKind : uint8_t {
    zpkNone,    // nothing to tell the volume by (a relative name, a bare device)
    zpkDrive,   // a drive letter
    zpkShare,   // a network share
    zpkVolume,  // a volume named by its own device path ("\\?\Volume{...}\")
};
struct TZBPathRoot {
    TZBPathKind Kind = zpkNone;
    char Letter = 0;  // the upper-case drive letter of a zpkDrive path, else 0
    AnsiString Root;  // "C:\", "\\server\share\" or the volume's device root; "" for zpkNone
};
TZBPathRoot PathRootOf(const AnsiString& fullPath);
bool DiskAvailable(const AnsiString& path);
AnsiString GetVolumeLabel(const AnsiString& path);

// ---- versions, system, text ----
bool ExeVersion(const AnsiString& name, uint32_t& ms, uint32_t& ls);
int ExeVers(const AnsiString& name);
AnsiString VersStr(int vers, bool comma);
int WinVersion();
bool IsWinXP();
AnsiString StrToOEM(const AnsiString& s);
AnsiString OEMToStr(const AnsiString& s);
int IntAbs(int v);

// ---- checksum ----
uint32_t CalcCRC32(const void* buf, int64_t len, uint32_t crc);

// ---- DOS date-time ----
// True when the packed DOS date-time (date in the high word) names a real calendar time.
bool DosDateTimeValid(uint32_t dt);
