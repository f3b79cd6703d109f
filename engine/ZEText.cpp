/*
 * Converts text between code pages and decides how entry names are compared, looked up and turned
 * into paths for extraction. The conversions from 8-bit text all go through ToWide, which the
 * exact code-page conversion also uses to check its own result. Name lookup files each entry under
 * its exact key and a case-folded key, and tries the exact one first. Wildcard matching folds case
 * with the same routine, so both treat letters alike.
 */
#include "engine/ZEText.h"

#include "engine/ZEWild.h"

#include <windows.h>

#include <stdarg.h>
#include <wchar.h>

#include <vector>

namespace ze {

bool ToWide(const char* text, size_t len, unsigned codePage, std::wstring& out, bool strict) {
    out.clear();
    if (len == 0) return true;
    // The limit keeps the casts to int below from overflowing.
    if (len > 0x7FFFFFF) return false;
    DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    // The first call only measures; the second fills a buffer of that size. With strict set, an
    // invalid sequence makes the measuring call return 0, and out stays empty.
    int n = MultiByteToWideChar(codePage, flags, text, (int)len, nullptr, 0);
    if (n <= 0) return false;
    out.resize((size_t)n);
    n = MultiByteToWideChar(codePage, flags, text, (int)len, &out[0], n);
    if (n <= 0) {
        out.clear();
        return false;
    }
    out.resize((size_t)n);
    return true;
}

std::wstring AnsiToWide(const std::string& s) {
    std::wstring w;
    ToWide(s.data(), s.size(), CP_ACP, w, false);
    return w;
}

std::wstring Utf8ToWide(const std::string& s) {
    std::wstring w;
    // The first try must be strict, or bad bytes would be replaced and the ANSI fallback never
    // reached. The whole text is then read again as ANSI, not just the bad part.
    if (!ToWide(s.data(), s.size(), CP_UTF8, w, true)) ToWide(s.data(), s.size(), CP_ACP, w, false);
    return w;
}

std::string WideToUtf8(const std::wstring& w) {
    std::string s;
    // Empty, oversized and unconvertible text all give an empty string, so a caller cannot tell
    // them apart by the result.
    if (w.empty() || w.size() > 0x7FFFFFF) return s;
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return s;
    s.resize((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

bool WideToCodePage(const std::wstring& w, unsigned codePage, std::string& out) {
    out.clear();
    if (w.empty()) return true;
    if (w.size() > 0x7FFFFFF) return false;
    // UTF-7, UTF-8, GB18030, HZ, the ISO-2022 forms, ISCII and the symbol code page take no
    // flags.
    bool noFlags = codePage == 42 || (codePage >= 50220 && codePage <= 50229) ||
                   (codePage >= 57002 && codePage <= 57011) || codePage == 52936 ||
                   codePage == 54936 || codePage == 65000 || codePage == 65001;
    DWORD flags = noFlags ? 0 : WC_NO_BEST_FIT_CHARS;
    int n =
        WideCharToMultiByte(codePage, flags, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    // Catches a code page outside the list above that refuses the flag as well; the round trip
    // below still exposes any best-fit substitution this lets in.
    if (n <= 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        n = WideCharToMultiByte(codePage, flags, w.data(), (int)w.size(), nullptr, 0, nullptr,
                                nullptr);
    }
    if (n <= 0) return false;
    out.resize((size_t)n);
    n = WideCharToMultiByte(codePage, flags, w.data(), (int)w.size(), &out[0], n, nullptr, nullptr);
    out.resize(n > 0 ? (size_t)n : 0);
    // Back again: a default character, a lone surrogate or two characters sharing one form
    // come back as something else.
    std::wstring back;
    return !out.empty() && ToWide(out.data(), out.size(), codePage, back, false) && back == w;
}

bool IsNonAsciiUtf8(const char* text, size_t len) {
    bool multi = false;
    for (size_t i = 0; i < len;) {
        unsigned char c = (unsigned char)text[i];
        size_t n;
        // The lead byte gives the sequence length. C0 and C1 could only start overlong forms, and
        // F5 upwards lies past U+10FFFF, so both fall through to false. For C3 A9, n is 2 and A9
        // passes the continuation test.
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4;
        else
            return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read;
        // i < len keeps the subtraction from wrapping.
        if (n > len - i) return false;
        for (size_t k = 1; k < n; ++k)
            if (((unsigned char)text[i + k] & 0xC0) != 0x80) return false;
        if (n > 1) multi = true;
        i += n;
    }
    return multi;
}

static void UpperCase(std::wstring& text) {
    if (!text.empty()) CharUpperBuffW(&text[0], (DWORD)text.size());
}

std::wstring ExactKey(const std::wstring& name) {
    std::wstring k(name);
    for (auto& c : k)
        if (c == L'/') c = L'\\';
    return k;
}

std::wstring FoldKey(const std::wstring& name) { return zwild::Fold(name, UpperCase); }

void NameIndex::Add(const std::wstring& name, size_t index) {
    // "a/b" and "a\b" share one exact key and so count as the same name, while "A.txt" and "a.txt"
    // get two exact keys under one folded key.
    std::wstring exact = ExactKey(name);
    // A name held twice is filed once: the first entry answers for it.
    if (!exact_.emplace(exact, index).second) return;
    folded_.emplace(FoldKey(name), std::make_pair(exact, index));
}

ptrdiff_t NameIndex::Pick(const std::wstring& name, bool* ambiguous, bool* byCase) const {
    typedef std::pair<std::wstring, size_t> Filed;
    auto pick = zname::MakePick<const Filed*>(
        [](const Filed* a, const Filed* b) { return a->first == b->first; });
    std::wstring exact = ExactKey(name);
    auto hit = exact_.find(exact);
    // The pick holds pointers, so this local pair must live until Result() is read at the end. Its
    // index 0 is a mere filler when there is no exact hit, as the pair is then not offered.
    Filed found(exact, hit == exact_.end() ? 0 : hit->second);
    if (hit != exact_.end()) pick.Offer(&found, zname::Exact);
    // Names differing in case are looked up only while the exact hit has not settled the choice.
    if (!pick.Decided()) {
        auto range = folded_.equal_range(FoldKey(name));
        for (auto it = range.first; it != range.second; ++it)
            pick.Offer(&it->second, zname::CaseOnly);
    }
    if (ambiguous) *ambiguous = pick.Ambiguous();
    if (byCase) *byCase = pick.ByCase();
    return pick.Found() ? (ptrdiff_t)pick.Result()->second : -1;
}

bool WildMatch(const std::wstring& spec, const std::wstring& name) {
    return zwild::Match(spec, name, UpperCase);
}

static bool IsDeviceName(const std::wstring& part) {
    // Only the text before the first dot counts, less its trailing blanks: "nul.tar.gz" and "con
    // .txt" both name devices.
    std::wstring base = part.substr(0, part.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    if (base.empty()) return false;
    CharUpperBuffW(&base[0], (DWORD)base.size());
    static const wchar_t* const fixed[] = {L"CON",    L"PRN",     L"AUX",   L"NUL",
                                           L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t* f : fixed)
        if (base == f) return true;
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        wchar_t d = base[3];
        // Windows also reserves the ports numbered with superscript one, two and three.
        return (d >= L'1' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// Use rel only after true: on failure it may already hold the parts accepted before the bad one.
// The reason likewise means something only after false, since it is preset. "a/./b. " gives "a\b".
bool SafeRelativePath(const std::wstring& name, std::wstring& rel, const wchar_t*& reason) {
    rel.clear();
    reason = L"empty name";
    if (name.empty()) return false;
    if (name.size() > 32000) {
        reason = L"name too long";
        return false;
    }
    if (name[0] == L'/' || name[0] == L'\\') {
        reason = L"absolute path";
        return false;
    }
    if (name.find(L':') != std::wstring::npos) {
        reason = L"drive or stream name";
        return false;
    }
    size_t start = 0;
    // The last part sets start to size + 1, which ends the loop. A trailing separator leaves start
    // equal to size for one more round, whose empty part is skipped.
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = name.size();
        std::wstring part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == L".") continue;
        for (wchar_t c : part) {
            if (c < 0x20 || wcschr(L"<>\"|?*", c) != nullptr) {
                reason = L"invalid character";
                return false;
            }
        }
        // Windows drops trailing dots and blanks, so "..", "... " and the like all
        // name a parent or the folder itself.
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
        if (part.empty()) {
            reason = L"parent folder reference";
            return false;
        }
        // Tested after the trimming, so that "con." is recognised too.
        if (IsDeviceName(part)) {
            reason = L"device name";
            return false;
        }
        if (!rel.empty()) rel += L'\\';
        rel += part;
    }
    // Names made only of "." and separators, such as "./", get here with nothing left.
    if (rel.empty()) {
        reason = L"empty name";
        return false;
    }
    return true;
}

// The separator stays with the folder, so FolderOf and FilePart joined give back the path:
// "a\b.txt" splits into "a\" and "b.txt".
std::wstring FolderOf(const std::wstring& path) {
    size_t p = path.find_last_of(L"\\/");
    return p == std::wstring::npos ? std::wstring() : path.substr(0, p + 1);
}

std::wstring FilePart(const std::wstring& path) {
    size_t p = path.find_last_of(L"\\/");
    return p == std::wstring::npos ? path : path.substr(p + 1);
}

std::wstring Fmt(const wchar_t* fmt, ...) {
    std::vector<wchar_t> buf(512);
    for (int tries = 0; tries < 8; ++tries) {
        va_list ap;
        // Each try needs a fresh va_list, because formatting consumes it.
        va_start(ap, fmt);
        int n = _vsnwprintf(buf.data(), buf.size() - 1, fmt, ap);
        va_end(ap);
        // A negative count means the text did not fit, and a count that fills the limit leaves no
        // terminator; both retry with four times the room. The eighth and last try has 8388608
        // characters, after which the bare format string is returned.
        if (n >= 0 && (size_t)n < buf.size() - 1) return std::wstring(buf.data(), (size_t)n);
        buf.resize(buf.size() * 4);
    }
    return std::wstring(fmt);
}

}  // namespace ze
