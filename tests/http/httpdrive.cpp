// httpdrive URL METHOD [key=value...], or httpdrive jobs FILE with one such line per job:
// runs requests of THttpCli against real peers and prints what happened, one fact per line,
// for test_http_peers.py:
//   JOB n                      start of the n-th job (jobs mode)
//   REQUEST n                  start of the n-th request
//   EVENT name [args]          events in the order they came (DocData pieces collapsed)
//   HEADER line                each received header line
//   RESULT key=value...        status, reason, counts after the request
//   EXCEPTION class code|msg   what the synchronous call raised
// Options: ver=1.1 count=N async=1 out=FILE (body) send=FILE (POST/PUT body) proxy=HOST:PORT
// socks=HOST:PORT sockslevel=4|4A|5 socksuser=U sockspass=P timeout=S maxreloc=N follow=0
// terminate=MS (the application terminates after MS) abort=MS (Abort after MS) busy=1 (a
// second Get from OnDocData) range=B-E cookie=C nocache=1 user=U pass=P auth=basic coding=1
// bandwidth=BYTES/s throw=1|std (OnDocData raises an Exception or a
// standard exception) throw=end|endstd (OnDocEnd does) abortonloc=1 (Abort from
// OnLocationChange) close=1 (Close after the requests) log=1 (the client's and the socket's log lines on stderr)
// auth=basic|digest|ntlm (ServerAuth) proxyauth=... (ProxyAuth) proxyuser=U proxypass=P
// beforeauth=allow|deny (OnBeforeAuth prints "BEFOREAUTH type proxy header" and allows or refuses)
// noauth=basic,digest,ntlm (the httpoNo...Auth options)
// ca=FILE (a TLS client trusting that CA; prints EVENT SslHandshakeDone code subject)
// acceptable=A;B (with ca=: SslAcceptableHosts) next=URL (the URL of the requests after the first)
// sessions=1 (with ca=: the application's session cache keeps the last session the client got
// and offers it to every connection, as a simple cache does; prints EVENT SslNewSession)
// verify=0 (with ca=: the context does not verify the server)
// gap=MS (the messages are pumped for MS before each request after the first)
// then=ca:FILE|crl:FILE|verify|acceptable:|same (with ca=: the trust changes before each request
// after the first: a new context trusting FILE only, a new context with the CRL FILE added,
// verification turned on, SslAcceptableHosts emptied, or a new context of the same settings)
// trustat=EVENT:N (with then=: the trust changes inside the N-th call of the handler EVENT,
// one of HeaderEnd, DocEnd, LocationChange, BeforeAuth, SessionConnected, RequestHeaderBegin,
// BeforeHeaderSend, RequestHeaderEnd, instead of before each request after the first)
// route=KEY:VALUE[;KEY:VALUE...] (the route settings change before each request after the
// first: KEY is socksserver, socksport, sockslevel, socksuser, sockspass, socksauth (user or
// none) or proxy (HOST:PORT, empty for none)); routeat=EVENT:N (the route changes inside the
// N-th call of the handler EVENT, as trustat=, RequestDone also)
// socksauth=none (with socksuser=: the credentials are set, the authentication is not)
// endat=EVENT:N end=abort|close|sockabort|closedelayed endreq=R: inside the N-th call of the
// handler EVENT (SessionConnected, RequestHeaderBegin, BeforeHeaderSend, HeaderEnd, BeforeAuth,
// LocationChange, DocBegin, DocData, DocEnd) of the R-th request (default 1), the request is
// ended: the client's Abort, or the socket's Close, Abort or CloseDelayed; prints "ENDING".
// With endat every handler named there prints its EVENT line.
// ssloff=1 (OnSessionConnected turns the socket's TLS off)
// linger=MS (messages are pumped for MS more after OnRequestDone, so that any event of the
// request that still comes is printed)
// pumpat=EVENT:N (inside the N-th call of the handler EVENT, every call with N=0, the messages
// queued are pumped, then those that come within pumpms=MS (default 0), as a window that
// repaints does; EVENT as endat=, or
// SendBegin, SendData) nestat=EVENT:N nestget=URL (there a second client runs a synchronous
// Get of URL, its body to the file of out= with ".nested" added; prints "NESTED status error
// bytes") ssloffat=EVENT:N (there the socket's TLS is turned off)
// The lines TYPE, CODING and DOCNAME give the reply's ContentType, ContentEncoding and DocName.
#include "DriveUtil.h"
#include "http/NetHttpProt.h"
#include "http/NetSslHttpCli.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

