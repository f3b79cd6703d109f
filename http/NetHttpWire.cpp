// THttpCli on the wire: lookup and connect, the request header, the receive buffer, the
// status line and header parser and the body parser (length-delimited, chunked, to the close).
#include "http/NetHttpProt.h"
#include "http/NetUrl.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Receive buffer size kept at least; HttpRcvChunk more is always free before a receive. With
// the platform's socket buffer as large, one receive takes what a window message announced:
// under wine the count of receives and messages per MB decides the speed.
constexpr int32_t HttpRcvBufferMin = 1024 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only decimal digits are a length, and only one that fits 63 bits: a sign, hex, or an
// overflow would otherwise turn a cut reply into a complete one.
bool ParseContentLength(const AnsiString& s, int64_t& length) {
    if (s.empty()) return false;
    length = 0;
    for (char c : s) {
        if (!IsDigit(c) || length > (INT64_MAX - (c - '0')) / 10) return false;
        length = length * 10 + (c - '0');
    }
    return true;
}

bool ValidPort(const AnsiString& port) {
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (!IsDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A host name goes into the Host line and the request line through a proxy: only the bytes
// of a registered name or an address, so that no server-given name can break a line.
bool ValidHostName(const AnsiString& host) {
    if (host.empty() || host.size() > 255) return false;
    for (char ch : host) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || strchr("\"#%/<>?@[\\]^`{|}", ch)) return false;
    }
    // A host that ends in a number names an address; one that is no address in any form
    // would be read one way by one look-up (the proxy's) and another way by another.
    Byte ip[4];
    return !WSocketEndsInNumber(host) || WSocketParseIPv4(host, ip);
}

// A rejected name in a reason text: its control bytes shown as "?".
AnsiString HostNameForText(const AnsiString& host) {
    AnsiString out = host.substr(0, 100);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    return out;
}

// The codings of a Transfer-Encoding list, trimmed, parameters dropped.
std::vector<AnsiString> TransferCodings(const AnsiString& list) {
    std::vector<AnsiString> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == AnsiString::npos) comma = list.size();
        AnsiString item = list.substr(start, comma - start);
        const size_t semi = item.find(';');
        if (semi != AnsiString::npos) item.resize(semi);
        item = Trim(item);
        if (!item.empty()) out.push_back(item);
        start = comma + 1;
    }
    return out;
}

// Whether a Transfer-Encoding list names a coding: "identity" alone changes nothing.
bool NamesTransferCoding(const AnsiString& list) {
    for (const AnsiString& coding : TransferCodings(list))
        if (coding != "identity") return true;
    return false;
}

// The scheme a Location names (RFC 3986: a letter, then letters, digits, "+", "-" or ".",
// then ":"), empty for a reference without one.
AnsiString LocationScheme(const AnsiString& value) {
    const size_t colon = value.find(':');
    if (colon == AnsiString::npos || colon == 0 || !isalpha(static_cast<unsigned char>(value[0])))
        return AnsiString();
    for (size_t i = 1; i < colon; ++i) {
        const char c = value[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return AnsiString();
    }
    return value.substr(0, colon);
}

// "0-99/200" of a "bytes 0-99/200" value.
void SplitContentRange(const AnsiString& value, AnsiString& first, AnsiString& last) {
    const int dash = Pos("-", value);
    const int slash = Pos("/", value);
    first = Trim(Copy(value, 7, dash - 7));
    last = Trim(
        Copy(value, dash + 1, (slash > 0 ? slash : static_cast<int>(value.size()) + 1) - dash - 1));
}

}  // namespace

// ---- connecting ------------------------------------------------------------------------------

// A port that is no number in 1-65535 would never connect, and an IPv6 literal would go to
// the name look-up of an IPv4 socket: either ends the request at once, with its reason.
bool THttpCli::TargetReachable() {
    AnsiString why;
    if (!FHostName.empty() && (FHostName[0] == '[' || Pos(":", FHostName) > 0))
        why = "IPv6 address not supported: " + FHostName;
    else if (!ValidHostName(FHostName))
        why = "Invalid host name \"" + HostNameForText(FHostName) + "\"";
    else if (!ValidHostName(FTargetHost))
        why = "Invalid host name \"" + HostNameForText(FTargetHost) + "\"";
    else if (!ValidPort(FPort))
        why = "Invalid port \"" + FPort + "\"";
    else if (!ValidPort(FTargetPort))
        why = "Invalid port \"" + FTargetPort + "\"";
    if (why.empty()) return true;
    if (FState == httpReady) StateChange(httpNotConnected);
    if (FCtrlSocket->State() != wsClosed) {
        ProtocolFailure(httperrBadUrl, why);  // the close ends the request
    } else {
        RecordFailure(httperrBadUrl, why);
        SetReady();
    }
    return false;
}

void THttpCli::Login() {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "Login " + FHostName);
    FConnSerial = FRequestSerial;
    FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
    if (!TargetReachable()) return;
    FSentOnKeptConnection = FCtrlSocket->State() == wsConnected;
    if (FSentOnKeptConnection) {
        SocketSessionConnected(FCtrlSocket, 0);
        return;
    }
    FDnsResult.clear();
    FKeptReceive.clear();  // nothing of an earlier connection
    FCloseKept = false;
    StateChange(httpDnsLookup);
    FCtrlSocket->SetLocalAddr(FLocalAddr);
    FCtrlSocket->DnsLookup(FHostName);
}

void THttpCli::Logout() { FCtrlSocket->Close(); }

void THttpCli::DoBeforeConnect() {
    FCtrlSocket->SetAddr(FDnsResult);
    FCtrlSocket->SetLocalAddr(FLocalAddr);
    FCtrlSocket->SetRemotePort(FPort);
    FCtrlSocket->SetProto("tcp");
    FCtrlSocket->SetSocksServer(FSocksServer);
    if (!FSocksLevel.empty()) FCtrlSocket->SetSocksLevel(FSocksLevel);
    FCtrlSocket->SetSocksPort(FSocksPort);
    FCtrlSocket->SetSocksUsercode(FSocksUsercode);
    FCtrlSocket->SetSocksPassword(FSocksPassword);
    FCtrlSocket->SetSocksAuthentication(FSocksAuthentication);
    FConnRoute = RouteInForce();
    FConnRoute.Host = FHostName;
    FConnRoute.Port = FPort;
}

