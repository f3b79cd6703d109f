// What a read of stored data (a form) changed in objects that existed before it, put back when
// the read fails: what each class saves (TComponent::SaveState: names, parents with the order
// of their children, bounds, lists and menus with their items in order, list contents and
// settings, refilled collections), whatever road the change came by. Other properties a read
// sets keep the value read (the property tables only set).
//
// The outermost read opens a TReadUndo; a read nested in it joins it. Before such an object
// changes for the first time in the read, whoever changes it saves the step that puts it back
// as it is now: the reader for the components whose blocks it reads (TComponent::SaveState),
// an object itself for changes that reach it from elsewhere (a list that an item leaves or
// joins). A read that fails runs the saved steps, last saved first, while what it made is still
// alive (a step takes its object out of what the read made), then frees what it made; one that
// succeeds drops them. Per thread.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

class TReadUndo {
public:
    using TStep = std::function<void()>;

    TReadUndo();
    // Not committed: the steps saved since it opened run (a nested read that fails puts back
    // what it changed; its caller may go on).
    ~TReadUndo();
    TReadUndo(const TReadUndo&) = delete;
    TReadUndo& operator=(const TReadUndo&) = delete;

    // The read succeeded: its steps are kept only for the read it is nested in, if any.
    void Commit();
    // Runs the steps saved since this scope opened, last saved first, now.
    void Rollback();

    // Whether a read is under way on this thread (and no steps are being run).
    static bool Active();
    // obj was made by the read under way: it is never saved (the read frees it on failure).
    static void Made(const void* obj);
    // Saves what `save` gives (the step that puts obj back as it is now), once per read: not
    // outside a read, nor for an object the read made, nor while steps are being run.
    static void Save(const void* obj, const std::function<TStep()>& save);
    // obj is being freed: its step is not run, and a saved list of objects leaves it out.
    static void Gone(const void* obj);
    static bool IsGone(const void* obj);

private:
    TReadUndo* FOuter;
    size_t FFirst = 0;  // the first of the steps that are this scope's
    bool FDone = false;
};
