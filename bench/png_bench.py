"""PNG decode and encode speed of our picture beside PIL's, on a 4000 x 4000 RGBA image.

Run by hand (not a test) after building the x86_64 build:
    WINEPREFIX=... /usr/bin/python3 bench/png_bench.py [build/x64] [repeats]
Our times are measured inside the driver (tests/controls/pngtool.cpp, best of N, the stream in
memory); PIL's in this process (best of N). Prints times, sizes and ratios (ours / PIL).
"""
import io
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "x64"
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3
W = H = 4000


def make_image():
    """A photo-like picture: smooth gradients, a soft noise texture and an alpha ramp."""
    import random
    rng = random.Random(1)
    grad = Image.linear_gradient("L").resize((W, H))
    radial = Image.radial_gradient("L").resize((W, H))
    noise = Image.effect_noise((W, H), 24)
    r = Image.blend(grad, noise, 0.25)
    g = Image.blend(radial, noise.transpose(Image.FLIP_LEFT_RIGHT), 0.2)
    b = Image.blend(grad.transpose(Image.ROTATE_90), radial, 0.5)
    a = Image.blend(radial.transpose(Image.FLIP_TOP_BOTTOM), grad, 0.5)
    rng.random()
    return Image.merge("RGBA", (r, g, b, a))


def best(f, n):
    t = []
    for _ in range(n):
        s = time.perf_counter()
        f()
        t.append((time.perf_counter() - s) * 1000)
    return min(t)


def main():
    tmp = Path(tempfile.mkdtemp())
    src = tmp / "src.png"
    make_image().save(src)
    pil_dec = best(lambda: Image.open(src).load(), N)
    im = Image.open(src)
    im.load()
    out = {}

    def pil_save():
        b = io.BytesIO()
        im.save(b, "PNG")
        out["size"] = b.tell()
    pil_enc = best(pil_save, N)

    runner = ROOT / "tools" / "wine-run.sh"
    cmds = tmp / "cmds.txt"
    cmds.write_text(f"bench {src} {tmp / 'ours.png'} {N}\nbench {src} {tmp / 'ours6.png'} {N} 31 6\n")
    r = subprocess.run([str(runner), str(BUILD / "bin" / "pngtool.exe"), str(cmds)],
                       capture_output=True, text=True, timeout=1800)
    lines = [l.strip() for l in r.stdout.splitlines() if l.strip()]
    if r.returncode or len(lines) != 2 or not all(l.startswith("OK") for l in lines):
        sys.exit(f"driver failed: {r.stdout}\n{r.stderr}")
    print(f"image {W}x{H} RGBA, source {src.stat().st_size} bytes (PIL level 6), best of {N}")
    print(f"{'':28}{'decode ms':>10}{'encode ms':>10}{'size':>11}{'dec x':>7}{'enc x':>7}{'size x':>7}")
    print(f"{'PIL':28}{pil_dec:10.1f}{pil_enc:10.1f}{out['size']:11d}")
    for label, l in zip(("ours (Sub, level 7: default)", "ours (all filters, level 6)"), lines):
        _, dec, enc, size = l.split()
        dec, enc, size = float(dec), float(enc), int(size)
        print(f"{label:28}{dec:10.1f}{enc:10.1f}{size:11d}{dec / pil_dec:7.2f}{enc / pil_enc:7.2f}"
              f"{size / out['size']:7.2f}")


if __name__ == "__main__":
    main()
