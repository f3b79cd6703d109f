// The OpenSSL run-time binding against the real DLLs beside the test program, and against
// two stand-in DLLs (another version; missing entry points).
#include "socket/NetSslContext.h"
#include "socket/NetSsleay.h"
#include "tests/socket/SslTestUtil.h"

#include <gtest/gtest.h>

namespace {

// Every test starts and ends with the libraries unloaded and the default names.
class SslBinding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SslLoadCount(), 0); }
    void TearDown() override {
        while (SslLoadCount() > 0) UnloadSsl();
        NetLIBEAY::GLIBEAY_DLL_Name = DefaultCrypto;
        NetSSLEAY::GSSLEAY_DLL_Name = DefaultSsl;
    }
    const AnsiString DefaultCrypto = NetLIBEAY::GLIBEAY_DLL_Name;
    const AnsiString DefaultSsl = NetSSLEAY::GSSLEAY_DLL_Name;
};

bool StartsWith(const AnsiString& s, const AnsiString& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

TEST_F(SslBinding, LoadsTheRealLibrariesAndResolvesEveryName) {
    LoadSsl();
    EXPECT_EQ(SslLoadCount(), 1);
    EXPECT_EQ(NetLIBEAY::WhichFailedToLoad(), "");
    EXPECT_EQ(NetSSLEAY::WhichFailedToLoad(), "");
    EXPECT_GE(NET_OPENSSL_VERSION_NUMBER, 0x30000000UL);
    EXPECT_LE(NET_OPENSSL_VERSION_NUMBER, 0x300FFFFFUL);
    EXPECT_NE(NetLIBEAY::GLIBEAY_DLL_FileName.find("libcrypto-3"), AnsiString::npos);
    EXPECT_NE(NetSSLEAY::GSSLEAY_DLL_FileName.find("libssl-3"), AnsiString::npos);
    // the version texts under 3.0's selectors
    EXPECT_TRUE(StartsWith(OpenSslVersion(), "OpenSSL 3.0.")) << OpenSslVersion();
    EXPECT_TRUE(StartsWith(OpenSslCompilerFlags(), "compiler: ")) << OpenSslCompilerFlags();
    EXPECT_TRUE(StartsWith(OpenSslBuiltOn(), "built on: ")) << OpenSslBuiltOn();
    EXPECT_TRUE(StartsWith(OpenSslPlatForm(), "platform: mingw")) << OpenSslPlatForm();
    EXPECT_TRUE(StartsWith(OpenSslDir(), "OPENSSLDIR: ")) << OpenSslDir();
    // names with no 3.0 counterpart stay unresolved without failing the load
    EXPECT_EQ(f_SSLv2_method, nullptr);
    EXPECT_EQ(f_SSLv3_client_method, nullptr);
    EXPECT_EQ(f_CRYPTO_num_locks(), 1);
    UnloadSsl();
    EXPECT_EQ(SslLoadCount(), 0);
}

TEST_F(SslBinding, UnloadClearsEveryPointer) {
    LoadSsl();
    ASSERT_NE(f_SSL_CTX_new, nullptr);
    UnloadSsl();
    EXPECT_EQ(NetLIBEAY::GLIBEAY_DLL_Handle, nullptr);
    EXPECT_EQ(NetSSLEAY::GSSLEAY_DLL_Handle, nullptr);
    EXPECT_EQ(f_SSL_CTX_new, nullptr);
    EXPECT_EQ(f_X509_free, nullptr);
    EXPECT_EQ(f_SSLeay, nullptr);
    EXPECT_EQ(f_SSL_state, nullptr);         // stand-ins too
    EXPECT_EQ(f_CRYPTO_num_locks, nullptr);  // stand-ins too
    EXPECT_EQ(NetLIBEAY::GLIBEAY_DLL_FileName, "*NOT LOADED*");
    // an unmatched unload does nothing
    UnloadSsl();
    EXPECT_EQ(SslLoadCount(), 0);
    // and a later load resolves everything again
    LoadSsl();
    EXPECT_EQ(NetLIBEAY::WhichFailedToLoad(), "");
    EXPECT_NE(f_SSL_CTX_new, nullptr);
}

TEST_F(SslBinding, LoadCountHoldsAcrossComponents) {
    auto* a = new TSslContext(nullptr);
    auto* b = new TSslContext(nullptr);
    a->InitContext();
    b->InitContext();
    EXPECT_EQ(SslLoadCount(), 2);
    a->InitContext();  // a context counts once however often it is set up
    EXPECT_EQ(SslLoadCount(), 2);
    delete a;
    EXPECT_EQ(SslLoadCount(), 1);
    EXPECT_NE(NetSSLEAY::GSSLEAY_DLL_Handle, nullptr);
    EXPECT_TRUE(b->IsCtxInitialized());
    delete b;
    EXPECT_EQ(SslLoadCount(), 0);
    EXPECT_EQ(NetSSLEAY::GSSLEAY_DLL_Handle, nullptr);
}

TEST_F(SslBinding, MissingCryptoLibrary) {
    NetLIBEAY::GLIBEAY_DLL_Name = "nosuchcrypto.dll";
    AnsiString m = MessageOf<ENetLibeayException>([] { LoadSsl(); });
    EXPECT_TRUE(StartsWith(m, "Unable to load nosuchcrypto.dll. Error #0\r\n")) << m;
    EXPECT_GT(m.size(), AnsiString("Unable to load nosuchcrypto.dll. Error #0\r\n").size());
    EXPECT_EQ(SslLoadCount(), 0);
    EXPECT_EQ(NetLIBEAY::GLIBEAY_DLL_Handle, nullptr);
}

TEST_F(SslBinding, MissingSslLibraryKeepsTheCryptoLibrary) {
    NetSSLEAY::GSSLEAY_DLL_Name = "nosuchssl.dll";
    EXPECT_EQ(MessageOf<ENetSsleayException>([] { LoadSsl(); }), "File not found: nosuchssl.dll");
    EXPECT_EQ(SslLoadCount(), 0);
    EXPECT_NE(NetLIBEAY::GLIBEAY_DLL_Handle, nullptr);
    // the next load uses the crypto library as it is
    NetSSLEAY::GSSLEAY_DLL_Name = DefaultSsl;
    LoadSsl();
    EXPECT_EQ(SslLoadCount(), 1);
    EXPECT_EQ(NetSSLEAY::WhichFailedToLoad(), "");
}

TEST_F(SslBinding, CryptoLibraryOfAnotherVersionIsRefused) {
    NetLIBEAY::GLIBEAY_DLL_Name = "sslstub_old.dll";
    AnsiString m = MessageOf<ENetLibeayException>([] { LoadSsl(); });
    EXPECT_TRUE(StartsWith(m, "Unsupported OpenSSL version (0x101010FF) !\r\n"
                              "Supported versions are 0x30000000 - 0x300FFFFF\r\n"
                              "FileName: "))
        << m;
    EXPECT_NE(m.find("sslstub_old.dll"), AnsiString::npos);
    EXPECT_EQ(NetLIBEAY::GLIBEAY_DLL_Handle, nullptr);
    EXPECT_EQ(SslLoadCount(), 0);
}

TEST_F(SslBinding, MissingEntryPointsAreNamed) {
    NetLIBEAY::GLIBEAY_DLL_Name = "sslstub_partial.dll";
    AnsiString m = MessageOf<ENetLibeayException>([] { LoadSsl(); });
    EXPECT_TRUE(StartsWith(m, "Unable to load LIBEAY DLL. Can't find SSLeay_version "
                              "ERR_get_error_line_data ERR_peek_error "))
        << m;
    // stand-ins and optional names are never missing
    EXPECT_EQ(m.find("CRYPTO_num_locks"), AnsiString::npos);
    EXPECT_EQ(m.find("i2d_ASN1_bytes"), AnsiString::npos);
    EXPECT_EQ(m.find(" SSLeay "), AnsiString::npos);
    EXPECT_EQ(NetLIBEAY::GLIBEAY_DLL_Handle, nullptr);
    EXPECT_EQ(f_ERR_peek_error, nullptr);
    EXPECT_EQ(SslLoadCount(), 0);
}

TEST_F(SslBinding, ErrorCodesInTheNewLayout) {
    LoadSsl();
    SSL_CTX* ctx = f_SSL_CTX_new(f_SSLv23_method());
    ASSERT_NE(ctx, nullptr);
    f_ERR_clear_error();
    EXPECT_EQ(f_SSL_CTX_set_cipher_list(ctx, "NO-SUCH-CIPHER"), 0);
    unsigned long e = f_ERR_peek_error();
    EXPECT_EQ(ERR_GET_LIB(e), 20u);      // the SSL library
    EXPECT_EQ(ERR_GET_REASON(e), 185u);  // no cipher match
    EXPECT_EQ(ERR_GET_FUNC(e), 0u);
    AnsiString text = OpenSslErrorText(true);
    EXPECT_NE(text.find("no cipher match"), AnsiString::npos) << text;
    EXPECT_EQ(f_ERR_peek_error(), 0u);  // the dump emptied the queue
    f_SSL_CTX_free(ctx);
}

// 64-bit options cross the cdecl boundary whole on i686 (8 bytes on the stack, EDX:EAX back).
TEST_F(SslBinding, SixtyFourBitOptionsAndStateStandIn) {
    LoadSsl();
    SSL_CTX* ctx = f_SSL_CTX_new(f_SSLv23_method());
    ASSERT_NE(ctx, nullptr);
    uint64_t before = f_SSL_CTX_get_options(ctx);
    uint64_t high = 1ULL << 40;
    uint64_t after = f_SSL_CTX_set_options(ctx, high | SSL_OP_NO_TICKET_3);
    EXPECT_EQ(after, before | high | SSL_OP_NO_TICKET_3);
    EXPECT_EQ(f_SSL_CTX_get_options(ctx), after);
    f_SSL_CTX_clear_options(ctx, high);
    EXPECT_EQ(f_SSL_CTX_get_options(ctx) & high, 0u);
    SSL* c = f_SSL_new(ctx);
    SSL* s = f_SSL_new(ctx);
    f_SSL_set_connect_state(c);
    f_SSL_set_accept_state(s);
    EXPECT_EQ(f_SSL_state(c), 0x1000);
    EXPECT_EQ(f_SSL_state(s), 0x2000);
    EXPECT_EQ(f_SSL_session_reused(c), 0);
    f_SSL_free(c);
    f_SSL_free(s);
    f_SSL_CTX_free(ctx);
}

TEST(SslOptions, OnlyBitsThatMeanTheSameReachTheLibrary) {
    struct Case {
        TSslOption opt;
        uint64_t bit;
    } cases[] = {
        {sslOpt_CIPHER_SERVER_PREFERENCE, 0x00400000},
        {sslOpt_TLS_ROLLBACK_BUG, 0x00800000},
        {sslOpt_DONT_INSERT_EMPTY_FRAGMENTS, 0x00000800},
        {sslOpt_NO_SSLv3, 0x02000000},
        {sslOpt_NO_TLSv1, 0x04000000},
        {sslOpt_NO_SESSION_RESUMPTION_ON_RENEGOTIATION, 0x00010000},
        {sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION, 0x00040000},
        // old bits that now mean NO_TLSv1_2, NO_TLSv1_1, NO_TLSv1_3, NO_RENEGOTIATION,
        // NO_ANTI_REPLAY, middlebox compatibility, CHACHA priority, or nothing at all
        {sslOpt_PKCS1_CHECK_1, 0},
        {sslOpt_PKCS1_CHECK_2, 0},
        {sslOpt_NETSCAPE_CA_DN_BUG, 0},
        {sslOpt_NETSCAPE_DEMO_CIPHER_CHANGE_BUG, 0},
        {sslOpt_NO_SSLv2, 0},
        {sslOpt_SINGLE_DH_USE, 0},
        {sslOpt_EPHEMERAL_RSA, 0},
        {sslOpt_MICROSOFT_SESS_ID_BUG, 0},
        {sslOpt_TLS_D5_BUG, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(SslOptionsToMask({c.opt}), c.bit) << c.opt;
    TSslOptions all;
    for (int i = 0; i <= sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION; ++i)
        all.Include(static_cast<TSslOption>(i));
    // accepting a missing close_notify (0x80) must never be switched on
    EXPECT_EQ(SslOptionsToMask(all), 0x02000000u | 0x04000000u | 0x00400000u | 0x00800000u |
                                         0x00000800u | 0x00010000u | 0x00040000u);
}

TEST(SslAsn1, TimesToUniversalTime) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    int century = now.wYear / 100 * 100;
    auto utc = [](const char* s, int type) {
        ASN1_STRING a{static_cast<int>(strlen(s)), type,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(s)), 0};
        TDateTime t = 1;
        bool ok = Asn1ToUTDateTime(&a, t);
        return ok ? t : (t == MinDateTime ? -1e9 : -2e9);
    };
    TDateTime expect;
    ASSERT_TRUE(NetTryEncodeDateTime(2010, 1, 1, 11, 0, 0, expect));
    EXPECT_NEAR(utc("100101120000+0100", 23), expect, 1e-9);
    ASSERT_TRUE(NetTryEncodeDateTime(century + 49, 3, 4, 5, 6, 7, expect));
    EXPECT_NEAR(utc("490304050607Z", 23), expect, 1e-9);
    ASSERT_TRUE(NetTryEncodeDateTime(century - 50, 3, 4, 5, 6, 0, expect));
    EXPECT_NEAR(utc("5003040506Z", 23), expect, 1e-9);  // seconds absent
    ASSERT_TRUE(NetTryEncodeDateTime(2051, 6, 7, 8, 9, 10, expect));
    EXPECT_NEAR(utc("20510607080910Z", 24), expect, 1e-9);
    ASSERT_TRUE(NetTryEncodeDateTime(2051, 6, 7, 10, 39, 10, expect));
    EXPECT_NEAR(utc("20510607080910-0230", 24), expect, 1e-9);
    ASSERT_TRUE(NetTryEncodeDateTime(2051, 6, 7, 8, 9, 10, expect));
    EXPECT_NEAR(utc("20510607080910+1400", 24), expect, 1e-9);  // beyond +1300: ignored
    // refused: month 13, day 31 of April, too short, wrong type, letters
    EXPECT_EQ(utc("101301120000Z", 23), -1e9);
    EXPECT_EQ(utc("100431120000Z", 23), -1e9);
    EXPECT_EQ(utc("1001011200", 24), -1e9);
    EXPECT_EQ(utc("100101120000Z", 22), -1e9);
    EXPECT_EQ(utc("10a101120000Z", 23), -1e9);
    TDateTime t = 5;
    EXPECT_FALSE(Asn1ToUTDateTime(nullptr, t));
    EXPECT_EQ(t, MinDateTime);
}

TEST(SslAsn1, StringsToText) {
    unsigned char octets[] = {0x0A, 0xFF};
    ASN1_STRING o{2, 4, octets, 0};
    EXPECT_EQ(Asn1ToString(&o), "0A:FF");
    unsigned char utf8[] = {'a', 0xC3, 0xA9};  // "aé"
    ASN1_STRING u{3, 12, utf8, 0};
    EXPECT_EQ(Asn1ToString(&u), "a\xE9");
    unsigned char bmp[] = {0x00, 'Z', 0x00, 0xE9};
    ASN1_STRING b{4, 30, bmp, 0};
    EXPECT_EQ(Asn1ToString(&b), "Z\xE9");
    unsigned char printable[] = {'P', 'L'};
    ASN1_STRING p{2, 19, printable, 0};
    EXPECT_EQ(Asn1ToString(&p), "PL");
    ASN1_STRING empty{0, 19, printable, 0};
    EXPECT_EQ(Asn1ToString(&empty), "");
    EXPECT_EQ(Asn1ToString(nullptr), "");
}
