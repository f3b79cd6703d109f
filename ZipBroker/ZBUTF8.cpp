/*
 * Converts entry names and comments between code-page text, UTF-16 and UTF-8, with UTF-16 as the
 * meeting point: text is widened from its code page first and then narrowed to the target.
 * Functions that take a string and a length clamp the length, a negative one meaning the whole
 * string. ValidUTF8 decides whether bytes can stand as UTF-8 unconverted, and WideToSafe spells
 * out what a code page cannot hold. No state is kept here between calls.
 */
#include "ZipBroker/ZBUTF8.h"

#include "ZipBroker/ZBUtils.h"

#include <cstring>

namespace {

// With this flag a malformed sequence makes the whole conversion fail, and PUTF8ToWideStr relies
// on that failure to notice text that is not UTF-8.
DWORD StrictFlag() { return WinVersion() >= 500 ? MB_ERR_INVALID_CHARS : 0; }

WideString MultiToWide(unsigned cp, DWORD flags, const char* text, int len) {
    if (len == 0) return WideString();
    // UTF-8 yields at most one wide unit per byte, so this buffer spares a first call for the
    // size. A failed call returns 0 and so leaves an empty string, which the caller reads as
    // failure.
    WideString w(static_cast<size_t>(len) * 2 + 1, L'\0');
    int n = MultiByteToWideChar(cp, flags, text, len, &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return w;
}

}  // namespace

WideString PUTF8ToWideStr(const char* text, int length) {
    if (!text || length == 0) return WideString();
    int len = length < 0 ? static_cast<int>(std::strlen(text)) : length;
    if (len == 0) return WideString();
    DWORD flags = StrictFlag();
    WideString w = MultiToWide(CP_UTF8, flags, text, len);
    // Text that fails as UTF-8 is taken as ANSI instead: a lone byte E9 is a truncated sequence,
    // but under code page 1252 it becomes U+00E9.
    if (w.empty()) w = MultiToWide(CP_ACP, flags, text, len);
    return w;
}

AnsiString PUTF8ToStr(const char* text, int length) {
    return WideToAnsi(PUTF8ToWideStr(text, length));
}

AnsiString UTF8ToStr(const AnsiString& s) {
    return PUTF8ToStr(s.data(), static_cast<int>(s.size()));
}

WideString UTF8ToWide(const AnsiString& s, int length) {
    int n = length < 0 || length > static_cast<int>(s.size()) ? static_cast<int>(s.size()) : length;
    return PUTF8ToWideStr(s.data(), n);
}

AnsiString StrToUTF8(const AnsiString& s) { return WideToUTF8(AnsiToWide(s)); }

// ValidUTF8 returns 0 for plain ASCII and a positive count for multi-byte text, so both pass
// unchanged; -1 alone leads to a conversion from ANSI.
AnsiString AsUTF8Str(const AnsiString& s) { return ValidUTF8(s, -1) >= 0 ? s : StrToUTF8(s); }

WideString StrToWideEx(const AnsiString& s, unsigned codePage, int length) {
    int n = length < 0 || length > static_cast<int>(s.size()) ? static_cast<int>(s.size()) : length;
    if (n == 0) return WideString();
    int need = MultiByteToWideChar(codePage, 0, s.data(), n, nullptr, 0);
    // A code page that Windows cannot convert from gives no size; the same clamped part of the
    // text is then read as ANSI.
    if (need < 1) return AnsiToWide(s.substr(0, static_cast<size_t>(n)));
    WideString w(static_cast<size_t>(need), L'\0');
    if (MultiByteToWideChar(codePage, 0, s.data(), n, &w[0], need) < 1) return WideString();
    return w;
}

AnsiString StrToUTFEx(const AnsiString& s, unsigned codePage, int length) {
    // straight to UTF-8: a detour through the ANSI code page would lose or fold characters
    return WideToUTF8(StrToWideEx(s, codePage, length));
}

AnsiString WideToUTF8(const WideString& w, int length) {
    int n = length < 0 || length > static_cast<int>(w.size()) ? static_cast<int>(w.size()) : length;
    return PWideToUTF8(w.data(), n);
}

AnsiString PWideToUTF8(const wchar_t* text, int length) {
    if (!text || length == 0) return AnsiString();
    int need = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (need < 1) RaiseLastOSError();
    AnsiString s(static_cast<size_t>(need), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, length, &s[0], need, nullptr, nullptr) < 1)
        return AnsiString();
    // With a negative length Windows converts up to and including the terminating zero, so that
    // zero is dropped here. With an explicit length a trailing zero is part of the text and stays.
    if (length < 0 && !s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Returns the number of multi-byte sequences, or -1 at the first malformed one. For 61 C3 A9 the
// lead C3 asks for two bytes, A9 is a proper continuation, and the result is 1. Lead bytes of
// five- and six-byte forms are accepted too.
int ValidUTF8(const char* text, int length) {
    if (!text || length < 1) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int multi = 0;
    for (int i = 0; i < length;) {
        uint8_t c = p[i];
        int n;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC0 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3;
        else if (c >= 0xF0 && c <= 0xF7)
            n = 4;
        else if (c >= 0xF8 && c <= 0xFB)
            n = 5;
        else if (c == 0xFC || c == 0xFD)
            n = 6;
        else
            return -1;
        // A sequence cut off by the end is malformed; the test also keeps the loop below inside
        // the text.
        if (i + n > length) return -1;
        for (int k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return -1;
        if (n > 1) ++multi;
        i += n;
    }
    return multi;
}

int ValidUTF8(const AnsiString& s, int length) {
    int n = length < 0 || length > static_cast<int>(s.size()) ? static_cast<int>(s.size()) : length;
    return ValidUTF8(s.data(), n);
}

bool WideIsSafe(const WideString& w, bool oem) {
    // a best-fit look-alike is no safe form of the name
    AnsiString out;
    return WideToAnsiExact(w, out, oem ? CP_OEMCP : CP_ACP);
}

AnsiString WideToSafe(const WideString& w, bool oem) {
    if (w.empty()) return AnsiString();
    unsigned cp = oem ? CP_OEMCP : CP_ACP;
    int wl = static_cast<int>(w.size());
    const char esc = 0x1B;
    BOOL usedDefault = FALSE;
    int need =
        WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), wl, nullptr, 0, &esc, &usedDefault);
    if (need < 1) return AnsiString();
    AnsiString s(static_cast<size_t>(need), '\0');
    if (WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), wl, &s[0], need, &esc,
                            &usedDefault) < 1)
        return AnsiString();
    // Nothing was replaced, so the converted text is already exact and needs no escapes.
    if (!usedDefault) return s;
    // Walk the converted text in step with the wide characters: each escape stands for one.
    AnsiString out;
    size_t wi = 0;
    for (size_t i = 0; i < s.size(); ++i, ++wi) {
        bool lead = IsDBCSLeadByteEx(cp, static_cast<BYTE>(s[i])) && i + 1 < s.size();
        if (s[i] == esc && wi < w.size()) {
            // Under code page 1252, U+03A9 between "a" and "b" was converted to the escape byte
            // and now becomes "a#$03A9b". The value comes from the wide text, since the converted
            // byte no longer tells which character it was.
            out += "#$" + IntToHex(static_cast<uint16_t>(w[wi]), 4);
        } else {
            out += s[i];
            if (lead) out += s[++i];
        }
        // A surrogate pair is one escape character in the output.
        if (wi < w.size() && w[wi] >= 0xD800 && w[wi] <= 0xDBFF && wi + 1 < w.size()) ++wi;
    }
    return out;
}

AnsiString UTF8ToSafe(const AnsiString& s, bool oem) { return WideToSafe(UTF8ToWide(s, -1), oem); }

AnsiString PUTF8ToSafe(const char* text, int length) {
    return WideToSafe(PUTF8ToWideStr(text, length), false);
}

bool UTF8IsSafe(const AnsiString& s, bool oem) { return WideIsSafe(UTF8ToWide(s, -1), oem); }

// ANSI text needs no test against its own code page; the OEM page alone can lack a character of
// it.
bool AnsiIsSafe(const AnsiString& s, bool oem) { return !oem || WideIsSafe(AnsiToWide(s), true); }
