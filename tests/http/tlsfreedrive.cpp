// tlsfreedrive DIR RUN...: frees TLS sockets and TLS HTTP clients after every kind of end, for
// test_tls_teardown.py, which runs it under wine's heap checking. DIR holds ca.pem (trusted,
// the server verified) and server.pem/server.key (pass phrase s3cret: the client certificate
// given on request). One run per argument, each announced by "run K ARG" and closed by
// "freed" once its object is gone; "end" after the last, when the context and the kept
// sessions are gone too.
//   sock:PORT:IN:END   a TLS socket to 127.0.0.1:PORT; with IN none it offers the session
//                      kept from the runs before. IN is none (sends "GET / HTTP/1.0" after the handshake and
//                      reads to the close) or the handler it ends in: verify, certreq,
//                      newsession, handshake; END is abort, close, shutdown1, shutdown2 or
//                      reset (ResetSSL). Prints "handshake E VERSION" (with "ssl=0" when the
//                      socket had no SSL object left to report on), "closed E", "received N".
//   http:URL:IN:END    a TLS HTTP client with a session cache: two GETs of URL (the second
//                      offers the first one's session), printing "status S ERR" or
//                      "exception CODE" for each; IN and END as above, the end made through
//                      the client (Abort) or its socket (ResetSSL, Close).
// Exits 0, or 2 when a run did not end within 10 s.
#include "http/NetHttpProt.h"
#include "http/NetSslHttpCli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Out(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

void AppProcessMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool Pump(bool& done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!done) {
        if (GetTickCount() - start > timeoutMs) return false;
        AppProcessMessages();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> r;
    size_t p = 0, q;
    while ((q = s.find(sep, p)) != std::string::npos) {
        r.push_back(s.substr(p, q - p));
        p = q + 1;
    }
    r.push_back(s.substr(p));
    return r;
}

SSL_SESSION* gSession = nullptr;  // the application's one-entry session cache

void KeepSession(SSL_SESSION* s, bool& inc) {
    if (!s) return;
    if (gSession) f_SSL_SESSION_free(gSession);
    gSession = s;
    inc = true;
}

// Ends the socket (or its client) the way END says, from inside the handler IN.
struct TEnder {
    std::string In, End;
    TSslWSocket* Sock = nullptr;
    THttpCli* Cli = nullptr;
    void At(const char* where) {
        if (In != where) return;
        In.clear();  // once
        Out(std::string("ending in ") + where);
        if (End == "reset")
            Sock->ResetSSL();
        else if (End == "abort" && Cli)
            Cli->Abort();
        else if (End == "abort")
            Sock->Abort();
        else if (End == "shutdown1")
            Sock->Shutdown(1);
        else if (End == "shutdown2")
            Sock->Shutdown(2);
        else
            Sock->Close();
    }
};

void HandshakeLine(TSslWSocket* s, Word e) {
    Out("handshake " + std::to_string(e) + " " + s->SslVersion() + (s->GetSsl() ? "" : " ssl=0"));
}

int RunSocket(TSslContext* ctx, TX509Base* cert, const std::vector<std::string>& f) {
    TSslWSocket* ws = CreateComponent<TSslWSocket>(nullptr);
    TEnder end{f[2], f[3], ws, nullptr};
    bool closed = false;
    std::string received;
    ws->SetSslContext(ctx);
    ws->SetSslEnable(true);
    ws->OnSslVerifyPeer =
        TSslVerifyPeerEvent([&](TObject*, int&, TX509Base*) { end.At("verify"); });
    ws->OnSslCliCertRequest = TSslCliCertRequest([&](TObject*, TX509Base*& c) {
        c = cert;
        end.At("certreq");
    });
    // a run that ends in a handler makes a full handshake, which runs every handler
    ws->OnSslCliGetSession = TSslCliGetSession([&](TObject*, SSL_SESSION*& s, bool& free) {
        s = f[2] == "none" ? gSession : nullptr;
        free = false;  // the cache keeps its reference
    });
    ws->OnSslCliNewSession = TSslCliNewSession([&](TObject*, SSL_SESSION* s, bool, bool& inc) {
        KeepSession(s, inc);
        end.At("newsession");
    });
    ws->OnSslHandshakeDone = TSslHandshakeDoneEvent([&](TObject*, Word e, TX509Base*, bool&) {
        HandshakeLine(ws, e);
        end.At("handshake");
        if (e == 0 && ws->GetSsl() && ws->State() == wsConnected && f[2] == "none")
            ws->SendStr("GET / HTTP/1.0\r\n\r\n");
    });
    ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
        char buf[16384];
        int n;
        while ((n = ws->Receive(buf, sizeof buf)) > 0) received.append(buf, size_t(n));
    }));
    ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word e) {
        Out("closed " + std::to_string(e));
        closed = true;
    }));
    ws->SetAddr("127.0.0.1");
    ws->SetRemotePort(f[1]);
    int rc = 0;
    try {
        ws->Connect();
    } catch (Exception& e) {
        Out("exception " + e.Message());
        closed = true;
    }
    if (!Pump(closed, 10000)) {
        Out("timeout");
        rc = 2;
    }
    Out("received " + std::to_string(received.size()));
    FreeObj(ws);
    return rc;
}

