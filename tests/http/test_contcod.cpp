// Content-coding registry, the "Accept-Encoding" value and the decoder chain.
#include "http/NetHttpContCod.h"

#include <gtest/gtest.h>

namespace {

// Checks how a content-coding handler builds its Accept-Encoding text and how body bytes run
// through the decoders that Prepare picks. A test ties a handler to a stream variable and a sink
// callback, enables it, calls Prepare with the coding names of a reply, then pushes bytes into
// WriteBuffer and looks at what the sink collected. The registry of codings is shared by the whole
// process, so the test that adds a coding takes it out again. The callback holds the sink's
// address, so the sink has to outlive the handler.
struct Sink {
    AnsiString got;
    TWriteBufferProc proc() {
        return TWriteBufferProc(
            [this](const void* b, int32_t n) { got.append(static_cast<const char*>(b), n); }, this);
    }
};

// A decoder that upper-cases ASCII letters, to see the chain order.
class THttpContentCodingUpper : public THttpContentCoding {
public:
    using THttpContentCoding::THttpContentCoding;
    // The local static keeps one address for the life of the program, and registering and
    // unregistering both go by that pointer.
    static const THttpContentCodingClass& Class() {
        static const THttpContentCodingClass c{
            "THttpContentCodingUpper", nullptr, nullptr, nullptr,
            [](const TWriteBufferProc& w) -> THttpContentCoding* {
                return CreateObj<THttpContentCodingUpper>(w);
            }};
        return c;
    }
    const THttpContentCodingClass& ClassRef() const override { return Class(); }
    void WriteBuffer(const void* b, int32_t n) override {
        AnsiString s(static_cast<const char*>(b), n);
        // toupper is undefined for negative values, so a char above 127 has to pass through
        // unsigned char first.
        for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        FWriteBuffer(s.data(), n);
    }
};

TEST(ContentCoding, HeaderTextFollowsEnabledAndQuality) {
    TStream* stream = nullptr;
    Sink sink;
    THttpContCodHandler h(&stream, sink.proc());
    EXPECT_EQ(h.GetHeaderText(), "");  // not enabled
    h.SetEnabled(true);
    EXPECT_EQ(h.GetHeaderText(), "");  // both built-ins at quality 0
    h.SetUseQuality(true);
    EXPECT_EQ(h.GetHeaderText(), "identity;q=0, *;q=0");
    h.SetCodingEnabled("identity", false);
    EXPECT_EQ(h.GetHeaderText(), "");  // one enabled: no quality values, and its quality is 0
    h.SetCodingQuality("*", 0.5f);
    EXPECT_EQ(h.GetHeaderText(), "*");
    h.SetCodingEnabled("identity", true);
    h.SetCodingQuality("identity", 1.0f);
    EXPECT_EQ(h.GetHeaderText(), "identity;q=1, *;q=0.5");
    EXPECT_FLOAT_EQ(h.GetCodingQuality("IDENTITY"), 1.0f);
    EXPECT_FLOAT_EQ(h.GetCodingQuality("gzip"), -1.0f);
    h.SetEnabled(false);
    EXPECT_EQ(h.GetHeaderText(), "");
}

TEST(ContentCoding, UnknownCodingPassesBodyUnchanged) {
    TMemoryStream* ms = CreateObj<TMemoryStream>();
    TStream* stream = ms;
    Sink sink;
    THttpContCodHandler h(&stream, sink.proc());
    h.SetEnabled(true);
    // No decoder goes by this name: Prepare answers false and leaves the chain empty, yet the
    // bytes still reach both the stream and the sink.
    EXPECT_FALSE(h.Prepare("gzip"));
    EXPECT_EQ(h.ChainCount(), 0);
    h.WriteBuffer()("abc", 3);
    h.Complete();
    EXPECT_EQ(sink.got, "abc");
    EXPECT_EQ(ms->Size(), 3);
    FreeObj(ms);
}

TEST(ContentCoding, IdentityAndStarPassThrough) {
    TStream* stream = nullptr;
    Sink sink;
    THttpContCodHandler h(&stream, sink.proc());
    h.SetEnabled(true);
    EXPECT_TRUE(h.Prepare("identity, *"));
    EXPECT_EQ(h.ChainCount(), 2);
    h.WriteBuffer()("xyz", 3);
    h.Complete();
    EXPECT_EQ(sink.got, "xyz");
}

TEST(ContentCoding, RegisteredDecoderRunsAndUnregisters) {
    THttpContCodHandler::RegisterContentCoding(1.0f, &THttpContentCodingUpper::Class());
    {
        TStream* stream = nullptr;
        Sink sink;
        THttpContCodHandler h(&stream, sink.proc());
        h.SetEnabled(true);
        // Upper was registered at quality 1 while identity and * stand at 0, so it alone is
        // listed.
        EXPECT_EQ(h.GetHeaderText(), "Upper");
        // The name is matched with its quotes stripped and without regard to case.
        EXPECT_TRUE(h.Prepare("\"upper\""));
        h.WriteBuffer()("ab", 2);
        EXPECT_EQ(sink.got, "AB");
        // Not enabled: the body passes unchanged whatever the reply says.
        h.SetEnabled(false);
        EXPECT_TRUE(h.Prepare("upper"));
        sink.got.clear();
        h.WriteBuffer()("ab", 2);
        EXPECT_EQ(sink.got, "ab");
    }
    // Without this the coding would stay known to handlers made later in the same process.
    THttpContCodHandler::UnregisterAuthenticateClass(&THttpContentCodingUpper::Class());
    TStream* stream = nullptr;
    Sink sink;
    THttpContCodHandler h(&stream, sink.proc());
    h.SetEnabled(true);
    EXPECT_FALSE(h.Prepare("upper"));
}

TEST(ContentCoding, GetCodingNeedsThePrefixOrAnOverride) {
    // A coding's name is its class name less the THttpContentCoding prefix, so
    // THttpContentCodingUpper gives Upper; TMyCoding has no such prefix to cut and raises instead.
    const THttpContentCodingClass bad{"TMyCoding", nullptr, nullptr, nullptr, nullptr};
    try {
        bad.GetCoding();
        FAIL() << "no exception";
    } catch (const EHttpContentCodingException& e) {
        EXPECT_EQ(e.Message(), "GetCoding must be overridden in TMyCoding");
    }
    EXPECT_EQ(THttpContentCodingUpper::Class().GetCoding(), "Upper");
}

}  // namespace
