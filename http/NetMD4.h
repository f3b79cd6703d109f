// MD4 (RFC 1320) for the NTLM responses. A context must be initialised before use and is
// burnt by MD4Final: update or final on it then raise MD4Exception.
#pragma once

#include "base/SysUtils.h"

struct TMD4Context {
    bool Initialized;
    uint32_t CountHi;  // bits hashed so far, high word
    uint32_t CountLo;  // low word
    uint32_t Waiting;  // bytes waiting in Buffer
    uint32_t State[4];
    uint8_t Buffer[64];
};

UPD_DECLARE_EXCEPTION(MD4Exception, Exception)

void MD4Init(TMD4Context& Context);
void MD4Update(TMD4Context& Context, const void* Buffer, uint32_t Len);
void MD4Compress(TMD4Context& Context);
void MD4Final(TMD4Context& Context, uint8_t (&Digest)[16]);
void MD4Burn(TMD4Context& Context);
void MD4UpdateStr(TMD4Context& Context, const AnsiString& S);
// The 16 raw digest bytes.
AnsiString MD4String(const AnsiString& S);
