/*
 * Push parser for a chunked body: Feed hands the input to one step function per state, and the
 * step returns the bytes it took and moves the state on itself. Partial sizes and line lengths
 * live in the fields, so the input may be cut at any byte, even between CR and LF. Feed takes
 * nothing more once the body is done or has failed; Reset must come before the next body.
 */
#include "http/NetHttpChunk.h"

#include "base/SysUtils.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void THttpChunkDecoder::Reset() {
    FChunkLength = 0;
    FChunkReceived = 0;
    FDigits = 0;
    FLineLength = 0;
    FTrailerBytes = 0;
    FLastChunk = false;
    FError.clear();
    FErrorCode = httperrNone;
    // Comes last, so that an OnStateChange handler finds the counters already cleared.
    SetState(httpChunkGetSize);
}

void THttpChunkDecoder::SetState(THttpChunkState s) {
    if (FState == s) return;
    FState = s;
    if (OnStateChange) OnStateChange(s);
}

void THttpChunkDecoder::Fail(THttpProtocolError code, const AnsiString& text) {
    // Text and code are set before the state, so a handler called from SetState can already read
    // them.
    FError = text;
    FErrorCode = code;
    SetState(httpChunkFailed);
}

// Skips bytes up to and including LF; FLineLength counts the bytes other than CR.
size_t THttpChunkDecoder::SkipLine(const char* p, size_t n, bool& ended) {
    ended = false;
    size_t i = 0;
    for (; i < n; ++i) {
        if (p[i] == '\n') {
            ended = true;
            return i + 1;
        }
        if (p[i] != '\r') ++FLineLength;
    }
    return i;
}

size_t THttpChunkDecoder::Feed(const char* p, size_t n, const TDataProc& onData) {
    size_t i = 0;
    // A step that takes 0 bytes has changed the state, so the loop cannot stand still.
    while (i < n && FState != httpChunkDone && FState != httpChunkFailed) {
        switch (FState) {
        case httpChunkGetSize: i += FeedSize(p[i]); break;
        case httpChunkGetExt: i += FeedExt(p + i, n - i); break;
        case httpChunkGetData: i += FeedData(p + i, n - i, onData); break;
        case httpChunkSkipDataEnd: i += FeedDataEnd(p + i, n - i); break;
        default: break;
        }
    }
    return i;
}

size_t THttpChunkDecoder::FeedSize(char c) {
    int d = HexDigit(c);
    if (d < 0) {
        if (FDigits == 0) {
            Fail(httperrBadChunk, "Chunk size is not hexadecimal");
            return 0;
        }
        FLineLength = 0;
        FInExt = false;
        SetState(httpChunkGetExt);
        // The byte that ended the digits is not consumed: FeedExt judges whether it may stand
        // there.
        return 0;
    }
    // Tested before multiplying: a length of at most INT64_MAX >> 4, times 16 plus 15, still fits
    // in INT64_MAX. Leading zeros use up digits too. "1a" gives 1, then 1 * 16 + 10 = 26.
    if (++FDigits > HttpMaxChunkSizeDigits || FChunkLength > (INT64_MAX >> 4)) {
        Fail(httperrBadChunk, "Chunk size too large");
        return 0;
    }
    FChunkLength = FChunkLength * 16 + d;
    return 1;
}

size_t THttpChunkDecoder::FeedExt(const char* p, size_t n) {
    size_t i = 0;
    // Between the digits and an extension's ";" only blanks may stand: "0x5" is no
    // last chunk, and "5z" no size of 5.
    while (!FInExt && i < n && p[i] != '\n') {
        const char c = p[i];
        if (c == ';')
            FInExt = true;
        else if (c != ' ' && c != '\t' && c != '\r')
            break;
        ++FLineLength;
        ++i;
    }
    if (!FInExt && i < n && p[i] != '\n') {
        Fail(httperrBadChunk, "Chunk size is not hexadecimal");
        return i;
    }
    bool ended;
    i += SkipLine(p + i, n - i, ended);
    // Tested before the LF is required, so a line that never ends fails as soon as it passes the
    // cap.
    if (FLineLength > HttpMaxChunkLine) {
        Fail(httperrChunkLineTooLong, "Chunk size line too long");
        return i;
    }
    if (!ended) return i;
    FLineLength = 0;
    if (FChunkLength == 0) {
        FLastChunk = true;
        SetState(httpChunkSkipDataEnd);
    } else {
        SetState(httpChunkGetData);
    }
    return i;
}

size_t THttpChunkDecoder::FeedData(const char* p, size_t n, const TDataProc& onData) {
    int64_t take = std::min<int64_t>(FChunkLength - FChunkReceived, static_cast<int64_t>(n));
    // Pieces stay below 2 GB: the receive buffer is far smaller.
    if (take > 0 && onData) onData(p, static_cast<int32_t>(take));
    FChunkReceived += take;
    if (FChunkReceived == FChunkLength) {
        FLineLength = 0;
        SetState(httpChunkSkipDataEnd);
    }
    return static_cast<size_t>(take);
}

size_t THttpChunkDecoder::FeedDataEnd(const char* p, size_t n) {
    bool ended;
    size_t i = SkipLine(p, n, ended);
    if (FLastChunk) {
        // FTrailerBytes holds the finished lines and FLineLength the current one, so the sum is
        // capped in mid-line too.
        if (FLineLength > HttpMaxChunkLine || FTrailerBytes + FLineLength > HttpMaxTrailerBytes) {
            Fail(httperrChunkLineTooLong, "Chunked body trailer too long");
            return i;
        }
        if (!ended) return i;
        if (FLineLength == 0) {
            SetState(httpChunkDone);
            return i;
        }
        FTrailerBytes += FLineLength;  // a trailer line: skipped
        FLineLength = 0;
        return i;
    }
    // Only CR and LF may follow the data, so a chunk longer than its stated size fails here.
    if (FLineLength > 0) {
        Fail(httperrBadChunk, "Chunk data not followed by a line end");
        return i;
    }
    if (!ended) return i;
    FChunkLength = 0;
    FChunkReceived = 0;
    FDigits = 0;
    SetState(httpChunkGetSize);
    return i;
}
