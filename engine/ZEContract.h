// The binary contract between the zip component and the zip engine library
// "RirAvo190.dll": the command record handed to ZE_Exec, the records of the two
// callbacks, their codes, and the exported entry points.
//
// Plain C++ with no dependency on the rest of the project: both the engine and the
// component include it. The records are laid out for 32-bit Windows (the shipped
// build) and that layout is asserted there; the x86_64 build uses the same
// declarations with pointer-sized pointer fields, so both sides always agree within
// one build.
#ifndef ZE_CONTRACT_H
#define ZE_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZE_CALL __stdcall
#else
#define ZE_CALL
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define ZE_RECORDS_32 1
#else
#define ZE_RECORDS_32 0
#endif

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

enum : int32_t {
    ZE_INTERFACE_VERSION = 190,  // TZBCommandRec::InterfaceVersion
    ZE_VERSION_MIN = 190,        // range the loader accepts for ZE_Version
    ZE_VERSION_MAX = 300,
    ZE_PRIV_VERSION_MIN = 190000,  // ZE_PrivVersion of a usable engine is at least this
    ZE_ENGINE_VERSION = 190,       // what this engine's ZE_Version returns
    ZE_ENGINE_BUILD = 190001       // what this engine's ZE_PrivVersion returns
};

#define ZE_DLL_NAME "RirAvo190.dll"

enum : uint32_t {
    ZE_CHECK_WORD = 0x03070505u,  // TZBCommandRec::CheckWord
    ZE_CALLBACK_CHECK = 0x707u,   // TZBCallbackRec::CheckCode (1799)
    ZE_STREAM_CHECK = 0x70Bu      // TZBStreamRec::CheckCode (1803)
};

// TZBCommandRec::OptionFlags. ZE_OPT_BASE is always set; the rest per operation.
enum : uint32_t {
    ZE_OPT_BASE = 0x20u,
    // extraction
    ZE_OPT_EXTRACT = 0x4u,      // extract (ExtrTest not set)
    ZE_OPT_TEST = 0x8u,         // test only, nothing is written
    ZE_OPT_UPDATE = 0x80u,      // only newer entries, or files not there yet
    ZE_OPT_FRESHEN = 0x100u,    // only files already there, when the entry is newer
    ZE_OPT_DIRNAMES = 0x200u,   // keep the entries' paths (else extract flat)
    ZE_OPT_OVERWRITE = 0x400u,  // overwrite existing files (default answer)
    ZE_OPT_NTFS = 0x8000000u,   // NTFS times from extra data
    // adding
    ZE_OPT_ADD = 0x1u,
    ZE_OPT_ADD_NOSEPDIRS = 0x800u,
    ZE_OPT_ADD_NODIRNAMES = 0x1000u,
    ZE_OPT_ADD_RECURSE = 0x2000u,
    ZE_OPT_ADD_NOTSAFE = 0x4000u,
    ZE_OPT_ADD_MOVE = 0x10000u,
    ZE_OPT_ADD_HIDDEN = 0x20000u,
    ZE_OPT_ADD_ZIPTIME = 0x80000u,
    ZE_OPT_ADD_ARCHIVEONLY = 0x100000u,
    ZE_OPT_ADD_RESETARCHIVE = 0x200000u,
    ZE_OPT_ADD_VERSION = 0x400000u,
    ZE_OPT_ADD_ALLOWUNDO = 0x800000u,
    ZE_OPT_ADD_ENCRYPT = 0x2000000u,
    ZE_OPT_ADD_VOLUME = 0x4000000u
    // ZE_OPT_ADD_UPDATE / FRESHEN / NTFS share the extraction values above.
};

// TZBCommandRec::NameEncoding (the component's `Encoding`).
enum : int32_t {
    ZE_ENC_AUTO = 0,  // UTF-8 flag, then Unicode path field, then OEM / CodePage
    ZE_ENC_NONE = 1,  // stored names in the system code page
    ZE_ENC_OEM = 2,   // stored names are OEM (or CodePage when set)
    ZE_ENC_UTF8 = 3,  // stored names are UTF-8
    ZE_ENC_UPATH = 4  // prefer the Unicode path extra field
};

