// Authentication hooks of THttpCli. The request driver asks these when a request ends and
// when it writes the request header. Basic credentials given up front are sent at once;
// the challenge-driven schemes (Basic retry, Digest, NTLM) answer "no" until their unit
// takes over these hooks.
#include "http/NetHttpProt.h"

void THttpCli::ElaborateNTLMAuth() {}
void THttpCli::ElaborateDigestAuth() {}

void THttpCli::ElaborateBasicAuth() {
    // A request that carried Basic credentials has used them, whatever the answer.
    if (FAuthBasicState == basicMsg1) FAuthBasicState = basicDone;
    if (FProxyAuthBasicState == basicMsg1) FProxyAuthBasicState = basicDone;
}

bool THttpCli::PrepareNTLMAuth(bool& FlgClean) {
    FlgClean = false;
    return false;
}
bool THttpCli::PrepareDigestAuth(bool& FlgClean) {
    FlgClean = false;
    return false;
}
bool THttpCli::PrepareBasicAuth(bool& FlgClean) {
    FlgClean = false;
    return false;
}

void THttpCli::StartAuthNTLM() {}
void THttpCli::StartProxyAuthNTLM() {}
void THttpCli::StartAuthDigest() {}
void THttpCli::StartProxyAuthDigest() {}
void THttpCli::StartAuthBasic() {}
void THttpCli::StartProxyAuthBasic() {}

AnsiString THttpCli::AuthorizationLine(bool Proxy) {
    const char* head = Proxy ? "Proxy-Authorization: " : "Authorization: ";
    if (Proxy) {
        if (FProxyAuthBasicState == basicMsg1)
            return head + AnsiString("Basic ") +
                   EncodeStr(encBase64, FProxyUsername + ":" + FProxyPassword);
        return AnsiString();
    }
    if (FAuthBasicState == basicMsg1)
        return head + AnsiString("Basic ") +
               EncodeStr(encBase64, FCurrUsername + ":" + FCurrPassword);
    return AnsiString();
}
