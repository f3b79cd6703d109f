// Block compression of streams: the LZ coder and decoder, zlib blocks, and the block format.
#include "controls/VisCompress.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

const char* const kBadData = "Compression error: invalid compressed data";
const char* const kTooLarge = "Compression error: the data expands past the limit of %u bytes";

[[noreturn]] void ZlibFailed(int code) {
    throw EVisCompressError(Format("Compression error %d", code));
}

// Built byte by byte, so the stored order does not depend on the machine and p needs no alignment.
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reads up to count bytes, fewer only at the end of the stream.
uint32_t ReadUpTo(TStream* s, uint8_t* buf, uint32_t count) {
    uint32_t got = 0;
    while (got < count) {
        // A stream may return less than asked before its end, so the read is repeated until the
        // count is met or nothing more comes.
        int32_t n = s->Read(buf + got, static_cast<int32_t>(count - got));
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    return got;
}

}  // namespace

// ---- LZ coder --------------------------------------------------------------------------------

uint16_t VisCompressBuffer(const uint8_t* in, uint8_t* out, uint32_t n) {
    // The limit also keeps positions and the returned length within 16 bits: a stored block is at
    // most 32781 + 1 bytes.
    if (n > kVisLZBlockSize) throw EVisCompressError("Compression error: block too large");
    // Holds the last position seen for each 12-bit hash. 0xFFFF marks a free slot and cannot be a
    // position, as a block is shorter than that.
    std::vector<uint16_t> table(4096, 0xFFFF);
    out[0] = 0x40;
    // Byte 0 is the block tag and bytes 1 and 2 are kept for the first control word, so items
    // start at 3.
    uint32_t ctrlPos = 1, op = 3, i = 0;
    unsigned ctrl = 0, bits = 0;
    // Coding stops once the output passes the input length. The last round can add a control word
    // and a four-byte run, so op ends at n + 6 at most, within the 16 spare bytes.
    while (i < n && op <= n) {
        // After 16 items the control word is complete. It goes into its reserved place, and two
        // bytes are set aside for the next one ahead of its items.
        if (bits == 16) {
            out[ctrlPos] = uint8_t(ctrl >> 8);
            out[ctrlPos + 1] = uint8_t(ctrl);
            ctrlPos = op;
            op += 2;
            bits = 0;
            ctrl = 0;
        }
        // The bounds are tested before a byte is compared: never a read past the input.
        uint32_t k = 1;
        while (i + k < n && k < 4095 && in[i + k] == in[i]) ++k;
        // A run is stored as a copy with offset 0, which no real copy has. As k is at most 4095, k
        // - 16 fits 12 bits and the upper half of the second byte stays 0. A run of 300 stores
        // 284, so the bytes are 00 01 1C and then the value.
        if (k >= 16) {
            out[op] = 0;
            out[op + 1] = uint8_t((k - 16) >> 8);
            out[op + 2] = uint8_t(k - 16);
            out[op + 3] = in[i];
            op += 4;
            i += k;
            ctrl = ctrl << 1 | 1;
        } else {
            // Bytes past the end count as 0. The hash only proposes a candidate, and the
            // comparison below decides.
            unsigned b1 = i + 1 < n ? in[i + 1] : 0, b2 = i + 2 < n ? in[i + 2] : 0;
            unsigned h = ((((unsigned(in[i]) << 4) ^ b1) << 4 ^ b2) * 40543u >> 4) & 0xFFF;
            uint16_t q = table[h];
            // Only the positions where an item starts reach this table, not those inside a copy or
            // run.
            table[h] = uint16_t(i);
            uint32_t m = 0;
            // Positions are 16-bit: a candidate above 32767 reads as negative and never matches.
            if (q != 0xFFFF && int32_t(i) - int16_t(q) < 4096)
                while (m < 18 && i + m < n && in[q + m] == in[i + m]) ++m;
            if (m >= 3) {
                // Twelve bits of distance and four of length less 3. Distance 100 and length 5
                // give 1600 + 2 = 0x0642, read back as 6 * 16 + 4 = 100 and 2 + 3 = 5. Shorter
                // matches go out as literals, since a copy itself costs two bytes.
                unsigned v = ((i - q) << 4) + (m - 3);
                out[op] = uint8_t(v >> 8);
                out[op + 1] = uint8_t(v);
                op += 2;
                i += m;
                ctrl = ctrl << 1 | 1;
            } else {
                out[op++] = in[i++];
                ctrl <<= 1;
            }
        }
        ++bits;
    }
    // The decoder takes flags from the top bit, so a last word with fewer than 16 is moved up:
    // three flags 101 become 0xA000.
    ctrl <<= 16 - bits;
    out[ctrlPos] = uint8_t(ctrl >> 8);
    out[ctrlPos + 1] = uint8_t(ctrl);
    // An empty input also lands here, as op is already 3, and gives the tag byte alone.
    if (op > n) {  // no gain: stored
        out[0] = 0x80;
        std::memcpy(out + 1, in, n);
        return uint16_t(n + 1);
    }
    return uint16_t(op);
}

