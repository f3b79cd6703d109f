// A GUI program for the harness's own test: shows one message box and exits with the
// button that closed it (IDOK 1, IDCANCEL 2).
//   msgbox.exe <title> <text>
#include <windows.h>
#include <shellapi.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 3) return 100;
    int r = MessageBoxW(nullptr, argv[2], argv[1], MB_OKCANCEL | MB_ICONINFORMATION);
    LocalFree(argv);
    return r;
}
