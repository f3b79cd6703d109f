// TLS context and certificates against certificates made by the system's openssl
// (ssl_fixtures.sh, in sslfix beside the test program) and what it prints about them.
#include "socket/NetSslContext.h"
#include "socket/NetWSocket.h"
#include "tests/socket/SslTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

AnsiString Fix(const AnsiString& name) { return "sslfix\\" + name; }

AnsiString ReadText(const AnsiString& name) {
    std::ifstream f(Fix(name).c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

AnsiString Line(const AnsiString& name) {
    AnsiString s = ReadText(name);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

AnsiString Hex(const AnsiString& raw) {
    AnsiString r;
    for (unsigned char c : raw) {
        if (!r.empty()) r += ":";
        r += IntToHex(c, 2);
    }
    return r;
}

// openssl's one-line form of an extension value: "name:value, name:value"
AnsiString OneLine(const AnsiString& v) {
    AnsiString r = StringReplaceAll(v, "\r\n", ", ");
    return StringReplaceAll(r, "=", ":");
}

AnsiString DateText(TDateTime t) {
    // "Mon dd hh:mm:ss yyyy GMT" as openssl prints it
    static const char* mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long days = static_cast<long>(t);
    long secs = static_cast<long>((t - days) * 86400.0 + 0.5);
    for (int y = 1900;; ++y) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        int dm[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int m = 0; m < 12; ++m) {
            TDateTime first;
            NetTryEncodeDateTime(y, m + 1, 1, 0, 0, 0, first);
            if (days >= static_cast<long>(first) && days < static_cast<long>(first) + dm[m])
                return Format("%s %2d %.2d:%.2d:%.2d %d GMT", mon[m],
                              static_cast<int>(days - static_cast<long>(first) + 1),
                              static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                              static_cast<int>(secs % 60), y);
        }
    }
}

// A TLS handshake between two contexts through a BIO pair, in this process.
struct Pair {
    SSL* c = nullptr;
    SSL* s = nullptr;
    Pair(SSL_CTX* cctx, SSL_CTX* sctx) {
        c = f_SSL_new(cctx);
        s = f_SSL_new(sctx);
        BIO *cb = nullptr, *sb = nullptr;
        f_BIO_new_bio_pair(&cb, 0, &sb, 0);
        f_SSL_set_bio(c, cb, cb);
        f_SSL_set_bio(s, sb, sb);
        f_SSL_set_connect_state(c);
        f_SSL_set_accept_state(s);
    }
    ~Pair() {
        f_SSL_free(c);
        f_SSL_free(s);
    }
    bool Handshake() {
        bool cd = false, sd = false;
        for (int i = 0; i < 50 && !(cd && sd); ++i) {
            if (!cd) {
                int r = f_SSL_do_handshake(c);
                if (r == 1)
                    cd = true;
                else if (f_SSL_get_error(c, r) != 2 && f_SSL_get_error(c, r) != 3)
                    return false;
            }
            if (!sd) {
                int r = f_SSL_do_handshake(s);
                if (r == 1)
                    sd = true;
                else if (f_SSL_get_error(s, r) != 2 && f_SSL_get_error(s, r) != 3)
                    return false;
            }
        }
        return cd && sd;
    }
};

class SslFiles : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(SslLoadCount(), 0) << "a component was not freed"; }
};

}  // namespace