using drive::Opt;
using drive::Out;

namespace {

bool gTerminated = false;
SSL_SESSION* gSession = nullptr;
std::vector<TSslContext*> gContexts;  // freed with the job's client

void AppProcessMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            gTerminated = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
bool AppTerminated() { return gTerminated; }

// A client context trusting the CA file ca (and the CRL file crl), verifying unless verify=0.
TSslContext* NewContext(const AnsiString& ca, const AnsiString& crl) {
    TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
    ctx->SetSslVersionMethod(sslV23_CLIENT);
    ctx->SetSslCAFile(ca);
    if (!crl.empty()) ctx->SetSslCRLFile(crl);
    ctx->SetSslVerifyPeer(Opt("verify") != "0");
    gContexts.push_back(ctx);
    return ctx;
}

// then=...: the trust the requests after the first are made under.
void ChangeTrust(TSslHttpCli* cli) {
    const AnsiString t = Opt("then");
    if (t.empty()) return;
    Out("TRUST " + t);
    if (t.compare(0, 3, "ca:") == 0) {
        cli->SetSslContext(NewContext(t.substr(3), ""));
    } else if (t.compare(0, 4, "crl:") == 0) {
        cli->SetSslContext(NewContext(Opt("ca"), t.substr(4)));
    } else if (t == "verify") {
        cli->GetSslContext()->SetSslVerifyPeer(true);
    } else if (t == "acceptable:") {
        cli->SetAcceptableHostsList("");
    } else if (t == "same") {
        cli->SetSslContext(NewContext(Opt("ca"), ""));
    }
}

// route=...: the route settings the requests after the first are made with.
void ChangeRoute(THttpCli* cli) {
    AnsiString rest = Opt("route");
    if (rest.empty()) return;
    Out("ROUTE " + rest);
    while (!rest.empty()) {
        const int semi = Pos(";", rest);
        const AnsiString item = semi > 0 ? Copy(rest, 1, semi - 1) : rest;
        rest = semi > 0 ? Copy(rest, semi + 1, static_cast<int>(rest.size())) : AnsiString();
        const int colon = Pos(":", item);
        const AnsiString key = Copy(item, 1, colon - 1);
        const AnsiString value = Copy(item, colon + 1, static_cast<int>(item.size()));
        if (key == "socksserver") {
            cli->SetSocksServer(value);
        } else if (key == "socksport") {
            cli->SetSocksPort(value);
        } else if (key == "sockslevel") {
            cli->SetSocksLevel(value);
        } else if (key == "socksuser") {
            cli->SetSocksUsercode(value);
        } else if (key == "sockspass") {
            cli->SetSocksPassword(value);
        } else if (key == "socksauth") {
            cli->SetSocksAuthentication(value == "user" ? socksAuthenticateUsercode
                                                        : socksNoAuthentication);
        } else if (key == "proxy") {
            cli->SetProxy(Copy(value, 1, Pos(":", value) - 1));
            if (!value.empty()) cli->SetProxyPort(Copy(value, Pos(":", value) + 1, 10));
        }
    }
}

// Pumps messages until `until` holds or `ms` pass.
template <class F> void PumpUntil(F until, DWORD ms) {
    DWORD start = GetTickCount();
    while (!until() && GetTickCount() - start < ms) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        AppProcessMessages();
    }
}

class TDriver {
public:
    THttpCli* Cli = nullptr;
    AnsiString LastEvent;
    int64_t DataBytes = 0;
    bool Done = false;
    int DoneCount = 0;

    std::map<AnsiString, int> Calls;     // handler calls, for trustat=
    std::map<AnsiString, int> EndCalls;  // handler calls of this request, for endat=
    int Request = 0;

