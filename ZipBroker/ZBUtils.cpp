/*
 * Supplies the path, file, drive, version and checksum helpers of the component, and the probes
 * that tell what kind of file an archive or executable is. The probes read through SeekTo, SeekBy
 * and ReadAll, which turn a short read into a plain failure. CheckSFXType first needs the image
 * end from ExeSize and then walks the records behind it; QueryZip looks for the end record from
 * the back of the file and follows it to the first central and local headers. Failures come back
 * as return values, and the probes turn exceptions into such values too.
 */
#include "ZipBroker/ZBUtils.h"

#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBMsgStr.h"

#include <shellapi.h>

#include <memory>
#include <utility>

// ---- path text ---------------------------------------------------------------------------

namespace {

// 1-based index of the last character of s (a double-byte character counts as one).
int LastCharPos(const AnsiString& s) {
    int last = 0;
    for (int i = 0; i < static_cast<int>(s.size()); ++i) {
        last = i + 1;
        // Stepping over the second byte matters because it can have the value of a backslash. For
        // "a" plus one double-byte character the size is 3 but the result is 2, the place of the
        // lead byte.
        if (IsDBCSLeadByte(static_cast<BYTE>(s[static_cast<size_t>(i)])) &&
            i + 1 < static_cast<int>(s.size()))
            ++i;
    }
    return last;
}

}  // namespace

AnsiString DelimitPath(const AnsiString& path, bool delimited) {
    if (path.empty()) return delimited ? AnsiString("\\") : AnsiString();
    int lp = LastCharPos(path);
    // A final backslash counts as a delimiter when it is a character of its own. If it is the
    // second byte of a double-byte character, lp is smaller than the size and the byte is neither
    // removed nor taken for a delimiter.
    bool ends = lp == static_cast<int>(path.size()) && path.back() == '\\';
    if (ends && !delimited) return path.substr(0, path.size() - 1);
    if (!ends && delimited) return path + "\\";
    return path;
}

AnsiString PathConcat(const AnsiString& path, const AnsiString& extra) {
    AnsiString p = path;
    // Leaves exactly one backslash at the joint when each side has at most one there: "a" and "b",
    // or "a\" and "\b", both give "a\b". After a colon nothing is added, because "c:x" and "c:\x"
    // are different paths.
    if (!p.empty() && p.back() != ':' && !extra.empty()) {
        bool pEnds = p.back() == '\\';
        bool eBegins = extra[0] == '\\';
        if (pEnds && eBegins)
            p.pop_back();
        else if (!pEnds && !eBegins)
            p += '\\';
    }
    return p + extra;
}

// Lead bytes of a multi-byte code page are never below 0x80: only those bytes are asked about.
AnsiString SetSlash(const AnsiString& path, int direction) {
    // The explicit copy is a temporary and so selects the overload below, which changes the string
    // in place; passing path itself would call this overload again without end.
    return SetSlash(AnsiString(path), direction);
}

AnsiString SetSlash(AnsiString&& path, int direction) {
    AnsiString r = std::move(path);
    char from = direction == psdInternal ? '\\' : '/';
    char to = direction == psdInternal ? '/' : '\\';
    for (size_t i = 0; i < r.size(); ++i) {
        BYTE c = static_cast<BYTE>(r[i]);
        // The second byte of a double-byte character may equal a backslash. It is skipped with its
        // lead byte, since replacing it would turn the character into another one.
        if (c >= 0x80 && IsDBCSLeadByte(c) && i + 1 < r.size()) {
            ++i;
            continue;
        }
        if (r[i] == from) r[i] = to;
    }
    return r;
}

WideString SetSlashW(const WideString& path, int direction) {
    WideString r = path;
    wchar_t from = direction == psdInternal ? L'\\' : L'/';
    wchar_t to = direction == psdInternal ? L'/' : L'\\';
    for (auto& c : r)
        if (c == from) c = to;
    return r;
}

bool SameShownName(const AnsiString& given, const AnsiString& shown) {
    // Slash direction is the one difference that is forgiven; case still counts. Identical strings
    // are settled without making the two converted copies.
    return given == shown || SetSlash(given, psdExternal) == SetSlash(shown, psdExternal);
}

bool IsFolder(const AnsiString& name) {
    return !name.empty() && (name.back() == '\\' || name.back() == '/');
}

AnsiString ExtractNameOfFile(const AnsiString& name) {
    size_t sep = name.find_last_of("\\:");
    size_t start = sep == AnsiString::npos ? 0 : sep + 1;
    size_t dot = name.find_last_of('.');
    // A dot before the last backslash or colon belongs to a folder and is ignored: "a.b\setup"
    // gives "setup", and "a.b\setup.exe" gives "setup" as well.
    size_t end = (dot != AnsiString::npos && dot >= start) ? dot : name.size();
    return name.substr(start, end - start);
}

int LastPos(const AnsiString& s, char ch, int before) {
    int n = static_cast<int>(s.size());
    // Positions are 1-based and the search starts just below before. In "a.b.c" with before 4 it
    // looks at 3, then finds the dot at 2. A before beyond the end searches the whole string, and
    // 0 means not found.
    for (int i = std::min(n, before - 1); i >= 1; --i)
        if (s[static_cast<size_t>(i - 1)] == ch) return i;
    return 0;
}

int LastPosW(const WideString& s, wchar_t ch, int before) {
    int n = static_cast<int>(s.size());
    for (int i = std::min(n, before - 1); i >= 1; --i)
        if (s[static_cast<size_t>(i - 1)] == ch) return i;
    return 0;
}