THttpCli::TConnRoute THttpCli::RouteInForce() const {
    TConnRoute r;
    if (FProxy.empty()) {
        r.Host = FTargetHost;
        r.Port = FTargetPort;
    } else {
        ProxyAddress(r.Host, r.Port);
    }
    r.SocksServer = Trim(FSocksServer);
    if (r.SocksServer.empty()) return r;
    r.SocksPort = Trim(FSocksPort);
    // an empty level leaves the socket's own, "5"
    r.SocksLevel = FSocksLevel.empty() ? AnsiString("5") : UpperCase(FSocksLevel);
    r.SocksUsercode = FSocksUsercode;
    r.SocksPassword = FSocksPassword;
    r.SocksAuthentication = FSocksAuthentication;
    return r;
}

void THttpCli::SocketDNSLookupDone(TObject*, Word ErrCode) {
    if (ErrCode != 0) {
        if (FState == httpAborting) return;
        FRequestDoneError = ErrCode;
        FStatusCode = 404;
        FReasonPhrase = "can't resolve hostname to IP address";
        SocketSessionClosed(FCtrlSocket, ErrCode);
        return;
    }
    FDnsResult = FCtrlSocket->DnsResult();
    StateChange(httpDnsLookupDone);
    DoBeforeConnect();
    FLastHost = FHostName;
    FLastPort = FPort;
    FLastProtocol = FProtocol;
    FCtrlSocket->SetSslEnable(FProxy.empty() && FProtocol == "https");
    if (FProtocol != "http" && FProtocol != "https") {
        FRequestDoneError = FCtrlSocket->GetLastError();
        FStatusCode = 501;
        FReasonPhrase = "Protocol \"" + FProtocol + "\" not implemented";
        FCtrlSocket->Close();
        SocketSessionClosed(FCtrlSocket, 0);
        return;
    }
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, "connect to " + FDnsResult + "/" + FPort);
    FCtrlSocket->Connect();
}

void THttpCli::SocketSessionConnected(TObject*, Word ErrCode) {
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "SessionConnected");
    if (ErrCode != 0) {
        FRequestDoneError = ErrCode;
        FStatusCode = 404;
        FReasonPhrase = WSocketErrorDesc(ErrCode) + " (Error #" + IntToStr(ErrCode) + ")";
        TriggerSessionConnected();
        return;
    }
    FLocationFlag = false;
    FConnected = true;
    FReceiveError = 0;
    if (FCtrlSocket->SocketRcvBufSize() < HttpRcvBufferMin)
        FCtrlSocket->SetSocketRcvBufSize(HttpRcvBufferMin);
    StateChange(httpConnected);
    TriggerSessionConnected();
    if (RequestSilenced()) return;  // the handler ended the request
    FNext = &THttpCli::GetHeaderLineNext;

    const bool proxyTunnel = !FProxy.empty() && FProtocol == "https";
    const bool resend = FProxyAuthNTLMState == ntlmMsg3 || FProxyAuthNTLMState == ntlmMsg1 ||
                        FProxyAuthDigestState == digestMsg1 || FProxyAuthBasicState == basicMsg1;
    if (proxyTunnel && (!FProxyConnected || resend)) {
        FConnectReply = false;
        StateChange(httpWaitingProxyConnect);
        FReqStream->Clear();
        if (!(FRequestVer != "1.0" && FResponseVer != "1.0" && !FResponseVer.empty()))
            FCurrProxyConnection = "Keep-Alive";
        SendRequest("CONNECT", FRequestVer);
        return;
    }
    // Over TLS the request goes out once, after the handshake succeeded. Without a TLS
    // context (a plain client) the socket refuses the handshake and closes: the request
    // ends at once, with this reason.
    // A connection kept from an earlier request has no handshake to wait for: the request
    // goes out now, if that connection still fits it.
    if (!FSentOnKeptConnection && FCtrlSocket->GetSslEnable() &&
        FCtrlSocket->GetSslState() != sslEstablished) {
        if (!FCtrlSocket->GetSslContext()) {
            FStatusCode = 501;
            FReasonPhrase = "SSL requires a context object";
        }
        return;
    }
    SendRequestOnConnection();
}

void THttpCli::SendRequestOnConnection() {
    if (RequestSilenced()) return;
    // what came of a reply before (a challenge's) is not this one's
    FReplyWhole = false;
    FHeaderComplete = false;
    FNext = &THttpCli::GetHeaderLineNext;
    StateChange(httpWaitingHeader);
    const char* method = FRequestType == httpPOST   ? "POST"
                         : FRequestType == httpPUT  ? "PUT"
                         : FRequestType == httpHEAD ? "HEAD"
                                                    : "GET";
    if (!SendRequest(method, FRequestVer)) return;
    if ((FRequestType == httpPOST || FRequestType == httpPUT) && FAuthNTLMState != ntlmMsg1 &&
        FProxyAuthNTLMState != ntlmMsg1) {
        TriggerSendBegin();
        FAllowedToSend = true;
        FDelaySetReady = false;
        SocketDataSent(FCtrlSocket, 0);
    }
}

// ---- the request -----------------------------------------------------------------------------

void THttpCli::SendCommand(const AnsiString& Cmd) {
    AnsiString s = Cmd;
    if (FOnCommand) RequestHandler([&] { FOnCommand(this, s); });
    if (!s.empty()) FReqStream->WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
    FReqStream->WriteBuffer("\r\n", 2);
}

