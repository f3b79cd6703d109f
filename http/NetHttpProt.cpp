// THttpCli core: construction, private messages, the state machine, triggers, options,
// logging, the class table and the small utilities of the unit.
#include "http/NetHttpProt.h"
#include "http/NetSslHttpCli.h"

#include <cmath>

namespace {

const TEnumNames AuthTypeNames = {"httpAuthNone", "httpAuthBasic", "httpAuthNtlm",
                                  "httpAuthDigest"};
const TEnumNames OptionNames = {"httpoNoBasicAuth",      "httpoNoNTLMAuth",
                                "httpoBandwidthControl", "httpoEnableContentCoding",
                                "httpoUseQuality",       "httpoNoDigestAuth"};
const TEnumNames SocksAuthNames = {"socksNoAuthentication", "socksAuthenticateUsercode"};

}  // namespace

const char* HttpStateName(THttpState s) {
    static const char* const names[] = {
        "httpReady",       "httpNotConnected",  "httpConnected",
        "httpDnsLookup",   "httpDnsLookupDone", "httpWaitingHeader",
        "httpWaitingBody", "httpBodyReceived",  "httpWaitingProxyConnect",
        "httpClosing",     "httpAborting"};
    unsigned i = static_cast<unsigned>(s);
    return i < sizeof names / sizeof names[0] ? names[i] : "INVALID STATE";
}

// ---- class table -----------------------------------------------------------------------------

const TClassInfo& THttpCli::StaticClassInfo() {
    using C = THttpCli;
    static const TClassInfo ci{
        "THttpCli",
        &TComponent::StaticClassInfo(),
        &CreateForReader<THttpCli>,
        {
            props::Str("URL", &C::SetURL),
            props::Str("LocalAddr", &C::SetLocalAddr),
            props::Str("Proxy", &C::SetProxy),
            props::Str("ProxyPort", &C::SetProxyPort),
            props::Str("Sender", &C::SetSender),
            props::Str("Agent", &C::SetAgent),
            props::Str("Accept", &C::SetAccept),
            props::Str("AcceptLanguage", &C::SetAcceptLanguage),
            props::Str("Reference", &C::SetReference),
            props::Str("Connection", &C::SetConnection),
            props::Str("ProxyConnection", &C::SetProxyConnection),
            props::Str("Username", &C::SetUsername),
            props::Str("Password", &C::SetPassword),
            props::Str("ProxyUsername", &C::SetProxyUsername),
            props::Str("ProxyPassword", &C::SetProxyPassword),
            props::Bool("NoCache", &C::SetNoCache),
            props::Float("ModifiedSince", &C::SetModifiedSince),
            props::Str("Cookie", &C::SetCookie),
            props::Str("ContentTypePost", &C::SetContentTypePost),
            props::Str("ContentRangeBegin", &C::SetContentRangeBegin),
            props::Str("ContentRangeEnd", &C::SetContentRangeEnd),
            props::Bool("MultiThreaded", &C::SetMultiThreaded),
            props::Str("RequestVer", &C::SetRequestVer),
            props::Bool("FollowRelocation", &C::SetFollowRelocation),
            props::Int("LocationChangeMaxCount", &C::SetLocationChangeMaxCount),
            props::Event("OnLocationChangeExceeded", &C::SetOnLocationChangeExceeded),
            props::Enum("ServerAuth", &C::SetServerAuth, AuthTypeNames),
            props::Enum("ProxyAuth", &C::SetProxyAuth, AuthTypeNames),
            props::Int("BandwidthLimit", &C::SetBandwidthLimit),
            props::Int("BandwidthSampling", &C::SetBandwidthSampling),
            props::Set("Options", &C::SetOptions, OptionNames),
            NetLoggerProp(&C::SetNetLogger),
            props::Int("Timeout", &C::SetTimeout),
            props::Event("OnTrace", &C::SetOnTrace),
            props::Event("OnSessionConnected", &C::SetOnSessionConnected),
            props::Event("OnSessionClosed", &C::SetOnSessionClosed),
            props::Event("OnHeaderData", &C::SetOnHeaderData),
            props::Event("OnCommand", &C::SetOnCommand),
            props::Event("OnHeaderBegin", &C::SetOnHeaderBegin),
            props::Event("OnHeaderEnd", &C::SetOnHeaderEnd),
            props::Event("OnRequestHeaderBegin", &C::SetOnRequestHeaderBegin),
            props::Event("OnRequestHeaderEnd", &C::SetOnRequestHeaderEnd),
            props::Event("OnDocBegin", &C::SetOnDocBegin),
            props::Event("OnDocData", &C::SetOnDocData),
            props::Event("OnDocEnd", &C::SetOnDocEnd),
            props::Event("OnSendBegin", &C::SetOnSendBegin),
            props::Event("OnSendData", &C::SetOnSendData),
            props::Event("OnSendEnd", &C::SetOnSendEnd),
            props::Event("OnStateChange", &C::SetOnStateChange),
            props::Event("OnRequestDone", &C::SetOnRequestDone),
            props::Event("OnLocationChange", &C::SetOnLocationChange),
            props::Event("OnCookie", &C::SetOnCookie),
            props::Event("OnDataPush", &C::SetOnDataPush),
            props::Event("OnDataPush2", &C::SetOnDataPush2),
            props::Str("SocksServer", &C::SetSocksServer),
            props::Str("SocksLevel", &C::SetSocksLevel),
            props::Str("SocksPort", &C::SetSocksPort),
            props::Str("SocksUsercode", &C::SetSocksUsercode),
            props::Str("SocksPassword", &C::SetSocksPassword),
            props::Enum("SocksAuthentication", &C::SetSocksAuthentication, SocksAuthNames),
            props::Event("OnSocksConnected", &C::SetOnSocksConnected),
            props::Event("OnSocksAuthState", &C::SetOnSocksAuthState),
            props::Event("OnSocksError", &C::SetOnSocksError),
            props::Event("OnSocketError", &C::SetOnSocketError),
            props::Event("OnBeforeHeaderSend", &C::SetOnBeforeHeaderSend),
            props::Event("OnBeforeAuth", &C::SetOnBeforeAuth),
        },
        {},
        {}};
    return ci;
}

