// Stands in for the product.
//   recorder.exe                      records how it was started (working folder and command
//                                     line) in "recorder.log" of its working folder, then exits
//   recorder.exe hold <file> <title>  keeps <file> open without sharing, as a running product
//                                     keeps its own files, and waits in a box titled <title>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 4 && std::wstring(argv[1]) == L"hold") {
        HANDLE f = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 2;
        MessageBoxW(nullptr, L"running", argv[3], MB_OK);
        CloseHandle(f);
        return 0;
    }
    char cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    FILE* f = std::fopen("recorder.log", "ab");
    if (!f) return 1;
    std::fprintf(f, "cwd=%s\ncmd=%s\n", cwd, GetCommandLineA());
    std::fclose(f);
    return 0;
}
