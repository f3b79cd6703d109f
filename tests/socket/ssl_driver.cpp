// The driver the TLS peer tests (test_ssl_peers.py) run:
//   ssl_driver savepem CERT KEY PASS OUTCERT OUTKEY
//     reads a certificate and its (encrypted) key and writes them back as PEM;
//     prints "ok" or "error <class>: <message>"; exits 0 or 1
//   ssl_driver client HOST PORT key=value...
//     a TLS client socket: ca=FILE (trust it and verify the peer)  send=FILE (sent after the
//     handshake)  out=FILE (everything received)  expect=BYTES (close once that much
//     arrived)  sndbuf=BYTES (the socket's send buffer)  reneg=1 (renegotiate after the
//     handshake)  cert=FILE key=FILE (a client certificate on request)  runs=N (N connections
//     in a row, each offering the session of the one before)  timeout=MS  hold=1 (read
//     nothing: once decrypted data waits undelivered, print "holding N", destroy the socket,
//     print "freed" and stay alive until stdin ends)  host=NAME (the server name: SNI, and
//     checked against the certificate when verifying)  acceptable=A;B (SslAcceptableHosts)
//     end=abort|close|shutdown1|shutdown2|reset in=verify|certreq|newsession|handshake (ends the
//     socket from inside that handler)  plan=IN:END,IN:END... (one connection per pair, each
//     ending in its handler; "run K IN END" starts the lines of each, out=FILE gets .K added)
//     accept=1 (the verify handler accepts every certificate, whatever its error)
//     x509class=NAME (the peer certificates are of a class of the driver's, whose name check
//     accepts NAME alone; prints "verifyclass" and "peerclass" with the class names seen)
//     host2=NAME port2=PORT (the server name and port of the runs after the first)
//     read=BYTES (the size of each Receive, 16384)  shutdown=1 (once data waits, Shutdown(1)
//     before reading any)  list=FILE (one run per line "ADDR PORT NAME": the socket's Addr,
//     Port and server name, HOST and PORT unused; each run prints "run ADDR NAME" first)
//     prints one line per event: handshake, verify, sent, closed, received, newsession,
//     shutdown (OnSslShutDownComplete: both ways, error)
//   ssl_driver form FILE
//     reads a form holding a TSslContext and a TSslWSocket named Sock (its Addr, Port and
//     SslContext set in the form), connects Sock, sends "GET / HTTP/1.0" after the handshake
//     and prints the handshake and verify lines as the client does, then "received N"
//   ssl_driver serve CERT KEY [timeout=MS] [closeafter=BYTES] [clients=N] [svcache=1]
//     a TLS server socket on 127.0.0.1: prints "listening PORT", accepts N clients (1) one
//     after the other, echoes what each sends and prints its handshake and how much it echoed
//     when it closes; svcache=1 keeps the sessions in the server session events only (no
//     internal cache) and prints "svnew ID" and "svget ID found|none" for them
#include "base/FormReader.h"
#include "socket/NetSslContext.h"
#include "socket/NetWSocket.h"
#include "tests/socket/DriverUtil.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A certificate class of an application: it names one host of its choosing.
std::string gOwnName;
class TOwnX509 : public TX509Base {
public:
    using TX509Base::TX509Base;
    const char* ClassName() const override { return "TOwnX509"; }
    bool PostConnectionCheck(const AnsiString& HostOrIp) override { return HostOrIp == gOwnName; }
};
TX509Base* NewOwnX509(TComponent* Owner, X509* Cert) { return new TOwnX509(Owner, Cert); }

