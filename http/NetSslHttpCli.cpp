#include "http/NetSslHttpCli.h"

void TSslHttpCli::CreateSocket() {
    FCtrlSocket = CreateComponent<TSslWSocket>(this);
    WireSocketEvents();
    FCtrlSocket->SetSslEnable(true);
}

TSslContext* TSslHttpCli::GetSslContext() const {
    return FCtrlSocket ? SslSocket()->GetSslContext() : nullptr;
}

void TSslHttpCli::SetSslContext(TSslContext* v) {
    if (FCtrlSocket) SslSocket()->SetSslContext(v);
}

TStrings* TSslHttpCli::GetSslAcceptableHosts() const {
    return FCtrlSocket ? SslSocket()->GetSslAcceptableHosts() : nullptr;
}

const TClassInfo& TSslHttpCli::StaticClassInfo() {
    using C = TSslHttpCli;
    static const TClassInfo info{
        "TSslHttpCli",
        &THttpCli::StaticClassInfo(),
        &CreateForReader<TSslHttpCli>,
        {props::Reference("SslContext", &C::SetSslContext),
         props::Object("SslAcceptableHosts", &C::GetSslAcceptableHosts),
         props::EventField("OnSslVerifyPeer", &C::OnSslVerifyPeer),
         props::EventField("OnSslCliGetSession", &C::OnSslCliGetSession),
         props::EventField("OnSslCliNewSession", &C::OnSslCliNewSession),
         props::EventField("OnSslHandshakeDone", &C::OnSslHandshakeDone),
         props::EventField("OnSslCliCertRequest", &C::OnSslCliCertRequest)},
        {},
        {}};
    return info;
}

void TSslHttpCli::SetSslAcceptableHosts(TStrings* v) {
    if (FCtrlSocket) SslSocket()->SetSslAcceptableHosts(v);
}

void TSslHttpCli::SetAcceptableHostsList(const AnsiString& S) {
    if (FCtrlSocket) SslSocket()->SetAcceptableHostsList(S);
}

void TSslHttpCli::DoBeforeConnect() {
    THttpCli::DoBeforeConnect();
    TSslWSocket* s = SslSocket();
    s->OnSslVerifyPeer = TSslVerifyPeerEvent(this, &TSslHttpCli::TransferSslVerifyPeer);
    s->OnSslCliGetSession = TSslCliGetSession(this, &TSslHttpCli::TransferSslCliGetSession);
    s->OnSslCliNewSession = TSslCliNewSession(this, &TSslHttpCli::TransferSslCliNewSession);
    s->OnSslHandshakeDone = TSslHandshakeDoneEvent(this, &TSslHttpCli::SslHandshakeDone);
    s->OnSslCliCertRequest = TSslCliCertRequest(this, &TSslHttpCli::TransferSslCliCertRequest);
    // through a proxy TLS starts once the tunnel is open
    s->SetSslEnable(FProxy.empty() && FProtocol == "https");
    // the origin's name: sent with the hello and, when the context verifies, checked against
    // the certificate
    s->SetSslServerName(FTargetHost);
    // and the origin's port, also through a tunnel whose socket's port is the proxy's
    s->SetSslServerPort(FTargetPort);
}

// The TLS events are the request's handlers like any other: none runs once the request has
// ended, an end asked in one acts when it returns, and one that raises fails the request.
void TSslHttpCli::TransferSslVerifyPeer(TObject*, int& Ok, TX509Base* Cert) {
    if (OnSslVerifyPeer && FConnSerial == FRequestSerial)
        RequestHandler([&] { OnSslVerifyPeer(this, Ok, Cert); });
}

void TSslHttpCli::TransferSslCliGetSession(TObject*, SSL_SESSION*& Session, bool& Free) {
    if (OnSslCliGetSession && FConnSerial == FRequestSerial)
        RequestHandler([&] { OnSslCliGetSession(this, Session, Free); });
}

void TSslHttpCli::TransferSslCliNewSession(TObject*, SSL_SESSION* Session, bool WasReused,
                                           bool& IncRefCount) {
    if (OnSslCliNewSession && FConnSerial == FRequestSerial)
        RequestHandler([&] { OnSslCliNewSession(this, Session, WasReused, IncRefCount); });
}

void TSslHttpCli::TransferSslCliCertRequest(TObject*, TX509Base*& Cert) {
    if (OnSslCliCertRequest && FConnSerial == FRequestSerial)
        RequestHandler([&] { OnSslCliCertRequest(this, Cert); });
}

void TSslHttpCli::SslHandshakeDone(TObject* Sender, Word ErrCode, TX509Base* PeerCert,
                                   bool& Disconnect) {
    TFrame frame(this);
    if (FConnSerial != FRequestSerial) return;  // a connection an ended request left
    if (OnSslHandshakeDone)
        RequestHandler([&] { OnSslHandshakeDone(Sender, ErrCode, PeerCert, Disconnect); });
    // a renegotiation ends here too; the request went out after the first handshake
    if (SslSocket()->HandshakeCount() > 1) return;
    // a request that already ended (aborted, timed out) keeps its own outcome
    if (RequestSilenced()) return;
    if (ErrCode == 0 && !Disconnect) {
        SendRequestOnConnection();
        return;
    }
    // Recorded as the request's failure, so that the close which follows (inside a proxy's
    // tunnel, while a reply header is awaited) does not report it as another one.
    RecordFailure(3, Disconnect ? "SSL custom abort" : "SSL handshake failed");
    FConnected = false;
}