// ---- lifetime --------------------------------------------------------------------------------

THttpCli::THttpCli(TComponent* AOwner)
    : TNetWndControl(AOwner), FLocalAddr(HttpCliDefaults::LocalAddr),
      FProxyPort(HttpCliDefaults::ProxyPort), FAgent(HttpCliDefaults::Agent),
      FAccept(HttpCliDefaults::Accept), FRequestVer(HttpCliDefaults::RequestVer),
      FContentPost(HttpCliDefaults::ContentTypePost) {}

void THttpCli::AfterConstruction() {
    TNetWndControl::AfterConstruction();
    AllocateHWnd();
    FDoAuthor = CreateObj<TStringList>();
    FRcvdHeader = CreateObj<TStringList>();
    FReqStream = CreateObj<TMemoryStream>();
    FContentCodingHnd = CreateObj<THttpContCodHandler>(
        &FRcvdStream,
        TWriteBufferProc([this](const void* b, int32_t n) { TriggerDocData(b, n); }, this));
    FOptions = GetOptions();
    CreateSocket();
}

// The owned socket and timer go first, while the client is whole; the component base would
// free them too, but only after our own handlers could no longer be detached.
void THttpCli::BeforeDestruction() {
    if (FCtrlSocket) {
        FCtrlSocket->SetOnSessionClosed(nullptr);
        FCtrlSocket->SetOnDataAvailable(nullptr);
        FCtrlSocket->SetOnSessionConnected(nullptr);
        FCtrlSocket->SetOnDataSent(nullptr);
        FCtrlSocket->SetOnDnsLookupDone(nullptr);
        FCtrlSocket->SetOnError(nullptr);
        FCtrlSocket->SetOnSocksError(nullptr);
        FCtrlSocket->SetOnSocksConnected(nullptr);
        FCtrlSocket->SetOnSocksAuthState(nullptr);
        FreeAndNil(FCtrlSocket);
    }
    FreeAndNil(FBandwidthTimer);
    TNetWndControl::BeforeDestruction();
}