TEST_F(SslFiles, CertificateFieldsMatchOpenssl) {
    TX509Base x(nullptr);
    x.LoadFromPemFile(Fix("server.pem"));
    EXPECT_EQ(x.SubjectOneLine(), Line("subject.txt"));
    EXPECT_EQ(x.IssuerOneLine(), Line("issuer.txt"));
    EXPECT_EQ(x.SubjectCName(), "www.example.test");
    EXPECT_EQ(IntToHex(x.GetSerialNum(), 4), Line("serial.txt"));
    EXPECT_EQ(Hex(x.Sha1Hash()), Line("sha1.txt"));
    EXPECT_EQ(DateText(x.ValidNotBefore()), Line("notbefore.txt"));  // a UTCTime
    EXPECT_EQ(DateText(x.ValidNotAfter()), Line("notafter.txt"));    // a GeneralizedTime
    EXPECT_FALSE(x.HasExpired());
    EXPECT_EQ(OneLine(x.GetSubjectAltName().Value), Line("san.txt"));
    EXPECT_EQ(x.GetSubjectAltName().ShortName, "subjectAltName");
    int bc = x.ExtByName("BASICCONSTRAINTS");
    ASSERT_GE(bc, 0);
    TExtension e = x.GetExtension(bc);
    EXPECT_TRUE(e.Critical);
    EXPECT_EQ(OneLine(e.Value), Line("basic.txt"));
    e = x.GetExtension(x.ExtByName("keyUsage"));
    EXPECT_FALSE(e.Critical);
    EXPECT_EQ(OneLine(e.Value), Line("keyusage.txt"));
    EXPECT_EQ(x.ExtByName("nameConstraints"), -1);
    EXPECT_EQ(x.GetRawText(), ReadText("rawtext.txt"));
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.GetExtension(x.ExtensionCount()); }),
              "Extension index out of bounds");
    EXPECT_EQ(x.VerifyResult, 50);
}

TEST_F(SslFiles, EmptyCertificateObject) {
    TX509Base x(nullptr);
    EXPECT_EQ(SslLoadCount(), 0);  // nothing loaded for an empty object
    EXPECT_EQ(x.Sha1Hash(), "");
    EXPECT_EQ(x.GetSerialNum(), -1);
    EXPECT_EQ(x.SubjectOneLine(), "");
    EXPECT_EQ(x.ValidNotAfter(), MinDateTime);
    EXPECT_EQ(x.ExtByName("subjectAltName"), -1);
    EXPECT_FALSE(x.PostConnectionCheck("www.example.test"));
    EXPECT_EQ(x.GetRawText(), "");
    // given a file, it loads the library itself before calling into it
    x.LoadFromPemFile(Fix("server.pem"));
    EXPECT_EQ(x.SubjectCName(), "www.example.test");
    EXPECT_EQ(SslLoadCount(), 1);
    EXPECT_EQ(x.VerifyErrorMsg(), "application verification failure");
}

// A certificate that may only be read (here: another program holds it open and lets others
// only read it) loads: it is opened for reading alone.
TEST_F(SslFiles, CertificateThatMayOnlyBeReadLoads) {
    AnsiString name = Fix("server.pem");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE* rw = fopen(name.c_str(), "r+");
    EXPECT_EQ(rw, nullptr);  // read and write access is refused
    if (rw) fclose(rw);
    {
        TX509Base x(nullptr);
        EXPECT_NO_THROW(x.LoadFromPemFile(name));
        EXPECT_EQ(x.SubjectCName(), "www.example.test");
        TSslContext ctx(nullptr);
        ctx.SetSslCertFile(name);
        ctx.SetSslPrivKeyFile(Fix("server-plain.key"));
        EXPECT_NO_THROW(ctx.InitContext());
    }
    CloseHandle(h);
}

TEST_F(SslFiles, PrivateKeys) {
    TX509Base x(nullptr);
    x.LoadFromPemFile(Fix("server.pem"));
    EXPECT_EQ(MessageOf<EX509Exception>([&] {
                  x.PrivateKeyLoadFromPemFile(Fix("server.key"), "wrong");
              }).find("\r\nError reading private key file \"sslfix\\server.key\"\r\n"),
              0u);
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.PrivateKeyLoadFromPemFile(Fix("other.key"), ""); }),
              "Certificate and private key do not match");
    EXPECT_EQ(x.GetPrivateKey(), nullptr);
    x.PrivateKeyLoadFromPemFile(Fix("server.key"), "s3cret");
    EXPECT_NE(x.GetPrivateKey(), nullptr);
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.LoadFromPemFile(Fix("cnonly.pem")); }),
              "Certificate and private key do not match");
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.LoadFromPemFile(Fix("missing.pem")); }),
              "File not found \"sslfix\\missing.pem\"");
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.LoadFromPemFile(""); }), "File name not specified");
    EXPECT_EQ(MessageOf<EX509Exception>([&] {
                  x.LoadFromPemFile(Fix("bad.pem"));
              }).find("\r\nError reading certificate from BIO\r\n"),
              0u);
    TX509Base empty(nullptr);
    EXPECT_EQ(MessageOf<EX509Exception>([&] { empty.SaveToPemFile("x.pem"); }),
              "X509 not assigned");
    EXPECT_EQ(MessageOf<EX509Exception>([&] { empty.PrivateKeySaveToPemFile("x.pem"); }),
              "Private key not assigned");
    EXPECT_FALSE(FileExists("x.pem"));
}

