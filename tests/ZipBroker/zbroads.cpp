// Driver of the table tests: runs one operation of TZipBroker per line of a script, each on
// its own component, so that a whole table of cases costs one start of the program.
//   zbroads SCRIPT
// Lines (fields separated by tabs; empty lines and lines starting with '#' are passed over):
//   add ZIP ROOT NAME            Add the file NAME of folder ROOT (paths kept)
//   delete ZIP NAME [EXCL]       Delete (EXCL: FSpecArgsExcl)
//   extract ZIP DEST NAME [EXCL] Extract into DEST (paths kept, overwriting)
//   test ZIP NAME                Extract with ExtrTest, verbose (the engine names each entry)
//   stream ZIP NAME OUTFILE      ExtractFileToStream, the stream saved to OUTFILE; ExtrBaseDir
//                                is OUTFILE's folder, so that a file written there is seen
//   streamin ZIP NAME            AddStreamToFile of the bytes "streamed" under NAME
//   rename ZIP SOURCE DEST [OPT [COMMENT]]
//                                Rename with one item (TZBRenameOpts OPT, default 0), folders
//                                kept
//   rename2 ZIP S1 D1 S2 D2      Rename with two items
//   renamec ZIP SOURCE DEST HEX  Rename with one item that also sets the comment (hex bytes)
//   merge ZIP SRCZIP OPT [SPEC]  AddZippedFiles of the entries of SRCZIP that SPEC selects
//                                (default every one; TZBMergeOpts OPT)
//   copy SRCZIP ZIP OPT NAME     CopyZippedFiles of NAME, deleted from SRCZIP once copied
//   details ZIP NAME TEXT        ChangeFileDetails of NAME: TEXT becomes its comment
//   foreach ZIP NAME             ForEach over NAME; prints "EACH <name>" for each entry given
//   refuse ZIP NAME TEXT         ChangeFileDetails of every entry: TEXT as comment, but the
//                                entry NAME answers 11310 (a change it cannot take)
//   shown ZIP HOW [TEXT]         ChangeFileDetails of every entry, each given its own shown
//                                name back: HOW "comment" through SetNameComment (TEXT the
//                                new comment), "name" through SetFileName (AddOptions empty)
//   indexof ZIP NAME             IndexOf and the Find walk
//   hold FILE / release FILE     FILE held open without sharing, as another program holds
//                                it, until released (or the script ends)
//   exclude SPEC                 the next operation's components get SPEC in FSpecArgsExcl
//   addall ZIP ROOT [span]       Add of every file under ROOT, folders recursed and kept in
//                                the names (span: zwoDiskSpan)
// An operation written "utf8:OP" runs with UseUTF8 set, on each component it uses (names and
// texts in UTF-8); a TEXT or NAME field written "hex:..." stands for those bytes.
// Prints "CASE <line number>" before each operation's report: "MSG <id> <text>",
// "SKIP <type> <name>", "INDEX <i> <name>" (indexof), "FOUND <i>" (each Find), "EACH <name>"
// (foreach), then
// "RESULT <ErrCode> <SuccessCnt>" and "INCLUDE <name>" / "EXCLUDE <name>" for FSpecArgs
// and FSpecArgsExcl afterwards. Exit code 0 when the script ran, 2 for a bad line.
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Streams.h"
#include "base/Units.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> f;
    size_t at = 0;
    while (at <= line.size()) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos) tab = line.size();
        f.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    return f;
}

// Set by an "exclude" line for the components of the next operation.
std::string g_exclude;

TZipBroker* NewBroker() {
    TZipBroker* z = CreateComponent<TZipBroker>(nullptr);
    z->Unattended = true;
    if (!g_exclude.empty()) z->FSpecArgsExcl()->Add(g_exclude);
    z->OnMessage = TZBMessageEvent([](TObject*, int id, const TZBString& text) {
        std::printf("MSG %d %s\n", id, text.c_str());
    });
    z->OnSkipped = TZBSkippedEvent([](TObject*, const TZBString& name, TZBSkipType t, int&) {
        std::printf("SKIP %d %s\n", static_cast<int>(t), name.c_str());
    });
    return z;
}

