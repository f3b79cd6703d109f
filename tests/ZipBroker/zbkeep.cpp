// Driver of the tests where one component is kept while others write its archive: reads one
// operation per line from stdin, all on the same TZipBroker (its model stays between lines),
// so that a test can change the file between the read and the edit.
// Lines (fields separated by tabs):
//   open ZIP                     a new component (the old one goes) whose ZipFileName is ZIP
//   list                         prints "ENTRY <name>" for each entry of the model
//   delete NAME                  Delete
//   rename SOURCE DEST           Rename with one item
//   details NAME TEXT            ChangeFileDetails of NAME: TEXT becomes its comment
//   setname NAME NEWNAME         ChangeFileDetails of NAME through SetFileName
//   sfx                          ConvertToSFX (the stub from the program folder)
//   add ROOT NAME [span]         Add the file NAME of folder ROOT (span: zwoDiskSpan)
//   stream NAME [span]           AddStreamToFile of the bytes "streamed" under NAME
//   merge SRCZIP                 AddZippedFiles of every entry of SRCZIP (mrgAlways)
//   copyin SRCZIP NAME           CopyZippedFiles of NAME from SRCZIP into this archive,
//                                deleted from SRCZIP
//   copyout DESTZIP NAME         CopyZippedFiles of NAME from this archive into DESTZIP,
//                                deleted from this archive
//   copyto DESTZIP NAME          the same, kept in this archive (also "copykeep")
//   mergeout DESTZIP [NAME]      AddZippedFiles into DESTZIP of NAME (every entry when
//                                none) from this archive (mrgAlways)
//   mergeconfirm SRCZIP          AddZippedFiles of every entry of SRCZIP with mrgConfirm
//   readspan OUT / writespan OUT ReadSpan / WriteSpan from this archive's name to OUT
//   hold FILE                    FILE opened for writing (shared for everything) and kept
//                                open, as another program writing it would; "letgo" closes
// Each line ends with "RESULT <ErrCode> <SuccessCnt>" and "END" (messages come before as
// "MSG <id> <text>"). The driver ends at the end of its input.
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Streams.h"
#include "base/Units.h"

#include <windows.h>

#include <cstdio>
#include <iostream>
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

TZipBroker* NewBroker() {
    TZipBroker* z = CreateComponent<TZipBroker>(nullptr);
    z->Unattended = true;
    z->OnMessage = TZBMessageEvent([](TObject*, int id, const TZBString& text) {
        std::printf("MSG %d %s\n", id, text.c_str());
    });
    return z;
}

struct TFree {
    TObject* O;
    ~TFree() { FreeObj(O); }
};

int Details(TZipBroker* z, const std::string& name, const std::string& text, bool asName) {
    z->FSpecArgs()->Clear();
    z->FSpecArgs()->Add(name);
    return z->ChangeFileDetails(
        [&](TZBDirRec* e, void*) {
            return asName ? e->SetFileName(text) : e->SetFileComment(text);
        },
        nullptr);
}

