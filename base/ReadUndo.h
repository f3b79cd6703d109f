// What a read of stored data (a form) changed in objects that existed before it, put back when
// the read fails: what each class saves (TComponent::SaveState: names, parents with the order
// of their children and their windows, bounds, lists and menus with their items in order, list
// contents and settings, image lists' images, refilled collections), whatever road the change
// came by. Other properties a read sets keep the value read (the property tables only set).
//
// The outermost read opens a TReadUndo; a read nested in it joins it. Before such an object
// changes for the first time in the read, whoever changes it saves the step that puts it back
// as it is now: the reader for the components whose blocks it reads (TComponent::SaveState),
// an object itself for changes that reach it from elsewhere (a list that an item leaves or
// joins). A read that fails runs the saved steps, last saved first, while what it made is still
// alive (a step takes its object out of what the read made), then frees what it made; one that
// succeeds drops them. Per thread.
//
// Some of what goes back can only succeed once the rest is in place: a name taken back while
// another component still holds it, a window made again inside a parent whose own window is
// not back yet. Such parts are saved for a later phase (Later): after every placing step has
// run, each phase runs in turn over all objects, in the order they were saved: every name let
// go, then every name taken back, then the windows made again, then their order.
#pragma once

#include <functional>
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
        upPhases
    };

    TReadUndo();
    // Not committed: the steps saved since it opened run (a nested read that fails puts back
    // what it changed; its caller may go on).
    ~TReadUndo();
    TReadUndo(const TReadUndo&) = delete;
    TReadUndo& operator=(const TReadUndo&) = delete;

    // The read succeeded: its steps are kept only for the read it is nested in, if any.
    void Commit();
    // Runs the steps saved since this scope opened, last saved first, then the later phases.
    // A step that fails does not stop the others; the result tells what failed (empty: all
    // went back).
    std::string Rollback();

    // Whether a read is under way on this thread (and no steps are being run).
    static bool Active();
    // obj was made by the read under way: it is never saved (the read frees it on failure).
    static void Made(const void* obj);
    // Saves what `save` gives (the step that puts obj back as it is now), once per read: not
    // outside a read, nor for an object the read made, nor while steps are being run.
    static void Save(const void* obj, const std::function<TStep()>& save);
    // While obj is being saved (from its SaveState): a part of putting it back that runs in
    // `phase`, after all placing steps. The first saved for an object and phase counts.
    static void Later(const void* obj, TPhase phase, TStep step);
    // obj is being freed: its step is not run, and a saved list of objects leaves it out.
    static void Gone(const void* obj);
    static bool IsGone(const void* obj);
    // Once the steps have run: obj (made by the read) is alive, whatever object was freed at
    // its address before, so that IsGone tells when it goes.
    static void Alive(const void* obj);

private:
    TReadUndo* FOuter;
    size_t FFirst = 0;  // the first of the steps that are this scope's
    bool FDone = false;
};
