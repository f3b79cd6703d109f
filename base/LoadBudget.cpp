#include "base/LoadBudget.h"

namespace {
// The outermost budget of this thread's read under way.
thread_local TLoadBudget* tCurrent = nullptr;
}  // namespace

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

void TLoadBudget::Charge(uint64_t bytes, uint32_t handles) {
    if (bytes > Remaining())
        throw EReadError(Format("The data passes what one load may bring (%llu bytes)",
                                static_cast<unsigned long long>(kMaxLoadBytes)));
    if (handles > HandlesRemaining())
        throw EReadError(Format("The data passes the system handles one load may take (%u)",
                                static_cast<unsigned>(kMaxLoadHandles)));
    if (!tCurrent) return;
    tCurrent->FRemaining -= bytes;
    tCurrent->FHandles -= handles;
}
