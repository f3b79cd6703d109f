// TCustomSocksWSocket: outgoing TCP through a SOCKS 4, 4A or 5 proxy.
// Failures never raise: they arrive as codes 20001..20017 through OnSocksError, then as the
// error code of OnSessionConnected and OnSessionClosed.
#pragma once

#include "socket/NetWSocketCore.h"

// States of the negotiation; socksData is both the start and the end, success or failure.
enum TSocksState {
    socksData,              // no negotiation under way: plain data
    socksNegociateMethods,  // TCP connection to the proxy under way, or greeting sent
    socksAuthenticate,      // user-name/password request sent
    socksConnect            // CONNECT request sent
};
enum TSocksAuthentication {
    socksNoAuthentication,
    socksAuthenticateUsercode
};
enum TSocksAuthState {
    socksAuthStart,
    socksAuthSuccess,
    socksAuthFailure,
    socksAuthNotRequired
};

using TSocksErrorEvent = TEvent<TObject*, int, const AnsiString&>;
using TSocksAuthStateEvent = TEvent<TObject*, TSocksAuthState>;

// SOCKS error codes.
enum : int {
    socksProtocolError = 20001,
    socksVersionError = 20002,
    socksAuthMethodError = 20003,
    socksGeneralFailure = 20004,
    socksConnectionNotAllowed = 20005,
    socksNetworkUnreachable = 20006,
    socksHostUnreachable = 20007,
    socksConnectionRefused = 20008,
    socksTtlExpired = 20009,
    socksUnknownCommand = 20010,
    socksUnknownAddressType = 20011,
    socksUnassignedError = 20012,
    socksInternalError = 20013,
    socksDataReceiveError = 20014,  // not used
    socksAuthenticationFailed = 20015,
    socksRejectedOrFailed = 20016,
    socksHostResolutionFailed = 20017,
    // Requests that do not fit a length byte or the reply buffer (no such code in the wire
    // protocols; reported like the others).
    socksRequestTooLong = 20018,
};

constexpr int SocksReplyBufSize = 128;  // the reply buffer; at most 127 bytes are placed in it

class TCustomSocksWSocket : public TCustomWSocket {
public:
    explicit TCustomSocksWSocket(TComponent* AOwner);
    const char* ClassName() const override { return "TCustomSocksWSocket"; }

    void AssignDefaultValue() override;
    int GetRcvdCount() override;
    bool TriggerDataAvailable(Word ErrCode) override;
    void TriggerSessionConnectedSpecial(Word ErrCode) override;
    void TriggerSessionClosed(Word ErrCode) override;
    int DoRecv(void* Buffer, int BufferSize, int Flags) override;
    void Connect() override;
    void Listen() override;

    virtual void TriggerSocksConnected(Word ErrCode);
    virtual void SetSocksPort(const AnsiString& sPort);
    virtual void SetSocksServer(const AnsiString& sServer);
    virtual void TriggerSocksError(int ErrCode, const AnsiString& Msg);

    void SetSocksLevel(const AnsiString& newValue);
    const AnsiString& GetSocksLevel() const { return FSocksLevel; }
    AnsiString GetSocksPort() const { return FSocksPort; }
    AnsiString GetSocksServer() const { return FSocksServer; }
    const AnsiString& GetSocksUsercode() const { return FSocksUsercode; }
    void SetSocksUsercode(const AnsiString& v) { FSocksUsercode = v; }
    const AnsiString& GetSocksPassword() const { return FSocksPassword; }
    void SetSocksPassword(const AnsiString& v) { FSocksPassword = v; }
    TSocksAuthentication GetSocksAuthentication() const { return FSocksAuthentication; }
    void SetSocksAuthentication(TSocksAuthentication v) { FSocksAuthentication = v; }
    TSocksState SocksState() const { return FSocksState; }
    bool SocksServerAssigned() const { return FSocksServerAssigned; }
    const AnsiString& BoundAddr() const { return FBoundAddr; }
    const AnsiString& BoundPort() const { return FBoundPort; }

    NET_EVENT_PROPERTY(TSocksErrorEvent, OnSocksError)
    NET_EVENT_PROPERTY(TSessionConnected, OnSocksConnected)
    NET_EVENT_PROPERTY(TSocksAuthStateEvent, OnSocksAuthState)

protected:
    // Every change of the negotiation state goes through here (the logger traces it).
    void SetSocksState(TSocksState s);
    void SocksDoConnect();
    void SocksDoAuthenticate();
    void FailNegotiation(int ErrCode, const AnsiString& Msg);
    void DataAvailableError(int ErrCode, const AnsiString& Msg);
    void TriggerSocksAuthState(TSocksAuthState AuthState);
    // Sends a negotiation request; a send failure ends the negotiation with its code.
    bool SocksSend(const void* Data, int Len);
    // Appends what the proxy sent to the reply buffer, at most up to `limit` bytes held.
    // False when nothing came (wait) or the negotiation has failed (already reported).
    bool ReceiveReply(int limit);
    // The proxy's answers, one per negotiation state; each returns what TriggerDataAvailable
    // returns.
    bool ReceiveMethodsReply();
    bool ReceiveAuthReply();
    bool ReceiveSocks4Reply();
    bool ReceiveSocks5Reply();

    TSocksState FSocksState = socksData;
    AnsiString FSocksServer;
    AnsiString FSocksLevel = "5";
    AnsiString FSocksPort;
    bool FSocksServerAssigned = false;
    AnsiString FSocksUsercode;
    AnsiString FSocksPassword;
    TSocksAuthentication FSocksAuthentication = socksNoAuthentication;
    Byte FSocksAuthNumber = 0;
    AnsiString FBoundAddr;
    AnsiString FBoundPort;
    uint8_t FRcvBuf[SocksReplyBufSize] = {};
    int FRcvCnt = 0;
    int FSocksRcvdCnt = 0;
    int FSocksRcvdPtr = 0;
    bool FSocksSending = false;       // inside SocksSend
    bool FSocksSendReported = false;  // that send's failure has gone out through the events
};