uint32_t VisDecompressBuffer(const uint8_t* in, uint8_t* out, uint32_t len, uint32_t outSize) {
    if (len == 0) return 0;
    if (in[0] == 0x80) {
        if (len - 1 > outSize) throw EVisCompressError(kBadData);
        std::memcpy(out, in + 1, len - 1);
        return len - 1;
    }
    if (in[0] != 0x40) throw EVisCompressError(kBadData);
    // The tag and a control word take three bytes, so a shorter coded block holds no item and
    // expands to nothing.
    if (len < 4) return 0;
    unsigned ctrl = unsigned(in[1]) << 8 | in[2];
    uint32_t ip = 3, op = 0;
    int taken = 0;
    while (ip < len) {
        if (taken == 16) {
            if (ip + 2 > len) throw EVisCompressError(kBadData);
            ctrl = unsigned(in[ip]) << 8 | in[ip + 1];
            ip += 2;
            taken = 0;
            if (ip >= len) break;
        }
        if (ctrl & 0x8000) {
            if (ip + 2 > len) throw EVisCompressError(kBadData);
            unsigned b0 = in[ip], b1 = in[ip + 1];
            unsigned offset = b0 * 16 + (b1 >> 4);
            if (offset == 0) {
                if (ip + 4 > len) throw EVisCompressError(kBadData);
                // The inverse of the coder's run: b1 = 1 and a next byte of 0x1C give 256 + 28 +
                // 16 = 300.
                uint32_t run = b1 * 256 + in[ip + 2] + 16;
                // Because op never passes outSize, this difference cannot wrap, whereas op + run
                // might.
                if (run > outSize - op) throw EVisCompressError(kBadData);
                std::memset(out + op, in[ip + 3], run);
                op += run;
                ip += 4;
            } else {
                uint32_t count = (b1 & 15) + 3;
                // The copy must start inside what was produced and end inside the buffer.
                if (offset > op || count > outSize - op) throw EVisCompressError(kBadData);
                // Copied one byte at a time because source and target may overlap: offset 1 with
                // count 5 repeats the last byte five times. A block copy would break this.
                for (uint32_t k = 0; k < count; ++k, ++op) out[op] = out[op - offset];
                ip += 2;
            }
        } else {
            if (op >= outSize) throw EVisCompressError(kBadData);
            out[op++] = in[ip++];
        }
        ctrl = (ctrl << 1) & 0xFFFF;
        ++taken;
    }
    return op;
}

// ---- zlib blocks -----------------------------------------------------------------------------

uint32_t VisZCompressBuffer(const uint8_t* in, uint32_t length, std::vector<uint8_t>& out) {
    z_stream zs{};
    int r = deflateInit(&zs, 9);
    if (r != Z_OK) ZlibFailed(r);
    // With this much room a single deflate call with Z_FINISH can complete the stream.
    out.resize(deflateBound(&zs, length));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = length;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    r = deflate(&zs, Z_FINISH);
    uint32_t n = static_cast<uint32_t>(zs.total_out);
    deflateEnd(&zs);
    // Without an end of stream r may still be Z_OK, which is no error code, so Z_BUF_ERROR is
    // reported instead.
    if (r != Z_STREAM_END) ZlibFailed(r < 0 ? r : Z_BUF_ERROR);
    out.resize(n);
    return n;
}

