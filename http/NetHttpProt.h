// THttpCli: the asynchronous HTTP/1.0 and 1.1 client, driven by window messages on the hidden
// window of its TNetWndControl base, over one owned TWSocket.
//
// A request runs through THttpState from httpReady back to httpReady; only the passage into
// httpReady reports completion (OnRequestDone, always from a posted message) or repeats the
// request for authentication. The synchronous forms (Get, Post...) wait in a nested loop that
// pumps the thread's messages and stops on completion, on the application's termination and
// on the inactivity time-out. Replies the client cannot accept end the request with one of the
// THttpProtocolError codes (NetHttpLimits.h), StatusCode 404 and a ReasonPhrase saying why.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"
#include "http/NetHttpChunk.h"
#include "http/NetHttpContCod.h"
#include "http/NetHttpLimits.h"
#include "http/NetAuthDigest.h"
#include "http/NetNtlmMsgs.h"
#include "socket/NetWSocket.h"

#include <deque>

class EHttpException : public Exception {
public:
    EHttpException(const AnsiString& Msg, Word ErrCode) : Exception(Msg), ErrorCode(ErrCode) {}
    const char* ClassName() const override { return "EHttpException"; }
    Word ErrorCode;
};

enum THttpState {
    httpReady,                // idle
    httpNotConnected,         // a request is starting
    httpConnected,            // the connection is up
    httpDnsLookup,            // resolving Hostname
    httpDnsLookupDone,        // resolved
    httpWaitingHeader,        // request sent, reading the reply's header
    httpWaitingBody,          // reading the body
    httpBodyReceived,         // the document is complete
    httpWaitingProxyConnect,  // a CONNECT was sent to the proxy
    httpClosing,              // a close request runs
    httpAborting              // the request is being aborted
};
enum THttpRequest {
    httpABORT,
    httpGET,
    httpPOST,
    httpPUT,
    httpHEAD,
    httpCLOSE
};
enum THttpNTLMState {
    ntlmNone,
    ntlmMsg1,
    ntlmMsg2,
    ntlmMsg3,
    ntlmDone
};
enum THttpDigestState {
    digestNone,
    digestMsg1,
    digestDone
};
enum THttpBasicState {
    basicNone,
    basicMsg1,
    basicDone
};
enum THttpAuthType {
    httpAuthNone,
    httpAuthBasic,
    httpAuthNtlm,
    httpAuthDigest
};
enum THttpCliOption {
    httpoNoBasicAuth,
    httpoNoNTLMAuth,
    httpoBandwidthControl,
    httpoEnableContentCoding,
    httpoUseQuality,
    httpoNoDigestAuth
};
using THttpCliOptions = TSet<THttpCliOption>;
enum THttpEncoding {
    encUUEncode,
    encBase64,
    encMime
};

using TDocDataEvent = TEvent<TObject*, const void*, int>;
using THttpRequestDone = TEvent<TObject*, THttpRequest, Word>;
using TCookieRcvdEvent = TEvent<TObject*, const AnsiString&, bool&>;
using TOnCommand = TEvent<TObject*, AnsiString&>;
using TBeforeHeaderSendEvent = TEvent<TObject*, const AnsiString&, TStrings*>;
using TLocationChangeExceeded = TEvent<TObject*, int, bool&>;
using THttpBeforeAuthEvent = TEvent<TObject*, THttpAuthType, bool, const AnsiString&, bool&>;

// Defaults, declared once: the constructor and the class table use them.
namespace HttpCliDefaults {
inline const char* const ProxyPort = "80";
inline const char* const RequestVer = "1.0";
inline const char* const ContentTypePost = "application/x-www-form-urlencoded";
inline const char* const Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
inline const char* const Agent = "Mozilla/4.0 (compatible; NET)";
inline const char* const LocalAddr = "0.0.0.0";
constexpr int BandwidthLimit = 10000;
constexpr int BandwidthSampling = 1000;
constexpr int LocationChangeMaxCount = 5;
constexpr Cardinal Timeout = 30;
}  // namespace HttpCliDefaults

class THttpCli : public TNetWndControl {
    UPD_CLASS(THttpCli)
public:
    explicit THttpCli(TComponent* AOwner);
    ~THttpCli() override;
    void AfterConstruction() override;
    void BeforeDestruction() override;

    // ---- requests
    void Get();
    void Head();
    void Post();
    void Put();
    void Close();
    void GetASync();
    void HeadASync();
    void PostASync();
    void PutASync();
    void CloseAsync();
    void Abort();

    // ---- overrides of the engine
    void WndProc(TMessage& MsgRec) override;
    int MsgHandlersCount() override;
    void AllocateMsgHandlers() override;
    void FreeMsgHandlers() override;
    void ThreadAttach() override;
    void ThreadDetach() override;
    // A release asked while the client runs (a request, a handler, the synchronous wait)
    // ends the running request and frees the client once nothing of it is on the stack and
    // its OnRequestDone has come.
    void Release() override;
    void WMRelease(TMessage& MsgRec) override;

