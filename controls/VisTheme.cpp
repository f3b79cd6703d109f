#include "controls/VisTheme.h"

#include "controls/VisApp.h"
#include "controls/VisHiddenWnd.h"
#include "base/ProcAddress.h"

namespace {

using HTHEME_ = HANDLE;
struct TUxTheme {
    HMODULE Module = nullptr;
    bool Tried = false;
    BOOL(WINAPI* IsThemeActive)() = nullptr;
    BOOL(WINAPI* IsAppThemed)() = nullptr;
    HTHEME_(WINAPI* OpenThemeData)(HWND, LPCWSTR) = nullptr;
    HRESULT(WINAPI* CloseThemeData)(HTHEME_) = nullptr;
    HRESULT(WINAPI* DrawThemeBackground)
    (HTHEME_, HDC, int, int, const RECT*, const RECT*) = nullptr;
    HRESULT(WINAPI* GetThemeBackgroundContentRect)
    (HTHEME_, HDC, int, int, const RECT*, RECT*) = nullptr;
    FARPROC GetThemeFont = nullptr;

    void Load() {
        if (Tried) return;
        Tried = true;
        const UINT oldMode = SetErrorMode(0x8000);
        Module = LoadLibraryA("uxtheme.dll");
        SetErrorMode(oldMode);
        if (!Module) return;
        auto get = [&](auto& fn, const char* name) {
            fn = ProcAddressAs<std::decay_t<decltype(fn)>>(Module, name);
        };
        get(IsThemeActive, "IsThemeActive");
        get(IsAppThemed, "IsAppThemed");
        get(OpenThemeData, "OpenThemeData");
        get(CloseThemeData, "CloseThemeData");
        get(DrawThemeBackground, "DrawThemeBackground");
        get(GetThemeBackgroundContentRect, "GetThemeBackgroundContentRect");
        GetThemeFont = GetProcAddress(Module, "GetThemeFont");
    }
    bool Active() {
        Load();
        return IsThemeActive && IsAppThemed && IsThemeActive() && IsAppThemed();
    }
    void Free() {
        if (Module) FreeLibrary(Module);
        *this = TUxTheme();
    }
};

TUxTheme GUx;
TVisThemeServices* GServices = nullptr;

// The platform's part of the "PROGRESS" class for an element (bar 1, vertical bar 2, chunk 3,
// vertical chunk 4).
int PartOf(TThemedProgress element) { return static_cast<int>(element) - 1; }

}  // namespace

FARPROC VisGetThemeFontProc() {
    GUx.Load();
    return GUx.GetThemeFont;
}

TVisThemeServices::TVisThemeServices() : FList(CreateObj<TStringList>()) {
    FStylesInUse = GUx.Active();
    FWindow = new TVisHiddenWnd(
        [this](UINT m, WPARAM w, LPARAM l, LRESULT& r) { return HandleMessage(m, w, l, r); });
}

TVisThemeServices::~TVisThemeServices() {
    delete FWindow;
    FList->Clear();
    FreeObj(FList);
}

HWND TVisThemeServices::WindowHandle() const { return FWindow ? FWindow->Handle() : nullptr; }

bool TVisThemeServices::ThemesEnabled() { return FEnabled && GUx.Active(); }

bool TVisThemeServices::HandleMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg != WM_THEMECHANGED) return false;
    ThemeChanged();
    result = 0;
    return true;
}

void TVisThemeServices::ThemeChanged() {
    TVisApplication* app = VisApplication();
    if (!app || !app->ThemesActive()) return;
    FInThemeChange = true;
    try {
        app->BroadcastThemeChange();
    } catch (...) {
        FInThemeChange = false;
        throw;
    }
    FInThemeChange = false;
}

void TVisThemeServices::DrawElement(TVisThemeMode mode, HDC dc, TThemedProgress element,
                                    const TRect& r, const TRect* clip) {
    const TVisThemeMode m = VisEffectiveThemeMode(mode);
    if (m == ttmNative) {
        if (FNative) FNative->DrawElement(dc, element, r, clip);
        return;
    }
    if (m != ttmPlatform || !GUx.OpenThemeData || !GUx.DrawThemeBackground) return;
    HTHEME_ th = GUx.OpenThemeData(nullptr, L"PROGRESS");
    if (!th) return;
    GUx.DrawThemeBackground(th, dc, PartOf(element), 0, r.ptr(), clip ? clip->ptr() : nullptr);
    GUx.CloseThemeData(th);
}

TRect TVisThemeServices::ContentRect(TVisThemeMode mode, HDC dc, TThemedProgress element,
                                     const TRect& r) {
    const TVisThemeMode m = VisEffectiveThemeMode(mode);
    if (m == ttmNative) return FNative ? FNative->ContentRect(dc, element, r) : r;
    if (m != ttmPlatform || !GUx.OpenThemeData || !GUx.GetThemeBackgroundContentRect) return r;
    HTHEME_ th = GUx.OpenThemeData(nullptr, L"PROGRESS");
    if (!th) return r;
    RECT out = r;
    if (FAILED(GUx.GetThemeBackgroundContentRect(th, dc, PartOf(element), 0, r.ptr(), &out)))
        out = r;
    GUx.CloseThemeData(th);
    return TRect(out);
}

TVisThemeServices* VisThemeServices() {
    if (!GServices) GServices = CreateObj<TVisThemeServices>();
    return GServices;
}

TVisThemeMode VisEffectiveThemeMode(TVisThemeMode mode) {
    if (mode == ttmNone) return ttmNone;
    if (mode >= ttmNative) {
        IVisNativeThemeEngine* e = GServices ? GServices->NativeEngine() : nullptr;
        if (e && e->Usable()) return mode;
    }
    TVisApplication* app = VisApplication();
    return app && app->ThemesActive() ? ttmPlatform : ttmNone;
}

void VisThemeFinalize() {
    FreeAndNil(GServices);
    GUx.Free();
}
