// How much memory one read of stored data may bring in, whatever road it comes by: a list's
// file or stream, a form (text or resource), a picture, an Assign between lists. The outermost
// read opens a TLoadBudget; reads nested in it (an item inside a list's file, a picture inside
// a form) join the same one, so many small records cannot add up past it. Per thread.
//
// Charged, before the memory is taken: payload bytes as read, what they decode or expand to
// (a bitmap's pixels, a string list's lines), and each record's own objects. A charge that
// passes what is left raises EReadError and leaves the budget as it was. Outside any read a
// charge is checked against a whole budget on its own.
#pragma once

#include "base/SysUtils.h"

#include <cstdint>

// What one read may bring in, all its records together; also the most one picture may hold.
constexpr uint64_t kMaxLoadBytes = uint64_t(128) << 20;

class TLoadBudget {
public:
    TLoadBudget();
    ~TLoadBudget();
    TLoadBudget(const TLoadBudget&) = delete;
    TLoadBudget& operator=(const TLoadBudget&) = delete;

    // What the read under way may still bring in (kMaxLoadBytes outside any read).
    static uint64_t Remaining();
    // Whether bytes more would still fit.
    static bool Fits(uint64_t bytes) { return bytes <= Remaining(); }
    // Takes bytes from the read under way; EReadError when they do not fit.
    static void Charge(uint64_t bytes);

private:
    friend class TLoadBudgetPause;
    TLoadBudget* FOuter;
    uint64_t FRemaining = kMaxLoadBytes;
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
