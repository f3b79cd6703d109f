/*
 * Creates an invisible popup window and passes its messages to a C++ handler, falling back to
 * DefWindowProcA. The window starts with the default procedure and is switched to Proc once its
 * object pointer is stored, so messages sent during creation never reach the handler.
 */
#include "controls/VisHiddenWnd.h"

#include "base/Forms.h"

namespace {
const char* const ClassNameText = "TVisHiddenWindow";

ATOM RegisterOnce() {
    static ATOM atom = 0;
    if (atom) return atom;
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = ClassNameText;
    atom = RegisterClassA(&wc);
    // Any nonzero value serves as success, because windows are created by class name, not by atom.
    if (!atom && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) atom = 1;
    return atom;
}
}  // namespace

TVisHiddenWnd::TVisHiddenWnd(THandler handler) : FHandler(std::move(handler)) {
    if (!RegisterOnce()) RaiseLastOSError();
    FHandle = CreateWindowExA(WS_EX_TOOLWINDOW, ClassNameText, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!FHandle) RaiseLastOSError();
    // The pointer must be in place before Proc is, as Proc finds its object through it.
    SetWindowLongPtrA(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrA(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TVisHiddenWnd::Proc));
}

TVisHiddenWnd::~TVisHiddenWnd() {
    if (!FHandle) return;
    // Destruction sends further messages; the default procedure takes them so the handler is not
    // called on a dying object.
    SetWindowLongPtrA(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
    DestroyWindow(FHandle);
}

LRESULT CALLBACK TVisHiddenWnd::Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<TVisHiddenWnd*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (self && self->FHandler) {
        try {
            LRESULT result = 0;
            if (self->FHandler(msg, w, l, result)) return result;
        } catch (...) {
            // A handler's failure must not cross the window procedure: the application shows it.
            if (Application) Application->HandleException(nullptr);
        }
    }
    return DefWindowProcA(h, msg, w, l);
}
