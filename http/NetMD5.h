// MD5 (RFC 1321): the context routines, the block-buffer accessors and hashing of buffers,
// strings, streams, files and lists of files. Hexadecimal results are upper case.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"

struct TMD5Context {
    uint32_t State[4];  // A, B, C, D
    uint32_t Count[2];  // bits hashed so far, low word first
    union {
        uint8_t BufChar[64];
        uint32_t BufLong[16];  // little-endian words
    };
};
static_assert(sizeof(TMD5Context) == 88, "MD5 context layout");

using TMD5Digest = uint8_t[16];
// Progress of stream hashing: (caller's object, stream position, cancel).
using TMD5Progress = TEvent<TObject*, int64_t, bool&>;

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Buffer, int32_t Len);
void MD5Final(TMD5Digest& Digest, TMD5Context& Context);
void MD5Transform(uint32_t (&State)[4], const uint8_t* Block);
// Feeds Len bytes in pieces of at most MD5WorkBufferSize.
void MD5UpdateBuffer(TMD5Context& Context, const void* Buffer, int32_t Len);
void MD5UpdateBuffer(TMD5Context& Context, const AnsiString& S);
void MD5UpdateBuffer(TMD5Context& Context, const TMD5Digest& Digest);
AnsiString MD5DigestToHex(const TMD5Digest& Digest);
void MD5DigestInit(TMD5Digest& Digest);
AnsiString GetMD5(const void* Buffer, int32_t Len);
AnsiString StrMD5(const AnsiString& S);

// Hashes the stream from First (0 when not below its size) for Second bytes (all of it when 0
// or more than the size) into a context the caller initialises and finishes. Only bytes really
// read are hashed: a short read ends the hashing. The callback may cancel after each block.
void StreamMD5Context(TStream* Stream, TObject* Obj, const TMD5Progress& Progress,
                      TMD5Context& Context, int64_t First, int64_t Second);
AnsiString StreamMD5(TStream* Stream, TObject* Obj, const TMD5Progress& Progress, int64_t First,
                     int64_t Second);
AnsiString FileMD5(const AnsiString& FileName, TObject* Obj, const TMD5Progress& Progress,
                   uint32_t Mode, int64_t First, int64_t Second);
AnsiString FileMD5(const AnsiString& FileName, uint32_t Mode = fmOpenRead | fmShareDenyWrite);
AnsiString FileMD5(const AnsiString& FileName, int64_t First, int64_t Second,
                   uint32_t Mode = fmOpenRead | fmShareDenyWrite);
AnsiString FileMD5(const AnsiString& FileName, TObject* Obj, const TMD5Progress& Progress,
                   uint32_t Mode);
// The MD5 of the concatenated files, in the order of their lower-cased names: the list is
// lower-cased and sorted in place. Empty for an absent or empty list, or when cancelled.
AnsiString FileListMD5(TStringList* List, TObject* Obj, const TMD5Progress& Progress,
                       uint32_t Mode = fmOpenRead | fmShareDenyWrite);

uint8_t MD5GetBufChar(const TMD5Context& Context, int Index);
void MD5SetBufChar(TMD5Context& Context, int Index, uint8_t Value);
void MD5MoveToBufChar(TMD5Context& Context, const void* Source, int Unused, int Index, int Count);
void MD5FillBufChar(TMD5Context& Context, int Index, int Count, uint8_t Value);
void MD5ContextClear(TMD5Context& Context);
void MD5MoveStateToDigest(const uint32_t (&State)[4], TMD5Digest& Digest);
bool MD5SameDigest(const TMD5Digest& A, const TMD5Digest& B);

constexpr int32_t MD5WorkBufferSize = 16384;
constexpr int32_t MD5StreamBlockSize = 102400;
