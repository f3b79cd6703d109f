// TCustomSslWSocket: the TLS layer of the chain. With SslEnable false (the only mode built so
// far) every operation passes straight through to the layers below; the class still takes its
// five private messages so that message numbering is the same in both modes.
#pragma once

#include "socket/NetSocksWSocket.h"
#include "socket/NetSslContext.h"

enum TSslMode {
    sslModeClient,
    sslModeServer
};
enum TSslState {
    sslNone,
    sslHandshakeInit,
    sslHandshakeStarted,
    sslHandshakeFailed,
    sslEstablished,
    sslInShutdown,
    sslShutdownComplete
};
enum TSslEvent {
    sslFdRead,
    sslFdWrite,
    sslFdClose
};
using TSslPendingEvents = TSet<TSslEvent>;

class TCustomSslWSocket : public TCustomSocksWSocket {
public:
    explicit TCustomSslWSocket(TComponent* AOwner);
    ~TCustomSslWSocket() override;
    const char* ClassName() const override { return "TCustomSslWSocket"; }

    void WndProc(TMessage& MsgRec) override;
    int MsgHandlersCount() override;
    void AllocateMsgHandlers() override;
    void FreeMsgHandlers() override;
    void ThreadAttach() override;
    void TryToSend() override;
    void AssignDefaultValue() override;
    void InternalClose(bool bShut, Word Error) override;
    void InternalAbort(Word ErrCode) override;
    int GetRcvdCount() override;
    void TriggerSessionConnected(Word ErrCode) override;
    int DoRecv(void* Buffer, int BufferSize, int Flags) override;
    void Do_FD_CONNECT(TSelectMsg& Msg) override;
    void Do_FD_READ(TSelectMsg& Msg) override;
    void Do_FD_WRITE(TSelectMsg& Msg) override;
    void Do_FD_ACCEPT(TSelectMsg& Msg) override;
    void Do_FD_CLOSE(TSelectMsg& Msg) override;
    void DupConnected() override;
    void Close() override;
    void Listen() override;
    TSocket Accept() override;
    void Dup(TSocket NewHSocket) override;
    void Shutdown(int How) override;
    void PutDataInSendBuffer(const void* Data, int Len) override;

    bool GetSslEnable() const { return FSslEnable; }
    // TLS mode is not built yet: switching it on is refused with an exception.
    void SetSslEnable(bool v);
    TSslMode GetSslMode() const { return FSslMode; }
    void SetSslMode(TSslMode v) { FSslMode = v; }
    TSslContext* GetSslContext() const { return FSslContext; }
    TStrings* GetSslAcceptableHosts() const { return FSslAcceptableHosts; }
    TSslState GetSslState() const { return FSslState; }
    void ResetSSL();
    void DeleteBufferedSslData();
    bool SslActive() const;

    // The five private messages, in allocation order.
    UINT MsgTriggerDataSent() const { return FMsgTriggerDataSent; }
    UINT MsgSslAsyncSelect() const { return FMsgSslAsyncSelect; }
    UINT MsgResetSsl() const { return FMsgResetSsl; }
    UINT MsgSslBiShutdown() const { return FMsgSslBiShutdown; }
    UINT MsgTriggerSslShutdownComplete() const { return FMsgTriggerSslShutdownComplete; }

protected:
    bool FSslEnable = false;
    TSslMode FSslMode = sslModeClient;
    TSslContext* FSslContext = nullptr;
    TStringList* FSslAcceptableHosts = nullptr;
    TNetBufferHandler* FSslBufList = nullptr;
    bool FCloseCalled = false;
    bool FSslBiShutdown = false;
    TSslPendingEvents FPendingSslEvents;
    TSslState FSslState = sslNone;
    UINT FMsgTriggerDataSent = 0;
    UINT FMsgSslAsyncSelect = 0;
    UINT FMsgResetSsl = 0;
    UINT FMsgSslBiShutdown = 0;
    UINT FMsgTriggerSslShutdownComplete = 0;
};
