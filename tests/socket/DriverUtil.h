// Output and message pump of the peer tests' driver programs (socket_driver, ssl_driver).
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

// One line of the driver's report, flushed at once: the test reads it while the driver runs.
inline void Out(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Dispatches this thread's messages, every pending one each round, until done() holds;
// false when timeoutMs passes first.
inline bool Pump(const std::function<bool()>& done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return false;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}
