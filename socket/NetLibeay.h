// Run-time binding of the crypto library: one function pointer per entry point, loaded on
// demand, and the small functions that stand in for its header macros.
//
// The library is the 3.0 series. The entry points keep the names the TLS units call; a name
// 3.0 renamed with the same signature is resolved under its new name into the old slot, the
// init, cleanup and locking entry points (which 3.0 does itself) are local stand-ins, and a
// name with no replacement is optional.
#pragma once

#include "base/SysUtils.h"
#include "socket/NetEntryTable.h"

#include <cstddef>
#include <cstdint>

// Load throws this when the DLL cannot be loaded or its version lies outside the accepted window.
// Missing entry points are not thrown; Load reports them by returning false.
UPD_DECLARE_EXCEPTION(ENetLibeayException, Exception)

// Opaque handles of the library.
struct BIO;
// Describes a kind of BIO. BIO_s_mem returns a table owned by the library, which is passed to
// BIO_new and not freed.
struct BIO_METHOD;
// Reference counted inside the library: X509_free drops one reference, and the object goes with
// the last one. X509_dup makes a separate copy that needs its own X509_free.
struct X509;
// X509_STORE_add_crl takes a reference of its own, so the caller still has to release its pointer
// with X509_CRL_free.
struct X509_CRL;
// In the table only PEM_write_bio_X509_REQ takes it; no entry there creates or frees one.
struct X509_REQ;
// A name got from X509_get_issuer_name or X509_get_subject_name belongs to the certificate and
// must not be freed. Only one made with X509_NAME_new goes to X509_NAME_free, also after
// X509_set_issuer_name, which copies it.
struct X509_NAME;
// Reached by index, from 0 to X509_NAME_entry_count - 1. The entry belongs to its name, as do the
// object and the data read from it.
struct X509_NAME_ENTRY;
// X509_get_ext returns a pointer into the certificate, so it is valid only while the certificate
// lives and is not freed by the caller.
struct X509_EXTENSION;
// The stack from X509_STORE_get0_objects is the store's own. Hold X509_STORE_lock while walking
// it, since another thread may add certificates, and neither free nor change it.
struct X509_STORE;
// State of one chain verification. X509_STORE_CTX_init has to come between creating it and
// X509_verify_cert; the error, depth and current certificate can then be read, until cleanup or
// free.
struct X509_STORE_CTX;
// Ownership depends on the source: one from X509_STORE_add_lookup belongs to the store and goes
// with it, while one from X509_LOOKUP_new needs X509_LOOKUP_free.
struct X509_LOOKUP;
// X509_LOOKUP_file and X509_LOOKUP_hash_dir return tables owned by the library; they are passed on
// and not freed.
struct X509_LOOKUP_METHOD;
// An item of a store, holding a certificate or a CRL. The two get0 functions return null when it
// holds the other kind, and what they return is still owned by the item.
struct X509_OBJECT;
// Index and id are different numbers. X509_PURPOSE_get0 takes an index below
// X509_PURPOSE_get_count, while X509_check_purpose wants the id that X509_PURPOSE_get_id reads
// from the item.
struct X509_PURPOSE;
// Apart from the function that frees it, no entry in the table uses this type.
struct X509_PUBKEY;
// Like X509_PUBKEY, it occurs in the table only in its free function.
struct X509_PKEY;
// Reference counted: EVP_PKEY_up_ref adds an owner and EVP_PKEY_free removes one. X509_get_pubkey
// returns a reference that the caller must free, and each extra owner needs its own matching free.
struct EVP_PKEY;
// EVP_sha1 and EVP_md5 return descriptions owned by the library. They select the digest for
// X509_digest or X509_sign and are not freed.
struct EVP_MD;
// EVP_get_cipherbyname returns null for an unknown name, so check it before passing it on:
// PEM_write_bio_PrivateKey takes a null cipher to mean "write the key unencrypted".
struct EVP_CIPHER;
// Its layout is not declared, so code here can only pass a pointer on to PEM_do_header and cannot
// create one.
struct EVP_CIPHER_INFO;
// After a successful EVP_PKEY_assign the key object owns the RSA structure and frees it. Freeing
// it separately would release it twice.
struct RSA;
// Needed in the table only for the signature of DSA_print.
struct DSA;
// Needed in the table only for the signature of EC_KEY_print.
struct EC_KEY;
// An object identifier. OBJ_obj2nid turns it into the library's number and gives 0 for one it does
// not know; i2a_ASN1_OBJECT can still print such an identifier in dotted form.
struct ASN1_OBJECT;
// A template telling the library how a type is encoded. A value decoded by ASN1_item_d2i must be
// released by ASN1_item_free with the same item, because the template also says what there is to
// free.
struct ASN1_ITEM;
// Stands for whatever type the ASN1_ITEM describes. Callers cast it to that type, and nothing
// checks that the cast fits the item.
struct ASN1_VALUE;
// Built in order: PKCS7_set_type comes first, because PKCS7_content_new and PKCS7_add_certificate
// depend on the type and fail for one that has no place for them.
struct PKCS7;
// PKCS12_parse hands out the key, the certificate and the stack of further certificates as new
// objects. The caller frees each of them, separately from PKCS12_free.
struct PKCS12;
// An untyped list of pointers. sk_free releases only the list, while sk_pop_free also calls the
// given function on each element; choose by who owns the elements. sk_num gives -1 for a null
// stack, so a loop that counts up from 0 simply does not run.
struct OPENSSL_STACK;

