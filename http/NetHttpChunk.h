// Decoder of a chunked body: sizes, extensions, data, line ends and trailer lines.
#pragma once

#include "base/SysTypes.h"
#include "http/NetHttpLimits.h"

// States of the chunk decoder (the published order); httpChunkFailed is terminal and sticky.
enum THttpChunkState {
    httpChunkGetSize,      // reading the hexadecimal size
    httpChunkGetExt,       // skipping the rest of the size line, up to its LF
    httpChunkGetData,      // passing on the chunk's data
    httpChunkSkipDataEnd,  // skipping the line end after the data; trailer lines after the last chunk
    httpChunkDone,         // the last chunk and its trailer have been read
    httpChunkFailed,       // malformed input; see Error()
};

class THttpChunkDecoder {
public:
    using TDataProc = TEvent<const char*, int32_t>;

    void Reset();
    // Walks the bytes until they are used up or the body ends; data goes to onData. Returns
    // the bytes consumed: bytes after the end of the body stay with the caller.
    size_t Feed(const char* p, size_t n, const TDataProc& onData);
    THttpChunkState State() const { return FState; }
    bool Done() const { return FState == httpChunkDone; }
    bool Failed() const { return FState == httpChunkFailed; }
    // Text of the failure, empty unless Failed().
    const AnsiString& Error() const { return FError; }
    // The failure's code: a bad size or line end, or a line past its cap; httperrNone unless
    // Failed().
    THttpProtocolError ErrorCode() const { return FErrorCode; }
    int64_t ChunkLength() const { return FChunkLength; }
    int64_t ChunkReceived() const { return FChunkReceived; }
    // Every state change goes through here (a logger may trace it).
    TEvent<THttpChunkState> OnStateChange;

private:
    void SetState(THttpChunkState s);
    void Fail(THttpProtocolError code, const AnsiString& text);
    size_t SkipLine(const char* p, size_t n, bool& ended);
    // One step of each state: the bytes it took from p (none when it only moved on).
    size_t FeedSize(char c);
    size_t FeedExt(const char* p, size_t n);
    size_t FeedData(const char* p, size_t n, const TDataProc& onData);
    size_t FeedDataEnd(const char* p, size_t n);

    THttpChunkState FState = httpChunkGetSize;
    int64_t FChunkLength = 0;
    int64_t FChunkReceived = 0;
    int32_t FDigits = 0;
    int32_t FLineLength = 0;  // bytes of the line being skipped
    int32_t FTrailerBytes = 0;
    bool FLastChunk = false;
    bool FInExt = false;  // the size line's ";" has been seen
    AnsiString FError;
    THttpProtocolError FErrorCode = httperrNone;
};
