#include "app/FormUpdate.h"

#include "base/IniFiles.h"
#include "base/Streams.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>

TFormUpdateMain* FormUpdateMain = nullptr;

const TClassInfo& TFormUpdateMain::StaticClassInfo() {
    static const TClassInfo ci{
        "TFormUpdateMain",
        &TForm::StaticClassInfo(),
        &CreateForReader<TFormUpdateMain>,
        {},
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
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        // Its files are about to be overwritten: let it end first, but never wait for long.
        if (TerminateProcess(h, 0)) WaitForSingleObject(h, kProcessEndWaitMs);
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
    if (FRequestStarted) return;
    FRequestStarted = true;
    if (!HttpCli->GetRcvdStream()) {
        // The show step failed and its error has been shown: with nothing to download, a
        // frameless window would stay with no way to close it. Close, and give the product back.
        Close();
        return;
    }
    AnsiString failure;
    try {
        HttpCli->Get();
    } catch (const Exception& e) {
        failure = e.Message();
    } catch (...) {
        failure = "unknown error";
    }
    if (FUnpacked) return;

    // Nothing usable arrived: close the file, say why, and give the user the product back.
    TStream* s = HttpCli->GetRcvdStream();
    HttpCli->SetRcvdStream(nullptr);
    FreeObj(s);
    if (failure.empty())
        failure = "the server sent no archive (" + IntToStr(HttpCli->StatusCode()) + " " +
                  HttpCli->ReasonPhrase() + ")";
    Application->MessageBox("The update could not be downloaded: " + failure, Application->Title(),
                            MB_OK | MB_ICONSTOP);
    Close();
}

void TFormUpdateMain::HttpCliDocData(TObject*, const void*, int) {
    PrograsBar->SetUserValue(PrograsBar->UserValue() + 1);
    if (PrograsBar->UserValue() == 100) PrograsBar->SetUserValue(0);
    int64_t received = HttpCli->RcvdCount();
    PrograsBar->SetCaption(IntToStr(received));
    int32_t value = 0;
    AnsiString caption;
    if (TotalProgress(received, DLUGOSC, value, caption)) {
        VisProgressTotal->SetUserValue(value);
        VisProgressTotal->SetCaption(caption);
    }
    Invalidate();
    Update();
}

void TFormUpdateMain::HttpCliDocEnd(TObject*) {
    // Only a complete successful reply is the archive. The body of a relocation is dropped by
    // the client, which goes on to the new place; any other reply is a failed download,
    // reported once Get returns.
    const int status = HttpCli->StatusCode();
    if (status < 200 || status > 299 || FUnpacked) return;
    FUnpacked = true;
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

bool TotalProgress(int64_t received, int32_t expected, int32_t& value, AnsiString& caption) {
    // A configured length of 0 has no percentage: the bar is left alone.
    if (expected == 0) return false;
    const int64_t q = received * 100 / expected;
    // Narrowed without the clamp, a percentage past 2^31 would empty the bar.
    value = static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
    caption = IntToStr(q) + " %";
    return true;
}

void FormUpdateInitialize() { RegisterComponentClass(TFormUpdateMain::StaticClassInfo()); }
