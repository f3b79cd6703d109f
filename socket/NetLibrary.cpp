#include "socket/NetLibrary.h"

AnsiString NetTrimA(const AnsiString& S) {
    size_t b = 0, e = S.size();
    while (b < e && static_cast<unsigned char>(S[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(S[e - 1]) <= 32) --e;
    return S.substr(b, e - b);
}

AnsiString NetLowerCaseA(const AnsiString& S) {
    AnsiString r = S;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

AnsiString NetUpperCaseA(const AnsiString& S) {
    AnsiString r = S;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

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
    return static_cast<int>(S1.size()) - static_cast<int>(S2.size());
}

bool NetSameTextA(const AnsiString& S1, const AnsiString& S2) {
    return NetCompareTextA(S1, S2) == 0;
}
