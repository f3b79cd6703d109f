// The edit level of the worker chain (TZBCore < TZBWAux < TZBWorker < TZBDLLOpr): the archive
// edits the component does without the engine (delete, list, walk, comment) and the steps
// every edit shares: fetching the model for editing, rewriting through a temporary file
// that replaces the archive only when it is complete, and reloading after a write.
#pragma once

#include "ZipBroker/ZBWAux.h"

#include <vector>

class TZBDirEntry;

class TZBDirRec;

// ForEach's function: (entry, caller's data) -> 0 to go on, else stop with that value.
using TZBForEachFunction = std::function<int(TZBDirEntry*, void*)>;
// ChangeFileDetails' function: (entry to change, caller's data) -> 0, else the entry's error.
using TZBChangeFunction = std::function<int(TZBDirRec*, void*)>;

class TZBWorker : public TZBWAux {
public:
    explicit TZBWorker(TCustomZipBroker* owner) : TZBWAux(owner) {}
    const char* ClassName() const override { return "TZBWorker"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;
    void Start() override;
    void Clear() override;

    void Delete();
    // The entries an operation chose in the current model, by their place in it: the model
    // they were chosen in is the one listed with Stamp.
    struct TZBChosen {
        int Stamp = 0;
        std::vector<int> Indexes;
    };
    // The entries now selected in the current model (empty when there is none).
    TZBChosen Selected() const;
    // Deletes exactly the chosen entries, as Delete would; kept (may be null) names the
    // entries that were left on purpose, for the exclude list. Refuses (10322) when the
    // model is no longer the one they were chosen in.
    void DeleteChosen(const TZBChosen& chosen, TStrings* kept);
    void List();
    int ForEach(const TZBForEachFunction& fn, void* data);
    void SetZipComment(const AnsiString& comment);
    int ChangeFileDetails(const TZBChangeFunction& fn, void* data);
    // items: pointers to TZBRenameRec; their slashes become backslashes in place.
    void Rename(TList* items, int dateTime, TZBRenameOpts option);
    // Run on the destination's worker: copies the source's selected entries into this archive.
    // sourceRewritten: the source is written back from its model afterwards (a copy with
    // delete), so each of its entries is checked against the file before anything is written.
    void AddZippedFiles(TZBWorker* source, TZBMergeOpts option, bool sourceRewritten = false);

    TZBZipFile* ZipForEdit(bool mustBeValid, bool checkDisk);
    int Rewrite(TZBZipFile* archive, int expected, bool all);
    bool HasArchiveStub(const AnsiString& name);
    bool CanWrite(const AnsiString& name, bool removableAllowed);
    // Raises 11051 when the archive's file may not be written.
    void CheckWritable();
    // Puts the edited archive in the place of the one it was read from.
    int RecreateAfterEdit(TZBZipFile* edited);
    int ReplaceArchiveFile(TZBZipFile* edited);

protected:
    struct TRenameContext;
    static int RenameEntry(TZBDirRec* entry, void* context);
    void CheckSource(TZBZipFile* source);
    int WriteMerged(TZBZipFile* dest, int destCount, TZBZipFile* source, int sourceCount,
                    bool sourceRewritten);
    // The new archive's end records must read back as written, with the expected number
    // of entries.
    int CheckWritten(const TZBZipFile* written, int expected);
    // Selects in z by specs less excludes (this worker's own lists when none are given);
    // this worker's lists then become the operation's result lists, the specs that matched
    // nothing in the exclude list with reason 11, each reported. false when a report asks
    // to stop.
    bool SelectForEdit(TZBZipFile* z, int& selected, TStrings* specs = nullptr,
                       TStrings* excludes = nullptr);
    // After a write: the model goes, and the directory is read again (its entries taken
    // from FWritten when a rewrite left one).
    void Reload();
    // Removes the count entries selected in z (the rest of Delete once they are chosen).
    void RemoveSelected(TZBZipFile* z, int count);

    // The model a plain rewrite just put in the archive's place, for Reload; owned.
    TZBZipFile* FWritten = nullptr;
};
