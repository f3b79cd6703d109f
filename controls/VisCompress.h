// Block compression of streams (a service of the VisProcs unit, kept in its own file): a stream
// is written as a total length and a series of independently compressed blocks, each by the
// library's LZ coder (mode 0) or by zlib (mode 1).
//
//   total (u32, little-endian): the sum over the blocks of 4 + L (not counting itself)
//   per block: L (u32), then L bytes of compressed data
//
// An LZ block starts with 0x40 (coded: 16-bit control words, high bit first, each followed by up
// to 16 items: a literal byte, a copy of 3..18 bytes from up to 4095 back, or a run of 16..4111
// equal bytes) or 0x80 (stored: the bytes as they are). Expansion trusts nothing in the data:
// every length, offset and run is checked against the input and output buffers.
#pragma once

#include "base/Streams.h"
#include "base/SysUtils.h"

#include <cstdint>
#include <vector>

// Bad compressed data, or a failure of zlib ("Compression error " and its result code).
UPD_DECLARE_EXCEPTION(EVisCompressError, Exception)

// Source bytes per block: mode 0 (LZ coder), mode 1 (zlib).
constexpr uint32_t kVisLZBlockSize = 32781;
constexpr uint32_t kVisZBlockSize = 32767;
// Room an LZ output buffer needs for a block of kVisLZBlockSize bytes: a coded block may pass
// its input by a few bytes before the coder falls back to a stored one.
constexpr uint32_t kVisLZBufferSize = kVisLZBlockSize + 16;
// Largest stored block length a reader accepts: a stored LZ block, or a zlib block of data that
// does not compress.
constexpr uint32_t kVisMaxBlockLength = kVisLZBufferSize + 1024;

// Compresses count bytes of source (fewer when the source ends first) into dest at its position.
// Mode 0: LZ coder; mode 1: zlib at level 9.
void VisCompressStream(TStream* source, TStream* dest, int64_t count, int mode);
// Most bytes one block stream may expand to unless the caller names its own limit: a few bytes
// of LZ runs or deflate data expand about a thousandfold, so the output is capped, not the input.
constexpr uint32_t kVisMaxExpandedBytes = 32u << 20;

// Expands a block stream written by VisCompressStream from source's position into dest. Mode 1:
// zlib; any other mode: LZ. A total larger than what source holds, or a short read, raises
// EReadError; bad data, or output that would pass maxOut bytes, EVisCompressError (nothing past
// the limit is written).
void VisDecompressStream(TStream* source, TStream* dest, int mode,
                         uint32_t maxOut = kVisMaxExpandedBytes);

// The LZ coder on one block of at most kVisLZBlockSize bytes; out holds kVisLZBufferSize bytes.
// Returns the block length.
uint16_t VisCompressBuffer(const uint8_t* in, uint8_t* out, uint32_t length);
// Expands one LZ block into out (outSize bytes); returns the bytes produced. Data that would
// read or write outside the buffers raises EVisCompressError.
uint32_t VisDecompressBuffer(const uint8_t* in, uint8_t* out, uint32_t length,
                             uint32_t outSize = kVisLZBlockSize);

// zlib on one block: out is sized to the result.
uint32_t VisZCompressBuffer(const uint8_t* in, uint32_t length, std::vector<uint8_t>& out);
// Expands one zlib block of at most kVisZBlockSize bytes of output (more raises).
uint32_t VisZDecompressBuffer(const uint8_t* in, uint32_t length, std::vector<uint8_t>& out);
