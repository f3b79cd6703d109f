#!/usr/bin/env python3
"""Download speed of THttpCli::Get into a file stream beside the platform's own HTTP client
(WinINet, 64 KB InternetReadFile calls, under the same wine) and native curl on the host.

Serves one file (default 256 MB of random bytes) from nginx on 127.0.0.1 and downloads it
with bin/http_get_bench.exe (ours, HTTP/1.0 as the update form asks, and 1.1),
bin/wininet_get.exe and curl, each into a file, alternating, best of RUNS (default 3). Every
download is checked against the served file's size and hash. Prints MB/s, CPU seconds per MB
(the programs under wine64: their own process time from GetProcessTimes plus the time of the
prefix's wine server over the download; curl: its rusage), and the ratios. The goal is at least
0.8 of WinINet.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64 session.
Scratch space: BENCH_DIR (default a new folder under the system's temporary folder), about
twice the file size, removed afterwards. Environment: BENCH_MB, RUNS.
"""
import hashlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from loopback_peers import free_port, nginx_argv, nginx_conf, wait_port  # noqa: E402
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
MB = 1 << 20
CLK = os.sysconf("SC_CLK_TCK")


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def wineserver_dir():
    """The name of the folder the wine server of this prefix (tools/env.sh's default when
    WINEPREFIX is not set) runs in: wine names it after the prefix's device and inode (under a
    temporary folder that depends on the build), and the server changes into it."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.cache/updater-test/wineprefix")
    st = os.stat(prefix)
    return f"server-{st.st_dev:x}-{st.st_ino:x}"


def wineserver_cpu():
    """CPU seconds used so far by each wine server of this prefix, by process id. The server's
    name depends on how it was started (wineserver, wineserver64), and the servers of other
    prefixes on the machine serve other programs: the prefix's server folder picks it."""
    here = wineserver_dir()
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                st = f.read()
            name = st[st.find("(") + 1:st.rfind(")")]
            if not name.startswith("wineserver") or os.path.basename(os.readlink(f"/proc/{pid}/cwd")) != here:
                continue
        except OSError:
            continue
        fields = st[st.rfind(")") + 2:].split()
        found[pid] = (int(fields[11]) + int(fields[12])) / CLK
    return found


def wineserver_share(before, after):
    """The servers' CPU seconds between two readings of wineserver_cpu; a server started
    meanwhile counts from its start."""
    if not after:
        raise RuntimeError(f"no wine server runs in a folder {wineserver_dir()}: the CPU figures "
                           "would leave it out")
    return sum(cpu - before.get(pid, 0.0) for pid, cpu in after.items())


def parse(line):
    return {k: v for k, v in (w.split("=", 1) for w in line.split() if "=" in w)}


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MB):
            h.update(chunk)
    return h.hexdigest()


def run_wine(prog, args, out, size, digest):
    """Runs one download under wine; returns (secs, cpu, the program's figures). cpu is the
    program's own time over its download plus the wine server's over the same span, which the
    program reads itself from the server's /proc entry named here; a program that cannot
    (or a server started by the run) gets the server's time over the whole run instead."""
    ws0 = wineserver_cpu()
    env = dict(os.environ)
    if len(ws0) == 1:
        env["UPD_BENCH_SERVER_STAT"] = winpath(f"/proc/{next(iter(ws0))}/stat")
        env["UPD_BENCH_CLK_TCK"] = str(CLK)
    p = subprocess.run([WINE_RUN, os.path.join(BUILD, "bin", prog)] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, timeout=600, env=env)
    ws = wineserver_share(ws0, wineserver_cpu())
    line = [l for l in p.stdout.splitlines() if l.startswith("bytes=")]
    if p.returncode != 0 or not line:
        raise RuntimeError(f"{prog} failed ({p.returncode}): {p.stdout} {p.stderr}")
    r = parse(line[0])
    r["server"] = float(r["server"]) if "server" in r else ws
    check(out, size, digest, prog)
    return float(r["secs"]), float(r["cpu"]) + r["server"], r


def run_curl(url, out, size, digest, *options):
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(["curl", "-sS", "--fail", *options, "-o", out, url], check=True, timeout=600,
                   stdin=subprocess.DEVNULL)
    secs = time.perf_counter() - t0
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    check(out, size, digest, "curl")
    cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
    return secs, cpu, {}


