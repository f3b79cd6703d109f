#include "app/FormUpdate.h"

#include "app/UpdateFiles.h"
#include "ZipBroker/ZBIRec.h"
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
    const AnsiString folder = ProgramFolder();
    // A name that ends the path names a folder (no "update.ini", no PLIK): creating it fails
    // with the error the user has always seen, and nothing is downloaded.
    if (ExtractFileName(folder + PLIK).empty()) CreateObj<TFileStream>(folder + PLIK, fmCreate);
    // What a killed run left: the engine's half-written files, and the record of its unpack.
    RemoveEngineLeftovers(folder);
    FInterrupted = ReadUnpackRecord(folder, FKeptArchive);
    // The archive in the folder may be the only one that can finish an interrupted unpack:
    // the download goes beside it until it is whole.
    HttpCli->SetRcvdStream(CreateObj<TFileStream>(DownloadName(folder + PLIK), fmCreate));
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
    if (FUnpacked) {
        // Told here, once the client is done, and before the product starts again: the user
        // must not take a mix of old and new files for the new version.
        if (!FIncomplete.empty()) {
            Application->MessageBox(FIncomplete, Application->Title(), MB_OK | MB_ICONSTOP);
            Close();
        }
        return;
    }

    // Nothing usable arrived: the archive in the folder stays as it was. Say why, finish an
    // interrupted unpack from that archive, and give the user the product back.
    TStream* s = HttpCli->GetRcvdStream();
    HttpCli->SetRcvdStream(nullptr);
    FreeObj(s);
    DeleteFileA(DownloadName(ProgramFolder() + PLIK).c_str());
    if (failure.empty()) failure = FNotTaken.empty() ? NoArchive(AnsiString()) : FNotTaken;
    AnsiString text = "The update could not be downloaded: " + failure;
    if (FInterrupted) {
        const AnsiString left = FinishInterrupted();
        if (!left.empty()) text += "\r\n" + left;
    }
    Application->MessageBox(text, Application->Title(), MB_OK | MB_ICONSTOP);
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
    PrograsBar->SetCaption("Please wait ...");
    PrograsBar->SetUserValue(100);
    TStream* s = HttpCli->GetRcvdStream();
    HttpCli->SetRcvdStream(nullptr);
    // On the disk before the record that names it.
    FlushFileBuffers(static_cast<THandleStream*>(s)->Handle());
    FreeObj(s);
    if (!TakeDownload()) return;
    FUnpacked = true;
    const AnsiString text = Unpack(PLIK, AnsiString());
    if (!FIncomplete.empty() && !text.empty()) FIncomplete += "\r\n";
    FIncomplete += text;
    if (FIncomplete.empty()) Close();
}

bool TFormUpdateMain::TakeDownload() {
    const AnsiString archive = ProgramFolder() + PLIK;
    const AnsiString download = DownloadName(archive);
    // A reply that is no archive (the page of a proxy or a portal) must not take the place of
    // the archive that can finish an update.
    ZipBroker1->SetUnattended(true);
    ZipBroker1->SetZipFileName(download);
    if (ZipBroker1->ErrCode() != 0 || ZipBroker1->Count() == 0) {
        FNotTaken = NoArchive(ZipBroker1->ErrMessage());
        return false;
    }
    // The new archive may hold only the files it changes: the unpack a killed run left is
    // finished first, so that no file of the version before it stays beside the new ones.
    AnsiString left;
    if (FInterrupted && FinishKept(left)) FIncomplete = left;
    DWORD error = 0;
    if (!ReplaceArchive(download, archive, error)) {
        FNotTaken = "it could not be saved as " + archive + " (" + SysErrorMessage(error) + ")";
        return false;
    }
    return true;
}

AnsiString TFormUpdateMain::NoArchive(const AnsiString& why) const {
    return "the server sent no archive (" + IntToStr(HttpCli->StatusCode()) + " " +
           HttpCli->ReasonPhrase() + (why.empty() ? AnsiString() : ": " + why) + ")";
}

AnsiString TFormUpdateMain::FinishInterrupted() {
    PrograsBar->SetCaption("Please wait ...");
    PrograsBar->SetUserValue(100);
    Invalidate();
    Update();
    AnsiString left;
    if (!FinishKept(left))
        left = IncompleteHead + left + ", and its archive \"" + FKeptArchive + "\" is missing";
    if (left.empty()) return left;
    return left + "\r\nRun the updater again when the update can be downloaded.";
}

bool TFormUpdateMain::FinishKept(AnsiString& left) {
    left = "an earlier update was interrupted";
    if (FKeptArchive.empty() || !FileExists(ProgramFolder() + FKeptArchive)) return false;
    left = Unpack(FKeptArchive, left + " and could not be finished from " + FKeptArchive + ": ");
    return true;
}

