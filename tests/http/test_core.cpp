// Utilities of the client unit, RequestVer, the class table, and the order of the events of
// a request that needs no peer.
#include "base/FormReader.h"
#include "http/NetHttpProt.h"
#include "http/NetSslHttpCli.h"

#include <gtest/gtest.h>

namespace {

// Covers the HTTP client's date, encoding and file-extension helpers, its default settings, its
// asynchronous completion and its loading from form text. The fixture gives a test a fresh client
// without an owner. A started request reports its end through the message queue, so the test has
// to dispatch messages until the callback has run. The form tests register the component classes
// first, read a text form under a small root class, then find the components by name. Components
// read that way belong to the root and are freed with it.
TEST(HttpUtil, Rfc1123Date) {
    // 6 November 1994 08:49:37.
    const TDateTime t = 34644.0 + (8 * 3600 + 49 * 60 + 37) / 86400.0;
    // Day 34644, counted from 30 December 1899, is 6 November 1994, and the fraction 31777/86400
    // is the time of day.
    EXPECT_EQ(RFC1123_Date(t), "Sun, 06 Nov 1994 08:49:37");
    EXPECT_EQ(RFC1123_Date(RFC1123_StrToDate("Sun, 06 Nov 1994 08:49:37")),
              "Sun, 06 Nov 1994 08:49:37");
    // A leap day at its last second: rounding the day fraction upwards would spill into 1 March.
    EXPECT_EQ(RFC1123_Date(RFC1123_StrToDate("Thu, 29 Feb 2024 23:59:59")),
              "Thu, 29 Feb 2024 23:59:59");
}

TEST(HttpUtil, EncodeStr) {
    EXPECT_EQ(EncodeStr(encBase64, AnsiString("abc")), "YWJj");
    // One byte fills two base64 characters, and two "=" pad the group to four; the three bytes of
    // "abc" above need no padding.
    EXPECT_EQ(EncodeStr(encBase64, AnsiString("a")), "YQ==");
    EXPECT_EQ(EncodeStr(encMime, AnsiString("ab")), "YWI=");
    EXPECT_EQ(EncodeStr(encBase64, AnsiString("user:pass")), "dXNlcjpwYXNz");
    // The first character is the length, 32 + 3 = "#". The 24 bits of "Cat" split into 16, 54, 5
    // and 52, and adding 32 to each gives "0V%T".
    EXPECT_EQ(EncodeStr(encUUEncode, AnsiString("Cat")), "#0V%T");
}

TEST(HttpUtil, ReplaceExt) {
    AnsiString a = "doc.exe", b = "doc";
    // The string is changed in place and the extension is given without its dot; a name that has
    // no extension gets one appended.
    ReplaceExt(a, "htm");
    ReplaceExt(b, "htm");
    EXPECT_EQ(a, "doc.htm");
    EXPECT_EQ(b, "doc.htm");
}

// The client is created without an owner, so TearDown has to free it.
class HttpCliFixture : public ::testing::Test {
protected:
    void SetUp() override { cli = CreateComponent<THttpCli>(nullptr); }
    void TearDown() override { FreeObj(cli); }
    THttpCli* cli = nullptr;
};

TEST_F(HttpCliFixture, Defaults) {
    EXPECT_EQ(cli->State(), httpReady);
    EXPECT_EQ(cli->GetRequestVer(), "1.0");
    EXPECT_EQ(cli->GetProxyPort(), "80");
    EXPECT_EQ(cli->GetAgent(), "Mozilla/4.0 (compatible; NET)");
    EXPECT_EQ(cli->GetAccept(), "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
    EXPECT_EQ(cli->GetContentTypePost(), "application/x-www-form-urlencoded");
    EXPECT_EQ(cli->GetLocalAddr(), "0.0.0.0");
    EXPECT_TRUE(cli->GetFollowRelocation());
    EXPECT_EQ(cli->GetLocationChangeMaxCount(), 5);
    EXPECT_EQ(cli->GetTimeout(), 30u);
    EXPECT_EQ(cli->GetBandwidthLimit(), 10000);
    EXPECT_EQ(cli->GetBandwidthSampling(), 1000);
    EXPECT_TRUE(cli->GetOptions().Empty());
}

TEST_F(HttpCliFixture, RequestVer) {
    cli->SetRequestVer("1.1");
    EXPECT_EQ(cli->GetRequestVer(), "1.1");
    try {
        cli->SetRequestVer("2");
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Message(), "Insupported HTTP version");
        EXPECT_EQ(e.ErrorCode, 5);
    }
    // The refused value has left the earlier version in force.
    EXPECT_EQ(cli->GetRequestVer(), "1.1");
}

TEST_F(HttpCliFixture, FormPropertiesSetByName) {
    const TClassInfo* ci = cli->ClassInfo();
    // Sets a property through the class table instead of calling the setter directly. An ASSERT in
    // here leaves only the lambda, so after a missing property the test itself carries on.
    auto set = [&](const char* name, TPropValue v) {
        const TPropInfo* p = ci->FindProp(name);
        ASSERT_NE(p, nullptr) << name;
        ASSERT_TRUE(p->Set) << name;
        p->Set(cli, v);
    };
    TPropValue s;
    s.K = TPropValue::pvString;
    s.Str = "http://127.0.0.1/x.zip";
    set("URL", s);
    s.Str = "1.1";
    set("RequestVer", s);
    TPropValue i;
    i.K = TPropValue::pvInt;
    i.Int = 7;
    set("Timeout", i);
    set("LocationChangeMaxCount", i);
    // Enumeration values and Booleans both travel as identifiers, so "False" below is a name and
    // not a string or a number.
    TPropValue id;
    id.K = TPropValue::pvIdent;
    id.Str = "httpAuthBasic";
    set("ServerAuth", id);
    id.Str = "False";
    set("FollowRelocation", id);
    TPropValue opts;
    opts.K = TPropValue::pvSet;
    opts.Items = {"httpoEnableContentCoding"};
    set("Options", opts);
    EXPECT_EQ(cli->GetURL(), "http://127.0.0.1/x.zip");
    EXPECT_EQ(cli->GetRequestVer(), "1.1");
    EXPECT_EQ(cli->GetTimeout(), 7u);
    EXPECT_EQ(cli->GetLocationChangeMaxCount(), 7);
    EXPECT_EQ(cli->GetServerAuth(), httpAuthBasic);
    EXPECT_FALSE(cli->GetFollowRelocation());
    EXPECT_TRUE(cli->GetOptions().Contains(httpoEnableContentCoding));
    // Setting the option has to reach the content-coding handler too, since the handler keeps its
    // own enabled flag.
    EXPECT_TRUE(cli->ContentCodingHnd()->GetEnabled());
    for (const char* name :
         {"LocalAddr", "ProxyPort", "Agent", "Accept", "NoCache", "ContentTypePost",
          "MultiThreaded", "ProxyAuth", "BandwidthLimit", "BandwidthSampling",
          "SocksAuthentication", "OnDocData", "OnDocEnd", "OnRequestDone"})
        EXPECT_NE(ci->FindProp(name), nullptr) << name;
}

TEST_F(HttpCliFixture, BusyAndNothingToPost) {
    try {
        // No data to send has been set, so the call raises at once instead of starting a request.
        cli->PostASync();
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Message(), "HTTP component has nothing to post or put");
        EXPECT_EQ(e.ErrorCode, 2);
    }
}

