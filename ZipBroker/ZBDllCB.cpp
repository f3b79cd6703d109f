// The engine's two callbacks. They run inside ZE_Exec on the calling thread; no exception
// leaves them (an exception becomes ZE_CB_EXCEPTION and a pending cancel), every main callback
// pumps the message queue for the actions that ask the host (ZE_CB_ADDNAME to ZE_CB_EXTNAME),
// and a pending cancel is answered with ZE_CB_CANCELLED.
#include "ZipBroker/ZBDllOpr.h"

#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZipBroker.h"

#include <cstring>
#include <cwchar>

namespace {

// The ZIP end record keeps its comment length in 16 bits, so a longer archive comment is cut to
// 65535 bytes.
constexpr size_t MaxCommentRawReply = 0xFFFF;
constexpr size_t MaxExtraReply = 2047;
constexpr size_t MaxCommentReply = 255;
// Upper limit for the number of attempts handed back to the engine after a password request.
constexpr int MaxPasswordTries = 15;

// Only the low byte of an engine code selects the message; the higher bits are flags that
// CBMessage tests. Code 0x0A05 has low byte 5 and becomes DT_Good + 5. A low byte of 0 means no
// message, and a result beyond DT_DupName collapses to DT_Fatal, so an unexpected code still
// yields a usable id.
int MessageIdOf(int code) {
    const int low = code & 0xFF;
    if (low == 0) return 0;
    const int id = ZBMsg::DT_Good + low;
    return id > ZBMsg::DT_DupName ? ZBMsg::DT_Fatal : id;
}

}  // namespace

// Copies the answer into a buffer that outlives the handler's local strings and points the
// engine's record at it. The pointer holds only until the next Reply, which overwrites or
// reallocates the same buffer.
const char* TZBCBData::Reply(const void* data, size_t n) {
    // Grows to a multiple of 512 above n + 4. For n = 600, 604 | 511 is 1023, so the buffer
    // becomes 1024 bytes.
    if (n + 4 >= FBuf.size()) FBuf.assign(((n + 4) | 0x1FF) + 1, '\0');
    if (n) std::memcpy(FBuf.data(), data, n);
    // Four zero bytes end the data whether it is read as narrow or as wide text. They also clear
    // what a longer earlier reply left directly behind it.
    std::memset(FBuf.data() + n, 0, 4);
    if (FRec) FRec->MsgP = FBuf.data();
    return FBuf.data();
}

// Brings engine text into the component's string form: UTF-8 when FUseUTF8 is set, ANSI otherwise.
// IsWide says how to read the pointer, so it must be consulted before TextReply overwrites it with
// the encoding of the answer. A null pointer gives an empty string.
AnsiString TZBDLLOpr::RecText(const TZBCallbackRec* rec, const void* p) const {
    if (!p) return AnsiString();
    if (rec->IsWide) {
        const auto* w = static_cast<const wchar_t*>(p);
        const WideString ws(w);
        return FUseUTF8 ? PWideToUTF8(ws.data(), static_cast<int>(ws.size())) : WideToAnsi(ws);
    }
    const AnsiString s(static_cast<const char*>(p));
    return FUseUTF8 ? StrToUTF8(s) : s;
}

// Needs a record set through SetRecord, since Record() is dereferenced without a check.
void TZBDLLOpr::TextReply(const AnsiString& text) {
    FCBData->Reply(text.data(), text.size());
    TZBCallbackRec* rec = FCBData->Record();
    // On the way back IsWide carries the encoding of the reply. UTF-8 is claimed only if the
    // option is on and the bytes really validate; otherwise the engine is told ANSI.
    rec->IsWide = (FUseUTF8 && ValidUTF8(text, -1) >= 0) ? ZE_TEXT_UTF8 : ZE_TEXT_ANSI;
}

// ---- entry points -----------------------------------------------------------------------------

int32_t ZE_CALL TZBDLLOpr::MainCallback(TZBCallbackRec* rec) {
    // The check code is compared before CallerContext is cast, so a record of another layout is
    // refused instead of being used as an object pointer.
    if (!rec || rec->CheckCode != ZE_CALLBACK_CHECK || !rec->CallerContext) return ZE_CB_BADCHECK;
    try {
        return static_cast<TZBDLLOpr*>(rec->CallerContext)->DLLCallback(rec);
    } catch (...) {
        // DLLCallback turns std::exception into a result itself; this catches whatever else is
        // thrown, because a C++ exception must not unwind through the engine's frames.
        return ZE_CB_EXCEPTION;
    }
}

