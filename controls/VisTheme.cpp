/*
 * Draws and measures themed progress elements through an attached native engine or the platform's
 * theme services, as VisEffectiveThemeMode decides on each call. A hidden window receives
 * WM_THEMECHANGED and hands it to ThemeChanged, which updates the platform's themes before the
 * application broadcasts the change. One shared instance holds the engine pointer until
 * VisThemeFinalize.
 */
#include "controls/VisTheme.h"

#include "controls/VisApp.h"
#include "controls/VisHiddenWnd.h"

namespace {
TVisThemeServices* GServices = nullptr;
}  // namespace

FARPROC VisGetThemeFontProc() { return ThemeServices()->GetThemeFontProc(); }

TVisThemeServices::TVisThemeServices() : FList(CreateObj<TStringList>()) {
    FStylesInUse = ThemeServices()->ThemesEnabled();
    FWindow = new TVisHiddenWnd(
        [this](UINT m, WPARAM w, LPARAM l, LRESULT& r) { return HandleMessage(m, w, l, r); });
}

TVisThemeServices::~TVisThemeServices() {
    // The window goes first, because its handler calls back into this object.
    delete FWindow;
    FList->Clear();
    FreeObj(FList);
}

HWND TVisThemeServices::WindowHandle() const { return FWindow ? FWindow->Handle() : nullptr; }

bool TVisThemeServices::ThemesEnabled() { return FEnabled && ThemeServices()->ThemesEnabled(); }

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
    ThemeServices()->UpdateThemes();
    try {
        app->BroadcastThemeChange();
    } catch (...) {
        // Cleared on the throwing path too, or InThemeChange() would stay true after a failed
        // broadcast.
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
    if (m == ttmPlatform) ThemeServices()->DrawElement(dc, element, r, clip);
}

TRect TVisThemeServices::ContentRect(TVisThemeMode mode, HDC dc, TThemedProgress element,
                                     const TRect& r) {
    const TVisThemeMode m = VisEffectiveThemeMode(mode);
    // With no theme to ask, the whole of r counts as content.
    if (m == ttmNative) return FNative ? FNative->ContentRect(dc, element, r) : r;
    return m == ttmPlatform ? ThemeServices()->ContentRect(dc, element, r) : r;
}

TVisThemeServices* VisThemeServices() {
    if (!GServices) GServices = CreateObj<TVisThemeServices>();
    return GServices;
}

TVisThemeMode VisEffectiveThemeMode(TVisThemeMode mode) {
    if (mode == ttmNone) return ttmNone;
    // A native mode without a usable engine falls through to the platform check, so it ends as
    // ttmPlatform while the application's themes are active and as ttmNone otherwise.
    if (mode >= ttmNative) {
        // Reads GServices directly, so a query does not create the singleton.
        IVisNativeThemeEngine* e = GServices ? GServices->NativeEngine() : nullptr;
        if (e && e->Usable()) return mode;
    }
    TVisApplication* app = VisApplication();
    return app && app->ThemesActive() ? ttmPlatform : ttmNone;
}

void VisThemeFinalize() { FreeAndNil(GServices); }
