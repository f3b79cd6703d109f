/*
 * Cuts a received byte stream into lines and adds a blocking read on top. In line mode
 * TriggerDataAvailable appends socket bytes to FRcvBuf, OfferLines looks for FLineEnd and raises
 * the base class's data event, and the handler's read is served from the buffer by DoRecv. Held
 * bytes are offered once more at the close, before the closed event. ReadLine installs its own
 * handler and pumps messages until a line, the close or a timeout ends the wait. FRcvdCnt,
 * FLineLength and FLineScan describe the front of the same buffer and must change together.
 */
#include "socket/NetLineWSocket.h"

#include "socket/NetUtils.h"

#include <cstring>

namespace {
// However LineLimit is set, a peer never makes the receive buffer hold more than this
// without a line end.
constexpr int LineBufferHardCap = 16 * 1024 * 1024;
}  // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSslWSocket(AOwner) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

// Never shrinks the buffer. Growing may move the storage, so take pointers into FRcvBuf after this
// call.
void TCustomLineWSocket::GrowRcvBuf(int need) {
    if (static_cast<int>(FRcvBuf.size()) < need) FRcvBuf.resize(static_cast<size_t>(need));
}

void TCustomLineWSocket::FreeRcvBuf() {
    // The swap gives the memory back, which clear() would not do.
    std::vector<char>().swap(FRcvBuf);
    FRcvdCnt = 0;
    FLineLength = 0;
    FLineScan = 0;
}

void TCustomLineWSocket::DropFront(int n) {
    // The extra byte moves the terminating zero along, so n must not exceed FRcvdCnt and the
    // buffer must hold one byte more than FRcvdCnt.
    std::memmove(FRcvBuf.data(), FRcvBuf.data() + n, static_cast<size_t>(FRcvdCnt - n + 1));
    FRcvdCnt -= n;
    // A partly read line stays on offer with its rest: 4 bytes taken from a line of 6 leave
    // FLineLength at 2.
    FLineLength = FLineLength > n ? FLineLength - n : 0;
    FLineScan = FLineScan > n ? FLineScan - n : 0;
}

void TCustomLineWSocket::Connect() {
    // Bytes left unread from the previous connection must not be taken for the start of the new
    // one.
    FreeRcvBuf();
    TCustomSslWSocket::Connect();
}

void TCustomLineWSocket::Dup(TSocket NewHSocket) {
    FreeRcvBuf();
    TCustomSslWSocket::Dup(NewHSocket);
}

void TCustomLineWSocket::WndProc(TMessage& MsgRec) {
    // The second test keeps a message number of 0 from matching a plain WM_NULL.
    if (MsgRec.Msg == FMsg_WM_TRIGGER_DATA_AVAILABLE && FMsg_WM_TRIGGER_DATA_AVAILABLE) {
        NetGuardedCall(this, [&] { WMTriggerDataAvailable(MsgRec); });
        return;
    }
    TCustomSslWSocket::WndProc(MsgRec);
}

// Delivers bytes that are already held, for which the socket sends no new notification. Each pass
// must find a line or change the held count, and in line mode passes after the third must find a
// line; otherwise the loop ends.
void TCustomLineWSocket::WMTriggerDataAvailable(TMessage& /*MsgRec*/) {
    int passes = 0;
    while (FRcvdCnt > 0) {
        ++passes;
        FLineFound = false;
        int before = FRcvdCnt;
        TriggerDataAvailable(0);
        if (FRcvdCnt == 0) break;
        if (FLineMode && passes > 3 && !FLineFound) break;
        if (FRcvdCnt == before && !FLineFound) break;  // nobody took anything: wait for more data
    }
}

void TCustomLineWSocket::SetLineMode(bool Value) {
    if (FLineMode == Value) return;
    FLineMode = Value;
    // What is buffered is delivered again in the new mode, from the message loop.
    if (FRcvdCnt > 0 || FLineLength > 0)
        PostMessageA(GetHandle(), FMsg_WM_TRIGGER_DATA_AVAILABLE, 0, 0);
}

// An empty string sends nothing, not even the line end. The result is computed from the lengths,
// not from what was sent: 4 characters and a 2-byte line end give 6.
int TCustomLineWSocket::SendLine(const AnsiString& Str) {
    if (Str.empty()) return 0;
    PutStringInSendBuffer(Str);
    SendStr(FLineEnd);
    return static_cast<int>(Str.size() + FLineEnd.size());
}

