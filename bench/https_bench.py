#!/usr/bin/env python3
"""Download speed of TSslHttpCli::Get over https into a file stream beside the platform's own
HTTP client (WinINet, 64 KB InternetReadFile calls, under the same wine) and native curl on the
host, over TLS 1.3 and over TLS 1.2. Wine's WinINet does not speak TLS 1.3: it is measured over
TLS 1.2 only.

Serves one file (default 256 MB of random bytes) from nginx with TLS on 127.0.0.1 (a CA and
server certificate made here with tests/socket/ssl_fixtures.sh), one port offering TLS 1.2 and
1.3, another TLS 1.2 only, and downloads it with bin/https_get_bench.exe (ours, HTTP/1.0,
verifying the server against the CA), bin/wininet_https_get.exe and curl (--cacert), each into
a file, in turn, RUNS rounds (default 5). Every download is checked against the served file's
size and hash; nginx's log gives the protocol and cipher of each. Prints each tool's MB/s (min,
median, max), the median CPU ms per MB (the wine programs: their own process time plus the time
of the prefix's wine server, both over the download, the server's shown apart on each run's
line; curl: its rusage, start-up included), and the ratios round by round (median, min-max),
so that a machine whose speed drifts still compares like with like. Goal: ours at least 0.8 of curl on both protocols and at least twice
WinINet; CPU per MB within 1.5 times curl's.

Then a hostile shape: a Python `ssl` server on loopback sends a body of BYTE_RECORDS bytes
(default 65536) as one-byte TLS records, and ours and curl download it, best of RUNS, printing
the seconds of each and the ratio (the server's own pace bounds both).

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64
session (use a prefix of your own on a shared machine: its server's time is counted; a program
once run in it with WINEDEBUG=+server leaves the server writing every request to its output,
which doubles its time: restart the session, tools/setup.sh stop). Scratch
space: BENCH_DIR (default a new temporary folder), about twice the file size, removed
afterwards. Environment: BENCH_MB, RUNS.
"""
import hashlib
import os
import socket
import ssl
import statistics
import sys
import threading

from http_bench import MB, finish, run_curl, run_wine, serve_file, settings, start_nginx, winpath
from loopback_peers import free_port, make_certs


def main():
    size_mb, runs, base = settings("httpsbench-")
    runs = int(os.environ.get("RUNS", "5"))
    certs = make_certs(os.path.join(base, "certs"))
    www, size, digest = serve_file(base, size_mb)
    tls = f"""ssl_certificate {certs}/server.pem;
        ssl_certificate_key {certs}/server-plain.key;
        root {www};
        access_log {base}/access.log peer;"""
    port12 = free_port()
    nginx, port = start_nginx(base, f"ssl_protocols TLSv1.2 TLSv1.3;\n        {tls}", listen=" ssl",
                              http=f"""log_format peer '$server_port $ssl_protocol $ssl_cipher $status';
    server {{
        listen 127.0.0.1:{port12} ssl;
        ssl_protocols TLSv1.2;
        {tls}
    }}""")
    try:
        ca = os.path.join(certs, "ca.pem")
        out = os.path.join(base, "out.bin")

        def ours(p):
            return lambda: run_wine("https_get_bench.exe", [f"https://127.0.0.1:{p}/big.bin", winpath(out),
                                                            winpath(ca)], out, size, digest)

        def curl(p):
            return lambda: run_curl(f"https://127.0.0.1:{p}/big.bin", out, size, digest, "--cacert", ca)

        tools = {
            "ours TLS 1.3": ours(port),
            "curl TLS 1.3": curl(port),
            "ours TLS 1.2": ours(port12),
            "curl TLS 1.2": curl(port12),
            "WinINet TLS 1.2": lambda: run_wine("wininet_https_get.exe",
                                                ["127.0.0.1", str(port12), "/big.bin", winpath(out)],
                                                out, size, digest),
        }
        results = {name: [] for name in tools}
        log = os.path.join(base, "access.log")
        for i in range(runs):
            for name, fn in tools.items():
                secs, cpu, extra = fn()
                results[name].append((secs, cpu))
                with open(log) as f:
                    last = f.read().splitlines()[-1].split()
                print(f"run {i + 1} {name:16s} {size / MB / secs:8.1f} MB/s  cpu {cpu / size_mb * 1000:6.2f} ms/MB"
                      + (f" (server {extra['server'] / size_mb * 1000:.2f})" if "server" in extra else "")
                      + (f"  docdata/MB {int(extra['docdata']) / size_mb:.1f}" if "docdata" in extra else "")
                      + f"  {last[1]} {last[2]}", flush=True)
        print(f"\n{size_mb} MB over https from nginx on loopback into a file, {runs} rounds:")
        for name, rows in results.items():
            speeds = sorted(size / MB / secs for secs, _ in rows)
            print(f"  {name:16s} MB/s min {speeds[0]:6.1f} median {statistics.median(speeds):6.1f} "
                  f"max {speeds[-1]:6.1f}   cpu median {statistics.median(c for _, c in rows) / size_mb * 1000:6.2f} ms/MB")

        def ratio(a, b, what, goal, field=0, invert=True):
            # round by round: time of b over time of a is a's speed over b's
            r = sorted((y[field] / x[field]) if invert else (x[field] / y[field])
                       for x, y in zip(results[a], results[b]))
            print(f"  {what:34s} median {statistics.median(r):5.2f}  (min {r[0]:.2f}, max {r[-1]:.2f})   "
                  f"(goal: {goal})")

        for v in ("1.3", "1.2"):
            ratio(f"ours TLS {v}", f"curl TLS {v}", f"ours / curl speed, TLS {v}:", "at least 0.8")
            ratio(f"ours TLS {v}", f"curl TLS {v}", f"ours / curl CPU per MB, TLS {v}:", "at most 1.5",
                  field=1, invert=False)
        ratio("ours TLS 1.2", "WinINet TLS 1.2", "ours / WinINet speed, TLS 1.2:", "at least 2")
        byte_records(certs, base, min(runs, 3))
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
