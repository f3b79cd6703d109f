// Entries added from the component's streams: every stream the component opened is handed
// back exactly once, whether its entry is written or ends in a read error or an abort.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "tests/engine/EngineHarness.h"

using namespace zt;

namespace {

// Stream 1 as a component would serve it, counting opens and closes.
struct ServedStream {
    std::string data;
    size_t pos = 0;
    int reads = 0;
    int creates = 0, closes = 0;
    bool foreignClose = false;  // a close of an object that was never handed out
    int token = 0;              // its address is the stream object
};

struct StreamCase {
    const char* what;
    bool encrypt;
    bool refuseOpen;
    bool abortAtOpen;
    int failRead;   // this read (1-based) fails; 0 none
    int abortRead;  // ZE_Abort inside this read; 0 none
    int32_t result;
    int opens;  // streams the component opened, each to be closed once
};

const StreamCase kStreamCases[] = {
    {"written", false, false, false, 0, 0, 1, 1},
    {"written encrypted", true, false, false, 0, 0, 1, 1},
    {"read error while packing", false, false, false, 2, 0, -ZE_ERR_READ, 1},
    {"read error in the check pass", true, false, false, 1, 0, -ZE_ERR_READ, 1},
    {"aborted while reading", false, false, false, 0, 2, -ZE_ERR_CANCELLED, 1},
    {"aborted as it opened", false, false, true, 0, 0, -ZE_ERR_CANCELLED, 1},
    {"open refused", false, true, false, 0, 0, -ZE_ERR_READ, 0},
};

}  // namespace

TEST(EngineAddStream, EveryOpenedStreamIsClosedExactlyOnce) {
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ServedStream st;
        // several reads' worth, not compressible to nothing
        for (int i = 0; i < 700000; ++i) st.data += (char)('a' + (i * 7 + i / 13) % 26);
        EngineRun run;
        run.options = ZE_OPT_BASE | ZE_OPT_ADD | (c.encrypt ? (uint32_t)ZE_OPT_ADD_ENCRYPT : 0u);
        run.password = L"secret";
        run.archive = tmp / L"s.zip";
        run.rootDir = tmp.Path();
        run.specs = {L"1:s.bin"};
        run.onStream = [&](TZBStreamRec* sr, int32_t& r) {
            if (sr->StrmNumber != 1) return false;
            r = 1;
            switch (sr->StrmOp) {
            case ZE_STRM_IDENTIFY: sr->StrmOffset = (int64_t)st.data.size(); break;
            case ZE_STRM_CREATE:
                ++st.creates;
                if (c.refuseOpen) {
                    r = 0;
                    break;
                }
                st.pos = 0;
                sr->StrmObject = &st.token;
                if (c.abortAtOpen) EngineDll::Get().Abort((void*)(uintptr_t)run.abortKey);
                break;
            case ZE_STRM_SEEK:
                st.pos = (size_t)sr->StrmOffset;
                sr->StrmOffset = (int64_t)st.pos;
                break;
            case ZE_STRM_READ: {
                ++st.reads;
                if (st.reads == c.abortRead) EngineDll::Get().Abort((void*)(uintptr_t)run.abortKey);
                if (st.reads == c.failRead) {
                    sr->StrmCount = 0;
                    r = 0;
                    break;
                }
                size_t n = std::min(st.data.size() - st.pos, (size_t)sr->StrmCount);
                memcpy(sr->StrmBuffer, st.data.data() + st.pos, n);
                st.pos += n;
                sr->StrmCount = (int32_t)n;
                break;
            }
            case ZE_STRM_CLOSE:
                ++st.closes;
                if (sr->StrmObject != &st.token) st.foreignClose = true;
                sr->StrmObject = nullptr;
                break;
            default: r = 0;
            }
            return true;
        };
        EXPECT_EQ(run.Exec(), c.result);
        EXPECT_EQ(st.creates, 1);
        EXPECT_EQ(st.closes, c.opens);
        EXPECT_FALSE(st.foreignClose);
        EXPECT_FALSE(run.sawBadCheck);
        EXPECT_EQ(Exists(tmp / L"s.zip"), c.result == 1);
    }
}

// The size a stream announces is the whole stream's: one its owner left standing at its end
// is still read from its start, and one that ends before that size is a read error, not a
// shorter entry.
TEST(EngineAddStream, AStreamIsReadWholeFromItsStart) {
    struct Case {
        const char* what;
        size_t announced;  // bytes more or less than the stream holds
        int32_t result;
    } cases[] = {{"left at its end", 0, 1}, {"shorter than announced", 1000, -ZE_ERR_READ}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string data;
        for (int i = 0; i < 300000; ++i) data += (char)('a' + (i * 11 + i / 7) % 26);
        size_t pos = 0;
        EngineRun run;
        run.options = ZE_OPT_BASE | ZE_OPT_ADD;
        run.archive = tmp / L"s.zip";
        run.rootDir = tmp.Path();
        run.specs = {L"1:s.bin"};
        static int token;
        run.onStream = [&](TZBStreamRec* sr, int32_t& r) {
            if (sr->StrmNumber != 1) return false;
            r = 1;
            switch (sr->StrmOp) {
            case ZE_STRM_IDENTIFY: sr->StrmOffset = (int64_t)(data.size() + c.announced); break;
            case ZE_STRM_CREATE:
                pos = data.size();  // where its owner left it
                sr->StrmObject = &token;
                break;
            case ZE_STRM_SEEK: {
                int64_t base = (sr->StrmCount & 0xFF) == 1   ? (int64_t)pos
                               : (sr->StrmCount & 0xFF) == 2 ? (int64_t)data.size()
                                                             : 0;
                pos = (size_t)(base + sr->StrmOffset);
                sr->StrmOffset = (int64_t)pos;
                break;
            }
            case ZE_STRM_READ: {
                size_t n = std::min(data.size() - pos, (size_t)sr->StrmCount);
                memcpy(sr->StrmBuffer, data.data() + pos, n);
                pos += n;
                sr->StrmCount = (int32_t)n;
                break;
            }
            case ZE_STRM_CLOSE: sr->StrmObject = nullptr; break;
            default: r = 0;
            }
            return true;
        };
        EXPECT_EQ(run.Exec(), c.result);
        std::string zip;
        if (c.result == 1) {
            ASSERT_TRUE(ReadFileBytes(tmp / L"s.zip", zip));
            // the local header's sizes: the whole stream
            uint32_t usize = 0;
            memcpy(&usize, zip.data() + 22, 4);
            EXPECT_EQ(usize, data.size());
        } else {
            EXPECT_FALSE(Exists(tmp / L"s.zip"));
        }
    }
}
