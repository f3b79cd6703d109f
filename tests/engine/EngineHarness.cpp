/*
 * Drives the engine DLL from tests and records what it asks for. EngineRun::Exec fills a command
 * record with the settings and a pointer to the run itself, then calls the DLL, whose callbacks
 * arrive at the static Main and Stream. These recover the object from CallerContext and pass
 * control to Handle and HandleStream, which offer the call to the test's own hook and otherwise
 * give default answers. The call log, password position and streams carry over between Exec calls
 * on one object. Helpers cover temporary folders, file contents, listings and UTF-8 conversion.
 */
#include "tests/engine/EngineHarness.h"

#include <string.h>

#include <stdexcept>
#include "base/ProcAddress.h"
#include "tests/TestTree.h"

namespace zt {

// Keeps the trailing separator so a file name can be appended directly: "C:\t\run.exe" has its
// last separator at index 4, so five characters remain.
std::wstring EngineDll::ProgramFolder() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// The library is loaded on first use and shared afterwards. A failed load throws with module still
// null, so a later call tries again.
EngineDll& EngineDll::Get() {
    static EngineDll dll;
    if (dll.module) return dll;
    std::wstring path = ProgramFolder() + L"RirAvo190.dll";
    dll.module = LoadLibraryW(path.c_str());
    if (!dll.module) throw std::runtime_error("RirAvo190.dll not found beside the test program");
    dll.Exec = ProcAddressAs<TZE_Exec>(dll.module, "ZE_Exec");
    dll.Abort = ProcAddressAs<TZE_Abort>(dll.module, "ZE_Abort");
    dll.Version = ProcAddressAs<TZE_Version>(dll.module, "ZE_Version");
    dll.PrivVersion = ProcAddressAs<TZE_PrivVersion>(dll.module, "ZE_PrivVersion");
    dll.Name = ProcAddressAs<TZE_Name>(dll.module, "ZE_Name");
    dll.Path = ProcAddressAs<TZE_Path>(dll.module, "ZE_Path");
    dll.Banner = ProcAddressAs<TZE_Banner>(dll.module, "ZE_Banner");
    return dll;
}

TempDir::TempDir() {
    static LONG counter = 0;
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // The process id keeps parallel test programs apart, and the counter separates folders within
    // one process. If the name is already taken, CreateDirectoryW fails and the next number is
    // tried.
    for (;;) {
        wchar_t name[64];
        swprintf(name, 64, L"zet%lu_%ld\\", (unsigned long)GetCurrentProcessId(),
                 (long)InterlockedIncrement(&counter));
        path_ = std::wstring(tmp) + name;
        if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
}

TempDir::~TempDir() { RemoveTestTree(path_); }

bool WriteFileBytes(const std::wstring& path, const std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    // A short write counts as failure, so true means all of data was written.
    bool ok = WriteFile(h, data.data(), (DWORD)data.size(), &done, nullptr) && done == data.size();
    CloseHandle(h);
    return ok;
}

bool ReadFileBytes(const std::wstring& path, std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    data.assign((size_t)size.QuadPart, '\0');
    DWORD got = 0;
    // An empty file succeeds without a read; otherwise the read must deliver the full size.
    bool ok = data.empty() ||
              (ReadFile(h, &data[0], (DWORD)data.size(), &got, nullptr) && got == data.size());
    CloseHandle(h);
    return ok;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder is pushed before its contents, so walking the list backwards meets children before
// parents; Jail::Clear relies on that. Since "*" is appended directly, root must end in '\' and
// rel must be empty or end in one.
static void List(const std::wstring& root, const std::wstring& rel,
                 std::vector<std::wstring>& out) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((root + rel + L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.push_back(rel + n + L"\\");
            List(root, rel + n + L"\\", out);
        } else {
            out.push_back(rel + n);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::vector<std::wstring> ListTree(const std::wstring& root) {
    std::vector<std::wstring> out;
    List(root, L"", out);
    return out;
}

// The first call measures and the second converts. Explicit lengths keep inner NULs and add no
// terminator; empty text returns early because the API rejects a length of 0.
std::wstring W(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
    return w;
}

std::string U8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

EngineRun::EngineRun() { memset(&rec_, 0, sizeof rec_); }

std::vector<LoggedCall> EngineRun::Calls(int32_t action) const {
    std::vector<LoggedCall> out;
    for (const LoggedCall& c : calls)
        if (c.action == action) out.push_back(c);
    return out;
}

// The callback record receives only a pointer, so the bytes live in reply_ and stay valid until
// the next reply replaces them.
void EngineRun::ReplyText(TZBCallbackRec* cb, const std::wstring& text) {
    reply_ = U8(text);
    reply_.append(4, '\0');
    cb->MsgP = reply_.data();
    cb->IsWide = ZE_TEXT_UTF8;
}

int32_t EngineRun::Exec() {
    // Clearing and refilling the whole record drops leftovers of an earlier run, and CallerContext
    // is right even after this object was assigned from another.
    memset(&rec_, 0, sizeof rec_);
    rec_.CallerContext = this;
    rec_.InterfaceVersion = ZE_INTERFACE_VERSION;
    rec_.MainCallback = &EngineRun::Main;
    rec_.StreamCallback = &EngineRun::Stream;
    rec_.NameEncoding = nameEncoding;
    rec_.CodePage = codePage;
    rec_.OptionFlags = options;
    rec_.Param1 = attempts;
    rec_.StreamOp = streamOp;
    rec_.CheckWord = ZE_CHECK_WORD;
    return EngineDll::Get().Exec(&rec_);
}

int32_t ZE_CALL EngineRun::Main(TZBCallbackRec* cb) {
    return static_cast<EngineRun*>(cb->CallerContext)->Handle(cb);
}

int32_t ZE_CALL EngineRun::Stream(TZBStreamRec* sr) {
    return static_cast<EngineRun*>(sr->CallerContext)->HandleStream(sr);
}

static std::wstring Text(const void* p, int32_t wide) {
    if (!p) return std::wstring();
    if (wide) return std::wstring(static_cast<const wchar_t*>(p));
    return W(static_cast<const char*>(p));
}

int32_t EngineRun::Handle(TZBCallbackRec* cb) {
    if (cb->CheckCode != ZE_CALLBACK_CHECK) {
        sawBadCheck = true;
        return ZE_CB_BADCHECK;
    }
    int32_t action = cb->ActionCode & 63;
    // Logged before the hook runs, so calls answered by onCallback appear in the log as well, with
    // the values the engine sent rather than the answers.
    calls.push_back(LoggedCall{action, Text(cb->MsgP, cb->IsWide), Text(cb->Msg2P, cb->IsWide),
                               cb->FileSize, cb->Written, cb->Arg1, cb->Arg2, cb->Arg3});
    int32_t result = 0;
    if (onCallback && onCallback(cb, result)) return result;
    switch (action) {
    case ZE_CB_ABORTKEY: abortKey = cb->Arg1; return 0;
    case ZE_CB_PASSWORD:
        if (passwordIndex_ < passwordAnswers.size()) {
            ReplyText(cb, W(passwordAnswers[passwordIndex_++]));
            return ZE_PW_GIVEN;
        }
        cb->Arg1 = 0;
        return ZE_PW_CANCEL;
    case ZE_CB_ARGUMENT: {
        // The requested index must be saved here, because Arg3 is overwritten below with the
        // list's length.
        int32_t index = cb->Arg3;
        switch (cb->Arg1) {
        case ZE_ARG_ARCHIVE: ReplyText(cb, archive); return 1;
        case ZE_ARG_PASSWORD: ReplyText(cb, password); return 1;
        case ZE_ARG_ROOTDIR: ReplyText(cb, rootDir); return 1;
        case ZE_ARG_EXTRBASEDIR: ReplyText(cb, baseDir); return 1;
        case ZE_ARG_TEMPDIR: ReplyText(cb, tempDir); return 1;
        case ZE_ARG_FSPEC:
        case ZE_ARG_FSPECEXCL: {
            const std::vector<std::wstring>& list = cb->Arg1 == ZE_ARG_FSPEC ? specs : excludes;
            if (index < 0) return ZE_CB_BADCHECK;
            cb->Arg3 = (int32_t)list.size();
            // With two specs, indexes 0 and 1 return 1 with the text, and index 2 returns 0 with
            // empty text; Arg3 comes back as 2 each time.
            if ((size_t)index >= list.size()) {
                ReplyText(cb, L"");
                return 0;
            }
            ReplyText(cb, list[(size_t)index]);
            return 1;
        }
        default: return ZE_CB_BADCHECK;
        }
    }
    default: return 0;
    }
}

int32_t EngineRun::HandleStream(TZBStreamRec* sr) {
    if (sr->CheckCode != ZE_STREAM_CHECK) {
        sawBadCheck = true;
        return ZE_CB_BADCHECK;
    }
    int32_t result = 0;
    if (onStream && onStream(sr, result)) return result;
    switch (sr->StrmOp) {
    case ZE_STRM_CREATE:
        // Only streams the test entered beforehand can be opened. The pointer handed out stays
        // valid while other streams are added, because std::map doesn't move its elements.
        if (streams.count(sr->StrmNumber) == 0) return 0;
        sr->StrmObject = &streams[sr->StrmNumber];
        return 1;
    case ZE_STRM_WRITE: {
        auto* s = static_cast<std::string*>(sr->StrmObject);
        if (!s) return 0;
        s->append(static_cast<const char*>(sr->StrmBuffer), (size_t)sr->StrmCount);
        return 1;
    }
    // Only the engine's pointer is dropped; the collected bytes stay in streams for the test to
    // inspect.
    case ZE_STRM_CLOSE: sr->StrmObject = nullptr; return 1;
    default: return 0;
    }
}

}  // namespace zt
