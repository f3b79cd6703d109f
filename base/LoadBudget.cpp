#include "base/LoadBudget.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The outermost budget of this thread's read under way.
thread_local TLoadBudget* tCurrent = nullptr;

// Heap measures open on any thread: while there are none, an allocation costs one load more.
std::atomic<int> gMeasures{0};
// This thread's open measures, and the heap it has taken while any was open.
thread_local int tMeasures = 0;
thread_local int64_t tHeapTaken = 0;

bool Measuring() { return gMeasures.load(std::memory_order_relaxed) != 0 && tMeasures != 0; }
}  // namespace

// The program's operator new and delete, so that a measure sees every block (the library of the
// language is linked in statically: its own allocations come here too). The array and
// no-throw forms of the library call these.
void* operator new(std::size_t n) {
    // A block of no bytes is one of 1, as delete will find it.
    if (n == 0) n = 1;
    void* p = std::malloc(n);
    if (!p) throw std::bad_alloc();
    if (Measuring()) tHeapTaken += static_cast<int64_t>(HeapBlockBytes(n));
    return p;
}

void operator delete(void* p) noexcept {
    if (p && Measuring()) tHeapTaken -= static_cast<int64_t>(HeapBlockBytes(_msize(p)));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

THeapMeasure::THeapMeasure() {
    gMeasures.fetch_add(1, std::memory_order_relaxed);
    ++tMeasures;
    FStart = tHeapTaken;
}

THeapMeasure::~THeapMeasure() {
    --tMeasures;
    gMeasures.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t THeapMeasure::Taken() const {
    return tHeapTaken > FStart ? static_cast<uint64_t>(tHeapTaken - FStart) : 0;
}

TLoadBudget::TLoadBudget() : FOuter(tCurrent) {
    if (!FOuter) tCurrent = this;
}

TLoadBudget::~TLoadBudget() {
    if (!FOuter) tCurrent = nullptr;
}

bool TLoadBudget::Reading() { return tCurrent != nullptr; }

TLoadBudgetPause::TLoadBudgetPause() : FPaused(tCurrent) { tCurrent = nullptr; }

TLoadBudgetPause::~TLoadBudgetPause() { tCurrent = FPaused; }

uint64_t TLoadBudget::Remaining() { return tCurrent ? tCurrent->FRemaining : kMaxLoadBytes; }

uint32_t TLoadBudget::HandlesRemaining() { return tCurrent ? tCurrent->FHandles : kMaxLoadHandles; }

uint32_t TLoadBudget::WindowsRemaining() { return tCurrent ? tCurrent->FWindows : kMaxLoadWindows; }

void TLoadBudget::Charge(uint64_t bytes, uint32_t handles, uint32_t windows) {
    if (bytes > Remaining())
        throw EReadError(Format("The data passes what one load may bring (%llu bytes)",
                                static_cast<unsigned long long>(kMaxLoadBytes)));
    if (handles > HandlesRemaining())
        throw EReadError(Format("The data passes the system handles one load may take (%u)",
                                static_cast<unsigned>(kMaxLoadHandles)));
    if (windows > WindowsRemaining())
        throw EReadError(Format("The data passes the windowed controls one load may make (%u)",
                                static_cast<unsigned>(kMaxLoadWindows)));
    if (!tCurrent) return;
    tCurrent->FRemaining -= bytes;
    tCurrent->FHandles -= handles;
    tCurrent->FWindows -= windows;
}