int HasWild(const AnsiString& s) {
    size_t p = s.find_first_of("*?");
    return p == AnsiString::npos ? 0 : static_cast<int>(p) + 1;
}

int HasWildW(const WideString& s) {
    size_t p = s.find_first_of(L"*?");
    return p == WideString::npos ? 0 : static_cast<int>(p) + 1;
}

bool IsWild(const AnsiString& s) { return HasWild(s) > 0; }

bool CanHash(const AnsiString& s) { return s.find_first_of("*?|") == AnsiString::npos; }

bool StrHasExt(const AnsiString& s) {
    for (char c : s) {
        // As a signed value a byte from 0x80 up is negative and therefore also below 31, so any
        // non-ASCII byte gives true, whatever the default sign of char.
        signed char sc = static_cast<signed char>(c);
        if (sc == 127 || sc < 31) return true;
    }
    return false;
}

bool NameIsBad(const AnsiString& name) {
    if (name.empty() || name[0] == ' ' || name[0] == '\\' || name.size() > 260) return true;
    // The control-character test has to come first: strchr also matches the terminator of its
    // list, though a zero byte is already refused by then.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 32 || std::strchr("<>:|*?", c)) return true;
    return name.find("..") != AnsiString::npos || name.find("\\ ") != AnsiString::npos ||
           name.find(" \\") != AnsiString::npos;
}

// ---- files and folders ---------------------------------------------------------------------

