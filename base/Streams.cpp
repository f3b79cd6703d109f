/*
 * Moves bytes between files, memory, resources and strings through one interface of Read, Write
 * and Seek. The base class builds size, exact transfers and copying from those three calls, so a
 * new stream type has little else to supply. Read and Write report a short count, while ReadBuffer
 * and WriteBuffer turn it into an exception. The memory streams share a pointer, size and
 * position, and a stream that owns its storage must refresh the pointer whenever that storage may
 * have moved.
 */
#include "base/Streams.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

// Finds the size by seeking to the end and back, so the position is moved for a moment and then
// restored.
int64_t TStream::Size() {
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

// Does nothing by default; streams that can be resized override it.
void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
    // One Read call has to deliver everything: a partial result is an error, not a reason to try
    // again. A count of 0 succeeds without touching the stream.
    if (count != 0 && Read(buffer, count) != count) throw EReadError(SysConst::SReadError);
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError(SysConst::SWriteError);
}

int64_t TStream::CopyFrom(TStream* source, int64_t count) {
    // A count of 0 rewinds the source and takes its whole size; any other count copies from the
    // source's current position.
    if (count == 0) {
        source->SetPosition(0);
        count = source->Size();
    }
    int64_t done = 0;
    // The buffer holds at most 61440 bytes, so copying 150000 takes pieces of 61440, 61440 and
    // 27120. The minimum of 1 keeps it non-empty, so an empty source just skips the loop and
    // returns 0.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count > 0 ? count : 1, 61440)));
    while (done < count) {
        int32_t n =
            static_cast<int32_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buf.size())));
        source->ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        done += n;
    }
    return done;
}

// ---- THandleStream -------------------------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
    DWORD n = 0;
    // A failed ReadFile gives 0, just like the end of the file; callers who need the difference
    // must ask Windows for the error.
    if (count <= 0 || !ReadFile(FHandle, buffer, static_cast<DWORD>(count), &n, nullptr)) return 0;
    return static_cast<int32_t>(n);
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
    DWORD n = 0;
    if (count <= 0 || !WriteFile(FHandle, buffer, static_cast<DWORD>(count), &n, nullptr)) return 0;
    return static_cast<int32_t>(n);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    LARGE_INTEGER d, r;
    d.QuadPart = offset;
    // TSeekOrigin has the values of FILE_BEGIN, FILE_CURRENT and FILE_END, so it is passed on by a
    // plain cast; renumbering the enum would break this.
    if (!SetFilePointerEx(FHandle, d, &r, static_cast<DWORD>(origin))) return -1;
    return r.QuadPart;
}

void THandleStream::SetSize(int64_t size) {
    // SetEndOfFile cuts or extends at the file pointer, so the pointer is moved first. The
    // position is left at the new end.
    Seek(size, soBeginning);
    if (!SetEndOfFile(FHandle)) throw EStreamError(SysErrorMessage(GetLastError()));
}

// ---- TFileStream ---------------------------------------------------------------------------

