#!/usr/bin/env python3
"""Speed of extraction through TZipBroker::Extract and the engine library beside the native
peers on the host.

Builds a mixed archive of about 256 MB with `zip` (a few large entries and many small ones;
text, binary and already compressed data), then extracts it with bin/zbextract.exe under
wine64 (as the update client runs it, and once more with the component's NoPumping set, which
shows what the message pump of every engine callback costs under wine), with `unzip` and with
Python's zipfile, each into an empty folder, best of BENCH_REPEAT (default 3). Prints the
timings and the ratios; the goal is within 1.3x of `unzip`.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) with bin/zbextract.exe and
RirAvo190.dll, and a started wineserver for fair start-up times. Every wine program of a
prefix shares its one wineserver: on a busy machine run this in a prefix of its own
(WINEPREFIX, with UPD_WINE_RUN=/usr/lib/wine/wine64 and a `wineserver -p` of that prefix). Scratch space: BENCH_DIR
(default a new folder under the system's temporary folder), about 1 GB, removed afterwards.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
ZBEXTRACT = os.path.join(BUILD, "bin", "zbextract.exe")
WINE_RUN = os.environ.get("UPD_WINE_RUN", os.path.join(ROOT, "tools", "wine-run.sh"))
MB = 1 << 20


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def pooled(pool, rng, n, noise):
    """n bytes cut from a pool at random places, with random bytes mixed in."""
    out = bytearray()
    while len(out) < n:
        at = rng.randrange(len(pool) - 4096)
        out += pool[at:at + rng.randrange(256, 4096)]
        if noise:
            out += rng.randbytes(noise)
    return bytes(out[:n])


def text_pool(rng):
    words = [b"update", b"archive", b"engine", b"folder", b"entry", b"progress", b"the", b"of",
             b"version", b"client", b"server", b"data", b"record", b"\n", b"0123", b"zip"]
    return b" ".join(rng.choice(words) for _ in range(200000))


def binary_pool(rng):
    """Program-like data: runs, small integers and some noise."""
    out = bytearray()
    while len(out) < 1 << 20:
        kind = rng.random()
        if kind < 0.3:
            out += bytes([rng.randrange(256)]) * rng.randrange(4, 64)
        elif kind < 0.7:
            out += b"".join(rng.randrange(1024).to_bytes(4, "little") for _ in range(16))
        else:
            out += rng.randbytes(rng.randrange(8, 48))
    return bytes(out)


def make_source(src, rng):
    tp, bp = text_pool(rng), binary_pool(rng)
    text_bytes = lambda r, n: pooled(tp, r, n, 0)
    binary_bytes = lambda r, n: pooled(bp, r, n, 16)
    kinds = [text_bytes, binary_bytes, lambda r, n: r.randbytes(n)]
    big = [("big/text.log", text_bytes, 96 * MB), ("big/program.bin", binary_bytes, 64 * MB),
           ("big/media.jpg", kinds[2], 128 * MB), ("big/pack.zip", kinds[2], 40 * MB)]
    for name, fn, size in big:
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(fn(rng, size))
    for i in range(6000):
        path = os.path.join(src, "small", "d%02d" % (i % 40), "f%04d.%s" % (i, ("txt", "dll", "png")[i % 3]))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(kinds[i % 3](rng, rng.randrange(200, 24 * 1024)))


def timed(fn, prepare, repeat=3):
    best = None
    for _ in range(repeat):
        prepare()
        t = time.perf_counter()
        fn()
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
    return best


def main():
    if not os.path.exists(ZBEXTRACT):
        sys.exit("missing %s (set UPD_BUILD_DIR)" % ZBEXTRACT)
    work = tempfile.mkdtemp(prefix="zbextract-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        src = os.path.join(work, "src")
        out = os.path.join(work, "out")
        archive = os.path.join(work, "mixed.zip")
        make_source(src, random.Random(190))
        subprocess.run(["zip", "-qr", "-X", archive, "."], cwd=src, check=True)
        with zipfile.ZipFile(archive) as z:
            entries = z.infolist()
        total = sum(e.file_size for e in entries)
        print("archive: %.1f MB, %d entries, %.1f MB unpacked" % (os.path.getsize(archive) / MB, len(entries),
                                                                   total / MB))

        def fresh():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        def ours(*opts):
            r = subprocess.run([WINE_RUN, ZBEXTRACT, winpath(archive), winpath(out) + "\\", *opts],
                               cwd=os.path.dirname(ZBEXTRACT), capture_output=True, stdin=subprocess.DEVNULL)
            if r.returncode != 0 or b"RESULT 0 " not in r.stdout:
                sys.exit("zbextract failed: %r" % r.stdout[-500:])

        def unzip():
            subprocess.run(["unzip", "-qq", "-o", archive, "-d", out], check=True, stdin=subprocess.DEVNULL)

        def pyzip():
            with zipfile.ZipFile(archive) as z:
                z.extractall(out)

        repeat = int(os.environ.get("BENCH_REPEAT", "3"))
        results = [("unzip", timed(unzip, fresh, repeat)),
                   ("TZipBroker::Extract (wine)", timed(ours, fresh, repeat)),
                   ("  the same, NoPumping", timed(lambda: ours("--no-pumping"), fresh, repeat)),
                   ("python zipfile", timed(pyzip, fresh, repeat))]
        base = results[0][1]
        for name, secs in results:
            print("%-28s %7.2f s  %5.2fx unzip  %6.1f MB/s" % (name, secs, secs / base, total / MB / secs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
