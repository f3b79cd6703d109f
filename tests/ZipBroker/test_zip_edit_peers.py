"""Edits of archives checked by real peers: renaming entries and changing their comments and
dates, copying entries between archives made by zip, by Python and by us (with every merge
option, in place after the kept entries or through a rewrite), and the file copy. unzip,
zipinfo, 7z and Python's zipfile read every archive written; the entries' compressed data
must stay byte for byte the old ones."""
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zbpeers import (WINE_RUN, ZBLIST, checked_by_peers, dostime, raw_entries, require_zblist,  # noqa: E402,F401
                     text, winpath, zblist)

pytestmark = pytest.mark.usefixtures("require_zblist")

OLD = (2015, 3, 4, 10, 20, 30)
NEW = (2021, 7, 8, 11, 22, 44)


def run(cmd, cwd=None, **kw):
    return subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, timeout=120, **kw)


def infos(path):
    with zipfile.ZipFile(path) as zf:
        return {i.filename: i for i in zf.infolist()}


def contents(path):
    with zipfile.ZipFile(path) as zf:
        return {n: zf.read(n) for n in zf.namelist() if not n.endswith("/")}


def central_offset(path):
    data = open(path, "rb").read()
    at = data.rfind(b"PK\x05\x06")
    return struct.unpack("<I", data[at + 16:at + 20])[0]


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "x.txt").write_bytes(b"ex\n" * 300)
    (src / "sub" / "b.bin").write_bytes(os.urandom(3000))
    (src / "readme").write_bytes(b"no extension")
    return src


def zip_made(path, tree):
    run(["zip", "-q", "-r", str(path), "."], cwd=str(tree))
    return str(path)


# ---- Rename --------------------------------------------------------------------------------

# (items as (source, dest, comment hex or "-", date), option, expected names afterwards)
RENAMES = {
    "pairs-chain": ([("x", "y", "-", 0), ("y", "z", "-", 0)], 0,
                    {"z.txt", "sub/", "sub/b.bin", "readme"}),
    "first-pair-only": ([("x", "y", "-", 0), ("y", "z", "-", 0)], 1,
                        {"y.txt", "sub/", "sub/b.bin", "readme"}),
    "folder-text-ignoring-case": ([("SUB/", "lib/", "-", 0)], 0,
                                  {"x.txt", "lib/", "lib/b.bin", "readme"}),
    "wildcard-name": ([("*.bin", "data/all.dat", "-", 0)], 2,
                      {"x.txt", "sub/", "data/all.dat", "readme"}),
}


@pytest.mark.parametrize("case", sorted(RENAMES))
def test_rename_gives_new_names_over_the_same_data(case, tree, tmp_path):
    items, option, want = RENAMES[case]
    out = zip_made(tmp_path / "r.zip", tree)
    before = raw_entries(out)
    args = [a for it in items for a in (it[0], it[1], it[2], str(it[3]))]
    res = zblist("rename", out, str(option), "0", *args)[0]
    assert res["err"] == 0, res
    assert set(infos(out)) == want
    assert checked_by_peers(out) == []
    listed = run(["unzip", "-l", "-v", out]).stdout.decode()
    for name in want:
        assert name in listed
    # Same compressed bytes, found under the new names in the old order.
    after = raw_entries(out)
    assert sorted(after.values()) == sorted(before.values())


def test_comment_only_and_date_only_items(tree, tmp_path):
    out = zip_made(tmp_path / "c.zip", tree)
    before = raw_entries(out)
    old_dates = {n: i.date_time for n, i in infos(out).items()}
    comment = b"a note".hex()
    res = zblist("rename", out, "0", "0",
                 "x.txt", "|", comment, "0",
                 "readme", "|", "-", str(dostime(NEW)))[0]
    assert res["err"] == 0 and res["success"] == 2, res
    got = infos(out)
    assert got["x.txt"].comment == b"a note"
    assert got["x.txt"].date_time == old_dates["x.txt"]
    assert got["readme"].date_time == NEW
    assert got["sub/b.bin"].date_time == old_dates["sub/b.bin"]
    assert b"a note" in run(["zipinfo", "-v", out]).stdout
    assert raw_entries(out) == before
    assert checked_by_peers(out) == []
    # Clearing the comment again (a first byte of 0).
    res = zblist("rename", out, "0", "0", "x.txt", "|", "00", "0")[0]
    assert res["err"] == 0 and infos(out)["x.txt"].comment == b""


