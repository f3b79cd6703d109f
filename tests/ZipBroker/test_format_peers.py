"""The zip model against real peers: archives made by zip, 7z, bsdtar and Python's zipfile
are listed as those peers see them; archives the model writes pass the peers' tests and keep
the entries they copy byte for byte; hostile archives made here are refused."""
import os
import subprocess
import sys
import zipfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]
from zbpeers import (ZBLIST, checked_by_peers, listing, model_view, python_view, raw_entries,  # noqa: E402
                     require_zblist, text, winpath, zblist)  # noqa: F401
from ziprecords import (central_header, end_record, local_header, patch, simple_zip, zip64_end,  # noqa: E402
                        zip64_end_record, zip64_extra, zip64_locator)


pytestmark = pytest.mark.usefixtures("require_zblist")

UTF8_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "sub" / "deep").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "a.txt").write_bytes(b"alpha\n" * 100)
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 40)
    (src / "sub" / "deep" / "c.TXT").write_bytes(b"")
    (src / "readme").write_bytes(b"no extension")
    return src


def run(cmd, cwd, env=None):
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, env=env, timeout=120)


def assert_same_as_python(path):
    entries, summary = listing(path)
    assert summary["err"] == 0, summary
    py, comment = python_view(path)
    assert model_view(entries) == py
    assert bytes.fromhex(summary["comment"]) == comment
    return entries, summary


MAKERS = {
    "zip": lambda out, src: run(["zip", "-q", "-r", out, "."], src),
    "zip-stored": lambda out, src: run(["zip", "-q", "-r", "-0", out, "."], src),
    "zip-zip64": lambda out, src: run(["zip", "-q", "-r", "-fz", out, "."], src),
    "7z": lambda out, src: run(["7z", "a", "-tzip", out, "."], src),
    "bsdtar": lambda out, src: run(["bsdtar", "--format", "zip", "-cf", out] + sorted(os.listdir(src)), src),
    "python": lambda out, src: _python_zip(out, src),
}


def _python_zip(out, src):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for root, dirs, files in os.walk(src):
            for d in sorted(dirs):
                zf.write(os.path.join(root, d), os.path.relpath(os.path.join(root, d), src))
            for f in sorted(files):
                zf.write(os.path.join(root, f), os.path.relpath(os.path.join(root, f), src))


@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_peer_archives_list_as_the_peers_see_them(maker, tree, tmp_path):
    out = str(tmp_path / "t.zip")
    MAKERS[maker](out, str(tree))
    entries, summary = assert_same_as_python(out)
    names = {text(e["name"]) for e in entries}
    assert "sub\\deep\\c.TXT" in names
    assert summary["zip64"] == (maker == "zip-zip64")
    assert not any(e["unsafe"] for e in entries)


