// Authentication of THttpCli: one small machine per scheme (Basic, Digest, NTLM) and side
// (server 401, proxy 407). After every reply the Elaborate operations settle what the reply
// said of the credentials sent, then the Prepare operations may start or advance a scheme,
// which posts the login (send again) or the request-done message itself.
#include "http/NetAuthDigest.h"
#include "http/NetHttpProt.h"
#include "http/NetNtlmMsgs.h"
#include "http/NetUrl.h"

#include <cstring>

namespace {

// An authenticate value names its scheme in its first characters (ASCII, any case).
bool IsScheme(const AnsiString& value, const char* scheme) {
    const size_t n = strlen(scheme);
    return value.size() >= n && _strnicmp(value.c_str(), scheme, n) == 0;
}

// The text of a challenge after "Scheme ", capped.
AnsiString ChallengeText(const AnsiString& value, size_t schemeLen) {
    if (value.size() <= schemeLen + 1) return AnsiString();
    return value.substr(schemeLen + 1, HttpMaxAuthChallenge);
}

// The machine of a scheme that answers in one round (Basic, Digest): a first challenge starts
// it (true: send again with it), a challenge after it was sent means it was refused (false).
template <class TState>
bool StartOneRound(TState& state, TState none, TState sent, const char* name) {
    if (state == none) {
        state = sent;
        return true;
    }
    if (state == sent) {
        state = none;
        return false;
    }
    throw EHttpException(AnsiString("Unexpected ") + name, 6);
}

bool IsKeepAliveVersionRule(const AnsiString& requestVer, const AnsiString& responseVer) {
    return requestVer == "1.0" || responseVer == "1.0" || responseVer.empty();
}

// A refusal that only says the nonce went stale is answered once more with the new nonce,
// without asking for the credentials again.
bool StaleNonceAnswered(THttpDigestState state, const TAuthDigestResponseInfo& info,
                        bool& answered) {
    if (state != digestMsg1 || !info.Stale || answered) return false;
    answered = true;
    return true;
}

}  // namespace

// ---- Elaborate: what the reply said of the credentials sent ----------------------------------

void THttpCli::ElaborateNTLMAuth() {
    if (FAuthNTLMState == ntlmMsg3 && FStatusCode != 401 && FStatusCode != 407)
        FAuthNTLMState = ntlmDone;
    else if (FAuthNTLMState == ntlmDone && FStatusCode == 401)
        FAuthNTLMState = ntlmNone;
    if (FProxyAuthNTLMState == ntlmMsg3 && FStatusCode != 407)
        FProxyAuthNTLMState = ntlmDone;
    else if (FProxyAuthNTLMState == ntlmDone && FStatusCode == 407)
        FProxyAuthNTLMState = ntlmNone;
}

void THttpCli::ElaborateDigestAuth() {
    if (FAuthDigestState == digestMsg1 && FStatusCode != 401 && FStatusCode != 407)
        FAuthDigestState = digestDone;
    else if (FAuthDigestState == digestDone && FStatusCode == 401)
        FAuthDigestState = digestNone;
    if (FProxyAuthDigestState == digestMsg1 && FStatusCode != 407)
        FProxyAuthDigestState = digestDone;
    else if (FProxyAuthDigestState == digestDone && FStatusCode == 407)
        FProxyAuthDigestState = digestNone;
}

void THttpCli::ElaborateBasicAuth() {
    if (FAuthBasicState == basicMsg1 && FStatusCode != 401 && FStatusCode != 407)
        FAuthBasicState = basicDone;
    else if (FAuthBasicState == basicDone && FStatusCode == 401)
        FAuthBasicState = basicNone;
    if (FProxyAuthBasicState == basicMsg1 && FStatusCode != 407)
        FProxyAuthBasicState = basicDone;
    else if (FProxyAuthBasicState == basicDone && FStatusCode == 407)
        FProxyAuthBasicState = basicNone;
}

// ---- Prepare: answer a challenge of the last reply -------------------------------------------

