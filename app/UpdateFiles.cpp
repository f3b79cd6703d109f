/*
 * Win32 file helpers that let a later run notice and finish an interrupted update. The record of
 * an unpack is a one-key INI file, put in place by a rename in WriteUnpackRecord and parsed back
 * by ReadUnpackRecord. The clean-up of engine temporaries walks the folder tree and deletes only
 * names that IsEngineTempName accepts. Folder arguments must end in a backslash, since names are
 * appended straight to them.
 */
#include "app/UpdateFiles.h"

#include "base/IniFiles.h"

#include <cctype>
#include <cstdint>

AnsiString DownloadName(const AnsiString& archive) { return archive + ".part"; }

bool ReplaceArchive(const AnsiString& download, const AnsiString& archive, DWORD& error) {
    if (MoveFileExA(download.c_str(), archive.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    error = GetLastError();
    return false;
}

AnsiString UnpackRecordName(const AnsiString& folder) { return folder + "update.unpacking"; }

bool WriteUnpackRecord(const AnsiString& folder, const AnsiString& archive) {
    // Written beside and renamed: a record cut short by a kill would name no archive.
    const AnsiString name = UnpackRecordName(folder);
    const AnsiString temp = name + ".new";
    const AnsiString text = "[UNPACK]\r\nPLIK=" + archive + "\r\n";
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as a failure, and the flush comes before the rename, so the final name
    // is not given to bytes still waiting in the cache.
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(h);
    CloseHandle(h);
    if (ok &&
        MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    DeleteFileA(temp.c_str());
    return false;
}

bool ReadUnpackRecord(const AnsiString& folder, AnsiString& archive) {
    const AnsiString name = UnpackRecordName(folder);
    archive.clear();
    if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    TIniFile record(name);
    archive = record.ReadString("UNPACK", "PLIK", "");
    return true;
}

void RemoveUnpackRecord(const AnsiString& folder) { DeleteFileA(UnpackRecordName(folder).c_str()); }

bool IsEngineTempName(const AnsiString& name) {
    const size_t n = name.size();
    // "~ze", one to eight hex digits and ".tmp" make 8 to 15 characters. In ~ze1A.tmp (9
    // characters) the loop below checks positions 3 and 4.
    if (n < 8 || n > 15 || _strnicmp(name.c_str(), "~ze", 3) != 0 ||
        _stricmp(name.c_str() + n - 4, ".tmp") != 0)
        return false;
    for (size_t i = 3; i < n - 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void RemoveEngineLeftovers(const AnsiString& folder) {
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((folder + "*").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        const AnsiString name = fd.cFileName;
        // In this do loop, continue still evaluates the condition, so the search moves on to the
        // next entry.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (name != "." && name != "..") RemoveEngineLeftovers(folder + name + "\\");
        } else if (IsEngineTempName(name)) {
            DeleteFileA((folder + name).c_str());
        }
    } while (FindNextFileA(f, &fd));
    FindClose(f);
}

bool ClaimProgramFolder(const AnsiString& folder) {
    // Named after the folder, as the system spells it in any case: updaters of other
    // products run side by side.
    uint64_t h = 14695981039346656037ull;
    for (char c : folder) {
        h ^= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        h *= 1099511628211ull;
    }
    const AnsiString name = "UpdaterOfFolder-" + IntToHex(h, 16);
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    // CreateMutexA succeeds for an existing mutex too; only the last error tells the two cases
    // apart.
    if (m && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return false;
    }
    // Kept open, and so held, until the process ends (also when it is killed).
    return true;
}