def test_archive_comment_and_entry_comments(tree, tmp_path):
    out = str(tmp_path / "c.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    subprocess.run(["zip", "-z", out], input=b"an archive comment\n.\n", check=True, capture_output=True)
    with zipfile.ZipFile(out, "a") as zf:
        zf.comment = b"archive comment \xe2\x82\xac"
    entries, summary = assert_same_as_python(out)
    assert bytes.fromhex(summary["comment"]) == b"archive comment \xe2\x82\xac"


def test_utf8_names_from_zip_and_python(tmp_path):
    src = tmp_path / "u"
    src.mkdir()
    names = ["caf\u00e9.txt", "\u4e2d\u6587.txt", "\u00fcber/\u00e9t\u00e9.md"]
    for n in names:
        p = src / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(n.encode())
    info_zip = str(tmp_path / "iz.zip")
    run(["zip", "-q", "-r", info_zip, "."], str(src), env=UTF8_ENV)
    py_zip = str(tmp_path / "py.zip")
    with zipfile.ZipFile(py_zip, "w") as zf:
        for n in names:
            zf.writestr(n, n.encode())
    for path in (info_zip, py_zip):
        entries, summary = listing(path)
        assert summary["err"] == 0
        got = {text(e["name"]).replace("\\", "/") for e in entries}
        for n in names:
            assert n in got, (path, got)


def test_python_zip64_with_more_than_65535_entries_and_data_descriptors(tmp_path):
    out = str(tmp_path / "many.zip")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as zf:
        for i in range(70000):
            zf.writestr("f%05d" % i, b"")
    entries, summary = listing(out)
    assert summary["err"] == 0 and summary["count"] == 70000 and summary["zip64"]
    assert text(entries[69999]["name"]) == "f69999"
    # Written back with one entry fewer, the count still needs the Zip64 end records.
    res = zblist("delete", out, "f00001")[0]
    assert res["err"] == 0 and res["success"] == 1
    assert checked_by_peers(out) == []
    with zipfile.ZipFile(out) as zf:
        names = zf.namelist()
    assert len(names) == 69999 and "f00001" not in names and names[-1] == "f69999"
    entries, summary = listing(out)
    assert summary["count"] == 69999 and summary["zip64"]
    # Streamed entries carry data descriptors (flag bit 3).
    dd = str(tmp_path / "dd.zip")
    with open(dd, "wb") as raw:
        class Unseekable:
            def __init__(self, f):
                self.f = f
            def write(self, b):
                return self.f.write(b)
            def flush(self):
                self.f.flush()
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as zf:
            for i in range(3):
                with zf.open("s%d.txt" % i, "w") as w:
                    w.write(b"streamed %d\n" % i * 50)
    entries, summary = assert_same_as_python(dd)
    assert all(e["flag"] & 8 for e in entries)


def test_sizes_over_4gib_described_by_zip64_records(tmp_path):
    """A stored 5 GiB entry whose data is a hole of a sparse file; only the records are written."""
    size = 5 * 1024 ** 3
    name = b"huge.bin"
    out = tmp_path / "huge.zip"
    z64 = zip64_extra(size, size)
    loc = local_header(name, 0x12345678, 0xFFFFFFFF, 0xFFFFFFFF, extra=z64, needed=45)
    with open(out, "wb") as f:
        f.write(loc)
        f.seek(len(loc) + size)
        cen_at = f.tell()
        cen = central_header(name, 0x12345678, 0xFFFFFFFF, 0xFFFFFFFF, 0, extra=z64, needed=45)
        f.write(cen)
        at = f.tell()
        f.write(zip64_end(1, len(cen), cen_at, at))
        f.write(end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF))
    entries, summary = listing(out)
    assert summary["err"] == 0 and summary["zip64"]
    assert entries[0]["usize"] == size and entries[0]["csize"] == size
    with zipfile.ZipFile(out) as zf:
        assert zf.infolist()[0].file_size == size


SELECTIONS = [
    (["*.txt"], [], {"a.txt", "sub\\deep\\c.TXT"}),
    (["*.*"], ["*.txt"], {"sub\\b.bin", "readme", "sub\\", "sub\\deep\\", "empty\\"}),
    # Folder-only entries take part only in "*" and "*.*" (UseDirOnlyEntries is off).
    (["sub\\*"], [], {"sub\\b.bin", "sub\\deep\\c.TXT"}),
    (["*."], [], {"readme"}),
    (["SUB\\?.BIN|A.TXT"], [], {"sub\\b.bin", "a.txt"}),
    (["readme", "nothing.here"], [], {"readme"}),
]


