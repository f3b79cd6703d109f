// What a read of stored data (a form) changed in objects that existed before it, put back when
// the read fails: what each class saves (TComponent::SaveState: names, parents with the order
// of their children and their windows, bounds, lists and menus with their items in order, list
// contents and settings, image lists' images, refilled collections), whatever road the change
// came by. Other properties a read sets keep the value read (the property tables only set).
//
// Each read opens its own TReadUndo, also one nested in another (a read run by an event of
// the read under way). Before an object changes for the first time in a read, whoever changes
// it saves, in the innermost read, the step that puts it back as it is now: the reader for the
// components whose blocks it reads (TComponent::SaveState), an object itself for changes that
// reach it from elsewhere (a list that an item leaves or joins). A nested read saves what it
// touches even when an outer read saved it first, and also what an outer read made: its
// put-back returns exactly what it changed, so that the read it was nested in finds all it
// holds where it left it. A read that fails runs its steps, last saved first, while what it
// made is still alive (a step takes its object out of what the read made), then frees what it
// made. A nested read that succeeds hands to the read around it the steps of what that read had
// not saved, and what it made; the outermost one drops them. Per thread.
//
// What is large (an image list's images, an item's content) is saved lazily: the step is saved
// at once, the copy it needs only when the object is about to change (TReadKeepers), and is
// charged to the read before it is made.
//
// Some of what goes back can only succeed once the rest is in place: a name taken back while
// another component still holds it, a window made again inside a parent whose own window is
// not back yet. Such parts are saved for a later phase (Later): after every placing step has
// run, each phase runs in turn over all objects, in the order they were saved: every name let
// go, then every name taken back, then the windows made again, then their order, then the
// focus.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class TReadUndo {
public:
    using TStep = std::function<void()>;
    enum TPhase {
        upLetGoName = 1,
        upTakeName,
        upMakeWindows,
        upOrderWindows,
        upFocus,
        upPhases
    };

    TReadUndo();
    // Not committed: its steps run (a nested read that fails puts back what it changed; its
    // caller may go on).
    ~TReadUndo();
    TReadUndo(const TReadUndo&) = delete;
    TReadUndo& operator=(const TReadUndo&) = delete;

    // The read succeeded: the read it is nested in, if any, takes over the steps of what it had
    // not saved, and what this one made.
    void Commit();
    // Runs this read's steps, last saved first, then the later phases.
    // A step that fails does not stop the others; the result tells what failed (empty: all
    // went back).
    std::string Rollback();

    // Whether a read is under way on this thread (and no steps are being run).
    static bool Active();
    // obj was made by the innermost read: that read never saves it (it frees it on failure).
    static void Made(const void* obj);
    // Saves what `save` gives (the step that puts obj back as it is now) in the innermost read,
    // once per read: not outside a read, nor for an object that read made, nor while steps are
    // being run.
    static void Save(const void* obj, const std::function<TStep()>& save);
    // While obj is being saved (from its SaveState): a part of putting it back that runs in
    // `phase`, after all placing steps. The first saved for an object and phase counts.
    static void Later(const void* obj, TPhase phase, TStep step);
    // obj is being freed: its step is not run, and a saved list of objects leaves it out.
    static void Gone(const void* obj);
    // Whether obj was freed since the step running now was saved (outside steps: at all). An
    // address taken again by a new object is gone only for what was saved before.
    static bool IsGone(const void* obj);
    // Whether obj was freed after `when` (a time of Now()).
    static bool IsGoneSince(const void* obj, uint64_t when);
    // The time on this thread's clock of frees and saves (0 outside any read).
    static uint64_t Now();

private:
    struct TJournal;
    TReadUndo* FOuter;
    TJournal* FJournal;
    bool FDone = false;
    bool FRunning = false;  // its steps are being run: nothing is saved in it meanwhile
};

// The copies that steps saved lazily wait for (a member of the object they copy). Wait() gives
// a saved step its slot, empty until the object is about to change; Keep(copy), called then,
// fills every slot still empty with one copy (charged by `copy` before it is made). A slot
// whose step is gone is dropped.
template <class T> class TReadKeepers {
public:
    using TSlot = std::shared_ptr<std::shared_ptr<T>>;
    TSlot Wait() {
        Drop();
        auto slot = std::make_shared<std::shared_ptr<T>>();
        FWaiting.push_back(slot);
        return slot;
    }
    void Keep(const std::function<std::shared_ptr<T>()>& copy) {
        if (FWaiting.empty()) return;
        std::shared_ptr<T> made;
        for (auto& w : FWaiting)
            if (TSlot s = w.lock(); s && !*s) {
                if (!made) made = copy();
                *s = made;
            }
        FWaiting.clear();
    }

private:
    void Drop() {
        FWaiting.erase(
            std::remove_if(FWaiting.begin(), FWaiting.end(),
                           [](const std::weak_ptr<std::shared_ptr<T>>& w) { return w.expired(); }),
            FWaiting.end());
    }
    std::vector<std::weak_ptr<std::shared_ptr<T>>> FWaiting;
};