int32_t ZE_CALL TZBDLLOpr::StreamCallback(TZBStreamRec* rec) {
    if (!rec || rec->CheckCode != ZE_STREAM_CHECK || !rec->CallerContext) return ZE_CB_BADCHECK;
    try {
        return static_cast<TZBDLLOpr*>(rec->CallerContext)->StreamOp(rec);
    } catch (...) {
        return ZE_CB_EXCEPTION;
    }
}

// Runs one engine request: binds the record, hands it to the matching handler, then lets a pending
// cancel override whatever the handler answered. While FClosing is set it returns 0 without
// touching the record or the owner.
int TZBDLLOpr::DLLCallback(TZBCallbackRec* rec) {
    if (FClosing) return 0;
    // Only the low six bits select the action.
    const int action = rec->ActionCode & 63;
    int result = 0;
    try {
        // Must come before any handler, because Reply and TextReply write their answer through
        // this record.
        FCBData->SetRecord(rec);
        switch (action) {
        case ZE_CB_NEWENTRY:
        case ZE_CB_PROGRESS:
        case ZE_CB_ENDENTRY:
        case ZE_CB_TOTALCOUNT:
        case ZE_CB_TOTALSIZE:
        case ZE_CB_NEWEXTRA:
        case ZE_CB_EXTRAPROGRESS: result = CBProgress(rec, action); break;
        case ZE_CB_MESSAGE: result = CBMessage(rec); break;
        case ZE_CB_PASSWORD: result = CBPassword(rec); break;
        case ZE_CB_CRCERROR: result = CBCRCError(rec); break;
        case ZE_CB_OVERWRITE: result = CBOverwrite(rec); break;
        case ZE_CB_SKIPPED: result = CBSkipped(rec); break;
        case ZE_CB_EXTNAME: result = CBSetExtName(rec); break;
        // Returns directly, so storing the key neither pumps messages nor is answered with a
        // cancel.
        case ZE_CB_ABORTKEY: FAbortKey = rec->Arg1; return 0;
        case ZE_CB_ARGUMENT: result = CBArgument(rec); break;
        case ZE_CB_ADDNAME: result = CBSetAddName(rec); break;
        case ZE_CB_COMMENT: result = CBFileComment(rec); break;
        case ZE_CB_LEVEL: result = CBSetAddLevel(rec); break;
        default: result = ZE_CB_UNKNOWN; break;
        }
        // Done before the cancel test, so a cancel set while messages are handled takes effect in
        // this same callback and not one later.
        if (action >= ZE_CB_ADDNAME && action < ZE_CB_ABORTKEY) Tick();
        if (FCancel != 0) {
            result = ZE_CB_CANCELLED;
            if (SnifferConnected()) SnifferSend(0, "[CANCEL sent]");
        }
    } catch (const std::exception& e) {
        // Only the first exception's context is kept; a later one must not hide the original
        // cause.
        if (FExceptionContext.empty())
            FExceptionContext = " #" + IntToStr(action) + " \"" + AnsiString(e.what()) + "\"";
        // Marks the operation as cancelled, so further callbacks are answered with ZE_CB_CANCELLED
        // even if their own handler succeeds.
        FCancel = ZBMsg::GE_EventEx;
        if (SnifferConnected()) SnifferSend(0, "[CALLBACK Exception sent]" + FExceptionContext);
        result = ZE_CB_EXCEPTION;
    }
    return result;
}

// ---- actions -------------------------------------------------------------------------------------

// The engine's progress actions are passed on as the component's progress kinds.
static_assert(int(ZBProgress::NewEntry) == ZE_CB_NEWENTRY &&
                  int(ZBProgress::Step) == ZE_CB_PROGRESS &&
                  int(ZBProgress::EndEntry) == ZE_CB_ENDENTRY &&
                  int(ZBProgress::TotalCount) == ZE_CB_TOTALCOUNT &&
                  int(ZBProgress::TotalSize) == ZE_CB_TOTALSIZE &&
                  int(ZBProgress::NewExtra) == ZE_CB_NEWEXTRA &&
                  int(ZBProgress::ExtraStep) == ZE_CB_EXTRAPROGRESS,
              "progress kinds differ from the engine's actions");

