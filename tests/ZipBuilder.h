// Builds zip archives in memory for the tests of the zip component and of the engine,
// including broken ones: every header field can be overridden to lie, and the layout of the
// records is handed back so that a test can bend a built archive further. The checksum is
// computed here, not by the code under test.
#pragma once

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zt {

inline void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}
inline void Set16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Set32(std::string& s, size_t at, uint32_t v) {
    Set16(s, at, v & 0xFFFF);
    Set16(s, at + 2, v >> 16);
}
inline uint32_t Get16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1]))
                                             << 8;
}
inline uint32_t Get32(const std::string& s, size_t at) {
    return Get16(s, at) | Get16(s, at + 2) << 16;
}

inline uint32_t CrcUpdate(uint32_t crc, unsigned char b) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    return crc;
}

inline uint32_t Crc(const std::string& d) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : d) crc = CrcUpdate(crc, b);
    return ~crc;
}

inline std::string RawDeflate(const std::string& in) {
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Traditional zip encryption, the encrypting direction.
class Crypt {
public:
    explicit Crypt(const std::string& pw) {
        for (unsigned char c : pw) Update(c);
    }
    std::string Encrypt(const std::string& plain) {
        std::string out(plain);
        for (auto& ch : out) {
            unsigned t = (k2_ | 2) & 0xFFFF;
            unsigned char p = static_cast<unsigned char>(ch);
            ch = static_cast<char>(p ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
            Update(p);
        }
        return out;
    }
    std::string Decrypt(const std::string& cipher) {
        std::string out(cipher);
        for (auto& ch : out) {
            unsigned t = (k2_ | 2) & 0xFFFF;
            ch = static_cast<char>(static_cast<unsigned char>(ch) ^
                                   static_cast<unsigned char>((t * (t ^ 1)) >> 8));
            Update(static_cast<unsigned char>(ch));
        }
        return out;
    }

private:
    void Update(unsigned char c) {
        k0_ = CrcUpdate(k0_, c);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = CrcUpdate(k2_, static_cast<unsigned char>(k1_ >> 24));
    }
    uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

// The 12 bytes ahead of an entry's encrypted data: fixed here, so that every outcome of a
// password is the same in every run; the last byte is the one a password is checked by.
inline std::string EncryptionHeader(uint8_t check) {
    std::string header(12, '\0');
    for (int i = 0; i < 11; ++i) header[i] = static_cast<char>(0x5A + i * 13);
    header[11] = static_cast<char>(check);
    return header;
}

struct Entry {
    std::string name;
    std::string data;
    uint16_t method = 8;
    uint16_t flags = 0;
    uint16_t needed = 20;       // version needed to extract
    uint16_t madeBy = 0x0014;   // FAT host, so names are OEM unless flagged
    uint16_t dosTime = 0x6000;  // 12:00:00
    uint16_t dosDate = 0x5A21;  // 2025-01-01
    uint32_t extAttr = 0x20;
    std::string extra;                      // central extra field
    std::optional<std::string> localExtra;  // the local one, when it is not the central one
    std::string comment;
    std::string password;  // non-empty: traditional encryption
    // lies
    std::optional<uint32_t> crc, csize, usize, offset;
};

// An entry of the given name, contents and method, the other fields at their defaults.
inline Entry E(const std::string& name, const std::string& data, uint16_t method = 8) {
    Entry e;
    e.name = name;
    e.data = data;
    e.method = method;
    return e;
}

struct Options {
    std::string stub;               // bytes in front of the archive
    bool stubInOffsets = false;     // offsets count the stub, as a self-extractor's adjusted ones
    std::optional<uint32_t> count;  // entries announced by the end record
    std::optional<uint32_t> cdSize, cdOffset;
    std::string comment;
    bool zip64End = false;  // Zip64 end record and locator, escaped end record
};

// Where the records of a built archive are, counted from its first byte (stub included).
struct Layout {
    std::vector<size_t> local;
    std::vector<size_t> central;
    size_t centralStart = 0;
    size_t zip64Rec = 0;
    size_t locator = 0;
    size_t eoc = 0;
};

// The fields of one entry's headers as they are written: the lies applied.
struct Fields {
    uint16_t flags;
    uint32_t crc, csize, usize;
};

// The fields the local and the central header share, from the version needed to the sizes.
inline void PutSharedFields(std::string& h, const Entry& e, const Fields& f) {
    Put16(h, e.needed);
    Put16(h, f.flags);
    Put16(h, e.method);
    Put16(h, e.dosTime);
    Put16(h, e.dosDate);
    Put32(h, f.crc);
    Put32(h, f.csize);
    Put32(h, f.usize);
}

inline std::string LocalHeader(const Entry& e, const Fields& f) {
    const std::string& extra = e.localExtra ? *e.localExtra : e.extra;
    std::string h;
    Put32(h, 0x04034B50);
    PutSharedFields(h, e, f);
    Put16(h, static_cast<uint32_t>(e.name.size()));
    Put16(h, static_cast<uint32_t>(extra.size()));
    return h + e.name + extra;
}

inline std::string CentralHeader(const Entry& e, const Fields& f, uint32_t offset) {
    std::string h;
    Put32(h, 0x02014B50);
    Put16(h, e.madeBy);
    PutSharedFields(h, e, f);
    Put16(h, static_cast<uint32_t>(e.name.size()));
    Put16(h, static_cast<uint32_t>(e.extra.size()));
    Put16(h, static_cast<uint32_t>(e.comment.size()));
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, e.extAttr);
    Put32(h, offset);
    return h + e.name + e.extra + e.comment;
}

// A central header of its own, the sizes, checksum and offset taken as the entry states them.
inline std::string CentralHeader(const Entry& e) {
    Fields f{e.flags, e.crc.value_or(0), e.csize.value_or(0), e.usize.value_or(0)};
    return CentralHeader(e, f, e.offset.value_or(0));
}

inline std::string Zip64EndRecord(uint64_t count, uint64_t cdSize, uint64_t cdOffset) {
    std::string r;
    Put32(r, 0x06064B50);
    Put64(r, 44);
    Put16(r, 45);
    Put16(r, 45);
    Put32(r, 0);
    Put32(r, 0);
    Put64(r, count);
    Put64(r, count);
    Put64(r, cdSize);
    Put64(r, cdOffset);
    return r;
}

inline std::string Zip64Locator(uint64_t recordAt, uint32_t disks = 1) {
    std::string r;
    Put32(r, 0x07064B50);
    Put32(r, 0);
    Put64(r, recordAt);
    Put32(r, disks);
    return r;
}

inline std::string Build(const std::vector<Entry>& entries, const Options& o = Options(),
                         Layout* layout = nullptr) {
    Layout l;
    std::string z = o.stub;
    const size_t base = o.stubInOffsets ? 0 : o.stub.size();
    std::vector<Fields> fields;
    std::vector<uint32_t> offsets;
    for (const Entry& e : entries) {
        uint32_t crc = e.crc ? *e.crc : Crc(e.data);
        std::string payload = e.method == 8 ? RawDeflate(e.data) : e.data;
        uint16_t flags = e.flags;
        if (!e.password.empty()) {
            flags |= 1;
            const uint8_t check = (flags & 8) ? (e.dosTime >> 8) : (crc >> 24);
            Crypt c(e.password);
            payload = c.Encrypt(EncryptionHeader(check) + payload);
        }
        Fields f{flags, crc, e.csize ? *e.csize : static_cast<uint32_t>(payload.size()),
                 e.usize ? *e.usize : static_cast<uint32_t>(e.data.size())};
        l.local.push_back(z.size());
        offsets.push_back(e.offset ? *e.offset : static_cast<uint32_t>(z.size() - base));
        fields.push_back(f);
        z += LocalHeader(e, f) + payload;
    }
    l.centralStart = z.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        l.central.push_back(z.size());
        z += CentralHeader(entries[i], fields[i], offsets[i]);
    }
    const uint32_t cdSize = o.cdSize ? *o.cdSize : static_cast<uint32_t>(z.size() - l.centralStart);
    const uint32_t cdOffset =
        o.cdOffset ? *o.cdOffset : static_cast<uint32_t>(l.centralStart - base);
    const uint32_t count = o.count ? *o.count : static_cast<uint32_t>(entries.size());
    if (o.zip64End) {
        l.zip64Rec = z.size();
        z += Zip64EndRecord(count, cdSize, cdOffset);
        l.locator = z.size();
        z += Zip64Locator(l.zip64Rec - base);
    }
    l.eoc = z.size();
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, o.zip64End ? 0xFFFF : count & 0xFFFF);
    Put16(z, o.zip64End ? 0xFFFF : count & 0xFFFF);
    Put32(z, o.zip64End ? 0xFFFFFFFF : cdSize);
    Put32(z, o.zip64End ? 0xFFFFFFFF : cdOffset);
    Put16(z, static_cast<uint32_t>(o.comment.size()));
    z += o.comment;
    if (layout) *layout = l;
    return z;
}

