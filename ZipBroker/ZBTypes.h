// The published types of the zip component: option sets, event signatures and the
// message-box button set. Shared by the facade, the worker chain and the archive model.
#pragma once

#include "base/Streams.h"
#include "base/Controls.h"  // the modal results (mrOk ...)
#include "base/Dialogs.h"

class TZBDirEntry;
class TZBProgressDetails;

// ---- option sets (members in ordinal order from 0) ----------------------------------------
enum TZBAddOptsEnum {
    AddDirNames,
    AddRecurseDirs,
    AddMove,
    AddFreshen,
    AddUpdate,
    AddHiddenFiles,
    AddArchiveOnly,
    AddResetArchive,
    AddEncrypt,
    AddNoSeparateDirs,
    AddVolume,
    AddFromDate,
    AddSafe,
    AddVersion,
    AddNTFS
};
using TZBAddOpts = TSet<TZBAddOptsEnum>;

enum TZBAddStoreSuffix {
    assGIF,
    assPNG,
    assZ,
    assZIP,
    assZOO,
    assARC,
    assLZH,
    assARJ,
    assTAZ,
    assTGZ,
    assLHA,
    assRAR,
    assACE,
    assCAB,
    assGZ,
    assGZIP,
    assJAR,
    assEXE,
    assEXT,
    assJPG,
    assJPEG,
    ass7ZP,
    assMP3,
    assWMA,
    assWMV,
    assDVRMS,
    assAVI
};
using TZBAddStoreExts = TSet<TZBAddStoreSuffix>;
// Every member but assEXT: the initial AddStoreSuffixes.
constexpr uint64_t ZBDefaultStoreSuffixBits = ((uint64_t(1) << 27) - 1) & ~(uint64_t(1) << assEXT);

// Verbosity levels: what an operation reports beyond its errors.
enum : int {
    zvQuiet = 0,
    zvVerbose = 1,  // the component's Verbose: steps and loaded libraries
    zvTrace = 2,    // the component's Trace: every detail
};

// The context of a zip dialog: its kind in bits 16-20, the message type in bits 16-18 (of
// the kind), and a number of the caller's in the low 16 bits.
constexpr int ZBDialogKindMask = 0x1F0000;
constexpr int ZBMessageDialog = 0x100000;   // a message box: the kind when none is given
constexpr int ZBPasswordDialog = 0x140000;  // the password entry
// A message box of a given type: ZBMessageDialog plus the type in bits 16-18.
constexpr int ZBWarningBox = ZBMessageDialog;
constexpr int ZBErrorBox = ZBMessageDialog + 0x10000;
constexpr int ZBInformationBox = ZBMessageDialog + 0x20000;

// The callers' numbers (the low 16 bits of the context; shown in the title when verbose, and
// seen by OnZipDialog). The password prompts number theirs from 10002.
enum : int {
    ZBDlgErrorBox = 10000,        // ShowZipError's box
    ZBDlgOverwritePart = 10006,   // a part of the set is there already
    ZBDlgInsertVolume = 10009,    // insert a given volume
    ZBDlgInsertLastDisk = 10010,  // insert the set's last disk
    ZBDlgVolumeInUse = 10011,     // the disk holds a file of this or another set
    ZBDlgNoOutFile = 10012,       // a part could not be created
    ZBDlgNoRoom = 10013,          // the disk has not enough room
    ZBDlgEraseDisk = 10015,       // may the disk be wiped before a part is written
};

enum TZBEncodingOpts {
    zeoAuto,
    zeoNone,
    zeoOEM,
    zeoUTF8,
    zeoUPath
};

enum TZBExtrOptsEnum {
    ExtrDirNames,
    ExtrOverWrite,
    ExtrFreshen,
    ExtrUpdate,
    ExtrForceDirs,
    ExtrNTFS,
    ExtrTest
};
using TZBExtrOpts = TSet<TZBExtrOptsEnum>;

enum TZBDeleteOpts {
    htdFinal,
    htdAllowUndo
};

enum TZBSkipType {
    stOnFreshen,
    stNoOverwrite,
    stFileExists,
    stBadPassword,
    stBadName,
    stCompressionUnknown,
    stUnknownZipHost,
    stZipFileFormatWrong,
    stGeneralExtractError,
    stUser,
    stCannotDo,
    stNotFound,
    stNoShare,
    stNoAccess,
    stNoOpen,
    stDupName
};
using TZBSkipTypes = TSet<TZBSkipType>;

enum TZBSFXOpt {
    soAskCmdLine,
    soAskFiles,
    soHideOverWriteBox,
    soAutoRun,
    soNoSuccessMsg,
    soExpandVariables,
    soInitiallyHideFiles,
    soForceHideFiles,
    soCheckAutoRunFileName,
    soCanBeCancelled,
    soCreateEmptyDirs,
    soSuccessAllways
};
using TZBSFXOpts = TSet<TZBSFXOpt>;

