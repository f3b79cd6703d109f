"""Helpers of the zip peer tests: run the zblist driver under wine and read what Python's
zipfile sees (records written by hand come from tests/ziprecords.py)."""
import json
import os
import struct
import subprocess
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402,F401

ZBLIST = str(BIN / "zblist.exe")


@pytest.fixture
def require_zblist():
    """CI builds every program: a missing driver fails the test instead of skipping it."""
    if not os.path.exists(ZBLIST):
        pytest.fail(f"{ZBLIST} is missing (set UPD_BUILD_DIR)", pytrace=False)


def zblist(*args, timeout=120):
    """Runs the driver; returns its JSON lines."""
    argv = [WINE_RUN, ZBLIST] + [winpath(a) if isinstance(a, os.PathLike) else a for a in args]
    p = subprocess.run(argv, capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    lines = [l for l in p.stdout.decode().splitlines() if l.strip().startswith("{")]
    return [json.loads(l) for l in lines]


def driver_report(lines):
    """What zbadd and zbextract print: ((ErrCode, SuccessCnt) or None, [(id, text)] of the
    messages, [(kind, name)] of the skips, the other lines)."""
    msgs, skips, other, result = [], [], [], None
    for line in lines:
        if line.startswith("MSG "):
            ident, _, text = line[4:].partition(" ")
            msgs.append((int(ident), text))
        elif line.startswith("SKIP "):
            kind, _, name = line[5:].partition(" ")
            skips.append((int(kind), name))
        elif line.startswith("RESULT "):
            err, cnt = line.split()[1:3]
            result = (int(err), int(cnt))
        else:
            other.append(line)
    return result, msgs, skips, other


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