AnsiString TFormUpdateMain::Unpack(const AnsiString& archive, const AnsiString& context) {
    const AnsiString folder = ProgramFolder();
    // A run may unpack twice: what the first left out is not the second's.
    FFailedEntries.clear();
    FFirstReason.clear();
    FLastReason.clear();
    // Until every entry is in place the product may be part old and part new: the record
    // tells the next run which archive finishes it.
    if (!WriteUnpackRecord(folder, archive))
        return IncompleteHead + context +
               "nothing was unpacked: " + SysErrorMessage(GetLastError());
    // The form tells every failure of the extraction in one box of its own, so the component
    // shows none, and an encrypted entry fails instead of asking for a password.
    ZipBroker1->SetUnattended(true);
    ZipBroker1->OnMessage = TZBMessageEvent(this, &TFormUpdateMain::ZipMessage);
    ZipBroker1->OnSkipped = TZBSkippedEvent(this, &TFormUpdateMain::ZipSkipped);
    ZipBroker1->OnCRC32Error = TZBCRC32ErrorEvent(this, &TFormUpdateMain::ZipCRC32Error);
    ZipBroker1->SetExtrBaseDir(folder);
    // The name alone may be the one read before another archive took its place.
    ZipBroker1->SetZipFileName(AnsiString());
    ZipBroker1->SetZipFileName(folder + archive);
    ZipBroker1->SetDLLDirectory(folder);
    // Held while the entries go in: an entry of the same name must not take the record's place.
    HANDLE record = CreateFileA(UnpackRecordName(folder).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ZipBroker1->Extract();
    if (record != INVALID_HANDLE_VALUE) CloseHandle(record);

    TExtractOutcome o;
    for (int i = 0; i < ZipBroker1->Count(); ++i) {
        const TZBDirEntry* e = ZipBroker1->DirEntry(i);
        if (e && !(e->StatusBits() & zsbDirOnly)) ++o.Files;
    }
    o.Unpacked = ZipBroker1->SuccessCnt();
    o.ErrCode = ZipBroker1->ErrCode();
    o.ErrMessage = ZipBroker1->ErrMessage();
    o.Reason = FFirstReason;
    o.Failed = FFailedEntries;
    const AnsiString text = IncompleteUpdateText(o, context);
    if (text.empty()) RemoveUnpackRecord(folder);
    return text;
}

void TFormUpdateMain::ZipMessage(TObject*, int id, const TZBString& text) {
    // The engine tells why before it reports the entry it leaves out; messages without an id
    // are progress and trace.
    if (id != 0) FLastReason = text;
}

void TFormUpdateMain::ZipSkipped(TObject*, const TZBString& name, TZBSkipType, int&) {
    EntryFailed(name);
}

void TFormUpdateMain::ZipCRC32Error(TObject*, const TZBString& name, unsigned, unsigned,
                                    bool& keep) {
    // A file whose data are known to be wrong is never kept.
    keep = false;
    EntryFailed(name);
}

void TFormUpdateMain::EntryFailed(const AnsiString& name) {
    if (FFirstReason.empty()) FFirstReason = FLastReason;
    FLastReason.clear();
    if (std::find(FFailedEntries.begin(), FFailedEntries.end(), name) == FFailedEntries.end())
        FFailedEntries.push_back(name);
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

const char* const IncompleteHead = "The update was not completely installed: ";

AnsiString IncompleteUpdateText(const TExtractOutcome& o, const AnsiString& context) {
    const int shortfall = std::max(0, o.Files - o.Unpacked);
    const int missing = std::max(static_cast<int>(o.Failed.size()), shortfall);
    // An error with nothing unpacked: the archive could not be read or the engine not run.
    if (missing == 0 && !(o.ErrCode != 0 && o.Unpacked == 0)) return AnsiString();

    AnsiString reason = !o.Reason.empty() ? o.Reason : o.ErrMessage;
    if (reason.empty())
        reason = IntToStr(missing) + " of " + IntToStr(o.Files) + " entries were not unpacked";
    AnsiString text = IncompleteHead + context + reason;
    if (!o.Failed.empty()) {
        constexpr size_t kNamed = 3;
        text += "\r\nNot unpacked:";
        for (size_t i = 0; i < o.Failed.size() && i < kNamed; ++i)
            text += (i == 0 ? " " : ", ") + o.Failed[i];
        const int more = missing - static_cast<int>(std::min(o.Failed.size(), kNamed));
        if (more > 0) text += " and " + IntToStr(more) + " more";
    }
    return text;
}

void FormUpdateInitialize() { RegisterComponentClass(TFormUpdateMain::StaticClassInfo()); }
