/*
 * Detects the Windows version, builds folder paths, and supplies small string and stream helpers
 * and the optional msimg32 functions. VisProcsInitialize must run first: it stores the detection
 * result in a file-level record that VisOS() hands out, and loads the library behind
 * VisProcsMsImg. VisProcsFinalize releases that library again. The path, string and stream helpers
 * depend on neither and keep no state.
 */
#include "controls/VisProcs.h"
#include "base/Graphics.h"
#include "base/ProcAddress.h"

// The order must match TVisOSIndex, whose values index this table.
const char* const VisOSNames[9] = {"Windows 95",          "Windows 98",    "Windows ME",
                                   "Windows NT",          "Windows 2000",  "Windows XP",
                                   "Windows 2003 Server", "Windows Vista", "Windows 7"};

TVisMsImg VisProcsMsImg;

namespace {
// Until VisProcsInitialize runs this holds the defaults, which read as plain Windows NT.
TVisOSInfo GOS;

bool QueryVersion(OSVERSIONINFOEXA& v) {
    ZeroMemory(&v, sizeof v);
    // The size tells Windows that the extended record is wanted; the call fails when it is not a
    // size it knows.
    v.dwOSVersionInfoSize = sizeof v;
    static_assert(sizeof(OSVERSIONINFOEXA) == 156, "extended version record");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)) != 0;
#pragma GCC diagnostic pop
}
}  // namespace

uint32_t VisGetVersionInfo(int index) {
    OSVERSIONINFOEXA v;
    if (index < 0 || index > 7 || !QueryVersion(v)) return 0;
    switch (index) {
    case 0: return v.dwMajorVersion;
    case 1: return v.dwMinorVersion;
    case 2: return v.dwPlatformId;
    case 3: return v.dwBuildNumber;
    case 4: return v.wServicePackMajor;
    case 5: return v.wServicePackMinor;
    case 6: return v.wSuiteMask;
    default: return v.wProductType;
    }
}

TVisOSInfo VisDetectOS() {
    TVisOSInfo os;
    OSVERSIONINFOEXA v;
    // When the version cannot be read, the defaults of the record are returned.
    if (!QueryVersion(v)) return os;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // The 9x line is told apart by minor version: 4.0 is 95, 4.10 is 98 and 4.90 is ME.
        if (major > 4 || (major == 4 && minor >= 90))
            os.Index = osWinME;
        else if (minor < 10)
            os.Index = osWin95;
        else
            os.Index = osWin98;
        os.ParamsFlag = SystemParametersInfoA(92, 0, nullptr, 0) != 0;
        return os;
    }
    os.NTFamily = true;
    os.ParamsFlag = true;
    if (major == 5 && minor == 0) {
        os.Index = osWin2000;
    } else if (major == 5 && minor == 1) {
        os.Index = osWinXP;
        os.XPSP3 = lstrcmpA(v.szCSDVersion, "Service Pack 3") == 0;
        // A text comparison: "Service Pack 3" sorts after "Service Pack 2", and the empty text of
        // an XP without a service pack sorts before it.
        os.XPSP2OrLater = lstrcmpA(v.szCSDVersion, "Service Pack 2") >= 0;
        os.MediaCenter = GetSystemMetrics(87) != 0;
        os.TabletPC = GetSystemMetrics(86) != 0;
    } else if (major == 5) {
        os.Index = osWin2003;
    } else if (major == 6 && minor == 1) {
        os.Index = osWin7;
    } else if (major == 6) {
        os.Index = osVista;
    } else {
        os.Index = osWinNT;
    }
    os.AtLeast2000 = major >= 5;
    // These comparisons rely on the enum running from older to newer; inserting a value out of
    // order would break them.
    os.AtLeastXP = os.Index >= osWinXP && os.Index != osWinNT;
    os.AtLeast2003 = os.Index >= osWin2003;
    os.AtLeastVista = os.Index >= osVista;
    os.AtLeast7 = os.Index == osWin7;
    os.SP2Level = (os.Index == osWinXP && os.XPSP2OrLater) || os.AtLeast2003;
    return os;
}

const TVisOSInfo& VisOS() { return GOS; }

Byte VisDisplayColorDepth() {
    const TScreenDC dc;
    if (!dc.get()) return 0;
    return static_cast<Byte>(GetDeviceCaps(dc.get(), BITSPIXEL) * GetDeviceCaps(dc.get(), PLANES));
}

AnsiString VisGetPath(TVisPathPrefix prefix, bool withBackslash) {
    AnsiString s;
    char buf[MAX_PATH + 1];
    UINT n = 0;
    switch (prefix) {
    case ppWindows: n = GetWindowsDirectoryA(buf, MAX_PATH); break;
    case ppSystem: n = GetSystemDirectoryA(buf, MAX_PATH); break;
    case ppProgram: s = ExtractFilePath(ParamStr(0)); break;
    case ppFixed: break;
    }
    // With too small a buffer these calls return the size needed instead of the length, so a
    // result of MAX_PATH or more is treated as no path.
    if (n > 0 && n < MAX_PATH) s.assign(buf, n);
    if (s.empty()) return s;
    return withBackslash ? AddBackslash(s) : RemoveBackslash(s);
}

bool IsBlank(const AnsiString& s) { return s.find_first_not_of(' ') == AnsiString::npos; }

AnsiString AddBackslash(const AnsiString& s) {
    // The blank test also keeps back() from being called on an empty string. Empty text becomes a
    // single backslash.
    if (!IsBlank(s) && s.back() == '\\') return s;
    return s + "\\";
}

AnsiString RemoveBackslash(const AnsiString& s) {
    if (!s.empty() && s.back() == '\\') return s.substr(0, s.size() - 1);
    return s;
}

int PosFrom(const AnsiString& sub, const AnsiString& s, int start) {
    if (sub.empty() || s.empty()) return 0;
    if (start < 1) start = 1;
    return Pos(sub, s, start);
}

void WriteStringToStream(const AnsiString& s, TStream* stream) {
    if (!s.empty()) stream->WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
}

void ReadStringFromStream(TStream* stream, int len, AnsiString& s) {
    // The length may come from a file: it must be there before anything is allocated for it.
    if (len > 0 && len > stream->Size() - stream->Position())
        throw EReadError(SysConst::SReadError);
    s.assign(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) stream->ReadBuffer(&s[0], len);
}

void TVisMsImg::Load() {
    // A second call changes nothing. If the library or a function is missing, its pointer stays
    // null and callers must test it.
    if (Module) return;
    Module = LoadLibraryA("msimg32.dll");
    if (!Module) return;
    AlphaBlend = ProcAddressAs<TVisAlphaBlendFn>(Module, "AlphaBlend");
    TransparentBlt = ProcAddressAs<TVisTransparentBltFn>(Module, "TransparentBlt");
}

void TVisMsImg::Free() {
    // The pointers are cleared before the library is unloaded, so none is left pointing into code
    // that is gone. Load() may be called again afterwards.
    AlphaBlend = nullptr;
    TransparentBlt = nullptr;
    if (Module) FreeLibrary(Module);
    Module = nullptr;
}

void VisProcsInitialize() {
    GOS = VisDetectOS();
    VisProcsMsImg.Load();
}

void VisProcsFinalize() { VisProcsMsImg.Free(); }
