"""Item containers against Python: container files parsed with struct as laid out (signature,
count, offsets, item records with flags, description, ident and payload), read back by the
library, waves made by Python's wave module, and hostile files."""
import struct
import wave
import zlib

import pytest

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
    assert [r.split("|")[0] for r in res] == ["ERR EReadError"] * 3 + ["ERR EVisCompressError"]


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


# ---- sizes read from files: checked against the bytes there and a named cap ------------------

ITEM_LIMIT = 32 << 20   # what one item's payload may hold once read
LOAD_LIMIT = 128 << 20  # what one read (a file, a form) may bring in, all its records together
LINE_LIMIT = 1 << 20    # lines one string item may split into
RUN = 4111              # the longest LZ run item


def lz_bomb(size, byte=0x61):
    """A mode-0 block stream of `size` equal bytes made of run items: about 900 bytes out for
    every byte in (a tail under 16 bytes goes as literals in a block of its own)."""
    blocks_ = []
    while size > 0:
        if size < 16:
            blocks_.append(b"\x40\x00\x00" + bytes([byte]) * size)
            break
        runs = []
        while len(runs) < 7 and size >= 16:  # 7 x 4111 still fits one block of 32781
            k = min(RUN, size)
            runs.append(bytes([0, (k - 16) >> 8, (k - 16) & 255, byte]))
            size -= k
        ctrl = (0xFFFF << (16 - len(runs))) & 0xFFFF
        blocks_.append(b"\x40" + struct.pack(">H", ctrl) + b"".join(runs))
    body = b"".join(struct.pack("<I", len(b)) + b for b in blocks_)
    return struct.pack("<I", len(body)) + body


def container_file(signature, records):
    head = b"\x08" + signature + struct.pack("<I", len(records))
    offs, at = [], len(head) + 4 * len(records)
    for r in records:
        offs.append(at)
        at += len(r)
    return head + struct.pack(f"<{len(offs)}I", *offs) + b"".join(records)


def wave_bytes(riff=None, fmt_size=16, data_size=None, data=b"\0" * 8, data_id=b"data"):
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt
    body += data_id + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return b"RIFF" + struct.pack("<I", len(body) if riff is None else riff) + body


def test_lz_bomb_generator_expands_in_python_as_the_coder_reads():
    """The generator's blocks, expanded by a reading of the LZ format written here, give the
    bytes asked for (the library's expansion is checked the same way in test_compress_peers)."""
    data = lz_bomb(3 * 28777 + 20, 0x0A)
    out = bytearray()
    for b in blocks(data):
        ctrl, at = struct.unpack(">H", b[1:3])[0], 3
        while at < len(b):
            if ctrl & 0x8000:
                assert b[at] == 0 and b[at + 1] >> 4 == 0
                out += bytes([b[at + 3]]) * (b[at + 1] * 256 + b[at + 2] + 16)
                at += 4
            else:
                out.append(b[at])
                at += 1
            ctrl = (ctrl << 1) & 0xFFFF
    assert out == b"\n" * (3 * 28777 + 20)