// ASN1_STRING is still a public structure in 3.0 (also ASN1_INTEGER, ASN1_TIME and the rest).
struct ASN1_STRING {
    // Byte count of data. The field order and widths are the library's, and this structure is read
    // directly in its memory, so nothing here may be reordered or resized.
    int length;
    // The ASN.1 tag, which decides how data is read: Asn1ToString treats 4 as raw bytes, 12 as
    // UTF-8 and 30 as two-byte characters.
    int type;
    // Not a C string: a terminating zero is not promised and zeros may occur inside, so length is
    // the limit. The bytes belong to the structure.
    unsigned char* data;
    // Not read by the conversions here, but it keeps the structure at its full size.
    long flags;
};
using ASN1_INTEGER = ASN1_STRING;
using ASN1_TIME = ASN1_STRING;
using ASN1_OCTET_STRING = ASN1_STRING;

// A PEM item; public in 3.0 (only the leading fields are read here).
struct X509_INFO {
    // Null when the PEM item holds no certificate, so test it before use. It belongs to the item,
    // and X509_INFO_free releases it.
    X509* x509;
    // Null when the item holds no CRL. The library's structure goes on after this field, so use
    // items only through pointers the library returned; creating or copying one here would be too
    // small.
    X509_CRL* crl;
};

// One value of an extension printed as a list (name=value).
struct CONF_VALUE {
    // Unused by code that needs only name and value, but it must stay: it puts name at offset 8
    // and value at offset 16 in a 64-bit build.
    char* section;
    // Can be null when an entry is only a value, so check it before printing.
    char* name;
    // Can be null when an entry is only a name. The strings are released with the entry by
    // X509V3_conf_free.
    char* value;
};

using pem_password_cb = int(char* buf, int size, int rwflag, void* userdata);
using X509_STORE_CTX_verify_cb = int (*)(int ok, X509_STORE_CTX* ctx);
// Application data kept with the library's objects: made, copied and freed with them.
struct CRYPTO_EX_DATA;
using CRYPTO_EX_new = void(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                           void* argp);
using CRYPTO_EX_free = CRYPTO_EX_new;
using CRYPTO_EX_dup = int(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA* from, void** from_d, int idx,
                          long argl, void* argp);
using ASN1_ITEM_EXP = const ASN1_ITEM*();

// The extension method table of the X.509 v3 code; public in 3.0.
struct X509V3_EXT_METHOD {
    // The library's number for the extension type, usable with OBJ_nid2sn and OBJ_nid2ln to get
    // its name.
    int ext_nid;
    // Together with ext_nid it fills 8 bytes, so in a 64-bit build the first pointer below sits at
    // offset 8 without padding.
    int ext_flags;
    // When this is set, the library works from the template and ignores the next four pointers. It
    // is a function that returns the item, so fetch the item with ASN1_ITEM_ptr after checking for
    // null.
    ASN1_ITEM_EXP* it;
    // This and the next three serve older extensions, which have no template; they may be null
    // when it is set.
    void* (*ext_new)();
    // Releases a value made by d2i of the same method; with a template, ASN1_item_free does this
    // instead.
    void (*ext_free)(void*);
    // Decodes the extension's bytes. It moves the caller's pointer past what it has read, so pass
    // a copy if the start is needed again.
    void* (*d2i)(void*, const unsigned char**, long);
    // Returns the encoded length. With a null output it only measures, which allows a first call
    // to size the buffer.
    int (*i2d)(const void*, unsigned char**);
    // The printing functions i2s, i2v and i2r are alternatives, and a method usually fills just
    // one, so test each for null. This one returns a string allocated by the library, to be
    // released with CRYPTO_free.
    char* (*i2s)(const X509V3_EXT_METHOD*, void*);
    // Reverse of i2s: builds the value from configuration text. The second argument is the
    // library's context, passed as an untyped pointer.
    void* (*s2i)(const X509V3_EXT_METHOD*, void*, const char*);
    // Gives the value as a stack of CONF_VALUE, appended to the stack passed in or to a new one
    // when that is null. Release it with sk_pop_free and X509V3_conf_free, since sk_free alone
    // would leak the entries.
    OPENSSL_STACK* (*i2v)(const X509V3_EXT_METHOD*, void*, OPENSSL_STACK*);
    // Reverse of i2v: builds the value from a stack of CONF_VALUE.
    void* (*v2i)(const X509V3_EXT_METHOD*, void*, OPENSSL_STACK*);
    // Writes straight to the BIO, indented by the last argument, for values that fit neither one
    // string nor a list.
    int (*i2r)(const X509V3_EXT_METHOD*, void*, BIO*, int);
    // Reverse of i2r, from a single configuration string.
    void* (*r2i)(const X509V3_EXT_METHOD*, void*, const char*);
    // Closes the layout, at offset 96 in a 64-bit build. A changed field above would shift this
    // one and make the library's function pointers be read from the wrong places.
    void* usr_data;
};

