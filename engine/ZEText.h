// Text helpers of the engine: code-page conversion, wildcard matching and the
// check that keeps an entry name inside the extraction folder.
#ifndef ZE_TEXT_H
#define ZE_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "engine/ZENamePick.h"

namespace ze {

// 8-bit text in a code page to wide; an invalid sequence gives false when strict.
bool ToWide(const char* text, size_t len, unsigned codePage, std::wstring& out, bool strict);
std::wstring AnsiToWide(const std::string& s);
std::wstring Utf8ToWide(const std::string& s);  // falls back to the ANSI code page
std::string WideToUtf8(const std::wstring& w);
// Wide text in a code page exactly: never a best-fit look-alike (a full-width letter, dot or
// backslash stays what it is). False when the code page cannot hold the text as it is; out
// then holds the text with the code page's default character for what it lacks.
bool WideToCodePage(const std::wstring& w, unsigned codePage, std::string& out);

// True when the bytes are well-formed UTF-8 holding at least one non-ASCII character.
bool IsNonAsciiUtf8(const char* text, size_t len);

// Wildcard match of a file pattern (or a list of them) against an entry name: the
// component's match too, with the same folding of both texts (ZEWild.h).
bool WildMatch(const std::wstring& spec, const std::wstring& name);

// Entry names compared exactly (separators counted as one), and the key they share with
// the names that differ from them only in case.
std::wstring ExactKey(const std::wstring& name);
std::wstring FoldKey(const std::wstring& name);

// The entries of an archive filed by name, for the choice of ZENamePick.h: which one a name
// given without wildcards selects.
class NameIndex {
public:
    // Entries are added in the archive's order.
    void Add(const std::wstring& name, size_t index);
    bool Empty() const { return exact_.empty(); }
    // The index the name selects, or -1; ambiguous tells that several names differ from it
    // only in case. byCase tells that the entry was taken although its case differs.
    ptrdiff_t Pick(const std::wstring& name, bool* ambiguous = nullptr,
                   bool* byCase = nullptr) const;

private:
    std::map<std::wstring, size_t> exact_;  // the first entry of each exact name
    // folded key -> (exact key, index), the first of each exact name, in order
    std::multimap<std::wstring, std::pair<std::wstring, size_t>> folded_;
};

// Turns an entry name into a relative Windows path under the extraction folder.
// Returns false (with a reason) for names that would leave it or that Windows
// cannot hold: "..", absolute, drive, UNC and device names, stream names
// (a ':'), control and reserved characters. "." and empty parts are dropped.
bool SafeRelativePath(const std::wstring& name, std::wstring& rel, const wchar_t*& reason);

// Folder part (up to and including the last '\') and file part of a path.
std::wstring FolderOf(const std::wstring& path);
std::wstring FilePart(const std::wstring& path);

// printf-style formatting into a wide string.
std::wstring Fmt(const wchar_t* fmt, ...);

}  // namespace ze

#endif
