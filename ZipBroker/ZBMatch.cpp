#include "ZipBroker/ZBMatch.h"

#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"

namespace {

enum : unsigned {
    mfName = 1,
    mfNameStars = 2,
    mfExt = 16,
    mfExtStars = 32
};

// One parsed pattern or name: [NameStart, NameEnd) and, when HasExt, [ExtStart, End).
struct TMatchItem {
    size_t NameStart = 0, NameEnd = 0, ExtStart = 0, End = 0;
    bool HasExt = false;
    unsigned Flags = 0;
};

// Plain ASCII reads the same in every code page and in UTF-8 and upper-cases by itself; most
// names take this path, which spares two system conversions per name while listing.
bool AsciiToUpperWide(const AnsiString& s, WideString& w) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    w.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        w[i] = static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    }
    return true;
}

WideString ToWide(const AnsiString& s, bool utf8) {
    WideString w;
    if (AsciiToUpperWide(s, w)) return w;
    w = utf8 ? PUTF8ToWideStr(s.data(), static_cast<int>(s.size())) : AnsiToWide(s);
    UpperWide(w);
    return w;
}

// Parses the item that starts at pos; pos is left after its '|' (or at the end).
TMatchItem ParseItem(const WideString& t, size_t& pos) {
    while (pos < t.size() && t[pos] == L' ') ++pos;
    TMatchItem it;
    it.NameStart = pos;
    size_t extStart = 0, nameStars = 0, extStars = 0;
    bool hasExt = false;
    size_t end = t.size(), next = t.size();
    for (size_t i = pos; i < t.size(); ++i) {
        wchar_t c = t[i];
        if (c == L'.') {
            hasExt = true;
            extStart = i + 1;
            extStars = 0;
        } else if (c == L'\\' || c == L'/' || c == L':') {
            if (hasExt) {
                hasExt = false;
                nameStars = extStars = 0;
            }
        } else if (c == L'|') {
            end = i;
            next = i + 1;
            break;
        } else if (c == L'*') {
            ++(hasExt ? extStars : nameStars);
        }
    }
    pos = next;
    while (end > it.NameStart && t[end - 1] == L' ') --end;
    it.End = end;
    if (hasExt && extStart <= end) {
        it.HasExt = true;
        it.ExtStart = extStart;
        it.NameEnd = extStart - 1;
    } else {
        it.NameEnd = end;
        extStars = 0;
    }
    size_t nameLen = it.NameEnd - it.NameStart, extLen = it.HasExt ? end - it.ExtStart : 0;
    if (nameLen) it.Flags |= mfName;
    if (nameLen && nameLen == nameStars) it.Flags |= mfNameStars;
    if (extLen) it.Flags |= mfExt;
    if (extLen && extLen == extStars) it.Flags |= mfExtStars;
    return it;
}

// Glob match of one segment; '?' matches any one character but '\'.
bool PartMatch(const wchar_t* s, size_t sl, const wchar_t* n, size_t nl) {
    size_t si = 0, ni = 0, starS = SIZE_MAX, starN = 0;
    while (ni < nl) {
        if (si < sl && s[si] == L'*') {
            starS = ++si;
            starN = ni;
        } else if (si < sl && ((s[si] == L'?' && n[ni] != L'\\') || s[si] == n[ni])) {
            ++si;
            ++ni;
        } else if (starS != SIZE_MAX) {
            si = starS;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (si < sl && s[si] == L'*') ++si;
    return si == sl;
}

bool Seg(const WideString& st, size_t sa, size_t sb, const WideString& nt, size_t na, size_t nb) {
    return PartMatch(st.data() + sa, sb - sa, nt.data() + na, nb - na);
}

bool MatchOne(const WideString& st, const TMatchItem& s, const WideString& nt,
              const TMatchItem& n) {
    if ((s.Flags & mfNameStars) && (s.Flags & mfExtStars)) return true;
    if (!(s.Flags & mfExtStars)) {
        if (!s.HasExt) {
            bool lastStar = s.End > s.NameStart && st[s.End - 1] == L'*';
            if (!lastStar && n.HasExt) return Seg(st, s.NameStart, s.End, nt, n.NameStart, n.End);
        } else if (s.Flags & mfExt) {
            if (!n.HasExt) return false;
            if (!Seg(st, s.ExtStart, s.End, nt, n.ExtStart, n.End)) return false;
        } else if (n.HasExt && n.End > n.ExtStart) {
            return false;
        }
    }
    if ((s.Flags & mfName) && (s.Flags & mfNameStars)) return true;
    return Seg(st, s.NameStart, s.NameEnd, nt, n.NameStart, n.NameEnd);
}

}  // namespace

void UpperWide(WideString& text) {
    if (text.empty()) return;
    if (WinVersion() < 500) {
        for (auto& c : text)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c & ~0x20);
        return;
    }
    CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
}

bool FileNameMatch(const AnsiString& specs, const AnsiString& name, bool utf8) {
    if (specs.empty() != name.empty()) return false;
    WideString st = ToWide(specs, utf8), nt = ToWide(name, utf8);
    size_t np = 0;
    TMatchItem n = ParseItem(nt, np);
    size_t sp = 0;
    while (sp < st.size()) {
        TMatchItem s = ParseItem(st, sp);
        if (MatchOne(st, s, nt, n)) return true;
    }
    return specs.empty();
}

WideString NameKey(const AnsiString& name, bool utf8) {
    WideString w = ToWide(name, utf8);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

int NameCompare(const AnsiString& a, const AnsiString& b, bool utf8) {
    WideString x = NameKey(a, utf8), y = NameKey(b, utf8);
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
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
    if (SameExactName(sought, name)) return zname::Exact;
    return NameCompare(sought, name, utf8) == 0 ? zname::CaseOnly : zname::Unlike;
}

bool TZBLeadBytes::operator()(char c) const {
    const unsigned char b = static_cast<unsigned char>(c);
    return !Utf8 && b >= 0x80 && IsDBCSLeadByte(b);
}