def test_item_payloads_stay_inside_their_limits(tmp_path):
    sll = b"VisSLL30"
    cases = {
        # One item expanding one byte past the item limit: refused, nothing past it is made.
        "item_over": [b"\x09" + lz_bomb(ITEM_LIMIT + 1)],
        # Exactly the limit is fine.
        "item_at": [b"\x09" + lz_bomb(ITEM_LIMIT)],
        # Five items of 30 MiB each: the fifth passes what one load may bring.
        "load_over": [b"\x09" + lz_bomb(30 << 20)] * 5,
        # A payload of line breaks alone: one line more than an item may split into.
        "lines_over": [b"\x09" + lz_bomb(LINE_LIMIT + 1, 0x0A)],
        "lines_at": [b"\x09" + lz_bomb(LINE_LIMIT, 0x0A)],
        # The block stream's total claims 2 GB that are not there.
        "total_lies": [b"\x09" + struct.pack("<II", 0x7FFFFFFF, 31) + b"\x40" * 31],
    }
    for n, recs in cases.items():
        (tmp_path / n).write_bytes(container_file(sll, recs))
    assert max((tmp_path / n).stat().st_size for n in cases) < 200_000
    batch = [n for n in cases if n != "load_over"]
    res = dict(zip(batch, run_tool(tmp_path, [f"readcont {n} 3" for n in batch])))
    # The load refused at the budget, with the peak it reached on the way.
    res["load_over"], peak = peak_of(tmp_path, "readcont load_over 3")
    assert peak < LOAD_LIMIT * 3 // 2, peak >> 20
    assert res["item_over"].startswith("ERR EVisCompressError|"), res["item_over"]
    assert res["item_at"] == f"OK |0|1|{ITEM_LIMIT + 2}"  # one line, saved with its CR LF
    assert res["load_over"].startswith("ERR EVisCompressError|"), res["load_over"]
    assert res["lines_over"].startswith("ERR EReadError|"), res["lines_over"]
    assert res["lines_at"] == f"OK |0|1|{2 * LINE_LIMIT}"  # each line saved with CR LF
    assert res["total_lies"].startswith("ERR EReadError|"), res["total_lies"]


def test_waves_whose_sizes_pass_their_data_are_refused(tmp_path):
    make_wav(tmp_path / "good.wav", 8000, 1)
    good = (tmp_path / "good.wav").read_bytes()
    cases = {
        # 52 bytes claiming 2 GB: the RIFF size, or the data chunk's, or the format chunk's.
        "riff_2g": wave_bytes(riff=0x7FFFFFF0),
        "data_2g": wave_bytes(data_size=0x7FFFFFF0),
        "fmt_2g": wave_bytes(fmt_size=0x7FFFFFF0),
        "data_one_over": wave_bytes(data_size=9),
        "no_data_chunk": wave_bytes(data_id=b"LIST"),
        "short_format": wave_bytes(fmt_size=14) + b"\0" * 8,
    }
    assert len(cases["riff_2g"]) == 52
    fine = {"trailing_bytes": good + b"junk", "exact": wave_bytes()}
    for n, d in {**cases, **fine}.items():
        (tmp_path / f"{n}.wav").write_bytes(d)
    # The same lies inside a wave list's item.
    (tmp_path / "w.wav1").write_bytes(container_file(
        b"VisWVL30", [b"\x08" + struct.pack("<I", 52) + cases["riff_2g"]]))
    cmds = [f"waveinfo {n}.wav" for n in {**cases, **fine}] + ["readcont w.wav1 2"]
    res = run_tool(tmp_path, cmds)
    for n, r in zip(cases, res):
        assert r.startswith(f"ERR EVisInvalidWave|TVisWave: Cannot open file {n}.wav"), (n, r)
    assert res[len(cases)].startswith(f"OK {len(good) - 8} 8000 1 1 2 "), res[len(cases)]
    assert res[len(cases) + 1].startswith("OK 44 8000 1 1 2 "), res[len(cases) + 1]
    assert res[-1].startswith("ERR EVisInvalidWave|TVisWave: Cannot open file"), res[-1]
    # Python's wave module reads the two that are fine.
    for n in fine:
        with wave.open(str(tmp_path / f"{n}.wav")) as w:
            assert w.getframerate() == 8000


def bmp_rle8(w, h, data, palette=None):
    pal = palette or b"".join(bytes([i, i, i, 0]) for i in range(256))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 1, len(data), 0, 0, len(pal) // 4, 0)
    off = 14 + len(info) + len(pal)
    return b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off) + info + pal + data


