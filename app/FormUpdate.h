// The update form: stops the running product, downloads the update archive, unpacks it
// into the program folder and starts the product again.
#pragma once

#include "base/Forms.h"
#include "controls/VisProgress.h"
#include "http/NetHttpProt.h"
#include "ZipBroker/ZipBroker.h"

#include <vector>

class TFormUpdateMain : public TForm {
    UPD_CLASS(TFormUpdateMain)
public:
    explicit TFormUpdateMain(TComponent* owner);

    // Published fields, set by the form reader.
    TVisProgress* PrograsBar = nullptr;
    THttpCli* HttpCli = nullptr;
    TZipBroker* ZipBroker1 = nullptr;
    TVisProgress* VisProgressTotal = nullptr;

    // Published handlers, bound by name from the form resource.
    void FormShow(TObject* sender);
    void HttpCliDocData(TObject* sender, const void* buffer, int len);
    void FormActivate(TObject* sender);
    void HttpCliDocEnd(TObject* sender);
    void FormClose(TObject* sender, TCloseAction& action);

private:
    static AnsiString ProgramFolder();
    // The zip component's reports during the extraction: which entries it left out and why.
    void ZipMessage(TObject* sender, int id, const TZBString& text);
    void ZipSkipped(TObject* sender, const TZBString& name, TZBSkipType type, int& code);
    void ZipCRC32Error(TObject* sender, const TZBString& name, unsigned found, unsigned stored,
                       bool& keep);
    void EntryFailed(const AnsiString& name);
    // Puts the whole download in the archive's place when it is an archive; else FNotTaken
    // says why.
    bool TakeDownload();
    // Why a reply is no archive: its status, and what the zip component said of it.
    AnsiString NoArchive(const AnsiString& why) const;
    // Unpacks the archive (named relative to the program folder) under the record of the
    // unpack; the text of the box when anything was left out, after `context`.
    AnsiString Unpack(const AnsiString& archive, const AnsiString& context);
    // After a failed download: finishes the unpack a killed run left from the archive it
    // kept; the text of the box when that cannot be done (empty when it was).
    AnsiString FinishInterrupted();
    // Unpacks the archive a killed run kept; false when it is gone. `left` is the text of the
    // box when anything was left out, or the start of one that says the archive is gone.
    bool FinishKept(AnsiString& left);

    AnsiString PLIK;
    AnsiString HOST;
    AnsiString START;
    int32_t DLUGOSC = 0;
    // One request per run: later activations (after a message box, a window switch or a
    // failed download) must not start a second one.
    bool FRequestStarted = false;
    // The archive arrived whole and was handed to the zip component.
    bool FUnpacked = false;
    // What the extraction left out, shown once the download has returned (empty: nothing).
    AnsiString FIncomplete;
    // Why a whole reply did not become the archive.
    AnsiString FNotTaken;
    // A killed run left the record of its unpack, naming the archive it kept.
    bool FInterrupted = false;
    AnsiString FKeptArchive;
    std::vector<AnsiString> FFailedEntries;
    AnsiString FLastReason, FFirstReason;
    static constexpr DWORD kProcessEndWaitMs = 5000;
};

extern TFormUpdateMain* FormUpdateMain;

// The second bar after `received` bytes of `expected`: its value, the percentage held within
// the 32-bit range (the bar clamps it further), and its caption, the percentage as computed
// followed by " %". False when `expected` is 0: there is no percentage.
bool TotalProgress(int64_t received, int32_t expected, int32_t& value, AnsiString& caption);

// What one extraction did, from the zip component's counts and reports.
struct TExtractOutcome {
    int Files = 0;     // file entries the archive holds (folders are not counted)
    int Unpacked = 0;  // SuccessCnt: entries written, folders included
    int ErrCode = 0;
    AnsiString ErrMessage;
    AnsiString Reason;               // the message that came with the first failed entry
    std::vector<AnsiString> Failed;  // entries reported left out, each once, in order
};

// The text of the box that says the update was not completely installed; empty when every
// entry was unpacked. `context` (which unpack this was) comes before the reason. A few entries
// are named, then how many more.
AnsiString IncompleteUpdateText(const TExtractOutcome& o, const AnsiString& context = "");
extern const char* const IncompleteHead;  // how that text begins

// Registers the form class with the form reader.
void FormUpdateInitialize();
