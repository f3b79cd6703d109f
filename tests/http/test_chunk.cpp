// The chunked-body decoder, fed whole and split at every byte.
#include "http/NetHttpChunk.h"

#include <gtest/gtest.h>

namespace {

// Feeds chunked HTTP bodies to the decoder and compares the data, final state, error code and
// number of bytes consumed. Each case holds the raw bytes and the expected outcome; Feed passes
// them on in pieces of a given size, and the main test repeats this with several sizes, because a
// result must not depend on where the input is cut. The decoder stops by itself at the end of the
// body or at a failure and needs Reset before it can be used again.
struct ChunkCase {
    const char* name;
    std::string wire;
    std::string body;                        // expected data
    THttpChunkState end;                     // expected final state
    size_t rest;                             // bytes left after the body
    THttpProtocolError error = httperrNone;  // the failure's code
};

// The repeating alphabet makes lost or swapped bytes visible, which a run of one letter would
// hide. Index 26 starts again at 'a'.
std::string Big(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

const std::vector<ChunkCase>& Cases() {
    // Sizes are hexadecimal: 1a is 26 bytes, 000A is 10 and 1000 is 4096. Seventeen digits are
    // refused even when the value is 1, and sixteen F digits because the value is too large. In
    // DataLongerThanSize the decoder expects a line end after "ab" and meets "c". Unfinished is no
    // error: the decoder just waits for 3 more bytes.
    static const std::vector<ChunkCase> cases = {
        {"Basic", "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz", httpChunkDone, 0},
        {"Several", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", httpChunkDone, 0},
        {"UpperHexLeadingZeros", "000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", httpChunkDone, 0},
        {"BareLf", "2\nab\n0\n\n", "ab", httpChunkDone, 0},
        {"Trailers", "2\r\nab\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "ab", httpChunkDone, 0},
        {"BytesAfterBody", "1\r\nz\r\n0\r\n\r\nHTTP/1.1", "z", httpChunkDone, 8},
        {"Large", "1000\r\n" + Big(4096) + "\r\n0\r\n\r\n", Big(4096), httpChunkDone, 0},
        {"BlanksBeforeExtension", "5 \t;x=y\r\nabcde\r\n0 \r\n\r\n", "abcde", httpChunkDone, 0},
        {"NotHex", "zz\r\nab\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        // "0x5" once read as the last chunk: its data were swallowed as success.
        {"HexPrefix", "0x5\r\nabcde\r\n0\r\n\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"JunkAfterSize", "5z\r\nabcde\r\n0\r\n\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"BlankInsideSize", "1 0\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"EmptySize", "\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"TooManyDigits", "00000000000000001\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"Overflow", "FFFFFFFFFFFFFFFF\r\n", "", httpChunkFailed, 0, httperrBadChunk},
        {"DataLongerThanSize", "2\r\nabc\r\n0\r\n\r\n", "ab", httpChunkFailed, 0, httperrBadChunk},
        {"EndlessExtension", "1;" + std::string(5000, 'e'), "", httpChunkFailed, 0,
         httperrChunkLineTooLong},
        {"EndlessTrailer", "0\r\n" + std::string(70000, 't'), "", httpChunkFailed, 0,
         httperrChunkLineTooLong},
        {"Unfinished", "5\r\nab", "ab", httpChunkGetData, 0},
    };
    return cases;
}

struct FeedResult {
    std::string data;
    THttpChunkState state;
    size_t used;
    THttpProtocolError error;
};

FeedResult Feed(const std::string& wire, size_t step) {
    THttpChunkDecoder d;
    d.Reset();
    FeedResult r{"", httpChunkGetSize, 0, httperrNone};
    // Appends to r.data by reference, as one chunk may arrive in several calls.
    auto sink =
        THttpChunkDecoder::TDataProc([&](const char* p, int32_t n) { r.data.append(p, n); });
    for (size_t at = 0; at < wire.size();) {
        size_t n = std::min(step, wire.size() - at);
        size_t used = d.Feed(wire.data() + at, n, sink);
        r.used += used;
        // Must come before the next test, since a finished or failed decoder may leave part of the
        // piece unread.
        if (d.Done() || d.Failed()) break;
        // A decoder that is still running has to take the whole piece; otherwise at += n would
        // skip bytes it never saw.
        EXPECT_EQ(used, n);
        at += n;
    }
    r.state = d.State();
    r.error = d.ErrorCode();
    if (d.Failed()) {
        EXPECT_FALSE(d.Error().empty());
    }
    return r;
}

TEST(ChunkDecoder, CasesWholeAndSplitAtEveryByte) {
    for (const ChunkCase& c : Cases()) {
        for (size_t step : {c.wire.size(), size_t(1), size_t(2), size_t(7)}) {
            if (step == 0) continue;
            FeedResult r = Feed(c.wire, step);
            EXPECT_EQ(r.state, c.end) << c.name << " step " << step;
            EXPECT_EQ(r.error, c.error) << c.name << " step " << step;
            // After a failure only the state and code are compared, not the data delivered before
            // it.
            if (c.end != httpChunkFailed) {
                EXPECT_EQ(r.data, c.body) << c.name << " step " << step;
            }
            if (c.end == httpChunkDone) {
                // BytesAfterBody has 19 bytes, 11 of them body. In steps of 7 the decoder takes 7
                // and then 4, which leaves the 8 bytes of "HTTP/1.1" for the next reader.
                EXPECT_EQ(c.wire.size() - r.used, c.rest) << c.name << " step " << step;
            }
        }
    }
}

TEST(ChunkDecoder, FailureIsStickyUntilReset) {
    THttpChunkDecoder d;
    d.Reset();
    // Fails the test as soon as any data is delivered, so neither the bad size line nor the chunk
    // after it may produce output.
    auto none = THttpChunkDecoder::TDataProc([](const char*, int32_t) { FAIL(); });
    d.Feed("g\r\n", 3, none);
    ASSERT_TRUE(d.Failed());
    EXPECT_EQ(d.ErrorCode(), httperrBadChunk);
    // A well-formed chunk is not consumed at all after a failure, hence the 0.
    EXPECT_EQ(d.Feed("1\r\na\r\n", 6, none), 0u);
    EXPECT_TRUE(d.Failed());
    // Reset must clear the state and the error code alike, so that the same object can decode a
    // new body.
    d.Reset();
    std::string got;
    d.Feed("1\r\na\r\n0\r\n\r\n", 11,
           THttpChunkDecoder::TDataProc([&](const char* p, int32_t n) { got.append(p, n); }));
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(d.ErrorCode(), httperrNone);
    EXPECT_EQ(got, "a");
}

}  // namespace
