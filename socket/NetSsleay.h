// Run-time binding of the TLS library, its macro functions, and the process-wide load count
// that every TLS component shares (LoadSsl / UnloadSsl).
#pragma once

#include "socket/NetLibeay.h"

// Gives failures of the TLS binding a type of their own below Exception, so a caller can catch
// them apart from other errors, or together with them through the base type.
UPD_DECLARE_EXCEPTION(ENetSsleayException, Exception)

struct SSL;
// Declared without a body, like the other library types here, because the library owns the layout:
// code holds pointers and goes through the entries below. OpenSSL counts references to a context
// and SSL_new takes one, so SSL_CTX_free may be called while connections made from the context are
// still in use.
struct SSL_CTX;
// Stands for the protocol choice handed to SSL_CTX_new. The method functions return pointers to
// the library's own static tables, hence the const: the caller frees nothing, but must drop the
// pointer when the library is unloaded.
struct SSL_METHOD;
// Reference counted in OpenSSL. SSL_get_session lends the connection's pointer, while
// SSL_get1_session adds a reference that the caller gives back with SSL_SESSION_free. A
// new-session callback that returns 1 keeps the reference it was handed; when it returns 0 the
// library drops that reference.
struct SSL_SESSION;
// Cipher descriptions belong to the library and are not freed by the caller.
// SSL_get_current_cipher gives null as long as no cipher has been negotiated, so its result needs
// a test before the bits are asked for.
struct SSL_CIPHER;

using SSL_verify_cb = int (*)(int, X509_STORE_CTX*);
using SSL_info_cb = void (*)(const SSL*, int, int);
using SSL_client_cert_cb = int (*)(SSL*, X509**, EVP_PKEY**);
using SSL_remove_session_cb = void (*)(SSL_CTX*, SSL_SESSION*);
using SSL_get_session_cb = SSL_SESSION* (*)(SSL*, const unsigned char*, int, int*);
using SSL_new_session_cb = int (*)(SSL*, SSL_SESSION*);

