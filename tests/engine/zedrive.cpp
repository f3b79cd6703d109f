// zedrive: runs one extract, test or add command of RirAvo190.dll from the command line
// and prints every callback it answers, for the black-box tests.
//
//   zedrive [options] ARCHIVE [FOLDER]
//   -add  add the -i specifications to ARCHIVE instead of extracting
//   -F N  further option flags (ZE_OPT_*, 0x.. for hex)   -r DIR  root folder of adding
//   -t test only        -j drop paths      -o overwrite by default
//   -u update           -f freshen         -n NTFS times
//   -P PW  password     -A PW  answer to a password request (repeatable)
//   -a N   attempts     -e N  name encoding   -c N  code page
//   -i SPEC include     -x SPEC exclude
//   -O yes|no  answer to overwrite questions   -C keep|delete  answer to CRC errors
//   -R OLD=NEW  rename on extraction            -X N  ZE_Abort after N progress reports
//
//   zedrive -expand CASES
//   expands every case of the file CASES with the stream operation: records of a kind byte
//   and a 4-byte little-endian length, then that many bytes; 'P' sets the prefix, 'C' is a
//   case whose raw deflate data are the prefix and its own bytes. One line a case:
//   "CASE index result size crc" (the output's size and CRC-32, in hex, worked out here).
//
// Output, one line each, UTF-8: "MSG code text", "SKIP type code name",
// "PASSWORD name attempts", "CRC name", "OVERWRITE name default older",
// "RESULT n". Exit code 0 when the command ran (whatever its result), 2 for misuse.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/ZEContract.h"
#include "base/ProcAddress.h"
#include "tests/engine/EngineHarness.h"

namespace {

struct Settings {
    std::wstring archive, folder, password, root;
    std::vector<std::wstring> specs, excludes, answers;
    std::map<std::wstring, std::wstring> renames;
    int overwriteAnswer = 0, crcAnswer = 0, abortAfter = -1;
    size_t nextAnswer = 0;
    int progress = 0;
    uint32_t abortKey = 0;
    TZE_Abort abort = nullptr;
    std::string reply;
};

Settings g;

using zt::U8;

void Out(const std::string& line) {
    std::string l = line + "\n";
    DWORD done;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), (DWORD)l.size(), &done, nullptr);
}

