// Decoding of the image data: the IDAT run is inflated row by row, unfiltered and copied into
// the header's DIB and alpha plane.
#include "controls/VisPNGImage.h"
#include "controls/VisPNGInternal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace vispng;

namespace {

// Feeds the data of consecutive IDAT chunks to inflate, checking each chunk's CRC.
class TIdatReader {
public:
    TIdatReader(TStream* s, uint32_t size) : FStream(s), FLeft(size) {
        FCrc = VisPNGUpdateCrc(0, "IDAT", 4);
        FBuffer.resize(65535);
    }
    // Gives inflate more input; moves on to the next IDAT chunk when this one is used up.
    void Fill(z_stream& zs) {
        while (FLeft == 0) NextChunk();
        uint32_t n = std::min<uint32_t>(FLeft, static_cast<uint32_t>(FBuffer.size()));
        ReadExact(FStream, FBuffer.data(), n);
        FCrc = VisPNGUpdateCrc(FCrc, FBuffer.data(), n);
        FLeft -= n;
        zs.next_in = FBuffer.data();
        zs.avail_in = n;
    }
    // The rows are complete: the rest of the current chunk's data is read (and checked), so
    // that the reader goes on at the next chunk.
    void Finish() {
        while (FLeft > 0) {
            uint32_t n = std::min<uint32_t>(FLeft, static_cast<uint32_t>(FBuffer.size()));
            ReadExact(FStream, FBuffer.data(), n);
            FCrc = VisPNGUpdateCrc(FCrc, FBuffer.data(), n);
            FLeft -= n;
        }
        CheckCrc();
    }

private:
    void CheckCrc() {
        uint8_t c[4];
        ReadExact(FStream, c, 4);
        if (GetBE32(c) != FCrc) throw EVisPNGCRCError(Format(VisPNGText::BadCRC, "IDAT"));
    }
    void NextChunk() {
        CheckCrc();
        uint8_t head[8];
        ReadExact(FStream, head, 8);
        if (std::memcmp(head + 4, "IDAT", 4) != 0)
            throw EVisPNGMissingMultipleIDAT(VisPNGText::MissingMultipleIDAT);
        FLeft = GetBE32(head);
        CheckChunkLength(FStream, FLeft);
        FCrc = VisPNGUpdateCrc(0, "IDAT", 4);
    }
    TStream* FStream;
    uint32_t FLeft;
    uint32_t FCrc;
    std::vector<uint8_t> FBuffer;
};

// Frees the inflate state on every way out.
struct TInflater {
    z_stream Z{};
    TInflater() {
        int r = inflateInit(&Z);
        if (r != Z_OK)
            throw EVisPNGZLIBError(AnsiString(VisPNGText::ZLIBError) + VisPNGZlibText(r));
    }
    ~TInflater() { inflateEnd(&Z); }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;
};

void Unfilter(uint8_t* cur, const uint8_t* prev, size_t n, int bpp) {
    uint8_t filter = cur[0];
    uint8_t* x = cur + 1;
    const uint8_t* b = prev + 1;
    size_t d = static_cast<size_t>(bpp);
    switch (filter) {
    case 1:
        for (size_t i = d; i < n; ++i) x[i] = uint8_t(x[i] + x[i - d]);
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) x[i] = uint8_t(x[i] + b[i]);
        break;
    case 3:
        for (size_t i = 0; i < n; ++i) x[i] = uint8_t(x[i] + ((i >= d ? x[i - d] : 0) + b[i]) / 2);
        break;
    case 4:
        for (size_t i = 0; i < d && i < n; ++i) x[i] = uint8_t(x[i] + b[i]);
        for (size_t i = d; i < n; ++i) x[i] = uint8_t(x[i] + Paeth(x[i - d], b[i], b[i - d]));
        break;
    default: break;  // 0, and unknown types: the bytes as they are
    }
}

