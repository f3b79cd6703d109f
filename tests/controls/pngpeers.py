"""Helpers of the PNG peer tests: the driver program, PNG files made and taken apart by hand,
and the expected pixels as independent decoders (pypng, PIL) see them."""
import math
import random
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import png  # pypng

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN  # noqa: E402
TOOL = BUILD / "bin" / "pngtool.exe"

# Every colour type and bit depth pair of the standard.
PAIRS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8),
         (4, 8), (4, 16), (6, 8), (6, 16)]


def run_tool(tmp, commands, timeout=120):
    """Runs the driver over the commands (one process); returns one result line per command."""
    if not TOOL.exists():
        raise AssertionError(f"not built: {TOOL}")
    cmd_file = Path(tmp) / "commands.txt"
    cmd_file.write_text("\n".join(commands) + "\n")
    r = subprocess.run([str(WINE_RUN), str(TOOL), str(cmd_file)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout, cwd=str(tmp))
    lines = [l.rstrip("\r") for l in r.stdout.splitlines() if l.strip()]
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-2000:])
    assert len(lines) == len(commands), (lines[-5:], r.stderr[-2000:])
    return lines


# ---- making files --------------------------------------------------------------------------

def chunk(ctype, data):
    body = ctype + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def ihdr(w, h, depth=8, ctype=2, comp=0, filt=0, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, comp, filt, interlace))


def split_chunks(data):
    """[(type, data)] of a PNG file."""
    out, at = [], 8
    while at < len(data):
        n = struct.unpack(">I", data[at:at + 4])[0]
        out.append((data[at + 4:at + 8], data[at + 8:at + 8 + n]))
        at += 12 + n
    return out


def join_chunks(chunks):
    return SIGNATURE + b"".join(chunk(t, d) for t, d in chunks)


def resplit_idat(data, size):
    """The same file with its zlib stream cut into IDAT chunks of size bytes."""
    chunks = split_chunks(data)
    z = b"".join(d for t, d in chunks if t == b"IDAT")
    first = next(i for i, (t, _) in enumerate(chunks) if t == b"IDAT")
    rest = [c for c in chunks if c[0] != b"IDAT"]
    idats = [(b"IDAT", z[i:i + size]) for i in range(0, len(z), size)]
    return join_chunks(rest[:first] + idats + rest[first:])


def random_image(ctype, depth, w, h, rng, palette_size=None):
    """pypng rows and writer options for random pixels of the colour type and depth."""
    planes = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    top = (1 << depth) - 1
    opts = dict(bitdepth=depth, greyscale=ctype in (0, 4), alpha=ctype in (4, 6))
    if ctype == 3:
        n = palette_size or (1 << depth)
        opts = dict(bitdepth=depth, palette=[tuple(rng.randrange(256) for _ in range(3))
                                             for _ in range(n)])
        top = n - 1
    rows = [[rng.randint(0, top) for _ in range(w * planes)] for _ in range(h)]
    return rows, opts


def write_png(rows, w, h, interlace=False, **opts):
    import io
    buf = io.BytesIO()
    png.Writer(w, h, interlace=interlace, **opts).write(buf, rows)
    return buf.getvalue()


# ---- expected pixels -----------------------------------------------------------------------

def decode_table(gamma_int):
    """The screen value of each 8-bit file sample for a gAMA value (identity without one)."""
    if not gamma_int:
        return list(range(256))
    e = 1.0 / (gamma_int / 100000.0 * 2.2)
    return [int(math.floor(255.0 * (i / 255.0) ** e + 0.5)) if i else 0 for i in range(256)]


def expected_rgba(data):
    """RGBA bytes of a PNG as our picture keeps it: 16-bit samples by their high byte, low grey
    depths scaled to 0-255, colours through the gamma table, alpha unmapped (255 without an alpha
    channel); read by pypng."""
    w, h, rows, info = png.Reader(bytes=data).read()
    depth = info["bitdepth"]
    g = info.get("gamma")
    dec = decode_table(int(round(g * 100000)) if g else 0)
    hi = (lambda v: v >> 8) if depth == 16 else (lambda v: v)
    out = bytearray()
    pal = info.get("palette")
    for row in rows:
        row = list(row)
        if pal:
            for i in row:
                r, gg, b = pal[i][:3]
                out += bytes((dec[r], dec[gg], dec[b], 255))
        elif info["greyscale"]:
            step = 2 if info["alpha"] else 1
            for k in range(0, len(row), step):
                v = row[k]
                grey = hi(v) if depth >= 8 else v * 255 // ((1 << depth) - 1)
                a = hi(row[k + 1]) if info["alpha"] else 255
                out += bytes((dec[grey],) * 3 + (a,))
        else:
            step = 4 if info["alpha"] else 3
            for k in range(0, len(row), step):
                a = hi(row[k + 3]) if info["alpha"] else 255
                out += bytes((dec[hi(row[k])], dec[hi(row[k + 1])], dec[hi(row[k + 2])], a))
    return w, h, bytes(out)


def composite_over(data, bg, scale=1):
    """RGB bytes of a PNG drawn over a solid background by PIL's alpha_composite (tRNS applied
    by pypng), each pixel repeated scale times in both directions."""
    from PIL import Image
    w, h, rows, info = png.Reader(bytes=data).asRGBA8()
    raw = b"".join(bytes(r) for r in rows)
    src = Image.frombytes("RGBA", (w, h), raw)
    if scale != 1:
        src = src.resize((w * scale, h * scale), Image.NEAREST)
    base = Image.new("RGBA", src.size, tuple(bg) + (255,))
    return Image.alpha_composite(base, src).convert("RGB").tobytes()


def max_channel_diff(a, b):
    assert len(a) == len(b), (len(a), len(b))
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


def pngcheck(path, verbose=False):
    r = subprocess.run(["pngcheck"] + (["-vv"] if verbose else []) + [str(path)],
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def row_filters(path):
    """The filter type of every row as pngcheck -vv lists them."""
    code, out = pngcheck(path, verbose=True)
    assert code == 0, out
    lines = out.splitlines()
    at = next(i for i, l in enumerate(lines) if "row filters" in l)
    filters = []
    for l in lines[at + 1:]:
        filters += [int(t) for t in l.split("(")[0].replace("|", " ").split() if t.isdigit()]
        if "out of" in l:
            break
    return filters
