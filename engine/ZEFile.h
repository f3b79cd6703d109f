// A Win32 file handle that closes itself, with positioned reads.
#ifndef ZE_FILE_H
#define ZE_FILE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

namespace ze {

// Owns one Win32 handle from opening to destruction and turns partial transfers into
// all-or-nothing answers. Opening or creating first closes whatever the object held, so one object
// can serve several files in turn. Reads set the file pointer on every call and do not depend on
// earlier ones, while writes continue from where the handle stands.
class ZEFile {
public:
    ZEFile() = default;
    ~ZEFile() { Close(); }
    ZEFile(const ZEFile&) = delete;
    ZEFile& operator=(const ZEFile&) = delete;

    bool OpenRead(const wchar_t* path) {
        Close();
        // Others may have the file open for writing meanwhile, but without delete sharing they
        // cannot delete or rename it until Close.
        h_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return IsOpen();
    }
    // A new file that must not exist yet (CREATE_NEW).
    bool CreateNew(const wchar_t* path) {
        Close();
        h_ = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
        return IsOpen();
    }
    bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return h_; }
    void Close() {
        if (IsOpen()) CloseHandle(h_);
        // Resetting the handle makes a second Close do nothing, which the destructor and both
        // opening methods count on.
        h_ = INVALID_HANDLE_VALUE;
    }
    int64_t Size() const {
        LARGE_INTEGER li;
        return GetFileSizeEx(h_, &li) ? (int64_t)li.QuadPart : -1;
    }
    // Reads exactly n bytes at offset; false on a short read or an error.
    bool ReadAt(int64_t offset, void* buf, size_t n) const {
        if (offset < 0) return false;
        LARGE_INTEGER li;
        li.QuadPart = offset;
        if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN)) return false;
        char* p = static_cast<char*>(buf);
        while (n > 0) {
            DWORD want = n > 0x100000 ? 0x100000 : (DWORD)n, got = 0;
            // Zero bytes read means end of file; without that test the loop would never finish.
            // 0x180000 bytes go as 0x100000 and then 0x80000.
            if (!ReadFile(h_, p, want, &got, nullptr) || got == 0) return false;
            p += got;
            n -= got;
        }
        return true;
    }
    bool Write(const void* buf, size_t n) {
        const char* p = static_cast<const char*>(buf);
        while (n > 0) {
            DWORD want = n > 0x100000 ? 0x100000 : (DWORD)n, done = 0;
            if (!WriteFile(h_, p, want, &done, nullptr) || done == 0) return false;
            p += done;
            n -= done;
        }
        return true;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace ze

#endif
