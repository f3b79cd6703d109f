"""An edit writes back only the archive it read. One component is kept (bin/zbkeep.exe reads
its operations from a pipe) while another writer changes its archive between the read and
the edit; every road that writes an archive back is judged by one sentence: nothing anyone
wrote is lost, and a refusal never answers 0 (it leaves the file as it was). Beside it, what
stands in front of the zip data (any bytes, a program) stays in front of them on every Add
road, merge and copy, or the road refuses with the file as it was.

UPD_SEED and UPD_CASES set the seed and the number of steps of the random test (CI: a fixed
seed and a few hundred steps).
"""
import io
import os
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402

ZBKEEP = BIN / "zbkeep.exe"
OLD = (2020, 5, 6, 7, 8, 10)
STUB = BIN / "msgbox.exe"  # a real program of some size, standing in front of an archive


class Kept:
    """One component kept across operations: each call is one line to the driver."""

    def __init__(self):
        if not ZBKEEP.exists():
            pytest.fail(f"{ZBKEEP} is missing (set UPD_BUILD_DIR)", pytrace=False)
        # Run with UPD_WINEDEBUG=warn+heap, wine's heap checking reports here.
        self.err = tempfile.TemporaryFile()
        self.p = subprocess.Popen([str(WINE_RUN), str(ZBKEEP)], cwd=BIN, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.err)
        self.buf = b""

    def _line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            ready = select.select([self.p.stdout], [], [], max(left, 0))[0]
            assert ready, "the driver did not answer"
            chunk = os.read(self.p.stdout.fileno(), 65536)
            assert chunk, "the driver ended"
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode("utf-8", "replace").rstrip("\r")

    def do(self, *fields):
        """(ErrCode, SuccessCnt, [entry names], [(message id, text)])."""
        text = "\t".join(winpath(f) if isinstance(f, Path) else str(f) for f in fields)
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()
        deadline = time.monotonic() + 60
        result, entries, msgs = None, [], []
        while True:
            line = self._line(deadline)
            if line == "END":
                break
            assert not line.startswith("BAD"), line
            if line.startswith("RESULT "):
                result = tuple(int(v) for v in line.split()[1:3])
            elif line.startswith("ENTRY "):
                entries.append(line[6:])
            elif line.startswith("MSG "):
                ident, _, msg = line[4:].partition(" ")
                msgs.append((int(ident), msg))
        assert result is not None
        return result[0], result[1], entries, msgs

    def close(self):
        """Ends the driver; raises when wine's heap checking found a fault."""
        try:
            self.p.stdin.close()
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.err.seek(0)
        errors = self.err.read().decode(errors="replace")
        self.err.close()
        assert "err:heap" not in errors, errors[-2000:]


@pytest.fixture
def kept():
    k = Kept()
    yield k
    k.close()


def write_zip(path, entries, prefix=b"", method=zipfile.ZIP_DEFLATED):
    """An archive of entries (name -> bytes) behind prefix, its offsets counting the prefix."""
    buf = io.BytesIO()
    buf.write(prefix)
    with zipfile.ZipFile(buf, "a", method) as zf:
        for name, data in entries.items():
            zf.writestr(zipfile.ZipInfo(name, OLD), data, method)
    tmp = path.with_name(path.name + ".new")
    tmp.write_bytes(buf.getvalue())
    os.replace(tmp, path)
    return path


def contents(path):
    """name -> bytes of an archive, or None for a file that is none (or missing)."""
    try:
        with zipfile.ZipFile(path) as zf:
            return {i.filename: zf.read(i) for i in zf.infolist()}
    except (zipfile.BadZipFile, FileNotFoundError):
        return None


def comments(path):
    with zipfile.ZipFile(path) as zf:
        return {i.filename: i.comment for i in zf.infolist()}


def keep_time(path, change):
    """Runs change(path) and gives the file its old modification time back."""
    st = os.stat(path)
    change(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def append_in_place(path, name, data):
    """Another writer adds an entry in the file itself (same file, same time)."""
    def add(p):
        with zipfile.ZipFile(p, "a", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr(zipfile.ZipInfo(name, OLD), data)
    keep_time(path, add)


# ---- the other writer's changes ---------------------------------------------------------

def added_by_zip(path, tmp):
    """`zip -o` adds added.txt; the archive keeps its time."""
    (tmp / "w").mkdir(exist_ok=True)
    (tmp / "w" / "added.txt").write_bytes(b"written by another program\n" * 20)
    keep_time(path, lambda p: subprocess.run(["zip", "-qo", str(p), "added.txt"], cwd=tmp / "w", check=True))


def added_in_place(path, tmp):
    append_in_place(path, "added.txt", b"written by another program\n" * 20)


def time_changed(path, tmp):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 100 * 10**9))


