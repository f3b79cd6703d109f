#include "engine/ZEZipWrite.h"

#include <string.h>

namespace ze {

namespace {

const size_t kOutBuffer = 1 << 20;

uint16_t Get16(const std::string& s, size_t p) {
    return (uint16_t)((unsigned char)s[p] | ((unsigned char)s[p + 1] << 8));
}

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
    Flush();
    if (!SetEndOfFile(h_)) throw ZEWriteFail{GetLastError()};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) throw ZEWriteFail{GetLastError()};
}

void ZEOut::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    used_ = 0;
}

std::string StripExtra(const std::string& extra, uint16_t tag) {
    std::string out;
    size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        uint16_t t = Get16(extra, pos), len = Get16(extra, pos + 2);
        if (len > extra.size() - pos - 4) break;
        if (t != tag) out.append(extra, pos, 4 + (size_t)len);
        pos += 4 + (size_t)len;
    }
    return out;
}

std::string CentralHeader(const ZEOutEntry& e) {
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
    uint16_t needed = e.needed;
    if (z64.Size() > 0 && needed < 45) needed = 45;
    ZEBytes h;
    h.U32(0x02014B50);
    h.U16(e.madeBy);
    h.U16(needed);
    h.U16(e.flags);
    h.U16(e.method);
    h.U16(e.dosTime);
    h.U16(e.dosDate);
    h.U32(e.crc);
    h.U32(bigC ? kZ32 : (uint32_t)e.csize);
    h.U32(bigU ? kZ32 : (uint32_t)e.usize);
    h.U16((uint32_t)e.rawName.size());
    h.U16((uint32_t)(extra.size() > 0xFFFF ? 0 : extra.size()));
    h.U16((uint32_t)e.comment.size());
    h.U16(0);  // disk
    h.U16(e.intAttr);
    h.U32(e.extAttr);
    h.U32(bigO ? kZ32 : (uint32_t)e.offset);
    h.Raw(e.rawName);
    if (extra.size() <= 0xFFFF) h.Raw(extra);
    h.Raw(e.comment);
    return h.Str();
}

std::string EndRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize,
                       const std::string& comment) {
    ZEBytes b;
    bool z64 = count >= 0xFFFF || cdOffset >= kZ32 || cdSize >= kZ32;
    if (z64) {
        uint64_t end64 = cdOffset + cdSize;
        b.U32(0x06064B50);
        b.U64(44);
        b.U16(45);
        b.U16(45);
        b.U32(0);
        b.U32(0);
        b.U64(count);
        b.U64(count);
        b.U64(cdSize);
        b.U64(cdOffset);
        b.U32(0x07064B50);
        b.U32(0);
        b.U64(end64);
        b.U32(1);
    }
    b.U32(0x06054B50);
    b.U16(0);
    b.U16(0);
    uint32_t n16 = count >= 0xFFFF ? 0xFFFF : (uint32_t)count;
    b.U16(n16);
    b.U16(n16);
    b.U32(cdSize >= kZ32 ? kZ32 : (uint32_t)cdSize);
    b.U32(cdOffset >= kZ32 ? kZ32 : (uint32_t)cdOffset);
    std::string c = comment.size() > 0xFFFF ? comment.substr(0, 0xFFFF) : comment;
    b.U16((uint32_t)c.size());
    b.Raw(c);
    return b.Str();
}

}  // namespace ze