def check(out, size, digest, who):
    if os.path.getsize(out) != size or file_digest(out) != digest:
        raise RuntimeError(f"{who}: the downloaded file differs from the served one")
    os.remove(out)


def serve_file(base, size_mb):
    """base/www/big.bin of size_mb random MB; returns (www, size, digest)."""
    www = os.path.join(base, "www")
    os.makedirs(www, exist_ok=True)
    src = os.path.join(www, "big.bin")
    with open(src, "wb") as f:
        for _ in range(size_mb):
            f.write(os.urandom(MB))
    return www, os.path.getsize(src), file_digest(src)


def start_nginx(base, server, listen="", http=""):
    """nginx from folder base with one server block listening on a free port (`listen`: more
    parameters of its listen directive); returns (process, port) once the port is open."""
    port = free_port()
    nginx_conf(base, f"listen 127.0.0.1:{port}{listen};\n        {server}", http=http, connections=16)
    nginx = subprocess.Popen(nginx_argv(base), stdin=subprocess.DEVNULL)
    try:
        wait_port(port, nginx, timeout=30)
    except RuntimeError:
        stop_nginx(nginx)
        raise
    return nginx, port


def stop_nginx(nginx):
    nginx.terminate()
    nginx.wait(timeout=10)


def best_of(tools, runs, size, size_mb, width, extras):
    """Runs every tool once a round, alternating, for `runs` rounds, printing each run (with
    the per-MB figures of `extras` the tool reports); returns each tool's best (secs, cpu)."""
    best = {}
    for i in range(runs):
        for name, fn in tools.items():
            secs, cpu, extra = fn()
            print(f"run {i + 1} {name:{width}s} {size / MB / secs:8.1f} MB/s  cpu {cpu / size_mb * 1000:6.2f} ms/MB"
                  + "".join(f"  {k}/MB {int(extra[k]) / size_mb:.1f}" for k in extras if k in extra),
                  flush=True)
            if name not in best or secs < best[name][0]:
                best[name] = (secs, cpu)
    return best


def print_best(best, size, size_mb, width):
    for name, (secs, cpu) in best.items():
        print(f"  {name:{width}s} {size / MB / secs:8.1f} MB/s   cpu {cpu / size_mb * 1000:6.2f} ms/MB")


def settings(prefix):
    """(size in MB, rounds, scratch folder) from BENCH_MB, RUNS and BENCH_DIR."""
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(base, exist_ok=True)
    return int(os.environ.get("BENCH_MB", "256")), int(os.environ.get("RUNS", "3")), base


def finish(nginx, base):
    """Stops nginx and removes the scratch folder unless BENCH_DIR named it."""
    stop_nginx(nginx)
    if not os.environ.get("BENCH_DIR"):
        shutil.rmtree(base, ignore_errors=True)


def main():
    size_mb, runs, base = settings("httpbench-")
    www, size, digest = serve_file(base, size_mb)
    nginx, port = start_nginx(base, f"root {www};", http="sendfile on;")
    try:
        url = f"http://127.0.0.1:{port}/big.bin"
        out = os.path.join(base, "out.bin")
        tools = {
            "THttpCli Get 1.0": lambda: run_wine("http_get_bench.exe", [url, winpath(out)], out, size, digest),
            "THttpCli Get 1.1": lambda: run_wine("http_get_bench.exe", [url, winpath(out), "ver=1.1"], out, size,
                                                 digest),
            "WinINet (wine)": lambda: run_wine("wininet_get.exe", [url, winpath(out)], out, size, digest),
            "curl (native)": lambda: run_curl(url, out, size, digest),
        }
        best = best_of(tools, runs, size, size_mb, 18, ("docdata", "reads"))
        print(f"\n{size_mb} MB from nginx on loopback into a file, best of {runs}:")
        print_best(best, size, size_mb, 18)
        ours = best["THttpCli Get 1.0"][0]
        print(f"  ours (1.0) / WinINet: {best['WinINet (wine)'][0] / ours:.2f}   (goal: at least 0.8)")
        print(f"  ours (1.0) / curl:    {best['curl (native)'][0] / ours:.2f}")
    finally:
        finish(nginx, base)


if __name__ == "__main__":
    sys.exit(main())
