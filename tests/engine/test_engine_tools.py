"""Black-box tests of the zip engine library (RirAvo190.dll) against real zip tools.

Archives are made at test time by `zip`, `bsdtar`, `7z` and Python's zipfile; the
driver program zedrive.exe runs one engine command under wine and prints every
callback; the files it extracts are compared with what `unzip` extracts.

Environment: UPD_BUILD_DIR (default build/x64 in the checkout), the build whose bin/ holds
zedrive.exe and RirAvo190.dll; UPD_WINE_RUN, the script that runs its programs
(default tools/wine-run.sh).
"""
import io
import os
import random
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402
from ziprecords import (expand_step_cases, expand_step_mismatches, wrong_passwords,  # noqa: E402
                        zipcrypto_check_passes)


def drive(*args, timeout=120):
    """Runs zedrive.exe; returns (result, lines without the RESULT line)."""
    exe = BIN / "zedrive.exe"
    if not exe.exists():
        pytest.fail(f"{exe} is missing (set UPD_BUILD_DIR)", pytrace=False)
    p = subprocess.run([str(WINE_RUN), str(exe), *map(str, args)], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    lines = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    assert p.returncode == 0, (p.returncode, lines, p.stderr[-2000:])
    results = [l for l in lines if l.startswith("RESULT ")]
    assert len(results) == 1, lines
    return int(results[0].split()[1]), [l for l in lines if not l.startswith("RESULT ")]


def tree(root):
    """{relative posix path: bytes, or None for a folder} below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root).replace(os.sep, "/") + "/"] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            out[os.path.relpath(p, root).replace(os.sep, "/")] = Path(p).read_bytes()
    return out


def unzip_to(archive, dest):
    dest.mkdir()
    subprocess.run(["unzip", "-q", "-o", str(archive), "-d", str(dest)], check=False,
                   capture_output=True, timeout=60)
    return tree(dest)


@pytest.fixture
def source(tmp_path):
    """A small tree with the usual variety: nested folders, an empty file and folder,
    binary and compressible data, blanks and non-ASCII in names."""
    src = tmp_path / "src"
    rnd = random.Random(7)
    (src / "docs" / "deep" / "er").mkdir(parents=True)
    (src / "empty dir").mkdir()
    (src / "readme.txt").write_text("hello\n" * 500)
    (src / "docs" / "a file.txt").write_text("spaces in the name")
    (src / "docs" / "deep" / "er" / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(70000)))
    (src / "docs" / "deep" / "zero.dat").write_bytes(b"")
    (src / "big.log").write_bytes(b"line of log text\n" * 40000)
    return src


def make_zip(tool, src, archive):
    """Makes `archive` from the folder `src` with one of the real tools."""
    archive = Path(archive)
    if tool == "zip":
        subprocess.run(["zip", "-q", "-r", str(archive), "."], cwd=src, check=True)
    elif tool == "zip-stored":
        subprocess.run(["zip", "-q", "-0", "-r", str(archive), "."], cwd=src, check=True)
    elif tool == "zip-streamed":
        # zip writing to a pipe cannot seek back: sizes go into data descriptors
        files = sorted(str(p.relative_to(src)) for p in src.rglob("*"))
        with open(archive, "wb") as out:
            z = subprocess.run(["zip", "-q", "-", *files], cwd=src, check=True, stdout=subprocess.PIPE)
            out.write(z.stdout)
    elif tool == "bsdtar":
        subprocess.run(["bsdtar", "-a", "-cf", str(archive), "."], cwd=src, check=True)
    elif tool == "7z":
        subprocess.run(["7z", "a", "-tzip", "-bd", "-bso0", str(archive), "."], cwd=src, check=True)
    elif tool in ("python-descriptors", "python-zip64"):
        buf = io.BytesIO()

        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buf.write(b)

        saved = zipfile.ZIP64_LIMIT
        if tool == "python-zip64":
            # every size and offset above this small limit goes into Zip64 records
            zipfile.ZIP64_LIMIT = 1000
        try:
            target = Unseekable() if tool == "python-descriptors" else buf
            with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
                for p in sorted(src.rglob("*")):
                    zf.write(p, p.relative_to(src).as_posix())
        finally:
            zipfile.ZIP64_LIMIT = saved
        archive.write_bytes(buf.getvalue())
    else:
        raise ValueError(tool)
    return archive


TOOLS = ["zip", "zip-stored", "zip-streamed", "bsdtar", "7z", "python-descriptors", "python-zip64"]


@pytest.mark.parametrize("tool", TOOLS)
def test_extracts_what_unzip_extracts(tool, source, tmp_path):
    # the peers are installed by tools/setup.sh: one that is missing fails the test
    if tool in ("bsdtar", "7z") and not shutil.which(tool):
        pytest.fail(f"{tool} is not installed (tools/setup.sh installs it)", pytrace=False)
    archive = make_zip(tool, source, tmp_path / "a.zip")
    expected = unzip_to(archive, tmp_path / "unzipped")
    out = tmp_path / "out"
    out.mkdir()
    result, lines = drive("-o", winpath(archive), winpath(out))
    got = tree(out)
    assert got == expected, lines
    with zipfile.ZipFile(archive) as zf:
        names = zf.namelist()
    assert result == len([n for n in names if n not in ("./",)])
    assert not [l for l in lines if l.startswith(("MSG", "SKIP"))], lines
    # times come from the entries (two seconds: DOS time resolution)
    for rel, data in got.items():
        if data is not None:
            a = (out / rel).stat().st_mtime
            b = (tmp_path / "unzipped" / rel).stat().st_mtime
            assert abs(a - b) <= 2, rel


def test_zip_test_mode_writes_nothing_and_counts_files(source, tmp_path):
    archive = make_zip("zip", source, tmp_path / "a.zip")
    out = tmp_path / "out"
    out.mkdir()
    result, lines = drive("-t", winpath(archive), winpath(out))
    assert result == 5  # the files; folders have nothing to test
    assert tree(out) == {}


def test_many_entries_need_zip64_end_records(tmp_path):
    archive = tmp_path / "many.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as zf:
        for i in range(70000):
            zf.writestr(f"d{i // 1000}/f{i}.txt", str(i))
    result, lines = drive("-t", winpath(archive))
    assert result == 70000, lines[:5]


@pytest.mark.parametrize("adjusted", [False, True])
def test_archive_behind_a_stub(adjusted, source, tmp_path):
    plain = make_zip("zip", source, tmp_path / "plain.zip")
    sfx = tmp_path / "sfx.exe"
    sfx.write_bytes(b"MZ" + bytes(range(256)) * 40 + plain.read_bytes())
    if adjusted:
        subprocess.run(["zip", "-q", "-A", str(sfx)], check=True)
    out = tmp_path / "out"
    out.mkdir()
    result, lines = drive(winpath(sfx), winpath(out))
    assert tree(out) == unzip_to(plain, tmp_path / "unzipped"), lines
    assert result == 9


def test_encrypted_entries_with_password_prompts(source, tmp_path):
    archive = tmp_path / "enc.zip"
    subprocess.run(["zip", "-q", "-r", "-P", "s3cret", str(archive), "."], cwd=source, check=True)
    expected = tree(source)

    out = tmp_path / "given"
    out.mkdir()
    result, lines = drive("-P", "s3cret", winpath(archive), winpath(out))
    assert result == 9 and tree(out) == expected, lines
    assert not [l for l in lines if l.startswith("PASSWORD")]

    # wrong password first, then asked: one prompt with the attempts, the right
    # answer serves every later entry
    out = tmp_path / "asked"
    out.mkdir()
    wrong = wrong_passwords(archive, 4)
    assert all(zipcrypto_check_passes(archive, "s3cret"))  # the check itself reads the archive right
    result, lines = drive("-P", wrong[0], "-a", "3", "-A", wrong[1], "-A", "s3cret",
                          winpath(archive), winpath(out))
    prompts = [l for l in lines if l.startswith("PASSWORD")]
    assert [p.rsplit(" ", 1)[1] for p in prompts] == ["3", "2"], lines
    assert result == 9 and tree(out) == expected

    # no right answer: every encrypted file is skipped as a bad password, none written
    out = tmp_path / "refused"
    out.mkdir()
    result, lines = drive("-a", "2", "-A", wrong[2], "-A", wrong[3], winpath(archive), winpath(out))
    skips = [l.split(" ", 3) for l in lines if l.startswith("SKIP")]
    assert len(skips) == 5 and all(s[1] == "3" for s in skips), lines
    assert all(v is None for v in tree(out).values())
    assert result == 4  # the folders


def test_damaged_data_is_reported_and_leaves_no_file(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "good.txt").write_bytes(b"good data\n" * 100)
    (src / "victim.bin").write_bytes(bytes(range(256)) * 16)
    archive = tmp_path / "d.zip"
    subprocess.run(["zip", "-q", "-0", str(archive), "good.txt", "victim.bin"], cwd=src, check=True)
    data = bytearray(archive.read_bytes())
    at = data.find(bytes(range(256))) + 1000
    data[at] ^= 0xFF
    archive.write_bytes(bytes(data))
    # the peer agrees that the archive is damaged
    assert subprocess.run(["unzip", "-tq", str(archive)], capture_output=True).returncode != 0

    out = tmp_path / "out"
    out.mkdir()
    result, lines = drive(winpath(archive), winpath(out))
    assert result == 1
    assert any(l == "CRC victim.bin" for l in lines), lines
    assert any(l.startswith("MSG ") and int(l.split()[1]) & 0x700 == 0x300 for l in lines), lines
    assert tree(out) == {"good.txt": b"good data\n" * 100}


def test_hostile_names_never_leave_the_folder(tmp_path):
    archive = tmp_path / "evil.zip"
    names = ["../evil1.txt", "..\\evil2.txt", "/abs.txt", "C:/drive.txt", "sub/../../evil3.txt",
             "\\\\srv\\share\\unc.txt", "CON", "ok/../../../../evil4.txt"]
    with zipfile.ZipFile(archive, "w") as zf:
        for n in names:
            info = zipfile.ZipInfo(n)
            zf.writestr(info, b"evil")
        zf.writestr("safe/fine.txt", b"fine")
    jail = tmp_path / "a" / "b" / "out"
    jail.mkdir(parents=True)
    before = set(p for p in tmp_path.rglob("*"))
    result, lines = drive(winpath(archive), winpath(jail))
    assert result == 1
    assert tree(jail) == {"safe/": None, "safe/fine.txt": b"fine"}
    new = set(tmp_path.rglob("*")) - before
    assert all(jail in p.parents for p in new), new
    skips = [l for l in lines if l.startswith("SKIP 4 26 ")]
    assert len(skips) == len(names), lines


def test_unicode_names_from_flag_and_extra_field(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    names = ["zażółć.txt", "日本語.txt", "Ελληνικά.txt"]
    for n in names:
        (src / n).write_text(n)
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    by_zip = tmp_path / "zip.zip"  # Unicode path extra field
    subprocess.run(["zip", "-q", str(by_zip), *names], cwd=src, check=True, env=env)
    by_python = tmp_path / "py.zip"  # UTF-8 flag
    with zipfile.ZipFile(by_python, "w") as zf:
        for n in names:
            zf.write(src / n, n)
    for archive in (by_zip, by_python):
        out = tmp_path / ("out-" + archive.stem)
        out.mkdir()
        result, lines = drive(winpath(archive), winpath(out))
        assert result == 3, lines
        assert tree(out) == {n: n.encode() for n in names}


def test_selection_flat_paths_and_abort(source, tmp_path):
    archive = make_zip("zip", source, tmp_path / "a.zip")
    out = tmp_path / "sel"
    out.mkdir()
    result, lines = drive("-j", "-i", "*.txt", "-x", "docs/*", winpath(archive), winpath(out))
    assert tree(out) == {"readme.txt": (source / "readme.txt").read_bytes()}, lines
    assert result == 1

    # an abort during the big entry ends the command and leaves no partial file
    out = tmp_path / "abort"
    out.mkdir()
    result, lines = drive("-i", "big.log", "-X", "1", winpath(archive), winpath(out))
    assert result == -1
    assert tree(out) == {}


@pytest.mark.i686
def test_stream_expand_is_whole_at_every_size_around_the_buffer_steps(tmp_path):
    """Bare deflate streams by zlib whose output ends at, before and just past a multiple of
    the engine's buffer: each expands to zlib's size and CRC."""
    cases = tmp_path / "cases.bin"
    expected = expand_step_cases(cases)
    p = subprocess.run([str(WINE_RUN), str(BIN / "zedrive.exe"), "-expand", winpath(cases)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    lines = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    assert p.returncode == 0, (p.returncode, lines[-5:], p.stderr[-2000:])
    bad = expand_step_mismatches(expected, lines, 1)
    assert not bad, f"{len(bad)} of {len(expected)} wrong, smallest: {bad[:5]}"
