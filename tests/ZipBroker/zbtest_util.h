// Helpers of the archive-format tests: a worker without a component and the archives the
// tests build (tests/ZipBuilder.h) with the defaults of these tests.
#pragma once

#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWrkr.h"
#include "ZipBroker/ZBZipFile.h"
#include "tests/TestTree.h"
#include "tests/ZipBuilder.h"

#include <set>
#include <string>
#include <vector>

class TTestWorker : public TZBWorker {
public:
    TTestWorker() : TZBWorker(nullptr) {}
    void Deflate(TStream*, TStream*, int64_t, uint32_t&, uint8_t&) override {
        throw EZipBroker(10322, true);
    }
    void Undeflate(TStream*, TStream*, int64_t, uint32_t&, uint8_t&) override {
        throw EZipBroker(10322, true);
    }
    // Tests replace archives for good unless a test asks for the recycle bin.
    void SetHowToDelete(TZBDeleteOpts v) { FHowToDelete = static_cast<uint8_t>(v); }
    void SetAddOptions(TZBAddOpts v) { FAddOptions = v; }
};

// A worker for one test, freed at scope exit.
struct TWorkerHolder {
    TTestWorker* W;
    explicit TWorkerHolder(bool utf8 = true) : W(CreateObj<TTestWorker>()) {
        W->Start();
        W->SetSettingsForTest(utf8, 0, true);
        W->SetHowToDelete(htdFinal);
    }
    ~TWorkerHolder() { FreeObj(W); }
    TTestWorker* operator->() const { return W; }
};

// A model for one test.
struct TZipHolder {
    TZBZipFile* Z;
    explicit TZipHolder(TZBCore* w) : Z(CreateObj<TZBZipFile>(w)) {}
    ~TZipHolder() { FreeObj(Z); }
    TZBZipFile* operator->() const { return Z; }
};

using zt::Get32;
using zt::Put16;
using zt::Put32;
using zt::Put64;
using zt::Set16;
using zt::Set32;

// The archives of the model tests: stored entries that need version 1.0, from a Unix host,
// with no extra field in the local headers.
struct TZEntry : zt::Entry {
    TZEntry() {
        method = 0;
        needed = 10;
        madeBy = 0x031E;  // Unix host, version 3.0
        dosTime = 0x6C21;
        dosDate = 0x5A2B;
        extAttr = 0x81A40000;
        localExtra = std::string();
    }
    TZEntry(std::string n, std::string d) : TZEntry() {
        name = std::move(n);
        data = std::move(d);
    }
};

// Their offsets count the bytes in front of the archive, as a self-extractor's do.
struct TZOptions : zt::Options {
    TZOptions() { stubInOffsets = true; }
};

using TZLayout = zt::Layout;

inline std::string BuildZip(const std::vector<TZEntry>& entries, const TZOptions& o = {},
                            TZLayout* layout = nullptr) {
    return zt::Build(std::vector<zt::Entry>(entries.begin(), entries.end()), o, layout);
}

inline std::vector<TZEntry> ThreeEntries() {
    return {{"a.txt", "alpha"}, {"dir/", ""}, {"dir/b.bin", "bravo-bravo"}};
}

// The id of the EZipBroker that op raises; 0 when it raises none.
template <class F> int RaisedIdent(F op) {
    try {
        op();
    } catch (const EZipBroker& e) {
        return e.Ident();
    }
    return 0;
}

// Opens bytes through the one bytes-in entry point.
inline int OpenBytes(TZBZipFile* z, const std::string& bytes) {
    static std::string keep;
    keep = bytes;
    return ZBOpenArchiveBytes(z, &keep);
}

// A scratch folder in the test prefix's temporary folder.
inline void RemoveScratchTree(const AnsiString& dir) { RemoveTestTree(dir); }

// A folder of this test process, empty when first asked for: wine hands out process ids
// again soon, so a folder left by an earlier process with the same id is cleared.
inline AnsiString ScratchDir(const AnsiString& name) {
    AnsiString d = GetTempDir() + "zbfmt_" + name + "_" + IntToStr(GetCurrentProcessId()) + "\\";
    static std::set<AnsiString> prepared;
    if (prepared.insert(d).second) RemoveScratchTree(d);
    ForceDirectories(d);
    return d;
}

inline void WriteFileBytes(const AnsiString& name, const std::string& bytes) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(h);
}

inline std::string ReadFileBytes(const AnsiString& name) {
    std::string s;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return s;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    s.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!s.empty()) ReadFile(h, &s[0], static_cast<DWORD>(s.size()), &got, nullptr);
    CloseHandle(h);
    return s;
}
