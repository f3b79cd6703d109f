// Removes a scratch folder of the tests with everything in it, read-only files included.
// Shared by the test programs of every library; `dir` ends with a backslash.
#pragma once

#include <windows.h>

#include <string>

inline void RemoveTestTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            const std::wstring p = dir + n;
            // A link to a folder is removed itself, never followed.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTestTree(p + L"\\");
            } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(p.c_str());
            } else {
                SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(p.c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

// The same for a folder named in the ANSI code page.
inline void RemoveTestTree(const std::string& dir) {
    int n = MultiByteToWideChar(CP_ACP, 0, dir.c_str(), static_cast<int>(dir.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, dir.c_str(), static_cast<int>(dir.size()), &w[0], n);
    RemoveTestTree(w);
}
