/*
 * Binds the OpenSSL 3 libraries at run time: the DLLs are loaded by name and their functions
 * reached through f_ pointers. LoadSsl and UnloadSsl keep a shared count under one critical
 * section, so the first load brings in both DLLs and the last unload releases them. A few small
 * functions rebuild older OpenSSL calls from those pointers, and the error functions turn the
 * library's error queue into message text. The pointers may be used only between a successful
 * LoadSsl and its matching UnloadSsl.
 */
#include "socket/NetSsleay.h"

#include "socket/NetLibrary.h"

// One entry list drives the definitions here and the resolve, missing and clear steps below, so a
// function added to the list takes part in all four.
NET_SSLEAY_ENTRIES(NET_DEFINE_ENTRY)

int SSL_CTRL_EXTRA_CHAIN_CERT = 14;

namespace {

constexpr uint64_t OPENSSL_INIT_LOAD_SSL_STRINGS = 0x00200000;
constexpr uint64_t OPENSSL_INIT_LOAD_CRYPTO_STRINGS = 0x00000002;

int Shim_SSL_library_init() { return f_OPENSSL_init_ssl(0, nullptr); }
void Shim_SSL_load_error_strings() {
    f_OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
// The old state numbers the socket layer tests: 3 once the handshake is done, else the
// connect (0x1000) or accept (0x2000) bit.
int Shim_SSL_state(const SSL* ssl) {
    // Tested first, so a server whose handshake is done gives 3 and not 0x2000.
    if (f_SSL_is_init_finished(ssl)) return 3;
    return f_SSL_is_server(ssl) ? 0x2000 : 0x1000;
}

// Guards the load count and both loads; made before any component can exist.
CRITICAL_SECTION& SslCritSect() {
    // The static initialiser runs once even if threads race to it. The section is never deleted,
    // so it stays usable during program shutdown.
    static CRITICAL_SECTION cs;
    static bool made = [] {
        InitializeCriticalSection(&cs);
        return true;
    }();
    (void)made;
    return cs;
}
int GSslLoadCount = 0;

// Leaves the section on scope exit, also when LoadSsl throws.
struct TCritGuard {
    TCritGuard() { _EnterCriticalSection(&SslCritSect()); }
    ~TCritGuard() { _LeaveCriticalSection(&SslCritSect()); }
};

}  // namespace

namespace NetSSLEAY {

// A change takes effect only while no handle is held, because Load returns at once otherwise.
AnsiString GSSLEAY_DLL_Name =
#ifdef _WIN64
    "libssl-3-x64.dll";
#else
    "libssl-3.dll";
#endif
HMODULE GSSLEAY_DLL_Handle = nullptr;
AnsiString GSSLEAY_DLL_FileName = "*NOT_LOADED*";
AnsiString GSSLEAY_DLL_FileVersion;
AnsiString GSSLEAY_DLL_FileDescription;

// True only if a FileVersion string was found; a missing description leaves that string empty
// without failing the call.
bool GetFileVerInfo(const AnsiString& AppName, AnsiString& FileVersion,
                    AnsiString& FileDescription) {
    FileVersion.clear();
    FileDescription.clear();
    DWORD dummy = 0;
    DWORD size = GetFileVersionInfoSizeA(AppName.c_str(), &dummy);
    if (size == 0) return false;
    std::vector<char> buf(size);
    if (!GetFileVersionInfoA(AppName.c_str(), 0, size, buf.data())) return false;
    AnsiString block = "040904E4";
    void* p = nullptr;
    UINT len = 0;
    if (VerQueryValueA(buf.data(), "\\VarFileInfo\\Translation", &p, &len) && p && len >= 4) {
        const Word* t = static_cast<const Word*>(p);
        // A zero language or code page falls back to 1033 or 1252, which in hex give the block
        // "040904e4".
        Word lang = t[0] ? t[0] : 1033, cp = t[1] ? t[1] : 1252;
        char tmp[16];
        wsprintfA(tmp, "%.4x%.4x", lang, cp);
        block = tmp;
    }
    bool ok = false;
    AnsiString base = "\\StringFileInfo\\" + block + "\\";
    if (VerQueryValueA(buf.data(), (base + "FileVersion").c_str(), &p, &len) && p) {
        FileVersion = static_cast<const char*>(p);
        ok = true;
    }
    if (VerQueryValueA(buf.data(), (base + "FileDescription").c_str(), &p, &len) && p)
        FileDescription = static_cast<const char*>(p);
    return ok;
}

// Throws if the DLL cannot be loaded, but returns false if it loaded with entries missing. The
// handle is then still set and a second call would return true, so the caller must Unload after
// false.
bool Load() {
    if (GSSLEAY_DLL_Handle) return true;
    GetFileVerInfo(GSSLEAY_DLL_Name, GSSLEAY_DLL_FileVersion, GSSLEAY_DLL_FileDescription);
    GSSLEAY_DLL_Handle = _LoadLibrary(GSSLEAY_DLL_Name.c_str());
    if (!GSSLEAY_DLL_Handle) {
        // Read at once, before building the message can overwrite it.
        DWORD err = GetLastError();
        if (err == ERROR_MOD_NOT_FOUND)
            throw ENetSsleayException("File not found: " + GSSLEAY_DLL_Name);
        throw ENetSsleayException("Unable to load " + GSSLEAY_DLL_Name + ". Win32 error #" +
                                  _IntToStr(err));
    }
    GSSLEAY_DLL_FileName = ModuleFileName(GSSLEAY_DLL_Handle);
    NET_RESOLVE_ENTRIES(NET_SSLEAY_ENTRIES, GSSLEAY_DLL_Handle);
    return WhichFailedToLoad().empty();
}

AnsiString WhichFailedToLoad() {
    AnsiString r;
    NET_MISSING_ENTRIES(NET_SSLEAY_ENTRIES, r);
    return r;
}

void Unload() {
    if (GSSLEAY_DLL_Handle) _FreeLibrary(GSSLEAY_DLL_Handle);
    GSSLEAY_DLL_Handle = nullptr;
    GSSLEAY_DLL_FileName = "*NOT_LOADED*";
    // The pointers led into the module just freed.
    NET_CLEAR_ENTRIES(NET_SSLEAY_ENTRIES);
}

}  // namespace NetSSLEAY

// OpenSSL offers this and the next calls as macros over its ctrl functions, so the DLL has no
// export to bind.
long f_SSL_CTX_set_session_cache_mode(SSL_CTX* ctx, long mode) {
    return f_SSL_CTX_ctrl(ctx, 44, mode, nullptr);
}
long f_SSL_CTX_sess_set_cache_size(SSL_CTX* ctx, long n) {
    return f_SSL_CTX_ctrl(ctx, 42, n, nullptr);
}
long f_SSL_CTX_add_extra_chain_cert(SSL_CTX* ctx, X509* x509) {
    return f_SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, x509);
}
int f_SSL_get_secure_renegotiation_support(SSL* ssl) {
    return static_cast<int>(f_SSL_ctrl(ssl, 76, 0, nullptr));
}
bool f_SSL_want_nothing(SSL* ssl) { return f_SSL_want(ssl) == 1; }
bool f_SSL_want_write(SSL* ssl) { return f_SSL_want(ssl) == 2; }
bool f_SSL_want_read(SSL* ssl) { return f_SSL_want(ssl) == 3; }
bool f_SSL_want_x509_lookup(SSL* ssl) { return f_SSL_want(ssl) == 4; }