// The record's fields change meaning with the action, so each is read only for the actions that
// fill it. The action number goes to ReportProgress unconverted, which the assertion above makes
// valid.
int TZBDLLOpr::CBProgress(TZBCallbackRec* rec, int action) {
    int64_t size = rec->FileSize;
    AnsiString name;
    int item = 0;
    if (action == ZE_CB_NEWENTRY || action == ZE_CB_NEWEXTRA) name = RecText(rec, rec->MsgP);
    if (action <= ZE_CB_ENDENTRY) SetWritten(rec->Written);
    // The entry count arrives in Arg1; the unsigned cast keeps a count above 2147483647 from
    // turning negative.
    if (action == ZE_CB_TOTALCOUNT) size = static_cast<uint32_t>(rec->Arg1);
    if (action == ZE_CB_NEWEXTRA || action == ZE_CB_EXTRAPROGRESS) item = rec->Arg1;
    ReportProgress(action, item, name, size);
    return 0;
}

int TZBDLLOpr::CBMessage(TZBCallbackRec* rec) {
    AnsiString msg = RecText(rec, rec->MsgP);
    const int code = rec->Arg1;
    // Keeps the first positive code of the operation, so follow-up messages don't replace the
    // original error. CBSkipped, in contrast, overwrites it.
    if (code > 0 && FDllErrCode == 0) FDllErrCode = code;
    const int id = MessageIdOf(code);
    // The message text is appended only when bit 0x800 is set and the three bits below it hold at
    // least 2. Code 0x0A05 passes (0x200 and 0x800), while 0x0905 doesn't, as its field holds just
    // 1.
    if ((code & 0x700) >= 0x200 && (code & 0x800) && id != 0) msg += ZipLoadStr(id);
    if (SnifferConnected()) SnifferSend(code, msg);
    ReportMessage(id, msg);
    return 0;
}

// Gets a password from the owner's event or, without one, from the component's own prompt for
// adding or extracting. The outcome has two parts: the reply text with its result code, and the
// attempt count in Arg1. The button pressed has the last word on the result.
int TZBDLLOpr::CBPassword(TZBCallbackRec* rec) {
    unsigned attempts = static_cast<unsigned>(rec->Arg1);
    TMsgDlgBtn response = mbOK;
    const bool adding = rec->IsZipAction != 0;
    const AnsiString entry = RecText(rec, rec->MsgP);
    AnsiString password;
    if (FOwner && FOwner->OnPasswordError.Assigned()) {
        FOwner->OnPasswordError(FOwner, adding, password, entry, attempts, response);
        // A password filled in together with any button but OK is dropped, so it is never sent to
        // the engine.
        if (response != mbOK) password.clear();
    } else {
        password = adding ? GetAddPassword(response) : GetExtrPassword(response);
    }
    int result;
    if (!password.empty()) {
        TextReply(password);
        result = ZE_PW_GIVEN;
    } else {
        attempts = 0;
        result = ZE_PW_CANCEL;
    }
    // The unsigned comparison limits negative counts as well: -1 becomes 4294967295 and is stored
    // as 15.
    rec->Arg1 = static_cast<int32_t>(
        attempts < unsigned(MaxPasswordTries) ? attempts : unsigned(MaxPasswordTries));
    if (response == mbCancel)
        result = ZE_PW_CANCEL;
    else if (response == mbNoToAll)
        result = ZE_PW_NOTOALL;
    else if (response == mbAbort) {
        // The cancel is recorded as well as returned, so DLLCallback stops the operation in later
        // callbacks too.
        FCancel = ZBMsg::GE_Abort;
        result = ZE_CB_ABORT;
    }
    return result;
}

// Without a handler the 0 leaves the decision to the engine. doExtract starts as true, so a
// handler that doesn't touch it keeps the file.
int TZBDLLOpr::CBCRCError(TZBCallbackRec* rec) {
    if (!FOwner || !FOwner->OnCRC32Error.Assigned()) return 0;
    bool doExtract = true;
    FOwner->OnCRC32Error(FOwner, RecText(rec, rec->MsgP), static_cast<unsigned>(rec->Arg1),
                         static_cast<unsigned>(rec->Arg2), doExtract);
    return doExtract ? ZE_CRC_KEEP : ZE_CRC_DELETE;
}

// The engine's own intention in Arg1 is the starting value, so a handler that changes nothing
// confirms it. Without a handler 0 is returned, which is neither an explicit yes nor no from the
// owner.
int TZBDLLOpr::CBOverwrite(TZBCallbackRec* rec) {
    if (!FOwner || !FOwner->OnExtractOverwrite.Assigned()) return 0;
    bool overwrite = rec->Arg1 != 0;
    FOwner->OnExtractOverwrite(FOwner, RecText(rec, rec->MsgP), rec->Arg3 != ZE_OVR_NEWER,
                               overwrite, rec->Arg2);
    const int result = overwrite ? ZE_OVR_YES : ZE_OVR_NO;
    if (SnifferConnected())
        SnifferSend(0, Format("[Overwrite] IN=%d,%d OUT=%d", rec->Arg1, rec->Arg2, result));
    return result;
}

