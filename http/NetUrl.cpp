/*
 * Splits URLs with 1-based positions in which 0 means absent, and converts query text to and from
 * percent-encoding. The splitter settles relative references first, then cuts off the scheme, then
 * the path, and last takes the host part to pieces from its rightmost colon and "@". Encoding
 * converts the code page before escaping, while decoding converts after unescaping. No state is
 * kept between calls.
 */
#include "http/NetUrl.h"

#include "socket/NetUtils.h"

namespace {

// Accepts lower-case letters only, so the caller must lower-case the scheme first.
bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// 1-based position of the last c in s, 0 when absent.
int LastPos(char c, const AnsiString& s) {
    size_t p = s.rfind(c);
    return p == AnsiString::npos ? 0 : static_cast<int>(p) + 1;
}

// s from its 1-based index to the end.
AnsiString From(const AnsiString& s, int index) {
    return index > static_cast<int>(s.size()) ? AnsiString()
                                              : s.substr(static_cast<size_t>(index - 1));
}

bool StartsWith(const AnsiString& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Directory part of a path up to and including its last "/", "/" when it has none.
AnsiString BaseDir(const AnsiString& path, int& p) {
    // p goes back to the caller as the slash's position. It is 0 when the path has no slash,
    // although the result is then "/".
    p = LastPos('/', path);
    return p == 0 ? AnsiString("/") : path.substr(0, static_cast<size_t>(p));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of up to two characters at s[i]: leading spaces skipped, hex digits read until a
// non-hex character, 0 without a digit.
int HexPair(const AnsiString& s, size_t i, size_t n) {
    size_t end = i + n;
    while (i < end && s[i] == ' ') ++i;
    int v = 0;
    for (; i < end; ++i) {
        int d = HexValue(s[i]);
        if (d < 0) break;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

int Posn(const AnsiString& S, const AnsiString& T, int Count) {
    // An empty S counts as not found: Length(T) + Count from the front, 0 from the back.
    if (Count == 0 || S.empty()) return Count > 0 ? static_cast<int>(T.size()) + Count : 0;
    if (Count > 0) {
        size_t from = 0;
        int found = 0;
        for (; found < Count; ++found) {
            size_t p = T.find(S, from);
            if (p == AnsiString::npos) break;
            // Going on one character after the match start lets matches overlap: "aa" occurs in
            // "aaa" at 1 and 2.
            from = p + 1;
        }
        if (found == Count) return static_cast<int>(from);  // from = start + 1 = 1-based position
        // Always above Length(T), since found is less than Count here.
        return static_cast<int>(T.size()) + (Count - found);
    }
    size_t from = AnsiString::npos;
    for (int k = 0; k < -Count; ++k) {
        size_t p = T.rfind(S, from);
        if (p == AnsiString::npos) return 0;
        if (k == -Count - 1) return static_cast<int>(p) + 1;
        // A match at the very start leaves nothing before it. Without this return, p - 1 would
        // wrap to npos and the search would begin again at the end.
        if (p == 0) return 0;
        from = p - 1;
    }
    return 0;
}

void ParseURL(const AnsiString& URL, AnsiString& Proto, AnsiString& User, AnsiString& Pass,
              AnsiString& Host, AnsiString& Port, AnsiString& Path) {
    // Saved before the outputs are cleared, because Path also carries the base of relative
    // references.
    const AnsiString current = Path;
    Proto.clear();
    User.clear();
    Pass.clear();
    Host.clear();
    Port.clear();
    Path.clear();
    if (URL.empty()) return;

    int p = 0;
    if (StartsWith(URL, "./")) {
        Path = BaseDir(current, p) + From(URL, 3);
        return;
    }
    if (StartsWith(URL, "../")) {
        AnsiString base = BaseDir(current, p);
        AnsiString s = From(URL, 4);
        for (;;) {
            // Dropping the trailing slash makes the next BaseDir cut off one directory. With
            // "/a/b/c.html" and "../x", the base goes from "/a/b/" to "/a/b" to "/a/", giving
            // "/a/x". At the root the cut leaves an empty string, which BaseDir turns back into
            // "/".
            base = Copy(base, 1, p - 1);
            base = BaseDir(base, p);
            if (!StartsWith(s, "../")) break;
            s.erase(0, 3);
        }
        Path = base + s;
        return;
    }

    p = Pos("://", URL);
    if (p > 0) {
        AnsiString scheme = LowerCase(Copy(URL, 1, p - 1));
        for (char c : scheme) {
            if (!IsSchemeChar(c)) {
                p = 0;
                Proto = "http";
                break;
            }
        }
        if (p > 0) {
            Proto = scheme;
            // Moves p to the second slash, so that the host starts at p + 1 as in the other
            // branches.
            p += 2;
        }
    }
    if (p == 0) {
        const int len = static_cast<int>(URL.size());
        if (URL[0] == '/') {
            Proto = "http";
            p = 1;
            if (len > 1 && URL[1] != '/') {
                Path = URL;
                return;
            }
        } else if (LowerCase(Copy(URL, 1, 5)) == "http:") {
            Proto = "http";
            p = 6;
            if (len > 6 && URL[6] != '/') {
                // "http:/x" names only a path: Path becomes "/x" and Host stays empty.
                Path = From(URL, 6);
                return;
            }
        } else if (LowerCase(Copy(URL, 1, 7)) == "mailto:") {
            Proto = "mailto";
            p = Pos(":", URL);
        }
    }

    AnsiString s = From(URL, p + 1);
    p = Pos("/", s);
    int q = Pos("?", s);
    // The path starts at "?" when that comes before the first slash: "h?q=/a" gives Host "h" and
    // Path "?q=/a".
    if (q > 0 && (q < p || p == 0)) p = q;
    if (p == 0) p = static_cast<int>(s.size()) + 1;
    Path = From(s, p);
    s = Copy(s, 1, p - 1);

    p = LastPos(':', s);
    q = LastPos('@', s);
    if (p > 0 && LastPos(']', s) > p) p = 0;  // a colon inside "[...]" is no port's
    if (p == 0 && q == 0) {
        Host = s;
        return;
    }
    // The last colon marks a port only when it follows the last "@". "u:pw@h:80" has "@" at 5 and
    // the colon at 7, giving Host "h" and Port "80"; in "u:pw@h" the colon belongs to the
    // password.
    if (q < p) {
        Port = From(s, p + 1);
        Host = Copy(s, q + 1, p - q - 1);
        if (q == 0) return;
    } else {
        Host = From(s, q + 1);
    }
    s = Copy(s, 1, q - 1);
    int c = Pos(":", s);
    if (c > 0) {
        User = Copy(s, 1, c - 1);
        Pass = From(s, c + 1);
    } else {
        User = s;
    }
}

AnsiString UrlEncodeToA(const AnsiString& S, unsigned DstCodePage) {
    const AnsiString src = DstCodePage == CP_UTF8 ? ConvertCodepage(S, CP_ACP, CP_UTF8) : S;
    static const char hex[] = "0123456789ABCDEF";
    AnsiString out;
    out.reserve(src.size() * 3);
    // Unsigned, so that bytes from 0x80 up index the hex table correctly: 0xE9 gives "%E9".
    for (unsigned char c : src) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AnsiString UrlEncode(const AnsiString& S, unsigned DstCodePage) {
    return UrlEncodeToA(S, DstCodePage);
}

AnsiString UrlDecode(const AnsiString& S, unsigned SrcCodePage, bool DetectUtf8) {
    AnsiString out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size() && S[i] != '&'; ++i) {
        char c = S[i];
        if (c == '%') {
            // A "%" near the end takes only the characters that are there.
            size_t n = std::min<size_t>(2, S.size() - i - 1);
            out += static_cast<char>(HexPair(S, i + 1, n));
            // Both characters are skipped even if HexPair stopped early: "%4Gx" gives the byte 4
            // and then "x".
            i += n;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    // Converted only after the loop, since one UTF-8 character may be spread over several "%XX"
    // groups.
    if (SrcCodePage == CP_UTF8 || (DetectUtf8 && CharsetDetect(out) != 2))
        return ConvertCodepage(out, CP_UTF8, CP_ACP);
    return out;
}