bool DirExists(const AnsiString& path) {
    AnsiString p = DelimitPath(path, false);
    // An empty path counts as existing, and so does a lone backslash, which DelimitPath has just
    // reduced to nothing.
    if (p.empty()) return true;
    DWORD a = GetFileAttributesA(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectory(const AnsiString& path) {
    if (path.empty()) return true;
    AnsiString p = DelimitPath(path, false);
    if (DirExists(p)) return true;
    AnsiString parent = ExtractFileDir(p);
    if (parent == p || parent.empty()) return true;
    // CreateDirectoryA makes the last level alone, so the missing parents are created first, from
    // the top down, and the first failure ends the chain.
    if (!ForceDirectory(parent)) return false;
    return CreateDirectoryA(p.c_str(), nullptr) != 0;
}

int EraseFile(const AnsiString& name, bool permanent) {
    AnsiString full =
        name.find_first_of("\\:") == AnsiString::npos ? PathConcat(GetCurrentDir(), name) : name;
    // Results are -1 for a file that is not there, 0 for success and otherwise an error code, so a
    // caller can tell a missing file from one that could not be removed.
    if (GetFileAttributesA(full.c_str()) == INVALID_FILE_ATTRIBUTES) return -1;
    if (permanent) return DeleteFileA(full.c_str()) ? 0 : static_cast<int>(GetLastError());
    std::string list = full;
    // The shell takes a list of names, each ended by a zero, with one more zero closing the list.
    // Without the closing zero it would read on past the name.
    list.push_back('\0');
    list.push_back('\0');
    SHFILEOPSTRUCTA op{};
    op.wFunc = FO_DELETE;
    op.pFrom = list.c_str();
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_ALLOWUNDO;
    return SHFileOperationA(&op);
}

int64_t File_Size(const AnsiString& name) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(name.c_str(), &fd);
    // A missing file and an empty one both give 0; File_Age, by contrast, has -1 for a file that
    // is not found.
    if (h == INVALID_HANDLE_VALUE) return 0;
    FindClose(h);
    return (int64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

int File_Age(const AnsiString& name) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(name.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    FindClose(h);
    uint32_t dos = 0;
    if (!FileTimeToLocalDosDate(fd.ftLastWriteTime, dos)) return -1;
    return static_cast<int>(dos);
}

TDateTime FileDateToLocalDateTime(int dosDateTime) {
    FILETIME local, utc;
    uint32_t v = static_cast<uint32_t>(dosDateTime);
    // The date is in the high word and the time in the low word, both in local time, so the value
    // is first brought to UTC. A value that either conversion refuses gives 0.0.
    if (!DosDateTimeToFileTime(static_cast<WORD>(v >> 16), static_cast<WORD>(v & 0xFFFF), &local))
        return 0.0;
    if (!LocalFileTimeToFileTime(&local, &utc)) return 0.0;
    return FileTimeToDateTime(utc);
}

// Closes the handle once: the variable is reset to INVALID_HANDLE_VALUE, so a second call does
// nothing and returns 0. The result is 1 when the close succeeded.
int File_Close(HANDLE& h) {
    if (h == INVALID_HANDLE_VALUE) return 0;
    int r = CloseHandle(h) ? 1 : 0;
    h = INVALID_HANDLE_VALUE;
    return r;
}

namespace {

// Volume serial and file index of an existing file; false when it cannot be opened.
bool FileIdentity(const AnsiString& name, BY_HANDLE_FILE_INFORMATION& info) {
    // Asking for no access rights is enough to query the identity, and sharing everything avoids
    // clashes with whoever has the file open. The backup flag lets a folder be opened as well.
    HANDLE h = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

AnsiString TempFileBeside(const AnsiString& name) {
    const AnsiString dir = ExtractFilePath(ExpandFileName(name));
    char buf[MAX_PATH + 16];
    // With 0 as its number Windows picks an unused name and creates the empty file at once, which
    // reserves it. The caller therefore receives an existing file and has to replace or delete it.
    if (!GetTempFileNameA(dir.empty() ? "." : dir.c_str(), "ZI$", 0, buf)) return AnsiString();
    return buf;
}

bool IsSameFile(const AnsiString& name1, const AnsiString& name2) {
    AnsiString a = ExpandFileName(name1), b = ExpandFileName(name2);
    // Equal full names are accepted without touching the disk, so this also works for a file that
    // does not exist yet. Different names need both files to open before they can be found the
    // same.
    if (AnsiSameText(a, b)) return true;
    // Names can differ and still lead to one file (a short name, a relative path, a link):
    // only the file's identity tells.
    BY_HANDLE_FILE_INFORMATION fa, fb;
    if (!FileIdentity(a, fa) || !FileIdentity(b, fb)) return false;
    return fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber &&
           fa.nFileIndexHigh == fb.nFileIndexHigh && fa.nFileIndexLow == fb.nFileIndexLow;
}

TResourceStream* OpenResStream(const AnsiString& resName, const char* resType) {
    try {
        HMODULE m = GetModuleHandleA(nullptr);
        // A missing resource is an ordinary answer, so it is looked up before the stream is
        // constructed; any exception from the construction gives null as well.
        if (!FindResourceA(m, resName.c_str(), resType)) return nullptr;
        return CreateObj<TResourceStream>(m, resName, resType);
    } catch (...) {
        return nullptr;
    }
}

namespace {

bool SeekTo(HANDLE h, int64_t pos) {
    LARGE_INTEGER li, out;
    li.QuadPart = pos;
    // Windows lets a position lie beyond the end of the file, so a success here does not prove
    // that data is there. The read that follows finds that out.
    return SetFilePointerEx(h, li, &out, FILE_BEGIN) && out.QuadPart == pos;
}

bool SeekBy(HANDLE h, int64_t by, int64_t* now = nullptr) {
    LARGE_INTEGER li, out;
    li.QuadPart = by;
    if (!SetFilePointerEx(h, li, &out, FILE_CURRENT)) return false;
    if (now) *now = out.QuadPart;
    return true;
}

bool ReadAll(HANDLE h, void* buf, DWORD n) {
    DWORD got = 0;
    // ReadFile succeeds with fewer bytes at the end of a file. Counting that as failure lets the
    // callers use the whole buffer without looking at a count.
    return ReadFile(h, buf, n, &got, nullptr) && got == n;
}

// The bigger of the section table's data ends, capped so that a hostile header cannot drive
// the loop: a PE image has at most 96 sections.
constexpr int kMaxSections = 96;

}  // namespace

// Finds where the image ends from its section table, not from the file size, so data appended
// behind the program is left out. The result is 0 when the handle holds no such 32-bit image. The
// file position is moved and not restored.
uint32_t ExeSize(HANDLE h) {
    try {
        uint8_t hdr[64];
        if (!SeekTo(h, 0) || !ReadAll(h, hdr, 64) || ZBGet16(hdr) != 0x5A4D) return 0;
        uint8_t pe[24];
        if (!SeekTo(h, ZBGet32(hdr + 60)) || !ReadAll(h, pe, 24)) return 0;
        if (ZBGet32(pe) != 0x00004550 || ZBGet16(pe + 4) != 0x014C) return 0;
        int sections = ZBGet16(pe + 6);
        // The read of 24 bytes ended at the optional header, which takes 224 bytes in this kind of
        // image; the section table starts right behind it.
        if (sections > kMaxSections || !SeekBy(h, 224)) return 0;
        uint32_t size = 0;
        for (int i = 0; i < sections; ++i) {
            uint8_t sec[40];
            if (!ReadAll(h, sec, 40)) return 0;
            // Raw offset plus raw size, added in 64 bits so that the sum cannot wrap. With
            // sections at 0x400 of 0x1000 bytes and at 0x1400 of 0x600 bytes the ends are 0x1400
            // and 0x1A00, and the image size is 0x1A00.
            uint64_t end = uint64_t(ZBGet32(sec + 20)) + ZBGet32(sec + 16);
            if (end > 0xFFFFFFFFu) return 0;
            if (end > size) size = static_cast<uint32_t>(end);
        }
        return size;
    } catch (...) {
        return 0;
    }
}

namespace {

// A resource directory is 16 bytes followed by 8-byte entries; a real one never holds
// anywhere near this many, so a larger count is a hostile table, not a reason to scan.
constexpr uint32_t kMaxResEntries = 4096;

struct ResArea {
    const uint8_t* Base;  // the resource section's raw data, from the directory's start
    size_t Size;          // bytes of it inside the image
};

// The entries of the directory at `dir` (an offset in the area), or false when it or any of
// its entries lies outside.
bool ResDir(const ResArea& a, uint32_t dir, uint32_t& count) {
    // The first test guards the subtraction in the second, which is unsigned and would wrap for an
    // offset beyond the area.
    if (dir > a.Size || a.Size - dir < 16) return false;
    // Named and numbered entries are counted in two fields, and together they form one table
    // behind the 16-byte head. In an area of 100 bytes a directory at 20 has room for (100 - 20 -
    // 16) / 8 = 8 entries.
    count = uint32_t(ZBGet16(a.Base + dir + 12)) + ZBGet16(a.Base + dir + 14);
    return count <= kMaxResEntries && (a.Size - dir - 16) / 8 >= count;
}

}  // namespace

// Locates the first icon image in an executable held in memory and returns 0, or a message code
// saying why there is none. offset and size stay 0 on every failure, because they are set as the
// last step. No pointer into the image is followed before its range has been compared with n.
int FindStubIcon(const uint8_t* p, size_t n, uint32_t& offset, uint32_t& size) {
    offset = size = 0;
    if (n > kMaxStubBytes || n < 64 || ZBGet16(p) != 0x5A4D) return ZBMsg::CZ_InputNotExe;
    const uint32_t pe = ZBGet32(p + 60);
    // The 248 bytes cover the signature, the file header and the optional header, so the fixed
    // fields read below lie inside the image. Comparing pe with n first keeps the subtraction from
    // wrapping.
    if (pe > n || n - pe < 248 || ZBGet32(p + pe) != 0x00004550 || ZBGet16(p + pe + 24) != 0x10B)
        return ZBMsg::CZ_InputNotExe;
    const uint8_t* opt = p + pe + 24;
    // The resource directory is the third entry of the data directories, so an image that lists
    // fewer than three has none.
    if (ZBGet32(opt + 92) < 3) return ZBMsg::CZ_NoExeResource;
    const uint32_t resRva = ZBGet32(opt + 112), resLen = ZBGet32(opt + 116);
    if (resRva == 0 || resLen == 0) return ZBMsg::CZ_NoExeResource;
    const uint32_t sections = ZBGet16(p + pe + 6);
    // The stored size of the optional header decides where the section table begins. The sum is
    // 64-bit, and locate checks each table row against n before reading it.
    const uint64_t table = uint64_t(pe) + 24 + ZBGet16(p + pe + 20);
    if (sections > static_cast<uint32_t>(kMaxSections)) return ZBMsg::CZ_ExeSections;
    // The section holding an RVA, as its raw data in the image.
    auto locate = [&](uint32_t rva, uint64_t& raw, uint64_t& rawEnd) -> int {
        for (uint32_t i = 0; i < sections; ++i) {
            const uint64_t at = table + uint64_t(i) * 40;
            if (at + 40 > n) return ZBMsg::CZ_ExeSections;
            const uint8_t* s = p + at;
            const uint32_t va = ZBGet32(s + 12), vsize = ZBGet32(s + 8);
            const uint32_t rawSize = ZBGet32(s + 16), rawPtr = ZBGet32(s + 20);
            // The larger of the two sizes decides whether an address belongs to the section, as
            // either may exceed the other. Whether bytes exist at that address is checked
            // separately against the raw size.
            const uint32_t span = vsize > rawSize ? vsize : rawSize;
            if (rva < va || uint64_t(rva) >= uint64_t(va) + span) continue;
            // For a section at address 0x4000 with raw data at 0x2600, the address 0x4010 becomes
            // 0x2610. An address in the part that exists in memory alone lies at or past rawEnd
            // and is refused.
            raw = uint64_t(rawPtr) + (rva - va);
            rawEnd = uint64_t(rawPtr) + rawSize;
            if (rawEnd > n) rawEnd = n;
            return raw < rawEnd ? 0 : ZBMsg::CZ_BrowseError;
        }
        return ZBMsg::CZ_NoExeResource;
    };
    uint64_t raw = 0, rawEnd = 0;
    if (int r = locate(resRva, raw, rawEnd)) return r;
    const ResArea area{p + raw, static_cast<size_t>(rawEnd - raw)};
    // Three levels: type, name, language; entries pointing back up end at the third level.
    uint32_t count = 0;
    if (!ResDir(area, 0, count)) return ZBMsg::CZ_BrowseError;
    uint32_t next = 0;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        const uint8_t* e = area.Base + 16 + i * 8;
        if (ZBGet32(e) != 3) continue;  // RT_ICON, by number
        next = ZBGet32(e + 4);
        found = true;
    }
    if (!found) return ZBMsg::CZ_NoExeIcon;
    for (int level = 2; level <= 3; ++level) {
        // The top bit marks an offset that leads to another directory; the other 31 bits count
        // from the start of the resource area. Both lower levels must be directories.
        if (!(next & 0x80000000u) || !ResDir(area, next & 0x7FFFFFFFu, count))
            return ZBMsg::CZ_BrowseError;
        if (count == 0) return ZBMsg::CZ_NoExeIcon;
        // Takes the first entry of this level, whatever its name or language. The count was just
        // found to be nonzero and ResDir has confirmed that the entry is inside the area.
        next = ZBGet32(area.Base + (next & 0x7FFFFFFFu) + 16 + 4);
    }
    // The third level must lead to data, so here the top bit has to be clear and the 16-byte data
    // entry has to fit into the area.
    if ((next & 0x80000000u) || next > area.Size || area.Size - next < 16)
        return ZBMsg::CZ_BrowseError;
    const uint32_t dataRva = ZBGet32(area.Base + next), dataLen = ZBGet32(area.Base + next + 4);
    uint64_t at = 0, atEnd = 0;
    // The data entry holds an address relative to the image, not to the resource area, so it goes
    // through the section table again and the whole length must fit before the end of the raw
    // data.
    if (locate(dataRva, at, atEnd) != 0 || dataLen < 40 || atEnd - at < dataLen)
        return ZBMsg::CZ_BrowseError;
    offset = static_cast<uint32_t>(at);
    size = dataLen;
    return 0;
}

uint32_t ExeSize(const AnsiString& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    uint32_t r = ExeSize(h);
    CloseHandle(h);
    return r;
}

// Returns 0 for a name without the .exe extension or a file that cannot be opened, and then leaves
// archiveName untouched. Otherwise it returns what CheckSFXType found.
int CheckSFXFile(const AnsiString& name, AnsiString& archiveName, uint32_t& stubSize) {
    stubSize = 0;
    if (!SameText(ExtractFileExt(name), ".exe")) return 0;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    archiveName = name;
    int r = CheckSFXType(h, archiveName, stubSize);
    CloseHandle(h);
    return r;
}

namespace {

// Texts of a stub's name record are short names; anything longer is not a stub of ours.
constexpr uint32_t kMaxStubNameText = 255;
// The records a self-extracting stub leaves behind its image: each begins with a 32-bit tag
// and a 16-bit length that counts the 8 bytes of its head.
constexpr uint32_t kStubOldHeader = 0x0C005A44, kStubHeader = 0x01005A44,
                   kStubSecondHeader = 0x010A5A44, kStubNameRecord = 0x01145A44,
                   kStubNameEnd = 0x02145A44;
constexpr int kStubRecordHead = 8;
constexpr int kStubNameRecordSize = 12;  // tag and the two text lengths

// A stored detached-archive name must be a plain file name: no folder, drive or "..".
bool PlainFileName(const AnsiString& s) {
    if (s.empty() || s.find_first_of("\\/:") != AnsiString::npos || s == "." || s == "..")
        return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 32) return false;
    return true;
}

}  // namespace

int CheckSFXType(HANDLE h, AnsiString& name, uint32_t& stubSize) {
    try {
        // From here stubSize is kept in step with the records accepted so far. The signature that
        // follows the last record is read but not added, so on success stubSize is the offset of
        // the archive data. After a failure it holds a partial sum.
        stubSize = ExeSize(h);
        if (stubSize == 0) return zskNoImage;
        // The default archive name is the program's own without its folder: "c:\x\setup.exe" gives
        // "setup.zip". It is set for a plain image as well.
        name = ExtractNameOfFile(name) + ".zip";
        uint8_t b[kStubNameRecordSize];
        if (!SeekTo(h, stubSize) || !ReadAll(h, b, kStubRecordHead)) return zskBadRecords;
        uint32_t first = ZBGet32(b);
        if (first == kStubOldHeader) {
            stubSize += kStubRecordHead;
            // The record length includes its 8-byte head, which has already been read, so the rest
            // is what must be skipped. A stored length below 8 would move backwards and is
            // refused.
            int skip = ZBGet16(b + 4) - kStubRecordHead;
            if (skip < 0 || !SeekBy(h, skip) || !ReadAll(h, b, kStubRecordHead))
                return zskBadRecords;
            stubSize += static_cast<uint32_t>(skip);
            if (ZBGet32(b) == ZB_CENTRAL_SIG) return zskDetachedOld;
            if (ZBGet32(b) == ZB_LOCAL_SIG) return zskAttachedOld;
            return zskBadRecords;
        }
        if (first != kStubHeader) return zskPlainImage;
        stubSize += kStubRecordHead;
        int skip = ZBGet16(b + 4) - kStubRecordHead;
        if (skip < 0 || !SeekBy(h, skip) || !ReadAll(h, b, kStubRecordHead) ||
            ZBGet32(b) != kStubSecondHeader)
            return zskBadRecords;
        // Counts the remainder of the first record and the head of the second. With an image of
        // 24576 bytes and a first record of 20 the sum is 24576 + 8 + 12 + 8 = 24604, where the
        // next signature is expected.
        stubSize += static_cast<uint32_t>(skip) + kStubRecordHead;
        if (!ReadAll(h, b, kStubNameRecordSize)) return zskBadRecords;
        if (ZBGet32(b) == ZB_LOCAL_SIG) return zskAttached;
        if (ZBGet32(b) != kStubNameRecord) return zskBadRecords;
        stubSize += kStubNameRecordSize;
        uint32_t len1 = ZBGet32(b + 4), len2 = ZBGet32(b + 8);
        // The lengths come from the file, so they are limited before strings of that size are
        // allocated.
        if (len1 > kMaxStubNameText || len2 > kMaxStubNameText) return zskBadRecords;
        AnsiString ext = ExtractFileExt(name);
        if (len1) {
            AnsiString t(len1, '\0');
            if (!ReadAll(h, &t[0], len1)) return zskBadRecords;
            stubSize += len1;
            if (!PlainFileName(t)) return zskBadRecords;
            // The first text replaces the stem and keeps the extension: a stored "data" turns
            // "setup.zip" into "data.zip".
            name = t + ext;
        }
        if (len2) {
            AnsiString t(len2, '\0');
            if (!ReadAll(h, &t[0], len2)) return zskBadRecords;
            stubSize += len2;
            if (!PlainFileName(t)) return zskBadRecords;
            // The second text replaces the extension and is stored without its dot, so "z01" turns
            // "data.zip" into "data.z01". Either text may be absent, and the part it would replace
            // then stays.
            name = ExtractNameOfFile(name) + "." + t;
        }
        if (!ReadAll(h, b, kStubNameRecordSize) || ZBGet32(b) != kStubNameEnd) return zskBadRecords;
        stubSize += kStubNameRecordSize;
        // A detached stub must be followed directly by a central header, since its entries' data
        // is in another file.
        if (!ReadAll(h, b, 4) || ZBGet32(b) != ZB_CENTRAL_SIG) return zskBadRecords;
        return zskDetached;
    } catch (...) {
        return zskException;
    }
}

namespace {

// Field offsets of the records QueryZip reads.
constexpr int kEocDisk = 4, kEocCenDirDisk = 6, kEocCenDirSize = 12, kEocCenDirOffset = 16,
              kEocCommentLen = 20;
constexpr int kCenVersionNeeded = 6, kCenCompSize = 20, kCenUncompSize = 24, kCenNameLen = 28,
              kCenExtraLen = 30, kCenDiskStart = 34, kCenLocalOffset = 42;
constexpr uint16_t kZip64ExtraTag = 1;
constexpr int kZip64Version = 45;  // the version needed that may carry Zip64 fields
constexpr uint32_t kEscape32 = 0xFFFFFFFF;
constexpr uint16_t kEscape16 = 0xFFFF;
// The scan looks at the longest comment, its end record and a Zip64 locator before it.
constexpr int64_t kScanWindow = ZB_EOC_SCAN + ZB_LOC64_SIZE;

// Closes the probed file on every way out.
class TProbeFile {
public:
    explicit TProbeFile(const AnsiString& name)
        : FHandle(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr)) {}
    ~TProbeFile() {
        if (Valid()) CloseHandle(FHandle);
    }
    TProbeFile(const TProbeFile&) = delete;
    TProbeFile& operator=(const TProbeFile&) = delete;
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return FHandle; }

private:
    HANDLE FHandle;
};

// Central-header check of QueryZip: bits to add, or zqBadZip64.
int QueryCentral(HANDLE h, uint32_t disk, uint32_t offset) {
    uint8_t c[ZB_CENTRAL_SIZE];
    if (!SeekTo(h, offset) || !ReadAll(h, c, ZB_CENTRAL_SIZE) || ZBGet32(c) != ZB_CENTRAL_SIG)
        return 0;
    int bits = zqbCentralFound;
    int needed = c[kCenVersionNeeded];
    // The local header can be checked in this file when the entry starts on the same disk. An
    // entry on another disk, or one needing a later version than 45, is reported as a central
    // header found and no more.
    if (ZBGet16(c + kCenDiskStart) != disk || needed > kZip64Version) return bits;
    uint64_t local = ZBGet32(c + kCenLocalOffset);
    // The 32-bit offset is a placeholder here and the real one is in the Zip64 extra field, which
    // follows the name. Without that field the entry cannot be located.
    if (local == kEscape32 && needed == kZip64Version) {
        uint16_t nameLen = ZBGet16(c + kCenNameLen), extraLen = ZBGet16(c + kCenExtraLen);
        std::string extra(extraLen, '\0');
        if (!SeekBy(h, nameLen) || (extraLen && !ReadAll(h, &extra[0], extraLen)))
            return zqBadZip64;
        TZBReader r(extra.data(), extra.size());
        bool found = false;
        // Each extra field has a 4-byte head of tag and size. Other tags are skipped by their size
        // until the Zip64 one turns up or too little is left for another field.
        while (r.Left() > 4) {
            uint16_t tag = r.U16(), size = r.U16();
            if (tag != kZip64ExtraTag) {
                r.Skip(size);
                continue;
            }
            if (size > r.Left()) return zqBadZip64;
            TZBReader z(extra.data() + r.Pos(), size);
            // The sizes come first, each only when its own field is escaped.
            for (int field : {kCenUncompSize, kCenCompSize}) {
                // The field holds only the values that were escaped, so each present size must be
                // passed over to reach the offset. With both sizes escaped the offset is at byte
                // 16, with neither at byte 0.
                if (ZBGet32(c + field) != kEscape32) continue;
                if (!z.Has(8)) return zqBadZip64;
                z.U64();
            }
            if (z.Has(8)) local = z.U64();
            found = true;
            break;
        }
        if (!found) return zqBadZip64;
    }
    uint8_t sig[4];
    if (SeekTo(h, static_cast<int64_t>(local)) && ReadAll(h, sig, 4) &&
        ZBGet32(sig) == ZB_LOCAL_SIG)
        bits |= zqbLocalFound | zqbCentralFound;
    return bits;
}

bool AnyEscape(const uint8_t* e) {
    // The loop visits offsets 4, 6, 8 and 10, which are the two disk numbers and the two entry
    // counts; the 32-bit size and offset are tested below.
    for (int o = kEocDisk; o < kEocCenDirSize; o += 2)  // the disk numbers and entry counts
        if (ZBGet16(e + o) == kEscape16) return true;
    return ZBGet32(e + kEocCenDirSize) == kEscape32 || ZBGet32(e + kEocCenDirOffset) == kEscape32;
}

// The bits of one end record at `e`, `before` bytes into what was read; `disk` and `cdDisk`
// are the disks the central-header check compares (made unequal when a Zip64 locator stands
// before the record, whose central directory this probe does not follow).
int EndRecordBits(const uint8_t* e, int64_t before, uint32_t& disk, uint32_t& cdDisk) {
    int bits = zqbEndFound;
    disk = ZBGet16(e + kEocDisk);
    cdDisk = ZBGet16(e + kEocCenDirDisk);
    if (disk == 0 && cdDisk == 0) bits |= zqbSingleDisk;
    // A locator matters when some field is escaped. The test of before also ensures that the bytes
    // ahead of the record are in the buffer, as e - ZB_LOC64_SIZE would otherwise point in front
    // of it.
    if (AnyEscape(e) && before > ZB_LOC64_SIZE && ZBGet32(e - ZB_LOC64_SIZE) == ZB_LOC64_SIG) {
        bits |= zqbZip64Locator;
        // The pair 0 and 1 makes the caller's comparison fail, so the central offset, which may be
        // a placeholder, is not followed.
        disk = 0;
        cdDisk = 1;
    }
    return bits;
}

int StartBits(uint32_t s, const uint8_t* sig) {
    if (sig[0] == 'M' && sig[1] == 'Z') return zqbExeStart;
    if (s == ZB_LOCAL_SIG) return zqbLocalStart;
    if (s == ZB_CENTRAL_SIG) return zqbCentralStart;
    if (s == ZB_DATADESC_SIG) return zqbSpanStart;
    return 0;
}

// Combines what the first bytes, the end record and, when check is set, the headers it leads to
// reveal about the file. A negative result from QueryCentral replaces the collected bits. A file
// too short for an end record gives 0, even if its first bytes were recognised.
int Probe(HANDLE h, bool check) {
    uint8_t sig[4];
    if (!ReadAll(h, sig, 4)) return 0;
    int result = StartBits(ZBGet32(sig), sig);
    LARGE_INTEGER sz;
    GetFileSizeEx(h, &sz);
    const int64_t fileSize = sz.QuadPart;

    // The end record at the very end, when the archive has no comment. The locator before it
    // is read with it.
    const int64_t tail = std::min<int64_t>(fileSize, ZB_EOC_SIZE + ZB_LOC64_SIZE);
    uint8_t last[ZB_EOC_SIZE + ZB_LOC64_SIZE];
    if (fileSize < ZB_EOC_SIZE || !SeekTo(h, fileSize - tail) ||
        !ReadAll(h, last, static_cast<DWORD>(tail)))
        return 0;
    const uint8_t* e = last + tail - ZB_EOC_SIZE;
    // Both the signature and a zero comment length are needed; otherwise the last bytes could be
    // comment text that merely looks like a record.
    if (ZBGet32(e) == ZB_EOC_SIG && ZBGet16(e + kEocCommentLen) == 0) {
        uint32_t disk = 0, cdDisk = 0;
        result |= EndRecordBits(e, fileSize - ZB_EOC_SIZE, disk, cdDisk);
        if (check && disk == cdDisk) {
            int r = QueryCentral(h, disk, ZBGet32(e + kEocCenDirOffset));
            return r < 0 ? r : result | r;
        }
    }

    // Otherwise the scan backwards over the window a comment can fill.
    result &= zqbStartBits | zqbCommentInside | zqbCommentNotAtEnd;
    const int64_t win = std::min<int64_t>(fileSize, kScanWindow);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(win)]);
    if (!SeekTo(h, fileSize - win) || !ReadAll(h, buf.get(), static_cast<DWORD>(win)))
        return result;
    // Limits the scan to ZB_EOC_SCAN bytes from the end, since a record farther forward could not
    // have a comment reaching that far. For a smaller file the limit is -1 and the scan includes
    // position 0.
    const int64_t stop = std::max<int64_t>(-1, win - ZB_EOC_SCAN - 1);
    for (int64_t p = win - ZB_EOC_SIZE; p > stop; --p) {
        const uint8_t* q = buf.get() + p;
        if (ZBGet32(q) != ZB_EOC_SIG) continue;
        // In a window of 1000 bytes, a 22-byte record at 900 with a comment of 78 ends at 1000 and
        // sets the inside bit alone. A comment of 50 ends at 972 and sets both bits; one of 100
        // would end at 1022 and sets the not-at-end bit alone.
        const int64_t end = p + ZB_EOC_SIZE + ZBGet16(q + kEocCommentLen);
        if (end <= win) result |= zqbCommentInside;
        if (end != win) result |= zqbCommentNotAtEnd;
        uint32_t disk = 0, cdDisk = 0;
        result |= EndRecordBits(q, p, disk, cdDisk);
        // The first record that can be checked ends the scan. Without checking, or when the disks
        // differ, the scan goes on and gathers the bits of further matches.
        if (check && disk == cdDisk) {
            int r = QueryCentral(h, disk, ZBGet32(q + kEocCenDirOffset));
            return r < 0 ? r : result | r;
        }
    }
    return result;
}

}  // namespace