// R: must resolve (under the library's own name, or under the 3.0 name given last);
// S: a local stand-in, nothing is resolved; O: optional, 3.0 has no such entry point.
// The entry points after the first block are 3.0's own, used by the macro functions.
#define NET_LIBEAY_ENTRIES(X)                                                                      \
    X(R, unsigned long, SSLeay, (), "OpenSSL_version_num")                                         \
    X(R, const char*, SSLeay_version, (int), "OpenSSL_version")                                    \
    X(R, unsigned long, ERR_get_error_line_data, (const char**, int*, const char**, int*), "")     \
    X(R, unsigned long, ERR_peek_error, (), "")                                                    \
    X(R, unsigned long, ERR_peek_last_error, (), "")                                               \
    X(R, unsigned long, ERR_get_error, (), "")                                                     \
    X(R, char*, ERR_error_string, (unsigned long, char*), "")                                      \
    X(R, void, ERR_error_string_n, (unsigned long, char*, size_t), "")                             \
    X(R, void, ERR_clear_error, (), "")                                                            \
    X(R, void, ERR_remove_state, (unsigned long), "")                                              \
    X(S, void, ERR_free_strings, (), "")                                                           \
    X(R, void, RAND_seed, (const void*, int), "")                                                  \
    X(R, BIO*, BIO_new, (const BIO_METHOD*), "")                                                   \
    X(R, BIO*, BIO_new_socket, (int, int), "")                                                     \
    X(R, BIO*, BIO_new_fd, (int, int), "")                                                         \
    X(R, BIO*, BIO_new_file, (const char*, const char*), "")                                       \
    X(R, BIO*, BIO_new_mem_buf, (const void*, int), "")                                            \
    X(R, int, BIO_new_bio_pair, (BIO**, size_t, BIO**, size_t), "")                                \
    X(R, long, BIO_ctrl, (BIO*, int, long, void*), "")                                             \
    X(R, size_t, BIO_ctrl_pending, (BIO*), "")                                                     \
    X(R, size_t, BIO_ctrl_get_write_guarantee, (BIO*), "")                                         \
    X(R, size_t, BIO_ctrl_get_read_request, (BIO*), "")                                            \
    X(R, int, BIO_read, (BIO*, void*, int), "")                                                    \
    X(R, int, BIO_nread, (BIO*, char**, int), "")                                                  \
    X(R, int, BIO_nread0, (BIO*, char**), "")                                                      \
    X(R, int, BIO_nwrite, (BIO*, char**, int), "")                                                 \
    X(R, int, BIO_nwrite0, (BIO*, char**), "")                                                     \
    X(R, int, BIO_write, (BIO*, const void*, int), "")                                             \
    X(R, int, BIO_free, (BIO*), "")                                                                \
    X(R, int, BIO_gets, (BIO*, char*, int), "")                                                    \
    X(R, int, BIO_puts, (BIO*, const char*), "")                                                   \
    X(R, BIO*, BIO_push, (BIO*, BIO*), "")                                                         \
    X(R, const BIO_METHOD*, BIO_s_mem, (), "")                                                     \
    X(R, BIO*, BIO_get_retry_BIO, (BIO*, int*), "")                                                \
    X(R, int, BIO_get_retry_reason, (BIO*), "")                                                    \
    X(R, X509*, d2i_X509_bio, (BIO*, X509**), "")                                                  \
    X(R, int, i2d_X509_bio, (BIO*, X509*), "")                                                     \
    X(R, EVP_PKEY*, d2i_PrivateKey_bio, (BIO*, EVP_PKEY**), "")                                    \
    X(R, int, i2d_PrivateKey_bio, (BIO*, EVP_PKEY*), "")                                           \
    X(R, X509*, d2i_X509, (X509**, const unsigned char**, long), "")                               \
    X(R, PKCS12*, d2i_PKCS12_bio, (BIO*, PKCS12**), "")                                            \
    X(R, int, i2d_PKCS12_bio, (BIO*, PKCS12*), "")                                                 \
    X(R, PKCS7*, d2i_PKCS7_bio, (BIO*, PKCS7**), "")                                               \
    X(S, int, CRYPTO_add_lock, (int*, int, int, const char*, int), "")                             \
    X(S, int, CRYPTO_num_locks, (), "")                                                            \
    X(S, void, CRYPTO_set_locking_callback, (void*), "")                                           \
    X(S, void, CRYPTO_set_id_callback, (void*), "")                                                \
    X(S, void, CRYPTO_set_dynlock_create_callback, (void*), "")                                    \
    X(S, void, CRYPTO_set_dynlock_lock_callback, (void*), "")                                      \
    X(S, void, CRYPTO_set_dynlock_destroy_callback, (void*), "")                                   \
    X(S, void, CRYPTO_cleanup_all_ex_data, (), "")                                                 \
    X(R, X509*, X509_dup, (X509*), "")                                                             \
    X(R, int, X509_check_ca, (X509*), "")                                                          \
    X(R, X509_STORE*, X509_STORE_new, (), "")                                                      \
    X(R, void, X509_STORE_free, (X509_STORE*), "")                                                 \
    X(R, int, X509_STORE_add_cert, (X509_STORE*, X509*), "")                                       \
    X(R, int, X509_STORE_add_crl, (X509_STORE*, X509_CRL*), "")                                    \
    X(R, X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE*, X509_LOOKUP_METHOD*), "")              \
    X(R, int, X509_STORE_set_flags, (X509_STORE*, unsigned long), "")                              \
    X(R, int, X509_STORE_lock, (X509_STORE*), "")                                                  \
    X(R, int, X509_STORE_unlock, (X509_STORE*), "")                                                \
    X(R, OPENSSL_STACK*, X509_STORE_get0_objects, (const X509_STORE*), "")                         \
    X(R, int, X509_OBJECT_get_type, (const X509_OBJECT*), "")                                      \
    X(R, X509*, X509_OBJECT_get0_X509, (const X509_OBJECT*), "")                                   \
    X(R, X509_CRL*, X509_OBJECT_get0_X509_CRL, (const X509_OBJECT*), "")                           \
    X(R, int, X509_CRL_digest, (const X509_CRL*, const EVP_MD*, unsigned char*, unsigned int*),    \
      "")                                                                                          \
    X(R, X509_STORE_CTX*, X509_STORE_CTX_new, (), "")                                              \
    X(R, void, X509_STORE_CTX_free, (X509_STORE_CTX*), "")                                         \
    X(R, int, X509_STORE_CTX_init, (X509_STORE_CTX*, X509_STORE*, X509*, OPENSSL_STACK*), "")      \
    X(R, void, X509_STORE_CTX_cleanup, (X509_STORE_CTX*), "")                                      \
    X(R, void*, X509_STORE_CTX_get_ex_data, (X509_STORE_CTX*, int), "")                            \
    X(R, X509*, X509_STORE_CTX_get_current_cert, (X509_STORE_CTX*), "")                            \
    X(R, int, X509_STORE_CTX_get_error, (X509_STORE_CTX*), "")                                     \
    X(R, void, X509_STORE_CTX_set_error, (X509_STORE_CTX*, int), "")                               \
    X(R, int, X509_STORE_CTX_get_error_depth, (X509_STORE_CTX*), "")                               \
    X(R, OPENSSL_STACK*, X509_STORE_CTX_get_chain, (X509_STORE_CTX*), "X509_STORE_CTX_get0_chain") \
    X(R, void, X509_STORE_CTX_trusted_stack, (X509_STORE_CTX*, OPENSSL_STACK*),                    \
      "X509_STORE_CTX_set0_trusted_stack")                                                         \
    X(R, int, X509_STORE_CTX_set_purpose, (X509_STORE_CTX*, int), "")                              \
    X(R, void, X509_STORE_CTX_set_verify_cb, (X509_STORE_CTX*, X509_STORE_CTX_verify_cb), "")      \
    X(R, int, X509_STORE_CTX_set_ex_data, (X509_STORE_CTX*, int, void*), "")                       \
    X(R, int, X509_load_crl_file, (X509_LOOKUP*, const char*, int), "")                            \
    X(R, X509_LOOKUP_METHOD*, X509_LOOKUP_file, (), "")                                            \
    X(R, X509_LOOKUP_METHOD*, X509_LOOKUP_hash_dir, (), "")                                        \
    X(R, X509_LOOKUP*, X509_LOOKUP_new, (X509_LOOKUP_METHOD*), "")                                 \
    X(R, void, X509_LOOKUP_free, (X509_LOOKUP*), "")                                               \
    X(R, int, X509_LOOKUP_by_issuer_serial,                                                        \
      (X509_LOOKUP*, int, const X509_NAME*, const ASN1_INTEGER*, X509_OBJECT*), "")                \
    X(R, int, X509_LOOKUP_by_fingerprint,                                                          \
      (X509_LOOKUP*, int, const unsigned char*, int, X509_OBJECT*), "")                            \
    X(R, int, X509_LOOKUP_ctrl, (X509_LOOKUP*, int, const char*, long, char**), "")                \
    X(R, int, X509_check_issued, (X509*, X509*), "")                                               \
    X(R, int, X509_verify_cert, (X509_STORE_CTX*), "")                                             \
    X(R, const char*, X509_verify_cert_error_string, (long), "")                                   \
    X(R, X509_NAME*, X509_get_issuer_name, (const X509*), "")                                      \
    X(R, X509_NAME*, X509_get_subject_name, (const X509*), "")                                     \
    X(R, ASN1_INTEGER*, X509_get_serialNumber, (X509*), "")                                        \
    X(R, char*, X509_NAME_oneline, (const X509_NAME*, char*, int), "")                             \
    X(R, int, X509_NAME_get_text_by_NID, (const X509_NAME*, int, char*, int), "")                  \
    X(R, int, X509_NAME_get_index_by_NID, (const X509_NAME*, int, int), "")                        \
    X(R, void, X509_NAME_free, (X509_NAME*), "")                                                   \
    X(R, int, X509_NAME_cmp, (const X509_NAME*, const X509_NAME*), "")                             \
    X(R, X509_EXTENSION*, X509_get_ext, (const X509*, int), "")                                    \
    X(R, int, X509_get_ext_count, (const X509*), "")                                               \
    X(R, void, X509_free, (X509*), "")                                                             \
    X(R, void, X509_CRL_free, (X509_CRL*), "")                                                     \
    X(R, const X509V3_EXT_METHOD*, X509V3_EXT_get, (X509_EXTENSION*), "")                          \
    X(R, int, X509V3_EXT_print, (BIO*, X509_EXTENSION*, unsigned long, int), "")                   \
    X(R, void*, X509V3_EXT_d2i, (X509_EXTENSION*), "")                                             \
    X(R, void, X509V3_conf_free, (CONF_VALUE*), "")                                                \
    X(R, ASN1_OBJECT*, X509_EXTENSION_get_object, (X509_EXTENSION*), "")                           \
    X(R, ASN1_OCTET_STRING*, X509_EXTENSION_get_data, (X509_EXTENSION*), "")                       \
    X(R, int, X509_EXTENSION_get_critical, (const X509_EXTENSION*), "")                            \
    X(R, unsigned long, X509_subject_name_hash, (X509*), "")                                       \
    X(R, int, X509_print, (BIO*, X509*), "")                                                       \
    X(R, int, X509_digest, (const X509*, const EVP_MD*, unsigned char*, unsigned int*), "")        \
    X(R, int, X509_check_private_key, (const X509*, const EVP_PKEY*), "")                          \
    X(R, const EVP_MD*, EVP_sha1, (), "")                                                          \
    X(R, const EVP_MD*, EVP_md5, (), "")                                                           \
    X(R, EVP_PKEY*, EVP_PKEY_new, (), "")                                                          \
    X(R, void, EVP_PKEY_free, (EVP_PKEY*), "")                                                     \
    X(R, int, EVP_PKEY_assign, (EVP_PKEY*, int, void*), "")                                        \
    X(R, int, EVP_PKEY_size, (const EVP_PKEY*), "EVP_PKEY_get_size")                               \
    X(R, int, EVP_PKEY_bits, (const EVP_PKEY*), "EVP_PKEY_get_bits")                               \
    X(R, const EVP_CIPHER*, EVP_get_cipherbyname, (const char*), "")                               \
    X(R, const EVP_CIPHER*, EVP_des_ede3_cbc, (), "")                                              \
    X(S, void, EVP_cleanup, (), "")                                                                \
    X(R, RSA*, RSA_generate_key, (int, unsigned long, void (*)(int, int, void*), void*), "")       \
    X(R, int, RSA_print, (BIO*, const RSA*, int), "")                                              \
    X(R, int, DSA_print, (BIO*, const DSA*, int), "")                                              \
    X(R, int, EC_KEY_print, (BIO*, const EC_KEY*, int), "")                                        \
    X(R, const char*, OBJ_nid2sn, (int), "")                                                       \
    X(R, const char*, OBJ_nid2ln, (int), "")                                                       \
    X(R, int, OBJ_obj2nid, (const ASN1_OBJECT*), "")                                               \
    X(R, int, sk_num, (const OPENSSL_STACK*), "OPENSSL_sk_num")                                    \
    X(R, void*, sk_value, (const OPENSSL_STACK*, int), "OPENSSL_sk_value")                         \
    X(R, OPENSSL_STACK*, sk_new_null, (), "OPENSSL_sk_new_null")                                   \
    X(R, void, sk_free, (OPENSSL_STACK*), "OPENSSL_sk_free")                                       \
    X(R, void, sk_pop_free, (OPENSSL_STACK*, void (*)(void*)), "OPENSSL_sk_pop_free")              \
    X(R, int, sk_push, (OPENSSL_STACK*, const void*), "OPENSSL_sk_push")                           \
    X(R, void*, sk_delete, (OPENSSL_STACK*, int), "OPENSSL_sk_delete")                             \
    X(R, void*, sk_pop, (OPENSSL_STACK*), "OPENSSL_sk_pop")                                        \
    X(R, int, sk_find, (OPENSSL_STACK*, const void*), "OPENSSL_sk_find")                           \
    X(R, int, sk_insert, (OPENSSL_STACK*, const void*, int), "OPENSSL_sk_insert")                  \
    X(R, OPENSSL_STACK*, sk_dup, (const OPENSSL_STACK*), "OPENSSL_sk_dup")                         \
    X(R, void*, sk_set, (OPENSSL_STACK*, int, const void*), "OPENSSL_sk_set")                      \
    X(R, int, PEM_write_bio_X509, (BIO*, X509*), "")                                               \
    X(R, int, PEM_write_bio_X509_REQ, (BIO*, X509_REQ*), "")                                       \
    X(R, int, PEM_write_bio_X509_CRL, (BIO*, X509_CRL*), "")                                       \
    X(R, X509_CRL*, PEM_read_bio_X509_CRL, (BIO*, X509_CRL**, pem_password_cb*, void*), "")        \
    X(R, X509*, PEM_read_bio_X509, (BIO*, X509**, pem_password_cb*, void*), "")                    \
    X(R, PKCS7*, PEM_read_bio_PKCS7, (BIO*, PKCS7**, pem_password_cb*, void*), "")                 \
    X(R, int, PEM_write_bio_PKCS7, (BIO*, PKCS7*), "")                                             \
    X(R, int, PEM_do_header, (EVP_CIPHER_INFO*, unsigned char*, long*, pem_password_cb*, void*),   \
      "")                                                                                          \
    X(R, OPENSSL_STACK*, PEM_X509_INFO_read_bio, (BIO*, OPENSSL_STACK*, pem_password_cb*, void*),  \
      "")                                                                                          \
    X(R, int, PEM_write_bio_PrivateKey,                                                            \
      (BIO*, EVP_PKEY*, const EVP_CIPHER*, unsigned char*, int, pem_password_cb*, void*), "")      \
    X(R, EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO*, EVP_PKEY**, pem_password_cb*, void*), "")      \
    X(R, void, CRYPTO_free, (void*, const char*, int), "")                                         \
    X(R, int, CRYPTO_get_ex_new_index,                                                             \
      (int, long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*), "")                     \
    X(R, ASN1_OBJECT*, X509_NAME_ENTRY_get_object, (const X509_NAME_ENTRY*), "")                   \
    X(R, X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME*, int), "")                       \
    X(R, int, X509_NAME_entry_count, (const X509_NAME*), "")                                       \
    X(R, ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY*), "")                     \
    X(R, int, X509_set_version, (X509*, long), "")                                                 \
    X(R, int, ASN1_STRING_to_UTF8, (unsigned char**, const ASN1_STRING*), "")                      \
    X(R, int, ASN1_INTEGER_set, (ASN1_INTEGER*, long), "")                                         \
    X(R, long, ASN1_INTEGER_get, (const ASN1_INTEGER*), "")                                        \
    X(R, int, ASN1_STRING_print, (BIO*, const ASN1_STRING*), "")                                   \
    X(R, ASN1_VALUE*, ASN1_item_d2i,                                                               \
      (ASN1_VALUE**, const unsigned char**, long, const ASN1_ITEM*), "")                           \
    X(R, void, ASN1_item_free, (ASN1_VALUE*, const ASN1_ITEM*), "")                                \
    X(R, void, ASN1_STRING_free, (ASN1_STRING*), "")                                               \
    X(R, int, i2a_ASN1_OBJECT, (BIO*, const ASN1_OBJECT*), "")                                     \
    X(R, ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME*, long), "")                                      \
    X(R, int, X509_set_pubkey, (X509*, EVP_PKEY*), "")                                             \
    X(R, X509*, X509_new, (), "")                                                                  \
    X(R, int, X509_NAME_add_entry_by_txt,                                                          \
      (X509_NAME*, const char*, int, const unsigned char*, int, int, int), "")                     \
    X(R, int, X509_NAME_add_entry_by_NID,                                                          \
      (X509_NAME*, int, int, const unsigned char*, int, int, int), "")                             \
    X(R, X509_NAME*, X509_NAME_new, (), "")                                                        \
    X(R, int, X509_set_issuer_name, (X509*, const X509_NAME*), "")                                 \
    X(R, int, X509_sign, (X509*, EVP_PKEY*, const EVP_MD*), "")                                    \
    X(R, void, X509_INFO_free, (X509_INFO*), "")                                                   \
    X(R, X509_CRL*, X509_CRL_dup, (const X509_CRL*), "")                                           \
    X(R, void, X509_PKEY_free, (X509_PKEY*), "")                                                   \
    X(R, int, i2d_X509, (const X509*, unsigned char**), "")                                        \
    X(R, int, i2d_PrivateKey, (const EVP_PKEY*, unsigned char**), "")                              \
    X(R, EVP_PKEY*, d2i_PrivateKey, (int, EVP_PKEY**, const unsigned char**, long), "")            \
    X(O, int, i2d_ASN1_bytes, (ASN1_STRING*, unsigned char**, int, int), "")                       \
    X(R, EVP_PKEY*, X509_get_pubkey, (X509*), "")                                                  \
    X(R, void, X509_PUBKEY_free, (X509_PUBKEY*), "")                                               \
    X(R, int, X509_check_purpose, (X509*, int, int), "")                                           \
    X(R, int, X509_PURPOSE_get_id, (const X509_PURPOSE*), "")                                      \
    X(R, X509_PURPOSE*, X509_PURPOSE_get0, (int), "")                                              \
    X(R, char*, X509_PURPOSE_get0_name, (const X509_PURPOSE*), "")                                 \
    X(R, char*, X509_PURPOSE_get0_sname, (const X509_PURPOSE*), "")                                \
    X(R, int, X509_PURPOSE_get_count, (), "")                                                      \
    X(R, void, CONF_modules_unload, (int), "")                                                     \
    X(S, void, OpenSSL_add_all_ciphers, (), "")                                                    \
    X(S, void, OpenSSL_add_all_digests, (), "")                                                    \
    X(R, PKCS7*, PKCS7_new, (), "")                                                                \
    X(R, void, PKCS7_free, (PKCS7*), "")                                                           \
    X(R, int, PKCS7_set_type, (PKCS7*, int), "")                                                   \
    X(R, int, PKCS7_content_new, (PKCS7*, int), "")                                                \
    X(R, int, PKCS7_add_certificate, (PKCS7*, X509*), "")                                          \
    X(R, int, PKCS12_parse, (PKCS12*, const char*, EVP_PKEY**, X509**, OPENSSL_STACK**), "")       \
    X(R, int, PKCS12_verify_mac, (PKCS12*, const char*, int), "")                                  \
    X(R, void, PKCS12_free, (PKCS12*), "")                                                         \
    X(R, PKCS12*, PKCS12_create,                                                                   \
      (const char*, const char*, EVP_PKEY*, X509*, OPENSSL_STACK*, int, int, int, int, int), "")   \
    X(R, int, OPENSSL_init_crypto, (uint64_t, const void*), "")                                    \
    X(R, int, EVP_PKEY_up_ref, (EVP_PKEY*), "")                                                    \
    X(R, long, X509_get_version, (const X509*), "")                                                \
    X(R, int, X509_get_signature_nid, (const X509*), "")                                           \
    X(R, const ASN1_TIME*, X509_get0_notBefore, (const X509*), "")                                 \
    X(R, const ASN1_TIME*, X509_get0_notAfter, (const X509*), "")                                  \
    X(R, X509_NAME*, X509_CRL_get_issuer, (const X509_CRL*), "")                                   \
    X(R, int, BIO_test_flags, (const BIO*, int), "")

