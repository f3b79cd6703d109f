// Theme services: the system's visual styles for the parts the controls draw themed (the
// progress bar's track and chunks). uxtheme.dll is loaded on first use; without it, or with
// themes off, ThemesEnabled() is false and nothing is drawn.
#pragma once

#include "base/Types.h"

// Values of the themed progress elements.
enum TThemedProgress {
    tpProgressDontCare,
    tpProgressRoot,
    tpBar,
    tpBarVert,
    tpChunk,
    tpChunkVert
};

class TThemeServices {
public:
    TThemeServices();
    ~TThemeServices();
    TThemeServices(const TThemeServices&) = delete;
    TThemeServices& operator=(const TThemeServices&) = delete;

    // The library is there and visual styles are in use for this program.
    bool ThemesAvailable() const { return FDrawBackground != nullptr; }
    bool ThemesEnabled();
    // Draws the element into dc over r (clipped to clip when given); nothing when themes are off.
    void DrawElement(HDC dc, TThemedProgress element, const TRect& r, const TRect* clip = nullptr);
    // The area inside the element's border; r itself when themes are off.
    TRect ContentRect(HDC dc, TThemedProgress element, const TRect& r);
    // Drops the open theme data (after WM_THEMECHANGED) so that the next use reopens it.
    void UpdateThemes();

private:
    void* Theme();
    HMODULE FLib = nullptr;
    void* FTheme = nullptr;
    void* FOpen = nullptr;
    void* FClose = nullptr;
    void* FDrawBackground = nullptr;
    void* FContentRect = nullptr;
    void* FIsActive = nullptr;
    void* FIsAppThemed = nullptr;
};

// The process's theme services, made on first use; freed by ThemesFinalize.
TThemeServices* ThemeServices();
void ThemesFinalize();