    // trustat=EVENT:N, routeat=EVENT:N: the trust or the route changes inside the N-th call
    // of that handler.
    // endat=EVENT:N: the request ends there (end=, endreq=).
    void Handler(const AnsiString& name) {
        const AnsiString end = Opt("endat");
        if (!end.empty()) {
            if (name == "RequestHeaderBegin" || name == "BeforeHeaderSend" || name == "BeforeAuth")
                Event(name);
            const int n = ++EndCalls[name];
            if (end == name + ":" + IntToStr(n) && Request == StrToInt(Opt("endreq", "1")))
                EndHere();
        }
        const AnsiString at = Opt("trustat");
        const AnsiString routeAt = Opt("routeat");
        if (at.empty() && routeAt.empty()) return;
        const AnsiString call = name + ":" + IntToStr(++Calls[name]);
        if (at == call)
            if (auto* ssl = dynamic_cast<TSslHttpCli*>(Cli)) ChangeTrust(ssl);
        if (routeAt == call) ChangeRoute(Cli);
    }
    // pumpat=, nestat=, ssloffat=: what a handler does around the request (see the top).
    std::map<AnsiString, int> AroundCalls;
    int Nested = 0;
    static bool At(const AnsiString& opt, const AnsiString& name, int n) {
        const AnsiString at = Opt(opt.c_str());
        return !at.empty() && (at == name + ":" + IntToStr(n) || at == name + ":0");
    }
    void Around(const AnsiString& name) {
        const int n = ++AroundCalls[name];
        if (At("ssloffat", name, n)) {
            Out("SSLOFF " + name);
            Cli->CtrlSocket()->SetSslEnable(false);
        }
        if (At("pumpat", name, n)) {
            // what is queued now, then what comes within pumpms
            AppProcessMessages();
            const DWORD ms = static_cast<DWORD>(StrToInt(Opt("pumpms", "0")));
            for (DWORD start = GetTickCount(), left = ms; left > 0;) {
                MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
                AppProcessMessages();
                const DWORD spent = GetTickCount() - start;
                left = spent < ms ? ms - spent : 0;
            }
        }
        if (At("nestat", name, n)) NestedGet();
    }
    void NestedGet() {
        THttpCli* other = CreateComponent<THttpCli>(nullptr);
        other->SetURL(Opt("nestget"));
        other->SetTimeout(10);
        TFileStream* out = nullptr;
        if (!Opt("out").empty())
            out = new TFileStream(Opt("out") + ".nested." + IntToStr(++Nested), fmCreate);
        other->SetRcvdStream(out);
        AnsiString how = "0";
        try {
            other->Get();
        } catch (const Exception&) {
            how = "exception";
        }
        Out("NESTED " + IntToStr(other->StatusCode()) + " " + IntToStr(other->RequestDoneError()) +
            " " + IntToStr(other->RcvdCount()) + " " + how);
        other->SetRcvdStream(nullptr);
        delete out;
        FreeObj(other);
    }
    void SendBegin(TObject*) {
        Handler("SendBegin");
        Around("SendBegin");
    }
    void SendData(TObject*, const void*, int) {
        Handler("SendData");
        Around("SendData");
    }
    void EndHere() {
        const AnsiString how = Opt("end", "abort");
        Out("ENDING " + how);
        LastEvent.clear();
        drive::EndBy(Cli, how);
    }
    void Event(const AnsiString& e) {
        if (e == "DocData" && LastEvent == "DocData") return;
        LastEvent = e;
        Out("EVENT " + e);
    }
    void DocBegin(TObject*) {
        Event("DocBegin");
        Handler("DocBegin");
        Around("DocBegin");
    }
    void DocData(TObject*, const void*, int len) {
        DataBytes += len;
        Event("DocData");
        Handler("DocData");
        Around("DocData");
        if (Opt("throw") == "1") throw Exception("Handler failed on purpose");
        if (Opt("throw") == "std") throw std::runtime_error("Handler failed on purpose");
        if (Opt("busy") == "1" && DataBytes == len) {
            try {
                Cli->Get();
                Out("BUSY none");
            } catch (const EHttpException& e) {
                Out("BUSY " + IntToStr(e.ErrorCode) + "|" + e.Message());
            }
        }
    }
    void DocEnd(TObject*) {
        Event("DocEnd");
        Handler("DocEnd");
        Around("DocEnd");
        if (Opt("throw") == "end") throw Exception("Handler failed on purpose");
        if (Opt("throw") == "endstd") throw std::runtime_error("Handler failed on purpose");
    }
    void HeaderBegin(TObject*) { Event("HeaderBegin"); }
    void HeaderEnd(TObject*) {
        Event("HeaderEnd");
        Handler("HeaderEnd");
        Around("HeaderEnd");
    }
    void SessionConnected(TObject*) {
        Event("SessionConnected");
        if (Opt("ssloff") == "1") Cli->CtrlSocket()->SetSslEnable(false);
        Handler("SessionConnected");
        Around("SessionConnected");
    }
    void RequestHeaderBegin(TObject*) { Handler("RequestHeaderBegin"); }
    void BeforeHeaderSend(TObject*, const AnsiString&, TStrings*) { Handler("BeforeHeaderSend"); }
    void RequestHeaderEnd(TObject*) { Handler("RequestHeaderEnd"); }
    void SessionClosed(TObject*) { Event("SessionClosed"); }
    void LocationChange(TObject*) {
        Event("LocationChange " + Cli->Location());
        Handler("LocationChange");
        if (Opt("abortonloc") == "1") Cli->Abort();
    }
    void SendEnd(TObject*) { Event("SendEnd"); }
    void RequestDone(TObject*, THttpRequest /*rq*/, Word err) {
        Event("RequestDone " + IntToStr(err));
        Done = true;
        ++DoneCount;
        Handler("RequestDone");
    }
};