int TZBDLLOpr::CBSkipped(TZBCallbackRec* rec) {
    // The sign is dropped, as FDllErrCode and MessageIdOf work with positive codes.
    const int code = rec->Arg1 < 0 ? -rec->Arg1 : rec->Arg1;
    if (code != 0) FDllErrCode = code;
    // Arg2 counts skip reasons from 1, the enum one lower: Arg2 = 1 gives type 0. A reason outside
    // stOnFreshen to stDupName isn't reported, though its error code has been stored by then.
    const int type = rec->Arg2 - 1;
    if (type < stOnFreshen || type > stDupName) return 0;
    return ReportSkipping(RecText(rec, rec->MsgP), MessageIdOf(code),
                          static_cast<TZBSkipType>(type))
               ? ZE_SKIP_STOP
               : 0;
}

// Lets the owner rename an entry on extraction. Returning 0 keeps the engine's name; ZE_REPLY_TEXT
// tells it to take the one in the reply buffer.
int TZBDLLOpr::CBSetExtName(TZBCallbackRec* rec) {
    if (!FOwner || !FOwner->OnSetExtName.Assigned()) return 0;
    const AnsiString base = SetSlash(RecText(rec, rec->Msg2P), psdExternal);
    const AnsiString old = RecText(rec, rec->MsgP);
    AnsiString name = old;
    bool changed = false;
    FOwner->OnSetExtName(FOwner, name, base, changed);
    auto isDir = [](const AnsiString& s) {
        return !s.empty() && (s.back() == '\\' || s.back() == '/');
    };
    // A rename may not turn a file into a folder or the reverse: "docs\" to "docs" is refused,
    // "a.txt" to "b.txt" passes.
    if (!changed || SameShownName(name, old) || isDir(name) != isDir(old)) return 0;
    TextReply(name);
    return ZE_REPLY_TEXT;
}

int TZBDLLOpr::CBSetAddName(TZBCallbackRec* rec) {
    if (!FOwner || !FOwner->OnSetAddName.Assigned()) return 0;
    const TZBString old = RecText(rec, rec->MsgP);
    TZBString name = old;
    const TZBString ext = SetSlash(RecText(rec, rec->Msg2P), psdExternal);
    bool changed = false;
    FOwner->OnSetAddName(FOwner, name, ext, changed);
    // The name shown may have lost what the code page lacks: unchanged, the engine's stays.
    if (!changed || SameShownName(name, old)) return 0;
    // The name is a local string, so it has to be copied into the callback buffer before this
    // method returns.
    TextReply(name);
    return ZE_REPLY_TEXT;
}

// MsgP holds the entry name and Msg2P its present comment. A reply is made only if the handler
// both sets the flag and really alters the text.
int TZBDLLOpr::CBFileComment(TZBCallbackRec* rec) {
    int result = 0;
    if (FOwner && FOwner->OnFileComment.Assigned()) {
        const TZBString old = RecText(rec, rec->Msg2P);
        TZBString comment = old;
        bool changed = false;
        FOwner->OnFileComment(FOwner, RecText(rec, rec->MsgP), comment, changed);
        if (changed && comment != old) {
            if (comment.size() > MaxCommentReply) comment.resize(MaxCommentReply);
            TextReply(comment);
            // Arg1 gives the engine the length after the cut to MaxCommentReply, so it must be set
            // after the resize.
            rec->Arg1 = static_cast<int32_t>(comment.size());
            result = ZE_REPLY_TEXT;
        }
    }
    if (FCancel != 0 && result >= -1) result = ZE_CB_CANCELLED;
    return result;
}