def replaced_by_text(path, tmp):
    tmp_file = path.with_name("text.new")
    tmp_file.write_bytes(b"these are notes, not an archive\n" * 30)
    os.replace(tmp_file, path)


def emptied(path, tmp):
    write_zip(path, {})


CHANGES = {
    "added-by-zip-keeping-time": added_by_zip,
    "added-in-place-keeping-time": added_in_place,
    "time-changed": time_changed,
    "replaced-by-text": replaced_by_text,
    "emptied": emptied,
}

THREE = {"a.txt": b"alpha\n" * 50, "b.txt": b"bravo\n" * 60, "sub/c.txt": b"charlie\n" * 70}


def edit_fields(edit, tmp):
    """The driver line of an edit, and what a good answer must have done to the archive as it
    stood: (names that must be gone, name -> bytes that must be there)."""
    root = tmp / "root"
    root.mkdir(exist_ok=True)
    (root / "new.txt").write_bytes(b"new file\n" * 40)
    src = tmp / "src.zip"
    if not src.exists():
        write_zip(src, {"merged.txt": b"merged\n" * 30, "moved.txt": b"moved\n" * 30})
    table = {
        "delete": (("delete", "a.txt"), {"a.txt"}, {}),
        "rename": (("rename", "a.txt", "renamed.txt"), {"a.txt"}, {"renamed.txt": THREE["a.txt"]}),
        "details": (("details", "a.txt", "a comment"), set(), {}),
        "setname": (("setname", "a.txt", "named.txt"), {"a.txt"}, {"named.txt": THREE["a.txt"]}),
        "add": (("add", root, "new.txt"), set(), {"new.txt": b"new file\n" * 40}),
        "add-span": (("add", root, "new.txt", "span"), set(), {"new.txt": b"new file\n" * 40}),
        "stream": (("stream", "streamed.txt"), set(), {"streamed.txt": b"streamed"}),
        "stream-span": (("stream", "streamed.txt", "span"), set(), {"streamed.txt": b"streamed"}),
        "merge": (("merge", src), set(), {"merged.txt": b"merged\n" * 30, "moved.txt": b"moved\n" * 30}),
        "copy-in": (("copyin", src, "moved.txt"), set(), {"moved.txt": b"moved\n" * 30}),
        "copy-out": (("copyout", tmp / "dest.zip", "a.txt"), {"a.txt"}, {}),
    }
    return table[edit]


ADD_ROADS = ["add", "add-span", "stream", "stream-span", "merge", "copy-in"]


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("edit", ["delete", "rename", "details", "setname", "sfx"] + ADD_ROADS + ["copy-out"])
def test_an_edit_after_another_writer_keeps_what_that_writer_wrote(edit, change, kept, tmp_path):
    arc = write_zip(tmp_path / "t.zip", THREE)
    os.utime(arc, (1600000000, 1600000000))
    err, _, _, _ = kept.do("open", arc)
    assert err == 0
    CHANGES[change](arc, tmp_path)
    before = arc.read_bytes()
    if edit == "sfx":
        err, _, _, _ = kept.do("sfx")
        exe = arc.with_suffix(".exe")
        assert arc.read_bytes() == before
        if err != 0:
            assert not exe.exists()
        else:
            assert contents(exe) == contents(arc)
        return
    fields, gone, there = edit_fields(edit, tmp_path)
    dest_before = None
    if edit == "copy-out":
        write_zip(tmp_path / "dest.zip", {"kept.txt": b"kept\n"})
        dest_before = (tmp_path / "dest.zip").read_bytes()
    err, _, _, _ = kept.do(*fields)
    judge_step(arc, before, err, gone, there)
    if edit == "copy-out":
        # Copied only from the archive as it is, and deleted only what was copied.
        dest = contents(tmp_path / "dest.zip")
        if err != 0:
            assert (tmp_path / "dest.zip").read_bytes() == dest_before
        else:
            assert dest == {"kept.txt": b"kept\n", "a.txt": contents(io.BytesIO(before))["a.txt"]}
    if edit == "details" and err == 0:
        assert comments(arc)["a.txt"] == b"a comment"


@pytest.mark.parametrize("change", ["added-by-zip-keeping-time", "added-in-place-keeping-time", "replaced-by-text"])
@pytest.mark.parametrize("edit", ADD_ROADS)
def test_an_add_from_a_model_read_while_the_archive_was_empty_keeps_what_came_since(edit, change, kept, tmp_path):
    arc = write_zip(tmp_path / "t.zip", {})
    err, _, _, _ = kept.do("open", arc)
    assert err == 0
    CHANGES[change](arc, tmp_path)
    before = arc.read_bytes()
    fields, gone, there = edit_fields(edit, tmp_path)
    err, _, _, _ = kept.do(*fields)
    judge_step(arc, before, err, gone, there)