// Uses the table that the source file defines, so each declaration and its definition share one
// signature. The compiler cannot check that signature against the DLL; a wrong one shows only when
// called.
NET_LIBEAY_ENTRIES(NET_DECLARE_ENTRY)

namespace NetLIBEAY {
// Read by Load at the moment it runs, so another name or path must be set before that. Without a
// directory, the Windows search order decides which copy is found.
extern AnsiString GLIBEAY_DLL_Name;
// Non-null while the DLL is held, and it is what Load and Unload test. Change it only through
// them, or the f_ pointers no longer match it.
extern HMODULE GLIBEAY_DLL_Handle;
// Where the DLL was really found, which can differ from GLIBEAY_DLL_Name; it is useful when
// several copies are installed.
extern AnsiString GLIBEAY_DLL_FileName;
// The accepted version window: the 3.0 series.
constexpr unsigned long MIN_OPENSSL_VER = 0x30000000UL;
// Both ends are inclusive: 0x300000D0 is accepted, while 0x30100000 is one above the limit and
// makes Load throw.
constexpr unsigned long MAX_OPENSSL_VER = 0x300FFFFFUL;

// Call it before using any f_ pointer. A false result leaves the DLL loaded with some entries
// unbound, so WhichFailedToLoad can name them and Unload can release it.
bool Load();
// Looks at the pointers as they are now, so it is meaningful after Load. Load takes an empty
// result as success.
AnsiString WhichFailedToLoad();
// Releases the library and clears every pointer (the stand-ins too), so nothing can call
// into an unloaded library.
void Unload();
}  // namespace NetLIBEAY

