// Driver of the black-box tests: extracts one archive through TZipBroker and prints what the
// component reported.
//   zbextract ZIP DEST [--dll DIR] [--password PW] [--test] [--flat] [--keep] [--attended]
//             [--no-pumping]   (the component's NoPumping: no message pump in the callbacks)
// Prints "MSG <id> <text>" for every OnMessage, then "RESULT <ErrCode> <SuccessCnt>".
// Exit code 0 when ErrCode is 0, else 1; 2 for bad arguments.
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Units.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zbextract ZIP DEST [options]\n");
        return 2;
    }
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    RegisterUnit("ZipBroker", ZipBrokerInitialize, ZipBrokerFinalize);
    TUnitsScope units;
    TZipBroker* z = CreateComponent<TZipBroker>(nullptr);
    z->Unattended = true;
    TZBExtrOpts opts{ExtrDirNames, ExtrOverWrite, ExtrForceDirs};
    for (int i = 3; i < argc; ++i) {
        const AnsiString a = argv[i];
        if (a == "--dll" && i + 1 < argc)
            z->DLLDirectory = argv[++i];
        else if (a == "--password" && i + 1 < argc)
            z->SetPassword(argv[++i]);
        else if (a == "--test")
            opts.Include(ExtrTest);
        else if (a == "--flat")
            opts.Exclude(ExtrDirNames);
        else if (a == "--keep")
            opts.Exclude(ExtrOverWrite);
        else if (a == "--attended")
            z->Unattended = false;
        else if (a == "--no-pumping")
            z->NoPumping = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            FreeObj(z);
            return 2;
        }
    }
    z->OnMessage = TZBMessageEvent([](TObject*, int id, const TZBString& text) {
        std::printf("MSG %d %s\n", id, text.c_str());
    });
    z->SetExtrOptions(opts);
    z->ExtrBaseDir = argv[2];
    z->SetZipFileName(argv[1]);
    const int err = z->Extract();
    std::printf("RESULT %d %d\n", err, z->SuccessCnt());
    std::fflush(stdout);
    FreeObj(z);
    return err == 0 ? 0 : 1;
}