int QueryZip(const AnsiString& fileName) {
    AnsiString name = fileName;
    bool check = true;
    // A leading "|" asks for a quick probe that does not follow the end record to the central and
    // local headers. It is removed before the name is trimmed and opened.
    if (!name.empty() && name[0] == '|') {
        name.erase(0, 1);
        check = false;
    }
    name = Trim(name);
    if (name.empty()) return zqNoFile;
    try {
        TProbeFile f(name);
        if (!f.Valid()) return zqNoFile;
        return Probe(f.Handle(), check);
    } catch (...) {
        return zqException;
    }
}

bool IsInUseError(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool FileInUse(const AnsiString& name) {
    // The probe shares everything itself, so a sharing failure comes from how another handle was
    // opened. Other failures, such as a missing file or denied access, do not count as in use.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return IsInUseError(GetLastError());
}

// ---- drives --------------------------------------------------------------------------------

TZBPathRoot PathRootOf(const AnsiString& fullPath) {
    TZBPathRoot r;
    AnsiString p = fullPath;
    // "\\?\" and "\\.\" only ask the platform to take the rest of the name as it is.
    AnsiString device;
    if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') &&
        p[3] == '\\') {
        device = p.substr(0, 4);
        p.erase(0, 4);
        // "\\?\UNC\srv\data\x" is another spelling of "\\srv\data\x". It is rewritten to that form
        // and device is cleared, so the share branch below handles both.
        if (SameText(p.substr(0, 4), "UNC\\")) {
            p = "\\\\" + p.substr(4);
            device.clear();
        }
    }
    const char first = p.empty() ? '\0' : p[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (letter && p.size() >= 2 && p[1] == ':') {
        r.Kind = zpkDrive;
        r.Letter = static_cast<char>(toupper(static_cast<unsigned char>(first)));
        r.Root = AnsiString(1, r.Letter) + ":\\";
    } else if (device.empty() && p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        const size_t server = p.find('\\', 2);
        const size_t share = server == AnsiString::npos ? server : p.find('\\', server + 1);
        r.Kind = zpkShare;
        // The root runs through the backslash after the share name: "\\srv\data\x" gives
        // "\\srv\data\". If the path stops earlier, the missing backslash is appended.
        r.Root = share == AnsiString::npos ? p + "\\" : p.substr(0, share + 1);
    } else if (!device.empty() && !p.empty()) {
        const size_t end = p.find('\\');
        r.Kind = zpkVolume;
        r.Root = device + (end == AnsiString::npos ? p + "\\" : p.substr(0, end + 1));
    }
    return r;
}

bool DiskAvailable(const AnsiString& path) {
    const TZBPathRoot at = PathRootOf(ExpandFileName(path));
    if (at.Kind != zpkDrive) return false;
    // Declared before the query so that it covers the disk access and ends with the function.
    TErrorModeOff off;
    ULARGE_INTEGER total;
    return GetDiskFreeSpaceExA(at.Root.c_str(), nullptr, &total, nullptr) != 0;
}

AnsiString GetVolumeLabel(const AnsiString& path) {
    const TZBPathRoot at = PathRootOf(UpperCase(ExpandFileName(path)));
    if (at.Kind == zpkNone) return AnsiString();
    // Bit 0 of the drive mask stands for A, so D is tested as bit 3. An unassigned letter is
    // answered here without querying a volume.
    if (at.Kind == zpkDrive && !(GetLogicalDrives() & (1u << (at.Letter - 'A'))))
        return AnsiString();
    const AnsiString root = at.Root;
    TErrorModeOff off;
    char label[256] = {0};
    if (!GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                               nullptr, 0))
        return AnsiString();
    return label;
}

