// Message ids of the zip component and the lookup of their texts.
//
// Every error, warning, prompt and trace text of the component is addressed by a message
// id. A failure travels as the negative of its id and becomes text only when it is shown.
// The built-in (US English) texts live in ZBMsgTable.cpp; further languages come from an
// optional RCDATA resource "ZEResSTR" of the program (a sequence of language entries, each
// an LZ77-packed .RES image of string tables; tools/zbmsgres.py makes one from a text file).
#pragma once

#include "base/Streams.h"

// ---- message ids ---------------------------------------------------------------------------
namespace ZBMsg {
enum : int {
    FirstId = 10096,
    LastId = 11684,  // the last id the engine mapping can produce

    US_Default = 10096,
    LangNeutral = 10098,

    // general
    GE_FatalDLL = 10101,        // "Fatal Error in DLL: abort exception"
    GE_NoZipSpecified = 10102,  // "Error - no zip file specified!"
    GE_NoMem = 10103,           // "Requested memory not available"
    GE_WrongPassword = 10104,
    GE_EventEx = 10106,     // "Exception in Event handler "
    GE_Inactive = 10109,    // "not Active"
    GE_RangeError = 10110,  // "Index (%d) outside range 0..%d"
    GE_TempZip = 10111,
    GE_WasBusy = 10112,  // "Busy + %s"
    GE_EventEx2 = 10113,
    GE_DLLCritical = 10124,  // "critical DLL Error %d"
    GE_Unknown = 10125,      // " Unknown error %d"
    GE_Skipped = 10126,      // "Skipped %s %d"
    GE_Copying = 10127,
    GE_Abort = 10128,       // "User Abort"
    GE_ExceptErr = 10130,   // "Error Exception: "
    GE_NoSkipping = 10131,  // "Skipping not allowed"
    GE_FileChanged = 10132,
    GE_InvalidDateTime = 10144,
    GE_NoAddPassword = 10150,
    GE_NoExtrPassword = 10151,
    PW_Caption = 10154,
    PW_MessageEnter = 10155,
    PW_MessageConfirm = 10156,
    CF_SourceIsDest = 10180,
    CF_OverwriteYN = 10181,
    CF_CopyFailed = 10182,
    CF_SFXCopyError = 10184,
    CF_NoDest = 10187,        // "No destination specified"
    GE_NotSupported = 10188,  // "%s is not supported by this build"

    LI_ReadZipError = 10201,
    LI_ErrorUnknown = 10202,
    LI_WrongZipStruct = 10203,

    // dialog button captions, in the order of TMsgDlgBtn from mbYes
    ZB_Yes = 10220,
    ZB_No = 10221,
    ZB_OK = 10222,
    ZB_Cancel = 10223,
    ZB_Abort = 10224,
    ZB_Retry = 10225,
    ZB_Ignore = 10226,
    ZB_CancelAll = 10227,
    ZB_NoToAll = 10228,
    ZB_YesToAll = 10229,

    AD_NothingToZip = 10301,
    AD_UnattPassword = 10302,
    AD_AutoSFXWrong = 10304,
    AD_InIsOutStream = 10306,
    AD_InvalidName = 10307,
    AD_NoDestDir = 10308,
    AD_BadFileName = 10309,
    AD_InvalidEncode = 10310,
    AD_InvalidZip = 10311,
    AD_NothingToDo = 10320,
    AD_SameRemovable = 10321,
    AD_InternalError = 10322,

    DL_NothingToDel = 10401,

    EX_UnAttPassword = 10502,
    EX_NoExtrDir = 10504,  // "Extract directory '%s' must exist"

    LD_NoDll = 10650,        // "Failed to load %s"
    LD_DllLoaded = 10652,    // "Loaded %s"
    LD_DllUnloaded = 10653,  // "Unloaded %s"
    LD_LoadErr = 10654,      // "Error [%d %s] loading %s"

    SF_StringTooLong = 10801,
    SF_NoZipSFXBin = 10802,
    SF_DetachedHeaderTooBig = 10810,

