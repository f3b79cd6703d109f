/*
 * Loads the crypto DLL, checks its version and fills the f_ pointers through which callers reach
 * it. Load keeps a fixed order: get the handle, bind the version query, accept or reject the
 * number, then bind the whole table. The handle, file name, version number and pointers are shared
 * globals, and nothing here locks them. Several helpers call through the pointers with no null
 * check, so Load has to succeed before they are used. The error-code functions and the date
 * conversion go through none of the pointers and work without the library.
 */
#include "socket/NetLibeay.h"

#include "base/ProcAddress.h"
#include "socket/NetLibrary.h"
#include "socket/NetUtils.h"

#include <ctime>

// Defines the f_ pointers from the same list that declares, resolves and clears them, so a new
// entry point is added in one place.
NET_LIBEAY_ENTRIES(NET_DEFINE_ENTRY)

unsigned long NET_OPENSSL_VERSION_NUMBER = 0;

namespace {

// 3.0 initialises itself and does its own locking; what the older entry points did is either
// done through OPENSSL_init_crypto or not needed at all.
void Shim_ERR_free_strings() {}
// Its only use raised a key's reference count, which goes through EVP_PKEY_up_ref now; the
// structures are opaque, so nothing else can be counted here.
int Shim_CRYPTO_add_lock(int*, int, int, const char*, int) { return 0; }
// A table sized by this count gets one slot rather than none.
int Shim_CRYPTO_num_locks() { return 1; }
void Shim_CRYPTO_set_locking_callback(void*) {}
void Shim_CRYPTO_set_id_callback(void*) {}
void Shim_CRYPTO_set_dynlock_create_callback(void*) {}
void Shim_CRYPTO_set_dynlock_lock_callback(void*) {}
void Shim_CRYPTO_set_dynlock_destroy_callback(void*) {}
void Shim_CRYPTO_cleanup_all_ex_data() {}
void Shim_EVP_cleanup() {}
constexpr uint64_t OPENSSL_INIT_ADD_ALL_CIPHERS = 0x00000004;
constexpr uint64_t OPENSSL_INIT_ADD_ALL_DIGESTS = 0x00000008;
void Shim_OpenSSL_add_all_ciphers() {
    // Until the table is bound this pointer is null, and the request is then dropped silently. The
    // library's own result is ignored too.
    if (f_OPENSSL_init_crypto) f_OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}
void Shim_OpenSSL_add_all_digests() {
    if (f_OPENSSL_init_crypto) f_OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

}  // namespace

namespace NetLIBEAY {

// The 64-bit and 32-bit libraries have different file names, and a process can load only the one
// of its own bitness.
AnsiString GLIBEAY_DLL_Name =
#ifdef _WIN64
    "libcrypto-3-x64.dll";
#else
    "libcrypto-3.dll";
#endif
HMODULE GLIBEAY_DLL_Handle = nullptr;
AnsiString GLIBEAY_DLL_FileName = "*NOT LOADED*";

bool Load() {
    // With a handle already held nothing is bound again; Unload has to come first to switch to
    // another DLL.
    if (GLIBEAY_DLL_Handle) return true;
    NET_OPENSSL_VERSION_NUMBER = 0;
    GLIBEAY_DLL_Handle = _LoadLibrary(GLIBEAY_DLL_Name.c_str());
    // The old Windows convention treats module handles below 32 as error codes, so the test covers
    // more than null.
    if (reinterpret_cast<uintptr_t>(GLIBEAY_DLL_Handle) < 32) {
        // Read before anything else runs, because building the message could overwrite the
        // thread's last error.
        DWORD err = GetLastError();
        uintptr_t h = reinterpret_cast<uintptr_t>(GLIBEAY_DLL_Handle);
        GLIBEAY_DLL_Handle = nullptr;
        throw ENetLibeayException("Unable to load " + GLIBEAY_DLL_Name + ". Error #" +
                                  _IntToStr(static_cast<int64_t>(h)) + "\r\n" +
                                  _SysErrorMessage(err));
    }
    GLIBEAY_DLL_FileName = ModuleFileName(GLIBEAY_DLL_Handle);
    // The version query is bound alone, ahead of the table, so an unsuitable library is rejected
    // before the other entries are looked up.
    f_SSLeay = ProcAddressAs<decltype(f_SSLeay)>(GLIBEAY_DLL_Handle, "OpenSSL_version_num");
    if (!f_SSLeay) return false;
    NET_OPENSSL_VERSION_NUMBER = f_SSLeay();
    if (NET_OPENSSL_VERSION_NUMBER < MIN_OPENSSL_VER ||
        NET_OPENSSL_VERSION_NUMBER > MAX_OPENSSL_VER) {
        unsigned long v = NET_OPENSSL_VERSION_NUMBER;
        _FreeLibrary(GLIBEAY_DLL_Handle);
        GLIBEAY_DLL_Handle = nullptr;
        // The pointer leads into the library just freed, so it must not outlive it. The file name
        // stays set because the message below quotes it.
        f_SSLeay = nullptr;
        throw ENetLibeayException("Unsupported OpenSSL version (0x" + _IntToHex(v, 8) + ") !\r\n" +
                                  "Supported versions are 0x" + _IntToHex(MIN_OPENSSL_VER, 8) +
                                  " - 0x" + _IntToHex(MAX_OPENSSL_VER, 8) +
                                  "\r\nFileName: " + GLIBEAY_DLL_FileName);
    }
    NET_RESOLVE_ENTRIES(NET_LIBEAY_ENTRIES, GLIBEAY_DLL_Handle);
    return WhichFailedToLoad().empty();
}

AnsiString WhichFailedToLoad() {
    AnsiString r;
    NET_MISSING_ENTRIES(NET_LIBEAY_ENTRIES, r);
    return r;
}

void Unload() {
    if (GLIBEAY_DLL_Handle) _FreeLibrary(GLIBEAY_DLL_Handle);
    GLIBEAY_DLL_Handle = nullptr;
    GLIBEAY_DLL_FileName = "*NOT LOADED*";
    NET_CLEAR_ENTRIES(NET_LIBEAY_ENTRIES);
}

}  // namespace NetLIBEAY

// 3.0 packs the library into bits 23..30, the reason into the low 23 bits, and has no
// function code.
unsigned long ERR_GET_LIB(unsigned long e) {
    if (e & 0x80000000UL) return 2;  // a system error: ERR_LIB_SYS
    // For 0x0A000086 the shift gives library 20, and the low 23 bits give reason 0x86, which is
    // 134.
    return (e >> 23) & 0xFF;
}
unsigned long ERR_GET_FUNC(unsigned long) { return 0; }
unsigned long ERR_GET_REASON(unsigned long e) {
    if (e & 0x80000000UL) return e & 0x7FFFFFFFUL;
    return e & 0x7FFFFF;
}
// Bit 18 is a flag inside the reason field: 0x0A0C0103 has it and is fatal, 0x0A000086 does not.
// In a system error the same bit is part of the error number, so those are excluded first.
bool ERR_FATAL_ERROR(unsigned long e) { return (e & 0x80000000UL) == 0 && (e & 0x40000UL) != 0; }

namespace {
constexpr int BIO_FLAGS_READ = 0x01;
constexpr int BIO_FLAGS_WRITE = 0x02;
constexpr int BIO_FLAGS_IO_SPECIAL = 0x04;
constexpr int BIO_FLAGS_RWS = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL;
constexpr int BIO_FLAGS_SHOULD_RETRY = 0x08;
}  // namespace

// A mask of all ones lets every flag through. With flags 0x09 the functions below report retry and
// read as true, write as false, and a retry type of 1.
int BIO_get_flags(BIO* b) { return f_BIO_test_flags(b, ~0); }
bool BIO_should_retry(BIO* b) { return f_BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) != 0; }
bool BIO_should_read(BIO* b) { return f_BIO_test_flags(b, BIO_FLAGS_READ) != 0; }
bool BIO_should_write(BIO* b) { return f_BIO_test_flags(b, BIO_FLAGS_WRITE) != 0; }
bool BIO_should_io_special(BIO* b) { return f_BIO_test_flags(b, BIO_FLAGS_IO_SPECIAL) != 0; }
int BIO_retry_type(BIO* b) { return f_BIO_test_flags(b, BIO_FLAGS_RWS); }
const ASN1_ITEM* ASN1_ITEM_ptr(ASN1_ITEM_EXP* f) { return f(); }

