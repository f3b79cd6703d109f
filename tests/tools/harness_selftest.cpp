// Tests that misbehave on request, so the harness itself can be checked: a crash, a failed
// assertion and a hang must each come out of ctest as a failure within its time-out. Without
// the variable they pass, and they run with the rest of the suite.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

bool Asked(const char* what) {
    const char* v = std::getenv("UPD_HARNESS_MISBEHAVE");
    return v && std::strcmp(v, what) == 0;
}

}  // namespace

TEST(HarnessSelf, CrashOnRequest) {
    if (Asked("crash")) {
        volatile int* p = nullptr;
        *p = 1;
    }
    SUCCEED();
}

TEST(HarnessSelf, FailureOnRequest) { EXPECT_FALSE(Asked("fail")); }

TEST(HarnessSelf, HangOnRequest) {
    while (Asked("hang")) Sleep(1000);
    SUCCEED();
}
