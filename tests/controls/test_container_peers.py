"""Item containers against Python: container files parsed with struct as laid out (signature,
count, offsets, item records with flags, description, ident and payload), read back by the
library, waves made by Python's wave module, and hostile files."""
import struct
import wave
import zlib

from test_compress_peers import blocks, run_tool

SIGNATURES = {2: b"VisWVL30", 3: b"VisSLL30"}


def parse_container(data):
    """[(flags, description, ident, payload bytes)] of a container file, by struct."""
    assert data[0] == 8
    sig = data[1:9]
    count = struct.unpack("<I", data[9:13])[0]
    offsets = struct.unpack(f"<{count}I", data[13:13 + 4 * count])
    items = []
    for k, at in enumerate(offsets):
        flags = data[at]
        at += 1
        desc = b""
        if flags & 2:
            n = data[at]
            desc = data[at + 1:at + 1 + n]
            at += 1 + n
        ident = 0
        if flags & 4:
            ident = struct.unpack("<I", data[at:at + 4])[0]
            at += 4
        payload = None
        if flags & 8:
            if flags & 1:
                total = struct.unpack("<I", data[at:at + 4])[0]
                stream = data[at:at + 4 + total]
                payload = ("lz", stream)
                at += 4 + total
            else:
                n = struct.unpack("<I", data[at:at + 4])[0]
                payload = ("raw", data[at + 4:at + 4 + n])
                at += 4 + n
        end = offsets[k + 1] if k + 1 < count else len(data)
        assert at == end, (k, at, end)
        items.append((flags, desc, ident, payload))
    return sig, items


def make_wav(path, rate, channels, width=2, frames=800):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i * 7) % 256 for i in range(frames * channels * width)))


def test_string_list_file_is_laid_out_as_records_and_reads_back(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"first line\r\nsecond\r\n" * 50)
    (tmp_path / "b.txt").write_bytes(b"x\r\n")
    res = run_tool(tmp_path, ["strcont s.txt1 first:7:0:a.txt -:0:1:a.txt #300:65535:0:b.txt "
                              "#255:1:1:- empty:0:0:-",
                              "readcont s.txt1 3", "loaditem s.txt1 3 2", "loaditem s.txt1 2 0",
                              "loaditem s.txt1 3 9"])
    assert res[0] == "OK 5"
    sig, items = parse_container((tmp_path / "s.txt1").read_bytes())
    assert sig == SIGNATURES[3]
    text = (tmp_path / "a.txt").read_bytes()
    assert items[0] == (2 | 4 | 8, b"first", 7, ("raw", text))
    assert items[1][:3] == (1 | 8, b"", 0) and items[1][3][0] == "lz"
    # The compressed payload is a mode-0 block stream of the same bytes.
    assert all(b[0] in (0x40, 0x80) for b in blocks(items[1][3][1]))
    assert items[2][:3] == (2 | 4 | 8, b"x" * 255, 65535)  # a long description is cut at 255
    assert items[3] == (1 | 2 | 4, b"x" * 255, 1, None)  # no strings: no payload
    assert items[4] == (2, b"empty", 0, None)
    assert res[1] == ("OK first|7|0|1000 |0|1|1000 " + "x" * 255 + "|65535|0|3 "
                      + "x" * 255 + "|1|1|0 empty|0|0|0")
    assert (tmp_path / "s.txt1.1").read_bytes() == text
    assert res[2] == "OK " + "x" * 255 + "|65535"
    assert res[3] == "ERR Exception|Cannot open file %s: s.txt1"
    assert res[4].startswith("ERR EListError|")


def test_wave_items_keep_the_wave_and_report_its_format(tmp_path):
    make_wav(tmp_path / "mono.wav", 22050, 1)
    make_wav(tmp_path / "stereo.wav", 44100, 2)
    (tmp_path / "bad.wav").write_bytes(b"RIFX" + bytes(60))
    res = run_tool(tmp_path, ["wavecont w.wav1 m:1:1:mono.wav s:2:0:stereo.wav e:3:0:-",
                              "readcont w.wav1 2", "waveinfo mono.wav", "waveinfo stereo.wav",
                              "waveinfo bad.wav"])
    assert res[0] == "OK 3"
    sig, items = parse_container((tmp_path / "w.wav1").read_bytes())
    assert sig == SIGNATURES[2]
    assert items[1] == (2 | 4 | 8, b"s", 2, ("raw", (tmp_path / "stereo.wav").read_bytes()))
    assert items[2] == (2 | 4, b"e", 3, None)
    assert res[1].startswith("OK m|1|1|")
    assert (tmp_path / "w.wav1.0").read_bytes() == (tmp_path / "mono.wav").read_bytes()
    with wave.open(str(tmp_path / "w.wav1.0")) as w:
        assert (w.getframerate(), w.getnchannels()) == (22050, 1)
    size = (tmp_path / "mono.wav").stat().st_size - 8
    # No sound device under the test prefix: Play answers false.
    assert res[2] == f"OK {size} 22050 1 1 2 0"
    assert res[3].split()[2:6] == ["44100", "2", "1", "4"]
    assert res[4] == "ERR EVisInvalidWave|TVisWave: Cannot open file bad.wav"


