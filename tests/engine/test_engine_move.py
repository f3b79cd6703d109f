"""Adding with move through the engine library: the sources go only once the archive is
written, to wine's recycle bin (the XDG trash, kept in the test's own folder) when the
deletes may be undone, else for good; a source that was not added stays.

Environment as test_engine_tools.py (UPD_BUILD_DIR, UPD_WINE_RUN).
"""
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402

ADD_MOVE = 0x10000
ADD_ALLOWUNDO = 0x800000
ADD_NODIRNAMES = 0x1000


def add(tmp_path, flags, *extra):
    """Adds a\\x.txt, b\\x.txt (the same entry name: skipped) and c.txt of tmp_path/src to
    tmp_path/out.zip; returns (result, output lines, trash folder)."""
    exe = BIN / "zedrive.exe"
    if not exe.exists():
        pytest.fail(f"{exe} is missing (set UPD_BUILD_DIR)", pytrace=False)
    xdg = tmp_path / "xdg"
    xdg.mkdir()
    env = dict(os.environ, XDG_DATA_HOME=str(xdg))
    args = ["-add", "-F", hex(flags | ADD_NODIRNAMES), "-r", winpath(tmp_path / "src"),
            "-i", "a\\x.txt", "-i", "b\\x.txt", "-i", "c.txt", *extra, winpath(tmp_path / "out.zip")]
    p = subprocess.run([str(WINE_RUN), str(exe), *args], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120, env=env)
    lines = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    assert p.returncode == 0, (p.returncode, lines, p.stderr[-2000:])
    results = [l for l in lines if l.startswith("RESULT ")]
    assert len(results) == 1, lines
    return int(results[0].split()[1]), lines, xdg / "Trash"


@pytest.fixture
def src(tmp_path):
    s = tmp_path / "src"
    (s / "a").mkdir(parents=True)
    (s / "b").mkdir()
    (s / "a" / "x.txt").write_bytes(b"moved x\n" * 100)
    (s / "b" / "x.txt").write_bytes(b"duplicate name, never added")
    (s / "c.txt").write_bytes(b"moved c")
    return s


def trashed(trash):
    files = trash / "files"
    return {f: (files / f).read_bytes() for f in os.listdir(files)} if files.exists() else {}


@pytest.mark.parametrize("flags,removed,binned", [
    (ADD_MOVE | ADD_ALLOWUNDO, True, True),
    (ADD_MOVE, True, False),
    (ADD_ALLOWUNDO, False, False),  # may be undone, but nothing is moved
], ids=["move-undo", "move-final", "undo-alone"])
def test_moved_sources_go_to_the_recycle_bin_only_when_deletes_may_be_undone(
        tmp_path, src, flags, removed, binned):
    before = {p: (src / p).read_bytes() for p in ("a/x.txt", "b/x.txt", "c.txt")}
    result, lines, trash = add(tmp_path, flags)
    assert result == 2, lines
    with zipfile.ZipFile(tmp_path / "out.zip") as zf:
        assert zf.testzip() is None
        assert {n: zf.read(n) for n in zf.namelist()} == {
            "x.txt": before["a/x.txt"], "c.txt": before["c.txt"]}
    assert not any(l.startswith("MSG") and "delete" in l for l in lines), lines
    # the source that was skipped is never touched
    assert (src / "b" / "x.txt").read_bytes() == before["b/x.txt"]
    for p in ("a/x.txt", "c.txt"):
        assert (src / p).exists() != removed, p
    if binned:
        assert trashed(trash) == {"x.txt": before["a/x.txt"], "c.txt": before["c.txt"]}
        info = (trash / "info" / "x.txt.trashinfo").read_text()
        assert f"Path={src}/a/x.txt" in info, info
    else:
        assert trashed(trash) == {}


@pytest.mark.parametrize("flags", [ADD_MOVE | ADD_ALLOWUNDO, ADD_MOVE], ids=["undo", "final"])
def test_an_add_that_fails_removes_no_source(tmp_path, src, flags):
    before = {p: (src / p).read_bytes() for p in ("a/x.txt", "b/x.txt", "c.txt")}
    # aborted at the first progress report: the first file was read, none was added
    result, lines, trash = add(tmp_path, flags, "-X", "0")
    assert result < 0, lines
    assert not (tmp_path / "out.zip").exists()
    assert {p: (src / p).read_bytes() for p in before} == before
    assert trashed(trash) == {}
