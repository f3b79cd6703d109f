/*
 * Wraps an OpenSSL context, certificates and certificate lists in components, and supplies the C
 * callbacks through which the library reaches them. The setters store their values under the
 * context's lock; InitContext builds the SSL_CTX and hands them to the library, while a few
 * setters also act at once on a context that exists. The callbacks find their C++ object through
 * application-data slot 0 of the SSL or SSL_CTX, or through the user data for the pass phrase. An
 * exception must not unwind through the library's C frames, so most callbacks park it per thread
 * and NetSslRaiseCallbackException rethrows it once the library call has returned. The certificate
 * part copies, decodes, loads and saves X509 objects and checks a certificate against a host name
 * or address.
 */
#include "socket/NetSslContext.h"

#include "socket/NetLibrary.h"
#include "socket/NetUtils.h"
#include "socket/NetWSocketCore.h"

#include <algorithm>
#include <cstring>

namespace {

// These go to the library as plain numbers, so they must equal the values in OpenSSL's own
// headers.
constexpr int SSL_FILETYPE_PEM = 1;
constexpr int NID_commonName = 13;
constexpr unsigned long X509_V_FLAG_CRL_CHECK = 0x4;
constexpr int BIO_CTRL_RESET = 1;
constexpr int BIO_CTRL_INFO = 3;

AnsiString Quoted(const AnsiString& s) { return "\"" + s + "\""; }

// One lock per callback kind, so that handlers of one kind never run at once.
TCriticalSection& PasswordLock() {
    // A function-local static is built on first use, under the language's own guard, so a callback
    // cannot meet a lock that is not yet constructed.
    static TCriticalSection cs;
    return cs;
}
TCriticalSection& VerifyLock() {
    static TCriticalSection cs;
    return cs;
}
TCriticalSection& RemoveSessionLock() {
    static TCriticalSection cs;
    return cs;
}
TCriticalSection& NewSessionLock() {
    static TCriticalSection cs;
    return cs;
}
TCriticalSection& GetSessionLock() {
    static TCriticalSection cs;
    return cs;
}
TCriticalSection& ClientCertLock() {
    static TCriticalSection cs;
    return cs;
}

// The library runs a callback on the thread that called into it, so one slot per thread brings the
// exception back to the caller it belongs to and not to a connection on another thread.
thread_local std::exception_ptr GPendingCallbackException;

// The text a memory BIO holds.
AnsiString MemBioText(BIO* b) {
    char* p = nullptr;
    // The call returns the length and points p at the BIO's own buffer. The text is copied here
    // because the callers free the BIO right after.
    long n = f_BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    return n > 0 && p ? AnsiString(p, static_cast<size_t>(n)) : AnsiString();
}

// The slot is a void pointer, so whoever fills it must store exactly a TSslCallbackTarget*. The
// address of a derived object with several bases could differ and would be misread by this cast.
TSslCallbackTarget* TargetOfSsl(const SSL* ssl) {
    return ssl ? static_cast<TSslCallbackTarget*>(f_SSL_get_ex_data(ssl, 0)) : nullptr;
}

// Called by the library when a PEM key is encrypted. It returns the length without the final zero
// byte; 0 stands for "no pass phrase" and makes the load fail.
int PasswordCallback(char* buf, int size, int, void* userdata) {
    TLockGuard g(PasswordLock());
    try {
        auto* ctx = static_cast<TSslContext*>(userdata);
        if (!ctx) return 0;
        const AnsiString& pw = ctx->GetSslPassPhrase();
        // The terminator has to fit as well: a pass phrase of 8 characters needs a size of at
        // least 9. One that is too long is refused, not cut, since a cut one would only decrypt
        // wrongly.
        if (pw.empty() || static_cast<int>(pw.size()) + 1 > size) return 0;
        memcpy(buf, pw.c_str(), pw.size() + 1);
        return static_cast<int>(pw.size());
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
        return 0;
    }
}

void RemoveSessionCallback(SSL_CTX* sslctx, SSL_SESSION* sess) {
    TLockGuard g(RemoveSessionLock());
    try {
        // The slot is filled by InitContext and set to null by DeInitContext, so a session that
        // goes away after the component has let go of its context ends in the early return.
        auto* ctx = static_cast<TSslContext*>(f_SSL_CTX_get_ex_data(sslctx, 0));
        if (!ctx) return;
        if (ctx->CheckLogOptions(loSslInfo))
            ctx->DebugLog(loSslInfo,
                          IntToHex(reinterpret_cast<uintptr_t>(ctx), 8) + " RSCB> Session removed");
        if (ctx->OnRemoveSession) ctx->OnRemoveSession(ctx, sess);
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
    }
}

// The result tells the library who owns the session reference: non-zero means the callee has kept
// it, 0 leaves it with the library. The failure path therefore returns 0, so that no reference is
// lost.
int NewSessionCallback(SSL* ssl, SSL_SESSION* sess) {
    TLockGuard g(NewSessionLock());
    try {
        TSslCallbackTarget* t = TargetOfSsl(ssl);
        // Caught by the handler just below and parked, so a missing target reaches the caller as
        // an exception once the library call is over.
        if (!t) throw Exception("NewSessionCallback Obj not assigned");
        return t->SslNewSessionCallback(sess);
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
        return 0;
    }
}

// A null result means "not found", and the handshake goes on as a full one. Through copy the
// target says whether the library must take a reference of its own on the session it is given.
SSL_SESSION* GetSessionCallback(SSL* ssl, const unsigned char* id, int idlen, int* copy) {
    TLockGuard g(GetSessionLock());
    try {
        TSslCallbackTarget* t = TargetOfSsl(ssl);
        if (!t) throw Exception("GetSessionCallback Obj not assigned");
        return t->SslGetSessionCallback(id, idlen, copy);
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
        return nullptr;
    }
}

constexpr int CRYPTO_EX_INDEX_SSL_SESSION = 2;

// A session copied by the library (each TLS 1.3 ticket is a copy of the connection's session)
// gets its own copy of the tag; the library passes the address of the source's pointer.
int SessionTagDup(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from, int, long, void*) {
    // Without a copy of its own, the new session would share the tag with the source, and
    // SessionTagFree would delete the same object twice. A session with no tag leaves the pointer
    // null.
    if (from && *from) *from = new TSslSessionTag(*static_cast<TSslSessionTag*>(*from));
    return 1;
}

// Runs when a session is destroyed. It is also called for sessions that were never tagged, where
// ptr is null and delete does nothing.
void SessionTagFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TSslSessionTag*>(ptr);
}

// The slot of the tags in the sessions' application data, taken once per loaded library.
int SessionTagIndex() {
    static int index = -1;
    static HMODULE module = nullptr;
    static TCriticalSection lock;
    TLockGuard g(lock);
    // A library without these functions yields -1, which NetSslSetSessionTag and NetSslSessionTag
    // both treat as "no tags".
    if (!f_CRYPTO_get_ex_new_index || !f_SSL_SESSION_set_ex_data) return -1;
    // An index is valid only in the library instance that issued it. When the module handle
    // differs from the remembered one, the slot is requested again from the new instance.
    if (index < 0 || module != NetLIBEAY::GLIBEAY_DLL_Handle) {
        index = f_CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_SESSION, 0, nullptr, nullptr,
                                          &SessionTagDup, &SessionTagFree);
        module = NetLIBEAY::GLIBEAY_DLL_Handle;
    }
    return index;
}

}  // namespace

// Attaches a private copy of Tag to the session, which then owns it and frees it through
// SessionTagFree. False means that nothing was changed.
bool NetSslSetSessionTag(SSL_SESSION* Session, const TSslSessionTag& Tag) {
    int index = SessionTagIndex();
    if (!Session || index < 0) return false;
    auto* tag = new TSslSessionTag(Tag);
    // The old tag is fetched first but deleted only after the new one is in place, so a failed set
    // leaves the session with a valid tag. The library does not free a value that is overwritten.
    auto* old = static_cast<TSslSessionTag*>(f_SSL_SESSION_get_ex_data(Session, index));
    if (f_SSL_SESSION_set_ex_data(Session, index, tag) != 1) {
        delete tag;
        return false;
    }
    delete old;
    return true;
}

// The result belongs to the session: it must not be deleted, and it dies with the session or when
// a new tag is set.
const TSslSessionTag* NetSslSessionTag(const SSL_SESSION* Session) {
    int index = SessionTagIndex();
    if (!Session || index < 0) return nullptr;
    return static_cast<const TSslSessionTag*>(f_SSL_SESSION_get_ex_data(Session, index));
}

void NetSslKeepCallbackException(std::exception_ptr e) {
    // the first one wins: later ones are usually consequences of it
    if (!GPendingCallbackException) GPendingCallbackException = e;
}

void NetSslRaiseCallbackException() {
    if (!GPendingCallbackException) return;
    std::exception_ptr e = GPendingCallbackException;
    // Emptied before the rethrow; otherwise the next library call on this thread would raise the
    // same exception again.
    GPendingCallbackException = nullptr;
    std::rethrow_exception(e);
}

TCriticalSection& NetSslObjectLock() {
    static TCriticalSection cs;
    return cs;
}

// The way to the target is store context, then SSL, then slot 0. Without a target the library's
// own verdict Ok stands; an exception in the handler counts as a failed verification.
int NetSslVerifyCallback(int Ok, X509_STORE_CTX* StoreCtx) {
    TLockGuard g(VerifyLock());
    try {
        auto* ssl = static_cast<SSL*>(
            f_X509_STORE_CTX_get_ex_data(StoreCtx, f_SSL_get_ex_data_X509_STORE_CTX_idx()));
        TSslCallbackTarget* t = TargetOfSsl(ssl);
        if (!t) return Ok;
        return t->SslVerifyCallback(Ok, StoreCtx);
    } catch (...) {
        NetSslKeepCallbackException(std::current_exception());
        return 0;
    }
}

