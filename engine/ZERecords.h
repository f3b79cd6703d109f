// The zip format's records, defined once for the engine's reader and writer and for the
// component's record code: signatures, fixed sizes, extra-block tags, and the fixed parts
// of the local header, central header, end record, Zip64 end record and locator with their
// little-endian decoding and encoding. Names, extra fields and comments follow the fixed
// parts; their lengths are fields of the records.
//
// Plain C++ with no dependency on the rest of the project, like ZEContract.h.
#ifndef ZE_RECORDS_H
#define ZE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zrec {

enum : uint32_t {
    SigLocal = 0x04034B50,
    SigCentral = 0x02014B50,
    SigEnd = 0x06054B50,
    SigEnd64 = 0x06064B50,
    SigLoc64 = 0x07064B50,
    SigDataDesc = 0x08074B50  // also the marker at the start of a spanned archive
};

enum : size_t {
    LocalSize = 30,
    CentralSize = 46,
    EndSize = 22,
    End64Size = 56,
    Loc64Size = 20,
    EndScan = EndSize + 0xFFFF  // the end record with the longest comment
};

enum : uint16_t {
    TagZip64 = 0x0001,
    TagNtfs = 0x000A,
    TagUnicodePath = 0x7075
};

// Escape values of fields whose true value is in a Zip64 record or block.
const uint32_t Escape32 = 0xFFFFFFFFu;
const uint16_t Escape16 = 0xFFFF;