bool THttpCli::SendRequest(const AnsiString& Method, const AnsiString& Version) {
    if (FOptions.Contains(httpoBandwidthControl)) StartBandwidthControl();
    TStringList* headers = CreateObj<TStringList>();
    const bool connectLine = Method == "CONNECT";
    try {
        FReqStream->Clear();
        TriggerRequestHeaderBegin();
        const bool connect = Method == "CONNECT";
        const bool hasBody = Method == "POST" || Method == "PUT";
        if (connect) {
            headers->Add("CONNECT " + FTargetHost + ":" + FTargetPort + " HTTP/" + Version);
        } else {
            headers->Add(Method + " " + FPath + " HTTP/" + Version);
            if (!FSender.empty()) headers->Add("From: " + FSender);
            if (!FAccept.empty()) headers->Add("Accept: " + FAccept);
            if (!FReference.empty()) headers->Add("Referer: " + FReference);
            if (!FCurrConnection.empty()) headers->Add("Connection: " + FCurrConnection);
            if (!FAcceptLanguage.empty()) headers->Add("Accept-Language: " + FAcceptLanguage);
            if (Method != "HEAD") {
                AnsiString enc = FContentCodingHnd->GetHeaderText();
                if (!enc.empty()) headers->Add("Accept-Encoding: " + enc);
            }
            if (hasBody) headers->Add("Content-Type: " + FContentPost);
        }
        if (!FAgent.empty()) headers->Add("User-Agent: " + FAgent);
        if (FTargetPort == "80" || FTargetPort.empty())
            headers->Add("Host: " + FTargetHost);
        else
            headers->Add("Host: " + FTargetHost + ":" + FTargetPort);
        if (FNoCache) headers->Add("Pragma: no-cache");
        if (!FCurrProxyConnection.empty())
            headers->Add("Proxy-Connection: " + FCurrProxyConnection);
        if (connect) {
            headers->Add("Content-Length: 0");
        } else if (hasBody) {
            if (FAuthNTLMState == ntlmMsg1 || FProxyAuthNTLMState == ntlmMsg1)
                headers->Add("Content-Length: 0");
            else
                headers->Add("Content-Length: " +
                             IntToStr(FSendStream->Size() - FSendStream->Position()));
        }
        if (FModifiedSince != 0)
            headers->Add("If-Modified-Since: " + RFC1123_Date(FModifiedSince) + " GMT");
        // The origin server's credentials and cookies never go to the proxy of a tunnel.
        if (!connect && FProxyAuthNTLMState != ntlmMsg1) {
            AnsiString line = AuthorizationLine(false, Method);
            if (!line.empty()) headers->Add(line);
        }
        AnsiString proxyLine = AuthorizationLine(true, Method);
        if (!proxyLine.empty()) headers->Add(proxyLine);
        if (!connect && !FCookie.empty()) headers->Add("Cookie: " + FCookie);
        if (!connect && (!FContentRangeBegin.empty() || !FContentRangeEnd.empty())) {
            headers->Add("Range: bytes=" + FContentRangeBegin + "-" + FContentRangeEnd);
            FContentRangeBegin.clear();
            FContentRangeEnd.clear();
        }
        FAcceptRanges.clear();

        if (CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo,
                     IntToStr(headers->Count()) + " header lines to send\r\n" + headers->Text());
        TriggerBeforeHeaderSend(Method, headers);
        for (int i = 0; i < headers->Count(); ++i) SendCommand(headers->Get(i));
        TriggerRequestHeaderEnd();
        SendCommand("");
    } catch (...) {
        FreeObj(headers);
        throw;
    }
    FreeObj(headers);
    if (RequestSilenced()) return false;  // a handler ended the request
    // A request for an https URL never leaves in clear, whatever a handler did to the socket.
    if (!connectLine && FProtocol == "https" && !FCtrlSocket->GetSslEnable()) {
        FReqStream->Clear();
        ProtocolFailure(httperrAborted, "TLS turned off for an https request");
        return false;
    }
    if (!KeptConnectionCarries()) return false;
    FCtrlSocket->PutDataInSendBuffer(FReqStream->Memory(), static_cast<int>(FReqStream->Size()));
    FReqStream->Clear();
    FCtrlSocket->Send(nullptr, 0);
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "SendRequest Done");
    return true;
}

// Every request that goes on a connection kept from an earlier one (the next request, a
// relocation's, the request again with credentials, the CONNECT again for the proxy) asks
// here, as its bytes are about to go, whether that connection still fits it: the handlers
// that ran since (the last reply's, the relocation's, this request's own) may have changed
// the trust or the target. One that does not fit goes, quietly (the request has not
// ended), and the request starts again on a new connection.
bool THttpCli::KeptConnectionCarries() {
    if (!FSentOnKeptConnection || KeptConnectionFits()) return true;
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, "Kept connection does not fit the request: opening a new one");
    FReqStream->Clear();
    FSentOnKeptConnection = false;
    FReceiveLen = 0;
    FConnected = false;
    FProxyConnected = false;
    FCtrlSocket->SetOnSessionClosed(nullptr);
    FCtrlSocket->Abort();
    FCtrlSocket->SetOnSessionClosed(SessionClosedHandler());
    if (FCtrlSocket->State() != wsClosed) {
        // the socket ends the connection only later: no new one can start meanwhile
        ProtocolFailure(httperrAborted, "Kept connection does not fit the request");
        return false;
    }
    // the new connection goes by the settings in force now (a handler may have set a proxy)
    const AnsiString loc = FLocation;
    PrepareRequestTarget(loc);
    StateChange(httpNotConnected);
    Login();
    return false;
}

// ---- receiving -------------------------------------------------------------------------------

bool THttpCli::StartsWithText(const char* text) const {
    const size_t n = strlen(text);
    return static_cast<size_t>(FReceiveLen) >= n && _strnicmp(FReceiveBuffer.data(), text, n) == 0;
}

bool THttpCli::ContainsText(const char* text) const {
    const size_t n = strlen(text);
    for (int32_t i = 0; i + static_cast<int32_t>(n) <= FReceiveLen; ++i)
        if (_strnicmp(FReceiveBuffer.data() + i, text, n) == 0) return true;
    return false;
}

// Drops the first `used` bytes; the byte after the valid ones stays 0.
void THttpCli::ReceiveBufferCompact(int32_t used) {
    if (used <= 0) return;
    if (used > FReceiveLen) used = FReceiveLen;
    memmove(FReceiveBuffer.data(), FReceiveBuffer.data() + used,
            static_cast<size_t>(FReceiveLen - used));
    FReceiveLen -= used;
    FReceiveBuffer[static_cast<size_t>(FReceiveLen)] = 0;
}