enum TZBOvrOpts {
    ovrConfirm,
    ovrAlways,
    ovrNever
};

enum TZBSpanOptsEnum {
    spNoVolumeName,
    spCompatName,
    spWipeFiles,
    spTryFormat,
    spAnyTime,
    spExactName
};
using TZBSpanOpts = TSet<TZBSpanOptsEnum>;

enum TZBWriteOptsEnum {
    zwoDiskSpan,
    zwoZipTime,
    zwoForceDest
};
using TZBWriteOpts = TSet<TZBWriteOptsEnum>;

enum TZBStates {
    zsDisabled,
    zsIdle,
    zsBusy
};

enum TZBZipDiskStatusEnum {
    zdsEmpty,
    zdsHasFiles,
    zdsPreviousDisk,
    zdsSameFileName,
    zdsNotEnoughSpace
};
using TZBZipDiskStatus = TSet<TZBZipDiskStatusEnum>;
// An OnStatusDisk handler's answer (0 on entry): go on, go on and wipe the disk first, not
// this disk (No), cancel the operation, yes to every later question of the operation.
enum TZBDiskAction {
    zdaOk,
    zdaErase,
    zdaReject,
    zdaCancel,
    zdaYesToAll
};

// The string type of file names in event signatures (8-bit in this build).
using TZBString = AnsiString;

// On a name the destination of an entry copy already holds: ask (the event, else a box),
// always replace, replace when the source is newer or older, or keep the destination's.
enum TZBMergeOpts : uint8_t {
    mrgConfirm,
    mrgAlways,
    mrgIfSourceNewer,
    mrgIfSourceOlder,
    mrgNever
};

// How Rename matches its items: the text anywhere in the name, every matching item in order
// (or only the first), or a wildcard spec over the whole name that Dest then replaces.
enum TZBRenameOpts : uint8_t {
    rnmEveryPair,
    rnmFirstPair,
    rnmWildcardName
};

// One item of the list given to Rename. Dest "|": no new name; Comment empty: keep it, a
// first byte 0: clear it; DateTime 0: the date-time argument of Rename.
struct TZBRenameRec {
    AnsiString Source;
    AnsiString Dest;
    AnsiString Comment;
    int DateTime = 0;
};

// ---- events (Sender is the component) -----------------------------------------------------
using TZBCheckTerminateEvent = TEvent<TObject*, bool&>;
using TZBCopyZipOverwriteEvent = TEvent<TObject*, TZBDirEntry*, TZBDirEntry*, bool&>;
using TZBCRC32ErrorEvent = TEvent<TObject*, const TZBString&, unsigned, unsigned, bool&>;
using TZBExtractOverwriteEvent = TEvent<TObject*, const TZBString&, bool, bool&, int>;
using TZBFileCommentEvent = TEvent<TObject*, const TZBString&, TZBString&, bool&>;
using TZBFileExtraEvent = TEvent<TObject*, const TZBString&, AnsiString&, bool&>;
using TZBGetNextDiskEvent = TEvent<TObject*, int, int, const AnsiString&, bool&>;
using TZBMessageEvent = TEvent<TObject*, int, const TZBString&>;
using TZBNewNameEvent = TEvent<TObject*, int>;
using TZBPasswordErrorEvent =
    TEvent<TObject*, bool, AnsiString&, const TZBString&, unsigned&, TMsgDlgBtn&>;
using TZBProgressEvent = TEvent<TObject*, TZBProgressDetails*>;
using TZBSetAddNameEvent = TEvent<TObject*, TZBString&, const TZBString&, bool&>;
using TZBSetExtNameEvent = TEvent<TObject*, TZBString&, const TZBString&, bool&>;
using TZBSkippedEvent = TEvent<TObject*, const TZBString&, TZBSkipType, int&>;
using TZBStatusDiskEvent =
    TEvent<TObject*, int, const AnsiString&, TZBZipDiskStatus, TZBDiskAction&>;
using TZBDialogEvent = TEvent<TObject*, const AnsiString&, AnsiString&, int&, TMsgDlgButtons>;
using TZBStateChangeEvent = TEvent<TObject*, TZBStates, bool&>;
// Unpublished: the compression level of each added entry (name, is-a-folder, level by reference).
// Method of the bare stream operations Deflate and Undeflate (and of the packed stream).
enum TZBDeflates {
    zmStore,
    zmStoreEncrypt,
    zmDeflate,
    zmDeflateEncrypt
};
// (Sender, entry name, var level, var level changed)
using TZBSetAddLevelEvent = TEvent<TObject*, const TZBString&, int&, bool&>;
// Unpublished: identify (op 0), create (1) and close (2) a stream for the engine; op is the
// engine's ZE_STRM_IDENTIFY, ZE_STRM_CREATE or ZE_STRM_CLOSE.
// (Sender, op, stream number, stream by reference, size, DOS date, attributes).
using TZBStreamEvent = TEvent<TObject*, int, int, TStream*&, int64_t&, uint32_t&, uint32_t&>;
