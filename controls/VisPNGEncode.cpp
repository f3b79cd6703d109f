// Writing the image data: rows packed from the header's DIB, one filter chosen per row, the
// rows deflated and cut into IDAT chunks of MaxIdatSize bytes.
#include "controls/VisPNGImage.h"
#include "controls/VisPNGInternal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace vispng;

namespace {

// Packs pixels xs, xs + step, ... of image row y into a PNG row.
void PackRow(const TVisPNGChunkIHDR* h, const uint8_t* enc, uint8_t* out, uint32_t y, uint32_t xs,
             uint32_t step, uint32_t count) {
    const uint8_t* row = h->Row(y);
    const uint8_t* alpha = h->AlphaRow(y);
    int depth = h->BitDepth;
    switch (h->ColorType) {
    case 0:
    case 3:
        // With step 1 and a depth of 1, 4 or 8 the DIB row already has the PNG layout, so its
        // bytes are copied whole. Depths 2 and 16 are repacked sample by sample because the DIB
        // holds them in another width, and so are passes that skip pixels.
        if (step == 1 && depth != 2 && depth != 16) {
            std::memcpy(out, row, h->PngRowBytes(count));
            return;
        }
        // Samples narrower than a byte share output bytes, and the caller reuses the buffer for
        // each row; zeroing it keeps bits of the previous row out.
        if (depth < 8) std::memset(out, 0, h->PngRowBytes(count));
        for (uint32_t k = 0; k < count; ++k) {
            uint8_t v = PackedSample(row, xs + k * step, h->BitCount());
            if (depth == 16) {
                // The DIB keeps one byte per sample, which becomes the high byte: 0x12 is written
                // as 0x12 0x00.
                out[k * 2] = v;
                out[k * 2 + 1] = 0;
            } else {
                PutPackedSample(out, k, depth, v);
            }
        }
        return;
    case 4:
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t x = xs + k * step;
            if (depth == 16) {
                uint8_t* o = out + size_t(k) * 4;
                o[0] = row[x];
                o[1] = 0;
                o[2] = alpha[x];
                o[3] = 0;
            } else {
                out[k * 2] = row[x];
                out[k * 2 + 1] = alpha[x];
            }
        }
        return;
    case 2:
    case 6: {
        bool a = h->ColorType == 6;
        if (depth == 8) {
            uint8_t* o = out;
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t x = xs + k * step;
                const uint8_t* p = row + size_t(x) * 3;
                // DIB pixels lie blue, green, red while PNG wants red first. The colours go
                // through the encode table; alpha is linear and bypasses it.
                o[0] = enc[p[2]];
                o[1] = enc[p[1]];
                o[2] = enc[p[0]];
                if (a) {
                    o[3] = alpha[x];
                    o += 4;
                } else {
                    o += 3;
                }
            }
            return;
        }
        uint8_t* o = out;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t x = xs + k * step;
            const uint8_t* p = row + size_t(x) * 3;
            uint8_t v[4] = {enc[p[2]], enc[p[1]], enc[p[0]], a ? alpha[x] : uint8_t(0)};
            for (int c = 0; c < (a ? 4 : 3); ++c) {
                *o++ = v[c];
                *o++ = 0;
            }
        }
        return;
    }
    default: return;
    }
}

// Filters raw into out with the filter type (1..4).
void FilterRow(int type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
               size_t d) {
    // Both raw and prev are unfiltered and lack the leading type byte; d is the distance to the
    // same byte of the pixel on the left. Differences wrap modulo 256, which the decoder's
    // addition undoes: 3 - 5 is stored as 254, and 254 + 5 gives 3 again.
    switch (type) {
    case 1:
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] - (i >= d ? raw[i - d] : 0));
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] - prev[i]);
        break;
    // The sum is formed in int, so it cannot wrap before the halving: left 200 and above 100
    // predict 150, and a raw 160 becomes 10.
    case 3:
        for (size_t i = 0; i < n; ++i)
            out[i] = uint8_t(raw[i] - ((i >= d ? raw[i - d] : 0) + prev[i]) / 2);
        break;
    case 4:
        // In the first pixel the left neighbours count as 0, so Paeth yields the byte above, just
        // what Unfilter adds there.
        for (size_t i = 0; i < n; ++i)
            out[i] = uint8_t(
                raw[i] - (i >= d ? Paeth(raw[i - d], prev[i], prev[i - d]) : Paeth(0, prev[i], 0)));
        break;
    default: std::memcpy(out, raw, n);
    }
}

// Bytes that repeat one or two places back: runs compress well.
size_t Score(const uint8_t* row, size_t n) {
    // For the row 5 5 7 5 only the last byte counts, as it equals the one two places back: score
    // 1. Rows under three bytes score 0.
    size_t s = 0;
    for (size_t i = 2; i < n; ++i) s += row[i] == row[i - 1] || row[i] == row[i - 2];
    return s;
}

// Deflates into a buffer of MaxIdatSize bytes and writes each full buffer as an IDAT chunk.
class TIdatWriter {
public:
    TIdatWriter(TStream* s, int level, uint32_t chunkSize) : FStream(s), FOut(chunkSize) {
        int r = deflateInit(&FZ, level);
        if (r != Z_OK)
            throw EVisPNGZLIBError(AnsiString(VisPNGText::ZLIBError) + VisPNGZlibText(r));
        FZ.next_out = FOut.data();
        FZ.avail_out = static_cast<uInt>(FOut.size());
    }
    // Runs only if the constructor completed; the copy operations are deleted because two writers
    // would end the same zlib state.
    ~TIdatWriter() { deflateEnd(&FZ); }
    TIdatWriter(const TIdatWriter&) = delete;
    TIdatWriter& operator=(const TIdatWriter&) = delete;