// The receive path is never entered again while it runs. A handler of it may pump messages
// (a window updating, a synchronous request of another client): the reads that come then take
// the socket's bytes into FKeptReceive, and the peer's close waits in FCloseKept; the outer
// call parses them in their order once the handler has returned. So no byte of the buffer is
// handed out twice, and none moves under a handler's feet.
void THttpCli::SocketDataAvailable(TObject*, Word /*ErrCode*/) {
    if (ReceivePathRuns()) {
        KeepReceived();
        return;
    }
    // The path of an ended request may still be on the stack (its handler started the next
    // request, a synchronous one waits there): the new request's bytes are its own.
    const bool outer = FInReceive;
    const unsigned outerFor = FReceiveFor;
    FInReceive = true;
    FReceiveFor = FRequestSerial;
    try {
        ReceivePath();
    } catch (...) {
        FInReceive = outer;
        FReceiveFor = outerFor;
        throw;
    }
    FInReceive = outer;
    FReceiveFor = outerFor;
    if (FCloseKept && !Superseded()) {
        FCloseKept = false;
        // to whoever hears the close now (a relocation may have taken it)
        const TSessionClosed closed = FCtrlSocket->GetOnSessionClosed();
        if (closed) closed(FCtrlSocket, FCloseKeptError);
    }
}
void THttpCli::ReceivePath() {
    const size_t need =
        static_cast<size_t>(std::max(FReceiveLen + HttpRcvChunk, HttpRcvBufferMin)) + 1;
    if (FReceiveBuffer.size() < need) FReceiveBuffer.resize(need);
    const int room = static_cast<int>(FReceiveBuffer.size()) - FReceiveLen - 1;
    const int n = ReadSocket(FReceiveBuffer.data() + FReceiveLen, room);
    if (n > 0) ReceivedBytes(n);
    while (!FKeptReceive.empty()) {
        const int32_t k = static_cast<int32_t>(FKeptReceive.size());
        const size_t size = static_cast<size_t>(FReceiveLen) + static_cast<size_t>(k) + 1;
        if (FReceiveBuffer.size() < size) FReceiveBuffer.resize(size);
        memcpy(FReceiveBuffer.data() + FReceiveLen, FKeptReceive.data(), static_cast<size_t>(k));
        FKeptReceive.clear();
        ReceivedBytes(k);
    }
}

void THttpCli::KeepReceived() {
    const size_t at = FKeptReceive.size();
    FKeptReceive.resize(at + HttpRcvBufferMin / 4);
    const int n = ReadSocket(FKeptReceive.data() + at, HttpRcvBufferMin / 4);
    FKeptReceive.resize(at + static_cast<size_t>(std::max(n, 0)));
}

int THttpCli::ReadSocket(char* At, int Room) {
    const int n = FCtrlSocket->Receive(At, Room);
    if (CheckLogOptions(loProtSpecDump))
        DebugLog(loProtSpecDump, "Data available. Len=" + IntToStr(n));
    if (FRequestType == httpABORT) {
        if (CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo, "**data available. Len=" + IntToStr(n));
        return 0;
    }
    if (n < 0) {
        // A reset (or any failure but "nothing yet") ends the connection with an error: the
        // close that follows must not end a body without length as complete.
        const int err = FCtrlSocket->GetLastError();
        if (err != 0 && err != WSAEWOULDBLOCK) FReceiveError = err;
        // Our own close (a TLS shutdown) stops the reading while a reply is due: none of it
        // can come any more, and the peer's end of the shutdown may wait behind it.
        if (err == WSAESHUTDOWN && !FRequestOver && ReplyDue() && FCtrlSocket->State() != wsClosed)
            FCtrlSocket->Abort();
        return 0;
    }
    if (n > 0 && FOptions.Contains(httpoBandwidthControl)) {
        FBandwidthCount += n;
        if (FBandwidthCount > FBandwidthMaxCount && !FBandwidthPaused) {
            FBandwidthPaused = true;
            FCtrlSocket->Pause();
        }
    }
    return n;
}

void THttpCli::ReceivedBytes(int32_t n) {
    FSentOnKeptConnection = false;  // the connection answers: it was alive
    // The rest of a rejected reply is dropped, and so is that of a request a handler ended
    // (its end is on its way).
    if (FFailed || FEndAsked != endNone) return;
    FReceiveLen += n;
    FReceiveBuffer[static_cast<size_t>(FReceiveLen)] = 0;

    try {
        if (!ReplyDue()) {
            StrayBytesReceived();
            return;
        }
        if (FState == httpWaitingProxyConnect) {
            ProxyConnectReply();
            if (FState == httpWaitingProxyConnect || FReceiveLen == 0) return;
        }
        if (FState != httpWaitingBody) ProcessHeaderLines();
        if (FState == httpWaitingBody && FReceiveLen > 0 && !RequestSilenced()) ProcessBody();
    } catch (const std::exception& E) {
        // The socket aborts the connection on the way out; without this mark the close
        // would end a body without length as a complete document.
        if (!RequestEnded()) RecordFailure(httperrHandlerFailed, AnsiString(E.what()));
        throw;
    }
}

// A reply is due on the connection: a request went out and its reply has not ended.
bool THttpCli::ReplyDue() const {
    switch (FState) {
    case httpWaitingHeader:
    case httpWaitingBody: return FNext != nullptr;
    case httpBodyReceived:
    case httpReady: return false;
    default: return true;  // connecting, the proxy's answer, closing: read as they come
    }
}

// Bytes that came when no reply was due cannot be told from the start of the next reply: the
// connection carries no further request. Lines still reach OnDataPush outside the reply states.
void THttpCli::StrayBytesReceived() {
    if (FState != httpWaitingHeader && FState != httpWaitingBody) ProcessHeaderLines();
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, "Bytes after the reply: the connection is not kept");
    FReceiveLen = 0;
    FReceiveBuffer[0] = 0;
    if (FCtrlSocket->State() != wsClosed) FCtrlSocket->Abort();
}

