// The TLS configuration (TSslContext), the certificate wrapper (TX509Base) and its list, on
// top of the run-time bindings.
#pragma once

#include "base/Classes.h"
#include "base/SyncObjs.h"
#include "socket/NetLogger.h"
#include "socket/NetSsleay.h"

#include <exception>
#include <vector>

UPD_DECLARE_EXCEPTION(ESslContextException, Exception)
UPD_DECLARE_EXCEPTION(EX509Exception, Exception)

// Ties a component's life to one LoadSsl/UnloadSsl pair; carries the optional logger.
class TSslBaseComponent : public TComponent {
public:
    explicit TSslBaseComponent(TComponent* AOwner);
    ~TSslBaseComponent() override;
    const char* ClassName() const override { return "TSslBaseComponent"; }

    void Notification(TComponent* c, TOperation op) override;
    virtual void SetNetLogger(TNetLogger* Value);
    TNetLogger* GetNetLogger() const { return FNetLogger; }
    virtual void DebugLog(TLogOption LogOption, const AnsiString& Msg);
    virtual bool CheckLogOptions(TLogOption LogOption);
    // Raises an exception of the caller's class with the error queue's text (and CustomMsg).
    template <class E>
    [[noreturn]] void RaiseLastOpenSslError(bool Dump, const AnsiString& CustomMsg) {
        throw E(LastOpenSslErrorMessage(Dump, CustomMsg));
    }
    void InitializeSsl();
    void FinalizeSsl();
    bool SslInitialized() const { return FSslInitialized; }
    unsigned long LastSslError() const { return FLastSslError; }

protected:
    AnsiString LastOpenSslErrorMessage(bool Dump, const AnsiString& CustomMsg);

    bool FSslInitialized = false;
    unsigned long FLastSslError = 0;
    TNetLogger* FNetLogger = nullptr;
};

// What the OpenSSL callbacks ask of the socket that owns an SSL object (stored in the SSL
// object's application data, slot 0). The TLS socket implements it.
class TSslCallbackTarget {
public:
    virtual ~TSslCallbackTarget() = default;
    virtual int SslVerifyCallback(int Ok, X509_STORE_CTX* StoreCtx) = 0;
    virtual int SslNewSessionCallback(SSL_SESSION* Session) = 0;
    virtual SSL_SESSION* SslGetSessionCallback(const unsigned char* Id, int IdLen, int* Copy) = 0;
    virtual int SslClientCertCallback(X509** X509Out, EVP_PKEY** PKeyOut) = 0;
};

// An exception raised by a handler inside an OpenSSL callback cannot unwind through the
// library's C frames: it is kept here (per thread) and raised once the library returned.
void NetSslKeepCallbackException(std::exception_ptr e);
void NetSslRaiseCallbackException();

// What a client session was made for, kept with the session itself (the library copies it into
// every session made from it and frees it with the session), so that whoever keeps the session,
// an application's cache or the library's, keeps its key: the host (the server name, or the
// address without one) and port of its connection, whether that connection's certificate
// and name were verified, and the trust that verdict was made under.
struct TSslSessionTag {
    AnsiString HostPort;
    bool Verified = false;
    AnsiString Trust;
};
// Records Tag with Session, replacing an older one; false when the library cannot keep it.
bool NetSslSetSessionTag(SSL_SESSION* Session, const TSslSessionTag& Tag);
// Session's tag; nullptr for a session made elsewhere (read back from a file, another program).
const TSslSessionTag* NetSslSessionTag(const SSL_SESSION* Session);

enum TSslVersionMethod {
    sslV2,
    sslV2_CLIENT,
    sslV2_SERVER,
    sslV3,
    sslV3_CLIENT,
    sslV3_SERVER,
    sslTLS_V1,
    sslTLS_V1_CLIENT,
    sslTLS_V1_SERVER,
    sslV23,
    sslV23_CLIENT,
    sslV23_SERVER
};

