// Writing an archive: a buffered output file with positioned patching, and the records of
// the format as this engine writes them (local and central headers, data descriptors, the
// Zip64 blocks and end records). Every size, offset and count that does not fit its 16- or
// 32-bit field is escaped and carried by a Zip64 record.
#ifndef ZE_ZIPWRITE_H
#define ZE_ZIPWRITE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/ZERecords.h"

namespace ze {

// Thrown by ZEOut when the file cannot be written; err is GetLastError().
struct ZEWriteFail {
    DWORD err;
};

class ZEOut {
public:
    ZEOut() = default;
    ~ZEOut() { Close(); }
    ZEOut(const ZEOut&) = delete;
    ZEOut& operator=(const ZEOut&) = delete;

    // A new file that must not exist yet.
    bool Create(const std::wstring& path);
    void Write(const void* data, size_t n);
    int64_t Tell() const { return pos_; }
    // Moves the write position (flushing first); later writes overwrite.
    void Seek(int64_t pos);
    void Flush();
    // Cuts the file at the current position and closes it; throws on failure.
    void Finish();
    void Close();
    HANDLE Handle() const { return h_; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::vector<unsigned char> buf_;
    size_t used_ = 0;
    int64_t pos_ = 0;
};

// Little-endian record building.
class ZEBytes {
public:
    void U16(uint32_t v) {
        s_.push_back((char)(v & 0xFF));
        s_.push_back((char)((v >> 8) & 0xFF));
    }
    void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void U64(uint64_t v) {
        U32((uint32_t)v);
        U32((uint32_t)(v >> 32));
    }
    void Raw(const std::string& b) { s_ += b; }
    const std::string& Str() const { return s_; }
    size_t Size() const { return s_.size(); }

private:
    std::string s_;
};

// One entry as the central directory describes it.
struct ZEOutEntry {
    uint16_t madeBy = 20;
    uint16_t needed = 20;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t offset = 0;
    uint16_t intAttr = 0;
    uint32_t extAttr = 0;
    std::string rawName;
    std::string extra;  // central extra field without any Zip64 block
    std::string comment;
};

const uint32_t kZ32 = zrec::Escape32;
const uint16_t kTagZip64 = zrec::TagZip64;
const uint16_t kTagNtfs = zrec::TagNtfs;
using zrec::StripExtra;
// Central header of e, with a Zip64 block for what does not fit.
std::string CentralHeader(const ZEOutEntry& e);
// End records for `count` entries whose directory of `cdSize` bytes starts at `cdOffset`
// (Zip64 end record and locator first when needed).
std::string EndRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize,
                       const std::string& comment);

}  // namespace ze

#endif