    // ---- virtual operations, in slot order
    virtual void DebugLog(TLogOption LogOption, const AnsiString& Msg);
    virtual bool CheckLogOptions(TLogOption LogOption);
    virtual void CreateSocket();
    virtual void DoBeforeConnect();
    // False when the request did not go out: the kept connection it was meant for no longer
    // fits it, and it starts again on a new one.
    virtual bool SendRequest(const AnsiString& Method, const AnsiString& Version);
    virtual void GetHeaderLineNext();
    virtual void GetBodyLineNext();
    virtual void SendCommand(const AnsiString& Cmd);
    virtual void Login();
    virtual void Logout();
    virtual void InternalClear();
    virtual void StartRelocation();
    virtual void StartAuthNTLM();
    virtual void StartProxyAuthNTLM();
    virtual void StartAuthDigest();
    virtual void StartProxyAuthDigest();
    virtual void StartAuthBasic();
    virtual void StartProxyAuthBasic();
    virtual void SocketDNSLookupDone(TObject* Sender, Word ErrCode);
    virtual void SocketSessionClosed(TObject* Sender, Word ErrCode);
    virtual void SocketSessionConnected(TObject* Sender, Word ErrCode);
    virtual void SocketDataSent(TObject* Sender, Word ErrCode);
    virtual void SocketDataAvailable(TObject* Sender, Word ErrCode);
    virtual void LocationSessionClosed(TObject* Sender, Word ErrCode);
    virtual void DoRequestAsync(THttpRequest Rq);
    virtual void DoRequestSync(THttpRequest Rq);
    virtual void SetMultiThreaded(bool Value);
    virtual void StateChange(THttpState NewState);
    virtual void TriggerStateChange();
    virtual void TriggerCookie(const AnsiString& Data, bool& Accept);
    virtual void TriggerSessionConnected();
    virtual void TriggerSessionClosed();
    virtual void TriggerBeforeHeaderSend(const AnsiString& Method, TStrings* Headers);
    virtual void TriggerRequestHeaderBegin();
    virtual void TriggerRequestHeaderEnd();
    virtual void TriggerHeaderBegin();
    virtual void TriggerHeaderEnd();
    virtual void TriggerDocBegin();
    virtual void TriggerDocData(const void* Data, int Len);
    virtual void TriggerDocEnd();
    virtual void TriggerSendBegin();
    virtual void TriggerSendData(const void* Data, int Len);
    virtual void TriggerSendEnd();
    virtual void TriggerRequestDone();
    virtual void SetReady();
    virtual void AdjustDocName();