    CZ_InputNotExe = 10902,
    CZ_BrowseError = 10906,
    CZ_NoExeResource = 10907,
    CZ_ExeSections = 10908,
    CZ_NoExeIcon = 10909,
    CZ_NoIcon = 10910,
    CZ_NoCopyIcon = 10911,
    CZ_NoIconFound = 10912,

    DS_NoInFile = 11001,  // "Input file does not exist"
    DS_FileOpen = 11002,  // "Zip file could not be opened"
    DS_NotaDrive = 11003,
    DS_DriveNoMount = 11004,
    DS_NoVolume = 11005,
    DS_NoMem = 11006,
    DS_Canceled = 11007,  // "User canceled operation"
    DS_FailedSeek = 11008,
    DS_NoOutFile = 11009,
    DS_NoWrite = 11010,
    DS_EOCBadRead = 11011,
    DS_LOHBadRead = 11012,
    DS_CEHBadRead = 11013,
    DS_CEHWrongSig = 11015,
    DS_CENameLen = 11017,
    DS_DataDesc = 11020,
    DS_CECommentLen = 11022,
    DS_ErrorUnknown = 11024,
    DS_NoUnattSpan = 11025,
    DS_NoTempFile = 11027,  // "Temporary file could not be created"
    DS_LOHBadWrite = 11028,
    DS_CEHBadWrite = 11029,
    DS_EOCBadWrite = 11030,
    DS_NoDiskSpace = 11032,
    DS_InsertDisk = 11033,
    DS_InsertVolume = 11034,
    DS_InDrive = 11035,
    DS_NoValidZip = 11036,  // "This archive is not a valid Zip archive"
    DS_AskDeleteFile = 11039,
    DS_AskPrevFile = 11040,
    DS_InsertAVolume = 11046,
    DS_CopyCentral = 11047,
    DS_NoDiskSpan = 11048,
    DS_UnknownError = 11049,  // "Unknown Error"
    DS_NoRenamePart = 11050,
    DS_NotChangeable = 11051,
    DS_Zip64FieldError = 11052,
    DS_Unsupported = 11053,
    DS_ReadError = 11054,
    DS_WriteError = 11055,
    DS_FileError = 11056,
    DS_FileChanged = 11057,
    DS_SFXBadRead = 11058,
    DS_BadDrive = 11059,
    DS_LOHWrongName = 11060,
    DS_BadCRC = 11061,
    DS_NoEncrypt = 11062,
    DS_NoInStream = 11063,
    DS_NoOutStream = 11064,
    DS_SeekError = 11065,
    DS_DataCopy = 11066,
    DS_CopyError = 11067,
    DS_TooManyParts = 11068,
    DS_AnotherDisk = 11069,

    FM_Erase = 11101,
    FM_Confirm = 11102,

    CD_CEHDataSize = 11307,
    CD_DuplFileName = 11309,
    CD_NoProtected = 11310,
    CD_NoChangeDir = 11312,

    // progress extra items: 11400 + the item value
    PR_ExtraBase = 11400,
    PR_Archive = 11401,
    PR_CopyZipFile = 11402,
    PR_SFX = 11403,
    PR_Header = 11404,
    PR_Finish = 11405,
    PR_Copying = 11406,
    PR_CentrlDir = 11407,
    PR_Checking = 11408,
    PR_Loading = 11409,
    PR_Joining = 11410,
    PR_Splitting = 11411,
    PR_Writing = 11412,
    PR_PreCalc = 11413,

    WZ_Skipped = 11450,
    WZ_InUse = 11451,
    WZ_Refused = 11452,
    WZ_NoOpen = 11453,
    WZ_NoFiles = 11454,
    WZ_SizeChanged = 11455,

    TM_Erasing = 11600,
    TM_Deleting = 11601,
    TM_GetNewDisk = 11602,
    TM_SystemError = 11603,
    TM_Trace = 11604,    // "Trace: "
    TM_Verbose = 11605,  // "info: "