void Report(TZipBroker* z, int err) {
    std::printf("RESULT %d %d\n", err, z->SuccessCnt());
    for (int i = 0; i < z->FSpecArgs()->Count(); ++i)
        std::printf("INCLUDE %s\n", z->FSpecArgs()->Get(i).c_str());
    for (int i = 0; i < z->FSpecArgsExcl()->Count(); ++i)
        std::printf("EXCLUDE %s\n", z->FSpecArgsExcl()->Get(i).c_str());
}

// "hex:..." as its bytes; any other text as it is.
std::string Bytes(const std::string& field) {
    if (field.compare(0, 4, "hex:") != 0) return field;
    std::string out;
    for (size_t i = 4; i + 1 < field.size(); i += 2)
        out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    return out;
}

// One line; false for a line it cannot run.
bool RunLine(std::vector<std::string> f) {
    const bool utf8 = f[0].compare(0, 5, "utf8:") == 0;
    if (utf8) f[0].erase(0, 5);
    for (size_t i = 2; i < f.size(); ++i) f[i] = Bytes(f[i]);
    const std::string& op = f[0];
    auto need = [&](size_t n) { return f.size() >= n; };
    TZipBroker* z = NewBroker();
    struct Free {
        TObject* O;
        ~Free() { FreeObj(O); }
    } freeZ{z};
    int err = 0;
    z->SetUseUTF8(utf8);
    if (op == "add" && need(4)) {
        z->SetZipFileName(f[1]);
        z->RootDir = f[2];
        z->SetAddOptions(TZBAddOpts{AddDirNames});
        z->FSpecArgs()->Add(f[3]);
        err = z->Add();
    } else if (op == "addall" && need(3)) {
        z->SetZipFileName(f[1]);
        z->RootDir = f[2];
        z->SetAddOptions(TZBAddOpts{AddDirNames, AddRecurseDirs});
        if (need(4) && f[3] == "span") z->SetWriteOptions(TZBWriteOpts{zwoDiskSpan});
        z->FSpecArgs()->Add("*.*");
        err = z->Add();
    } else if (op == "delete" && need(3)) {
        z->SetZipFileName(f[1]);
        z->FSpecArgs()->Add(f[2]);
        if (need(4)) z->FSpecArgsExcl()->Add(f[3]);
        err = z->Delete();
    } else if ((op == "extract" && need(4)) || (op == "test" && need(3))) {
        z->SetZipFileName(f[1]);
        TZBExtrOpts opts{ExtrDirNames, ExtrOverWrite, ExtrForceDirs};
        if (op == "test") {
            opts.Include(ExtrTest);
            z->Verbose = true;
        } else {
            z->ExtrBaseDir = f[2];
            if (need(5)) z->FSpecArgsExcl()->Add(f[4]);
        }
        z->SetExtrOptions(opts);
        z->FSpecArgs()->Add(f[op == "test" ? 2 : 3]);
        err = z->Extract();
    } else if (op == "stream" && need(4)) {
        z->SetZipFileName(f[1]);
        z->ExtrBaseDir = ExtractFileDir(f[3]);
        TMemoryStream* s = z->ExtractFileToStream(f[2]);
        err = z->ErrCode();
        if (s) s->SaveToFile(f[3]);
    } else if (op == "streamin" && need(3)) {
        z->SetZipFileName(f[1]);
        static const char data[] = "streamed";
        z->ZipStream()->Write(data, sizeof data - 1);
        err = z->AddStreamToFile(f[2], 0, 0);
    } else if (op == "foreach" && need(3)) {
        z->SetZipFileName(f[1]);
        z->FSpecArgs()->Add(f[2]);
        z->ForEach(
            [](TZBDirEntry* e, void*) {
                std::printf("EACH %s\n", e->FileName().c_str());
                return 0;
            },
            nullptr);
        err = z->ErrCode();
    } else if ((op == "rename" && need(4)) || (op == "rename2" && need(6)) ||
               (op == "renamec" && need(5))) {
        z->SetZipFileName(f[1]);
        z->SetAddOptions(TZBAddOpts{AddDirNames});  // new names keep their folders
        std::vector<TZBRenameRec> items(op == "rename2" ? 2 : 1);
        TList list;
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].Source = f[2 + 2 * i];
            items[i].Dest = f[3 + 2 * i];
            if (op == "rename" && need(6)) items[i].Comment = f[5];
            list.Add(&items[i]);
        }
        if (op == "renamec") items[0].Comment = f[4];
        const int opt = op == "rename" && need(5) ? std::atoi(f[4].c_str()) : 0;
        err = z->Rename(list, 0, static_cast<TZBRenameOpts>(opt));
    } else if (op == "merge" && need(4)) {
        TZipBroker* src = NewBroker();
        Free freeS{src};
        src->SetUseUTF8(utf8);
        src->SetZipFileName(f[2]);
        src->FSpecArgs()->Add(need(5) ? AnsiString(f[4]) : AnsiString("*.*"));
        z->SetZipFileName(f[1]);
        err = z->AddZippedFiles(src, static_cast<TZBMergeOpts>(std::atoi(f[3].c_str())));
    } else if (op == "copy" && need(5)) {
        TZipBroker* dst = NewBroker();
        Free freeD{dst};
        dst->SetUseUTF8(utf8);
        dst->SetZipFileName(f[2]);
        z->SetZipFileName(f[1]);
        z->FSpecArgs()->Add(f[4]);
        err = z->CopyZippedFiles(dst, true, static_cast<TZBMergeOpts>(std::atoi(f[3].c_str())));
    } else if ((op == "details" || op == "refuse") && need(4)) {
        z->SetZipFileName(f[1]);
        const AnsiString text = f[3], refused = op == "refuse" ? f[2] : std::string();
        z->FSpecArgs()->Add(op == "refuse" ? AnsiString("*.*") : AnsiString(f[2]));
        err = z->ChangeFileDetails(
            [&](TZBDirRec* e, void*) {
                if (!refused.empty() && e->FileName() == refused) return -11310;
                return e->SetFileComment(text);
            },
            nullptr);
    } else if (op == "shown" && need(3)) {
        z->SetZipFileName(f[1]);
        const bool comment = f[2] == "comment";
        const AnsiString text = need(4) ? AnsiString(f[3]) : AnsiString();
        z->FSpecArgs()->Add("*.*");
        err = z->ChangeFileDetails(
            [&](TZBDirRec* e, void*) {
                auto* rec = dynamic_cast<TZBIRec*>(e);
                if (!comment) return e->SetFileName(e->FileName());
                return rec ? rec->SetNameComment(e->FileName(), text) : -10322;
            },
            nullptr);
    } else if (op == "indexof" && need(3)) {
        z->SetZipFileName(f[1]);
        const int i = z->IndexOf(f[2]);
        std::printf("INDEX %d %s\n", i, i >= 0 ? z->DirEntry(i)->FileName().c_str() : "");
        int idx = -1;
        while (z->Find(f[2], idx)) std::printf("FOUND %d\n", idx);
        err = z->ErrCode();
    } else {
        return false;
    }
    Report(z, err);
    return true;
}