THttpCli::~THttpCli() {
    FreeAndNil(FDoAuthor);
    FreeAndNil(FRcvdHeader);
    FreeAndNil(FReqStream);
    FSendBuffer.clear();
    FReceiveBuffer.clear();
    FreeAndNil(FContentCodingHnd);
}

void THttpCli::CreateSocket() {
    FCtrlSocket = CreateComponent<TWSocket>(this);
    WireSocketEvents();
}

void THttpCli::WireSocketEvents() {
    FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
    FCtrlSocket->SetOnDataAvailable(TDataAvailable(this, &THttpCli::OnSocketDataAvailable));
    FCtrlSocket->SetOnSessionConnected(
        TSessionConnected(this, &THttpCli::OnSocketSessionConnected));
    FCtrlSocket->SetOnDataSent(TDataSent(this, &THttpCli::OnSocketDataSent));
    FCtrlSocket->SetOnDnsLookupDone(TDnsLookupDone(this, &THttpCli::OnSocketDNSLookupDone));
    FCtrlSocket->SetOnSocksError(TSocksErrorEvent(this, &THttpCli::DoSocksError));
    FCtrlSocket->SetOnSocksConnected(TSessionConnected(this, &THttpCli::DoSocksConnected));
    FCtrlSocket->SetOnSocksAuthState(TSocksAuthStateEvent(this, &THttpCli::DoSocksAuthState));
    FCtrlSocket->SetOnError(TNotifyEvent(this, &THttpCli::SocketErrorTransfer));
}

TSessionClosed THttpCli::SessionClosedHandler() {
    return TSessionClosed(this, &THttpCli::OnSocketSessionClosed);
}
TSessionClosed THttpCli::LocationClosedHandler() {
    return TSessionClosed(this, &THttpCli::OnLocationSessionClosed);
}

void THttpCli::OnSocketSessionClosed(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    SocketSessionClosed(Sender, ErrCode);
}
void THttpCli::OnSocketDataAvailable(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    SocketDataAvailable(Sender, ErrCode);
}
void THttpCli::OnSocketSessionConnected(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    SocketSessionConnected(Sender, ErrCode);
}
void THttpCli::OnSocketDataSent(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    SocketDataSent(Sender, ErrCode);
}
void THttpCli::OnSocketDNSLookupDone(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    SocketDNSLookupDone(Sender, ErrCode);
}
void THttpCli::OnLocationSessionClosed(TObject* Sender, Word ErrCode) {
    TFrame frame(this);
    LocationSessionClosed(Sender, ErrCode);
}

// ---- private messages ------------------------------------------------------------------------

int THttpCli::MsgHandlersCount() { return TNetWndControl::MsgHandlersCount() + 3; }

void THttpCli::AllocateMsgHandlers() {
    TNetWndControl::AllocateMsgHandlers();
    FMsg_WM_HTTP_REQUEST_DONE = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_HTTP_SET_READY = FWndHandler->AllocateMsgHandler(this);
    FMsg_WM_HTTP_LOGIN = FWndHandler->AllocateMsgHandler(this);
}

void THttpCli::FreeMsgHandlers() {
    if (FWndHandler) {
        FWndHandler->UnregisterMessage(FMsg_WM_HTTP_REQUEST_DONE);
        FWndHandler->UnregisterMessage(FMsg_WM_HTTP_SET_READY);
        FWndHandler->UnregisterMessage(FMsg_WM_HTTP_LOGIN);
    }
    TNetWndControl::FreeMsgHandlers();
}

void THttpCli::WndProc(TMessage& MsgRec) {
    const UINT m = MsgRec.Msg;
    if (m != 0 && (m == FMsg_WM_HTTP_REQUEST_DONE || m == FMsg_WM_HTTP_SET_READY ||
                   m == FMsg_WM_HTTP_LOGIN)) {
        TFrame frame(this);
        NetGuardedCall(this, [&] {
            if (m == FMsg_WM_HTTP_REQUEST_DONE)
                WMHttpRequestDone(MsgRec);
            else if (m == FMsg_WM_HTTP_SET_READY)
                WMHttpSetReady(MsgRec);
            else
                WMHttpLogin(MsgRec);
        });
        return;
    }
    TNetWndControl::WndProc(MsgRec);
}

