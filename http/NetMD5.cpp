// MD5 as RFC 1321 gives it; the stream and file routines read in blocks and hash only what
// was read.
#include "http/NetMD5.h"

#include <cstring>
#include <memory>

namespace {

// Defined only for n from 1 to 31, because shifting a 32-bit word by 32 is undefined in C++; the
// steps below pass 4 to 23. Example: Rotl(0x80000001, 4) is 0x10 | 0x8 = 0x18.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to two bare statements with their own semicolons, so the calls below carry none, and it
// cannot serve as the body of an if without braces. The sum must be complete before the rotation,
// and b is added only after it; the additions wrap modulo 2^32.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                           \
    a += f(b, c, d) + (x) + (t);                                                                   \
    a = Rotl(a, s) + b;
// Selects bit by bit: y where x has a 1, z where it has a 0.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where z has a 1, y where it has a 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

const char HexUpper[] = "0123456789ABCDEF";

bool InBuffer(int Index, int Count) { return Index >= 0 && Count >= 0 && Index + Count <= 64; }

}  // namespace

// Mixes one 64-byte block into State and touches neither the bit count nor the buffer, so callers
// must keep those in step themselves. Block must have 64 readable bytes but needs no alignment,
// since it is copied into x first.
void MD5Transform(uint32_t (&State)[4], const uint8_t* Block) {
    uint32_t x[16];
    memcpy(x, Block, 64);  // both targets are little-endian, as the words are
    // The steps work on copies because the old State is still needed: it is added to the result at
    // the end, which chains each block to those before it.
    uint32_t a = State[0], b = State[1], c = State[2], d = State[3];

    // The four variables change places from call to call instead of being moved: the word updated
    // is a, then d, c, b, and after four steps the order is back at the start.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
}

// Wipes state, count and buffered input alike. A cleared context is not ready for hashing; MD5Init
// has to set the starting state first.
void MD5ContextClear(TMD5Context& Context) { memset(&Context, 0, sizeof Context); }

// Has to run before the first MD5Update. The clearing comes first, as it would otherwise erase the
// starting words, and the zero count makes the first input land at BufChar[0].
void MD5Init(TMD5Context& Context) {
    MD5ContextClear(Context);
    Context.State[0] = 0x67452301;
    Context.State[1] = 0xefcdab89;
    Context.State[2] = 0x98badcfe;
    Context.State[3] = 0x10325476;
}

// Tops up a partly filled buffer, hashes whole blocks straight from the caller's memory and keeps
// the rest, under 64 bytes, for the next call. How the input is cut into calls therefore does not
// change the digest.
void MD5Update(TMD5Context& Context, const void* Buffer, int32_t Len) {
    if (Len <= 0) return;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    // The number of bytes waiting in BufChar is not stored but derived from the bit count: 800
    // bits are 100 bytes, and 100 & 63 leaves 36.
    uint32_t have = (Context.Count[0] >> 3) & 63;
    const uint32_t bits = static_cast<uint32_t>(Len) << 3;
    Context.Count[0] += bits;
    // An unsigned sum smaller than what was added has wrapped: 0xFFFFFFF8 + 16 gives 8, so one is
    // carried into the high word.
    if (Context.Count[0] < bits) ++Context.Count[1];
    // These are the bits that the shift by 3 pushed out of the low word. For 0x20000000 bytes the
    // low part is 0 and this adds 1.
    Context.Count[1] += static_cast<uint32_t>(Len) >> 29;

    uint32_t left = static_cast<uint32_t>(Len);
    if (have) {
        const uint32_t take = std::min<uint32_t>(64 - have, left);
        memcpy(Context.BufChar + have, p, take);
        p += take;
        left -= take;
        have += take;
        // Still short of a block: the bytes stay buffered, and going on would copy over the start
        // of the buffer.
        if (have < 64) return;
        MD5Transform(Context.State, Context.BufChar);
    }
    for (; left >= 64; p += 64, left -= 64) MD5Transform(Context.State, p);
    // Reached only with the buffer empty or just hashed, so the rest goes to its start.
    memcpy(Context.BufChar, p, left);
}