// Main callback actions (TZBCallbackRec::ActionCode AND 63).
enum : int32_t {
    ZE_CB_NEWENTRY = 1,       // MsgP name, FileSize size of the entry, Written
    ZE_CB_PROGRESS = 2,       // FileSize bytes done in this step, Written so far
    ZE_CB_ENDENTRY = 3,       // Written
    ZE_CB_TOTALCOUNT = 4,     // Arg1 number of entries to process
    ZE_CB_TOTALSIZE = 5,      // FileSize total bytes to process
    ZE_CB_NEWEXTRA = 6,       // MsgP name, Arg1 item value, FileSize
    ZE_CB_EXTRAPROGRESS = 7,  // Arg1 item value, FileSize
    ZE_CB_MESSAGE = 8,        // MsgP text, Arg1 message code (ZE_MSG_*)
    ZE_CB_ADDNAME = 9,        // adding: MsgP name, Msg2P file name
    ZE_CB_PASSWORD = 10,      // MsgP entry name, Arg1 attempts left, IsZipAction
    ZE_CB_CRCERROR = 11,      // MsgP entry name, Arg1 computed CRC, Arg2 stored CRC
    ZE_CB_OVERWRITE = 12,     // MsgP name, Arg1 default (1 overwrite), Arg2 entry index,
                              // Arg3 ZE_OVR_OLDER / ZE_OVR_NEWER
    ZE_CB_SKIPPED = 13,       // MsgP name, Arg1 ZE_ERR_* code, Arg2 skip type + 1
    ZE_CB_COMMENT = 14,       // adding: MsgP name, Msg2P comment
    ZE_CB_LEVEL = 15,         // adding: MsgP name, Arg2 level, Arg1/Msg2P extra data
    ZE_CB_EXTNAME = 16,       // MsgP name to be written, Msg2P base folder
    ZE_CB_ABORTKEY = 18,      // Arg1 the key that ZE_Abort accepts
    ZE_CB_ARGUMENT = 19       // Arg1 kind (ZE_ARG_*), Arg3 index
};

// Action 19 kinds.
enum : int32_t {
    ZE_ARG_ARCHIVE = 0,
    ZE_ARG_PASSWORD = 1,
    ZE_ARG_ROOTDIR = 2,
    ZE_ARG_EXTRBASEDIR = 3,
    ZE_ARG_ZIPCOMMENT = 4,  // raw 8-bit reply, Arg1 its length
    ZE_ARG_FSPEC = 5,       // Arg3 index in; reply Arg3 = count
    ZE_ARG_FSPECEXCL = 6,   // Arg3 index in; reply Arg3 = count
    ZE_ARG_STORESUFFIX = 7,
    ZE_ARG_TEMPDIR = 8
};

// Replies of the main callback. 0 means "no answer, use the default"; per action:
enum : int32_t {
    ZE_REPLY_NONE = 0,
    ZE_REPLY_TEXT = 1,  // actions 9, 16, 19: text at MsgP
    ZE_PW_GIVEN = 1,    // action 10: password at MsgP, Arg1 attempts left
    ZE_PW_CANCEL = 2,   // action 10: skip this entry
    ZE_PW_NOTOALL = 3,  // action 10: ask no more, skip encrypted entries
    ZE_CRC_KEEP = 1,    // action 11: keep the file although its CRC is wrong
    ZE_CRC_DELETE = 3,  // action 11: delete it (also the default)
    ZE_OVR_YES = 1,     // action 12
    ZE_OVR_NO = 2,
    ZE_SKIP_STOP = 1,  // action 13: the operation must stop
    // results that end the operation
    ZE_CB_UNKNOWN = -1,    // action not known to the component
    ZE_CB_CANCELLED = -2,  // a cancel is pending
    ZE_CB_ABORT = -3,      // abort chosen at a password prompt
    ZE_CB_EXCEPTION = -4,  // an exception in an event handler
    ZE_CB_BADCHECK = -5    // wrong check code, or argument out of range
};