// Kinds as in the crypto binding. The 3.0 entry points at the end serve the macro functions
// whose control codes 3.0 dropped.
#define NET_SSLEAY_ENTRIES(X)                                                                      \
    X(R, int, SSL_do_handshake, (SSL*), "")                                                        \
    X(R, int, SSL_renegotiate, (SSL*), "")                                                         \
    X(R, int, SSL_renegotiate_pending, (const SSL*), "")                                           \
    X(S, int, SSL_library_init, (), "")                                                            \
    X(S, void, SSL_load_error_strings, (), "")                                                     \
    X(O, const SSL_METHOD*, SSLv2_method, (), "")                                                  \
    X(O, const SSL_METHOD*, SSLv2_client_method, (), "")                                           \
    X(O, const SSL_METHOD*, SSLv2_server_method, (), "")                                           \
    X(O, const SSL_METHOD*, SSLv3_method, (), "")                                                  \
    X(O, const SSL_METHOD*, SSLv3_client_method, (), "")                                           \
    X(O, const SSL_METHOD*, SSLv3_server_method, (), "")                                           \
    X(R, const SSL_METHOD*, SSLv23_method, (), "TLS_method")                                       \
    X(R, const SSL_METHOD*, SSLv23_client_method, (), "TLS_client_method")                         \
    X(R, const SSL_METHOD*, SSLv23_server_method, (), "TLS_server_method")                         \
    X(R, const SSL_METHOD*, TLSv1_method, (), "")                                                  \
    X(R, const SSL_METHOD*, TLSv1_client_method, (), "")                                           \
    X(R, const SSL_METHOD*, TLSv1_server_method, (), "")                                           \
    X(R, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD*), "")                                           \
    X(R, SSL*, SSL_new, (SSL_CTX*), "")                                                            \
    X(R, void, SSL_set_bio, (SSL*, BIO*, BIO*), "")                                                \
    X(R, int, SSL_set_session, (SSL*, SSL_SESSION*), "")                                           \
    X(R, SSL_SESSION*, SSL_get_session, (const SSL*), "")                                          \
    X(R, BIO*, SSL_get_rbio, (const SSL*), "")                                                     \
    X(R, BIO*, SSL_get_wbio, (const SSL*), "")                                                     \
    X(R, SSL_SESSION*, SSL_get1_session, (SSL*), "")                                               \
    X(R, void, SSL_SESSION_free, (SSL_SESSION*), "")                                               \
    X(R, long, SSL_SESSION_set_timeout, (SSL_SESSION*, long), "")                                  \
    X(R, long, SSL_SESSION_get_timeout, (const SSL_SESSION*), "")                                  \
    X(R, long, SSL_SESSION_set_time, (SSL_SESSION*, long), "")                                     \
    X(R, long, SSL_SESSION_get_time, (const SSL_SESSION*), "")                                     \
    X(R, SSL_SESSION*, d2i_SSL_SESSION, (SSL_SESSION**, const unsigned char**, long), "")          \
    X(R, int, i2d_SSL_SESSION, (const SSL_SESSION*, unsigned char**), "")                          \
    X(R, int, SSL_CTX_set_session_id_context, (SSL_CTX*, const unsigned char*, unsigned int), "")  \
    X(R, int, SSL_set_session_id_context, (SSL*, const unsigned char*, unsigned int), "")          \
    X(R, int, SSL_accept, (SSL*), "")                                                              \
    X(R, int, SSL_connect, (SSL*), "")                                                             \
    X(R, long, SSL_ctrl, (SSL*, int, long, void*), "")                                             \
    X(R, int, SSL_read, (SSL*, void*, int), "")                                                    \
    X(R, int, SSL_want, (const SSL*), "")                                                          \
    X(R, int, SSL_write, (SSL*, const void*, int), "")                                             \
    X(R, int, SSL_get_error, (const SSL*, int), "")                                                \
    X(R, int, SSL_get_shutdown, (const SSL*), "")                                                  \
    X(R, int, SSL_shutdown, (SSL*), "")                                                            \
    X(R, int, SSL_clear, (SSL*), "")                                                               \
    X(R, void, SSL_free, (SSL*), "")                                                               \
    X(R, int, SSL_set_ex_data, (SSL*, int, void*), "")                                             \
    X(R, void*, SSL_get_ex_data, (const SSL*, int), "")                                            \
    X(R, X509*, SSL_get_peer_certificate, (const SSL*), "SSL_get1_peer_certificate")               \
    X(R, OPENSSL_STACK*, SSL_get_peer_cert_chain, (const SSL*), "")                                \
    X(R, int, SSL_get_verify_depth, (const SSL*), "")                                              \
    X(R, long, SSL_get_verify_result, (const SSL*), "")                                            \
    X(R, void, SSL_set_verify_result, (SSL*, long), "")                                            \
    X(R, void, SSL_set_info_callback, (SSL*, SSL_info_cb), "")                                     \
    X(R, void, SSL_set_connect_state, (SSL*), "")                                                  \
    X(R, void, SSL_set_shutdown, (SSL*, int), "")                                                  \
    X(R, void, SSL_set_accept_state, (SSL*), "")                                                   \
    X(R, const char*, SSL_get_version, (const SSL*), "")                                           \
    X(R, int, SSL_version, (const SSL*), "")                                                       \
    X(R, const SSL_CIPHER*, SSL_get_current_cipher, (const SSL*), "")                              \
    X(S, int, SSL_state, (const SSL*), "")                                                         \
    X(R, const char*, SSL_state_string_long, (const SSL*), "")                                     \
    X(R, const char*, SSL_alert_type_string_long, (int), "")                                       \
    X(R, const char*, SSL_alert_desc_string_long, (int), "")                                       \
    X(R, int, SSL_CIPHER_get_bits, (const SSL_CIPHER*, int*), "")                                  \
    X(R, const char*, SSL_CIPHER_get_name, (const SSL_CIPHER*), "")                                \
    X(R, char*, SSL_CIPHER_description, (const SSL_CIPHER*, char*, int), "")                       \
    X(R, void, SSL_CTX_free, (SSL_CTX*), "")                                                       \
    X(R, void, SSL_CTX_set_info_callback, (SSL_CTX*, SSL_info_cb), "")                             \
    X(R, long, SSL_CTX_set_timeout, (SSL_CTX*, long), "")                                          \
    X(R, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX*, const char*), "")                     \
    X(R, int, SSL_CTX_use_certificate_file, (SSL_CTX*, const char*, int), "")                      \
    X(R, void, SSL_CTX_set_default_passwd_cb, (SSL_CTX*, pem_password_cb*), "")                    \
    X(R, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX*, void*), "")                      \
    X(R, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX*, const char*, int), "")                       \
    X(R, int, SSL_CTX_use_PrivateKey, (SSL_CTX*, EVP_PKEY*), "")                                   \
    X(R, int, SSL_CTX_load_verify_locations, (SSL_CTX*, const char*, const char*), "")             \
    X(R, int, SSL_CTX_set_default_verify_paths, (SSL_CTX*), "")                                    \
    X(R, void, SSL_CTX_set_verify, (SSL_CTX*, int, SSL_verify_cb), "")                             \
    X(R, void, SSL_set_verify, (SSL*, int, SSL_verify_cb), "")                                     \
    X(R, int, SSL_CTX_get_verify_mode, (const SSL_CTX*), "")                                       \
    X(R, int, SSL_CTX_get_verify_depth, (const SSL_CTX*), "")                                      \
    X(R, void, SSL_CTX_set_verify_depth, (SSL_CTX*, int), "")                                      \
    X(R, long, SSL_CTX_ctrl, (SSL_CTX*, int, long, void*), "")                                     \
    X(R, int, SSL_CTX_set_cipher_list, (SSL_CTX*, const char*), "")                                \
    X(R, int, SSL_CTX_set_ex_data, (SSL_CTX*, int, void*), "")                                     \
    X(R, void*, SSL_CTX_get_ex_data, (const SSL_CTX*, int), "")                                    \
    X(R, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX*), "")                                \
    X(R, X509*, SSL_CTX_get0_certificate, (const SSL_CTX*), "")                                    \
    X(R, int, SSL_CTX_set_trust, (SSL_CTX*, int), "")                                              \
    X(R, void, SSL_CTX_set_client_cert_cb, (SSL_CTX*, SSL_client_cert_cb), "")                     \
    X(R, SSL_client_cert_cb, SSL_CTX_get_client_cert_cb, (SSL_CTX*), "")                           \
    X(R, void, SSL_CTX_sess_set_remove_cb, (SSL_CTX*, SSL_remove_session_cb), "")                  \
    X(R, SSL_remove_session_cb, SSL_CTX_sess_get_remove_cb, (SSL_CTX*), "")                        \
    X(R, void, SSL_CTX_sess_set_get_cb, (SSL_CTX*, SSL_get_session_cb), "")                        \
    X(R, SSL_get_session_cb, SSL_CTX_sess_get_get_cb, (SSL_CTX*), "")                              \
    X(R, void, SSL_CTX_sess_set_new_cb, (SSL_CTX*, SSL_new_session_cb), "")                        \
    X(R, SSL_new_session_cb, SSL_CTX_sess_get_new_cb, (SSL_CTX*), "")                              \
    X(R, const unsigned char*, SSL_SESSION_get_id, (const SSL_SESSION*, unsigned int*), "")        \
    X(R, int, SSL_SESSION_set_ex_data, (SSL_SESSION*, int, void*), "")                             \
    X(R, void*, SSL_SESSION_get_ex_data, (const SSL_SESSION*, int), "")                            \
    X(R, int, SSL_CTX_add_client_CA, (SSL_CTX*, X509*), "")                                        \
    X(R, void, SSL_CTX_set_client_CA_list, (SSL_CTX*, OPENSSL_STACK*), "")                         \
    X(R, OPENSSL_STACK*, SSL_load_client_CA_file, (const char*), "")                               \
    X(R, int, SSL_get_ex_data_X509_STORE_CTX_idx, (), "")                                          \
    X(R, const BIO_METHOD*, BIO_f_ssl, (), "")                                                     \
    X(R, int, SSL_set_fd, (SSL*, int), "")                                                         \
    X(R, int, SSL_set_rfd, (SSL*, int), "")                                                        \
    X(R, int, SSL_set_wfd, (SSL*, int), "")                                                        \
    X(R, int, SSL_get_fd, (const SSL*), "")                                                        \
    X(R, int, SSL_get_rfd, (const SSL*), "")                                                       \
    X(R, int, SSL_get_wfd, (const SSL*), "")                                                       \
    X(R, SSL_CTX*, SSL_get_SSL_CTX, (const SSL*), "")                                              \
    X(R, int, OPENSSL_init_ssl, (uint64_t, const void*), "")                                       \
    X(R, uint64_t, SSL_CTX_set_options, (SSL_CTX*, uint64_t), "")                                  \
    X(R, uint64_t, SSL_CTX_get_options, (const SSL_CTX*), "")                                      \
    X(R, uint64_t, SSL_CTX_clear_options, (SSL_CTX*, uint64_t), "")                                \
    X(R, uint64_t, SSL_set_options, (SSL*, uint64_t), "")                                          \
    X(R, uint64_t, SSL_get_options, (const SSL*), "")                                              \
    X(R, int, SSL_session_reused, (const SSL*), "")                                                \
    X(R, int, SSL_is_init_finished, (const SSL*), "")                                              \
    X(R, int, SSL_is_server, (const SSL*), "")