long f_Net_X509_get_version(X509* x) { return f_X509_get_version(x); }
int f_Net_X509_get_signature_algorithm(X509* x) { return f_X509_get_signature_nid(x); }
const ASN1_TIME* f_Net_X509_get_notBefore(X509* x) {
    return x ? f_X509_get0_notBefore(x) : nullptr;
}
const ASN1_TIME* f_Net_X509_get_notAfter(X509* x) { return x ? f_X509_get0_notAfter(x) : nullptr; }
X509_NAME* f_Net_X509_CRL_get_issuer(X509_CRL* crl) { return f_X509_CRL_get_issuer(crl); }
int f_Net_X509_LOOKUP_load_file(X509_LOOKUP* ctx, const char* name, long type) {
    // Command 1 loads a file and command 2, used below, adds a directory; the null says that no
    // string is wanted back.
    return f_X509_LOOKUP_ctrl(ctx, 1, name, type, nullptr);
}
int f_Net_X509_LOOKUP_add_dir(X509_LOOKUP* ctx, const char* name, long type) {
    return f_X509_LOOKUP_ctrl(ctx, 2, name, type, nullptr);
}

namespace {
// 3.0's selectors: 0 version, 1 compiler flags, 2 built on, 3 platform, 4 directory.
AnsiString VersionText(int t) {
    // Makes the version texts usable before Load: they are then empty instead of a call through
    // null.
    if (!f_SSLeay_version) return "";
    const char* p = f_SSLeay_version(t);
    return p ? p : "";
}
}  // namespace

