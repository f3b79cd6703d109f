// System utilities of the control library: operating-system detection, paths, small string
// and stream helpers, and the msimg32 entry points.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"

// Folder a settings or log file name is placed in.
enum TVisPathPrefix {
    ppWindows,
    ppSystem,
    ppProgram,
    ppFixed
};

// Operating-system indexes into VisOSNames.
enum TVisOSIndex {
    osWin95,
    osWin98,
    osWinME,
    osWinNT,
    osWin2000,
    osWinXP,
    osWin2003,
    osVista,
    osWin7
};
extern const char* const VisOSNames[9];

// What the detection at start-up found.
struct TVisOSInfo {
    int Index = osWinNT;
    bool XPSP3 = false;
    bool XPSP2OrLater = false;  // the service-pack text of XP compared with "Service Pack 2"
    bool MediaCenter = false;
    bool TabletPC = false;
    bool AtLeast2000 = false;
    bool NTFamily = false;
    bool AtLeastXP = false;
    bool AtLeast2003 = false;
    bool AtLeastVista = false;
    bool AtLeast7 = false;
    bool SP2Level = false;    // XP SP2 or later, 2003 and later, Vista and later
    bool ParamsFlag = false;  // NT family, or on 9x whether SystemParametersInfoA(92) succeeds
};

// Detects the running system (done once by VisProcsInitialize; callable again in tests).
TVisOSInfo VisDetectOS();
const TVisOSInfo& VisOS();

// One field of the extended version record by index (0 major .. 7 product type); 0 when the
// call fails or the index is above 7.
uint32_t VisGetVersionInfo(int index);
// Bits per pixel times planes of the display.
Byte VisDisplayColorDepth();

// Windows folder, system folder, the running program's folder, or "" for ppFixed; a non-empty
// result gets a trailing backslash added or removed by withBackslash.
AnsiString VisGetPath(TVisPathPrefix prefix, bool withBackslash);

bool IsBlank(const AnsiString& s);
AnsiString AddBackslash(const AnsiString& s);
AnsiString RemoveBackslash(const AnsiString& s);
// 1-based position of sub in s at or after start; 0 when none or when either is empty.
int PosFrom(const AnsiString& sub, const AnsiString& s, int start);
// The bytes of s, no length.
void WriteStringToStream(const AnsiString& s, TStream* stream);
void ReadStringFromStream(TStream* stream, int len, AnsiString& s);

// msimg32 entry points; either may be nil.
using TVisAlphaBlendFn = BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, int, int,
                                       BLENDFUNCTION);
using TVisTransparentBltFn = BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, int, int, UINT);
struct TVisMsImg {
    HMODULE Module = nullptr;
    TVisAlphaBlendFn AlphaBlend = nullptr;
    TVisTransparentBltFn TransparentBlt = nullptr;
    void Load();
    void Free();
};
// The utilities unit's own pair.
extern TVisMsImg VisProcsMsImg;

void VisProcsInitialize();
void VisProcsFinalize();