void THttpCli::WMHttpRequestDone(TMessage&) {
    // Each posted done reports the request that ended, even when the next one runs already.
    if (FDones.empty()) return;
    const TDone done = FDones.front();
    FDones.pop_front();
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "RequestDone");
    if (FOnRequestDone) FOnRequestDone(this, done.Request, done.Error);
}

// The posted set-ready and login belong to the request that posted them (WParam): one that
// has ended since is left alone, and so is the request that runs now.
void THttpCli::WMHttpSetReady(TMessage& Msg) {
    if (static_cast<unsigned>(Msg.WParam) != FRequestSerial) return;
    if (Msg.LParam == 1)
        CarryOutAskedEnd();  // asked inside a TLS call
    else if (!FRequestOver)
        StateChange(httpReady);
}

void THttpCli::WMHttpLogin(TMessage& Msg) {
    if (static_cast<unsigned>(Msg.WParam) != FRequestSerial) return;
    if (Msg.LParam == 2) {  // a request asked for while code of the client ran
        if (!RequestEnded()) StartConnection();
        return;
    }
    // The request again with credentials (sent from httpReady), or a relocation's next
    // request, unless the request was aborted in the meantime.
    FRelocationLoginPending = false;
    if (FAuthLoginPending) {
        FAuthLoginPending = false;
        Login();
    } else if (!RequestEnded()) {
        Login();
    }
}

void THttpCli::ThreadAttach() {
    TNetWndControl::ThreadAttach();
    FCtrlSocket->ThreadAttach();
    if (FBandwidthTimer && FBandwidthTimerWasEnabled) FBandwidthTimer->SetEnabled(true);
}

void THttpCli::ThreadDetach() {
    if (FBandwidthTimer) {
        FBandwidthTimerWasEnabled = FBandwidthTimer->GetEnabled();
        FBandwidthTimer->SetEnabled(false);
    }
    FCtrlSocket->ThreadDetach();
    TNetWndControl::ThreadDetach();
}

// ---- state machine ---------------------------------------------------------------------------

void THttpCli::SetState(THttpState NewState) {
    if (FState == NewState) return;
    // What is left of an ended request's road (a parse, a close) moves it no more.
    if (FRequestOver && NewState != httpReady && NewState != httpAborting) return;
    FState = NewState;
    TriggerStateChange();
}

void THttpCli::StateChange(THttpState NewState) {
    if (FState == NewState) return;
    SetState(NewState);
    if (NewState == httpReady && FState == httpReady) RequestFinished();
}

// Back in httpReady after a reply: the authentication machines settle what the reply said
// and may send the request again; otherwise the request is done.
void THttpCli::RequestFinished() {
    if (RequestEnded()) return;
    ElaborateNTLMAuth();
    ElaborateDigestAuth();
    ElaborateBasicAuth();
    bool clean = false;
    bool again = PrepareNTLMAuth(clean) || PrepareDigestAuth(clean) || PrepareBasicAuth(clean);
    if (FRequestOver) return;  // a handler (OnBeforeAuth) ended it
    if (!again) {
        EndRequest();
        return;
    }
    if (FStatusCode == 401) {
        if (FCloseReq) {
            if (FProxyAuthNTLMState == ntlmDone)
                FProxyAuthNTLMState = ntlmMsg1;
            else if (FProxyAuthDigestState == digestDone)
                FProxyAuthDigestState = digestMsg1;
            else if (FProxyAuthBasicState == basicDone)
                FProxyAuthBasicState = basicMsg1;
        } else {
            if (FProxyAuthNTLMState != ntlmNone && FProxyAuthNTLMState != ntlmDone)
                FProxyAuthNTLMState = ntlmNone;
            else if (FProxyAuthDigestState != digestNone && FProxyAuthDigestState != digestDone)
                FProxyAuthDigestState = digestNone;
            else if (FProxyAuthBasicState != basicNone && FProxyAuthBasicState != basicDone)
                FProxyAuthBasicState = basicNone;
        }
    }
    if (clean) {
        TruncateRcvdStream();
        RewindSendStream();
        FReceiveLen = 0;
        // The request goes again as it was: to the URL it asked (a relocation's, not the
        // first), which a retry of it on a new connection asks too.
        const AnsiString doc = FDocName;
        const AnsiString location = FLocation;
        InternalClear();
        FDocName = doc;
        FLocation = location;
    }
}

