// Reading an archive: end records (with Zip64), the central directory and local
// headers. Every length, count and offset read from the file is checked against
// what the file really holds before it is used; nothing is allocated by a count.
#ifndef ZE_ZIPREAD_H
#define ZE_ZIPREAD_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/ZEFile.h"

namespace ze {

struct ZEEntry {
    size_t index = 0;  // place in the central directory
    uint16_t madeBy = 0;
    uint16_t needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t localOffset = 0;  // corrected for a stub in front of the archive
    int64_t dataStart = 0;     // after the local header, once that was checked
    uint32_t extAttr = 0;
    uint16_t intAttr = 0;
    std::string rawName;
    std::string comment;  // raw bytes
    std::string extra;    // central extra field
    std::wstring name;    // decoded, '/' as stored
    bool utf8Name = false;
    bool hasNtfsTime = false;
    FILETIME ntfsMTime{}, ntfsATime{}, ntfsCTime{};
    const wchar_t* invalid = nullptr;  // why the record cannot be used, or null

    bool Encrypted() const { return (flags & 1) != 0; }
    bool IsDir() const { return !name.empty() && (name.back() == L'/' || name.back() == L'\\'); }
    // An MS-DOS volume label stored as an entry (attribute 0x08): no file to extract.
    bool IsVolumeLabel() const {
        unsigned host = madeBy >> 8;
        return (extAttr & 0x18) == 0x08 && usize == 0 && !IsDir() &&
               (host == 0 || host == 6 || host == 11 || host == 14);
    }
};

class ZEZipReader {
public:
    // Opens the archive and locates its central directory. On failure returns
    // the ZE_ERR_* number and a text.
    int32_t Open(const std::wstring& path, std::wstring& why);
    // Reads every central header that lies wholly within the directory. Names are
    // decoded by the record's name encoding and code page. Warnings are listed.
    int32_t ReadCentral(std::vector<ZEEntry>& entries, int32_t nameEncoding, uint32_t codePage,
                        std::vector<std::wstring>& warnings);
    // Lies found and worked around while locating the directory.
    const std::vector<std::wstring>& Warnings() const { return warnings_; }
    bool ReadAt(int64_t off, void* buf, size_t n) const { return file_.ReadAt(off, buf, n); }

    void Close() { file_.Close(); }
    int64_t StubOffset() const { return delta_; }
    int64_t CentralStart() const { return cdStart_; }
    bool IsZip64() const { return zip64_; }

private:
    int32_t LocateCentral(std::wstring& why);
    // Fits the directory the end records claim between the data and cdEnd, working
    // around a stub in front and a wrong size; sets cdStart_, cdSize_ and delta_.
    int32_t PlaceCentral(uint64_t cdOffset, uint64_t cdSize, int64_t cdEnd, std::wstring& why);
    bool CentralAt(int64_t pos) const;  // a central header's signature stands at pos
    const wchar_t* CheckLocal(ZEEntry& e) const;

    ZEFile file_;
    int64_t size_ = 0;
    int64_t delta_ = 0;    // bytes in front of the archive (offsets add this)
    int64_t cdStart_ = 0;  // real position of the central directory
    int64_t cdSize_ = 0;
    uint64_t count_ = 0;
    bool zip64_ = false;
    std::vector<std::wstring> warnings_;
};

}  // namespace ze

#endif
