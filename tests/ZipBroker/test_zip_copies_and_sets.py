"""Raw copies out of an archive another writer changed, the component's own one-part sets,
the names a set is joined or split under, and a merge that would ask on a clash, unattended.

A raw copy (merge, copy out, with or without delete from the source) takes an entry's data
and local header byte for byte under the entry's central record: each local header it copies
must be the one that record describes, else the road refuses before the destination changes
(byte for byte as before); what it does write, unzip, 7z and Python's zipfile read whole.
"""
import io
import os
import random
import struct
import subprocess
import zipfile
import zlib

import pytest

from test_zbadd import run
from test_zip_case_names import peer_views
from test_zip_stale_model import THREE, contents, kept, write_zip  # noqa: F401 (fixture)

OLD_A = b"alpha, the first of them\n" * 40
NEW_A = b"ALPHA, the other writer!\n" * 40  # as long, another CRC
OTHER = {"c.txt": b"charlie\n" * 70, "big.bin": random.Random(57).randbytes(150000)}


def stored_archive(path):
    """a.txt stored (its bytes lie in the file as they are), the rest deflated."""
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr(zipfile.ZipInfo("a.txt", (2020, 5, 6, 7, 8, 10)), OLD_A, zipfile.ZIP_STORED)
        for name, data in OTHER.items():
            zf.writestr(zipfile.ZipInfo(name, (2020, 5, 6, 7, 8, 10)), data, zipfile.ZIP_DEFLATED)
    os.utime(path, (1600000000, 1600000000))
    return [path]


def zip_s_set(path):
    """The same entries as a set of `zip -s` (parts .z01 ... .zip), a.txt in the first."""
    plain = path.with_name("plain-for-set.zip")
    stored_archive(plain)
    subprocess.run(["zip", "-q", "-s", "64k", str(plain), "--out", str(path)], check=True,
                   timeout=60)
    plain.unlink()
    parts = sorted(path.parent.glob(path.stem + ".z[0-9]*")) + [path]
    assert len(parts) >= 2
    return parts


def component_set(path):
    """The same entries as a set the component writes (numbered parts)."""
    plain = path.with_name("plain-for-set.zip")
    stored_archive(plain)
    err, _, msgs, _, _ = run("writespan", plain, path, "--max", "65536")
    assert err == 0, msgs
    plain.unlink()
    parts = sorted(path.parent.glob(path.stem + "[0-9][0-9][0-9].zip"))
    assert len(parts) >= 2
    return parts


SOURCES = {"one-file": stored_archive, "zip-s-set": zip_s_set, "component-set": component_set}


def replace_in_place(parts):
    """Another writer puts other bytes of the same length in place of a.txt's, its CRC with
    them in both headers; every file keeps its identity, size and time."""
    old_crc, new_crc = (struct.pack("<I", zlib.crc32(d)) for d in (OLD_A, NEW_A))
    data = crcs = 0
    for p in parts:
        b = p.read_bytes()
        data, crcs = data + b.count(OLD_A), crcs + b.count(old_crc)
        changed = b.replace(OLD_A, NEW_A).replace(old_crc, new_crc)
        if changed != b:
            st = os.stat(p)
            with open(p, "r+b") as f:
                f.write(changed)
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert (data, crcs) == (1, 2)


def joined(kept_component, parts, tmp):
    """name -> bytes of what the source holds (a set joined by the component's ReadSpan)."""
    if len(parts) == 1:
        return contents(parts[0])
    out = tmp / "joined.zip"
    if out.exists():
        out.unlink()
    err, _, _, _ = kept_component.do("readspan", out)
    assert err == 0
    return contents(out)


# road: the kept component's line for (destination, name), whether the source loses it
ROADS = {
    "merge-out": (lambda dest, name: ("mergeout", dest, name), False),
    "copy-keep": (lambda dest, name: ("copykeep", dest, name), False),
    "copy-delete": (lambda dest, name: ("copyout", dest, name), True),
}


