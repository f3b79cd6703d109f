// Shared fixture of the class-layer tests: the units initialised once per process, a fresh
// application object per test, and a helper that answers message boxes from another thread.
#pragma once

#include "base/Forms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

void EnsureBaseUnits();

class BaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Watches the window list from a second thread for a dialog box of this process with the given
// title, reads its text and presses its button `buttonId`. Stops after `timeoutMs`.
class TBoxAnswerer {
public:
    TBoxAnswerer(const std::string& title, int buttonId, int timeoutMs = 10000);
    ~TBoxAnswerer();
    // Waits for the thread; true when a box was found and answered.
    bool Join();
    std::string Text() const { return FText; }

private:
    void Run();
    std::string FTitle;
    int FButton;
    int FTimeout;
    std::string FText;
    std::atomic<bool> FAnswered{false};
    std::thread FThread;
};

// Posts WM_QUIT after ms milliseconds unless cancelled: keeps a faulty loop from hanging a test.
class TLoopGuard {
public:
    explicit TLoopGuard(unsigned ms);
    ~TLoopGuard();
    bool Fired() const;

private:
    UINT_PTR FTimer;
};