// Asks the owner for a compression level and extra data in one callback. The result is a bit mask:
// 1 for new extra data, 2 for a new level, 3 for both, 0 for neither.
int TZBDLLOpr::CBSetAddLevel(TZBCallbackRec* rec) {
    if (!FOwner || !FOwner->OnSetAddLevel.Assigned()) return 0;
    const TZBString entry = RecText(rec, rec->MsgP);
    int level = rec->Arg2;
    bool levelChanged = false;
    FOwner->OnSetAddLevel(FOwner, entry, level, levelChanged);
    // A level outside 0 to 9 counts as no change, so the engine's value in Arg2 stays.
    levelChanged = levelChanged && level >= 0 && level <= 9;
    if (levelChanged) rec->Arg2 = level;
    bool extraChanged = false;
    if (FOwner->OnFileExtra.Assigned()) {
        AnsiString extra;
        // Extra data is binary and may contain zero bytes, so its length comes from Arg1 and not
        // from a terminator.
        if (rec->Arg1 > 0 && rec->Msg2P)
            extra.assign(static_cast<const char*>(rec->Msg2P), static_cast<size_t>(rec->Arg1));
        FOwner->OnFileExtra(FOwner, entry, extra, extraChanged);
        if (extraChanged) {
            const size_t n = extra.size() < MaxExtraReply ? extra.size() : MaxExtraReply;
            // Uses Reply and not TextReply: the bytes aren't text, so no encoding is tested or
            // written to IsWide.
            FCBData->Reply(extra.data(), n);
            rec->Arg1 = static_cast<int32_t>(n);
        }
    }
    return (extraChanged ? 1 : 0) | (levelChanged ? 2 : 0);
}

// Serves the engine's requests for its settings, one value per call. The spec lists are fetched by
// index: with two specs, indexes 0 and 1 return text, and index 2 returns 0 with an empty reply,
// which ends the walk.
int TZBDLLOpr::CBArgument(TZBCallbackRec* rec) {
    const int kind = rec->Arg1;
    const int index = rec->Arg3;
    if (kind < 0 || kind > ZE_ARG_TEMPDIR) return ZE_CB_BADCHECK;
    if ((kind == ZE_ARG_FSPEC || kind == ZE_ARG_FSPECEXCL) && index < 0) return ZE_CB_BADCHECK;
    if (kind == ZE_ARG_ZIPCOMMENT) {
        // The whole comment, as long as the end record can hold it.
        const AnsiString& c = ZipComment();
        const size_t n = c.size() < MaxCommentRawReply ? c.size() : MaxCommentRawReply;
        // The comment goes out byte for byte with its length in Arg1, so embedded zeros survive;
        // the fixed ANSI mark skips the UTF-8 test that TextReply would make.
        FCBData->Reply(c.data(), n);
        rec->IsWide = ZE_TEXT_ANSI;
        rec->Arg1 = static_cast<int32_t>(n);
        return ZE_REPLY_TEXT;
    }
    if (kind == ZE_ARG_FSPEC || kind == ZE_ARG_FSPECEXCL) {
        TStringList* list = kind == ZE_ARG_FSPEC ? FIncludeSpecs : FExcludeSpecs;
        // Overwrites the requested index with the list's size, which is why the index was saved at
        // the top.
        rec->Arg3 = list->Count();
        if (index >= list->Count()) {
            // Still points MsgP at an empty string, so the engine doesn't find an earlier reply
            // there.
            TextReply(AnsiString());
            return 0;
        }
        TextReply(list->Get(index));
        return ZE_REPLY_TEXT;
    }
    AnsiString text;
    switch (kind) {
    case ZE_ARG_ARCHIVE: text = FArchiveArg; break;
    case ZE_ARG_PASSWORD: text = FPassword; break;
    case ZE_ARG_ROOTDIR: text = FRootDir; break;
    case ZE_ARG_EXTRBASEDIR: text = FExtrBaseDir; break;
    case ZE_ARG_STORESUFFIX: text = StoreSuffixList(); break;
    case ZE_ARG_TEMPDIR: text = FTempDir; break;
    default: break;
    }
    TextReply(text);
    return ZE_REPLY_TEXT;
}

// ---- stream callback ---------------------------------------------------------------------------

