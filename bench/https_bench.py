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
curl: its rusage) and the ratios. Goal: at least 0.5 of curl and at least WinINet.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64
session. Scratch space: BENCH_DIR (default a new temporary folder), about twice the file size,
removed afterwards. Environment: BENCH_MB, RUNS.
"""
import os
import sys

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
        print(f"  ours / WinINet: {best['WinINet (wine)'][0] / ours:.2f}   (goal: at least 1)")
        print(f"  ours / curl:    {best['curl (native)'][0] / ours:.2f}   (goal: at least 0.5)")
    finally:
        finish(nginx, base)


if __name__ == "__main__":
    sys.exit(main())