TEST_F(SslFiles, PemRoundTripWithKey) {
    AnsiString out = Fix("roundtrip.pem");
    DeleteFile(out);
    {
        TX509Base x(nullptr);
        x.LoadFromPemFile(Fix("server.pem"));
        x.PrivateKeyLoadFromPemFile(Fix("server.key"), "s3cret");
        x.SaveToPemFile(out, true, true);
        TX509Base y(nullptr);
        y.LoadFromPemFile(out, true, "");
        EXPECT_EQ(y.Sha1Hash(), x.Sha1Hash());
        EXPECT_NE(y.GetPrivateKey(), nullptr);
    }
    AnsiString text = ReadText("roundtrip.pem");
    EXPECT_EQ(text.find("Certificate:"), 0u);  // the raw text first
    EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), AnsiString::npos);
    EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), AnsiString::npos);
}

TEST_F(SslFiles, X509ListFindsByHashAndPointer) {
    TX509Base a(nullptr), b(nullptr);
    a.LoadFromPemFile(Fix("server.pem"));
    b.LoadFromPemFile(Fix("cnonly.pem"));
    TX509List list(nullptr);
    TX509Base* ia = list.Add(a.GetX509());
    list.Add(b.GetX509());
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetByPX509(a.GetX509()), ia);
    EXPECT_EQ(list.GetByHash(b.Sha1Hash()), list.GetX509Base(1));
    EXPECT_EQ(list.GetByHash("no such hash"), nullptr);
    EXPECT_EQ(list.GetByPX509(nullptr), nullptr);
    EXPECT_EQ(list.IndexOf(ia), 0);
    list.Delete(0);
    EXPECT_EQ(list.GetByPX509(a.GetX509()), nullptr);
}