def test_wildcard_name_second_match_is_a_reported_duplicate_and_nothing_is_renamed(tmp_path):
    src = tmp_path / "w"
    src.mkdir()
    for n in ("a.txt", "b.txt", "c.dat"):
        (src / n).write_bytes(n.encode() * 10)
    out = zip_made(tmp_path / "w.zip", src)
    original = open(out, "rb").read()
    first, second = [n for n in infos(out) if n.endswith(".txt")]
    res = zblist("rename", out, "2", "0", "*.txt", "one.txt", "-", "0")[0]
    assert res["err"] == 11309
    assert text(res["msg"]) == "Duplicate Filename: " + second
    assert [text(n) for n in res["exclude"]] == [second]
    # The rename is one edit: refused for one entry, it renames none.
    assert open(out, "rb").read() == original


@pytest.mark.parametrize("items,err", [
    ([("*.txt", "y.txt", "-", "0")], 10307),       # a wildcard outside the wildcard option
    ([("sub/b.bin", "sub/b.bin/", "-", "0")], 11312),  # a file name becomes a folder name
    ([("readme", "x.txt", "-", "0")], 11309),      # the name another entry has
], ids=["wildcard", "folder-to-file", "duplicate"])
def test_refused_renames_write_nothing(items, err, tree, tmp_path):
    out = zip_made(tmp_path / "n.zip", tree)
    original = open(out, "rb").read()
    args = [a for it in items for a in it]
    res = zblist("rename", out, "0", "0", *args)[0]
    assert res["err"] == err
    assert open(out, "rb").read() == original


def test_encrypted_entry_keeps_its_date(tmp_path):
    src = tmp_path / "e"
    src.mkdir()
    (src / "secret.txt").write_bytes(b"s" * 100)
    (src / "open.txt").write_bytes(b"o" * 100)
    out = str(tmp_path / "e.zip")
    run(["zip", "-q", "-P", "pw", out, "secret.txt"], cwd=str(src))
    run(["zip", "-q", out, "open.txt"], cwd=str(src))
    original = open(out, "rb").read()
    res = zblist("rename", out, "0", str(dostime(NEW)), "t", "|", "-", "0")[0]
    assert res["err"] == 11310
    assert [text(n) for n in res["exclude"]] == ["secret.txt"]
    # Refused for one entry, the change is made to none.
    assert open(out, "rb").read() == original
    # Without the encrypted entry the date is set.
    res = zblist("rename", out, "0", str(dostime(NEW)), "-i", "open.txt", "t", "|", "-", "0")[0]
    assert res["err"] == 0, res
    got = infos(out)
    assert got["open.txt"].date_time == NEW
    assert got["secret.txt"].date_time != NEW
    run(["unzip", "-tqq", "-P", "pw", out])


def test_names_differing_in_case_from_zip_stay_editable(tmp_path):
    src = tmp_path / "case"
    src.mkdir()
    (src / "A.txt").write_bytes(b"upper")
    (src / "a.txt").write_bytes(b"lower")
    (src / "b.txt").write_bytes(b"bee")
    out = zip_made(tmp_path / "case.zip", src)
    # A comment on one of the pair does not find the other as a duplicate.
    res = zblist("rename", out, "1", "0", "-i", "a.txt", "a.txt", "|", b"low".hex(), "0")[0]
    assert res["err"] == 0, res
    # A name we make is still checked.
    res = zblist("rename", out, "0", "0", "b.txt", "A.TXT", "-", "0")[0]
    assert res["err"] == 11309 and "%s" not in text(res["msg"])
    res = zblist("delete", out, "b.txt")[0]
    assert res["err"] == 0 and res["success"] == 1
    assert contents(out) == {"A.txt": b"upper", "a.txt": b"lower"}
    assert checked_by_peers(out) == []