    // Returns once zlib has taken all of the input, so the caller may reuse its buffer at once.
    // Output may stay pending inside zlib until Finish.
    void Feed(const uint8_t* data, size_t n) {
        FZ.next_in = const_cast<Bytef*>(data);
        FZ.avail_in = static_cast<uInt>(n);
        while (FZ.avail_in > 0) {
            int r = deflate(&FZ, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR)
                throw EVisPNGZLIBError(AnsiString(VisPNGText::ZLIBError) + VisPNGZlibText(r));
            if (FZ.avail_out == 0) Flush();
        }
    }
    // Must be called once after the last row; Z_FINISH is repeated, with the buffer emptied in
    // between, until zlib reports the stream's end.
    void Finish() {
        for (;;) {
            int r = deflate(&FZ, Z_FINISH);
            if (r == Z_STREAM_END) break;
            if (r != Z_OK && r != Z_BUF_ERROR)
                throw EVisPNGZLIBError(AnsiString(VisPNGText::ZLIBError) + VisPNGZlibText(r));
            if (FZ.avail_out == 0) Flush();
        }
        // Writes the last, usually shorter, chunk. If the buffer is untouched nothing is pending,
        // and no empty IDAT is written.
        if (FZ.avail_out < FOut.size()) Flush();
    }

private:
    void Flush() {
        uint32_t n = static_cast<uint32_t>(FOut.size() - FZ.avail_out);
        WriteChunk(FStream, "IDAT", FOut.data(), n);
        FZ.next_out = FOut.data();
        FZ.avail_out = static_cast<uInt>(FOut.size());
    }
    TStream* FStream;
    z_stream FZ{};
    std::vector<uint8_t> FOut;
};

}  // namespace

bool TVisPNGChunkIDAT::SaveToStream(TStream* s) {
    TVisPNGChunkIHDR* h = FOwner->Header();
    TVisPNGFilters filters = FOwner->Filters();
    bool interlaced = FOwner->InterlaceMethod() == 1;
    size_t full = h->PngRowBytes(h->Width);
    size_t d = static_cast<size_t>(h->FilterDistance());
    std::vector<uint8_t> raw(full), prev(full);
    // Only the filters in the set get a buffer. The row starts at offset 1 in it; the type byte is
    // fed separately.
    std::vector<uint8_t> filtered[5];
    for (int t = 1; t <= 4; ++t)
        if (filters.Contains(TVisPNGFilter(t))) filtered[t].resize(full + 1);
    bool onlyNone = filters.Empty() || filters == TVisPNGFilters{pfNone};
    TIdatWriter out(s, FOwner->CompressionLevel(), FOwner->MaxIdatSize());
    // GDI batches its drawing; pending calls must reach the DIB before its bits are read directly.
    GdiFlush();
    for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
        const TPass& pass = interlaced ? kAdam7[p] : kNoInterlace;
        uint32_t cols = PassCount(h->Width, pass.XStart, pass.XStep);
        uint32_t rows = PassCount(h->Height, pass.YStart, pass.YStep);
        size_t n = h->PngRowBytes(cols);
        // A pass without pixels has no rows in the file, not even type bytes: an image one pixel
        // wide has no columns in the second Adam7 pass, which starts at x = 4.
        if (cols == 0 || rows == 0 || n == 0) continue;
        // The row above the first row of each pass counts as zero, and the decoder starts its
        // passes the same way.
        std::fill(prev.begin(), prev.end(), uint8_t(0));
        for (uint32_t r = 0; r < rows; ++r) {
            PackRow(h, FOwner->EncodeTable, raw.data(), pass.YStart + r * pass.YStep, pass.XStart,
                    pass.XStep, cols);
            int choice = 0;
            if (!onlyNone) {
                size_t best = 0;
                bool alone = false;
                for (int t = 0; t <= 4 && !alone; ++t) {
                    if (!filters.Contains(TVisPNGFilter(t))) continue;
                    const uint8_t* row = raw.data();
                    if (t > 0) {
                        FilterRow(t, raw.data(), prev.data(), filtered[t].data() + 1, n, d);
                        row = filtered[t].data() + 1;
                    }
                    // With a single filter in the set there is nothing to compare, so the scoring
                    // is skipped.
                    if (filters == TVisPNGFilters{TVisPNGFilter(t)}) {
                        choice = t;
                        alone = true;
                        break;
                    }
                    size_t sc = Score(row, n);
                    // Ties keep the lower type, and if no candidate scores above 0 the row goes
                    // out unfiltered as type 0.
                    if (sc > best) {
                        best = sc;
                        choice = t;
                    }
                }
            }
            uint8_t type = static_cast<uint8_t>(choice);
            out.Feed(&type, 1);
            out.Feed(choice ? filtered[choice].data() + 1 : raw.data(), n);
            // Filters predict from unfiltered bytes, since those are what the decoder has rebuilt
            // by then; the filtered row must not be kept here.
            std::copy(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(n), prev.begin());
        }
    }
    out.Finish();
    return true;
}
