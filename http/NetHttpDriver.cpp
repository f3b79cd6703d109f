// THttpCli request driver: the public requests, preparation from URL and Proxy, the blocking
// wait, Abort, the end of a request, relocation, the POST/PUT body and bandwidth control.
#include "http/NetHttpProt.h"
#include "http/NetUrl.h"

#include <cstring>

// ---- public requests -------------------------------------------------------------------------

void THttpCli::Get() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestSync(httpGET);
}
void THttpCli::Head() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestSync(httpHEAD);
}
void THttpCli::Post() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestSync(httpPOST);
}
void THttpCli::Put() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestSync(httpPUT);
}
void THttpCli::Close() { DoRequestSync(httpCLOSE); }
void THttpCli::GetASync() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestAsync(httpGET);
}
void THttpCli::HeadASync() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestAsync(httpHEAD);
}
void THttpCli::PostASync() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestAsync(httpPOST);
}
void THttpCli::PutASync() {
    if (FState == httpReady) FLocationChangeCurCount = 0;
    DoRequestAsync(httpPUT);
}
void THttpCli::CloseAsync() { DoRequestAsync(httpCLOSE); }

// ---- preparing a request ---------------------------------------------------------------------

void THttpCli::InternalClear() {
    FRcvdHeader->Clear();
    FDoAuthor->Clear();
    FRequestDoneError = 0;
    FDocName.clear();
    FStatusCode = 0;
    FRcvdCount = 0;
    FSentCount = 0;
    FHeaderLineCount = 0;
    FBodyLineCount = 0;
    FContentLength = -1;
    FContentType.clear();
    FTransferEncoding.clear();
    FChunked = false;
    FContentEncoding.clear();
    FRcvdRangeBegin.clear();
    FRcvdRangeEnd.clear();
    FAllowedToSend = false;
    FDelaySetReady = false;
    FLocation = FURL;
    FCloseReq = FRequestVer == "1.0";
    FHeaderComplete = false;
    FHeaderEndFlag = false;
    FHeaderBytes = 0;
    FHeaderLinesTotal = 0;
    FFailed = false;
    FReplyWhole = false;
    FConnectReply = false;
    FNext = nullptr;
}