enum TSslOption {
    sslOpt_CIPHER_SERVER_PREFERENCE,
    sslOpt_MICROSOFT_SESS_ID_BUG,
    sslOpt_NETSCAPE_CHALLENGE_BUG,
    sslOpt_NETSCAPE_REUSE_CIPHER_CHANGE_BUG,
    sslOpt_SSLREF2_REUSE_CERT_TYPE_BUG,
    sslOpt_MICROSOFT_BIG_SSLV3_BUFFER,
    sslOpt_MSIE_SSLV2_RSA_PADDING,
    sslOpt_SSLEAY_080_CLIENT_DH_BUG,
    sslOpt_TLS_D5_BUG,
    sslOpt_TLS_BLOCK_PADDING_BUG,
    sslOpt_TLS_ROLLBACK_BUG,
    sslOpt_DONT_INSERT_EMPTY_FRAGMENTS,
    sslOpt_SINGLE_DH_USE,
    sslOpt_EPHEMERAL_RSA,
    sslOpt_NO_SSLv2,
    sslOpt_NO_SSLv3,
    sslOpt_NO_TLSv1,
    sslOpt_PKCS1_CHECK_1,
    sslOpt_PKCS1_CHECK_2,
    sslOpt_NETSCAPE_CA_DN_BUG,
    sslOpt_NO_SESSION_RESUMPTION_ON_RENEGOTIATION,
    sslOpt_NETSCAPE_DEMO_CIPHER_CHANGE_BUG,
    sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION
};
using TSslOptions = TSet<TSslOption>;
// The library's option bits of a set of options; options the library no longer has add none.
uint64_t SslOptionsToMask(TSslOptions Options);

enum TSslSessCacheMode {
    sslSESS_CACHE_CLIENT,
    sslSESS_CACHE_SERVER,
    sslSESS_CACHE_NO_AUTO_CLEAR,
    sslSESS_CACHE_NO_INTERNAL_LOOKUP,
    sslSESS_CACHE_NO_INTERNAL_STORE
};
using TSslSessCacheModes = TSet<TSslSessCacheMode>;

enum TSslVerifyPeerMode {
    SslVerifyMode_NONE,
    SslVerifyMode_PEER,
    SslVerifyMode_FAIL_IF_NO_PEER_CERT,
    SslVerifyMode_CLIENT_ONCE
};
using TSslVerifyPeerModes = TSet<TSslVerifyPeerMode>;

using TSslContextRemoveSession = TEvent<TObject*, SSL_SESSION*>;

class TX509Base;

class TSslContext : public TSslBaseComponent {
    UPD_CLASS(TSslContext)
public:
    explicit TSslContext(TComponent* AOwner);
    ~TSslContext() override;

    void InitContext();
    void DeInitContext();
    bool IsCtxInitialized() const { return FSslCtx != nullptr; }
    SSL_CTX* GetSslCtx() const { return FSslCtx; }
    bool TrustCert(TX509Base* Cert);
    void Lock() { FLock.Enter(); }
    void Unlock() { FLock.Leave(); }

    void LoadCertFromChainFile(const AnsiString& FileName);
    void LoadPKeyFromFile(const AnsiString& FileName);
    void LoadVerifyLocations(const AnsiString& CAFile, const AnsiString& CAPath);
    void LoadCrlFromFile(const AnsiString& FileName);
    void LoadCrlFromPath(const AnsiString& Path);
    void AddClientCAFromFile(const AnsiString& FileName);
    void SetClientCAListFromFile(const AnsiString& FileName);

