// The NTLM messages and the Digest computations, against published vectors and hostile input.
#include "http/NetAuthDigest.h"
#include "http/NetMimeUtils.h"
#include "http/NetNtlmMsgs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds NTLM and Digest messages, by hand or through the library, and compares them with fixed
// vectors, expected offsets and recomputed hashes. The NTLM tests share this eight-byte challenge:
// Message2 writes it at offset 24 of a type-2 message, and the type-3 test derives its LM and NT
// responses from it. U16, U32 and Buf read little-endian fields out of decoded messages; Put16 and
// Put32 write them, so that a test can alter one field alone. On the Digest side a request is made
// in a fixed order: parse a challenge, validate it, set the count Nc, then generate.
const uint8_t Challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The loop variable is unsigned so that c >> 4 stays within 0 to 15; a negative char would index
// in front of the table.
std::string Hex(const std::string& s) {
    static const char h[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += h[c >> 4];
        r += h[c & 15];
    }
    return r;
}

// The cast to uint8_t must come first because char may be signed: a byte such as 0x82 would
// otherwise widen to a negative number and its sign bits would spoil the result. The bytes 07 82
// give 0x07 | 0x82 << 8 = 0x8207. The message must hold at least at + 2 bytes, as nothing here
// tests the offset.
uint32_t U16(const std::string& m, size_t at) {
    return uint8_t(m[at]) | uint32_t(uint8_t(m[at + 1])) << 8;
}
// The low half lies at the lower offset, so the bytes 05 82 00 00 read as 0x8205.
uint32_t U32(const std::string& m, size_t at) { return U16(m, at) | U16(m, at + 2) << 16; }
// (length, maximum, offset) of a buffer field.
std::vector<uint32_t> Buf(const std::string& m, size_t at) {
    return {U16(m, at), U16(m, at + 2), U32(m, at + 4)};
}

// Expects v to fit 16 bits, as the cast to char drops anything higher without notice. Indexing
// does not grow the string, so the two bytes must exist already.
void Put16(std::string& m, size_t at, uint32_t v) {
    m[at] = char(v & 0xFF);
    m[at + 1] = char(v >> 8);
}
// Splits v so that Put16 gets 16 bits each time: 0xFFFFFFF0 at offset 16 becomes 0xFFF0 at 16 and
// 0xFFFF at 18.
void Put32(std::string& m, size_t at, uint32_t v) {
    Put16(m, at, v & 0xFFFF);
    Put16(m, at + 2, v >> 16);
}

// A type-2 message: target name "DOM", items server "SRV" and domain "NB".
std::string Message2() {
    std::string m(48, '\0');
    // Eight bytes are copied from a seven-letter literal, so its closing NUL becomes the last byte
    // of the signature.
    memcpy(&m[0], "NTLMSSP", 8);
    Put32(m, 8, 2);
    Put16(m, 12, 3);
    Put16(m, 14, 3);
    // The target name starts right after the 48-byte header and is 3 bytes long, which puts the
    // target information at 48 + 3 = 51, the offset written below.
    Put32(m, 16, 48);
    Put32(m, 20, 0x8201);
    memcpy(&m[24], Challenge, 8);
    // An item is a 2-byte type, a 2-byte length and then its bytes: 7 for SRV, 6 for NB and 4 for
    // the closing item of type 0, 17 in all. The explicit length is needed because the literal
    // holds NULs, and the string would otherwise end at the first one.
    std::string items = std::string("\x01\x00\x03\x00SRV\x02\x00\x02\x00NB\x00\x00\x00\x00", 17);
    Put16(m, 40, static_cast<uint32_t>(items.size()));
    Put16(m, 42, static_cast<uint32_t>(items.size()));
    Put32(m, 44, 51);
    // The result is 48 + 3 + 17 = 68 bytes. HostileMessage2 edits it by fixed offsets, so a change
    // of layout here must be followed there.
    return m + "DOM" + items;
}