// ---- versions, system and text -----------------------------------------------------------------

bool ExeVersion(const AnsiString& name, uint32_t& ms, uint32_t& ls) {
    ms = ls = 0;
    if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    DWORD dummy = 0;
    DWORD size = GetFileVersionInfoSizeA(name.c_str(), &dummy);
    // The result tells whether the file exists. Without version information it is still true, and
    // both numbers stay 0.
    if (size == 0) return true;
    std::vector<uint8_t> data(size);
    if (!GetFileVersionInfoA(name.c_str(), 0, size, data.data())) return true;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &len) && info &&
        len >= sizeof *info) {
        ms = info->dwFileVersionMS;
        ls = info->dwFileVersionLS;
    }
    return true;
}

int ExeVers(const AnsiString& name) {
    uint32_t ms, ls;
    if (!ExeVersion(name, ms, ls)) return -1;
    // Packs the four parts into one decimal number: 2.3.4.18000 becomes 2000000 + 300000 + 40000 +
    // 18 = 2340018. The last part loses its lower three digits, and -1 marks a missing file.
    return static_cast<int>((ms >> 16) * 1000000 + (ms & 0xFFFF) * 100000 + (ls >> 16) * 10000 +
                            (ls & 0xFFFF) / 1000);
}

AnsiString VersStr(int n, bool comma) {
    // Takes apart the number that ExeVers builds: 2340018 gives 2, 3, 4 and 18, shown as
    // "2.3.4.0018" or, with commas, as "2,3,4,18".
    int a = n / 1000000, b = (n % 1000000) / 100000, c = (n % 100000) / 10000, d = n % 10000;
    return comma ? Format("%d,%d,%d,%d", a, b, c, d) : Format("%d.%d.%d.%4.4d", a, b, c, d);
}

