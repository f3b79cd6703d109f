// How much memory one read of stored data may bring in, whatever road it comes by: a list's
// file or stream, a form (text or resource), a picture, an Assign between lists. The outermost
// read opens a TLoadBudget; reads nested in it (an item inside a list's file, a picture inside
// a form) join the same one, so many small records cannot add up past it. Per thread.
//
// Charged, before the memory is taken, where it is taken: payload bytes as read, what they
// decode or expand to (a bitmap's pixels, a string list's lines), each record's own objects,
// each value and component a form reader makes (a component as measured on the heap: the least
// of its class before it is made, the rest after); the system handles (GDI bitmaps and DCs) a
// read takes; and the windowed controls it makes (each takes a window once shown).
// A charge that passes what is left raises EReadError and leaves the budget as it was. Outside
// any read a charge is checked against a whole budget on its own.
#pragma once

#include "base/SysUtils.h"

#include <cstdint>

// What one read may bring in, all its records together; also the most one picture may hold.
constexpr uint64_t kMaxLoadBytes = uint64_t(128) << 20;
// GDI handles one read may take. A process has 10,000 of them in all, and its windows, its
// drawing and the lists it already holds need theirs: a file of many tiny pictures must be
// refused long before the system refuses a handle somewhere else.
constexpr uint32_t kMaxLoadHandles = 4000;
// Windowed controls one read may make. A process has 10,000 window handles (USER objects) in
// all, shared with its menus and its other forms; a form of tens of thousands of buttons must
// be refused before it takes them (and the window server with them).
constexpr uint32_t kMaxLoadWindows = 4000;
// The system hands out pixel memory of a DIB section in whole pages.
constexpr uint64_t kLoadPageBytes = 4096;
// What one object a read makes costs at the least (the object, its name, its owner's entry): a
// collection item, a component of a class not made before (one is charged what it takes).
constexpr uint64_t kLoadObjectCost = 256;
// What one line of a string list costs besides its text (the string and its entry): lines of
// nothing but their breaks would otherwise grow some fortyfold once split.
constexpr uint64_t kLoadLineCost = sizeof(AnsiString) + 2 * sizeof(void*);

// The memory a DIB section of these pixel bytes really takes.
constexpr uint64_t DibSectionBytes(uint64_t pixelBytes) {
    return (pixelBytes + kLoadPageBytes - 1) / kLoadPageBytes * kLoadPageBytes;
}

class TLoadBudget {
public:
    TLoadBudget();
    ~TLoadBudget();
    TLoadBudget(const TLoadBudget&) = delete;
    TLoadBudget& operator=(const TLoadBudget&) = delete;

    // Whether a read is under way on this thread.
    static bool Reading();
    // What the read under way may still bring in (kMaxLoadBytes outside any read).
    static uint64_t Remaining();
    // GDI handles the read under way may still take (kMaxLoadHandles outside any read).
    static uint32_t HandlesRemaining();
    // Whether bytes more would still fit.
    static bool Fits(uint64_t bytes) { return bytes <= Remaining(); }
    // Windowed controls the read under way may still make (kMaxLoadWindows outside any read).
    static uint32_t WindowsRemaining();
    // The one decision: may the read under way take `bytes` more memory, `handles` more GDI
    // handles and `windows` more windowed controls? Takes them; EReadError when they do not
    // fit, leaving the budget as it was.
    static void Charge(uint64_t bytes, uint32_t handles = 0, uint32_t windows = 0);

private:
    friend class TLoadBudgetPause;
    TLoadBudget* FOuter;
    uint64_t FRemaining = kMaxLoadBytes;
    uint32_t FHandles = kMaxLoadHandles;
    uint32_t FWindows = kMaxLoadWindows;
};

// What the heap takes for a block of n bytes: the bytes rounded up to its granule of two
// pointers, and a header of two pointers.
constexpr uint64_t HeapBlockBytes(uint64_t n) {
    constexpr uint64_t g = 2 * sizeof(void*);
    return (n + g - 1) / g * g + g;
}

// The heap this thread takes while it is open: every block operator new hands out, at what the
// heap takes for it (HeapBlockBytes), less the blocks operator delete takes back. What a
// constructor makes cannot be told from its class, so it is measured. Measures nest.
class THeapMeasure {
public:
    THeapMeasure();
    ~THeapMeasure();
    THeapMeasure(const THeapMeasure&) = delete;
    THeapMeasure& operator=(const THeapMeasure&) = delete;

    // What the heap holds more than when the measure began (0 when it holds less).
    uint64_t Taken() const;

private:
    int64_t FStart;
};

// Sets the read under way aside meanwhile: what runs here (putting back what a failed read
// changed) is not charged to it, and a read opened here has a budget of its own.
class TLoadBudgetPause {
public:
    TLoadBudgetPause();
    ~TLoadBudgetPause();
    TLoadBudgetPause(const TLoadBudgetPause&) = delete;
    TLoadBudgetPause& operator=(const TLoadBudgetPause&) = delete;

private:
    TLoadBudget* FPaused;
};