// Abort while ready reports completion at once, the only path that does not post it.
// Abort while nothing runs ends no request: no OnRequestDone, now or from the message loop
// (the last request has had its own).
TEST_F(HttpCliFixture, AbortWhenReadyEndsNoRequest) {
    int done = 0;
    cli->SetOnRequestDone(THttpRequestDone([&](TObject*, THttpRequest, Word) { ++done; }));
    cli->Abort();
    cli->Abort();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(cli->State(), httpReady);
}

// A request that fails at once (refused connection) still reports completion only from the
// message loop, after the call that started it has returned.
TEST_F(HttpCliFixture, RequestDoneComesFromTheMessageLoop) {
    bool inCall = false;
    int done = 0;
    Word code = 0;
    // The flag is true only while GetASync is on the stack, so a completion called directly from
    // inside it fails the first check.
    cli->SetOnRequestDone(THttpRequestDone([&](TObject*, THttpRequest rq, Word err) {
        EXPECT_FALSE(inCall);
        EXPECT_EQ(rq, httpGET);
        code = err;
        ++done;
    }));
    // This relies on nothing listening on local port 9; the refusal then gives Winsock error
    // 10061.
    cli->SetURL("http://127.0.0.1:9/x");
    inCall = true;
    cli->GetASync();
    inCall = false;
    EXPECT_EQ(done, 0);
    // The unsigned subtraction stays right when the tick counter wraps to zero, so the ten-second
    // limit holds then as well.
    const DWORD start = GetTickCount();
    while (done == 0 && GetTickCount() - start < 10000) {
        // MWMO_INPUTAVAILABLE makes the wait return for messages already in the queue, even ones
        // an earlier peek has seen; without it the loop could sleep out the 100 ms with work
        // pending.
        MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(code, 10061);
    // No server has answered here: a failed connection reports 404 as its status, and the real
    // cause is in the callback's error code and the reason phrase.
    EXPECT_EQ(cli->StatusCode(), 404);
    EXPECT_EQ(cli->ReasonPhrase(), "Connection refused (Error #10061)");
    EXPECT_EQ(cli->State(), httpReady);
}

}  // namespace

