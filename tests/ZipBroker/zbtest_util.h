// Helpers of the archive-format tests: a worker without a component and a small archive
// builder whose records the tests can then bend into hostile shapes.
#pragma once

#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWrkr.h"
#include "ZipBroker/ZBZipFile.h"
#include "tests/TestTree.h"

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

inline void Put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v));
    Put16(s, static_cast<uint16_t>(v >> 16));
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}
inline void Set16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
inline void Set32(std::string& s, size_t at, uint32_t v) {
    Set16(s, at, static_cast<uint16_t>(v));
    Set16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
inline uint32_t Get32(const std::string& s, size_t at) { return ZBGet32(s.data() + at); }

struct TZEntry {
    TZEntry() = default;
    TZEntry(std::string name, std::string data) : Name(std::move(name)), Data(std::move(data)) {}

    std::string Name;
    std::string Data;
    std::string Extra;
    std::string Comment;
    uint16_t Flag = 0;
    uint16_t MadeBy = 0x031E;  // Unix host, version 3.0
    uint32_t DateTime = 0x5A2B6C21;
    uint32_t ExtAttr = 0x81A40000;
};

struct TZOptions {
    std::string Prefix;  // bytes in front of the archive
    bool OffsetsCountPrefix = true;
    std::string Comment;
    bool Zip64End = false;  // Zip64 end record and locator, escaped end record
};

// Where the records of a built archive are.
struct TZLayout {
    std::vector<size_t> Local;
    std::vector<size_t> Central;
    size_t CentralStart = 0;
    size_t Zip64Rec = 0;
    size_t Locator = 0;
    size_t EOC = 0;
};

inline std::string BuildZip(const std::vector<TZEntry>& entries, const TZOptions& o = {},
                            TZLayout* layout = nullptr) {
    TZLayout l;
    std::string z = o.Prefix;
    size_t base = o.OffsetsCountPrefix ? 0 : o.Prefix.size();
    std::vector<uint32_t> offsets;
    for (const auto& e : entries) {
        l.Local.push_back(z.size());
        offsets.push_back(static_cast<uint32_t>(z.size() - base));
        uint32_t crc = CalcCRC32(e.Data.data(), static_cast<int64_t>(e.Data.size()), 0);
        Put32(z, 0x04034B50);
        Put16(z, 10);
        Put16(z, e.Flag);
        Put16(z, 0);
        Put32(z, e.DateTime);
        Put32(z, crc);
        Put32(z, static_cast<uint32_t>(e.Data.size()));
        Put32(z, static_cast<uint32_t>(e.Data.size()));
        Put16(z, static_cast<uint16_t>(e.Name.size()));
        Put16(z, 0);
        z += e.Name;
        z += e.Data;
    }
    l.CentralStart = z.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        l.Central.push_back(z.size());
        uint32_t crc = CalcCRC32(e.Data.data(), static_cast<int64_t>(e.Data.size()), 0);
        Put32(z, 0x02014B50);
        Put16(z, e.MadeBy);
        Put16(z, 10);
        Put16(z, e.Flag);
        Put16(z, 0);
        Put32(z, e.DateTime);
        Put32(z, crc);
        Put32(z, static_cast<uint32_t>(e.Data.size()));
        Put32(z, static_cast<uint32_t>(e.Data.size()));
        Put16(z, static_cast<uint16_t>(e.Name.size()));
        Put16(z, static_cast<uint16_t>(e.Extra.size()));
        Put16(z, static_cast<uint16_t>(e.Comment.size()));
        Put16(z, 0);
        Put16(z, 0);
        Put32(z, e.ExtAttr);
        Put32(z, offsets[i]);
        z += e.Name + e.Extra + e.Comment;
    }
    size_t cenSize = z.size() - l.CentralStart;
    uint32_t cenOffset = static_cast<uint32_t>(l.CentralStart - base);
    if (o.Zip64End) {
        l.Zip64Rec = z.size();
        Put32(z, 0x06064B50);
        Put64(z, 44);
        Put16(z, 45);
        Put16(z, 45);
        Put32(z, 0);
        Put32(z, 0);
        Put64(z, entries.size());
        Put64(z, entries.size());
        Put64(z, cenSize);
        Put64(z, cenOffset);
        l.Locator = z.size();
        Put32(z, 0x07064B50);
        Put32(z, 0);
        Put64(z, l.Zip64Rec - base);
        Put32(z, 1);
    }
    l.EOC = z.size();
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, o.Zip64End ? 0xFFFF : static_cast<uint16_t>(entries.size()));
    Put16(z, o.Zip64End ? 0xFFFF : static_cast<uint16_t>(entries.size()));
    Put32(z, o.Zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(cenSize));
    Put32(z, o.Zip64End ? 0xFFFFFFFF : cenOffset);
    Put16(z, static_cast<uint16_t>(o.Comment.size()));
    z += o.Comment;
    if (layout) *layout = l;
    return z;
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