VOID CALLBACK TerminateTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    PostQuitMessage(0);
}

THttpCli* gAbortCli = nullptr;
VOID CALLBACK AbortTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (gAbortCli) gAbortCli->Abort();
}

int RunOne(TDriver& d, int n, const AnsiString& method) {
    THttpCli* cli = d.Cli;
    Out("REQUEST " + IntToStr(n));
    d.LastEvent.clear();
    d.DataBytes = 0;
    d.Done = false;
    d.Request = n;
    d.EndCalls.clear();
    d.AroundCalls.clear();
    if (n > 1 && !Opt("gap").empty()) PumpUntil([] { return false; }, StrToInt(Opt("gap")));
    if (n > 1 && !Opt("next").empty()) cli->SetURL(Opt("next"));
    if (n > 1 && Opt("trustat").empty())
        if (auto* ssl = dynamic_cast<TSslHttpCli*>(cli)) ChangeTrust(ssl);
    if (n > 1 && Opt("routeat").empty()) ChangeRoute(cli);
    TFileStream* out = nullptr;
    TFileStream* send = nullptr;
    if (!Opt("out").empty())
        out = new TFileStream(Opt("out") + (n > 1 ? "." + IntToStr(n) : AnsiString()), fmCreate);
    if (!Opt("send").empty()) send = new TFileStream(Opt("send"), fmOpenRead | fmShareDenyNone);
    cli->SetRcvdStream(out);
    cli->SetSendStream(send);
    if (!Opt("range").empty()) {
        AnsiString r = Opt("range");
        cli->SetContentRangeBegin(Copy(r, 1, Pos("-", r) - 1));
        cli->SetContentRangeEnd(Copy(r, Pos("-", r) + 1, 100));
    }
    if (!Opt("terminate").empty())
        SetTimer(nullptr, 0, static_cast<UINT>(StrToInt(Opt("terminate"))), TerminateTimer);
    const DWORD started = GetTickCount();
    if (!Opt("abort").empty())
        SetTimer(nullptr, 0, static_cast<UINT>(StrToInt(Opt("abort"))), AbortTimer);
    try {
        if (Opt("async") == "1") {
            if (method == "GET")
                cli->GetASync();
            else if (method == "HEAD")
                cli->HeadASync();
            else if (method == "POST")
                cli->PostASync();
            else if (method == "PUT")
                cli->PutASync();
            PumpUntil([&] { return d.Done; }, 20000);
            if (!d.Done) Out("ASYNC not done");
        } else {
            if (method == "GET")
                cli->Get();
            else if (method == "HEAD")
                cli->Head();
            else if (method == "POST")
                cli->Post();
            else if (method == "PUT")
                cli->Put();
            Out("RETURNED");
        }
    } catch (const EHttpException& e) {
        Out("EXCEPTION EHttpException " + IntToStr(e.ErrorCode) + "|" + e.Message());
    } catch (const Exception& e) {
        Out(AnsiString("EXCEPTION ") + e.ClassName() + " 0|" + e.Message());
    }
    // OnRequestDone comes from a posted message after the synchronous call returned.
    if (Opt("async") != "1") PumpUntil([&] { return d.Done; }, 3000);
    if (!Opt("linger").empty()) PumpUntil([] { return false; }, StrToInt(Opt("linger")));
    for (int i = 0; i < cli->RcvdHeader()->Count(); ++i) Out("HEADER " + cli->RcvdHeader()->Get(i));
    Out("RESULT status=" + IntToStr(cli->StatusCode()) +
        " error=" + IntToStr(cli->RequestDoneError()) + " rcvd=" + IntToStr(cli->RcvdCount()) +
        " length=" + IntToStr(cli->ContentLength()) + " data=" + IntToStr(d.DataBytes) +
        " relocations=" + IntToStr(cli->LocationChangeCurCount()) +
        " state=" + HttpStateName(cli->State()) + " range=" + cli->RcvdContentRangeBegin() + "-" +
        cli->RcvdContentRangeEnd() + " nextrange=" + cli->GetContentRangeBegin() + "-" +
        cli->GetContentRangeEnd() +
        " ms=" + IntToStr(static_cast<int64_t>(GetTickCount() - started)) +
        " sendpos=" + (send ? IntToStr(send->Position()) : AnsiString("-")));
    Out("REASON " + cli->ReasonPhrase());
    Out("TYPE " + cli->ContentType());
    Out("CODING " + cli->ContentEncoding());
    Out("DOCNAME " + cli->DocName());
    cli->SetRcvdStream(nullptr);
    cli->SetSendStream(nullptr);
    delete out;
    delete send;
    return 0;
}