void THttpCli::ProcessHeaderLines() {
    while (FReceiveLen > 0 && FState != httpWaitingBody && !RequestSilenced()) {
        const char* buf = FReceiveBuffer.data();
        const char* lf =
            static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(FReceiveLen)));
        const bool inHeader = FState == httpWaitingHeader;
        if (!lf) {
            if (FReceiveLen > HttpMaxHeaderLine) {
                if (inHeader)
                    ProtocolFailure(httperrHeaderLineTooLong, "Reply header line too long");
                else
                    ReceiveBufferCompact(FReceiveLen);  // no request waits for it: not kept
            }
            return;
        }
        const int32_t lineLen = static_cast<int32_t>(lf - buf);
        if (inHeader && lineLen > HttpMaxHeaderLine) {
            ProtocolFailure(httperrHeaderLineTooLong, "Reply header line too long");
            return;
        }
        FLastResponse.assign(
            buf,
            static_cast<size_t>(lineLen > 0 && buf[lineLen - 1] == '\r' ? lineLen - 1 : lineLen));
        ReceiveBufferCompact(lineLen + 1);
        if (CheckLogOptions(loProtSpecDump)) DebugLog(loProtSpecDump, ">|" + FLastResponse + "|");
        if (FState == httpWaitingHeader || FState == httpWaitingBody) {
            FHeaderBytes += lineLen + 1;
            if (FHeaderBytes > HttpMaxHeaderBytes || ++FHeaderLinesTotal > HttpMaxHeaderLines) {
                ProtocolFailure(httperrHeaderTooLarge, "Reply header too large");
                return;
            }
            if (FNext)
                (this->*FNext)();
            else
                CheckDelaySetReady();
        } else if (FOnDataPush) {
            FOnDataPush(this, 0);
        }
    }
}

void THttpCli::ProcessBody() {
    if (FRequestType == httpHEAD) {
        FReceiveLen = 0;
        FCtrlSocket->Abort();
        return;
    }
    FBodyData = 0;
    FBodyDataLen = FReceiveLen;
    if (FContentLength >= 0 && FRcvdCount + FReceiveLen > FContentLength && !FChunked)
        FBodyDataLen = FContentLength - FRcvdCount;
    if (FNext) {
        (this->*FNext)();
        if (RequestSilenced()) return;
        ReceiveBufferCompact(static_cast<int32_t>(FBodyDataLen));
        FBodyDataLen = 0;
    } else {
        // Bytes after a finished document belong to no request.
        FReceiveLen = 0;
    }
}

void THttpCli::ProxyConnectReply() {
    // The tunnel starts right after the header's empty line: nothing is decided before the
    // whole header has come.
    const std::string_view buf(FReceiveBuffer.data(), static_cast<size_t>(FReceiveLen));
    size_t end = AnsiString::npos;
    for (const char* blank : {"\n\r\n", "\n\n"}) {
        const size_t at = buf.find(blank);
        if (at != std::string_view::npos && (end == AnsiString::npos || at + strlen(blank) < end))
            end = at + strlen(blank);
    }
    if (end == AnsiString::npos) {
        if (FReceiveLen > HttpMaxHeaderBytes)
            ProtocolFailure(httperrHeaderTooLarge, "Reply header too large");
        return;
    }
    if (CheckLogOptions(loProtSpecInfo))
        DebugLog(loProtSpecInfo, "Proxy connected: \"" + AnsiString(buf.substr(0, end)) + "\"");
    // "HTTP/1.1 2000" or "HTTP/1.10 200" opens no tunnel: after the code comes a space or
    // the end of the line. Any 2xx opens it, whatever length its fields announce (a proxy
    // may send none): the bytes after its header are the tunnel's.
    bool opens = false;
    if (end > 8 && SameText(AnsiString(buf.substr(0, 7)), "HTTP/1.") &&
        (buf[7] == '0' || buf[7] == '1')) {
        size_t i = 8;
        if (i < end && buf[i] == ' ') ++i;
        if (i < end && buf[i] == ' ') ++i;  // a second space is tolerated
        opens = i > 8 && i + 3 < end && buf[i] == '2' && IsDigit(buf[i + 1]) &&
                IsDigit(buf[i + 2]) && strchr(" \t\r\n", buf[i + 3]);
    }
    if (!opens) {
        // The proxy's own reply, read as a reply is: a 407 is its challenge, anything else
        // ends the request.
        FConnectReply = true;
        SetState(httpWaitingHeader);
        return;
    }
    ReceiveBufferCompact(static_cast<int32_t>(end));
    OpenTunnel();
}

void THttpCli::OpenTunnel() {
    // The origin speaks only after the client's hello: whatever came before it is the proxy's.
    if (FReceiveLen > 0) {
        ProtocolFailure(httperrProxyTunnel, "Invalid reply: data after the proxy's tunnel answer");
        return;
    }
    FConnectReply = false;
    // Nothing the proxy answered describes the origin's reply.
    ReplyFieldsFresh();
    // The tunnel is open; the origin's TLS handshake follows (the TLS client takes over).
    // Only now: a connection the proxy answered otherwise carries no request for the origin.
    FProxyConnected = true;
    FTunnelTarget = FTargetHost + ":" + FTargetPort;
    if (FProxyAuthNTLMState != ntlmNone) FProxyAuthNTLMState = ntlmDone;
    if (FProxyAuthDigestState != digestNone) FProxyAuthDigestState = digestDone;
    if (FProxyAuthBasicState != basicNone) FProxyAuthBasicState = basicDone;
    FCurrProxyConnection.clear();
    if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "Start SSL handshake");
    FReceiveLen = 0;
    FReceiveBuffer[0] = 0;
    FCtrlSocket->SetSslEnable(true);
    SetState(httpWaitingHeader);
    // The origin's handshake runs inside the tunnel; a client that cannot start it (no TLS
    // context) ends the request at once instead of waiting for a reply that never comes.
    try {
        FCtrlSocket->StartSslHandshake();
    } catch (Exception& E) {
        FCtrlSocket->SetSslEnable(false);
        FRequestDoneError = 3;
        FStatusCode = 404;
        FReasonPhrase = E.Message();
        FConnected = false;
        FCtrlSocket->CloseDelayed();
    }
}