void THttpCli::SetReady() {
    PostMessageA(GetHandle(), FMsg_WM_HTTP_SET_READY, static_cast<WPARAM>(FRequestSerial), 0);
}

void THttpCli::EndRequest() {
    if (FRequestOver) return;
    FRequestOver = true;
    FEndAsked = endNone;
    FAuthLoginPending = false;
    FRelocationLoginPending = false;
    FNext = nullptr;
    FAllowedToSend = false;
    FDelaySetReady = false;
    FReceiveLen = 0;
    StopBandwidthTimer();
    if (FRequestDoneError == 0 && !FReplyWhole && FRequestType != httpCLOSE) {
        // Whatever cut the reply (a handler's close above all), it did not come whole.
        const bool inBody = FHeaderComplete;
        FRequestDoneError = inBody ? httperrBodyIncomplete : httperrClosedInHeader;
        if (FStatusCode < 400) {
            FStatusCode = 404;
            FReasonPhrase = inBody ? "Document incomplete: the connection ended in the body"
                                   : "Connection ended before the end of the reply header";
        }
        if (CheckLogOptions(loProtSpecErr)) DebugLog(loProtSpecErr, FReasonPhrase);
    } else if (FRequestDoneError != 0 && !FReplyWhole && FStatusCode < 400 &&
               FRequestType != httpCLOSE) {
        // A failure before the reply (a connection closed with an error) has no status of
        // its own: it is a failed request all the same, and a synchronous one raises.
        FStatusCode = 404;
        if (FReasonPhrase.empty() || FReasonPhrase == "OK")
            FReasonPhrase = WSocketErrorDesc(FRequestDoneError) + " (Error #" +
                            IntToStr(FRequestDoneError) + ")";
    }
    // The done goes first, so that it comes before anything of a request a handler of the
    // passage to httpReady starts; a handler that raises there still fails this one.
    FDones.push_back(TDone{FRequestType, static_cast<Word>(FRequestDoneError)});
    SyncWaitsLearn();
    TriggerRequestDone();
    FEnding = true;
    SetState(httpReady);
    FEnding = false;
}

void THttpCli::HandlerRaised(const AnsiString& Why) {
    if (CheckLogOptions(loProtSpecErr)) DebugLog(loProtSpecErr, "Handler raised: " + Why);
    if (FEnding && !FDones.empty()) {
        // The request is ending: its outcome, not yet reported, becomes the failure.
        FEnding = false;
        FDones.back().Error = httperrHandlerFailed;
        FRequestDoneError = httperrHandlerFailed;
        FStatusCode = 404;
        FReasonPhrase = Why;
        SyncWaitsLearn();
        return;
    }
    if (FRequestOver || Superseded()) return;  // no request of this handler runs any more
    if (!FFailed) RecordFailure(httperrHandlerFailed, Why);
    FEndAsked = endFailed;
}

void THttpCli::SyncWaitsLearn() {
    for (TSyncWait* w : FSyncWaits) {
        if (w->Serial != FRequestSerial) continue;
        w->Ended = true;
        w->Status = FStatusCode;
        w->Reason = FReasonPhrase;
    }
}

void THttpCli::Release() {
    FReleaseAsked = true;
    // The running request ends, with its OnRequestDone, before the client goes.
    if (!FRequestOver) Abort();
    ReleaseIfAsked();
}

void THttpCli::WMRelease(TMessage& MsgRec) {
    if (FFrames > 0 || !FDones.empty() || !FRequestOver) {
        FReleaseAsked = true;  // carried out once they are gone
        return;
    }
    TNetWndControl::WMRelease(MsgRec);
}

void THttpCli::ReleaseIfAsked() {
    if (!FReleaseAsked || FFrames > 0 || !FDones.empty() || !FRequestOver) return;
    FReleaseAsked = false;
    TNetWndControl::Release();
}

