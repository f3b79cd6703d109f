// Turning an entry's stored bytes into its contents: decryption, stored or
// deflated data, size and CRC checks, handed chunk by chunk to a sink.
#ifndef ZE_DECODE_H
#define ZE_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/ZEFile.h"

namespace ze {

class ZEJob;
class ZECrypt;
class ZEZipReader;
struct ZEEntry;

// Where the contents go.
class ZESink {
public:
    virtual ~ZESink() = default;
    virtual bool Write(const unsigned char* data, size_t n) = 0;
};

class ZENullSink : public ZESink {
public:
    bool Write(const unsigned char*, size_t) override { return true; }
};

// A new file that is deleted again unless Commit() gives it its final name.
class ZETempFileSink : public ZESink {
public:
    ~ZETempFileSink() override;
    // A file of a passing name in folder, moved to the target on Commit.
    bool Create(const std::wstring& folder);
    // The target itself, when no file of that name exists: Commit only closes it.
    bool CreateAt(const std::wstring& target);
    bool Write(const unsigned char* data, size_t n) override { return file_.Write(data, n); }
    ZEFile& File() { return file_; }
    // Closes the file and moves it over `target`; false leaves the target as it was.
    bool Commit(const std::wstring& target);
    void Discard();

private:
    ZEFile file_;
    std::wstring path_;
};

// A stream of the component, reached through the stream callback.
class ZEStreamSink : public ZESink {
public:
    ZEStreamSink(ZEJob& job, int32_t number) : job_(job), number_(number) {}
    ~ZEStreamSink() override;
    bool Open();
    bool Write(const unsigned char* data, size_t n) override;
    bool Close();

private:
    ZEJob& job_;
    int32_t number_;
    void* object_ = nullptr;  // while the component's stream is open
};

// Raw deflate data, fed chunk by chunk, for archive entries and bare streams alike. Inflate
// is asked again while it fills the output buffer, input left or not: output it could not
// hand over stays inside it, and the data may end just past a buffer's worth.
class ZEInflater {
public:
    enum Result {
        More,
        Ended,
        Damaged,
        Stopped
    };
    using Emit = std::function<bool(const unsigned char* data, size_t n)>;

    ZEInflater();
    ~ZEInflater();
    ZEInflater(const ZEInflater&) = delete;
    ZEInflater& operator=(const ZEInflater&) = delete;
    bool Init();
    // Takes all n bytes, or those up to the end of the data (More: the data go on); each
    // piece of output goes to emit, whose false stops the feed (Stopped).
    Result Feed(const unsigned char* in, size_t n, std::vector<unsigned char>& out,
                const Emit& emit);
    // zlib's word on damaged data
    const char* Why() const { return z_.msg ? z_.msg : "inflate error"; }

private:
    z_stream z_;
    bool ok_ = false;
    bool ended_ = false;
};

enum class ZEDecodeResult {
    Ok,
    CrcError,
    SizeError,
    DataError,
    ReadError,
    WriteError,
    Unsupported
};

struct ZEDecodeOut {
    uint32_t crc = 0;
    uint64_t written = 0;
    std::wstring why;
};

// Decodes the entry whose data (after any encryption header) begins at `start`
// and is `length` bytes long. Never hands the sink more than e.usize bytes.
ZEDecodeResult DecodeEntry(ZEJob& job, const ZEZipReader& zr, const ZEEntry& e, int64_t start,
                           uint64_t length, ZECrypt* crypt, ZESink& sink, ZEDecodeOut& out);

}  // namespace ze

#endif
