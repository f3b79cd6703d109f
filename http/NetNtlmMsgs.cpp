// NTLMSSP messages 1, 2 and 3 (little-endian records; "buffer" = length u16, maximum length
// u16, offset u32 from the start of the message).
#include "http/NetNtlmMsgs.h"
#include "http/NetDES.h"
#include "http/NetMD4.h"
#include "http/NetMimeUtils.h"

#include <cstring>

namespace {

// Builds and reads the three handshake messages as byte strings wrapped in Base64. Message 1
// carries the client's names; the server's reply goes through NtlmGetMessage2, and the 8-byte
// Challenge it yields is what NtlmGetMessage3 needs to compute both 24-byte responses. Nothing is
// kept between calls, so the caller carries the challenge across. The Put and Get helpers work
// byte by byte, independent of the host's byte order, and check no bounds: callers size the string
// or test its length first.
const char Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

void PutU16(AnsiString& m, size_t at, uint32_t v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutU32(AnsiString& m, size_t at, uint32_t v) {
    PutU16(m, at, v & 0xFFFF);
    PutU16(m, at + 2, v >> 16);
}
void PutBuffer(AnsiString& m, size_t at, size_t len, size_t offset) {
    PutU16(m, at, static_cast<uint32_t>(len));
    PutU16(m, at + 2, static_cast<uint32_t>(len));
    PutU32(m, at + 4, static_cast<uint32_t>(offset));
}
uint32_t GetU16(const AnsiString& m, size_t at) {
    // The casts to uint8_t matter: where char is signed, a byte above 0x7F would otherwise
    // sign-extend and set the high bits of the result.
    return uint8_t(m[at]) | uint32_t(uint8_t(m[at + 1])) << 8;
}
uint32_t GetU32(const AnsiString& m, size_t at) { return GetU16(m, at) | GetU16(m, at + 2) << 16; }

// Each byte one wide character, as the peer's text is taken.
WideString BytesToWide(const AnsiString& m, size_t at, size_t len) {
    WideString w;
    for (size_t i = 0; i < len; ++i) w += static_cast<wchar_t>(uint8_t(m[at + i]));
    return w;
}

AnsiString Utf16Le(const AnsiString& s, unsigned CodePage) {
    if (s.empty()) return AnsiString();
    const WideString w = AnsiToWide(s, CodePage);
    AnsiString out;
    for (wchar_t c : w) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

// 7 key bytes spread over 8, 7 bits per byte from the most significant; parity bit 0.
void MakeDesKey(const uint8_t* k7, TDesBlock& key) {
    key[0] = k7[0];
    // Each middle byte takes the low i bits of the previous input byte on top, then the high bits
    // of its own. With input FF 00, key[0] ends as FE and key[1] as 80: the eighth bit of FF moves
    // to the top of the next byte.
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<uint8_t>((k7[i - 1] << (8 - i)) | (k7[i] >> i));
    key[7] = static_cast<uint8_t>(k7[6] << 1);
    for (uint8_t& b : key) b &= 0xFE;
}

// Encrypts one block under a 7-byte key into out (8 bytes).
void DesUnder7(const uint8_t* k7, const TDesBlock& in, uint8_t* out) {
    TDesBlock key, block;
    MakeDesKey(k7, key);
    DES(in, block, key, true);
    memcpy(out, block, 8);
}

// A 16-byte hash plus 5 zero bytes as three DES keys over the challenge.
AnsiString Response24(const uint8_t (&hash)[16], const uint8_t (&Challenge)[8]) {
    // Three 7-byte keys need 21 bytes, so the third key is hash bytes 14 and 15 followed by the
    // five zeros.
    uint8_t k21[21] = {};
    memcpy(k21, hash, 16);
    uint8_t r[24];
    for (int i = 0; i < 3; ++i) DesUnder7(k21 + 7 * i, Challenge, r + 8 * i);
    return AnsiString(reinterpret_cast<const char*>(r), sizeof r);
}

// Walks the target-information items in [at, end): type 1 server name, type 2 NetBIOS domain.
// An item cut off by the end ends the walk.
void ReadTargetInfo(const AnsiString& m, size_t at, size_t end, TNTLM_Msg2_Info& info) {
    while (at + 4 <= end) {
        const uint32_t type = GetU16(m, at), len = GetU16(m, at + 2);
        // A zero type with zero length is the end marker. Other unknown types are stepped over by
        // their length, and a repeated type overwrites the earlier value.
        if (type == 0 && len == 0) return;
        if (at + 4 + len > end) return;
        if (type == 1) info.ServerName = BytesToWide(m, at + 4, len);
        if (type == 2) info.NetBiosDomain = BytesToWide(m, at + 4, len);
        at += 4 + len;
    }
}

}  // namespace

AnsiString NtlmGetMessage1(const AnsiString& Host, const AnsiString& Domain) {
    const AnsiString host = UpperCase(Host), domain = UpperCase(Domain);
    AnsiString m(NtlmMsg1HeaderSize, '\0');
    memcpy(&m[0], Signature, 8);
    PutU32(m, 8, 1);
    uint32_t flags = 0x8207;
    if (!domain.empty()) flags |= 0x1000;
    if (!host.empty()) flags |= 0x2000;
    PutU32(m, 12, flags);
    // The host text comes first, so the domain's offset depends on it: host "PC" sits at 32 and
    // domain "CORP" at 34. Line order here must match the append below.
    PutBuffer(m, 16, domain.size(), domain.empty() ? 0 : NtlmMsg1HeaderSize + host.size());
    PutBuffer(m, 24, host.size(), host.empty() ? 0 : NtlmMsg1HeaderSize);
    m += host + domain;
    return Base64Encode(m);
}

TNTLM_Msg2_Info NtlmGetMessage2(const AnsiString& Base64Text) {
    TNTLM_Msg2_Info info;
    if (Base64Text.empty()) return info;
    const AnsiString m = Base64Decode(Base64Text);
    const size_t size = m.size();
    // The size test has to come first, since the signature and type reads assume those bytes
    // exist.
    if (size < NtlmMsg2MinSize || memcmp(m.data(), Signature, 8) != 0 || GetU32(m, 8) != 2)
        return info;
    info.Valid = true;
    memcpy(info.Challenge, m.data() + 24, 8);
    // Names whose buffer lies outside the message are left empty; the challenge stands (some
    // servers leave these offsets unset).
    const size_t nameLen = GetU16(m, 12), nameAt = GetU32(m, 16);
    // Comparing with size - nameAt, once nameAt is known to fit, avoids a sum that could wrap for
    // a huge offset.
    if (nameAt <= size && nameLen <= size - nameAt) info.Domain = BytesToWide(m, nameAt, nameLen);
    if (size >= NtlmMsg2HeaderSize) {
        const size_t infoLen = GetU16(m, 40), infoAt = GetU32(m, 44);
        if (infoAt <= size && infoLen <= size - infoAt)
            ReadTargetInfo(m, infoAt, infoAt + infoLen, info);
    }
    return info;
}

AnsiString NtlmLmResponse(const AnsiString& Password, const uint8_t (&Challenge)[8]) {
    // Upper-cased password bytes beyond 14 are ignored and shorter ones are zero-padded; each
    // 7-byte half then keys one encryption of the same constant block.
    uint8_t pw[14] = {};
    const AnsiString up = UpperCase(Password);
    memcpy(pw, up.data(), std::min<size_t>(up.size(), 14));
    static const TDesBlock Magic = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    uint8_t hash[16];
    for (int half = 0; half < 2; ++half) DesUnder7(pw + 7 * half, Magic, hash + 8 * half);
    return Response24(hash, Challenge);
}

AnsiString NtlmNtResponse(const AnsiString& Password, const uint8_t (&Challenge)[8],
                          unsigned CodePage) {
    // Unlike the LM response, the password keeps its case here, and CodePage decides which
    // characters its bytes become before hashing.
    const AnsiString d = MD4String(Utf16Le(Password, CodePage));
    uint8_t hash[16];
    memcpy(hash, d.data(), 16);
    return Response24(hash, Challenge);
}

AnsiString NtlmGetMessage3(const AnsiString& Domain, const AnsiString& Host, const AnsiString& User,
                           const AnsiString& Password, const uint8_t (&Challenge)[8],
                           unsigned CodePage) {
    const AnsiString domain = Utf16Le(Domain, CodePage), user = Utf16Le(User, CodePage),
                     host = Utf16Le(Host, CodePage);
    const AnsiString lm = NtlmLmResponse(Password, Challenge);
    const AnsiString nt = NtlmNtResponse(Password, Challenge, CodePage);
    // Offsets follow the append order below. With 4 bytes each of domain, user and host they are
    // 64, 68 and 72, then 76 for LM and 100 for NT, 124 bytes in all.
    const size_t domainAt = NtlmMsg3HeaderSize, userAt = domainAt + domain.size(),
                 hostAt = userAt + user.size(), lmAt = hostAt + host.size(), ntAt = lmAt + 24;
    AnsiString m(NtlmMsg3HeaderSize, '\0');
    memcpy(&m[0], Signature, 8);
    PutU32(m, 8, 3);
    PutBuffer(m, 12, 24, lmAt);
    PutBuffer(m, 20, 24, ntAt);
    PutBuffer(m, 28, domain.size(), domainAt);
    PutBuffer(m, 36, user.size(), userAt);
    PutBuffer(m, 44, host.size(), hostAt);
    PutBuffer(m, 52, 0, 0);
    PutU32(m, 60, 0x8205);
    m += domain + user + host + lm + nt;
    return Base64Encode(m);
}
