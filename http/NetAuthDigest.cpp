// Digest authentication over MD5. Parameters of a challenge are found by their first
// occurrence, quoted values up to the next double quote.
#include "http/NetAuthDigest.h"
#include "http/NetMD5.h"
#include "http/NetMimeUtils.h"

#include <cstring>
#include <random>

namespace {

std::mt19937& Rng() {
    // Seeded once, at the first call; client nonces and opaque values then draw from the same
    // sequence.
    static std::mt19937 rng(static_cast<unsigned>(GetTickCount() ^ (GetCurrentProcessId() << 16)));
    return rng;
}

AnsiString LowerHex(const uint8_t* d, size_t n) {
    static const char h[] = "0123456789abcdef";
    AnsiString s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x0A becomes "0a". The case matters because HA1 is hashed again as
        // text.
        s += h[d[i] >> 4];
        s += h[d[i] & 15];
    }
    return s;
}

AnsiString Md5Hex(const AnsiString& s) { return LowerCase(StrMD5(s)); }

// The first "name=" that starts a parameter (so "nonce=" is never found inside "cnonce=").
size_t FindParam(const AnsiString& text, const AnsiString& key) {
    // In cnonce="x", nonce="y" the key nonce=" is first met at 1, behind a "c", and passed over;
    // the search goes on from 2 and returns 12. The start of the text counts as a separator.
    for (size_t at = text.find(key); at != AnsiString::npos; at = text.find(key, at + 1)) {
        const char before = at == 0 ? ' ' : text[at - 1];
        if (before == ' ' || before == ',' || before == '\t') return at;
    }
    return AnsiString::npos;
}

// name="value": the value up to the next double quote; empty when absent or unclosed.
AnsiString QuotedParam(const AnsiString& text, const AnsiString& name, bool* found = nullptr) {
    const AnsiString key = name + "=\"";
    const size_t at = FindParam(text, key);
    // Set as soon as the opening quote is found, even if the value is empty or never closed.
    // AnyParam relies on this to tell "empty" from "not quoted".
    if (found) *found = at != AnsiString::npos;
    if (at == AnsiString::npos) return AnsiString();
    const size_t from = at + key.size();
    const size_t end = text.find('"', from);
    if (end == AnsiString::npos) return AnsiString();
    return text.substr(from, end - from);
}

// name=value, quoted or not; an unquoted value runs to the next "," or the end of the text
// (a last parameter must not lose its value: "algorithm=SHA-256" at the end is not MD5).
AnsiString AnyParam(const AnsiString& text, const AnsiString& name) {
    bool quoted = false;
    const AnsiString q = QuotedParam(text, name, &quoted);
    // Tests the flag and not the text: for qop="" the result must be empty, while the unquoted
    // reading below would return the two quote characters.
    if (quoted) return q;
    const AnsiString key = name + "=";
    const size_t at = FindParam(text, key);
    if (at == AnsiString::npos) return AnsiString();
    const size_t from = at + key.size();
    const size_t comma = text.find(',', from);
    return Trim(text.substr(from, comma == AnsiString::npos ? AnsiString::npos : comma - from));
}

AnsiString Hex8(uint32_t v) { return IntToHex(v, 8); }

// "auth" when the server offers it among others ("auth,auth-int"); otherwise what it offers,
// which the validation then refuses unless empty.
AnsiString ChooseQop(const AnsiString& offered) {
    size_t start = 0;
    // The "<=" gives an empty text one pass, with an empty piece. For "auth-int, auth" the first
    // piece ends at 8 and does not match as a whole; the second starts at 9 and matches once
    // trimmed.
    while (start <= offered.size()) {
        size_t comma = offered.find(',', start);
        if (comma == AnsiString::npos) comma = offered.size();
        if (Trim(offered.substr(start, comma - start)) == "auth") return "auth";
        start = comma + 1;
    }
    return Trim(offered);
}

