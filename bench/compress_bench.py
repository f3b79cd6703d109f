"""Block compression of streams (mode 0: our LZ coder, mode 1: zlib level 9 in blocks) beside
Python's zlib at levels 1 and 9 and gzip, on 10 MB of text (Python's own library sources) and
10 MB of random bytes.

Run by hand (not a test) after building the x86_64 build:
    WINEPREFIX=... /usr/bin/python3 bench/compress_bench.py [build/x64] [repeats]
Our times are measured inside the driver (tests/controls/compresstool.cpp, streams in memory,
best of N); the peers' in this process (best of N). MB/s are of the input size.
"""
import gzip
import random
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "x64"
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SIZE = 10 << 20


def make_inputs():
    """Text: the Python standard library's sources (sorted, cut at 10 MB); random bytes."""
    import sysconfig
    rng = random.Random(2026)
    parts, n = [], 0
    for f in sorted(Path(sysconfig.get_paths()["stdlib"]).rglob("*.py")):
        if n >= SIZE:
            break
        b = f.read_bytes()
        parts.append(b)
        n += len(b)
    text = b"".join(parts)[:SIZE]
    assert len(text) == SIZE
    return {"text": text, "random": rng.randbytes(SIZE)}


def best(f, n):
    t = []
    for _ in range(n):
        s = time.perf_counter()
        r = f()
        t.append(time.perf_counter() - s)
    return min(t), r


def main():
    tmp = Path(tempfile.mkdtemp())
    data = make_inputs()
    cmds = []
    for name, d in data.items():
        (tmp / name).write_bytes(d)
        cmds += [f"bench 0 {tmp / name} {N}", f"bench 1 {tmp / name} {N}"]
    (tmp / "cmds.txt").write_text("\n".join(cmds) + "\n")
    r = subprocess.run([str(ROOT / "tools" / "wine-run.sh"), str(BUILD / "bin" / "compresstool.exe"),
                        str(tmp / "cmds.txt")], capture_output=True, text=True, timeout=1800)
    ours = [l.split() for l in r.stdout.splitlines() if l.strip()]
    if r.returncode or len(ours) != len(cmds) or any(l[0] != "OK" for l in ours):
        sys.exit(f"driver failed: {r.stdout}\n{r.stderr}")
    mb = SIZE / 1e6
    print(f"{SIZE} bytes each, best of {N}; MB/s of the input, ratio = compressed / input")
    print(f"{'':10}{'coder':22}{'comp MB/s':>10}{'exp MB/s':>10}{'ratio':>8}")
    for i, (name, d) in enumerate(data.items()):
        for mode, label in ((0, "ours mode 0 (LZ)"), (1, "ours mode 1 (zlib 9)")):
            _, comp, exp, size = ours[2 * i + mode]
            print(f"{name:10}{label:22}{mb / (float(comp) / 1000):10.1f}"
                  f"{mb / (float(exp) / 1000):10.1f}{int(size) / SIZE:8.3f}")
        for label, c, e in (("zlib level 1", lambda: zlib.compress(d, 1), zlib.decompress),
                            ("zlib level 9", lambda: zlib.compress(d, 9), zlib.decompress),
                            ("gzip (level 9)", lambda: gzip.compress(d), gzip.decompress)):
            tc, z = best(c, N)
            te, back = best(lambda: e(z), N)
            assert back == d
            print(f"{name:10}{label:22}{mb / tc:10.1f}{mb / te:10.1f}{len(z) / SIZE:8.3f}")


if __name__ == "__main__":
    main()