// Appends the padding and the message length, writes the digest and wipes the context, which needs
// MD5Init before it is used again.
void MD5Final(TMD5Digest& Digest, TMD5Context& Context) {
    static const uint8_t Padding[64] = {0x80};
    uint8_t bits[8];
    // Saved before the padding goes in, because MD5Update counts the padding too and the length
    // must be that of the message alone.
    memcpy(bits, Context.Count, 8);  // low word first, little-endian
    const uint32_t have = (Context.Count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, with at least one byte. With 10 bytes waiting it adds 46; with
    // 60 there is no room for the length, so 60 more reach 120, which is 64 + 56.
    MD5Update(Context, Padding, static_cast<int32_t>(have < 56 ? 56 - have : 120 - have));
    // These eight bytes fill the last block exactly, so MD5Update hashes it and nothing stays
    // behind in the buffer.
    MD5Update(Context, bits, 8);
    MD5MoveStateToDigest(Context.State, Digest);
    MD5ContextClear(Context);
}

void MD5UpdateBuffer(TMD5Context& Context, const void* Buffer, int32_t Len) {
    // The pieces are hashed in place: the outcome equals feeding a work buffer of that size.
    const auto* p = static_cast<const uint8_t*>(Buffer);
    // A zero or negative Len hashes nothing.
    while (Len > 0) {
        const int32_t n = std::min(Len, MD5WorkBufferSize);
        MD5Update(Context, p, n);
        p += n;
        Len -= n;
    }
}

void MD5UpdateBuffer(TMD5Context& Context, const AnsiString& S) {
    MD5UpdateBuffer(Context, S.data(), static_cast<int32_t>(S.size()));
}

// Feeds the 16 raw bytes, not their hexadecimal text, which would give another result.
void MD5UpdateBuffer(TMD5Context& Context, const TMD5Digest& Digest) {
    MD5UpdateBuffer(Context, Digest, 16);
}

// The high half of each byte comes first: 0xD4 becomes "D4".
AnsiString MD5DigestToHex(const TMD5Digest& Digest) {
    AnsiString s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[2 * i] = HexUpper[Digest[i] >> 4];
        s[2 * i + 1] = HexUpper[Digest[i] & 15];
    }
    return s;
}

// Writes the fixed pattern 1, 2 and so on up to 16, which is not the hash of some input but a
// known starting content.
void MD5DigestInit(TMD5Digest& Digest) {
    for (int i = 0; i < 16; ++i) Digest[i] = static_cast<uint8_t>(i + 1);
}

// With Len zero or below, the result is the digest of the empty message, not an empty string.
AnsiString GetMD5(const void* Buffer, int32_t Len) {
    TMD5Context ctx;
    TMD5Digest d;
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, Buffer, Len);
    MD5Final(d, ctx);
    return MD5DigestToHex(d);
}

AnsiString StrMD5(const AnsiString& S) { return GetMD5(S.data(), static_cast<int32_t>(S.size())); }

void StreamMD5Context(TStream* Stream, TObject* Obj, const TMD5Progress& Progress,
                      TMD5Context& Context, int64_t First, int64_t Second) {
    // On the heap, as 100 KB is a lot to take from a thread's stack.
    std::unique_ptr<uint8_t[]> block(new uint8_t[MD5StreamBlockSize]);
    const int64_t size = Stream->Size();
    if (First >= size) First = 0;
    // Second is limited to the size, not to what follows First. With size 1000, First 600 and
    // Second 0, left starts at 1000; 400 bytes are read and the next read, finding the end, stops
    // the loop.
    if (Second == 0 || Second > size) Second = size;
    Stream->Seek(First, soBeginning);
    int64_t left = Second;
    while (left > 0) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, MD5StreamBlockSize));
        const int32_t got = Stream->Read(block.get(), want);
        if (got <= 0) return;  // the end came early: nothing more to hash
        MD5UpdateBuffer(Context, block.get(), got);
        left -= got;
        // Only requests for a full block are reported. A stream of 250000 bytes is asked for as
        // 102400, 102400 and 45200, which gives two calls; one below 102400 bytes gives none.
        if (want == MD5StreamBlockSize && Progress) {
            bool cancel = false;
            Progress(Obj, Stream->Position(), cancel);
            if (cancel) return;
        }
    }
}