// The lines that write from the kept component z into another archive, or stand for another
// program holding a file; false for any other line.
bool RunOutwardLine(TZipBroker* z, const std::vector<std::string>& f) {
    static HANDLE held = INVALID_HANDLE_VALUE;
    const std::string& op = f[0];
    int err = 0;
    if (op == "hold" && f.size() >= 2) {
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = CreateFileA(f[1].c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        err = held == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
        std::printf("RESULT %d 0\n", err);
        return true;
    }
    if (op == "letgo") {
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        std::printf("RESULT 0 0\n");
        return true;
    }
    const bool copy = (op == "copyto" || op == "copykeep") && f.size() >= 3;
    if (!z || !(copy || (op == "mergeout" && f.size() >= 2))) return false;
    TZipBroker* other = NewBroker();
    TFree freeO{other};
    other->SetZipFileName(f[1]);
    z->FSpecArgs()->Clear();
    z->FSpecArgsExcl()->Clear();
    if (copy) {
        z->FSpecArgs()->Add(f[2]);
        err = z->CopyZippedFiles(other, false, mrgAlways);
    } else {
        z->FSpecArgs()->Add(f.size() >= 3 ? f[2] : std::string("*.*"));
        err = other->AddZippedFiles(z, mrgAlways);
    }
    std::printf("RESULT %d %d\n", err, z->SuccessCnt());
    return true;
}

// The merge with a box to confirm, and the roads that write the kept component's set under
// another name; false for any other line.
bool RunOutLine(TZipBroker* z, const std::vector<std::string>& f, int& err) {
    const std::string& op = f[0];
    if (f.size() < 2) return false;
    if (op == "mergeconfirm") {
        TZipBroker* src = NewBroker();
        TFree freeS{src};
        src->SetZipFileName(f[1]);
        src->FSpecArgs()->Add("*.*");
        err = z->AddZippedFiles(src, mrgConfirm);
        return true;
    }
    if (op == "readspan" || op == "writespan") {
        AnsiString out = f[1];
        err = op == "readspan" ? z->ReadSpan(z->GetZipFileName(), out)
                               : z->WriteSpan(z->GetZipFileName(), out);
        if (err < 0) err = -err;
        return true;
    }
    return false;
}

// One line on the kept component z (made by "open"); false for a line it cannot run.
bool RunLine(TZipBroker*& z, const std::vector<std::string>& f) {
    const std::string& op = f[0];
    auto need = [&](size_t n) { return f.size() >= n; };
    if (RunOutwardLine(z, f)) return true;
    if (op == "open" && need(2)) {
        FreeObj(z);
        z = NewBroker();
        z->SetZipFileName(f[1]);
        std::printf("RESULT %d %d\n", z->ErrCode(), z->Count());
        return true;
    }
    if (!z) return false;
    int err = 0;
    z->FSpecArgs()->Clear();
    z->FSpecArgsExcl()->Clear();
    z->SetWriteOptions(TZBWriteOpts{});
    if (op == "list") {
        for (int i = 0; i < z->Count(); ++i)
            std::printf("ENTRY %s\n", z->DirEntry(i)->FileName().c_str());
        err = z->ErrCode();
    } else if (op == "delete" && need(2)) {
        z->FSpecArgs()->Add(f[1]);
        err = z->Delete();
    } else if (op == "rename" && need(3)) {
        z->SetAddOptions(TZBAddOpts{AddDirNames});
        TZBRenameRec item;
        item.Source = f[1];
        item.Dest = f[2];
        TList list;
        list.Add(&item);
        err = z->Rename(list, 0, static_cast<TZBRenameOpts>(0));
    } else if (op == "details" && need(3)) {
        err = Details(z, f[1], f[2], false);
    } else if (op == "setname" && need(3)) {
        z->SetAddOptions(TZBAddOpts{AddDirNames});
        err = Details(z, f[1], f[2], true);
    } else if (op == "sfx") {
        err = z->ConvertToSFX();
    } else if (op == "add" && need(3)) {
        z->RootDir = f[1];
        z->SetAddOptions(TZBAddOpts{AddDirNames});
        if (need(4) && f[3] == "span") z->SetWriteOptions(TZBWriteOpts{zwoDiskSpan});
        z->FSpecArgs()->Add(f[2]);
        err = z->Add();
    } else if (op == "stream" && need(2)) {
        if (need(3) && f[2] == "span") z->SetWriteOptions(TZBWriteOpts{zwoDiskSpan});
        static const char data[] = "streamed";
        z->ZipStream()->SetSize(0);
        z->ZipStream()->Write(data, sizeof data - 1);
        err = z->AddStreamToFile(f[1], 0, 0);
    } else if (op == "merge" && need(2)) {
        TZipBroker* src = NewBroker();
        TFree freeS{src};
        src->SetZipFileName(f[1]);
        src->FSpecArgs()->Add("*.*");
        err = z->AddZippedFiles(src, mrgAlways);
    } else if ((op == "copyin" || op == "copyout") && need(3)) {
        TZipBroker* other = NewBroker();
        TFree freeO{other};
        other->SetZipFileName(f[1]);
        TZipBroker* from = op == "copyin" ? other : z;
        TZipBroker* to = op == "copyin" ? z : other;
        from->FSpecArgs()->Clear();
        from->FSpecArgs()->Add(f[2]);
        err = from->CopyZippedFiles(to, true, mrgAlways);
    } else if (!RunOutLine(z, f, err)) {
        return false;
    }
    std::printf("RESULT %d %d\n", err, z->SuccessCnt());
    return true;
}

}  // namespace

int main() {
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    RegisterUnit("ZipBroker", ZipBrokerInitialize, ZipBrokerFinalize);
    TUnitsScope units;
    TZipBroker* z = nullptr;
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!RunLine(z, Fields(line))) {
            std::printf("BAD %s\n", line.c_str());
            status = 2;
        }
        std::printf("END\n");
        std::fflush(stdout);
    }
    FreeObj(z);
    return status;
}
