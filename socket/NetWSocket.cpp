/*
 * Publishes the socket classes to the component system: one table per class maps property and
 * event names to setters, so that a reader can create a socket and fill it by name. The TLS table
 * points to the plain socket's table as its parent, which in turn points to TComponent's.
 * NetWSocketInitialize registers both, along with the logger and the TLS context class, after
 * starting the window layer. NetWSocketFinalize shuts that layer down, then asks for WinSock to be
 * unloaded.
 */
#include "socket/NetWSocket.h"

namespace {
// With wsLingerNoSet, SetLingerOption returns before touching the socket, whereas wsLingerOff
// explicitly writes l_onoff = 0.
const TEnumNames LingerNames{"wsLingerOff", "wsLingerOn", "wsLingerNoSet"};
// Only wsKeepAliveOnCustom uses KeepAliveTime and KeepAliveInterval; wsKeepAliveOnSystem just
// turns SO_KEEPALIVE on.
const TEnumNames KeepAliveNames{"wsKeepAliveOff", "wsKeepAliveOnCustom", "wsKeepAliveOnSystem"};
const TEnumNames SocksAuthNames{"socksNoAuthentication", "socksAuthenticateUsercode"};
// SetSendFlags turns these into winsock flags, 0 and MSG_OOB, and raises an error for any other
// value.
const TEnumNames SendFlagNames{"wsSendNormal", "wsSendUrgent"};
// wsoNoReceiveLoop ends ASyncReceive after one pass, except when Do_FD_CLOSE drains the last
// bytes, as it removes the option first. wsoTcpNoDelay is applied while a stream socket connects.
const TEnumNames OptionNames{"wsoNoReceiveLoop", "wsoTcpNoDelay", "wsoSIO_RCVALL"};
}  // namespace

const TClassInfo& TWSocket::StaticClassInfo() {
    using W = TWSocket;
    // Built on the first call and shared afterwards. The parent is TComponent, not the direct C++
    // base TCustomSyncWSocket, so properties inherited from the classes between must be listed
    // here to be published. Values pass through the setters and their checks: Addr, for example,
    // is refused unless the socket is closed.
    static const TClassInfo info{
        "TWSocket",
        &TComponent::StaticClassInfo(),
        &CreateForReader<TWSocket>,
        {props::Str("Addr", &W::SetAddr),
         props::Str("Port", &W::SetRemotePort),
         props::Str("Proto", &W::SetProto),
         props::Str("LocalAddr", &W::SetLocalAddr),
         props::Str("LocalPort", &W::SetLocalPort),
         props::Bool("MultiThreaded", &W::SetMultiThreaded),
         props::Bool("MultiCast", &W::SetMultiCast),
         props::Str("MultiCastAddrStr", &W::SetMultiCastAddrStr),
         props::Int("MultiCastIpTTL", &W::SetMultiCastIpTTL),
         props::Int("FlushTimeout", &W::SetFlushTimeout),
         props::Enum("SendFlags", &W::SetSendFlags, SendFlagNames),
         props::Enum("LingerOnOff", &W::SetLingerOnOff, LingerNames),
         props::Int("LingerTimeout", &W::SetLingerTimeout),
         props::Enum("KeepAliveOnOff", &W::SetKeepAliveOnOff, KeepAliveNames),
         props::Int("KeepAliveTime", &W::SetKeepAliveTime),
         props::Int("KeepAliveInterval", &W::SetKeepAliveInterval),
         props::Str("SocksLevel", &W::SetSocksLevel),
         props::Str("SocksServer", &W::SetSocksServer),
         props::Str("SocksPort", &W::SetSocksPort),
         props::Str("SocksUsercode", &W::SetSocksUsercode),
         props::Str("SocksPassword", &W::SetSocksPassword),
         props::Enum("SocksAuthentication", &W::SetSocksAuthentication, SocksAuthNames),
         props::Int("LastError", &W::SetLastError),
         props::Bool("ReuseAddr", &W::SetReuseAddr),
         props::Set("ComponentOptions", &W::SetComponentOptions, OptionNames),
         props::Int("ListenBacklog", &W::SetListenBacklog),
         props::Int("ReqVerLow", &W::SetReqVerLow),
         props::Int("ReqVerHigh", &W::SetReqVerHigh),
         props::Bool("LineMode", &W::SetLineMode),
         props::Int("LineLimit", &W::SetLineLimit),
         props::Str("LineEnd", &W::SetLineEnd),
         props::Bool("LineEcho", &W::SetLineEcho),
         props::Bool("LineEdit", &W::SetLineEdit),
         props::Event("OnDataAvailable", &W::SetOnDataAvailable),
         props::Event("OnDataSent", &W::SetOnDataSent),
         props::Event("OnSendData", &W::SetOnSendData),
         props::Event("OnSessionClosed", &W::SetOnSessionClosed),
         props::Event("OnSessionAvailable", &W::SetOnSessionAvailable),
         props::Event("OnSessionConnected", &W::SetOnSessionConnected),
         props::Event("OnSocksConnected", &W::SetOnSocksConnected),
         props::Event("OnChangeState", &W::SetOnChangeState),
         props::Event("OnDnsLookupDone", &W::SetOnDnsLookupDone),
         props::Event("OnError", &W::SetOnError),
         props::Event("OnBgException", &W::SetOnBgException),
         props::Event("OnSocksError", &W::SetOnSocksError),
         props::Event("OnSocksAuthState", &W::SetOnSocksAuthState),
         NetLoggerProp(&W::SetNetLogger),
         props::Event("OnLineLimitExceeded", &W::SetOnLineLimitExceeded)},
        {},
        {}};
    return info;
}