inline uint16_t Get16(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return (uint16_t)(b[0] | (b[1] << 8));
}
inline uint32_t Get32(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
inline uint64_t Get64(const void* p) {
    return Get32(p) | ((uint64_t)Get32(static_cast<const unsigned char*>(p) + 4) << 32);
}
inline void Put16(std::string& s, uint32_t v) {
    s.push_back((char)(v & 0xFF));
    s.push_back((char)((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, (uint32_t)v);
    Put32(s, (uint32_t)(v >> 32));
}

// Local header, 30 bytes before the name and the extra field.
struct LocalHeader {
    uint16_t needed = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
    uint32_t crc = 0, csize = 0, usize = 0;
    uint16_t nameLen = 0, extraLen = 0;

    // p holds LocalSize bytes; false when the signature is not there.
    bool Decode(const unsigned char* p) {
        if (Get32(p) != SigLocal) return false;
        needed = Get16(p + 4);
        flags = Get16(p + 6);
        method = Get16(p + 8);
        dosTime = Get16(p + 10);
        dosDate = Get16(p + 12);
        crc = Get32(p + 14);
        csize = Get32(p + 18);
        usize = Get32(p + 22);
        nameLen = Get16(p + 26);
        extraLen = Get16(p + 28);
        return true;
    }
    void Encode(std::string& s) const {
        Put32(s, SigLocal);
        Put16(s, needed);
        Put16(s, flags);
        Put16(s, method);
        Put16(s, dosTime);
        Put16(s, dosDate);
        Put32(s, crc);
        Put32(s, csize);
        Put32(s, usize);
        Put16(s, nameLen);
        Put16(s, extraLen);
    }
    // Offsets inside the record of the fields patched once the data are written.
    static const size_t CrcAt = 14;
};

// Central header, 46 bytes before the name, the extra field and the comment.
struct CentralHeader {
    uint16_t madeBy = 0, needed = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
    uint32_t crc = 0, csize = 0, usize = 0;
    uint16_t nameLen = 0, extraLen = 0, commentLen = 0, diskStart = 0, intAttr = 0;
    uint32_t extAttr = 0, offset = 0;

    bool Decode(const unsigned char* p) {
        if (Get32(p) != SigCentral) return false;
        madeBy = Get16(p + 4);
        needed = Get16(p + 6);
        flags = Get16(p + 8);
        method = Get16(p + 10);
        dosTime = Get16(p + 12);
        dosDate = Get16(p + 14);
        crc = Get32(p + 16);
        csize = Get32(p + 20);
        usize = Get32(p + 24);
        nameLen = Get16(p + 28);
        extraLen = Get16(p + 30);
        commentLen = Get16(p + 32);
        diskStart = Get16(p + 34);
        intAttr = Get16(p + 36);
        extAttr = Get32(p + 38);
        offset = Get32(p + 42);
        return true;
    }
    void Encode(std::string& s) const {
        Put32(s, SigCentral);
        Put16(s, madeBy);
        Put16(s, needed);
        Put16(s, flags);
        Put16(s, method);
        Put16(s, dosTime);
        Put16(s, dosDate);
        Put32(s, crc);
        Put32(s, csize);
        Put32(s, usize);
        Put16(s, nameLen);
        Put16(s, extraLen);
        Put16(s, commentLen);
        Put16(s, diskStart);
        Put16(s, intAttr);
        Put32(s, extAttr);
        Put32(s, offset);
    }
};

// End of central directory record, 22 bytes before the archive comment.
struct EndRecord {
    uint16_t disk = 0, cdDisk = 0, diskEntries = 0, entries = 0;
    uint32_t cdSize = 0, cdOffset = 0;
    uint16_t commentLen = 0;

    bool Decode(const unsigned char* p) {
        if (Get32(p) != SigEnd) return false;
        disk = Get16(p + 4);
        cdDisk = Get16(p + 6);
        diskEntries = Get16(p + 8);
        entries = Get16(p + 10);
        cdSize = Get32(p + 12);
        cdOffset = Get32(p + 16);
        commentLen = Get16(p + 20);
        return true;
    }
    void Encode(std::string& s) const {
        Put32(s, SigEnd);
        Put16(s, disk);
        Put16(s, cdDisk);
        Put16(s, diskEntries);
        Put16(s, entries);
        Put32(s, cdSize);
        Put32(s, cdOffset);
        Put16(s, commentLen);
    }
};

// Zip64 end of central directory record (version 1, no extensible data).
struct End64Record {
    uint64_t recordSize = End64Size - 12;
    uint16_t madeBy = 45, needed = 45;
    uint32_t disk = 0, cdDisk = 0;
    uint64_t diskEntries = 0, entries = 0, cdSize = 0, cdOffset = 0;

    bool Decode(const unsigned char* p) {
        if (Get32(p) != SigEnd64) return false;
        recordSize = Get64(p + 4);
        madeBy = Get16(p + 12);
        needed = Get16(p + 14);
        disk = Get32(p + 16);
        cdDisk = Get32(p + 20);
        diskEntries = Get64(p + 24);
        entries = Get64(p + 32);
        cdSize = Get64(p + 40);
        cdOffset = Get64(p + 48);
        return true;
    }
    void Encode(std::string& s) const {
        Put32(s, SigEnd64);
        Put64(s, recordSize);
        Put16(s, madeBy);
        Put16(s, needed);
        Put32(s, disk);
        Put32(s, cdDisk);
        Put64(s, diskEntries);
        Put64(s, entries);
        Put64(s, cdSize);
        Put64(s, cdOffset);
    }
};

// Zip64 end of central directory locator, right before the end record.
struct Locator64 {
    uint32_t end64Disk = 0;
    uint64_t end64Offset = 0;
    uint32_t disks = 1;

    bool Decode(const unsigned char* p) {
        if (Get32(p) != SigLoc64) return false;
        end64Disk = Get32(p + 4);
        end64Offset = Get64(p + 8);
        disks = Get32(p + 16);
        return true;
    }
    void Encode(std::string& s) const {
        Put32(s, SigLoc64);
        Put32(s, end64Disk);
        Put64(s, end64Offset);
        Put32(s, disks);
    }
};

// Finds the first extra block `tag`: its body and the body's size, only when it lies wholly
// within the field.
inline bool FindExtra(const std::string& extra, uint16_t tag, const unsigned char*& data,
                      size_t& size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t n = extra.size(), pos = 0;
    while (pos + 4 <= n) {
        uint16_t t = Get16(p + pos), len = Get16(p + pos + 2);
        if (len > n - pos - 4) return false;
        if (t == tag) {
            data = p + pos + 4;
            size = len;
            return true;
        }
        pos += 4 + (size_t)len;
    }
    return false;
}

// The extra field without its blocks of `tag` (a broken tail is dropped too).
inline std::string StripExtra(const std::string& extra, uint16_t tag) {
    std::string out;
    size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        uint16_t t = Get16(extra.data() + pos), len = Get16(extra.data() + pos + 2);
        if (len > extra.size() - pos - 4) break;
        if (t != tag) out.append(extra, pos, 4 + (size_t)len);
        pos += 4 + (size_t)len;
    }
    return out;
}

}  // namespace zrec

#endif  // ZE_RECORDS_H
