"""Makes a stub source of the tests: a 4-byte little-endian version, then the program."""
import struct
import sys

program, out, version = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(program, "rb") as f:
    data = f.read()
with open(out, "wb") as f:
    f.write(struct.pack("<I", version) + data)