// TZBCallbackRec::IsWide: in, non-zero for UTF-16 texts; out, the reply's encoding.
enum : int32_t {
    ZE_TEXT_ANSI = 0,  // 8-bit text in the system code page
    ZE_TEXT_WIDE = 1,  // UTF-16 (engine to component)
    ZE_TEXT_UTF8 = 2   // UTF-8 (component reply)
};

// Action 12 Arg3: how the existing file compares with the entry.
enum : int32_t {
    ZE_OVR_OLDER = 1,  // the existing file is older than the entry
    ZE_OVR_NEWER = 2   // the existing file is as new or newer
};

// Skip types (action 13 Arg2 - 1), the component's TZBSkipTypes.
enum : int32_t {
    ZE_SKIP_ONFRESHEN = 0,
    ZE_SKIP_NOOVERWRITE = 1,
    ZE_SKIP_FILEEXISTS = 2,
    ZE_SKIP_BADPASSWORD = 3,
    ZE_SKIP_BADNAME = 4,
    ZE_SKIP_COMPRESSIONUNKNOWN = 5,
    ZE_SKIP_UNKNOWNZIPHOST = 6,
    ZE_SKIP_ZIPFILEFORMATWRONG = 7,
    ZE_SKIP_GENERALEXTRACTERROR = 8,
    ZE_SKIP_USER = 9,
    ZE_SKIP_CANNOTDO = 10,
    ZE_SKIP_NOTFOUND = 11,
    ZE_SKIP_NOSHARE = 12,
    ZE_SKIP_NOACCESS = 13,
    ZE_SKIP_NOOPEN = 14,
    ZE_SKIP_DUPNAME = 15
};

// Engine error numbers. ZE_Exec returns the negative of one; messages (action 8)
// and skips (action 13) carry one in their low byte. The component shows number n
// with message id 11648 + n.
enum : int32_t {
    ZE_OK = 0,
    ZE_ERR_CANCELLED = 1,
    ZE_ERR_ABORTED = 2,
    ZE_ERR_CALLBACK = 3,
    ZE_ERR_NOMEMORY = 4,
    ZE_ERR_STRUCTURE = 5,  // bad command record
    ZE_ERR_FATAL = 6,
    ZE_ERR_PASSWORD_FAIL = 7,
    ZE_ERR_PASSWORD_CANCEL = 8,
    ZE_ERR_INVALID_ZIP = 9,
    ZE_ERR_NO_CENTRAL = 10,
    ZE_ERR_UNEXPECTED_EOF = 11,
    ZE_ERR_PREMATURE_EOF = 12,
    ZE_ERR_ZIP_OPEN = 13,
    ZE_ERR_MULTIPART = 14,
    ZE_ERR_NOT_FOUND = 15,
    ZE_ERR_LOGIC = 16,
    ZE_ERR_NOTHING_TO_DO = 17,
    ZE_ERR_BAD_OPTIONS = 18,
    ZE_ERR_TEMP_FILE = 19,
    ZE_ERR_NO_PERMISSION = 20,
    ZE_ERR_READ = 21,
    ZE_ERR_CREATE = 22,
    ZE_ERR_WRITE = 23,
    ZE_ERR_SEEK = 24,
    ZE_ERR_EMPTY_ZIP = 25,
    ZE_ERR_INVALID_NAME = 26,
    ZE_ERR_GENERAL = 27,  // "Error "
    ZE_ERR_NOTHING_FOUND = 28,
    ZE_ERR_WARNING = 29,  // "Warning: "
    ZE_ERR_DELETE = 30,
    ZE_ERR_IMPORT = 31,
    ZE_ERR_SKIPPING = 32,  // "Skipping: "
    ZE_ERR_LOCKED = 33,
    ZE_ERR_ACCESS_DENIED = 34,
    ZE_ERR_DUPLICATE = 35
};