TEST(SslHostNames, WildcardsOnlyAsTheWholeLeftMostLabel) {
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"www.example.test", "www.example.test", true},
        {"WWW.Example.TEST", "www.example.test", true},
        {"www.example.test.", "www.example.test", true},
        {"*.example.test", "a.example.test", true},
        {"*.example.test", "a.b.example.test", false},  // one label only
        {"*.example.test", "example.test", false},
        {"*.example.test", ".example.test", false},
        {"*", "anything", false},
        {"*.com", "example.com", false},  // not over a public suffix-like single label
        {"w*.example.test", "www.example.test", false},
        {"a.*.example.test", "a.b.example.test", false},
        {"?.example.test", "a.example.test", false},
        {"[a-z].example.test", "a.example.test", false},
        {"*.0.0.1", "127.0.0.1", false},    // never for an address
        {"127.0.0.1", "127.0.0.1", false},  // addresses only through IP entries
        {"127.1", "127.1", false},          // nor in any other form of one
        {"2130706433", "2130706433", false},
        {"0x7f.0.0.1", "0x7f.0.0.1", false},
        {"a.256", "a.256", false},  // a text that ends in a number is no name
        {"", "a", false},
        {"localhost", "localhost.", true},  // a final dot names the same host
        {"xn--bcher-kva.example", "XN--BCHER-KVA.example", true},  // an IDN as its A-labels
        {"b\xC3\xBC"
         "cher.example",
         "b\xC3\xBC"
         "cher.example",
         false},  // never as UTF-8
        {"b\xFC"
         "cher.example",
         "b\xFC"
         "cher.example",
         false},                                       // nor in a code page
        {"\xEF\xBD\x8Cocalhost", "localhost", false},  // a full-width letter
        // a name is one value: control bytes and blanks make it no host name at all
        {"evil.example\r\nlocalhost", "localhost", false},
        {"evil.example\r\nDNS=localhost", "evil.example\r\nDNS=localhost", false},
        {"localhost\r\n", "localhost", false},
        {"localhost ", "localhost", false},
        {"local\thost", "local\thost", false},
        {"*.example.test", "a\nb.example.test", false},
        {"a..example.test", "a..example.test", false},
        {"under_score.example.test", "under_score.example.test", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetSslMatchHostName(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
    // a NUL byte inside the name ends nothing: the name is not "localhost"
    const AnsiString nul("localhost\0.evil.example", 23);
    EXPECT_FALSE(NetSslMatchHostName(nul, "localhost"));
    EXPECT_FALSE(NetSslMatchHostName(nul, nul));
}

TEST_F(SslFiles, PostConnectionCheck) {
    TX509Base server(nullptr), cnonly(nullptr), cnsan(nullptr);
    server.LoadFromPemFile(Fix("server.pem"));
    cnonly.LoadFromPemFile(Fix("cnonly.pem"));
    cnsan.LoadFromPemFile(Fix("cnsan.pem"));
    struct Case {
        TX509Base* cert;
        const char* host;
        bool ok;
    } cases[] = {
        {&server, "www.example.test", true},
        {&server, "WWW.EXAMPLE.TEST", true},
        {&server, "x.files.example.test", true},
        {&server, "x.y.files.example.test", false},
        {&server, "files.example.test", false},
        {&server, "127.0.0.1", true},
        {&server, "127.0.0.2", false},
        {&server, "[127.0.0.1]", true},
        // the address the socket reaches for these texts
        {&server, "127.1", true},
        {&server, "0x7f.0.0.1", true},
        {&server, "2130706433", true},
        {&server, "0177.0.0.01", true},
        {&server, "127.0.0.010", false},  // 127.0.0.8, not 127.0.0.10 nor 127.0.0.1
        {&server, "other.test", false},
        {&server, "", false},
        {&cnonly, "a.wild.test", true},  // no DNS names: the CN counts
        {&cnonly, "wild.test", false},
        {&cnonly, "a.b.wild.test", false},
        {&cnsan, "san.example.test", true},
        {&cnsan, "cn.example.test", false},  // DNS names exist: the CN does not count
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.cert->PostConnectionCheck(c.host), c.ok)
            << c.cert->SubjectCName() << " " << c.host;
}

// Certificates of name_certs.py: every name entry is one value, read from the certificate as
// it is held (never as the text the properties show), and only exact ASCII names match.
TEST_F(SslFiles, EachNameOfACertificateIsComparedAsItsOwnValue) {
    struct Case {
        const char* name;
        bool localhost, loopback, evil;  // localhost, 127.0.0.1, evil.example
    } cases[] = {
        {"good", true, true, false},
        {"cn", true, false, false},
        {"cn-bmp-ascii", true, false, false},
        {"cn-two", true, false, true},
        {"cn-crlf", false, false, false},
        {"san-dns-crlf", false, false, false},
        {"san-dns-crlf-ip", false, false, false},
        {"cn-fullwidth-utf8", false, false, false},
        {"cn-fullwidth-bmp", false, false, false},
        {"cn-lstroke-utf8", false, false, false},
        {"cn-lstroke-bmp", false, false, false},
        {"san-dns-fullwidth", false, false, false},
        {"cn-nul", false, false, false},
        {"san-dns-nul", false, false, false},
        {"san-ip-long", false, false, false},
        {"san-dns-address", false, false, false},
    };
    for (const Case& c : cases) {
        TX509Base x(nullptr);
        x.LoadFromPemFile(Fix(AnsiString("names-") + c.name + ".pem"));
        EXPECT_EQ(x.PostConnectionCheck("localhost"), c.localhost) << c.name;
        EXPECT_EQ(x.PostConnectionCheck("LocalHost."), c.localhost) << c.name;
        EXPECT_EQ(x.PostConnectionCheck("127.0.0.1"), c.loopback) << c.name;
        EXPECT_EQ(NetSslCheckHost(x.GetX509(), "localhost"), c.localhost) << c.name;
        // a piece of one value is no name of its own
        EXPECT_EQ(x.PostConnectionCheck("evil.example"), c.evil) << c.name;
    }
    // the text properties keep their display form: the one value, with its CR LF
    TX509Base crlf(nullptr), san(nullptr), wide(nullptr);
    crlf.LoadFromPemFile(Fix("names-cn-crlf.pem"));
    EXPECT_EQ(crlf.SubjectCName(), "evil.example\r\nlocalhost");
    san.LoadFromPemFile(Fix("names-san-dns-crlf.pem"));
    EXPECT_EQ(san.GetSubjectAltName().Value, "DNS=evil.example\r\nDNS=localhost");
    // and a name of full-width letters is never shown as its ASCII look-alike
    for (const char* name : {"names-cn-fullwidth-bmp.pem", "names-cn-fullwidth-utf8.pem"}) {
        wide.LoadFromPemFile(Fix(name));
        EXPECT_EQ(wide.SubjectCName().find("localhost"), AnsiString::npos) << name;
        EXPECT_EQ(wide.SubjectCName().find("ocalhos"), AnsiString::npos) << name;
    }
    EXPECT_FALSE(NetSslCheckHost(nullptr, "localhost"));
}

// The trust a verdict rests on, as one text: equal for contexts of equal settings, different
// once the CA, a CRL, the verification or the client certificate differ, or the store changes.
TEST_F(SslFiles, TrustFingerprintFollowsWhatAVerdictRestsOn) {
    std::vector<TSslContext*> all;
    auto make = [&](auto setup) {
        auto* c = new TSslContext(nullptr);
        all.push_back(c);
        c->SetSslVersionMethod(sslV23_CLIENT);
        c->SetSslCAFile(Fix("ca.pem"));
        c->SetSslVerifyPeer(true);
        setup(*c);
        c->InitContext();
        return c->TrustFingerprint();
    };
    const AnsiString base = make([](TSslContext&) {});
    EXPECT_EQ(make([](TSslContext&) {}), base);
    const AnsiString changed[] = {
        make([&](TSslContext& c) { c.SetSslCAFile(Fix("server.pem")); }),
        make([&](TSslContext& c) { c.SetSslCRLFile(Fix("crl.pem")); }),
        make([](TSslContext& c) { c.SetSslVerifyPeer(false); }),
        make([](TSslContext& c) { c.SetSslVerifyDepth(1); }),
        make([](TSslContext& c) {
            c.SetSslVerifyPeerModes({SslVerifyMode_PEER, SslVerifyMode_FAIL_IF_NO_PEER_CERT});
        }),
        make([&](TSslContext& c) {
            c.SetSslCertFile(Fix("server.pem"));
            c.SetSslPrivKeyFile(Fix("server-plain.key"));
        }),
    };
    for (size_t i = 0; i < std::size(changed); ++i) EXPECT_NE(changed[i], base) << i;
    // a certificate trusted at run time changes the store, and so the trust
    TSslContext& first = *all[0];
    TX509Base extra(nullptr);
    extra.LoadFromPemFile(Fix("server.pem"));
    ASSERT_TRUE(first.TrustCert(&extra));
    EXPECT_NE(first.TrustFingerprint(), base);
    for (TSslContext* c : all) delete c;
}

TEST_F(SslFiles, ContextDefaults) {
    TSslContext ctx(nullptr);
    EXPECT_EQ(ctx.GetSslCipherList(), "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
    EXPECT_EQ(ctx.GetSslVersionMethod(), sslV23);
    EXPECT_TRUE(ctx.GetSslVerifyPeerModes() == TSslVerifyPeerModes{SslVerifyMode_PEER});
    EXPECT_FALSE(ctx.GetSslVerifyPeer());
    EXPECT_EQ(ctx.GetSslVerifyDepth(), 9);
    EXPECT_EQ(ctx.GetSslSessionCacheSize(), 20480);
    EXPECT_EQ(ctx.GetSslSessionTimeout(), 0u);
    ctx.SetSslDefaultSessionIDContext(AnsiString(40, 'x'));
    EXPECT_EQ(ctx.GetSslDefaultSessionIDContext(), AnsiString(32, 'x'));
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.LoadCertFromChainFile("a"); }),
              "SSL context not initialized");
    EXPECT_EQ(SslLoadCount(), 0);
}

