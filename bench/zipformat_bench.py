#!/usr/bin/env python3
"""Speed of the zip model beside the native peers on the host.

  1. open and list an archive of 200,000 small entries: zblist (under wine) against
     `unzip -l`, `zipinfo` and Python's zipfile;
     (also with wine's start-up taken off);
  2. delete one entry from an archive of about 1 GB: zblist against a plain file copy
     (the kernel's, one through user space in 256 KiB blocks, and the floor: a copy by our
     Copy_File under the same wine) and `zip -d`; and against the same copies made safe the
     way an edit is, written beside a cached 1 GB file and renamed over it (the floor of a
     safe replace: the kernel frees the replaced file's pages and, on ext4, starts writing
     the new file back inside the rename). `zip -d` removes the old archive first and
     renames the new one into a free name: it skips that write-back, and a crash between
     the two steps leaves no archive under the name.

Either part alone: zipformat_bench.py list|delete.

Prints the timings and the ratios. Needs the x86_64 build (UPD_BUILD_DIR, default
build/x64 in the checkout) with bin/zblist.exe, and a started wine server for fair start-up times.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
ZBLIST = os.path.join(BUILD, "bin", "zblist.exe")
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def timed(fn, repeat=3):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
    return best


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def zb(*args):
    out = subprocess.run([WINE_RUN, ZBLIST] + list(args), check=True, capture_output=True).stdout
    assert b'"err":0' in out, out[-400:]


def bench_list(tmp):
    path = os.path.join(tmp, "many.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        for i in range(200000):
            zf.writestr("dir%03d/file%06d.txt" % (i % 500, i), b"x")
    one = os.path.join(tmp, "one.zip")
    with zipfile.ZipFile(one, "w") as zf:
        zf.writestr("x", b"x")
    rows = {
        "zblist open (wine)": timed(lambda: zb("open", winpath(path))),
        "zblist 1 entry (start-up)": timed(lambda: zb("open", winpath(one))),
        "unzip -l": timed(lambda: sh("unzip", "-l", path)),
        "zipinfo": timed(lambda: sh("zipinfo", path)),
        "python zipfile": timed(lambda: zipfile.ZipFile(path).infolist()),
    }
    rows["zblist open less start-up"] = rows["zblist open (wine)"] - rows["zblist 1 entry (start-up)"]
    report("open and list 200,000 entries", rows, "zblist open (wine)", "unzip -l", "zipinfo", "python zipfile")
    report_ratio(rows, "zblist open less start-up", "unzip -l")


def bench_delete(tmp):
    path = os.path.join(tmp, "big.zip")
    chunk = os.urandom(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        for i in range(64):
            with zf.open("part%02d.bin" % i, "w") as w:
                for _ in range(16):
                    w.write(chunk)
    work = os.path.join(tmp, "work.zip")

    def fresh():
        shutil.copyfile(path, work)
        # Each run starts without dirty pages: a gigabyte left by the previous run would have
        # the kernel throttle whichever writer comes next.
        os.sync()

    def run_zb():
        fresh()
        t = time.perf_counter()
        zb("delete", winpath(work), "part10.bin")
        return time.perf_counter() - t

    def run_zip():
        fresh()
        t = time.perf_counter()
        sh("zip", "-q", "-d", work, "part10.bin")
        return time.perf_counter() - t

    def run_cp():
        os.sync()
        t = time.perf_counter()
        shutil.copyfile(path, work + ".copy")
        d = time.perf_counter() - t
        os.remove(work + ".copy")
        return d

    def run_rw():
        # A copy through user space in the blocks the rewrite uses: the kernel's own copy
        # (above) never moves the bytes through a program.
        os.sync()
        t = time.perf_counter()
        with open(path, "rb") as src, open(work + ".copy", "wb") as dst:
            while True:
                b = src.read(256 * 1024)
                if not b:
                    break
                dst.write(b)
        d = time.perf_counter() - t
        os.remove(work + ".copy")
        return d

    def run_wine_copy():
        # The floor under wine: a plain copy by a program of ours (the component's Copy_File,
        # ReadFile and WriteFile in large blocks) through the same platform layer.
        os.sync()
        t = time.perf_counter()
        out = subprocess.run([WINE_RUN, ZBLIST, "copyfile", winpath(path), winpath(work + ".copy")], check=True,
                             capture_output=True).stdout
        d = time.perf_counter() - t
        assert b'"result":0' in out, out[-400:]
        os.remove(work + ".copy")
        return d

    def run_wine_replace():
        # The same copy over an existing archive whose pages are cached, as an edit finds it:
        # Copy_File writes beside it and renames over it like the edit does.
        fresh()
        t = time.perf_counter()
        out = subprocess.run([WINE_RUN, ZBLIST, "copyfile", winpath(path), winpath(work)], check=True,
                             capture_output=True).stdout
        d = time.perf_counter() - t
        assert b'"result":0' in out, out[-400:]
        return d

    def run_rw_replace():
        fresh()
        t = time.perf_counter()
        with open(path, "rb") as src, open(work + ".new", "wb") as dst:
            while True:
                b = src.read(256 * 1024)
                if not b:
                    break
                dst.write(b)
        os.replace(work + ".new", work)
        return time.perf_counter() - t

    # Interleaved, so that a busy spell on a shared machine falls on every row alike.
    runs = {
        "zblist delete (wine)": run_zb,
        "copy under wine (floor)": run_wine_copy,
        "copy under wine replacing": run_wine_replace,
        "zip -d": run_zip,
        "file copy": run_cp,
        "read/write copy": run_rw,
        "read/write copy replacing": run_rw_replace,
    }
    rows = {k: None for k in runs}
    for _ in range(3):
        for k, fn in runs.items():
            d = fn()
            rows[k] = d if rows[k] is None else min(rows[k], d)
    report("delete one entry from 1 GiB", rows, "zblist delete (wine)", "copy under wine (floor)",
           "copy under wine replacing", "file copy", "read/write copy", "read/write copy replacing", "zip -d")


def report(title, rows, ours, *refs):
    print(title)
    for k, v in rows.items():
        print("  %-26s %8.3f s" % (k, v))
    for ref in refs:
        print("  ratio %s / %s = %.2f" % (ours, ref, rows[ours] / rows[ref]))


def report_ratio(rows, ours, ref):
    print("  ratio %s / %s = %.2f" % (ours, ref, rows[ours] / rows[ref]))


def main():
    if not os.path.exists(ZBLIST):
        sys.exit("zblist.exe not found in %s/bin" % BUILD)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        parts = sys.argv[1:] or ["list", "delete"]
        if "list" in parts:
            bench_list(tmp)
        if "delete" in parts:
            bench_delete(tmp)


if __name__ == "__main__":
    main()