// Message codes (action 8 Arg1): the error number in the low byte, a class in
// bits 8-10; with a class of ZE_MSG_WARNING or above and ZE_MSG_ADDTEXT set the
// component appends the error number's own text to the message.
enum : int32_t {
    ZE_MSG_INFO = 0x100,
    ZE_MSG_WARNING = 0x200,
    ZE_MSG_ERROR = 0x300,
    ZE_MSG_FATAL = 0x400,
    ZE_MSG_ADDTEXT = 0x800
};

// Stream callback operations (TZBStreamRec::StrmOp).
enum : uint8_t {
    ZE_STRM_IDENTIFY = 0,
    ZE_STRM_CREATE = 1,
    ZE_STRM_CLOSE = 2,
    ZE_STRM_SEEK = 3,
    ZE_STRM_READ = 4,
    ZE_STRM_WRITE = 5
};

// ---------------------------------------------------------------------------
// Records. 4-byte packing gives the 32-bit layout on i686 (the 64-bit fields of
// the callback record sit at offsets 28 and 36) and keeps x86_64 compact.
// ---------------------------------------------------------------------------

struct TZBCallbackRec;
struct TZBStreamRec;

typedef int32_t(ZE_CALL* TZBMainCallback)(TZBCallbackRec* Rec);
typedef int32_t(ZE_CALL* TZBStreamCallback)(TZBStreamRec* Rec);

#pragma pack(push, 4)

// The command record: allocated and zero-filled by the component, passed to ZE_Exec.
struct TZBCommandRec {
    void* OwnerWindow;                 // 0  HWND for the engine's own windows, or null
    void* CallerContext;               // 4  the component's worker; first field of callbacks
    int32_t InterfaceVersion;          // 8  ZE_INTERFACE_VERSION
    TZBMainCallback MainCallback;      // 12
    TZBStreamCallback StreamCallback;  // 16
    int32_t Verbosity;                 // 20 -1 trace, 1 verbose, 0 quiet
    int32_t NameEncoding;              // 24 ZE_ENC_*
    struct TZBStreamOpRec* StreamOp;   // 28 stream-to-stream operation, or null
    uint32_t CodePage;                 // 32 Encoding_CP (0 = default)
    uint32_t OptionFlags;              // 36 ZE_OPT_*
    int32_t Param1;                    // 40 extraction: password attempts
    int32_t Param2;                    // 44 adding: EncodeAs
    int32_t Param3;                    // 48 adding: compression level
    int32_t Param4;                    // 52 adding: from-date (DOS)
    uint32_t Reserved[4];              // 56
    uint32_t CheckWord;                // 72 ZE_CHECK_WORD
};

// The main callback record: owned by the engine, valid during one callback.
struct TZBCallbackRec {
    void* CallerContext;  // 0
    int32_t Reserved1;    // 4
    int32_t IsZipAction;  // 8  non-zero while adding
    int32_t ActionCode;   // 12 ZE_CB_* in the low 6 bits
    int32_t IsWide;       // 16 ZE_TEXT_*
    const void* MsgP;     // 20 in: first text; out: reply text or data
    const void* Msg2P;    // 24 second text or raw data
    int64_t FileSize;     // 28
    int64_t Written;      // 36
    int32_t Arg1;         // 44
    int32_t Arg2;         // 48
    int32_t Arg3;         // 52
    uint32_t CheckCode;   // 56 ZE_CALLBACK_CHECK
};

// The stream callback record.
struct TZBStreamRec {
    void* CallerContext;  // 0
    int32_t Reserved1;    // 4
    void* StrmObject;     // 8  the component's stream object
    int32_t StrmNumber;   // 12 the number before the colon of an "i:name" spec
    uint8_t StrmOp;       // 16 ZE_STRM_*
    uint8_t Pad[3];
    void* StrmBuffer;    // 20
    int64_t StrmOffset;  // 24 seek offset in / position out; identify: size
    int32_t StrmCount;   // 32 seek: origin; read/write: wanted in, done out
    uint32_t StrmDate;   // 36 identify: DOS date and time
    uint32_t StrmAttrs;  // 40 identify: attributes
    uint32_t CheckCode;  // 44 ZE_STREAM_CHECK
};