def test_rle_bitmaps_are_bounded_and_read_as_pil_reads_them(tmp_path):
    from PIL import Image
    # A legit RLE8 picture: runs, literal runs (an odd one padded), line ends and the end.
    rows = [b"\x05\x10\x03\x20\x00\x04\x01\x02\x03\x04\x00\x00",
            b"\x0c\x30\x00\x00",
            b"\x03\x00\x00\x03\x40\x41\x42\x00\x06\x44\x00\x00",
            b"\x0c\x50\x00\x01"]
    palette = b"".join(bytes([(i * 3) % 256, (i * 5) % 256, (i * 7) % 256, 0]) for i in range(256))
    (tmp_path / "rle.bmp").write_bytes(bmp_rle8(12, 4, b"".join(rows), palette))
    # Two bytes of data ("end of bitmap") claiming 65535 x 4096 pixels, one over the RLE cap, and
    # one at it.
    (tmp_path / "rle_huge.bmp").write_bytes(bmp_rle8(65535, 4096, b"\x00\x01"))
    (tmp_path / "rle_over.bmp").write_bytes(bmp_rle8(4097, 4096, b"\x00\x01"))
    (tmp_path / "rle_at.bmp").write_bytes(bmp_rle8(4096, 4096, b"\x00\x01"))
    # The huge one inside a bitmap list's item, as a container file.
    item = b"\x08" + struct.pack("<I", (tmp_path / "rle_huge.bmp").stat().st_size) + \
        (tmp_path / "rle_huge.bmp").read_bytes()
    (tmp_path / "list.bmp1").write_bytes(container_file(b"VisBML30", [item]))
    # Eight items of 16 MB of pixels each from about a kilobyte each: the eighth passes what one
    # load may bring.
    at = (tmp_path / "rle_at.bmp").read_bytes()
    at_item = b"\x08" + struct.pack("<I", len(at)) + at
    (tmp_path / "many.bmp1").write_bytes(container_file(b"VisBML30", [at_item] * 8))
    (tmp_path / "seven.bmp1").write_bytes(container_file(b"VisBML30", [at_item] * 7))
    # An image-list item whose images would be 32768 x 32768 pixels each.
    iml = b"\x08" + struct.pack("<IIIBI", 32768, 32768, 4, 0, 0)
    (tmp_path / "list.iml").write_bytes(container_file(b"VisIML30", [iml]))
    res = run_tool(tmp_path, ["bmpitem rle.bmp 0 0 rle_item", "bmpitem rle_huge.bmp 0 0 x",
                              "bmpitem rle_over.bmp 0 0 y", "bmpitem rle_at.bmp 0 1 z",
                              "readlist list.bmp1 1", "readlist list.iml 0",
                              "readlist many.bmp1 1", "readlist seven.bmp1 1"])
    assert res[0].startswith("OK"), res[0]
    assert res[1] == "ERR EInvalidGraphic|Bitmap image is not valid"
    assert res[2] == "ERR EInvalidGraphic|Bitmap image is not valid"
    assert res[3].startswith("OK"), res[3]
    assert res[4] == "ERR EInvalidGraphic|Bitmap image is not valid"
    assert res[5] == "ERR EInvalidGraphicOperation|Invalid image size"
    assert res[6].startswith("ERR EReadError|"), res[6]  # the eighth passes the load's budget
    assert res[7] == "OK 7"
    want = Image.open(tmp_path / "rle.bmp").convert("RGB")
    back = Image.open(tmp_path / "rle_item.bmp").convert("RGB")
    assert back.size == want.size == (12, 4)
    assert back.tobytes() == want.tobytes()
    # PIL refuses the huge one as a decompression bomb.
    import pytest
    with pytest.raises(Image.DecompressionBombError):
        Image.open(tmp_path / "rle_huge.bmp").load()


# ---- one budget for a whole read, forms included; peaks measured, not assumed ------------------

def form_text(list_class, item_class, values, prop="Internal", extra=""):
    """A form of one list whose items each carry one binary value."""
    lines = ["object F: TForm", f"  object L: {list_class}"]
    for k, v in enumerate(values):
        lines += [f"    object I{k}: {item_class}"] + ([extra] if extra else [])
        lines += [f"      {prop} = {{{v.hex().upper()}}}", "    end"]
    return ("\n".join(lines + ["  end", "end", ""])).encode()


def peak_of(tmp_path, command):
    """The command's result, and how far it raised the tool's peak working set (bytes); for a
    list's copy, how far the copy did (the list it copies is a read of its own)."""
    res = run_tool(tmp_path, [command, "copypeak" if command.endswith(" copy") else "peak"])
    assert res[1].startswith("OK "), res[1]
    return res[0], int(res[1].split()[1])


