// Every quantity a peer can grow has its cap here; each exceeded cap is its own error.
#pragma once

#include <cstddef>
#include <cstdint>

// Receive buffer: free bytes kept before each receive (grows in these steps).
constexpr int32_t HttpRcvChunk = 8192;
// A header line (status line included) without its LF.
constexpr int32_t HttpMaxHeaderLine = 16384;
// All header bytes of one reply, interim (1xx) replies included.
constexpr int32_t HttpMaxHeaderBytes = 256 * 1024;
// Header lines of one reply, interim (1xx) replies included.
constexpr int32_t HttpMaxHeaderLines = 512;
// Hexadecimal digits of a chunk size, leading zeros included.
constexpr int32_t HttpMaxChunkSizeDigits = 16;
// A chunk-size line's extension, the line end after a chunk's data, and a trailer line.
constexpr int32_t HttpMaxChunkLine = 4096;
// All trailer bytes after the last chunk.
constexpr int32_t HttpMaxTrailerBytes = 64 * 1024;
// Characters of an authentication challenge that are read (after the scheme name).
constexpr size_t HttpMaxAuthChallenge = 1000;
// Send buffer of a POST or PUT body.
constexpr int32_t HttpSendChunk = 8192;

// Codes given to OnRequestDone for replies the client cannot accept (the socket's own codes
// are 10000 and above, SOCKS failures 20001 to 20017).
enum THttpProtocolError : uint16_t {
    httperrNone = 0,
    httperrAborted = 3,             // Abort, or the application terminated
    httperrTimeout = 8,             // inactivity time-out of a synchronous request
    httperrBadStatusLine = 30,      // no HTTP status line, or a 101 (no request asks to upgrade)
    httperrHeaderLineTooLong = 31,  // HttpMaxHeaderLine
    httperrHeaderTooLarge = 32,     // HttpMaxHeaderBytes or HttpMaxHeaderLines
    httperrBadChunk = 33,           // chunk size not hexadecimal, too long or too large
    httperrChunkLineTooLong = 34,   // HttpMaxChunkLine or HttpMaxTrailerBytes
    httperrBodyIncomplete = 35,     // the connection ended before the body did
    httperrClosedInHeader = 36,     // the connection ended before the header did
    httperrNoLocation = 37,         // a relocation status without "Location"
    httperrHandlerFailed = 38,      // an event handler or the received-data stream raised
    httperrBadLength = 39,          // a Content-Length that is not digits, too large or disputed
    httperrBadTransferCoding = 40,  // a transfer coding other than identity and a last chunked
    httperrBadUrl = 41,             // a port outside 1-65535, a host written as IPv6 or unfit
    httperrBadLocation = 42,        // a Location holding CR, LF or NUL
    httperrProxyTunnel = 43,        // the proxy's answer to CONNECT opened no tunnel
    httperrRelocationScheme = 44,   // a relocation to a scheme other than http and https
};
