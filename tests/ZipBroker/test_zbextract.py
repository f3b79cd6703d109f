"""Extraction through TZipBroker and the real engine library, black-box: archives made by
zip, Python's zipfile, 7z and bsdtar are extracted by bin/zbextract.exe under wine and the
result is compared with what unzip extracts from the same archive.

UPD_BUILD_DIR names the build (default /work/build/x64); the driver and RirAvo190.dll are in
its bin folder.
"""
import io
import os
import shutil
import struct
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPD_BUILD_DIR", "/work/build/x64"))
BIN = BUILD / "bin"
WINE_RUN = Path(os.environ.get("UPD_WINE_RUN", str(ROOT / "tools" / "wine-run.sh")))

pytestmark = pytest.mark.skipif(not (BIN / "zbextract.exe").exists(), reason="zbextract.exe not built")


def winpath(p):
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def extract(archive, dest, *opts):
    """Runs the driver; returns (ErrCode, SuccessCnt, [(id, text)])."""
    r = subprocess.run([str(WINE_RUN), str(BIN / "zbextract.exe"), winpath(archive), winpath(dest) + "\\", *opts],
                       cwd=BIN, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    out = r.stdout.decode("cp1252").replace("\r\n", "\n").splitlines()
    msgs, result = [], None
    for line in out:
        if line.startswith("MSG "):
            ident, _, text = line[4:].partition(" ")
            msgs.append((int(ident), text))
        elif line.startswith("RESULT "):
            err, cnt = line.split()[1:3]
            result = (int(err), int(cnt))
    assert result is not None, r
    assert r.returncode == (0 if result[0] == 0 else 1), r
    return result[0], result[1], msgs


def tree(folder):
    """Every file and folder below folder: relative name -> bytes (None for a folder), mtime."""
    found = {}
    for p in sorted(Path(folder).rglob("*")):
        rel = p.relative_to(folder).as_posix()
        found[rel] = (None if p.is_dir() else p.read_bytes(), p.stat().st_mtime)
    return found


def unzip_tree(archive, dest, password=None):
    cmd = ["unzip", "-qq", "-o"] + (["-P", password] if password else []) + [str(archive), "-d", str(dest)]
    subprocess.run(cmd, check=True, timeout=60, stdin=subprocess.DEVNULL)
    return tree(dest)


def assert_same(ours, theirs):
    assert sorted(ours) == sorted(theirs)
    for name, (data, mtime) in theirs.items():
        assert ours[name][0] == data, name
        if data is not None:
            assert abs(ours[name][1] - mtime) <= 2, name  # DOS times: two-second steps


# ---- archives made by real tools -------------------------------------------------------------

def payload(tmp):
    src = tmp / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "empty_dir").mkdir()
    (src / "a.txt").write_bytes(b"alpha\n" * 300)
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 40)
    (src / "sub" / "deeper" / "c.txt").write_bytes(b"")
    (src / "random.dat").write_bytes(os.urandom(5000))
    for p in src.rglob("*"):
        os.utime(p, (1600000000, 1600000000))
    return src


def by_zip(tmp, src):
    out = tmp / "zip.zip"
    subprocess.run(["zip", "-qr", "-X", str(out), "."], cwd=src, check=True)
    return out


def by_zip_stored(tmp, src):
    out = tmp / "zip0.zip"
    subprocess.run(["zip", "-qr0", str(out), "."], cwd=src, check=True)
    return out


def by_zipfile(tmp, src):
    out = tmp / "py.zip"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for p in sorted(src.rglob("*")):
            z.write(p, p.relative_to(src).as_posix())
    return out


def by_zipfile_zip64_descriptors(tmp, src):
    """Zip64 extra fields, and data descriptors (written to a stream that cannot seek)."""
    class NoSeek(io.RawIOBase):
        def __init__(self, f):
            self.f = f
        def writable(self):
            return True
        def write(self, b):
            return self.f.write(b)
    out = tmp / "py64.zip"
    with open(out, "wb") as raw, zipfile.ZipFile(NoSeek(raw), "w", zipfile.ZIP_DEFLATED) as z:
        for p in sorted(src.rglob("*")):
            if p.is_file():
                with z.open(zipfile.ZipInfo.from_file(p, p.relative_to(src).as_posix()), "w", force_zip64=True) as w:
                    w.write(p.read_bytes())
    return out


def by_7z(tmp, src):
    out = tmp / "7z.zip"
    subprocess.run(["7z", "a", "-tzip", "-bd", "-bso0", str(out), "."], cwd=src, check=True)
    return out


def by_bsdtar(tmp, src):
    out = tmp / "bsd.zip"
    subprocess.run(["bsdtar", "--format=zip", "-cf", str(out), "."], cwd=src, check=True)
    return out