bool THttpCli::ConnectReplyEnded() {
    if (FStatusCode >= 200 && FStatusCode < 300) {
        // after an interim reply: the header read was the proxy's, the origin's comes anew
        FRcvdHeader->Clear();
        FHeaderLineCount = 0;
        FHeaderComplete = false;
        FHeaderEndFlag = false;
        OpenTunnel();
        return true;
    }
    if (FStatusCode == 407) return false;
    if (FStatusCode < 400) {
        ProtocolFailure(httperrProxyTunnel,
                        "Proxy refused the tunnel: " + IntToStr(FStatusCode) + " " + FReasonPhrase);
        return true;
    }
    // An error of the proxy ends the request with its status; its body is no document.
    FNext = nullptr;
    FReceiveLen = 0;
    FCloseReq = true;
    StateChange(httpWaitingBody);
    ReplyConsumed();
    return true;
}

// ---- the header ------------------------------------------------------------------------------

// Every reply starts with its fields empty: nothing of an earlier reply on the connection (an
// interim reply, the proxy's answer to CONNECT) describes it.
void THttpCli::ReplyFieldsFresh() {
    FStatusCode = 0;
    FReasonPhrase.clear();
    FContentLength = -1;
    FContentType.clear();
    FTransferEncoding.clear();
    FChunked = false;
    FContentEncoding.clear();
    FRcvdRangeBegin.clear();
    FRcvdRangeEnd.clear();
    FAcceptRanges.clear();
    FDoAuthor->Clear();
}

void THttpCli::GetHeaderLineNext() {
    if (FHeaderLineCount == 0) {
        ReplyFieldsFresh();
        TriggerHeaderBegin();
    }
    if (++FHeaderLineCount >= 0x7FFFFFFE) FHeaderLineCount = 0;
    const AnsiString& line = FLastResponse;

    if (FHeaderLineCount == 1 && !line.empty() && line[0] == '<' && !FConnectReply &&
        (SameText(Copy(line, 1, 6), "<HTML>") || SameText(Copy(line, 1, 9), "<!DOCTYPE"))) {
        // A document without a header: the line itself is the start of the body.
        if (FContentType.empty()) FContentType = "text/html";
        FHeaderComplete = true;
        StateChange(httpWaitingBody);
        FNext = &THttpCli::GetBodyLineNext;
        TriggerHeaderEnd();
        const AnsiString first = line + "\r\n";
        FBodyData = 0;
        FBodyDataLen = 0;
        GetBodyLineNext();
        if (!FFailed && FNext) BodyPlain(first.data(), static_cast<int32_t>(first.size()));
        return;
    }
    if (!line.empty()) FRcvdHeader->Add(line);

    if (FHeaderLineCount == 1) {
        ParseStatusLine(line);
        if (FFailed) return;
    } else if (line.empty()) {
        if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "End of header");
        HeaderEnded();
        return;
    } else if (line[0] == ' ' || line[0] == '\t') {
        // A folded line continues the field before it. Unfolding would change a value that
        // has already been acted on; only the framing fields matter enough to refuse.
        if (FLastFieldFramed) {
            ProtocolFailure(FLastFieldName == "content-length" ? httperrBadLength
                                                               : httperrBadTransferCoding,
                            "Invalid reply: folded " + FLastFieldName + " line");
            return;
        }
    } else if (Pos(":", line) > 0) {
        ParseHeaderField(line);
        if (FFailed) return;
    }
    if (FOnHeaderData) RequestHandler([&] { FOnHeaderData(this); });
}

void THttpCli::ParseStatusLine(const AnsiString& line) {
    FLastFieldFramed = false;
    const AnsiString ver = Copy(line, 1, 8);
    if (ver != "HTTP/1.0" && ver != "HTTP/1.1") {
        if (FOnDataPush2) RequestHandler([&] { FOnDataPush2(this); });
        ProtocolFailure(httperrBadStatusLine, "Invalid reply: status line is not HTTP");
        return;
    }
    FResponseVer = Copy(line, 6, 3);
    FCloseReq = FRequestVer == "1.0" || FResponseVer == "1.0";
    if (CheckLogOptions(loProtSpecDump))
        DebugLog(loProtSpecDump, AnsiString("FCloseReq=") + (FCloseReq ? "True" : "False"));
    // The code is the three digits right after the version and one space: "HTTP/1.10 200",
    // "HTTP/1.1 abc 200" or a version run into a header line are no status line.
    if (line.size() < 9 || line[8] != ' ') {
        ProtocolFailure(httperrBadStatusLine, "Invalid reply: malformed status line");
        return;
    }
    const int i = 10;
    const AnsiString code = Copy(line, i, 3);
    if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) {
        ProtocolFailure(httperrBadStatusLine, "Invalid reply: status code is not a number");
        return;
    }
    // Exactly three digits: "2000" is no 200, and "000" no status at all.
    const size_t after = static_cast<size_t>(i - 1) + 3;
    if (after < line.size() && line[after] != ' ' && line[after] != '\t') {
        ProtocolFailure(httperrBadStatusLine, "Invalid reply: status code is not three digits");
        return;
    }
    if (code[0] == '0') {
        ProtocolFailure(httperrBadStatusLine, "Invalid reply: status code out of range");
        return;
    }
    FStatusCode = StrToInt(code);
    FReasonPhrase = Copy(line, i + 4, static_cast<int>(line.size()));
}

