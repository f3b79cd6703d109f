// Helpers shared by the PNG reader, writer and picture object (not part of the interface).
#pragma once

#include "base/LoadBudget.h"
#include "controls/VisPNGImage.h"

#include <cstdint>

namespace vispng {

// The standard's limit on a chunk length.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// Largest DIB plus alpha plane an image may ask for: what one load may bring in, which the
// 32-bit build can hold beside the rest of the program. A header alone must not make us commit
// more.
constexpr uint64_t kMaxImageBytes = kMaxLoadBytes;

inline uint32_t GetBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t GetBE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Exactly n bytes, else EVisPNGUnexpectedEnd.
void ReadExact(TStream* s, void* buf, size_t n);
// A chunk's data and CRC must fit in what is left of the stream, else EVisPNGUnexpectedEnd.
void CheckChunkLength(TStream* s, uint32_t len);
// Length, type, data and CRC.
void WriteChunk(TStream* s, const char* type, const uint8_t* data, uint32_t size);

// The seven Adam7 passes.
struct TPass {
    uint32_t XStart, XStep, YStart, YStep;
};
constexpr TPass kAdam7[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                             {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
constexpr TPass kNoInterlace = {0, 1, 0, 1};
inline uint32_t PassCount(uint32_t size, uint32_t start, uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

// A sample of a packed row at index i (depth 1, 2, 4 or 8).
inline uint8_t PackedSample(const uint8_t* row, size_t i, int depth) {
    if (depth == 8) return row[i];
    size_t bit = i * size_t(depth);
    int shift = 8 - depth - int(bit & 7);
    return uint8_t((row[bit >> 3] >> shift) & ((1 << depth) - 1));
}
inline void PutPackedSample(uint8_t* row, size_t i, int depth, uint8_t v) {
    if (depth == 8) {
        row[i] = v;
        return;
    }
    size_t bit = i * size_t(depth);
    int shift = 8 - depth - int(bit & 7);
    uint8_t mask = uint8_t(((1 << depth) - 1) << shift);
    row[bit >> 3] = uint8_t((row[bit >> 3] & ~mask) | ((v << shift) & mask));
}

inline uint8_t Paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

}  // namespace vispng
