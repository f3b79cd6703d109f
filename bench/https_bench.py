#!/usr/bin/env python3
"""Download speed of TSslHttpCli::Get over https (TLS 1.3, AES-GCM) into a file stream beside
the platform's own HTTP client (WinINet, 64 KB InternetReadFile calls, under the same wine)
and native curl on the host. Wine's WinINet does not speak TLS 1.3, so nginx also offers
TLS 1.2: WinINet gets TLS 1.2 with AES-GCM, the two others TLS 1.3.

Serves one file (default 256 MB of random bytes) from nginx with TLS on 127.0.0.1 (a CA and
server certificate made here with tests/socket/ssl_fixtures.sh) and downloads it with
bin/https_get_bench.exe (ours, HTTP/1.0, verifying the server against the CA),
bin/wininet_https_get.exe and curl (--cacert), each into a file, alternating, best of RUNS
(default 3). Every download is checked against the served file's size and hash. Prints MB/s,
CPU ms per MB (the wine programs: their own process time plus the wine server's over the run;
curl: its rusage) and the ratios. Goal: at least 0.5 of curl and at least twice WinINet.

Then a hostile shape: a Python `ssl` server on loopback sends a body of BYTE_RECORDS bytes
(default 65536) as one-byte TLS records, and ours and curl download it, best of RUNS, printing
the seconds of each and the ratio (the server's own pace bounds both).

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64
session. Scratch space: BENCH_DIR (default a new temporary folder), about twice the file size,
removed afterwards. Environment: BENCH_MB, RUNS.
"""
import hashlib
import os
import socket
import ssl
import sys
import threading

from http_bench import best_of, finish, print_best, run_curl, run_wine, serve_file, settings, start_nginx, winpath
from loopback_peers import make_certs


def main():
    size_mb, runs, base = settings("httpsbench-")
    certs = make_certs(os.path.join(base, "certs"))
    www, size, digest = serve_file(base, size_mb)
    nginx, port = start_nginx(base, f"""ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {certs}/server.pem;
        ssl_certificate_key {certs}/server-plain.key;
        root {www};""", listen=" ssl")
    try:
        url = f"https://127.0.0.1:{port}/big.bin"
        ca = os.path.join(certs, "ca.pem")
        out = os.path.join(base, "out.bin")
        tools = {
            "TSslHttpCli Get": lambda: run_wine("https_get_bench.exe", [url, winpath(out), winpath(ca)],
                                                out, size, digest),
            "WinINet (wine)": lambda: run_wine("wininet_https_get.exe",
                                               ["127.0.0.1", str(port), "/big.bin", winpath(out)],
                                               out, size, digest),
            "curl (native)": lambda: run_curl(url, out, size, digest, "--cacert", ca),
        }
        best = best_of(tools, runs, size, size_mb, 16, ("docdata",))
        print(f"\n{size_mb} MB over https (TLS 1.3) from nginx on loopback into a file, best of {runs}:")
        print_best(best, size, size_mb, 16)
        ours = best["TSslHttpCli Get"][0]
        print(f"  ours / WinINet: {best['WinINet (wine)'][0] / ours:.2f}   (goal: at least 2)")
        print(f"  ours / curl:    {best['curl (native)'][0] / ours:.2f}   (goal: at least 0.5)")
        byte_records(certs, base, runs)
    finally:
        finish(nginx, base)


def byte_records(certs, base, runs):
    """Ours and curl against a server that sends its body one byte per TLS record."""
    count = int(os.environ.get("BYTE_RECORDS", "65536"))
    body = os.urandom(count)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server-plain.key"))
    lsock = socket.create_server(("127.0.0.1", 0))
    lsock.settimeout(1)
    port = lsock.getsockname()[1]
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                raw, _ = lsock.accept()
            except (socket.timeout, OSError):
                continue
            try:
                raw.settimeout(30)
                with ctx.wrap_socket(raw, server_side=True) as conn:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        request += chunk
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % count)
                    for i in range(count):
                        conn.sendall(body[i:i + 1])  # one record each
                    conn.unwrap()
            except (OSError, ssl.SSLError):
                pass
            finally:
                raw.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    url = f"https://127.0.0.1:{port}/bytes.bin"
    ca = os.path.join(certs, "ca.pem")
    out = os.path.join(base, "bytes.bin")
    digest = hashlib.sha256(body).hexdigest()
    tools = {
        "TSslHttpCli Get": lambda: run_wine("https_get_bench.exe", [url, winpath(out), winpath(ca)],
                                            out, count, digest),
        "curl (native)": lambda: run_curl(url, out, count, digest, "--cacert", ca),
    }
    best = {}
    try:
        for i in range(runs):
            for name, fn in tools.items():
                secs = fn()[0]
                print(f"run {i + 1} {name:16s} {secs:8.3f} s", flush=True)
                best[name] = min(best.get(name, secs), secs)
    finally:
        stop.set()
        thread.join(5)
        lsock.close()
    print(f"\n{count} bytes as one-byte TLS records from Python's ssl on loopback, best of {runs}:")
    for name, secs in best.items():
        print(f"  {name:16s} {secs:8.3f} s")
    print(f"  ours / curl:    {best['curl (native)'] / best['TSslHttpCli Get']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
