/*
 * Turns entry names from bytes into upper-cased wide text and compares or wildcard-matches them in
 * that form. The match, the key and the comparison share one conversion and one case mapping, so
 * they agree on which names are equal. Exact comparison stays on the raw bytes and needs no
 * conversion.
 */
#include "ZipBroker/ZBMatch.h"

#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "engine/ZEWild.h"

namespace {

// Plain ASCII reads the same in every code page and in UTF-8; most names take this path,
// which spares a system conversion per name while listing.
bool AsciiToWide(const AnsiString& s, WideString& w) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    // Widening char by char is right only because the loop has ruled out bytes from 0x80 up, which
    // a signed char would sign-extend.
    w.assign(s.begin(), s.end());
    return true;
}

WideString ToWide(const AnsiString& s, bool utf8) {
    WideString w;
    if (AsciiToWide(s, w)) return w;
    return utf8 ? PUTF8ToWideStr(s.data(), static_cast<int>(s.size())) : AnsiToWide(s);
}

// The component's case mapping for the shared matcher (engine/ZEWild.h); ASCII by itself.
void UpperForMatch(WideString& w) {
    // One character beyond ASCII sends the whole text to UpperWide.
    for (wchar_t c : w)
        if (c >= 0x80) return UpperWide(w);
    for (auto& c : w)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 0x20);
}

}  // namespace

void UpperWide(WideString& text) {
    if (text.empty()) return;
    if (WinVersion() < 500) {
        // Only a to z change here, so accented letters keep their case.
        for (auto& c : text)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c & ~0x20);
        return;
    }
    CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
}

bool FileNameMatch(const AnsiString& specs, const AnsiString& name, bool utf8) {
    return zwild::Match(ToWide(specs, utf8), ToWide(name, utf8), UpperForMatch);
}

WideString NameKey(const AnsiString& name, bool utf8) {
    return zwild::Fold(ToWide(name, utf8), UpperForMatch);
}

int NameCompare(const AnsiString& a, const AnsiString& b, bool utf8) {
    WideString x = NameKey(a, utf8), y = NameKey(b, utf8);
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
    // With a common prefix the shorter key sorts first: "ab" against "ABC" gives -1.
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

bool SameExactName(const AnsiString& a, const AnsiString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '/' ? '\\' : a[i], y = b[i] == '/' ? '\\' : b[i];
        if (x != y) return false;
    }
    return true;
}

zname::Likeness NameLikeness(const AnsiString& sought, const AnsiString& name, bool utf8) {
    // Tested first, because identical names also compare as 0 below and would come out as
    // CaseOnly.
    if (SameExactName(sought, name)) return zname::Exact;
    return NameCompare(sought, name, utf8) == 0 ? zname::CaseOnly : zname::Unlike;
}

bool TZBLeadBytes::operator()(char c) const {
    const unsigned char b = static_cast<unsigned char>(c);
    return !Utf8 && b >= 0x80 && IsDBCSLeadByte(b);
}
