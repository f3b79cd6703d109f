"""Extraction through TZipBroker and the real engine library, black-box: archives made by
zip, Python's zipfile, 7z and bsdtar are extracted by bin/zbextract.exe under wine and the
result is compared with what unzip extracts from the same archive.

UPD_BUILD_DIR names the build (default build/x64 in the checkout); the driver and RirAvo190.dll are in
its bin folder.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402
from zbpeers import driver_report  # noqa: E402
from ziprecords import zipcrypto_check_passes  # noqa: E402



@pytest.fixture(autouse=True)
def built():
    # CI builds every program: one that is missing is a failure, not a reason to skip
    for exe in ("zbextract.exe", "wintool.exe"):
        if not (BIN / exe).exists():
            pytest.fail(f"{BIN / exe} is missing (set UPD_BUILD_DIR)", pytrace=False)


def extract(archive, dest, *opts):
    """Runs the driver; returns (ErrCode, SuccessCnt, [(id, text)])."""
    r = subprocess.run([str(WINE_RUN), str(BIN / "zbextract.exe"), winpath(archive), winpath(dest) + "\\", *opts],
                       cwd=BIN, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    out = r.stdout.decode("cp1252").replace("\r\n", "\n").splitlines()
    result, msgs, _, _ = driver_report(out)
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


@pytest.mark.parametrize("adjust", [False, True])
def test_archive_behind_a_stub(tmp_path, adjust):
    plain = by_zip(tmp_path, payload(tmp_path))
    archive = tmp_path / "stubbed.zip"
    archive.write_bytes(b"MZ" + bytes(range(256)) * 12 + plain.read_bytes())
    if adjust:  # offsets made relative to the start of the file, as self-extractors have them
        subprocess.run(["zip", "-qA", str(archive)], check=True)
    err, count, msgs = extract(archive, tmp_path / "ours")
    assert err == 0, msgs
    assert_same(tree(tmp_path / "ours"), unzip_tree(plain, tmp_path / "theirs"))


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


@pytest.mark.parametrize("evil", ["../up.txt", "sub/../../up.txt", "..\\up.txt", "/abs.txt", "\\abs.txt",
                                  "C:/drive.txt", "C:drive.txt", "\\\\server\\share\\x.txt", "CON", "sub/aux.txt"])
def test_traversal_is_refused(tmp_path, evil):
    archive = tmp_path / "evil.zip"
    stored_zip(archive, [(evil, b"bad"), ("good.txt", b"good")])
    dest = tmp_path / "box" / "out"
    dest.mkdir(parents=True)
    err, count, msgs = extract(archive, dest)
    assert (dest / "good.txt").read_bytes() == b"good"
    assert count == 1
    assert err == 11674 and any(ident == err for ident, _ in msgs), msgs
    written = {p.name for p in tmp_path.rglob("*") if p.is_file()}
    assert written == {"evil.zip", "good.txt"}


def patch_sizes(data, name, csize=None, usize=None):
    """Rewrites the sizes of entry `name` in its local and its central header."""
    for sig, at_c, at_u, at_n in ((b"PK\x03\x04", 18, 22, 30), (b"PK\x01\x02", 20, 24, 46)):
        pos = data.find(sig)
        while pos >= 0:
            nlen = struct.unpack_from("<H", data, pos + (26 if sig == b"PK\x03\x04" else 28))[0]
            if data[pos + at_n:pos + at_n + nlen] == name.encode():
                if csize is not None:
                    struct.pack_into("<I", data, pos + at_c, csize)
                if usize is not None:
                    struct.pack_into("<I", data, pos + at_u, usize)
            pos = data.find(sig, pos + 4)


def bad_crc(path):
    stored_zip(path, [("x.txt", b"hello world"), ("good.txt", b"good")])
    data = bytearray(path.read_bytes())
    data[data.find(b"hello world")] ^= 0x20
    path.write_bytes(bytes(data))


def truncated_stream(path):
    """The deflate stream of x.txt ends halfway; both headers agree on the cut size."""
    body = zlib.compressobj(9, zlib.DEFLATED, -15)
    full = body.compress(bytes(range(256)) * 400) + body.flush()
    cut = full[:len(full) // 2]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo("x.txt", (2020, 1, 1, 0, 0, 0)), cut)
        z.writestr("good.txt", b"good")
    data = bytearray(path.read_bytes())
    for sig, at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        pos = data.find(sig)
        struct.pack_into("<H", data, pos + at, 8)  # x.txt comes first: mark it deflated
    patch_sizes(data, "x.txt", usize=256 * 400)
    path.write_bytes(bytes(data))


def stored_size_too_small(path):
    stored_zip(path, [("x.txt", b"B" * 1000), ("good.txt", b"good")])
    data = bytearray(path.read_bytes())
    patch_sizes(data, "x.txt", csize=10, usize=10)
    path.write_bytes(bytes(data))


def inflates_past_its_size(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("x.txt", b"A" * 100000)
        z.writestr("good.txt", b"good")
    data = bytearray(path.read_bytes())
    patch_sizes(data, "x.txt", usize=10)
    path.write_bytes(bytes(data))


def wrong_password(path):
    src = path.parent / "pwsrc"
    src.mkdir()
    (src / "x.txt").write_bytes(b"secret data\n" * 50)
    (src / "good.txt").write_bytes(b"good")
    # The header is random and lets a wrong password through once in 256 tries; such an
    # archive would fail on its data instead, so it is made again.
    while True:
        subprocess.run(["zip", "-q", "-P", "s3cret", str(path), "x.txt"], cwd=src, check=True)
        if not any(zipcrypto_check_passes(path, "wrong")):
            break
        path.unlink()
    subprocess.run(["zip", "-q", str(path), "good.txt"], cwd=src, check=True)
    shutil.rmtree(src)


# Each damaged entry x.txt is refused on its own: good.txt beside it is extracted, x.txt is not
# left behind, and ErrCode is the engine's result for the first failure.
@pytest.mark.parametrize("make, err, text", [
    (bad_crc, 11675, "CRC error in x.txt"),
    (truncated_stream, 11657, "x.txt: compressed data ends too early"),
    (stored_size_too_small, 11675, "CRC error in x.txt"),
    (inflates_past_its_size, 11657, "x.txt: data longer than the stated size 10"),
    (wrong_password, 11656, "x.txt"),
])
def test_damaged_entries_are_refused_one_by_one(tmp_path, make, err, text):
    archive = tmp_path / "bad.zip"
    make(archive)
    out = tmp_path / "out"
    got, count, msgs = extract(archive, out, "--password", "wrong")
    assert (got, count) == (err, 1), msgs
    assert (out / "good.txt").read_bytes() == b"good"
    assert not (out / "x.txt").exists()
    assert any(ident == err and m.startswith(text) for ident, m in msgs), msgs
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["bad.zip", "good.txt", "out"]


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
