// A hidden top-level window whose messages go to a handler (theme services, timer pool).
// Top-level, not message-only, so that it hears broadcasts such as WM_THEMECHANGED.
#pragma once

#include "base/SysTypes.h"

#include <functional>

class TVisHiddenWnd {
public:
    // The handler returns true when it handled the message (result in `result`); everything
    // else goes to DefWindowProc. No exception leaves the window procedure.
    using THandler = std::function<bool(UINT msg, WPARAM w, LPARAM l, LRESULT& result)>;
    explicit TVisHiddenWnd(THandler handler);
    ~TVisHiddenWnd();
    TVisHiddenWnd(const TVisHiddenWnd&) = delete;
    TVisHiddenWnd& operator=(const TVisHiddenWnd&) = delete;
    HWND Handle() const { return FHandle; }

private:
    static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l);
    THandler FHandler;
    HWND FHandle = nullptr;
};