std::wstring Text(const void* p, int32_t wide) {
    if (!p) return std::wstring();
    if (wide) return static_cast<const wchar_t*>(p);
    const char* s = static_cast<const char*>(p);
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    std::wstring w((size_t)(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
    return w;
}

int32_t Reply(TZBCallbackRec* cb, const std::wstring& text) {
    g.reply = U8(text);
    g.reply.append(4, '\0');
    cb->MsgP = g.reply.data();
    cb->IsWide = ZE_TEXT_UTF8;
    return 1;
}

int32_t ZE_CALL MainCallback(TZBCallbackRec* cb) {
    if (cb->CheckCode != ZE_CALLBACK_CHECK) return ZE_CB_BADCHECK;
    std::wstring msg = Text(cb->MsgP, cb->IsWide);
    switch (cb->ActionCode & 63) {
    case ZE_CB_PROGRESS:
        if (g.abortAfter >= 0 && ++g.progress > g.abortAfter && g.abort)
            g.abort((void*)(uintptr_t)g.abortKey);
        return 0;
    case ZE_CB_MESSAGE: Out("MSG " + std::to_string(cb->Arg1) + " " + U8(msg)); return 0;
    case ZE_CB_PASSWORD:
        Out("PASSWORD " + U8(msg) + " " + std::to_string(cb->Arg1));
        if (g.nextAnswer < g.answers.size()) return Reply(cb, g.answers[g.nextAnswer++]);
        cb->Arg1 = 0;
        return ZE_PW_CANCEL;
    case ZE_CB_CRCERROR: Out("CRC " + U8(msg)); return g.crcAnswer;
    case ZE_CB_OVERWRITE:
        Out("OVERWRITE " + U8(msg) + " " + std::to_string(cb->Arg1) + " " +
            std::to_string(cb->Arg3 == ZE_OVR_OLDER ? 1 : 0));
        return g.overwriteAnswer;
    case ZE_CB_SKIPPED:
        Out("SKIP " + std::to_string(cb->Arg2 - 1) + " " + std::to_string(cb->Arg1) + " " +
            U8(msg));
        return 0;
    case ZE_CB_EXTNAME: {
        auto it = g.renames.find(msg);
        return it == g.renames.end() ? 0 : Reply(cb, it->second);
    }
    case ZE_CB_ABORTKEY: g.abortKey = (uint32_t)cb->Arg1; return 0;
    case ZE_CB_ARGUMENT: {
        const std::vector<std::wstring>* list = nullptr;
        switch (cb->Arg1) {
        case ZE_ARG_ARCHIVE: return Reply(cb, g.archive);
        case ZE_ARG_PASSWORD: return Reply(cb, g.password);
        case ZE_ARG_EXTRBASEDIR: return Reply(cb, g.folder);
        case ZE_ARG_ROOTDIR: return Reply(cb, g.root);
        case ZE_ARG_TEMPDIR: return Reply(cb, L"");
        case ZE_ARG_FSPEC: list = &g.specs; break;
        case ZE_ARG_FSPECEXCL: list = &g.excludes; break;
        default: return ZE_CB_BADCHECK;
        }
        int32_t index = cb->Arg3;
        cb->Arg3 = (int32_t)list->size();
        if (index < 0) return ZE_CB_BADCHECK;
        if ((size_t)index >= list->size()) {
            Reply(cb, L"");
            return 0;
        }
        return Reply(cb, (*list)[(size_t)index]);
    }
    default: return 0;
    }
}

// The system's own CRC-32 (ntdll), not the engine's.
uint32_t OutputCrc(uint32_t crc, const void* data, size_t n) {
    using TCrc = DWORD(WINAPI*)(DWORD, const BYTE*, INT);
    static TCrc f = ProcAddressAs<TCrc>(GetModuleHandleW(L"ntdll.dll"), "RtlComputeCrc32");
    return f(crc, static_cast<const BYTE*>(data), (INT)n);
}

int ExpandCases(const std::wstring& file) {
    std::string all, prefix;
    if (!zt::ReadFileBytes(file, all)) {
        Out("cannot read the cases");
        return 2;
    }
    size_t at = 0;
    for (int index = 0; at + 5 <= all.size();) {
        char kind = all[at];
        uint32_t len;
        memcpy(&len, all.data() + at + 1, 4);
        at += 5;
        if (len > all.size() - at) break;
        std::string bytes = all.substr(at, len);
        at += len;
        if (kind == 'P') {
            prefix = bytes;
            continue;
        }
        struct Source {
            std::string data;
            size_t pos = 0;
        } in{prefix + bytes};
        int outToken = 0;
        uint32_t crc = 0;
        uint64_t size = 0;
        TZBStreamOpRec op;
        memset(&op, 0, sizeof op);
        op.Method = 8;
        op.Size = (int64_t)in.data.size();
        op.InStream = &in;
        op.OutStream = &outToken;
        zt::EngineRun run;
        run.options = ZE_OPT_BASE | ZE_OPT_EXTRACT;
        run.archive = L"<UNDEFLATE>";
        run.streamOp = &op;
        run.onStream = [&](TZBStreamRec* sr, int32_t& r) {
            if (sr->StrmOp == ZE_STRM_READ && sr->StrmObject == &in) {
                size_t n = std::min((size_t)sr->StrmCount, in.data.size() - in.pos);
                memcpy(sr->StrmBuffer, in.data.data() + in.pos, n);
                in.pos += n;
                sr->StrmCount = (int32_t)n;
                r = 1;
                return true;
            }
            if (sr->StrmOp == ZE_STRM_WRITE && sr->StrmObject == &outToken) {
                crc = OutputCrc(crc, sr->StrmBuffer, (size_t)sr->StrmCount);
                size += (uint64_t)sr->StrmCount;
                r = 1;
                return true;
            }
            return false;
        };
        int32_t r = run.Exec();
        char line[96];
        snprintf(line, sizeof line, "CASE %d %d %llu %08lx", index++, (int)r,
                 (unsigned long long)size, (unsigned long)crc);
        Out(line);
    }
    if (at != all.size()) {
        Out("the cases end in a damaged record");
        return 2;
    }
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    uint32_t options = ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_DIRNAMES;
    int32_t attempts = 1, encoding = 0;
    uint32_t codePage = 0, extraFlags = 0;
    std::vector<std::wstring> positional;
    if (argc == 3 && std::wstring(argv[1]) == L"-expand") return ExpandCases(argv[2]);
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
        if (a == L"-add")
            options = ZE_OPT_BASE | ZE_OPT_ADD;
        else if (a == L"-F")
            extraFlags |= (uint32_t)wcstoul(next().c_str(), nullptr, 0);
        else if (a == L"-r")
            g.root = next();
        else if (a == L"-t")
            options = (options & ~ZE_OPT_EXTRACT) | ZE_OPT_TEST;
        else if (a == L"-j")
            options &= ~ZE_OPT_DIRNAMES;
        else if (a == L"-o")
            options |= ZE_OPT_OVERWRITE;
        else if (a == L"-u")
            options |= ZE_OPT_UPDATE;
        else if (a == L"-f")
            options |= ZE_OPT_FRESHEN;
        else if (a == L"-n")
            options |= ZE_OPT_NTFS;
        else if (a == L"-P")
            g.password = next();
        else if (a == L"-A")
            g.answers.push_back(next());
        else if (a == L"-a")
            attempts = _wtoi(next().c_str());
        else if (a == L"-e")
            encoding = _wtoi(next().c_str());
        else if (a == L"-c")
            codePage = (uint32_t)_wtoi(next().c_str());
        else if (a == L"-i")
            g.specs.push_back(next());
        else if (a == L"-x")
            g.excludes.push_back(next());
        else if (a == L"-O")
            g.overwriteAnswer = next() == L"yes" ? ZE_OVR_YES : ZE_OVR_NO;
        else if (a == L"-C")
            g.crcAnswer = next() == L"keep" ? ZE_CRC_KEEP : ZE_CRC_DELETE;
        else if (a == L"-R") {
            std::wstring r = next();
            size_t eq = r.find(L'=');
            if (eq != std::wstring::npos) g.renames[r.substr(0, eq)] = r.substr(eq + 1);
        } else if (a == L"-X")
            g.abortAfter = _wtoi(next().c_str());
        else
            positional.push_back(a);
    }
    if (positional.empty() || positional.size() > 2) {
        Out("usage: zedrive [options] ARCHIVE [FOLDER]");
        return 2;
    }
    g.archive = positional[0];
    if (positional.size() > 1) g.folder = positional[1];

    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dll(self, n);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"RirAvo190.dll";
    HMODULE h = LoadLibraryW(dll.c_str());
    if (!h) {
        Out("cannot load RirAvo190.dll");
        return 2;
    }
    auto exec = ProcAddressAs<TZE_Exec>(h, "ZE_Exec");
    g.abort = ProcAddressAs<TZE_Abort>(h, "ZE_Abort");
    TZBCommandRec rec;
    memset(&rec, 0, sizeof rec);
    rec.InterfaceVersion = ZE_INTERFACE_VERSION;
    rec.MainCallback = &MainCallback;
    rec.NameEncoding = encoding;
    rec.CodePage = codePage;
    rec.OptionFlags = options | extraFlags;
    rec.Param1 = attempts;
    rec.CheckWord = ZE_CHECK_WORD;
    int32_t r = exec(&rec);
    Out("RESULT " + std::to_string(r));
    FreeLibrary(h);
    return 0;
}