// One job: a fresh client, its options from the job line, `count` requests.
int RunJob(const AnsiString& url, const AnsiString& method) {
    int rc = 0;
    gTerminated = false;
    TDriver d;
    // ca=FILE: the TLS client, trusting that CA and verifying the server
    TSslContext* ctx = nullptr;
    THttpCli* cli;
    if (!Opt("ca").empty()) {
        ctx = NewContext(Opt("ca"), "");
        auto* ssl = CreateComponent<TSslHttpCli>(nullptr);
        ssl->SetSslContext(ctx);
        ssl->OnSslHandshakeDone =
            TSslHandshakeDoneEvent([](TObject*, Word e, TX509Base* peer, bool&) {
                Out("EVENT SslHandshakeDone " + IntToStr(e) + " " + peer->SubjectCName());
            });
        // acceptable=A;B: names accepted beside those the certificate carries
        if (!Opt("acceptable").empty()) ssl->SetAcceptableHostsList(Opt("acceptable"));
        if (Opt("sessions") == "1") {
            ssl->OnSslCliGetSession = TSslCliGetSession([](TObject*, SSL_SESSION*& s, bool& f) {
                s = gSession;
                f = false;  // the cache keeps its reference
            });
            ssl->OnSslCliNewSession =
                TSslCliNewSession([](TObject*, SSL_SESSION* s, bool reused, bool& inc) {
                    Out("EVENT SslNewSession " + IntToStr(reused ? 1 : 0));
                    if (!s) return;
                    if (gSession) f_SSL_SESSION_free(gSession);
                    gSession = s;
                    inc = true;
                });
        }
        cli = ssl;
    } else {
        cli = CreateComponent<THttpCli>(nullptr);
    }
    cli->SetName("HttpCli");
    d.Cli = cli;
    gAbortCli = cli;
    cli->SetURL(url);
    if (!Opt("ver").empty()) cli->SetRequestVer(Opt("ver"));
    if (!Opt("proxy").empty()) {
        AnsiString p = Opt("proxy");
        cli->SetProxy(Copy(p, 1, Pos(":", p) - 1));
        cli->SetProxyPort(Copy(p, Pos(":", p) + 1, 10));
    }
    if (!Opt("socks").empty()) {
        AnsiString p = Opt("socks");
        cli->SetSocksServer(Copy(p, 1, Pos(":", p) - 1));
        cli->SetSocksPort(Copy(p, Pos(":", p) + 1, 10));
        cli->SetSocksLevel(Opt("sockslevel", "5"));
        if (!Opt("socksuser").empty()) {
            cli->SetSocksUsercode(Opt("socksuser"));
            cli->SetSocksPassword(Opt("sockspass"));
            if (Opt("socksauth") != "none") cli->SetSocksAuthentication(socksAuthenticateUsercode);
        }
    }
    if (!Opt("timeout").empty()) cli->SetTimeout(static_cast<Cardinal>(StrToInt(Opt("timeout"))));
    if (!Opt("maxreloc").empty()) cli->SetLocationChangeMaxCount(StrToInt(Opt("maxreloc")));
    if (Opt("follow") == "0") cli->SetFollowRelocation(false);
    if (Opt("nocache") == "1") cli->SetNoCache(true);
    if (!Opt("cookie").empty()) cli->SetCookie(Opt("cookie"));
    if (!Opt("user").empty()) {
        cli->SetUsername(Opt("user"));
        cli->SetPassword(Opt("pass"));
    }
    const auto authType = [](const AnsiString& a) {
        return a == "basic"    ? httpAuthBasic
               : a == "digest" ? httpAuthDigest
               : a == "ntlm"   ? httpAuthNtlm
                               : httpAuthNone;
    };
    cli->SetServerAuth(authType(Opt("auth")));
    cli->SetProxyAuth(authType(Opt("proxyauth")));
    if (!Opt("proxyuser").empty()) {
        cli->SetProxyUsername(Opt("proxyuser"));
        cli->SetProxyPassword(Opt("proxypass"));
    }
    for (const char* no : {"basic", "digest", "ntlm"}) {
        if (Pos(no, Opt("noauth")) == 0) continue;
        const THttpCliOption o = AnsiString(no) == "basic"    ? httpoNoBasicAuth
                                 : AnsiString(no) == "digest" ? httpoNoDigestAuth
                                                              : httpoNoNTLMAuth;
        cli->SetOptions(cli->GetOptions() + THttpCliOptions{o});
    }
    const bool handlersAt =
        !Opt("trustat").empty() || !Opt("routeat").empty() || !Opt("endat").empty();
    if (!Opt("beforeauth").empty() || handlersAt) {
        // deny: refuse every challenge; otherwise allow, and print each offer.
        cli->SetOnBeforeAuth(THttpBeforeAuthEvent([&d](TObject*, THttpAuthType t, bool proxy,
                                                       const AnsiString& hdr, bool& allow) {
            d.Handler("BeforeAuth");
            if (Opt("beforeauth").empty()) return;
            Out("BEFOREAUTH " + IntToStr(static_cast<int>(t)) + " " + (proxy ? "1 " : "0 ") + hdr);
            if (Opt("beforeauth") == "deny") allow = false;
        }));
    }
    if (handlersAt) {
        cli->SetOnRequestHeaderBegin(TNotifyEvent(&d, &TDriver::RequestHeaderBegin));
        cli->SetOnBeforeHeaderSend(TBeforeHeaderSendEvent(&d, &TDriver::BeforeHeaderSend));
        cli->SetOnRequestHeaderEnd(TNotifyEvent(&d, &TDriver::RequestHeaderEnd));
    }
    if (!Opt("bandwidth").empty()) {
        cli->SetBandwidthLimit(StrToInt(Opt("bandwidth")));
        cli->SetBandwidthSampling(100);
        cli->SetOptions(cli->GetOptions() + THttpCliOptions{httpoBandwidthControl});
    }
    if (Opt("coding") == "1")
        cli->SetOptions(cli->GetOptions() +
                        THttpCliOptions{httpoEnableContentCoding, httpoUseQuality});
    cli->SetOnDocBegin(TNotifyEvent(&d, &TDriver::DocBegin));
    cli->SetOnDocData(TDocDataEvent(&d, &TDriver::DocData));
    cli->SetOnDocEnd(TNotifyEvent(&d, &TDriver::DocEnd));
    cli->SetOnHeaderBegin(TNotifyEvent(&d, &TDriver::HeaderBegin));
    cli->SetOnHeaderEnd(TNotifyEvent(&d, &TDriver::HeaderEnd));
    cli->SetOnSessionConnected(TNotifyEvent(&d, &TDriver::SessionConnected));
    cli->SetOnSessionClosed(TNotifyEvent(&d, &TDriver::SessionClosed));
    cli->SetOnLocationChange(TNotifyEvent(&d, &TDriver::LocationChange));
    cli->SetOnSendEnd(TNotifyEvent(&d, &TDriver::SendEnd));
    if (!Opt("send").empty()) {
        cli->SetOnSendBegin(TNotifyEvent(&d, &TDriver::SendBegin));
        cli->SetOnSendData(TDocDataEvent(&d, &TDriver::SendData));
    }
    cli->SetOnRequestDone(THttpRequestDone(&d, &TDriver::RequestDone));
    cli->SetOnSocksAuthState(TSocksAuthStateEvent([](TObject*, TSocksAuthState st) {
        Out("EVENT SocksAuthState " + IntToStr(static_cast<int>(st)));
    }));
    TNetLogger* logger = nullptr;
    if (Opt("log") == "1") {
        // Every line of the client and the socket, on stderr.
        logger = CreateComponent<TNetLogger>(nullptr);
        logger->SetLogOptions(TLogOptions{loDestEvent, loWsockErr, loWsockInfo, loProtSpecErr,
                                          loProtSpecInfo, loProtSpecDump});
        logger->SetOnNetLogEvent(TNetLogEvent([](TObject*, TLogOption, const AnsiString& m) {
            fprintf(stderr, "LOG %s\n", m.c_str());
        }));
        cli->SetNetLogger(logger);
    }
    const int count = Opt("count").empty() ? 1 : StrToInt(Opt("count"));
    for (int n = 1; n <= count && rc == 0; ++n) rc = RunOne(d, n, method);
    if (Opt("close") == "1") {
        // Close the kept connection with the synchronous close request.
        d.LastEvent.clear();
        try {
            cli->Close();
            Out("CLOSED " + IntToStr(cli->StatusCode()) + " " + HttpStateName(cli->State()));
        } catch (const Exception& e) {
            Out("CLOSED exception " + e.Message());
        }
    }
    gAbortCli = nullptr;
    FreeObj(cli);
    if (gSession) f_SSL_SESSION_free(gSession);  // while the library is loaded
    gSession = nullptr;
    for (TSslContext* c : gContexts) FreeObj(c);
    gContexts.clear();
    FreeObj(logger);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: httpdrive URL METHOD [key=value...] | httpdrive jobs FILE\n");
        return 2;
    }
    TNetAppHooks hooks;
    hooks.ProcessMessages = &AppProcessMessages;
    hooks.Terminated = &AppTerminated;
    NetSetAppHooks(hooks);
    NetHttpProtInitialize();
    int rc = 0;
    if (AnsiString(argv[1]) == "jobs") {
        // One job per line: URL METHOD key=value...
        rc = drive::ForEachJob(argv[2], 2, [](const std::vector<AnsiString>& words) {
            drive::ParseOpts(std::vector<AnsiString>(words.begin() + 2, words.end()));
            return RunJob(words[0], words[1]);
        });
    } else {
        drive::ParseOpts(std::vector<AnsiString>(argv + 3, argv + argc));
        rc = RunJob(argv[1], argv[2]);
    }
    NetHttpProtFinalize();
    return rc;
}