// Steps 1 to 3 shared by the schemes: may this reply start or advance Scheme, and which of
// its challenges (walked from the last) does the application allow? Accept(entry) may refuse
// an entry further (Digest validates it). Returns the index of the accepted entry, or -1.
int THttpCli::AuthChallengeToAnswer(THttpAuthType Scheme, const char* Name, THttpCliOption NoOption,
                                    bool OthersNone,
                                    const std::function<bool(const AnsiString&)>& Accept) {
    const bool proxy = FStatusCode == 407;
    if (FStatusCode != 401 && !proxy) return -1;
    // Without a proxy a 407 comes from the origin: the proxy credentials are not its.
    if (proxy && FProxy.empty()) return -1;
    if (FOptions.Contains(NoOption) && (proxy ? FProxyAuth : FServerAuth) == Scheme) return -1;
    const AnsiString& user = proxy ? FProxyUsername : FCurrUsername;
    const AnsiString& pass = proxy ? FProxyPassword : FCurrPassword;
    if (FDoAuthor->Count() == 0 || !OthersNone || user.empty() || pass.empty()) return -1;
    for (int i = FDoAuthor->Count() - 1; i >= 0; --i) {
        const AnsiString entry = FDoAuthor->Get(i);
        if (!IsScheme(entry, Name)) continue;
        bool allow = true;
        if (FOnBeforeAuth)
            RequestHandler([&] { FOnBeforeAuth(this, Scheme, proxy, entry, allow); });
        if (RequestEnded()) return -1;  // the handler ended the request
        if (!allow) continue;
        if (Accept && !Accept(entry)) continue;
        return i;
    }
    return -1;
}

// A POST or PUT goes with message 1 without its body. A peer that answers message 1 without
// a challenge has not seen the body: the request goes once more, whole, instead of ending as
// if it had been delivered.
bool THttpCli::NtlmBodyNotSent() {
    const bool msg1 = FAuthNTLMState == ntlmMsg1 || FProxyAuthNTLMState == ntlmMsg1;
    if (!msg1 || FNtlmBodyResent || FStatusCode == 401 || FStatusCode == 407 || FFailed ||
        (FRequestType != httpPOST && FRequestType != httpPUT))
        return false;
    FNtlmBodyResent = true;
    if (FAuthNTLMState == ntlmMsg1) FAuthNTLMState = ntlmDone;
    if (FProxyAuthNTLMState == ntlmMsg1) FProxyAuthNTLMState = ntlmDone;
    AuthLog("NTLM message 1 answered without a challenge: sending the body");
    AuthSendAgain();
    return true;
}

bool THttpCli::PrepareNTLMAuth(bool& FlgClean) {
    if (NtlmBodyNotSent()) {
        FlgClean = true;
        return true;
    }
    const bool proxy = FStatusCode == 407;
    const bool othersNone =
        proxy ? FProxyAuthDigestState == digestNone && FProxyAuthBasicState == basicNone
              : FAuthDigestState == digestNone && FAuthBasicState == basicNone;
    if (AuthChallengeToAnswer(httpAuthNtlm, "NTLM", httpoNoNTLMAuth, othersNone, nullptr) < 0)
        return false;
    if (proxy)
        StartProxyAuthNTLM();
    else
        StartAuthNTLM();
    const THttpNTLMState s = proxy ? FProxyAuthNTLMState : FAuthNTLMState;
    FlgClean = s == ntlmMsg1 || s == ntlmMsg3;
    return true;
}

bool THttpCli::PrepareDigestAuth(bool& FlgClean) {
    const bool proxy = FStatusCode == 407;
    const bool othersNone =
        proxy ? FProxyAuthNTLMState == ntlmNone && FProxyAuthBasicState == basicNone
              : FAuthNTLMState == ntlmNone && FAuthBasicState == basicNone;
    TAuthDigestResponseInfo& info = proxy ? FProxyAuthDigestInfo : FAuthDigestInfo;
    auto accept = [&info](const AnsiString& entry) {
        TAuthDigestResponseInfo parsed;
        AuthDigestParseChallenge(ChallengeText(entry, 6), parsed);
        if (!AuthDigestValidateResponse(parsed)) return false;
        info = parsed;
        return true;
    };
    if (AuthChallengeToAnswer(httpAuthDigest, "Digest", httpoNoDigestAuth, othersNone, accept) < 0)
        return false;
    if (proxy)
        StartProxyAuthDigest();
    else
        StartAuthDigest();
    FlgClean = (proxy ? FProxyAuthDigestState : FAuthDigestState) == digestMsg1;
    return true;
}