    const AnsiString& GetSslCertFile() const { return FSslCertFile; }
    void SetSslCertFile(const AnsiString& v);
    const AnsiString& GetSslPassPhrase() const { return FSslPassPhrase; }
    void SetSslPassPhrase(const AnsiString& v);
    const AnsiString& GetSslPrivKeyFile() const { return FSslPrivKeyFile; }
    void SetSslPrivKeyFile(const AnsiString& v);
    const AnsiString& GetSslCAFile() const { return FSslCAFile; }
    void SetSslCAFile(const AnsiString& v);
    const AnsiString& GetSslCAPath() const { return FSslCAPath; }
    void SetSslCAPath(const AnsiString& v);
    const AnsiString& GetSslCRLFile() const { return FSslCRLFile; }
    void SetSslCRLFile(const AnsiString& v);
    const AnsiString& GetSslCRLPath() const { return FSslCRLPath; }
    void SetSslCRLPath(const AnsiString& v);
    bool GetSslVerifyPeer() const { return FSslVerifyPeer; }
    void SetSslVerifyPeer(bool v);
    int GetSslVerifyDepth() const { return FSslVerifyDepth; }
    void SetSslVerifyDepth(int v) { FSslVerifyDepth = v; }
    TSslOptions GetSslOptions() const { return FSslOptions; }
    void SetSslOptions(TSslOptions v);
    uint64_t GetSslOptionsMask() const { return FSslOptionsValue; }
    TSslVerifyPeerModes GetSslVerifyPeerModes() const { return FSslVerifyPeerModes; }
    void SetSslVerifyPeerModes(TSslVerifyPeerModes v);
    int GetSslVerifyPeerModesValue() const { return FSslVerifyPeerModesValue; }
    TSslSessCacheModes GetSslSessionCacheModes() const { return FSslSessCacheModes; }
    void SetSslSessionCacheModes(TSslSessCacheModes v);
    const AnsiString& GetSslCipherList() const { return FSslCipherList; }
    void SetSslCipherList(const AnsiString& v);
    TSslVersionMethod GetSslVersionMethod() const { return FSslVersionMethod; }
    void SetSslVersionMethod(TSslVersionMethod v);
    Cardinal GetSslSessionTimeout() const { return FSslSessionTimeout; }
    void SetSslSessionTimeout(Cardinal v);
    int GetSslSessionCacheSize() const { return FSslSessionCacheSize; }
    void SetSslSessionCacheSize(int v);
    const AnsiString& GetSslDefaultSessionIDContext() const { return FSslDefaultSessionIDContext; }
    void SetSslDefaultSessionIDContext(const AnsiString& v);
    TSslContextRemoveSession OnRemoveSession;
    TNotifyEvent OnBeforeInit;

    // What a verdict made with this context rests on, as one text: the certificates and CRLs
    // its store was given, the files they came from, the verification mode and depth, and the
    // client certificate. Two contexts with equal texts trust alike.
    AnsiString TrustFingerprint();

protected:
    void InitializeCtx();
    BIO* OpenFileBio(const AnsiString& FileName, bool ForWrite);
    OPENSSL_STACK* LoadStackFromInfoFile(const AnsiString& FileName, bool Crls);
    void ApplyVerifyMode();
    // Takes the digest of what the store now holds (under the lock). Read at each change and
    // not later: a CA path adds its certificates to the store as they are looked up.
    void NoteStoreChange();

    SSL_CTX* FSslCtx = nullptr;
    AnsiString FStoreDigest;
    TCriticalSection FLock;
    AnsiString FSslCertFile, FSslPassPhrase, FSslPrivKeyFile, FSslCAFile, FSslCAPath;
    AnsiString FSslCRLFile, FSslCRLPath;
    bool FSslVerifyPeer = false;
    int FSslVerifyDepth = 9;
    TSslOptions FSslOptions;
    uint64_t FSslOptionsValue = 0;
    TSslVerifyPeerModes FSslVerifyPeerModes;
    int FSslVerifyPeerModesValue = 0;
    TSslSessCacheModes FSslSessCacheModes;
    long FSslSessCacheModeValue = 0;
    AnsiString FSslCipherList = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
    TSslVersionMethod FSslVersionMethod = sslV23;
    Cardinal FSslSessionTimeout = 0;
    int FSslSessionCacheSize = 20480;
    AnsiString FSslDefaultSessionIDContext;
};

struct TExtension {
    bool Critical = false;
    AnsiString ShortName;
    AnsiString Value;
};

class TX509Base : public TSslBaseComponent {
public:
    explicit TX509Base(TComponent* AOwner, X509* X509 = nullptr);
    ~TX509Base() override;
    const char* ClassName() const override { return "TX509Base"; }

