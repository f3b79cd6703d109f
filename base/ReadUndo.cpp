#include "base/ReadUndo.h"

#include "base/LoadBudget.h"

#include <exception>

namespace {

struct TJournal {
    struct TEntry {
        const void* Obj;
        int Phase;  // 0: a placing step
        TReadUndo::TStep Step;
    };
    std::vector<TEntry> Steps;
    std::unordered_set<const void*> Saved;                       // objects saved or made
    std::unordered_set<const void*> Later[TReadUndo::upPhases];  // objects with a later part
    std::unordered_set<const void*> Freed;                       // objects freed meanwhile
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
        for (auto& s : tJournal->Later) s.clear();
        tJournal->Freed.clear();
    }
}

std::string TReadUndo::Rollback() {
    FDone = true;
    TJournal& j = *tJournal;
    if (j.Running) return std::string();
    j.Running = true;
    // Putting back is not a read: nothing it brings in is charged to the read that failed.
    TLoadBudgetPause pause;
    std::vector<TJournal::TEntry> mine(std::make_move_iterator(j.Steps.begin() + FFirst),
                                       std::make_move_iterator(j.Steps.end()));
    j.Steps.resize(FFirst);
    for (const auto& e : mine) {
        j.Saved.erase(e.Obj);
        j.Later[e.Phase].erase(e.Obj);
    }
    std::string failed;
    auto run = [&](TJournal::TEntry& e) {
        if (j.Freed.count(e.Obj)) return;
        try {
            e.Step();
        } catch (const std::exception& x) {
            if (failed.empty()) failed = x.what();
        } catch (...) {
            if (failed.empty()) failed = "unknown error";
        }
    };
    for (size_t k = mine.size(); k-- > 0;)
        if (mine[k].Phase == 0) run(mine[k]);
    for (int phase = 1; phase < upPhases; ++phase)
        for (auto& e : mine)
            if (e.Phase == phase) run(e);
    j.Running = false;
    return failed;
}

bool TReadUndo::Active() { return tJournal && !tJournal->Running; }

void TReadUndo::Made(const void* obj) {
    if (Active()) tJournal->Saved.insert(obj);
}

void TReadUndo::Gone(const void* obj) {
    if (tJournal) tJournal->Freed.insert(obj);
}

bool TReadUndo::IsGone(const void* obj) { return tJournal && tJournal->Freed.count(obj); }

void TReadUndo::Alive(const void* obj) {
    if (tJournal) tJournal->Freed.erase(obj);
}

void TReadUndo::Save(const void* obj, const std::function<TStep()>& save) {
    if (!Active() || !obj || tJournal->Saved.count(obj)) return;
    TStep step = save();
    tJournal->Saved.insert(obj);
    if (step) tJournal->Steps.push_back({obj, 0, std::move(step)});
}

void TReadUndo::Later(const void* obj, TPhase phase, TStep step) {
    if (!Active() || !obj || !step || !tJournal->Later[phase].insert(obj).second) return;
    tJournal->Steps.push_back({obj, phase, std::move(step)});
}