@pytest.mark.parametrize("make", [by_zip, by_zip_stored, by_zipfile, by_zipfile_zip64_descriptors, by_7z, by_bsdtar])
def test_tree_matches_unzip(tmp_path, make):
    archive = make(tmp_path, payload(tmp_path))
    err, count, msgs = extract(archive, tmp_path / "ours")
    assert err == 0, msgs
    assert count > 0
    assert_same(tree(tmp_path / "ours"), unzip_tree(archive, tmp_path / "theirs"))


def test_encrypted_with_password(tmp_path):
    src = payload(tmp_path)
    archive = tmp_path / "enc.zip"
    subprocess.run(["zip", "-qr", "-P", "s3cret", str(archive), "."], cwd=src, check=True)
    err, _, msgs = extract(archive, tmp_path / "ours", "--password", "s3cret")
    assert err == 0, msgs
    assert_same(tree(tmp_path / "ours"), unzip_tree(archive, tmp_path / "theirs", "s3cret"))


def test_wrong_password_writes_no_file(tmp_path):
    src = payload(tmp_path)
    archive = tmp_path / "enc.zip"
    subprocess.run(["zip", "-qr", "-P", "s3cret", str(archive), "a.txt"], cwd=src, check=True)
    err, count, msgs = extract(archive, tmp_path / "ours", "--password", "wrong")
    assert count == 0
    assert not (tmp_path / "ours" / "a.txt").exists()
    assert msgs  # the component said why


# ---- hostile archives, generated here ----------------------------------------------------------

def stored_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)


@pytest.mark.parametrize("evil", ["../up.txt", "sub/../../up.txt", "/abs.txt", "C:/drive.txt", "\\\\server\\share\\x.txt"])
def test_traversal_is_refused(tmp_path, evil):
    archive = tmp_path / "evil.zip"
    stored_zip(archive, [(evil, b"bad"), ("good.txt", b"good")])
    dest = tmp_path / "box" / "out"
    dest.mkdir(parents=True)
    err, count, msgs = extract(archive, dest)
    assert (dest / "good.txt").read_bytes() == b"good"
    assert count == 1
    written = {p.name for p in tmp_path.rglob("*") if p.is_file()}
    assert written == {"evil.zip", "good.txt"}
    assert msgs


def test_wrong_crc_is_reported_and_the_file_removed(tmp_path):
    archive = tmp_path / "crc.zip"
    stored_zip(archive, [("x.txt", b"hello world")])
    data = bytearray(archive.read_bytes())
    at = data.find(b"hello world")
    data[at] ^= 0x20  # the data no longer matches its CRC
    archive.write_bytes(bytes(data))
    err, count, msgs = extract(archive, tmp_path / "out")
    assert count == 0
    assert not (tmp_path / "out" / "x.txt").exists()
    assert err != 0 or msgs


def test_inflating_past_the_stated_size_is_refused(tmp_path):
    archive = tmp_path / "bomb.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.txt", b"A" * 100000)
    data = bytearray(archive.read_bytes())
    # shrink the stated uncompressed size in both headers to 10 bytes
    lo = data.find(b"PK\x03\x04")
    struct.pack_into("<I", data, lo + 22, 10)
    ce = data.find(b"PK\x01\x02")
    struct.pack_into("<I", data, ce + 24, 10)
    archive.write_bytes(bytes(data))
    err, count, msgs = extract(archive, tmp_path / "out")
    assert count == 0
    out = tmp_path / "out" / "big.txt"
    assert not out.exists() or out.stat().st_size <= 10


def test_missing_archive_is_an_error_with_a_message(tmp_path):
    err, count, msgs = extract(tmp_path / "nothere.zip", tmp_path / "out")
    assert err != 0
    assert count == 0
    assert any(ident == err for ident, _ in msgs)


# ---- the component's own box, seen and answered through the window list -----------------------

def wintool(*args, timeout=30):
    r = subprocess.run([str(WINE_RUN), str(BIN / "wintool.exe"), *args], cwd=BIN, capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode("utf-8", "replace")


@pytest.mark.skipif(not (BIN / "wintool.exe").exists(), reason="wintool.exe not built")
def test_error_box_is_shown_and_answered(tmp_path):
    import json
    proc = subprocess.Popen([str(WINE_RUN), str(BIN / "zbextract.exe"), winpath(tmp_path / "nothere.zip"),
                             winpath(tmp_path / "out") + "\\", "--attended"],
                            cwd=BIN, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        rc, out = wintool("wait", "zbextract", "20000")
        assert rc == 0, out
        box = json.loads(out.splitlines()[0])
        buttons = [c["text"] for c in box["children"] if c["class"].lower() == "button"]
        assert buttons == ["&OK"]
        rc, _ = wintool("press", str(box["hwnd"]), "&OK")
        assert rc == 0
        stdout, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
    lines = stdout.decode("cp1252").replace("\r\n", "\n").splitlines()
    assert "MSG 11001 Input file does not exist" in lines
    assert "RESULT 11001 0" in lines
