// Theme services: the system's visual styles for the parts the controls draw themed (the
// progress bar's track and chunks). uxtheme.dll is loaded on first use; without it, or with
// themes off, ThemesEnabled() is false and nothing is drawn.
#pragma once

#include "base/Types.h"

// The themed progress elements, one enumeration for every user. ThemedProgressPart gives each
// element's part of the visual styles' "PROGRESS" class.
enum TThemedProgress {
    tpProgressDontCare = 0,
    tpProgressRoot = 1,
    tpBar = 2,        // PP_BAR 1
    tpBarVert = 3,    // PP_BARVERT 2
    tpChunk = 4,      // PP_CHUNK 3
    tpChunkVert = 5,  // PP_CHUNKVERT 4
};

// The part id of an element (0, the class as a whole, for the root and "don't care").
int ThemedProgressPart(TThemedProgress element);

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
    // The library's GetThemeFont, or nullptr.
    FARPROC GetThemeFontProc() const { return FGetThemeFont; }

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
    FARPROC FGetThemeFont = nullptr;
};

// The process's theme services, made on first use; freed by ThemesFinalize.
TThemeServices* ThemeServices();
void ThemesFinalize();
