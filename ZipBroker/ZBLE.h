// Checked little-endian access to record bytes. Every zip record is decoded through
// TZBReader: a read past the end of what is really there sets a sticky failure and yields 0,
// so a decoder checks Ok() once per record instead of trusting lengths read from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/ZERecords.h"

class TZBReader {
public:
    TZBReader(const void* data, size_t size) : P(static_cast<const uint8_t*>(data)), N(size) {}

    bool Ok() const { return Good; }
    size_t Pos() const { return At; }
    size_t Left() const { return Good ? N - At : 0; }
    bool Has(size_t n) const { return Good && n <= N - At; }

    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    uint64_t U64() { return Take(8); }
    // n raw bytes as a string; "" (and failure) when fewer remain.
    std::string Bytes(size_t n) {
        if (!Has(n)) return Fail(), std::string();
        std::string s(reinterpret_cast<const char*>(P + At), n);
        At += n;
        return s;
    }
    void Skip(size_t n) {
        if (!Has(n))
            Fail();
        else
            At += n;
    }

private:
    uint64_t Take(int n) {
        if (!Has(static_cast<size_t>(n))) return Fail(), 0;
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | P[At + static_cast<size_t>(i)];
        At += static_cast<size_t>(n);
        return v;
    }
    void Fail() { Good = false; }

    const uint8_t* P;
    size_t N;
    size_t At = 0;
    bool Good = true;
};

// Appends little-endian values to a byte string.
class TZBWriter {
public:
    std::string Data;
    void U8(uint8_t v) { Data.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Bytes(const std::string& s) { Data += s; }

private:
    void Put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) Data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
};

inline uint16_t ZBGet16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t ZBGet32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Record signatures and fixed sizes: the one definition the engine shares.
enum : uint32_t {
    ZB_LOCAL_SIG = zrec::SigLocal,
    ZB_CENTRAL_SIG = zrec::SigCentral,
    ZB_EOC_SIG = zrec::SigEnd,
    ZB_EOC64_SIG = zrec::SigEnd64,
    ZB_LOC64_SIG = zrec::SigLoc64,
    ZB_DATADESC_SIG = zrec::SigDataDesc,  // also the spanning marker
};

enum : int {
    ZB_EOC_SIZE = static_cast<int>(zrec::EndSize),
    ZB_EOC64_SIZE = static_cast<int>(zrec::End64Size),
    ZB_LOC64_SIZE = static_cast<int>(zrec::Loc64Size),
    ZB_CENTRAL_SIZE = static_cast<int>(zrec::CentralSize),
    ZB_LOCAL_SIZE = static_cast<int>(zrec::LocalSize),
    ZB_EOC_SCAN = static_cast<int>(zrec::EndScan),  // the longest comment plus the end record
};
