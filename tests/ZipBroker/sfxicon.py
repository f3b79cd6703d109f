"""Writes a 32x32, 32-bit icon file whose top half is one colour and bottom half another:
python3 sfxicon.py OUT.ico TOP BOTTOM (colours as RRGGBB). The tests import make_ico."""
import struct
import sys


def make_ico(top, bottom, size=32):
    rows = []
    for y in range(size):  # stored bottom-up
        r, g, b = bottom if y < size // 2 else top
        rows.append(bytes([b, g, r, 255]) * size)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    image = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    image += b"".join(rows) + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16)
    return head + entry + image


def colour(text):
    return tuple(bytes.fromhex(text))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(make_ico(colour(sys.argv[2]), colour(sys.argv[3])))
