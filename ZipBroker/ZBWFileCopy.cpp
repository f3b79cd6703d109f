// The component's file copy: byte for byte with the source's modification time, written
// beside the destination and put in its place only when complete.
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBWorkFile.h"

#include <vector>

namespace {

// Large sequential transfers: the cost per call under the platform layer, not the bytes,
// is what a small buffer pays for. Past a quarter MiB writes gain nothing and became
// erratic (a GiB in 0.7 to 2.6 s with 1 MiB writes, 0.7 to 0.8 s with 256 KiB).
constexpr DWORD kCopyBuffer = 256 * 1024;

int64_t HandleSize(HANDLE h) {
    LARGE_INTEGER li;
    return GetFileSizeEx(h, &li) ? li.QuadPart : -1;
}

}  // namespace

int TZBWAux::CopyHandles(HANDLE in, HANDLE out, int64_t count) {
    if (count == 0) return 0;
    std::vector<uint8_t> buf(kCopyBuffer);
    while (true) {
        DWORD want =
            count > 0 ? static_cast<DWORD>(std::min<int64_t>(kCopyBuffer, count)) : kCopyBuffer;
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buf.data(), want, &got, nullptr)) return -2;
        if (got > 0 && (!WriteFile(out, buf.data(), got, &put, nullptr) || put != got)) return -2;
        if (count > 0) count -= got;
        if (FCopyProgressMode == 1)
            ReportProgress(ZBProgress::Step, 0, AnsiString(), got);
        else if (FCopyProgressMode == 2)
            ReportProgress(ZBProgress::ExtraStep, 0, AnsiString(), got);
        else
            CheckCancel();
        if (got < want || count == 0) return 0;
    }
}

int TZBWAux::Copy_File(const AnsiString& source, const AnsiString& dest) {
    FCopyProgressMode = 0;
    if (!FileExists(source)) return -3;
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) return -3;
    if (FileExists(dest)) {
        // Someone else holding it open means it cannot be replaced now.
        HANDLE h = CreateFileA(dest.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            CloseHandle(in);
            return -1;
        }
        CloseHandle(h);
    }
    // The old destination stays whole until the new one is complete beside it.
    TZBWorkFile* tmp = CreateObj<TZBWorkFile>(this);
    int result = 0;
    int64_t srcSize = -1, dstSize = -1;
    const AnsiString name = TempFileBeside(dest);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!name.empty())
        out = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        result = -1;
    } else {
        tmp->SetFileName(name);
        tmp->SetIsTemp(true);
        try {
            result = CopyHandles(in, out, -1);
        } catch (...) {
            CloseHandle(out);
            CloseHandle(in);
            FreeObj(tmp);
            throw;
        }
        if (result == 0) {
            FILETIME written;
            if (!GetFileTime(in, nullptr, nullptr, &written) ||
                !SetFileTime(out, nullptr, nullptr, &written))
                result = -4;
        }
        dstSize = HandleSize(out);
        CloseHandle(out);
    }
    srcSize = HandleSize(in);
    CloseHandle(in);
    if (result == 0 && srcSize >= 0 && dstSize >= 0 && srcSize != dstSize) result = -9;
    if ((result == 0 || result == -4) && !tmp->Rename(dest, AllowUndo())) result = -1;
    // A temporary file that did not take the destination's place goes with the object.
    FreeObj(tmp);
    return result;
}