    // ---- properties
    TWSocket* CtrlSocket() const { return FCtrlSocket; }
    THttpState State() const { return FState; }
    const AnsiString& GetURL() const { return FURL; }
    void SetURL(const AnsiString& v) { FURL = v; }
    const AnsiString& GetLocalAddr() const { return FLocalAddr; }
    void SetLocalAddr(const AnsiString& v) { FLocalAddr = v; }
    const AnsiString& GetProxy() const { return FProxy; }
    void SetProxy(const AnsiString& v) { FProxy = v; }
    const AnsiString& GetProxyPort() const { return FProxyPort; }
    void SetProxyPort(const AnsiString& v) { FProxyPort = v; }
    const AnsiString& GetSender() const { return FSender; }
    void SetSender(const AnsiString& v) { FSender = v; }
    const AnsiString& GetAgent() const { return FAgent; }
    void SetAgent(const AnsiString& v) { FAgent = v; }
    const AnsiString& GetAccept() const { return FAccept; }
    void SetAccept(const AnsiString& v) { FAccept = v; }
    const AnsiString& GetAcceptLanguage() const { return FAcceptLanguage; }
    void SetAcceptLanguage(const AnsiString& v) { FAcceptLanguage = v; }
    const AnsiString& GetReference() const { return FReference; }
    void SetReference(const AnsiString& v) { FReference = v; }
    const AnsiString& GetConnection() const { return FConnection; }
    void SetConnection(const AnsiString& v) { FConnection = v; }
    const AnsiString& GetProxyConnection() const { return FProxyConnection; }
    void SetProxyConnection(const AnsiString& v) { FProxyConnection = v; }
    const AnsiString& GetUsername() const { return FUsername; }
    void SetUsername(const AnsiString& v) { FUsername = v; }
    const AnsiString& GetPassword() const { return FPassword; }
    void SetPassword(const AnsiString& v) { FPassword = v; }
    const AnsiString& GetProxyUsername() const { return FProxyUsername; }
    void SetProxyUsername(const AnsiString& v) { FProxyUsername = v; }
    const AnsiString& GetProxyPassword() const { return FProxyPassword; }
    void SetProxyPassword(const AnsiString& v) { FProxyPassword = v; }
    bool GetNoCache() const { return FNoCache; }
    void SetNoCache(bool v) { FNoCache = v; }
    TDateTime GetModifiedSince() const { return FModifiedSince; }
    void SetModifiedSince(TDateTime v) { FModifiedSince = v; }
    const AnsiString& GetCookie() const { return FCookie; }
    void SetCookie(const AnsiString& v) { FCookie = v; }
    const AnsiString& GetContentTypePost() const { return FContentPost; }
    void SetContentTypePost(const AnsiString& v) { FContentPost = v; }
    const AnsiString& GetContentRangeBegin() const { return FContentRangeBegin; }
    void SetContentRangeBegin(const AnsiString& v) { FContentRangeBegin = v; }
    const AnsiString& GetContentRangeEnd() const { return FContentRangeEnd; }
    void SetContentRangeEnd(const AnsiString& v) { FContentRangeEnd = v; }
    const AnsiString& AcceptRanges() const { return FAcceptRanges; }
    bool GetMultiThreaded() const { return FMultiThreaded; }
    const AnsiString& GetRequestVer() const { return FRequestVer; }
    // "1.0" or "1.1"; anything else raises "Insupported HTTP version" (code 5).
    void SetRequestVer(const AnsiString& v);
    bool GetFollowRelocation() const { return FFollowRelocation; }
    void SetFollowRelocation(bool v) { FFollowRelocation = v; }
    int GetLocationChangeMaxCount() const { return FLocationChangeMaxCount; }
    void SetLocationChangeMaxCount(int v) { FLocationChangeMaxCount = v; }
    int LocationChangeCurCount() const { return FLocationChangeCurCount; }
    THttpAuthType GetServerAuth() const { return FServerAuth; }
    void SetServerAuth(THttpAuthType v) { FServerAuth = v; }
    THttpAuthType GetProxyAuth() const { return FProxyAuth; }
    void SetProxyAuth(THttpAuthType v) { FProxyAuth = v; }
    int GetBandwidthLimit() const { return FBandwidthLimit; }
    void SetBandwidthLimit(int v) { FBandwidthLimit = v; }
    int GetBandwidthSampling() const { return FBandwidthSampling; }
    void SetBandwidthSampling(int v) { FBandwidthSampling = v; }
    THttpCliOptions GetOptions() const;
    void SetOptions(THttpCliOptions v);
    TNetLogger* GetNetLogger() const;
    void SetNetLogger(TNetLogger* v);
    Cardinal GetTimeout() const { return FTimeout; }
    void SetTimeout(Cardinal v) { FTimeout = v; }
    const AnsiString& GetSocksServer() const { return FSocksServer; }
    void SetSocksServer(const AnsiString& v) { FSocksServer = v; }
    const AnsiString& GetSocksLevel() const { return FSocksLevel; }
    void SetSocksLevel(const AnsiString& v) { FSocksLevel = v; }
    const AnsiString& GetSocksPort() const { return FSocksPort; }
    void SetSocksPort(const AnsiString& v) { FSocksPort = v; }
    const AnsiString& GetSocksUsercode() const { return FSocksUsercode; }
    void SetSocksUsercode(const AnsiString& v) { FSocksUsercode = v; }
    const AnsiString& GetSocksPassword() const { return FSocksPassword; }
    void SetSocksPassword(const AnsiString& v) { FSocksPassword = v; }
    TSocksAuthentication GetSocksAuthentication() const { return FSocksAuthentication; }
    void SetSocksAuthentication(TSocksAuthentication v) { FSocksAuthentication = v; }

    TStream* GetRcvdStream() const { return FRcvdStream; }
    void SetRcvdStream(TStream* v) { FRcvdStream = v; }
    TStream* GetSendStream() const { return FSendStream; }
    void SetSendStream(TStream* v) { FSendStream = v; }
    int64_t RcvdCount() const { return FRcvdCount; }
    int64_t SentCount() const { return FSentCount; }
    int64_t ContentLength() const { return FContentLength; }
    int StatusCode() const { return FStatusCode; }
    const AnsiString& ReasonPhrase() const { return FReasonPhrase; }
    const AnsiString& ResponseVer() const { return FResponseVer; }
    const AnsiString& ContentType() const { return FContentType; }
    const AnsiString& TransferEncoding() const { return FTransferEncoding; }
    const AnsiString& ContentEncoding() const { return FContentEncoding; }
    // The reply's "Content-Range", kept apart from the range the next request asks for.
    const AnsiString& RcvdContentRangeBegin() const { return FRcvdRangeBegin; }
    const AnsiString& RcvdContentRangeEnd() const { return FRcvdRangeEnd; }
    TStringList* RcvdHeader() const { return FRcvdHeader; }
    const AnsiString& Location() const { return FLocation; }
    const AnsiString& Hostname() const { return FHostName; }
    const AnsiString& Port() const { return FPort; }
    const AnsiString& Path() const { return FPath; }
    const AnsiString& DocName() const { return FDocName; }
    const AnsiString& LastResponse() const { return FLastResponse; }
    int RequestDoneError() const { return FRequestDoneError; }
    THttpRequest RequestType() const { return FRequestType; }
    bool Connected() const { return FConnected; }
    const AnsiString& DnsResult() const { return FDnsResult; }
    THttpContCodHandler* ContentCodingHnd() const { return FContentCodingHnd; }