// hold and release lines; false for any other line.
bool HoldLine(const std::vector<std::string>& f, std::map<std::string, HANDLE>& held) {
    if (f.size() < 2 || (f[0] != "hold" && f[0] != "release")) return false;
    auto at = held.find(f[1]);
    if (at != held.end()) {
        CloseHandle(at->second);
        held.erase(at);
    }
    bool ok = true;
    if (f[0] == "hold") {
        HANDLE h = CreateFileA(f[1].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok) held[f[1]] = h;
    }
    std::printf("RESULT %d 0\n", ok ? 0 : 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zbroads SCRIPT\n");
        return 2;
    }
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    RegisterUnit("ZipBroker", ZipBrokerInitialize, ZipBrokerFinalize);
    TUnitsScope units;
    std::ifstream in(argv[1], std::ios::binary);
    std::string line;
    int number = 0;
    std::map<std::string, HANDLE> held;
    struct Release {
        std::map<std::string, HANDLE>& Held;
        ~Release() {
            for (auto& h : Held) CloseHandle(h.second);
        }
    } release{held};
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = Fields(line);
        if (fields[0] == "exclude" && fields.size() >= 2) {
            g_exclude = fields[1];
            continue;
        }
        std::printf("CASE %d\n", number);
        std::fflush(stdout);
        if (HoldLine(fields, held)) continue;
        const bool ran = RunLine(fields);
        g_exclude.clear();
        if (!ran) {
            std::fprintf(stderr, "bad line %d: %s\n", number, line.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