TEST_F(SslFiles, InitContextWithEveryFileEmptyOrValid) {
    {
        TSslContext ctx(nullptr);
        ctx.InitContext();
        EXPECT_TRUE(ctx.IsCtxInitialized());
    }
    TSslContext ctx(nullptr);
    ctx.SetSslCertFile(Fix("server.pem"));
    ctx.SetSslPrivKeyFile(Fix("server.key"));
    ctx.SetSslPassPhrase("s3cret");
    ctx.SetSslCAFile(Fix("ca.pem"));
    ctx.SetSslCAPath(Fix("capath"));
    ctx.SetSslCRLFile(Fix("crl.pem"));
    ctx.SetSslCRLPath(Fix("crldir"));
    ctx.InitContext();
    EXPECT_TRUE(ctx.IsCtxInitialized());
    ctx.AddClientCAFromFile(Fix("ca.pem"));
    ctx.SetClientCAListFromFile(Fix("ca.pem"));
}

TEST_F(SslFiles, InitContextFileErrors) {
    struct Case {
        const char* what;
        AnsiString cert, key, pass, cafile, capath, crl, crlpath;
        AnsiString message;  // the exception's message starts with it
    } cases[] = {
        {"cert missing", Fix("nocert.pem"), "", "", "", "", "", "",
         "File not found \"sslfix\\nocert.pem\""},
        {"cert malformed", Fix("bad.pem"), "", "", "", "", "", "",
         "\r\nCan't read certificate file \"sslfix\\bad.pem\"\r\n"},
        {"key missing", Fix("server.pem"), Fix("nokey.pem"), "", "", "", "", "",
         "File not found \"sslfix\\nokey.pem\""},
        {"key malformed", Fix("server.pem"), Fix("bad.pem"), "", "", "", "", "",
         "\r\nCan't load private key file \"sslfix\\bad.pem\"\r\n"},
        {"key password wrong", Fix("server.pem"), Fix("server.key"), "nope", "", "", "", "",
         "\r\nCan't load private key file \"sslfix\\server.key\"\r\n"},
        {"CA file missing", "", "", "", Fix("noca.pem"), "", "", "",
         "File not found \"sslfix\\noca.pem\""},
        {"CA file malformed", "", "", "", Fix("bad.pem"), "", "", "",
         "\r\nCan't read CA File \"sslfix\\bad.pem\" or CA Path \"\"\r\n"},
        {"CA path missing", "", "", "", "", Fix("nodir"), "", "",
         "Directory not found \"sslfix\\nodir\""},
        {"CRL missing", "", "", "", "", "", Fix("nocrl.pem"), "",
         "CRL file not found \"sslfix\\nocrl.pem\""},
        {"CRL malformed", "", "", "", "", "", Fix("bad.pem"), "",
         "Error on reading CRL file \"sslfix\\bad.pem\""},
        {"CRL path missing", "", "", "", "", "", "", Fix("nodir"),
         "CRL directory not found \"sslfix\\nodir\""},
    };
    for (const Case& c : cases) {
        TSslContext ctx(nullptr);
        ctx.SetSslCertFile(c.cert);
        ctx.SetSslPrivKeyFile(c.key);
        ctx.SetSslPassPhrase(c.pass);
        ctx.SetSslCAFile(c.cafile);
        ctx.SetSslCAPath(c.capath);
        ctx.SetSslCRLFile(c.crl);
        ctx.SetSslCRLPath(c.crlpath);
        AnsiString m = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
        EXPECT_EQ(m.compare(0, c.message.size(), c.message), 0) << c.what << ": " << m;
        EXPECT_FALSE(ctx.IsCtxInitialized()) << c.what;  // the next attempt starts afresh
    }
    TSslContext ctx(nullptr);
    ctx.InitContext();
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.AddClientCAFromFile(Fix("no.pem")); }),
              "Certificate file not found \"sslfix\\no.pem\"");
    EXPECT_EQ(MessageOf<ESslContextException>([&] {
                  ctx.SetClientCAListFromFile(Fix("bad.pem"));
              }).find("\r\nError on reading certificate file \"sslfix\\bad.pem\""),
              0u);
    ctx.SetSslCipherList("NO-SUCH-CIPHER");
    EXPECT_EQ(MessageOf<ESslContextException>([&] {
                  ctx.InitContext();
              }).find("\r\nError loading cipher list\r\n"),
              0u);
    ctx.SetSslCipherList("");
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }), "Cipher list empty");
    ctx.SetSslCipherList("DEFAULT");
    ctx.SetSslVersionMethod(sslV3);
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }),
              "SslVersionMethod not supported by this OpenSSL");
}