AnsiString StreamMD5(TStream* Stream, TObject* Obj, const TMD5Progress& Progress, int64_t First,
                     int64_t Second) {
    TMD5Context ctx;
    TMD5Digest d;
    MD5Init(ctx);
    StreamMD5Context(Stream, Obj, Progress, ctx, First, Second);
    MD5Final(d, ctx);
    return MD5DigestToHex(d);
}

AnsiString FileMD5(const AnsiString& FileName, TObject* Obj, const TMD5Progress& Progress,
                   uint32_t Mode, int64_t First, int64_t Second) {
    TFileStream fs(FileName, Mode);
    return StreamMD5(&fs, Obj, Progress, First, Second);
}

// First and Second of 0 stand for the whole file.
AnsiString FileMD5(const AnsiString& FileName, uint32_t Mode) {
    return FileMD5(FileName, nullptr, TMD5Progress(), Mode, 0, 0);
}

AnsiString FileMD5(const AnsiString& FileName, int64_t First, int64_t Second, uint32_t Mode) {
    return FileMD5(FileName, nullptr, TMD5Progress(), Mode, First, Second);
}

AnsiString FileMD5(const AnsiString& FileName, TObject* Obj, const TMD5Progress& Progress,
                   uint32_t Mode) {
    return FileMD5(FileName, Obj, Progress, Mode, 0, 0);
}

AnsiString FileListMD5(TStringList* List, TObject* Obj, const TMD5Progress& Progress,
                       uint32_t Mode) {
    if (!List || List->Count() == 0) return AnsiString();
    // Lower-casing before sorting makes the order, and so the digest, independent of the case and
    // order in which the names were given. The caller's list stays changed.
    for (int i = 0; i < List->Count(); ++i) List->Put(i, LowerCase(List->Get(i)));
    List->Sort();
    TMD5Context ctx;
    TMD5Digest d;
    MD5Init(ctx);
    // A cancel inside a file ends the whole list too, with no result.
    bool cancelled = false;
    // Passes progress on and notes a cancel, since StreamMD5Context returns nothing that would
    // tell a cancelled file from a finished one. It stays unset without a callback.
    TMD5Progress inner;
    if (Progress)
        inner = TMD5Progress([&](TObject* o, int64_t pos, bool& cancel) {
            Progress(o, pos, cancel);
            cancelled = cancelled || cancel;
        });
    for (int i = 0; i < List->Count(); ++i) {
        if (Progress) {
            bool cancel = false;
            // Called once ahead of each file with position 0, so small files, which report no
            // block, can still be cancelled.
            Progress(Obj, 0, cancel);
            if (cancel) return AnsiString();
        }
        TFileStream fs(List->Get(i), Mode);
        // One context runs through the list, so file boundaries leave no trace in the digest.
        StreamMD5Context(&fs, Obj, inner, ctx, 0, 0);
        if (cancelled) return AnsiString();
    }
    MD5Final(d, ctx);
    return MD5DigestToHex(d);
}

// An index outside 0 to 63 reads as 0.
uint8_t MD5GetBufChar(const TMD5Context& Context, int Index) {
    return InBuffer(Index, 1) ? Context.BufChar[Index] : 0;
}

void MD5SetBufChar(TMD5Context& Context, int Index, uint8_t Value) {
    if (InBuffer(Index, 1)) Context.BufChar[Index] = Value;
}

// A range that does not fit is ignored as a whole, not cut: Index 60 with Count 4 is copied, 61
// with 4 is not. The bit count stays as it was.
void MD5MoveToBufChar(TMD5Context& Context, const void* Source, int /*Unused*/, int Index,
                      int Count) {
    if (InBuffer(Index, Count)) memcpy(Context.BufChar + Index, Source, static_cast<size_t>(Count));
}

void MD5FillBufChar(TMD5Context& Context, int Index, int Count, uint8_t Value) {
    if (InBuffer(Index, Count)) memset(Context.BufChar + Index, Value, static_cast<size_t>(Count));
}

// Copying the words as they lie in little-endian memory gives the digest's byte order: 0x67452301
// becomes 01 23 45 67.
void MD5MoveStateToDigest(const uint32_t (&State)[4], TMD5Digest& Digest) {
    memcpy(Digest, State, 16);
}

bool MD5SameDigest(const TMD5Digest& A, const TMD5Digest& B) { return memcmp(A, B, 16) == 0; }