def test_hostile_container_files_raise_read_errors(tmp_path):
    def container(records, count=None):
        body = b"".join(records)
        n = len(records) if count is None else count
        head = b"\x08VisSLL30" + struct.pack("<I", n)
        offs, at = [], len(head) + 4 * len(records)
        for r in records:
            offs.append(at)
            at += len(r)
        return head + struct.pack(f"<{len(offs)}I", *offs) + body

    cases = {
        "huge_count": container([b"\x00"], count=0x7FFFFFFF),
        "huge_payload": container([b"\x08" + struct.pack("<I", 0xFFFFFFF0) + b"abc"]),
        "cut_description": container([b"\x02\x50abc"]),
        "bad_lz_payload": container([b"\x09" + struct.pack("<II", 9, 5) + b"\x40\x80\x00\x00\x10"]),
    }
    for n, d in cases.items():
        (tmp_path / n).write_bytes(d)
    res = run_tool(tmp_path, [f"readcont {n} 3" for n in cases])
    assert res[0] == "ERR EReadError|Stream read error"
    assert res[1] == "ERR EReadError|Stream read error"
    assert res[2] == "ERR EReadError|Stream read error"
    assert res[3] == "ERR EVisCompressError|Compression error: invalid compressed data"


def _bitmaps(tmp_path):
    from PIL import Image
    w, h = 7, 5
    colours = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    rgb = Image.new("RGB", (w, h))
    rgb.putdata([colours[(x * 3 + y) % 5] if (x + y) % 3 else (x * 30, y * 40, 77)
                 for y in range(h) for x in range(w)])
    rgb.save(tmp_path / "rgb.bmp")
    pal = Image.new("RGB", (w, h))
    pal.putdata([colours[(x + y * 2) % 5] for y in range(h) for x in range(w)])
    pal.convert("P", palette=Image.ADAPTIVE, colors=5).save(tmp_path / "pal.bmp")
    mono = Image.new("1", (w, h))
    mono.putdata([255 * ((x ^ y) & 1) for y in range(h) for x in range(w)])
    mono.save(tmp_path / "mono.bmp")


def test_bitmap_items_store_a_bmp_of_the_format_asked(tmp_path):
    import io
    from PIL import Image
    _bitmaps(tmp_path)
    # (source, format, compressed, bits expected, PIL mode)
    cases = [("rgb.bmp", 4, 0, 24, "RGB"), ("pal.bmp", 3, 0, 8, "P"), ("mono.bmp", 1, 0, 1, "1"),
             ("pal.bmp", 2, 0, 4, "P"), ("mono.bmp", 3, 0, 1, "1"), ("rgb.bmp", 4, 1, 24, None),
             ("rgb.bmp", 0, 0, None, None)]
    cmds = [f"bmpitem {src} {fmt} {comp} item{i}" for i, (src, fmt, comp, _, _) in enumerate(cases)]
    res = run_tool(tmp_path, cmds)
    for i, ((src, fmt, comp, bits, mode), r) in enumerate(zip(cases, res)):
        flags = 2 | 8 | comp | ({1: 16, 2: 32, 3: 64, 4: 128}.get(fmt, 0))
        assert r == f"OK {flags} {fmt}", (i, r)
        rec = (tmp_path / f"item{i}").read_bytes()
        assert rec[0] == flags and rec[1:8] == b"\x06bitmap"
        want = Image.open(tmp_path / src).convert("RGB")
        back = Image.open(tmp_path / f"item{i}.bmp").convert("RGB")
        if fmt == 2:
            # To 16 colours the system matches the colours itself: PIL must see what we see.
            want = back
        # Read back by our item, the bitmap has the source's pixels.
        assert back.tobytes() == want.tobytes(), i
        if comp or bits is None:
            continue
        n = struct.unpack("<I", rec[8:12])[0]
        payload = rec[12:12 + n]
        assert len(rec) == 12 + n
        assert payload[:2] == b"BM" and struct.unpack("<H", payload[28:30])[0] == bits, i
        im = Image.open(io.BytesIO(payload))
        assert im.mode == mode, (i, im.mode)
        assert im.convert("RGB").tobytes() == want.tobytes(), i
