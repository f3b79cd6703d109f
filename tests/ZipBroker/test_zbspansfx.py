"""Spanned self-extracting archives, black-box through bin/zbadd.exe: ConvertToSpanSFX writes
the set (".z01 ... .zip" parts) and a detached executable holding the stub of the tests, its
settings block and a copy of the set's central directory. zip joins the parts; the component
reads the set back from the parts and from the executable.
"""
import struct
import subprocess

from test_zbadd import BIN, check_peers, run
from test_zbsfx import sfx_info
from test_zbspan import entries, plain_archive, sha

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
