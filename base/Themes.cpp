/*
 * Draws the progress bar's parts through uxtheme functions that are looked up at run time. The
 * constructor fills the function pointers, Theme opens the PROGRESS theme data when it is first
 * needed, and DrawElement and ContentRect both work through that cached handle. While the handle
 * is open the system is not asked again whether themes are on, so a theme change takes effect here
 * after UpdateThemes has closed it.
 */
#include "base/Themes.h"

#include "base/SysUtils.h"

namespace {
using OpenFn = HANDLE(WINAPI*)(HWND, LPCWSTR);
using CloseFn = HRESULT(WINAPI*)(HANDLE);
using DrawFn = HRESULT(WINAPI*)(HANDLE, HDC, int, int, const RECT*, const RECT*);
using ContentFn = HRESULT(WINAPI*)(HANDLE, HDC, int, int, const RECT*, RECT*);
using BoolFn = BOOL(WINAPI*)();

TThemeServices* gThemes = nullptr;

// The progress parts have no states of their own.
constexpr int kNoState = 0;
}  // namespace

// Relies on the enumerators running in the order of the part ids, shifted by one: tpChunk is 4 and
// gives part 3.
int ThemedProgressPart(TThemedProgress element) {
    return element >= tpBar && element <= tpChunkVert ? static_cast<int>(element) - 1 : 0;
}

TThemeServices::TThemeServices() {
    {
        TErrorModeOff off(SEM_NOOPENFILEERRORBOX);
        FLib = LoadLibraryA("uxtheme.dll");
    }
    if (!FLib) return;
    FOpen = reinterpret_cast<void*>(GetProcAddress(FLib, "OpenThemeData"));
    FClose = reinterpret_cast<void*>(GetProcAddress(FLib, "CloseThemeData"));
    FDrawBackground = reinterpret_cast<void*>(GetProcAddress(FLib, "DrawThemeBackground"));
    FContentRect = reinterpret_cast<void*>(GetProcAddress(FLib, "GetThemeBackgroundContentRect"));
    FIsActive = reinterpret_cast<void*>(GetProcAddress(FLib, "IsThemeActive"));
    FIsAppThemed = reinterpret_cast<void*>(GetProcAddress(FLib, "IsAppThemed"));
    FGetThemeFont = GetProcAddress(FLib, "GetThemeFont");
    // FDrawBackground doubles as the flag that ThemesAvailable tests, so one missing required
    // function clears it. GetThemeFont is optional and stays out of the test.
    if (!FOpen || !FClose || !FContentRect || !FIsActive || !FIsAppThemed)
        FDrawBackground = nullptr;
}

TThemeServices::~TThemeServices() {
    // Closing the theme data calls into the library, so it must come before FreeLibrary.
    UpdateThemes();
    if (FLib) FreeLibrary(FLib);
}

bool TThemeServices::ThemesEnabled() {
    if (!ThemesAvailable()) return false;
    return reinterpret_cast<BoolFn>(FIsActive)() && reinterpret_cast<BoolFn>(FIsAppThemed)();
}

void* TThemeServices::Theme() {
    // A failed open leaves FTheme null, and the next call tries again.
    if (!FTheme && ThemesEnabled()) FTheme = reinterpret_cast<OpenFn>(FOpen)(nullptr, L"PROGRESS");
    return FTheme;
}

void TThemeServices::UpdateThemes() {
    if (FTheme) reinterpret_cast<CloseFn>(FClose)(FTheme);
    FTheme = nullptr;
}

void TThemeServices::DrawElement(HDC dc, TThemedProgress element, const TRect& r,
                                 const TRect* clip) {
    void* t = Theme();
    if (!t) return;
    reinterpret_cast<DrawFn>(FDrawBackground)(t, dc, ThemedProgressPart(element), kNoState, r.ptr(),
                                              clip ? clip->ptr() : nullptr);
}

TRect TThemeServices::ContentRect(HDC dc, TThemedProgress element, const TRect& r) {
    void* t = Theme();
    if (!t) return r;
    RECT out = r;
    if (FAILED(reinterpret_cast<ContentFn>(FContentRect)(t, dc, ThemedProgressPart(element),
                                                         kNoState, r.ptr(), &out)))
        return r;
    return TRect(out);
}

TThemeServices* ThemeServices() {
    if (!gThemes) gThemes = new TThemeServices;
    return gThemes;
}

void ThemesFinalize() {
    delete gThemes;
    gThemes = nullptr;
}