def _rle_wrapped():
    """A bitmap of 4096 x 4096 pixels (16 MiB once decoded) from two bytes of RLE data, as an
    item wraps it."""
    rle = bmp_rle8(4096, 4096, b"\x00\x01")
    return struct.pack("<I", len(rle)) + rle


def strings_form(items, lines, word="''"):
    """A form of one string list whose items each give their lines as Items.Strings."""
    body = ["object F: TForm", "  object L: TVisStringList"]
    for k in range(items):
        body += [f"    object I{k}: TVisStringListItem",
                 "      Items.Strings = (" + f" {word}" * lines + ")", "    end"]
    return ("\n".join(body + ["  end", "end", ""])).encode()


def collections_form(connectors, items):
    """A form of image-list connectors whose collections hold items without values."""
    body = ["object F: TForm"]
    for k in range(connectors):
        body += [f"  object C{k}: TVisImageListConnector",
                 "    ImageLists = <" + " item end" * items + ">", "  end"]
    return ("\n".join(body + ["end", ""])).encode()


def image_record(width, height, alloc_by, count=1):
    """An image-list item of `count` images, its 8-bit strip as RLE (a few bytes for any size)."""
    rle = bmp_rle8(count * width, height, b"\x00\x01")
    return (b"\x08" + struct.pack("<IIIBI", height, width, alloc_by, 0, count)
            + struct.pack("<I", len(rle)) + rle)


def tiny_bitmaps(count):
    """A bitmap-list file of `count` items of one 1 x 1 pixel each."""
    bmp = (b"BM" + struct.pack("<IHHI", 58, 0, 0, 54)
           + struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0) + b"\x10\x20\x30\0")
    return container_file(b"VisBML30", [b"\x08" + struct.pack("<I", len(bmp)) + bmp] * count)


def components_form(classes, count):
    """A form of `count` components without values, of the classes in turn."""
    body = ["object F: TForm"]
    for k in range(count):
        body += [f"  object C{k}: {classes[k % len(classes)]}", "  end"]
    return ("\n".join(body + ["end", ""])).encode()


# Components of every kind a form may hold, each far larger than its text.
SMALL_COMPONENTS = ["TVisProgress", "TLabel", "TVisContainer", "TPopupMenu", "TMenuItem",
                    "TButton", "TEdit", "TImage", "TImageList", "TVisStringList", "TVisWaveList",
                    "TVisBitmapList", "TVisImageList", "TVisImageListConnector"]

