"""Adding through TZipBroker and the real engine library, black-box: bin/zbadd.exe runs one
operation under wine and what it writes is checked by unzip, 7z and Python's zipfile, and
compared with what zip itself does on the same trees.

UPD_BUILD_DIR names the build (default build/x64 in the checkout).
"""
import contextlib
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402
from zbpeers import driver_report  # noqa: E402
from ziprecords import expand_step_cases, expand_step_mismatches, wrong_passwords  # noqa: E402

T0 = 1600000000  # 2020-09-13, an even second


def run(*args, timeout=120, env=None):
    """Runs the driver; returns (ErrCode, SuccessCnt, messages, skips, extra lines)."""
    argv = [str(WINE_RUN), str(BIN / "zbadd.exe")] + [winpath(a) if isinstance(a, Path) else a for a in args]
    r = subprocess.run(argv, cwd=BIN, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, env=env)
    lines = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    result, msgs, skips, other = driver_report(lines)
    assert result is not None, r
    assert r.returncode == (0 if result[0] == 0 else 1), r
    return result[0], result[1], msgs, skips, other


def make_tree(base):
    src = base / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "empty_dir").mkdir()
    (src / "a.txt").write_bytes(b"alpha line\n" * 500)
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 64)
    (src / "sub" / "deeper" / "empty.txt").write_bytes(b"")
    rnd = random.Random(7)  # the same tree every time: trees are compared with zip's
    (src / "random.dat").write_bytes(rnd.randbytes(20000))
    (src / "pic.png").write_bytes(b"\x89PNG" + rnd.randbytes(3000))
    (src / "caf\u00e9 \u00fcber.txt").write_bytes(b"accented name\n")
    for p in src.rglob("*"):
        os.utime(p, (T0, T0))
    return src


def tree(folder):
    found = {}
    for p in sorted(Path(folder).rglob("*")):
        rel = p.relative_to(folder).as_posix()
        found[rel] = (None if p.is_dir() else p.read_bytes(), p.stat().st_mtime)
    return found