TEST_F(SslFiles, VerifyModeFollowsTheSet) {
    TSslContext ctx(nullptr);
    ctx.SetSslVerifyPeer(true);  // with the constructor's set [PEER]
    ctx.InitContext();
    EXPECT_EQ(f_SSL_CTX_get_verify_mode(ctx.GetSslCtx()), 1);
    EXPECT_EQ(f_SSL_CTX_get_verify_depth(ctx.GetSslCtx()), 9);
    ctx.SetSslVerifyPeerModes({SslVerifyMode_PEER, SslVerifyMode_FAIL_IF_NO_PEER_CERT});
    EXPECT_EQ(f_SSL_CTX_get_verify_mode(ctx.GetSslCtx()), 3);
    ctx.SetSslVerifyPeerModes({SslVerifyMode_PEER});
    EXPECT_EQ(f_SSL_CTX_get_verify_mode(ctx.GetSslCtx()), 1);
    ctx.SetSslVerifyPeer(false);
    EXPECT_EQ(f_SSL_CTX_get_verify_mode(ctx.GetSslCtx()), 0);
}

TEST_F(SslFiles, OptionsReachTheContextTranslated) {
    TSslContext ctx(nullptr);
    ctx.SetSslOptions({sslOpt_NO_TLSv1, sslOpt_CIPHER_SERVER_PREFERENCE, sslOpt_PKCS1_CHECK_1,
                       sslOpt_NETSCAPE_CA_DN_BUG});
    ctx.InitContext();
    uint64_t o = f_SSL_CTX_get_options(ctx.GetSslCtx());
    EXPECT_EQ(o & 0x04400000u, 0x04400000u);
    EXPECT_EQ(o & 0x08000000u, 0u);  // NO_TLSv1_2 stays off
    EXPECT_EQ(o & 0x20000000u, 0u);  // NO_TLSv1_3 stays off
    EXPECT_EQ(o & 0x80u, 0u);        // a missing close_notify is still an error
}