// Runs NET_DECLARE_ENTRY over each row, so a further library function needs just one more row. A
// row holds the kind, the return type, the name, the parameter list and a string. The parameter
// list keeps its parentheses so that its commas do not split it into several macro arguments, and
// the callback aliases above let a function pointer stand as a plain return type. Where the string
// holds a name, it is the one newer OpenSSL libraries use for that function: TLS_method for
// SSLv23_method, SSL_get1_peer_certificate for SSL_get_peer_certificate.
NET_SSLEAY_ENTRIES(NET_DECLARE_ENTRY)

namespace NetSSLEAY {
// The state of the loaded module sits in five variables, declared extern here so that every
// includer shares one set. None is const: an assignment anywhere changes the value for the whole
// process.
extern AnsiString GSSLEAY_DLL_Name;
// A module handle is good while the module stays loaded. Function addresses taken from it end with
// it, so no entry of the table may be called once the module has been freed.
extern HMODULE GSSLEAY_DLL_Handle;
extern AnsiString GSSLEAY_DLL_FileName;
// Held as text, so comparing two versions with < goes character by character: "1.10" sorts before
// "1.9". Split it into numbers before testing for a minimum version.
extern AnsiString GSSLEAY_DLL_FileVersion;
extern AnsiString GSSLEAY_DLL_FileDescription;

// Tells the outcome by its result, which has to be tested before an entry of the table is called.
// Components that share the library with others go through the counted LoadSsl below instead.
bool Load();
// Returned by value, so the caller owns the text and may keep it across a later Load or Unload.
AnsiString WhichFailedToLoad();
// Has no parameter that says who is calling, and so cannot spare other users of the library. A
// component that came in through LoadSsl leaves through UnloadSsl, which respects the count.
void Unload();
// Answers through the two string references, so the caller passes variables of its own and looks
// at the result before it relies on them.
bool GetFileVerInfo(const AnsiString& AppName, AnsiString& FileVersion,
                    AnsiString& FileDescription);
}  // namespace NetSSLEAY