// Load sets it to 0 and then to the number the library reports. Unload does not touch it, so a
// nonzero value does not prove that the library is still loaded.
extern unsigned long NET_OPENSSL_VERSION_NUMBER;

// Error codes in the 3.0 layout.
unsigned long ERR_GET_LIB(unsigned long e);
// Keeps callers written for three-part error codes compiling; the result is 0 whatever the code.
unsigned long ERR_GET_FUNC(unsigned long e);
// For a system error this is the operating system's number: 0x80000002 gives 2. For other codes
// the result includes the flag bits at the top of the field, so compare it with full reason
// values.
unsigned long ERR_GET_REASON(unsigned long e);
// False for system errors, however serious; it reflects only the library's own flag.
bool ERR_FATAL_ERROR(unsigned long e);

// This and the BIO functions below need a loaded library and a valid BIO, as neither is checked.
int BIO_get_flags(BIO* b);
// Tells a temporary stop from a real failure after a read or write gave no data. Ask before the
// next operation on the same BIO, which resets the flags.
bool BIO_should_retry(BIO* b);
// The read, write and special queries say what the BIO is waiting for; they matter once
// BIO_should_retry is true.
bool BIO_should_read(BIO* b);
// A read can also be held up by a needed write, as in a TLS handshake, so do not infer the
// direction from the call that failed.
bool BIO_should_write(BIO* b);
// Waiting for something other than plain reading or writing; BIO_get_retry_reason gives the
// detail.
bool BIO_should_io_special(BIO* b);
// The three reasons as one value: 1 read, 2 write, 4 special, and 0 when none is set. The retry
// bit itself is masked out.
int BIO_retry_type(BIO* b);
// Calls f at once, so f must not be null. The item it returns belongs to the library.
const ASN1_ITEM* ASN1_ITEM_ptr(ASN1_ITEM_EXP* f);