def end_record_amid_text(path):
    """A text with an end record of no entries somewhere inside."""
    eoc = b"PK\x05\x06" + bytes(18)
    path.write_bytes(b"first part of some notes\n" * 20 + eoc + b"and the rest of them\n" * 20)
    return path


@pytest.mark.parametrize("edit", ADD_ROADS)
def test_an_end_record_amid_other_bytes_is_not_written_over(edit, kept, tmp_path):
    arc = end_record_amid_text(tmp_path / "t.zip")
    before = arc.read_bytes()
    kept.do("open", arc)
    fields, gone, there = edit_fields(edit, tmp_path)
    err, _, _, _ = kept.do(*fields)
    assert err != 0
    assert arc.read_bytes() == before


PREFIXES = {
    "512-bytes": ("t.zip", lambda: bytes(random.Random(5).randrange(256) for _ in range(512))),
    "program": ("t.exe", lambda: STUB.read_bytes()),
}


@pytest.mark.parametrize("entries", ["entries", "no-entries"])
@pytest.mark.parametrize("prefix", sorted(PREFIXES))
@pytest.mark.parametrize("edit", ADD_ROADS)
def test_what_stands_before_the_archive_stays_or_the_road_refuses(edit, prefix, entries, kept, tmp_path):
    name, make = PREFIXES[prefix]
    lead = make()
    arc = write_zip(tmp_path / name, THREE if entries == "entries" else {}, prefix=lead)
    before = arc.read_bytes()
    kept.do("open", arc)
    fields, gone, there = edit_fields(edit, tmp_path)
    err, _, _, _ = kept.do(*fields)
    judge_step(arc, before, err, gone, there)
    if err == 0:
        assert arc.read_bytes()[:len(lead)] == lead
        r = subprocess.run(["unzip", "-tqq", str(arc)], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
    # Nothing beside it either: no set's parts, no temporary file.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("t0", "t.z0", "ZI$"))) == []


# ---- spanned sets -------------------------------------------------------------------------

def is_set_file(name, stem="t"):
    """The archive stem.zip, a numbered part (stem001.zip) or a part stem.z01 of its set."""
    base, ext = os.path.splitext(name)
    if name == stem + ".zip":
        return True
    if ext.lower() == ".zip":
        return len(base) == len(stem) + 3 and base.startswith(stem) and base[len(stem):].isdigit()
    return base == stem and len(ext) == 4 and ext[:2].lower() == ".z" and ext[2:].isdigit()


def set_files(folder, stem="t"):
    """name -> bytes of every file of the archive named stem.zip in folder, its parts too."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if is_set_file(p.name, stem)}


def entries_of(data):
    """name -> (bytes, comment) of the archive data, None when it is none."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            return {i.filename: (zf.read(i), i.comment) for i in zf.infolist()}
    except (zipfile.BadZipFile, EOFError, OSError, NotImplementedError, ValueError):
        return None


def read_set(files, stem="t"):
    """name -> (bytes, comment) of the archive that files (set_files) make: the one file
    stem.zip, or a set whose parts are all there, joined by zip; None when they make none."""
    if not files:
        return None
    whole = stem + ".zip"
    numbered = sorted(n for n in files if n != whole and n.lower().endswith(".zip"))
    compat = sorted(n for n in files if not n.lower().endswith(".zip"))
    if not numbered and not compat:
        return entries_of(files[whole])
    if numbered and compat:
        return None
    if numbered:
        if whole in files or numbered != ["%s%03d.zip" % (stem, i + 1) for i in range(len(numbered))]:
            return None
        parts = [files[n] for n in numbered]
    else:
        if whole not in files or compat != ["%s.z%02d" % (stem, i + 1) for i in range(len(compat))]:
            return None
        parts = [files[n] for n in compat] + [files[whole]]
    try:
        return read_parts(parts)
    except (struct.error, zlib.error, ValueError, IndexError):
        return None


def read_parts(parts):
    """name -> (bytes, comment) of a set from its parts' bytes: each entry found where its
    central header says (disk and offset on it), its data expanded and its CRC checked."""
    base = [0]
    for p in parts:
        base.append(base[-1] + len(p))
    whole = b"".join(parts)
    last = parts[-1]
    at = last.rfind(b"PK\x05\x06")
    if at < 0:
        raise ValueError("no end record")
    disk, cd_disk, _, total, cd_size, cd_offset = struct.unpack("<HHHHII", last[at + 4:at + 20])
    if disk != len(parts) - 1:
        raise ValueError("not the last part")
    pos = base[cd_disk] + cd_offset
    found = {}
    for _ in range(total):
        if whole[pos:pos + 4] != b"PK\x01\x02":
            raise ValueError("no central header")
        flag, method, crc, csize, usize, nlen, xlen, clen, start_disk, rel = struct.unpack(
            "<HH4xIIIHHHH6xI", whole[pos + 8:pos + 46])
        name = whole[pos + 46:pos + 46 + nlen].decode("utf-8" if flag & 0x800 else "cp437")
        comment = whole[pos + 46 + nlen + xlen:pos + 46 + nlen + xlen + clen]
        pos += 46 + nlen + xlen + clen
        local = base[start_disk] + rel
        if whole[local:local + 4] != b"PK\x03\x04":
            raise ValueError("no local header")
        lnlen, lxlen = struct.unpack("<HH", whole[local + 26:local + 30])
        data = whole[local + 30 + lnlen + lxlen:local + 30 + lnlen + lxlen + csize]
        if method == 8:
            data = zlib.decompress(data, -15)
        elif method != 0:
            raise ValueError("method %d" % method)
        if len(data) != usize or zlib.crc32(data) != crc:
            raise ValueError("bad data of " + name)
        found[name] = (data, comment)
    return found


def state_of(arc):
    """What stands at the archive's name: its bytes, or name -> bytes of its files when it is
    a set; None where nothing is."""
    files = set_files(arc.parent, arc.stem)
    if arc.exists():
        files[arc.name] = arc.read_bytes()
    if list(files) == [arc.name]:
        return files[arc.name]
    return files or None


def state_entries(state, stem="t"):
    """name -> (bytes, comment) of the archive a state_of makes, None when it makes none."""
    if state is None:
        return None
    return entries_of(state) if isinstance(state, bytes) else read_set(state, stem)


def file_marks(arc):
    """Who wrote the archive's files last, as far as anyone can tell from outside."""
    marks = {}
    for p in arc.parent.iterdir():
        if is_set_file(p.name, arc.stem):
            st = p.stat()
            marks[p.name] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return marks


def archive_bytes(entries):
    """An archive of entries (name -> (bytes, comment)), stored."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for name, (data, comment) in entries.items():
            info = zipfile.ZipInfo(name, OLD)
            info.comment = comment
            zf.writestr(info, data)
    return buf.getvalue()


def replace_keeping_time(arc, data):
    """Another writer writes a new file under the archive's name and gives it the old time."""
    def write(p):
        p.with_name(p.name + ".new").write_bytes(data)
        os.replace(p.with_name(p.name + ".new"), p)
    keep_time(arc, write)


def rewrite_set(arc, entries, tmp, times):
    """Another writer writes the archive as a set of parts of 64 KiB (zip -s), each part
    keeping the time it had (a new one that of the last)."""
    plain = tmp / "plain.zip"
    plain.write_bytes(archive_bytes(entries))
    out = tmp / "split"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    subprocess.run(["zip", "-q", "-s", "64k", str(plain), "--out", str(out / arc.name)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    for name in set_files(arc.parent, arc.stem):
        (arc.parent / name).unlink()
    latest = max(times.values()) if times else None
    for p in out.iterdir():
        os.replace(p, arc.parent / p.name)
        if latest is not None:
            t = times.get(p.name, latest)
            os.utime(arc.parent / p.name, ns=(t, t))


BULK = bytes((i * 7919 + (i >> 8) * 31) % 251 for i in range(150_000))


def set_writer_step(step, arc, tmp):
    """The other writer's changes to a set, and the changes that make or end one; False for a
    step this does not take."""
    kind, args = step[1], step[2:]
    state = state_of(arc)
    spanned = isinstance(state, dict)
    times = {n: (arc.parent / n).stat().st_mtime_ns for n in (state if spanned else ())}
    if kind == "split":
        # A set of three parts or so: one large entry beside what the archive holds.
        was = state_entries(state) if state is not None else None
        if was is not None:
            rewrite_set(arc, dict(was, **{"bulk.bin": (BULK, b"")}), tmp, {})
        return True
    if kind == "same-size":
        # An entry renamed to a name of the same length in a new file keeping the time: the
        # size and the time are the ones read.
        if isinstance(state, bytes):
            names = sorted(entries_of(state) or {})
            if names and len(args[0]) == len(names[0]) and args[0] not in names:
                replace_keeping_time(arc, state.replace(names[0].encode(), args[0].encode()))
        return True
    if not spanned:
        was = entries_of(state) if isinstance(state, bytes) else None
        if kind == "comment" and was and args[0] in was:
            was[args[0]] = (was[args[0]][0], b"the other's comment")
            replace_keeping_time(arc, archive_bytes(was))
        return kind in ("comment", "join")
    if kind in ("empty", "text", "fresh", "fresh-stored"):
        for name in state:
            (arc.parent / name).unlink()
        return False  # the plain change then writes the one file
    was = read_set(state, arc.stem)
    if kind == "join" or (was is None and kind != "time"):
        if kind == "join" and was is not None:
            for name in state:
                (arc.parent / name).unlink()
            write_zip(arc, {n: d for n, (d, _) in was.items()})
        return True
    if kind == "time":
        for name in state:
            t = times[name] + 100 * 10**9
            os.utime(arc.parent / name, ns=(t, t))
    elif kind in ("add-in-place", "add-new") and args[0] not in was:
        rewrite_set(arc, dict(was, **{args[0]: (args[1], b"")}), tmp, times)
    elif kind == "remove" and args[0] in was:
        rewrite_set(arc, {n: v for n, v in was.items() if n != args[0]}, tmp, times)
    elif kind == "comment" and args[0] in was:
        rewrite_set(arc, dict(was, **{args[0]: (was[args[0]][0], b"the other's comment")}), tmp, times)
    return True


def judge_verdict(arc, err, fresh):
    """A refusal is a verdict on the archive: "file changed" of one nobody changed since the
    component read or wrote it, and "not a valid archive" of a valid one, are wrong."""
    if err == 11057:
        assert not fresh, "refused (11057) an archive nobody changed since it was read"
    if err == 11036:
        assert state_entries(state_of(arc)) is None, "11036 answered about a valid archive"


def draw_set_steps(rnd, renamed):
    """A change that makes the archive a set or changes it keeping the sizes and times, then
    two edits: the second runs after the first one's refusal, if it was refused."""
    name = rnd.choice(POOL)
    change = rnd.choice(["split", "split", "join", "same-size", "comment", "add-new", "remove", "time"])
    steps = [("w", change, name if change != "same-size" else "x%d.txt" % rnd.randrange(10),
              rnd.randbytes(rnd.randrange(1, 400)))]
    for _ in range(2):
        op = rnd.choice(["delete", "rename", "details", "details", "add", "merge", "copyin"])
        if op == "rename":
            steps.append(("k", "rename", rnd.choice(POOL), "q%d.txt" % (renamed + len(steps))))
        elif op in ("delete", "details"):
            steps.append(("k", op, rnd.choice(POOL)))
        elif op == "add":
            steps.append(("k", "add", rnd.choice(POOL), rnd.randbytes(rnd.randrange(1, 400)), rnd.random() < 0.5))
        else:
            steps.append(("k", op, {n: rnd.randbytes(rnd.randrange(1, 200))
                                    for n in rnd.sample(POOL, rnd.randrange(1, 3))}))
    return steps


# ---- the seeded random test ---------------------------------------------------------------
# Steps are data: ("w", change, args...) is another writer's change, ("k", op, args...) one
# operation of the kept component; each operation is judged against the file as it stood
# right before it (read by Python's zipfile), whatever the component had read.

POOL = ["n%d.txt" % i for i in range(8)] + ["sub/m%d.txt" % i for i in range(3)]


def writer_step(step, arc, tmp):
    if set_writer_step(step, arc, tmp):
        return
    kind, args = step[1], step[2:]
    was = contents(arc) if arc.exists() else None
    if kind == "fresh":
        write_zip(arc, args[0])
    elif kind == "fresh-stored":
        write_zip(arc, args[0], method=zipfile.ZIP_STORED)
    elif was is None:
        return  # the changes below work on an archive
    elif kind == "add-in-place" and args[0] not in was:
        append_in_place(arc, args[0], args[1])
    elif kind == "add-new":
        keep_time(arc, lambda p: write_zip(p, dict(was, **{args[0]: args[1]})))
    elif kind == "remove":
        keep_time(arc, lambda p: write_zip(p, {n: d for n, d in was.items() if n != args[0]}))
    elif kind == "time":
        time_changed(arc, tmp)
    elif kind == "empty":
        emptied(arc, tmp)
    elif kind == "text":
        replaced_by_text(arc, tmp)
    elif kind == "same-length":
        same_length_in_place(arc, args[0])


def kept_step(step, kept, arc, tmp, n):
    """Runs one operation; returns (ErrCode, names gone, name -> bytes there) for judge."""
    op, args = step[1], step[2:]
    if op == "open":
        kept.do("open", arc)
        return None
    if op == "delete":
        return kept.do("delete", args[0])[0], {args[0]}, {}
    if op == "rename":
        # A rename or a change of details may answer 0 and change nothing only where the file
        # holds no entry of that name; where it does, the entry is renamed or commented.
        return (kept.do("rename", args[0], args[1])[0], lambda was: {args[0]} & set(was),
                lambda was: {args[1]: was[args[0]]} if args[0] in was else {},
                lambda was: args[0] not in was)
    if op == "details":
        return (kept.do("details", args[0], "comment %d" % n)[0], set(), {},
                lambda was: args[0] not in was, (args[0], b"comment %d" % n))
    if op == "add":
        root = tmp / ("root%d" % n)
        (root / os.path.dirname(args[0])).mkdir(parents=True, exist_ok=True)
        (root / args[0]).write_bytes(args[1])
        return kept.do("add", root, args[0], *(["span"] if args[2] else []))[0], set(), {args[0]: args[1]}
    if op == "stream":
        return kept.do("stream", args[0], *(["span"] if args[1] else []))[0], set(), {args[0]: b"streamed"}
    if op in ("merge", "copyin"):
        src = write_zip(tmp / ("src%d.zip" % n), args[0])
        if op == "merge":
            return kept.do("merge", src)[0], set(), dict(args[0])
        name = sorted(args[0])[0]
        return kept.do("copyin", src, name)[0], set(), {name: args[0][name]}
    return kept_out_step(step, kept, arc, tmp, n)


def judge_step(arc, before, err, gone, there, idle=False, comment=None):
    """Nothing anyone wrote is lost, and a refusal never answers 0; before (state_of) is None
    where no file was (a new archive may then be written); idle: the edit may find nothing
    to do (given what the file held); comment: (name, text) the entry's comment must be."""
    now = state_of(arc)
    full = state_entries(before, arc.stem) if before is not None else {}
    if callable(idle):
        idle = full is not None and idle(full)
    if err != 0 or (idle and now == before):
        assert now == before, "a refusal (%d) changed the file" % err
        return
    assert full is not None, "0 answered over a file that was no archive"
    was = {n: d for n, (d, _) in full.items()}
    if callable(gone):
        gone = gone(was)
    assert gone <= set(was), "0 answered for an entry that was not there"
    if callable(there):
        there = there(was)
    want = {n: d for n, d in was.items() if n not in gone}
    want.update(there)
    # The last entry deleted takes the archive with it.
    held = state_entries(now, arc.stem) if now is not None else {}
    got = {n: d for n, (d, _) in held.items()} if held is not None else None
    assert got == want, "0 answered, and the archive holds %s instead of %s" % (sorted(got or {}), sorted(want))
    if comment is not None and comment[0] in was:
        assert held[comment[0]][1] == comment[1], "0 answered, and %s has no new comment" % comment[0]


def run_steps(steps, tmp):
    """Runs the steps in a fresh folder with a fresh component; None, or (index, failure)."""
    tmp.mkdir(parents=True, exist_ok=True)
    arc = tmp / "t.zip"
    k = Kept()
    fresh = False  # nobody but the component wrote the archive since it read or wrote it
    seen = None  # the file as the component last read or wrote it
    try:
        for i, step in enumerate(steps):
            try:
                if step[0] == "w":
                    marks, stood = file_marks(arc), state_of(arc)
                    writer_step(step, arc, tmp)
                    # A writer in place may keep every mark: its bytes tell.
                    fresh = fresh and file_marks(arc) == marks and state_of(arc) == stood
                    continue
                before = state_of(arc)
                was = file_state(arc)
                r = kept_step(step, k, arc, tmp, i)
                again = isinstance(r, tuple) and r[0] == "read again"
                if r is None or again:
                    fresh = True
                if isinstance(r, tuple) and not again:
                    judge_step(arc, before, *r)
                seen = judge_refusal(step, r, arc, before, was, seen)
                if r is None or again:
                    continue
                err = r if isinstance(r, int) else r[0]
                judge_verdict(arc, err, fresh)
                # An answer, or a refusal because the file changed, leaves the component
                # with the archive as it is.
                fresh = fresh or err in (0, 11057)
            except AssertionError as e:
                return i, str(e)
    finally:
        k.close()
    return None


def draw_steps(rnd, count):
    steps = [("w", "fresh", {"n0.txt": b"zero\n" * 9, "n1.txt": b"one\n" * 11}), ("k", "open")]
    renamed = 0
    for _ in range(count):
        name = rnd.choice(POOL)
        data = rnd.randbytes(rnd.randrange(1, 400))
        if rnd.random() < 0.12:
            steps.extend(draw_set_steps(rnd, renamed))
            renamed += 3
            continue
        if rnd.random() < 0.35:
            kind = rnd.choice(["add-in-place", "add-new", "add-new", "remove", "time", "empty",
                               "text", "fresh", "same-length"])
            if kind == "fresh":
                steps.append(("w", rnd.choice(["fresh", "fresh-stored"]),
                              {n: rnd.randbytes(rnd.randrange(1, 300))
                               for n in rnd.sample(POOL, rnd.randrange(1, 4))}))
            else:
                steps.append(("w", kind, name, data))
            continue
        op = rnd.choice(["open", "open", "delete", "rename", "details", "add", "add", "stream",
                         "merge", "copyin", "out", "out"])
        if op == "out":
            renamed += 1
            steps.append(draw_out_step(rnd, name, renamed))
        elif op == "open":
            steps.append(("k", "open"))
        elif op in ("delete", "details"):
            steps.append(("k", op, name))
        elif op == "rename":
            renamed += 1
            steps.append(("k", "rename", name, "r%d.txt" % renamed))
        elif op == "add":
            steps.append(("k", "add", name, data, rnd.random() < 0.2))
        elif op == "stream":
            steps.append(("k", "stream", name, rnd.random() < 0.2))
        else:
            steps.append(("k", op, {n: rnd.randbytes(rnd.randrange(1, 200))
                                    for n in rnd.sample(POOL, rnd.randrange(1, 3))}))
    return steps


# ---- copies out, self-extractors, set names; refusals judged -------------------------------

def file_state(path):
    """What tells one archive from another: the bytes, time and identity of each of its
    files, the parts of a set too (None: no file)."""
    state = state_of(path)
    return None if state is None else (state, file_marks(path))


def same_length_in_place(path, name):
    """Another writer puts other bytes of the same length in place of a stored entry's, its
    CRC with them, in the file itself keeping its time: size, time and identity all stay."""
    with zipfile.ZipFile(path) as zf:
        info = next((i for i in zf.infolist() if i.filename == name), None)
        if info is None or info.compress_type != zipfile.ZIP_STORED or info.file_size == 0:
            return
        old = zf.read(info)
    new = bytes(b ^ 0x5A for b in old)
    b = path.read_bytes()
    old_crc, new_crc = (struct.pack("<I", zlib.crc32(d)) for d in (old, new))
    start = info.header_offset + 30 + struct.unpack("<H", b[info.header_offset + 26:][:2])[0] + \
        struct.unpack("<H", b[info.header_offset + 28:][:2])[0]
    if b[start:start + len(old)] != old or b.count(old_crc) != 2:
        return
    changed = (b[:start] + new + b[start + len(old):]).replace(old_crc, new_crc)
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(changed)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def draw_out_step(rnd, name, n):
    """One road out of the kept component: a copy out (merged, copied, copied and deleted),
    a self-extractor, or the archive joined or split under a name (its own one or another)."""
    kind = rnd.choice(["copyout", "copykeep", "mergeout", "sfx", "readspan", "writespan"])
    if kind in ("readspan", "writespan"):
        return ("k", kind, rnd.choice(["own", "other"]))
    if kind == "sfx":
        return ("k", "sfx")
    return ("k", kind, name)


def kept_out_step(step, kept, arc, tmp, n):
    """Runs and judges one road of draw_out_step; returns its ErrCode."""
    op, args = step[1], step[2:]
    before = state_of(arc)
    full = state_entries(before, arc.stem) if before is not None else None
    was = {n: d for n, (d, _) in full.items()} if full is not None else None
    if op in ("copyout", "copykeep", "mergeout"):
        dest = write_zip(tmp / ("d%d.zip" % n), {"kept.txt": b"kept\n"})
        dest_before = dest.read_bytes()
        err = kept.do(op, dest, args[0])[0]
        now = state_of(arc)
        if err != 0:
            assert dest.read_bytes() == dest_before, "a refused copy (%d) changed its destination" % err
            assert now == before, "a refused copy (%d) changed its source" % err
            return err
        assert was is not None and args[0] in was, "0 answered for a copy of what was not there"
        assert contents(dest) == {"kept.txt": b"kept\n", args[0]: was[args[0]]}, \
            "0 answered, and the destination does not hold the entry as it was"
        if op == "copyout":
            left = {k: v for k, v in was.items() if k != args[0]}
            held = state_entries(now, arc.stem) if now is not None else {}
            assert held is not None and {n: d for n, (d, _) in held.items()} == left, \
                "0 answered, and the source lost or kept the wrong entries"
        else:
            assert now == before, "a copy that keeps its source changed it"
        return err
    if op == "sfx":
        exe = arc.with_suffix(".exe")
        if exe.exists():
            exe.unlink()
        err = kept.do("sfx")[0]
        assert state_of(arc) == before, "a conversion changed its archive"
        if err != 0:
            assert not exe.exists(), "a refused conversion (%d) left a program" % err
        else:
            assert was is not None and contents(exe) == was, "0 answered, and the program holds other entries"
        # A conversion leaves the component on the program: back to the archive.
        kept.do("open", arc)
        return ("read again", err)
    if op in ("readspan", "writespan"):
        out = arc if args[0] == "own" else tmp / "out" / "j.zip"
        out.parent.mkdir(exist_ok=True)
        if out != arc and out.exists():
            out.unlink()
        err = kept.do(op, out)[0]
        assert state_of(arc) == before, "the source of a set was written"
        if args[0] == "own":
            assert err != 0, "0 answered for a set written over its own source"
        elif err == 0:
            assert was is not None and contents(out) == was, "0 answered, and the set holds other entries"
        return err
    raise AssertionError(step)


def must_not_refuse(step, was):
    """Whether an operation has its work in the archive as it is (was: name -> bytes, None
    for a file that is no archive, absent for none)."""
    op, args = step[1], step[2:]
    if op in ("delete", "details", "rename", "copyout", "copykeep", "mergeout"):
        return isinstance(was, dict) and args[0] in was
    if op in ("add", "stream", "merge", "copyin"):
        return was == "absent" or isinstance(was, dict)
    if op == "sfx":
        return isinstance(was, dict) and len(was) > 0
    if op in ("readspan", "writespan"):
        return args[0] == "other" and isinstance(was, dict)
    return False


def judge_refusal(step, r, arc, before, was, seen):
    """A refusal of an archive nobody changed since the component read or wrote it is a
    failure; returns the file as the component now knows it."""
    now = file_state(arc)
    if r is None:  # read again
        return now
    again = isinstance(r, tuple) and r[0] == "read again"
    err = r[1] if again else r if isinstance(r, int) else r[0]
    if err != 0:
        full = state_entries(before, arc.stem) if before is not None else None
        held = "absent" if before is None else full and {n: d for n, (d, _) in full.items()}
        assert not (was == seen and must_not_refuse(step, held)), \
            "a refusal (%d) of an archive nobody changed" % err
        return now if again else seen
    # 0 answered: what the component wrote is what it knows; a road that wrote nothing
    # leaves it knowing what it knew.
    return now if again or now != was else seen


def shrink(steps, failed, tmp, budget=40):
    """Drops steps (never the first two, which make and read the archive) while the same
    failure stays, in a bounded number of runs; the smallest case found."""
    best = steps[:failed[0] + 1]
    kind = failed[1].split("\n")[0]
    chunk = max(1, (len(best) - 2) // 2)
    runs = 0
    while chunk >= 1 and runs < budget:
        i, dropped = 2, False
        while i < len(best) and runs < budget:
            trial = best[:i] + best[i + chunk:]
            runs += 1
            r = run_steps(trial, tmp / ("shrink%d" % runs))
            if r is not None and r[1].split("\n")[0] == kind:
                best, dropped = trial[:r[0] + 1], True
            else:
                i += chunk
        if not dropped:
            chunk //= 2
    return best


def test_random_edits_of_a_kept_component_beside_another_writer(tmp_path):
    """Nothing written by anyone is lost, and a refusal never answers 0."""
    seed = int(os.environ.get("UPD_SEED", "20261214"))
    count = int(os.environ.get("UPD_CASES", "300"))
    steps = draw_steps(random.Random(seed), count)
    failed = run_steps(steps, tmp_path / "run")
    if failed is None:
        return
    smallest = shrink(steps, failed, tmp_path)
    lines = "\n".join(repr(s)[:200] for s in smallest)
    pytest.fail("seed %d: step %d: %s\nsmallest failing case (%d steps):\n%s" % (
        seed, failed[0], failed[1], len(smallest), lines), pytrace=False)


# ---- a writer that keeps the file, its size, time and end record --------------------------

def commented_archive(path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in THREE.items():
            info = zipfile.ZipInfo(name, OLD)
            info.comment = b"old note of " + name.encode()
            zf.writestr(info, data, zipfile.ZIP_DEFLATED)
        zf.comment = b"archive note, old"
    path.write_bytes(buf.getvalue())
    os.utime(path, (1600000000, 1600000000))


def notes(path):
    with zipfile.ZipFile(path) as zf:
        return zf.comment, {i.filename: i.comment for i in zf.infolist()}


@pytest.mark.parametrize("old,new", [(b"old note of b.txt", b"NEW note of b.txt"),
                                     (b"archive note, old", b"archive note, NEW")],
                         ids=["entry-comment", "archive-comment"])
@pytest.mark.parametrize("edit", ["delete", "rename", "details", "setname", "copy-out"])
def test_a_comment_changed_in_place_is_not_written_over(edit, old, new, kept, tmp_path):
    arc = tmp_path / "t.zip"
    commented_archive(arc)
    assert kept.do("open", arc)[0] == 0
    # Changed in the file itself: same file, size, time and end record.
    keep_time(arc, lambda p: p.write_bytes(p.read_bytes().replace(old, new)))
    before = arc.read_bytes()
    was = notes(arc)
    fields, gone, _ = edit_fields(edit, tmp_path)
    if edit == "copy-out":
        write_zip(tmp_path / "dest.zip", {"kept.txt": b"kept\n"})
    err = kept.do(*fields)[0]
    if err != 0:
        assert arc.read_bytes() == before, "a refusal (%d) changed the file" % err
        assert err == 11057
        # the next call works on the archive as it is
        err = kept.do(*fields)[0]
        assert err == 0
    now = notes(arc)
    assert now[0] == was[0], "the archive's comment another writer gave is lost"
    assert now[1]["b.txt"] == was[1]["b.txt"], "the entry's comment another writer gave is lost"