namespace {
struct Contexts {
    TSslContext server{nullptr}, client{nullptr};
    Contexts(const AnsiString& cert, const AnsiString& key, const AnsiString& crl) {
        server.SetSslVersionMethod(sslV23_SERVER);
        server.SetSslCertFile(Fix(cert));
        server.SetSslPrivKeyFile(Fix(key));
        server.InitContext();
        client.SetSslVersionMethod(sslV23_CLIENT);
        client.SetSslCAFile(Fix("ca.pem"));
        if (!crl.empty()) client.SetSslCRLFile(Fix(crl));
        client.SetSslVerifyPeer(true);
        client.InitContext();
    }
};

struct ThrowingTarget : TSslCallbackTarget {
    int calls = 0;
    int SslVerifyCallback(int, X509_STORE_CTX*) override {
        ++calls;
        throw Exception("handler failed");
    }
    int SslNewSessionCallback(SSL_SESSION*) override { return 0; }
    SSL_SESSION* SslGetSessionCallback(const unsigned char*, int, int*) override { return nullptr; }
    int SslClientCertCallback(X509**, EVP_PKEY**) override { return 0; }
};
}  // namespace

TEST_F(SslFiles, LoadedCrlIsConsulted) {
    {
        Contexts ok("server.pem", "server-plain.key", "crl.pem");
        Pair p(ok.client.GetSslCtx(), ok.server.GetSslCtx());
        EXPECT_TRUE(p.Handshake());
        EXPECT_EQ(f_SSL_get_verify_result(p.c), 0);
    }
    {
        Contexts revoked("revoked.pem", "revoked.key", "crl.pem");
        Pair p(revoked.client.GetSslCtx(), revoked.server.GetSslCtx());
        EXPECT_FALSE(p.Handshake());
        EXPECT_EQ(f_SSL_get_verify_result(p.c), 23);  // certificate revoked
    }
    {
        Contexts nocrl("revoked.pem", "revoked.key", "");
        Pair p(nocrl.client.GetSslCtx(), nocrl.server.GetSslCtx());
        EXPECT_TRUE(p.Handshake());
    }
}