namespace {

// Seek, read or write on a stream the engine holds: 1 when done in full.
int StreamTransfer(TZBStreamRec* rec, TStream* stream) {
    if (!stream) return 0;
    switch (rec->StrmOp) {
    case ZE_STRM_SEEK:
        // The new position replaces the requested offset in the record; a negative one means the
        // seek failed. The origin travels in the low byte of StrmCount.
        rec->StrmOffset =
            stream->Seek(rec->StrmOffset, static_cast<TSeekOrigin>(rec->StrmCount & 0xFF));
        return rec->StrmOffset >= 0 ? 1 : 0;
    case ZE_STRM_READ: {
        int32_t count = rec->StrmCount;
        const int64_t left = stream->Size() - stream->Position();
        // The request is cut to what is left, so reaching the end isn't an error: asking for 100
        // bytes with 30 left reads 30 and returns 1. At or past the end the count is 0.
        if (count > left) count = static_cast<int32_t>(left < 0 ? 0 : left);
        rec->StrmCount = stream->Read(rec->StrmBuffer, count);
        return rec->StrmCount == count ? 1 : 0;
    }
    case ZE_STRM_WRITE: {
        const int32_t want = rec->StrmCount;
        // StrmCount reports the bytes really written, so after a short write the engine sees both
        // the failure and how far it got.
        rec->StrmCount = stream->Write(rec->StrmBuffer, want);
        return rec->StrmCount == want ? 1 : 0;
    }
    default: return 0;
    }
}

}  // namespace

// Finds the stream for the engine's request in a fixed order: the pending source, the owner's
// OnStream event, then the pipe list. Seek, read and write skip this search and use the stream the
// engine passes back in StrmObject. The result is 1 for success and 0 when nobody supplied a
// stream.
int TZBDLLOpr::StreamOp(TZBStreamRec* rec) {
    int result = 0;
    const int op = rec->StrmOp;
    TZBPipeListImp* pipes = PipeList();
    TStream* stream = static_cast<TStream*>(rec->StrmObject);
    int64_t size = 0;
    uint32_t date = 0, attrs = 0;
    bool handled = false;
    auto offer = [&](int what, TStream*& s) {
        if (FOwner && FOwner->OnStream.Assigned())
            FOwner->OnStream(FOwner, what, rec->StrmNumber, s, size, date, attrs);
        // The event counts as having answered only if it leaves a stream in s, even for
        // ZE_STRM_IDENTIFY; filling in size or date alone falls through to the pipes.
        handled = FOwner && FOwner->OnStream.Assigned() && s != nullptr;
    };
    switch (op) {
    case ZE_STRM_IDENTIFY: {
        if (FPendingSource) {
            rec->StrmOffset = FPendingSource->Size();
            rec->StrmDate = FSourceDate;
            rec->StrmAttrs = FSourceAttrs;
            result = 1;
            break;
        }
        TStream* s = nullptr;
        offer(ZE_STRM_IDENTIFY, s);
        if (handled) {
            rec->StrmOffset = size;
            rec->StrmDate = date;
            rec->StrmAttrs = attrs;
            result = 1;
        } else if (pipes && pipes->HasStream(rec->StrmNumber)) {
            TZBPipe* p = pipes->Pipe(rec->StrmNumber);
            rec->StrmOffset = static_cast<int32_t>(p->GetSize());
            rec->StrmDate = p->GetDOSDate();
            rec->StrmAttrs = p->GetAttributes();
            result = 1;
        }
        break;
    }
    case ZE_STRM_CREATE: {
        rec->StrmObject = nullptr;
        if (FPendingSource) {
            // The source may have been read before, so it is rewound to let the engine start at
            // its first byte.
            FPendingSource->SetPosition(0);
            rec->StrmObject = FPendingSource;
            result = 1;
            break;
        }
        TStream* s = nullptr;
        offer(ZE_STRM_CREATE, s);
        if (handled) {
            rec->StrmObject = s;
            result = 1;
        } else if (pipes && pipes->HasStream(rec->StrmNumber)) {
            rec->StrmObject = pipes->Pipe(rec->StrmNumber)->GetStream();
            result = 1;
        }
        break;
    }
    case ZE_STRM_CLOSE: {
        // The component's own stream isn't closed here; the pending source is merely forgotten, so
        // the next request goes to the event or the pipes.
        if (stream && stream == FZipStream) {
            FPendingSource = nullptr;
            rec->StrmObject = nullptr;
            result = 1;
            break;
        }
        TStream* s = stream;
        offer(ZE_STRM_CLOSE, s);
        if (handled) {
            rec->StrmObject = s;
            result = 1;
        } else if (pipes && pipes->HasStream(rec->StrmNumber)) {
            pipes->ReleaseStream(rec->StrmNumber);
            result = 1;
        }
        break;
    }
    case ZE_STRM_SEEK:
    case ZE_STRM_READ:
    case ZE_STRM_WRITE: result = StreamTransfer(rec, stream); break;
    default: break;
    }
    if (op <= ZE_STRM_CLOSE && FVerbosity >= zvVerbose)
        TraceLine(Format("Stream operation %d on %d returns %d", op, rec->StrmNumber, result));
    return result;
}
