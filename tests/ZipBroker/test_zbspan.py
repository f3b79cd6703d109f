"""Spanned archives made by `zip -s` (parts ".z01 ... .zip"), black-box: TZipBroker joins them
(ReadSpan, through bin/zbadd.exe) and extracts them (Extract, through bin/zbextract.exe), and
the results are compared with the source tree and with what unzip makes of the same set joined
by `zip -s 0`.
"""
import hashlib
import os
import random
import subprocess
import zipfile
from pathlib import Path

import pytest

from test_zbadd import BIN, WINE_RUN, check_peers, run, tree, unzip_to, winpath


def make_set(tmp, size="100k"):
    src = tmp / "src"
    (src / "sub").mkdir(parents=True)
    rnd = random.Random(24)
    (src / "random.bin").write_bytes(bytes(rnd.randrange(16) for _ in range(300000)))
    (src / "sub" / "text.txt").write_bytes(b"".join(b"line %d\n" % i for i in range(40000)))
    (src / "empty.txt").write_bytes(b"")
    for p in src.rglob("*"):
        os.utime(p, (1600000000, 1600000000))
    split = tmp / "set.zip"
    subprocess.run(["zip", "-qr", "-s", size, str(split), "."], cwd=src, check=True)
    assert (tmp / "set.z01").exists()
    joined = tmp / "joined-by-zip.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(split), "--out", str(joined)], check=True)
    return split, joined


def sha(p):
    return hashlib.sha256(Path(p).read_bytes()).hexdigest()


def entries(path):
    with zipfile.ZipFile(path) as z:
        return sorted((i.filename, i.CRC, i.file_size) for i in z.infolist())


def temp_folder():
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.cache/updater-test/wineprefix"))
    found = list(Path(prefix, "drive_c", "users").glob("*/AppData/Local/Temp"))
    return found[0] if found else None


# 64k: the central directory begins on one part and ends on the next. zip's own join of
# that set is damaged (unzip -t fails on it), so the source tree is the reference there.
@pytest.mark.parametrize("size", ["64k", "100k"])
def test_extract_joins_a_split_set_like_unzip_of_the_joined_archive(tmp_path, size):
    split, joined = make_set(tmp_path, size)
    temp = temp_folder()
    before = set(temp.iterdir()) if temp else set()
    out = tmp_path / "ours"
    r = subprocess.run([str(WINE_RUN), str(BIN / "zbextract.exe"), winpath(split), winpath(out) + "\\"],
                       cwd=BIN, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert b"RESULT 0 4" in r.stdout, r.stdout  # 3 files and a folder
    want = tree(tmp_path / "src")
    if size == "100k":
        theirs = unzip_to(joined, tmp_path / "theirs")
        assert [(k, v[0]) for k, v in sorted(theirs.items())] == [(k, v[0]) for k, v in sorted(want.items())]
    got = tree(out)
    assert sorted(got) == sorted(want)
    for name, (data, _) in want.items():
        assert got[name][0] == data, name
    if temp:
        assert set(temp.iterdir()) == before  # the joined copy is gone


def test_readspan_writes_one_archive_with_the_same_entries(tmp_path):
    split, joined = make_set(tmp_path)
    out = tmp_path / "ours.zip"
    err, _, msgs, _, other = run("readspan", split, out)
    assert err == 0, msgs
    check_peers(out)
    assert entries(out) == entries(joined)
    # Without a file name: a temporary file, whose name comes back.
    err, _, msgs, _, other = run("readspan", split, "-")
    assert err == 0, msgs
    name = [l[4:] for l in other if l.startswith("OUT ")][0]
    assert name.lower().endswith(".zip")
    temp = temp_folder()
    if temp:
        made = temp / name.split("\\")[-1]
        assert entries(made) == entries(joined)
        made.unlink()


def test_readspan_never_writes_over_a_part_of_the_set(tmp_path):
    split, _ = make_set(tmp_path)
    parts = sorted(tmp_path.glob("set.z*"))
    hashes = {p: sha(p) for p in parts}
    for target in (tmp_path / "set.z02", split):
        err, _, _, _, _ = run("readspan", split, target)
        assert err == 11009
    assert {p: sha(p) for p in parts} == hashes
    assert not list(tmp_path.glob("ZI$*"))
    # A set that cannot be read leaves no output behind.
    err, _, _, _, _ = run("readspan", tmp_path / "missing.zip", tmp_path / "out.zip")
    assert err != 0 and not (tmp_path / "out.zip").exists()