// Copies one decoded row (pixels xs, xs + step, ...) into image row y of the DIB.
void CopyRow(TVisPNGChunkIHDR* h, const uint8_t* dec, const uint8_t* src, uint32_t y, uint32_t xs,
             uint32_t step, uint32_t count) {
    uint8_t* row = h->Row(y);
    uint8_t* alpha = h->AlphaRow(y);
    int depth = h->BitDepth;
    switch (h->ColorType) {
    case 0:
    case 3:
        if (step == 1 && depth != 2 && depth != 16) {
            std::memcpy(row, src, h->PngRowBytes(count));
            return;
        }
        for (uint32_t k = 0; k < count; ++k) {
            uint8_t v = depth == 16 ? src[k * 2] : PackedSample(src, k, depth);
            PutPackedSample(row, xs + k * step, h->BitCount(), v);
        }
        return;
    case 4: {
        int w = depth / 8;  // bytes per sample; the high byte comes first
        for (uint32_t k = 0; k < count; ++k) {
            row[xs + k * step] = src[k * 2 * w];
            alpha[xs + k * step] = src[k * 2 * w + w];
        }
        return;
    }
    case 2:
    case 6: {
        int ch = h->ColorType == 2 ? 3 : 4;
        size_t w = size_t(depth / 8), px = size_t(ch) * w;
        if (depth == 8 && step == 1) {  // the common case, kept tight
            uint8_t* d = row;
            if (ch == 4)
                for (uint32_t k = 0; k < count; ++k, src += 4, d += 3) {
                    d[0] = dec[src[2]];
                    d[1] = dec[src[1]];
                    d[2] = dec[src[0]];
                    alpha[k] = src[3];
                }
            else
                for (uint32_t k = 0; k < count; ++k, src += 3, d += 3) {
                    d[0] = dec[src[2]];
                    d[1] = dec[src[1]];
                    d[2] = dec[src[0]];
                }
            return;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* s = src + k * px;
            uint32_t x = xs + k * step;
            uint8_t* d = row + size_t(x) * 3;
            d[0] = dec[s[2 * w]];
            d[1] = dec[s[w]];
            d[2] = dec[s[0]];
            if (ch == 4) alpha[x] = s[3 * w];
        }
        return;
    }
    default: return;
    }
}

}  // namespace

bool TVisPNGChunkIDAT::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    SetType(type);
    TVisPNGChunkIHDR* h = FOwner->Header();
    if (h->HasPalette() && (h->ColorType == 0 || h->ColorType == 4)) h->BuildGreyPalette();
    CheckChunkLength(s, size);
    TIdatReader reader(s, size);
    TInflater inf;
    z_stream& zs = inf.Z;
    int bpp = h->FilterDistance();
    bool interlaced = h->InterlaceMethod == 1;
    std::vector<uint8_t> cur, prev;
    try {
        size_t full = h->PngRowBytes(h->Width) + 1;
        cur.resize(full);
        prev.resize(full);
    } catch (const std::bad_alloc&) {
        throw EVisPNGOutMemory(VisPNGText::OutMemory);
    }
    GdiFlush();
    bool ended = false;
    for (int p = 0; p < (interlaced ? 7 : 1) && !ended; ++p) {
        const TPass& pass = interlaced ? kAdam7[p] : kNoInterlace;
        uint32_t cols = PassCount(h->Width, pass.XStart, pass.XStep);
        uint32_t rows = PassCount(h->Height, pass.YStart, pass.YStep);
        if (cols == 0 || rows == 0) continue;
        size_t n = h->PngRowBytes(cols);
        std::fill(prev.begin(), prev.begin() + static_cast<ptrdiff_t>(n) + 1, uint8_t(0));
        for (uint32_t r = 0; r < rows && !ended; ++r) {
            zs.next_out = cur.data();
            zs.avail_out = static_cast<uInt>(n + 1);
            while (zs.avail_out > 0) {
                if (zs.avail_in == 0) reader.Fill(zs);
                int z = inflate(&zs, Z_NO_FLUSH);
                if (z == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                // Anything but progress is an error: a stream asking for a preset
                // dictionary returns a positive code and would never advance.
                if (z == Z_BUF_ERROR && zs.avail_in == 0) continue;
                if (z != Z_OK)
                    throw EVisPNGZLIBError(AnsiString(VisPNGText::ZLIBError) + VisPNGZlibText(z));
            }
            if (zs.avail_out > 0) break;  // the data ended inside this row: the rest stays zero
            Unfilter(cur.data(), prev.data(), n, bpp);
            CopyRow(h, FOwner->DecodeTable, cur.data() + 1, pass.YStart + r * pass.YStep,
                    pass.XStart, pass.XStep, cols);
            std::swap(cur, prev);
        }
    }
    reader.Finish();
    FOwner->FIdatDone = true;
    return true;
}
