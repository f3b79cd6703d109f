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
    // A new connection starts with no bytes of the last one.
    void Connect() override;
    void Dup(TSocket NewHSocket) override;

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
    // Offers the held lines one at a time, each until the handler has read it. Returns when
    // no complete line is held or the handler left the offered line unread (it waits there).
    void OfferLines();
    // The front n bytes leave the buffer (the rest and its terminating 0 move up).
    void DropFront(int n);

    std::vector<char> FRcvBuf;  // capacity; a 0 always follows the held bytes
    int FRcvdCnt = 0;
    AnsiString FLineEnd = "\r\n";
    bool FLineMode = false;
    int FLineLength = 0;
    int FLineScan = 0;         // held bytes before this position start no line end
    bool FLineReader = false;  // a ReadLine is waiting: what it leaves unread is its own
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
    // The held bytes (no complete line among them) as the line of this call.
    void TakeHeldRest();
    AnsiString* FLinePointer = nullptr;
    bool FLineTaken = false;  // this ReadLine has its line; the next lines wait for the next
};