int RunHttp(TSslContext* ctx, TX509Base* cert, const std::vector<std::string>& f) {
    // http:URL:IN:END, the URL's own colons kept
    std::string url = f[1] + ":" + f[2] + ":" + f[3];
    TSslHttpCli* cli = CreateComponent<TSslHttpCli>(nullptr);
    TEnder end{f[4], f[5], static_cast<TSslWSocket*>(cli->CtrlSocket()), cli};
    cli->SetSslContext(ctx);
    cli->SetURL(url);
    cli->SetTimeout(10);
    cli->SetRcvdStream(CreateObj<TMemoryStream>());
    cli->OnSslVerifyPeer =
        TSslVerifyPeerEvent([&](TObject*, int&, TX509Base*) { end.At("verify"); });
    cli->OnSslCliCertRequest = TSslCliCertRequest([&](TObject*, TX509Base*& c) {
        c = cert;
        end.At("certreq");
    });
    cli->OnSslCliGetSession = TSslCliGetSession([&](TObject*, SSL_SESSION*& s, bool& free) {
        s = f[4] == "none" ? gSession : nullptr;
        free = false;
    });
    cli->OnSslCliNewSession = TSslCliNewSession([&](TObject*, SSL_SESSION* s, bool, bool& inc) {
        KeepSession(s, inc);
        end.At("newsession");
    });
    cli->OnSslHandshakeDone = TSslHandshakeDoneEvent([&](TObject*, Word e, TX509Base*, bool&) {
        HandshakeLine(static_cast<TSslWSocket*>(cli->CtrlSocket()), e);
        end.At("handshake");
    });
    for (int i = 0; i < 2; ++i) {
        try {
            cli->Get();
            Out("status " + std::to_string(cli->StatusCode()) + " " +
                std::to_string(cli->RequestDoneError()));
        } catch (EHttpException& e) {
            Out("exception " + std::to_string(e.ErrorCode));
        }
    }
    TStream* body = cli->GetRcvdStream();
    cli->SetRcvdStream(nullptr);
    FreeObj(cli);
    FreeObj(body);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tlsfreedrive DIR RUN...\n");
        return 2;
    }
    TNetAppHooks hooks;
    hooks.ProcessMessages = &AppProcessMessages;
    NetSetAppHooks(hooks);
    NetHttpProtInitialize();
    std::string dir = argv[1];
    int rc = 0;
    try {
        TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
        ctx->SetSslVersionMethod(sslV23_CLIENT);
        ctx->SetSslCAFile(dir + "/ca.pem");
        ctx->SetSslVerifyPeer(true);
        TX509Base* cert = new TX509Base(nullptr);
        cert->LoadFromPemFile(dir + "/server.pem");
        cert->PrivateKeyLoadFromPemFile(dir + "/server.key", "s3cret");
        for (int i = 2; i < argc && rc == 0; ++i) {
            std::vector<std::string> f = Split(argv[i], ':');
            Out("run " + std::to_string(i - 2) + " " + argv[i]);
            if (f[0] == "sock" && f.size() == 4)
                rc = RunSocket(ctx, cert, f);
            else if (f[0] == "http" && f.size() == 6)
                rc = RunHttp(ctx, cert, f);
            else
                throw Exception("bad run " + std::string(argv[i]));
            Out("freed");
        }
        // while the library is loaded: the last TLS object to go unloads it
        if (gSession) f_SSL_SESSION_free(gSession);
        delete cert;
        FreeObj(ctx);
    } catch (Exception& e) {
        Out("error " + e.Message());
        rc = 1;
    }
    Out("end");
    return rc;
}
