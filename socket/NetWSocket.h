// The socket unit: the whole class chain and TWSocket, the class the HTTP client drives.
#pragma once

#include "socket/NetLineWSocket.h"

// Adds nothing; publishes the chain's properties and events.
class TWSocket : public TCustomSyncWSocket {
    UPD_CLASS(TWSocket)
public:
    explicit TWSocket(TComponent* AOwner) : TCustomSyncWSocket(AOwner) {}
};

class TSocksWSocket : public TWSocket {
public:
    explicit TSocksWSocket(TComponent* AOwner) : TWSocket(AOwner) {}
    const char* ClassName() const override { return "TSocksWSocket"; }
};

class TSslWSocket : public TWSocket {
    UPD_CLASS(TSslWSocket)
public:
    explicit TSslWSocket(TComponent* AOwner) : TWSocket(AOwner) {}
};

// Explicit unit initialisation and finalisation of the socket layer (engine, WinSock, lists).
void NetWSocketInitialize();
void NetWSocketFinalize();