    // engine results: DT_Good + n is the text of engine error number n (ZEContract.h)
    DT_Good = 11648,
    DT_Cancelled = 11649,
    DT_Aborted = 11650,
    DT_CallbackEx = 11651,
    DT_NoMem = 11652,
    DT_Structure = 11653,
    DT_Fatal = 11654,  // "Fatal error"
    DT_PasswordFail = 11655,
    DT_PasswordCancel = 11656,
    DT_InvalidZip = 11657,
    DT_NoCentral = 11658,
    DT_UnexpEOF = 11659,
    DT_PrematureEOF = 11660,
    DT_ZipOpen = 11661,
    DT_MultiPart = 11662,
    DT_NotFound = 11663,
    DT_Logic = 11664,
    DT_NothingToDo = 11665,
    DT_BadOptions = 11666,
    DT_TempFile = 11667,
    DT_NoPermission = 11668,
    DT_Read = 11669,
    DT_Create = 11670,
    DT_Write = 11671,
    DT_Seek = 11672,
    DT_EmptyZip = 11673,
    DT_InvalidName = 11674,
    DT_Error = 11675,
    DT_NothingFound = 11676,
    DT_Warning = 11677,
    DT_DeleteFail = 11678,
    DT_Import = 11679,
    DT_Skipping = 11680,
    DT_Locked = 11681,
    DT_Denied = 11682,
    DT_DupName = 11683,
    DT_Unknown = 11684,  // engine numbers beyond the known ones
};
}  // namespace ZBMsg

// ---- lookup ----------------------------------------------------------------------------------

// The process-wide text hook behind the component's OnLoadStr: called for every looked-up
// text with the id and a copy of the text; a non-empty answer replaces the text.
using TZBLoadStrEvent = TEvent<int, AnsiString&>;
void SetLoadStrHook(const TZBLoadStrEvent& hook);
const TZBLoadStrEvent& GetLoadStrHook();

// The text of a message id in the current language; never empty ("Resource missing for "
// followed by the id when no table holds it).
AnsiString LoadZipStr(int id);

// LZ77 stream (4-byte expanded size, then flag-byte groups; 4096-byte ring starting at 4080).
// inLength 0 means "to the end of the input". 0 = expanded to exactly the declared size,
// -1 = the input was not used up exactly, -2 = used up exactly but the size differs.
int Expand(TStream* out, TStream* in, int64_t inLength);
inline int ExtractLZ77(TStream* out, TStream* in, int64_t inLength) {
    return Expand(out, in, inLength);
}

namespace ZBMsgStr {
// Chooses the message language; returns the name of the loaded entry, "" when none was
// loaded (the built-in texts stay in force). "*" = the user's default language; a number
// (decimal or $hex) asks for that language id; "US" keeps the built-in table.
AnsiString SetLanguage(const AnsiString& text);
// The name of the language in force (GetLanguageInfo(0, -1)).
AnsiString GetLanguage();
// index 0 = the language in force, n = the n-th entry of "ZEResSTR". info -1 = name,
// 0 = "0x" + four hex digits of the id, else a GetLocaleInfoA type. "><" = no such entry.
AnsiString GetLanguageInfo(int index, int info);
// Drops the loaded language and the expanded default image (unit finalisation).
void Finalise();
// The module whose "ZEResSTR" resource is read (the program by default).
void SetResourceModule(HMODULE module);

// Decoders, fed from bytes (exposed for the tests).
// Text `id` out of a .RES image; "" when the image has none.
AnsiString FindString(const AnsiString& image, int id);
// Loads one language entry from `s` (positioned at its header) into image; returns its
// LangId, 0 on any failure (image empty then).
int LoadLanguageEntry(AnsiString& image, TStream* s);
// Searches the entries from the stream's position, by name (id 0: the name reduced to its
// leading identifier, upper-cased) or by language id (below 0x400 a primary language).
// Found: name and id take the entry's values and s stands at its header.
bool FindLanguage(TStream* s, AnsiString& name, int& id);
// The n-th entry (from 1) from the stream's position: its name and id.
bool LanguageEntryAt(TStream* s, int n, AnsiString& name, int& id);
}  // namespace ZBMsgStr