int NetSslClientCertCallback(SSL* Ssl, X509** X509Out, EVP_PKEY** PKeyOut) {
    TLockGuard g(ClientCertLock());
    try {
        TSslCallbackTarget* t = TargetOfSsl(Ssl);
        // 0 lets the handshake go on without a client certificate. Unlike the callbacks above,
        // this one does not park an exception for the caller.
        return t ? t->SslClientCertCallback(X509Out, PKeyOut) : 0;
    } catch (...) {
        // a failing handler means "no certificate"
        return 0;
    }
}

// ---- TSslBaseComponent ----------------------------------------------------------------------

TSslBaseComponent::TSslBaseComponent(TComponent* AOwner) : TComponent(AOwner) {}

// Gives back the library reference if this object took one. A derived destructor runs earlier, so
// it can still call library functions.
TSslBaseComponent::~TSslBaseComponent() { FinalizeSsl(); }

void TSslBaseComponent::Notification(TComponent* c, TOperation op) {
    TComponent::Notification(c, op);
    // The logger is being destroyed, so the pointer is dropped before a later DebugLog could
    // follow it.
    if (op == opRemove && c == FNetLogger) FNetLogger = nullptr;
}

// The free notification moves with the pointer: it is withdrawn from the old logger and requested
// from the new one, which is what lets Notification clear the field in time.
void TSslBaseComponent::SetNetLogger(TNetLogger* Value) {
    if (FNetLogger == Value) return;
    if (FNetLogger) FNetLogger->RemoveFreeNotification(this);
    FNetLogger = Value;
    if (Value) Value->FreeNotification(this);
}

void TSslBaseComponent::DebugLog(TLogOption LogOption, const AnsiString& Msg) {
    if (FNetLogger) FNetLogger->DoDebugLog(this, LogOption, Msg);
}

// Callers test this before they build a message, so formatting costs nothing while the option is
// off or no logger is set.
bool TSslBaseComponent::CheckLogOptions(TLogOption LogOption) {
    return FNetLogger && FNetLogger->GetLogOptions().Contains(LogOption);
}

// The flag pairs each LoadSsl with one UnloadSsl per object, however often this is called. It is
// set after the load, so a load that throws is not balanced by an unload later.
void TSslBaseComponent::InitializeSsl() {
    if (FSslInitialized) return;
    LoadSsl();
    FSslInitialized = true;
}

void TSslBaseComponent::FinalizeSsl() {
    if (!FSslInitialized) return;
    // Cleared first, so a second call does nothing. TSslContext relies on this: its destructor
    // finalizes through DeInitContext, and the base destructor does so again.
    FSslInitialized = false;
    UnloadSsl();
}

AnsiString TSslBaseComponent::LastOpenSslErrorMessage(bool Dump, const AnsiString& CustomMsg) {
    // Peeking leaves the error in the queue for OpenSslErrorMessage to read. The function pointer
    // is null as long as the library is not loaded.
    FLastSslError = f_ERR_peek_error ? f_ERR_peek_error() : 0;
    return OpenSslErrorMessage(Dump, CustomMsg);
}

const TClassInfo& TSslContext::StaticClassInfo() {
    using C = TSslContext;
    // Built once, on the first call. Each property name is tied to its setter, so a value that
    // arrives by name passes through the same locking and conversion as one set from code.
    static const TClassInfo info{
        "TSslContext",
        &TComponent::StaticClassInfo(),
        &CreateForReader<TSslContext>,
        {NetLoggerProp(&C::SetNetLogger),
         props::Str("SslCertFile", &C::SetSslCertFile),
         props::Str("SslPassPhrase", &C::SetSslPassPhrase),
         props::Str("SslPrivKeyFile", &C::SetSslPrivKeyFile),
         props::Str("SslCAFile", &C::SetSslCAFile),
         props::Str("SslCAPath", &C::SetSslCAPath),
         props::Str("SslCRLFile", &C::SetSslCRLFile),
         props::Str("SslCRLPath", &C::SetSslCRLPath),
         props::Bool("SslVerifyPeer", &C::SetSslVerifyPeer),
         props::Int("SslVerifyDepth", &C::SetSslVerifyDepth),
         props::Set("SslOptions", &C::SetSslOptions,
                    TEnumNames{"sslOpt_CIPHER_SERVER_PREFERENCE",
                               "sslOpt_MICROSOFT_SESS_ID_BUG",
                               "sslOpt_NETSCAPE_CHALLENGE_BUG",
                               "sslOpt_NETSCAPE_REUSE_CIPHER_CHANGE_BUG",
                               "sslOpt_SSLREF2_REUSE_CERT_TYPE_BUG",
                               "sslOpt_MICROSOFT_BIG_SSLV3_BUFFER",
                               "sslOpt_MSIE_SSLV2_RSA_PADDING",
                               "sslOpt_SSLEAY_080_CLIENT_DH_BUG",
                               "sslOpt_TLS_D5_BUG",
                               "sslOpt_TLS_BLOCK_PADDING_BUG",
                               "sslOpt_TLS_ROLLBACK_BUG",
                               "sslOpt_DONT_INSERT_EMPTY_FRAGMENTS",
                               "sslOpt_SINGLE_DH_USE",
                               "sslOpt_EPHEMERAL_RSA",
                               "sslOpt_NO_SSLv2",
                               "sslOpt_NO_SSLv3",
                               "sslOpt_NO_TLSv1",
                               "sslOpt_PKCS1_CHECK_1",
                               "sslOpt_PKCS1_CHECK_2",
                               "sslOpt_NETSCAPE_CA_DN_BUG",
                               "sslOpt_NO_SESSION_RESUMPTION_ON_RENEGOTIATION",
                               "sslOpt_NETSCAPE_DEMO_CIPHER_CHANGE_BUG",
                               "sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION"}),
         props::Set("SslVerifyPeerModes", &C::SetSslVerifyPeerModes,
                    TEnumNames{"SslVerifyMode_NONE", "SslVerifyMode_PEER",
                               "SslVerifyMode_FAIL_IF_NO_PEER_CERT", "SslVerifyMode_CLIENT_ONCE"}),
         props::Set("SslSessionCacheModes", &C::SetSslSessionCacheModes,
                    TEnumNames{"sslSESS_CACHE_CLIENT", "sslSESS_CACHE_SERVER",
                               "sslSESS_CACHE_NO_AUTO_CLEAR", "sslSESS_CACHE_NO_INTERNAL_LOOKUP",
                               "sslSESS_CACHE_NO_INTERNAL_STORE"}),
         props::Str("SslCipherList", &C::SetSslCipherList),
         props::Enum("SslVersionMethod", &C::SetSslVersionMethod,
                     TEnumNames{"sslV2", "sslV2_CLIENT", "sslV2_SERVER", "sslV3", "sslV3_CLIENT",
                                "sslV3_SERVER", "sslTLS_V1", "sslTLS_V1_CLIENT", "sslTLS_V1_SERVER",
                                "sslV23", "sslV23_CLIENT", "sslV23_SERVER"}),
         props::Int("SslSessionTimeout", &C::SetSslSessionTimeout),
         props::Int("SslSessionCacheSize", &C::SetSslSessionCacheSize),
         props::Str("SslDefaultSessionIDContext", &C::SetSslDefaultSessionIDContext),
         props::EventField("OnRemoveSession", &C::OnRemoveSession),
         props::EventField("OnBeforeInit", &C::OnBeforeInit)},
        {},
        {}};
    return info;
}

// ---- options --------------------------------------------------------------------------------

uint64_t SslOptionsToMask(TSslOptions Options) {
    // 3.0's bit of each option, in enum order; 0 where 3.0 no longer has the option (the
    // old bits of those mean other things now and must never reach the library).
    static const uint64_t bits[] = {
        0x00400000,  // CIPHER_SERVER_PREFERENCE
        0,           // MICROSOFT_SESS_ID_BUG
        0,           // NETSCAPE_CHALLENGE_BUG
        0,           // NETSCAPE_REUSE_CIPHER_CHANGE_BUG
        0,           // SSLREF2_REUSE_CERT_TYPE_BUG
        0,           // MICROSOFT_BIG_SSLV3_BUFFER
        0,           // MSIE_SSLV2_RSA_PADDING
        0,           // SSLEAY_080_CLIENT_DH_BUG
        0,           // TLS_D5_BUG
        0,           // TLS_BLOCK_PADDING_BUG
        0x00800000,  // TLS_ROLLBACK_BUG
        0x00000800,  // DONT_INSERT_EMPTY_FRAGMENTS
        0,           // SINGLE_DH_USE: always on
        0,           // EPHEMERAL_RSA
        0,           // NO_SSLv2: there is no SSLv2
        0x02000000,  // NO_SSLv3
        0x04000000,  // NO_TLSv1
        0,           // PKCS1_CHECK_1
        0,           // PKCS1_CHECK_2
        0,           // NETSCAPE_CA_DN_BUG
        0x00010000,  // NO_SESSION_RESUMPTION_ON_RENEGOTIATION
        0,           // NETSCAPE_DEMO_CIPHER_CHANGE_BUG
        0x00040000,  // ALLOW_UNSAFE_LEGACY_RENEGOTIATION
    };
    // Example: CIPHER_SERVER_PREFERENCE and NO_SSLv3 give 0x00400000 | 0x02000000 = 0x02400000,
    // while adding NO_SSLv2 changes nothing. The table is indexed by the enum value, so an option
    // added to the enum needs its entry at the same position.
    uint64_t m = 0;
    for (int i = 0; i <= sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION; ++i)
        if (Options.Contains(static_cast<TSslOption>(i))) m |= bits[i];
    return m;
}