namespace {

// Bytes a request target may not hold are sent percent-encoded, so that nothing of a URL
// (a server's Location above all) can end the request line or start a header line.
AnsiString EncodeRequestTarget(const AnsiString& path) {
    static const char Hex[] = "0123456789ABCDEF";
    AnsiString out;
    out.reserve(path.size());
    for (char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || strchr("\"<>\\^`{|}", ch)) {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

AnsiString THttpCli::TargetOrigin() const {
    return LowerCase(FProtocol) + "://" + LowerCase(FTargetHost) + ":" + FTargetPort;
}

// Credentials go only to the origin they were given for: the URL of the request, or a
// Location that names its own. Elsewhere no authorisation line goes, not even when that
// host asks; back at the origin the credentials hold again.
void THttpCli::BindCredentials(const AnsiString& PrevOrigin, const AnsiString& User,
                               const AnsiString& Pass) {
    const AnsiString origin = TargetOrigin();
    if (origin != PrevOrigin && !PrevOrigin.empty()) {
        FAuthNTLMState = ntlmNone;
        FAuthDigestState = digestNone;
        FAuthBasicState = basicNone;
        FAuthDigestInfo = TAuthDigestResponseInfo();
        FNTLMMsg2Info = TNTLM_Msg2_Info();
        FAuthDigestStaleAnswered = false;
    }
    if (FCredOrigin.empty()) {  // the request's own URL
        if (!User.empty()) FCurrUsername = User;
        if (!Pass.empty()) FCurrPassword = Pass;
    } else if (!User.empty()) {  // a Location with its own credentials
        FCurrUsername = User;
        FCurrPassword = Pass;
    } else if (origin == FCredOrigin) {
        FCurrUsername = FCredUsername;
        FCurrPassword = FCredPassword;
        return;
    } else {
        if ((!FCurrUsername.empty() || !FCurrPassword.empty()) && CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo, "No credentials for " + origin);
        FCurrUsername.clear();
        FCurrPassword.clear();
        return;
    }
    FCredOrigin = origin;
    FCredUsername = FCurrUsername;
    FCredPassword = FCurrPassword;
}

void THttpCli::PrepareRequestTarget(const AnsiString& Url) {
    const AnsiString prevOrigin = FProtocol.empty() ? AnsiString() : TargetOrigin();
    AnsiString proto, user, pass, host, port, path = FTargetPath;
    ParseURL(Url, proto, user, pass, host, port, path);
    // An address is read once, here, in the form the connection reaches: the same text goes
    // to the look-up, the proxy, the Host line and the certificate's check.
    host = WSocketCanonicalHost(host);
    if (proto.empty()) proto = "http";
    if (path.empty() || path[0] == '?') path = "/" + path;
    path = EncodeRequestTarget(path);
    const AnsiString defPort = proto == "https" ? "443" : "80";
    FProtocol = proto;
    FTargetHost = host;
    FTargetPort = port.empty() ? defPort : port;
    FTargetPath = path;
    BindCredentials(prevOrigin, user, pass);
    if (FProxy.empty()) {
        FPath = path;
        FHostName = host;
        FPort = FTargetPort;
    } else {
        FPath = proto + "://" + host + (port.empty() ? AnsiString() : ":" + port) + path;
        ProxyAddress(FHostName, FPort);
    }
    FDocName = path;
    AdjustDocName();
}

void THttpCli::ProxyAddress(AnsiString& Host, AnsiString& Port) const {
    AnsiString pp, pu, ppw, ph, pport, ppath;
    ParseURL(FProxy, pp, pu, ppw, ph, pport, ppath);
    Host = ph;
    Port = pport.empty() ? FProxyPort : pport;
}

void THttpCli::PrepareAuthStates() {
    FAuthNTLMState = ntlmNone;
    FProxyAuthNTLMState = ntlmNone;
    FAuthDigestState = digestNone;
    FProxyAuthDigestState = digestNone;
    FAuthBasicState = basicNone;
    FProxyAuthBasicState = basicNone;
    const bool versionRule =
        !(FRequestVer != "1.0" && FResponseVer != "1.0" && !FResponseVer.empty());
    if (!FProxy.empty() && FProxyAuth != httpAuthNone && !FProxyUsername.empty() &&
        !FProxyPassword.empty()) {
        const bool sameProxy = KeptConnectionFits();
        // Only the CONNECT of a tunnel goes to the proxy: requests in a kept one do not.
        const bool keptTunnel = sameProxy && FProtocol == "https" && FProxyConnected;
        switch (FProxyAuth) {
        case httpAuthNtlm:
            FProxyAuthNTLMState = sameProxy ? ntlmDone : ntlmMsg1;
            if (versionRule) FCurrProxyConnection = "Keep-alive";
            break;
        // Digest waits for the proxy's challenge: a line without a nonce is refused.
        case httpAuthDigest: FProxyAuthDigestState = sameProxy ? digestDone : digestNone; break;
        // The proxy asks for Basic credentials with every request, not once per connection:
        // they go with each request through it, as with the first.
        case httpAuthBasic: FProxyAuthBasicState = keptTunnel ? basicDone : basicMsg1; break;
        default: break;
        }
    }
    if (FServerAuth != httpAuthNone && !FCurrUsername.empty() && !FCurrPassword.empty()) {
        switch (FServerAuth) {
        case httpAuthNtlm:
            FAuthNTLMState = ntlmMsg1;
            if (versionRule) FCurrConnection = "Keep-alive";
            break;
        case httpAuthDigest: break;  // starts at the server's challenge
        case httpAuthBasic: FAuthBasicState = basicMsg1; break;
        default: break;
        }
    }
}

void THttpCli::AdjustDocName() {
    const int q = Pos("?", FDocName);
    if (q > 0) FDocName = Copy(FDocName, 1, q - 1);
    if (FDocName.empty() || FDocName.back() == '/') {
        FDocName = "document.htm";
        return;
    }
    const size_t slash = FDocName.rfind('/');
    if (slash != AnsiString::npos) FDocName = FDocName.substr(slash + 1);
    if (FDocName.size() > 255) FDocName.resize(255);
    const int q2 = Pos("?", FDocName);
    if (q2 > 0) FDocName = Copy(FDocName, 1, q2 - 1);
}

void THttpCli::DoRequestAsync(THttpRequest Rq) {
    if (Rq != httpCLOSE && (FState != httpReady || !FRequestOver))
        throw EHttpException("HTTP component " + Name() + " is busy", 1);
    // Code of the client is on the stack (a handler of the last request's end, the socket's
    // close notification): the connection is not this request's to touch until it returns.
    const bool nested = FFrames > 0;
    if ((Rq == httpPOST || Rq == httpPUT) && !FSendStream)
        throw EHttpException("HTTP component has nothing to post or put", 2);
    if (FRequestOver) {
        // One request runs from here to its one end. A close alone waits for no reply; one
        // asked while a request runs ends that request with its connection.
        FRequestOver = false;
        FEndAsked = endNone;
        FEnding = false;
        FReplyWhole = Rq == httpCLOSE;
        // A new number: whatever the ended request left behind (a posted message, code of
        // it still on the stack) no longer acts.
        ++FRequestSerial;
    }
    TFrame frame(this);
    if (Rq == httpCLOSE) {
        FStatusCode = 200;
        FReasonPhrase = "OK";
        StateChange(httpClosing);
        if (FCtrlSocket->State() != wsClosed)
            FCtrlSocket->CloseDelayed();
        else
            SetReady();
        return;
    }
    FRequestType = Rq;
    FNtlmBodyResent = false;
    InternalClear();
    FCurrUsername = FUsername;
    FCurrPassword = FPassword;
    FCurrConnection = FConnection;
    FCurrProxyConnection = FProxyConnection;
    FTargetPath.clear();
    FProtocol.clear();
    FCredOrigin.clear();
    FAuthDigestStaleAnswered = false;
    FProxyAuthDigestStaleAnswered = false;
    FRelocationLoginPending = false;
    FReopenedOnce = false;
    PrepareRequestTarget(FURL);
    PrepareAuthStates();
    if (!TargetReachable()) return;
    if (nested) {
        PostMessageA(GetHandle(), FMsg_WM_HTTP_LOGIN, static_cast<WPARAM>(FRequestSerial), 2);
        return;
    }
    StartConnection();
}

void THttpCli::StartConnection() {
    if (SocketInTlsCall()) {
        // the socket is inside a TLS call that may still end its connection: after it
        PostMessageA(GetHandle(), FMsg_WM_HTTP_LOGIN, static_cast<WPARAM>(FRequestSerial), 2);
        return;
    }
    if (KeptConnectionFits()) {
        FConnSerial = FRequestSerial;
        FSentOnKeptConnection = true;
        SocketSessionConnected(FCtrlSocket, 0);
        return;
    }
    FSentOnKeptConnection = false;
    if (FCtrlSocket->State() != wsClosed) FCtrlSocket->Abort();
    // the old connection's closed event may have ended this request: it opens none then
    if (RequestEnded()) return;
    FProxyConnected = false;
    if (FCtrlSocket->State() != wsClosed) {
        // The socket ends the old connection only once its own call returns (a TLS close
        // under way): the new one waits for that.
        PostMessageA(GetHandle(), FMsg_WM_HTTP_LOGIN, static_cast<WPARAM>(FRequestSerial), 2);
        return;
    }
    StateChange(httpNotConnected);
    Login();
}

// ---- the blocking wait -----------------------------------------------------------------------

void THttpCli::DoRequestSync(THttpRequest Rq) {
    DoRequestAsync(Rq);
    // The wait is code of the client too: a release handled by its pump waits for it.
    TFrame frame(this);
    // It waits for its own request: one a handler starts once this one has ended (from
    // OnStateChange, OnSessionClosed) is not this one, and tells nothing of how it ended.
    TSyncWait wait;
    wait.Serial = FRequestSerial;
    wait.Ended = FRequestOver;
    wait.Status = FStatusCode;
    wait.Reason = FReasonPhrase;
    FFrameSerial = wait.Serial;
    FSyncWaits.push_back(&wait);
    struct TUnregister {
        std::vector<TSyncWait*>& List;
        ~TUnregister() { List.pop_back(); }
    } unregister{FSyncWaits};
    if (!FCtrlSocket->Counter()) FCtrlSocket->CreateCounter();
    FCtrlSocket->Counter()->SetConnected();
    const DWORD timeout = FTimeout * 1000;
    while (!wait.Ended) {
        if (MsgWaitForMultipleObjectsEx(0, nullptr, 1000, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
            WAIT_OBJECT_0)
            FCtrlSocket->MessagePump();
        if (wait.Ended) break;
        const bool terminated = NetAppTerminated() || FTerminated || FCtrlSocket->Terminated();
        const TWSocketCounter* counter = FCtrlSocket->Counter();
        const bool timedOut =
            counter && TickDiff(counter->GetLastAliveTick(), GetTickCount()) >= timeout;
        if (!terminated && !timedOut) continue;
        if (terminated)
            AbortRequest(httperrAborted, "Request aborted");
        else
            AbortRequest(httperrTimeout, "Request aborted on timeout");
    }
    if (wait.Status >= 400 && wait.Status != 401 && wait.Status != 407)
        throw EHttpException(wait.Reason, static_cast<Word>(wait.Status));
}

void THttpCli::Abort() {
    // A request about to go again with credentials is running too.
    if (!FRequestOver) {
        // Inside a handler of the request the end waits for the handler to return.
        if (HandlerDepth() > 0)
            FEndAsked = endAbort;
        else
            AbortRequest(httperrAborted, "Connection aborted on request");
        return;
    }
    // Nothing runs: a kept connection goes. No request ends here (the last one has had its
    // end), so no OnRequestDone comes.
    if (FCtrlSocket->State() != wsClosed) FCtrlSocket->Abort();
}

// ---- the end of a request --------------------------------------------------------------------

void THttpCli::AbortRequest(Word Error, const AnsiString& Reason) {
    if (FRequestOver) return;
    FEndAsked = endNone;
    const bool wasLookup = FState == httpDnsLookup;
    SetState(httpAborting);
    if (wasLookup) FCtrlSocket->CancelDnsLookup();
    FStatusCode = 404;
    FReasonPhrase = Reason;
    FRequestDoneError = Error;
    if (wasLookup)
        SocketSessionClosed(FCtrlSocket, 0);
    else
        FCtrlSocket->Close();
    EndRequest();
}

void THttpCli::ProtocolFailure(Word Code, const AnsiString& Text) {
    if (FFailed) return;
    RecordFailure(Code, Text);
    if (FCtrlSocket->State() != wsClosed) {
        FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
        FCtrlSocket->Abort();
    }
}

void THttpCli::RecordFailure(Word Code, const AnsiString& Text) {
    if (FFailed) return;
    FFailed = true;
    FRequestDoneError = Code;
    FStatusCode = 404;
    FReasonPhrase = Text;
    FNext = nullptr;
    FLocationFlag = false;
    FReceiveLen = 0;
    StopBandwidthTimer();
    if (CheckLogOptions(loProtSpecErr)) DebugLog(loProtSpecErr, Text);
}

void THttpCli::CheckDelaySetReady() {
    if (FAllowedToSend && (FStatusCode == 401 || FStatusCode == 407))
        FDelaySetReady = true;
    else
        SetReady();
}

void THttpCli::ReplyConsumed() {
    if (RequestSilenced()) return;  // a handler ended the request: the reply leads nowhere
    FReplyWhole = true;
    if (!ReplyEndedCleanly()) {
        // Whatever follows the reply belongs to no request: it goes, and so does the
        // connection, before the request ends (a relocation or the answer to a challenge
        // then opens a new one).
        if (CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo, "Reply end in doubt: the connection is not kept");
        FReceiveLen = ReplyBytesInBuffer();
        FReceiveBuffer[static_cast<size_t>(FReceiveLen)] = 0;
        FCloseReq = true;
    }
    if (FLocationFlag)
        StartRelocation();
    else if (FCloseReq)
        FCtrlSocket->CloseDelayed();
    else
        CheckDelaySetReady();
}

void THttpCli::SocketSessionClosed(TObject* /*Sender*/, Word ErrCode) {
    if (HandlerDepth() > 0 && !RequestEnded()) {
        if (ReceivePathRuns() && !FCtrlSocket->CloseAsked() && FCtrlSocket->State() != wsClosed) {
            // The peer's close, met by a handler's message pump: it comes after the bytes
            // kept before it, once the receive path is back (SocketDataAvailable).
            FCloseKept = true;
            FCloseKeptError = ErrCode;
            return;
        }
        // A handler of the request closed the connection: the close takes effect once the
        // handler has returned (HandlerReturned).
        FEndAsked = endClosed;
        FEndAskedError = ErrCode;
        FConnected = false;
        FProxyConnected = false;
        return;
    }
    const bool outer = !FInSessionClosed;
    FInSessionClosed = true;
    try {
        SessionClosedBody(ErrCode);
    } catch (...) {
        if (outer) FInSessionClosed = false;
        throw;
    }
    if (outer) FInSessionClosed = false;
}

void THttpCli::SessionClosedBody(Word ErrCode) {
    // The close may come with no error after a receive already failed with one (a reset).
    if (ErrCode == 0 && FReceiveError != 0) ErrCode = static_cast<Word>(FReceiveError);
    FReceiveError = 0;
    const bool replyNotStarted =
        FState == httpWaitingHeader && FHeaderLineCount == 0 && FReceiveLen == 0;
    FReceiveLen = 0;
    FKeptReceive.clear();
    FCloseKept = false;
    StopBandwidthTimer();
    // A close's error counts for a request still waiting for its reply; a body already
    // complete by its length (a TLS peer that skipped its close_notify), or a request that
    // ended, keeps its outcome.
    if (ErrCode != 0 && FState != httpBodyReceived && FState != httpReady && FState != httpAborting)
        FRequestDoneError = ErrCode;
    FConnected = false;
    FProxyConnected = false;
    if (FState == httpReady || FState == httpAborting) {
        TriggerSessionClosed();
        return;
    }
    if (!FFailed && FRelocationLoginPending) {
        // The kept connection closed before the relocated request went out: the posted
        // login opens a new one. The request has not ended.
        if (CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo, "Connection closed before the relocated request");
        return;
    }
    if (!FFailed && replyNotStarted && ReopenKeptConnection()) return;
    if (!FFailed) {
        if ((FState == httpWaitingHeader || FState == httpWaitingProxyConnect) &&
            !FHeaderComplete) {
            if (FHeaderEndFlag) TriggerHeaderEnd();
            ProtocolFailure(httperrClosedInHeader,
                            "Connection closed before the end of the reply header");
        } else if (FState == httpWaitingBody && FNext == &THttpCli::GetBodyLineNext) {
            if (ErrCode != 0 || FChunked || FContentLength >= 0) {
                AnsiString why;
                if (ErrCode != 0)
                    why = "Document incomplete: " + WSocketErrorDesc(ErrCode) + " (Error #" +
                          IntToStr(ErrCode) + ")";
                else if (FContentLength >= 0 && !FChunked)
                    why = "Document incomplete: " + IntToStr(FRcvdCount) + " of " +
                          IntToStr(FContentLength) + " bytes received";
                else
                    why = "Document incomplete: connection closed in the body";
                ProtocolFailure(httperrBodyIncomplete, why);
            } else if (FBodyLineCount == 0) {
                FReplyWhole = true;  // an empty body without a length: the close ends it
            } else {
                // A body without a length ends with the connection.
                FBodyLineCount = 0;
                FNext = nullptr;
                StateChange(httpBodyReceived);
                FReplyWhole = true;
                try {
                    if (!FConnectReply) {
                        FContentCodingHnd->Complete();
                        TriggerDocEnd();
                    }
                } catch (const std::exception& E) {
                    // The connection is gone already: nothing is left to abort, and the
                    // request must still end, with the failure.
                    RecordFailure(httperrHandlerFailed, AnsiString(E.what()));
                }
            }
        }
    }
    if (!FFailed && FLocationFlag) {
        StartRelocation();
        return;
    }
    const unsigned serial = FRequestSerial;
    TriggerSessionClosed();
    // A request the handler started (the one before had ended) is not this close's to end.
    if (FRequestSerial != serial) return;
    if (FState != httpReady) SetReady();
}

// The open connection serves the prepared request: same host, port and protocol, the route
// the settings in force choose (proxy, SOCKS) the one it was made by, and, for a tunnel
// through a proxy, a tunnel to the same origin (another origin's request would go to the
// old one, with its credentials).
bool THttpCli::KeptConnectionFits() const {
    // a connection still sending what it held before its close is ending, not kept; so is
    // one whose close was asked (its end may still be on its way: a request started inside
    // its closed event meets it alive)
    if (FCtrlSocket->State() != wsConnected || FCtrlSocket->ClosePending() ||
        FCtrlSocket->CloseAsked() || FHostName != FLastHost || FPort != FLastPort ||
        FProtocol != FLastProtocol || RouteInForce() != FConnRoute)
        return false;
    // a TLS connection whose session is ending (or not up), made for another name, or
    // verified under other trust than is now in force, cannot carry the request
    if (FCtrlSocket->GetSslEnable() && (FCtrlSocket->GetSslState() != sslEstablished ||
                                        !SameText(FCtrlSocket->GetSslServerName(), FTargetHost) ||
                                        !FCtrlSocket->VerdictStillHolds()))
        return false;
    const bool tunnel = !FProxy.empty() && FProtocol == "https";
    return !tunnel || !FProxyConnected || FTunnelTarget == FTargetHost + ":" + FTargetPort;
}

// A request sent on a connection kept from an earlier one may meet the server's close of
// that connection before any reply: it goes once more, on a new connection. Only a request
// that can be repeated safely (GET, HEAD).
bool THttpCli::ReopenKeptConnection() {
    if (!FSentOnKeptConnection || FReopenedOnce ||
        (FRequestType != httpGET && FRequestType != httpHEAD))
        return false;
    FReopenedOnce = true;
    FSentOnKeptConnection = false;
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, "Kept connection closed before the reply: opening a new one");
    const AnsiString loc = FLocation;
    RequestAgainAt(loc);
    return true;
}

// ---- relocation ------------------------------------------------------------------------------

void THttpCli::StartRelocation() {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "Starting relocation process");
    FRcvdCount = 0;
    FReceiveLen = 0;
    FHeaderLineCount = 0;
    FBodyLineCount = 0;
    // One relocation counts once, whether it reuses the connection or opens a new one.
    if (++FLocationChangeCurCount > FLocationChangeMaxCount) {
        bool allow = false;
        if (FOnLocationChangeExceeded)
            RequestHandler(
                [&] { FOnLocationChangeExceeded(this, FLocationChangeCurCount, allow); });
        if (RequestEnded()) return;  // the handler ended the request
        if (!allow) {
            FLocationFlag = false;
            SetReady();
            return;
        }
    }
    const AnsiString loc = LocationWithoutFragment();
    PrepareRequestTarget(loc);
    const bool sameConnection = !FCloseReq && KeptConnectionFits();
    if (!sameConnection) {
        FCtrlSocket->SetOnSessionClosed(LocationClosedHandler());
        // Inside the close notification the socket has already reported its close.
        if (FCtrlSocket->State() == wsClosed || FInSessionClosed)
            LocationSessionClosed(FCtrlSocket, 0);
        else
            FCtrlSocket->CloseDelayed();
        return;
    }
    if (FOnLocationChange) RequestHandler([&] { FOnLocationChange(this); });
    if (RequestEnded()) return;  // the handler ended the request
    FLocationFlag = false;
    if (FRequestType == httpPOST) FRequestType = httpGET;
    FReopenedOnce = false;
    RequestAgainAt(loc);
}

void THttpCli::LocationSessionClosed(TObject* Sender, Word ErrCode) {
    if (RequestEnded()) {
        // Aborted while the relocating connection was closing: an ordinary close.
        FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
        SocketSessionClosed(Sender, ErrCode);
        return;
    }
    const AnsiString loc = LocationWithoutFragment();
    FConnected = false;
    FProxyConnected = false;
    FLocationFlag = false;
    if (FRequestType == httpPOST) FRequestType = httpGET;
    FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
    if (FOnLocationChange) RequestHandler([&] { FOnLocationChange(this); });
    if (RequestEnded()) return;  // the handler ended the request
    FResponseVer.clear();        // a new connection: its server has not answered yet
    FReopenedOnce = false;
    RequestAgainAt(loc);
}

AnsiString THttpCli::LocationWithoutFragment() const {
    const int hash = Pos("#", FLocation);
    return Copy(FLocation, 1, hash > 0 ? hash - 1 : static_cast<int>(FLocation.size()));
}

// Sends the request again to the new location: what was received of the relocating reply
// goes, and the send stream goes back to where the request began (before the clear, which
// forgets how much was sent).
void THttpCli::RequestAgainAt(const AnsiString& loc) {
    FCloseKept = false;  // the next request finds the connection closed and opens another
    RewindSendStream();
    InternalClear();
    FLocation = loc;
    PrepareRequestTarget(loc);
    TruncateRcvdStream();
    FRelocationLoginPending = true;
    PostMessageA(GetHandle(), FMsg_WM_HTTP_LOGIN, static_cast<WPARAM>(FRequestSerial), 0);
}

void THttpCli::TruncateRcvdStream() {
    if (FRcvdStream && FRcvdStream->Size() != FRcvdStreamStartSize) {
        FRcvdStream->SetSize(FRcvdStreamStartSize);
        FRcvdStream->Seek(FRcvdStreamStartSize, soBeginning);
    }
}

void THttpCli::RewindSendStream() {
    if (FSendStream && FSentCount > 0) FSendStream->Seek(-FSentCount, soCurrent);
}

// ---- the POST and PUT body -------------------------------------------------------------------

// The send path is never entered again while it runs: a "sent" notification that comes
// while OnSendData pumps messages is kept, and the next piece is read only once the piece
// in FSendBuffer has gone to the socket.
void THttpCli::SocketDataSent(TObject*, Word) {
    if (FInSend && FSendFor == FRequestSerial) {
        FSendAgain = true;
        return;
    }
    // As for the receive path: an ended request's send path on the stack keeps nothing of
    // the next request's.
    const bool outer = FInSend;
    const unsigned outerFor = FSendFor;
    const bool outerAgain = FSendAgain;
    FInSend = true;
    FSendFor = FRequestSerial;
    try {
        do {
            FSendAgain = false;
            SendPath();
        } while (FSendAgain && FAllowedToSend);
    } catch (...) {
        FInSend = outer;
        FSendFor = outerFor;
        FSendAgain = outerAgain;
        throw;
    }
    FInSend = outer;
    FSendFor = outerFor;
    FSendAgain = outerAgain;
}

void THttpCli::SendPath() {
    if (!FAllowedToSend) return;
    if (!BodyMayLeave()) return;
    if (FSendBuffer.empty()) FSendBuffer.resize(HttpSendChunk);
    const int32_t n = FSendStream->Read(FSendBuffer.data(), HttpSendChunk);
    if (n <= 0) {
        FAllowedToSend = false;
        TriggerSendEnd();
        if (FDelaySetReady) {
            FDelaySetReady = false;
            SetReady();
        }
        return;
    }
    FSentCount += n;
    TriggerSendData(FSendBuffer.data(), n);
    if (RequestSilenced() || !BodyMayLeave()) return;
    FCtrlSocket->Send(FSendBuffer.data(), n);
}

// The body of an https request goes only over TLS, whatever a handler (OnSendBegin,
// OnSendData) did to the socket.
bool THttpCli::BodyMayLeave() {
    if (FProtocol != "https" || FCtrlSocket->GetSslEnable()) return true;
    ProtocolFailure(httperrAborted, "TLS turned off for an https request");
    return false;
}

// ---- bandwidth control -----------------------------------------------------------------------

void THttpCli::StartBandwidthControl() {
    if (!FBandwidthTimer) {
        FBandwidthTimer = CreateObj<TNetTimer>(static_cast<TNetWndControl*>(this));
        FBandwidthTimer->SetInterval(static_cast<Cardinal>(FBandwidthSampling));
        FBandwidthTimer->SetOnTimer(TNotifyEvent(this, &THttpCli::BandwidthTimerTimer));
    }
    FBandwidthTimer->SetInterval(static_cast<Cardinal>(FBandwidthSampling));
    FBandwidthTimer->SetEnabled(true);
    FBandwidthMaxCount = int64_t(FBandwidthLimit) * FBandwidthSampling / 1000;
    FBandwidthCount = 0;
    FBandwidthPaused = false;
    FCtrlSocket->SetComponentOptions(FCtrlSocket->GetComponentOptions().Include(wsoNoReceiveLoop));
}

void THttpCli::StopBandwidthTimer() {
    if (FBandwidthTimer) FBandwidthTimer->SetEnabled(false);
    if (FBandwidthPaused) {
        FBandwidthPaused = false;
        if (FCtrlSocket->HSocket() != INVALID_SOCKET) FCtrlSocket->Resume();
    }
}

void THttpCli::BandwidthTimerTimer(TObject*) {
    if (FBandwidthPaused) {
        FBandwidthPaused = false;
        FBandwidthCount -= FBandwidthMaxCount;
        FCtrlSocket->Resume();
    } else {
        FBandwidthCount = 0;
    }
}
