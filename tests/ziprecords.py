"""Zip records written by hand with struct, for the tests that need archives no real writer
makes (lying sizes, bad checksums, escaped fields, records pointing outside the file), and the
raw deflate cases that the expand drivers read.

Shared by the pytest folders: a test module puts the folder of this file (tests/) on sys.path
before importing it, as the peer helpers do."""
import random
import struct
import zipfile
import zlib
from pathlib import Path

DOS_TIME, DOS_DATE = 0x6C21, 0x5A2B


def local_header(name, crc, csize, usize, method=0, flag=0, extra=b"", needed=20):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, flag, method, DOS_TIME, DOS_DATE, crc, csize, usize,
                       len(name), len(extra)) + name + extra


def central_header(name, crc, csize, usize, offset, method=0, flag=0, extra=b"", needed=20, madeby=0x031E,
                   extattr=0x81A40000, comment=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, madeby, needed, flag, method, DOS_TIME, DOS_DATE, crc,
                       csize, usize, len(name), len(extra), len(comment), 0, 0, extattr, offset) + name + extra + comment


def end_record(count, size, offset, comment=b"", disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, min(count, 0xFFFF), min(count, 0xFFFF),
                       min(size, 0xFFFFFFFF), min(offset, 0xFFFFFFFF), len(comment)) + comment


def zip64_end_record(count, size, offset):
    return struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)


def zip64_locator(at, disks=1):
    return struct.pack("<IIQI", 0x07064B50, 0, at, disks)


def zip64_end(count, size, offset, at, disks=1):
    """The Zip64 end record (to stand at `at`) and its locator."""
    return zip64_end_record(count, size, offset) + zip64_locator(at, disks)


def zip64_extra(*values):
    """The Zip64 extra block holding the given 64-bit values in turn."""
    return struct.pack("<HH", 1, 8 * len(values)) + struct.pack(f"<{len(values)}Q", *values)


def patch(data, at, fmt, *values):
    """`data` with the struct `fmt` of `values` written over the bytes at `at`."""
    return data[:at] + struct.pack(fmt, *values) + data[at + struct.calcsize(fmt):]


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


def zipcrypto_check_passes(archive, password):
    """For each encrypted entry: whether `password` passes its one-byte header check of the
    traditional zip encryption (a wrong password does so once in 256 tries, and is then
    caught only by the data)."""
    def crc_byte(crc, b):
        return zlib.crc32(bytes([b]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    passes = []
    raw = Path(archive).read_bytes()
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if not info.flag_bits & 1:
                continue
            off = info.header_offset
            n, m = struct.unpack_from("<HH", raw, off + 26)
            dos_time = struct.unpack_from("<H", raw, off + 10)[0]
            head = raw[off + 30 + n + m: off + 30 + n + m + 12]
            k = [0x12345678, 0x23456789, 0x34567890]

            def update(c):
                k[0] = crc_byte(k[0], c)
                k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
                k[2] = crc_byte(k[2], k[1] >> 24)

            for c in password.encode():
                update(c)
            last = 0
            for b in head:
                t = (k[2] | 2) & 0xFFFF
                last = b ^ (((t * (t ^ 1)) >> 8) & 0xFF)
                update(last)
            passes.append(last in (info.CRC >> 24, dos_time >> 8))
    return passes


def wrong_passwords(archive, count):
    """Wrong passwords that every entry's header check refuses, so a test of refused
    passwords does not depend on the luck of the archive's random header bytes."""
    found = []
    for i in range(1000):
        pw = f"wrong{i}"
        if not any(zipcrypto_check_passes(archive, pw)):
            found.append(pw)
            if len(found) == count:
                return found
    raise AssertionError("no wrong passwords found")


# Output sizes around these steps of the engine's 256 KiB buffer: deflate data can end just
# past a buffer's worth of output.
EXPAND_STEPS = (262144, 524288)


def expand_step_cases(path, offsets=range(-4, 133), seed=61):
    """Writes the cases of the expand drivers (zedrive -expand, zbadd undeflate-cases): raw
    deflate data made by zlib for the output sizes step + offset of each step, of zeros and of
    random bytes, at levels 1 and 9. A record is a kind byte, a 4-byte length and its bytes:
    'P' a prefix of zlib's output, 'C' the rest of one case's output after it.
    Returns [(shape, level, size, crc32)] in the order of the cases."""
    offsets = sorted(offsets)
    top = max(EXPAND_STEPS) + offsets[-1]
    shapes = (("zeros", bytes(top)), ("random", random.Random(seed).randbytes(top)))
    records, expected = [], []
    for shape, data in shapes:
        for level in (1, 9):
            for step in EXPAND_STEPS:
                start = step + offsets[0]
                common = zlib.compressobj(level, zlib.DEFLATED, -15)
                records.append((b"P", common.compress(data[:start])))
                crc = zlib.crc32(data[:start])
                for size in (step + o for o in offsets):
                    c = common.copy()
                    records.append((b"C", c.compress(data[start:size]) + c.flush()))
                    expected.append((shape, level, size, zlib.crc32(data[start:size], crc)))
    Path(path).write_bytes(b"".join(k + struct.pack("<I", len(b)) + b for k, b in records))
    return expected


def expand_step_mismatches(expected, lines, ok):
    """The cases whose "CASE index result size crc" line is missing or differs from zlib's
    size and CRC with the result `ok`, as text, smallest sizes first."""
    got = {}
    for line in lines:
        f = line.split()
        if len(f) == 5 and f[0] == "CASE":
            got[int(f[1])] = (int(f[2]), int(f[3]), int(f[4], 16))
    bad = []
    for i, (shape, level, size, crc) in enumerate(expected):
        if got.get(i) != (ok, size, crc):
            bad.append((size, f"{shape} level {level} size {size}: want {(ok, size, crc)}, got {got.get(i)}"))
    return [text for _, text in sorted(bad)]