// ---- TSslContext ----------------------------------------------------------------------------

TSslContext::TSslContext(TComponent* AOwner) : TSslBaseComponent(AOwner) {
    // The set and its numeric form must agree from the start. They are assigned directly because
    // there is no context yet to apply them to.
    FSslVerifyPeerModes = {SslVerifyMode_PEER};
    FSslVerifyPeerModesValue = 1;
}

TSslContext::~TSslContext() { DeInitContext(); }

void TSslContext::SetSslCertFile(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v == FSslCertFile) return;
    FSslCertFile = v;
    // Before InitContext the name is only remembered. Afterwards the new file is loaded at once,
    // and an error in it is raised from this setter.
    if (FSslCtx) LoadCertFromChainFile(v);
}

// PasswordCallback reads this while a key is being loaded, so with a live context the pass phrase
// must be set before the file name of an encrypted key.
void TSslContext::SetSslPassPhrase(const AnsiString& v) {
    TLockGuard g(FLock);
    FSslPassPhrase = v;
}

void TSslContext::SetSslPrivKeyFile(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v == FSslPrivKeyFile) return;
    FSslPrivKeyFile = v;
    if (FSslCtx) LoadPKeyFromFile(v);
}

void TSslContext::SetSslCAFile(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v == FSslCAFile) return;
    FSslCAFile = v;
    // Both locations are passed, not just the changed one, because LoadVerifyLocations chooses its
    // fallback by looking at the pair.
    if (FSslCtx) LoadVerifyLocations(FSslCAFile, FSslCAPath);
}

void TSslContext::SetSslCAPath(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v == FSslCAPath) return;
    FSslCAPath = v;
    if (FSslCtx) LoadVerifyLocations(FSslCAFile, FSslCAPath);
}

// The two CRL settings are only stored here; InitContext is what loads them into the store.
void TSslContext::SetSslCRLFile(const AnsiString& v) {
    TLockGuard g(FLock);
    FSslCRLFile = v;
}

void TSslContext::SetSslCRLPath(const AnsiString& v) {
    TLockGuard g(FLock);
    FSslCRLPath = v;
}

void TSslContext::SetSslVerifyPeer(bool v) {
    TLockGuard g(FLock);
    if (v == FSslVerifyPeer) return;
    FSslVerifyPeer = v;
    // Goes through the modes setter to reach ApplyVerifyMode. That setter takes FLock again on the
    // same thread, so the lock has to be recursive.
    SetSslVerifyPeerModes(FSslVerifyPeerModes);
}

void TSslContext::SetSslOptions(TSslOptions v) {
    TLockGuard g(FLock);
    FSslOptions = v;
    FSslOptionsValue = SslOptionsToMask(v);
}

void TSslContext::SetSslVerifyPeerModes(TSslVerifyPeerModes v) {
    TLockGuard g(FLock);
    // The numeric mode follows the set every time: a mode removed from the set is cleared,
    // and the mode is applied whenever a context exists.
    static const int bits[] = {0, 1, 2, 4};
    // Example: PEER with FAIL_IF_NO_PEER_CERT gives 1 | 2 = 3. NONE adds no bit, so it has no
    // effect beside the other modes.
    int value = 0;
    for (int i = 0; i <= SslVerifyMode_CLIENT_ONCE; ++i)
        if (v.Contains(static_cast<TSslVerifyPeerMode>(i))) value |= bits[i];
    FSslVerifyPeerModes = v;
    FSslVerifyPeerModesValue = value;
    ApplyVerifyMode();
}

// While verification is off the library gets mode 0 and no callback, but the chosen modes and
// depth stay in their fields and come back when it is switched on again.
void TSslContext::ApplyVerifyMode() {
    if (!FSslCtx) return;
    if (FSslVerifyPeer) {
        f_SSL_CTX_set_verify(FSslCtx, FSslVerifyPeerModesValue, &NetSslVerifyCallback);
        f_SSL_CTX_set_verify_depth(FSslCtx, FSslVerifyDepth);
    } else {
        f_SSL_CTX_set_verify(FSslCtx, 0, nullptr);
        f_SSL_CTX_set_verify_depth(FSslCtx, 0);
    }
}

void TSslContext::SetSslSessionCacheModes(TSslSessCacheModes v) {
    TLockGuard g(FLock);
    // One bit per enumerator, in enum order. Example: SERVER with NO_INTERNAL_STORE gives 0x0002 |
    // 0x0200 = 0x0202. The value is only stored; InitContext may add bits to it before use.
    static const long bits[] = {0x0001, 0x0002, 0x0080, 0x0100, 0x0200};
    long value = 0;
    for (int i = 0; i <= sslSESS_CACHE_NO_INTERNAL_STORE; ++i)
        if (v.Contains(static_cast<TSslSessCacheMode>(i))) value |= bits[i];
    FSslSessCacheModes = v;
    FSslSessCacheModeValue = value;
}

void TSslContext::SetSslCipherList(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v != FSslCipherList) FSslCipherList = v;
}

void TSslContext::SetSslVersionMethod(TSslVersionMethod v) {
    TLockGuard g(FLock);
    FSslVersionMethod = v;
}

void TSslContext::SetSslSessionTimeout(Cardinal v) {
    TLockGuard g(FLock);
    FSslSessionTimeout = v;
}

void TSslContext::SetSslSessionCacheSize(int v) {
    TLockGuard g(FLock);
    FSslSessionCacheSize = v;
}

void TSslContext::SetSslDefaultSessionIDContext(const AnsiString& v) {
    TLockGuard g(FLock);
    // The library accepts at most 32 bytes as a session id context, so longer text is cut: of 40
    // characters the first 32 count. The comparison below uses the cut form, so two texts that
    // differ only after that are the same setting.
    AnsiString s = v.substr(0, 32);
    if (s == FSslDefaultSessionIDContext) return;
    FSslDefaultSessionIDContext = s;
    if (FSslCtx)
        f_SSL_CTX_set_session_id_context(FSslCtx, reinterpret_cast<const unsigned char*>(s.data()),
                                         static_cast<unsigned>(s.size()));
}

void TSslContext::InitializeCtx() {
    // Stays null when the loaded library has no such method, which is tested below before the
    // pointer is called. Of the choices, the sslV23 ones negotiate the protocol version, while the
    // others fix it.
    const SSL_METHOD* (*method)() = nullptr;
    switch (FSslVersionMethod) {
    case sslV2: method = f_SSLv2_method; break;
    case sslV2_CLIENT: method = f_SSLv2_client_method; break;
    case sslV2_SERVER: method = f_SSLv2_server_method; break;
    case sslV3: method = f_SSLv3_method; break;
    case sslV3_CLIENT: method = f_SSLv3_client_method; break;
    case sslV3_SERVER: method = f_SSLv3_server_method; break;
    case sslTLS_V1: method = f_TLSv1_method; break;
    case sslTLS_V1_CLIENT: method = f_TLSv1_client_method; break;
    case sslTLS_V1_SERVER: method = f_TLSv1_server_method; break;
    case sslV23: method = f_SSLv23_method; break;
    case sslV23_CLIENT: method = f_SSLv23_client_method; break;
    case sslV23_SERVER: method = f_SSLv23_server_method; break;
    default: throw ESslContextException("Unknown SslVersionMethod");
    }
    // SSLv2 and SSLv3 are gone from the library
    if (!method) throw ESslContextException("SslVersionMethod not supported by this OpenSSL");
    FSslCtx = f_SSL_CTX_new(method());
    if (!FSslCtx) throw ESslContextException("Failed to initialize context");
}

