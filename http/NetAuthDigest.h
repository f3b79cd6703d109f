// HTTP Digest authentication (RFC 2617, MD5, qop "auth"): the client side that parses a
// challenge and answers it, and a server side that makes and checks challenges. Hashes in
// hexadecimal are lower case.
#pragma once

#include "base/SysUtils.h"

struct TAuthDigestResponseInfo {
    int32_t Nc = 0;  // nonce count of the last request made for this challenge
    AnsiString Realm;
    AnsiString Qop;
    AnsiString Algorithm;
    AnsiString Nonce;
    AnsiString Opaque;
    AnsiString Domain;
    bool Stale = false;
};

enum TAuthDigestMethod {
    daAuth,
    daAuthInt,
    daBoth
};

UPD_DECLARE_EXCEPTION(ENetAuthenticationError, Exception)

void AuthDigestParseChallenge(const AnsiString& Challenge, TAuthDigestResponseInfo& Info);
// True when the challenge can be answered: a realm, algorithm MD5 (or none), qop none or "auth".
bool AuthDigestValidateResponse(TAuthDigestResponseInfo& Info);
AnsiString AuthDigestGenerateRequest(const AnsiString& UserName, const AnsiString& Password,
                                     const AnsiString& Method, const AnsiString& Uri,
                                     const AnsiString& EntityHash,
                                     const TAuthDigestResponseInfo& Info);
AnsiString AuthDigestGenerateRequest(const AnsiString& UserName, const AnsiString& Password,
                                     const AnsiString& Method, const AnsiString& Uri,
                                     const AnsiString& Realm, const AnsiString& Qop,
                                     const AnsiString& Nonce, const AnsiString& Opaque,
                                     const AnsiString& Algorithm, const AnsiString& EntityHash,
                                     AnsiString& CNonce, int32_t& Nc);
AnsiString AuthDigestCalcHA1(const AnsiString& Algorithm, const AnsiString& UserName,
                             const AnsiString& Realm, const AnsiString& Password,
                             const AnsiString& Nonce, const AnsiString& CNonce);
AnsiString AuthDigestCalcResponse(const AnsiString& HA1, const AnsiString& Nonce,
                                  const AnsiString& Nc, const AnsiString& CNonce,
                                  const AnsiString& Qop, const AnsiString& Method,
                                  const AnsiString& Uri, const AnsiString& EntityHash);

// ---- server side ----
// Nonces made before this time are refused by AuthDigestGetRequest (default: when the unit
// started, so that a nonce of an earlier run is not taken).
extern TDateTime AuthDigestNonceNotBefore;

AnsiString AuthDigestGenerateChallenge(TAuthDigestMethod Method, uint64_t Secret,
                                       const AnsiString& Realm, const AnsiString& Domain,
                                       bool Stale, AnsiString& Nonce, AnsiString& Opaque);
AnsiString AuthDigestGenerateNetNonce(TDateTime TimeStamp, uint64_t Secret,
                                      const AnsiString& Opaque, const AnsiString& Realm);
struct TAuthDigestRequest {
    AnsiString UserName, Realm, Qop, Algorithm, Nonce, Nc, Uri, CNonce, Response, Opaque;
};
bool AuthDigestGetRequest(const AnsiString& Header, TDateTime& NonceTime,
                          TAuthDigestRequest& Request);
AnsiString AuthDigestGetBodyHash(const AnsiString& Body);