namespace {
HANDLE OpenFileHandle(const AnsiString& name, uint32_t mode) {
    // Creating empties an existing file and shares it with nobody while it is open.
    if (mode == fmCreate || (mode & 0xFF00) == fmCreate)
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    static const DWORD access[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD share[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE};
    // The low two bits pick the access and the next hex digit the sharing. fmOpenRead with
    // fmShareDenyWrite is 0x0020, so a is 0 and s is 2: read access, with other readers allowed.
    uint32_t a = mode & 3, s = (mode & 0xF0) >> 4;
    if (a > 2 || s > 4) {
        // Sets an error code so that the constructor, which reads GetLastError, has a reason to
        // report for a bad mode as well.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(name.c_str(), access[a], share[s], nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

TFileStream::TFileStream(const AnsiString& fileName, uint32_t mode)
    : THandleStream(nullptr), FFileName(fileName) {
    HANDLE h = OpenFileHandle(fileName, mode);
    if (h == INVALID_HANDLE_VALUE) {
        // The error text is fetched first, before other calls can overwrite the thread's last
        // error.
        AnsiString why = SysErrorMessage(GetLastError());
        if ((mode & 0xFF00) == fmCreate)
            throw EFCreateError(Format(SysConst::SFCreateErrorEx, ExpandFileName(fileName), why));
        throw EFOpenError(Format(SysConst::SFOpenErrorEx, ExpandFileName(fileName), why));
    }
    // Stored only after success; the destructor closes it, whereas a plain THandleStream leaves
    // its handle to the caller.
    FHandle = h;
}

TFileStream::~TFileStream() {
    if (FHandle && FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
}

// ---- memory streams ------------------------------------------------------------------------

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
    // Seek does not limit the position, so it may lie before the start or past the end; both read
    // as 0 bytes.
    if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
    int64_t n = std::min<int64_t>(count, FSize - FPosition);
    std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
    FPosition = base + offset;
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* s) {
    // Writes the whole content whatever the current position is, and leaves that position alone.
    if (FSize > 0) s->WriteBuffer(FMemory, static_cast<int32_t>(FSize));
}

void TCustomMemoryStream::SaveToFile(const AnsiString& name) {
    TFileStream f(name, fmCreate);
    SaveToStream(&f);
}

void TMemoryStream::Grow(int64_t need) {
    if (need > static_cast<int64_t>(FData.size())) {
        // FData's size is the room available, while FSize is the content in use. Growing by at
        // least a quarter keeps many small writes from resizing each time: with room for 1000, a
        // need of 1001 gives 1250.
        size_t cap = std::max<size_t>(static_cast<size_t>(need), FData.size() + FData.size() / 4);
        FData.resize(cap);
    }
    // Resizing may move the vector's storage, so the pointer is taken again.
    SetPointer(FData.data(), FSize);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0 || FPosition < 0) return 0;
    int64_t end = FPosition + count;
    Grow(end);
    std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
    // Overwriting inside the content leaves the size alone; only a write past the end raises it.
    if (end > FSize) FSize = end;
    FPosition = end;
    return count;
}

void TMemoryStream::SetSize(int64_t size) {
    if (size < 0) size = 0;
    // Unlike Grow, this sets the room to exactly the requested size, and a position beyond it is
    // pulled back to the end.
    FData.resize(static_cast<size_t>(size));
    SetPointer(FData.data(), size);
    if (FPosition > size) FPosition = size;
}

void TMemoryStream::Clear() {
    FData.clear();
    SetPointer(nullptr, 0);
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream* s) {
    // The source is read from its start, not from where it stood; the old content is replaced and
    // this stream is rewound.
    s->SetPosition(0);
    int64_t n = s->Size();
    SetSize(n);
    if (n) s->ReadBuffer(FMemory, static_cast<int32_t>(n));
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const AnsiString& name) {
    // Others may read the file during the load but not write to it.
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&f);
}

TResourceStream::TResourceStream(void* instance, const AnsiString& resName, const char* resType) {
    HMODULE mod = static_cast<HMODULE>(instance);
    HRSRC r = FindResourceA(mod, resName.c_str(), resType);
    HGLOBAL g = r ? LoadResource(mod, r) : nullptr;
    if (!g) throw EResNotFound(Format(SysConst::SResNotFound, resName));
    // The stream points straight at the module's resource data without copying, so the module must
    // stay loaded while the stream is used. Nothing has to be freed.
    SetPointer(LockResource(g), SizeofResource(mod, r));
}

int32_t TResourceStream::Write(const void*, int32_t) {
    throw EStreamError("Can't write to a read-only resource stream");
}

int32_t TStringStream::Read(void* buffer, int32_t count) {
    int64_t size = static_cast<int64_t>(FData.size());
    if (count <= 0 || FPosition >= size) return 0;
    int64_t n = std::min<int64_t>(count, size - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TStringStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    // Grows the string only by what is lacking: with 3 bytes stored and the position at 2, writing
    // 4 makes it 6 long.
    if (FPosition + count > static_cast<int64_t>(FData.size()))
        FData.resize(static_cast<size_t>(FPosition + count));
    std::memcpy(&FData[static_cast<size_t>(FPosition)], buffer, static_cast<size_t>(count));
    FPosition += count;
    return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0
                   : origin == soCurrent ? FPosition
                                         : static_cast<int64_t>(FData.size());
    // Seeking before the start stops at 0, unlike in the memory streams; seeking past the end is
    // allowed.
    FPosition = std::max<int64_t>(0, base + offset);
    return FPosition;
}

void TStringStream::SetSize(int64_t size) {
    FData.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
    if (FPosition > size) FPosition = size;
}