# Small forms whose items each stay under the item limit and together pass the budget many times
# over, by every road an item's data comes into a form; a million empty records in a file; lists
# that load but whose copies would not fit; and a file of more bitmaps than a read may hold
# handles for.
BOMBS = {
    "rle_bitmap_items.dfm": lambda: form_text("TVisBitmapList", "TVisBitmapListItem",
                                              [b"\x08" + _rle_wrapped()] * 32),
    "rle_bitmap_data.dfm": lambda: form_text("TVisBitmapList", "TVisBitmapListItem",
                                             [_rle_wrapped()] * 32, prop="Bitmap.Data"),
    "string_items.dfm": lambda: form_text("TVisStringList", "TVisStringListItem",
                                          [b"\x09" + lz_bomb(ITEM_LIMIT)] * 12),
    "image_items.dfm": lambda: form_text(
        "TVisImageList", "TVisImageListItem",
        [b"\x08" + struct.pack("<IIIBI", 4096, 4096, 4, 0, 1) + _rle_wrapped()] * 16),
    "image_parts.dfm": lambda: form_text("TVisImageList", "TVisImageListItem",
                                         [struct.pack("<I", 1) + _rle_wrapped()] * 16,
                                         prop="Bitmap",
                                         extra="      Height = 4096\n      Width = 4096"),
    "empty_records.txt1": lambda: container_file(b"VisSLL30", [b"\x00"] * 1_000_000),
    # 80 items of 100,000 empty lines each, given as the items' strings.
    "items_strings.dfm": lambda: strings_form(80, 100_000),
    # 12 connectors of 100,000 collection items each.
    "collections.dfm": lambda: collections_form(12, 100_000),
    # One 512 x 8192 image whose AllocBy of 64 makes the copy's strip 32768 pixels wide.
    "growing.iml": lambda: container_file(b"VisIML30", [image_record(512, 8192, 64)]),
    # Seven 8-bit 4096 x 4096 images: they load, their 32-bit copies do not fit.
    "deep.iml": lambda: container_file(b"VisIML30", [image_record(4096, 4096, 1)] * 7),
    # 60,000 bitmaps of one pixel: each takes a page and a handle.
    "tiny_bitmaps.bmp1": lambda: tiny_bitmaps(60_000),
    # Forms of many components without values: 100,000 progress bars in 2.7 MB of text would
    # take some 480 MiB; likewise labels, containers with their four lists, pop-up menus, and
    # every kind of component in turn.
    "progress_bars.dfm": lambda: components_form(["TVisProgress"], 100_000),
    "labels.dfm": lambda: components_form(["TLabel"], 200_000),
    "containers.dfm": lambda: components_form(["TVisContainer"], 200_000),
    "popup_menus.dfm": lambda: components_form(["TPopupMenu"], 300_000),
    "components.dfm": lambda: components_form(SMALL_COMPONENTS, 300_000),
}
# How each bomb is read: a form, a list's file, or a list's file and then its copy by Assign.
READS = {".dfm": "readform {}", ".txt1": "readlist {} 3", ".iml": "readlist {} 0 copy",
         ".bmp1": "readlist {} 1"}


@pytest.mark.parametrize("name", list(BOMBS))
def test_a_read_past_its_budget_is_refused_before_its_copies_are_made(tmp_path, name):
    data = BOMBS[name]()
    assert len(data) < 26_000_000  # the largest: the collections form
    (tmp_path / name).write_bytes(data)
    command = READS[name[name.rindex("."):]].format(name)
    result, peak = peak_of(tmp_path, command)
    assert result.startswith("ERR EReadError|"), result
    # At its highest, well under twice the budget.
    assert peak < LOAD_LIMIT * 3 // 2, peak >> 20


# What fits loads, each road within the budget: records of a file, lines and collection items of
# a form, lists and their copies, a few thousand tiny bitmaps, a form of every kind of component.
FITS = {
    "fits.txt1": (lambda: container_file(b"VisSLL30", [b"\x00"] * 200_000), "readlist {} 3",
                  "OK 200000"),
    "strings.dfm": (lambda: strings_form(4, 50_000, "'x'"), "readform {}", "OK 5"),
    "collections.dfm": (lambda: collections_form(2, 50_000), "readform {}", "OK 2"),
    "growing.iml": (lambda: container_file(b"VisIML30", [image_record(512, 8192, 64)]),
                    "readlist {} 0", "OK 1"),
    # Six of the bomb's deep images, 96 MiB of pixels: they load, with room to spare for what a
    # read holds for a moment besides (the image being decoded).
    "deep.iml": (lambda: container_file(b"VisIML30", [image_record(4096, 4096, 1)] * 6),
                 "readlist {} 0", "OK 6"),
    "one_deep.iml": (lambda: container_file(b"VisIML30", [image_record(4096, 4096, 1)]),
                     "readlist {} 0 copy", "OK 1"),
    "tiny_bitmaps.bmp1": (lambda: tiny_bitmaps(3_000), "readlist {} 1 copy", "OK 3000"),
    "components.dfm": (lambda: components_form(SMALL_COMPONENTS, 14_000), "readform {}",
                       "OK 14000"),
}


@pytest.mark.parametrize("name", list(FITS))
def test_records_that_fit_the_budget_load_within_it(tmp_path, name):
    make, command, want = FITS[name]
    (tmp_path / name).write_bytes(make())
    result, peak = peak_of(tmp_path, command.format(name))
    assert result == want
    assert peak < LOAD_LIMIT, peak >> 20