void LoadSsl() {
    TCritGuard guard;
    if (GSslLoadCount == 0) {
        if (!NetLIBEAY::Load()) {
            // Gathered before Unload, which clears the pointers this list is made from.
            AnsiString missing = NetLIBEAY::WhichFailedToLoad();
            NetLIBEAY::Unload();
            throw ENetLibeayException("Unable to load LIBEAY DLL. Can't find" + missing);
        }
        if (!NetSSLEAY::Load()) {
            AnsiString missing = NetSSLEAY::WhichFailedToLoad();
            NetSSLEAY::Unload();
            NetLIBEAY::Unload();
            throw ENetSsleayException("Unable to load SSLEAY DLL. Can't find" + missing);
        }
        if (f_SSL_library_init() != 1) {
            NetSSLEAY::Unload();
            NetLIBEAY::Unload();
            throw ENetSsleayException("Unable to initialize the SSL library");
        }
        f_SSL_load_error_strings();
        DWORD seed = _GetTickCount();
        f_RAND_seed(&seed, sizeof seed);
    }
    // Reached only on success, so after a failure the count stays 0 and the next call tries again.
    ++GSslLoadCount;
}

void UnloadSsl() {
    TCritGuard guard;
    if (GSslLoadCount <= 0) return;
    // With two loads, the first unload takes the count from 2 to 1 and returns; the second reaches
    // 0 and cleans up.
    if (--GSslLoadCount > 0) return;
    // OPENSSL_cleanup is never called: a later load could not initialise the library again.
    if (f_ERR_remove_state) f_ERR_remove_state(0);
    if (f_CONF_modules_unload) f_CONF_modules_unload(1);
    if (f_ERR_free_strings) f_ERR_free_strings();
    if (f_EVP_cleanup) f_EVP_cleanup();
    if (f_CRYPTO_cleanup_all_ex_data) f_CRYPTO_cleanup_all_ex_data();
    // The SSL library depends on the crypto library, so it goes first.
    NetSSLEAY::Unload();
    NetLIBEAY::Unload();
}

int SslLoadCount() {
    TCritGuard guard;
    return GSslLoadCount;
}

// Takes errors off the calling thread's queue, oldest first. Without Dump only one is removed and
// the rest stay queued, so a caller that needs the code must peek beforehand, as
// RaiseLastOpenSslError does.
AnsiString OpenSslErrorText(bool Dump) {
    if (!f_ERR_get_error || !f_ERR_error_string_n) return "";
    char buf[121];
    unsigned long e = f_ERR_get_error();
    buf[0] = 0;
    f_ERR_error_string_n(e, buf, 120);
    AnsiString r = buf;
    if (Dump) {
        while ((e = f_ERR_get_error()) != 0) {
            f_ERR_error_string_n(e, buf, 120);
            r += "\r\n";
            r += buf;
        }
    }
    return r;
}

AnsiString OpenSslErrorMessage(bool Dump, const AnsiString& CustomMsg) {
    if (CustomMsg.empty()) return "\r\n" + OpenSslErrorText(Dump) + "\r\n";
    return "\r\n" + CustomMsg + "\r\n" + OpenSslErrorText(Dump) + "\r\n";
}
