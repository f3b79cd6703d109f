"""Spanned archives made by `zip -s` (parts ".z01 ... .zip"), black-box: TZipBroker joins them
(ReadSpan, through bin/zbadd.exe) and extracts them (Extract, through bin/zbextract.exe), and
the results are compared with the source tree and with what unzip makes of the same set joined
by `zip -s 0`.
"""
import hashlib
import os
import random
import struct
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

from test_zbadd import BIN, WINE_RUN, check_peers, run, small_volume, tree, unzip_to, winpath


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


def plain_archive(tmp):
    src = tmp / "src"
    (src / "sub").mkdir(parents=True)
    rnd = random.Random(25)
    (src / "random.bin").write_bytes(bytes(rnd.randrange(16) for _ in range(300000)))
    (src / "sub" / "text.txt").write_bytes(b"".join(b"row %d\n" % i for i in range(40000)))
    (src / "empty.txt").write_bytes(b"")
    out = tmp / "plain.zip"
    subprocess.run(["zip", "-qr", str(out), "."], cwd=src, check=True)
    return out


def test_writespan_in_zip_naming_is_joined_by_zip_and_read_back(tmp_path):
    plain = plain_archive(tmp_path)
    (tmp_path / "set").mkdir()
    target = tmp_path / "set" / "out.zip"
    err, _, msgs, _, _ = run("writespan", plain, target, "--max", "102400", "--compat")
    assert err == 0, msgs
    names = sorted(p.name for p in (tmp_path / "set").iterdir())
    assert names == ["out.z01", "out.z02", "out.zip"]
    assert all((tmp_path / "set" / n).stat().st_size <= 102400 for n in names)
    joined = tmp_path / "joined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(target), "--out", str(joined)], check=True)
    check_peers(joined)
    assert entries(joined) == entries(plain)
    back = tmp_path / "back.zip"
    assert run("readspan", target, back)[0] == 0
    assert entries(back) == entries(plain)


def test_writespan_in_numbered_naming_asks_before_overwriting_parts(tmp_path):
    plain = plain_archive(tmp_path)
    (tmp_path / "set").mkdir()
    target = tmp_path / "set" / "out.zip"
    err, _, msgs, _, other = run("writespan", plain, target, "--max", "102400", "--status-disk", "1")
    assert err == 0, msgs
    parts = sorted(p.name for p in (tmp_path / "set").iterdir())
    assert parts == ["out001.zip", "out002.zip", "out003.zip"]
    asked = [l.split() for l in other if l.startswith("STATUSDISK")]
    assert [(a[1], a[2]) for a in asked] == [("1", "0"), ("2", "0"), ("3", "0")]  # nothing in the way
    back = tmp_path / "back.zip"
    assert run("readspan", target, back)[0] == 0
    assert entries(back) == entries(plain)
    # Again over the same parts: the handler is asked for each (3 = zdsSameFileName set);
    # its Cancel (3) ends the operation before the first part is touched.
    hashes = {p: sha(p) for p in (tmp_path / "set").iterdir()}
    err, _, _, _, other = run("writespan", plain, target, "--max", "102400", "--status-disk", "3")
    assert err == 10128
    asked = [l.split() for l in other if l.startswith("STATUSDISK")]
    assert asked and asked[0][1] == "1" and int(asked[0][2]) & 8
    assert {p: sha(p) for p in (tmp_path / "set").iterdir()} == hashes


def test_writespan_takes_the_free_space_of_a_volume_not_its_capacity(tmp_path):
    with small_volume(tmp_path / "mnt") as mnt:
        plain = plain_archive(tmp_path)
        (mnt / "ballast").write_bytes(b"\0" * (1200 * 1024))  # the volume already holds data
        target = mnt / "out.zip"
        err, _, msgs, _, _ = run("writespan", plain, target)
        assert err == 0, msgs
        # one part was enough: it carries the set's own name
        assert sorted(p.name for p in mnt.iterdir() if p.name != "ballast") == ["out.zip"]
        back = tmp_path / "back.zip"
        assert run("readspan", target, back)[0] == 0
        assert entries(back) == entries(plain)


def test_add_to_a_split_set_joins_adds_and_writes_the_set_back(tmp_path):
    split, joined = make_set(tmp_path, "100k")
    before = entries(joined)
    more = tmp_path / "more"
    more.mkdir()
    (more / "added.txt").write_bytes(b"added to the set\n" * 100)
    err, cnt, msgs, _, _ = run("add", split, "--root", more, "--max", "102400", "--compat", "added.txt")
    assert err == 0 and cnt == 1, msgs
    assert sorted(p.name for p in tmp_path.glob("set.z*")) == ["set.z01", "set.z02", "set.zip"]
    rejoined = tmp_path / "rejoined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(split), "--out", str(rejoined)], check=True)
    check_peers(rejoined)
    after = entries(rejoined)
    assert [e for e in after if e[0] != "added.txt"] == before
    with zipfile.ZipFile(rejoined) as z:
        assert z.read("added.txt") == b"added to the set\n" * 100
    # A new archive written as a set from the start.
    (tmp_path / "new").mkdir()
    target = tmp_path / "new" / "fresh.zip"
    err, cnt, msgs, _, _ = run("add", target, "--root", tmp_path / "src", "--recurse", "--dirnames",
                               "--span", "--max", "102400", "--compat", "*.*")
    assert err == 0 and cnt == 4, msgs
    assert sorted(p.name for p in (tmp_path / "new").iterdir()) == ["fresh.z01", "fresh.z02", "fresh.zip"]
    back = tmp_path / "back.zip"
    assert run("readspan", target, back)[0] == 0
    assert entries(back) == before


