/*
 * Carries out one extract or test command. Run reads the options, opens the archive, picks entries
 * by the include and exclude specs and hands each to Process, which settles the target, finds the
 * key, decodes into a null, stream or file sink and commits a good file. A problem with one entry
 * is reported and the run goes on, while a bad archive, base folder or spec list ends it with a
 * negative code. Passwords that worked and folders already checked are remembered from entry to
 * entry. Folder times are collected on the way and set after the last entry.
 */
#include "engine/ZEExtract.h"

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/ZEContract.h"
#include "engine/ZESpecs.h"
#include "engine/ZECrypt.h"
#include "engine/ZEDecode.h"
#include "engine/ZEJob.h"
#include "engine/ZEText.h"
#include "engine/ZEZipRead.h"

namespace ze {

namespace {

// The DOS time is local time without a zone, so it is converted to UTC, the form NTFS times
// already have. On false, as for a date with month 0, ft must not be used and callers leave the
// time alone.
bool EntryTime(const ZEEntry& e, bool ntfs, FILETIME& ft) {
    if (ntfs && e.hasNtfsTime) {
        ft = e.ntfsMTime;
        return true;
    }
    FILETIME local;
    return DosDateTimeToFileTime(e.dosDate, e.dosTime, &local) &&
           LocalFileTimeToFileTime(&local, &ft);
}

DWORD EntryAttributes(const ZEEntry& e) {
    // The mask drops every other bit, the directory bit among them, so that the archive can set
    // just these four on a file.
    DWORD a = e.extAttr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE);
    uint32_t mode = e.extAttr >> 16;
    // Host 3 in the high byte is Unix, whose mode sits in the upper 16 bits. Mode 0444 lacks the
    // owner's write bit 0200 and gives a read-only file, 0644 does not; mode 0 means that none was
    // recorded.
    if ((e.madeBy >> 8) == 3 && mode != 0 && (mode & 0200) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

// Joins the halves into one count of 100 ns units, which can be added to and compared.
uint64_t FileTimeValue(const FILETIME& f) {
    return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
}

// The length test comes first because the comparison reads prefix.size() characters of s. It is
// ordinal, so the result does not depend on the user's locale.
bool StartsWithNoCase(const std::wstring& s, const std::wstring& prefix) {
    return s.size() >= prefix.size() &&
           CompareStringOrdinal(s.c_str(), (int)prefix.size(), prefix.c_str(), (int)prefix.size(),
                                TRUE) == CSTR_EQUAL;
}

class Extractor {
public:
    explicit Extractor(ZEJob& job) : job_(job) {}
    int32_t Run();

private:
    void Process(ZEEntry& e, const Spec* spec);
    // Names the target and makes its folders; made tells that fileSink holds the new file.
    bool PrepareTarget(const ZEEntry& e, std::wstring& full, ZETempFileSink& fileSink, bool& made);
    // Reports a failed decode; fileSink (null when no file is written) may keep a bad CRC.
    bool DecodeSucceeded(const ZEEntry& e, ZEDecodeResult dr, const ZEDecodeOut& out,
                         ZETempFileSink* fileSink, const std::wstring& full);
    // Gives the complete file its times, its name and its attributes.
    bool CommitFile(const ZEEntry& e, ZETempFileSink& fileSink, const std::wstring& full);
    void MakeFolder(const ZEEntry& e, const std::wstring& rel);
    // On false the entry has already been reported and skipped, and the caller just returns.
    bool TargetName(const ZEEntry& e, std::wstring& rel);
    bool MakeParents(const ZEEntry& e, const std::wstring& rel);
    // false skips the entry; absent tells that no file of that name was there.
    bool DecideOverwrite(const ZEEntry& e, const std::wstring& rel, const std::wstring& full,
                         bool& absent);
    bool ObtainKey(const ZEEntry& e, int64_t start, ZECrypt& key);
    bool TryPassword(const std::string& pw, const unsigned char* header, unsigned char check,
                     ZECrypt& key);
    void Failed(const ZEEntry& e, int32_t err, int32_t skipType, const std::wstring& why);
    // For each spec the entry its plain name selects (-1: none), or kWild for a wildcard spec.
    static constexpr ptrdiff_t kWild = -2;
    std::vector<ptrdiff_t> PickPlain(const std::vector<Spec>& specs, std::vector<bool>& ambiguous);
    NameIndex names_;  // filled on the first plain spec

    ZEJob& job_;
    ZEZipReader zr_;
    // The picks, names_ and the chosen list hold indexes into this vector, so its order must stand
    // once selection begins.
    std::vector<ZEEntry> entries_;
    // Folders of this run already made or found plain: every file in them would ask again.
    std::unordered_set<std::wstring> folders_;
    // Folder entries and their times, set once the files inside are written (which touch them).
    std::vector<std::pair<std::wstring, FILETIME>> folderTimes_;
    void SetFolderTimes();
    bool test_ = false, dirNames_ = false, overwrite_ = false, update_ = false, freshen_ = false,
         ntfs_ = false;
    std::wstring base_;                   // full path with a trailing '\'
    std::vector<std::string> passwords_;  // tried first for every encrypted entry
    // Set when the component answers ZE_PW_NOTOALL; later entries are then tried with passwords_
    // alone.
    bool noMorePrompts_ = false;
    // Files and folders finished so far, which Run returns as its result.
    int32_t done_ = 0;
};

std::vector<ptrdiff_t> Extractor::PickPlain(const std::vector<Spec>& specs,
                                            std::vector<bool>& ambiguous) {
    // Starting from kWild leaves wildcard specs as they are. For the specs *.txt and a.txt the
    // result is kWild and the index of a.txt, or -1 if no entry fits.
    std::vector<ptrdiff_t> picked(specs.size(), kWild);
    ambiguous.assign(specs.size(), false);
    for (size_t k = 0; k < specs.size(); ++k) {
        if (zname::IsWildSpec(specs[k].pattern)) continue;
        const std::wstring name = zname::PlainName(specs[k].pattern);
        // The include and exclude calls share this index, and a run with wildcard specs alone does
        // not build it.
        if (names_.Empty())
            for (size_t i = 0; i < entries_.size(); ++i) names_.Add(entries_[i].name, i);
        bool several = false;
        picked[k] = name.empty() ? -1 : names_.Pick(name, &several);
        ambiguous[k] = several;
    }
    return picked;
}

// Tells the component twice, as text to show and as a skip record with its reason. It does not end
// anything: the caller has to return or fall through to failure itself.
void Extractor::Failed(const ZEEntry& e, int32_t err, int32_t skipType, const std::wstring& why) {
    job_.Message(ZE_MSG_ERROR | err, Fmt(L"%ls: %ls", e.name.c_str(), why.c_str()));
    job_.Skipped(e.name, err, skipType);
}

// Returns the number of entries done, or a negative error code when the command could not start on
// them.
int32_t Extractor::Run() {
    uint32_t f = job_.Options();
    test_ = (f & ZE_OPT_TEST) != 0;
    dirNames_ = (f & ZE_OPT_DIRNAMES) != 0;
    overwrite_ = (f & ZE_OPT_OVERWRITE) != 0;
    update_ = (f & ZE_OPT_UPDATE) != 0;
    // Update wins when both are asked for: it also adds files that are missing, which freshen
    // would skip.
    freshen_ = (f & ZE_OPT_FRESHEN) != 0 && !update_;
    ntfs_ = (f & ZE_OPT_NTFS) != 0;

    std::wstring archive = job_.ArgText(ZE_ARG_ARCHIVE);
    if (archive.empty()) {
        job_.Message(ZE_MSG_ERROR | ZE_ERR_NOT_FOUND, L"No archive name given");
        return -ZE_ERR_NOT_FOUND;
    }
    std::wstring why;
    int32_t r = zr_.Open(archive, why);
    // Open answers with a positive code, which goes into the message as it is and back to the
    // caller negated.
    if (r != 0) {
        job_.Message(ZE_MSG_ERROR | r, why);
        return -r;
    }
    if (!test_) {
        std::wstring dir = job_.ArgText(ZE_ARG_EXTRBASEDIR);
        if (dir.empty()) dir = L".";
        wchar_t buf[MAX_PATH * 4];
        // On success n is the length without the terminator; when the buffer is too small it is
        // the size needed, hence the test against the buffer size below. The full path also keeps
        // base_ fixed if the current folder changes during the run.
        DWORD n = GetFullPathNameW(dir.c_str(), MAX_PATH * 4, buf, nullptr);
        DWORD attrs = n > 0 && n < MAX_PATH * 4 ? GetFileAttributesW(buf) : INVALID_FILE_ATTRIBUTES;
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            job_.Message(ZE_MSG_ERROR | ZE_ERR_NOT_FOUND,
                         Fmt(L"Extract folder %ls does not exist", dir.c_str()));
            return -ZE_ERR_NOT_FOUND;
        }
        base_.assign(buf, n);
        if (base_.back() != L'\\') base_ += L'\\';
    }
    std::string pw;
    bool given = false;
    job_.ArgText(ZE_ARG_PASSWORD, 0, nullptr, &given, &pw);
    // The password of the command heads the list, ahead of those the component gives later.
    if (given && !pw.empty()) passwords_.push_back(pw);

    const std::vector<std::wstring> texts = job_.ArgList(ZE_ARG_FSPEC);
    std::vector<Spec> include = ParseSpecs(texts);
    std::vector<Spec> exclude = ParseSpecs(job_.ArgList(ZE_ARG_FSPECEXCL));
    // No spec at all takes every entry; specs that all name nothing take none.
    if (!texts.empty() && include.empty()) {
        job_.Message(ZE_MSG_ERROR | ZE_ERR_NOTHING_TO_DO,
                     Fmt(L"%ls: the file specs name no entry", archive.c_str()));
        return -ZE_ERR_NOTHING_TO_DO;
    }

    std::vector<std::wstring> warnings = zr_.Warnings();
    r = zr_.ReadCentral(entries_, job_.Rec()->NameEncoding, job_.Rec()->CodePage, warnings);
    // Warnings go out before r is judged, so they are seen even when the directory could not be
    // read.
    for (const std::wstring& w : warnings)
        job_.Message(ZE_MSG_WARNING | ZE_ERR_WARNING, Fmt(L"%ls: %ls", archive.c_str(), w.c_str()));
    if (r != 0) {
        job_.Message(ZE_MSG_ERROR | r,
                     Fmt(L"%ls: cannot read the central directory", archive.c_str()));
        return -r;
    }
    if (zr_.StubOffset() != 0)
        job_.Info(Fmt(L"%ls: %lld extra bytes in front of the archive", archive.c_str(),
                      (long long)zr_.StubOffset()));

    // Selection: the first include that matches decides the target; excludes win. A name
    // without wildcards selects one entry (ZENamePick.h); a wildcard spec matches any case.
    std::vector<bool> ambiguous;
    std::vector<ptrdiff_t> includePick = PickPlain(include, ambiguous);
    std::vector<bool> unused;
    std::vector<ptrdiff_t> excludePick = PickPlain(exclude, unused);
    // A name held twice is one name: each of its entries is taken, as by a wildcard spec.
    auto matches = [this](const Spec& s, ptrdiff_t picked, size_t i) {
        if (picked == kWild) return WildMatch(s.pattern, entries_[i].name);
        // If the pick is entry 3 and entry 7 has the same exact key, both match; a pick of -1
        // matches nothing.
        return picked == (ptrdiff_t)i ||
               (picked >= 0 &&
                ExactKey(entries_[i].name) == ExactKey(entries_[(size_t)picked].name));
    };
    // The pointers refer to elements of include, which must not grow or be reordered from here on.
    std::vector<std::pair<size_t, const Spec*>> chosen;
    uint64_t totalBytes = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const ZEEntry& e = entries_[i];
        bool excluded = false;
        // Excludes are tested first, so an excluded entry adds no hit to an include. An include
        // whose entries are all excluded is therefore reported below as matching nothing.
        for (size_t k = 0; k < exclude.size(); ++k)
            if (matches(exclude[k], excludePick[k], i)) {
                ++exclude[k].hits;
                excluded = true;
                break;
            }
        if (excluded) continue;
        const Spec* hit = nullptr;
        // Without includes each entry that is not excluded is taken, and hit stays null, so none
        // goes to a stream.
        bool take = include.empty();
        for (size_t k = 0; k < include.size(); ++k)
            if (matches(include[k], includePick[k], i)) {
                ++include[k].hits;
                hit = &include[k];
                take = true;
                break;
            }
        if (!take) continue;
        chosen.emplace_back(i, hit);
        totalBytes += e.usize;
    }
    // Both totals go out before the first entry so that progress can be scaled. The count is
    // capped at the int32_t maximum, and masking the top bit keeps the byte total from turning
    // negative.
    job_.Progress(ZE_CB_TOTALCOUNT, nullptr, 0, 0,
                  (int32_t)std::min<size_t>(chosen.size(), 0x7FFFFFFF));
    job_.Progress(ZE_CB_TOTALSIZE, nullptr, (int64_t)(totalBytes & 0x7FFFFFFFFFFFFFFFull), 0);
    for (auto& c : chosen) {
        const Spec* s = c.second;
        // A spec without a stream number is passed as null, so Process need only ask whether it
        // got one.
        Process(entries_[c.first], s && s->stream >= 0 ? s : nullptr);
    }
    SetFolderTimes();
    // A name that failed through ambiguity gets its own text, since entries differing in case do
    // exist. Both formats take the same two arguments in the same order.
    for (size_t k = 0; k < include.size(); ++k)
        if (include[k].hits == 0)
            job_.Message(ZE_MSG_WARNING | ZE_ERR_NOTHING_FOUND,
                         Fmt(ambiguous[k] ? L"%ls: %ls selects none of the entries that differ "
                                            L"from it only in case"
                                          : L"%ls: nothing matches %ls",
                             archive.c_str(), include[k].pattern.c_str()));
    return done_;
}

bool Extractor::TargetName(const ZEEntry& e, std::wstring& rel) {
    const wchar_t* reason = nullptr;
    // Without dirNames_ a file keeps only its FilePart and lands directly in the base folder.
    std::wstring name = dirNames_ || e.IsDir() ? e.name : FilePart(e.name);
    if (!SafeRelativePath(name, rel, reason)) {
        job_.Message(ZE_MSG_WARNING | ZE_ERR_INVALID_NAME,
                     Fmt(L"Skipped unsafe name %ls (%ls)", e.name.c_str(), reason));
        job_.Skipped(e.name, ZE_ERR_INVALID_NAME, ZE_SKIP_BADNAME);
        return false;
    }
    // The trailing backslash shows the component that a folder is being offered; rel itself stays
    // without it.
    std::wstring offered = e.IsDir() ? rel + L"\\" : rel;
    ZEReply reply;
    int32_t r =
        job_.Callback(ZE_CB_EXTNAME, &offered, &base_, (int64_t)e.usize, 0, 0, 0, 0, &reply);
    // A new name from the component passes the same check as the stored one. Any other answer
    // leaves rel as it was.
    if (r == ZE_REPLY_TEXT) {
        std::wstring renamed;
        if (!SafeRelativePath(reply.text, renamed, reason)) {
            job_.Message(ZE_MSG_WARNING | ZE_ERR_INVALID_NAME,
                         Fmt(L"Skipped unsafe new name %ls for %ls (%ls)", reply.text.c_str(),
                             e.name.c_str(), reason));
            job_.Skipped(e.name, ZE_ERR_INVALID_NAME, ZE_SKIP_BADNAME);
            return false;
        }
        rel = renamed;
    }
    // Belt and braces: the full name must still lie inside the extraction folder.
    std::wstring full = base_ + rel;
    std::vector<wchar_t> buf(full.size() + MAX_PATH);
    DWORD n = GetFullPathNameW(full.c_str(), (DWORD)buf.size(), buf.data(), nullptr);
    // GetFullPathNameW resolves dot parts, so the prefix is compared with the place that would
    // really be written. A failed call or a buffer too small also skips the entry.
    if (n == 0 || n >= buf.size() || !StartsWithNoCase(std::wstring(buf.data(), n), base_)) {
        job_.Message(
            ZE_MSG_WARNING | ZE_ERR_INVALID_NAME,
            Fmt(L"Skipped %ls: it would be written outside %ls", e.name.c_str(), base_.c_str()));
        job_.Skipped(e.name, ZE_ERR_INVALID_NAME, ZE_SKIP_BADNAME);
        return false;
    }
    return true;
}

// Creates the folders between the base and the last part of rel. A file or a
// link in the way is an error: links could lead out of the extraction folder.
bool Extractor::MakeParents(const ZEEntry& e, const std::wstring& rel) {
    // For a\b\c.txt this handles base_\a and base_\a\b and leaves c.txt to the caller. A rel that
    // ends in a backslash has an empty last part, so each named part becomes a folder.
    std::wstring path = base_;
    size_t start = 0;
    for (;;) {
        size_t sep = rel.find(L'\\', start);
        if (sep == std::wstring::npos) return true;
        path += rel.substr(start, sep - start);
        start = sep + 1;
        // The keys have no trailing backslash, so the lookup comes before one is added for the
        // next part.
        if (folders_.count(path)) {
            path += L'\\';
            continue;
        }
        DWORD a = GetFileAttributesW(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
            if (!CreateDirectoryW(path.c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                Failed(e, ZE_ERR_CREATE, ZE_SKIP_NOOPEN,
                       Fmt(L"cannot create folder %ls (error %lu)", path.c_str(), GetLastError()));
                return false;
            }
        } else if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
            Failed(e, ZE_ERR_CREATE, ZE_SKIP_CANNOTDO,
                   Fmt(L"%ls is not a plain folder", path.c_str()));
            return false;
        }
        // Reached when the folder was made or passed the check above; a refused path must not get
        // in, since later files would then skip the check.
        folders_.insert(path);
        path += L'\\';
    }
}

void Extractor::MakeFolder(const ZEEntry& e, const std::wstring& rel) {
    // The added backslash makes MakeParents create the last part as well. A folder that exists
    // already is accepted and counted as done.
    if (!MakeParents(e, rel + L"\\")) return;
    FILETIME ft;
    if (EntryTime(e, ntfs_, ft)) folderTimes_.emplace_back(base_ + rel, ft);
    ++done_;
}

// Runs after the last entry, for a file written later would change the time again. A folder that
// cannot be opened is passed over in silence, because its contents are already in place. Backup
// semantics are what lets CreateFileW open a folder at all.
void Extractor::SetFolderTimes() {
    for (const auto& f : folderTimes_) {
        // Never through a link: only the folder that MakeParents made or found plain.
        HANDLE h = CreateFileW(f.first.c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        SetFileTime(h, nullptr, nullptr, &f.second);
        CloseHandle(h);
    }
    folderTimes_.clear();
}

bool Extractor::DecideOverwrite(const ZEEntry& e, const std::wstring& rel, const std::wstring& full,
                                bool& absent) {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    absent = !GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &fa);
    if (absent) {
        // Freshen replaces files that exist and adds none.
        if (freshen_) {
            job_.Skipped(e.name, 0, ZE_SKIP_ONFRESHEN);
            return false;
        }
        return true;
    }
    // Replacing is for plain files; a folder or link of that name fails the entry whatever the
    // options say.
    if (fa.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        Failed(e, ZE_ERR_CREATE, ZE_SKIP_CANNOTDO, Fmt(L"%ls is a folder or link", full.c_str()));
        return false;
    }
    FILETIME et;
    // 20000000 units of 100 ns are the two seconds. A file from 10:00:00 is not older than an
    // entry from 10:00:02, but is older than one from 10:00:03. Without an entry time
    // existingOlder is false, so update and freshen skip the entry.
    bool haveTime = EntryTime(e, ntfs_, et);
    // Two seconds of slack: DOS times have that resolution.
    bool existingOlder =
        haveTime && FileTimeValue(fa.ftLastWriteTime) + 20000000ull < FileTimeValue(et);
    // These two modes go by the time alone and do not ask the component.
    if (update_ || freshen_) {
        if (!existingOlder) {
            job_.Skipped(e.name, 0, ZE_SKIP_NOOVERWRITE);
            return false;
        }
        return true;
    }
    int32_t r =
        job_.Callback(ZE_CB_OVERWRITE, &rel, nullptr, (int64_t)e.usize, 0, overwrite_ ? 1 : 0,
                      (int32_t)e.index, existingOlder ? ZE_OVR_OLDER : ZE_OVR_NEWER);
    // An explicit yes or no wins over the option; any other answer falls back to overwrite_. The
    // skip reason below keeps a refusal apart from that default.
    bool yes = r == ZE_OVR_YES || (r != ZE_OVR_NO && overwrite_);
    if (!yes) job_.Skipped(e.name, 0, r == ZE_OVR_NO ? ZE_SKIP_NOOVERWRITE : ZE_SKIP_FILEEXISTS);
    return yes;
}

bool Extractor::TryPassword(const std::string& pw, const unsigned char* header, unsigned char check,
                            ZECrypt& key) {
    // The password may have been typed in another code page than the one the
    // archive was made with: try its other spellings too.
    std::vector<std::string> forms{pw};
    // The bytes are read both as UTF-8 and as ANSI, and each reading is written in three code
    // pages. With the original that makes at most seven forms, and equal ones are tried once.
    std::wstring w = Utf8ToWide(pw);
    std::wstring wa = AnsiToWide(pw);
    for (const std::wstring& x : {w, wa}) {
        for (UINT cp : {CP_UTF8, CP_ACP, CP_OEMCP}) {
            // only exact spellings: a best-fit look-alike would open the archive to another
            // password
            std::string s;
            if (!WideToCodePage(x, cp, s)) continue;
            if (std::find(forms.begin(), forms.end(), s) == forms.end()) forms.push_back(s);
        }
    }
    for (const std::string& f : forms) {
        ZECrypt c(f);
        unsigned char h[ZECrypt::kHeaderSize];
        // Each form gets a fresh copy, so the header is still as stored for the next trial.
        memcpy(h, header, sizeof h);
        // Just one byte is compared, so about one wrong password in 256 gets through; the decoding
        // or the CRC then shows it.
        if (c.CheckHeader(h, check)) {
            // The copy keeps the state left by the header check, which fits the data Process
            // decodes from the byte after the header.
            key = c;
            return true;
        }
    }
    return false;
}

bool Extractor::ObtainKey(const ZEEntry& e, int64_t start, ZECrypt& key) {
    unsigned char header[ZECrypt::kHeaderSize];
    // The size test also protects Process, which subtracts the header size from csize and would
    // wrap on a shorter entry.
    if (e.csize < ZECrypt::kHeaderSize || !zr_.ReadAt(start, header, sizeof header)) {
        Failed(e, ZE_ERR_INVALID_ZIP, ZE_SKIP_ZIPFILEFORMATWRONG, L"encryption header missing");
        return false;
    }
    // Flag 8 says that the CRC follows the data and was unknown when the header was written, so
    // the time stands in. A dosTime of 0x7A41 gives 0x7A; otherwise a CRC of 0x12345678 gives
    // 0x12.
    unsigned char check =
        (e.flags & 8) ? (unsigned char)(e.dosTime >> 8) : (unsigned char)(e.crc >> 24);
    for (const std::string& pw : passwords_)
        if (TryPassword(pw, header, check, key)) return true;
    // The caller sets the number of questions, up to 15. Zero or less asks none, and the entry
    // fails unless a known password fits.
    int32_t attempts = job_.Rec()->Param1;
    if (attempts > 15) attempts = 15;
    bool cancelled = false;
    while (!noMorePrompts_ && attempts > 0) {
        ZEReply reply;
        int32_t r = job_.Callback(ZE_CB_PASSWORD, &e.name, nullptr, (int64_t)e.usize, 0, attempts,
                                  0, 0, &reply);
        // An empty password counts as a cancel. After a wrong one with 5 attempts left and an arg1
        // of 3, 2 remain.
        if (r == ZE_PW_GIVEN && !reply.bytes.empty()) {
            if (TryPassword(reply.bytes, header, check, key)) {
                // Kept so that later entries with the same password raise no question.
                passwords_.push_back(reply.bytes);
                return true;
            }
            // The component may lower the count; it can never raise it, so this ends.
            attempts = std::min(attempts, reply.arg1) - 1;
            continue;
        }
        if (r == ZE_PW_NOTOALL) noMorePrompts_ = true;
        cancelled = true;
        break;
    }
    // cancelled is set by an answer for this entry. Used-up attempts, or an earlier ZE_PW_NOTOALL,
    // end in the other message.
    if (cancelled)
        Failed(e, ZE_ERR_PASSWORD_CANCEL, ZE_SKIP_BADPASSWORD, L"no password given");
    else
        Failed(e, ZE_ERR_PASSWORD_FAIL, ZE_SKIP_BADPASSWORD, L"password incorrect");
    return false;
}

// The cheap refusals come first, then the target, then the password, so an entry that is skipped
// for its name or an existing file asks for no password.
void Extractor::Process(ZEEntry& e, const Spec* streamSpec) {
    job_.CheckAbort();
    if (e.invalid) {
        Failed(e, ZE_ERR_INVALID_ZIP, ZE_SKIP_ZIPFILEFORMATWRONG, e.invalid);
        return;
    }
    // A volume label names the disk the archive was made from, not a file.
    if (e.IsVolumeLabel()) return;
    // Folder entries matter when files are extracted with their folders; in the other cases they
    // pass without a message or a count.
    if (e.IsDir()) {
        std::wstring rel;
        // "./" (some tools store it) is the extraction folder itself
        if (test_ || streamSpec || !dirNames_ || e.name == L"./" || e.name == L".\\") return;
        if (TargetName(e, rel)) MakeFolder(e, rel);
        return;
    }
    // Flag 0x40 marks strong encryption, which is refused here together with unknown methods,
    // before a file is made or a password asked for.
    if ((e.method != 0 && e.method != 8) || (e.Encrypted() && (e.flags & 0x40))) {
        Failed(
            e, ZE_ERR_GENERAL, ZE_SKIP_COMPRESSIONUNKNOWN,
            Fmt(L"compression method %u or its encryption is not supported", (unsigned)e.method));
        return;
    }
    std::wstring full;
    ZETempFileSink fileSink;
    bool made = false;
    if (!test_ && !streamSpec && !PrepareTarget(e, full, fileSink, made)) return;
    int64_t start = e.dataStart;
    uint64_t length = e.csize;
    ZECrypt key{std::string()};
    bool encrypted = e.Encrypted();
    if (encrypted) {
        // Returning here destroys fileSink, which deletes a target that PrepareTarget had already
        // created.
        if (!ObtainKey(e, start, key)) return;
        // csize counts the encryption header, while DecodeEntry wants the data alone.
        start += ZECrypt::kHeaderSize;
        length -= ZECrypt::kHeaderSize;
    }
    // Sent once target and key are settled, so entries skipped before this point do not raise it.
    job_.Progress(ZE_CB_NEWENTRY, &e.name, (int64_t)e.usize, 0);

    ZENullSink nullSink;
    // Without a spec the number 0 is a filler: Open is not called, and closing an unopened sink
    // does nothing.
    ZEStreamSink streamSink(job_, streamSpec ? streamSpec->stream : 0);
    ZESink* sink = &nullSink;
    if (streamSpec) {
        if (!streamSink.Open()) {
            Failed(e, ZE_ERR_CREATE, ZE_SKIP_NOOPEN,
                   Fmt(L"stream %d could not be opened", streamSpec->stream));
            return;
        }
        sink = &streamSink;
    } else if (!test_) {
        // An existing file is only replaced once the new one is complete.
        if (!made && !fileSink.Create(FolderOf(full))) {
            Failed(e, ZE_ERR_CREATE, ZE_SKIP_NOOPEN,
                   Fmt(L"cannot create a file in %ls (error %lu)", FolderOf(full).c_str(),
                       GetLastError()));
            return;
        }
        // The sink holds the target itself or a temporary file in the same folder, so Commit can
        // rename it without crossing volumes.
        sink = &fileSink;
    }
    ZEDecodeOut out;
    ZEDecodeResult dr =
        DecodeEntry(job_, zr_, e, start, length, encrypted ? &key : nullptr, *sink, out);
    bool toFile = !test_ && !streamSpec;
    // A null sink for tests and streams means that there is no file to keep after a CRC error.
    bool keep = DecodeSucceeded(e, dr, out, toFile ? &fileSink : nullptr, full);
    // The stream is closed before the entry counts as done, because a failed close makes it a
    // failure.
    if (streamSpec && !streamSink.Close()) keep = false;
    if (keep && toFile) keep = CommitFile(e, fileSink, full);
    // Goes out for failed entries too, so it has to stand before the return on keep.
    job_.Progress(ZE_CB_ENDENTRY, &e.name, (int64_t)e.usize, (int64_t)out.written);
    if (!keep) return;
    ++done_;
    job_.Info(Fmt(test_ ? L"tested: %ls OK" : L"extracted: %ls", e.name.c_str()));
}

bool Extractor::PrepareTarget(const ZEEntry& e, std::wstring& full, ZETempFileSink& fileSink,
                              bool& made) {
    std::wstring rel;
    if (!TargetName(e, rel)) return false;
    full = base_ + rel;
    bool absent = false;
    // A name that is new needs no question: making it tells that it was free (it is
    // deleted again when its data fail). Update and freshen look at the old file first.
    if (!update_ && !freshen_) {
        if (!MakeParents(e, rel)) return false;
        // If this fails, usually because the name is taken, made stays false and the overwrite
        // decision below follows.
        made = fileSink.CreateAt(full);
    }
    // With update or freshen the parents are made after the decision, so a skipped entry leaves no
    // new folders behind. Otherwise the second call finds them in folders_.
    if (!made && (!DecideOverwrite(e, rel, full, absent) || !MakeParents(e, rel))) return false;
    // If the direct creation fails, made stays false and Process turns to a temporary file.
    if (!made && absent) made = fileSink.CreateAt(full);
    return true;
}

// True for Ok alone. A file kept despite its CRC also gives false, so it is not counted as done
// and CommitFile does not run on it.
bool Extractor::DecodeSucceeded(const ZEEntry& e, ZEDecodeResult dr, const ZEDecodeOut& out,
                                ZETempFileSink* fileSink, const std::wstring& full) {
    switch (dr) {
    case ZEDecodeResult::Ok: return true;
    case ZEDecodeResult::CrcError: {
        job_.Message(ZE_MSG_ERROR | ZE_ERR_GENERAL,
                     Fmt(L"CRC error in %ls: %ls", e.name.c_str(), out.why.c_str()));
        // The component gets the computed and the stored CRC. It is asked during tests and for
        // streams as well, where its answer changes nothing.
        int32_t a = job_.Callback(ZE_CB_CRCERROR, &e.name, nullptr, (int64_t)e.usize,
                                  (int64_t)out.written, (int32_t)out.crc, (int32_t)e.crc, 0);
        // Only an explicit answer keeps a file whose contents are known to be wrong;
        // it then keeps no entry time, so it does not pass for a good copy.
        if (a == ZE_CRC_KEEP && fileSink && fileSink->Commit(full))
            job_.Info(Fmt(L"kept %ls despite its CRC error", full.c_str()));
        break;
    }
    case ZEDecodeResult::Unsupported:
        Failed(e, ZE_ERR_GENERAL, ZE_SKIP_COMPRESSIONUNKNOWN, out.why);
        break;
    case ZEDecodeResult::ReadError:
        Failed(e, ZE_ERR_READ, ZE_SKIP_GENERALEXTRACTERROR, out.why);
        break;
    case ZEDecodeResult::WriteError:
        Failed(e, ZE_ERR_WRITE, ZE_SKIP_GENERALEXTRACTERROR,
               Fmt(L"%ls (error %lu)", out.why.c_str(), GetLastError()));
        break;
    // Size and data errors end here, both taken as a sign of a bad archive.
    default: Failed(e, ZE_ERR_INVALID_ZIP, ZE_SKIP_GENERALEXTRACTERROR, out.why); break;
    }
    return false;
}

bool Extractor::CommitFile(const ZEEntry& e, ZETempFileSink& fileSink, const std::wstring& full) {
    FILETIME ft;
    if (EntryTime(e, ntfs_, ft)) {
        // Creation and access times exist just in the NTFS data; a null pointer leaves the file's
        // own value.
        bool full3 = ntfs_ && e.hasNtfsTime;
        SetFileTime(fileSink.File().Handle(), full3 ? &e.ntfsCTime : nullptr,
                    full3 ? &e.ntfsATime : nullptr, &ft);
    }
    // The times have to be set before this call, which closes the handle. On failure the file sink
    // still owns its file and deletes it.
    if (!fileSink.Commit(full)) {
        Failed(e, ZE_ERR_CREATE, ZE_SKIP_NOOPEN,
               Fmt(L"cannot replace %ls (error %lu)", full.c_str(), GetLastError()));
        return false;
    }
    // A file made here has the archive bit already.
    DWORD a = EntryAttributes(e);
    // Attributes go on last, under the final name. An entry with nothing but the archive bit needs
    // no call.
    if ((a & ~(DWORD)FILE_ATTRIBUTE_ARCHIVE) != 0) SetFileAttributesW(full.c_str(), a);
    return true;
}

}  // namespace

// A new Extractor for each command keeps passwords, checked folders and counts from carrying over
// to the next.
int32_t RunExtract(ZEJob& job) {
    Extractor x(job);
    return x.Run();
}

}  // namespace ze
