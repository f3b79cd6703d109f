// File and directory functions that take wide names (an 8-bit name is UTF-8), the wide
// file stream and the path-name helpers.
#include "socket/NetUtils.h"
#include "base/ProcAddress.h"

namespace {
WideString W(const AnsiString& s) { return Utf8ToStringW(s); }

bool IsDelim(wchar_t c) { return c == L'\\'; }

// Index just after the last character of `delims` in s (0 when none).
size_t LastDelimiter(const WideString& s, const wchar_t* delims) {
    for (size_t i = s.size(); i > 0; --i)
        if (wcschr(delims, s[i - 1])) return i;
    return 0;
}

// Moves on from the entry already in FindData until one has no excluded attribute, then copies it
// to the caller's fields. Returns 0, or the Windows error code when the entries run out.
int FillSearch(TNetSearchRecW& F) {
    while (F.FindData.dwFileAttributes & F.ExcludeAttr) {
        if (!FindNextFileW(F.FindHandle, &F.FindData)) return static_cast<int>(GetLastError());
    }
    uint32_t dos = 0;
    FileTimeToLocalDosDate(F.FindData.ftLastWriteTime, dos);
    F.Time = dos;
    F.Size = F.FindData.nFileSizeLow;
    F.Attr = F.FindData.dwFileAttributes;
    F.Name.assign(F.FindData.cFileName, wcsnlen(F.FindData.cFileName, MAX_PATH));
    return 0;
}
}  // namespace

