/*
 * Decodes an archive entry in chunks of at most 256 KB. DecodeEntry reads a chunk, decrypts it in
 * place, inflates it when the method is 8, and passes the result through one step that checks the
 * size, extends the CRC, writes to the sink and reports progress. The inflater keeps zlib's state
 * between chunks, so Init has to succeed before the first Feed. Total size and CRC are judged
 * after the last chunk, when the sink already holds the data; a file sink therefore deletes its
 * file unless it is committed.
 */
#include "engine/ZEDecode.h"

#include <windows.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "engine/ZECrypt.h"
#include "engine/ZEJob.h"
#include "engine/ZEText.h"
#include "engine/ZEZipRead.h"

namespace ze {

namespace {

// Also how often the bytes done are reported: every report is a round through the component.
const size_t kChunk = 256 * 1024;

}  // namespace

// Null allocator pointers make zlib use its own, and a null msg lets Why() fall back to its fixed
// text.
ZEInflater::ZEInflater() { memset(&z_, 0, sizeof z_); }

ZEInflater::~ZEInflater() {
    if (ok_) inflateEnd(&z_);
}

bool ZEInflater::Init() {
    // Negative window bits select raw deflate, which carries no zlib header or checksum;
    // DecodeEntry checks the CRC itself.
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    return ok_;
}

ZEInflater::Result ZEInflater::Feed(const unsigned char* in, size_t n,
                                    std::vector<unsigned char>& out, const Emit& emit) {
    if (ended_) return Ended;
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = (uInt)n;
    // With a 256 KB buffer, a chunk that inflates to 600 KB goes round three times and emits 256,
    // 256 and 88 KB; the last round leaves room in the buffer, which ends the loop. The buffer is
    // not resized here, so it must come with a size.
    do {
        z_.next_out = out.data();
        z_.avail_out = (uInt)out.size();
        int r = inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR means that no progress was possible, as when the round before filled the
        // buffer exactly and held nothing back; it is not damage.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Damaged;
        size_t got = out.size() - z_.avail_out;
        // Output is handed on before the end is looked at, since the call that reports the end may
        // also deliver the last bytes.
        if (got && !emit(out.data(), got)) return Stopped;
        if (r == Z_STREAM_END) {
            ended_ = true;
            return Ended;
        }
        if (r == Z_BUF_ERROR) break;  // nothing more without more input
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return More;
}

ZETempFileSink::~ZETempFileSink() { Discard(); }

bool ZETempFileSink::Create(const std::wstring& folder) {
    DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (int i = 0; i < 200; ++i) {
        std::wstring p = folder + Fmt(L"~ze%08lx.tmp", (unsigned long)(seed + (DWORD)i * 7919u));
        if (file_.CreateNew(p.c_str())) {
            // path_ is set once the file has been created here, so Discard cannot delete a file
            // that was there before.
            path_ = p;
            return true;
        }
        // A taken name is worth another try; an error such as a missing folder would meet the next
        // name too.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool ZETempFileSink::CreateAt(const std::wstring& target) {
    if (!file_.CreateNew(target.c_str())) return false;
    path_ = target;
    return true;
}

bool ZETempFileSink::Commit(const std::wstring& target) {
    file_.Close();
    if (path_.empty()) return false;
    if (path_ == target) {
        // The empty path_ is what keeps the file, because Discard deletes whatever path_ names.
        path_.clear();
        return true;
    }
    // The move cannot replace a read-only target, so the attribute is lifted first and put back if
    // the move fails.
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(target.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(target.c_str(), attrs);
        return false;
    }
    path_.clear();
    return true;
}

void ZETempFileSink::Discard() {
    file_.Close();
    if (!path_.empty()) DeleteFileW(path_.c_str());
    path_.clear();
}

// Covers the ways out that skip an explicit Close, such as an exception while decoding; a throw
// leaving a destructor would end the process.
ZEStreamSink::~ZEStreamSink() {
    try {
        Close();
    } catch (...) {
        // the command is ending already; its result says why
    }
}

bool ZEStreamSink::Open() {
    int64_t off = 0;
    int32_t count = 0;
    object_ = nullptr;
    // The object is kept as soon as the component opened it, even when an abort follows.
    if (job_.Stream(ZE_STRM_CREATE, number_, object_, nullptr, off, count) != 1) object_ = nullptr;
    return object_ != nullptr;
}

bool ZEStreamSink::Write(const unsigned char* data, size_t n) {
    // 600 KB go out as 256, 256 and 88 KB. Each piece has to be taken whole: a different count is
    // a failure, and the rest is not sent again.
    while (n > 0) {
        int32_t count = (int32_t)(n > kChunk ? kChunk : n);
        int32_t want = count;
        int64_t off = 0;
        int32_t r = job_.Stream(ZE_STRM_WRITE, number_, object_, const_cast<unsigned char*>(data),
                                off, count);
        if (r != 1 || count != want) return false;
        data += want;
        n -= (size_t)want;
    }
    return true;
}

bool ZEStreamSink::Close() {
    if (!object_) return false;
    // Also with an abort pending: the component gets its stream back either way.
    return job_.CloseStream(number_, object_) == 1;
}

ZEDecodeResult DecodeEntry(ZEJob& job, const ZEZipReader& zr, const ZEEntry& e, int64_t start,
                           uint64_t length, ZECrypt* crypt, ZESink& sink, ZEDecodeOut& out) {
    out = ZEDecodeOut();
    if (e.method != 0 && e.method != 8) {
        out.why = Fmt(L"compression method %u is not supported", (unsigned)e.method);
        return ZEDecodeResult::Unsupported;
    }
    if (e.method == 0 && length != e.usize) {
        out.why = Fmt(L"stored size %llu differs from the size %llu", (unsigned long long)length,
                      (unsigned long long)e.usize);
        return ZEDecodeResult::SizeError;
    }
    std::vector<unsigned char>&in = job.InBuffer(), &outBuf = job.OutBuffer();
    // The buffers belong to the job and are used again for later entries, so they grow here but do
    // not shrink. Stored data needs no output buffer.
    if (in.size() < kChunk) in.resize(kChunk);
    if (e.method == 8 && outBuf.size() < kChunk) outBuf.resize(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t consumed = 0;
    ZEInflater inf;
    if (e.method == 8 && !inf.Init()) {
        out.why = L"decompressor could not start";
        return ZEDecodeResult::DataError;
    }
    // Hands decoded bytes on, refusing anything past the entry's stated size.
    auto emit = [&](const unsigned char* p, size_t n) -> ZEDecodeResult {
        if (n == 0) return ZEDecodeResult::Ok;
        // Subtracting cannot wrap, since written stays at or below usize. With usize 1000 and 900
        // written, a piece of 150 exceeds the 100 left and is refused whole.
        if (n > e.usize - out.written) {
            out.why = Fmt(L"data longer than the stated size %llu", (unsigned long long)e.usize);
            return ZEDecodeResult::SizeError;
        }
        crc = crc32(crc, p, (uInt)n);
        if (!sink.Write(p, n)) {
            out.why = L"write failed";
            return ZEDecodeResult::WriteError;
        }
        out.written += n;
        job.Progress(ZE_CB_PROGRESS, nullptr, (int64_t)n, (int64_t)out.written);
        return ZEDecodeResult::Ok;
    };
    bool ended = e.method == 0;
    // Stored data ends with its length, deflated data with its own end mark. If 300 KB of deflated
    // data are read as 256 and 44 KB and the mark has not come, a third round finds n at 0 and
    // reports the early end.
    while (consumed < length || (e.method == 8 && !ended)) {
        job.CheckAbort();
        size_t n = (size_t)((length - consumed) > kChunk ? kChunk : (length - consumed));
        if (n == 0) {
            out.why = L"compressed data ends too early";
            return ZEDecodeResult::DataError;
        }
        if (!zr.ReadAt(start + (int64_t)consumed, in.data(), n)) {
            out.why = L"read error in the archive";
            return ZEDecodeResult::ReadError;
        }
        consumed += n;
        if (crypt) crypt->Decrypt(in.data(), n);
        if (e.method == 0) {
            ZEDecodeResult r = emit(in.data(), n);
            if (r != ZEDecodeResult::Ok) return r;
            continue;
        }
        ZEDecodeResult emitted = ZEDecodeResult::Ok;
        ZEInflater::Result r =
            inf.Feed(in.data(), n, outBuf, [&](const unsigned char* p, size_t k) {
                emitted = emit(p, k);
                return emitted == ZEDecodeResult::Ok;
            });
        // The inflater knows merely that emit refused; emitted still holds whether the size or the
        // write was the cause.
        if (r == ZEInflater::Stopped) return emitted;
        if (r == ZEInflater::Damaged) {
            out.why = Fmt(L"compressed data is corrupt (%hs)", inf.Why());
            return ZEDecodeResult::DataError;
        }
        ended = r == ZEInflater::Ended;
        if (ended && consumed < length && e.method == 8) {
            // trailing bytes after the end of the deflate stream are ignored
            break;
        }
    }
    // Surplus data was refused in emit, so a difference here means that the data ended properly
    // but came out too short.
    if (out.written != e.usize) {
        out.why = Fmt(L"size %llu differs from the stated size %llu",
                      (unsigned long long)out.written, (unsigned long long)e.usize);
        return ZEDecodeResult::SizeError;
    }
    // Set before the comparison so that the caller can show both CRCs when they differ.
    out.crc = (uint32_t)crc;
    if (out.crc != e.crc) {
        out.why = Fmt(L"CRC %08lX differs from the stored CRC %08lX", (unsigned long)out.crc,
                      (unsigned long)e.crc);
        return ZEDecodeResult::CrcError;
    }
    return ZEDecodeResult::Ok;
}

}  // namespace ze
