"""Spanned self-extracting archives, black-box through bin/zbadd.exe: ConvertToSpanSFX writes
the set (".z01 ... .zip" parts) and a detached executable holding the stub of the tests, its
settings block and a copy of the set's central directory. zip joins the parts; the component
reads the set back from the parts and from the executable.
"""
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

from test_zbadd import BIN, check_peers, run
from test_zbsfx import sfx_info
from test_zbspan import entries, make_set, plain_archive, sha
from zbpeers import zblist

VOLUME = 102400


def central_records(data, offset, count):
    """(name, crc, compressed, size, disk, local offset) of count central headers at offset."""
    out = []
    for _ in range(count):
        assert data[offset:offset + 4] == b"PK\x01\x02"
        (crc, csize, usize, nlen, xlen, clen, disk) = struct.unpack_from("<IIIHHHH", data, offset + 16)
        local = struct.unpack_from("<I", data, offset + 42)[0]
        out.append((data[offset + 46:offset + 46 + nlen].decode(), crc, csize, usize, disk, local))
        offset += 46 + nlen + xlen + clen
    return out, offset


def end_record(data):
    at = data.rfind(b"PK\x05\x06")
    disk, cd_disk, on_disk, total, cd_size, cd_offset = struct.unpack_from("<HHHHII", data, at + 4)
    return at, disk, cd_disk, total, cd_size, cd_offset


def test_span_sfx_writes_the_parts_and_a_detached_stub_that_reads_back(tmp_path):
    plain = plain_archive(tmp_path)
    (tmp_path / "set").mkdir()
    exe = tmp_path / "set" / "out.exe"
    # The first volume holds the stub (over 30 KB) and a part: less than the default
    # minimum of 64 KB is left for that part.
    err, _, msgs, _, _ = run("tospansfx", plain, exe, "--max", str(VOLUME), "--compat", "--min-free", "16384",
                             "--sfx-caption", "Spanned", "--sfx-dir", "C:\\Target")
    assert err == 0, msgs
    # Numbered parts even when ".z01" names were asked for: the stub's reader looks for those.
    names = sorted(p.name for p in (tmp_path / "set").iterdir())
    assert names == ["out.exe", "out001.zip", "out002.zip", "out003.zip", "out004.zip"]
    parts = [tmp_path / "set" / n for n in names[1:]]
    assert all(p.stat().st_size <= VOLUME for p in parts)
    # The first volume keeps room for the detached stub beside its part.
    assert parts[0].stat().st_size + exe.stat().st_size <= VOLUME

    # The executable: the stub, its settings block, then the set's central directory
    # and an end record on the disk after the last part.
    data = exe.read_bytes()
    stub = (BIN / "ZBSFX.BIN").read_bytes()[4:]
    assert data[:len(stub)] == stub
    assert data[len(stub):len(stub) + 4] == b"DZ\x00\x0c"
    block = struct.unpack_from("<H", data, len(stub) + 4)[0]
    start = len(stub) + block
    at, disk, cd_disk, total, cd_size, cd_offset = end_record(data)
    assert (disk, cd_disk, cd_offset) == (len(parts), len(parts), start)
    detached, end = central_records(data, start, total)
    assert end == at and cd_size == at - start
    last = parts[-1].read_bytes()
    lat, ldisk, lcd_disk, ltotal, _, lcd_offset = end_record(last)
    assert ldisk == len(parts) - 1 and ltotal == total
    assert lcd_disk == ldisk  # the directory of this small set lies on the last part
    assert detached == central_records(last, lcd_offset, ltotal)[0]

    # zip joins the parts under its own part names; the component joins them from the
    # parts and from the executable.
    (tmp_path / "zipnames").mkdir()
    for i, p in enumerate(parts[:-1]):
        (tmp_path / "zipnames" / ("out.z%02d" % (i + 1))).write_bytes(p.read_bytes())
    (tmp_path / "zipnames" / "out.zip").write_bytes(parts[-1].read_bytes())
    joined = tmp_path / "joined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(tmp_path / "zipnames" / "out.zip"), "--out", str(joined)],
                   check=True)
    check_peers(joined)
    assert entries(joined) == entries(plain)
    for source, back in ((tmp_path / "set" / "out.zip", tmp_path / "back.zip"), (exe, tmp_path / "back2.zip")):
        err, _, msgs, _, _ = run("readspan", source, back)
        assert err == 0, (source, msgs)
        assert entries(back) == entries(plain)
    # The settings block carries the texts (short: stored plain, in the order 1, 3, 2).
    assert data[len(stub) + 12:start].rstrip(b"\0") == b"\x01Spanned\0\x02C:\\Target"
    assert sfx_info(exe)[3] == 2067  # a detached stub of the current kind


