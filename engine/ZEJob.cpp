/*
 * Carries the requests of a running command to the component's main or stream callback and turns
 * the answer into a return value, a decoded reply or a thrown ZEStop. The helpers for progress,
 * messages, skips and arguments all funnel into Callback, which fills a record, makes the call,
 * copies the reply and then judges the result. Stream does the same for stream operations with its
 * own record. Both test the abort flag around the call; CloseStream does not, and cannot throw.
 */
#include "engine/ZEJob.h"

#include <string.h>

#include <algorithm>

#include "engine/ZEText.h"

namespace ze {

namespace {

// Longest reply text taken from the component; its buffer is NUL-terminated, this
// only bounds the scan of a broken one.
const size_t kMaxReply = 65536;

uint32_t NextKey([[maybe_unused]] TZBCommandRec* rec)  // unused where records are 64-bit
{
#if ZE_RECORDS_32
    // On 32-bit Windows the key is the record's address, so ZE_Abort takes either.
    return (uint32_t)(uintptr_t)rec;
#else
    static volatile LONG counter = 0;
    // Jobs on different threads draw from one counter, so the increment is interlocked. The first
    // key is 0x5A450001; only 16 bits vary, so keys repeat after 65536 jobs.
    return 0x5A450000u + (uint32_t)(InterlockedIncrement(&counter) & 0xFFFF);
#endif
}

}  // namespace

ZEJob::ZEJob(TZBCommandRec* rec) : rec_(rec), key_(NextKey(rec)) {}

void ZEJob::CheckAbort() const {
    if (abort_ != 0) throw ZEStop{-ZE_ERR_CANCELLED};
}

void ZEJob::ReadReply(int32_t action, int32_t kind, const TZBCallbackRec& cb, int32_t r,
                      ZEReply& reply) const {
    reply.result = r;
    reply.arg1 = cb.Arg1;
    reply.arg2 = cb.Arg2;
    reply.arg3 = cb.Arg3;
    reply.isWide = cb.IsWide;
    reply.text.clear();
    reply.bytes.clear();
    reply.raw.clear();
    // The numbers above are filled in even when no text came, so ArgText can still read a count
    // from them.
    if (r <= 0 || cb.MsgP == nullptr) return;
    if (action == ZE_CB_LEVEL) {
        // Extra data are binary: their length comes in Arg1, bounded by the reply limit.
        if ((r & 1) && cb.Arg1 > 0)
            reply.raw.assign(static_cast<const char*>(cb.MsgP), (size_t)std::min(cb.Arg1, 2048));
        return;
    }
    // Taken by length and not up to a NUL, so zero bytes inside the comment survive in bytes; a
    // zero or negative Arg1 gives an empty one. A wide comment falls through to the NUL-terminated
    // path below.
    if (action == ZE_CB_ARGUMENT && kind == ZE_ARG_ZIPCOMMENT && cb.IsWide != ZE_TEXT_WIDE) {
        // The archive comment comes raw, its length in Arg1: it may be as long as the end
        // record allows.
        size_t n = cb.Arg1 > 0 ? std::min<size_t>((size_t)cb.Arg1, 0xFFFF) : 0;
        reply.bytes.assign(static_cast<const char*>(cb.MsgP), n);
        reply.text = AnsiToWide(reply.bytes);
        return;
    }
    if (cb.IsWide == ZE_TEXT_WIDE) {
        const wchar_t* w = static_cast<const wchar_t*>(cb.MsgP);
        size_t n = 0;
        while (n < kMaxReply && w[n] != 0) ++n;
        reply.text.assign(w, n);
        reply.bytes = WideToUtf8(reply.text);
        return;
    }
    const char* s = static_cast<const char*>(cb.MsgP);
    size_t n = 0;
    while (n < kMaxReply && s[n] != 0) ++n;
    reply.bytes.assign(s, n);
    reply.text = cb.IsWide == ZE_TEXT_UTF8 ? Utf8ToWide(reply.bytes) : AnsiToWide(reply.bytes);
}

int32_t ZEJob::CallbackRaw(int32_t action, const std::wstring* msg, const std::string& data,
                           int32_t level, ZEReply* reply) {
    rawData_ = &data;
    try {
        int32_t r = Callback(action, msg, nullptr, 0, 0, (int32_t)data.size(), level, 0, reply);
        rawData_ = nullptr;
        return r;
    } catch (...) {
        // rawData_ points at the caller's string, so it must be cleared on this path too;
        // otherwise the next callback would send a stale pointer as Msg2P.
        rawData_ = nullptr;
        throw;
    }
}

int32_t ZEJob::Callback(int32_t action, const std::wstring* msg, const std::wstring* msg2,
                        int64_t size, int64_t written, int32_t a1, int32_t a2, int32_t a3,
                        ZEReply* reply) {
    CheckAbort();
    TZBCallbackRec cb;
    memset(&cb, 0, sizeof cb);
    cb.CallerContext = rec_->CallerContext;
    cb.IsZipAction = adding_ ? 1 : 0;
    cb.ActionCode = action;
    cb.IsWide = ZE_TEXT_WIDE;
    cb.MsgP = msg ? msg->c_str() : nullptr;
    cb.Msg2P = msg2 ? msg2->c_str() : nullptr;
    if (rawData_) cb.Msg2P = rawData_->empty() ? nullptr : rawData_->data();
    cb.FileSize = size;
    cb.Written = written;
    cb.Arg1 = a1;
    cb.Arg2 = a2;
    cb.Arg3 = a3;
    cb.CheckCode = ZE_CALLBACK_CHECK;
    int32_t r;
    try {
        r = rec_->MainCallback(&cb);
    } catch (...) {
        // The exception becomes a result code, so the reply and the abort check below are handled
        // as for an ordinary answer.
        r = ZE_CB_EXCEPTION;
    }
    if (reply) ReadReply(action, a1, cb, r, *reply);
    CheckAbort();
    switch (r) {
    case ZE_CB_UNKNOWN: return 0;
    case ZE_CB_CANCELLED: throw ZEStop{-ZE_ERR_CANCELLED};
    case ZE_CB_ABORT: throw ZEStop{-ZE_ERR_ABORTED};
    case ZE_CB_BADCHECK:
        // An argument request gets this code back instead of a stop, and ArgText then reports that
        // nothing was given.
        if (action == ZE_CB_ARGUMENT) return r;
        throw ZEStop{-ZE_ERR_CALLBACK};
    default:
        if (r < 0) throw ZEStop{-ZE_ERR_CALLBACK};
        return r;
    }
}

void ZEJob::SendAbortKey() {
    // The key travels as a signed number with the same 32 bits, so an address above 0x7FFFFFFF
    // shows up negative.
    Callback(ZE_CB_ABORTKEY, nullptr, nullptr, 0, 0, (int32_t)key_, 0, 0);
}

void ZEJob::Progress(int32_t action, const std::wstring* name, int64_t size, int64_t written,
                     int32_t arg1) {
    Callback(action, name, nullptr, size, written, arg1, 0, 0);
}

void ZEJob::Message(int32_t code, const std::wstring& text) {
    Callback(ZE_CB_MESSAGE, &text, nullptr, 0, 0, code, 0, 0);
}

void ZEJob::Info(const std::wstring& text) {
    if (Verbose()) Message(0, text);
}

void ZEJob::Skipped(const std::wstring& name, int32_t err, int32_t skipType) {
    // skipType goes out one higher, so 0 arrives as 1. Results other than ZE_SKIP_STOP that
    // Callback lets through are ignored.
    int32_t r = Callback(ZE_CB_SKIPPED, &name, nullptr, 0, 0, err, skipType + 1, 0);
    if (r == ZE_SKIP_STOP) throw ZEStop{-ZE_ERR_SKIPPING};
}

std::wstring ZEJob::ArgText(int32_t kind, int32_t index, int32_t* count, bool* given,
                            std::string* bytes) {
    ZEReply reply;
    int32_t r = Callback(ZE_CB_ARGUMENT, nullptr, nullptr, 0, 0, kind, 0, index, &reply);
    if (count) *count = reply.arg3;
    if (given) *given = r == ZE_REPLY_TEXT;
    if (bytes) *bytes = r == ZE_REPLY_TEXT ? reply.bytes : std::string();
    return r == ZE_REPLY_TEXT ? reply.text : std::wstring();
}

std::vector<std::wstring> ZEJob::ArgList(int32_t kind) {
    // The count comes with every answer; it is trusted only as far as the component
    // keeps giving texts, so a lying count cannot make this loop long.
    std::vector<std::wstring> list;
    int32_t count = 0;
    bool given = false;
    // Item 0 is asked for before the count is known. A count of 3 then leads to requests for 1 and
    // 2; a count of 0 still keeps this first text.
    std::wstring first = ArgText(kind, 0, &count, &given);
    if (!given) return list;
    list.push_back(first);
    for (int32_t i = 1; i < count && i < 100000; ++i) {
        std::wstring s = ArgText(kind, i, nullptr, &given);
        if (!given) break;
        list.push_back(s);
    }
    return list;
}

TZBStreamRec ZEJob::StreamRec(uint8_t op, int32_t number, void* object) const {
    TZBStreamRec sr;
    memset(&sr, 0, sizeof sr);
    sr.CallerContext = rec_->CallerContext;
    sr.StrmObject = object;
    sr.StrmNumber = number;
    sr.StrmOp = op;
    sr.CheckCode = ZE_STREAM_CHECK;
    return sr;
}

int32_t ZEJob::Stream(uint8_t op, int32_t number, void*& object, void* buffer, int64_t& offset,
                      int32_t& count) {
    CheckAbort();
    // Without a stream callback, object, offset and count stay as the caller passed them.
    if (rec_->StreamCallback == nullptr) return 0;
    TZBStreamRec sr = StreamRec(op, number, object);
    sr.StrmBuffer = buffer;
    sr.StrmOffset = offset;
    sr.StrmCount = count;
    int32_t r;
    try {
        r = rec_->StreamCallback(&sr);
    } catch (...) {
        r = ZE_CB_EXCEPTION;
    }
    if (op == ZE_STRM_IDENTIFY) {
        lastDate_ = sr.StrmDate;
        lastAttrs_ = sr.StrmAttrs;
    }
    // Copied back before anything below can throw, so the caller holds the component's current
    // object and can still pass it to CloseStream.
    object = sr.StrmObject;
    offset = sr.StrmOffset;
    count = sr.StrmCount;
    CheckAbort();
    // Only these two results throw; others, negative ones included, go to the caller to judge.
    if (r == ZE_CB_EXCEPTION || r == ZE_CB_BADCHECK) throw ZEStop{-ZE_ERR_CALLBACK};
    return r;
}

int32_t ZEJob::CloseStream(int32_t number, void*& object) noexcept {
    if (object == nullptr || rec_->StreamCallback == nullptr) {
        object = nullptr;
        return 0;
    }
    TZBStreamRec sr = StreamRec(ZE_STRM_CLOSE, number, object);
    // Cleared before the call, so a second CloseStream does nothing even if this one fails.
    object = nullptr;
    try {
        return rec_->StreamCallback(&sr);
    } catch (...) {
        return ZE_CB_EXCEPTION;
    }
}

}  // namespace ze