def check_peers(archive, password=None):
    """unzip -t, 7z t and zipfile's testzip all accept the archive."""
    pw = ["-P", password] if password else []
    r = subprocess.run(["unzip", "-tq"] + pw + [str(archive)], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["7z", "t", "-p" + (password or "")] + [str(archive)], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with zipfile.ZipFile(archive) as z:
        if password:
            z.setpassword(password.encode())
        assert z.testzip() is None


def unzip_to(archive, dest, password=None):
    pw = ["-P", password] if password else []
    # unzip writes UTF-8 names only under a UTF-8 locale
    env = dict(os.environ, LC_ALL="C.UTF-8")
    subprocess.run(["unzip", "-qq", "-o"] + pw + [str(archive), "-d", str(dest)], check=True, timeout=300, env=env)
    return tree(dest)


def assert_same_tree(got, want):
    assert sorted(got) == sorted(want)
    for name, (data, mtime) in want.items():
        assert got[name][0] == data, name
        if data is not None:
            assert abs(got[name][1] - mtime) <= 2, name  # DOS times: two-second steps


def sha(p):
    return hashlib.sha256(Path(p).read_bytes()).hexdigest()


def leftovers(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.suffix == ".tmp")


# ---- the main road: a new archive from a tree ----------------------------------------------------

@pytest.mark.parametrize("level", [0, 1, pytest.param(6, marks=pytest.mark.i686), 9])
def test_tree_at_each_level_passes_every_peer_and_extracts_to_the_source(tmp_path, level):
    src = make_tree(tmp_path)
    out = tmp_path / "out.zip"
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--recurse", "--dirnames", "--level", str(level), "*.*")
    assert err == 0, msgs
    assert cnt == 9  # 6 files and 3 folders
    check_peers(out)
    assert_same_tree(unzip_to(out, tmp_path / "x"), tree(src))
    with zipfile.ZipFile(out) as z:
        info = {i.filename: i for i in z.infolist()}
    assert info["pic.png"].compress_type == zipfile.ZIP_STORED  # store-suffix list
    assert info["random.dat"].compress_type == zipfile.ZIP_STORED  # did not shrink
    want = zipfile.ZIP_STORED if level == 0 else zipfile.ZIP_DEFLATED
    assert info["a.txt"].compress_type == want
    assert info["sub/deeper/"].is_dir() and info["empty_dir/"].is_dir()
    # The non-ASCII name is OEM-representable: stored in the OEM code page, no UTF-8 flag.
    assert info["caf\u00e9 \u00fcber.txt"].flag_bits & 0x800 == 0


def test_names_in_utf8_or_oem_as_asked(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "caf\u00e9.txt").write_bytes(b"1")
    (src / "\u0436\u0443\u043a.txt").write_bytes(b"2")  # not in the OEM code page 437
    for mode, want_flag in (("--utf8", (0x800, 0x800)), ("--oem", (0, 0x800))):
        out = tmp_path / ("names%s.zip" % mode)
        err, _, msgs, _, _ = run("add", out, "--root", src, mode, "*.*")
        assert err == 0, msgs
        check_peers(out)
        with zipfile.ZipFile(out) as z:
            flags = {i.filename: i.flag_bits & 0x800 for i in z.infolist()}
            assert flags == {"caf\u00e9.txt": want_flag[0], "\u0436\u0443\u043a.txt": want_flag[1]}
        got = unzip_to(out, tmp_path / ("x" + mode))
        assert sorted(got) == ["caf\u00e9.txt", "\u0436\u0443\u043a.txt"]


def test_flat_names_exclusions_hidden_and_no_folder_entries(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "flat.zip"
    err, _, msgs, _, _ = run("add", out, "--root", src, "--recurse", "--excl", "*.dat", "--excl", "sub\\deeper\\*", "*.*")
    assert err == 0, msgs
    with zipfile.ZipFile(out) as z:
        names = sorted(z.namelist())
    # without AddDirNames the entries have no paths and no folder entries; an exclusion
    # reads the name as stored, so a folder in it takes none of them
    assert names == sorted(["a.txt", "b.bin", "pic.png", "caf\u00e9 \u00fcber.txt", "empty.txt"])
    out2 = tmp_path / "nosep.zip"
    err, _, msgs, _, _ = run("add", out2, "--root", src, "--recurse", "--dirnames", "--nosepdirs", "*.txt")
    assert err == 0, msgs
    with zipfile.ZipFile(out2) as z:
        assert sorted(z.namelist()) == sorted(["a.txt", "caf\u00e9 \u00fcber.txt", "sub/deeper/empty.txt"])


def test_nothing_to_add_is_an_error_and_writes_nothing(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "none.zip"
    err, cnt, msgs, skips, _ = run("add", out, "--root", src, "*.nothing")
    assert err != 0 and cnt == 0
    assert not out.exists()
    assert leftovers(tmp_path) == []
    err, _, _, _, _ = run("add", out)  # no specifications at all
    assert err == 10301


def test_the_archive_never_goes_into_itself(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"a")
    out = tmp_path / "self.zip"
    for _ in range(2):
        err, _, msgs, _, _ = run("add", out, "--root", tmp_path, "*.*")
        assert err == 0, msgs
        with zipfile.ZipFile(out) as z:
            assert z.namelist() == ["a.txt"]


# ---- adding to an existing archive -----------------------------------------------------------------

def local_records(path):
    """name -> the bytes of its local header and data, as stored."""
    data = Path(path).read_bytes()
    recs = {}
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            o = i.header_offset
            n, m = struct.unpack("<HH", data[o + 26:o + 30])
            end = o + 30 + n + m + i.compress_size
            recs[i.filename] = (data[o:end], i.comment, i.external_attr, i.CRC)
    return recs


def test_adding_to_a_zip_archive_keeps_its_entries_byte_for_byte(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "z.zip"
    subprocess.run(["zip", "-qr", str(out), "."], cwd=src, check=True)
    subprocess.run(["zip", "-qz", str(out)], input=b"archive comment\n", check=True)
    subprocess.run(["zip", "-qc", str(out), "a.txt"], input=b"entry comment\n", check=True)
    before = local_records(out)
    extra = tmp_path / "more"
    extra.mkdir()
    (extra / "new.txt").write_bytes(b"new\n" * 100)
    err, cnt, msgs, _, _ = run("add", out, "--root", extra, "--zip-comment", "archive comment", "new.txt")
    assert err == 0 and cnt == 1, msgs
    check_peers(out)
    after = local_records(out)
    assert set(after) == set(before) | {"new.txt"}
    for name, rec in before.items():
        assert after[name] == rec, name
    with zipfile.ZipFile(out) as z:
        assert z.comment == b"archive comment"
        assert z.read("new.txt") == b"new\n" * 100


def test_many_entries_take_a_zip64_end_record(tmp_path):
    out = tmp_path / "many.zip"
    with zipfile.ZipFile(out, "w") as z:
        for i in range(65540):
            z.writestr("f%05d" % i, b"")
    src = tmp_path / "src"
    src.mkdir()
    (src / "last.txt").write_bytes(b"last")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "last.txt")
    assert err == 0 and cnt == 1, msgs
    data = out.read_bytes()
    assert b"PK\x06\x06" in data[-200:] and b"PK\x06\x07" in data[-200:]
    with zipfile.ZipFile(out) as z:
        assert len(z.infolist()) == 65541
        assert z.read("last.txt") == b"last"
    r = subprocess.run(["unzip", "-tq", str(out)], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout


def zip_contents(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


@pytest.mark.parametrize("mode,flag", [("--update", "-u"), ("--freshen", "-f"), ("--move", "-m")])
def test_update_freshen_and_move_behave_as_zip(tmp_path, mode, flag):
    results = {}
    for who in ("ours", "zip"):
        base = tmp_path / who
        base.mkdir()
        src = make_tree(base)
        archive = base / "a.zip"
        subprocess.run(["zip", "-qr", "-X", str(archive), "a.txt", "sub", "random.dat"], cwd=src, check=True)
        (src / "a.txt").write_bytes(b"changed and newer\n")
        os.utime(src / "a.txt", (T0 + 100, T0 + 100))
        (src / "sub" / "b.bin").write_bytes(b"changed but older\n")
        os.utime(src / "sub" / "b.bin", (T0 - 100, T0 - 100))
        (src / "brand_new.txt").write_bytes(b"new file\n")
        os.utime(src / "brand_new.txt", (T0, T0))
        specs = ["a.txt", "sub/b.bin", "brand_new.txt"]
        if who == "ours":
            # Moved files may go to the recycle bin, which wine keeps in the user's XDG data
            # folder: give it one inside the test's own folder.
            env = dict(os.environ, XDG_DATA_HOME=str(base / "xdg"))
            names = [s.replace("/", "\\") for s in specs]
            err, _, msgs, _, _ = run("add", archive, "--root", src, "--dirnames", mode, *names, env=env)
            assert err == 0, msgs
            check_peers(archive)
        else:
            subprocess.run(["zip", "-q", flag, str(archive)] + specs, cwd=src, check=True)
        left = sorted(p.relative_to(src).as_posix() for p in src.rglob("*") if p.is_file())
        results[who] = (zip_contents(archive), left)
    assert results["ours"] == results["zip"]


@pytest.mark.i686
def test_encrypted_archive_opens_with_the_password(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "enc.zip"
    err, _, msgs, _, _ = run("add", out, "--root", src, "--recurse", "--dirnames", "--encrypt", "--password", "s3cret", "*.*")
    assert err == 0, msgs
    check_peers(out, "s3cret")
    assert_same_tree(unzip_to(out, tmp_path / "x", "s3cret"), tree(src))
    with zipfile.ZipFile(out) as z:
        assert all(i.flag_bits & 1 for i in z.infolist() if not i.is_dir())
        with pytest.raises(RuntimeError):
            z.read("a.txt", pwd=wrong_passwords(out, 1)[0].encode())
    # Unattended without a password: refused before anything is written.
    out2 = tmp_path / "enc2.zip"
    err, _, _, _, _ = run("add", out2, "--root", src, "--encrypt", "*.*")
    assert err == 10302 and not out2.exists()


def test_ntfs_times_comments_renames_and_levels_from_events(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "ev.zip"
    err, _, msgs, _, _ = run("add", out, "--root", src, "--ntfs", "--comment", "hello",
                             "--rename", "a.txt=docs/alpha.txt", "--entry-level", "sub/b.bin=0",
                             "--dirnames", "a.txt", "sub\\b.bin")
    assert err == 0, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        info = {i.filename: i for i in z.infolist()}
        assert sorted(info) == ["docs/alpha.txt", "sub/b.bin"]
        assert info["sub/b.bin"].compress_type == zipfile.ZIP_STORED
        assert info["docs/alpha.txt"].compress_type == zipfile.ZIP_DEFLATED
        assert all(i.comment == b"hello" for i in info.values())
        assert all(b"\x0a\x00\x20\x00" in i.extra for i in info.values())  # NTFS block
    r = subprocess.run(["unzip", "-Z", "-v", str(out)], capture_output=True, text=True)
    assert r.stdout.count("ID 0x000a") == 2


# ---- the old archive survives every failure ------------------------------------------------------

def test_cancel_mid_add_leaves_the_old_archive_and_no_temporary_file(tmp_path):
    src = make_tree(tmp_path)
    out = tmp_path / "keep.zip"
    subprocess.run(["zip", "-qr", str(out), "a.txt"], cwd=src, check=True)
    before = sha(out)
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--recurse", "--dirnames", "--cancel-after", "6", "*.*")
    assert err == 11007 and cnt == 0, msgs
    assert sha(out) == before
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("how", ["--vanish", "--lock"])
def test_vanished_or_locked_source_leaves_the_old_archive_and_names_the_file(tmp_path, how):
    src = make_tree(tmp_path)
    out = tmp_path / "keep.zip"
    subprocess.run(["zip", "-qr", str(out), "a.txt"], cwd=src, check=True)
    before = sha(out)
    (src / "gone.txt").write_bytes(b"here when listed\n")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, how, src / "gone.txt", "*.txt")
    assert err != 0 and cnt == 0
    assert any("gone.txt" in text for _, text in msgs), msgs
    assert sha(out) == before
    assert leftovers(tmp_path) == []


@contextlib.contextmanager
def small_volume(folder, megabytes=2):
    """A volume of its own, `megabytes` large (a tmpfs), for full-disk and free-space cases."""
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % megabytes, "tmpfs", str(folder)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.fail("cannot mount a small volume: %s" % r.stderr.decode(errors="replace"))
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=False)


def test_full_disk_leaves_the_old_archive(tmp_path):
    with small_volume(tmp_path / "mnt") as mnt:
        src = tmp_path / "src"
        src.mkdir()
        (src / "small.txt").write_bytes(b"small\n")
        out = mnt / "a.zip"
        err, _, msgs, _, _ = run("add", out, "--root", src, "small.txt")
        assert err == 0, msgs
        before = sha(out)
        (src / "big.dat").write_bytes(os.urandom(3 * 1024 * 1024))
        err, cnt, msgs, _, _ = run("add", out, "--root", src, "big.dat")
        assert err != 0 and cnt == 0
        assert sha(out) == before
        assert sorted(p.name for p in mnt.iterdir()) == ["a.zip"]


# ---- what is there and is no archive is kept --------------------------------------------------

def _notes(folder):
    (folder / "notes.zip").write_bytes(b"these are notes, not an archive\n" * 20)
    return folder / "notes.zip"


def _empty(folder):
    (folder / "empty.zip").write_bytes(b"")
    return folder / "empty.zip"


def _cut_end_record(folder):
    out = folder / "cut.zip"
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("a.txt", b"a" * 1000)
        z.writestr("b.txt", b"b" * 1000)
    out.write_bytes(out.read_bytes()[:-10])  # the entries and directory whole, the end record not
    return out


def _program(folder):
    shutil.copy(BIN / "msgbox.exe", folder / "tool.exe")
    return folder / "tool.exe"


def _set_missing_middle(folder):
    """A set of numbered parts out001.zip-out004.zip without out002.zip: the name out.zip
    itself is no file at all."""
    plain = folder.parent / (folder.name + "-plain.zip")
    rnd = random.Random(31)
    with zipfile.ZipFile(plain, "w") as z:
        for i in range(3):
            z.writestr("f%d.bin" % i, rnd.randbytes(120000))
    err, _, msgs, _, _ = run("writespan", plain, folder / "out.zip", "--max", "102400")
    assert err == 0, msgs
    assert sorted(p.name for p in folder.iterdir()) == ["out00%d.zip" % i for i in (1, 2, 3, 4)]
    (folder / "out002.zip").unlink()
    return folder / "out.zip"


def _folder_bytes(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


# Every road that adds refuses: the engine's Add (plain, spanned, a stream) with the error the
# engine gives for what is no archive, the copy of another archive's entries with its own.
@pytest.mark.parametrize("target", [_notes, _empty, _cut_end_record, _program, _set_missing_middle],
                         ids=["text", "empty", "cut-end-record", "program", "set-missing-part"])
def test_an_add_onto_what_is_no_archive_refuses_and_keeps_it(tmp_path, target):
    folder = tmp_path / "target"
    folder.mkdir()
    name = target(folder)
    invalid = 11673 if target is _empty else 11657  # 11673: "Missing or empty zip file!"
    before = _folder_bytes(folder)
    src = tmp_path / "src"
    src.mkdir()
    (src / "new.txt").write_bytes(b"new entry\n")
    other = tmp_path / "other.zip"
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("other.txt", b"from another archive")
    roads = {
        "add --span": (["add", name, "--root", src, "--span", "new.txt"], invalid),
        "add": (["add", name, "--root", src, "new.txt"], invalid),
        "addstream --span": (["addstream", name, "new.txt", src / "new.txt", "--span"], invalid),
        "merge": (["merge", name, other], 11036),
    }
    for road, (args, want) in roads.items():
        err, cnt, msgs, _, _ = run(*args)
        assert (err, cnt) == (want, 0), (road, msgs)
        assert _folder_bytes(folder) == before, road  # byte for byte, and nothing beside it


def _standalone_numbered(folder):
    """log001.zip and log002.zip, each an archive of its own, no log.zip."""
    for i in (1, 2):
        with zipfile.ZipFile(folder / ("log%03d.zip" % i), "w") as z:
            z.writestr("own%d.txt" % i, b"standalone %d" % i)
    return folder / "log.zip"


def _text_z01(folder):
    (folder / "log.z01").write_bytes(b"notes, not a part of any set\n")
    return folder / "log.zip"


def _standalone_z01(folder):
    with zipfile.ZipFile(folder / "log.z01", "w") as z:
        z.writestr("own.txt", b"an archive of its own")
    return folder / "log.zip"


# Files named like parts of a set that their records do not make parts of one (a first part
# begins with the split signature, a later one's end record counts the disks before it): the
# archive is made beside them, as zip and 7z make it, and they are kept byte for byte.
@pytest.mark.parametrize("beside", [_standalone_numbered, _text_z01, _standalone_z01],
                         ids=["numbered-archives", "z01-text", "z01-archive"])
def test_an_add_beside_files_only_named_like_parts_makes_the_archive(tmp_path, beside):
    src = tmp_path / "src"
    src.mkdir()
    (src / "new.txt").write_bytes(b"new entry\n")
    other = tmp_path / "other.zip"
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("other.txt", b"from another archive")
    roads = {
        "add --span": (["add", "--root", src, "--span", "new.txt"], "new.txt"),
        "add": (["add", "--root", src, "new.txt"], "new.txt"),
        "addstream --span": (["addstream", "new.txt", src / "new.txt", "--span"], "new.txt"),
        "merge": (["merge", other], "other.txt"),
    }
    for road, (args, entry) in roads.items():
        folder = tmp_path / road.replace(" ", "")
        folder.mkdir()
        name = beside(folder)
        before = _folder_bytes(folder)
        err, cnt, msgs, _, _ = run(args[0], name, *args[1:])
        assert (err, cnt) == (0, 1), (road, msgs)
        after = _folder_bytes(folder)
        assert {n: d for n, d in after.items() if n != name.name} == before, road
        check_peers(name)
        with zipfile.ZipFile(name) as z:
            assert z.namelist() == [entry], road


def test_an_add_after_a_failed_one_adds_to_the_archive_and_keeps_its_entries(tmp_path):
    # The failed Add drops the directory it had read: the next one reads the archive again
    # instead of taking it for nothing and writing a new one over it.
    src = tmp_path / "src"
    src.mkdir()
    (src / "new.txt").write_bytes(b"new entry\n")
    for span in ([], ["--span"]):
        out = tmp_path / ("kept%s.zip" % "".join(span).replace("-", ""))
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"alpha\n" * 300)
            z.writestr("b.txt", b"beta\n" * 300)
        before = local_records(out)
        err, cnt, msgs, _, _ = run("add", out, "--root", src, "--failed-first", *span, "new.txt")
        assert (err, cnt) == (0, 1), (span, msgs)
        after = local_records(out)
        assert sorted(after) == ["a.txt", "b.txt", "new.txt"], span
        assert [after[n][1:] for n in ("a.txt", "b.txt")] == [before[n][1:] for n in ("a.txt", "b.txt")]
        check_peers(out)
        with zipfile.ZipFile(out) as z:
            assert z.read("a.txt") == b"alpha\n" * 300 and z.read("new.txt") == b"new entry\n"


# ---- streams -----------------------------------------------------------------------------------------

@pytest.mark.i686
@pytest.mark.parametrize("kind", ["random", "text", "tiny"])
def test_packed_stream_round_trip_and_raw_deflate(tmp_path, kind):
    data = {"random": os.urandom(100000), "text": b"the quick brown fox\n" * 5000, "tiny": b"x"}[kind]
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    packed = tmp_path / "packed.bin"
    err, cnt, msgs, _, _ = run("pack", src, packed)
    assert err == 0 and cnt == 1, msgs
    p = packed.read_bytes()
    method, crc = p[0], struct.unpack("<I", p[2:6])[0]
    assert crc == zlib.crc32(data) and method == 2
    assert zlib.decompress(p[6:], -15) == data
    back = tmp_path / "back.bin"
    err, cnt, msgs, _, _ = run("unpack", packed, back)
    assert err == 0 and cnt == 1, msgs
    assert back.read_bytes() == data
    # A stored packed stream expands too (the header is not read as data).
    stored = tmp_path / "stored.bin"
    stored.write_bytes(bytes([0, 0]) + struct.pack("<I", zlib.crc32(data)) + data)
    err, cnt, msgs, _, _ = run("unpack", stored, back)
    assert err == 0 and cnt == 1, msgs
    assert back.read_bytes() == data


def test_packed_stream_errors(tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    out = tmp_path / "o.bin"
    assert run("pack", empty, out)[0] == 10301
    assert not out.exists()
    assert run("pack", empty, out, "--nul")[0] == 11063  # null input: no input stream
    some = tmp_path / "some.bin"
    some.write_bytes(b"abc" * 100)
    assert run("pack", some, out, "--encrypt")[0] == 11062
    # A packed stream whose CRC does not match its data.
    good = tmp_path / "good.bin"
    assert run("pack", some, good)[0] == 0
    bad = bytearray(good.read_bytes())
    bad[2] ^= 0xFF
    badf = tmp_path / "bad.bin"
    badf.write_bytes(bytes(bad))
    err, cnt, _, _, _ = run("unpack", badf, out)
    assert err == 11061 and cnt == 0 and not out.exists()
    # Damaged deflated data: an error, no output.
    broken = tmp_path / "broken.bin"
    broken.write_bytes(bytes([2, 0]) + struct.pack("<I", 0) + b"\xff\xff\xff\xff")
    err, cnt, _, _, _ = run("unpack", broken, out)
    assert err != 0 and cnt == 0 and not out.exists()


@pytest.mark.i686
def test_undeflate_is_whole_around_the_buffer_steps(tmp_path):
    """Raw deflate data by zlib whose output ends at, before and just past a multiple of the
    engine's buffer: Undeflate gives zlib's size and CRC for each. Every size is the engine's
    test; these are the ones where zeros end inside inflate at the last input (each case is a
    round through the component)."""
    cases = tmp_path / "cases.bin"
    expected = expand_step_cases(cases, offsets=(-1, 0, 1, 5, 6, 21, 22, 37, 53))
    argv = [str(WINE_RUN), str(BIN / "zbadd.exe"), "undeflate-cases", winpath(cases)]
    r = subprocess.run(argv, cwd=BIN, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    lines = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    assert r.returncode == 0, (r.returncode, lines[-5:], r.stderr[-2000:])
    bad = expand_step_mismatches(expected, lines, 0)
    assert not bad, f"{len(bad)} of {len(expected)} wrong, smallest: {bad[:5]}"


def test_deflate_and_undeflate_with_encryption(tmp_path):
    data = b"stream contents " * 1000
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    enc = tmp_path / "enc.bin"
    err, _, msgs, _, other = run("deflate", src, enc, "3", "--password", "pw")
    assert err == 0, msgs
    crc = [l for l in other if l.startswith("CRC ")][0].split()
    assert int(crc[1], 16) == zlib.crc32(data) and crc[3] == "2"
    assert len(enc.read_bytes()) > 12  # the encryption header comes first
    back = tmp_path / "back.bin"
    err, _, msgs, _, _ = run("undeflate", enc, back, "3", crc[1], "--password", "pw")
    assert err == 0, msgs
    assert back.read_bytes() == data
    err, _, _, _, _ = run("undeflate", enc, back, "3", crc[1], "--password", "wrong")
    assert err != 0


def test_stream_to_archive_entry_and_back(tmp_path):
    data = os.urandom(3000) + b"text " * 2000
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    out = tmp_path / "s.zip"
    err, cnt, msgs, _, _ = run("addstream", out, "dir\\from stream.bin", src)
    assert err == 0 and cnt == 1, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["dir/from stream.bin"]
        assert z.read("dir/from stream.bin") == data
    back = tmp_path / "back.bin"
    err, cnt, msgs, _, _ = run("tostream", out, "dir\\from stream.bin", back)
    assert err == 0 and cnt == 1, msgs
    assert back.read_bytes() == data
    assert run("addstream", out, "wild*.bin", src)[0] == 10307
    # a stream's name must not climb out of the folder it is extracted to
    err, cnt, _, skips, _ = run("addstream", out, "..\\up.bin", src)
    assert cnt == 0 and any(k == 4 for k, _ in skips)  # stBadName
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["dir/from stream.bin"]


# Deflates and inflates 4 GiB: minutes under wine on a busy 2-core machine.
@pytest.mark.timeout(900)
def test_entry_over_4gib_takes_zip64_sizes(big_room):
    src = big_room / "src"
    src.mkdir()
    big = src / "big.bin"
    with open(big, "wb") as f:  # sparse: reads as zeros, takes no room
        f.truncate(4 * 1024**3 + 12345)
    (src / "after.txt").write_bytes(b"after the big one\n")
    out = big_room / "big.zip"
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--level", "1", "big.bin", "after.txt", timeout=600)
    assert err == 0 and cnt == 2, msgs
    with zipfile.ZipFile(out) as z:
        info = {i.filename: i for i in z.infolist()}
        assert info["big.bin"].file_size == 4 * 1024**3 + 12345
        assert info["after.txt"].header_offset > 0
        assert z.read("after.txt") == b"after the big one\n"
    r = subprocess.run(["unzip", "-tq", str(out)], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout


def test_hidden_files_and_from_date_select_the_files(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name, when in (("old.txt", T0), ("new.txt", T0 + 86400 * 400), (".hidden.txt", T0 + 86400 * 400)):
        (src / name).write_bytes(name.encode())
        os.utime(src / name, (when, when))

    def names(*opts):
        out = tmp_path / "sel.zip"
        if out.exists():
            out.unlink()
        err, _, msgs, _, _ = run("add", out, "--root", src, *opts, "*.*")
        if err != 0:
            return err
        with zipfile.ZipFile(out) as z:
            return sorted(z.namelist())

    # wine shows files whose names begin with a dot as hidden
    assert names() == ["new.txt", "old.txt"]
    assert names("--hidden") == [".hidden.txt", "new.txt", "old.txt"]
    from_day = (T0 + 86400 * 200) / 86400 + 25569  # a TDateTime between the two dates
    assert names("--from", "%.5f" % from_day) == ["new.txt"]