TEST_F(SslFiles, HandlerExceptionStopsAtTheCallbackAndIsRaisedAfter) {
    Contexts c("server.pem", "server-plain.key", "");
    Pair p(c.client.GetSslCtx(), c.server.GetSslCtx());
    ThrowingTarget target;
    f_SSL_set_ex_data(p.c, 0, static_cast<TSslCallbackTarget*>(&target));
    EXPECT_FALSE(p.Handshake());
    EXPECT_EQ(target.calls, 1);
    EXPECT_EQ(MessageOf<Exception>([] { NetSslRaiseCallbackException(); }), "handler failed");
    EXPECT_NO_THROW(NetSslRaiseCallbackException());  // raised once
}

// Both kinds of TLS component raise the library's errors in the class the caller names: the
// custom text on a line of its own above the oldest queued error, or with Dump every queued
// error, which empties the queue. The code peeked first stays readable after the raise.
TEST_F(SslFiles, RaiseLastOpenSslErrorReportsTheQueuedErrors) {
    TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
    ctx->InitContext();
    TSslWSocket* ws = CreateComponent<TSslWSocket>(nullptr);
    f_ERR_clear_error();
    EXPECT_EQ(f_SSL_CTX_set_cipher_list(ctx->GetSslCtx(), "NO-SUCH-CIPHER"), 0);
    const unsigned long first = f_ERR_peek_error();
    BIO* bad = f_BIO_new_file(Fix("bad.pem").c_str(), "r");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(f_PEM_read_bio_X509(bad, nullptr, nullptr, nullptr), nullptr);
    f_BIO_free(bad);
    const unsigned long last = f_ERR_peek_last_error();
    ASSERT_NE(first, 0u);
    ASSERT_NE(last, first);
    const auto lines = [](const AnsiString& m) {
        std::vector<AnsiString> r;
        size_t from = 0, at;
        while ((at = m.find("\r\n", from)) != AnsiString::npos) {
            r.push_back(m.substr(from, at - from));
            from = at + 2;
        }
        r.push_back(m.substr(from));
        return r;
    };

    auto m = lines(MessageOf<ESslContextException>(
        [&] { ctx->RaiseLastOpenSslError<ESslContextException>(false, "Custom text"); }));
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "");
    EXPECT_EQ(m[1], "Custom text");
    EXPECT_NE(m[2].find("no cipher match"), AnsiString::npos) << m[2];
    EXPECT_EQ(m[3], "");
    EXPECT_EQ(ctx->LastSslError(), first);
    EXPECT_NE(f_ERR_peek_error(), first);  // the oldest only was taken
    EXPECT_EQ(f_ERR_peek_last_error(), last);

    const unsigned long next = f_ERR_peek_error();
    m = lines(MessageOf<ENetSsleayException>(
        [&] { ws->RaiseLastOpenSslError<ENetSsleayException>(true, ""); }));
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.front(), "");
    EXPECT_EQ(m.back(), "");
    EXPECT_NE(m[m.size() - 2].find("no start line"), AnsiString::npos) << m[m.size() - 2];
    EXPECT_EQ(ws->LastSslError(), next);
    EXPECT_EQ(f_ERR_peek_error(), 0u);  // the dump emptied the queue
    FreeObj(ws);
    FreeObj(ctx);
}