void THttpCli::HandlerReturned(bool Closing) {
    // A TLS connection closes once its buffered clear text is read, and a delayed close once
    // its message comes: the handler's close ends the request now all the same.
    if (!Closing && FEndAsked == endNone && !FRequestOver && !Superseded() &&
        (FCtrlSocket->CloseUnderway() || FCtrlSocket->CloseAsked())) {
        FEndAsked = endClosed;
        FEndAskedError = 0;
    }
    // An end asked is the running request's, even when the handler was an earlier one's
    // (a request started from its OnStateChange, then ended there).
    FHandlerSerials.pop_back();
    if (HandlerDepth() > 0 || FEndAsked == endNone || FRequestOver) return;
    CarryOutAskedEnd();
}

bool THttpCli::SocketInTlsCall() const {
    auto* tls = dynamic_cast<TCustomSslWSocket*>(FCtrlSocket);
    return tls && tls->InTlsCall();
}

void THttpCli::CarryOutAskedEnd() {
    if (FEndAsked == endNone || FRequestOver) return;
    // Inside a call into the TLS library (a TLS event's handler) the socket cannot end the
    // connection yet: the end follows once that call has returned, so that the connection is
    // gone before anything (a next request) can follow the end.
    if (SocketInTlsCall()) {
        PostMessageA(GetHandle(), FMsg_WM_HTTP_SET_READY, static_cast<WPARAM>(FRequestSerial), 1);
        return;
    }
    if (FEndAsked == endAbort) {
        AbortRequest(httperrAborted, "Connection aborted on request");
        return;
    }
    if (FEndAsked == endFailed) {
        AbortRequest(static_cast<Word>(FRequestDoneError), FReasonPhrase);
        return;
    }
    // The handler closed the connection, and with it the request: whole only when the
    // reply had come and nothing was to follow it (a relocation, an answer to a challenge).
    FEndAsked = endNone;
    const bool whole = FReplyWhole && !FLocationFlag && FState != httpReady && FStatusCode != 401 &&
                       FStatusCode != 407;
    if (!whole)
        RecordFailure(FHeaderComplete ? httperrBodyIncomplete : httperrClosedInHeader,
                      "Connection closed by the application");
    else if (FEndAskedError != 0)
        FRequestDoneError = FEndAskedError;
    const bool closed = FCtrlSocket->State() == wsClosed;
    FCloseKept = false;  // reported here
    FConnected = false;
    FProxyConnected = false;
    const unsigned serial = FRequestSerial;
    EndRequest();
    // A request a handler of the end started has the socket now.
    if (FRequestSerial != serial) return;
    // A close still under way is made at once: that connection carries nothing more.
    if (closed)
        TriggerSessionClosed();
    else
        FCtrlSocket->Abort();
}

// ---- triggers --------------------------------------------------------------------------------

void THttpCli::TriggerStateChange() {
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, AnsiString("State = ") + HttpStateName(FState));
    if (FOnStateChange) AnyHandler([&] { FOnStateChange(this); });
}