// Creates the context if there is none and applies all stored settings. On an existing context it
// applies them again. After it returns the context is complete; after it throws there is no
// context, even if there was one before.
void TSslContext::InitContext() {
    // Must come first: the f_ function pointers used from here on are usable only once the library
    // is loaded.
    InitializeSsl();
    TLockGuard g(FLock);
    if (!FSslCtx) InitializeCtx();
    try {
        // The handler runs with the bare context in place and the lock held. Settings are read
        // after it, so what it changes still takes part in this initialization.
        if (OnBeforeInit) OnBeforeInit(this);
        // Installed before the key is loaded. Without a callback the library would ask for the
        // pass phrase of an encrypted key on the console.
        f_SSL_CTX_set_default_passwd_cb(FSslCtx, &PasswordCallback);
        f_SSL_CTX_set_default_passwd_cb_userdata(FSslCtx, this);
        LoadPKeyFromFile(FSslPrivKeyFile);
        LoadCertFromChainFile(FSslCertFile);
        LoadVerifyLocations(FSslCAFile, FSslCAPath);
        LoadCrlFromFile(FSslCRLFile);
        LoadCrlFromPath(FSslCRLPath);
        // Handing the stored set back to its own setter recomputes the mask and applies mode,
        // callback and depth to the new context.
        SetSslVerifyPeerModes(FSslVerifyPeerModes);
        if (FSslOptionsValue != 0) f_SSL_CTX_set_options(FSslCtx, FSslOptionsValue);
        if (FSslCipherList.empty()) throw ESslContextException("Cipher list empty");
        if (f_SSL_CTX_set_cipher_list(FSslCtx, FSslCipherList.c_str()) == 0)
            RaiseLastOpenSslError<ESslContextException>(true, "Error loading cipher list");
        // A client socket gets its new sessions through the new-session callback, which the
        // library calls for clients only with the client bit; its own cache keeps them only
        // when asked to.
        long mode = FSslSessCacheModeValue;
        // With no cache mode chosen, the result is 0x0001 | 0x0200 = 0x0201: the new-session
        // callback fires for clients, but the library stores nothing. With SERVER alone it is
        // 0x0002 | 0x0001 = 0x0003, because the no-store bit would switch off the server's cache
        // too.
        if (!FSslSessCacheModes.Contains(sslSESS_CACHE_CLIENT)) {
            mode |= 0x0001;
            if (!FSslSessCacheModes.Contains(sslSESS_CACHE_SERVER)) mode |= 0x0200;
        }
        f_SSL_CTX_set_session_cache_mode(FSslCtx, mode);
        f_SSL_CTX_sess_set_new_cb(FSslCtx, &NewSessionCallback);
        // The test looks at the chosen set, not at the adjusted mode. The slot is filled before
        // the remove callback is installed, since that callback finds this object through it.
        if (!FSslSessCacheModes.Contains(sslSESS_CACHE_NO_INTERNAL_STORE)) {
            if (f_SSL_CTX_set_ex_data(FSslCtx, 0, this) == 0)
                RaiseLastOpenSslError<ESslContextException>(true, "SSL_CTX_set_ex_data failed");
            f_SSL_CTX_sess_set_remove_cb(FSslCtx, &RemoveSessionCallback);
            // At 20480 the call is skipped and the library keeps its own limit.
            if (FSslSessionCacheSize != 20480)
                f_SSL_CTX_sess_set_cache_size(FSslCtx, FSslSessionCacheSize);
        }
        // Settings that matter to a server: how long a session may be resumed, where to look up
        // one that the internal cache lacks, and the context that ties sessions to this
        // application. A timeout of 0 keeps the library's default.
        if (FSslSessCacheModes.Contains(sslSESS_CACHE_SERVER)) {
            if (FSslSessionTimeout != 0) f_SSL_CTX_set_timeout(FSslCtx, FSslSessionTimeout);
            f_SSL_CTX_sess_set_get_cb(FSslCtx, &GetSessionCallback);
            if (!FSslDefaultSessionIDContext.empty() &&
                f_SSL_CTX_set_session_id_context(
                    FSslCtx,
                    reinterpret_cast<const unsigned char*>(FSslDefaultSessionIDContext.data()),
                    static_cast<unsigned>(FSslDefaultSessionIDContext.size())) == 0)
                RaiseLastOpenSslError<ESslContextException>(
                    true, "ssl_ctx_set_session_id_context failed");
        }
    } catch (...) {
        // A half-configured context must not survive: with the pointer back at null, the setters
        // only store again and the next InitContext starts from a new one. The library itself
        // stays loaded.
        f_SSL_CTX_free(FSslCtx);
        FSslCtx = nullptr;
        throw;
    }
}

void TSslContext::DeInitContext() {
    {
        TLockGuard g(FLock);
        if (FSslCtx) {
            // Freeing drops just one reference, and connections still open can keep the SSL_CTX
            // alive beyond this object. So every way back to this object is cut first; the free
            // itself can also flush cached sessions and would otherwise call the remove callback.
            f_SSL_CTX_set_ex_data(FSslCtx, 0, nullptr);
            f_SSL_CTX_sess_set_remove_cb(FSslCtx, nullptr);
            f_SSL_CTX_sess_set_new_cb(FSslCtx, nullptr);
            f_SSL_CTX_sess_set_get_cb(FSslCtx, nullptr);
            f_SSL_CTX_set_default_passwd_cb(FSslCtx, nullptr);
            f_SSL_CTX_set_default_passwd_cb_userdata(FSslCtx, nullptr);
            f_SSL_CTX_free(FSslCtx);
            FSslCtx = nullptr;
        }
        FStoreDigest.clear();
    }
    // Comes last because the calls above need the library to be loaded.
    FinalizeSsl();
}

namespace {
constexpr int X509_LU_X509 = 1;
constexpr int X509_LU_CRL = 2;
}  // namespace

// Rebuilds the digest that TrustFingerprint reports from what the context really holds, so it has
// to be called after each change to the store or the own certificate. Example: two CA
// certificates, one CRL and an own certificate give four items of one letter and 20 hash bytes, 84
// bytes in all.
void TSslContext::NoteStoreChange() {
    TLockGuard g(FLock);
    FStoreDigest.clear();
    X509_STORE* store = FSslCtx ? f_SSL_CTX_get_cert_store(FSslCtx) : nullptr;
    if (!store) return;
    std::vector<AnsiString> items;
    // The object list belongs to the store and is not a copy, so the store stays locked while it
    // is walked; another thread could add to it meanwhile.
    f_X509_STORE_lock(store);
    OPENSSL_STACK* objects = f_X509_STORE_get0_objects(store);
    for (int i = 0; objects && i < f_sk_num(objects); ++i) {
        auto* o = static_cast<const X509_OBJECT*>(f_sk_value(objects, i));
        // 64 bytes hold the largest digest the library produces; SHA-1 fills 20 and reports that
        // in len.
        unsigned char md[64];
        unsigned int len = 0;
        const int type = f_X509_OBJECT_get_type(o);
        int ok = 0;
        if (type == X509_LU_X509)
            ok = f_X509_digest(f_X509_OBJECT_get0_X509(o), f_EVP_sha1(), md, &len);
        else if (type == X509_LU_CRL)
            ok = f_X509_CRL_digest(f_X509_OBJECT_get0_X509_CRL(o), f_EVP_sha1(), md, &len);
        // an object that cannot be told apart from another is counted, never dropped
        items.push_back((type == X509_LU_CRL ? "R" : "C") +
                        (ok ? AnsiString(reinterpret_cast<const char*>(md), len) : "?"));
    }
    f_X509_STORE_unlock(store);
    // the store keeps its own order, which equal contents need not share
    std::sort(items.begin(), items.end());
    // A borrowed pointer, so it is not freed. The letter "O" keeps the own certificate apart from
    // the same certificate held as a trusted one ("C").
    X509* own = f_SSL_CTX_get0_certificate(FSslCtx);
    unsigned char md[64];
    unsigned int len = 0;
    if (own && f_X509_digest(own, f_EVP_sha1(), md, &len))
        items.push_back("O" + AnsiString(reinterpret_cast<const char*>(md), len));
    for (const AnsiString& it : items) FStoreDigest += it;
}

// Joins all settings that decide which peers are accepted, so two contexts can be compared by one
// string. The paths alone would miss a certificate added by TrustCert; the store digest covers
// that.
AnsiString TSslContext::TrustFingerprint() {
    TLockGuard g(FLock);
    AnsiString f;
    // The length in front keeps neighbours apart: "ab" and "c" give "2:ab1:c", while "a" and "bc"
    // give "1:a2:bc". The raw bytes of the digest can therefore hold anything, colons included.
    const auto add = [&f](const AnsiString& v) { f += IntToStr(v.size()) + ":" + v; };
    add(FSslVerifyPeer ? "1" : "0");
    add(IntToStr(FSslVerifyPeerModesValue));
    add(IntToStr(FSslVerifyDepth));
    for (const AnsiString* v :
         {&FSslCAFile, &FSslCAPath, &FSslCRLFile, &FSslCRLPath, &FSslCertFile, &FSslPrivKeyFile})
        add(*v);
    // "-" for no context is distinct from the empty digest of a context whose store holds nothing.
    add(FSslCtx ? FStoreDigest : AnsiString("-"));
    return f;
}

// Returns an open BIO that the caller must free, and throws instead of returning null. Opening for
// writing empties a file that exists.
BIO* TSslContext::OpenFileBio(const AnsiString& FileName, bool ForWrite) {
    if (FileName.empty()) throw ESslContextException("File name not specified");
    if (!ForWrite && !_FileExists(FileName))
        throw ESslContextException("File not found " + Quoted(FileName));
    // read access only for reading: a read-only file must load
    BIO* b = f_BIO_new_file(FileName.c_str(), ForWrite ? "w+" : "r");
    if (!b)
        RaiseLastOpenSslError<ESslContextException>(true,
                                                    "Error on opening file " + Quoted(FileName));
    return b;
}

// Returns copies of the CRLs or of the certificates in a PEM file. Null means the file held no PEM
// items at all; an empty stack means it held some, but none of the wanted kind. The caller frees
// the stack and its elements.
OPENSSL_STACK* TSslContext::LoadStackFromInfoFile(const AnsiString& FileName, bool Crls) {
    BIO* bio = OpenFileBio(FileName, false);
    OPENSSL_STACK* infos = f_PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    if (!infos) {
        f_BIO_free(bio);
        RaiseLastOpenSslError<ESslContextException>(true,
                                                    "Error reading info file " + Quoted(FileName));
    }
    OPENSSL_STACK* result = nullptr;
    if (f_sk_num(infos) > 0) {
        result = f_sk_new_null();
        if (!result) {
            // At this point the items are still inside the stack, so they are freed along with it.
            f_sk_pop_free(infos, reinterpret_cast<void (*)(void*)>(f_X509_INFO_free));
            f_BIO_free(bio);
            throw ESslContextException("Error creating Stack");
        }
        while (f_sk_num(infos) > 0) {
            // Each item is taken out of the stack and freed with everything it holds, which is why
            // the wanted part is duplicated first. Once the loop ends the stack is empty and a
            // plain f_sk_free is enough.
            auto* item = static_cast<X509_INFO*>(f_sk_delete(infos, 0));
            if (Crls) {
                if (item->crl) f_sk_push(result, f_X509_CRL_dup(item->crl));
            } else if (item->x509) {
                f_sk_push(result, f_X509_dup(item->x509));
            }
            f_X509_INFO_free(item);
        }
    }
    f_sk_free(infos);
    f_BIO_free(bio);
    return result;
}