namespace {
// Asked once: the conversions ask for every name, and the answer does not change.
const OSVERSIONINFOA& OsVersion() {
    static const OSVERSIONINFOA version = [] {
        OSVERSIONINFOA v{};
        v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        GetVersionExA(&v);
#pragma GCC diagnostic pop
        return v;
    }();
    return version;
}
}  // namespace

int WinVersion() {
    const OSVERSIONINFOA& v = OsVersion();
    // Windows 5.1 becomes 501 and 6.1 becomes 601, so versions can be compared as plain integers
    // as long as the minor number stays below 100.
    return static_cast<int>(v.dwMajorVersion * 100 + v.dwMinorVersion);
}

bool IsWinXP() {
    const OSVERSIONINFOA& v = OsVersion();
    return v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 1);
}

AnsiString StrToOEM(const AnsiString& s) { return WideToAnsi(AnsiToWide(s, CP_ACP), CP_OEMCP); }

AnsiString OEMToStr(const AnsiString& s) { return WideToAnsi(AnsiToWide(s, CP_OEMCP), CP_ACP); }

int IntAbs(int v) { return v < 0 ? -v : v; }

// ---- checksum ------------------------------------------------------------------------------

namespace {
struct TCrcTable {
    uint32_t T[256];
    constexpr TCrcTable() : T() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Runs one byte value through eight steps of the reflected CRC-32 polynomial. The
            // table is built by the compiler, so it needs no initialisation order or locking at
            // run time.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            T[i] = c;
        }
    }
};
constexpr TCrcTable kCrc;
}  // namespace

uint32_t CalcCRC32(const void* buf, int64_t len, uint32_t crc) {
    if (!buf || len < 1) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    // The inversion here undoes the one on return, so a checksum can be continued: pass 0 for the
    // first block and the previous result for each later one. The ASCII digits "123456789"
    // starting from 0 give 0xCBF43926. An empty block returns crc unchanged.
    uint32_t c = ~crc;
    for (int64_t i = 0; i < len; ++i) c = kCrc.T[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool DosDateTimeValid(uint32_t dt) {
    // The date is in the high word and the time in the low word, with seconds stored in steps of
    // two. 0x583F6DAF gives day 31, month 1, hour 13, minute 45 and 15 double seconds, so it is
    // valid. Zero fails because day and month start at 1.
    unsigned day = (dt >> 16) & 31, month = (dt >> 21) & 15;
    unsigned sec2 = dt & 31, minute = (dt >> 5) & 63, hour = (dt >> 11) & 31;
    return day >= 1 && month >= 1 && month <= 12 && sec2 < 30 && minute < 60 && hour < 24;
}
