"""A self-extracting archive (an executable with a zip archive behind it, offsets adjusted by
`zip -A`) keeps its executable when the component deletes an entry (zblist) or adds one
(zbadd): unzip tests it without warnings and the stub is unchanged byte for byte.
"""
import subprocess
import zipfile

from test_zbadd import BIN, run
from zbpeers import zblist


def make_sfx(tmp):
    stub = (BIN / "msgbox.exe").read_bytes()  # any real executable of some size serves
    src = tmp / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"first\n" * 100)
    (src / "b.txt").write_bytes(b"second\n" * 100)
    plain = tmp / "plain.zip"
    subprocess.run(["zip", "-q", str(plain), "a.txt", "b.txt"], cwd=src, check=True)
    sfx = tmp / "sfx.exe"
    sfx.write_bytes(stub + plain.read_bytes())
    subprocess.run(["zip", "-qA", str(sfx)], check=True)
    return sfx, stub, src


def assert_clean(sfx, stub, names):
    data = sfx.read_bytes()
    assert data[:len(stub)] == stub
    r = subprocess.run(["unzip", "-t", str(sfx)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout + r.stderr, r.stdout + r.stderr
    with zipfile.ZipFile(sfx) as z:
        assert sorted(z.namelist()) == names


def test_deleting_from_a_self_extracting_archive_keeps_its_stub(tmp_path):
    sfx, stub, _ = make_sfx(tmp_path)
    out = zblist("delete", sfx, "a.txt")
    assert out[-1]["err"] == 0
    assert_clean(sfx, stub, ["b.txt"])


def test_adding_to_a_self_extracting_archive_keeps_its_stub(tmp_path):
    sfx, stub, src = make_sfx(tmp_path)
    (src / "c.txt").write_bytes(b"third\n")
    err, cnt, msgs, _, _ = run("add", sfx, "--root", src, "c.txt")
    assert err == 0 and cnt == 1, msgs
    assert_clean(sfx, stub, ["a.txt", "b.txt", "c.txt"])


def test_convert_to_zip_drops_the_stub_and_keeps_the_entries(tmp_path):
    sfx, stub, _ = make_sfx(tmp_path)
    before = sfx.read_bytes()
    with zipfile.ZipFile(sfx) as z:
        want = {i.filename: (i.CRC, z.read(i)) for i in z.infolist()}
    err, _, msgs, _, other = run("tozip", sfx)
    assert err == 0, msgs
    out = tmp_path / "sfx.zip"
    assert [l for l in other if l.startswith("OUT ")][0].lower().endswith("sfx.zip")
    assert sfx.read_bytes() == before  # the self-extracting archive stays as it was
    with zipfile.ZipFile(out) as z:
        assert min(i.header_offset for i in z.infolist()) == 0
        assert {i.filename: (i.CRC, z.read(i)) for i in z.infolist()} == want
    r = subprocess.run(["unzip", "-t", str(out)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout
