"""Every road that rewrites an archive keeps what stands in front of the zip data, writes the
new archive or set beside the old files and swaps it in, refuses a read-only archive, and
leaves the old files byte for byte and nothing beside them when it fails. unzip, 7z and
Python's zipfile judge what is written; sets come from `zip -s` and from us."""
import hashlib
import os
import random
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_zbadd import check_peers, run, small_volume  # noqa: E402
from test_zbspan import temp_folder  # noqa: E402
from zbpeers import require_zblist, zblist  # noqa: E402,F401

pytestmark = pytest.mark.usefixtures("require_zblist")

OLD = (2015, 3, 4, 10, 20, 30)
NEW = (2021, 7, 8, 11, 22, 44)
ENTRIES = [("a.txt", b"alpha\n" * 400), ("b/c.bin", bytes(range(256)) * 20), ("d.txt", b"delta\n" * 90)]


def folder_state(folder):
    """name -> (sha-256, mode) of every file in the folder."""
    return {p.name: (hashlib.sha256(p.read_bytes()).hexdigest(), p.stat().st_mode)
            for p in Path(folder).iterdir() if p.is_file()}


def made(path, entries=ENTRIES, when=OLD):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries:
            zf.writestr(zipfile.ZipInfo(name, when), data, zipfile.ZIP_DEFLATED)
    return path


def contents(path):
    with zipfile.ZipFile(path) as zf:
        return {n: zf.read(n) for n in zf.namelist()}


def with_prefix(path, prefix):
    """An archive behind prefix, its offsets counting the prefix (as `zip -A` makes them)."""
    plain = made(path.with_suffix(".plain"))
    path.write_bytes(prefix + plain.read_bytes())
    plain.unlink()
    subprocess.run(["zip", "-qA", str(path)], check=True)
    return path


# ---- what stands in front of the zip data --------------------------------------------------

PREFIXES = {
    "small-executable": (".exe", b"MZ" + random.Random(1).randbytes(3000)),
    "large-executable": (".exe", b"MZ" + random.Random(2).randbytes(40000)),
    "script-prefix": (".zip", b"#!/bin/sh\nexec unzip \"$0\"\n" + b"#" * 100 + b"\n"),
}

EDITS = {
    "delete": (lambda arc, tmp: zblist("delete", str(arc), "d.txt")[0],
               {n: d for n, d in ENTRIES if n != "d.txt"}),
    "rename": (lambda arc, tmp: zblist("rename", str(arc), "0", "0", "a.txt", "renamed.txt", "-", "0")[0],
               {("renamed.txt" if n == "a.txt" else n): d for n, d in ENTRIES}),
    "merge-replacing": (lambda arc, tmp: zblist("merge", str(arc), str(made(tmp / "src.zip", [("b/c.bin", b"new")], NEW)),
                                                "1")[0],
                        {n: (b"new" if n == "b/c.bin" else d) for n, d in ENTRIES}),
    "merge-adding": (lambda arc, tmp: zblist("merge", str(arc), str(made(tmp / "src.zip", [("e.txt", b"e")], NEW)),
                                             "1")[0],
                     dict(ENTRIES + [("e.txt", b"e")])),
}


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("kind", sorted(PREFIXES))
def test_every_rewrite_keeps_what_stands_in_front(kind, edit, tmp_path):
    ext, prefix = PREFIXES[kind]
    arc = with_prefix(tmp_path / ("arc" + ext), prefix)
    op, want = EDITS[edit]
    res = op(arc, tmp_path)
    assert res["err"] == 0, res
    assert arc.read_bytes()[:len(prefix)] == prefix
    check_peers(arc)
    assert contents(arc) == want
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("ZI$")]
    # The model reads the prefix back as such.
    assert zblist("list", str(arc))[-1]["sfxoffset"] == len(prefix)


def test_comment_change_keeps_the_prefix_and_the_data(tmp_path):
    ext, prefix = PREFIXES["small-executable"]
    arc = with_prefix(tmp_path / ("arc" + ext), prefix)
    body = arc.read_bytes()
    res = zblist("comment", str(arc), b"a new comment".hex())[0]
    assert res["err"] == 0, res
    after = arc.read_bytes()
    assert after.startswith(body[:-22]) and after.endswith(b"a new comment")
    check_peers(arc)
    with zipfile.ZipFile(arc) as zf:
        assert zf.comment == b"a new comment"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["arc.exe"]