TEST(Ntlm, Message1Layout) {
    const std::string empty = Base64Decode(NtlmGetMessage1("", ""));
    // 32 bytes make 11 groups of three, the last one padded, and so 11 * 4 = 44 Base64 characters.
    EXPECT_EQ(NtlmGetMessage1("", "").size(), 44u);
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(empty.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(U32(empty, 8), 1u);
    EXPECT_EQ(U32(empty, 12), 0x8207u);
    // Without names both buffer fields, at 16 and 24, are zero throughout, offsets included.
    EXPECT_EQ(empty.substr(16), std::string(16, '\0'));

    const std::string hd = Base64Decode(NtlmGetMessage1("h", "d"));
    ASSERT_EQ(hd.size(), 34u);
    // Giving both names adds 0x3000 to the flags of the message without names.
    EXPECT_EQ(U32(hd, 12), 0x8207u | 0x1000u | 0x2000u);
    // The data lie in the opposite order to their fields: the host byte is at 32 and the domain
    // byte at 33, while the domain field comes first. Both names are expected in upper case.
    EXPECT_EQ(Buf(hd, 24), (std::vector<uint32_t>{1, 1, 32}));  // host
    EXPECT_EQ(Buf(hd, 16), (std::vector<uint32_t>{1, 1, 33}));  // domain
    EXPECT_EQ(hd.substr(32), "HD");
}

// MS-NLMP's NTLMv1 vectors: user "User", password "Password", challenge 0123456789abcdef.
TEST(Ntlm, Message3ResponsesAndLayout) {
    // A response is 24 bytes long, hence 48 hexadecimal digits.
    EXPECT_EQ(Hex(NtlmLmResponse("Password", Challenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(NtlmNtResponse("Password", Challenge, 0)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    const std::string m = Base64Decode(NtlmGetMessage3("", "", "u", "Password", Challenge, 0));
    // 64 header bytes, 2 for "u" in UTF-16, then 24 for each of the two responses: 64 + 2 + 24 +
    // 24 = 114. An empty domain or host still carries the offset at which its data would have
    // started, 64 and 66.
    ASSERT_EQ(m.size(), 114u);
    EXPECT_EQ(U32(m, 8), 3u);
    EXPECT_EQ(Buf(m, 28), (std::vector<uint32_t>{0, 0, 64}));  // domain
    EXPECT_EQ(Buf(m, 36), (std::vector<uint32_t>{2, 2, 64}));  // user
    EXPECT_EQ(Buf(m, 44), (std::vector<uint32_t>{0, 0, 66}));  // host
    // The LM field at 12 points to 66 and the NT field at 20 points to 90, the places where the
    // response bytes are compared below.
    EXPECT_EQ(Buf(m, 12), (std::vector<uint32_t>{24, 24, 66}));
    EXPECT_EQ(Buf(m, 20), (std::vector<uint32_t>{24, 24, 90}));
    EXPECT_EQ(Buf(m, 52), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(U32(m, 60), 0x8205u);
    EXPECT_EQ(m.substr(64, 2), std::string("u\0", 2));
    EXPECT_EQ(m.substr(66, 24), NtlmLmResponse("Password", Challenge));
    EXPECT_EQ(m.substr(90), NtlmNtResponse("Password", Challenge, 0));

    // Domain, user and host in UTF-16LE, in that order; the password's case matters to NT only.
    const std::string full =
        Base64Decode(NtlmGetMessage3("Dom", "Host", "User", "password", Challenge, 0));
    EXPECT_EQ(full.substr(64, 6), std::string("D\0o\0m\0", 6));
    // Dom takes 6 bytes from 64, User 8 from 70 and Host 8 from 78. The LM response therefore
    // starts at 86 and the NT response at 110.
    EXPECT_EQ(Buf(full, 44), (std::vector<uint32_t>{8, 8, 78}));
    // LM converts the password to upper case before hashing, so "password" and "Password" give the
    // same bytes. NT hashes it as typed, which is why the next comparison must differ.
    EXPECT_EQ(full.substr(86, 24), NtlmLmResponse("Password", Challenge));
    EXPECT_NE(full.substr(110), NtlmNtResponse("Password", Challenge, 0));
}

TEST(Ntlm, Message2Fields) {
    const TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(Message2()));
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(memcmp(info.Challenge, Challenge, 8), 0);
    // The names are single bytes in the message and are expected as wide strings, one character
    // per byte.
    EXPECT_EQ(info.Domain, L"DOM");
    EXPECT_EQ(info.ServerName, L"SRV");
    EXPECT_EQ(info.NetBiosDomain, L"NB");
    // A 32-byte message (no context, no target information) still carries its challenge.
    std::string shortest = Message2().substr(0, 32);
    // The cut at 32 falls right behind the challenge, 24 + 8. The name length is cleared because
    // its offset 48 now lies past the end.
    Put16(shortest, 12, 0);
    EXPECT_TRUE(NtlmGetMessage2(Base64Encode(shortest)).Valid);
}

// Lengths and offsets from the peer: nothing is read outside the message; without a whole
// header up to the challenge there is no challenge.
TEST(Ntlm, HostileMessage2) {
    // One edit of a good message and what must remain readable after it. An unusable buffer
    // empties only the names taken from it; valid turns false only when the header up to the
    // challenge is not whole or not a type-2 header.
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        bool valid;
        const wchar_t* domain;  // target name
        const wchar_t* server;  // target-information item 1
    };
    // The offsets follow from Message2. Offset 0xFFFFFFF0 is -16 when read as signed, and 51 + 500
    // runs past the 68 bytes. A target information length of 6 leaves 2 of the 3 bytes of SRV
    // after the item's 4-byte head, and 53 is the length field of that first item. Cutting at 40
    // drops the target information field and also the name at 48, so both strings are empty.
    const Case cases[] = {
        {"Empty", [](std::string& m) { m.clear(); }, false, L"", L""},
        {"ShorterThanChallenge", [](std::string& m) { m.resize(31); }, false, L"", L""},
        {"NotNtlmssp", [](std::string& m) { m[0] = 'X'; }, false, L"", L""},
        {"NotType2", [](std::string& m) { Put32(m, 8, 3); }, false, L"", L""},
        {"TargetNameBeyond", [](std::string& m) { Put32(m, 16, 0xFFFFFFF0); }, true, L"", L"SRV"},
        {"TargetNameTooLong", [](std::string& m) { Put16(m, 12, 0xFFFF); }, true, L"", L"SRV"},
        {"TargetInfoBeyond", [](std::string& m) { Put32(m, 44, 0x7FFFFFFF); }, true, L"DOM", L""},
        {"TargetInfoTooLong", [](std::string& m) { Put16(m, 40, 500); }, true, L"DOM", L""},
        {"NoTargetInfo", [](std::string& m) { m.resize(40); }, true, L"", L""},
        {"ItemCutOff", [](std::string& m) { Put16(m, 40, 6); }, true, L"DOM", L""},
        {"ItemLengthBeyond", [](std::string& m) { Put16(m, 53, 0xFFFF); }, true, L"DOM", L""},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh message, so that edits do not add up.
        std::string m = Message2();
        c.edit(m);
        const TNTLM_Msg2_Info info = NtlmGetMessage2(m.empty() ? "" : Base64Encode(m));
        EXPECT_EQ(info.Valid, c.valid) << c.name;
        const std::string challenge(reinterpret_cast<const char*>(info.Challenge), 8);
        // A refused message must leave the challenge all zero, not partly filled.
        EXPECT_EQ(challenge, c.valid ? std::string(reinterpret_cast<const char*>(Challenge), 8)
                                     : std::string(8, '\0'))
            << c.name;
        EXPECT_EQ(info.Domain, c.domain) << c.name;
        EXPECT_EQ(info.ServerName, c.server) << c.name;
    }
}

// RFC 2617's example.
TEST(Digest, RfcExampleResponse) {
    // With plain MD5, HA1 covers only user, realm and password, so the nonce and cnonce arguments
    // may stay empty.
    const AnsiString ha1 =
        AuthDigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "", "");
    EXPECT_EQ(AuthDigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                                     "0a4f113b", "auth", "GET", "/dir/index.html", ""),
              "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, ChallengeParsingAndValidation) {
    struct Case {
        const char* challenge;
        bool valid;
        const char* algorithm;  // after validation
        const char* qop;
    };
    // A missing algorithm becomes MD5, and a qop list that holds auth is reduced to "auth". The
    // list is matched by whole words, so "authx,auth-int" is refused and left as it came. A tab is
    // the one control character accepted inside a value.
    const Case cases[] = {
        {R"(realm="r", nonce="n", qop="auth")", true, "MD5", "auth"},
        {R"(realm="r", nonce="n", qop=auth, algorithm=MD5)", true, "MD5", "auth"},
        {R"(realm="r", nonce="n", algorithm="MD5")", true, "MD5", ""},
        {R"(realm="r", algorithm=SHA-256, nonce="n", qop="auth")", false, "SHA-256", "auth"},
        {R"(realm="r", nonce="n", qop="auth", algorithm=SHA-256)", false, "SHA-256", "auth"},
        {R"(realm="r", nonce="n", qop="auth,auth-int")", true, "MD5", "auth"},
        {R"(realm="r", nonce="n", qop="auth-int, auth")", true, "MD5", "auth"},
        {R"(realm="r", nonce="n", qop="auth-int")", false, "MD5", "auth-int"},
        {R"(realm="r", nonce="n", qop="authx,auth-int")", false, "MD5", "authx,auth-int"},
        // Values that go back in the authorisation line hold no line break, NUL or other
        // control byte.
        {"realm=\"a\rX: y\", nonce=\"n\"", false, "MD5", ""},
        {"realm=\"r\", nonce=\"n\nX\"", false, "MD5", ""},
        {"realm=\"r\", nonce=\"n\", opaque=\"o\x01\"", false, "MD5", ""},
        {"realm=\"r\", nonce=\"n\", opaque=\"o\x7f\"", false, "MD5", ""},
        {"realm=\"r\ttab\", nonce=\"n\"", true, "MD5", ""},
        {R"(realm="r", nonce="n", algorithm=md5-sess, qop="auth")", false, "md5-sess", "auth"},
        {R"(nonce="n", qop="auth")", false, "MD5", "auth"},
        {R"(realm="unclosed)", false, "MD5", ""},
    };
    for (const Case& c : cases) {
        TAuthDigestResponseInfo info;
        info.Nc = 7;
        AuthDigestParseChallenge(c.challenge, info);
        // Parsing must restart the request count, whatever the structure held before; the 7 set
        // above makes a forgotten reset visible.
        EXPECT_EQ(info.Nc, 0);
        EXPECT_EQ(AuthDigestValidateResponse(info), c.valid) << c.challenge;
        EXPECT_EQ(info.Algorithm, c.algorithm) << c.challenge;
        EXPECT_EQ(info.Qop, c.qop) << c.challenge;
    }
    TAuthDigestResponseInfo info;
    AuthDigestParseChallenge(
        R"(realm="r r", domain="/a /b", nonce="n1", opaque="o", stale=TRUE, stale="TRUE")", info);
    // Quoted values keep their inner blanks. The word after stale is matched without regard to
    // case.
    EXPECT_EQ(info.Realm, "r r");
    EXPECT_EQ(info.Domain, "/a /b");
    EXPECT_EQ(info.Nonce, "n1");
    EXPECT_EQ(info.Opaque, "o");
    EXPECT_TRUE(info.Stale);
    // A NUL inside a value: the challenge is refused, not cut at the NUL.
    AuthDigestParseChallenge(AnsiString("realm=\"r\", nonce=\"n\0x\"", 22), info);
    // The length 22 passed above counts the NUL; a plain literal would have ended there. The nonce
    // is then n, NUL, x, three bytes.
    EXPECT_EQ(info.Nonce.size(), 3u);
    EXPECT_FALSE(AuthDigestValidateResponse(info));
    const struct {
        const char* text;
        bool stale;
    } stales[] = {{R"(realm="r", nonce="n", stale=true)", true},
                  {R"(realm="r", stale=true, nonce="n")", true},
                  {R"(realm="r", nonce="n", stale="true")", true},
                  {R"(realm="r", nonce="n", stale=false)", false},
                  {R"(realm="r", nonce="n", stale="false")", false},
                  {R"(realm="r", nonce="n")", false}};
    // The same info serves all rows, so the first stale=false row finds Stale still true from the
    // row before and the parse has to clear it.
    for (const auto& c : stales) {
        AuthDigestParseChallenge(c.text, info);
        EXPECT_EQ(info.Stale, c.stale) << c.text;
    }
}

TEST(Digest, RequestText) {
    TAuthDigestResponseInfo info;
    AuthDigestParseChallenge(R"(realm="r", nonce="n", qop="auth")", info);
    // Validation comes before generating because it also settles Algorithm and Qop, which the
    // request is built from.
    ASSERT_TRUE(AuthDigestValidateResponse(info));
    info.Nc = 1;
    const AnsiString text = AuthDigestGenerateRequest("u", "p", "GET", "/x?y", "", info);
    const std::string head = R"(username="u", realm="r", nonce="n", uri="/x?y", response=")";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // No opaque in the challenge: none in the answer.
    const size_t cn = text.find(R"(", qop=auth, nc=00000001, cnonce=")");
    ASSERT_NE(cn, std::string::npos) << text;
    // The text ends with the eight cnonce digits and a closing quote, hence the start at size - 9.
    const std::string cnonce = text.substr(text.size() - 9, 8);
    EXPECT_EQ(text.back(), '"');
    EXPECT_EQ(cnonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    // The cnonce is not known in advance, so the test reads it from the request and recomputes the
    // 32-digit response that follows head.
    const AnsiString ha1 = AuthDigestCalcHA1("MD5", "u", "r", "p", "n", cnonce);
    EXPECT_EQ(text.substr(head.size(), 32),
              AuthDigestCalcResponse(ha1, "n", "00000001", cnonce, "auth", "GET", "/x?y", ""));

    // Without qop: MD5(HA1:nonce:HA2), no qop, nc or cnonce.
    AnsiString cnonce2 = "kept?";
    int32_t nc = 5;
    const AnsiString plain =
        AuthDigestGenerateRequest("u", "p", "GET", "/", "r", "", "n", "op", "MD5", "", cnonce2, nc);
    // Without qop the cnonce passed in is emptied and the count stays at 5.
    EXPECT_EQ(cnonce2, "");
    EXPECT_EQ(nc, 5);
    EXPECT_EQ(plain.find("qop"), std::string::npos);
    EXPECT_EQ(plain.find("cnonce"), std::string::npos);
    const AnsiString ha1p = AuthDigestCalcHA1("MD5", "u", "r", "p", "", "");
    // Empty nc, cnonce and qop select the short form of the response hash.
    EXPECT_NE(plain.find(AuthDigestCalcResponse(ha1p, "n", "", "", "", "GET", "/", "")),
              std::string::npos);
    EXPECT_NE(plain.find(R"(opaque="op")"), std::string::npos);
}

// The server side checks what the client side made for its challenge.
TEST(Digest, ServerSideRoundTrip) {
    AnsiString nonce, opaque;
    const AnsiString challenge = AuthDigestGenerateChallenge(daAuth, 0x1122334455667788ull, "zone",
                                                             "/d", true, nonce, opaque);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(opaque.size(), 34u);
    EXPECT_NE(challenge.find(R"(stale="true", domain="/d")"), std::string::npos) << challenge;
    TAuthDigestResponseInfo info;
    AuthDigestParseChallenge(challenge, info);
    ASSERT_TRUE(AuthDigestValidateResponse(info));
    info.Nc = 1;
    const AnsiString req = AuthDigestGenerateRequest("joe", "pw", "GET", "/d/x", "", info);
    TDateTime when = 0;
    TAuthDigestRequest r;
    // Goes through the client's whole path first, so the server parses a request made from its own
    // challenge.
    ASSERT_TRUE(AuthDigestGetRequest(req, when, r)) << req;
    EXPECT_EQ(r.UserName, "joe");
    EXPECT_EQ(r.Nonce, nonce);
    EXPECT_EQ(r.Nc, "00000001");
    EXPECT_EQ(r.Uri, "/d/x");
    EXPECT_EQ(r.Algorithm, "MD5");
    // The server repeats the hash from the password it knows and the nonce, count and cnonce taken
    // from the request.
    const AnsiString ha1 = AuthDigestCalcHA1("MD5", "joe", "zone", "pw", nonce, r.CNonce);
    EXPECT_EQ(r.Response,
              AuthDigestCalcResponse(ha1, nonce, r.Nc, r.CNonce, r.Qop, "GET", "/d/x", ""));
    // Refused: a nonce not of ours, a qop without cnonce, a missing user.
    TAuthDigestRequest bad;
    EXPECT_FALSE(
        AuthDigestGetRequest(R"(username="a", realm="r", nonce="bm90IG91cnM=")", when, bad));
    // The nonce is a genuine one here and in the next call, so that only the missing cnonce or
    // user can be the reason for the refusal.
    EXPECT_FALSE(AuthDigestGetRequest(
        R"(username="a", realm="r", nonce=")" + nonce + R"(", qop=auth, nc=00000001)", when, bad));
    EXPECT_FALSE(AuthDigestGetRequest(R"(realm="r", nonce=")" + nonce + "\"", when, bad));
    EXPECT_EQ(AuthDigestGetBodyHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
