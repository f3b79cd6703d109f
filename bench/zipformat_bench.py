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
     the two steps leaves no archive under the name. Our edit flushes a large new archive
     from a second thread while it copies, so the write-back overlaps the copy and its
     rename only frees the old file's pages; Copy_File (the floors) does not.

  3. delete one entry from an archive of 66,066 small entries: zblist (wine's start
     included) against `zip -d`.

  4. change the details of every entry (a comment each) and rename every entry, at two
     sizes (BENCH_RENAME_SIZES, default 4000,16000 entries): zblist rename (wine's start
     included). Both are one pass over the entries plus one rewrite, so the time should grow
     with the entries, not with their square.

One part alone: zipformat_bench.py list|delete|many|rename. BENCH_RUNS sets the runs per row (5);
BENCH_DELETE_MIB the size of the delete archive (1024; it needs three times that on disk).
BENCH_ZBLIST_BEFORE names another zblist.exe (an earlier build): parts 3 and 4 then time it
too, in the same runs, for before/after figures on a shared machine.

Prints the median of the runs of each row and the ratios: for the delete, ours against the
plain copy under wine (the floor of a copy), the safe-replace floor under wine (the same copy
written beside the old file and renamed over it, as an edit must), `zip -d` and the native
copies. Needs the x86_64 build (UPD_BUILD_DIR, default build/x64 in the checkout) with
bin/zblist.exe, and a started wine server for fair start-up times.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
ZBLIST = os.path.join(BUILD, "bin", "zblist.exe")
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
# The machine is shared: every row is run several times and its median reported.
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
DELETE_MIB = int(os.environ.get("BENCH_DELETE_MIB", "1024"))


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def timed(fn, repeat=RUNS):
    runs = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t)
    return statistics.median(runs)


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def zb(*args, exe=ZBLIST):
    out = subprocess.run([WINE_RUN, exe] + list(args), check=True, capture_output=True).stdout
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
    report("open and list 200,000 entries (medians of %d runs)" % RUNS, rows, "zblist open (wine)", "unzip -l", "zipinfo", "python zipfile")
    report_ratio(rows, "zblist open less start-up", "unzip -l")


def bench_delete(tmp):
    path = os.path.join(tmp, "big.zip")
    chunk = os.urandom(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        for i in range(max(DELETE_MIB // 16, 11)):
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
    times = {k: [] for k in runs}
    for _ in range(RUNS):
        for k, fn in runs.items():
            times[k].append(fn())
    rows = {k: statistics.median(v) for k, v in times.items()}
    ours = "zblist delete (wine)"
    report("delete one entry from %d MiB (medians of %d runs)" % (DELETE_MIB, RUNS), rows, ours, "file copy",
           "read/write copy", "read/write copy replacing", "zip -d")
    # The floors under the same wine: a copy, and the copy that replaces a file as an edit must.
    print("  ours / copy under wine (copy floor)   = %.2f" % (rows[ours] / rows["copy under wine (floor)"]))
    print("  ours / safe-replace floor under wine  = %.2f" % (rows[ours] / rows["copy under wine replacing"]))
    print("  safe-replace floor / copy under wine  = %.2f  (the replace itself)" %
          (rows["copy under wine replacing"] / rows["copy under wine (floor)"]))


def bench_delete_many(tmp):
    """Delete one entry from an archive of 66,066 small entries: the cost is per entry here,
    not per byte. zblist's time includes wine's start; `zip -d` is the peer."""
    path = os.path.join(tmp, "many-small.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for i in range(66066):
            zf.writestr("dir%03d/file%06d.txt" % (i % 300, i), b"small entry %d\n" % i)
    work = os.path.join(tmp, "many-work.zip")
    victim = "dir%03d/file%06d.txt" % (33033 % 300, 33033)

    def run(cmd):
        shutil.copyfile(path, work)
        t = time.perf_counter()
        cmd()
        return time.perf_counter() - t

    one = os.path.join(tmp, "one.zip")
    with zipfile.ZipFile(one, "w") as zf:
        zf.writestr("x", b"x")
    runs = {
        "zblist delete (wine)": lambda: run(lambda: zb("delete", winpath(work), victim)),
        "zip -d": lambda: run(lambda: sh("zip", "-q", "-d", work, victim)),
        "zblist 1 entry (start-up)": lambda: run(lambda: zb("open", winpath(one))),
    }
    before = os.environ.get("BENCH_ZBLIST_BEFORE")
    if before:
        runs["zblist delete, before"] = lambda: run(lambda: zb("delete", winpath(work), victim, exe=before))
    load0 = os.getloadavg()
    times = {k: [] for k in runs}
    for _ in range(RUNS):
        for k, fn in runs.items():
            times[k].append(fn())
    rows = {k: statistics.median(v) for k, v in times.items()}
    print("load average before and after: %s / %s" % (load0, os.getloadavg()))
    report("delete one entry of 66,066 small entries (medians of %d runs)" % RUNS, rows,
           "zblist delete (wine)", "zip -d")
    if before:
        report_ratio(rows, "zblist delete, before", "zip -d")
        report_ratio(rows, "zblist delete, before", "zblist delete (wine)")


def bench_rename(tmp):
    """Change details of (a comment for) every entry, and rename every entry: each entry's
    new name is checked against the others."""
    sizes = [int(n) for n in os.environ.get("BENCH_RENAME_SIZES", "4000,16000").split(",")]
    before = os.environ.get("BENCH_ZBLIST_BEFORE")
    exes = {"": ZBLIST}
    if before:
        exes[", before"] = before
    for n in sizes:
        path = os.path.join(tmp, "rename-%d.zip" % n)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for i in range(n):
                zf.writestr("dir%03d/file%06d.txt" % (i % 300, i), b"small entry %d\n" % i)
        work = os.path.join(tmp, "rename-work.zip")
        # rnmEveryPair (0), no date; an item renaming nothing ("|") only sets the comment
        details = ["0", "0", "file", "|", b"note".hex(), "0"]
        rename = ["0", "0", "file", "name", "-", "0"]

        def run(exe, args):
            shutil.copyfile(path, work)
            t = time.perf_counter()
            zb("rename", winpath(work), *args, exe=exe)
            return time.perf_counter() - t

        runs = {}
        for label, exe in exes.items():
            runs["change details" + label] = lambda exe=exe: run(exe, details)
            runs["rename all" + label] = lambda exe=exe: run(exe, rename)
        times = {k: [] for k in runs}
        for _ in range(RUNS):
            for k, fn in runs.items():
                times[k].append(fn())
        rows = {k: statistics.median(v) for k, v in times.items()}
        report("change details / rename every entry of %d (medians of %d runs)" % (n, RUNS), rows,
               "rename all", "change details")
        if before:
            report_ratio(rows, "rename all, before", "rename all")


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
        parts = sys.argv[1:] or ["list", "delete", "many", "rename"]
        if "list" in parts:
            bench_list(tmp)
        if "delete" in parts:
            bench_delete(tmp)
        if "many" in parts:
            bench_delete_many(tmp)
        if "rename" in parts:
            bench_rename(tmp)


if __name__ == "__main__":
    main()