// Loads the own certificate and, after it in the same file, the chain that leads to its issuer. An
// empty name means "none configured" and is no error.
void TSslContext::LoadCertFromChainFile(const AnsiString& FileName) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (FileName.empty()) return;
    if (!_FileExists(FileName)) throw ESslContextException("File not found " + Quoted(FileName));
    if (f_SSL_CTX_use_certificate_chain_file(FSslCtx, FileName.c_str()) == 0) {
        // An exception parked by a callback is raised in preference to the library's error, which
        // would merely be its consequence.
        NetSslRaiseCallbackException();
        if (CheckLogOptions(loSslErr))
            DebugLog(loSslErr, IntToHex(reinterpret_cast<uintptr_t>(this), 8) + " " +
                                   AnsiString(f_ERR_error_string(f_ERR_peek_error(), nullptr)));
        RaiseLastOpenSslError<ESslContextException>(true, "Can't read certificate file " +
                                                              Quoted(FileName));
    }
    // Needed on success as well: the library can finish its work although a callback has parked an
    // exception, which would otherwise surface at some later, unrelated call.
    NetSslRaiseCallbackException();
    NoteStoreChange();
}

void TSslContext::LoadPKeyFromFile(const AnsiString& FileName) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (FileName.empty()) return;
    if (!_FileExists(FileName)) throw ESslContextException("File not found " + Quoted(FileName));
    // An encrypted key makes the library call PasswordCallback from inside this call, on this
    // thread.
    if (f_SSL_CTX_use_PrivateKey_file(FSslCtx, FileName.c_str(), SSL_FILETYPE_PEM) == 0) {
        NetSslRaiseCallbackException();
        RaiseLastOpenSslError<ESslContextException>(true, "Can't load private key file " +
                                                              Quoted(FileName));
    }
    NetSslRaiseCallbackException();
    NoteStoreChange();
}

// With neither a file nor a directory, the library's default trust locations are used. Clearing
// both settings on a live context ends there too.
void TSslContext::LoadVerifyLocations(const AnsiString& CAFile, const AnsiString& CAPath) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (!CAFile.empty() && !_FileExists(CAFile))
        throw ESslContextException("File not found " + Quoted(CAFile));
    if (!CAPath.empty() && !_DirectoryExists(CAPath))
        throw ESslContextException("Directory not found " + Quoted(CAPath));
    if (!CAFile.empty() || !CAPath.empty()) {
        // An empty setting is passed as null, which the library reads as "not given"; an empty
        // string would be taken for a name.
        if (f_SSL_CTX_load_verify_locations(FSslCtx, CAFile.empty() ? nullptr : CAFile.c_str(),
                                            CAPath.empty() ? nullptr : CAPath.c_str()) == 0)
            RaiseLastOpenSslError<ESslContextException>(true, "Can't read CA File " +
                                                                  Quoted(CAFile) + " or " +
                                                                  "CA Path " + Quoted(CAPath));
    } else if (f_SSL_CTX_set_default_verify_paths(FSslCtx) != 1) {
        RaiseLastOpenSslError<ESslContextException>(
            true, "Error loading default CA file and/or directory");
    }
    NoteStoreChange();
}

// Adds the CRLs of a PEM file to the store. A file without PEM items is an error; a CRL that the
// store rejects is logged or dropped, and the remaining ones are still tried.
void TSslContext::LoadCrlFromFile(const AnsiString& FileName) {
    TLockGuard g(FLock);
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (FileName.empty()) return;
    if (!_FileExists(FileName))
        throw ESslContextException("CRL file not found " + Quoted(FileName));
    OPENSSL_STACK* crls;
    try {
        crls = LoadStackFromInfoFile(FileName, true);
    } catch (const ESslContextException& e) {
        throw ESslContextException("Error on reading CRL file " + Quoted(FileName) + e.Message());
    }
    if (!crls) throw ESslContextException("Error on reading CRL file " + Quoted(FileName));
    X509_STORE* store = f_SSL_CTX_get_cert_store(FSslCtx);
    if (!store) {
        f_sk_pop_free(crls, reinterpret_cast<void (*)(void*)>(f_X509_CRL_free));
        throw ESslContextException("Error on opening store");
    }
    // Counts the CRLs the store accepted. With the check flag set but no CRL present, every peer
    // certificate would fail for want of one, so the flag is set only if at least one went in.
    int added = 0;
    while (f_sk_num(crls) > 0) {
        auto* crl = static_cast<X509_CRL*>(f_sk_delete(crls, 0));
        if (f_X509_STORE_add_crl(store, crl) == 0) {
            if (CheckLogOptions(loSslErr))
                DebugLog(loSslErr, IntToHex(reinterpret_cast<uintptr_t>(this), 8) + " " +
                                       OpenSslErrorText(false));
            else
                f_ERR_clear_error();
        } else {
            ++added;
        }
        // The store takes its own reference when it accepts a CRL, so this one is released in both
        // cases.
        f_X509_CRL_free(crl);
    }
    f_sk_free(crls);
    // A loaded CRL must be consulted: without this flag the store never looks at it.
    if (added > 0) f_X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    NoteStoreChange();
}

// Every file in the directory is taken for a CRL file, whatever its extension. One without PEM
// items raises an error and stops the loading.
void TSslContext::LoadCrlFromPath(const AnsiString& Path) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (Path.empty()) return;
    if (!_DirectoryExists(Path))
        throw ESslContextException("CRL directory not found " + Quoted(Path));
    AnsiString dir = _IncludeTrailingPathDelimiter(Path);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    // The names are collected and the search handle closed before any file is loaded, because a
    // load can throw and the handle would then stay open.
    std::vector<AnsiString> names;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    for (const AnsiString& n : names) LoadCrlFromFile(dir + n);
}

// Adds the certificate's subject to the list of issuers a server names when it asks for a client
// certificate. This does not make the issuer trusted; that takes the verify locations or
// TrustCert.
void TSslContext::AddClientCAFromFile(const AnsiString& FileName) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (!_FileExists(FileName))
        throw ESslContextException("Certificate file not found " + Quoted(FileName));
    // A local without an owner component; it holds the certificate just long enough for the
    // library to copy its name.
    TX509Base x(nullptr);
    x.LoadFromPemFile(FileName);
    if (f_SSL_CTX_add_client_CA(FSslCtx, x.GetX509()) != 1)
        RaiseLastOpenSslError<ESslContextException>(true, "Can't load client CA file " +
                                                              Quoted(FileName));
}

void TSslContext::SetClientCAListFromFile(const AnsiString& FileName) {
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (!_FileExists(FileName))
        throw ESslContextException("Certificate file not found " + Quoted(FileName));
    OPENSSL_STACK* names = f_SSL_load_client_CA_file(FileName.c_str());
    if (!names)
        RaiseLastOpenSslError<ESslContextException>(true, "Error on reading certificate file " +
                                                              Quoted(FileName));
    // Replaces the whole list and hands the stack over to the context, which frees it, so there is
    // no release here.
    f_SSL_CTX_set_client_CA_list(FSslCtx, names);
}

// Adds one certificate to the trusted ones of the current context. The store takes its own
// reference and the caller keeps Cert. The addition lives in the SSL_CTX and in no setting, so it
// is gone after DeInitContext.
bool TSslContext::TrustCert(TX509Base* Cert) {
    TLockGuard g(FLock);
    if (!FSslCtx) throw ESslContextException("SSL context not initialized");
    if (!Cert || !Cert->GetX509()) return false;
    if (f_X509_STORE_add_cert(f_SSL_CTX_get_cert_store(FSslCtx), Cert->GetX509()) != 0) {
        NoteStoreChange();
        return true;
    }
    if (CheckLogOptions(loSslErr))
        DebugLog(loSslErr,
                 IntToHex(reinterpret_cast<uintptr_t>(this), 8) + " " + OpenSslErrorText(true));
    return false;
}

// ---- TX509Base ------------------------------------------------------------------------------

TX509Base::TX509Base(TComponent* AOwner, X509* Cert) : TSslBaseComponent(AOwner) {
    AssignDefaults();
    if (Cert) {
        InitializeSsl();
        // Stores a duplicate, so the caller still owns Cert and must free it.
        SetX509(Cert);
    }
}

// Runs before the base destructor gives the library back, so the free functions can still be
// called here.
TX509Base::~TX509Base() {
    if (FX509) f_X509_free(FX509);
    if (FPrivateKey) f_EVP_PKEY_free(FPrivateKey);
    FX509 = nullptr;
    FPrivateKey = nullptr;
}

void TX509Base::EnsureSsl() { InitializeSsl(); }

void TX509Base::AssignDefaults() {
    // A non-zero start value keeps a certificate that has not been verified from reading as
    // verified, since 0 is the library's code for "OK".
    VerifyResult = 50;
    FirstVerifyResult = 50;
    VerifyDepth = 0;
}

