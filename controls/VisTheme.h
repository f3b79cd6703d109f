// Theme services: the library's theme modes mapped onto the platform's visual styles (through the
// class layer's theme services, which hold uxtheme) and the theme-change broadcast.
#pragma once

#include "base/Classes.h"
#include "base/Themes.h"
#include "base/Types.h"
#include "controls/VisClass.h"

class TVisHiddenWnd;

// A native theme engine that a program may attach (none of this system does).
class IVisNativeThemeEngine {
public:
    virtual ~IVisNativeThemeEngine() = default;
    virtual bool Usable() = 0;
    virtual void DrawElement(HDC dc, TThemedProgress element, const TRect& r,
                             const TRect* clip) = 0;
    virtual TRect ContentRect(HDC dc, TThemedProgress element, const TRect& r) = 0;
};

class TVisThemeServices : public TObject {
public:
    TVisThemeServices();
    ~TVisThemeServices() override;
    const char* ClassName() const override { return "TVisThemeServices"; }

    // The platform's themes are available and switched on for this program.
    bool ThemesEnabled();
    bool StylesInUseAtStart() const { return FStylesInUse; }
    bool InThemeChange() const { return FInThemeChange; }
    IVisNativeThemeEngine* NativeEngine() const { return FNative; }
    void SetNativeEngine(IVisNativeThemeEngine* e) { FNative = e; }
    HWND WindowHandle() const;

    void DrawElement(TVisThemeMode mode, HDC dc, TThemedProgress element, const TRect& r,
                     const TRect* clip);
    TRect ContentRect(TVisThemeMode mode, HDC dc, TThemedProgress element, const TRect& r);
    // Runs what WM_THEMECHANGED runs on the hidden window.
    void ThemeChanged();

private:
    bool HandleMessage(UINT msg, WPARAM w, LPARAM l, LRESULT& result);
    TVisHiddenWnd* FWindow = nullptr;
    bool FInThemeChange = false;
    bool FStylesInUse = false;
    IVisNativeThemeEngine* FNative = nullptr;
    TStringList* FList;
    bool FEnabled = true;
};

// The singleton, made on first use.
TVisThemeServices* VisThemeServices();
TVisThemeMode VisEffectiveThemeMode(TVisThemeMode mode);
// uxtheme's GetThemeFont, or nullptr (looked up when the theme library is first loaded).
FARPROC VisGetThemeFontProc();
// Frees the singleton (unit finalisation); the theme library goes with the class layer's theme
// services.
void VisThemeFinalize();