# ---- read-only archives --------------------------------------------------------------------

READ_ONLY_EDITS = {
    "delete": lambda arc, src: zblist("delete", str(arc), "d.txt")[0],
    "rename": lambda arc, src: zblist("rename", str(arc), "0", "0", "a.txt", "z.txt", "-", "0")[0],
    "rename-undo": lambda arc, src: zblist("rename", "undo", str(arc), "0", "0", "a.txt", "z.txt", "-", "0")[0],
    "merge": lambda arc, src: zblist("merge", str(arc), str(src), "1")[0],
    "comment": lambda arc, src: zblist("comment", str(arc), b"c".hex())[0],
}


@pytest.mark.parametrize("edit", sorted(READ_ONLY_EDITS))
def test_a_read_only_archive_is_refused_as_add_refuses_it(edit, tmp_path):
    (tmp_path / "arc").mkdir()
    arc = made(tmp_path / "arc" / "ro.zip")
    src = made(tmp_path / "src.zip", [("a.txt", b"other")], NEW)
    os.chmod(arc, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    before = folder_state(arc.parent)
    res = READ_ONLY_EDITS[edit](arc, src)
    assert res["err"] == 11051, res  # "Cannot write to %s"
    assert folder_state(arc.parent) == before
    # Add says the same of it.
    err, cnt, _, _, _ = run("add", arc, "--root", tmp_path, "src.zip")
    assert (err, cnt) == (11051, 0)
    assert folder_state(arc.parent) == before


# ---- spanned sets: written beside, swapped in ----------------------------------------------

def incompressible(path, size, seed):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr(zipfile.ZipInfo("data.bin", OLD), random.Random(seed).randbytes(size))
    return path


def test_writespan_over_a_set_on_a_full_disk_leaves_the_old_set(tmp_path):
    with small_volume(tmp_path / "mnt", megabytes=3) as mnt:
        small = incompressible(tmp_path / "small.zip", 900_000, 1)
        target = mnt / "out.zip"
        err, _, msgs, _, _ = run("writespan", small, target, "--max", "300000")
        assert err == 0, msgs
        before = folder_state(mnt)
        assert len(before) == 4
        large = incompressible(tmp_path / "large.zip", 2_500_000, 2)
        err, _, msgs, _, _ = run("writespan", large, target, "--max", "300000", "--status-disk", "4")
        assert err == 11010, msgs  # "Write error in output file"
        assert folder_state(mnt) == before  # byte for byte, and nothing beside it
        back = tmp_path / "back.zip"
        assert run("readspan", target, back)[0] == 0
        assert contents(back) == contents(small)


def test_add_to_a_set_on_a_full_disk_leaves_the_set_and_no_temporary_archive(tmp_path):
    with small_volume(tmp_path / "mnt", megabytes=3) as mnt:
        small = incompressible(tmp_path / "small.zip", 900_000, 3)
        target = mnt / "set.zip"
        assert run("writespan", small, target, "--max", "300000")[0] == 0
        before = folder_state(mnt)
        src = tmp_path / "src"
        src.mkdir()
        (src / "big.bin").write_bytes(random.Random(4).randbytes(1_500_000))
        temp = temp_folder()
        temps = set(temp.iterdir()) if temp else set()
        err, cnt, _, _, _ = run("add", target, "--root", src, "--level", "0", "--span", "--max", "300000",
                                "big.bin")
        assert (err, cnt) == (11010, 0)
        assert folder_state(mnt) == before
        if temp:
            assert set(temp.iterdir()) == temps


@pytest.mark.parametrize("edit", ["rename", "merge"])
def test_a_rewrite_on_a_full_disk_is_a_write_error_and_leaves_the_archive(edit, tmp_path):
    with small_volume(tmp_path / "mnt", megabytes=1) as mnt:
        arc = incompressible(mnt / "arc.zip", 600_000, 8)
        src = made(tmp_path / "src.zip", [("new.txt", b"new")], NEW)
        before = folder_state(mnt)
        if edit == "rename":
            res = zblist("rename", str(arc), "0", "0", "data.bin", "renamed.bin", "-", "0")[0]
        else:
            res = zblist("merge", str(arc), str(src), "1")[0]
        assert res["err"] in (11010, 11055), res  # a write error, never a missing text
        assert folder_state(mnt) == before


# (answer of the handler, error, whether the old parts are replaced)
ANSWERS = {"no": (2, 10128, False), "cancel": (3, 10128, False), "yes-to-all": (4, 0, True)}


@pytest.mark.parametrize("answer", sorted(ANSWERS))
def test_disk_question_answers(answer, tmp_path):
    action, want_err, replaced = ANSWERS[answer]
    (tmp_path / "set").mkdir()
    target = tmp_path / "set" / "out.zip"
    first = incompressible(tmp_path / "first.zip", 500_000, 5)
    assert run("writespan", first, target, "--max", "200000")[0] == 0
    before = folder_state(tmp_path / "set")
    second = incompressible(tmp_path / "second.zip", 520_000, 6)
    err, _, _, _, other = run("writespan", second, target, "--max", "200000", "--status-disk", str(action))
    assert err == want_err
    asked = [line.split() for line in other if line.startswith("STATUSDISK")]
    # The first part in the way is asked about (8: a file of that name is there); yes to
    # all answers every later question.
    assert asked and asked[0][1] == "1" and int(asked[0][2]) & 8
    assert len(asked) == 1
    assert not [p for p in (tmp_path / "set").iterdir() if p.name.startswith("ZI$")]
    back = tmp_path / "back.zip"
    assert run("readspan", target, back)[0] == 0
    assert contents(back) == contents(second if replaced else first)
    if not replaced:
        assert folder_state(tmp_path / "set") == before


def zip_split_set(tmp_path):
    src = tmp_path / "zsrc"
    (src / "sub").mkdir(parents=True)
    (src / "random.bin").write_bytes(random.Random(24).randbytes(150_000))
    (src / "sub" / "text.txt").write_bytes(b"".join(b"line %d\n" % i for i in range(20000)))
    split = tmp_path / "zset" / "set.zip"
    split.parent.mkdir()
    subprocess.run(["zip", "-qr", "-s", "64k", str(split), "."], cwd=src, check=True)
    assert (split.parent / "set.z02").exists()
    return split, {"random.bin": (src / "random.bin").read_bytes(),
                   "sub/text.txt": (src / "sub" / "text.txt").read_bytes()}


def our_split_set(tmp_path):
    plain = incompressible(tmp_path / "plain.zip", 300_000, 7)
    (tmp_path / "oset").mkdir()
    target = tmp_path / "oset" / "set.zip"
    assert run("writespan", plain, target, "--max", "100000")[0] == 0
    return target, contents(plain)


@pytest.mark.parametrize("maker", [zip_split_set, our_split_set], ids=["zip-s", "ours"])
def test_entries_copied_out_of_a_split_set(maker, tmp_path):
    split, want = maker(tmp_path)
    parts = folder_state(split.parent)
    dest = made(tmp_path / "dest.zip", [("kept.txt", b"kept")])
    res = zblist("merge", str(dest), str(split), "1")[0]
    assert res["err"] == 0, res
    check_peers(dest)
    got = contents(dest)
    assert got.pop("kept.txt") == b"kept"
    assert {n: d for n, d in got.items() if not n.endswith("/")} == want
    assert folder_state(split.parent) == parts


@pytest.mark.parametrize("maker", [zip_split_set, our_split_set], ids=["zip-s", "ours"])
def test_deleting_every_entry_of_a_set_removes_all_its_parts(maker, tmp_path):
    split, _ = maker(tmp_path)
    (split.parent / "other.txt").write_bytes(b"not a part")
    res = zblist("delete", str(split), "*")[0]
    assert res["err"] == 0, res
    assert sorted(p.name for p in split.parent.iterdir()) == ["other.txt"]