void THttpCli::TriggerCookie(const AnsiString& Data, bool& Accept) {
    if (FOnCookie) RequestHandler([&] { FOnCookie(this, Data, Accept); });
}
void THttpCli::TriggerSessionConnected() {
    if (FOnSessionConnected) RequestHandler([&] { FOnSessionConnected(this); });
}
void THttpCli::TriggerSessionClosed() {
    if (FOnSessionClosed) AnyHandler([&] { FOnSessionClosed(this); });
}
void THttpCli::TriggerBeforeHeaderSend(const AnsiString& Method, TStrings* Headers) {
    if (FOnBeforeHeaderSend) RequestHandler([&] { FOnBeforeHeaderSend(this, Method, Headers); });
}
void THttpCli::TriggerRequestHeaderBegin() {
    if (FOnRequestHeaderBegin) RequestHandler([&] { FOnRequestHeaderBegin(this); });
}
void THttpCli::TriggerRequestHeaderEnd() {
    if (FOnRequestHeaderEnd) RequestHandler([&] { FOnRequestHeaderEnd(this); });
}
void THttpCli::TriggerHeaderBegin() {
    FHeaderEndFlag = true;
    if (FOnHeaderBegin) RequestHandler([&] { FOnHeaderBegin(this); });
}
void THttpCli::TriggerHeaderEnd() {
    FHeaderEndFlag = false;
    if (FOnHeaderEnd) RequestHandler([&] { FOnHeaderEnd(this); });
}
void THttpCli::TriggerDocBegin() {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "DocBegin");
    if (FOnDocBegin) RequestHandler([&] { FOnDocBegin(this); });
}
void THttpCli::TriggerDocData(const void* Data, int Len) {
    if (FOnDocData) RequestHandler([&] { FOnDocData(this, Data, Len); });
}
void THttpCli::TriggerDocEnd() {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "DocEnd");
    if (FOnDocEnd) RequestHandler([&] { FOnDocEnd(this); });
}
void THttpCli::TriggerSendBegin() {
    if (FOnSendBegin) RequestHandler([&] { FOnSendBegin(this); });
}
void THttpCli::TriggerSendData(const void* Data, int Len) {
    if (FOnSendData) RequestHandler([&] { FOnSendData(this, Data, Len); });
}
void THttpCli::TriggerSendEnd() {
    if (FOnSendEnd) RequestHandler([&] { FOnSendEnd(this); });
}
// Never runs OnRequestDone inside the call that ended the request.
void THttpCli::TriggerRequestDone() { PostMessageA(GetHandle(), FMsg_WM_HTTP_REQUEST_DONE, 0, 0); }

void THttpCli::DoSocksConnected(TObject*, Word ErrCode) {
    if (FOnSocksConnected) FOnSocksConnected(this, ErrCode);
}
void THttpCli::DoSocksError(TObject*, int ErrCode, const AnsiString& Msg) {
    if (FOnSocksError) FOnSocksError(this, ErrCode, Msg);
}
void THttpCli::DoSocksAuthState(TObject*, TSocksAuthState AuthState) {
    if (FOnSocksAuthState) FOnSocksAuthState(this, AuthState);
}
void THttpCli::SocketErrorTransfer(TObject*) {
    if (FOnSocketError) FOnSocketError(this);
}

// ---- options and properties ------------------------------------------------------------------

THttpCliOptions THttpCli::GetOptions() const {
    THttpCliOptions o = FOptions;
    o.Exclude(httpoEnableContentCoding).Exclude(httpoUseQuality);
    if (FContentCodingHnd && FContentCodingHnd->GetEnabled()) o.Include(httpoEnableContentCoding);
    if (FContentCodingHnd && FContentCodingHnd->GetUseQuality()) o.Include(httpoUseQuality);
    return o;
}

void THttpCli::SetOptions(THttpCliOptions v) {
    FOptions = v;
    if (FContentCodingHnd) {
        FContentCodingHnd->SetEnabled(v.Contains(httpoEnableContentCoding));
        FContentCodingHnd->SetUseQuality(v.Contains(httpoUseQuality));
    }
}

void THttpCli::SetRequestVer(const AnsiString& v) {
    if (v != "1.0" && v != "1.1") throw EHttpException("Insupported HTTP version", 5);
    FRequestVer = v;
}

void THttpCli::SetMultiThreaded(bool Value) {
    FMultiThreaded = Value;
    if (FCtrlSocket) FCtrlSocket->SetMultiThreaded(Value);
}

TNetLogger* THttpCli::GetNetLogger() const {
    return FCtrlSocket ? FCtrlSocket->GetNetLogger() : nullptr;
}
void THttpCli::SetNetLogger(TNetLogger* v) {
    if (FCtrlSocket) FCtrlSocket->SetNetLogger(v);
}

bool THttpCli::CheckLogOptions(TLogOption LogOption) {
    TNetLogger* l = GetNetLogger();
    return l && l->GetLogOptions().Contains(LogOption);
}

void THttpCli::DebugLog(TLogOption LogOption, const AnsiString& Msg) {
    if (TNetLogger* l = GetNetLogger()) l->DoDebugLog(this, LogOption, Msg);
}

// ---- utilities -------------------------------------------------------------------------------

