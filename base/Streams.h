// The stream family: TStream and its file, handle, memory and resource streams.
#pragma once

#include "base/Classes.h"

enum TSeekOrigin {
    soBeginning = 0,
    soCurrent = 1,
    soEnd = 2
};

// File modes: one access mode or'ed with one share mode; fmCreate creates or truncates.
enum : uint32_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

class TStream : public TObject {
public:
    const char* ClassName() const override { return "TStream"; }
    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Writes up to count bytes; returns how many were written.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t p) { Seek(p, soBeginning); }
    virtual int64_t Size();
    virtual void SetSize(int64_t size);

    // Exactly count bytes or EReadError/EWriteError.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source (all of it from the start when count is 0).
    int64_t CopyFrom(TStream* source, int64_t count);
};

class THandleStream : public TStream {
public:
    explicit THandleStream(void* handle) : FHandle(handle) {}
    const char* ClassName() const override { return "THandleStream"; }
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    void* Handle() const { return FHandle; }

protected:
    void* FHandle;
};

class TFileStream : public THandleStream {
public:
    // Throws EFCreateError "Cannot create file "%s". %s" or EFOpenError "Cannot open file ...".
    TFileStream(const AnsiString& fileName, uint32_t mode);
    ~TFileStream() override;
    const char* ClassName() const override { return "TFileStream"; }
    const AnsiString& FileName() const { return FFileName; }

private:
    AnsiString FFileName;
};

class TCustomMemoryStream : public TStream {
public:
    const char* ClassName() const override { return "TCustomMemoryStream"; }
    int32_t Read(void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    const void* Memory() const { return FMemory; }
    void* Memory() { return FMemory; }
    void SaveToStream(TStream* s);
    void SaveToFile(const AnsiString& name);

protected:
    void SetPointer(void* p, int64_t size) {
        FMemory = static_cast<uint8_t*>(p);
        FSize = size;
    }
    uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

class TMemoryStream : public TCustomMemoryStream {
public:
    const char* ClassName() const override { return "TMemoryStream"; }
    int32_t Write(const void* buffer, int32_t count) override;
    void SetSize(int64_t size) override;
    void Clear();
    void LoadFromStream(TStream* s);
    void LoadFromFile(const AnsiString& name);

private:
    void Grow(int64_t need);
    std::vector<uint8_t> FData;
};

// A read-only view of a resource of the module.
class TResourceStream : public TCustomMemoryStream {
public:
    // Throws EResNotFound "Resource %s not found".
    TResourceStream(void* instance, const AnsiString& resName, const char* resType);
    const char* ClassName() const override { return "TResourceStream"; }
    int32_t Write(const void* buffer, int32_t count) override;
};

// A stream over an AnsiString.
class TStringStream : public TStream {
public:
    explicit TStringStream(const AnsiString& s = AnsiString()) : FData(s) {}
    const char* ClassName() const override { return "TStringStream"; }
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    const AnsiString& DataString() const { return FData; }

private:
    AnsiString FData;
    int64_t FPosition = 0;
};
