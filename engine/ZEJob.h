// One running command: its record, its abort state and the calls back into the
// component. Every callback goes through here, so a component's answer that ends
// the operation (cancel, abort, exception) becomes a ZEStop in one place.
#ifndef ZE_JOB_H
#define ZE_JOB_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/ZEContract.h"

namespace ze {

// Ends the running command with a negative ZE_Exec result (-ZE_ERR_*).
struct ZEStop {
    int32_t code;
};

struct ZEReply {
    int32_t result = 0;
    int32_t arg1 = 0, arg2 = 0, arg3 = 0;
    std::wstring text;  // the reply text, decoded
    std::string bytes;  // the same text as the component sent it (8-bit or UTF-8)
    int32_t isWide = 0;
    std::string raw;  // action 15: the extra data sent back (Arg1 bytes)
};

class ZEJob {
public:
    explicit ZEJob(TZBCommandRec* rec);

    TZBCommandRec* Rec() const { return rec_; }
    uint32_t Key() const { return key_; }
    uint32_t Options() const { return rec_->OptionFlags; }
    bool Verbose() const { return rec_->Verbosity != 0; }
    // Callbacks of an adding command say so (IsZipAction).
    void SetAdding(bool on) { adding_ = on; }

    void RequestAbort() { InterlockedExchange(&abort_, 1); }
    // Throws ZEStop when ZE_Abort asked this command to stop.
    void CheckAbort() const;

    // Raw main callback. Texts go out as UTF-16. A result that ends the operation
    // throws; -1 (action unknown to the component) comes back as 0.
    int32_t Callback(int32_t action, const std::wstring* msg, const std::wstring* msg2,
                     int64_t size, int64_t written, int32_t a1, int32_t a2, int32_t a3,
                     ZEReply* reply = nullptr);

    // Action 15: the level in Arg2 and the extra data (raw, Arg1 bytes) at Msg2P.
    int32_t CallbackRaw(int32_t action, const std::wstring* msg, const std::string& data,
                        int32_t level, ZEReply* reply);

    void SendAbortKey();
    void Progress(int32_t action, const std::wstring* name, int64_t size, int64_t written,
                  int32_t arg1 = 0);
    void Message(int32_t code, const std::wstring& text);
    void Info(const std::wstring& text);  // only when the record asks for verbosity
    // Reports a skipped entry; throws ZEStop when the component says stop.
    void Skipped(const std::wstring& name, int32_t err, int32_t skipType);

    // Argument request (action 19). given is false when the component had none.
    std::wstring ArgText(int32_t kind, int32_t index = 0, int32_t* count = nullptr,
                         bool* given = nullptr, std::string* bytes = nullptr);
    std::vector<std::wstring> ArgList(int32_t kind);

    // Stream callback; returns its result (0 when the component has none).
    int32_t Stream(uint8_t op, int32_t number, void*& object, void* buffer, int64_t& offset,
                   int32_t& count);

    // Asks the component to close a stream it opened; never throws, and runs even when an
    // abort is pending, so that an ending command still hands every stream back.
    // Returns the callback's result; object becomes null.
    int32_t CloseStream(int32_t number, void*& object) noexcept;

    // Date and attributes that the last identify of a stream answered.
    uint32_t LastStreamDate() const { return lastDate_; }
    uint32_t LastStreamAttrs() const { return lastAttrs_; }

    // Data buffers that every entry of this command reuses.
    std::vector<unsigned char>& InBuffer() { return in_; }
    std::vector<unsigned char>& OutBuffer() { return out_; }

private:
    // A stream request to the component, with the fields every request carries.
    TZBStreamRec StreamRec(uint8_t op, int32_t number, void* object) const;
    // kind: what Arg1 asked for when the call went out.
    void ReadReply(int32_t action, int32_t kind, const TZBCallbackRec& cb, int32_t r,
                   ZEReply& reply) const;

    TZBCommandRec* rec_;
    uint32_t key_;
    volatile LONG abort_ = 0;
    bool adding_ = false;
    uint32_t lastDate_ = 0, lastAttrs_ = 0;
    const std::string* rawData_ = nullptr;
    std::vector<unsigned char> in_, out_;
};

}  // namespace ze

#endif
