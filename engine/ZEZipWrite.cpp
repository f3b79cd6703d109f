/*
 * Writes archive bytes to disk through a one-megabyte buffer and builds the central directory and
 * end records as byte strings. pos_ counts bytes accepted, so it runs ahead of the file by the
 * used_ bytes still in the buffer; whatever moves or cuts the file must flush first. Create has to
 * succeed before the first Write, and Finish completes the output, whereas Close alone drops what
 * is still buffered. Failed writes leave as ZEWriteFail.
 */
#include "engine/ZEZipWrite.h"

#include <string.h>

namespace ze {

namespace {

const size_t kOutBuffer = 1 << 20;

}  // namespace

bool ZEOut::Create(const std::wstring& path) {
    Close();
    h_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    pos_ = 0;
    used_ = 0;
    if (h_ == INVALID_HANDLE_VALUE) return false;
    buf_.resize(kOutBuffer);
    return true;
}

void ZEOut::Flush() {
    const unsigned char* p = buf_.data();
    size_t n = used_;
    while (n > 0) {
        DWORD done = 0;
        // WriteFile may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // call that writes nothing counts as a failure, or the loop would not end.
        if (!WriteFile(h_, p, (DWORD)n, &done, nullptr) || done == 0) {
            DWORD err = GetLastError();
            throw ZEWriteFail{err ? err : ERROR_WRITE_FAULT};
        }
        p += done;
        n -= done;
    }
    used_ = 0;
}

void ZEOut::Write(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    pos_ += (int64_t)n;
    // A block at least as large as the buffer goes straight to the file, after the older buffered
    // bytes so that the order holds.
    if (n >= buf_.size()) {
        Flush();
        while (n > 0) {
            DWORD want = n > 0x1000000 ? 0x1000000 : (DWORD)n, done = 0;
            if (!WriteFile(h_, p, want, &done, nullptr) || done == 0) {
                DWORD err = GetLastError();
                throw ZEWriteFail{err ? err : ERROR_WRITE_FAULT};
            }
            p += done;
            n -= done;
        }
        return;
    }
    // With 1,000,000 bytes used and 100,000 coming, the sum passes 1,048,576: the buffer is
    // emptied and the copy starts at 0.
    if (used_ + n > buf_.size()) Flush();
    memcpy(buf_.data() + used_, p, n);
    used_ += n;
}

void ZEOut::Seek(int64_t pos) {
    Flush();
    LARGE_INTEGER li;
    li.QuadPart = pos;
    if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN)) throw ZEWriteFail{GetLastError()};
    pos_ = pos;
}

void ZEOut::Finish() {
    // The cut falls at the file position, so after patching an earlier record the caller must Seek
    // back to the end first.
    Flush();
    if (!SetEndOfFile(h_)) throw ZEWriteFail{GetLastError()};
    HANDLE h = h_;
    // Cleared before closing, so that a throw here does not make the destructor close the handle
    // again.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) throw ZEWriteFail{GetLastError()};
}

void ZEOut::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    used_ = 0;
}

std::string CentralHeader(const ZEOutEntry& e) {
    // A value equal to the mark is escaped too, since it would read as the mark itself.
    bool bigU = e.usize >= kZ32, bigC = e.csize >= kZ32, bigO = e.offset >= kZ32;
    ZEBytes z64;
    if (bigU) z64.U64(e.usize);
    if (bigC) z64.U64(e.csize);
    if (bigO) z64.U64(e.offset);
    std::string extra = e.extra;
    if (z64.Size() > 0) {
        ZEBytes blk;
        blk.U16(kTagZip64);
        blk.U16((uint32_t)z64.Size());
        blk.Raw(z64.Str());
        extra = blk.Str() + extra;
    }
    if (extra.size() > 0xFFFF) extra = StripExtra(extra, kTagNtfs);
    // "Version needed" is the local header's: the writer settles it before that is written.
    uint16_t needed = e.needed;
    if (extra.size() > 0xFFFF) extra.clear();
    zrec::CentralHeader h;
    h.madeBy = e.madeBy;
    h.needed = needed;
    h.flags = e.flags;
    h.method = e.method;
    h.dosTime = e.dosTime;
    h.dosDate = e.dosDate;
    h.crc = e.crc;
    h.csize = bigC ? kZ32 : (uint32_t)e.csize;
    h.usize = bigU ? kZ32 : (uint32_t)e.usize;
    h.nameLen = (uint16_t)e.rawName.size();
    h.extraLen = (uint16_t)extra.size();
    h.commentLen = (uint16_t)e.comment.size();
    h.intAttr = e.intAttr;
    h.extAttr = e.extAttr;
    h.offset = bigO ? kZ32 : (uint32_t)e.offset;
    std::string s;
    h.Encode(s);
    return s + e.rawName + extra + e.comment;
}

std::string EndRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize,
                       const std::string& comment) {
    std::string s;
    bool z64 = count >= 0xFFFF || cdOffset >= kZ32 || cdSize >= kZ32;
    if (z64) {
        zrec::End64Record e64;
        e64.diskEntries = e64.entries = count;
        e64.cdSize = cdSize;
        e64.cdOffset = cdOffset;
        e64.Encode(s);
        zrec::Locator64 loc;
        // The Zip64 end record is expected directly behind the directory, so this string must be
        // written there.
        loc.end64Offset = cdOffset + cdSize;
        loc.Encode(s);
    }
    zrec::EndRecord end;
    end.diskEntries = end.entries = count >= 0xFFFF ? zrec::Escape16 : (uint16_t)count;
    end.cdSize = cdSize >= kZ32 ? kZ32 : (uint32_t)cdSize;
    end.cdOffset = cdOffset >= kZ32 ? kZ32 : (uint32_t)cdOffset;
    std::string c = comment.size() > 0xFFFF ? comment.substr(0, 0xFFFF) : comment;
    end.commentLen = (uint16_t)c.size();
    end.Encode(s);
    return s + c;
}

}  // namespace ze
