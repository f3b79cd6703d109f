#include "app/FormUpdate.h"

#include "base/IniFiles.h"
#include "base/Streams.h"

#include <shellapi.h>

TFormUpdateMain* FormUpdateMain = nullptr;

const TClassInfo& TFormUpdateMain::StaticClassInfo() {
    static const TClassInfo ci{
        "TFormUpdateMain", &TForm::StaticClassInfo(), &CreateForReader<TFormUpdateMain>, {},
        {props::Method("FormShow", &TFormUpdateMain::FormShow),
         props::Method("HttpCliDocData", &TFormUpdateMain::HttpCliDocData),
         props::Method("FormActivate", &TFormUpdateMain::FormActivate),
         props::Method("HttpCliDocEnd", &TFormUpdateMain::HttpCliDocEnd),
         props::Method("FormClose", &TFormUpdateMain::FormClose)},
        {props::Field("PrograsBar", &TFormUpdateMain::PrograsBar),
         props::Field("HttpCli", &TFormUpdateMain::HttpCli),
         props::Field("ZipBroker1", &TFormUpdateMain::ZipBroker1),
         props::Field("VisProgressTotal", &TFormUpdateMain::VisProgressTotal)}};
    return ci;
}

TFormUpdateMain::TFormUpdateMain(TComponent* owner) : TForm(owner) {}

AnsiString TFormUpdateMain::ProgramFolder() {
    AnsiString exe = Application->ExeName();
    size_t p = exe.rfind('\\');
    return p == AnsiString::npos ? AnsiString() : exe.substr(0, p + 1);
}

void TFormUpdateMain::FormShow(TObject*) {
    std::unique_ptr<TRegIniFile> reg(new TRegIniFile("Software", KEY_ALL_ACCESS));
    reg->OpenKey("Velkar", true);
    int pid = reg->ReadInteger("Rostvin 2010", "CurrentProcessID", 0);
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(h, 0);
        CloseHandle(h);
    }

    std::unique_ptr<TIniFile> ini(new TIniFile(ProgramFolder() + "update.ini"));
    PLIK = ini->ReadString("UPDATE", "PLIK", "");
    HOST = ini->ReadString("UPDATE", "HOST", "");
    START = ini->ReadString("UPDATE", "START", "");
    DLUGOSC = ini->ReadInteger("UPDATE", "DLUGOSC", 1);

    HttpCli->SetURL(HOST + "/" + PLIK);
    HttpCli->SetRcvdStream(CreateObj<TFileStream>(ProgramFolder() + PLIK, fmCreate));
    Invalidate();
    Update();
}

void TFormUpdateMain::FormActivate(TObject*) {
    if (FRequestStarted || !HttpCli->GetRcvdStream()) return;
    FRequestStarted = true;
    try {
        HttpCli->Get();
    } catch (...) {
        TStream* s = HttpCli->GetRcvdStream();
        HttpCli->SetRcvdStream(nullptr);
        FreeObj(s);
    }
}

void TFormUpdateMain::HttpCliDocData(TObject*, const void*, int) {
    PrograsBar->SetUserValue(PrograsBar->UserValue() + 1);
    if (PrograsBar->UserValue() == 100) PrograsBar->SetUserValue(0);
    int64_t received = HttpCli->RcvdCount();
    PrograsBar->SetCaption(IntToStr(received));
    // A configured length of 0 has no percentage: the second bar is left alone.
    if (DLUGOSC != 0) {
        int64_t q = received * 100 / DLUGOSC;
        VisProgressTotal->SetUserValue(static_cast<int32_t>(q));
        VisProgressTotal->SetCaption(IntToStr(q) + " %");
    }
    Invalidate();
    Update();
}

void TFormUpdateMain::HttpCliDocEnd(TObject*) {
    PrograsBar->SetCaption("Please wait ...");
    PrograsBar->SetUserValue(100);
    AnsiString folder = ProgramFolder();
    TStream* s = HttpCli->GetRcvdStream();
    HttpCli->SetRcvdStream(nullptr);
    FreeObj(s);
    ZipBroker1->SetExtrBaseDir(folder);
    ZipBroker1->SetZipFileName(folder + PLIK);
    ZipBroker1->SetDLLDirectory(folder);
    ZipBroker1->Extract();
    Close();
}

void TFormUpdateMain::FormClose(TObject*, TCloseAction&) {
    if (START.empty()) return;
    ShellExecuteA(nullptr, nullptr, START.c_str(), nullptr, ProgramFolder().c_str(), SW_SHOW);
}

void FormUpdateInitialize() { RegisterComponentClass(TFormUpdateMain::StaticClassInfo()); }