// A value copied into a request header holds no control byte (a tab aside).
bool FitForHeader(const AnsiString& value) {
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
        // the cast lets non-ASCII realms through.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Nonces of an earlier run are refused. The bound lies one second before start-up: a nonce
// issued within the clock tick of start-up would otherwise not be later than it.
TDateTime AuthDigestNonceNotBefore = Now() - 1.0 / 86400;

void AuthDigestParseChallenge(const AnsiString& Challenge, TAuthDigestResponseInfo& Info) {
    // The count belongs to the nonce, so a new challenge starts it again.
    // AuthDigestGenerateRequest sends the count as it stands, so raising it is left to the caller.
    Info.Nc = 0;
    Info.Realm = QuotedParam(Challenge, "realm");
    Info.Domain = QuotedParam(Challenge, "domain");
    Info.Nonce = QuotedParam(Challenge, "nonce");
    Info.Opaque = QuotedParam(Challenge, "opaque");
    Info.Stale = SameText(AnyParam(Challenge, "stale"), "true");
    Info.Algorithm = AnyParam(Challenge, "algorithm");
    Info.Qop = ChooseQop(AnyParam(Challenge, "qop"));
}

// Runs on a parsed challenge and may change it: a missing algorithm becomes "MD5". The comparisons
// are case-sensitive and exact, so "MD5-sess" is refused, as is a server that offers only
// "auth-int".
bool AuthDigestValidateResponse(TAuthDigestResponseInfo& Info) {
    if (Info.Algorithm.empty()) Info.Algorithm = "MD5";
    if (Info.Realm.empty() || Info.Algorithm != "MD5") return false;
    // The server's values go back in the authorisation line.
    if (!FitForHeader(Info.Realm) || !FitForHeader(Info.Nonce) || !FitForHeader(Info.Opaque))
        return false;
    return Info.Qop.empty() || Info.Qop == "auth";
}

AnsiString AuthDigestCalcHA1(const AnsiString& Algorithm, const AnsiString& UserName,
                             const AnsiString& Realm, const AnsiString& Password,
                             const AnsiString& Nonce, const AnsiString& CNonce) {
    TMD5Context ctx;
    TMD5Digest d;
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, UserName + ":" + Realm + ":" + Password);
    MD5Final(d, ctx);
    // The session variant hashes the first digest, passed as d and not as hex text, together with
    // both nonces. For any other algorithm name the nonces play no part, and HA1 depends on user,
    // realm and password alone.
    if (SameText(Algorithm, "md5-sess")) {
        MD5Init(ctx);
        MD5UpdateBuffer(ctx, d);
        MD5UpdateBuffer(ctx, ":" + Nonce + ":" + CNonce);
        MD5Final(d, ctx);
    }
    return LowerHex(d, 16);
}

AnsiString AuthDigestCalcResponse(const AnsiString& HA1, const AnsiString& Nonce,
                                  const AnsiString& Nc, const AnsiString& CNonce,
                                  const AnsiString& Qop, const AnsiString& Method,
                                  const AnsiString& Uri, const AnsiString& EntityHash) {
    AnsiString a2 = Method + ":" + Uri;
    // The body counts only under "auth-int"; otherwise EntityHash is ignored and a GET of /a
    // hashes just "GET:/a".
    if (SameText(Qop, "auth-int")) a2 += ":" + EntityHash;
    AnsiString r = HA1 + ":" + Nonce + ":";
    // With a qop the hashed text is HA1:nonce:nc:cnonce:qop:HA2, without one the older
    // HA1:nonce:HA2. Nc and CNonce must be the very text sent in the header, leading zeros
    // included, or the other side gets a different hash.
    if (!Qop.empty()) r += Nc + ":" + CNonce + ":" + Qop + ":";
    return Md5Hex(r + Md5Hex(a2));
}

AnsiString AuthDigestGenerateRequest(const AnsiString& UserName, const AnsiString& Password,
                                     const AnsiString& Method, const AnsiString& Uri,
                                     const AnsiString& Realm, const AnsiString& Qop,
                                     const AnsiString& Nonce, const AnsiString& Opaque,
                                     const AnsiString& Algorithm, const AnsiString& EntityHash,
                                     AnsiString& CNonce, int32_t& Nc) {
    AnsiString nc;
    CNonce.clear();
    // Without a qop both nc and CNonce stay empty, and neither is hashed into the response nor
    // sent. With one, a count of 1 becomes "00000001" and each call draws a new CNonce, which the
    // caller gets back.
    if (!Qop.empty()) {
        nc = Hex8(static_cast<uint32_t>(Nc));
        CNonce = Hex8(std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFE)(Rng()));
    }
    // CNonce must be settled before this, because the session variant hashes it into HA1.
    const AnsiString ha1 = AuthDigestCalcHA1(Algorithm, UserName, Realm, Password, Nonce, CNonce);
    const AnsiString response =
        AuthDigestCalcResponse(ha1, Nonce, nc, CNonce, Qop, Method, Uri, EntityHash);
    // Only the parameter list is built; the scheme word in front of it is left to the caller.
    AnsiString s = "username=\"" + UserName + "\", realm=\"" + Realm + "\", nonce=\"" + Nonce +
                   "\", uri=\"" + Uri + "\", response=\"" + response + "\"";
    // The opaque goes back only when the challenge had one: servers refuse an empty one.
    if (!Opaque.empty()) s += ", opaque=\"" + Opaque + "\"";
    if (!Qop.empty()) s += ", qop=" + Qop + ", nc=" + nc + ", cnonce=\"" + CNonce + "\"";
    return s;
}