std::string ReadFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int RunClient(int argc, char** argv) {
    std::map<std::string, std::string> a;
    for (int i = 4; i < argc; ++i) {
        std::string s = argv[i];
        size_t eq = s.find('=');
        if (eq != std::string::npos) a[s.substr(0, eq)] = s.substr(eq + 1);
    }
    TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
    ctx->SetSslVersionMethod(sslV23_CLIENT);
    if (a.count("ca")) {
        ctx->SetSslCAFile(a["ca"]);
        ctx->SetSslVerifyPeer(true);
    }
    TX509Base* clientCert = nullptr;
    if (a.count("cert")) {
        clientCert = new TX509Base(nullptr);
        clientCert->LoadFromPemFile(a["cert"]);
        clientCert->PrivateKeyLoadFromPemFile(a["key"], a["pass"]);
    }
    int runs = a.count("runs") ? std::stoi(a["runs"]) : 1;
    std::vector<std::vector<std::string>> list;
    if (a.count("list")) {
        std::istringstream lines(ReadFile(a["list"]));
        std::string addr, port, name;
        while (lines >> addr >> port >> name) list.push_back({addr, port, name});
        runs = static_cast<int>(list.size());
    }
    std::vector<std::pair<std::string, std::string>> plan;
    if (a.count("plan")) {
        std::stringstream ps(a["plan"]);
        std::string item;
        while (std::getline(ps, item, ','))
            plan.emplace_back(item.substr(0, item.find(':')), item.substr(item.find(':') + 1));
        runs = static_cast<int>(plan.size());
    }
    DWORD timeout = a.count("timeout") ? std::stoul(a["timeout"]) : 20000;
    size_t expect = a.count("expect") ? std::stoul(a["expect"]) : 0;
    std::string payload = a.count("send") ? ReadFile(a["send"]) : std::string();
    SSL_SESSION* saved = nullptr;
    int rc = 0;
    TNetLogger* logger = nullptr;
    if (a["log"] == "1") {
        logger = CreateComponent<TNetLogger>(nullptr);
        logger->SetLogOptions({loDestEvent, loSslInfo, loSslErr, loWsockErr});
        logger->SetOnNetLogEvent(
            TNetLogEvent([](TObject*, TLogOption, const AnsiString& m) { Out("log " + m); }));
    }
    for (int run = 0; run < runs; ++run) {
        if (!plan.empty()) {
            a["in"] = plan[size_t(run)].first;
            a["end"] = plan[size_t(run)].second;
            Out("run " + std::to_string(run) + " " + a["in"] + " " + a["end"]);
        }
        TSslWSocket* ws = CreateComponent<TSslWSocket>(nullptr);
        std::string received;
        bool closed = false;
        bool held = false;
        bool hold = a["hold"] == "1";
        ws->SetSslContext(ctx);
        ws->SetSslEnable(true);
        if (a.count("host")) ws->SetSslServerName(a["host"]);
        if (run > 0 && a.count("host2")) ws->SetSslServerName(a["host2"]);
        if (!list.empty()) {
            Out("run " + list[run][0] + " " + list[run][2]);
            ws->SetSslServerName(list[run][2]);
        }
        bool shutdown = a["shutdown"] == "1";
        size_t readSize = a.count("read") ? std::stoul(a["read"]) : 16384;
        if (a.count("acceptable")) ws->SetAcceptableHostsList(a["acceptable"]);
        if (a.count("x509class")) {
            gOwnName = a["x509class"];
            ws->X509Class = &NewOwnX509;
        }
        if (logger) ws->SetNetLogger(logger);
        // ends the socket from inside a handler that OpenSSL calls
        auto endIn = [&](const char* where) {
            if (a["in"] != where) return;
            Out(std::string("ending in ") + where);
            if (a["end"] == "abort")
                ws->Abort();
            else if (a["end"] == "shutdown1")
                ws->Shutdown(1);
            else if (a["end"] == "shutdown2")
                ws->Shutdown(2);
            else if (a["end"] == "reset")
                ws->ResetSSL();
            else
                ws->Close();
        };
        ws->OnSslHandshakeDone = TSslHandshakeDoneEvent([&](TObject*, Word e, TX509Base* peer,
                                                            bool&) {
            Out("handshake " + std::to_string(e) + " " + ws->SslVersion() + " " + ws->SslCipher() +
                " reused=" + std::to_string(ws->SslSessionReused()) +
                " peer=" + peer->SubjectCName() + " verify=" + std::to_string(peer->VerifyResult));
            if (a.count("x509class")) Out(std::string("peerclass ") + peer->ClassName());
            endIn("handshake");
            // the first handshake only: a renegotiation ends in this event too
            if (e != 0 || ws->HandshakeCount() > 1) return;
            if (a["reneg"] == "1")
                Out(std::string("reneg ") + (ws->SslStartRenegotiation() ? "started" : "refused"));
            if (!payload.empty()) ws->Send(payload.data(), static_cast<int>(payload.size()));
        });
        ws->OnSslVerifyPeer = TSslVerifyPeerEvent([&](TObject*, int& ok, TX509Base* cert) {
            Out("verify " + std::to_string(ok) + " " + cert->SubjectCName() + " " +
                std::to_string(cert->VerifyResult));
            if (a.count("x509class")) Out(std::string("verifyclass ") + cert->ClassName());
            if (a["accept"] == "1") ok = 1;
            endIn("verify");
        });
        ws->OnSslCliGetSession = TSslCliGetSession([&](TObject*, SSL_SESSION*& s, bool& free) {
            s = plan.empty() ? saved : nullptr;  // each run of a plan makes its own handshake
            free = true;
            saved = nullptr;
        });
        ws->OnSslCliNewSession =
            TSslCliNewSession([&](TObject*, SSL_SESSION* s, bool reused, bool& inc) {
                Out("newsession reused=" + std::to_string(reused));
                if (saved) f_SSL_SESSION_free(saved);
                saved = s;
                inc = s != nullptr;
                endIn("newsession");
            });
        ws->OnSslShutDownComplete = TSslShutDownComplete([&](TObject*, bool both, int e) {
            Out("shutdown " + std::to_string(both) + " " + std::to_string(e));
        });
        if (clientCert)
            ws->OnSslCliCertRequest = TSslCliCertRequest([&](TObject*, TX509Base*& c) {
                Out("certrequest");
                c = clientCert;
                endIn("certreq");
            });
        ws->SetOnDataSent(TDataSent([&](TObject*, Word e) { Out("sent " + std::to_string(e)); }));
        ws->SetOnSessionClosed(TSessionClosed([&](TObject*, Word e) {
            Out("closed " + std::to_string(e));
            closed = true;
        }));
        ws->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
            if (hold) {
                if (!held && ws->GetRcvdCount() > 0) {
                    Out("holding " + std::to_string(ws->GetRcvdCount()));
                    held = true;
                }
                return;
            }
            if (shutdown && ws->GetRcvdCount() > 0) {
                shutdown = false;
                Out("shutting down");
                ws->Shutdown(1);
                return;
            }
            std::vector<char> buf(readSize);
            int n;
            while ((n = ws->Receive(buf.data(), static_cast<int>(buf.size()))) > 0)
                received.append(buf.data(), size_t(n));
            if (expect && received.size() >= expect && ws->State() == wsConnected)
                ws->CloseDelayed();
        }));
        ws->SetAddr(list.empty() ? std::string(argv[2]) : list[run][0]);
        ws->SetRemotePort(!list.empty()                 ? list[run][1]
                          : run > 0 && a.count("port2") ? a["port2"]
                                                        : std::string(argv[3]));
        if (a.count("sndbuf"))
            ws->SetOnSessionConnected(TSessionConnected([&](TObject*, Word e) {
                if (e == 0) ws->SetSocketSndBufSize(std::stoi(a["sndbuf"]));
            }));
        bool connecting = true;
        try {
            ws->Connect();
        } catch (Exception& e) {
            Out("exception " + e.Message());
            connecting = false;
            if (list.empty()) rc = 1;  // a list goes on with its next line
        }
        if (!rc && connecting && !Pump([&] { return closed || held; }, timeout)) {
            Out("timeout");
            rc = 2;
        }
        if (held) {
            // destroyed with the decrypted data unread: the peer must see the close now, not
            // when this process ends. Another socket stays alive, as in any real program:
            // otherwise the last socket's unloading of Winsock would close every handle.
            TWSocket* other = CreateComponent<TWSocket>(nullptr);
            FreeObj(ws);
            Out("freed");
            while (std::fgetc(stdin) != EOF) {}
            FreeObj(other);
            break;
        }
        Out("received " + std::to_string(received.size()));
        if (a.count("out"))
            std::ofstream(plan.empty() ? a["out"] : a["out"] + "." + std::to_string(run),
                          std::ios::binary)
                << received;
        FreeObj(ws);
        if (logger) Out("log freed socket");
    }
    if (saved) f_SSL_SESSION_free(saved);
    if (logger) Out("log freed session");
    delete clientCert;
    FreeObj(ctx);
    FreeObj(logger);
    Out("end");
    return rc;
}