uint32_t VisZDecompressBuffer(const uint8_t* in, uint32_t length, std::vector<uint8_t>& out) {
    z_stream zs{};
    int r = inflateInit(&zs);
    if (r != Z_OK) ZlibFailed(r);
    // One byte more than a block may hold tells a block that expands past its size.
    out.resize(kVisZBlockSize + 1);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = length;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    r = inflate(&zs, Z_FINISH);
    uint32_t n = static_cast<uint32_t>(zs.total_out);
    // Releases zlib's state before either throw below. The size is tested before the result code,
    // so an oversized block is reported as bad data and not as a zlib code.
    inflateEnd(&zs);
    // Anything but a complete stream is an error: a stream asking for a preset dictionary
    // (2) included, and one cut short (-5).
    if (n > kVisZBlockSize) throw EVisCompressError(kBadData);
    if (r != Z_STREAM_END) ZlibFailed(r);
    out.resize(n);
    return n;
}

// ---- block streams ---------------------------------------------------------------------------

void VisCompressStream(TStream* source, TStream* dest, int64_t count, int mode) {
    // The place of the total is remembered because the sum is known only at the end, so dest must
    // allow seeking back. With a count of 0 or less just a zero total is written.
    int64_t start = dest->Position();
    uint8_t word[4] = {0, 0, 0, 0};
    dest->WriteBuffer(word, 4);  // the total, written last
    uint32_t blockSize = mode == 1 ? kVisZBlockSize : kVisLZBlockSize;
    std::vector<uint8_t> in(blockSize), out(kVisLZBufferSize);
    uint32_t total = 0;
    while (count > 0) {
        // At most what is left of count, and nothing past the end of the source.
        uint32_t want = static_cast<uint32_t>(std::min<int64_t>(blockSize, count));
        uint32_t n = ReadUpTo(source, in.data(), want);
        if (n == 0) break;
        uint32_t len;
        if (mode == 1) {
            len = VisZCompressBuffer(in.data(), n, out);
        } else {
            out.resize(kVisLZBufferSize);
            len = VisCompressBuffer(in.data(), out.data(), n);
        }
        PutLE32(word, len);
        dest->WriteBuffer(word, 4);
        dest->WriteBuffer(out.data(), static_cast<int32_t>(len));
        // Each block counts with its length word: blocks of 100 and 50 bytes make 104 + 54 = 158.
        total += len + 4;
        count -= n;
        if (n < want) break;
    }
    int64_t end = dest->Position();
    dest->SetPosition(start);
    PutLE32(word, total);
    dest->WriteBuffer(word, 4);
    // Leaves dest after the last block, so the caller can go on writing there.
    dest->SetPosition(end);
}

void VisDecompressStream(TStream* source, TStream* dest, int mode, uint32_t maxOut) {
    uint8_t word[4];
    source->ReadBuffer(word, 4);
    uint32_t total = GetLE32(word);
    // The total must be there before any block is expanded: a lying total fails at once.
    int64_t left = source->Size() - source->Position();
    if (left < 0 || int64_t(total) > left) throw EReadError(SysConst::SReadError);
    std::vector<uint8_t> in, out(kVisLZBlockSize);
    uint32_t produced = 0;
    while (total > 0) {
        // Fewer than four bytes cannot hold a length word. The test also keeps total - 4 below
        // from wrapping.
        if (total < 4) throw EVisCompressError(kBadData);
        source->ReadBuffer(word, 4);
        uint32_t len = GetLE32(word);
        // The stored length sizes the read: bounded, and inside the total.
        if (len > kVisMaxBlockLength || len > total - 4) throw EVisCompressError(kBadData);
        in.resize(len);
        if (len) source->ReadBuffer(in.data(), static_cast<int32_t>(len));
        uint32_t n;
        if (mode == 1) {
            // A block of length 0 raises here, as it is no complete zlib stream, while the LZ
            // decoder returns 0 for it.
            n = VisZDecompressBuffer(in.data(), len, out);
        } else {
            out.resize(kVisLZBlockSize);
            n = VisDecompressBuffer(in.data(), out.data(), len, kVisLZBlockSize);
        }
        // Tested before the block is written. As produced never exceeds maxOut, the difference
        // cannot wrap, which a sum could.
        if (n > maxOut - produced)
            throw EVisCompressError(Format(kTooLarge, static_cast<unsigned>(maxOut)));
        produced += n;
        if (n) dest->WriteBuffer(out.data(), static_cast<int32_t>(n));
        // Cannot wrap, as len was held to total - 4. At 0 the source stands just after the last
        // block.
        total -= len + 4;
    }
}
