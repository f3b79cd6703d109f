// The one wildcard match of entry names, for the engine and the component alike, so that a
// spec selects the same entries on every road (extract, test, delete, copy, details...).
//
// Both texts are folded the same way before anything is compared: upper-cased by the case
// mapping the caller passes (each side its platform's), and '/' read as '\'. A spec is a list
// of items separated by '|'; blanks around an item and separators in front of it are no part
// of it (entry names never begin with one). A name is one item whatever it holds: a '|' in a
// name is a character of the name.
//
// Each item is read as a file name: the part after the last '.' of its last path part is its
// extension. '*' matches any run of characters, '?' one character but not a separator;
// "*.*" and "*" take every name, "*." the names without an extension, "name.*" the name with
// any extension or none. The extension of a spec without a '.' is not looked at when it ends
// in '*'; otherwise such a spec is compared with the whole name.
// Plain C++ with no dependency on the rest of the project, like ZENamePick.h.
#ifndef ZE_WILD_H
#define ZE_WILD_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zwild {

namespace detail {

enum : unsigned {
    kName = 1,
    kNameStars = 2,
    kExt = 16,
    kExtStars = 32
};

// One parsed item: the name part [NameStart, NameEnd) and, with HasExt, the extension
// [ExtStart, End).
struct Item {
    size_t NameStart = 0, NameEnd = 0, ExtStart = 0, End = 0;
    bool HasExt = false;
    unsigned Flags = 0;
};

// Parses the item that starts at pos. In a list (a spec) a '|' ends it and pos is left after
// that; a name runs to the end of the text.
inline Item Parse(const std::wstring& t, size_t& pos, bool list) {
    while (pos < t.size() && t[pos] == L' ') ++pos;
    if (list)
        while (pos < t.size() && t[pos] == L'\\') ++pos;
    Item it;
    it.NameStart = pos;
    size_t extStart = 0, nameStars = 0, extStars = 0;
    bool hasExt = false;
    size_t end = t.size(), next = t.size();
    for (size_t i = pos; i < t.size(); ++i) {
        const wchar_t c = t[i];
        if (c == L'.') {
            hasExt = true;
            extStart = i + 1;
            extStars = 0;
        } else if (c == L'\\' || c == L':') {
            if (hasExt) {
                hasExt = false;
                nameStars = extStars = 0;
            }
        } else if (c == L'|' && list) {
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
    const size_t nameLen = it.NameEnd - it.NameStart;
    const size_t extLen = it.HasExt ? end - it.ExtStart : 0;
    if (nameLen) it.Flags |= kName;
    if (nameLen && nameLen == nameStars) it.Flags |= kNameStars;
    if (extLen) it.Flags |= kExt;
    if (extLen && extLen == extStars) it.Flags |= kExtStars;
    return it;
}

// Glob match of one segment, one backtrack point per '*'.
inline bool Segment(const std::wstring& st, size_t sa, size_t sb, const std::wstring& nt, size_t na,
                    size_t nb) {
    const wchar_t* s = st.data() + sa;
    const wchar_t* n = nt.data() + na;
    const size_t sl = sb - sa, nl = nb - na;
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

inline bool MatchItem(const std::wstring& st, const Item& s, const std::wstring& nt,
                      const Item& n) {
    if ((s.Flags & kNameStars) && (s.Flags & kExtStars)) return true;
    if (!(s.Flags & kExtStars)) {
        if (!s.HasExt) {
            const bool lastStar = s.End > s.NameStart && st[s.End - 1] == L'*';
            if (!lastStar && n.HasExt)
                return Segment(st, s.NameStart, s.End, nt, n.NameStart, n.End);
        } else if (s.Flags & kExt) {
            if (!n.HasExt) return false;
            if (!Segment(st, s.ExtStart, s.End, nt, n.ExtStart, n.End)) return false;
        } else if (n.HasExt && n.End > n.ExtStart) {
            return false;
        }
    }
    if ((s.Flags & kName) && (s.Flags & kNameStars)) return true;
    return Segment(st, s.NameStart, s.NameEnd, nt, n.NameStart, n.NameEnd);
}

}  // namespace detail

// The text as it is compared: upper(text) upper-cases it in place, then '/' becomes '\'.
template <class Upper> std::wstring Fold(std::wstring text, Upper upper) {
    upper(text);
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

// Whether a name matches one item of a spec list; both texts already folded (Fold).
inline bool MatchFolded(const std::wstring& specs, const std::wstring& name) {
    if (specs.empty() != name.empty()) return false;
    if (specs.empty()) return true;
    size_t np = 0;
    const detail::Item n = detail::Parse(name, np, false);
    size_t sp = 0;
    while (sp < specs.size()) {
        const detail::Item s = detail::Parse(specs, sp, true);
        if (detail::MatchItem(specs, s, name, n)) return true;
    }
    return false;
}

// Whether a name matches one item of a spec list, both folded here by the same upper-casing.
template <class Upper>
bool Match(const std::wstring& specs, const std::wstring& name, Upper upper) {
    return MatchFolded(Fold(specs, upper), Fold(name, upper));
}

}  // namespace zwild

#endif
