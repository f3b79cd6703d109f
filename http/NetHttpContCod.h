// Content codings: a process-wide registry of decoders, the "Accept-Encoding" value a client
// offers, and per response the chain of decoders named by "Content-Encoding" through which
// the body reaches the received-data stream. Only "identity" and "*" are registered.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"

UPD_DECLARE_EXCEPTION(EHttpContentCodingException, Exception)

// Where a stage of the chain writes its output: (buffer, byte count).
using TWriteBufferProc = TEvent<const void*, int32_t>;

class THttpContentCoding;

// A decoder class as the registry knows it: the class reference of the chain.
struct THttpContentCodingClass {
    const char* ClassName;
    const THttpContentCodingClass* Parent;
    // The coding's name; nullptr takes it from the class name (see GetCoding).
    AnsiString (*CodingName)();
    // Whether the coding can be offered; nullptr means always.
    bool (*Active)();
    THttpContentCoding* (*Create)(const TWriteBufferProc& WriteBufferProc);

    bool GetActive() const { return Active ? Active() : true; }
    // The class name without its "THttpContentCoding" prefix; a class named otherwise must
    // supply CodingName or this raises "GetCoding must be overridden in %s".
    AnsiString GetCoding() const;
    bool InheritsFrom(const THttpContentCodingClass* other) const;
};

// One decoder of a chain: consumes coded bytes in WriteBuffer and passes decoded bytes on.
class THttpContentCoding : public TObject {
public:
    explicit THttpContentCoding(const TWriteBufferProc& WriteBufferProc)
        : FWriteBuffer(WriteBufferProc) {}
    const char* ClassName() const override { return "THttpContentCoding"; }
    virtual const THttpContentCodingClass& ClassRef() const = 0;
    bool PropGetActive() const { return ClassRef().GetActive(); }
    AnsiString PropGetCoding() const { return ClassRef().GetCoding(); }
    // The body has ended: flush what the decoder holds.
    virtual void Complete() {}
    virtual void WriteBuffer(const void* Buffer, int32_t Count) = 0;

protected:
    TWriteBufferProc FWriteBuffer;
};

// "identity" and "*" change nothing: their bytes pass through unchanged.
class THttpCCodIdentity : public THttpContentCoding {
public:
    using THttpContentCoding::THttpContentCoding;
    const char* ClassName() const override { return "THttpCCodIdentity"; }
    static const THttpContentCodingClass& Class();
    const THttpContentCodingClass& ClassRef() const override { return Class(); }
    void WriteBuffer(const void* Buffer, int32_t Count) override;
};

class THttpCCodStar : public THttpCCodIdentity {
public:
    using THttpCCodIdentity::THttpCCodIdentity;
    const char* ClassName() const override { return "THttpCCodStar"; }
    static const THttpContentCodingClass& Class();
    const THttpContentCodingClass& ClassRef() const override { return Class(); }
};

// One coding as one handler offers it.
class THttpContCodItem : public TObject {
public:
    THttpContCodItem(const THttpContentCodingClass* CodingClass, float Quality)
        : FCodingClass(CodingClass), FQuality(Quality) {}
    const char* ClassName() const override { return "THttpContCodItem"; }
    AnsiString GetCoding() const { return FCodingClass->GetCoding(); }
    bool GetEnabled() const { return FEnabled && FCodingClass->GetActive(); }
    const THttpContentCodingClass* CodingClass() const { return FCodingClass; }

private:
    const THttpContentCodingClass* FCodingClass;

public:
    bool FEnabled = true;
    float FQuality;
};

class THttpContCodHandler : public TObject {
public:
    // OutStream is the address of the owner's stream variable, so the stream current at the
    // moment of writing is used; WriteBufferProc receives every decoded block.
    THttpContCodHandler(TStream** OutStream, const TWriteBufferProc& WriteBufferProc);
    ~THttpContCodHandler() override;
    const char* ClassName() const override { return "THttpContCodHandler"; }

    // The "Accept-Encoding" value; empty when not enabled.
    AnsiString GetHeaderText();
    // Builds the chain for one response; false (and a pass-through chain) for an unknown name.
    bool Prepare(const AnsiString& ContentEncoding);
    void InputWriteBuffer(const void* Buffer, int32_t Count);
    // Ends the body: completes every decoder in the order the data flows.
    void Complete();
    TStream* GetOutputStream() const { return FOutStream ? *FOutStream : nullptr; }
    THttpContCodItem* GetCodingItem(const AnsiString& Name) const;
    bool GetCodingEnabled(const AnsiString& Name) const;
    void SetCodingEnabled(const AnsiString& Name, bool Value);
    float GetCodingQuality(const AnsiString& Name) const;
    void SetCodingQuality(const AnsiString& Name, float Quality);
    bool GetUseQuality() const { return FUseQuality; }
    void SetUseQuality(bool Value);
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    void ClearCodingList();
    int ChainCount() const { return static_cast<int>(FCodingList.size()); }
    // Where the owner writes body bytes: the handler itself or the last decoder of the chain.
    const TWriteBufferProc& WriteBuffer() const { return FInputWriteBuffer; }

    static void RegisterContentCoding(float Quality, const THttpContentCodingClass* CodingClass);
    // Removes the class and its descendants from the registry (the system's own name).
    static void UnregisterAuthenticateClass(const THttpContentCodingClass* CodingClass);

private:
    std::vector<THttpContentCoding*> FCodingList;
    std::vector<THttpContCodItem*> FCodingParams;
    TStream** FOutStream;
    TWriteBufferProc FInputWriteBuffer;
    TWriteBufferProc FOutputWriteBuffer;
    AnsiString FHeaderText;
    bool FRecalcHeader = true;
    bool FEnabled = false;
    bool FUseQuality = false;
};

// Frees the process-wide registry (unit finalisation).
void NetHttpContCodFinalize();
