/*
 * Orders byte strings without regard to ASCII case: the first folded pair that differs decides,
 * and bytes above 127 compare by their plain value.
 */
#include "socket/NetLibrary.h"

static unsigned char FoldUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

int NetCompareTextA(const AnsiString& S1, const AnsiString& S2) {
    size_t n = S1.size() < S2.size() ? S1.size() : S2.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(S1[i]);
        unsigned char b = static_cast<unsigned char>(S2[i]);
        if (a == b) continue;
        // Both bytes are folded: folding only the greater one would order "b" before "a".
        a = FoldUpper(a);
        b = FoldUpper(b);
        if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    }
    // With the common part equal the shorter string comes first: "ab" against "ABC" gives 2 - 3 =
    // -1.
    return static_cast<int>(S1.size()) - static_cast<int>(S2.size());
}

bool NetSameTextA(const AnsiString& S1, const AnsiString& S2) {
    return NetCompareTextA(S1, S2) == 0;
}
