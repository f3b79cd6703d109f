// wintool: looks at and drives the windows of the wine session for black-box tests.
//
//   wintool list                           one JSON line per top-level window
//   wintool wait <title-part> <ms>         waits for a visible window; prints it; 1 on time-out
//   wintool press <title-part|hwnd> <text> presses the button whose text is <text>
//                                          (or "#<id>"); 1: no window, 2: no such button
//   wintool close <title-part|hwnd>        posts WM_CLOSE
//   wintool setreg <key> <name> <value>    HKCU string value (key created when missing)
//   wintool getreg <key> <name>            prints the HKCU string value; 1 when missing
//   wintool delreg <key> [<name>]          deletes the value, or the key with its subkeys
//
// Plain Win32 only: it must not depend on the code it is used to test. Output is UTF-8 with
// bare LF line ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

const int kExitUsage = 3;

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

std::string JsonString(const std::wstring& w) {
    std::string in = Utf8(w), out = "\"";
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

void Print(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

std::wstring ClassOf(HWND h) {
    wchar_t buf[256];
    int n = GetClassNameW(h, buf, 256);
    return std::wstring(buf, n > 0 ? n : 0);
}

// WM_GETTEXT reaches controls of other processes (GetWindowText does not); a hung owner
// must not hang the tool, so the server-side text is the fallback.
std::wstring TextOf(HWND h) {
    DWORD_PTR len = 0;
    if (SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 1000, &len)) {
        std::vector<wchar_t> buf(len + 2);
        DWORD_PTR got = 0;
        if (SendMessageTimeoutW(h, WM_GETTEXT, buf.size(), (LPARAM)buf.data(), SMTO_ABORTIFHUNG,
                                1000, &got))
            return std::wstring(buf.data(), wcsnlen(buf.data(), buf.size()));
    }
    // A text that filled the buffer may have been cut: asked for again with a larger one.
    for (std::vector<wchar_t> buf(1024); buf.size() <= (1u << 20); buf.resize(buf.size() * 2)) {
        int n = InternalGetWindowText(h, buf.data(), (int)buf.size());
        if (n + 1 < (int)buf.size()) return std::wstring(buf.data(), n > 0 ? n : 0);
    }
    return std::wstring();
}

std::string Num(long long v) { return std::to_string(v); }

std::string Bool(bool v) { return v ? "true" : "false"; }

std::string ChildJson(HWND top, HWND c) {
    RECT r{};
    GetWindowRect(c, &r);
    MapWindowPoints(HWND_DESKTOP, top, (POINT*)&r, 2);
    return "{\"hwnd\":" + Num((long long)(UINT_PTR)c) + ",\"class\":" + JsonString(ClassOf(c)) +
           ",\"text\":" + JsonString(TextOf(c)) + ",\"id\":" + Num(GetDlgCtrlID(c)) +
           ",\"visible\":" + Bool(IsWindowVisible(c)) + ",\"x\":" + Num(r.left) +
           ",\"y\":" + Num(r.top) + ",\"width\":" + Num(r.right - r.left) +
           ",\"height\":" + Num(r.bottom - r.top) + "}";
}

BOOL CALLBACK CollectWindow(HWND h, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
    return TRUE;
}

std::vector<HWND> TopWindows() {
    std::vector<HWND> v;
    EnumWindows(CollectWindow, (LPARAM)&v);
    return v;
}

std::vector<HWND> Descendants(HWND h) {
    std::vector<HWND> v;
    EnumChildWindows(h, CollectWindow, (LPARAM)&v);
    return v;
}

// Client size and the screen position of the client origin: what a user sees of the window.
std::string WindowJson(HWND h) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    RECT c{}, w{};
    GetClientRect(h, &c);
    GetWindowRect(h, &w);
    POINT o{0, 0};
    ClientToScreen(h, &o);
    std::string s = "{\"hwnd\":" + Num((long long)(UINT_PTR)h) + ",\"pid\":" + Num(pid) +
                    ",\"class\":" + JsonString(ClassOf(h)) + ",\"title\":" + JsonString(TextOf(h)) +
                    ",\"visible\":" + Bool(IsWindowVisible(h)) + ",\"x\":" + Num(o.x) +
                    ",\"y\":" + Num(o.y) + ",\"width\":" + Num(c.right) +
                    ",\"height\":" + Num(c.bottom) + ",\"window\":[" + Num(w.left) + "," +
                    Num(w.top) + "," + Num(w.right) + "," + Num(w.bottom) + "]" + ",\"children\":[";
    bool first = true;
    for (HWND ch : Descendants(h)) {
        if (!first) s += ",";
        first = false;
        s += ChildJson(h, ch);
    }
    return s + "]}\n";
}

bool ParseHandle(const std::wstring& s, HWND* out) {
    if (s.empty()) return false;
    wchar_t* end = nullptr;
    unsigned long long v = wcstoull(s.c_str(), &end, 0);
    if (*end != 0 || v == 0) return false;
    *out = (HWND)(UINT_PTR)v;
    return IsWindow(*out) != FALSE;
}

