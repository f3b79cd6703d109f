#!/usr/bin/env python3
"""The updater's speed on a 100 MB update, by hand (never part of the test run):

  /usr/bin/python3 bench/updater_bench.py [--runs N] [--mb M]

1. Download and extraction: nginx on 127.0.0.1 serves an archive made by `zip` from M MB of
   files (70 % incompressible, 30 % text, in nested folders). The updater (x86_64 build, under
   wine64, in a program folder of its own) against `curl` followed by `unzip` on the host.
   Both results are compared with each other before any time is believed.
2. Start-up: from starting the updater to its request reaching a loopback server. The form
   is shown and painted (FormShow) before the request is sent, so this bounds the time to
   the first paint from above.

Needs the wine session of tools/setup.sh and the build's Updater.exe and RirAvo190.dll.
Prints the median of N runs of each.
"""
import argparse
import filecmp
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from loopback_peers import free_port, nginx_argv, nginx_conf, wait_port  # noqa: E402
BUILD = Path(os.environ.get("UPD_BUILD_DIR", str(ROOT / "build" / "x64")))
WINE_RUN = ROOT / "tools" / "wine-run.sh"


def make_payload(root, mb):
    rnd = int(mb * 0.7) * 2**20
    text = int(mb * 0.3) * 2**20
    (root / "bin").mkdir(parents=True)
    for i in range(7):
        (root / "bin" / f"part{i}.dat").write_bytes(os.urandom(rnd // 7))
    line = b"key%06d = some setting text that compresses well, value %06d\r\n"
    per_file = text // 300
    for i in range(300):
        d = root / "data" / f"group{i % 10}" / f"sub{i % 3}"
        d.mkdir(parents=True, exist_ok=True)
        body = b"".join(line % (i, j) for j in range(per_file // 60 + 1))[:per_file]
        (d / f"file{i}.txt").write_bytes(body)


def start_nginx(work, www):
    port = free_port()
    nginx_conf(work, f"listen 127.0.0.1:{port}; root {www};", http="sendfile on;")
    proc = subprocess.Popen(nginx_argv(work), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
    except RuntimeError:
        proc.kill()
        sys.exit("nginx did not start")
    return proc, f"http://127.0.0.1:{port}"


def program_folder(where, ini):
    where.mkdir()
    for name in ("Updater.exe", "RirAvo190.dll"):
        shutil.copy(BUILD / "bin" / name, where / name)
    (where / "update.ini").write_text(
        "[UPDATE]\r\n" + "".join(f"{k}={v}\r\n" for k, v in ini.items()))
    return where


def same_tree(a, b):
    for p in a.rglob("*"):
        q = b / p.relative_to(a)
        if p.is_file() and not (q.is_file() and filecmp.cmp(p, q, shallow=False)):
            return False
    return True


def run_updater(folder, timeout=600):
    t0 = time.perf_counter()
    r = subprocess.run([str(WINE_RUN), str(folder / "Updater.exe")], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    return time.perf_counter() - t0, r.returncode


def bench_update(work, mb, runs):
    payload = work / "payload"
    make_payload(payload, mb)
    www = work / "www"
    www.mkdir()
    archive = www / "update.zip"
    subprocess.run(["zip", "-qr", str(archive), "."], cwd=payload, check=True)
    size = archive.stat().st_size
    nginx, url = start_nginx(work, www)
    host_times, upd_times = [], []
    try:
        for i in range(runs):
            dest = work / f"host{i}"
            dest.mkdir()
            t0 = time.perf_counter()
            subprocess.run(["curl", "-sf", "-o", str(dest / "update.zip"), url + "/update.zip"],
                           check=True)
            subprocess.run(["unzip", "-qo", str(dest / "update.zip"), "-d", str(dest)], check=True)
            host_times.append(time.perf_counter() - t0)

            folder = program_folder(work / f"upd{i}", dict(PLIK="update.zip", HOST=url, START="",
                                                           DLUGOSC=size))
            elapsed, rc = run_updater(folder)
            if rc != 0 or not same_tree(dest, folder):
                sys.exit(f"the updater's run {i} failed (exit {rc}) or its files differ")
            upd_times.append(elapsed)
            shutil.rmtree(dest)
            shutil.rmtree(folder)
    finally:
        nginx.terminate()
        nginx.wait(10)
    h, u = statistics.median(host_times), statistics.median(upd_times)
    print(f"archive: {size / 2**20:.1f} MiB ({mb} MiB unpacked), {runs} runs, medians")
    print(f"  curl + unzip (host):       {h:6.2f} s   runs: {' '.join(f'{t:.2f}' for t in host_times)}")
    print(f"  updater (wine64):          {u:6.2f} s   runs: {' '.join(f'{t:.2f}' for t in upd_times)}")
    print(f"  ratio updater / host:      {u / h:6.2f}")


def bench_startup(work, runs):
    times = []
    for i in range(runs):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(30)
        port = srv.getsockname()[1]
        folder = program_folder(work / f"start{i}", dict(PLIK="s.zip", HOST=f"http://127.0.0.1:{port}",
                                                         START="", DLUGOSC=1))
        t0 = time.perf_counter()
        proc = subprocess.Popen([str(WINE_RUN), str(folder / "Updater.exe")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            conn, _ = srv.accept()
            times.append(time.perf_counter() - t0)
            conn.recv(4096)
            # a 404 without body: the updater reports it in a box; the run is ended here
            conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            conn.close()
        finally:
            time.sleep(0.3)
            os.killpg(proc.pid, 9)
            proc.wait(10)
            srv.close()
    print(f"start-up to the request (after the first paint), {runs} runs: "
          f"median {statistics.median(times) * 1000:.0f} ms, "
          f"runs: {' '.join(f'{t * 1000:.0f}' for t in times)} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mb", type=int, default=100)
    args = ap.parse_args()
    for name in ("Updater.exe", "RirAvo190.dll"):
        if not (BUILD / "bin" / name).exists():
            sys.exit(f"no {name} in {BUILD}/bin")
    with tempfile.TemporaryDirectory(prefix="updater-bench.") as tmp:
        work = Path(tmp)
        work.chmod(0o755)  # nginx's worker runs as another user
        bench_startup(work, max(args.runs, 5))
        bench_update(work, args.mb, args.runs)


if __name__ == "__main__":
    main()
