"""Self-extracting archives (an executable with a zip archive behind it): one made by
`zip -A` keeps its executable when the component deletes an entry (zblist) or adds one
(zbadd); ConvertToZIP drops it; ConvertToSFX puts the stub of the tests (bin/ZBSFX.BIN) with
its settings block in front, and the settings come back when the archive is opened. unzip
tests every result without warnings.
"""
import subprocess
import zipfile

import pytest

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


def sfx_info(exe):
    err, _, msgs, _, other = run("sfxinfo", exe)
    assert err == 0, msgs
    fields = dict(f.split("=", 1) for f in [l for l in other if l.startswith("SFX ")][0][4:].split(" "))
    text = {k: bytes.fromhex(v).decode("cp1252") for k, v in fields.items() if k not in ("options", "overwrite")}
    kind = int([l for l in other if l.startswith("ISZIPSFX ")][0].split()[1])
    return text, int(fields["options"]), int(fields["overwrite"]), kind


def test_convert_to_sfx_writes_the_stub_and_its_settings_survive_the_file(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"first\n" * 100)
    (src / "dir").mkdir()
    (src / "dir" / "b.txt").write_bytes(b"second\n")
    plain = tmp_path / "plain.zip"
    subprocess.run(["zip", "-qr", str(plain), "."], cwd=src, check=True)
    listing = subprocess.run(["zipinfo", "-1", str(plain)], capture_output=True, text=True).stdout
    caption = "Caf\u00e9 " * 30  # over 100 bytes: the text area is stored compressed
    err, _, msgs, _, other = run("tosfx", plain, "--sfx-caption", caption, "--sfx-dir", "C:\\Target",
                                 "--sfx-cmd", "><setup.exe", "--sfx-message", "1|All done",
                                 "--sfx-options", "9", "--sfx-overwrite", "2")
    assert err == 0, msgs
    exe = tmp_path / "plain.exe"
    stub = (BIN / "ZBSFX.BIN").read_bytes()[4:]
    data = exe.read_bytes()
    assert data[:len(stub)] == stub
    assert data[len(stub):len(stub) + 4] == b"DZ\x00\x0c"  # the settings block follows the stub
    r = subprocess.run(["unzip", "-t", str(exe)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout + r.stderr, r.stdout
    assert subprocess.run(["zipinfo", "-1", str(exe)], capture_output=True, text=True).stdout == listing
    text, options, overwrite, kind = sfx_info(exe)
    assert text == {"caption": caption, "dir": "C:\\Target", "cmd": "><setup.exe",
                    "message": "1|All done", "regfail": ""}
    assert options == 9 and overwrite == 2 and kind > 0
    # plain archives and other programs are not self-extracting archives
    assert sfx_info(plain)[3] == 0


def test_convert_to_sfx_without_a_stub_fails_and_writes_nothing(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"a")
    plain = tmp_path / "plain.zip"
    subprocess.run(["zip", "-q", str(plain), "a.txt"], cwd=src, check=True)
    err, _, _, _, _ = run("tosfx", plain, "--sfx-path", str(tmp_path / "missing") + "\\")
    assert err == 10802
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.zip", "src"]


def test_adding_to_a_new_exe_makes_a_self_extracting_archive(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"first\n" * 100)
    exe = tmp_path / "new.exe"
    err, cnt, msgs, _, _ = run("add", exe, "--root", src, "--sfx-caption", "Setup", "a.txt")
    assert err == 0 and cnt == 1, msgs
    stub = (BIN / "ZBSFX.BIN").read_bytes()[4:]
    assert exe.read_bytes()[:len(stub)] == stub
    r = subprocess.run(["unzip", "-t", str(exe)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout + r.stderr, r.stdout
    text, _, _, kind = sfx_info(exe)
    assert text["caption"] == "Setup" and kind > 0


@pytest.mark.parametrize("mode,target,error", [("tosfx", "plain.exe", 10182), ("tozip", "plain.zip", 11055)])
def test_a_conversion_whose_target_cannot_be_replaced_fails_and_leaves_both_files(tmp_path, mode, target,
                                                                                 error):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"a" * 100)
    source = tmp_path / "plain.zip"
    subprocess.run(["zip", "-q", str(source), "a.txt"], cwd=src, check=True)
    if mode == "tozip":  # a self-extracting archive made into plain.zip over the old one
        err, _, msgs, _, _ = run("tosfx", source)
        assert err == 0, msgs
        source = tmp_path / "plain.exe"
        (tmp_path / "plain.zip").write_bytes(b"in the way")
    else:
        (tmp_path / "plain.exe").write_bytes(b"in the way")
    keep = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    err, _, msgs, _, _ = run(mode, source, "--lock", tmp_path / target)
    assert err == error, msgs
    # No temporary file is left beside them.
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == keep
