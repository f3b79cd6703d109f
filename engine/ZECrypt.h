// Traditional zip encryption (the "ZipCrypto" stream cipher of the APPNOTE).
#ifndef ZE_CRYPT_H
#define ZE_CRYPT_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <string>

namespace ze {

// Three 32-bit keys, seeded by the password bytes and advanced by each plaintext byte, yield the
// byte XORed with the data. The keys never rewind, so each encrypted stream needs its own object
// and its bytes in order, header first.
class ZECrypt {
public:
    static const size_t kHeaderSize = 12;

    explicit ZECrypt(const std::string& password) {
        for (unsigned char c : password) Update(c);
    }
    // Decrypts the 12-byte header in place; true when its last byte is the check byte.
    bool CheckHeader(unsigned char* header, unsigned char checkByte) {
        Decrypt(header, kHeaderSize);
        // One byte is compared, so about one wrong password in 256 still passes; either way the
        // keys have moved past the header.
        return header[kHeaderSize - 1] == checkByte;
    }
    void Decrypt(unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            unsigned t = (k2_ | 2) & 0xFFFF;
            p[i] ^= (unsigned char)((t * (t ^ 1)) >> 8);
            Update(p[i]);
        }
    }

    void Encrypt(unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            unsigned t = (k2_ | 2) & 0xFFFF;
            // Saved before the XOR overwrites it, because the keys must advance on plaintext for
            // Decrypt to stay in step.
            unsigned char plain = p[i];
            p[i] ^= (unsigned char)((t * (t ^ 1)) >> 8);
            Update(plain);
        }
    }

private:
    static uint32_t Crc(uint32_t crc, unsigned char b) {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    void Update(unsigned char c) {
        k0_ = Crc(k0_, c);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = Crc(k2_, (unsigned char)(k1_ >> 24));
    }

    uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

}  // namespace ze

#endif