// Replaces the certificate with a duplicate of Value and resets the verify results, which belonged
// to the old one. The old certificate is released before the copy is made, so Value must not be
// the pointer this object already holds.
void TX509Base::SetX509(X509* Value) {
    if (Value) EnsureSsl();
    if (FX509) {
        f_X509_free(FX509);
        FX509 = nullptr;
    }
    AssignDefaults();
    FSha1Hash.clear();
    if (!Value) return;
    FX509 = f_X509_dup(Value);
    unsigned char md[64];
    unsigned int n = 0;
    // The hash stays empty if the copy or the digest fails, so its length is either 0 or 20 bytes.
    if (FX509 && f_X509_digest(FX509, f_EVP_sha1(), md, &n) && n == 20)
        FSha1Hash.assign(reinterpret_cast<char*>(md), n);
}

// Unlike the certificate, the key is shared by raising its reference count. The caller keeps its
// own reference and still has to free it.
void TX509Base::SetPrivateKey(EVP_PKEY* Value) {
    if (Value) EnsureSsl();
    if (FPrivateKey) {
        f_EVP_PKEY_free(FPrivateKey);
        FPrivateKey = nullptr;
    }
    if (!Value) return;
    TLockGuard g(NetSslObjectLock());
    f_EVP_PKEY_up_ref(Value);
    FPrivateKey = Value;
}

// The library returns a new reference here, which the caller must free.
EVP_PKEY* TX509Base::PublicKey() { return FX509 ? f_X509_get_pubkey(FX509) : nullptr; }

int TX509Base::ExtensionCount() { return FX509 ? f_X509_get_ext_count(FX509) : 0; }

namespace {
AnsiString NameOneLine(X509_NAME* n) {
    // The library cuts a longer name to fit the buffer. The zero byte written first covers a null
    // name.
    char buf[512];
    buf[0] = 0;
    if (n) f_X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

AnsiString ObjectName(ASN1_OBJECT* obj) {
    int nid = f_OBJ_obj2nid(obj);
    if (nid != 0) {
        const char* sn = f_OBJ_nid2sn(nid);
        return sn ? sn : "";
    }
    BIO* b = f_BIO_new(f_BIO_s_mem());
    if (!b) return "";
    f_i2a_ASN1_OBJECT(b, obj);
    AnsiString s = MemBioText(b);
    f_BIO_free(b);
    return s;
}
}  // namespace

AnsiString TX509Base::IssuerOneLine() {
    return FX509 ? NameOneLine(f_X509_get_issuer_name(FX509)) : "";
}

AnsiString TX509Base::SubjectOneLine() {
    return FX509 ? NameOneLine(f_X509_get_subject_name(FX509)) : "";
}

AnsiString TX509Base::SubjectCName() {
    if (!FX509) return "";
    X509_NAME* name = f_X509_get_subject_name(FX509);
    AnsiString r;
    int i = -1;
    // Each search starts after the index passed in, so -1 begins at the first entry and a negative
    // result ends the loop. Names "a" and "b" come back as "a\r\nb". NetSslCheckHost does not use
    // this joined text and compares each name by itself.
    while ((i = f_X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0) {
        X509_NAME_ENTRY* e = f_X509_NAME_get_entry(name, i);
        if (!r.empty()) r += "\r\n";
        r += Asn1ToString(f_X509_NAME_ENTRY_get_data(e));
    }
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
    return r;
}

// -1 stands for "no certificate", but the library also returns it for a serial number that does
// not fit a long, so the value is no reliable identity.
long TX509Base::GetSerialNum() {
    return FX509 ? f_ASN1_INTEGER_get(f_X509_get_serialNumber(FX509)) : -1;
}

AnsiString TX509Base::VerifyErrorMsg() {
    EnsureSsl();
    return NetX509VerifyErrorToStr(VerifyResult);
}

AnsiString TX509Base::FirstVerifyErrorMsg() {
    EnsureSsl();
    return NetX509VerifyErrorToStr(FirstVerifyResult);
}

// A missing or unreadable date comes back as MinDateTime.
TDateTime TX509Base::ValidNotBefore() {
    TDateTime t = MinDateTime;
    if (FX509 && Asn1ToUTDateTime(f_Net_X509_get_notBefore(FX509), t)) return t;
    return MinDateTime;
}

TDateTime TX509Base::ValidNotAfter() {
    TDateTime t = MinDateTime;
    if (FX509 && Asn1ToUTDateTime(f_Net_X509_get_notAfter(FX509), t)) return t;
    return MinDateTime;
}

// True outside the validity period, also when there is no certificate or the end date cannot be
// read, since the current time is later than MinDateTime.
bool TX509Base::HasExpired() {
    TIME_ZONE_INFORMATION tz;
    DWORD r = GetTimeZoneInformation(&tz);
    long bias = tz.Bias;
    if (r == 1)
        bias += tz.StandardBias;
    else if (r == 2)
        bias += tz.DaylightBias;
    // The bias is in minutes and is what must be added to local time to get UTC. Example: a zone
    // with Bias -60 and DaylightBias -60 has -120 in summer, so 14:00 local becomes 12:00 UTC.
    TDateTime now = _Now() + bias / 1440.0;
    // Dates are day numbers with a fraction. With an end at 45000.25, a current time of 45000.75
    // falls on the same day and does not count as later; from 45001.0 on it does.
    auto later = [](TDateTime a, TDateTime b) {  // a after b, at day grain
        if (static_cast<long>(a) == static_cast<long>(b)) return false;
        return a > b;
    };
    return later(now, ValidNotAfter()) || later(ValidNotBefore(), now);
}

// Returns the index of the first extension with that name, or -1. Names are those ObjectName
// gives, so an unregistered extension is found by its dotted number.
int TX509Base::ExtByName(const AnsiString& Name) {
    if (!FX509) return -1;
    int n = f_X509_get_ext_count(FX509);
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* ext = f_X509_get_ext(FX509, i);
        if (!ext) continue;
        AnsiString sn = ObjectName(f_X509_EXTENSION_get_object(ext));
        if (NetSameTextA(sn.substr(0, 255), Name.substr(0, 255))) return i;
    }
    return -1;
}

// Decodes one extension into readable text. Where the library has no method for its type, or the
// data does not decode, the value is the raw content as a string. Without a certificate the result
// is empty, while a bad index throws.
TExtension TX509Base::GetExtension(int Index) {
    TExtension r;
    if (!FX509) return r;
    if (Index < 0 || Index >= f_X509_get_ext_count(FX509))
        throw EX509Exception("Extension index out of bounds");
    X509_EXTENSION* ext = f_X509_get_ext(FX509, Index);
    if (!ext) throw EX509Exception("Extension not assigned");
    r.Critical = f_X509_EXTENSION_get_critical(ext) > 0;
    r.ShortName = ObjectName(f_X509_EXTENSION_get_object(ext));
    ASN1_OCTET_STRING* data = f_X509_EXTENSION_get_data(ext);
    const X509V3_EXT_METHOD* meth = f_X509V3_EXT_get(ext);
    if (!meth) {
        r.Value = Asn1ToString(data);
        return r;
    }
    // The decoder advances the pointer it is given, so it works on a copy and leaves the
    // extension's own data pointer alone.
    const unsigned char* p = data ? data->data : nullptr;
    long len = data ? data->length : 0;
    void* decoded;
    // A method describes its type either by an ASN.1 template or by older function pointers. The
    // choice made here must be repeated at the end, when the decoded value is freed.
    const ASN1_ITEM* item = meth->it ? ASN1_ITEM_ptr(meth->it) : nullptr;
    if (item)
        decoded = f_ASN1_item_d2i(nullptr, &p, len, item);
    else
        decoded = meth->d2i ? meth->d2i(nullptr, &p, len) : nullptr;
    if (!decoded) {
        r.Value = Asn1ToString(data);
        return r;
    }
    // A method offers one of three printers: a single string, a list of name and value pairs, or
    // free text written to a BIO. They are tried in that order, and with none of them the value
    // stays empty.
    if (meth->i2s) {
        char* s = meth->i2s(meth, decoded);
        if (s) {
            r.Value = s;
            // The string comes from the library's allocator and must go back to it, not to the C
            // runtime's free.
            f_CRYPTO_free(s, "", 0);
        }
    } else if (meth->i2v) {
        OPENSSL_STACK* vals = meth->i2v(meth, decoded, nullptr);
        if (vals) {
            for (int i = 0; i < f_sk_num(vals); ++i) {
                auto* v = static_cast<CONF_VALUE*>(f_sk_value(vals, i));
                // One line per pair: two DNS entries a and b become "DNS=a\r\nDNS=b". An entry
                // without a value shows its name alone.
                if (!r.Value.empty()) r.Value += "\r\n";
                if (v->name) r.Value += v->name;
                if (v->value) {
                    r.Value += "=";
                    r.Value += v->value;
                }
            }
            f_sk_pop_free(vals, reinterpret_cast<void (*)(void*)>(f_X509V3_conf_free));
        }
    } else if (meth->i2r) {
        BIO* b = f_BIO_new(f_BIO_s_mem());
        if (b) {
            meth->i2r(meth, decoded, b, 0);
            AnsiString s = MemBioText(b);
            f_BIO_free(b);
            while (!s.empty() && s.back() == '\n') s.pop_back();
            // The library ends lines with a bare line feed; the text is given the same line ends
            // as the list form above.
            r.Value = StringReplaceAll(s, "\n", "\r\n");
        }
    }
    if (item)
        f_ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), item);
    else if (meth->ext_free)
        meth->ext_free(decoded);
    return r;
}

// Text for display. NetSslCheckHost decodes the entries itself, because joined text cannot be
// split again without doubt.
TExtension TX509Base::GetSubjectAltName() {
    int i = ExtByName("subjectAltName");
    if (i < 0) return TExtension();
    return GetExtension(i);
}