def test_span_sfx_of_an_archive_that_fits_one_volume_is_an_ordinary_sfx(tmp_path):
    plain = plain_archive(tmp_path)
    (tmp_path / "out").mkdir()
    exe = tmp_path / "out" / "whole.exe"
    # No maximum volume size on a fixed drive: one volume holds everything.
    err, _, msgs, _, _ = run("tospansfx", plain, exe, "--trace")
    assert err == 0, msgs
    assert any("Too small for span sfx" in text for _, text in msgs)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["whole.exe"]
    r = subprocess.run(["unzip", "-t", str(exe)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout + r.stderr, r.stdout
    assert entries(exe) == entries(plain)


def test_span_sfx_refuses_a_set_named_like_its_source(tmp_path):
    # out.exe would put the set's last part over plain.zip while it is being read.
    plain = plain_archive(tmp_path)
    before = sha(plain)
    err, _, _, _, _ = run("tospansfx", plain, tmp_path / "plain.exe", "--max", str(VOLUME), "--compat")
    assert err == 11009
    assert sha(plain) == before
    assert not (tmp_path / "plain.exe").exists() and not (tmp_path / "plain.z01").exists()


SPAN = ("--max", str(VOLUME), "--compat", "--min-free", "16384")


def span_sfx_set(tmp_path):
    """plain.zip of the test tree and its spanned self-extracting set/out.exe."""
    plain = plain_archive(tmp_path)
    (tmp_path / "set").mkdir()
    exe = tmp_path / "set" / "out.exe"
    err, _, msgs, _, _ = run("tospansfx", plain, exe, *SPAN, "--sfx-caption", "Spanned")
    assert err == 0, msgs
    return plain, exe


def set_files(folder):
    return sorted(p.name for p in folder.iterdir())


def joined_by_zip(tmp_path, parts):
    """The numbered parts joined by `zip -s 0` under zip's own part names."""
    (tmp_path / "zipnames").mkdir()
    for i, p in enumerate(parts[:-1]):
        (tmp_path / "zipnames" / ("out.z%02d" % (i + 1))).write_bytes(p.read_bytes())
    (tmp_path / "zipnames" / "out.zip").write_bytes(parts[-1].read_bytes())
    joined = tmp_path / "joined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(tmp_path / "zipnames" / "out.zip"), "--out", str(joined)],
                   check=True)
    check_peers(joined)
    return joined


def check_detached_stub(exe, parts, stub_and_settings):
    """The executable keeps its stub and settings block, and holds the central directory of the
    set's last part, with its end record on the disk after the last part."""
    data = exe.read_bytes()
    assert data[:len(stub_and_settings)] == stub_and_settings
    at, disk, cd_disk, total, cd_size, cd_offset = end_record(data)
    assert (disk, cd_disk, cd_offset) == (len(parts), len(parts), len(stub_and_settings))
    last = parts[-1].read_bytes()
    _, _, _, ltotal, _, lcd_offset = end_record(last)
    assert ltotal == total
    assert central_records(data, cd_offset, total)[0] == central_records(last, lcd_offset, ltotal)[0]


def stub_prefix(exe):
    data = exe.read_bytes()
    stub = len((BIN / "ZBSFX.BIN").read_bytes()) - 4
    return data[:stub + struct.unpack_from("<H", data, stub + 4)[0]]


def contents(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def merge_source(tmp_path):
    source = tmp_path / "extra.zip"
    with zipfile.ZipFile(source, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("merged.txt", b"merged from another archive\n" * 400)
    return (source,)


# Each edit, its arguments and the entries it leaves (names from the plain archive's).
EDITS = [
    ("delete", lambda t: ("random.bin",), lambda c: {k: v for k, v in c.items() if k != "random.bin"}),
    ("rename", lambda t: ("random.bin=renamed.bin",),
     lambda c: {("renamed.bin" if k == "random.bin" else k): v for k, v in c.items()}),
    ("merge", merge_source, lambda c: dict(c, **{"merged.txt": b"merged from another archive\n" * 400})),
]


@pytest.mark.parametrize("edit,args,expect", EDITS, ids=[e[0] for e in EDITS])
def test_an_edit_of_a_span_sfx_rewrites_its_parts_and_its_detached_stub(tmp_path, edit, args, expect):
    plain, exe = span_sfx_set(tmp_path)
    prefix = stub_prefix(exe)
    before = set_files(exe.parent)
    err, _, msgs, _, _ = run(edit, exe, *SPAN, "--trace", *args(tmp_path))
    assert err == 0, msgs
    assert any(text == "Trace: Recreate detached SFX" for _, text in msgs)
    want = expect(contents(plain))
    names = set_files(exe.parent)
    if edit == "delete":  # the set shrinks: the old trailing parts are gone
        assert len(names) < len(before)
    assert names == ["out.exe"] + ["out%03d.zip" % i for i in range(1, len(names))]
    parts = [exe.parent / n for n in names[1:]]
    assert all(p.stat().st_size <= VOLUME for p in parts)
    assert parts[0].stat().st_size + exe.stat().st_size <= VOLUME
    check_detached_stub(exe, parts, prefix)
    assert sfx_info(exe)[3] == 2067
    assert contents(joined_by_zip(tmp_path, parts)) == want
    # The component reads the edited set through its executable.
    back = tmp_path / "back.zip"
    err, _, msgs, _, _ = run("readspan", exe, back)
    assert err == 0, msgs
    assert contents(back) == want


def test_add_to_a_span_sfx_writes_the_set_and_its_detached_stub_again(tmp_path):
    plain, exe = span_sfx_set(tmp_path)
    more = tmp_path / "more"
    more.mkdir()
    (more / "added.txt").write_bytes(b"added to the spanned sfx\n" * 50)
    err, cnt, msgs, _, _ = run("add", exe, *SPAN, "--sfx-caption", "Spanned", "--root", more, "added.txt")
    assert err == 0 and cnt == 1, msgs
    names = set_files(exe.parent)
    assert names == ["out.exe"] + ["out%03d.zip" % i for i in range(1, len(names))]
    parts = [exe.parent / n for n in names[1:]]
    check_detached_stub(exe, parts, stub_prefix(exe))
    # A new stub from the component's settings.
    assert b"\x01Spanned\0" in stub_prefix(exe)
    assert sfx_info(exe)[3] == 2067
    want = dict(contents(plain), **{"added.txt": b"added to the spanned sfx\n" * 50})
    assert contents(joined_by_zip(tmp_path, parts)) == want


def test_a_failed_rewrite_of_a_set_leaves_the_old_set_and_nothing_beside_it(tmp_path):
    plain, exe = span_sfx_set(tmp_path)
    # Smaller volumes need a fifth part; a locked file in the way of the new set's fifth
    # part stops the writing after four parts were written.
    blocker = exe.parent / "out005.zip"
    blocker.write_bytes(b"in the way")
    before = {p.name: sha(p) for p in exe.parent.iterdir()}
    err, _, msgs, _, _ = run("rename", exe, "--max", "65536", "--compat", "--min-free", "4096",
                             "--lock", blocker, "random.bin=renamed.bin")
    assert err != 0
    # The old set is untouched, and nothing of the new one, nor the edited archive, is left
    # beside it: the old set is the one whole copy.
    assert {p.name: sha(p) for p in exe.parent.iterdir()} == before
    assert not [text for ident, text in msgs if ident == 11009 and "ZI$" in text]
    back = tmp_path / "back.zip"
    assert run("readspan", exe, back)[0] == 0
    assert contents(back) == contents(plain)


def test_a_delete_from_a_split_set_writes_the_set_back_for_zip(tmp_path):
    split, joined = make_set(tmp_path, "100k")
    err, cnt, msgs, _, _ = run("delete", split, "--max", "102400", "--compat", "sub/text.txt")
    assert err == 0 and cnt == 1, msgs
    # Less data: the set's third part went with it.
    assert sorted(p.name for p in tmp_path.glob("set.z*")) == ["set.z01", "set.zip"]
    rejoined = tmp_path / "rejoined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(split), "--out", str(rejoined)], check=True)
    check_peers(rejoined)
    want = {k: v for k, v in contents(joined).items() if k != "sub/text.txt"}
    assert contents(rejoined) == want


def test_the_sfx_settings_read_back_through_a_detached_stub(tmp_path):
    plain = plain_archive(tmp_path)
    (tmp_path / "set").mkdir()
    exe = tmp_path / "set" / "out.exe"
    err, _, msgs, _, _ = run("tospansfx", plain, exe, *SPAN, "--sfx-caption", "Spanned setup",
                             "--sfx-dir", "C:\\Target", "--sfx-message", "1|Install now?",
                             "--sfx-options", "9", "--sfx-overwrite", "1")
    assert err == 0, msgs
    assert len(set_files(exe.parent)) > 2  # a set: the executable holds no entry data
    text, options, overwrite, kind = sfx_info(exe)
    assert text == {"caption": "Spanned setup", "dir": "C:\\Target", "cmd": "",
                    "message": "1|Install now?", "regfail": ""}
    assert (options, overwrite, kind) == (9, 1, 2067)


def zip_comment(data):
    at = data.rfind(b"PK\x05\x06")
    length = struct.unpack_from("<H", data, at + 20)[0]
    assert at + 22 + length == len(data)
    return at, data[at + 22:]


def test_a_comment_set_through_a_detached_stub_reaches_both_end_records(tmp_path):
    plain, exe = span_sfx_set(tmp_path)
    parts = [exe.parent / n for n in set_files(exe.parent)[1:]]
    before = {p: zip_comment(p.read_bytes())[0] for p in (exe, parts[-1])}
    old = {p.name: p.read_bytes() for p in parts[:-1]}
    res = zblist("comment", exe, b"Set comment".hex())[0]
    assert res == {"err": 0, "comment": b"Set comment".hex()}
    # The last part's end record and the executable's copy of it, patched in place.
    for p, at in before.items():
        data = p.read_bytes()
        assert zip_comment(data) == (at, b"Set comment"), p.name
    assert {p.name: p.read_bytes() for p in parts[:-1]} == old
    # The component reads it through the executable and through the parts, unzip from the
    # executable and from the set zip joins.
    for name in (exe, exe.parent / "out.zip"):
        assert zblist("open", name)[0]["comment"] == b"Set comment".hex(), name
    joined = joined_by_zip(tmp_path, parts)
    assert contents(joined) == contents(plain)
    for f in (exe, joined):
        r = subprocess.run(["unzip", "-z", str(f)], capture_output=True)
        assert r.stdout.splitlines()[1:] == [b"Set comment"], (f, r.stdout)
