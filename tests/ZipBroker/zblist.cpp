// Driver of the peer tests: opens an archive through the zip model and prints what it holds
// as JSON lines, or runs one edit (delete, comment, select) and prints the outcome.
//
//   zblist list ZIP                      one line per entry, then a summary line
//   zblist open ZIP                      the summary line only
//   zblist delete ZIP SPEC... [-x SPEC]  delete the entries the specs select
//   zblist comment ZIP HEX|@FILE         set the archive comment (hex bytes, or a file's)
//   zblist select ZIP SPEC... [-x SPEC]  print the names the specs select
//
// Names and comments are printed as hex of their bytes (UTF-8 mode is on). The message queue
// is not pumped.
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"

#include <cstdio>

namespace {

AnsiString Hex(const AnsiString& s) {
    static const char* d = "0123456789abcdef";
    AnsiString h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

AnsiString Unhex(const AnsiString& h) {
    AnsiString s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

void PrintEntry(TZBIRec* e) {
    std::printf("{\"name\":\"%s\",\"hname\":\"%s\",\"comment\":\"%s\",\"usize\":%lld,\"csize\":%"
                "lld,\"crc\":%u,"
                "\"dostime\":%u,\"method\":%u,\"flag\":%u,\"extattr\":%u,\"intattr\":%u,\"madeby\":"
                "%u,\"needed\":%u,"
                "\"offset\":%lld,\"dir\":%s,\"unsafe\":%s,\"enc\":%d}\n",
                Hex(e->FileName()).c_str(), Hex(e->HeaderName()).c_str(),
                Hex(e->FileComment()).c_str(), static_cast<long long>(e->UncompressedSize()),
                static_cast<long long>(e->CompressedSize()), e->CRC32(), e->DateTime(),
                e->CompressionMethod(), e->Flag(), e->ExtFileAttrib(), e->IntFileAttrib(),
                e->VersionMadeBy(), e->VersionNeeded(), static_cast<long long>(e->RelOffLocalHdr()),
                e->TestStatusBit(zsbDirOnly) ? "true" : "false", e->UnsafeName() ? "true" : "false",
                e->NameEncoding());
}

void PrintList(const char* key, TStrings* l) {
    std::printf("\"%s\":[", key);
    for (int i = 0; i < l->Count(); ++i)
        std::printf("%s\"%s\"", i ? "," : "", Hex(l->Get(i)).c_str());
    std::printf("]");
}

void ReadSpecs(TTestWorker* w, int argc, char** argv, int from) {
    w->IncludeSpecs()->Clear();
    w->ExcludeSpecs()->Clear();
    for (int i = from; i < argc; ++i) {
        if (std::string(argv[i]) == "-x" && i + 1 < argc)
            w->ExcludeSpecs()->Add(argv[++i]);
        else
            w->IncludeSpecs()->Add(argv[i]);
    }
}

int Run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zblist list|delete|comment|select ZIP ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    TWorkerHolder w(true);
    w->Start();
    // A console driver has no windows to serve: each progress report would only cost a
    // wine server round trip, which dominates rewrites of many small entries.
    w->SetNoPumping(true);
    w->SetSettingsForTest(true, 0, true);
    w->SetZipFileName(argv[2], 1);
    TZBZipFile* z = w->CenDir()->CurrentOrNull();
    if (cmd == "list" || cmd == "open") {
        int n = 0;
        if (z && (z->StatusWord() & zswDirLoaded)) {
            if (cmd == "list")
                for (int i = 0; i < z->Count(); ++i) PrintEntry(z->Entry(i));
            n = z->Count();
        }
        std::printf("{\"summary\":true,\"err\":%d,\"count\":%d,\"comment\":\"%s\",\"zip64\":%s,"
                    "\"sfxoffset\":%u}\n",
                    w->ErrCode(), n, Hex(w->ZipComment()).c_str(),
                    z && z->Zip64() ? "true" : "false", z ? z->SFXOffset() : 0u);
    } else if (cmd == "delete" || cmd == "select") {
        ReadSpecs(w.W, argc, argv, 3);
        if (cmd == "delete") {
            try {
                w->Delete();
            } catch (const EZipBroker& e) {
                w->ShowExceptionError(e);
            }
        } else if (z && (z->StatusWord() & zswDirLoaded)) {
            z->SelectFiles(w->IncludeSpecs(), w->ExcludeSpecs(), nullptr);
            w->IncludeSpecs()->Clear();
            for (int i = 0; i < z->Count(); ++i)
                if (z->Entry(i)->TestStatusBit(zsbSelected))
                    w->IncludeSpecs()->Add(z->Entry(i)->FileName());
        }
        std::printf("{\"err\":%d,\"success\":%d,", w->ErrCode(), w->SuccessCnt());
        PrintList("include", w->IncludeSpecs());
        std::printf(",");
        PrintList("exclude", w->ExcludeSpecs());
        std::printf("}\n");
    } else if (cmd == "comment" && argc > 3) {
        // "@FILE": the comment's bytes are the file's (long comments exceed a command line).
        AnsiString c = argv[3][0] == '@' ? ReadFileBytes(argv[3] + 1) : Unhex(argv[3]);
        w->SetZipComment(c);
        std::printf("{\"err\":%d,\"comment\":\"%s\"}\n", w->ErrCode(),
                    Hex(w->ZipComment()).c_str());
    } else {
        std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
        return 2;
    }
    w->Done(w->ErrCode() == 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int r = Run(argc, argv);
        std::fflush(stdout);
        return r;
    } catch (const std::exception& e) {
        std::printf("{\"exception\":\"%s\"}\n", Hex(e.what()).c_str());
        return 3;
    }
}