AnsiString AuthDigestGenerateRequest(const AnsiString& UserName, const AnsiString& Password,
                                     const AnsiString& Method, const AnsiString& Uri,
                                     const AnsiString& EntityHash,
                                     const TAuthDigestResponseInfo& Info) {
    AnsiString cnonce;
    // Works on a copy, so Info keeps its count, and the client nonce is not handed back.
    int32_t nc = Info.Nc;
    return AuthDigestGenerateRequest(UserName, Password, Method, Uri, Info.Realm, Info.Qop,
                                     Info.Nonce, Info.Opaque, Info.Algorithm, EntityHash, cnonce,
                                     nc);
}

// ---- server side -----------------------------------------------------------------------------

AnsiString AuthDigestGenerateNetNonce(TDateTime TimeStamp, uint64_t Secret,
                                      const AnsiString& Opaque, const AnsiString& Realm) {
    TMD5Context ctx;
    TMD5Digest d;
    MD5Init(ctx);
    // The same four values always give the same nonce, so one can be checked by building it again.
    // The order of the updates is part of that: changing it makes nonces already issued fail such
    // a check.
    MD5UpdateBuffer(ctx, &Secret, 8);
    MD5UpdateBuffer(ctx, Realm);
    MD5UpdateBuffer(ctx, &TimeStamp, 8);
    MD5UpdateBuffer(ctx, Opaque);
    MD5Final(d, ctx);
    // The time stands in clear in front of the digest so that AuthDigestGetRequest can read it
    // back: 8 + 16 = 24 bytes, or 32 Base64 characters.
    AnsiString raw(reinterpret_cast<const char*>(&TimeStamp), 8);
    raw.append(reinterpret_cast<const char*>(d), 16);
    return Base64Encode(raw);
}

AnsiString AuthDigestGenerateChallenge(TAuthDigestMethod Method, uint64_t Secret,
                                       const AnsiString& Realm, const AnsiString& Domain,
                                       bool Stale, AnsiString& Nonce, AnsiString& Opaque) {
    static const char Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    // The distribution includes both ends, so the upper bound is the last character's index;
    // without the -1 the closing zero byte could be picked.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(strlen(Chars)) - 1);
    Opaque.clear();
    for (int i = 0; i < 34; ++i) Opaque += Chars[pick(Rng())];
    // Opaque must be complete by now, as it is hashed into the nonce.
    Nonce = AuthDigestGenerateNetNonce(Now(), Secret, Opaque, Realm);
    const char* qop = Method == daAuth      ? "auth"
                      : Method == daAuthInt ? "auth-int"
                                            : "auth,auth-int";
    AnsiString s = "realm=\"" + Realm + "\", qop=\"" + qop + "\", nonce=\"" + Nonce +
                   "\", opaque=\"" + Opaque + "\"";
    if (Stale) s += ", stale=\"true\"";
    if (!Domain.empty()) s += ", domain=\"" + Domain + "\"";
    return s;
}

// Request is filled in as far as the header allows even when the result is false. NonceTime is set
// only once the nonce has decoded to the right length.
bool AuthDigestGetRequest(const AnsiString& Header, TDateTime& NonceTime,
                          TAuthDigestRequest& Request) {
    Request.UserName = QuotedParam(Header, "username");
    Request.Realm = QuotedParam(Header, "realm");
    Request.Qop = AnyParam(Header, "qop");
    Request.Nonce = QuotedParam(Header, "nonce");
    Request.CNonce = QuotedParam(Header, "cnonce");
    Request.Nc = AnyParam(Header, "nc");
    Request.Algorithm = AnyParam(Header, "algorithm");
    if (Request.Algorithm.empty()) Request.Algorithm = "MD5";
    Request.Uri = QuotedParam(Header, "uri");
    Request.Response = QuotedParam(Header, "response");
    Request.Opaque = QuotedParam(Header, "opaque");
    if (Request.UserName.empty() || Request.Realm.empty() || Request.Nonce.empty()) return false;
    // A response with a qop has nc and cnonce hashed into it and cannot be recomputed without
    // them.
    if (!Request.Qop.empty() && (Request.CNonce.empty() || Request.Nc.empty())) return false;
    const AnsiString raw = Base64Decode(Request.Nonce);
    // Eight bytes of time and sixteen of digest; any other length is refused before the copy below
    // reads from it.
    if (raw.size() != 24) return false;
    memcpy(&NonceTime, raw.data(), 8);
    // The time comes from the client's bytes and may be anything: one in the future is refused,
    // and a NaN fails both comparisons.
    return NonceTime > AuthDigestNonceNotBefore && NonceTime <= Now();
}

// Gives the EntityHash that AuthDigestCalcResponse expects for "auth-int"; an empty body has a
// hash as well, not an empty text.
AnsiString AuthDigestGetBodyHash(const AnsiString& Body) { return Md5Hex(Body); }