@pytest.mark.parametrize("name", ["a.txt", "c.txt"])
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_raw_copy_never_puts_an_entry_record_over_other_data(source, road, name, kept, tmp_path):
    parts = SOURCES[source](tmp_path / "t.zip")
    err, _, _, _ = kept.do("open", tmp_path / "t.zip")
    assert err == 0
    replace_in_place(parts)
    now = {p: p.read_bytes() for p in parts}
    held = dict(OTHER, **{"a.txt": NEW_A})
    dest = write_zip(tmp_path / "dest.zip", {"kept.txt": b"kept\n"})
    dest_before = dest.read_bytes()
    line, loses = ROADS[road]
    err, _, _, msgs = kept.do(*line(dest, name))
    if err != 0:
        # refused before anything was written: the destination and the source as they were
        assert dest.read_bytes() == dest_before
        assert {p: p.read_bytes() for p in parts} == now
        return
    # a copy answered 0 only with the data that stand in the file, read whole by every peer
    want = {"kept.txt": b"kept\n", name: held[name]}
    for peer, got in peer_views(dest, tmp_path / "peers").items():
        assert got == want, peer
    if not loses:
        assert {p: p.read_bytes() for p in parts} == now
    else:
        assert joined(kept, parts, tmp_path) == {n: d for n, d in held.items() if n != name}


# ---- the component's own one-part set ---------------------------------------------------------

@pytest.mark.parametrize("second", ["add", "stream"])
@pytest.mark.parametrize("reader", ["same", "new"])
def test_a_spanned_add_onto_the_components_own_one_part_set(reader, second, kept, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "one.txt").write_bytes(b"the first file\n" * 30)
    (root / "two.txt").write_bytes(b"the second file\n" * 30)
    arc = tmp_path / "t.zip"
    kept.do("open", arc)  # no file yet
    err, _, _, msgs = kept.do("add", root, "one.txt", "span")
    assert err == 0, msgs
    assert arc.read_bytes()[:4] == b"PK\x07\x08"  # a set of one part
    if reader == "new":
        assert kept.do("open", arc)[0] == 0
    if second == "add":
        err, _, _, msgs = kept.do("add", root, "two.txt", "span")
        added = {"two.txt": b"the second file\n" * 30}
    else:
        err, _, _, msgs = kept.do("stream", "s.txt", "span")
        added = {"s.txt": b"streamed"}
    assert err == 0, msgs
    r = subprocess.run(["unzip", "-t", str(arc)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert contents(arc) == dict({"one.txt": b"the first file\n" * 30}, **added)
    # and the component reads back what it wrote
    assert kept.do("open", arc)[0] == 0
    assert sorted(kept.do("list")[2]) == sorted(["one.txt"] + list(added))


# ---- a set is joined or split under a name that is none of its own parts -----------------------

@pytest.mark.parametrize("op,target", [("readspan", 0), ("readspan", 1), ("readspan", -1),
                                       ("writespan", 0), ("writespan", 1), ("writespan", -1),
                                       ("writespan", "set")])
def test_a_set_is_never_written_over_one_of_its_own_parts(op, target, kept, tmp_path):
    parts = component_set(tmp_path / "t.zip")
    before = {p: p.read_bytes() for p in parts}
    out = tmp_path / "t.zip" if target == "set" else parts[target]
    assert kept.do("open", tmp_path / "t.zip")[0] == 0
    err, _, _, _ = kept.do(op, out)
    assert err != 0
    assert {p: p.read_bytes() for p in parts} == before
    assert sorted(tmp_path.iterdir()) == sorted(parts)
    # another name is taken
    err, _, _, _ = kept.do(op, tmp_path / "other.zip")
    assert err == 0
    if op == "readspan":
        assert contents(tmp_path / "other.zip") == dict(OTHER, **{"a.txt": OLD_A})


# ---- unattended, a merge never waits on a box ----------------------------------------------------

def test_an_unattended_merge_set_to_confirm_keeps_the_destination_without_a_box(kept, tmp_path):
    arc = write_zip(tmp_path / "t.zip", {"a.txt": b"ours\n", "b.txt": b"b\n"})
    src = write_zip(tmp_path / "src.zip", {"a.txt": b"theirs\n", "new.txt": b"new\n"})
    assert kept.do("open", arc)[0] == 0
    err, _, _, msgs = kept.do("mergeconfirm", src)  # the driver waits 60 s at most
    assert err == 0, msgs
    # nobody could answer: the clash keeps the destination's entry, the rest is copied
    assert contents(arc) == {"a.txt": b"ours\n", "b.txt": b"b\n", "new.txt": b"new\n"}
    # a source of clashes only has nothing to copy
    err, _, _, _ = kept.do("mergeconfirm", write_zip(tmp_path / "clash.zip", {"b.txt": b"x\n"}))
    assert err != 0
    assert contents(arc) == {"a.txt": b"ours\n", "b.txt": b"b\n", "new.txt": b"new\n"}