void THttpCli::ParseHeaderField(const AnsiString& line) {
    const int colon = Pos(":", line);
    const AnsiString name = LowerCase(Copy(line, 1, colon - 1));
    FLastFieldName = name;
    FLastFieldFramed = name == "content-length" || name == "transfer-encoding";
    // "Content-Length : 5" would otherwise be ignored, and the body framed another way.
    const AnsiString trimmed = Trim(name);
    if (trimmed != name && (trimmed == "content-length" || trimmed == "transfer-encoding")) {
        ProtocolFailure(trimmed == "content-length" ? httperrBadLength : httperrBadTransferCoding,
                        "Invalid reply: white space in the " + trimmed + " field name");
        return;
    }
    int v = colon + 1;
    while (v < static_cast<int>(line.size()) && line[static_cast<size_t>(v - 1)] == ' ') ++v;
    const AnsiString value = Copy(line, v, static_cast<int>(line.size()));

    if (name == "location") {
        // The status line came first: a Location that is not followed stays a header line.
        if (RelocationFollowed()) {
            // Whatever the server names here may become the next request line.
            if (value.find_first_of(AnsiString("\r\n\0", 3)) != AnsiString::npos) {
                ProtocolFailure(httperrBadLocation,
                                "Invalid reply: Location holds a line break or a NUL");
                return;
            }
            // Another scheme (ftp:, file:) is no place on this server: nothing here can
            // follow it, and the request ends with its own error.
            const AnsiString scheme = LocationScheme(Trim(value));
            if (!scheme.empty() && !SameText(scheme, "http") && !SameText(scheme, "https")) {
                ProtocolFailure(httperrRelocationScheme,
                                "Relocation to a scheme the client cannot follow: \"" +
                                    scheme.substr(0, 20) + "\"");
                return;
            }
            FLocationFlag = true;
            ParseLocation(Trim(value));
        }
    } else if (name == "content-length") {
        int64_t length;
        if (!ParseContentLength(Trim(value), length)) {
            ProtocolFailure(httperrBadLength, "Invalid reply: Content-Length is not a number");
        } else if (FContentLength >= 0 && FContentLength != length) {
            ProtocolFailure(httperrBadLength, "Invalid reply: Content-Length values disagree");
        } else {
            FContentLength = length;
        }
    } else if (name == "transfer-encoding") {
        // Several lines make one list, in their order.
        const AnsiString codings = LowerCase(Trim(value));
        FTransferEncoding =
            FTransferEncoding.empty() ? codings : FTransferEncoding + ", " + codings;
    } else if (name == "content-range") {
        SplitContentRange(value, FRcvdRangeBegin, FRcvdRangeEnd);
    } else if (name == "accept-ranges") {
        FAcceptRanges = value;
    } else if (name == "content-type") {
        FContentType = LowerCase(value);
    } else if (name == "www-authenticate" || name == "proxy-authenticate") {
        // A 407 is answered with the proxy's challenges only, any other reply with the
        // origin's: neither side's credentials answer the other's challenge. The proxy's
        // answer to CONNECT holds none of the origin's.
        const bool ofProxy = name == "proxy-authenticate";
        if (ofProxy == (FStatusCode == 407) && (ofProxy || !FConnectReply)) FDoAuthor->Add(value);
    } else if (name == "set-cookie" && !FConnectReply) {
        bool accept = true;
        TriggerCookie(value, accept);
    } else if (name == "connection" || name == "proxy-connection") {
        const AnsiString c = LowerCase(Trim(value));
        if (c == "close")
            FCloseReq = true;
        else if (c == "keep-alive")
            FCloseReq = false;
    } else if (name == "content-encoding") {
        FContentEncoding = value;
    }
}

// Works out the absolute URL of a "Location" value; the target is prepared from it when the
// relocation starts.
void THttpCli::ParseLocation(const AnsiString& value) {
    const AnsiString proto = FProtocol.empty() ? AnsiString("http") : FProtocol;
    const AnsiString defPort = proto == "https" ? "443" : "80";
    const AnsiString authority =
        FTargetHost + (FTargetPort.empty() || FTargetPort == defPort ? "" : ":" + FTargetPort);
    if (!value.empty() && value[0] == '/' && !(value.size() > 1 && value[1] == '/')) {
        FLocation = proto + "://" + authority + value;
    } else if (SameText(Copy(value, 1, 7), "http://") || SameText(Copy(value, 1, 8), "https://")) {
        FLocation = value;
    } else if (value.size() > 1 && value[0] == '/' && value[1] == '/') {
        FLocation = proto + ":" + value;  // scheme-relative
    } else {
        AnsiString base = FTargetPath;
        const int q = Pos("?", base);
        if (q > 0) base = Copy(base, 1, q - 1);
        size_t cut = base.find_last_of("/:");
        base = cut == AnsiString::npos ? AnsiString("/") : base.substr(0, cut + 1);
        FLocation = proto + "://" + authority + base + value;
    }
}

bool THttpCli::RelocationFollowed() const {
    const bool redirect = FStatusCode == 301 || FStatusCode == 302 || FStatusCode == 303 ||
                          FStatusCode == 307 || FStatusCode == 308;
    return redirect && FFollowRelocation && FRequestType != httpPUT && !FConnectReply;
}

void THttpCli::HeaderEnded() {
    if (FStatusCode >= 100 && FStatusCode < 200 && FStatusCode != 101) {
        // An interim reply: the next line is a new status line.
        // Its fields describe nothing of the final reply, which starts them anew.
        FRcvdHeader->Clear();
        FHeaderLineCount = 0;
        FHeaderEndFlag = false;
        return;
    }
    FHeaderComplete = true;
    // A reply without a body is whole with its header: a close from OnHeaderEnd cuts nothing.
    if (!FConnectReply && !ReplyHasBody()) FReplyWhole = true;
    TriggerHeaderEnd();
    if (RequestSilenced()) {
        FReceiveLen = 0;
        return;
    }
    if (FConnectReply && ConnectReplyEnded()) return;
    // No request asks for an upgrade: after a 101 the connection speaks another protocol,
    // which nothing here reads.
    if (FStatusCode == 101) {
        ProtocolFailure(httperrBadStatusLine,
                        "Invalid reply: 101 Switching Protocols is not supported");
        return;
    }
    if (RelocationFollowed() && !FLocationFlag) {
        ProtocolFailure(httperrNoLocation, "Relocation without Location");
        return;
    }
    FChunked = false;
    if (ReplyHasBody()) {
        if (!TransferCodingsAccepted()) return;
        AnsiString ext = LowerCase(ExtractFileExt(FDocName));
        if (ext == ".exe" || (ext.empty() && FContentType == "text/html"))
            ReplaceExt(FDocName, "htm");
        StateChange(httpWaitingBody);
        FNext = &THttpCli::GetBodyLineNext;
        if (FReceiveLen > 0) ProcessBody();
        return;
    }
    FNext = nullptr;
    // Bytes after a HEAD reply stay for ReplyConsumed to judge: they end the connection.
    if (FRequestType == httpHEAD) StateChange(httpWaitingBody);
    ReplyConsumed();
}

