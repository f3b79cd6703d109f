"""Adding and editing keep what an archive holds: names that differ only in case, every old
entry (or nothing is written), the whole archive comment, streams from their start, and
local and central headers that say the same. bin/zbadd.exe runs each operation under wine;
unzip, 7z and Python's zipfile judge the result.
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_zbadd import BIN, WINE_RUN, check_peers, run, sha, winpath  # noqa: E402


def folder_state(folder):
    """Every file of the folder with its hash: failures must leave exactly this."""
    return {p.name: sha(p) for p in Path(folder).iterdir() if p.is_file()}


def headers_disagree(path):
    """Fields that stand in both the local and the central header of an entry and differ
    there: [(name, field, local, central)]. Only the headers are read: the archive may be
    larger than 4 GiB."""
    found = []
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        for i in z.infolist():
            f.seek(i.header_offset)
            head = f.read(30)
            assert head[:4] == b"PK\x03\x04", i.filename
            needed, flags, method, t, d, crc = struct.unpack("<HHHHHI", head[4:18])
            n = struct.unpack("<H", head[26:28])[0]
            local = {"needed": needed, "flags": flags, "method": method, "time": t, "date": d,
                     "name": f.read(n)}
            central = {"needed": i.extract_version, "flags": i.flag_bits, "method": i.compress_type,
                       "time": (i.date_time[3] << 11) | (i.date_time[4] << 5) | (i.date_time[5] // 2),
                       "date": ((i.date_time[0] - 1980) << 9) | (i.date_time[1] << 5) | i.date_time[2],
                       "name": i.orig_filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")}
            if not flags & 8:
                local["crc"], central["crc"] = crc, i.CRC
            for k in local:
                if local[k] != central[k]:
                    found.append((i.filename, k, local[k], central[k]))
    return found


def ten_entries(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(10):
            z.writestr("f%d.txt" % i, ("entry %d\n" % i).encode() * 50)


def central_offsets(path):
    data = Path(path).read_bytes()
    at, found = 0, []
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0:
            return found
        found.append(at)
        at += 4


# ---- an old archive that cannot be read whole is left alone --------------------------------------

def damage_fourth_signature(path):
    data = bytearray(path.read_bytes())
    data[central_offsets(path)[3] + 1] ^= 0x20
    path.write_bytes(bytes(data))


def claim_eleven(path):
    data = bytearray(path.read_bytes())
    eoc = data.rfind(b"PK\x05\x06")
    struct.pack_into("<HH", data, eoc + 8, 11, 11)
    path.write_bytes(bytes(data))


def claim_nine(path):
    data = bytearray(path.read_bytes())
    eoc = data.rfind(b"PK\x05\x06")
    struct.pack_into("<HH", data, eoc + 8, 9, 9)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damage", [damage_fourth_signature, claim_eleven, claim_nine])
def test_add_onto_a_damaged_central_directory_refuses_and_changes_nothing(tmp_path, damage):
    out = tmp_path / "ten.zip"
    ten_entries(out)
    damage(out)
    src = tmp_path / "src"
    src.mkdir()
    (src / "new.txt").write_bytes(b"new\n")
    before = folder_state(tmp_path)
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "new.txt")
    assert err != 0 and cnt == 0, msgs
    assert folder_state(tmp_path) == before
    assert sorted(os.listdir(src)) == ["new.txt"]


def test_an_edit_keeps_the_entries_an_end_record_does_not_count(tmp_path):
    out = tmp_path / "ten.zip"
    ten_entries(out)
    claim_nine(out)
    err, _, msgs, _, _ = run("delete", out, "f0.txt")
    assert err == 0, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["f%d.txt" % i for i in range(1, 10)]


def test_a_directory_size_that_lies_loses_no_entry(tmp_path):
    # The size claims less than the directory holds; every header is still there and read.
    out = tmp_path / "ten.zip"
    ten_entries(out)
    data = bytearray(out.read_bytes())
    eoc = data.rfind(b"PK\x05\x06")
    size = struct.unpack_from("<I", data, eoc + 12)[0]
    struct.pack_into("<I", data, eoc + 12, size - 10)
    out.write_bytes(bytes(data))
    src = tmp_path / "src"
    src.mkdir()
    (src / "new.txt").write_bytes(b"new\n")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "new.txt")
    assert cnt == 1, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        assert sorted(z.namelist()) == sorted(["f%d.txt" % i for i in range(10)] + ["new.txt"])


# ---- names that differ only in case ----------------------------------------------------------------

def test_files_differing_in_case_only_are_both_added(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "Case.txt").write_bytes(b"upper\n")
    (src / "case.txt").write_bytes(b"lower\n" * 3)
    (src / "other.txt").write_bytes(b"other\n")
    out = tmp_path / "c.zip"
    err, cnt, msgs, skips, _ = run("add", out, "--root", src, "*.*")
    assert err == 0 and cnt == 3 and not skips, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        assert sorted(z.namelist()) == ["Case.txt", "case.txt", "other.txt"]
        assert z.read("Case.txt") == b"upper\n" and z.read("case.txt") == b"lower\n" * 3
    # Added again: each replaces its own entry, none is doubled.
    (src / "case.txt").write_bytes(b"lower again\n")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "*.*")
    assert err == 0 and cnt == 3, msgs
    with zipfile.ZipFile(out) as z:
        assert sorted(z.namelist()) == ["Case.txt", "case.txt", "other.txt"]
        assert z.read("Case.txt") == b"upper\n" and z.read("case.txt") == b"lower again\n"


def test_a_name_in_another_case_still_replaces_its_entry(tmp_path):
    # Windows names: README.TXT on disk is the entry readme.txt of the archive.
    out = tmp_path / "r.zip"
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("readme.txt", b"old\n")
        z.writestr("keep.txt", b"keep\n")
    src = tmp_path / "src"
    src.mkdir()
    (src / "README.TXT").write_bytes(b"new\n")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "README.TXT")
    assert err == 0 and cnt == 1, msgs
    with zipfile.ZipFile(out) as z:
        assert sorted(z.namelist()) == ["README.TXT", "keep.txt"]
        assert z.read("README.TXT") == b"new\n"


def two_cases(path, lower=b"lower\n"):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("A.txt", b"upper\n")
        z.writestr("a.txt", lower)
        z.writestr("b.txt", b"b\n")


def test_delete_takes_the_entry_of_exactly_that_name(tmp_path):
    out = tmp_path / "d.zip"
    two_cases(out)
    err, _, msgs, _, _ = run("delete", out, "a.txt")
    assert err == 0, msgs
    check_peers(out)
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["A.txt", "b.txt"]
        assert z.read("A.txt") == b"upper\n"


def test_merge_always_replaces_the_entry_of_exactly_that_name(tmp_path):
    dst = tmp_path / "dst.zip"
    two_cases(dst)
    src = tmp_path / "src.zip"
    with zipfile.ZipFile(src, "w") as z:
        z.writestr("a.txt", b"from source\n")
    err, _, msgs, _, _ = run("merge", dst, src, "--merge-opt", "1")  # mrgAlways
    assert err == 0, msgs
    check_peers(dst)
    with zipfile.ZipFile(dst) as z:
        assert sorted(z.namelist()) == ["A.txt", "a.txt", "b.txt"]
        assert z.read("A.txt") == b"upper\n" and z.read("a.txt") == b"from source\n"


# ---- the archive comment --------------------------------------------------------------------------

@pytest.mark.parametrize("length", [2049, 65535])
def test_add_keeps_the_whole_archive_comment(tmp_path, length):
    comment = bytes((i * 7 + 32) % 95 + 32 for i in range(length))
    out = tmp_path / "k.zip"
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("first.txt", b"first\n")
        z.comment = comment
    src = tmp_path / "src"
    src.mkdir()
    for name in ("a.txt", "b.txt"):  # twice: the second add starts from our own archive
        (src / name).write_bytes(name.encode())
        err, cnt, msgs, _, _ = run("add", out, "--root", src, name)
        assert err == 0 and cnt == 1, msgs
        check_peers(out)
        with zipfile.ZipFile(out) as z:
            assert z.comment == comment


# ---- streams are packed whole, from their start ---------------------------------------------------

def test_streams_left_at_their_end_are_packed_whole(tmp_path):
    data = os.urandom(50000) + b"text " * 10000
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    packed = tmp_path / "packed.bin"
    err, cnt, msgs, _, _ = run("pack", src, packed, "--at-end")
    assert err == 0 and cnt == 1, msgs
    p = packed.read_bytes()
    assert struct.unpack("<I", p[2:6])[0] == zlib.crc32(data)
    assert zlib.decompress(p[6:], -15) == data
    back = tmp_path / "back.bin"
    err, cnt, msgs, _, _ = run("unpack", packed, back, "--at-end")
    assert err == 0 and cnt == 1, msgs
    assert back.read_bytes() == data
    raw = tmp_path / "raw.bin"
    err, _, msgs, _, other = run("deflate", src, raw, "2", "--at-end")
    assert err == 0, msgs
    assert zlib.decompress(raw.read_bytes(), -15) == data
    crc = [l for l in other if l.startswith("CRC ")][0].split()[1]
    assert int(crc, 16) == zlib.crc32(data)
    err, _, msgs, _, _ = run("undeflate", raw, back, "2", crc, "--at-end")
    assert err == 0, msgs
    assert back.read_bytes() == data
    out = tmp_path / "s.zip"
    err, cnt, msgs, _, _ = run("addstream", out, "s.bin", src, "--at-end")
    assert err == 0 and cnt == 1, msgs
    with zipfile.ZipFile(out) as z:
        assert z.read("s.bin") == data


# ---- local and central headers agree ---------------------------------------------------------------

def stored_by_python(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:  # "version needed" 2.0
        for i in range(4):
            z.writestr("s%d.bin" % i, os.urandom(300))


def stored_by_zip(path, tmp):
    d = tmp / "zsrc"
    d.mkdir()
    for i in range(4):
        (d / ("s%d.bin" % i)).write_bytes(os.urandom(300))
    subprocess.run(["zip", "-q0", str(path)] + ["s%d.bin" % i for i in range(4)], cwd=d, check=True)


def stored_by_us(path, tmp):
    d = tmp / "usrc"
    d.mkdir()
    for i in range(4):
        (d / ("s%d.bin" % i)).write_bytes(os.urandom(300))  # deflated, then stored
    err, _, msgs, _, _ = run("add", path, "--root", d, "*.*")
    assert err == 0, msgs


@pytest.mark.parametrize("maker", ["python", "zip", "ours"])
@pytest.mark.parametrize("edit", ["delete", "rename", "add"])
def test_edits_keep_local_and_central_headers_in_agreement(tmp_path, maker, edit):
    out = tmp_path / "s.zip"
    {"python": lambda: stored_by_python(out), "zip": lambda: stored_by_zip(out, tmp_path),
     "ours": lambda: stored_by_us(out, tmp_path)}[maker]()
    assert headers_disagree(out) == []
    if edit == "delete":
        err, _, msgs, _, _ = run("delete", out, "s1.bin")
    elif edit == "rename":
        err, _, msgs, _, _ = run("rename", out, "s2.bin=renamed.bin")
    else:
        more = tmp_path / "more"
        more.mkdir()
        (more / "n.txt").write_bytes(b"n" * 1000)
        err, _, msgs, _, _ = run("add", out, "--root", more, "n.txt")
    assert err == 0, msgs
    check_peers(out)
    assert headers_disagree(out) == []


# ---- the encoding of new names (EncodeAs) -----------------------------------------------------------

def raw_names(path):
    """name bytes, the UTF-8 flag, the host of "version made by" and whether a 0x7075 block is
    there, per entry."""
    data = Path(path).read_bytes()
    found = []
    for at in central_offsets(path):
        made, _, flags = struct.unpack_from("<HHH", data, at + 4)
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        name = data[at + 46:at + 46 + n]
        extra = data[at + 46 + n:at + 46 + n + m]
        found.append((name, flags & 0x800, made >> 8, b"up" if b"\x75\x70" in extra else b""))
    return found


@pytest.mark.parametrize("encode_as,stored,flag,host,upath", [
    (1, "caf\u00e9.txt".encode("cp1252"), 0, 11, b""),     # zeoNone: the ANSI code page, NTFS host
    (2, "caf\u00e9.txt".encode("cp437"), 0, 0, b""),       # zeoOEM
    (3, "caf\u00e9.txt".encode("utf-8"), 0x800, 0, b""),   # zeoUTF8
    (4, "caf\u00e9.txt".encode("cp437"), 0, 0, b"up"),     # zeoUPath
])
def test_encode_as_chooses_how_new_names_are_stored(tmp_path, encode_as, stored, flag, host, upath):
    src = tmp_path / "src"
    src.mkdir()
    (src / "caf\u00e9.txt").write_bytes(b"accent\n")
    out = tmp_path / "e.zip"
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--encode-as", str(encode_as), "*.*")
    assert err == 0 and cnt == 1, msgs
    check_peers(out)
    assert raw_names(out) == [(stored, flag, host, upath)]
    assert headers_disagree(out) == []


def test_an_end_record_that_moves_alone_to_the_last_volume_claims_no_entries_there(tmp_path):
    plain = tmp_path / "p.zip"
    with zipfile.ZipFile(plain, "w") as z:
        for i in range(3):
            z.writestr("r%d.bin" % i, os.urandom(40000))
    (tmp_path / "set").mkdir()
    target = tmp_path / "set" / "out.zip"
    # room for the spanning marker and everything but the last bytes of the end record
    size = plain.stat().st_size + 4 - 22 + 10
    err, _, msgs, _, _ = run("writespan", plain, target, "--max", str(size))
    assert err == 0, msgs
    parts = sorted((tmp_path / "set").iterdir())
    tail = parts[-1].read_bytes()
    assert len(parts) == 2 and len(tail) == 22 and tail[:4] == b"PK\x05\x06"
    assert struct.unpack_from("<HHHH", tail, 4) == (1, 0, 0, 3)  # disk, cd disk, here, total
    back = tmp_path / "back.zip"
    err, _, msgs, _, _ = run("readspan", target, back)
    assert err == 0, msgs
    check_peers(back)


# ---- AddVolume and AddVersion ------------------------------------------------------------------------

def test_add_version_says_it_adds_none_and_a_drive_without_a_label_adds_no_label(tmp_path):
    # (Wine gives no volume label for a folder drive: the label entry itself is written only
    # where the drive has one.)
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"a\n")
    out = tmp_path / "v.zip"
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--volume", "--version", "a.txt")
    assert err == 0 and cnt == 1, msgs
    assert any(i == 0 and "version" in t for i, t in msgs), msgs
    assert any(i == 0 and "no volume label" in t for i, t in msgs), msgs
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["a.txt"]


def test_a_volume_label_entry_is_kept_on_add_and_never_extracted_as_a_file(tmp_path):
    out = tmp_path / "l.zip"
    with zipfile.ZipFile(out, "w") as z:
        label = zipfile.ZipInfo("OLDLABEL", (2020, 1, 1, 0, 0, 0))
        label.external_attr = 0x08
        label.create_system = 0
        z.writestr(label, b"")
        z.writestr("a.txt", b"a\n")
    src = tmp_path / "src"
    src.mkdir()
    (src / "b.txt").write_bytes(b"b\n")
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "b.txt")
    assert err == 0 and cnt == 1, msgs
    with zipfile.ZipFile(out) as z:
        assert [(i.filename, i.external_attr & 0x18) for i in z.infolist()] == [
            ("OLDLABEL", 0x08), ("a.txt", 0), ("b.txt", 0)]
    dest = tmp_path / "x"
    dest.mkdir()
    r = subprocess.run([str(WINE_RUN), str(BIN / "zbextract.exe"), winpath(out), winpath(dest) + "\\"],
                       cwd=BIN, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout
    assert sorted(p.name for p in dest.iterdir()) == ["a.txt", "b.txt"]


# Writes, rewrites and tests 4 GiB: minutes under wine on a busy 2-core machine.
@pytest.mark.timeout(900)
def test_entries_past_4gib_say_the_same_version_in_both_headers(big_room):
    # A stored 4 GiB entry first: what follows starts past 4 GiB and takes a Zip64 offset.
    src = big_room / "src"
    src.mkdir()
    with open(src / "big.bin", "wb") as f:  # sparse: reads as zeros
        f.truncate(4 * 1024**3 + 1000)
    (src / "after.txt").write_bytes(b"after\n" * 100)
    (src / "last.txt").write_bytes(b"last\n" * 100)
    out = big_room / "big.zip"
    err, cnt, msgs, _, _ = run("add", out, "--root", src, "--level", "0", "big.bin", "after.txt",
                               "last.txt", timeout=900)
    assert err == 0 and cnt == 3, msgs
    with zipfile.ZipFile(out) as z:
        assert z.getinfo("last.txt").header_offset > 0xFFFFFFFF
    assert headers_disagree(out) == []
    # an edit copies the entries past 4 GiB with their local headers
    err, _, msgs, _, _ = run("delete", out, "after.txt", timeout=900)
    assert err == 0, msgs
    assert headers_disagree(out) == []
    r = subprocess.run(["unzip", "-tq", str(out)], capture_output=True, timeout=900)
    assert r.returncode == 0, r.stdout
