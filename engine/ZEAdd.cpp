// Adding to an archive, and the stream-to-stream commands. An archive is always written
// as a new file beside the old one, which is replaced only once the new one is complete;
// every failure or cancel deletes the new file and leaves the old one as it was.
#include "engine/ZEAdd.h"

#include <windows.h>
#include <shellapi.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ZEContract.h"
#include "engine/ZEDecode.h"
#include "engine/ZESpecs.h"
#include "engine/ZECrypt.h"
#include "engine/ZEJob.h"
#include "engine/ZEText.h"
#include "engine/ZEZipRead.h"
#include "engine/ZEZipWrite.h"

namespace ze {

namespace {

const size_t kChunk = 256 * 1024;
// The MS-DOS attribute of an entry that holds a volume label.
const uint32_t kAttrVolumeLabel = 0x08;
// A source this large gets a Zip64 block in its local header before its data are written.
const uint64_t kZip64Local = 0xFFFF0000ull;

bool IsWild(const std::wstring& s) { return s.find_first_of(L"*?") != std::wstring::npos; }

std::wstring Slashes(std::wstring s, wchar_t to) {
    for (wchar_t& c : s)
        if (c == L'\\' || c == L'/') c = to;
    return s;
}

// Paths compared as Windows file names: letter case and separators ignored.
std::wstring NameKey(const std::wstring& name) { return FoldKey(name); }

// Whether two paths that differ only in case reach the same file.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    auto id = [](const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION x, y;
    if (!id(a, x) || !id(b, y)) return false;
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

uint32_t DosTimeOf(const FILETIME& ft) {
    FILETIME local;
    WORD d = 0, t = 0;
    if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToDosDateTime(&local, &d, &t))
        return (1u << 21) | (1u << 16);  // 1980-01-01
    return ((uint32_t)d << 16) | t;
}

uint32_t NowDos() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return DosTimeOf(ft);
}

uint64_t FtValue(const FILETIME& f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

// DOS date-time values in seconds since 1980, good enough to compare them.
int64_t DosSeconds(uint32_t dt) {
    uint32_t d = dt >> 16, t = dt & 0xFFFF;
    int64_t days = (int64_t)((d >> 9) & 0x7F) * 372 + (int64_t)(((d >> 5) & 15)) * 31 + (d & 31);
    return days * 86400 + (int64_t)((t >> 11) & 31) * 3600 + (int64_t)((t >> 5) & 63) * 60 +
           (int64_t)(t & 31) * 2;
}

class Random {
public:
    Random() {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        s_ = (uint64_t)c.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32) ^
             (uint64_t)(uintptr_t)this ^ 0x9E3779B97F4A7C15ull;
    }
    unsigned char Byte() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return (unsigned char)(s_ >> 24);
    }

private:
    uint64_t s_;
};

// Where the data of an entry come from: a file or a stream of the component.
class ZESource {
public:
    virtual ~ZESource() = default;
    // Reads up to n bytes; 0 at the end; -1 on an error.
    virtual int64_t Read(unsigned char* buf, size_t n) = 0;
    virtual bool Rewind() = 0;
    // false when the source ended before the size it announced
    virtual bool Complete() const { return true; }
};

class FileSource : public ZESource {
public:
    ~FileSource() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool Open(const std::wstring& path) {
        // Others may read, never write or delete, while the file is being added.
        h_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return h_ != INVALID_HANDLE_VALUE;
    }
    int64_t Size() const {
        LARGE_INTEGER li;
        return GetFileSizeEx(h_, &li) ? (int64_t)li.QuadPart : -1;
    }
    int64_t Read(unsigned char* buf, size_t n) override {
        DWORD got = 0;
        if (!ReadFile(h_, buf, (DWORD)n, &got, nullptr)) return -1;
        return got;
    }
    bool Rewind() override {
        LARGE_INTEGER li;
        li.QuadPart = 0;
        return SetFilePointerEx(h_, li, nullptr, FILE_BEGIN) != 0;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

class StreamSource : public ZESource {
public:
    StreamSource(ZEJob& job, int32_t number, void* object, uint64_t size)
        : job_(job), number_(number), object_(object), size_(size) {}
    int64_t Read(unsigned char* buf, size_t n) override {
        if (done_ >= size_) return 0;
        if (n > size_ - done_) n = (size_t)(size_ - done_);
        int64_t off = 0;
        int32_t count = (int32_t)n;
        int32_t r = job_.Stream(ZE_STRM_READ, number_, object_, buf, off, count);
        if (r != 1 && count <= 0) return -1;
        if (count < 0) return -1;
        done_ += (uint64_t)count;
        return count;
    }
    // Makes the current position the one Rewind goes back to (else the stream's start).
    bool Mark() {
        int64_t off = 0;
        int32_t origin = 1;
        if (job_.Stream(ZE_STRM_SEEK, number_, object_, nullptr, off, origin) != 1 || off < 0)
            return false;
        start_ = off;
        return true;
    }
    bool Rewind() override {
        int64_t off = start_;
        int32_t origin = 0;
        if (job_.Stream(ZE_STRM_SEEK, number_, object_, nullptr, off, origin) != 1 || off != start_)
            return false;
        done_ = 0;
        return true;
    }
    bool Complete() const override { return done_ == size_; }

private:
    ZEJob& job_;
    int32_t number_;
    void* object_;
    uint64_t size_;
    uint64_t done_ = 0;
    int64_t start_ = 0;
};

// The component's stream of one entry: handed back exactly once, however the entry ends
// (written, a read error, an abort).
class StreamHold {
public:
    StreamHold(ZEJob& job, int32_t number) : job_(job), number_(number) {}
    ~StreamHold() { Close(); }
    StreamHold(const StreamHold&) = delete;
    StreamHold& operator=(const StreamHold&) = delete;
    void*& Object() { return object_; }
    void Close() { job_.CloseStream(number_, object_); }

private:
    ZEJob& job_;
    int32_t number_;
    void* object_ = nullptr;
};

// Sends the compressed (and possibly encrypted) bytes somewhere.
class ZEDest {
public:
    virtual ~ZEDest() = default;
    virtual void Put(const unsigned char* data, size_t n) = 0;
};

class OutDest : public ZEDest {
public:
    explicit OutDest(ZEOut& out) : out_(out) {}
    void Put(const unsigned char* data, size_t n) override { out_.Write(data, n); }

private:
    ZEOut& out_;
};

struct PackResult {
    uint32_t crc = 0;
    uint64_t usize = 0;
    uint64_t csize = 0;
    int err = 0;  // ZE_ERR_* (read, data) or 0
};

// Compresses (level 1-9) or stores (level 0) src into dest, encrypting when crypt is given.
// Progress goes to the job per chunk.
PackResult Pack(ZEJob& job, ZESource& src, ZEDest& dest, int level, ZECrypt* crypt,
                std::vector<unsigned char>& in, std::vector<unsigned char>& outBuf,
                const std::wstring* name) {
    PackResult r;
    r.crc = (uint32_t)crc32(0, nullptr, 0);
    in.resize(kChunk);
    outBuf.resize(kChunk + 1024);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    bool deflating = level > 0;
    if (deflating && deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        r.err = ZE_ERR_NOMEMORY;
        return r;
    }
    struct ZEnd {
        z_stream* z;
        bool on;
        ~ZEnd() {
            if (on) deflateEnd(z);
        }
    } zend{&zs, deflating};
    auto emit = [&](unsigned char* p, size_t n) {
        if (n == 0) return;
        if (crypt) crypt->Encrypt(p, n);
        dest.Put(p, n);
        r.csize += n;
    };
    for (;;) {
        job.CheckAbort();
        int64_t got = src.Read(in.data(), in.size());
        if (got < 0) {
            r.err = ZE_ERR_READ;
            return r;
        }
        bool last = got == 0;
        if (got > 0) {
            r.crc = (uint32_t)crc32(r.crc, in.data(), (uInt)got);
            r.usize += (uint64_t)got;
        }
        if (!deflating) {
            emit(in.data(), (size_t)got);
        } else {
            zs.next_in = in.data();
            zs.avail_in = (uInt)got;
            int flush = last ? Z_FINISH : Z_NO_FLUSH;
            int zr;
            do {
                zs.next_out = outBuf.data();
                zs.avail_out = (uInt)outBuf.size();
                zr = deflate(&zs, flush);
                if (zr == Z_STREAM_ERROR) {
                    r.err = ZE_ERR_FATAL;
                    return r;
                }
                emit(outBuf.data(), outBuf.size() - zs.avail_out);
            } while (zs.avail_out == 0 || (last && zr != Z_STREAM_END));
        }
        if (got > 0)
            job.Progress(ZE_CB_PROGRESS, name, got, (int64_t)(r.usize & 0x7FFFFFFFFFFFFFFFull));
        if (last) break;
    }
    if (!src.Complete()) r.err = ZE_ERR_READ;
    return r;
}

struct Source {
    std::wstring path;  // full path of a file or folder; empty for a stream
    std::wstring name;  // entry name, '/' separated
    bool dir = false;
    bool label = false;  // the volume label of the sources' drive: no data, attribute 0x08
    int32_t stream = -1;
    uint64_t size = 0;
    uint32_t attrs = 0;
    uint32_t dosTime = 0;
    bool haveNtfs = false;
    FILETIME mtime{}, atime{}, ctime{};
    int64_t old = -1;  // index of the entry of the old archive it replaces
};

class Adder {
public:
    explicit Adder(ZEJob& job) : job_(job) {}
    int32_t Run();

private:
    void Gather(const Spec& spec);
    void Walk(const std::wstring& folder, const std::wstring& pattern, bool recurse, bool top);
    void AddFound(const std::wstring& full, const WIN32_FIND_DATAW& fd);
    void AddFolder(const std::wstring& path);
    bool Excluded(const std::wstring& name) const;
    std::wstring EntryNameFor(const std::wstring& full, bool dir) const;
    std::string EncodeName(const std::wstring& name, uint16_t& flags, std::string& upath,
                           uint16_t& madeBy) const;
    std::string EncodeAuto(const std::wstring& name, uint16_t& flags, std::string& upath) const;
    void CopyOld(const ZEEntry& e);
    void WriteNew(Source& s);
    // WriteNew's steps: the entry's name, its fields, comment and level (returned), its
    // source, the CRC pass of an encrypted entry, the local header, the data, the sizes
    // patched into the header, and the entry recorded for the central directory.
    std::wstring NewName(const Source& s);
    bool InStoreList(const std::wstring& name) const;
    int Describe(const Source& s, const std::wstring& name, ZEOutEntry& o);
    std::unique_ptr<ZESource> OpenSource(Source& s, const std::wstring& name, void*& streamObj);
    uint32_t CheckCrc(ZESource& src, const Source& s, const std::wstring& name);
    size_t WriteLocalHeader(ZEOutEntry& o, int level, bool encrypt, bool z64Local);
    uint64_t WriteCryptHeader(ZECrypt& crypt, uint32_t preCrc);
    PackResult WriteData(ZESource& src, Source& s, const std::wstring& name, int level,
                         const std::string* pw, uint32_t preCrc, bool z64Local,
                         uint64_t& headerBytes);
    void PatchSizes(int64_t headerAt, size_t z64At, const ZEOutEntry& o, bool z64Local);
    void Record(ZEOutEntry& o, const std::wstring& name);
    std::string NtfsExtra(const Source& s) const;
    void Fail(int32_t err, const std::wstring& text) {
        job_.Message(ZE_MSG_ERROR | err, text);
        throw ZEStop{-err};
    }
    std::string Password();
    // Run's steps, in order: the options and paths, the old archive (returns where its
    // entries start), what to write, and after the archive is written its time and the
    // sources (reset archive bits, moved files deleted).
    std::vector<Spec> ReadArguments();
    int64_t ReadOld();
    std::vector<size_t> Plan(std::vector<int64_t>& replaceAt);
    void AddVolumeLabel();
    void StampArchiveTime();
    void TouchSources(const std::vector<size_t>& plan);
    bool DeleteMoved(const std::wstring& path, DWORD& err);
    void CreateTemp();  // the new archive, under a fresh name beside the old one

    ZEJob& job_;
    uint32_t opts_ = 0;
    bool recurse_ = false, dirNames_ = true, sepDirs_ = true, hidden_ = false, archOnly_ = false,
         update_ = false, freshen_ = false, ntfs_ = false, encrypt_ = false, move_ = false;
    uint32_t fromDate_ = 0;
    int level_ = 6;
    std::wstring archive_, root_, storeList_;
    // The folder a recursive walk starts in, and whether its pattern takes everything:
    // then every folder gets its entry, else only the folders of the files found.
    std::wstring walkBase_;
    bool walkAll_ = true;
    std::vector<Spec> exclude_;
    std::vector<Source> sources_;
    std::map<std::wstring, size_t> byName_;                 // exact name -> index in sources_
    std::map<std::wstring, size_t> seenPath_;               // exact path -> index in sources_
    std::multimap<std::wstring, std::wstring> seenFolded_;  // folded path -> exact paths
    bool Seen(const std::wstring& full) const;
    void MarkSeen(const std::wstring& full, size_t index);
    ZEZipReader zr_;
    std::vector<ZEEntry> old_;
    NameIndex oldIndex_;  // the old entries by name
    int64_t OldEntryFor(const Source& s, const std::vector<int64_t>& replaceAt) const;
    ZEOut out_;
    std::wstring temp_;
    std::vector<ZEOutEntry> written_;
    std::vector<bool> dropOld_;  // old entries left out: volume labels a new one replaces
    std::string password_;
    bool havePassword_ = false;
    Random rnd_;
    int32_t added_ = 0;
};

bool Adder::Excluded(const std::wstring& name) const {
    // An exclusion reads the name as it will be stored, as on every road that reads the
    // archive: never the path on disk, which would make "*\*" take every file.
    std::wstring n = Slashes(name, L'\\');
    while (!n.empty() && n.back() == L'\\') n.pop_back();
    for (const Spec& s : exclude_)
        if (WildMatch(Slashes(s.pattern, L'\\'), n)) return true;
    return false;
}

std::wstring Adder::EntryNameFor(const std::wstring& full, bool dir) const {
    std::wstring rel;
    if (!dirNames_) {
        std::wstring f = full;
        while (!f.empty() && f.back() == L'\\') f.pop_back();
        rel = FilePart(f);
    } else if (!root_.empty() && full.size() > root_.size() &&
               CompareStringOrdinal(full.c_str(), (int)root_.size(), root_.c_str(),
                                    (int)root_.size(), TRUE) == CSTR_EQUAL) {
        rel = full.substr(root_.size());
    } else {
        rel = full;
        // Outside the root: the path without its drive or server part.
        if (rel.size() >= 2 && rel[1] == L':')
            rel.erase(0, 2);
        else if (rel.compare(0, 2, L"\\\\") == 0) {
            size_t p = rel.find(L'\\', 2);
            p = p == std::wstring::npos ? rel.size() : rel.find(L'\\', p + 1);
            rel.erase(0, p == std::wstring::npos ? rel.size() : p);
        }
    }
    while (!rel.empty() && (rel[0] == L'\\' || rel[0] == L'/')) rel.erase(0, 1);
    rel = Slashes(rel, L'/');
    while (!rel.empty() && rel.back() == L'/') rel.pop_back();
    if (dir && !rel.empty()) rel += L'/';
    return rel;
}

void Adder::AddFound(const std::wstring& full, const WIN32_FIND_DATAW& fd) {
    bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!hidden_ && (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) return;
    if (!dir && archOnly_ && !(fd.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE)) return;
    uint32_t dt = DosTimeOf(fd.ftLastWriteTime);
    if (!dir && fromDate_ != 0 && DosSeconds(dt) < DosSeconds(fromDate_)) return;
    if (Seen(full)) return;
    // The archive never goes into itself.
    if (ExactKey(full) == ExactKey(archive_) ||
        (NameKey(full) == NameKey(archive_) && SameFile(full, archive_)))
        return;
    Source s;
    s.path = full;
    s.dir = dir;
    s.name = EntryNameFor(full, dir);
    if (s.name.empty() || (dir && s.name == L"/")) return;
    if (Excluded(s.name)) return;
    s.size = dir ? 0 : (((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow);
    s.attrs = fd.dwFileAttributes;
    s.dosTime = dt;
    s.haveNtfs = true;
    s.mtime = fd.ftLastWriteTime;
    s.atime = fd.ftLastAccessTime;
    s.ctime = fd.ftCreationTime;
    std::wstring nk = ExactKey(s.name);
    auto hit = byName_.find(nk);
    if (hit != byName_.end()) {
        if (!dir || !sources_[hit->second].dir) {
            job_.Message(ZE_MSG_WARNING | ZE_ERR_DUPLICATE,
                         Fmt(L"%ls and %ls would have the same name %ls",
                             sources_[hit->second].path.c_str(), full.c_str(), s.name.c_str()));
            job_.Skipped(full, ZE_ERR_DUPLICATE, ZE_SKIP_DUPNAME);
        }
        return;
    }
    MarkSeen(full, sources_.size());
    byName_[nk] = sources_.size();
    sources_.push_back(s);
}

// A path found again (by another file pattern, or in another case on a file system that
// ignores case) is taken once.
bool Adder::Seen(const std::wstring& full) const {
    if (seenPath_.count(full)) return true;
    auto range = seenFolded_.equal_range(NameKey(full));
    for (auto it = range.first; it != range.second; ++it)
        if (SameFile(it->second, full)) return true;
    return false;
}

void Adder::MarkSeen(const std::wstring& full, size_t index) {
    seenPath_[full] = index;
    seenFolded_.emplace(NameKey(full), full);
}

// The old entry a source replaces: the one its name selects (ZENamePick.h), unless that one
// differs in case and another source replaces it by its exact name; -1 for none. A name
// that several old names differ from only in case replaces none of them: it is added.
int64_t Adder::OldEntryFor(const Source& s, const std::vector<int64_t>& replaceAt) const {
    bool ambiguous = false, byCase = false;
    ptrdiff_t k = oldIndex_.Pick(s.name, &ambiguous, &byCase);
    if (ambiguous)
        job_.Info(Fmt(L"%ls: several entries differ from it only in case; added beside them",
                      s.name.c_str()));
    if (k < 0) return -1;
    if (byCase && (replaceAt[(size_t)k] >= 0 || byName_.count(ExactKey(old_[(size_t)k].name))))
        return -1;
    return (int64_t)k;
}

void Adder::AddFolder(const std::wstring& path) {
    if (Seen(path)) return;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fa)) return;
    WIN32_FIND_DATAW fd;
    memset(&fd, 0, sizeof fd);
    fd.dwFileAttributes = fa.dwFileAttributes;
    fd.ftLastWriteTime = fa.ftLastWriteTime;
    fd.ftLastAccessTime = fa.ftLastAccessTime;
    fd.ftCreationTime = fa.ftCreationTime;
    AddFound(path, fd);
}

void Adder::Walk(const std::wstring& folder, const std::wstring& pattern, bool recurse, bool top) {
    job_.CheckAbort();
    WIN32_FIND_DATAW fd;
    std::vector<std::wstring> subdirs;
    HANDLE h = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (dir) {
            // Links are not followed: they could lead in circles or out of the tree.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (!hidden_ && (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
                continue;
            if (recurse) {
                if (dirNames_ && sepDirs_ && walkAll_) AddFound(folder + n, fd);
                subdirs.push_back(folder + n + L"\\");
            } else if (!top || !WildMatch(pattern, n)) {
                continue;
            }
            continue;
        }
        if (WildMatch(pattern, n)) {
            if (!top && !walkAll_ && dirNames_ && sepDirs_ && folder.size() > walkBase_.size()) {
                // the folders between the start and this file, outermost first
                size_t at = walkBase_.size();
                while ((at = folder.find(L'\\', at)) != std::wstring::npos) {
                    AddFolder(folder.substr(0, at));
                    ++at;
                }
            }
            AddFound(folder + n, fd);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    for (const std::wstring& d : subdirs) Walk(d, pattern, recurse, false);
}

void Adder::Gather(const Spec& spec) {
    size_t before = sources_.size();
    if (spec.stream >= 0) {
        int64_t size = 0;
        int32_t count = 0;
        void* obj = nullptr;
        // Identify: the size comes in the offset field, date and attributes beside it.
        int32_t r = job_.Stream(ZE_STRM_IDENTIFY, spec.stream, obj, nullptr, size, count);
        if (r != 1 || size < 0) {
            job_.Message(ZE_MSG_WARNING | ZE_ERR_NOT_FOUND,
                         Fmt(L"stream %d for %ls is not there", spec.stream, spec.pattern.c_str()));
            job_.Skipped(spec.pattern, ZE_ERR_NOT_FOUND, ZE_SKIP_NOTFOUND);
            return;
        }
        Source s;
        s.stream = spec.stream;
        std::wstring rel;
        const wchar_t* why = nullptr;
        if (!SafeRelativePath(spec.pattern, rel, why)) {
            job_.Message(ZE_MSG_WARNING | ZE_ERR_INVALID_NAME,
                         Fmt(L"stream name %ls refused (%ls)", spec.pattern.c_str(), why));
            job_.Skipped(spec.pattern, ZE_ERR_INVALID_NAME, ZE_SKIP_BADNAME);
            return;
        }
        s.name = Slashes(rel, L'/');
        s.size = (uint64_t)size;
        s.dosTime = job_.LastStreamDate() ? job_.LastStreamDate() : NowDos();
        s.attrs = job_.LastStreamAttrs();
        std::wstring nk = ExactKey(s.name);
        if (byName_.count(nk)) {
            job_.Skipped(s.name, ZE_ERR_DUPLICATE, ZE_SKIP_DUPNAME);
            return;
        }
        byName_[nk] = sources_.size();
        sources_.push_back(s);
        return;
    }
    std::wstring pat = Slashes(spec.pattern, L'\\');
    bool relative = !(pat.size() >= 2 && (pat[1] == L':' || (pat[0] == L'\\' && pat[1] == L'\\')));
    std::wstring full = relative && !root_.empty() ? root_ + pat : pat;
    std::vector<wchar_t> buf(full.size() + MAX_PATH + 2);
    DWORD n = GetFullPathNameW(full.c_str(), (DWORD)buf.size(), buf.data(), nullptr);
    if (n > 0 && n < buf.size()) full.assign(buf.data(), n);
    bool trailing = !full.empty() && full.back() == L'\\';
    if (trailing) full += L"*";
    std::wstring folder = FolderOf(full), pattern = FilePart(full);
    walkBase_ = folder;
    walkAll_ = pattern == L"*" || pattern == L"*.*";
    if (!IsWild(pattern)) {
        WIN32_FILE_ATTRIBUTE_DATA fa;
        if (GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &fa) &&
            (fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A folder named alone: itself, and with recursion everything inside.
            WIN32_FIND_DATAW fd;
            memset(&fd, 0, sizeof fd);
            fd.dwFileAttributes = fa.dwFileAttributes;
            fd.ftLastWriteTime = fa.ftLastWriteTime;
            fd.ftLastAccessTime = fa.ftLastAccessTime;
            fd.ftCreationTime = fa.ftCreationTime;
            if (dirNames_ && sepDirs_) AddFound(full, fd);
            walkAll_ = true;
            if (recurse_) Walk(full + L"\\", L"*", true, false);
        } else {
            Walk(folder, pattern, recurse_, true);
        }
    } else {
        Walk(folder, pattern, recurse_, true);
    }
    if (sources_.size() == before) {
        job_.Message(ZE_MSG_WARNING | ZE_ERR_NOTHING_FOUND,
                     Fmt(L"nothing matches %ls", spec.pattern.c_str()));
        job_.Skipped(spec.pattern, ZE_ERR_NOTHING_FOUND, ZE_SKIP_NOTFOUND);
    }
}

namespace {

// The name in a code page; empty when the code page cannot hold it (unless lossy is allowed).
std::string ToCodePage(const std::wstring& name, UINT cp, bool lossy) {
    BOOL lost = FALSE;
    BOOL* lostP = cp == CP_UTF8 ? nullptr : &lost;
    int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, name.c_str(), (int)name.size(), nullptr,
                                0, nullptr, lostP);
    if (n <= 0 || (lost && !lossy)) return std::string();
    std::string raw((size_t)n, '\0');
    // What the code page lacks becomes '_', never a wildcard.
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, name.c_str(), (int)name.size(), &raw[0], n,
                        lostP ? "_" : nullptr, nullptr);
    return raw;
}

// The Unicode path block (0x7075) for a name stored as raw.
std::string UnicodePathBlock(const std::string& raw, const std::string& u) {
    ZEBytes b;
    b.U16(0x7075);
    b.U16((uint32_t)(5 + u.size()));
    b.Raw(std::string(1, '\x01'));
    b.U32((uint32_t)crc32(0, reinterpret_cast<const Bytef*>(raw.data()), (uInt)raw.size()));
    b.Raw(u);
    return b.Str();
}

}  // namespace

// How a new name is stored follows the component's EncodeAs: the ANSI code page as it is
// (marked by an NTFS host), the OEM code page, UTF-8 with flag bit 11, or the OEM form with a
// Unicode path block; automatic chooses as EncodeAuto does. A code page that cannot hold the
// name gives UTF-8, so that no name is lost.
std::string Adder::EncodeName(const std::wstring& name, uint16_t& flags, std::string& upath,
                              uint16_t& madeBy) const {
    upath.clear();
    bool ascii = true;
    for (wchar_t c : name)
        if (c >= 0x80) ascii = false;
    if (ascii) {
        std::string s;
        for (wchar_t c : name) s += (char)c;
        return s;
    }
    const uint32_t cp = job_.Rec()->CodePage;
    std::string raw;
    switch (job_.Rec()->Param2) {
    case ZE_ENC_NONE:
        raw = ToCodePage(name, cp ? cp : CP_ACP, false);
        if (!raw.empty()) {
            madeBy = 0x0B1E;
            return raw;
        }
        break;
    case ZE_ENC_OEM:
        raw = ToCodePage(name, cp ? cp : CP_OEMCP, false);
        if (!raw.empty()) return raw;
        break;
    case ZE_ENC_UTF8: break;
    case ZE_ENC_UPATH:
        raw = ToCodePage(name, CP_OEMCP, true);
        if (raw.empty()) break;
        upath = UnicodePathBlock(raw, WideToUtf8(name));
        return raw;
    default: return EncodeAuto(name, flags, upath);
    }
    flags |= 0x800;
    return WideToUtf8(name);
}

std::string Adder::EncodeAuto(const std::wstring& name, uint16_t& flags, std::string& upath) const {
    std::string raw;
    int32_t enc = job_.Rec()->NameEncoding;
    if (enc != ZE_ENC_UTF8) {
        UINT cp = job_.Rec()->CodePage ? job_.Rec()->CodePage : CP_OEMCP;
        BOOL lossy = FALSE;
        int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, name.c_str(), (int)name.size(),
                                    nullptr, 0, nullptr, &lossy);
        if (n > 0 && !lossy) {
            raw.assign((size_t)n, '\0');
            WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, name.c_str(), (int)name.size(), &raw[0],
                                n, nullptr, nullptr);
        }
    }
    std::string u = WideToUtf8(name);
    if (raw.empty()) {
        // UTF-8 asked for, or the OEM code page cannot hold the name.
        flags |= 0x800;
        raw = u;
    }
    // The Unicode path block too: readers that take names of this host for OEM text (and
    // ignore the UTF-8 flag) still find the true name there.
    upath = UnicodePathBlock(raw, u);
    return raw;
}

