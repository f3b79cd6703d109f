"""Helpers of the zip peer tests: run the zblist driver under wine, read what Python's
zipfile sees, and build archive records by hand with struct."""
import json
import os
import struct
import subprocess
import zipfile
import zlib

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("UPD_BUILD_DIR", os.path.join(ROOT, "build", "x64"))
ZBLIST = os.path.join(BUILD, "bin", "zblist.exe")


@pytest.fixture
def require_zblist():
    """CI builds every program: a missing driver fails the test instead of skipping it."""
    if not os.path.exists(ZBLIST):
        pytest.fail(f"{ZBLIST} is missing (set UPD_BUILD_DIR)", pytrace=False)


WINE_RUN = os.environ.get("UPD_WINE_RUN", os.path.join(ROOT, "tools", "wine-run.sh"))


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def zblist(*args, timeout=120):
    """Runs the driver; returns its JSON lines."""
    argv = [WINE_RUN, ZBLIST] + [winpath(a) if isinstance(a, os.PathLike) else a for a in args]
    p = subprocess.run(argv, capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    lines = [l for l in p.stdout.decode().splitlines() if l.strip().startswith("{")]
    return [json.loads(l) for l in lines]


def listing(path):
    """(entries, summary) as the model sees the archive."""
    out = zblist("list", path)
    return out[:-1], out[-1]


def text(hexstr):
    return bytes.fromhex(hexstr).decode("utf-8", "replace")


def dostime(date_time):
    y, mo, d, h, mi, s = date_time
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


def python_view(path):
    with zipfile.ZipFile(path) as zf:
        return [
            {
                "name": i.filename,
                "usize": i.file_size,
                "csize": i.compress_size,
                "crc": i.CRC,
                "dostime": dostime(i.date_time),
                "extattr": i.external_attr,
                "method": i.compress_type,
                "dir": i.is_dir(),
            }
            for i in zf.infolist()
        ], zf.comment


def model_view(entries):
    return [
        {
            "name": text(e["name"]).replace("\\", "/"),
            "usize": e["usize"],
            "csize": e["csize"],
            "crc": e["crc"],
            "dostime": e["dostime"],
            "extattr": e["extattr"],
            "method": e["method"],
            "dir": e["dir"],
        }
        for e in entries
    ]


def raw_entries(path):
    """name -> (compressed bytes, crc) read straight from the file by the central records."""
    out = {}
    with open(path, "rb") as f, zipfile.ZipFile(path) as zf:
        for i in zf.infolist():
            f.seek(i.header_offset)
            head = f.read(30)
            n, m = struct.unpack("<HH", head[26:30])
            f.seek(i.header_offset + 30 + n + m)
            out[i.filename] = (f.read(i.compress_size), i.CRC)
    return out


def checked_by_peers(path):
    """Runs every peer's test of an archive; returns the failures."""
    bad = []
    for cmd in (["unzip", "-tqq", path], ["zipinfo", path], ["7z", "t", path]):
        p = subprocess.run(cmd, capture_output=True, timeout=120)
        if p.returncode != 0:
            bad.append((cmd[0], p.stdout.decode(errors="replace")[-800:]))
    with zipfile.ZipFile(path) as zf:
        if zf.testzip() is not None:
            bad.append(("zipfile", zf.testzip()))
    return bad


# ---- records by hand -------------------------------------------------------------------------

def local_header(name, crc, csize, usize, method=0, flag=0, extra=b"", needed=20):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, flag, method, 0x6C21, 0x5A2B, crc, csize, usize,
                       len(name), len(extra)) + name + extra


def central_header(name, crc, csize, usize, offset, method=0, flag=0, extra=b"", needed=20, madeby=0x031E,
                   extattr=0x81A40000, comment=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, madeby, needed, flag, method, 0x6C21, 0x5A2B, crc,
                       csize, usize, len(name), len(extra), len(comment), 0, 0, extattr, offset) + name + extra + comment


def end_record(count, size, offset, comment=b"", disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, min(count, 0xFFFF), min(count, 0xFFFF),
                       min(size, 0xFFFFFFFF), min(offset, 0xFFFFFFFF), len(comment)) + comment


def zip64_end(count, size, offset, at, disks=1):
    rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)
    loc = struct.pack("<IIQI", 0x07064B50, 0, at, disks)
    return rec + loc


def simple_zip(entries, comment=b""):
    """Stored entries [(name bytes, data bytes)]; returns (bytes, layout)."""
    body, central, offsets = b"", b"", []
    for name, data in entries:
        crc = zlib.crc32(data)
        offsets.append(len(body))
        body += local_header(name, crc, len(data), len(data)) + data
    cen_at = len(body)
    heads = []
    for (name, data), off in zip(entries, offsets):
        heads.append(len(body) + len(central))
        central += central_header(name, zlib.crc32(data), len(data), len(data), off)
    eoc_at = cen_at + len(central)
    out = body + central + end_record(len(entries), len(central), cen_at, comment)
    return out, {"offsets": offsets, "central": heads, "cen_at": cen_at, "eoc": eoc_at}