int NetFindFirstW(const WideString& Path, LongWord Attr, TNetSearchRecW& F) {
    const LongWord special =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    // Hidden, system and directory entries are left out unless Attr asks for them; ordinary files
    // are reported in any case. With Attr set to FILE_ATTRIBUTE_DIRECTORY, hidden and system
    // entries remain excluded, while files and directories both come back.
    F.ExcludeAttr = ~Attr & special;
    F.FindHandle = FindFirstFileW(Path.c_str(), &F.FindData);
    if (F.FindHandle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    int r = FillSearch(F);
    // Entries may exist and yet all be filtered out. The handle is closed here, so a caller needs
    // NetFindCloseW only after a result of 0.
    if (r != 0) NetFindCloseW(F);
    return r;
}

// Leaves the handle open on failure, also at the end of the list; the caller still has to call
// NetFindCloseW.
int NetFindNextW(TNetSearchRecW& F) {
    if (!FindNextFileW(F.FindHandle, &F.FindData)) return static_cast<int>(GetLastError());
    return FillSearch(F);
}

void NetFindCloseW(TNetSearchRecW& F) {
    if (F.FindHandle != INVALID_HANDLE_VALUE) {
        FindClose(F.FindHandle);
        // Marking the handle invalid makes a second close do nothing.
        F.FindHandle = INVALID_HANDLE_VALUE;
    }
}

// Creates the last level only, and returns false also when the directory already exists.
bool NetCreateDirW(const WideString& Dir) { return CreateDirectoryW(Dir.c_str(), nullptr) != 0; }
bool NetCreateDirW(const AnsiString& Dir) { return NetCreateDirW(W(Dir)); }

bool NetDirExistsW(const wchar_t* Name) {
    DWORD a = GetFileAttributesW(Name);
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test, so it is ruled
    // out first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool NetDirExistsW(const WideString& Name) { return NetDirExistsW(Name.c_str()); }
bool NetDirExistsW(const AnsiString& Name) { return NetDirExistsW(W(Name)); }

// Creates missing parents by recursion before the directory itself. For "C:\a\b\" it goes down
// through "C:\a" to "C:", then creates "C:\a" and "C:\a\b" on the way back.
bool NetForceDirectoriesW(const WideString& Dir) {
    if (Dir.empty())
        throw EOSError("I/O error 3");  // the class library's input/output error, code 3
    WideString d = NetExcludeTrailingPathDelimiterW(Dir);
    // The length test ends the recursion at a bare drive such as "C:".
    if (d.size() < 3 || NetDirExistsW(d)) return true;
    WideString parent = NetExtractFilePathW(d);
    parent = NetExcludeTrailingPathDelimiterW(parent);
    // An empty parent means a relative name with one level, which is created directly. The
    // comparison with d stops a path that no longer gets shorter from recursing forever.
    if (parent != d && !parent.empty() && !NetForceDirectoriesW(parent)) return false;
    // The second test accepts a directory that someone else created after the check above.
    return NetCreateDirW(d) || NetDirExistsW(d);
}
bool NetForceDirectoriesW(const AnsiString& Dir) { return NetForceDirectoriesW(W(Dir)); }

bool NetRemoveDirW(const WideString& Dir) { return RemoveDirectoryW(Dir.c_str()) != 0; }
bool NetRemoveDirW(const AnsiString& Dir) { return NetRemoveDirW(W(Dir)); }
bool NetDeleteFileW(const WideString& Name) { return DeleteFileW(Name.c_str()) != 0; }
bool NetDeleteFileW(const AnsiString& Name) { return NetDeleteFileW(W(Name)); }
// Returns false when NewName already exists, since MoveFileW does not replace a file.
bool NetRenameFileW(const WideString& OldName, const WideString& NewName) {
    return MoveFileW(OldName.c_str(), NewName.c_str()) != 0;
}
bool NetRenameFileW(const AnsiString& OldName, const AnsiString& NewName) {
    return NetRenameFileW(W(OldName), W(NewName));
}
DWORD NetFileGetAttrW(const WideString& Name) { return GetFileAttributesW(Name.c_str()); }
DWORD NetFileGetAttrW(const AnsiString& Name) { return NetFileGetAttrW(W(Name)); }
// Returns 0 for success and otherwise the Windows error code, unlike the bool functions above.
int NetFileSetAttrW(const WideString& Name, DWORD Attr) {
    return SetFileAttributesW(Name.c_str(), Attr) ? 0 : static_cast<int>(GetLastError());
}
int NetFileSetAttrW(const AnsiString& Name, DWORD Attr) { return NetFileSetAttrW(W(Name), Attr); }

// Empties an existing file and opens it with no sharing, so other opens fail until the handle is
// closed. The second parameter is ignored.
HANDLE NetFileCreateW(const WideString& Name, LongWord) {
    return CreateFileW(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
HANDLE NetFileCreateW(const AnsiString& Name, LongWord Mode) {
    return NetFileCreateW(W(Name), Mode);
}

// The low two bits of Mode choose the access and bits 4 to 7 the sharing. Mode 0x20 opens for
// reading and lets others read; 0x42 opens for reading and writing and shares both.
HANDLE NetFileOpenW(const WideString& Name, LongWord Mode) {
    static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD share[] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE};
    // Keeps both table indexes in range: access 3 and sharing values above 0x40 have no entry.
    if ((Mode & 3) > 2 || (Mode & 0xF0) > 0x40) return INVALID_HANDLE_VALUE;
    return CreateFileW(Name.c_str(), access[Mode & 3], share[(Mode & 0xF0) >> 4], nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
HANDLE NetFileOpenW(const AnsiString& Name, LongWord Mode) { return NetFileOpenW(W(Name), Mode); }

// Reads the time from the directory entry, without opening the file. A missing file, a directory
// and a time that can't be converted all give -1.
int NetFileAgeW(const WideString& Name) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(Name.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    FindClose(h);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
    uint32_t dos = 0;
    if (!FileTimeToLocalDosDate(fd.ftLastWriteTime, dos)) return -1;
    return static_cast<int>(dos);
}
int NetFileAgeW(const AnsiString& Name) { return NetFileAgeW(W(Name)); }
// Follows NetFileAgeW, so a directory does not count as an existing file.
bool NetFileExistsW(const WideString& Name) { return NetFileAgeW(Name) != -1; }
bool NetFileExistsW(const AnsiString& Name) { return NetFileExistsW(W(Name)); }

// ---- path names --------------------------------------------------------------------------------

WideString NetExtractFilePathW(const WideString& Name) {
    return Name.substr(0, LastDelimiter(Name, L"\\:"));
}

WideString NetExtractFileDirW(const WideString& Name) {
    size_t i = LastDelimiter(Name, L"\\:");
    // Drops the closing backslash except at a root: "C:\dir\a" gives "C:\dir", but "C:\a" gives
    // "C:\", because "C:" alone would mean the current directory on that drive.
    if (i > 1 && Name[i - 1] == L'\\' && !wcschr(L"\\:", Name[i - 2])) --i;
    return Name.substr(0, i);
}

WideString NetExtractFileDriveW(const WideString& Name) {
    if (Name.size() >= 2 && Name[1] == L':') return Name.substr(0, 2);
    if (Name.size() >= 2 && IsDelim(Name[0]) && IsDelim(Name[1])) {
        // Runs to the second backslash after the leading pair and stops on it, so "\\srv\share\x"
        // gives "\\srv\share". A name that ends sooner is returned whole.
        size_t i = 2, parts = 0;
        while (i < Name.size() && parts < 2) {
            if (IsDelim(Name[i])) ++parts;
            if (parts < 2) ++i;
        }
        return Name.substr(0, i);
    }
    return WideString();
}

WideString NetExtractFileNameW(const WideString& Name) {
    return Name.substr(LastDelimiter(Name, L"\\:"));
}

WideString NetExtractFileExtW(const WideString& Name) {
    // Searching for path delimiters as well keeps a dot in a directory name from counting:
    // "C:\a.b\c" has no extension. The result includes its dot.
    size_t i = LastDelimiter(Name, L".\\:");
    if (i > 0 && Name[i - 1] == L'.') return Name.substr(i - 1);
    return WideString();
}

WideString NetExtractNameOnlyW(const WideString& Name) {
    WideString n = NetExtractFileNameW(Name);
    // Only the last extension goes: "a.tar.gz" gives "a.tar".
    WideString e = NetExtractFileExtW(n);
    return n.substr(0, n.size() - e.size());
}

WideString NetChangeFileExtW(const WideString& Name, const WideString& Ext) {
    size_t i = LastDelimiter(Name, L".\\:");
    // Without an extension, i is set so that i - 1 is the full length and Ext is simply appended.
    // Ext must bring its own dot, and an empty Ext removes the old extension.
    if (i == 0 || Name[i - 1] != L'.') i = Name.size() + 1;
    return Name.substr(0, i - 1) + Ext;
}

// An empty string becomes "\", which names the root of the current drive.
WideString NetIncludeTrailingPathDelimiterW(const WideString& S) {
    if (!S.empty() && IsDelim(S.back())) return S;
    return S + L"\\";
}

// Removes one backslash at most, and does so at a root too: "C:\" becomes "C:".
WideString NetExcludeTrailingPathDelimiterW(const WideString& S) {
    if (!S.empty() && IsDelim(S.back())) return S.substr(0, S.size() - 1);
    return S;
}

WideString NetExpandFileNameW(const WideString& Name) {
    wchar_t buf[MAX_PATH];
    wchar_t* part = nullptr;
    DWORD n = GetFullPathNameW(Name.c_str(), MAX_PATH, buf, &part);
    // When the buffer is too small, n is the size needed and buf holds no usable path. That case
    // and a failed call both give an empty string.
    if (n == 0 || n >= MAX_PATH) return WideString();
    return WideString(buf, n);
}

// The 8-bit names are UTF-8.
int NetFindFirstW(const AnsiString& Path, LongWord Attr, TNetSearchRecW& F) {
    return NetFindFirstW(W(Path), Attr, F);
}
WideString NetExtractFilePathW(const AnsiString& Name) { return NetExtractFilePathW(W(Name)); }
WideString NetExtractFileDirW(const AnsiString& Name) { return NetExtractFileDirW(W(Name)); }
WideString NetExtractFileDriveW(const AnsiString& Name) { return NetExtractFileDriveW(W(Name)); }
WideString NetExtractFileNameW(const AnsiString& Name) { return NetExtractFileNameW(W(Name)); }
WideString NetExtractFileExtW(const AnsiString& Name) { return NetExtractFileExtW(W(Name)); }
WideString NetExtractNameOnlyW(const AnsiString& Name) { return NetExtractNameOnlyW(W(Name)); }
WideString NetChangeFileExtW(const AnsiString& Name, const AnsiString& Ext) {
    return NetChangeFileExtW(W(Name), W(Ext));
}
WideString NetIncludeTrailingPathDelimiterW(const AnsiString& S) {
    return NetIncludeTrailingPathDelimiterW(W(S));
}
WideString NetExcludeTrailingPathDelimiterW(const AnsiString& S) {
    return NetExcludeTrailingPathDelimiterW(W(S));
}
WideString NetExpandFileNameW(const AnsiString& Name) { return NetExpandFileNameW(W(Name)); }

// Works on the bytes directly, since "\" and ":" never occur inside a multi-byte UTF-8 character.
// "C:\a\b\" gives "b", and "C:\" gives an empty string.
AnsiString NetExtractLastDir(const AnsiString& Path) {
    AnsiString p = Path;
    if (!p.empty() && p.back() == '\\') p.pop_back();
    size_t i = p.find_last_of("\\:");
    return i == AnsiString::npos ? p : p.substr(i + 1);
}

WideString NetExtractLastDir(const WideString& Path) {
    WideString p = NetExcludeTrailingPathDelimiterW(Path);
    return p.substr(LastDelimiter(p, L"\\:"));
}

int NetStrCompOrdinalW(const wchar_t* Str1, int Count1, const wchar_t* Str2, int Count2,
                       bool IgnoreCase) {
    using TRtlCompare = LONG(WINAPI*)(const void*, const void*, BOOLEAN);
    // Has the layout of the system's counted string: lengths are in bytes, and no terminating null
    // is needed.
    struct UStr {
        USHORT Length, MaximumLength;
        const wchar_t* Buffer;
    };
    // Looked up on the first call and kept for later ones.
    static TRtlCompare cmp = nullptr;
    if (!cmp) {
        HMODULE nt = GetModuleHandleA("ntdll.dll");
        if (!nt) RaiseLastOSError();
        cmp = ProcAddressAs<TRtlCompare>(nt, "RtlCompareUnicodeString");
        if (!cmp) RaiseLastOSError();
    }
    // Compared in pieces that fit a counted string's 16-bit byte length.
    const int piece = 32752;
    int n = Count1 < Count2 ? Count1 : Count2;
    for (int off = 0; off < n; off += piece) {
        int len = n - off < piece ? n - off : piece;
        UStr a{static_cast<USHORT>(len * 2), static_cast<USHORT>(len * 2), Str1 + off};
        UStr b{static_cast<USHORT>(len * 2), static_cast<USHORT>(len * 2), Str2 + off};
        LONG r = cmp(&a, &b, IgnoreCase);
        // The first differing piece decides, as it would in one comparison of the whole text.
        if (r != 0) return static_cast<int>(r);
    }
    // The common part is equal, so the shorter string sorts first: "ab" against "abc" gives -1.
    return Count1 - Count2;
}

int NetAnsiCompareFileNameW(const WideString& S1, const WideString& S2) {
    return NetStrCompOrdinalW(S1.c_str(), static_cast<int>(S1.size()), S2.c_str(),
                              static_cast<int>(S2.size()), true);
}

WideString NetAnsiLowerCaseW(const WideString& S) {
    WideString r = S;
    // The call works in place with an explicit length; an empty string has no character to pass.
    if (!r.empty()) CharLowerBuffW(&r[0], static_cast<DWORD>(r.size()));
    return r;
}

WideString NetAnsiUpperCaseW(const WideString& S) {
    WideString r = S;
    if (!r.empty()) CharUpperBuffW(&r[0], static_cast<DWORD>(r.size()));
    return r;
}

int NetStrLenW(const wchar_t* P) { return P ? static_cast<int>(wcslen(P)) : 0; }

// Len counts characters and must include the terminating null. Four bytes in front of the text
// hold the block's total size: Len 10 allocates 24 bytes. The block is zeroed, so the text starts
// out empty.
wchar_t* NetStrAllocW(unsigned Len) {
    size_t bytes = static_cast<size_t>(Len) * sizeof(wchar_t) + 4;
    auto* block = static_cast<uint8_t*>(calloc(1, bytes));
    if (!block) throw EOutOfMemory("Out of memory");
    auto sz = static_cast<uint32_t>(bytes);
    memcpy(block, &sz, 4);
    return reinterpret_cast<wchar_t*>(block + 4);
}

void NetStrDisposeW(wchar_t* P) {
    // Steps back over the size field to the address calloc returned. Only pointers from
    // NetStrAllocW may be passed; null is ignored.
    if (P) free(reinterpret_cast<uint8_t*>(P) - 4);
}

// The loop ends before the terminator is compared, so searching for a null character returns
// nullptr, unlike wcschr.
const wchar_t* NetStrScanW(const wchar_t* P, wchar_t Ch) {
    if (!P) return nullptr;
    for (; *P; ++P)
        if (*P == Ch) return P;
    return nullptr;
}

// ---- TNetFileStreamW ---------------------------------------------------------------------------

TNetFileStreamW::TNetFileStreamW(const WideString& FileName, LongWord Mode, LongWord)
    : THandleStream(INVALID_HANDLE_VALUE) {
    // The base starts with an invalid handle and Open puts the real one in place. If Open throws,
    // the destructor does not run, but there is no open handle to close either.
    Open(FileName, Mode);
}

TNetFileStreamW::TNetFileStreamW(const AnsiString& FileName, LongWord Mode, LongWord)
    : THandleStream(INVALID_HANDLE_VALUE) {
    Open(Utf8ToStringW(FileName), Mode);
}

void TNetFileStreamW::Open(const WideString& FileName, LongWord Mode) {
    bool create = Mode == NetFmCreate;
    FHandle = create ? NetFileCreateW(FileName) : NetFileOpenW(FileName, Mode);
    if (FHandle == INVALID_HANDLE_VALUE) {
        // Read first, because expanding the name for the message makes further system calls that
        // can change the last error.
        DWORD err = GetLastError();
        AnsiString name = StringToUtf8(NetExpandFileNameW(FileName));
        throw Exception(
            Format(create ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s", name,
                   SysErrorMessage(err)));
    }
    // Set only after a successful open, and to the name as given, not the expanded one.
    FFileName = FileName;
}

TNetFileStreamW::~TNetFileStreamW() {
    if (FHandle != INVALID_HANDLE_VALUE && FHandle) CloseHandle(FHandle);
}
