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
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from http_bench import MB, file_digest, free_port, run_wine, winpath, ROOT
import http_bench


def run_curl(url, ca, out, size, digest):
    import resource
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(["curl", "-sS", "--fail", "--cacert", ca, "-o", out, url], check=True,
                   timeout=600, stdin=subprocess.DEVNULL)
    secs = time.perf_counter() - t0
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    http_bench.check(out, size, digest, "curl")
    return secs, (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime), {}


def main():
    size_mb = int(os.environ.get("BENCH_MB", "256"))
    runs = int(os.environ.get("RUNS", "3"))
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="httpsbench-")
    os.makedirs(base, exist_ok=True)
    certs = os.path.join(base, "certs")
    subprocess.run(["bash", os.path.join(ROOT, "tests", "socket", "ssl_fixtures.sh"), certs],
                   check=True)
    www = os.path.join(base, "www")
    os.makedirs(www, exist_ok=True)
    src = os.path.join(www, "big.bin")
    with open(src, "wb") as f:
        for _ in range(size_mb):
            f.write(os.urandom(MB))
    size, digest = os.path.getsize(src), file_digest(src)
    port = free_port()
    conf = os.path.join(base, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 16; }}
http {{
    access_log off;
    client_body_temp_path {base}/body;
    proxy_temp_path {base}/proxy;
    fastcgi_temp_path {base}/fastcgi;
    uwsgi_temp_path {base}/uwsgi;
    scgi_temp_path {base}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {certs}/server.pem;
        ssl_certificate_key {certs}/server-plain.key;
        root {www};
    }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", base], stdin=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        url = f"https://127.0.0.1:{port}/big.bin"
        ca = os.path.join(certs, "ca.pem")
        out = os.path.join(base, "out.bin")
        tools = {
            "TSslHttpCli Get": lambda: run_wine("https_get_bench.exe", [url, winpath(out), winpath(ca)],
                                                out, size, digest),
            "WinINet (wine)": lambda: run_wine("wininet_https_get.exe",
                                               ["127.0.0.1", str(port), "/big.bin", winpath(out)],
                                               out, size, digest),
            "curl (native)": lambda: run_curl(url, ca, out, size, digest),
        }
        best = {}
        for i in range(runs):
            for name, fn in tools.items():
                secs, cpu, extra = fn()
                print(f"run {i + 1} {name:16s} {size / MB / secs:8.1f} MB/s  cpu {cpu / size_mb * 1000:6.2f} ms/MB"
                      + (f"  docdata/MB {int(extra['docdata']) / size_mb:.1f}" if "docdata" in extra else ""),
                      flush=True)
                if name not in best or secs < best[name][0]:
                    best[name] = (secs, cpu)
        print(f"\n{size_mb} MB over https (TLS 1.3) from nginx on loopback into a file, best of {runs}:")
        for name, (secs, cpu) in best.items():
            print(f"  {name:16s} {size / MB / secs:8.1f} MB/s   cpu {cpu / size_mb * 1000:6.2f} ms/MB")
        ours = best["TSslHttpCli Get"][0]
        print(f"  ours / WinINet: {best['WinINet (wine)'][0] / ours:.2f}   (goal: at least 1)")
        print(f"  ours / curl:    {best['curl (native)'][0] / ours:.2f}   (goal: at least 0.5)")
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
        if not os.environ.get("BENCH_DIR"):
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
