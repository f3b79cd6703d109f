// Stands in for the product that the updater starts at the end: records how it was started
// (working folder and command line) in "recorder.log" of its working folder, then exits.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    FILE* f = std::fopen("recorder.log", "ab");
    if (!f) return 1;
    std::fprintf(f, "cwd=%s\ncmd=%s\n", cwd, GetCommandLineA());
    std::fclose(f);
    return 0;
}