// Stream-to-stream operation block (TZBCommandRec::StreamOp).
struct TZBStreamOpRec {
    int32_t Method;   // 0  8 deflate, 0 store (+0x400 encrypted, expansion)
    uint32_t CRC;     // 4
    int64_t Size;     // 8
    void* InStream;   // 16
    void* OutStream;  // 20
};

#pragma pack(pop)

#if ZE_RECORDS_32
static_assert(sizeof(TZBCommandRec) == 76, "command record is 76 bytes");
static_assert(offsetof(TZBCommandRec, StreamOp) == 28, "StreamOp at 28");
static_assert(offsetof(TZBCommandRec, OptionFlags) == 36, "OptionFlags at 36");
static_assert(offsetof(TZBCommandRec, Reserved) == 56, "reserved at 56");
static_assert(offsetof(TZBCommandRec, CheckWord) == 72, "CheckWord at 72");
static_assert(sizeof(TZBCallbackRec) == 60, "callback record is 60 bytes");
static_assert(offsetof(TZBCallbackRec, FileSize) == 28, "FileSize at 28");
static_assert(offsetof(TZBCallbackRec, Written) == 36, "Written at 36");
static_assert(offsetof(TZBCallbackRec, Arg1) == 44, "Arg1 at 44");
static_assert(offsetof(TZBCallbackRec, CheckCode) == 56, "CheckCode at 56");
static_assert(sizeof(TZBStreamRec) == 48, "stream record is 48 bytes");
static_assert(offsetof(TZBStreamRec, StrmBuffer) == 20, "StrmBuffer at 20");
static_assert(offsetof(TZBStreamRec, StrmOffset) == 24, "StrmOffset at 24");
static_assert(offsetof(TZBStreamRec, CheckCode) == 44, "CheckCode at 44");
static_assert(sizeof(TZBStreamOpRec) == 24, "stream operation block is 24 bytes");
static_assert(offsetof(TZBStreamOpRec, OutStream) == 20, "OutStream at 20");
#endif

// ---------------------------------------------------------------------------
// Entry points, exported by these bare names (standard calling convention).
// ---------------------------------------------------------------------------

// Runs one command; returns the number of files processed, or -ZE_ERR_*.
typedef int32_t(ZE_CALL* TZE_Exec)(TZBCommandRec* Rec);
// Asks a running command to stop. Accepts the running command record's address or
// the key reported through action 18 (as a pointer-sized value). Returns 1 when a
// running command was found, else 0; nothing relies on the result.
typedef int32_t(ZE_CALL* TZE_Abort)(void* KeyOrRecord);
// ZE_ENGINE_VERSION (within ZE_VERSION_MIN..ZE_VERSION_MAX).
typedef int32_t(ZE_CALL* TZE_Version)(void);
// The build number, ZE_ENGINE_BUILD (at least ZE_PRIV_VERSION_MIN).
typedef int32_t(ZE_CALL* TZE_PrivVersion)(void);
// ZE_Name: the engine's full file name; ZE_Path: its folder with a trailing '\'.
// Buf holds *Size characters (8-bit when Wide is 0, else UTF-16); the text is
// NUL-terminated and cut to fit. *Size and the result become the length written,
// without the NUL; -1 for a null Buf or Size.
typedef int32_t(ZE_CALL* TZE_Name)(void* Buf, int32_t* Size, int32_t Wide);
typedef int32_t(ZE_CALL* TZE_Path)(void* Buf, int32_t* Size, int32_t Wide);
// A NUL-terminated banner text, valid while the library is loaded.
typedef const char*(ZE_CALL* TZE_Banner)(void);

#endif  // ZE_CONTRACT_H
