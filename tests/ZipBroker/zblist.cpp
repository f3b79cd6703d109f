// Driver of the peer tests: opens an archive through the zip model and prints what it holds
// as JSON lines, or runs one edit (delete, comment, select) and prints the outcome.
//
//   zblist list ZIP                      one line per entry, then a summary line
//   zblist open ZIP                      the summary line only
//   zblist delete ZIP SPEC... [-x SPEC]  delete the entries the specs select
//   zblist comment ZIP HEX|@FILE         set the archive comment (hex bytes, or a file's)
//   zblist select ZIP SPEC... [-x SPEC]  print the names the specs select
//   zblist rename ZIP OPT DATE [-i SPEC]... SRC DEST COMMENT DATE ...
//                                        Rename with items of four arguments; COMMENT is
//                                        hex ("-" keeps the comment, "00" clears it)
//   zblist merge DEST SRC OPT [SPEC...] [-x SPEC]
//                                        copy SRC's selected entries into DEST (merge OPT)
//   zblist copyfile SRC DEST             Copy_File; prints its result
//   add "undo" after the command to let replaced archives go to the recycle bin
//   with ZBLIST_MODEL=1 in the environment, delete, rename and merge then print the model
//   the edit left (one line per entry, then a summary line with "model":true), as "list"
//   prints a freshly read archive
//
// Names and comments are printed as hex of their bytes (UTF-8 mode is on). The message queue
// is not pumped.
#include "zbtest_util.h"

#include "ZipBroker/ZBCenDir.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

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

void PrintSummary(const char* kind, TTestWorker* w, TZBZipFile* z, int n) {
    std::printf("{\"%s\":true,\"err\":%d,\"count\":%d,\"comment\":\"%s\",\"zip64\":%s,"
                "\"sfxoffset\":%u}\n",
                kind, w->ErrCode(), n, Hex(w->ZipComment()).c_str(),
                z && z->Zip64() ? "true" : "false", z ? z->SFXOffset() : 0u);
}

// The model an edit left, printed as "list" prints a freshly read one.
void PrintModel(TTestWorker* w) {
    const char* on = std::getenv("ZBLIST_MODEL");
    if (!on || std::string(on) != "1") return;
    TZBZipFile* z = w->CenDir()->CurrentOrNull();
    int n = 0;
    if (z && (z->StatusWord() & zswDirLoaded)) {
        for (int i = 0; i < z->Count(); ++i) PrintEntry(z->Entry(i));
        n = z->Count();
    }
    PrintSummary("model", w, z, n);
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

void PrintResult(TZBCore* w) {
    std::printf("{\"err\":%d,\"msg\":\"%s\",\"success\":%d,", w->ErrCode(),
                Hex(w->GetErrMessage()).c_str(), w->SuccessCnt());
    PrintList("include", w->IncludeSpecs());
    std::printf(",");
    PrintList("exclude", w->ExcludeSpecs());
    std::printf("}\n");
}

// Runs an edit that raises its failures, as the component would report them.
template <class F> void Guarded(TZBCore* w, F op) {
    try {
        op();
    } catch (const EZipBroker& e) {
        w->ShowExceptionError(e);
    }
}

int RunEdit(const std::string& cmd, bool undo, int argc, char** argv) {
    auto* w = CreateObj<TTestWorker>();
    struct Free {
        TObject* O;
        ~Free() { FreeObj(O); }
    } freeW{w};
    auto prepare = [undo](TTestWorker* x, const char* zip) {
        x->Start();
        x->SetNoPumping(true);
        x->SetSettingsForTest(true, 0, true);
        x->SetHowToDelete(undo ? htdAllowUndo : htdFinal);
        // As the component is set up: new names keep their folders.
        TZBAddOpts add;
        add.Include(AddDirNames);
        x->SetAddOptions(add);
        x->SetZipFileName(zip, 1);
    };
    prepare(w, argv[0]);
    if (cmd == "rename" && argc >= 3) {
        int opt = std::atoi(argv[1]), date = static_cast<int>(std::strtoul(argv[2], nullptr, 0));
        std::vector<TZBRenameRec> items;
        w->IncludeSpecs()->Clear();
        w->ExcludeSpecs()->Clear();
        for (int i = 3; i < argc;) {
            if (std::string(argv[i]) == "-i" && i + 1 < argc) {
                w->IncludeSpecs()->Add(argv[i + 1]);
                i += 2;
                continue;
            }
            if (i + 3 >= argc) break;
            TZBRenameRec r;
            r.Source = argv[i];
            r.Dest = argv[i + 1];
            r.Comment = std::string(argv[i + 2]) == "-"    ? AnsiString()
                        : std::string(argv[i + 2]) == "00" ? AnsiString(1, '\0')
                                                           : Unhex(argv[i + 2]);
            r.DateTime = static_cast<int>(std::strtoul(argv[i + 3], nullptr, 0));
            items.push_back(r);
            i += 4;
        }
        TList list;
        for (auto& r : items) list.Add(&r);
        Guarded(w, [&] { w->Rename(&list, date, static_cast<TZBRenameOpts>(opt)); });
        PrintResult(w);
        PrintModel(w);
    } else if (cmd == "merge" && argc >= 3) {
        auto* src = CreateObj<TTestWorker>();
        Free freeS{src};
        prepare(src, argv[1]);
        ReadSpecs(src, argc, argv, 3);
        if (src->IncludeSpecs()->Count() == 0) src->IncludeSpecs()->Add("*.*");
        Guarded(w, [&] { w->AddZippedFiles(src, static_cast<TZBMergeOpts>(std::atoi(argv[2]))); });
        PrintResult(w);
        PrintModel(w);
    } else if (cmd == "copyfile" && argc >= 2) {
        int r = w->Copy_File(argv[0], argv[1]);
        std::printf("{\"result\":%d}\n", r);
    } else {
        std::fprintf(stderr, "bad arguments for %s\n", cmd.c_str());
        return 2;
    }
    return 0;
}

int Run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zblist list|delete|comment|select ZIP ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "rename" || cmd == "merge" || cmd == "copyfile") {
        bool undo = std::string(argv[2]) == "undo";
        return RunEdit(cmd, undo, argc - (undo ? 3 : 2), argv + (undo ? 3 : 2));
    }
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
        PrintSummary("summary", w.W, z, n);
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
        if (cmd == "delete") PrintModel(w.W);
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