// The control code that OpenSSL's SSL_CTX_add_extra_chain_cert macro passes to SSL_CTX_ctrl. Here
// it is a variable and not a macro or constant, so it cannot serve as a case label or an array
// size.
extern int SSL_CTRL_EXTRA_CHAIN_CERT;

// 3.0's option bits (64 bits wide).
constexpr uint64_t SSL_OP_ALL_3 = 0x80000850ULL;
// A single bit, number 14, to be joined with SSL_OP_ALL_3 by a bitwise or: 0x80000850 | 0x4000
// gives 0x80004850. Both are 64 bits wide to match SSL_CTX_set_options. They must not travel
// through the long of SSL_CTX_ctrl, which has 32 bits on Windows: there 0x80000850 would turn
// negative, and bits above 31 would be lost.
constexpr uint64_t SSL_OP_NO_TICKET_3 = 0x00004000ULL;

// OpenSSL offers this call as a macro over SSL_CTX_ctrl and exports no function of that name, so
// it cannot be a row of the table and needs a function here. The macro's result is the previous
// mode, which lets a caller put it back later.
long f_SSL_CTX_set_session_cache_mode(SSL_CTX* ctx, long mode);
// Another macro over SSL_CTX_ctrl in OpenSSL, where the result is the previous size and a size of
// 0 means no limit rather than no cache. To turn caching off, set the cache mode instead.
long f_SSL_CTX_sess_set_cache_size(SSL_CTX* ctx, long n);
// In OpenSSL a successful call hands the certificate over to the context, so the caller must not
// free x509 afterwards; after a result of 0 it still belongs to the caller. To keep using the
// certificate elsewhere, take a reference of its own first.
long f_SSL_CTX_add_extra_chain_cert(SSL_CTX* ctx, X509* x509);
// Asks about the peer, so the answer means something once the handshake has exchanged the
// extensions. A connection that has not got that far has nothing to report yet.
int f_SSL_get_secure_renegotiation_support(SSL* ssl);
// OpenSSL defines this and the three tests below as comparisons of SSL_want with one code each.
// SSL_want holds one code at a time, so two of the four cannot be true for the same state.
bool f_SSL_want_nothing(SSL* ssl);
// True when the last operation stopped because the transport could not take more data. This can
// happen during SSL_read too, since a handshake step may have to send first.
bool f_SSL_want_write(SSL* ssl);
// The mirror case: even an SSL_write may have to wait for incoming data. The stopped call is then
// repeated after data has arrived.
bool f_SSL_want_read(SSL* ssl);
// Goes with the client certificate callback: OpenSSL suspends the handshake in this state when the
// callback asks to be called again, and it resumes when the handshake call is repeated.
bool f_SSL_want_x509_lookup(SSL* ssl);

// The process-wide pair: the first LoadSsl loads and initialises both libraries, the last
// UnloadSsl releases them. Thread-safe.
void LoadSsl();
// Owed once for each LoadSsl, and called after the component has freed its own connections,
// contexts and sessions, because the last call takes away the code that frees them. With two
// components loaded, the first UnloadSsl brings the count from 2 to 1 and keeps the libraries; the
// second brings it to 0 and releases them.
void UnloadSsl();
// A snapshot for information: another thread may load or unload right after the return, so a
// result above 0 does not keep the libraries loaded. Hold a LoadSsl of your own for that.
int SslLoadCount();

// The oldest error of the queue as text; with Dump, every queued error, one per line.
AnsiString OpenSslErrorText(bool Dump);
// An exception's text: CustomMsg (when given) above OpenSslErrorText, as its own lines.
AnsiString OpenSslErrorMessage(bool Dump, const AnsiString& CustomMsg);