std::string Adder::NtfsExtra(const Source& s) const {
    if (!ntfs_ || !s.haveNtfs) return std::string();
    ZEBytes b;
    b.U16(kTagNtfs);
    b.U16(32);
    b.U32(0);
    b.U16(1);
    b.U16(24);
    b.U64(FtValue(s.mtime));
    b.U64(FtValue(s.atime));
    b.U64(FtValue(s.ctime));
    return b.Str();
}

std::string Adder::Password() {
    if (havePassword_) return password_;
    std::string pw;
    bool given = false;
    job_.ArgText(ZE_ARG_PASSWORD, 0, nullptr, &given, &pw);
    if (pw.empty()) {
        ZEReply reply;
        int32_t r = job_.Callback(ZE_CB_PASSWORD, &archive_, nullptr, 0, 0, 1, 0, 0, &reply);
        if (r == ZE_PW_GIVEN) pw = reply.bytes;
    }
    if (pw.empty()) Fail(ZE_ERR_PASSWORD_CANCEL, L"No password given for encryption");
    password_ = pw;
    havePassword_ = true;
    return pw;
}

// An entry of the old archive goes over as it is: local header, data and descriptor.
void Adder::CopyOld(const ZEEntry& e) {
    job_.CheckAbort();
    uint64_t length = (uint64_t)e.dataStart - e.localOffset + e.csize;
    unsigned char lh[30];
    if (!zr_.ReadAt((int64_t)e.localOffset, lh, 30))
        Fail(ZE_ERR_READ, Fmt(L"%ls: cannot read %ls", archive_.c_str(), e.name.c_str()));
    if (e.flags & 8) {
        unsigned char d[4];
        uint64_t at = (uint64_t)e.dataStart + e.csize;
        bool sig =
            zr_.ReadAt((int64_t)at, d, 4) && d[0] == 'P' && d[1] == 'K' && d[2] == 7 && d[3] == 8;
        bool z64 = e.usize >= kZ32 || e.csize >= kZ32;
        size_t nl = lh[26] | (lh[27] << 8), xl = lh[28] | (lh[29] << 8);
        std::string lx(xl, '\0');
        if (xl && zr_.ReadAt((int64_t)e.localOffset + 30 + (int64_t)nl, &lx[0], xl))
            z64 = z64 || StripExtra(lx, kTagZip64).size() != lx.size();
        length += (sig ? 4 : 0) + (z64 ? 20 : 12);
    }
    ZEOutEntry o;
    o.madeBy = e.madeBy;
    // "Version needed" as the local header going over says, raised to 4.5 in both when the
    // entry now needs Zip64 fields in the central header.
    o.needed = (uint16_t)(lh[4] | (lh[5] << 8));
    uint64_t newOffset = (uint64_t)out_.Tell();
    if ((e.usize >= kZ32 || e.csize >= kZ32 || newOffset >= kZ32) && (o.needed & 0xFF) < 45)
        o.needed = (uint16_t)((o.needed & 0xFF00) | 45);
    o.flags = e.flags;
    o.method = e.method;
    o.dosTime = e.dosTime;
    o.dosDate = e.dosDate;
    o.crc = e.crc;
    o.csize = e.csize;
    o.usize = e.usize;
    o.offset = (uint64_t)out_.Tell();
    o.intAttr = e.intAttr;
    o.extAttr = e.extAttr;
    o.rawName = e.rawName;
    o.extra = StripExtra(e.extra, kTagZip64);
    o.comment = e.comment;
    std::vector<unsigned char>& buf = job_.InBuffer();
    buf.resize(kChunk);
    uint64_t pos = e.localOffset;
    bool first = true;
    while (length > 0) {
        job_.CheckAbort();
        size_t n = (size_t)std::min<uint64_t>(length, buf.size());
        if (!zr_.ReadAt((int64_t)pos, buf.data(), n))
            Fail(ZE_ERR_READ, Fmt(L"%ls: cannot read %ls", archive_.c_str(), e.name.c_str()));
        if (first && n >= 6) {
            buf[4] = (unsigned char)(o.needed & 0xFF);
            buf[5] = (unsigned char)(o.needed >> 8);
        }
        first = false;
        out_.Write(buf.data(), n);
        pos += n;
        length -= n;
    }
    written_.push_back(o);
}

// The component may rename the entry; a name that would not extract safely is refused.
std::wstring Adder::NewName(const Source& s) {
    std::wstring name = s.name;
    if (s.stream < 0) {
        ZEReply reply;
        std::wstring ext = s.path;
        int32_t r = job_.Callback(ZE_CB_ADDNAME, &name, &ext, (int64_t)s.size, 0, 0, 0, 0, &reply);
        if (r == ZE_REPLY_TEXT && !reply.text.empty()) {
            std::wstring rel;
            const wchar_t* why = nullptr;
            std::wstring t = Slashes(reply.text, L'/');
            bool dirName = !t.empty() && t.back() == L'/';
            if (SafeRelativePath(t, rel, why) && dirName == s.dir)
                name = Slashes(rel, L'/') + (s.dir ? L"/" : L"");
            else
                job_.Message(
                    ZE_MSG_WARNING | ZE_ERR_INVALID_NAME,
                    Fmt(L"new name %ls for %ls ignored", reply.text.c_str(), s.name.c_str()));
        }
    }
    return name;
}

bool Adder::InStoreList(const std::wstring& name) const {
    size_t dot = name.find_last_of(L'.');
    size_t slash = name.find_last_of(L'/');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
        std::wstring ext = NameKey(name.substr(dot)) + L":";
        std::wstring list = NameKey(storeList_);
        if (!list.empty() && list.back() != L':') list += L':';
        size_t at = 0;
        while ((at = list.find(ext, at)) != std::wstring::npos) {
            if (at == 0 || list[at - 1] == L':') return true;
            ++at;
        }
    }
    return false;
}

int Adder::Describe(const Source& s, const std::wstring& name, ZEOutEntry& o) {
    std::string upath;
    o.madeBy = 20;
    o.rawName = EncodeName(name, o.flags, upath, o.madeBy);
    o.dosTime = (uint16_t)(s.dosTime & 0xFFFF);
    o.dosDate = (uint16_t)(s.dosTime >> 16);
    o.extAttr = s.attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
    if (s.dir) o.extAttr |= FILE_ATTRIBUTE_DIRECTORY;
    if (s.label) o.extAttr = kAttrVolumeLabel;
    o.needed = s.dir ? 20 : 10;
    std::string extra = NtfsExtra(s) + upath;

    // Comment and level (with extra data) from the component.
    {
        std::wstring none;
        ZEReply reply;
        int32_t r = job_.Callback(ZE_CB_COMMENT, &name, &none, 0, 0, 0, 0, 0, &reply);
        if (r == ZE_REPLY_TEXT) o.comment = reply.bytes.substr(0, 0xFFFF);
    }
    int level = level_;
    if (!s.dir && level > 0 && !storeList_.empty() && InStoreList(name)) level = 0;
    {
        ZEReply reply;
        int32_t r = job_.CallbackRaw(ZE_CB_LEVEL, &name, extra, level, &reply);
        if ((r & 2) && reply.arg2 >= 0 && reply.arg2 <= 9) level = reply.arg2;
        if (r & 1) extra = reply.raw;
    }
    o.extra = StripExtra(extra, kTagZip64);
    return level;
}

std::unique_ptr<ZESource> Adder::OpenSource(Source& s, const std::wstring& name, void*& streamObj) {
    std::unique_ptr<ZESource> src;
    if (s.dir || s.label) return src;
    if (s.stream >= 0) {
        int64_t off = 0;
        int32_t count = 0;
        // An object comes back as soon as the component opened it, even when an abort
        // follows at once; one it refused to open is not handed back.
        if (job_.Stream(ZE_STRM_CREATE, s.stream, streamObj, nullptr, off, count) != 1 ||
            !streamObj) {
            streamObj = nullptr;
            Fail(ZE_ERR_READ, Fmt(L"stream %d for %ls cannot be opened", s.stream, name.c_str()));
        }
        src.reset(new StreamSource(job_, s.stream, streamObj, s.size));
        // The size announced is the whole stream's: it is read from its start, wherever
        // its owner left it.
        if (!src->Rewind())
            Fail(ZE_ERR_SEEK,
                 Fmt(L"stream %d for %ls cannot be read from its start", s.stream, name.c_str()));
    } else {
        auto* f = new FileSource();
        src.reset(f);
        if (!f->Open(s.path))
            Fail(ZE_ERR_READ, Fmt(L"cannot open %ls (error %lu)", s.path.c_str(), GetLastError()));
        int64_t now = f->Size();
        if (now >= 0) s.size = (uint64_t)now;
    }
    return src;
}

// The check byte of an encrypted entry is the high byte of its CRC: the data are read
// once for it first, so that no data descriptor is needed.
uint32_t Adder::CheckCrc(ZESource& src, const Source& s, const std::wstring& name) {
    std::vector<unsigned char>& in = job_.InBuffer();
    in.resize(kChunk);
    uint32_t preCrc = (uint32_t)crc32(0, nullptr, 0);
    for (;;) {
        job_.CheckAbort();
        int64_t got = src.Read(in.data(), in.size());
        if (got < 0)
            Fail(ZE_ERR_READ,
                 Fmt(L"%ls: read error", s.path.empty() ? name.c_str() : s.path.c_str()));
        if (got == 0) break;
        preCrc = (uint32_t)crc32(preCrc, in.data(), (uInt)got);
    }
    if (!src.Rewind()) Fail(ZE_ERR_SEEK, Fmt(L"%ls cannot be read a second time", name.c_str()));
    return preCrc;
}

// Writes the local header at the current position, sizes left to PatchSizes; returns where
// its Zip64 block's sizes go (0 when it has none).
size_t Adder::WriteLocalHeader(ZEOutEntry& o, int level, bool encrypt, bool z64Local) {
    o.method = level == 0 ? 0 : 8;
    o.flags = (uint16_t)((o.flags & 0x800) | (encrypt ? 1 : 0));
    if (o.method == 8) {
        if (level >= 8) o.flags |= 2;
        if (level <= 2) o.flags |= 4;
    }
    if (encrypt || o.method == 8) o.needed = 20;
    // Zip64 sizes, or an offset past 4 GiB in the central header: 4.5 in both headers.
    if (z64Local || o.offset >= kZ32) o.needed = 45;
    std::string localExtra = o.extra;
    size_t z64At = 0;
    if (z64Local) {
        ZEBytes b;
        b.U16(kTagZip64);
        b.U16(16);
        b.U64(0);
        b.U64(0);
        z64At = zrec::LocalSize + o.rawName.size() + 4;
        localExtra = b.Str() + localExtra;
    }
    zrec::LocalHeader lh;
    lh.needed = o.needed;
    lh.flags = o.flags;
    lh.method = o.method;
    lh.dosTime = o.dosTime;
    lh.dosDate = o.dosDate;
    lh.csize = lh.usize = z64Local ? kZ32 : 0;
    lh.nameLen = (uint16_t)o.rawName.size();
    lh.extraLen = (uint16_t)localExtra.size();
    std::string h;
    lh.Encode(h);
    h += o.rawName + localExtra;
    out_.Write(h.data(), h.size());
    return z64At;
}

// Random bytes and the check byte, encrypted ahead of the data; returns their size.
uint64_t Adder::WriteCryptHeader(ZECrypt& crypt, uint32_t preCrc) {
    unsigned char eh[ZECrypt::kHeaderSize];
    for (size_t i = 0; i + 1 < sizeof eh; ++i) eh[i] = rnd_.Byte();
    eh[sizeof eh - 1] = (unsigned char)(preCrc >> 24);
    crypt.Encrypt(eh, sizeof eh);
    out_.Write(eh, sizeof eh);
    return sizeof eh;
}

// Packs the source after the local header (encrypted when pw is given); the result's csize
// counts the encryption header too. A source that changed while read is an error.
PackResult Adder::WriteData(ZESource& src, Source& s, const std::wstring& name, int level,
                            const std::string* pw, uint32_t preCrc, bool z64Local,
                            uint64_t& headerBytes) {
    std::unique_ptr<ZECrypt> crypt;
    headerBytes = 0;
    if (pw) {
        crypt.reset(new ZECrypt(*pw));
        headerBytes = WriteCryptHeader(*crypt, preCrc);
    }
    OutDest dest(out_);
    PackResult pr =
        Pack(job_, src, dest, level, crypt.get(), job_.InBuffer(), job_.OutBuffer(), &name);
    if (pr.err)
        Fail(pr.err, Fmt(L"%ls: %ls", name.c_str(),
                         pr.err == ZE_ERR_READ ? L"read error" : L"compression failed"));
    pr.csize += headerBytes;
    if (pw && pr.crc != preCrc)
        Fail(ZE_ERR_READ, Fmt(L"%ls changed while it was being added", name.c_str()));
    if (pr.usize != s.size) {
        if (pr.usize >= kZip64Local && !z64Local)
            Fail(ZE_ERR_READ, Fmt(L"%ls grew while it was being added", s.path.c_str()));
        s.size = pr.usize;
    }
    return pr;
}

// The CRC and sizes, known only once the data are written, go into the local header.
void Adder::PatchSizes(int64_t headerAt, size_t z64At, const ZEOutEntry& o, bool z64Local) {
    int64_t end = out_.Tell();
    ZEBytes fix;
    fix.U32(o.crc);
    fix.U32(z64Local ? kZ32 : (uint32_t)o.csize);
    fix.U32(z64Local ? kZ32 : (uint32_t)o.usize);
    out_.Seek(headerAt + (int64_t)zrec::LocalHeader::CrcAt);
    out_.Write(fix.Str().data(), fix.Size());
    if (z64Local) {
        ZEBytes f64;
        f64.U64(o.usize);
        f64.U64(o.csize);
        out_.Seek(headerAt + (int64_t)z64At);
        out_.Write(f64.Str().data(), f64.Size());
    }
    out_.Seek(end);
}

void Adder::Record(ZEOutEntry& o, const std::wstring& name) {
    // The host stays as the name's encoding chose it; the version is at least the one needed.
    uint16_t version = std::max<uint16_t>((uint16_t)(o.madeBy & 0xFF), (uint16_t)(o.needed & 0xFF));
    o.madeBy = (uint16_t)((o.madeBy & 0xFF00) | version);
    job_.Progress(ZE_CB_ENDENTRY, &name, (int64_t)o.usize, (int64_t)o.usize);
    written_.push_back(o);
    ++added_;
    job_.Info(Fmt(L"added: %ls", name.c_str()));
}

void Adder::WriteNew(Source& s) {
    job_.CheckAbort();
    std::wstring name = NewName(s);
    ZEOutEntry o;
    int level = Describe(s, name, o);

    int64_t headerAt = out_.Tell();
    o.offset = (uint64_t)headerAt;
    bool encrypt = encrypt_ && !s.dir && !s.label;
    std::string pw = encrypt ? Password() : std::string();

    StreamHold stream(job_, s.stream);
    std::unique_ptr<ZESource> src = OpenSource(s, name, stream.Object());
    // After the open: a file's size is taken anew then.
    bool z64Local = s.size >= kZip64Local;
    job_.Progress(ZE_CB_NEWENTRY, &name, (int64_t)s.size, 0);

    uint32_t preCrc = encrypt ? CheckCrc(*src, s, name) : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out_.Seek(headerAt);
        size_t z64At = WriteLocalHeader(o, s.dir || s.label ? 0 : level, encrypt, z64Local);
        if (s.dir || s.label) break;
        uint64_t headerBytes = 0;
        PackResult pr = WriteData(*src, s, name, o.method == 8 ? level : 0, encrypt ? &pw : nullptr,
                                  preCrc, z64Local, headerBytes);
        // Deflating data that do not shrink is undone: they are stored instead.
        if (o.method == 8 && pr.csize > pr.usize + headerBytes && attempt == 0 && src->Rewind()) {
            level = 0;
            continue;
        }
        o.crc = pr.crc;
        o.csize = pr.csize;
        o.usize = pr.usize;
        PatchSizes(headerAt, z64At, o, z64Local);
        break;
    }
    src.reset();
    stream.Close();
    Record(o, name);
}

std::vector<Spec> Adder::ReadArguments() {
    opts_ = job_.Options();
    recurse_ = (opts_ & ZE_OPT_ADD_RECURSE) != 0;
    dirNames_ = (opts_ & ZE_OPT_ADD_NODIRNAMES) == 0;
    sepDirs_ = (opts_ & ZE_OPT_ADD_NOSEPDIRS) == 0;
    hidden_ = (opts_ & ZE_OPT_ADD_HIDDEN) != 0;
    archOnly_ = (opts_ & ZE_OPT_ADD_ARCHIVEONLY) != 0;
    update_ = (opts_ & ZE_OPT_UPDATE) != 0;
    freshen_ = (opts_ & ZE_OPT_FRESHEN) != 0 && !update_;
    ntfs_ = (opts_ & ZE_OPT_NTFS) != 0;
    encrypt_ = (opts_ & ZE_OPT_ADD_ENCRYPT) != 0;
    move_ = (opts_ & ZE_OPT_ADD_MOVE) != 0;
    fromDate_ = (uint32_t)job_.Rec()->Param4;
    level_ = job_.Rec()->Param3;
    if (level_ < 0 || level_ > 9) level_ = 6;

    archive_ = job_.ArgText(ZE_ARG_ARCHIVE);
    if (archive_.empty()) Fail(ZE_ERR_NOT_FOUND, L"No archive name given");
    {
        std::vector<wchar_t> buf(archive_.size() + MAX_PATH);
        DWORD n = GetFullPathNameW(archive_.c_str(), (DWORD)buf.size(), buf.data(), nullptr);
        if (n > 0 && n < buf.size()) archive_.assign(buf.data(), n);
    }
    root_ = job_.ArgText(ZE_ARG_ROOTDIR);
    if (!root_.empty()) {
        std::vector<wchar_t> buf(root_.size() + MAX_PATH);
        DWORD n = GetFullPathNameW(root_.c_str(), (DWORD)buf.size(), buf.data(), nullptr);
        if (n > 0 && n < buf.size()) root_.assign(buf.data(), n);
        if (root_.back() != L'\\') root_ += L'\\';
    } else {
        wchar_t cwd[MAX_PATH * 2];
        DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, cwd);
        if (n > 0 && n < MAX_PATH * 2) {
            root_.assign(cwd, n);
            if (root_.back() != L'\\') root_ += L'\\';
        }
    }
    storeList_ = job_.ArgText(ZE_ARG_STORESUFFIX);
    exclude_ = ParseSpecs(job_.ArgList(ZE_ARG_FSPECEXCL));
    return ParseSpecs(job_.ArgList(ZE_ARG_FSPEC));
}

int64_t Adder::ReadOld() {
    // The old archive, when there is one, must be readable whole: an add never drops
    // entries it could not read.
    DWORD aa = GetFileAttributesW(archive_.c_str());
    bool exists = aa != INVALID_FILE_ATTRIBUTES;
    if (exists && (aa & FILE_ATTRIBUTE_DIRECTORY))
        Fail(ZE_ERR_CREATE, Fmt(L"%ls is a folder", archive_.c_str()));
    // A read-only archive is not replaced, even where the final move would let it be.
    if (exists && (aa & FILE_ATTRIBUTE_READONLY))
        Fail(ZE_ERR_ACCESS_DENIED, Fmt(L"%ls is read-only", archive_.c_str()));
    int64_t stubEnd = 0;
    if (exists) {
        std::wstring why;
        int32_t r = zr_.Open(archive_, why);
        if (r != 0) Fail(r, Fmt(L"%ls: %ls", archive_.c_str(), why.c_str()));
        std::vector<std::wstring> warnings;
        r = zr_.ReadCentral(old_, ZE_ENC_AUTO, 0, warnings);
        if (r != 0) Fail(r, Fmt(L"%ls: cannot read the central directory", archive_.c_str()));
        // A directory that stops early or counts other entries than it holds hides
        // entries this add would drop: refuse.
        if (!warnings.empty())
            Fail(ZE_ERR_INVALID_ZIP,
                 Fmt(L"%ls: %ls; nothing was changed", archive_.c_str(), warnings.front().c_str()));
        stubEnd = zr_.CentralStart();
        for (const ZEEntry& e : old_) {
            if (e.invalid)
                Fail(ZE_ERR_INVALID_ZIP,
                     Fmt(L"%ls: entry %ls is damaged (%ls); nothing was changed", archive_.c_str(),
                         e.name.c_str(), e.invalid));
            stubEnd = std::min<int64_t>(stubEnd, (int64_t)e.localOffset);
        }
        for (size_t i = 0; i < old_.size(); ++i) oldIndex_.Add(old_[i].name, i);
    }
    return stubEnd;
}

// What each source does to the old archive: the sources to write, and for each old entry
// the source that replaces it (or -1).
std::vector<size_t> Adder::Plan(std::vector<int64_t>& replaceAt) {
    std::vector<size_t> plan;
    for (size_t i = 0; i < sources_.size(); ++i) {
        Source& s = sources_[i];
        if (s.label) {
            // An archive holds one volume label: the new one takes the place of the old.
            for (size_t k = 0; k < old_.size(); ++k)
                if (old_[k].IsVolumeLabel()) dropOld_[k] = true;
            plan.push_back(i);
            continue;
        }
        int64_t at = OldEntryFor(s, replaceAt);
        bool inOld = at >= 0;
        if (freshen_ && !inOld) continue;
        if (inOld && (update_ || freshen_ || s.dir)) {
            const ZEEntry& e = old_[(size_t)at];
            uint32_t et = ((uint32_t)e.dosDate << 16) | e.dosTime;
            if (s.dir || DosSeconds(s.dosTime) <= DosSeconds(et) + 2) {
                if (!s.dir) job_.Skipped(s.name, 0, ZE_SKIP_ONFRESHEN);
                continue;
            }
        }
        if (inOld) {
            s.old = at;
            replaceAt[(size_t)at] = (int64_t)i;
        }
        plan.push_back(i);
    }
    return plan;
}