int TCustomLineWSocket::GetRcvdCount() {
    // Counts the line on offer with its line end, and is 0 while none is offered, even if bytes
    // are held.
    if (FLineMode) return FLineLength;
    return TCustomSslWSocket::GetRcvdCount();
}

int TCustomLineWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
    int avail = FLineMode ? FLineLength : FRcvdCnt;
    // With nothing on offer in the buffer the read goes to the socket itself.
    if (avail <= 0 || FRcvdCnt <= 0) return TCustomSslWSocket::DoRecv(Buffer, BufferSize, Flags);
    int n = BufferSize < avail ? BufferSize : avail;
    if (n < 0) n = 0;
    std::memcpy(Buffer, FRcvBuf.data(), static_cast<size_t>(n));
    // A peek leaves the counters alone, so the next read returns the same bytes.
    if (Flags & MSG_PEEK) return n;
    DropFront(n);  // a raw read of a partly read line takes its rest first
    return n;
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int Cnt, bool& ClearData) {
    if (FOnLineLimitExceeded) FOnLineLimitExceeded(this, Cnt, ClearData);
}

// Expects Len new bytes behind the FRcvdCnt held ones, not yet counted. Backspaces may reach into
// held bytes, so FRcvdCnt falls to the lowest length reached and Len counts from there. With "abc"
// held, two backspaces and "x" give FRcvdCnt 1 and Len 1, and the buffer reads "ax".
void TCustomLineWSocket::EditLine(int& Len) {
    int held = FRcvdCnt;
    // Edited in a copy, because a tab can grow the text over input not yet read.
    std::vector<char> work(FRcvBuf.begin(), FRcvBuf.begin() + held);
    work.reserve(static_cast<size_t>(held + Len + 256));
    int OutLen = held;
    int lowest = held;
    auto echo = [&](const char* s, int n) {
        if (FLineEcho) Send(s, n);
    };
    for (int i = 0; i < Len; ++i) {
        char c = FRcvBuf[static_cast<size_t>(held + i)];
        if (c == 8) {
            if (OutLen >= 1) echo("\b \b", 3);
            if (OutLen > 0) --OutLen;
            work.resize(static_cast<size_t>(OutLen));
            if (OutLen < lowest) lowest = OutLen;
        } else if (c == 9) {
            // Fills up to the next multiple of 8, with at least one space: length 3 gets 5 spaces,
            // length 8 gets 8.
            do {
                echo(" ", 1);
                work.push_back(' ');
                ++OutLen;
            } while (OutLen % 8 != 0);
        } else {
            echo(&c, 1);
            work.push_back(c);
            ++OutLen;
        }
    }
    GrowRcvBuf(OutLen + 1);
    std::memcpy(FRcvBuf.data(), work.data(), static_cast<size_t>(OutLen));
    FRcvBuf[static_cast<size_t>(OutLen)] = 0;
    FRcvdCnt = lowest;
    Len = OutLen - lowest;
}

bool TCustomLineWSocket::TriggerDataAvailable(Word ErrCode) {
    // Until FSocksState reaches socksData, the bytes go to the base class without being cut into
    // lines.
    if (!FLineMode || FLineEnd.empty() || FSocksState != socksData)
        return TCustomSslWSocket::TriggerDataAvailable(ErrCode);

    // The base class's count and DoRecv are called by name, since the overrides here would answer
    // from the line buffer instead of the socket.
    int n = TCustomSslWSocket::GetRcvdCount();
    if (n < 0) return true;
    if (n == 0) n = 255;
    GrowRcvBuf(FRcvdCnt + n + 1);
    int k = TCustomSslWSocket::DoRecv(FRcvBuf.data() + FRcvdCnt, n, 0);
    if (k >= 0)
        FReadCount += k;
    else
        FLastError = NetWs::WSAGetLastError();
    // With no new bytes the work still goes on when some are held, so that a repeated notification
    // can offer them.
    if (k < 1) {
        if (FRcvdCnt == 0) return true;
        k = 0;
    }
    if (k > 0) {
        if (FLineEdit)
            EditLine(k);
        else if (FLineEcho)
            Send(FRcvBuf.data() + FRcvdCnt, k);
    }
    // A line end split between two reads is found: the search goes back length(LineEnd) bytes
    // (and further when edited bytes or unread lines lie before).
    const int le = static_cast<int>(FLineEnd.size());
    // Must run after EditLine, which can lower FRcvdCnt, and before k is added. With 10 bytes held
    // and a 2-byte line end the search restarts at 8 at the latest.
    if (FLineScan > FRcvdCnt - le) FLineScan = FRcvdCnt - le > 0 ? FRcvdCnt - le : 0;
    FRcvdCnt += k;
    FRcvBuf[static_cast<size_t>(FRcvdCnt)] = 0;
    OfferLines();
    if (FLineLength > 0 && FLineMode) return true;  // the offered line waits to be read

    int limit = FLineLimit > 0 && FLineLimit < LineBufferHardCap ? FLineLimit : LineBufferHardCap;
    if (FRcvdCnt > limit) {
        // Discarding is the default. A handler may clear the flag to keep the bytes, but only up
        // to LineBufferHardCap.
        FLineClearData = true;
        TriggerLineLimitExceeded(FRcvdCnt, FLineClearData);
        if (FLineClearData || FRcvdCnt > LineBufferHardCap) {
            FRcvdCnt = 0;
            FLineLength = 0;
            FLineScan = 0;
            if (!FRcvBuf.empty()) FRcvBuf[0] = 0;
        }
        FLineClearData = false;
    }
    return true;
}

