"""Block compression of streams against Python's zlib: mode 1 blocks are plain zlib streams
that zlib expands block by block; mode 0 (the LZ coder) round-trips and keeps the block layout;
hostile block streams fail with an error instead of overrunning or looping."""
import random
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN  # noqa: E402
TOOL = BUILD / "bin" / "compresstool.exe"


def run_tool(tmp, commands):
    if not TOOL.exists():
        raise AssertionError(f"not built: {TOOL}")
    f = Path(tmp) / "commands.txt"
    f.write_text("\n".join(commands) + "\n")
    r = subprocess.run([str(WINE_RUN), str(TOOL), str(f)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120, cwd=str(tmp))
    lines = [l.rstrip("\r") for l in r.stdout.splitlines() if l.strip()]
    assert r.returncode == 0 and len(lines) == len(commands), (r.stdout[-2000:], r.stderr[-2000:])
    return lines


def blocks(data):
    """The blocks of a block stream, checking the total."""
    total = struct.unpack("<I", data[:4])[0]
    assert total == len(data) - 4
    out, at = [], 4
    while at < len(data):
        n = struct.unpack("<I", data[at:at + 4])[0]
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    assert at == len(data)
    return out


def inputs():
    rng = random.Random(26)
    words = [bytes(rng.choice(b"abcdefghij klmnop") for _ in range(rng.randint(2, 9)))
             for _ in range(300)]
    text = b" ".join(rng.choice(words) for _ in range(200000))[:1 << 20]
    rand = bytes(rng.randrange(256) for _ in range(200000))
    return {"empty": b"", "one": b"x", "r32767": rand[:32767], "r32768": rand[:32768],
            "r200000": rand, "text1m": text}


def test_zlib_blocks_expand_in_python_to_the_input_and_back(tmp_path):
    cases = inputs()
    cmds = []
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        cmds += [f"compress 1 {name} {name}.z", f"expand 1 {name}.z {name}.back"]
    res = run_tool(tmp_path, cmds)
    assert all(r.startswith("OK") for r in res), res
    for name, data in cases.items():
        b = blocks((tmp_path / f"{name}.z").read_bytes())
        assert len(b) == (len(data) + 32766) // 32767
        for k, block in enumerate(b):
            assert zlib.decompress(block) == data[k * 32767:(k + 1) * 32767], (name, k)
        assert (tmp_path / f"{name}.back").read_bytes() == data, name


def test_lz_blocks_round_trip_and_keep_their_layout(tmp_path):
    cases = inputs()
    rng = random.Random(1)
    cases.update({"run4095": b"q" * 4095, "run4096": b"q" * 4096,
                  "rand1000": bytes(rng.randrange(256) for _ in range(1000)),
                  "mixed": (b"abc" * 5000 + bytes(range(256)) * 40 + b"\0" * 9000) * 3})
    cmds = []
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        cmds += [f"compress 0 {name} {name}.lz", f"expand 0 {name}.lz {name}.back"]
    res = run_tool(tmp_path, cmds)
    assert all(r.startswith("OK") for r in res), res
    for name, data in cases.items():
        b = blocks((tmp_path / f"{name}.lz").read_bytes())
        assert len(b) == (len(data) + 32780) // 32781, name
        assert all(x[0] in (0x40, 0x80) for x in b), name
        assert (tmp_path / f"{name}.back").read_bytes() == data, name
    # Random bytes are stored; a run is one run item (and a literal for the 4096th byte).
    assert blocks((tmp_path / "rand1000.lz").read_bytes()) == [b"\x80" + cases["rand1000"]]
    assert blocks((tmp_path / "run4095.lz").read_bytes()) == [bytes([0x40, 0x80, 0, 0, 15, 239]) + b"q"]
    assert blocks((tmp_path / "run4096.lz").read_bytes()) == [bytes([0x40, 0x80, 0, 0, 15, 239]) + b"qq"]
    assert len((tmp_path / "text1m.lz").read_bytes()) < len(cases["text1m"]) // 2
    assert (tmp_path / "empty.lz").read_bytes() == b"\0\0\0\0"


@pytest.mark.parametrize("mode", [0, 1])
def test_count_limits_what_is_read_and_a_short_source_ends_it(tmp_path, mode):
    data = bytes(random.Random(mode).randrange(256) for _ in range(70000))
    (tmp_path / "src").write_bytes(data)
    res = run_tool(tmp_path, [f"compress {mode} src part 40000", f"expand {mode} part part.back",
                              f"compress {mode} src more 999999", f"expand {mode} more more.back"])
    assert all(r.startswith("OK") for r in res), res
    assert (tmp_path / "part.back").read_bytes() == data[:40000]
    assert (tmp_path / "more.back").read_bytes() == data


def _stream(*blocks_):
    body = b"".join(struct.pack("<I", len(b)) + b for b in blocks_)
    return struct.pack("<I", len(body)) + body


def _dict_block():
    c = zlib.compressobj(zdict=b"a dictionary")
    return c.compress(b"a dictionary text") + c.flush()


BAD = "Compression error: invalid compressed data"
HOSTILE = {
    # LZ: a copy from before the start of the output.
    "copy_before_start": (0, _stream(bytes([0x40, 0x80, 0x00, 0x00, 0x10])), BAD),
    # LZ: a copy reaching back past what was produced.
    "copy_too_far": (0, _stream(bytes([0x40, 0x40, 0x00]) + b"ab" + bytes([0x10, 0x00])), BAD),
    # LZ: nine runs of 4,111 bytes pass the 32,781-byte block.
    "runs_past_buffer": (0, _stream(bytes([0x40, 0xFF, 0x80]) + bytes([0, 15, 255, 7]) * 9), BAD),
    # LZ: an item cut off at the end of the block.
    "cut_item": (0, _stream(bytes([0x40, 0x80, 0x00, 0x00])), BAD),
    "unknown_block_kind": (0, _stream(bytes([0x41, 0, 0, 1])), BAD),
    "stored_too_long": (0, _stream(b"\x80" + bytes(40000)), BAD),
    # The length drives no allocation: a huge one, and one beyond the total.
    "length_2g": (0, struct.pack("<II", 8, 0x7FFFFFF0) + bytes(4), BAD),
    # A total larger than what the stream holds fails before any block is read.
    "total_2g": (0, struct.pack("<II", 0x7FFFFFF0, 0x7FFFFFF0 - 4), "Stream read error"),
    "length_past_total": (0, struct.pack("<II", 10, 100) + bytes(100), BAD),
    "short_read": (0, struct.pack("<II", 104, 100) + bytes(20), "Stream read error"),
    "zlib_dictionary": (1, _stream(_dict_block()), "Compression error 2"),
    "zlib_corrupt": (1, _stream(b"\x78\x9c\xff\xff\xff"), "Compression error -3"),
    "zlib_cut": (1, _stream(zlib.compress(b"hello" * 100)[:-6]), "Compression error -5"),
    "zlib_too_big": (1, _stream(zlib.compress(bytes(40000))), BAD),
}


def test_hostile_block_streams_raise(tmp_path):
    cmds = []
    for name, (mode, data, _) in HOSTILE.items():
        (tmp_path / name).write_bytes(data)
        cmds.append(f"expand {mode} {name} {name}.out")
    res = run_tool(tmp_path, cmds)
    for (name, (_, _, text)), r in zip(HOSTILE.items(), res):
        cls = "EReadError" if text == "Stream read error" else "EVisCompressError"
        assert r == f"ERR {cls}|{text}", (name, r)


def test_mutated_lz_streams_expand_or_fail_cleanly(tmp_path):
    rng = random.Random(126)
    src = (b"the quick brown fox " * 300 + b"\0" * 5000 + bytes(rng.randrange(256) for _ in range(3000))) * 2
    (tmp_path / "src").write_bytes(src)
    assert run_tool(tmp_path, ["compress 0 src src.lz"])[0].startswith("OK")
    good = (tmp_path / "src.lz").read_bytes()
    cmds = []
    for i in range(300):
        d = bytearray(good)
        for _ in range(rng.randint(1, 6)):
            d[rng.randrange(8, len(d))] = rng.randrange(256)
        (tmp_path / f"m{i}").write_bytes(bytes(d))
        cmds.append(f"expand 0 m{i} m{i}.out")
    for i, r in enumerate(run_tool(tmp_path, cmds)):
        assert r.startswith("OK") or r.startswith("ERR EVisCompressError|"), (i, r)
