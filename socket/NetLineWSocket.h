// TCustomLineWSocket: line mode (one OnDataAvailable per complete line), echo and editing.
// TCustomSyncWSocket: the waits that make the asynchronous socket usable as a blocking one.
#pragma once

#include "socket/NetSslWSocket.h"

using TLineLimitEvent = TEvent<TObject*, int, bool&>;

constexpr int LineLimitDefault = 65536;
// Result of a wait that timed out or was ended by termination.
constexpr int WSocketWaitTimeout = 12001;

class TCustomLineWSocket : public TCustomSslWSocket {
public:
    explicit TCustomLineWSocket(TComponent* AOwner);
    ~TCustomLineWSocket() override;
    const char* ClassName() const override { return "TCustomLineWSocket"; }

    void WndProc(TMessage& MsgRec) override;
    int GetRcvdCount() override;
    int DoRecv(void* Buffer, int BufferSize, int Flags) override;
    bool TriggerDataAvailable(Word ErrCode) override;
    void TriggerSessionClosed(Word ErrCode) override;

    virtual void TriggerLineLimitExceeded(int Cnt, bool& ClearData);
    virtual void SetLineMode(bool Value);
    virtual void EditLine(int& Len);
    virtual int SendLine(const AnsiString& Str);

    bool GetLineMode() const { return FLineMode; }
    const AnsiString& GetLineEnd() const { return FLineEnd; }
    void SetLineEnd(const AnsiString& v) { FLineEnd = v; }
    int GetLineLimit() const { return FLineLimit; }
    void SetLineLimit(int v) { FLineLimit = v; }
    bool GetLineEcho() const { return FLineEcho; }
    void SetLineEcho(bool v) { FLineEcho = v; }
    bool GetLineEdit() const { return FLineEdit; }
    void SetLineEdit(bool v) { FLineEdit = v; }
    int RcvdCnt() const { return FRcvdCnt; }  // bytes held in the receive buffer
    int LineLength() const { return FLineLength; }

    NET_EVENT_PROPERTY(TLineLimitEvent, OnLineLimitExceeded)

protected:
    void WMTriggerDataAvailable(TMessage& MsgRec);
    void GrowRcvBuf(int need);
    void FreeRcvBuf();

    std::vector<char> FRcvBuf;  // capacity; a 0 always follows the held bytes
    int FRcvdCnt = 0;
    AnsiString FLineEnd = "\r\n";
    bool FLineMode = false;
    int FLineLength = 0;
    int FLineLimit = LineLimitDefault;
    bool FLineReceivedFlag = false;
    bool FLineFound = false;
    bool FLineClearData = false;
    bool FLineEcho = false;
    bool FLineEdit = false;
    int FTimeout = 0;
    DWORD FTimeStop = 0;
};

class TCustomSyncWSocket : public TCustomLineWSocket {
public:
    explicit TCustomSyncWSocket(TComponent* AOwner) : TCustomLineWSocket(AOwner) {}
    const char* ClassName() const override { return "TCustomSyncWSocket"; }

    // Calls Proc, then waits until DoneFlag; 0, or 12001 on time-out or termination.
    virtual int Synchronize(const std::function<void()>& Proc, bool& DoneFlag);
    virtual int WaitUntilReady(bool& DoneFlag);
    // Timeout: 0 = 60 s, > 0 seconds, < 0 milliseconds. The line includes LineEnd.
    void ReadLine(int Timeout, AnsiString& Buffer);
    // The wait time-out of WaitUntilReady, in milliseconds (0 = none).
    void SetWaitTimeout(int ms) { FTimeout = ms; }

protected:
    void InternalDataAvailable(TObject* Sender, Word Error);
    AnsiString* FLinePointer = nullptr;
};