// The volume label of the drive the sources are taken from (the root folder's) becomes an
// entry of its own, as zip's MS-DOS heritage stores it; a drive without a label adds none.
void Adder::AddVolumeLabel() {
    wchar_t volume[MAX_PATH + 1] = {0}, label[MAX_PATH + 1] = {0};
    std::wstring from = root_.empty() ? FolderOf(archive_) : root_;
    if (!GetVolumePathNameW(from.c_str(), volume, MAX_PATH) ||
        !GetVolumeInformationW(volume, label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0) ||
        label[0] == 0) {
        job_.Message(0, Fmt(L"no volume label on %ls", from.c_str()));
        return;
    }
    Source s;
    s.label = true;
    s.name = label;
    s.attrs = kAttrVolumeLabel;
    s.dosTime = NowDos();
    sources_.push_back(s);
}

void Adder::StampArchiveTime() {
    // The archive takes the time of its newest entry.
    int64_t best = -1;
    uint32_t bestDt = 0;
    for (const ZEOutEntry& e : written_) {
        uint32_t dt = ((uint32_t)e.dosDate << 16) | e.dosTime;
        if (DosSeconds(dt) > best) {
            best = DosSeconds(dt);
            bestDt = dt;
        }
    }
    FILETIME local, ft;
    HANDLE h = CreateFileW(archive_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        if (best >= 0 &&
            DosDateTimeToFileTime((WORD)(bestDt >> 16), (WORD)(bestDt & 0xFFFF), &local) &&
            LocalFileTimeToFileTime(&local, &ft))
            SetFileTime(h, nullptr, nullptr, &ft);
        CloseHandle(h);
    }
}

