// Helpers of the socket tests: a bounded message pump, an event trace and in-process peers
// (a blocking WinSock server on a thread, bound to 127.0.0.1 port 0).
#pragma once

#include "socket/NetWSocket.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sockettest {

// Dispatches the thread's messages until cond() holds or timeoutMs passes; returns cond().
bool PumpUntil(const std::function<bool()>& cond, DWORD timeoutMs = 5000);
// Dispatches for a while (lets late events show up).
void PumpFor(DWORD ms);

struct TTrace {
    std::vector<std::string> Items;
    void Add(const std::string& s) { Items.push_back(s); }
    bool Has(const std::string& s) const;
    int IndexOf(const std::string& s) const;
    std::string Joined() const;
};

// Hooks the usual events of a socket into a trace ("connected 0", "closed 10061", ...).
// With `autoRead` every OnDataAvailable reads what is offered into `Received`.
struct TSocketProbe {
    TTrace Trace;
    std::string Received;
    void Attach(TWSocket* ws, bool autoRead = true);
};
// A client socket for 127.0.0.1:port, its events hooked into the probe; not yet connected.
TWSocket* NewProbedClient(TSocketProbe& p, int port, bool autoRead = true);

// Blocking helpers of the peer side (plain ws2_32).
std::string RecvExactly(SOCKET s, size_t n, DWORD timeoutMs = 5000);
std::string RecvUntilClose(SOCKET s, DWORD timeoutMs = 5000);
void SendAll(SOCKET s, const std::string& data);
// Binds s to 127.0.0.1 on a port the system picks; returns the address it got.
sockaddr_in BindLoopback(SOCKET s);

// A one-connection server on 127.0.0.1: accepts, runs `script` with the connection, closes it.
class TThreadPeer {
public:
    explicit TThreadPeer(std::function<void(SOCKET)> script);
    ~TThreadPeer();
    int Port() const { return FPort; }
    // Waits until the script has finished (bounded).
    bool Join(DWORD timeoutMs = 5000);
    std::atomic<bool> Done{false};

private:
    SOCKET FListen = INVALID_SOCKET;
    int FPort = 0;
    std::thread FThread;
};

// A port that refuses connections (bound then closed).
int RefusedPort();

}  // namespace sockettest