@pytest.mark.parametrize("specs,excl,want", SELECTIONS)
def test_wildcard_selection(specs, excl, want, tree, tmp_path):
    out = str(tmp_path / "s.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    args = list(specs)
    for x in excl:
        args += ["-x", x]
    res = zblist("select", out, *args)[0]
    assert {text(n) for n in res["include"]} == want


def test_delete_rewrites_an_archive_the_peers_accept(tree, tmp_path):
    out = str(tmp_path / "d.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    before = raw_entries(out)
    res = zblist("delete", out, "*.txt", "nothing.here")[0]
    assert res["err"] == 0 and res["success"] == 2
    assert {text(n) for n in res["include"]} == {"a.txt", "sub\\deep\\c.TXT"}
    assert [text(n) for n in res["exclude"]] == ["nothing.here"]
    assert checked_by_peers(out) == []
    after = raw_entries(out)
    assert set(after) == set(before) - {"a.txt", "sub/deep/c.TXT"}
    for name, data in after.items():
        assert data == before[name], name
    assert_same_as_python(out)
    assert not [f for f in os.listdir(tmp_path) if f.startswith("ZI$")]


@pytest.mark.parametrize("maker", ["zip-zip64", "bsdtar", "7z"])
def test_delete_keeps_entries_of_other_makers(maker, tree, tmp_path):
    out = str(tmp_path / "m.zip")
    MAKERS[maker](out, str(tree))
    before = raw_entries(out)
    res = zblist("delete", out, "readme")[0]
    assert res["err"] == 0 and res["success"] == 1
    assert checked_by_peers(out) == []
    after = raw_entries(out)
    assert set(after) == set(before) - {"readme"}
    for name, data in after.items():
        assert data == before[name], name


def test_delete_everything_removes_the_archive_and_nothing_selected_writes_nothing(tree, tmp_path):
    out = str(tmp_path / "e.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    original = open(out, "rb").read()
    res = zblist("delete", out, "nothing.*")[0]
    assert res["err"] == 10401
    assert open(out, "rb").read() == original
    res = zblist("delete", out, "*")[0]
    assert res["err"] == 0 and res["success"] == 0
    assert not os.path.exists(out)


@pytest.mark.parametrize("comment", [b"", b"new comment", b"x" * 65535, b"caf\xc3\xa9"],
                         ids=["empty", "short", "longest", "utf8"])
def test_comment_is_written_in_place(comment, tree, tmp_path):
    out = str(tmp_path / "k.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    subprocess.run(["zip", "-z", out], input=b"old\n.\n", check=True, capture_output=True)
    before = raw_entries(out)
    cfile = tmp_path / "comment.bin"
    cfile.write_bytes(comment)
    res = zblist("comment", out, "@" + winpath(cfile))[0]
    assert res["err"] == 0
    with zipfile.ZipFile(out) as zf:
        assert zf.comment == comment
    assert checked_by_peers(out) == []
    assert raw_entries(out) == before


def test_comment_too_long_is_refused_and_nothing_written(tree, tmp_path):
    out = str(tmp_path / "l.zip")
    run(["zip", "-q", "-r", out, "."], str(tree))
    original = open(out, "rb").read()
    cfile = tmp_path / "comment.bin"
    cfile.write_bytes(b"y" * 65536)
    res = zblist("comment", out, "@" + winpath(cfile))[0]
    assert res["err"] == 11030
    assert open(out, "rb").read() == original


# ---- hostile archives ------------------------------------------------------------------------

def _good():
    return simple_zip([(b"a.txt", b"alpha"), (b"dir/b.txt", b"bravo" * 10), (b"c.txt", b"c")])


def _hostile():
    good, l = _good()
    eoc = l["eoc"]
    cases = {
        "truncated": (good[: len(good) // 2], 11036),
        "tiny": (good[:21], 11036),
        "count lies": (patch(good, eoc + 8, "<HH", 500, 500), 11013),
        "offset and size lie": (patch(good, eoc + 12, "<II", 0x7FFF0000, 0x7FFF0000), 10201),
        "name length past the end": (patch(good, l["central"][2] + 28, "<H", 0xFFFF), 11017),
        "overlapping data": (patch(good, l["central"][2] + 42, "<I", l["offsets"][0]), 10311),
        "data outside the file": (patch(good, l["central"][1] + 20, "<I", 0x40000000), 10311),
    }
    # Zip64 end records whose locator points outside the file.
    body = good[: l["eoc"]]
    z64 = body + zip64_locator(1 << 40) + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    # Read from a file, a broken end record ends in the multi-part retry, which finds no parts.
    cases["zip64 locator outside the file"] = (z64, 11036)
    # 200 bytes that claim 0xFFFFFFFF entries.
    pad = b"p" * 100
    rec = zip64_end_record(0xFFFFFFFF, 20, 80)
    loc = zip64_locator(100)
    tail = end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    blob = pad + rec + loc + tail
    cases["0xFFFFFFFF entries in 200 bytes"] = (blob + b"q" * (200 - len(blob)), 11013)
    return cases


@pytest.mark.parametrize("case", sorted(_hostile()))
def test_hostile_archives_are_refused_and_left_alone(case, tmp_path):
    data, want = _hostile()[case]
    out = str(tmp_path / "h.zip")
    with open(out, "wb") as f:
        f.write(data)
    entries, summary = listing(out)
    assert summary["err"] == want and entries == []
    res = zblist("delete", out, "*.txt")[0]
    assert res["err"] != 0
    assert open(out, "rb").read() == data
    assert os.listdir(tmp_path) == ["h.zip"]


def test_dangerous_names_are_listed_and_marked_unsafe(tmp_path):
    names = [b"ok.txt", b"../evil.txt", b"a/../../b.txt", b"/etc/passwd", b"C:/win.ini", b"//srv/share/x",
             b"..\\back.txt", b"C:rel.txt"]
    data, _ = simple_zip([(n, b"x") for n in names])
    out = str(tmp_path / "n.zip")
    with open(out, "wb") as f:
        f.write(data)
    entries, summary = listing(out)
    assert summary["err"] == 0
    flags = {bytes.fromhex(e["hname"]): e["unsafe"] for e in entries}
    assert flags == {n: n != b"ok.txt" for n in names}