    X509* GetX509() const { return FX509; }
    void SetX509(X509* Value);
    EVP_PKEY* GetPrivateKey() const { return FPrivateKey; }
    void SetPrivateKey(EVP_PKEY* Value);
    EVP_PKEY* PublicKey();  // a new reference (free it), nullptr without certificate
    int ExtensionCount();
    int ExtByName(const AnsiString& Name);
    AnsiString IssuerOneLine();
    AnsiString SubjectOneLine();
    AnsiString SubjectCName();
    virtual long GetSerialNum();
    const AnsiString& Sha1Hash() const { return FSha1Hash; }
    AnsiString VerifyErrorMsg();
    AnsiString FirstVerifyErrorMsg();
    TDateTime ValidNotBefore();
    TDateTime ValidNotAfter();
    bool HasExpired();
    virtual TExtension GetExtension(int Index);
    virtual TExtension GetSubjectAltName();
    // NetSslCheckHost of this certificate.
    virtual bool PostConnectionCheck(const AnsiString& HostOrIp);
    virtual void AssignDefaults();
    AnsiString GetRawText();

    void PrivateKeyLoadFromPemFile(const AnsiString& FileName, const AnsiString& Password);
    void PrivateKeySaveToPemFile(const AnsiString& FileName);
    void LoadFromPemFile(const AnsiString& FileName, bool IncludePrivateKey = false,
                         const AnsiString& Password = "");
    void SaveToPemFile(const AnsiString& FileName, bool IncludePrivateKey = false,
                       bool AddRawText = false);
    virtual void ReadFromBio(BIO* Bio, bool IncludePrivateKey, const AnsiString& Password);
    virtual void WriteToBio(BIO* Bio, bool IncludePrivateKey, bool AddRawText);

    int VerifyResult = 50;
    int FirstVerifyResult = 50;
    int VerifyDepth = 0;

protected:
    BIO* OpenFileBio(const AnsiString& FileName, bool ForWrite);
    // OpenSSL must be loaded before any call into it, also for an object made empty.
    void EnsureSsl();

    X509* FX509 = nullptr;
    EVP_PKEY* FPrivateKey = nullptr;
    AnsiString FSha1Hash;
};

// The host-name check of a certificate (RFC 6125), the one every trust decision goes through:
// true when Cert names HostOrIp (a host name, or an IPv4 or IPv6 address, also in brackets).
// Each name entry is compared on its own, as the certificate holds it: the DNS and address
// entries of the subjectAltName, and only when there is none of them the common names. A
// name that is no valid ASCII host name (control bytes, blanks, other characters; an IDN
// counts only as A-labels) matches nothing; addresses are compared as their bytes. A final
// dot on either side names the same host.
bool NetSslCheckHost(X509* Cert, const AnsiString& HostOrIp);
// One certificate name (Pattern) against a host name: ASCII letters compared without case; a
// wildcard only as the whole left-most label, followed by two labels at least, never for an
// address; a Pattern that is no valid host name matches nothing.
bool NetSslMatchHostName(const AnsiString& Pattern, const AnsiString& Host);
// An IPv4 or IPv6 address (also in brackets) as its bytes; false when the text is no address.
bool NetSslParseIpAddress(const AnsiString& s, std::vector<Byte>& out);

class TX509List : public TObject {
public:
    explicit TX509List(TComponent* AOwner);
    ~TX509List() override;
    const char* ClassName() const override { return "TX509List"; }

    void Clear();
    void Delete(int Index);
    int Count() const { return static_cast<int>(FItems.size()); }
    TX509Base* GetX509Base(int Index) const;
    void SetX509Base(int Index, TX509Base* Value);
    int IndexOf(TX509Base* Item) const;
    TX509Base* Add(X509* Cert);
    TX509Base* GetByHash(const AnsiString& Hash) const;
    TX509Base* GetByPX509(X509* Cert) const;

    using TItemFactory = TX509Base* (*)(TComponent* Owner, X509* Cert);
    TItemFactory ItemFactory = nullptr;  // nullptr: plain TX509Base
    int LastVerifyResult = 0;

private:
    TComponent* FOwner;
    std::vector<TX509Base*> FItems;
};

// The callbacks the context installs, for the socket to install on its SSL objects.
int NetSslVerifyCallback(int Ok, X509_STORE_CTX* StoreCtx);
int NetSslClientCertCallback(SSL* Ssl, X509** X509Out, EVP_PKEY** PKeyOut);
// The unit's lock of the TLS objects (raising a key's reference count and the like).
TCriticalSection& NetSslObjectLock();