// A handle, or the first visible top-level window whose title contains the text.
HWND FindTop(const std::wstring& what) {
    HWND h;
    if (ParseHandle(what, &h)) return h;
    for (HWND w : TopWindows())
        if (IsWindowVisible(w) && TextOf(w).find(what) != std::wstring::npos) return w;
    return nullptr;
}

// Button texts compare without their '&' accelerator marks and without case.
std::wstring Plain(const std::wstring& s) {
    std::wstring r;
    for (wchar_t c : s)
        if (c != L'&') r += c;
    CharLowerBuffW(&r[0], (DWORD)r.size());
    return r;
}

HWND FindControl(HWND top, const std::wstring& text) {
    if (text.size() > 1 && text[0] == L'#') {
        int id = _wtoi(text.c_str() + 1);
        for (HWND c : Descendants(top))
            if (GetDlgCtrlID(c) == id) return c;
        return nullptr;
    }
    HWND other = nullptr;
    for (HWND c : Descendants(top)) {
        if (Plain(TextOf(c)) != Plain(text)) continue;
        if (lstrcmpiW(ClassOf(c).c_str(), L"Button") == 0) return c;
        if (!other) other = c;
    }
    return other;
}

int CmdList() {
    for (HWND h : TopWindows()) Print(WindowJson(h));
    return 0;
}

int CmdWait(const std::wstring& title, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        for (HWND w : TopWindows()) {
            if (IsWindowVisible(w) && TextOf(w).find(title) != std::wstring::npos) {
                Print(WindowJson(w));
                return 0;
            }
        }
        if (GetTickCount() - start >= ms) return 1;
        Sleep(30);
    }
}

// A real button gets BM_CLICK (the owner sees the same BN_CLICKED as from a mouse click);
// another control named by its text gets its parent's WM_COMMAND. Posted, so a modal loop
// started by the click does not block the tool.
int CmdPress(const std::wstring& target, const std::wstring& text) {
    HWND top = FindTop(target);
    if (!top) {
        fprintf(stderr, "wintool: no window '%s'\n", Utf8(target).c_str());
        return 1;
    }
    HWND c = FindControl(top, text);
    if (!c) {
        fprintf(stderr, "wintool: no control '%s'\n", Utf8(text).c_str());
        return 2;
    }
    BOOL ok;
    if (lstrcmpiW(ClassOf(c).c_str(), L"Button") == 0)
        ok = PostMessageW(c, BM_CLICK, 0, 0);
    else
        ok = PostMessageW(GetParent(c), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED),
                          (LPARAM)c);
    return ok ? 0 : 1;
}

int CmdClose(const std::wstring& target) {
    HWND top = FindTop(target);
    if (!top) return 1;
    return PostMessageW(top, WM_CLOSE, 0, 0) ? 0 : 1;
}

int CmdSetReg(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return 1;
    LONG r = RegSetValueExW(k, name.c_str(), 0, REG_SZ, (const BYTE*)value.c_str(),
                            (DWORD)((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? 0 : 1;
}

int CmdGetReg(const std::wstring& key, const std::wstring& name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return 1;
    DWORD type = 0, size = 0;
    LONG r = RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, 0);
    if (r == ERROR_SUCCESS)
        r = RegQueryValueExW(k, name.c_str(), nullptr, &type, (BYTE*)buf.data(), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return 1;
    Print(Utf8(buf.data()) + "\n");
    return 0;
}

int CmdDelReg(const std::wstring& key, const std::wstring* name) {
    if (!name) return RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()) == ERROR_SUCCESS ? 0 : 1;
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS)
        return 1;
    LONG r = RegDeleteValueW(k, name->c_str());
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? 0 : 1;
}

int Usage() {
    fputs("usage: wintool list | wait <title> <ms> | press <title|hwnd> <button> |\n"
          "       close <title|hwnd> | setreg <key> <name> <value> | getreg <key> <name> |\n"
          "       delreg <key> [<name>]\n",
          stderr);
    return kExitUsage;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return Usage();
    std::vector<std::wstring> a(argv + 1, argv + argc);
    LocalFree(argv);
    const std::wstring& cmd = a[0];
    size_t n = a.size() - 1;
    if (cmd == L"list" && n == 0) return CmdList();
    if (cmd == L"wait" && n == 2) return CmdWait(a[1], (DWORD)_wtoi(a[2].c_str()));
    if (cmd == L"press" && n == 2) return CmdPress(a[1], a[2]);
    if (cmd == L"close" && n == 1) return CmdClose(a[1]);
    if (cmd == L"setreg" && n == 3) return CmdSetReg(a[1], a[2], a[3]);
    if (cmd == L"getreg" && n == 2) return CmdGetReg(a[1], a[2]);
    if (cmd == L"delreg" && (n == 1 || n == 2)) return CmdDelReg(a[1], n == 2 ? &a[2] : nullptr);
    return Usage();
}