bool THttpCli::PrepareBasicAuth(bool& FlgClean) {
    const bool proxy = FStatusCode == 407;
    const bool othersNone =
        proxy ? FProxyAuthNTLMState == ntlmNone && FProxyAuthDigestState == digestNone
              : FAuthNTLMState == ntlmNone && FAuthDigestState == digestNone;
    if (AuthChallengeToAnswer(httpAuthBasic, "Basic", httpoNoBasicAuth, othersNone, nullptr) < 0)
        return false;
    if (proxy)
        StartProxyAuthBasic();
    else
        StartAuthBasic();
    FlgClean = (proxy ? FProxyAuthBasicState : FAuthBasicState) == basicMsg1;
    return true;
}

// ---- Start: one step of a scheme -------------------------------------------------------------

void THttpCli::AuthLog(const char* Text) {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, Text);
}

void THttpCli::AuthRefused() {
    FDoAuthor->Clear();
    EndRequest();
}

void THttpCli::AuthSendAgain() {
    FAuthLoginPending = true;
    PostMessageA(GetHandle(), FMsg_WM_HTTP_LOGIN, static_cast<WPARAM>(FRequestSerial), 0);
}

// In the message-1 state: read message 2 from the last NTLM challenge and answer it.
bool THttpCli::NtlmTakeMessage2(TNTLM_Msg2_Info& Info) {
    for (int i = FDoAuthor->Count() - 1; i >= 0; --i) {
        const AnsiString entry = FDoAuthor->Get(i);
        if (!IsScheme(entry, "NTLM")) continue;
        Info = NtlmGetMessage2(ChallengeText(entry, 4));
        return true;
    }
    return false;
}

void THttpCli::StartAuthNTLM() {
    switch (FAuthNTLMState) {
    case ntlmNone:
        AuthLog("Starting NTLM authentication");
        FAuthNTLMState = ntlmMsg1;
        FAuthBasicState = basicNone;
        if (IsKeepAliveVersionRule(FRequestVer, FResponseVer)) FCurrConnection = "Keep-alive";
        AuthSendAgain();
        break;
    case ntlmMsg1:
        if (!NtlmTakeMessage2(FNTLMMsg2Info)) break;
        if (!FNTLMMsg2Info.Valid) {
            FAuthNTLMState = ntlmNone;  // no challenge to answer: message 1 was refused
            AuthRefused();
            break;
        }
        FAuthNTLMState = ntlmMsg3;
        AuthSendAgain();
        break;
    case ntlmMsg3:
        FAuthNTLMState = ntlmNone;
        AuthRefused();
        break;
    default: throw EHttpException("Unexpected AuthNTLMState", 6);
    }
}

void THttpCli::StartProxyAuthNTLM() {
    switch (FProxyAuthNTLMState) {
    case ntlmNone:
        AuthLog("Starting Proxy NTLM authentication");
        FProxyAuthNTLMState = ntlmMsg1;
        FProxyAuthBasicState = basicNone;
        FProxyAuthDigestState = digestNone;
        if (IsKeepAliveVersionRule(FRequestVer, FResponseVer)) FCurrProxyConnection = "Keep-alive";
        AuthSendAgain();
        break;
    case ntlmMsg1:
        if (!NtlmTakeMessage2(FProxyNTLMMsg2Info)) break;
        if (!FProxyNTLMMsg2Info.Valid) {
            FProxyAuthNTLMState = ntlmNone;
            AuthRefused();
            break;
        }
        FProxyAuthNTLMState = ntlmMsg3;
        AuthSendAgain();
        break;
    case ntlmMsg3:
        FProxyAuthNTLMState = ntlmNone;
        AuthRefused();
        break;
    default: throw EHttpException("Unexpected ProxyAuthNTLMState", 6);
    }
}

void THttpCli::StartAuthDigest() {
    if (StaleNonceAnswered(FAuthDigestState, FAuthDigestInfo, FAuthDigestStaleAnswered)) {
        AuthLog("Digest nonce stale: answering the new one");
        AuthSendAgain();
        return;
    }
    if (!StartOneRound(FAuthDigestState, digestNone, digestMsg1, "AuthDigestState")) {
        AuthRefused();
        return;
    }
    AuthLog("Starting Digest authentication");
    FAuthNTLMState = ntlmNone;
    FAuthBasicState = basicNone;
    AuthSendAgain();
}