// Counts from zero, as the certificate encodes it: version 3 comes back as 2.
long f_Net_X509_get_version(X509* x);
// Returns the library's number for the algorithm, not its name; OBJ_nid2sn or OBJ_nid2ln turns it
// into text.
int f_Net_X509_get_signature_algorithm(X509* x);
// Points into the certificate, so do not free it or keep it longer than x. A null x gives null,
// which Asn1ToUTDateTime accepts and reports as false.
const ASN1_TIME* f_Net_X509_get_notBefore(X509* x);
// Same ownership and null rule as the start date above.
const ASN1_TIME* f_Net_X509_get_notAfter(X509* x);
// The name belongs to the CRL and must not be freed. Unlike the two date functions, it does not
// test for null.
X509_NAME* f_Net_X509_CRL_get_issuer(X509_CRL* crl);
// Reads the file into the store behind ctx at once. The type tells the library the file's encoding
// and is passed on unchanged; 0 means failure.
int f_Net_X509_LOOKUP_load_file(X509_LOOKUP* ctx, const char* name, long type);
// Only registers the directory. Certificates are looked up there later by hashed file name, so
// success does not show that it holds usable ones.
int f_Net_X509_LOOKUP_add_dir(X509_LOOKUP* ctx, const char* name, long type);

// These five texts come from the loaded DLL and are empty while it is not loaded, so they can be
// called at any time.
AnsiString OpenSslVersion();
AnsiString OpenSslCompilerFlags();
AnsiString OpenSslBuiltOn();
AnsiString OpenSslPlatForm();
AnsiString OpenSslDir();
// Takes the code from X509_STORE_CTX_get_error. Unlike the version texts it does not test its
// pointer, so the library must be loaded.
AnsiString NetX509VerifyErrorToStr(int ErrCode);

// The minimum date value (1 January of year 100) stands for "no date".
constexpr TDateTime MinDateTime = -657434.0;
// UT is always written: the UTC time on success, MinDateTime on false. Test the result, since
// MinDateTime is an ordinary number in calculations.
bool Asn1ToUTDateTime(const ASN1_TIME* Asn1Time, TDateTime& UT);
// Null or empty input gives an empty string, and so does UTF-8 text that cannot be converted. Tags
// without a case of their own return their bytes unchanged, with no character conversion.
AnsiString Asn1ToString(const ASN1_STRING* Str);
// Days since 30 December 1899 of a proleptic Gregorian date and time; false when a field is
// out of range.
bool NetTryEncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, TDateTime& DT);