class TFormRoot : public TComponent {
    UPD_CLASS(TFormRoot)
public:
    explicit TFormRoot(TComponent* owner) : TComponent(owner) {}
};
const TClassInfo& TFormRoot::StaticClassInfo() {
    static const TClassInfo ci{"TFormRoot", &TComponent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

int RunForm(const char* file) {
    NetWSocketInitialize();  // the socket classes, as a program's start-up registers them
    TFormRoot* root = CreateComponent<TFormRoot>(nullptr);
    ReadComponentFromText(root, ReadFile(file));
    auto* ws = dynamic_cast<TSslWSocket*>(root->FindComponent("Sock"));
    if (!ws) throw Exception("no TSslWSocket named Sock in the form");
    std::string received;
    bool closed = false;
    ws->OnSslVerifyPeer = TSslVerifyPeerEvent([&](TObject*, int& ok, TX509Base* cert) {
        Out("verify " + std::to_string(ok) + " " + cert->SubjectCName() + " " +
            std::to_string(cert->VerifyResult));
    });
    ws->OnSslHandshakeDone = TSslHandshakeDoneEvent([&](TObject*, Word e, TX509Base* peer, bool&) {
        Out("handshake " + std::to_string(e) + " " + ws->SslVersion() + " " + ws->SslCipher() +
            " peer=" + peer->SubjectCName());
        if (e == 0) ws->SendStr("GET / HTTP/1.0\r\n\r\n");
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
    ws->Connect();
    int rc = Pump([&] { return closed; }, 20000) ? 0 : 2;
    if (rc) Out("timeout");
    Out("received " + std::to_string(received.size()));
    FreeObj(root);
    return rc;
}

std::string Hex(const void* p, int n) {
    std::string r;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
        r += b;
    }
    return r;
}

int RunServe(int argc, char** argv) {
    DWORD timeout = 20000;
    size_t closeAfter = 0;
    int clients = 1;
    bool svcache = false;
    for (int i = 4; i < argc; ++i) {
        if (strncmp(argv[i], "timeout=", 8) == 0) timeout = std::stoul(argv[i] + 8);
        if (strncmp(argv[i], "closeafter=", 11) == 0) closeAfter = std::stoul(argv[i] + 11);
        if (strncmp(argv[i], "clients=", 8) == 0) clients = std::stoi(argv[i] + 8);
        if (strcmp(argv[i], "svcache=1") == 0) svcache = true;
    }
    TSslContext* ctx = CreateComponent<TSslContext>(nullptr);
    ctx->SetSslVersionMethod(sslV23_SERVER);
    ctx->SetSslCertFile(argv[2]);
    ctx->SetSslPrivKeyFile(argv[3]);
    if (svcache) {
        ctx->SetSslSessionCacheModes({sslSESS_CACHE_SERVER, sslSESS_CACHE_NO_INTERNAL_LOOKUP,
                                      sslSESS_CACHE_NO_INTERNAL_STORE});
        ctx->SetSslDefaultSessionIDContext("ssl_driver");
    }
    std::map<std::string, SSL_SESSION*> cache;
    TSslWSocket* server = CreateComponent<TSslWSocket>(nullptr);
    std::vector<TSslWSocket*> done;
    TSslWSocket* c = nullptr;
    int closed = 0, accepted = 0;
    size_t echoed = 0;
    server->SetAddr("127.0.0.1");
    server->SetRemotePort("0");
    server->SetOnSessionAvailable(TSessionAvailable([&](TObject*, Word) {
        TSocket h = server->Accept();
        if (h == INVALID_SOCKET || c) return;
        echoed = 0;
        c = CreateComponent<TSslWSocket>(nullptr);
        c->SetSslContext(ctx);
        c->SetSslMode(sslModeServer);
        c->SetSslEnable(true);
        c->OnSslHandshakeDone = TSslHandshakeDoneEvent([&](TObject*, Word e, TX509Base*, bool&) {
            Out("handshake " + std::to_string(e) + " " + c->SslVersion() + " " + c->SslCipher() +
                (svcache ? " reused=" + std::to_string(c->SslSessionReused()) : ""));
        });
        c->OnSslSvrNewSession =
            TSslSvrNewSession([&](TObject*, SSL_SESSION* s, const void* id, int len, bool& add) {
                std::string key = Hex(id, len);
                Out("svnew " + key);
                if (cache.count(key)) f_SSL_SESSION_free(cache[key]);
                cache[key] = s;
                add = true;  // the reference is ours now
            });
        c->OnSslSvrGetSession =
            TSslSvrGetSession([&](TObject*, SSL_SESSION*& s, const void* id, int len, bool& inc) {
                auto it = cache.find(Hex(id, len));
                Out("svget " + Hex(id, len) + (it != cache.end() ? " found" : " none"));
                s = it != cache.end() ? it->second : nullptr;
                inc = true;  // the library takes its own reference, ours stays in the cache
            });
        c->SetOnDataAvailable(TDataAvailable([&](TObject*, Word) {
            char buf[16384];
            int n;
            while ((n = c->Receive(buf, sizeof buf)) > 0) {
                echoed += size_t(n);
                c->Send(buf, n);
            }
            // all sent back: the close follows the data (a TLS shutdown, then the TCP close)
            if (closeAfter && echoed >= closeAfter && c->State() == wsConnected) c->CloseDelayed();
        }));
        c->SetOnSessionClosed(TSessionClosed([&](TObject*, Word e) {
            Out("closed " + std::to_string(e) + " echoed " + std::to_string(echoed));
            ++closed;
            done.push_back(c);  // freed at the end: not from inside its own event
            c = nullptr;
        }));
        c->Dup(h);
        if (++accepted == clients) server->Close();
    }));
    server->Listen();
    Out("listening " + server->GetXPort());
    int rc = Pump([&] { return closed == clients; }, timeout) ? 0 : 2;
    if (rc) Out("timeout");
    // while the library is still loaded: the last socket or context to go unloads it
    for (auto& kv : cache) f_SSL_SESSION_free(kv.second);
    FreeObj(c);
    for (TSslWSocket* d : done) FreeObj(d);
    FreeObj(server);
    FreeObj(ctx);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 4 && strcmp(argv[1], "client") == 0) return RunClient(argc, argv);
        if (argc >= 4 && strcmp(argv[1], "serve") == 0) return RunServe(argc, argv);
        if (argc == 3 && strcmp(argv[1], "form") == 0) return RunForm(argv[2]);
        if (argc == 7 && strcmp(argv[1], "savepem") == 0) {
            TX509Base x(nullptr);
            x.LoadFromPemFile(argv[2]);
            x.PrivateKeyLoadFromPemFile(argv[3], argv[4]);
            x.SaveToPemFile(argv[5]);
            x.PrivateKeySaveToPemFile(argv[6]);
            printf("ok\n");
            return 0;
        }
        printf("usage: ssl_driver savepem CERT KEY PASS OUTCERT OUTKEY\n");
        return 2;
    } catch (const Exception& e) {
        printf("error %s: %s\n", e.ClassName(), e.Message().c_str());
        return 1;
    }
}
