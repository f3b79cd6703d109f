// The TLS layer in pass-through form: every operation goes to the layers below unchanged.
#include "socket/NetSslWSocket.h"

TCustomSslWSocket::TCustomSslWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {
    FSslAcceptableHosts = new TStringList;
    FSslBufList = new TNetBufferHandler(nullptr);
    FSslBufList->SetBufSize(4096);
}

TCustomSslWSocket::~TCustomSslWSocket() {
    delete FSslAcceptableHosts;
    if (FSslBufList) FSslBufList->DeleteAllData();
    delete FSslBufList;
}

bool TCustomSslWSocket::SslActive() const { return FSslEnable && FSocksState == socksData; }

void TCustomSslWSocket::SetSslEnable(bool v) {
    if (v) throw ESslContextException("SSL requires a context object");
    FSslEnable = false;
}

void TCustomSslWSocket::ResetSSL() {
    DeleteBufferedSslData();
    FSslState = sslNone;
}

void TCustomSslWSocket::DeleteBufferedSslData() {
    if (!FSslBufList) return;
    FSslBufList->Lock();
    FSslBufList->DeleteAllData();
    FSslBufList->UnLock();
}

int TCustomSslWSocket::MsgHandlersCount() { return 5 + TCustomSocksWSocket::MsgHandlersCount(); }

void TCustomSslWSocket::AllocateMsgHandlers() {
    TCustomSocksWSocket::AllocateMsgHandlers();
    FMsgTriggerDataSent = FWndHandler->AllocateMsgHandler(this);
    FMsgSslAsyncSelect = FWndHandler->AllocateMsgHandler(this);
    FMsgResetSsl = FWndHandler->AllocateMsgHandler(this);
    FMsgSslBiShutdown = FWndHandler->AllocateMsgHandler(this);
    FMsgTriggerSslShutdownComplete = FWndHandler->AllocateMsgHandler(this);
}

void TCustomSslWSocket::FreeMsgHandlers() {
    if (FWndHandler) {
        FWndHandler->UnregisterMessage(FMsgTriggerDataSent);
        FWndHandler->UnregisterMessage(FMsgSslAsyncSelect);
        FWndHandler->UnregisterMessage(FMsgResetSsl);
        FWndHandler->UnregisterMessage(FMsgSslBiShutdown);
        FWndHandler->UnregisterMessage(FMsgTriggerSslShutdownComplete);
    }
    TCustomSocksWSocket::FreeMsgHandlers();
}

void TCustomSslWSocket::WndProc(TMessage& MsgRec) {
    UINT m = MsgRec.Msg;
    bool own =
        m != 0 && (m == FMsgTriggerDataSent || m == FMsgSslAsyncSelect || m == FMsgResetSsl ||
                   m == FMsgSslBiShutdown || m == FMsgTriggerSslShutdownComplete);
    if (!own) {
        TCustomSocksWSocket::WndProc(MsgRec);
        return;
    }
    // No pseudo notification is ever posted while TLS is off; a stray one is dropped.
    NetGuardedCall(this, [&] {
        if (m == FMsgTriggerDataSent && FOnDataSent && !FSslEnable) TriggerDataSent(0);
    });
}

void TCustomSslWSocket::ThreadAttach() { TCustomSocksWSocket::ThreadAttach(); }

void TCustomSslWSocket::TryToSend() { TCustomSocksWSocket::TryToSend(); }

void TCustomSslWSocket::AssignDefaultValue() {
    ResetSSL();
    TCustomSocksWSocket::AssignDefaultValue();
}

void TCustomSslWSocket::InternalClose(bool bShut, Word Error) {
    TCustomSocksWSocket::InternalClose(bShut, Error);
}

void TCustomSslWSocket::InternalAbort(Word ErrCode) {
    ResetSSL();
    CancelDnsLookup();
    DeleteBufferedData();
    if (FState == wsConnected && FProto == IPPROTO_TCP) {
        FLingerOnOff = wsLingerOff;
        SetLingerOption();
    }
    TCustomWSocket::InternalClose(false, ErrCode);
}

int TCustomSslWSocket::GetRcvdCount() {
    if (ComponentState().Contains(csDesigning)) return -1;
    return TCustomSocksWSocket::GetRcvdCount();
}

void TCustomSslWSocket::TriggerSessionConnected(Word ErrCode) {
    TCustomSocksWSocket::TriggerSessionConnected(ErrCode);
}

int TCustomSslWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
    return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
}

void TCustomSslWSocket::Do_FD_CONNECT(TSelectMsg& Msg) { TCustomSocksWSocket::Do_FD_CONNECT(Msg); }
void TCustomSslWSocket::Do_FD_READ(TSelectMsg& Msg) { TCustomSocksWSocket::Do_FD_READ(Msg); }
void TCustomSslWSocket::Do_FD_WRITE(TSelectMsg& Msg) { TCustomSocksWSocket::Do_FD_WRITE(Msg); }
void TCustomSslWSocket::Do_FD_ACCEPT(TSelectMsg& Msg) {
    if (CheckLogOptions(loSslInfo))
        DebugLog(loSslInfo, ObjHex() + " Do_FD_ACCEPT " + IntToStr(int64_t(FHSocket)));
    TCustomSocksWSocket::Do_FD_ACCEPT(Msg);
}
void TCustomSslWSocket::Do_FD_CLOSE(TSelectMsg& Msg) { TCustomSocksWSocket::Do_FD_CLOSE(Msg); }

void TCustomSslWSocket::DupConnected() {
    if (CheckLogOptions(loSslInfo)) DebugLog(loSslInfo, ObjHex() + " DupConnected");
    TCustomSocksWSocket::DupConnected();
}

void TCustomSslWSocket::Close() {
    if (!FCloseCalled) {
        FCloseCalled = true;
        FSslBiShutdown = false;
    }
    TCustomSocksWSocket::Close();
    FCloseCalled = false;  // ready for the next connection
}

void TCustomSslWSocket::Listen() {
    TCustomSocksWSocket::Listen();
    if (CheckLogOptions(loSslInfo)) DebugLog(loSslInfo, ObjHex() + " Listening");
}

TSocket TCustomSslWSocket::Accept() { return TCustomSocksWSocket::Accept(); }

void TCustomSslWSocket::Dup(TSocket NewHSocket) {
    if (CheckLogOptions(loSslInfo))
        DebugLog(loSslInfo,
                 ObjHex() + " Dup accepting accepted socket = " + IntToStr(int64_t(NewHSocket)));
    TCustomSocksWSocket::Dup(NewHSocket);
}

void TCustomSslWSocket::Shutdown(int How) {
    if (FHSocket == INVALID_SOCKET) return;
    TCustomSocksWSocket::Shutdown(How);
}

void TCustomSslWSocket::PutDataInSendBuffer(const void* Data, int Len) {
    TCustomSocksWSocket::PutDataInSendBuffer(Data, Len);
}