void TCustomLineWSocket::OfferLines() {
    const int le = static_cast<int>(FLineEnd.size());
    while (FLineMode && le > 0) {
        // A nonzero length is a line offered earlier and not fully read; it is offered again
        // without a search.
        if (FLineLength == 0) {
            int i = FLineScan;
            for (; i + le <= FRcvdCnt; ++i)
                if (FRcvBuf[static_cast<size_t>(i)] == FLineEnd[0] &&
                    std::memcmp(FRcvBuf.data() + i, FLineEnd.data(), static_cast<size_t>(le)) == 0)
                    break;
            if (i + le > FRcvdCnt) {
                // First position where a line end could still begin: 9 for 10 held bytes and a
                // 2-byte line end.
                FLineScan = FRcvdCnt - le + 1 > 0 ? FRcvdCnt - le + 1 : 0;
                return;
            }
            FLineScan = i;
            FLineLength = i + le;
            FLineFound = true;
        }
        FLineReceivedFlag = true;
        // A handler may read the line in pieces, so the event repeats until the line is used up,
        // the mode changes or nothing is read.
        while (FLineMode && FLineLength > 0) {
            int before = FLineLength;
            if (!TCustomSslWSocket::TriggerDataAvailable(0))
                DropFront(FLineLength);  // nobody takes lines: this one goes
            else if (FLineLength == before && FLineMode)
                return;  // the handler read nothing; the line waits for the next notification
            if (FHSocket == INVALID_SOCKET && FRcvBuf.empty()) return;
        }
        // When the handler has left line mode, the rest is delivered raw as long as it keeps
        // reading. If it turns line mode on again, the outer loop resumes the search.
        while (!FLineMode && FRcvdCnt > 0) {
            int before = FRcvdCnt;
            if (!TCustomSslWSocket::TriggerDataAvailable(0) || FRcvdCnt == before) break;
        }
    }
}

void TCustomLineWSocket::TriggerSessionClosed(Word ErrCode) {
    // Ends a waiting ReadLine even when no line came.
    FLineReceivedFlag = true;
    if (!FRcvBuf.empty()) {
        if (FLineMode && FRcvdCnt > 0 && !FLineClearData && !FLineEnd.empty()) {
            // The lines still held, one at a time, then the unterminated last line, all before
            // the closed event.
            OfferLines();
            if (FLineMode && FRcvdCnt > 0 && FLineLength == 0) {
                // The whole rest is offered as one line, so the handler gets it without a line
                // end.
                FLineLength = FRcvdCnt;
                while (FLineMode && FLineLength > 0) {
                    int before = FLineLength;
                    if (!TCustomSslWSocket::TriggerDataAvailable(0) || FLineLength == before) break;
                }
            }
        }
        // What ReadLine, or a reader of raw bytes, left unread stays for the next read, also
        // after the close; the next connection starts empty.
        if (FRcvdCnt == 0 || (FLineMode && !FLineReader)) FreeRcvBuf();
    }
    TCustomSslWSocket::TriggerSessionClosed(ErrCode);
}

