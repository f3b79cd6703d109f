#!/usr/bin/env python3
"""Speed and size of adding through TZipBroker::Add and the engine library beside the native
peers on the host.

Builds the mixed tree of about 256 MB of the extraction benchmark (a few large entries and
many small ones; text, binary and already compressed data), then zips it at level 6 with
bin/zbadd.exe under wine64, with `zip -r -6` and with Python's zipfile (deflate, level 6),
each into a new archive, best of BENCH_REPEAT (default 3). Prints times, archive sizes and
their ratios to zip's; the goal is a time of at most 1.0 and a size of at most 1.01 of zip's.
The floor is deflate itself: zlib's raw deflate at level 6 over the same bytes, in one
process, is printed too.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) with bin/zbadd.exe
and RirAvo190.dll, and a started wineserver (see extract_bench.py for a prefix of its own).
Scratch space: BENCH_DIR (default a new folder under the system's temporary folder), about
600 MB, removed afterwards.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_bench import MB, make_source, timed, winpath  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
ZBADD = os.path.join(BUILD, "bin", "zbadd.exe")
WINE_RUN = os.environ.get("UPD_WINE_RUN", os.path.join(ROOT, "tools", "wine-run.sh"))


def main():
    if not os.path.exists(ZBADD):
        sys.exit("missing %s (set UPD_BUILD_DIR)" % ZBADD)
    work = tempfile.mkdtemp(prefix="zbadd-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        src = os.path.join(work, "src")
        make_source(src, random.Random(190))
        files = [os.path.join(d, f) for d, _, fs in os.walk(src) for f in fs]
        total = sum(os.path.getsize(f) for f in files)
        print("tree: %d files, %.1f MB" % (len(files), total / MB))
        archives = {k: os.path.join(work, k + ".zip") for k in ("zip", "ours", "py")}

        def fresh(name):
            return lambda: os.path.exists(archives[name]) and os.remove(archives[name])

        def zip_():
            subprocess.run(["zip", "-qr", "-6", "-X", archives["zip"], "."], cwd=src, check=True)

        def ours():
            r = subprocess.run([WINE_RUN, ZBADD, "add", winpath(archives["ours"]), "--root", winpath(src),
                                "--recurse", "--dirnames", "--level", "6", "*.*"],
                               cwd=os.path.dirname(ZBADD), capture_output=True, stdin=subprocess.DEVNULL)
            if r.returncode != 0 or b"RESULT 0 " not in r.stdout:
                sys.exit("zbadd failed: %r" % r.stdout[-500:])

        def py():
            with zipfile.ZipFile(archives["py"], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
                for d, _, fs in os.walk(src):
                    for f in fs:
                        p = os.path.join(d, f)
                        z.write(p, os.path.relpath(p, src))

        def zlib_floor():
            for p in files:
                c = zlib.compressobj(6, zlib.DEFLATED, -15)
                with open(p, "rb") as f:
                    while True:
                        b = f.read(1 << 20)
                        if not b:
                            break
                        c.compress(b)
                c.flush()

        repeat = int(os.environ.get("BENCH_REPEAT", "3"))
        results = [("zip -r -6", timed(zip_, fresh("zip"), repeat), archives["zip"]),
                   ("TZipBroker::Add (wine)", timed(ours, fresh("ours"), repeat), archives["ours"]),
                   ("python zipfile", timed(py, fresh("py"), repeat), archives["py"]),
                   ("zlib raw deflate only", timed(zlib_floor, lambda: None, repeat), None)]
        base_t = results[0][1]
        base_s = os.path.getsize(archives["zip"])
        for name, secs, path in results:
            size = "" if path is None else "%8.1f MB  %5.3fx size" % (os.path.getsize(path) / MB,
                                                                     os.path.getsize(path) / base_s)
            print("%-24s %7.2f s  %5.2fx zip  %6.1f MB/s  %s" % (name, secs, secs / base_t, total / MB / secs, size))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
