#include "base/ReadUndo.h"

#include "base/LoadBudget.h"

#include <exception>
#include <unordered_map>

struct TReadUndo::TJournal {
    struct TEntry {
        const void* Obj;
        int Phase;      // 0: a placing step
        uint64_t Made;  // when it was saved: what was freed before is not what it holds
        TReadUndo::TStep Step;
    };
    std::vector<TEntry> Steps;
    std::unordered_set<const void*> Saved;                       // objects saved
    std::unordered_set<const void*> Made;                        // objects this read made
    std::unordered_set<const void*> Later[TReadUndo::upPhases];  // objects with a later part
};

namespace {

// The reads under way on this thread, innermost first through FOuter; what they all share.
struct TThreadReads {
    TReadUndo* Innermost = nullptr;
    // When each address was last freed, on a clock that also marks each step saved: an address
    // freed and then taken by a new object is gone only for what was saved before it was freed.
    std::unordered_map<const void*, uint64_t> Freed;
    uint64_t Clock = 0;
    uint64_t Since = 0;  // while a step runs: when it was saved
};

thread_local TThreadReads* tReads = nullptr;

}  // namespace

TReadUndo::TReadUndo() : FJournal(new TJournal) {
    if (!tReads) tReads = new TThreadReads;
    FOuter = tReads->Innermost;
    tReads->Innermost = this;
}

TReadUndo::~TReadUndo() {
    if (!FDone) Rollback();
    delete FJournal;
    tReads->Innermost = FOuter;
    if (!FOuter) {
        delete tReads;
        tReads = nullptr;
    }
}

void TReadUndo::Commit() {
    FDone = true;
    TJournal& mine = *FJournal;
    if (FOuter) {
        // What the outer read saved or made before, it put back itself; the rest was as before
        // it when this read saved it.
        TJournal& outer = *FOuter->FJournal;
        auto knows = [&](const void* obj) {
            return outer.Saved.count(obj) || outer.Made.count(obj);
        };
        for (auto& e : mine.Steps) {
            if (knows(e.Obj) || mine.Made.count(e.Obj)) continue;
            if (e.Phase && !outer.Later[e.Phase].insert(e.Obj).second) continue;
            outer.Steps.push_back(std::move(e));
        }
        for (const void* obj : mine.Saved)
            if (!outer.Made.count(obj)) outer.Saved.insert(obj);
        outer.Made.insert(mine.Made.begin(), mine.Made.end());
    }
    mine.Steps.clear();
    mine.Saved.clear();
    mine.Made.clear();
    for (auto& s : mine.Later) s.clear();
}

std::string TReadUndo::Rollback() {
    FDone = true;
    if (FRunning) return std::string();
    // A read that an event of a step runs (a handler that reads at every resize) has its own.
    FRunning = true;
    // Putting back is not a read: nothing it brings in is charged to the read that failed.
    TLoadBudgetPause pause;
    std::vector<TJournal::TEntry> mine = std::move(FJournal->Steps);
    FJournal->Steps.clear();
    FJournal->Saved.clear();
    for (auto& s : FJournal->Later) s.clear();
    std::string failed;
    auto run = [&](TJournal::TEntry& e) {
        // Saved before this read made it (a nested read in its making): it is freed.
        if (IsGoneSince(e.Obj, e.Made) || FJournal->Made.count(e.Obj)) return;
        const uint64_t since = tReads->Since;
        struct TRestore {
            uint64_t& Since;
            uint64_t Was;
            ~TRestore() { Since = Was; }
        } restore{tReads->Since, since};
        tReads->Since = e.Made;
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
    FRunning = false;
    return failed;
}

bool TReadUndo::Active() {
    return tReads && tReads->Innermost && !tReads->Innermost->FDone && !tReads->Innermost->FRunning;
}

void TReadUndo::Made(const void* obj) {
    if (Active()) tReads->Innermost->FJournal->Made.insert(obj);
}

void TReadUndo::Gone(const void* obj) {
    if (tReads) tReads->Freed[obj] = ++tReads->Clock;
}

bool TReadUndo::IsGone(const void* obj) { return IsGoneSince(obj, tReads ? tReads->Since : 0); }

bool TReadUndo::IsGoneSince(const void* obj, uint64_t when) {
    if (!tReads) return false;
    auto it = tReads->Freed.find(obj);
    return it != tReads->Freed.end() && it->second > when;
}

uint64_t TReadUndo::Now() { return tReads ? ++tReads->Clock : 0; }

void TReadUndo::Save(const void* obj, const std::function<TStep()>& save) {
    if (!Active() || !obj) return;
    TJournal& j = *tReads->Innermost->FJournal;
    if (j.Saved.count(obj) || j.Made.count(obj)) return;
    const uint64_t now = ++tReads->Clock;
    TStep step = save();
    j.Saved.insert(obj);
    if (step) j.Steps.push_back({obj, 0, now, std::move(step)});
}

void TReadUndo::Later(const void* obj, TPhase phase, TStep step) {
    if (!Active() || !obj || !step) return;
    TJournal& j = *tReads->Innermost->FJournal;
    if (!j.Later[phase].insert(obj).second) return;
    j.Steps.push_back({obj, phase, tReads->Clock, std::move(step)});
}
