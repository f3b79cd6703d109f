// Builds zip archives in memory for the engine tests, including broken ones:
// every header field can be overridden to lie.
#ifndef TESTS_ENGINE_ZIPBUILDER_H
#define TESTS_ENGINE_ZIPBUILDER_H

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace zt {

// Low byte first, whatever the host's byte order; bits above 16 are dropped. Put32 and Put64 build
// on this, so 0x04034B50 comes out as 50 4B 03 04.
inline void Put16(std::string& s, uint32_t v) {
    s += (char)(v & 0xFF);
    s += (char)((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, (uint32_t)v);
    Put32(s, (uint32_t)(v >> 32));
}

inline uint32_t Crc(const std::string& d) {
    return (uint32_t)crc32(0L, reinterpret_cast<const Bytef*>(d.data()), (uInt)d.size());
}

inline std::string RawDeflate(const std::string& in) {
    z_stream z;
    // Zeroed allocator fields make zlib use its own allocation functions.
    memset(&z, 0, sizeof z);
    // Negative window bits give a bare deflate stream without zlib header and checksum, the form
    // zip entries hold.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so one deflate call with Z_FINISH completes the stream;
    // the excess is cut off by total_out.
    std::string out(deflateBound(&z, (uLong)in.size()) + 16, '\0');
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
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
    // The keys advance with each plain byte, so the output depends on everything encrypted before
    // it. An entry's header and payload must therefore go through one object in order.
    std::string Encrypt(const std::string& plain) {
        std::string out(plain);
        for (auto& ch : out) {
            // With t at most 0xFFFF, the product below still fits in 32 bits.
            unsigned t = (k2_ | 2) & 0xFFFF;
            unsigned char p = (unsigned char)ch;
            ch = (char)(p ^ (unsigned char)((t * (t ^ 1)) >> 8));
            Update(p);
        }
        return out;
    }

private:
    // One table step of CRC-32, without the inversion crc32() applies before and after.
    static uint32_t C(uint32_t crc, unsigned char b) {
        return get_crc_table()[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    // The order matters: k1_ takes the new k0_, and k2_ takes the top byte of the new k1_.
    void Update(unsigned char c) {
        k0_ = C(k0_, c);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = C(k2_, (unsigned char)(k1_ >> 24));
    }
    uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

// The optional fields override computed values. Being optional, they can also lie with 0, as a
// test does with offset.
struct Entry {
    std::string name;
    std::string data;
    uint16_t method = 8;
    uint16_t flags = 0;
    uint16_t madeBy = 0x0014;   // FAT host, so names are OEM unless flagged
    uint16_t dosTime = 0x6000;  // 12:00:00
    // Years count from 1980: 45 << 9 | 1 << 5 | 1 = 0x5A21.
    uint16_t dosDate = 0x5A21;  // 2025-01-01
    uint32_t extAttr = 0x20;
    std::string extra;     // central and local extra field
    std::string password;  // non-empty: traditional encryption
    // lies
    std::optional<uint32_t> crc, csize, usize, offset;
};

struct Options {
    std::string stub;               // bytes in front of the archive
    std::optional<uint32_t> count;  // entries announced by the end record
    std::optional<uint32_t> cdSize, cdOffset;
    std::string comment;
};

// Local headers with payloads and central headers grow side by side and are joined at the end.
// Offsets ignore the stub: with 100 stub bytes the first entry still states 0 but lies at 100.
inline std::string Build(const std::vector<Entry>& entries, const Options& o = Options()) {
    std::string body, cd;
    for (const Entry& e : entries) {
        uint32_t crc = e.crc ? *e.crc : Crc(e.data);
        // Any method other than 8 leaves the data uncompressed, whatever the header claims.
        std::string payload = e.method == 8 ? RawDeflate(e.data) : e.data;
        uint16_t flags = e.flags;
        if (!e.password.empty()) {
            flags |= 1;
            std::string header(12, '\0');
            for (int i = 0; i < 11; ++i) header[i] = (char)(0x5A + i * 13);
            // A reader checks the password against this last byte: the CRC's top byte, or with
            // flag bit 3 the time's high byte, 0x60 for 0x6000. An overridden crc changes it too.
            header[11] = (flags & 8) ? (char)(e.dosTime >> 8) : (char)(crc >> 24);
            Crypt c(e.password);
            payload = c.Encrypt(header + payload);
        }
        // Taken after encryption, so the compressed size includes the 12 header bytes while usize
        // doesn't.
        uint32_t csize = e.csize ? *e.csize : (uint32_t)payload.size();
        uint32_t usize = e.usize ? *e.usize : (uint32_t)e.data.size();
        // Must be read before body grows, as it marks where this entry's local header begins.
        uint32_t offset = e.offset ? *e.offset : (uint32_t)body.size();
        std::string lh;
        Put32(lh, 0x04034B50);
        Put16(lh, 20);
        Put16(lh, flags);
        Put16(lh, e.method);
        Put16(lh, e.dosTime);
        Put16(lh, e.dosDate);
        Put32(lh, crc);
        Put32(lh, csize);
        Put32(lh, usize);
        Put16(lh, (uint32_t)e.name.size());
        Put16(lh, (uint32_t)e.extra.size());
        body += lh + e.name + e.extra + payload;
        std::string ch;
        Put32(ch, 0x02014B50);
        Put16(ch, e.madeBy);
        Put16(ch, 20);
        Put16(ch, flags);
        Put16(ch, e.method);
        Put16(ch, e.dosTime);
        Put16(ch, e.dosDate);
        Put32(ch, crc);
        Put32(ch, csize);
        Put32(ch, usize);
        Put16(ch, (uint32_t)e.name.size());
        Put16(ch, (uint32_t)e.extra.size());
        Put16(ch, 0);
        Put16(ch, 0);
        Put16(ch, 0);
        Put32(ch, e.extAttr);
        Put32(ch, offset);
        cd += ch + e.name + e.extra;
    }
    std::string end;
    uint32_t count = o.count ? *o.count : (uint32_t)entries.size();
    Put32(end, 0x06054B50);
    Put16(end, 0);
    Put16(end, 0);
    // Written twice, for this disk and for the whole archive; only the low 16 bits fit.
    Put16(end, count & 0xFFFF);
    Put16(end, count & 0xFFFF);
    Put32(end, o.cdSize ? *o.cdSize : (uint32_t)cd.size());
    Put32(end, o.cdOffset ? *o.cdOffset : (uint32_t)body.size());
    Put16(end, (uint32_t)o.comment.size());
    return o.stub + body + cd + end + o.comment;
}

// The Unicode path extra block (0x7075) for a header name.
inline std::string UnicodePathExtra(const std::string& headerName, const std::string& utf8,
                                    std::optional<uint32_t> crc = std::nullopt) {
    std::string x;
    Put16(x, 0x7075);
    // The 5 covers the version byte and the CRC, so a five-byte name gives 10.
    Put16(x, (uint32_t)(5 + utf8.size()));
    x += (char)1;
    // The CRC ties the block to the header name; passing another value makes a block that doesn't
    // match it.
    Put32(x, crc ? *crc : Crc(headerName));
    return x + utf8;
}

}  // namespace zt

#endif
