#include "http/NetMimeUtils.h"

#include "socket/NetUtils.h"

namespace {

const char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: "=" is 64, anything outside the alphabet 255.
struct Base64Reverse {
    Byte v[256];
    Base64Reverse() {
        for (Byte& b : v) b = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<Byte>(kBase64Chars[i])] = static_cast<Byte>(i);
        v[static_cast<Byte>('=')] = 64;
    }
};
const Base64Reverse kBase64Rev;

// Four characters of the group at p (n bytes of input, 1 to 3).
void EncodeGroup(const Byte* p, int n, char* out) {
    unsigned g = static_cast<unsigned>(p[0]) << 16;
    if (n > 1) g |= static_cast<unsigned>(p[1]) << 8;
    if (n > 2) g |= p[2];
    out[0] = kBase64Chars[(g >> 18) & 63];
    out[1] = kBase64Chars[(g >> 12) & 63];
    out[2] = n > 1 ? kBase64Chars[(g >> 6) & 63] : '=';
    out[3] = n > 2 ? kBase64Chars[g & 63] : '=';
}

}  // namespace

AnsiString Base64Encode(const char* Input, int Len) {
    if (Input == nullptr || Len <= 0) return AnsiString();
    AnsiString out(static_cast<size_t>((Len + 2) / 3) * 4, '\0');
    const Byte* p = reinterpret_cast<const Byte*>(Input);
    char* o = &out[0];
    for (int i = 0; i < Len; i += 3, o += 4) EncodeGroup(p + i, Len - i < 3 ? Len - i : 3, o);
    return out;
}

AnsiString Base64Encode(const AnsiString& Input) {
    return Base64Encode(Input.data(), static_cast<int>(Input.size()));
}

AnsiString Base64Decode(const AnsiString& Input) {
    AnsiString out;
    out.reserve(Input.size() / 4 * 3 + 3);
    const size_t n = Input.size();
    size_t i = 0;
    Byte c[4];
    int k = 0;
    for (;;) {
        // Gather the next group, stepping over line ends wherever they stand.
        k = 0;
        while (k < 4 && i < n) {
            char ch = Input[i++];
            if (ch == '\r' || ch == '\n') continue;
            c[k++] = static_cast<Byte>(ch);
        }
        if (k < 2) break;  // a lone character holds no whole byte
        Byte d0 = kBase64Rev.v[c[0]] & 63, d1 = kBase64Rev.v[c[1]] & 63;
        out += static_cast<char>((d0 << 2) | (d1 >> 4));
        if (k > 2 && c[2] != '=') {
            Byte d2 = kBase64Rev.v[c[2]] & 63;
            out += static_cast<char>((d1 << 4) | (d2 >> 2));
        }
        if (k > 3 && c[3] != '=') {
            Byte d2 = kBase64Rev.v[c[2]] & 63, d3 = kBase64Rev.v[c[3]] & 63;
            out += static_cast<char>((d2 << 6) | d3);
        }
        if (k < 4) break;
    }
    return out;
}

void Base64EncodeEx(const AnsiString& Input, int MaxCol, int& Pos, AnsiString& Out,
                    bool MultiByteSafe, unsigned CodePage) {
    Out.clear();
    const int len = static_cast<int>(Input.size());
    if (Pos < 1) Pos = 1;
    if (Pos > len) return;
    if (!MultiByteSafe) {
        const Byte* p = reinterpret_cast<const Byte*>(Input.data());
        char g[4];
        while (Pos <= len && static_cast<int>(Out.size()) < MaxCol) {
            int n = len - Pos + 1 < 3 ? len - Pos + 1 : 3;
            EncodeGroup(p + Pos - 1, n, g);
            Out.append(g, 4);
            Pos += 3;
        }
        if (Pos > len + 1) Pos = len + 1;
        return;
    }
    // Whole characters: stop before the one that would pass MaxCol, or after the one that
    // meets it exactly. The first character is always taken so that callers make progress.
    const char* start = Input.c_str() + Pos - 1;
    const char* end = Input.c_str() + len;
    const char* p = start;
    while (p < end) {
        const char* next = NetStrNextChar(p, CodePage);
        if (next <= p) next = p + 1;
        if (next > end) next = end;
        int bytes = static_cast<int>(next - start);
        int enc = (bytes + 2) / 3 * 4;
        if (enc > MaxCol && p > start) break;
        p = next;
        if (enc >= MaxCol) break;
    }
    int taken = static_cast<int>(p - start);
    Out = Base64Encode(start, taken);
    Pos += taken;
}

Int64 CalcBase64AttachmentGrow(Int64 Size) {
    if (Size <= 0) return 0;
    Int64 encoded = (Size + 2) / 3 * 4;
    Int64 lines = (encoded + 75) / 76;
    return encoded + 2 * lines;
}