bool THttpCli::ReplyHasBody() const {
    // These never carry a body, whatever their header says.
    if (FRequestType == httpHEAD || FStatusCode < 200 || FStatusCode == 204 || FStatusCode == 304)
        return false;
    // A transfer coding frames the body whatever length is named beside it: chunked last
    // ends it, any other coding runs it to the close (and fails the reply as one the client
    // cannot undo).
    if (NamesTransferCoding(FTransferEncoding)) return true;
    if (FContentLength >= 0) return FContentLength > 0;
    // Without a length the body runs to the close, whatever the status (a redirect's, a
    // challenge's): what follows on the connection is that body, never the next reply, and
    // the next request goes on a new connection.
    return true;
}

// Bytes of the receive buffer that still belong to the ending reply: the body slice being
// handed over when its last byte ended the document.
int32_t THttpCli::ReplyBytesInBuffer() const {
    return FState == httpBodyReceived ? static_cast<int32_t>(FBodyData + FBodyDataLen) : 0;
}

// The one judgement of whether a connection may carry the next request after the reply that
// has just been consumed (a reply that runs to the close ends with its connection): its end
// must be known from framing that admits one reading only, and no byte may follow it.
bool THttpCli::ReplyEndedCleanly() const {
    // A coding beside a length, or from an HTTP/1.0 server, names two ends: a peer that
    // reads the other one is out of step with the client.
    if (NamesTransferCoding(FTransferEncoding) && (FContentLength >= 0 || FResponseVer == "1.0"))
        return false;
    return FReceiveLen <= ReplyBytesInBuffer();
}

// Chunked must come last and frames the body; identity changes nothing. Any other coding
// cannot be decoded here, so its bytes are no document.
bool THttpCli::TransferCodingsAccepted() {
    const std::vector<AnsiString> codings = TransferCodings(FTransferEncoding);
    for (size_t i = 0; i < codings.size(); ++i) {
        const bool last = i + 1 == codings.size();
        if (codings[i] == "identity" || (codings[i] == "chunked" && last)) continue;
        ProtocolFailure(httperrBadTransferCoding, "Invalid reply: transfer coding \"" +
                                                      FTransferEncoding + "\" not supported");
        return false;
    }
    FChunked = !codings.empty() && codings.back() == "chunked";
    return true;
}

// ---- the body --------------------------------------------------------------------------------

void THttpCli::GetBodyLineNext() {
    if (CheckLogOptions(loProtSpecDump)) DebugLog(loProtSpecDump, "GetBodyLineNext begin");
    if (FBodyLineCount == 0) {
        FChunk.Reset();
        if (!FConnectReply) {
            TriggerDocBegin();
            if (RequestSilenced()) return;
            FContentCodingHnd->Prepare(FContentEncoding);
            FRcvdStreamStartSize = FRcvdStream ? FRcvdStream->Size() : 0;
        }
    }
    ++FBodyLineCount;
    if (CheckLogOptions(loProtSpecDump))
        DebugLog(loProtSpecDump, "GetBodyLineNext FBodyDataLen=" + IntToStr(FBodyDataLen));
    const char* data = FReceiveBuffer.empty() ? nullptr : FReceiveBuffer.data() + FBodyData;
    const int32_t len = static_cast<int32_t>(FBodyDataLen);
    if (FChunked)
        BodyChunked(data, len);
    else
        BodyPlain(data, len);
    if (CheckLogOptions(loProtSpecDump)) DebugLog(loProtSpecDump, "GetBodyLineNext end");
}

void THttpCli::BodyPlain(const char* data, int32_t len) {
    if (len > 0) BodyReceived(data, len);
    if (RequestSilenced()) return;
    if (FContentLength >= 0 && FRcvdCount == FContentLength && !FChunked) {
        if (CheckLogOptions(loProtSpecInfo)) DebugLog(loProtSpecInfo, "End of document");
        DocumentEnded();
    }
}

void THttpCli::ChunkDataReceived(const char* data, int32_t len) { BodyReceived(data, len); }

void THttpCli::BodyReceived(const char* data, int32_t len) {
    if (RequestSilenced()) return;
    FRcvdCount += len;
    if (!FConnectReply) FContentCodingHnd->WriteBuffer()(data, len);
}

void THttpCli::BodyChunked(const char* data, int32_t len) {
    if (len <= 0) return;
    const size_t used =
        FChunk.Feed(data, static_cast<size_t>(len),
                    THttpChunkDecoder::TDataProc(this, &THttpCli::ChunkDataReceived));
    if (RequestSilenced()) return;
    if (FChunk.Failed()) {
        ProtocolFailure(FChunk.ErrorCode(), "Invalid chunked body: " + FChunk.Error());
        return;
    }
    if (FChunk.Done()) {
        // Bytes after the body stay in the buffer for whatever follows on the connection.
        FBodyDataLen = static_cast<int64_t>(used);
        if (CheckLogOptions(loProtSpecInfo))
            DebugLog(loProtSpecInfo, "httpChunkDone, end of document");
        DocumentEnded();
    }
}

void THttpCli::DocumentEnded() {
    FBodyLineCount = 0;
    FNext = nullptr;
    StateChange(httpBodyReceived);
    FReplyWhole = true;
    StopBandwidthTimer();
    if (!FConnectReply) {
        FContentCodingHnd->Complete();
        TriggerDocEnd();
    }
    ReplyConsumed();  // not after a handler ended the request
}
