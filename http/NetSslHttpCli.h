// THttpCli over TLS: "https" URLs directly or through a proxy's CONNECT tunnel, on a TLS
// socket configured from a TSslContext.
#pragma once

#include "http/NetHttpProt.h"
#include "socket/NetWSocket.h"

class TSslHttpCli : public THttpCli {
    UPD_CLASS(TSslHttpCli)
public:
    explicit TSslHttpCli(TComponent* AOwner) : THttpCli(AOwner) {}

    TSslContext* GetSslContext() const;
    void SetSslContext(TSslContext* v);
    TStrings* GetSslAcceptableHosts() const;
    void SetAcceptableHostsList(const AnsiString& S);
    // Copies the list into the socket's (nothing without a socket).
    void SetSslAcceptableHosts(TStrings* v);

    TSslVerifyPeerEvent OnSslVerifyPeer;
    TSslCliGetSession OnSslCliGetSession;
    TSslCliNewSession OnSslCliNewSession;
    TSslHandshakeDoneEvent OnSslHandshakeDone;
    TSslCliCertRequest OnSslCliCertRequest;

protected:
    void CreateSocket() override;
    void DoBeforeConnect() override;
    virtual void TransferSslVerifyPeer(TObject* Sender, int& Ok, TX509Base* Cert);
    virtual void TransferSslCliGetSession(TObject* Sender, SSL_SESSION*& Session, bool& Free);
    virtual void TransferSslCliNewSession(TObject* Sender, SSL_SESSION* Session, bool WasReused,
                                          bool& IncRefCount);
    virtual void TransferSslCliCertRequest(TObject* Sender, TX509Base*& Cert);
    void SslHandshakeDone(TObject* Sender, Word ErrCode, TX509Base* PeerCert, bool& Disconnect);

private:
    TSslWSocket* SslSocket() const { return static_cast<TSslWSocket*>(FCtrlSocket); }
};