namespace {

// An IPv4 or IPv6 address as its bytes; false when the text is no address. IPv4 in every form
// the socket's look-up reads (127.1, 0x7f.0.0.1, 2130706433, 127.0.0.010): the name is checked
// as the address the connection goes to.
bool ParseIpAddress(const AnsiString& s, std::vector<Byte>& out) {
    // Nothing is appended until the whole text has been checked, so out is empty whenever the
    // result is false.
    out.clear();
    AnsiString t = s;
    // Strips the brackets of the form used in URLs: "[::1]" becomes "::1".
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    if (t.find(':') == AnsiString::npos) {
        Byte a[4];
        if (!WSocketParseIPv4(t, a)) return false;
        out.assign(a, a + 4);
        return true;
    }
    // IPv6: groups of up to four hex digits, one "::" at most, no embedded IPv4 form
    std::vector<int> head, tail;
    // Set once "::" has been seen. Groups before it go to head and groups after it to tail, so the
    // number of omitted zero groups can be worked out at the end.
    bool gap = false;
    size_t i = 0;
    if (t.compare(0, 2, "::") == 0) {
        gap = true;
        i = 2;
    }
    while (i < t.size()) {
        size_t j = i;
        int v = 0;
        while (j < t.size() && IsXDigit(t[j]) && j - i < 4) v = v * 16 + XDigit(t[j++]);
        // No digit where a group must start, as in ":1" or "1:::2".
        if (j == i) return false;
        (gap ? tail : head).push_back(v);
        if (j == t.size()) break;
        // Reached after four digits or at a non-hex character, so a fifth digit in a group or the
        // dot of an embedded IPv4 form is refused here.
        if (t[j] != ':') return false;
        if (j + 1 < t.size() && t[j + 1] == ':') {
            if (gap) return false;
            gap = true;
            i = j + 2;
        } else {
            i = j + 1;
            // A single colon at the end, as in "1:2:", is refused. A final "::" takes the branch
            // above and simply ends the loop.
            if (i == t.size()) return false;
        }
    }
    size_t groups = head.size() + tail.size();
    // "::" stands for at least one group, so seven others is the most it allows; without it there
    // must be exactly eight.
    if (gap ? groups > 7 : groups != 8) return false;
    std::vector<int> all = head;
    // Fills the gap with zeros. Example: "1:2::3" has head {1, 2} and tail {3}, so five zeros go
    // between them and the result is 16 bytes.
    all.insert(all.end(), 8 - groups, 0);
    all.insert(all.end(), tail.begin(), tail.end());
    for (int g : all) {
        // High byte first, the order in which a certificate stores an address, so NetSslCheckHost
        // can compare byte by byte.
        out.push_back(static_cast<Byte>(g >> 8));
        out.push_back(static_cast<Byte>(g & 0xFF));
    }
    return true;
}

}  // namespace

bool NetSslParseIpAddress(const AnsiString& s, std::vector<Byte>& out) {
    return ParseIpAddress(s, out);
}

namespace {

// Folds only A to Z, independent of the locale. DNS names ignore case just for these letters, and
// a locale's own rules could make different names equal.
AnsiString AsciiLower(const AnsiString& s) {
    AnsiString r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// A host name as the DNS writes it: dot-separated labels of 1 to 63 letters, digits, '-' and
// '_' (an IDN only as its A-labels), 253 characters at most; with Wildcard the first label
// may be a lone "*". No control byte, blank or byte above 0x7E passes.
bool IsHostName(const AnsiString& s, bool Wildcard) {
    if (s.empty() || s.size() > 253) return false;
    // Length of the current label. The loop runs one step past the text, so its end is treated
    // like a dot and the last label is checked too; "a..b" fails on its empty label.
    size_t label = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                        (c == '*' && Wildcard && i == 0 && (s.size() == 1 || s[1] == '.'));
        if (!ok) return false;
        ++label;
    }
    return true;
}

}  // namespace

bool NetSslMatchHostName(const AnsiString& Pattern, const AnsiString& Host) {
    AnsiString p = AsciiLower(Pattern), h = AsciiLower(Host);
    // a final dot names the same host
    if (!p.empty() && p.back() == '.') p.pop_back();
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (!IsHostName(p, true) || !IsHostName(h, false)) return false;
    // an address, in whatever form, never matches a DNS name; nor does a text that ends in a
    // number without being one, which a reader of addresses might still take for one
    if (WSocketEndsInNumber(h)) return false;
    if (p.compare(0, 2, "*.") == 0) {
        AnsiString rest = p.substr(2);
        // the wildcard stands for one whole label, and at least two labels follow it
        if (rest.find('.') == AnsiString::npos) return false;
        // Example: "*.b.c" matches "a.b.c", since the text after the first dot is "b.c". It does
        // not match "b.c", which leaves "c", nor "x.a.b.c", which leaves "a.b.c".
        size_t dot = h.find('.');
        if (dot == 0 || dot == AnsiString::npos) return false;
        return h.substr(dot + 1) == rest;
    }
    // A lone "*" gets this far as a pattern but matches nothing, because no accepted host contains
    // an asterisk.
    return p == h;
}

namespace {

constexpr int NID_subject_alt_name = 85;
constexpr int GEN_DNS = 2;
constexpr int GEN_IPADD = 7;

// One entry of a subjectAltName list (GENERAL_NAME, a public structure in 3.0): its kind and,
// for a DNS name and an address, the string that holds it.
struct GeneralName {
    int type;
    // In the library this is a union of pointers, so it may be read as a string only after type
    // has been found to be GEN_DNS or GEN_IPADD.
    ASN1_STRING* value;
};

// The subjectAltName extensions of a certificate, each decoded to its list of entries and
// freed with it.
class AltNames {
public:
    explicit AltNames(X509* Cert) {
        const int n = f_X509_get_ext_count(Cert);
        for (int i = 0; i < n; ++i) {
            X509_EXTENSION* ext = f_X509_get_ext(Cert, i);
            if (!ext || f_OBJ_obj2nid(f_X509_EXTENSION_get_object(ext)) != NID_subject_alt_name)
                continue;
            // Counted before decoding, so an extension that cannot be read still weighs in Usable.
            ++FCount;
            const X509V3_EXT_METHOD* meth = f_X509V3_EXT_get(ext);
            // Decoded only when the method has a template, because the destructor needs that same
            // template to free the list.
            void* names = meth && meth->it ? f_X509V3_EXT_d2i(ext) : nullptr;
            if (!names) {
                FBroken = true;
                continue;
            }
            FLists.push_back({static_cast<OPENSSL_STACK*>(names), ASN1_ITEM_ptr(meth->it)});
        }
    }
    ~AltNames() {
        for (const List& l : FLists)
            f_ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(l.names), l.item);
    }
    // A copy would hold the same lists, and both destructors would free them.
    AltNames(const AltNames&) = delete;
    AltNames& operator=(const AltNames&) = delete;

    // One readable list at most: a certificate with two, or one that does not decode, names
    // nothing for sure.
    bool Usable() const { return FCount <= 1 && !FBroken; }
    template <class F> void ForEach(F f) const {
        for (const List& l : FLists)
            for (int i = 0; i < f_sk_num(l.names); ++i)
                if (auto* g = static_cast<const GeneralName*>(f_sk_value(l.names, i))) f(*g);
    }

private:
    struct List {
        OPENSSL_STACK* names;
        const ASN1_ITEM* item;
    };
    std::vector<List> FLists;
    int FCount = 0;
    bool FBroken = false;
};