    NET_EVENT_PROPERTY(TNotifyEvent, OnTrace)
    NET_EVENT_PROPERTY(TNotifyEvent, OnSessionConnected)
    NET_EVENT_PROPERTY(TNotifyEvent, OnSessionClosed)
    NET_EVENT_PROPERTY(TNotifyEvent, OnHeaderData)
    NET_EVENT_PROPERTY(TOnCommand, OnCommand)
    NET_EVENT_PROPERTY(TNotifyEvent, OnHeaderBegin)
    NET_EVENT_PROPERTY(TNotifyEvent, OnHeaderEnd)
    NET_EVENT_PROPERTY(TNotifyEvent, OnRequestHeaderBegin)
    NET_EVENT_PROPERTY(TNotifyEvent, OnRequestHeaderEnd)
    NET_EVENT_PROPERTY(TNotifyEvent, OnDocBegin)
    NET_EVENT_PROPERTY(TDocDataEvent, OnDocData)
    NET_EVENT_PROPERTY(TNotifyEvent, OnDocEnd)
    NET_EVENT_PROPERTY(TNotifyEvent, OnSendBegin)
    NET_EVENT_PROPERTY(TDocDataEvent, OnSendData)
    NET_EVENT_PROPERTY(TNotifyEvent, OnSendEnd)
    NET_EVENT_PROPERTY(TNotifyEvent, OnStateChange)
    NET_EVENT_PROPERTY(THttpRequestDone, OnRequestDone)
    NET_EVENT_PROPERTY(TNotifyEvent, OnLocationChange)
    NET_EVENT_PROPERTY(TLocationChangeExceeded, OnLocationChangeExceeded)
    NET_EVENT_PROPERTY(TCookieRcvdEvent, OnCookie)
    NET_EVENT_PROPERTY(TDataAvailable, OnDataPush)
    NET_EVENT_PROPERTY(TNotifyEvent, OnDataPush2)
    NET_EVENT_PROPERTY(TSessionConnected, OnSocksConnected)
    NET_EVENT_PROPERTY(TSocksAuthStateEvent, OnSocksAuthState)
    NET_EVENT_PROPERTY(TSocksErrorEvent, OnSocksError)
    NET_EVENT_PROPERTY(TNotifyEvent, OnSocketError)
    NET_EVENT_PROPERTY(TBeforeHeaderSendEvent, OnBeforeHeaderSend)
    NET_EVENT_PROPERTY(THttpBeforeAuthEvent, OnBeforeAuth)

protected:
    // The client's handlers on the socket's events (CreateSocket of a derived client too).
    void WireSocketEvents();
    // Sends the request on an open connection: at once for "http", after a successful TLS
    // handshake for "https".
    void SendRequestOnConnection();
    // ---- message handlers
    void WMHttpRequestDone(TMessage& Msg);
    void WMHttpSetReady(TMessage& Msg);
    void WMHttpLogin(TMessage& Msg);
    // ---- socket events passed on
    void DoSocksConnected(TObject* Sender, Word ErrCode);
    void DoSocksError(TObject* Sender, int ErrCode, const AnsiString& Msg);
    void DoSocksAuthState(TObject* Sender, TSocksAuthState AuthState);
    void SocketErrorTransfer(TObject* Sender);
    // The one place the state is written (and traced); StateChange adds the end of a request.
    void SetState(THttpState NewState);
    void RequestFinished();
    // ---- request driver helpers
    void CheckDelaySetReady();
    void BandwidthTimerTimer(TObject* Sender);
    void StartBandwidthControl();
    void StopBandwidthTimer();
    AnsiString LocationWithoutFragment() const;
    void RequestAgainAt(const AnsiString& loc);
    void TruncateRcvdStream();
    void RewindSendStream();
    // Sets the connection and request fields from a URL (request start and relocation).
    void PrepareRequestTarget(const AnsiString& Url);
    void PrepareAuthStates();
    // A relocation to another origin: the server credentials and the auth states stay behind.
    void BindCredentials(const AnsiString& PrevOrigin, const AnsiString& User,
                         const AnsiString& Pass);
    AnsiString TargetOrigin() const;
    // Ends the running request on a reply the client cannot accept: records why and aborts
    // the connection; the close then ends the request through httpReady.
    void ProtocolFailure(Word Code, const AnsiString& Text);
    // Records the failure without touching the connection (sticky until the next request).
    void RecordFailure(Word Code, const AnsiString& Text);
    // The running request has been ended (Abort, time-out) or is being ended, or the code
    // on the stack belongs to a request that has ended since and another one runs.
    bool RequestEnded() const {
        return FRequestOver || FEndAsked != endNone || FState == httpAborting || Superseded();
    }
    bool Superseded() const { return FFrames > 0 && FFrameSerial != FRequestSerial; }
    // No event of the running request may fire any more: it ended, a handler asked for its
    // end, or it failed (its end comes with the close).
    bool RequestSilenced() const { return RequestEnded() || FFailed; }
    // The one end of every request, whatever ended it (the reply consumed, a failure, Abort,
    // the connection closed, the time-out): once, and with an error unless the whole reply
    // came. No event of the request fires after it but the posted OnRequestDone.
    void EndRequest();
    // Abort and the synchronous wait's own ends: the connection goes, the request ends.
    void AbortRequest(Word Error, const AnsiString& Reason);
    // Runs one of the application's handlers of the running request. An end the handler asks
    // for (Abort, the socket closed) takes effect once it has returned, so that the code that
    // called it stops at a known point; no handler of a request runs after its end.
    // A handler that raises ends its request the same way, with httperrHandlerFailed.
    template <class F> void RequestHandler(F&& Call) {
        if (RequestSilenced()) return;
        AnyHandler(Call);
    }
    // A handler that runs whether a request runs or not (OnStateChange, OnSessionClosed):
    // what it asks, or raises, counts for the running request, if any.
    template <class F> void AnyHandler(F&& Call) {
        TFrame frame(this);
        FHandlerSerials.push_back(FRequestSerial);
        const bool closing =
            FCtrlSocket && (FCtrlSocket->CloseUnderway() || FCtrlSocket->CloseAsked());
        try {
            Call();
        } catch (const std::exception& E) {
            HandlerRaised(AnsiString(E.what()));
        } catch (...) {
            HandlerRaised("Handler failed");
        }
        HandlerReturned(closing);
    }
    void HandlerRaised(const AnsiString& Why);
    // Closing: a close of the connection was under way before the handler ran.
    void HandlerReturned(bool Closing);
    // The end a handler asked for, once no handler of the request is on the stack.
    void CarryOutAskedEnd();
    bool SocketInTlsCall() const;
    // A new request takes the kept connection or opens one.
    void StartConnection();
    // Code of the client on the stack (a socket's notification, a posted message, a public
    // request, the synchronous wait, a handler): it belongs to the request that ran when it
    // was entered; a release waits until none is left.
    struct TFrame {
        explicit TFrame(THttpCli* c) : Cli(c), Serial(c->FFrameSerial) {
            ++Cli->FFrames;
            Cli->FFrameSerial = Cli->FRequestSerial;
        }
        ~TFrame() {
            Cli->FFrameSerial = Serial;
            if (--Cli->FFrames == 0) Cli->ReleaseIfAsked();
        }
        TFrame(const TFrame&) = delete;
        TFrame& operator=(const TFrame&) = delete;
        THttpCli* Cli;
        unsigned Serial;
    };
    void ReleaseIfAsked();
    // The socket's notifications, each run as a frame of the running request.
    void OnSocketSessionClosed(TObject* Sender, Word ErrCode);
    void OnSocketDataAvailable(TObject* Sender, Word ErrCode);
    void OnSocketSessionConnected(TObject* Sender, Word ErrCode);
    void OnSocketDataSent(TObject* Sender, Word ErrCode);
    void OnSocketDNSLookupDone(TObject* Sender, Word ErrCode);
    void OnLocationSessionClosed(TObject* Sender, Word ErrCode);
    TSessionClosed SessionClosedHandler();
    TSessionClosed LocationClosedHandler();
    // ---- wire helpers
    void ReceiveBufferCompact(int32_t used);
    // One read of the socket into At; the bytes it took (0 when none or on a failure, which
    // it records). Counts them against the bandwidth.
    int ReadSocket(char* At, int Room);
    // A read that came while the receive path runs (a handler pumps messages): its bytes
    // wait in FKeptReceive for the outer call.
    void KeepReceived();
    // Parses the N bytes just added after FReceiveLen.
    void ReceivedBytes(int32_t N);
    void ReceivePath();
    void SendPath();
    bool BodyMayLeave();
    void ProcessHeaderLines();
    void ProcessBody();
    // The proxy's answer to CONNECT, once its header is whole: a 2xx opens the tunnel, any
    // other is read as the proxy's own reply (ConnectReplyEnded).
    void ProxyConnectReply();
    void OpenTunnel();
    // The end of the header of the proxy's own reply: true when it has been dealt with (a
    // 2xx after an interim reply opens the tunnel, an error ends the request, its body
    // unread); false for a 407, whose challenge is answered as any (its body skipped).
    bool ConnectReplyEnded();
    void ReplyFieldsFresh();
    void ParseStatusLine(const AnsiString& line);
    void ParseHeaderField(const AnsiString& line);
    void ParseLocation(const AnsiString& value);
    // Whether this reply's Location is followed: only a redirect status relocates, for
    // any request but PUT and while FollowRelocation holds. Every other reply is the
    // answer, with its own status and body, whatever Location it names.
    bool RelocationFollowed() const;
    void HeaderEnded();
    // Whether the reply whose header just ended has a body, from its status, the request's
    // method and its framing fields; one without a length or chunking runs to the close.
    bool ReplyHasBody() const;
    // Whether the connection may carry the next request after the reply just consumed; the
    // one test every reuse depends on (ReplyConsumed closes the connection otherwise).
    bool ReplyEndedCleanly() const;
    int32_t ReplyBytesInBuffer() const;
    // A reply is due on the connection; bytes that come otherwise end the connection.
    bool ReplyDue() const;
    void StrayBytesReceived();
    // Works out the body's framing from the transfer codings; false when it failed the reply.
    bool TransferCodingsAccepted();
    // Ends a request whose URL the socket layer cannot reach; false when it failed it.
    bool TargetReachable();
    void DocumentEnded();
    // The reply has been consumed: relocate, close, or become ready.
    void ReplyConsumed();
    void SessionClosedBody(Word ErrCode);
    bool ReopenKeptConnection();
    bool KeptConnectionFits() const;
    bool KeptConnectionCarries();
    // What chooses a connection's route: the host and port connected to (the proxy's when
    // one is set) and the SOCKS settings as the socket applies them (all empty when no SOCKS
    // server is set: the others then choose nothing).
    struct TConnRoute {
        AnsiString Host, Port;
        AnsiString SocksServer, SocksPort, SocksLevel, SocksUsercode, SocksPassword;
        TSocksAuthentication SocksAuthentication = socksNoAuthentication;
        bool operator==(const TConnRoute& o) const {
            return Host == o.Host && Port == o.Port && SocksServer == o.SocksServer &&
                   SocksPort == o.SocksPort && SocksLevel == o.SocksLevel &&
                   SocksUsercode == o.SocksUsercode && SocksPassword == o.SocksPassword &&
                   SocksAuthentication == o.SocksAuthentication;
        }
        bool operator!=(const TConnRoute& o) const { return !(*this == o); }
    };
    // The route the settings in force choose for the prepared target.
    TConnRoute RouteInForce() const;
    // The proxy's host and port, from Proxy (and ProxyPort when it names none).
    void ProxyAddress(AnsiString& Host, AnsiString& Port) const;
    void BodyChunked(const char* data, int32_t len);
    void BodyPlain(const char* data, int32_t len);
    bool StartsWithText(const char* text) const;
    bool ContainsText(const char* text) const;
    void ChunkDataReceived(const char* data, int32_t len);
    // Body bytes of the reply: counted, and delivered unless they are the proxy's.
    void BodyReceived(const char* data, int32_t len);
    // ---- authentication (NetHttpAuth.cpp)
    void ElaborateNTLMAuth();
    void ElaborateDigestAuth();
    void ElaborateBasicAuth();
    bool PrepareNTLMAuth(bool& FlgClean);
    bool PrepareDigestAuth(bool& FlgClean);
    bool PrepareBasicAuth(bool& FlgClean);
    int AuthChallengeToAnswer(THttpAuthType Scheme, const char* Name, THttpCliOption NoOption,
                              bool OthersNone,
                              const std::function<bool(const AnsiString&)>& Accept);
    bool NtlmTakeMessage2(TNTLM_Msg2_Info& Info);
    bool NtlmBodyNotSent();
    void AuthLog(const char* Text);
    // The credentials were refused: the request ends with the 401 or 407 reply.
    void AuthRefused();
    void AuthSendAgain();
    AnsiString GetBasicAuthorizationHeader(const AnsiString& Method, bool Proxy);
    AnsiString GetNTLMMessage1(bool Proxy);
    AnsiString GetNTLMMessage3(const AnsiString& Method, bool Proxy);
    AnsiString GetDigestAuthorizationHeader(const AnsiString& Method, bool Proxy);
    // The authorisation line of the pending scheme, empty when none (Proxy: "Proxy-Authorization").
    AnsiString AuthorizationLine(bool Proxy, const AnsiString& Method);