AnsiString RFC1123_Date(TDateTime aDate) {
    static const char Days[] = "MonTueWedThuFriSatSun";
    static const char Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    SYSTEMTIME st{};
    // TDateTime counts days from 30 Dec 1899; its whole part is the date.
    const double whole = std::floor(aDate);
    const int64_t days = static_cast<int64_t>(whole);
    // Civil date from a day count (days since 1970-01-01 = days - 25569).
    int64_t z = days - 25569 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    int64_t msec = static_cast<int64_t>(std::llround((aDate - whole) * 86400000.0));
    st.wHour = static_cast<WORD>(msec / 3600000);
    st.wMinute = static_cast<WORD>(msec / 60000 % 60);
    st.wSecond = static_cast<WORD>(msec / 1000 % 60);
    // Day of week: whole days - 2, mod 7, with Monday as 0 (30 Dec 1899 was a Saturday).
    int wd = static_cast<int>(((days - 2) % 7 + 7) % 7);
    return AnsiString(Days + wd * 3, 3) + ", " +
           Format("%2.2d %s %4.4d %2.2d:%2.2d:%2.2d", d, AnsiString(Months + (m - 1) * 3, 3), y,
                  st.wHour, st.wMinute, st.wSecond);
}

TDateTime RFC1123_StrToDate(const AnsiString& aDate) {
    static const AnsiString Months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto num = [&](int at, int len) { return StrToIntDef(Copy(aDate, at, len), 0); };
    const int day = num(6, 2);
    const int monPos = Pos(Copy(aDate, 9, 3), Months);
    const int mon = (monPos + 2) / 3;
    const int year = num(13, 4);
    const int hh = num(18, 2), nn = num(21, 2), ss = num(24, 2);
    if (mon < 1 || day < 1 || year < 1) return 0;
    // Day count of the civil date, relative to 30 Dec 1899.
    const int yy = year - (mon <= 2 ? 1 : 0);
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = int64_t(era) * 146097 + doe - 719468 + 25569;
    return static_cast<double>(days) + (hh * 3600 + nn * 60 + ss) / 86400.0;
}

AnsiString EncodeLine(THttpEncoding Encoding, const void* Buf, int Len) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const uint8_t*>(Buf);
    AnsiString out;
    if (Len <= 0) return out;
    if (Encoding == encUUEncode) {
        out += static_cast<char>(32 + std::min(Len, 64));
        for (int i = 0; i < Len; i += 3) {
            uint8_t a = p[i], b = i + 1 < Len ? p[i + 1] : 0, c = i + 2 < Len ? p[i + 2] : 0;
            const int v[4] = {a >> 2, ((a & 3) << 4) | (b >> 4), ((b & 15) << 2) | (c >> 6),
                              c & 63};
            for (int k : v) out += k == 0 ? '`' : static_cast<char>(k + 32);
        }
        return out;
    }
    for (int i = 0; i < Len; i += 3) {
        const int n = std::min(3, Len - i);
        uint32_t v = uint32_t(p[i]) << 16;
        if (n > 1) v |= uint32_t(p[i + 1]) << 8;
        if (n > 2) v |= p[i + 2];
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += n > 1 ? b64[(v >> 6) & 63] : '=';
        out += n > 2 ? b64[v & 63] : '=';
    }
    return out;
}

AnsiString EncodeStr(THttpEncoding Encoding, const AnsiString& Value) {
    return EncodeLine(Encoding, Value.data(), static_cast<int>(Value.size()));
}

AnsiString EncodeStr(THttpEncoding Encoding, const WideString& Value, unsigned CodePage) {
    return EncodeStr(Encoding, WideToAnsi(Value, CodePage));
}

void ReplaceExt(AnsiString& FName, const AnsiString& newExt) {
    size_t dot = FName.rfind('.');
    if (dot == AnsiString::npos)
        FName += "." + newExt;
    else
        FName = FName.substr(0, dot + 1) + newExt;
}

void NetHttpProtInitialize() {
    RegisterComponentClass(THttpCli::StaticClassInfo());
    RegisterComponentClass(TSslHttpCli::StaticClassInfo());
}

void NetHttpProtFinalize() { NetHttpContCodFinalize(); }
