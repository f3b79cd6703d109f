#!/usr/bin/env python3
"""Base64 and quoted-printable of one file (default 10 MiB of random bytes) by the MIME unit
beside coreutils' base64 (native) and Python's quopri (binascii's C code).

Runs bin/mime_bench.exe under wine64 (in memory, and the file producers through their
buffered stream), then base64 and quopri on the host, best of RUNS (default 3). Prints MB/s
of input for each.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) and a started wine64
session. Environment: BENCH_MB, RUNS.
"""
import os
import quopri
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
MB = 1 << 20


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def best(runs, fn):
    t = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    size = int(os.environ.get("BENCH_MB", "10")) * MB
    runs = int(os.environ.get("RUNS", "3"))
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "data.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        enc = os.path.join(tmp, "data.b64")
        subprocess.run(["base64", "-w", "76", src], stdout=open(enc, "wb"), check=True)
        data = open(src, "rb").read()
        qp = quopri.encodestring(data)
        mb = size / MB
        print(f"input {mb:.0f} MiB, best of {runs}")
        print("-- ours (wine64) --")
        out = subprocess.run([WINE_RUN, os.path.join(BUILD, "bin", "mime_bench.exe"), winpath(src),
                              str(runs)], capture_output=True, text=True, check=True).stdout
        print(out, end="")
        print("-- peers (native) --")
        t = best(runs, lambda: subprocess.run(["base64", "-w", "76", src], stdout=subprocess.DEVNULL,
                                              check=True))
        print(f"{'coreutils base64 -w76':22} {t:8.4f} s {mb / t:9.1f} MB/s")
        t = best(runs, lambda: subprocess.run(["base64", "-d", enc], stdout=subprocess.DEVNULL,
                                              check=True))
        print(f"{'coreutils base64 -d':22} {t:8.4f} s {mb / t:9.1f} MB/s")
        t = best(runs, lambda: quopri.encodestring(data))
        print(f"{'python quopri encode':22} {t:8.4f} s {mb / t:9.1f} MB/s")
        t = best(runs, lambda: quopri.decodestring(qp))
        print(f"{'python quopri decode':22} {t:8.4f} s {mb / t:9.1f} MB/s")


if __name__ == "__main__":
    main()