    TWSocket* FCtrlSocket = nullptr;
    bool FMultiThreaded = false;
    THttpState FState = httpReady;
    AnsiString FLocalAddr;
    AnsiString FHostName;
    AnsiString FTargetHost;
    AnsiString FTargetPort;
    AnsiString FPort;
    AnsiString FProtocol;
    AnsiString FProxy;
    AnsiString FProxyPort;
    AnsiString FUsername;
    AnsiString FPassword;
    AnsiString FCurrUsername;
    AnsiString FCurrPassword;
    AnsiString FProxyUsername;
    AnsiString FProxyPassword;
    bool FProxyConnected = false;  // the proxy opened the CONNECT tunnel
    // The reply being read is the proxy's answer to CONNECT: nothing of it is the origin's
    // (no Location followed, no document, no challenge of the origin).
    bool FConnectReply = false;
    AnsiString FLocation;
    AnsiString FLastHost;
    AnsiString FLastPort;
    AnsiString FLastProtocol;
    bool FConnected = false;
    AnsiString FDnsResult;
    std::vector<char> FSendBuffer;
    THttpRequest FRequestType = httpABORT;
    std::vector<char> FReceiveBuffer;  // valid bytes, then always one 0 byte
    int32_t FReceiveLen = 0;
    AnsiString FLastResponse;
    int32_t FHeaderLineCount = 0;
    int32_t FBodyLineCount = 0;
    bool FAllowedToSend = false;  // a POST or PUT body is being sent
    bool FDelaySetReady = false;
    AnsiString FURL;
    AnsiString FPath;
    AnsiString FDocName;
    AnsiString FSender;
    AnsiString FReference;
    AnsiString FConnection;
    AnsiString FProxyConnection;
    AnsiString FCurrConnection;
    AnsiString FCurrProxyConnection;
    AnsiString FAgent;
    AnsiString FAccept;
    AnsiString FAcceptLanguage;
    TDateTime FModifiedSince = 0;
    bool FNoCache = false;
    int FStatusCode = 0;
    AnsiString FReasonPhrase;
    AnsiString FResponseVer;
    AnsiString FRequestVer;
    int64_t FContentLength = -1;
    AnsiString FContentType;
    AnsiString FTransferEncoding;
    bool FChunked = false;  // the last transfer coding is chunked: it frames the body
    AnsiString FContentEncoding;
    THttpContCodHandler* FContentCodingHnd = nullptr;
    int64_t FRcvdStreamStartSize = 0;
    THttpChunkDecoder FChunk;
    TStringList* FDoAuthor = nullptr;  // the reply's authentication challenges
    AnsiString FContentPost;
    AnsiString FContentRangeBegin;
    AnsiString FContentRangeEnd;
    AnsiString FRcvdRangeBegin;
    AnsiString FRcvdRangeEnd;
    AnsiString FAcceptRanges;
    AnsiString FCookie;
    bool FLocationFlag = false;
    bool FFollowRelocation = true;
    bool FHeaderEndFlag = false;  // between TriggerHeaderBegin and TriggerHeaderEnd
    TStringList* FRcvdHeader = nullptr;
    TStream* FRcvdStream = nullptr;
    int64_t FRcvdCount = 0;
    int64_t FSentCount = 0;
    TStream* FSendStream = nullptr;
    TMemoryStream* FReqStream = nullptr;
    int FRequestDoneError = 0;
    // Handler of the next received line or slice; nullptr when none.
    void (THttpCli::*FNext)() = nullptr;
    int32_t FBodyData = 0;
    int64_t FBodyDataLen = 0;
    THttpCliOptions FOptions;
    AnsiString FSocksServer;
    AnsiString FSocksLevel;
    AnsiString FSocksPort;
    AnsiString FSocksUsercode;
    AnsiString FSocksPassword;
    TSocksAuthentication FSocksAuthentication = socksNoAuthentication;
    THttpNTLMState FAuthNTLMState = ntlmNone;
    THttpNTLMState FProxyAuthNTLMState = ntlmNone;
    THttpDigestState FAuthDigestState = digestNone;
    THttpDigestState FProxyAuthDigestState = digestNone;
    THttpBasicState FAuthBasicState = basicNone;
    THttpBasicState FProxyAuthBasicState = basicNone;
    TNTLM_Msg2_Info FNTLMMsg2Info;
    TNTLM_Msg2_Info FProxyNTLMMsg2Info;
    TAuthDigestResponseInfo FAuthDigestInfo;
    TAuthDigestResponseInfo FProxyAuthDigestInfo;
    AnsiString FAuthDigestEntityHash;  // for qop auth-int; nothing sets it
    THttpAuthType FServerAuth = httpAuthNone;
    THttpAuthType FProxyAuth = httpAuthNone;
    int FBandwidthLimit = HttpCliDefaults::BandwidthLimit;
    int FBandwidthSampling = HttpCliDefaults::BandwidthSampling;
    int64_t FBandwidthCount = 0;
    int64_t FBandwidthMaxCount = 0;
    TNetTimer* FBandwidthTimer = nullptr;
    bool FBandwidthPaused = false;
    bool FBandwidthTimerWasEnabled = false;
    int FLocationChangeMaxCount = HttpCliDefaults::LocationChangeMaxCount;
    int FLocationChangeCurCount = 0;
    bool FCloseReq = false;  // the connection closes after the current reply
    Cardinal FTimeout = HttpCliDefaults::Timeout;
    // Header bytes of the current reply (interim replies included), against HttpMaxHeaderBytes.
    int32_t FHeaderBytes = 0;
    // The reply's header has ended (interim replies aside).
    bool FHeaderComplete = false;
    // Header lines of the current reply, interim replies included, against HttpMaxHeaderLines.
    int32_t FHeaderLinesTotal = 0;
    // Path of the request URL (FPath is the whole URL when a proxy is used).
    AnsiString FTargetPath;
    // The connection's close notification is running.
    bool FInSessionClosed = false;
    // The body of this request went again after NTLM message 1 was answered without a challenge.
    bool FNtlmBodyResent = false;
    // The request goes again with credentials: it has not ended although the state is httpReady.
    bool FAuthLoginPending = false;
    // The server credentials belong to this origin (scheme://host:port) alone.
    AnsiString FCredOrigin;
    AnsiString FCredUsername;
    AnsiString FCredPassword;
    // A stale nonce has been answered once in this request (server, proxy).
    bool FAuthDigestStaleAnswered = false;
    bool FProxyAuthDigestStaleAnswered = false;
    // A relocation's request is posted and has not gone out yet.
    bool FRelocationLoginPending = false;
    // The request went out on a connection kept from an earlier one, and may go once more
    // on a new connection when that one turns out closed before any reply.
    // Each hop of a relocation has its own such retry.
    bool FSentOnKeptConnection = false;
    bool FReopenedOnce = false;
    // A receive on this connection failed with this error (a reset): the close reports it.
    int FReceiveError = 0;
    // host:port the open proxy tunnel leads to.
    AnsiString FTunnelTarget;
    // The route the open connection was made by.
    TConnRoute FConnRoute;
    // The last header field seen (lower case), and whether it frames the body.
    AnsiString FLastFieldName;
    bool FLastFieldFramed = false;
    // A protocol failure was recorded for the running request (sticky until the next one).
    bool FFailed = false;
    // The request has ended (EndRequest ran); true while none runs.
    bool FRequestOver = true;
    // The whole reply came: its end was read by its framing, or by the server's close for a
    // body that runs to it.
    bool FReplyWhole = false;
    // Handlers on the stack (the request each ran for: only the running request's count), and
    // the end one of them asked for: applied when the outermost of that request returns.
    std::vector<unsigned> FHandlerSerials;
    int HandlerDepth() const {
        int n = 0;
        for (unsigned s : FHandlerSerials) n += s == FRequestSerial;
        return n;
    }
    enum TEndAsked {
        endNone,
        endClosed,
        endAbort,
        endFailed  // a handler raised: the failure recorded ends the request
    };
    TEndAsked FEndAsked = endNone;
    Word FEndAskedError = 0;
    // The receive and send paths run: a notification that comes meanwhile (a handler pumps
    // messages) is kept for them, and they take it once the handler has returned.
    bool FInReceive = false;
    bool FInSend = false;
    // The requests whose receive and send paths run (innermost).
    unsigned FReceiveFor = 0;
    unsigned FSendFor = 0;
    bool ReceivePathRuns() const { return FInReceive && FReceiveFor == FRequestSerial; }
    bool FSendAgain = false;
    std::vector<char> FKeptReceive;
    // The peer's close came while the receive path ran: it follows the kept bytes.
    bool FCloseKept = false;
    Word FCloseKeptError = 0;
    // Each request has its own number; posted messages carry it, and code on the stack
    // (TFrame) knows the one it belongs to.
    unsigned FRequestSerial = 0;
    unsigned FFrameSerial = 0;
    // The request the connection serves (the one that opened or took it); the TLS events of
    // a connection an ended request left belong to no later one.
    unsigned FConnSerial = 0;
    int FFrames = 0;
    // The outcome of each ended request whose OnRequestDone is still on its way, in order:
    // each posted done reports its own request, whatever runs by then.
    struct TDone {
        THttpRequest Request;
        Word Error;
    };
    std::deque<TDone> FDones;
    // EndRequest is raising the passage to httpReady: a handler that raises there still
    // fails the request that ends.
    bool FEnding = false;
    // The synchronous waits on the stack, innermost last; each learns how its own request
    // ended.
    struct TSyncWait {
        unsigned Serial = 0;
        bool Ended = false;
        int Status = 0;
        AnsiString Reason;
    };
    std::vector<TSyncWait*> FSyncWaits;
    void SyncWaitsLearn();
    bool FReleaseAsked = false;
    UINT FMsg_WM_HTTP_REQUEST_DONE = 0;
    UINT FMsg_WM_HTTP_SET_READY = 0;
    UINT FMsg_WM_HTTP_LOGIN = 0;
};

// "Sun, 06 Nov 1994 08:49:37" (no zone: the caller appends " GMT").
AnsiString RFC1123_Date(TDateTime aDate);
TDateTime RFC1123_StrToDate(const AnsiString& aDate);
AnsiString EncodeLine(THttpEncoding Encoding, const void* Buf, int Len);
AnsiString EncodeStr(THttpEncoding Encoding, const AnsiString& Value);
AnsiString EncodeStr(THttpEncoding Encoding, const WideString& Value, unsigned CodePage);
void ReplaceExt(AnsiString& FName, const AnsiString& newExt);
const char* HttpStateName(THttpState s);

// Unit initialisation (class registration for the form reader) and finalisation.
void NetHttpProtInitialize();
void NetHttpProtFinalize();