def test_rename_with_undo_sends_the_old_archive_to_the_recycle_bin(tree, tmp_path):
    out = zip_made(tmp_path / "u.zip", tree)
    original = open(out, "rb").read()
    trash = tmp_path / "xdg"
    trash.mkdir()
    env = dict(os.environ, XDG_DATA_HOME=str(trash))
    argv = [WINE_RUN, ZBLIST, "rename", "undo", winpath(out), "0", "0", "readme", "readme.txt", "-", "0"]
    p = subprocess.run(argv, capture_output=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr[-2000:]
    assert "readme.txt" in infos(out)
    binned = trash / "Trash" / "files" / "u.zip"
    assert binned.read_bytes() == original
    assert not [f for f in os.listdir(tmp_path) if f.startswith("ZI$")]


# ---- copying entries between archives ----------------------------------------------------

def python_made(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data, when in entries:
            zf.writestr(zipfile.ZipInfo(name, when), data, zipfile.ZIP_DEFLATED)
    return str(path)


def zip_tool_made(path, entries, tmp_path):
    src = tmp_path / ("z-" + os.path.basename(str(path)))
    src.mkdir()
    names = []
    for name, data, when in entries:
        f = src / name
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(data)
        t = time.mktime(when + (0, 0, -1))
        os.utime(f, (t, t))
        names.append(name)
    run(["zip", "-q", str(path)] + names, cwd=str(src))
    return str(path)


def ours_made(path, entries, tmp_path):
    """An archive written by our own merge (from a Python-made one into a new file)."""
    seed = python_made(tmp_path / ("seed-" + os.path.basename(str(path))), entries)
    res = zblist("merge", str(path), seed, "1")[0]
    assert res["err"] == 0, res
    return str(path)


MAKERS = {
    "zip": lambda p, e, t: zip_tool_made(p, e, t),
    "python": lambda p, e, t: python_made(p, e),
    "ours": lambda p, e, t: ours_made(p, e, t),
}

DEST = [("keep1.txt", b"k1" * 200, OLD), ("x.txt", b"dest x" * 50, OLD), ("keep2.bin", os.urandom(2000), OLD)]
SRC = [("new.txt", b"fresh" * 100, NEW), ("x.txt", b"source x" * 50, NEW)]


@pytest.mark.parametrize("dmaker", sorted(MAKERS))
@pytest.mark.parametrize("smaker", sorted(MAKERS))
@pytest.mark.parametrize("option,source_wins", [(1, True), (2, True), (3, False), (4, False)],
                         ids=["always", "if-newer", "if-older", "never"])
def test_merge_options_between_makers(dmaker, smaker, option, source_wins, tmp_path):
    dest = MAKERS[dmaker](tmp_path / "d.zip", DEST, tmp_path)
    src = MAKERS[smaker](tmp_path / "s.zip", SRC, tmp_path)
    before = open(dest, "rb").read()
    kept_upto = central_offset(dest)
    res = zblist("merge", dest, src, str(option))[0]
    assert res["err"] == 0, res
    got = contents(dest)
    assert set(got) == {"keep1.txt", "x.txt", "keep2.bin", "new.txt"}
    assert got["x.txt"] == (b"source x" * 50 if source_wins else b"dest x" * 50)
    assert got["new.txt"] == b"fresh" * 100
    assert checked_by_peers(dest) == []
    if source_wins:
        # x.txt sits between kept entries: the archive is written anew.
        assert {text(n) for n in res["include"]} == {"new.txt", "x.txt"}
    else:
        # Every destination entry is kept: the new ones are appended in place.
        assert [text(n) for n in res["exclude"]] == ["x.txt"]
        assert open(dest, "rb").read()[:kept_upto] == before[:kept_upto]


def test_equal_stamps_keep_the_destination_entry(tmp_path):
    for option in (2, 3):
        dest = python_made(tmp_path / f"d{option}.zip", [("x.txt", b"dest", OLD)])
        src = python_made(tmp_path / f"s{option}.zip", [("x.txt", b"source", OLD), ("y.txt", b"y", OLD)])
        res = zblist("merge", dest, src, str(option))[0]
        assert res["err"] == 0
        assert contents(dest) == {"x.txt": b"dest", "y.txt": b"y"}


def test_replacing_the_last_entry_appends_over_it(tmp_path):
    dest = python_made(tmp_path / "d.zip", [("a.txt", b"a" * 500, OLD), ("z.txt", b"old z" * 100, OLD)])
    src = python_made(tmp_path / "s.zip", [("z.txt", b"new z" * 100, NEW)])
    z_at = infos(dest)["z.txt"].header_offset
    before = open(dest, "rb").read()
    res = zblist("merge", dest, src, "1")[0]
    assert res["err"] == 0, res
    assert open(dest, "rb").read()[:z_at] == before[:z_at]
    assert contents(dest) == {"a.txt": b"a" * 500, "z.txt": b"new z" * 100}
    assert checked_by_peers(dest) == []


def test_merge_into_a_new_archive_and_with_nothing_to_do(tmp_path):
    src = python_made(tmp_path / "s.zip", SRC)
    dest = str(tmp_path / "created.zip")
    res = zblist("merge", dest, src, "4", "new.txt", "x.txt", "missing.*")[0]
    assert res["err"] == 0, res
    assert [text(n) for n in res["exclude"]] == ["missing.*"]
    assert contents(dest) == contents(src)
    assert checked_by_peers(dest) == []
    assert raw_entries(dest) == raw_entries(src)
    # Every source name is already there and kept: nothing is written.
    original = open(dest, "rb").read()
    res = zblist("merge", dest, src, "4")[0]
    assert res["err"] == 10320
    assert sorted(text(n) for n in res["exclude"]) == ["new.txt", "x.txt"]
    assert open(dest, "rb").read() == original


def test_append_point_from_reordered_directory_never_cuts_kept_data(tmp_path):
    """The directory lists the physically first entry last: replacing it must not cut the
    archive at its offset, where the kept entry's data follow."""
    dest = python_made(tmp_path / "d.zip", [("first.txt", b"f" * 700, OLD), ("kept.txt", b"k" * 900, OLD)])
    data = bytearray(open(dest, "rb").read())
    eoc = data.rfind(b"PK\x05\x06")
    size, at = struct.unpack("<II", data[eoc + 12:eoc + 20])
    heads, pos = [], at
    while pos < at + size:
        n, m, k = struct.unpack("<HHH", data[pos + 28:pos + 34])
        heads.append(bytes(data[pos:pos + 46 + n + m + k]))
        pos += 46 + n + m + k
    data[at:at + size] = heads[1] + heads[0]
    open(dest, "wb").write(bytes(data))
    assert list(infos(dest)) == ["kept.txt", "first.txt"]
    src = python_made(tmp_path / "s.zip", [("first.txt", b"new first", NEW)])
    res = zblist("merge", dest, src, "1")[0]
    assert res["err"] == 0, res
    assert contents(dest) == {"kept.txt": b"k" * 900, "first.txt": b"new first"}
    assert checked_by_peers(dest) == []


def _break_local_header(path, name):
    info = infos(path)[name]
    with open(path, "r+b") as f:
        f.seek(info.header_offset)
        f.write(b"XX")


@pytest.mark.parametrize("replace_last", [False, True], ids=["append-after-all", "append-over-last"])
def test_failed_append_leaves_the_destination_as_it_was(replace_last, tmp_path):
    dest = python_made(tmp_path / "d.zip", [("a.txt", b"a" * 500, OLD), ("z.txt", b"old z" * 100, OLD)])
    src = python_made(tmp_path / "s.zip", [("good.txt", b"g" * 4000, NEW), ("bad.txt", b"b" * 300, NEW),
                                           ("z.txt", b"new z", NEW)])
    # The second source entry cannot be copied: the first is written by then.
    _break_local_header(src, "bad.txt")
    original = open(dest, "rb").read()
    args = ["good.txt", "bad.txt"] + (["z.txt"] if replace_last else [])
    res = zblist("merge", dest, src, "1", *args)[0]
    assert res["err"] == 11012, res
    assert open(dest, "rb").read() == original
    assert checked_by_peers(dest) == []


def test_failed_rewrite_leaves_the_destination_as_it_was(tmp_path):
    dest = python_made(tmp_path / "d.zip", DEST)
    src = python_made(tmp_path / "s.zip", SRC)
    _break_local_header(src, "new.txt")
    original = open(dest, "rb").read()
    res = zblist("merge", dest, src, "1")[0]
    assert res["err"] == 11012
    assert open(dest, "rb").read() == original
    assert not [f for f in os.listdir(tmp_path) if f.startswith("ZI$")]


def test_source_that_is_the_destination_under_another_name(tmp_path):
    dest = python_made(tmp_path / "d.zip", DEST)
    os.link(dest, tmp_path / "other-name.zip")
    original = open(dest, "rb").read()
    for src in (str(tmp_path / "other-name.zip"), os.path.join(str(tmp_path), ".", "sub", "..", "d.zip")):
        os.makedirs(tmp_path / "sub", exist_ok=True)
        res = zblist("merge", dest, src, "1")[0]
        assert res["err"] == 10180, (src, res)
        assert open(dest, "rb").read() == original


def test_a_file_that_is_no_archive_is_not_overwritten(tmp_path):
    dest = tmp_path / "notes.zip"
    dest.write_bytes(b"these are notes, not an archive\n" * 10)
    src = python_made(tmp_path / "s.zip", SRC)
    res = zblist("merge", str(dest), src, "1")[0]
    assert res["err"] == 11036  # "This archive is not a valid Zip archive"
    assert dest.read_bytes() == b"these are notes, not an archive\n" * 10


# ---- file copy ---------------------------------------------------------------------------

def test_copy_file_of_100_mb_keeps_bytes_and_time(tmp_path):
    src = tmp_path / "big.bin"
    block = os.urandom(1 << 20)
    with open(src, "wb") as f:
        for i in range(100):
            f.write(block[i:] + block[:i])
    when = time.mktime(OLD + (0, 0, -1))
    os.utime(src, (when, when))
    dest = tmp_path / "copy.bin"
    dest.write_bytes(b"old destination")
    res = zblist("copyfile", str(src), str(dest))[0]
    assert res["result"] == 0
    run(["cmp", str(src), str(dest)])
    assert int(os.stat(dest).st_mtime) == int(when)
    assert not [f for f in os.listdir(tmp_path) if f.startswith("ZI$")]


def test_copy_file_without_source_leaves_the_destination(tmp_path):
    dest = tmp_path / "keep.bin"
    dest.write_bytes(b"precious")
    res = zblist("copyfile", str(tmp_path / "missing.bin"), str(dest))[0]
    assert res["result"] == -3
    assert dest.read_bytes() == b"precious"
    src = tmp_path / "empty.bin"
    src.write_bytes(b"")
    res = zblist("copyfile", str(src), str(tmp_path / "empty-copy.bin"))[0]
    assert res["result"] == 0 and (tmp_path / "empty-copy.bin").read_bytes() == b""


@pytest.mark.parametrize("large_mib", [5, 70])
def test_rewrite_keeps_runs_of_small_and_large_entries_byte_for_byte(large_mib, tmp_path):
    """Kept entries are copied as stretches: small ones together, a large one (several
    blocks long) straight through; the peers read every one of them. At 70 MiB the new
    archive also goes to disk from a second thread while it is written."""
    entries = [("s%03d.txt" % i, os.urandom(50 + i), OLD) for i in range(300)]
    entries.insert(150, ("large.bin", os.urandom(large_mib * 1024 * 1024 + 7), OLD))
    out = python_made(tmp_path / "runs.zip", entries)
    before = raw_entries(out)
    res = zblist("delete", out, "s010.txt", "s200.txt")[0]
    assert res["err"] == 0 and res["success"] == 2
    after = raw_entries(out)
    assert set(after) == set(before) - {"s010.txt", "s200.txt"}
    assert all(after[n] == before[n] for n in after)
    assert checked_by_peers(out) == []