namespace {
// A bare root for the text forms below. It adds no properties of its own to those of TComponent.
class TCliRoot : public TComponent {
    UPD_CLASS(TCliRoot)
public:
    explicit TCliRoot(TComponent* owner) : TComponent(owner) {}
};
const TClassInfo& TCliRoot::StaticClassInfo() {
    static const TClassInfo ci{"TCliRoot", &TComponent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}
}  // namespace

TEST(HttpCliCore, NetLoggerStreamedFromAFormReachesTheSocket) {
    NetWSocketInitialize();  // the logger's class, as the program's start-up registers it
    NetHttpProtInitialize();
    TCliRoot* root = CreateComponent<TCliRoot>(nullptr);
    // The client names its logger by component name, so the reader has to turn "Log1" into a
    // pointer to the sibling object.
    ReadComponentFromText(root, "object Root: TCliRoot\n"
                                "  object Log1: TNetLogger\n"
                                "    LogOptions = [loProtSpecInfo]\n"
                                "  end\n"
                                "  object Cli: THttpCli\n"
                                "    NetLogger = Log1\n"
                                "  end\n"
                                "end\n");
    // A component that was not found, or has another class, gives null here and stops at the
    // ASSERT rather than crashing further down.
    auto* log = dynamic_cast<TNetLogger*>(root->FindComponent("Log1"));
    auto* cli = dynamic_cast<THttpCli*>(root->FindComponent("Cli"));
    ASSERT_TRUE(log && cli);
    EXPECT_EQ(cli->GetNetLogger(), log);
    // The client answers from the options of the logger it was given: the one in brackets is on,
    // the other is off.
    EXPECT_TRUE(cli->CheckLogOptions(loProtSpecInfo));
    EXPECT_FALSE(cli->CheckLogOptions(loProtSpecDump));
    FreeObj(root);
}

TEST(HttpCliCore, TlsComponentsStreamedFromAForm) {
    NetWSocketInitialize();
    NetHttpProtInitialize();
    TCliRoot* root = CreateComponent<TCliRoot>(nullptr);
    // The form mixes the kinds of value the reader must handle: strings, Booleans, a number,
    // enumeration names, sets, a string list, and one context referred to by two components.
    ReadComponentFromText(root, "object Root: TCliRoot\n"
                                "  object Ctx: TSslContext\n"
                                "    SslCAFile = 'ca.pem'\n"
                                "    SslVerifyPeer = True\n"
                                "    SslVerifyDepth = 4\n"
                                "    SslVersionMethod = sslV23_CLIENT\n"
                                "    SslOptions = [sslOpt_NO_SSLv3, sslOpt_NO_TLSv1]\n"
                                "    SslSessionCacheModes = [sslSESS_CACHE_CLIENT]\n"
                                "    SslCipherList = 'HIGH'\n"
                                "  end\n"
                                "  object Cli: TSslHttpCli\n"
                                "    URL = 'https://example.test/'\n"
                                "    SslContext = Ctx\n"
                                "    SslAcceptableHosts.Strings = ('a.test' 'b.test')\n"
                                "  end\n"
                                "  object Sock: TSslWSocket\n"
                                "    SslEnable = True\n"
                                "    SslMode = sslModeServer\n"
                                "    SslContext = Ctx\n"
                                "  end\n"
                                "end\n");
    auto* ctx = dynamic_cast<TSslContext*>(root->FindComponent("Ctx"));
    auto* cli = dynamic_cast<TSslHttpCli*>(root->FindComponent("Cli"));
    auto* sock = dynamic_cast<TSslWSocket*>(root->FindComponent("Sock"));
    ASSERT_TRUE(ctx && cli && sock);
    EXPECT_EQ(ctx->GetSslCAFile(), "ca.pem");
    EXPECT_TRUE(ctx->GetSslVerifyPeer());
    EXPECT_EQ(ctx->GetSslVerifyDepth(), 4);
    EXPECT_EQ(ctx->GetSslVersionMethod(), sslV23_CLIENT);
    EXPECT_TRUE(ctx->GetSslOptions().Contains(sslOpt_NO_TLSv1));
    EXPECT_TRUE(ctx->GetSslOptions().Contains(sslOpt_NO_SSLv3));
    EXPECT_FALSE(ctx->GetSslOptions().Contains(sslOpt_NO_SSLv2));
    EXPECT_TRUE(ctx->GetSslSessionCacheModes().Contains(sslSESS_CACHE_CLIENT));
    EXPECT_EQ(ctx->GetSslCipherList(), "HIGH");
    EXPECT_EQ(cli->GetSslContext(), ctx);
    // The count has to stop the test when it is wrong, because the next line reads the second
    // entry by its zero-based index.
    ASSERT_EQ(cli->GetSslAcceptableHosts()->Count(), 2);
    EXPECT_EQ(cli->GetSslAcceptableHosts()->Get(1), "b.test");
    EXPECT_TRUE(sock->GetSslEnable());
    EXPECT_EQ(sock->GetSslMode(), sslModeServer);
    EXPECT_EQ(sock->GetSslContext(), ctx);

    // the setters copy: the caller's list stays the caller's
    TStringList hosts;
    hosts.Add("c.test");
    cli->SetSslAcceptableHosts(&hosts);
    sock->SetSslAcceptableHosts(&hosts);
    hosts.Add("d.test");
    // One entry shows two things: the setter replaced the two streamed hosts instead of adding to
    // them, and "d.test", added to the source afterwards, did not follow.
    ASSERT_EQ(cli->GetSslAcceptableHosts()->Count(), 1);
    EXPECT_EQ(cli->GetSslAcceptableHosts()->Get(0), "c.test");
    ASSERT_EQ(sock->GetSslAcceptableHosts()->Count(), 1);
    EXPECT_NE(sock->GetSslAcceptableHosts(), &hosts);
    // Null empties the list, but the getter still returns a list object.
    cli->SetSslAcceptableHosts(nullptr);
    EXPECT_EQ(cli->GetSslAcceptableHosts()->Count(), 0);
    // a context freed first is let go by both
    FreeObj(ctx);
    EXPECT_EQ(cli->GetSslContext(), nullptr);
    EXPECT_EQ(sock->GetSslContext(), nullptr);
    // The context is already gone by now, so it must have left the root's list when it was freed,
    // or it would be freed twice.
    FreeObj(root);
}
