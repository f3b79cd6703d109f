// Single-block DES (FIPS 46) for the NTLM responses. Bits are numbered as in the standard:
// bit 1 is the most significant bit of byte 0. The key's parity bits (the least significant
// bit of each byte) are ignored.
#pragma once

#include <cstdint>

using TDesBlock = uint8_t[8];

// Encrypts (Encrypt true) or decrypts one 8-byte block under an 8-byte key.
void DES(const TDesBlock& Input, TDesBlock& Output, const TDesBlock& Key, bool Encrypt);
