#!/usr/bin/env python3
"""Speed of extraction through TZipBroker::Extract and the engine library beside the native
peers on the host, and beside the floor that wine sets for creating files.

Three archives made with `zip`: 10,000 tiny files (100 a folder), a mixed one of about 256 MB
(a few large entries and many small ones; text, binary and already compressed data) and one
large entry. Each is extracted with bin/zbextract.exe under wine64 (as the update client runs
it; for the mixed one also with the component's NoPumping set, which shows what the message
pump of every engine callback costs under wine), with `unzip` and with Python's zipfile, each
into an empty folder, best of BENCH_REPEAT (default 3). For the two archives of many files,
bin/extract_floor.exe creates the same files with the same sizes under the same wine through
CreateFile, WriteFile and CloseHandle alone: what no extractor under wine can beat. Prints the
timings and the ratios ours / unzip and ours / floor. BENCH_ONLY (a comma list of small, mixed,
large) runs a part.

Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) with bin/zbextract.exe,
bin/extract_floor.exe and RirAvo190.dll, and a started wineserver for fair start-up times. All
programs of one wine prefix share its one wineserver: on a busy machine run this in a prefix of its
own (WINEPREFIX, with UPD_WINE_RUN=/usr/lib/wine/wine64 and a `wineserver -p` of that prefix).
Scratch space: BENCH_DIR (default a new folder under the system's temporary folder), about 1 GB,
removed afterwards.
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
FLOOR = os.path.join(BUILD, "bin", "extract_floor.exe")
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


def make_small(src, rng):
    """10,000 tiny files, 100 a folder."""
    for i in range(10000):
        path = os.path.join(src, "t%03d" % (i // 100), "f%05d.txt" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randrange(10, 200)))


def make_large(src, rng):
    """One large entry of text-like data."""
    os.makedirs(src, exist_ok=True)
    pool = text_pool(rng)
    with open(os.path.join(src, "large.log"), "wb") as f:
        for _ in range(231):
            f.write(pooled(pool, rng, MB, 0))


def write_manifest(entries, path):
    """The floor program's list: every file of the archive with its size."""
    with open(path, "w", newline="\r\n") as f:
        for e in entries:
            if not e.is_dir():
                f.write("%d\t%s\n" % (e.file_size, e.filename.replace("/", "\\")))


def bench_archive(work, title, maker, floor, nopumping=False):
    src = os.path.join(work, title + "-src")
    out = os.path.join(work, title + "-out")
    archive = os.path.join(work, title + ".zip")
    maker(src, random.Random(190))
    subprocess.run(["zip", "-qr", "-X", archive, "."], cwd=src, check=True)
    shutil.rmtree(src)
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
    total = sum(e.file_size for e in entries)
    print("%s: %.1f MB, %d entries, %.1f MB unpacked" % (title, os.path.getsize(archive) / MB, len(entries),
                                                        total / MB))
    manifest = os.path.join(work, title + ".lst")
    write_manifest(entries, manifest)

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def ours(*opts):
        r = subprocess.run([WINE_RUN, ZBEXTRACT, winpath(archive), winpath(out) + "\\", *opts],
                           cwd=os.path.dirname(ZBEXTRACT), capture_output=True, stdin=subprocess.DEVNULL)
        if r.returncode != 0 or b"RESULT 0 " not in r.stdout:
            sys.exit("zbextract failed: %r" % r.stdout[-500:])

    def floor_run():
        r = subprocess.run([WINE_RUN, FLOOR, winpath(manifest), winpath(out) + "\\"], capture_output=True,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0 or b"FLOOR " not in r.stdout:
            sys.exit("extract_floor failed: %r" % r.stdout[-500:])

    def unzip():
        subprocess.run(["unzip", "-qq", "-o", archive, "-d", out], check=True, stdin=subprocess.DEVNULL)

    def pyzip():
        with zipfile.ZipFile(archive) as z:
            z.extractall(out)

    repeat = int(os.environ.get("BENCH_REPEAT", "3"))
    results = {"unzip": timed(unzip, fresh, repeat), "ours": timed(ours, fresh, repeat)}
    if nopumping:
        results["ours, NoPumping"] = timed(lambda: ours("--no-pumping"), fresh, repeat)
    if floor:
        results["floor (wine, files only)"] = timed(floor_run, fresh, repeat)
    results["python zipfile"] = timed(pyzip, fresh, repeat)
    for name, secs in results.items():
        label = "TZipBroker::Extract (wine)" if name == "ours" else name
        print("  %-28s %7.2f s  %6.1f MB/s" % (label, secs, total / MB / secs))
    print("  ratio ours / unzip = %.2f" % (results["ours"] / results["unzip"]))
    if floor:
        print("  ratio ours / floor = %.2f" % (results["ours"] / results["floor (wine, files only)"]))
    os.remove(archive)
    shutil.rmtree(out, ignore_errors=True)


def main():
    for program in (ZBEXTRACT, FLOOR):
        if not os.path.exists(program):
            sys.exit("missing %s (set UPD_BUILD_DIR)" % program)
    work = tempfile.mkdtemp(prefix="zbextract-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        which = os.environ.get("BENCH_ONLY", "small,mixed,large").split(",")
        if "small" in which:
            bench_archive(work, "small", make_small, floor=True)
        if "mixed" in which:
            bench_archive(work, "mixed", make_source, floor=True, nopumping=True)
        if "large" in which:
            bench_archive(work, "large", make_large, floor=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
