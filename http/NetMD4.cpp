// MD4 as RFC 1320 gives it.
#include "http/NetMD4.h"

#include <cstring>

namespace {

// n must stay between 1 and 31, since a shift by 32 is undefined; the rounds pass 3 to 19.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void CheckInitialized(const TMD4Context& Context) {
    if (!Context.Initialized) throw MD4Exception("MD4 not initialized");
}

}  // namespace

// Zeroing the whole struct also clears Initialized, the flag CheckInitialized tests.
void MD4Burn(TMD4Context& Context) { memset(&Context, 0, sizeof Context); }

// The burn comes first because it leaves Buffer, Waiting and both counts at zero; MD4Final relies
// on unused Buffer bytes being zero.
void MD4Init(TMD4Context& Context) {
    MD4Burn(Context);
    Context.State[0] = 0x67452301;
    Context.State[1] = 0xefcdab89;
    Context.State[2] = 0x98badcfe;
    Context.State[3] = 0x10325476;
    Context.Initialized = true;
}

void MD4Compress(TMD4Context& Context) {
    uint32_t x[16];
    memcpy(x, Context.Buffer, 64);  // little-endian words on both targets
    uint32_t a = Context.State[0], b = Context.State[1], c = Context.State[2], d = Context.State[3];
    static const int R1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; i += 4) {
        // Each step feeds the next: d is computed from the a just written, so these four lines
        // can't be reordered.
        a = Rotl(a + F(b, c, d) + x[i], R1[0]);
        d = Rotl(d + F(a, b, c) + x[i + 1], R1[1]);
        c = Rotl(c + F(d, a, b) + x[i + 2], R1[2]);
        b = Rotl(b + F(c, d, a) + x[i + 3], R1[3]);
    }
    static const int R2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 4; ++i) {
        a = Rotl(a + G(b, c, d) + x[i] + 0x5a827999, R2[0]);
        d = Rotl(d + G(a, b, c) + x[i + 4] + 0x5a827999, R2[1]);
        c = Rotl(c + G(d, a, b) + x[i + 8] + 0x5a827999, R2[2]);
        b = Rotl(b + G(c, d, a) + x[i + 12] + 0x5a827999, R2[3]);
    }
    static const int R3[4] = {3, 9, 11, 15};
    static const int Order[4] = {0, 2, 1, 3};
    // k = 0 takes words 0, 8, 4, 12, then k = 2 takes 2, 10, 6, 14.
    for (int k : Order) {
        a = Rotl(a + H(b, c, d) + x[k] + 0x6ed9eba1, R3[0]);
        d = Rotl(d + H(a, b, c) + x[k + 8] + 0x6ed9eba1, R3[1]);
        c = Rotl(c + H(d, a, b) + x[k + 4] + 0x6ed9eba1, R3[2]);
        b = Rotl(b + H(c, d, a) + x[k + 12] + 0x6ed9eba1, R3[3]);
    }
    Context.State[0] += a;
    Context.State[1] += b;
    Context.State[2] += c;
    Context.State[3] += d;
    Context.Waiting = 0;
    // The cleared block doubles as the zero padding for MD4Final.
    memset(Context.Buffer, 0, sizeof Context.Buffer);
}

void MD4Update(TMD4Context& Context, const void* Buffer, uint32_t Len) {
    CheckInitialized(Context);
    const uint32_t bits = Len << 3;
    Context.CountLo += bits;
    // A sum smaller than what was added has wrapped: 0xfffffff8 + 8 gives 0, so one carries into
    // CountHi.
    if (Context.CountLo < bits) ++Context.CountHi;
    // These are the three top bits that Len << 3 drops.
    Context.CountHi += Len >> 29;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    while (Len > 0) {
        const uint32_t take = std::min<uint32_t>(64 - Context.Waiting, Len);
        memcpy(Context.Buffer + Context.Waiting, p, take);
        Context.Waiting += take;
        p += take;
        Len -= take;
        // Compressing as soon as the block fills keeps Waiting below 64 on return, so MD4Final has
        // room for its 0x80 byte.
        if (Context.Waiting == 64) MD4Compress(Context);
    }
}

void MD4Final(TMD4Context& Context, uint8_t (&Digest)[16]) {
    CheckInitialized(Context);
    Context.Buffer[Context.Waiting] = 0x80;
    // The bit count needs bytes 56 to 63. With 55 bytes waiting, 0x80 lands at 55 and one block is
    // enough; with 56 it lands at 56, so this block goes out and the count goes in a second one.
    if (Context.Waiting >= 56) MD4Compress(Context);
    memcpy(Context.Buffer + 56, &Context.CountLo, 4);
    memcpy(Context.Buffer + 60, &Context.CountHi, 4);
    MD4Compress(Context);
    memcpy(Digest, Context.State, 16);
    MD4Burn(Context);
}

void MD4UpdateStr(TMD4Context& Context, const AnsiString& S) {
    MD4Update(Context, S.data(), static_cast<uint32_t>(S.size()));
}

AnsiString MD4String(const AnsiString& S) {
    TMD4Context ctx;
    uint8_t d[16];
    MD4Init(ctx);
    MD4UpdateStr(ctx, S);
    MD4Final(ctx, d);
    // The explicit length keeps digest bytes that happen to be zero.
    return AnsiString(reinterpret_cast<const char*>(d), 16);
}