// An extra block: tag, length, data.
inline std::string ExtraBlock(uint16_t tag, const std::string& data) {
    std::string b;
    Put16(b, tag);
    Put16(b, static_cast<uint32_t>(data.size()));
    return b + data;
}

// The Zip64 extra block (0x0001) holding the given values in turn.
inline std::string Zip64Extra(std::initializer_list<uint64_t> values) {
    std::string d;
    for (uint64_t v : values) Put64(d, v);
    return ExtraBlock(0x0001, d);
}

// A Unicode name block (0x7075 for the path, 0x6375 for the comment) for a header name: its
// version, the checksum of the header's name (or a lie) and the UTF-8 name.
inline std::string UnicodeExtra(uint16_t tag, const std::string& headerName,
                                const std::string& utf8, uint8_t version = 1,
                                std::optional<uint32_t> crc = std::nullopt) {
    std::string d(1, static_cast<char>(version));
    Put32(d, crc ? *crc : Crc(headerName));
    return ExtraBlock(tag, d + utf8);
}

// The Unicode path extra block (0x7075) for a header name.
inline std::string UnicodePathExtra(const std::string& headerName, const std::string& utf8,
                                    std::optional<uint32_t> crc = std::nullopt) {
    return UnicodeExtra(0x7075, headerName, utf8, 1, crc);
}

}  // namespace zt