def test_a_zip64_set_keeps_its_end_records_on_one_volume(tmp_path):
    # 65540 entries need the Zip64 end record. The volume size is chosen so that the central
    # directory ends with room for the Zip64 record but not for its locator and end record:
    # all three must move to the last volume together.
    plain = tmp_path / "many.zip"
    with zipfile.ZipFile(plain, "w") as z:
        for i in range(65540):
            z.writestr("%05d" % i, b"")
    (tmp_path / "set").mkdir()
    target = tmp_path / "set" / "out.zip"
    err, _, msgs, _, _ = run("writespan", plain, target, "--max", "1127316")
    assert err == 0, msgs
    parts = sorted((tmp_path / "set").iterdir())
    assert len(parts) == 6
    tail = parts[-1].read_bytes()
    assert len(tail) == 56 + 20 + 22 and tail[:4] == b"PK\x06\x06" and tail[56:60] == b"PK\x06\x07"
    assert parts[-2].stat().st_size <= 1127316 - 56  # the record would have fitted there
    # a volume holding only the end records holds none of the directory's entries
    disk, cd_disk, on_disk, total = struct.unpack_from("<IIQQ", tail, 16)
    assert (disk, on_disk, total) == (len(parts) - 1, 0, 65540) and cd_disk < disk
    eoc = tail[76:]
    assert eoc[:4] == b"PK\x05\x06" and struct.unpack_from("<H", eoc, 8)[0] == 0
    back = tmp_path / "back.zip"
    err, _, msgs, _, _ = run("readspan", target, back)
    assert err == 0, msgs
    assert entries(back) == entries(plain)
    check_peers(back)


# Set names with and without an extension: a set is written only under a name it is read back
# by (numbered parts are looked for beside a ".zip" name, the last of ".z01" parts under it),
# else refused before a file takes a part's name. (name, compatible part names, refused)
SET_NAMES = [("t.zip", False, False), ("t.ZIP", False, False), ("t", False, True),
             ("t.dat", False, True), ("t.zip", True, False), ("t", True, True),
             ("t.dat", True, True)]


@pytest.mark.parametrize("name,compat,refused", SET_NAMES,
                         ids=["%s%s" % (n, "-compat" if c else "") for n, c, _ in SET_NAMES])
def test_a_set_is_written_only_under_a_name_it_is_read_back_by(tmp_path, name, compat, refused):
    from zbpeers import listing
    from test_zip_case_names import run_script
    plain = plain_archive(tmp_path)
    folder = tmp_path / "set"
    folder.mkdir()
    target = folder / name
    naming = ["--compat"] if compat else []
    err, _, msgs, _, _ = run("writespan", plain, target, "--max", "102400", *naming)
    if refused:
        assert err == 10309, msgs
        assert list(folder.iterdir()) == []  # no part, and nothing of the temporary set
        # a spanned Add that makes the set is refused alike
        err, cnt, msgs, _, _ = run("add", target, "--root", tmp_path / "src", "--recurse",
                                   "--dirnames", "--span", "--max", "102400", *naming, "*.*")
        assert (err, cnt) == (10309, 0), msgs
        assert list(folder.iterdir()) == []
        return
    assert err == 0, msgs
    assert len(list(folder.iterdir())) == 3
    # ReadSpan, the model's listing and the engine's test each read the whole set
    back = tmp_path / "back.zip"
    err, _, msgs, _, _ = run("readspan", target, back)
    assert err == 0, msgs
    assert entries(back) == entries(plain)
    rows, summary = listing(target)
    assert len(rows) == len(entries(plain)), summary
    (rep,) = run_script([["test", winpath(target), "*.*"]], tmp_path)
    files = [e for e in entries(plain) if not e[0].endswith("/")]
    assert rep["err"] == 0 and rep["success"] == len(files), rep
    # a spanned Add joins it, adds and writes it back under the same names
    more = tmp_path / "more"
    more.mkdir()
    (more / "added.txt").write_bytes(b"added to the set\n" * 100)
    before = sorted(p.name for p in folder.iterdir())
    err, cnt, msgs, _, _ = run("add", target, "--root", more, "--max", "102400", *naming,
                               "added.txt")
    assert (err, cnt) == (0, 1), msgs
    assert sorted(p.name for p in folder.iterdir()) == before
    again = tmp_path / "again.zip"
    assert run("readspan", target, again)[0] == 0
    added = b"added to the set\n" * 100
    assert entries(again) == sorted(entries(plain) + [("added.txt", zlib.crc32(added), len(added))])