void THttpCli::StartProxyAuthDigest() {
    if (StaleNonceAnswered(FProxyAuthDigestState, FProxyAuthDigestInfo,
                           FProxyAuthDigestStaleAnswered)) {
        AuthLog("Proxy Digest nonce stale: answering the new one");
        AuthSendAgain();
        return;
    }
    if (!StartOneRound(FProxyAuthDigestState, digestNone, digestMsg1, "ProxyAuthDigestState")) {
        AuthRefused();
        return;
    }
    AuthLog("Starting Proxy Digest authentication");
    FProxyAuthNTLMState = ntlmNone;
    FProxyAuthBasicState = basicNone;
    AuthSendAgain();
}

void THttpCli::StartAuthBasic() {
    if (!StartOneRound(FAuthBasicState, basicNone, basicMsg1, "AuthBasicState")) {
        AuthRefused();
        return;
    }
    AuthLog("Starting Basic authentication");
    FAuthNTLMState = ntlmNone;
    FAuthDigestState = digestNone;
    AuthSendAgain();
}

void THttpCli::StartProxyAuthBasic() {
    if (!StartOneRound(FProxyAuthBasicState, basicNone, basicMsg1, "ProxyAuthBasicState")) {
        AuthRefused();
        return;
    }
    AuthLog("Starting Proxy Basic authentication");
    FProxyAuthNTLMState = ntlmNone;
    FProxyAuthDigestState = digestNone;
    AuthSendAgain();
}

// ---- the request header lines ----------------------------------------------------------------

AnsiString THttpCli::GetBasicAuthorizationHeader(const AnsiString& /*Method*/, bool Proxy) {
    if (Proxy)
        return "Proxy-Authorization: Basic " +
               EncodeStr(encBase64, FProxyUsername + ":" + FProxyPassword);
    return "Authorization: Basic " + EncodeStr(encBase64, FCurrUsername + ":" + FCurrPassword);
}

AnsiString THttpCli::GetNTLMMessage1(bool Proxy) {
    return AnsiString(Proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") +
           NtlmGetMessage1("", "");
}

AnsiString THttpCli::GetNTLMMessage3(const AnsiString& /*Method*/, bool Proxy) {
    AnsiString host;
    try {
        host = LocalHostName();
    } catch (const std::exception&) {
        host.clear();  // the host is optional in message 3
    }
    if (Proxy)
        return "Proxy-Authorization: NTLM " + NtlmGetMessage3("", host, FProxyUsername,
                                                              FProxyPassword,
                                                              FProxyNTLMMsg2Info.Challenge, 0);
    return "Authorization: NTLM " +
           NtlmGetMessage3("", host, FCurrUsername, FCurrPassword, FNTLMMsg2Info.Challenge, 0);
}

// The digest URI is the request target as the request line carries it: the path and query,
// the absolute URL through a proxy, host:port for CONNECT.
AnsiString THttpCli::GetDigestAuthorizationHeader(const AnsiString& Method, bool Proxy) {
    const AnsiString uri = Method == "CONNECT" ? FTargetHost + ":" + FTargetPort : FPath;
    if (Proxy) {
        ++FProxyAuthDigestInfo.Nc;
        return "Proxy-Authorization: Digest " +
               AuthDigestGenerateRequest(FProxyUsername, FProxyPassword, Method, uri,
                                         FAuthDigestEntityHash, FProxyAuthDigestInfo);
    }
    FAuthDigestInfo.Nc = 1;
    return "Authorization: Digest " + AuthDigestGenerateRequest(FCurrUsername, FCurrPassword,
                                                                Method, uri, FAuthDigestEntityHash,
                                                                FAuthDigestInfo);
}

AnsiString THttpCli::AuthorizationLine(bool Proxy, const AnsiString& Method) {
    const THttpNTLMState ntlm = Proxy ? FProxyAuthNTLMState : FAuthNTLMState;
    if (ntlm == ntlmMsg1) return GetNTLMMessage1(Proxy);
    if (ntlm == ntlmMsg3) return GetNTLMMessage3(Method, Proxy);
    if ((Proxy ? FProxyAuthDigestState : FAuthDigestState) == digestMsg1)
        return GetDigestAuthorizationHeader(Method, Proxy);
    if ((Proxy ? FProxyAuthBasicState : FAuthBasicState) == basicMsg1)
        return GetBasicAuthorizationHeader(Method, Proxy);
    return AnsiString();
}
