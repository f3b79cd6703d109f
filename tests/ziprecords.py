"""Zip records written by hand with struct, for the tests that need archives no real writer
makes (lying sizes, bad checksums, escaped fields, records pointing outside the file).

Shared by the pytest folders: a test module puts the folder of this file (tests/) on sys.path
before importing it, as the peer helpers do."""
import struct
import zlib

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
