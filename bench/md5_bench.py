#!/usr/bin/env python3
"""MD5 of a file (default 1 GiB of random bytes): FileMD5's stream road (bin/md5_bench.exe under
wine64) beside md5sum on the host, alternating, best of RUNS (default 3), the file in the page
cache for both. Checks that both give the same digest. Goal: at least 0.9 of md5sum's throughput.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64
session. Scratch: BENCH_DIR (default a new folder under the system's temporary folder), removed
afterwards. Environment: BENCH_MB, RUNS.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
MB = 1 << 20


def main():
    size_mb = int(os.environ.get("BENCH_MB", "1024"))
    runs = int(os.environ.get("RUNS", "3"))
    exe = os.path.join(BUILD, "bin", "md5_bench.exe")
    if not os.path.exists(exe):
        sys.exit(f"no {exe}: build the x86_64 target md5_bench first")
    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="md5bench-")
    path = os.path.join(work, "data.bin")
    try:
        with open(path, "wb") as f:
            for _ in range(size_mb):
                f.write(os.urandom(MB))
        ours, theirs = [], []
        for _ in range(runs):
            t = time.perf_counter()
            ref = subprocess.run(["md5sum", path], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout.split()[0]
            theirs.append(size_mb / (time.perf_counter() - t))
            win = "Z:" + os.path.abspath(path).replace("/", "\\")
            out = subprocess.run([WINE_RUN, exe, win], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout.split()
            if out[1] != ref:
                sys.exit(f"digest differs: ours {out[1]}, md5sum {ref}")
            ours.append(float(out[7]))
        best_ours, best_theirs = max(ours), max(theirs)
        print(f"file {size_mb} MB, best of {runs}")
        print(f"FileMD5 (wine64)  {best_ours:8.1f} MB/s   runs {[round(x) for x in ours]}")
        print(f"md5sum            {best_theirs:8.1f} MB/s   runs {[round(x) for x in theirs]}")
        print(f"ratio             {best_ours / best_theirs:8.2f}   (goal >= 0.9)")
    finally:
        if not os.environ.get("BENCH_DIR"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            os.remove(path)


if __name__ == "__main__":
    main()