const TClassInfo& TSslWSocket::StaticClassInfo() {
    using W = TSslWSocket;
    // Asking for the parent's table builds that one first, so the plain socket's entries are not
    // repeated here. The TLS events bind straight to member fields, while the parent's events go
    // through setters.
    static const TClassInfo info{
        "TSslWSocket",
        &TWSocket::StaticClassInfo(),
        &CreateForReader<TSslWSocket>,
        {props::Reference("SslContext", &W::SetSslContext),
         props::Bool("SslEnable", &W::SetSslEnable),
         props::Object("SslAcceptableHosts", &W::GetSslAcceptableHosts),
         props::Enum("SslMode", &W::SetSslMode, TEnumNames{"sslModeClient", "sslModeServer"}),
         props::EventField("OnSslVerifyPeer", &W::OnSslVerifyPeer),
         props::EventField("OnSslHandshakeDone", &W::OnSslHandshakeDone),
         props::EventField("OnSslCliGetSession", &W::OnSslCliGetSession),
         props::EventField("OnSslCliNewSession", &W::OnSslCliNewSession),
         props::EventField("OnSslSvrNewSession", &W::OnSslSvrNewSession),
         props::EventField("OnSslSvrGetSession", &W::OnSslSvrGetSession),
         props::EventField("OnSslSetSessionIDContext", &W::OnSslSetSessionIDContext),
         props::EventField("OnSslShutDownComplete", &W::OnSslShutDownComplete),
         props::EventField("OnSslCliCertRequest", &W::OnSslCliCertRequest)},
        {},
        {}};
    return info;
}

void NetWSocketInitialize() {
    NetWndControlInitialize();
    static bool registered = false;
    // The window layer is initialised on every call, but the classes are registered only on the
    // first. NetWSocketFinalize leaves the flag set, so a later initialisation does not register
    // them again.
    if (!registered) {
        registered = true;
        RegisterComponentClass(TWSocket::StaticClassInfo());
        RegisterComponentClass(TNetLogger::StaticClassInfo());
        RegisterComponentClass(TSslWSocket::StaticClassInfo());
        RegisterComponentClass(TSslContext::StaticClassInfo());
    }
}

void NetWSocketFinalize() {
    NetWndControlFinalize();
    // BeforeDestruction makes the same call when the count of socket users falls below one.
    WSocketUnloadWinsock();  // only when no socket is left
}