void Adder::TouchSources(const std::vector<size_t>& plan) {
    std::vector<std::wstring> dirsToRemove;
    for (size_t i : plan) {
        const Source& s = sources_[i];
        if (s.stream >= 0 || s.label) continue;
        if ((opts_ & ZE_OPT_ADD_RESETARCHIVE) && !s.dir && (s.attrs & FILE_ATTRIBUTE_ARCHIVE))
            SetFileAttributesW(s.path.c_str(), s.attrs & ~(DWORD)FILE_ATTRIBUTE_ARCHIVE);
        if (!move_) continue;
        if (s.dir) {
            dirsToRemove.push_back(s.path);
            continue;
        }
        if (s.attrs & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(s.path.c_str(), s.attrs & ~(DWORD)FILE_ATTRIBUTE_READONLY);
        DWORD err = 0;
        if (!DeleteMoved(s.path, err))
            job_.Message(ZE_MSG_WARNING | ZE_ERR_DELETE,
                         Fmt(L"cannot delete %ls (error %lu)", s.path.c_str(), err));
    }
    // Deepest folders first; a folder that still holds something stays.
    std::sort(dirsToRemove.begin(), dirsToRemove.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    for (const std::wstring& d : dirsToRemove) RemoveDirectoryW(d.c_str());
}

// A moved file is deleted for good, or sent to the recycle bin when the component's deletes
// may be undone.
bool Adder::DeleteMoved(const std::wstring& path, DWORD& err) {
    if (!(opts_ & ZE_OPT_ADD_ALLOWUNDO)) {
        if (DeleteFileW(path.c_str())) return true;
        err = GetLastError();
        return false;
    }
    std::vector<wchar_t> from(path.begin(), path.end());
    from.push_back(L'\0');
    from.push_back(L'\0');  // the list of names ends with an empty one
    SHFILEOPSTRUCTW op;
    memset(&op, 0, sizeof op);
    op.hwnd = static_cast<HWND>(job_.Rec()->OwnerWindow);
    op.wFunc = FO_DELETE;
    op.pFrom = from.data();
    op.fFlags = FOF_ALLOWUNDO | FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    int r = SHFileOperationW(&op);
    if (r == 0 && !op.fAnyOperationsAborted &&
        GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true;
    err = r != 0 ? (DWORD)r : ERROR_CANCELLED;
    return false;
}

void Adder::CreateTemp() {
    // The new archive: a fresh name beside the old one.
    std::wstring folder = FolderOf(archive_);
    for (int i = 0; i < 1000 && temp_.empty(); ++i) {
        std::wstring t =
            folder +
            Fmt(L"~ze%05lx.tmp",
                (unsigned long)((GetTickCount() + (DWORD)i * 7919u + GetCurrentProcessId()) &
                                0xFFFFF));
        if (out_.Create(t))
            temp_ = t;
        else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (temp_.empty())
        Fail(ZE_ERR_TEMP_FILE,
             Fmt(L"cannot create a new file in %ls (error %lu)", folder.c_str(), GetLastError()));
}

int32_t Adder::Run() {
    job_.SetAdding(true);
    std::vector<Spec> include = ReadArguments();
    int64_t stubEnd = ReadOld();
    for (const Spec& s : include) Gather(s);
    if (opts_ & ZE_OPT_ADD_VERSION)
        job_.Message(0, L"File version numbers exist only on systems that keep several "
                        L"versions of a file; none were added");
    if ((opts_ & ZE_OPT_ADD_VOLUME) && !freshen_) AddVolumeLabel();
    std::vector<int64_t> replaceAt(old_.size(), -1);
    dropOld_.assign(old_.size(), false);
    std::vector<size_t> plan = Plan(replaceAt);  // sources to write
    if (plan.empty()) {
        if (include.empty() || (!update_ && !freshen_)) {
            job_.Message(ZE_MSG_ERROR | ZE_ERR_NOTHING_TO_DO, L"Nothing to do");
            return -ZE_ERR_NOTHING_TO_DO;
        }
        job_.Info(L"Nothing to update");
        return 0;
    }
    uint64_t total = 0;
    for (size_t i : plan) total += sources_[i].size;
    job_.Progress(ZE_CB_TOTALCOUNT, nullptr, 0, 0,
                  (int32_t)std::min<size_t>(plan.size(), 0x7FFFFFFF));
    job_.Progress(ZE_CB_TOTALSIZE, nullptr, (int64_t)(total & 0x7FFFFFFFFFFFFFFFull), 0);

    CreateTemp();
    struct TempGuard {
        Adder* a;
        bool keep = false;
        ~TempGuard() {
            if (!keep) {
                a->out_.Close();
                DeleteFileW(a->temp_.c_str());
            }
        }
    } guard{this};

    try {
        // Bytes in front of the old archive (a self-extracting stub) stay in front.
        if (stubEnd > 0) {
            std::vector<unsigned char>& buf = job_.InBuffer();
            buf.resize(kChunk);
            int64_t pos = 0;
            while (pos < stubEnd) {
                size_t n = (size_t)std::min<int64_t>(stubEnd - pos, (int64_t)buf.size());
                if (!zr_.ReadAt(pos, buf.data(), n))
                    Fail(ZE_ERR_READ, Fmt(L"%ls: read error", archive_.c_str()));
                out_.Write(buf.data(), n);
                pos += (int64_t)n;
            }
        }
        for (size_t i = 0; i < old_.size(); ++i) {
            if (replaceAt[i] >= 0)
                WriteNew(sources_[(size_t)replaceAt[i]]);
            else if (!dropOld_[i])
                CopyOld(old_[i]);
        }
        for (size_t i : plan)
            if (sources_[i].old < 0) WriteNew(sources_[i]);

        std::string comment;
        job_.ArgText(ZE_ARG_ZIPCOMMENT, 0, nullptr, nullptr, &comment);
        uint64_t cdStart = (uint64_t)out_.Tell();
        for (const ZEOutEntry& e : written_) {
            std::string h = CentralHeader(e);
            out_.Write(h.data(), h.size());
        }
        uint64_t cdSize = (uint64_t)out_.Tell() - cdStart;
        std::string end = EndRecords(written_.size(), cdStart, cdSize, comment);
        out_.Write(end.data(), end.size());
        job_.CheckAbort();
        out_.Finish();
    } catch (const ZEWriteFail& f) {
        Fail(ZE_ERR_WRITE, Fmt(L"cannot write %ls (error %lu)", temp_.c_str(), f.err));
    }
    zr_.Close();  // the old archive is closed before it is replaced
    if (!MoveFileExW(temp_.c_str(), archive_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        Fail(ZE_ERR_CREATE,
             Fmt(L"cannot replace %ls (error %lu)", archive_.c_str(), GetLastError()));
    guard.keep = true;

    if (opts_ & ZE_OPT_ADD_ZIPTIME) StampArchiveTime();
    // Only now that the archive is safely written are the sources touched.
    TouchSources(plan);
    return added_;
}

// ---- stream to stream ------------------------------------------------------------------------------

class StreamDest : public ZEDest {
public:
    StreamDest(ZEJob& job, void* object) : job_(job), object_(object) {}
    void Put(const unsigned char* data, size_t n) override {
        while (n > 0) {
            int32_t want = (int32_t)std::min<size_t>(n, 0x100000);
            int64_t off = 0;
            int32_t count = want;
            int32_t r = job_.Stream(ZE_STRM_WRITE, 0, object_, const_cast<unsigned char*>(data),
                                    off, count);
            if (r != 1 || count != want) throw ZEWriteFail{ERROR_WRITE_FAULT};
            data += want;
            n -= (size_t)want;
        }
    }

private:
    ZEJob& job_;
    void* object_;
};

std::string StreamPassword(ZEJob& job, bool adding) {
    std::string pw;
    bool given = false;
    job.ArgText(ZE_ARG_PASSWORD, 0, nullptr, &given, &pw);
    if (pw.empty()) {
        std::wstring what = L"<stream>";
        ZEReply reply;
        int32_t r = job.Callback(ZE_CB_PASSWORD, &what, nullptr, 0, 0, 1, 0, 0, &reply);
        if (r == ZE_PW_GIVEN) pw = reply.bytes;
    }
    if (pw.empty()) {
        job.Message(ZE_MSG_ERROR | ZE_ERR_PASSWORD_CANCEL,
                    adding ? L"No password given for encryption" : L"No password given");
        throw ZEStop{-ZE_ERR_PASSWORD_CANCEL};
    }
    return pw;
}

int32_t StreamCompress(ZEJob& job, TZBStreamOpRec& op) {
    job.SetAdding(true);
    bool encrypt = (job.Options() & ZE_OPT_ADD_ENCRYPT) != 0;
    int level = job.Rec()->Param3;
    if (level < 0 || level > 9) level = 6;
    if (op.Method != 8) level = 0;
    if (op.Size < 0) op.Size = 0;
    StreamSource src(job, 0, op.InStream, (uint64_t)op.Size);
    StreamDest dest(job, op.OutStream);
    std::unique_ptr<ZECrypt> crypt;
    if (encrypt) {
        // The check byte is the high byte of the CRC: the data are read twice, both times
        // from where the caller's size counts.
        if (!src.Mark()) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_SEEK, L"input stream cannot be read again");
            return -ZE_ERR_SEEK;
        }
        std::vector<unsigned char>& in = job.InBuffer();
        in.resize(kChunk);
        uint32_t crc = (uint32_t)crc32(0, nullptr, 0);
        for (;;) {
            int64_t got = src.Read(in.data(), in.size());
            if (got < 0) {
                job.Message(ZE_MSG_ERROR | ZE_ERR_READ, L"input stream read error");
                return -ZE_ERR_READ;
            }
            if (got == 0) break;
            crc = (uint32_t)crc32(crc, in.data(), (uInt)got);
        }
        if (!src.Rewind()) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_SEEK, L"input stream cannot be read again");
            return -ZE_ERR_SEEK;
        }
        crypt.reset(new ZECrypt(StreamPassword(job, true)));
        Random rnd;
        unsigned char eh[ZECrypt::kHeaderSize];
        for (size_t i = 0; i + 1 < sizeof eh; ++i) eh[i] = rnd.Byte();
        eh[sizeof eh - 1] = (unsigned char)(crc >> 24);
        crypt->Encrypt(eh, sizeof eh);
        dest.Put(eh, sizeof eh);
    }
    PackResult pr =
        Pack(job, src, dest, level, crypt.get(), job.InBuffer(), job.OutBuffer(), nullptr);
    if (pr.err) {
        job.Message(ZE_MSG_ERROR | pr.err, L"input stream read error");
        return -pr.err;
    }
    op.Method = level > 0 ? 8 : 0;
    op.CRC = pr.crc;
    return 1;
}

int32_t StreamExpand(ZEJob& job, TZBStreamOpRec& op) {
    bool encrypted = (op.Method & 0x400) != 0;
    int method = op.Method & 0xFF;
    if (method != 0 && method != 8) {
        job.Message(ZE_MSG_ERROR | ZE_ERR_GENERAL, Fmt(L"unknown method %d", method));
        return -ZE_ERR_GENERAL;
    }
    if (op.Size < 0) op.Size = 0;
    StreamSource src(job, 0, op.InStream, (uint64_t)op.Size);
    StreamDest dest(job, op.OutStream);
    std::vector<unsigned char>& in = job.InBuffer();
    std::vector<unsigned char>& out = job.OutBuffer();
    in.resize(kChunk);
    out.resize(kChunk);
    std::unique_ptr<ZECrypt> crypt;
    if (encrypted) {
        unsigned char eh[ZECrypt::kHeaderSize];
        size_t have = 0;
        while (have < sizeof eh) {
            int64_t got = src.Read(eh + have, sizeof eh - have);
            if (got <= 0) break;
            have += (size_t)got;
        }
        if (have < sizeof eh) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_INVALID_ZIP, L"encryption header missing");
            return -ZE_ERR_INVALID_ZIP;
        }
        crypt.reset(new ZECrypt(StreamPassword(job, false)));
        if (!crypt->CheckHeader(eh, (unsigned char)(op.CRC >> 24))) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_PASSWORD_FAIL, L"password incorrect");
            return -ZE_ERR_PASSWORD_FAIL;
        }
    }
    uint32_t crc = (uint32_t)crc32(0, nullptr, 0);
    bool inflating = method == 8;
    ZEInflater inf;
    if (inflating && !inf.Init()) return -ZE_ERR_NOMEMORY;
    auto emit = [&](const unsigned char* p, size_t n) {
        crc = (uint32_t)crc32(crc, p, (uInt)n);
        dest.Put(p, n);
        return true;
    };
    bool ended = !inflating;
    for (;;) {
        job.CheckAbort();
        int64_t got = src.Read(in.data(), in.size());
        if (got < 0) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_READ, L"input stream read error");
            return -ZE_ERR_READ;
        }
        if (got == 0) break;
        if (crypt) crypt->Decrypt(in.data(), (size_t)got);
        if (!inflating) {
            emit(in.data(), (size_t)got);
            continue;
        }
        if (ended) break;  // bytes after the end of the deflated data are ignored
        ZEInflater::Result r = inf.Feed(in.data(), (size_t)got, out, emit);
        if (r == ZEInflater::Damaged) {
            job.Message(ZE_MSG_ERROR | ZE_ERR_INVALID_ZIP, L"deflated data are damaged");
            return -ZE_ERR_INVALID_ZIP;
        }
        ended = r == ZEInflater::Ended;
    }
    if (!ended) {
        job.Message(ZE_MSG_ERROR | ZE_ERR_UNEXPECTED_EOF, L"deflated data end too early");
        return -ZE_ERR_UNEXPECTED_EOF;
    }
    op.Method = inflating ? 8 : 0;
    op.CRC = crc;
    return 1;
}

}  // namespace

int32_t RunAdd(ZEJob& job) {
    Adder a(job);
    return a.Run();
}

int32_t RunStreamOp(ZEJob& job) {
    TZBStreamOpRec& op = *job.Rec()->StreamOp;
    if (op.InStream == nullptr || op.OutStream == nullptr) {
        job.Message(ZE_MSG_ERROR | ZE_ERR_BAD_OPTIONS, L"stream missing");
        return -ZE_ERR_BAD_OPTIONS;
    }
    try {
        if (job.Options() & ZE_OPT_ADD) return StreamCompress(job, op);
        return StreamExpand(job, op);
    } catch (const ZEWriteFail&) {
        job.Message(ZE_MSG_ERROR | ZE_ERR_WRITE, L"output stream write error");
        return -ZE_ERR_WRITE;
    }
}

}  // namespace ze