AnsiString Bytes(const ASN1_STRING* s) {
    // The length decides, not a zero byte. A name with a zero byte inside keeps its full text and
    // is then refused by IsHostName, instead of being cut to a shorter name that might match.
    if (!s || !s->data || s->length <= 0) return AnsiString();
    return AnsiString(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

// A common name as UTF-8 bytes, whatever its string type; empty when it does not convert.
AnsiString CommonNameUtf8(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    // A negative result means the string did not convert. The library allocates the output, so it
    // is released through the library below.
    const int n = s ? f_ASN1_STRING_to_UTF8(&out, s) : -1;
    AnsiString r;
    if (n > 0 && out) r.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    if (out) f_CRYPTO_free(out, "", 0);
    return r;
}

}  // namespace

// Tells whether the certificate was issued for this host name or address. Address text is compared
// only with address entries and a name only with DNS entries; the common names are a last resort.
// Unreadable or repeated subjectAltName extensions give false before anything is compared.
bool NetSslCheckHost(X509* Cert, const AnsiString& HostOrIp) {
    if (!Cert || HostOrIp.empty()) return false;
    std::vector<Byte> hostIp;
    const bool isIp = ParseIpAddress(HostOrIp, hostIp);
    AltNames san(Cert);
    if (!san.Usable()) return false;
    // named records that a DNS or address entry exists at all, whether it fits or not. One such
    // entry is enough to rule out the common names below.
    bool named = false, match = false;
    // Every entry is one value, compared as the certificate holds it: never joined with the
    // others into text and split again, never converted to another code page.
    san.ForEach([&](const GeneralName& g) {
        if (g.type == GEN_DNS) {
            named = true;
            if (!isIp && NetSslMatchHostName(Bytes(g.value), HostOrIp)) match = true;
        } else if (g.type == GEN_IPADD) {
            named = true;
            const AnsiString a = Bytes(g.value);
            // The length tells the families apart: 4 bytes for IPv4 and 16 for IPv6. The cast in
            // the comparison matters where char is signed, as byte 192 would otherwise be read as
            // -64 and never be equal.
            if (isIp && a.size() == hostIp.size() &&
                std::equal(hostIp.begin(), hostIp.end(), a.begin(),
                           [](Byte b, char c) { return b == static_cast<Byte>(c); }))
                match = true;
        }
    });
    if (match) return true;
    // the common names count only without DNS or address entries, and never for an address
    if (named || isIp) return false;
    X509_NAME* subject = f_X509_get_subject_name(Cert);
    // Tries each common name by itself, starting before the first entry.
    for (int i = -1; (i = f_X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        const AnsiString cn =
            CommonNameUtf8(f_X509_NAME_ENTRY_get_data(f_X509_NAME_get_entry(subject, i)));
        if (NetSslMatchHostName(cn, HostOrIp)) return true;
    }
    return false;
}

bool TX509Base::PostConnectionCheck(const AnsiString& HostOrIp) {
    return FX509 && NetSslCheckHost(FX509, HostOrIp);
}

AnsiString TX509Base::GetRawText() {
    if (!FX509) return "";
    BIO* b = f_BIO_new(f_BIO_s_mem());
    if (!b) return "";
    f_X509_print(b, FX509);
    AnsiString s = MemBioText(b);
    f_BIO_free(b);
    return s;
}

BIO* TX509Base::OpenFileBio(const AnsiString& FileName, bool ForWrite) {
    // The object may never have held a certificate, in which case the library is not loaded yet.
    // As with the context's version, the caller frees the result.
    EnsureSsl();
    if (FileName.empty()) throw EX509Exception("File name not specified");
    if (!ForWrite && !_FileExists(FileName))
        throw EX509Exception("File not found " + Quoted(FileName));
    BIO* b = f_BIO_new_file(FileName.c_str(), ForWrite ? "w+" : "r");
    if (!b)
        RaiseLastOpenSslError<EX509Exception>(true, "Error on opening file " + Quoted(FileName));
    return b;
}

void TX509Base::PrivateKeyLoadFromPemFile(const AnsiString& FileName, const AnsiString& Password) {
    BIO* b = OpenFileBio(FileName, false);
    // Without a callback the library takes the last argument as the pass phrase. It must not be
    // null even when empty, because null makes the library ask on the console.
    EVP_PKEY* key = f_PEM_read_bio_PrivateKey(
        b, nullptr, nullptr, const_cast<char*>(Password.empty() ? "" : Password.c_str()));
    f_BIO_free(b);
    if (!key)
        RaiseLastOpenSslError<EX509Exception>(true,
                                              "Error reading private key file " + Quoted(FileName));
    // Checked before the key is stored, so after a mismatch the object still has its former key.
    if (FX509 && f_X509_check_private_key(FX509, key) < 1) {
        f_EVP_PKEY_free(key);
        throw EX509Exception("Certificate and private key do not match");
    }
    SetPrivateKey(key);
    // SetPrivateKey holds its own reference, so the one from reading is released here.
    f_EVP_PKEY_free(key);
}

void TX509Base::PrivateKeySaveToPemFile(const AnsiString& FileName) {
    if (!FPrivateKey) throw EX509Exception("Private key not assigned");
    BIO* b = OpenFileBio(FileName, true);
    // No cipher is given, so the key is written unencrypted.
    int ok = f_PEM_write_bio_PrivateKey(b, FPrivateKey, nullptr, nullptr, 0, nullptr, nullptr);
    f_BIO_free(b);
    if (!ok) RaiseLastOpenSslError<EX509Exception>(true, "Error writing private key to file");
}

void TX509Base::LoadFromPemFile(const AnsiString& FileName, bool IncludePrivateKey,
                                const AnsiString& Password) {
    BIO* b = OpenFileBio(FileName, false);
    try {
        ReadFromBio(b, IncludePrivateKey, Password);
    } catch (...) {
        // ReadFromBio reports its errors by throwing and leaves the BIO to its caller, so it has
        // to be closed on this path as well.
        f_BIO_free(b);
        throw;
    }
    f_BIO_free(b);
}

void TX509Base::SaveToPemFile(const AnsiString& FileName, bool IncludePrivateKey, bool AddRawText) {
    // checked first, so that a failed save leaves no empty file behind
    if (!FX509) throw EX509Exception("X509 not assigned");
    if (IncludePrivateKey && !FPrivateKey) throw EX509Exception("Private key not assigned");
    BIO* b = OpenFileBio(FileName, true);
    try {
        WriteToBio(b, IncludePrivateKey, AddRawText);
    } catch (...) {
        f_BIO_free(b);
        throw;
    }
    f_BIO_free(b);
}

// Reads a certificate, with its private key if asked. Both are read and compared before either is
// stored, so an exception from reading or comparing leaves the object as it was.
void TX509Base::ReadFromBio(BIO* Bio, bool IncludePrivateKey, const AnsiString& Password) {
    EnsureSsl();
    if (!Bio) throw EX509Exception("BIO not assigned");
    void* pw = const_cast<char*>(Password.c_str());
    X509* x = f_PEM_read_bio_X509(Bio, nullptr, nullptr, pw);
    if (!x) RaiseLastOpenSslError<EX509Exception>(true, "Error reading certificate from BIO");
    if (!IncludePrivateKey) {
        // A key this object already holds stays, so the new certificate has to belong to it.
        if (FPrivateKey && f_X509_check_private_key(x, FPrivateKey) < 1) {
            f_X509_free(x);
            throw EX509Exception("Certificate and private key do not match");
        }
        SetX509(x);
        f_X509_free(x);
        return;
    }
    // Reading the certificate has moved past everything before it. Going back to the start of a
    // file lets the key stand before or after the certificate.
    f_BIO_ctrl(Bio, BIO_CTRL_RESET, 0, nullptr);
    EVP_PKEY* key = f_PEM_read_bio_PrivateKey(Bio, nullptr, nullptr, pw);
    if (!key) {
        f_X509_free(x);
        RaiseLastOpenSslError<EX509Exception>(true, "Error reading private key from BIO");
    }
    if (f_X509_check_private_key(x, key) < 1) {
        f_X509_free(x);
        f_EVP_PKEY_free(key);
        throw EX509Exception("Certificate and private key do not match");
    }
    SetX509(x);
    SetPrivateKey(key);
    // The object now has its own duplicate and its own key reference; these two are the local
    // ones.
    f_X509_free(x);
    f_EVP_PKEY_free(key);
}

// Writes the readable text, then the key, then the certificate. A PEM reader skips text outside
// the blocks and blocks of other kinds, so ReadFromBio can read the result back.
void TX509Base::WriteToBio(BIO* Bio, bool IncludePrivateKey, bool AddRawText) {
    if (!Bio) throw EX509Exception("BIO not assigned");
    if (!FX509) throw EX509Exception("X509 not assigned");
    if (IncludePrivateKey && !FPrivateKey) throw EX509Exception("Private key not assigned");
    if (AddRawText && !f_X509_print(Bio, FX509))
        RaiseLastOpenSslError<EX509Exception>(true, "Error writing raw text to BIO");
    if (IncludePrivateKey &&
        !f_PEM_write_bio_PrivateKey(Bio, FPrivateKey, nullptr, nullptr, 0, nullptr, nullptr))
        RaiseLastOpenSslError<EX509Exception>(true, "Error writing private key to BIO");
    if (!f_PEM_write_bio_X509(Bio, FX509))
        RaiseLastOpenSslError<EX509Exception>(true, "Error writing certificate to BIO");
}

// ---- TX509List ------------------------------------------------------------------------------

TX509List::TX509List(TComponent* AOwner) : FOwner(AOwner) {}

TX509List::~TX509List() { Clear(); }

void TX509List::Clear() {
    for (TX509Base* x : FItems) delete x;
    FItems.clear();
}

// Destroys the item as well as removing it, so pointers to it become invalid and the later items
// move down by one index.
void TX509List::Delete(int Index) {
    if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds");
    delete FItems[static_cast<size_t>(Index)];
    FItems.erase(FItems.begin() + Index);
}

TX509Base* TX509List::GetX509Base(int Index) const {
    if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds");
    return FItems[static_cast<size_t>(Index)];
}

// Takes over Value and destroys the item it replaces, so Value must not be the item already at
// that index.
void TX509List::SetX509Base(int Index, TX509Base* Value) {
    if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds");
    delete FItems[static_cast<size_t>(Index)];
    FItems[static_cast<size_t>(Index)] = Value;
}

// Compares pointers, not contents; GetByHash and GetByPX509 find equal certificates.
int TX509List::IndexOf(TX509Base* Item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == Item) return static_cast<int>(i);
    return -1;
}

// Returns the new item, which remains the property of the list and must not be deleted by the
// caller.
TX509Base* TX509List::Add(X509* Cert) {
    // The list alone owns its items: an owner component would free them a second time.
    TX509Base* x = ItemFactory ? ItemFactory(nullptr, Cert) : new TX509Base(nullptr, Cert);
    FItems.push_back(x);
    return x;
}

// Hash is the 20 raw bytes, not hex text. The first match wins if a certificate is listed twice.
TX509Base* TX509List::GetByHash(const AnsiString& Hash) const {
    for (TX509Base* x : FItems)
        if (x->Sha1Hash() == Hash) return x;
    return nullptr;
}

// Looks up by SHA-1 digest, so it finds the item made from an equal certificate even though the
// list holds a duplicate at another address. Null or a failed digest gives null.
TX509Base* TX509List::GetByPX509(X509* Cert) const {
    if (!Cert) return nullptr;
    unsigned char md[64];
    unsigned int n = 0;
    if (!f_X509_digest(Cert, f_EVP_sha1(), md, &n)) return nullptr;
    return GetByHash(AnsiString(reinterpret_cast<char*>(md), n));
}