// ---- TCustomSyncWSocket ------------------------------------------------------------------------

int TCustomSyncWSocket::Synchronize(const std::function<void()>& Proc, bool& DoneFlag) {
    // Cleared before Proc runs, because Proc may itself set the flag, as ReadLine's does when a
    // line is already held.
    DoneFlag = false;
    if (Proc) Proc();
    return WaitUntilReady(DoneFlag);
}

int TCustomSyncWSocket::WaitUntilReady(bool& DoneFlag) {
    DWORD start = GetTickCount();
    while (!DoneFlag) {
        // FTimeout is in milliseconds; 0 or less waits without a time limit.
        if (FTimeout > 0 && NetCalcTickDiff(start, GetTickCount()) > static_cast<DWORD>(FTimeout))
            return WSocketWaitTimeout;
        // Termination returns the same code as a timeout, so callers cannot tell them apart.
        if (NetAppTerminated() || FTerminated) return WSocketWaitTimeout;
        MessagePump();
        if (DoneFlag) break;
        // Sleep(0) alone would spin a core; waiting for input keeps the wait cheap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return 0;
}

void TCustomSyncWSocket::InternalDataAvailable(TObject* /*Sender*/, Word /*Error*/) {
    if (!FLinePointer || FLineTaken) return;  // one line a call
    int len = FLineLength > 0 ? FLineLength : 0;
    // Sized first so that Receive can write straight into the caller's string, then cut to the
    // count received. The line end is part of the line.
    FLinePointer->assign(static_cast<size_t>(len), '\0');
    if (len == 0) return;
    int r = Receive(&(*FLinePointer)[0], len);
    FLinePointer->resize(r > 0 ? static_cast<size_t>(r) : 0);
    FLineTaken = r > 0;
}

void TCustomSyncWSocket::ReadLine(int Timeout, AnsiString& Buffer) {
    Buffer.clear();
    // Lines that arrived with an earlier one are still held, also after the peer closed.
    if (FState != wsConnected && FRcvdCnt == 0) {
        RaiseException("ReadLine failed: not connected");
        return;
    }
    int savedTimeout = FTimeout;
    // Positive values are seconds, negative ones milliseconds, and 0 means a minute: 5 gives 5000,
    // -250 gives 250.
    FTimeout = Timeout == 0 ? 60000 : Timeout > 0 ? Timeout * 1000 : -Timeout;
    FLineReceivedFlag = false;
    FLineTaken = false;
    FLinePointer = &Buffer;
    // Tells TriggerSessionClosed to keep unread bytes for the next call.
    FLineReader = true;
    TDataAvailable savedHandler = FOnDataAvailable;
    bool savedLineMode = FLineMode;
    FOnDataAvailable = TDataAvailable(this, &TCustomSyncWSocket::InternalDataAvailable);
    // Set directly, because SetLineMode would post a redelivery message for held bytes.
    FLineMode = true;
    int r = 0;
    try {
        // A line already held is the answer; after a close, so is an unterminated rest.
        r = Synchronize(
            [this] {
                if (FRcvdCnt > 0 && !FLineEnd.empty()) OfferLines();
                if (!FLineTaken && FState != wsConnected) TakeHeldRest();
            },
            FLineReceivedFlag);
    } catch (...) {
        FOnDataAvailable = savedHandler;
        FLineMode = savedLineMode;
        // FLinePointer refers to the caller's string and must not outlive this call, so both ways
        // out clear it.
        FLinePointer = nullptr;
        FLineReader = false;
        FTimeout = savedTimeout;
        throw;
    }
    // A timeout raises no error: an unfinished line is handed over and leaves the buffer, or
    // Buffer stays empty.
    if (r == WSocketWaitTimeout && !FLineTaken) TakeHeldRest();
    FOnDataAvailable = savedHandler;
    FLineMode = savedLineMode;
    FLinePointer = nullptr;
    FLineReader = false;
    FTimeout = savedTimeout;
}

void TCustomSyncWSocket::TakeHeldRest() {
    // Set even when nothing is held, so that the wait ends.
    FLineReceivedFlag = true;
    if (FRcvdCnt <= 0 || !FLinePointer) return;
    FLinePointer->assign(FRcvBuf.data(), static_cast<size_t>(FRcvdCnt));
    FLineTaken = true;
    DropFront(FRcvdCnt);
}