AnsiString OpenSslVersion() { return VersionText(0); }
AnsiString OpenSslCompilerFlags() { return VersionText(1); }
AnsiString OpenSslBuiltOn() { return VersionText(2); }
AnsiString OpenSslPlatForm() { return VersionText(3); }
AnsiString OpenSslDir() { return VersionText(4); }
AnsiString NetX509VerifyErrorToStr(int ErrCode) {
    const char* p = f_X509_verify_cert_error_string(ErrCode);
    return p ? p : "";
}

bool NetTryEncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, TDateTime& DT) {
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
    bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    int dim = mdays[Month - 1] + (Month == 2 && leap ? 1 : 0);
    if (Day > dim || Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59)
        return false;
    // days from 0001-01-01 to the date, then shifted to the 1899-12-30 origin (693594 days)
    int y = Year - 1;
    // For 2000-03-01, y is 1999: 729635 + 499 - 19 + 4 = 730119 days. January and the leap
    // February add 60, and subtracting 693593 leaves 36586.
    long days = y * 365L + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < Month; ++m) days += mdays[m - 1] + (m == 2 && leap ? 1 : 0);
    days += Day - 1;
    // The count starts at 0 for 0001-01-01, which puts 1899-12-30 at 693593 and so at 0.0. The
    // time is a fraction of a day: 18:00 adds 0.75.
    DT = static_cast<double>(days - 693593) + (Hour * 3600 + Min * 60 + Sec) / 86400.0;
    return true;
}

bool Asn1ToUTDateTime(const ASN1_TIME* Asn1Time, TDateTime& UT) {
    // Set first, so that each false return below leaves the "no date" value behind.
    UT = MinDateTime;
    if (!Asn1Time || !Asn1Time->data || Asn1Time->length < 10) return false;
    // ASN.1 tags: 23 is UTCTime with a two-digit year, 24 is GeneralizedTime with four digits.
    if (Asn1Time->type != 23 && Asn1Time->type != 24) return false;
    AnsiString s(reinterpret_cast<const char*>(Asn1Time->data),
                 static_cast<size_t>(Asn1Time->length));
    auto digits = [&](size_t from, size_t n) {
        // Checks the bounds as well as the characters; num has no check of its own and relies on
        // this having passed for its range.
        if (from + n > s.size()) return false;
        for (size_t i = from; i < from + n; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    auto num = [&](size_t from, size_t n) {
        int v = 0;
        for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    int year, pos;
    if (Asn1Time->type == 23) {
        if (!digits(0, 10)) return false;
        time_t now = time(nullptr);
        struct tm tmv;
        gmtime_s(&tmv, &now);
        int century = ((tmv.tm_year + 1900) / 100) * 100;
        year = num(0, 2);
        // Two-digit years pivot at 50: with the clock in 2024, "49" gives 2049 and "50" gives
        // 1950.
        year = year < 50 ? century + year : century + year - 100;
        pos = 2;
    } else {
        if (s.size() < 12 || !digits(0, 12)) return false;
        year = num(0, 4);
        pos = 4;
    }
    int month = num(pos, 2), day = num(pos + 2, 2), hour = num(pos + 4, 2), min = num(pos + 6, 2);
    // Seconds may be absent; the two places then hold 'Z', a sign or nothing, and count as 0.
    int sec = digits(pos + 8, 2) ? num(pos + 8, 2) : 0;
    TDateTime dt;
    if (!NetTryEncodeDateTime(year, month, day, hour, min, sec, dt)) return false;
    if (s.back() != 'Z') {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        if (i > 0 && (s[i - 1] == '+' || s[i - 1] == '-') && i < s.size() && s.size() - i <= 4) {
            int diff = num(i, s.size() - i);
            if (s[i - 1] == '-') diff = -diff;
            // The offset is removed to reach UTC. +0130 gives 130, split into 1 hour and 30
            // minutes and subtracted; for -0130 both parts come out negative, so the time moves
            // forward.
            if (diff != 0 && diff >= -1200 && diff <= 1300)
                dt -= (diff / 100) / 24.0 + (diff % 100) / 1440.0;
        }
    }
    UT = dt;
    return true;
}

AnsiString Asn1ToString(const ASN1_STRING* Str) {
    if (!Str || !Str->data || Str->length <= 0) return "";
    const char* p = reinterpret_cast<const char*>(Str->data);
    size_t n = static_cast<size_t>(Str->length);
    switch (Str->type) {
    case 4: return NetBufferToHex(Str->data, Str->length, ':');
    case 12: {
        // The first call only measures. The length is passed explicitly, so the result has no
        // terminator and wn is the exact character count.
        int wn = MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(n), nullptr, 0);
        if (wn <= 0) return "";
        WideString w(static_cast<size_t>(wn), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(n), &w[0], wn);
        return WideToAnsi(w);
    }
    case 30: {
        WideString w;
        // BMPString is big-endian, two bytes a character: 04 10 becomes U+0410. An odd last byte
        // is dropped, and the Byte casts stop values above 7F from being sign-extended.
        for (size_t i = 0; i + 1 < n; i += 2)
            w += static_cast<wchar_t>((static_cast<Byte>(p[i]) << 8) | static_cast<Byte>(p[i + 1]));
        return WideToAnsi(w);
    }
    default: return AnsiString(p, n);
    }
}
