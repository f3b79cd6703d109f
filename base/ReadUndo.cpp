#include "base/ReadUndo.h"

#include "base/LoadBudget.h"

namespace {

struct TJournal {
    struct TEntry {
        const void* Obj;
        TReadUndo::TStep Step;
    };
    std::vector<TEntry> Steps;
    std::unordered_set<const void*> Saved;  // objects saved or made
    std::unordered_set<const void*> Freed;  // objects freed meanwhile
    bool Running = false;
};

thread_local TReadUndo* tOutermost = nullptr;
thread_local TJournal* tJournal = nullptr;

}  // namespace

TReadUndo::TReadUndo() : FOuter(tOutermost) {
    if (!FOuter) {
        tOutermost = this;
        tJournal = new TJournal;
    }
    FFirst = tJournal->Steps.size();
}

TReadUndo::~TReadUndo() {
    if (!FDone) Rollback();
    if (!FOuter) {
        delete tJournal;
        tJournal = nullptr;
        tOutermost = nullptr;
    }
}

void TReadUndo::Commit() {
    FDone = true;
    if (!FOuter) {
        tJournal->Steps.clear();
        tJournal->Saved.clear();
        tJournal->Freed.clear();
    }
}

void TReadUndo::Rollback() {
    FDone = true;
    TJournal& j = *tJournal;
    if (j.Running) return;
    j.Running = true;
    // Putting back is not a read: nothing it brings in is charged to the read that failed.
    TLoadBudgetPause pause;
    while (j.Steps.size() > FFirst) {
        TJournal::TEntry e = std::move(j.Steps.back());
        j.Steps.pop_back();
        j.Saved.erase(e.Obj);
        if (j.Freed.count(e.Obj)) continue;
        try {
            e.Step();
        } catch (...) {}
    }
    j.Running = false;
}

bool TReadUndo::Active() { return tJournal && !tJournal->Running; }

void TReadUndo::Made(const void* obj) {
    if (Active()) tJournal->Saved.insert(obj);
}

void TReadUndo::Gone(const void* obj) {
    if (tJournal) tJournal->Freed.insert(obj);
}

bool TReadUndo::IsGone(const void* obj) { return tJournal && tJournal->Freed.count(obj); }

void TReadUndo::Save(const void* obj, const std::function<TStep()>& save) {
    if (!Active() || !obj || tJournal->Saved.count(obj)) return;
    TStep step = save();
    tJournal->Saved.insert(obj);
    if (step) tJournal->Steps.push_back({obj, std::move(step)});
}
