"""The PNG picture against independent decoders and encoders: files made by pypng and PIL are
decoded by our reader, what our writer makes is checked by pngcheck and decoded by PIL and pypng,
and drawing is compared with PIL's alpha_composite. One driver process serves each table."""
import random
import struct
import zlib

import pytest
from PIL import Image

from pngpeers import (PAIRS, chunk, composite_over, decode_table, expected_rgba, ihdr,
                      join_chunks, max_channel_diff, pngcheck, random_image, resplit_idat,
                      row_filters, run_tool, split_chunks, write_png, SIGNATURE)

SIZES = [(w, 10 - w) for w in range(1, 10)]


def _decode_cases(tmp_path):
    rng = random.Random(25)
    cases = []
    for ctype, depth in PAIRS:
        for interlace in (False, True):
            for w, h in SIZES + ([(61, 47)] if interlace else [(300, 7)]):
                rows, opts = random_image(ctype, depth, w, h, rng)
                name = f"c{ctype}d{depth}i{int(interlace)}_{w}x{h}"
                cases.append((name, write_png(rows, w, h, interlace=interlace, **opts)))
    return cases


def test_every_type_and_depth_decodes_as_pypng_and_resaves_unchanged(tmp_path):
    cases = _decode_cases(tmp_path)
    commands = []
    for name, data in cases:
        (tmp_path / f"{name}.png").write_bytes(data)
        commands += [f"decode {name}.png {name}.raw",
                     f"resave {name}.png {name}.re.png 2 0 65535 7",
                     f"decode {name}.re.png {name}.re.raw",
                     f"resave {name}.png {name}.il.png 31 1 65535 9"]
    results = run_tool(tmp_path, commands)
    for i, (name, data) in enumerate(cases):
        i4 = 4 * i
        assert results[i4].startswith("OK"), (name, results[i4])
        w, h, want = expected_rgba(data)
        got = (tmp_path / f"{name}.raw").read_bytes()
        assert got == want, name
        assert results[i4 + 1] == "OK" and results[i4 + 3] == "OK", (name, results[i4 + 1:i4 + 4])
        code, out = pngcheck(tmp_path / f"{name}.re.png")
        assert code == 0, (name, out)
        # The written file holds the same pixels for pypng and for our reader; depth 2 stays 2.
        assert (tmp_path / f"{name}.re.raw").read_bytes() == want, name
        w2, h2, again = expected_rgba((tmp_path / f"{name}.re.png").read_bytes())
        assert (w2, h2, again) == (w, h, want), name
        ctype, depth = (int(x) for x in name[1:].split("i")[0].split("d"))
        assert results[i4].split()[3:5] == [str(ctype), str(depth)], name
        assert (tmp_path / f"{name}.re.png").read_bytes()[24] == depth, name
        # Interlaced with every filter: the same pixels for pypng.
        il = (tmp_path / f"{name}.il.png").read_bytes()
        assert il[28] == 1 and expected_rgba(il) == (w, h, want), name


@pytest.mark.parametrize("gamma", [0.45455, 1.0, 2.2])
def test_gamma_maps_colour_samples_but_not_alpha(tmp_path, gamma):
    rng = random.Random(7)
    cases = []
    for ctype, depth in [(0, 4), (0, 16), (2, 8), (3, 8), (4, 8), (6, 16)]:
        rows, opts = random_image(ctype, depth, 9, 5, rng)
        name = f"g{ctype}_{depth}"
        data = write_png(rows, 9, 5, gamma=gamma, **opts)
        assert b"gAMA" in data
        (tmp_path / f"{name}.png").write_bytes(data)
        cases.append((name, data))
    results = run_tool(tmp_path, [f"decode {n}.png {n}.raw" for n, _ in cases])
    assert decode_table(int(round(gamma * 100000)))[128] != 0
    for (name, data), res in zip(cases, results):
        assert res.startswith("OK"), (name, res)
        assert (tmp_path / f"{name}.raw").read_bytes() == expected_rgba(data)[2], name


def test_one_zlib_stream_in_any_cut_of_idat_chunks_decodes_the_same(tmp_path):
    rng = random.Random(3)
    rows = [[rng.randrange(256) for _ in range(200 * 3)] for _ in range(150)]
    data = write_png(rows, 200, 150, greyscale=False, bitdepth=8)
    z = b"".join(d for t, d in split_chunks(data) if t == b"IDAT")
    assert len(z) > 65535  # noise does not compress: one chunk is larger than 65,535 bytes
    variants = {"one": resplit_idat(data, len(z)), "bytes": resplit_idat(data, 1),
                "k8": resplit_idat(data, 8192)}
    assert len(split_chunks(variants["bytes"])) == len(z) + 2
    for name, d in variants.items():
        (tmp_path / f"{name}.png").write_bytes(d)
    results = run_tool(tmp_path, [f"decode {n}.png {n}.raw" for n in variants])
    want = expected_rgba(data)[2]
    for name, res in zip(variants, results):
        assert res.startswith("OK"), (name, res)
        assert (tmp_path / f"{name}.raw").read_bytes() == want, name


# ---- transparency and drawing --------------------------------------------------------------

def _transparent_cases():
    """(name, png bytes, transparency mode) of every kind of transparency."""
    rng = random.Random(11)
    w, h = 7, 5
    cases = []
    # Palette with partial alphas, with one fully transparent entry, and with one partial alpha
    # beside an opaque black entry (black pixels must stay black).
    pal = [(0, 0, 0)] + [tuple(rng.randrange(256) for _ in range(3)) for _ in range(15)]
    rows = [[rng.randrange(16) for _ in range(w)] for _ in range(h)]
    partial = [p + (rng.randrange(256),) for p in pal]
    cases.append(("pal_partial", write_png(rows, w, h, palette=partial, bitdepth=4), 2))
    keyed = [p + (0 if i == 5 else 255,) for i, p in enumerate(pal)]
    cases.append(("pal_key", write_png(rows, w, h, palette=keyed, bitdepth=4), 1))
    one = [p + (128 if i == 3 else 255,) for i, p in enumerate(pal)]
    cases.append(("pal_onepartial", write_png(rows, w, h, palette=one, bitdepth=4), 2))
    # Grey keys at every depth, keyed on the value as stored; 16-bit samples are b * 257.
    for depth in (1, 2, 4, 8):
        top = (1 << depth) - 1
        rows = [[rng.randint(0, top) for _ in range(w)] for _ in range(h)]
        key = 1 if depth > 1 else 0
        cases.append((f"grey{depth}_key", write_png(rows, w, h, greyscale=True, bitdepth=depth,
                                                    transparent=key), 1))
    rows = [[rng.choice([0, 77, 200]) * 257 for _ in range(w)] for _ in range(h)]
    cases.append(("grey16_key", write_png(rows, w, h, greyscale=True, bitdepth=16,
                                          transparent=77 * 257), 1))
    rows = [sum((rng.choice([(10, 20, 30), (200, 100, 50), (1, 2, 3)]) for _ in range(w)), ())
            for _ in range(h)]
    cases.append(("rgb8_key", write_png(rows, w, h, greyscale=False, bitdepth=8,
                                        transparent=(200, 100, 50)), 1))
    rows16 = [[v * 257 for v in r] for r in rows]
    cases.append(("rgb16_key", write_png(rows16, w, h, greyscale=False, bitdepth=16,
                                         transparent=(200 * 257, 100 * 257, 50 * 257)), 1))
    for ctype, depth in [(4, 8), (4, 16), (6, 8), (6, 16)]:
        planes = 2 if ctype == 4 else 4
        rows = [[rng.randrange(256) * (257 if depth == 16 else 1) for _ in range(w * planes)]
                for _ in range(h)]
        for r in rows:  # fully transparent and fully opaque pixels too
            r[planes - 1] = 0
            r[-1] = 255 * (257 if depth == 16 else 1)
        cases.append((f"alpha{ctype}_{depth}", write_png(rows, w, h, greyscale=ctype == 4,
                                                          alpha=True, bitdepth=depth), 2))
    return cases


def test_transparent_images_drawn_over_a_background_match_alpha_composite(tmp_path):
    cases = _transparent_cases()
    bg = (40, 120, 200)
    commands = []
    for name, data, _ in cases:
        (tmp_path / f"{name}.png").write_bytes(data)
        w, h = png_size(data)
        commands += [f"decode {name}.png {name}.raw",
                     f"draw {name}.png 2878C8 {w} {h} {name}.draw",
                     f"draw {name}.png 2878C8 {w * 3} {h * 3} {name}.big"]
    results = run_tool(tmp_path, commands)
    for i, (name, data, mode) in enumerate(cases):
        assert results[3 * i].startswith("OK") and results[3 * i].split()[5] == str(mode), \
            (name, results[3 * i])
        assert results[3 * i + 1] == "OK" and results[3 * i + 2] == "OK", name
        want = composite_over(data, bg)
        got = (tmp_path / f"{name}.draw").read_bytes()
        assert max_channel_diff(got, want) <= 1, name
        # Stretched: each destination pixel takes the source pixel it falls on.
        assert max_channel_diff((tmp_path / f"{name}.big").read_bytes(),
                                composite_over(data, bg, scale=3)) <= 1, name


def png_size(data):
    return struct.unpack(">II", data[16:24])


def test_opaque_image_draws_its_pixels_stretched_or_not(tmp_path):
    rng = random.Random(5)
    rows = [[rng.randrange(256) for _ in range(6 * 3)] for _ in range(4)]
    data = write_png(rows, 6, 4, greyscale=False, bitdepth=8)
    (tmp_path / "o.png").write_bytes(data)
    res = run_tool(tmp_path, ["draw o.png 000000 6 4 o.raw", "draw o.png 000000 12 8 o2.raw"])
    assert res == ["OK", "OK"]
    assert (tmp_path / "o.raw").read_bytes() == composite_over(data, (0, 0, 0))
    assert (tmp_path / "o2.raw").read_bytes() == composite_over(data, (0, 0, 0), scale=2)


# ---- writing ---------------------------------------------------------------------------------

def _raw_image(fmt, w, h, rng):
    """Raw input of the driver's fromraw and the RGBA pixels it stands for."""
    if fmt.startswith("pal"):
        bits = int(fmt[3:])
        pal = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(1 << bits)]
        idx = [rng.randrange(1 << bits) for _ in range(w * h)]
        raw = b"".join(bytes(p) for p in pal) + bytes(idx)
        return raw, b"".join(bytes(pal[i]) + b"\xff" for i in idx)
    ch = 3 if fmt == "rgb24" else 4
    raw = bytes(rng.randrange(256) for _ in range(w * h * ch))
    if ch == 3:
        rgba = b"".join(raw[i:i + 3] + b"\xff" for i in range(0, len(raw), 3))
    elif fmt == "xrgb32":  # no alpha in the bitmap: opaque
        rgba = b"".join(raw[i:i + 3] + b"\xff" for i in range(0, len(raw), 4))
    else:
        rgba = raw
    return raw, rgba


def _peer_rgba(path):
    import png
    im = Image.open(path)
    im.load()
    pil = im.convert("RGBA").tobytes()
    w, h, rows, _ = png.Reader(filename=str(path)).asRGBA8()
    return pil, b"".join(bytes(r) for r in rows)


def test_pictures_built_from_bitmaps_are_read_back_by_pil_and_pypng(tmp_path):
    rng = random.Random(9)
    cases = []
    for fmt in ("rgb24", "rgba32", "xrgb32", "pal1", "pal4", "pal8"):
        for w, h in ((1, 1), (5, 3), (33, 17)):
            raw, rgba = _raw_image(fmt, w, h, rng)
            name = f"{fmt}_{w}x{h}"
            (tmp_path / f"{name}.raw").write_bytes(raw)
            cases.append((name, fmt, w, h, rgba))
    results = run_tool(tmp_path, [f"fromraw {n}.raw {w} {h} {f} {n}.png" for n, f, w, h, _ in cases])
    for (name, fmt, w, h, rgba), res in zip(cases, results):
        assert res == "OK", (name, res)
        code, out = pngcheck(tmp_path / f"{name}.png")
        assert code == 0, (name, out)
        pil, pypng_rgba = _peer_rgba(tmp_path / f"{name}.png")
        assert pil == rgba and pypng_rgba == rgba, name
        want_type = {"rgb24": 2, "rgba32": 6, "xrgb32": 6}.get(fmt, 3)
        assert (tmp_path / f"{name}.png").read_bytes()[25] == want_type, name


def test_transparent_colour_of_a_bitmap_becomes_trns_only_where_it_can(tmp_path):
    rng = random.Random(13)
    raw, _ = _raw_image("rgb24", 4, 4, rng)
    raw = bytes((9, 8, 7)) + raw[3:]
    (tmp_path / "rgb.raw").write_bytes(raw)
    pal = bytes([0, 0, 0, 255, 0, 0] + [0] * 42) + bytes([0, 1] * 8)
    (tmp_path / "pal.raw").write_bytes(pal)
    rgba, _ = _raw_image("rgba32", 4, 4, rng)
    (tmp_path / "rgba.raw").write_bytes(rgba)
    res = run_tool(tmp_path, ["fromraw rgb.raw 4 4 rgb24 rgb.png 090807",
                              "fromraw pal.raw 4 4 pal4 pal.png FF0000",
                              "fromraw pal.raw 4 4 pal4 palmiss.png 00FF00",
                              "fromraw rgba.raw 4 4 rgba32 rgba.png 010203"])
    assert res == ["OK"] * 4
    trns = lambda n: dict(split_chunks((tmp_path / n).read_bytes())).get(b"tRNS")
    assert trns("rgb.png") == bytes([0, 9, 0, 8, 0, 7])
    assert trns("pal.png") == bytes([255, 0])  # entry 1 is red
    assert trns("palmiss.png") is None  # the colour is in no entry: nothing is transparent
    assert trns("rgba.png") is None  # colour type 6 allows no tRNS
    for n in ("rgb.png", "pal.png", "palmiss.png", "rgba.png"):
        assert pngcheck(tmp_path / n)[0] == 0, n
    im = Image.open(tmp_path / "rgb.png").convert("RGBA")
    assert im.getpixel((0, 0)) == (9, 8, 7, 0)


@pytest.mark.parametrize("bits,expected", [(1 << 0, {0}), (1 << 1, {1}), (1 << 2, {2}),
                                           (1 << 3, {3}), (1 << 4, {4}), (0, {0}),
                                           (0b11111, None)])
def test_writer_uses_the_filters_asked_for(tmp_path, bits, expected):
    rng = random.Random(bits)
    rows = [[(x * 7 + y * 3 + rng.randrange(4)) % 256 for x in range(40 * 4)] for y in range(30)]
    data = write_png(rows, 40, 30, greyscale=False, alpha=True, bitdepth=8)
    (tmp_path / "in.png").write_bytes(data)
    res = run_tool(tmp_path, [f"resave in.png out.png {bits} 0 65535 7", "decode out.png out.raw"])
    assert res[0] == "OK"
    filters = row_filters(tmp_path / "out.png")
    assert len(filters) == 30
    if expected is None:
        assert set(filters) <= {0, 1, 2, 3, 4} and len(set(filters)) > 1
    else:
        assert set(filters) == expected
    assert (tmp_path / "out.raw").read_bytes() == expected_rgba(data)[2]


def test_writer_interlaces_and_splits_idat_at_the_size_asked(tmp_path):
    rng = random.Random(17)
    rows = [[rng.randrange(256) for _ in range(250 * 4)] for _ in range(200)]
    data = write_png(rows, 250, 200, greyscale=False, alpha=True, bitdepth=8)
    (tmp_path / "n.png").write_bytes(data)
    res = run_tool(tmp_path, ["resave n.png a.png 2 0 65535 7",
                              "resave n.png b.png 2 1 100000 7",
                              "resave n.png c.png 2 0 1000 7",
                              "decode b.png b.raw"])
    assert res[:3] == ["OK"] * 3
    for name, size in (("a.png", 65535), ("b.png", 100000), ("c.png", 65535)):
        idats = [len(d) for t, d in split_chunks((tmp_path / name).read_bytes()) if t == b"IDAT"]
        assert len(idats) > 1 and all(n == size for n in idats[:-1]) and 0 < idats[-1] <= size
        code, out = pngcheck(tmp_path / name, verbose=True)
        assert code == 0, out
    assert "interlaced" in pngcheck(tmp_path / "b.png", verbose=True)[1].split("chunk IDAT")[0]
    pil, pypng_rgba = _peer_rgba(tmp_path / "b.png")
    want = expected_rgba(data)[2]
    assert pil == want and pypng_rgba == want
    assert (tmp_path / "b.raw").read_bytes() == want


def test_sixteen_bit_key_still_matches_after_resaving(tmp_path):
    rows = [[0x1234, 0x5678, 0x1234]]
    data = write_png(rows, 3, 1, greyscale=True, bitdepth=16, transparent=0x1234)
    (tmp_path / "k.png").write_bytes(data)
    assert run_tool(tmp_path, ["resave k.png r.png 2 0 65535 7"]) == ["OK"]
    im = Image.open(tmp_path / "r.png")
    w, h, rows, info = __import__("png").Reader(filename=str(tmp_path / "r.png")).asRGBA8()
    alphas = [r[3::4] for r in rows][0]
    assert list(alphas) == [0, 255, 0]
    assert im.size == (3, 1)


# ---- errors ----------------------------------------------------------------------------------

def _idat(raw, level=6):
    return chunk(b"IDAT", zlib.compress(raw, level))


def _good(w=4, h=3):
    raw = b"".join(b"\x00" + bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h))
    return SIGNATURE + ihdr(w, h) + _idat(raw) + chunk(b"IEND", b"")


def _with_dictionary():
    raw = b"\x00" + b"\x10\x20\x30" * 4
    c = zlib.compressobj(zdict=b"dictionary")
    z = c.compress(raw * 3) + c.flush()
    return SIGNATURE + ihdr(4, 3) + chunk(b"IDAT", z) + chunk(b"IEND", b"")


def _corrupt_crc(data, ctype):
    at = data.index(ctype)
    n = struct.unpack(">I", data[at - 4:at])[0]
    end = at + 4 + n
    return data[:end] + bytes([data[end] ^ 0xFF]) + data[end + 1:]


def _bad_zlib():
    z = bytearray(zlib.compress(bytes(40)))
    z[2] = 0xFF  # a reserved block type
    return SIGNATURE + ihdr(4, 3) + chunk(b"IDAT", bytes(z)) + chunk(b"IEND", b"")


T = {
    "end": ("EVisPNGUnexpectedEnd", 'This "Portable Network Graphics" image is invalid because '
            "the decoder found an unexpected end of the file."),
    "nodata": ("EVisPNGNoImageData", 'This "Portable Network Graphics" image contains no data.'),
    "mem": ("EVisPNGOutMemory", "Some operation could not be performed because the system is "
            "out of resources. Close some windows and try again."),
    "ihdr": ("EVisPNGInvalidIHDR", 'The "Portable Network Graphics" image could not be loaded '
             "because one of its main piece of data (ihdr) might be corrupted"),
    "multi": ("EVisPNGMissingMultipleIDAT", 'This "Portable Network Graphics" image is invalid '
              "because it has missing image parts."),
    "pal": ("EVisPNGInvalidPalette", 'The "Portable Network Graphics" image contains an invalid '
            "palette."),
    "sig": ("EVisPNGInvalidFileHeader", 'The file being readed is not a valid "Portable Network '
            'Graphics" image because it contains an invalid header. This file may be corruped, '
            "try obtaining it again."),
    "first": ("EVisPNGIHDRNotFirst", 'This "Portable Network Graphics" image is not supported or '
              "it might be invalid.  (IHDR chunk is not the first)"),
    "size": ("EVisPNGSizeExceeds", 'This "Portable Network Graphics" image is not supported '
             "because either it's width or height exceeds the maximum size, which is 65535 "
             "pixels length."),
    "comp": ("EVisPNGUnknownCompression", 'This "Portable Network Graphics" image is encoded with '
             "an unknown compression scheme which could not be decoded."),
    "inter": ("EVisPNGUnknownInterlace", 'This "Portable Network Graphics" image uses an unknown '
              "interlace scheme which could not be decoded."),
}
ZLIB = "Could not decompress the image because it contains invalid compressed data.   Description: "

GOOD = _good()
ERROR_CASES = {
    "bad_signature": (b"\x89PNG\r\n\x1a\x0b" + GOOD[8:], T["sig"]),
    "empty_file": (b"", T["sig"]),
    "chunk_before_ihdr": (SIGNATURE + chunk(b"tEXt", b"a\0b") + GOOD[8:], T["first"]),
    "no_idat": (SIGNATURE + ihdr(4, 3) + chunk(b"IEND", b""), T["nodata"]),
    "width_65536": (SIGNATURE + ihdr(65536, 1) + GOOD[33:], T["size"]),
    "height_65536": (SIGNATURE + ihdr(1, 65536) + GOOD[33:], T["size"]),
    "zero_width": (SIGNATURE + ihdr(0, 3) + GOOD[33:], T["ihdr"]),
    "zero_height": (SIGNATURE + ihdr(4, 0) + GOOD[33:], T["ihdr"]),
    "colour_type_5": (SIGNATURE + ihdr(4, 3, ctype=5) + GOOD[33:], T["ihdr"]),
    "rgb_depth_4": (SIGNATURE + ihdr(4, 3, depth=4) + GOOD[33:], T["ihdr"]),
    "palette_depth_16": (SIGNATURE + ihdr(4, 3, depth=16, ctype=3) + GOOD[33:], T["ihdr"]),
    "filter_method_1": (SIGNATURE + ihdr(4, 3, filt=1) + GOOD[33:], T["ihdr"]),
    "short_ihdr": (SIGNATURE + chunk(b"IHDR", b"\0\0\0\4\0\0\0\3\x08\x02") + GOOD[33:], T["ihdr"]),
    "compression_1": (SIGNATURE + ihdr(4, 3, comp=1) + GOOD[33:], T["comp"]),
    "interlace_2": (SIGNATURE + ihdr(4, 3, interlace=2) + GOOD[33:], T["inter"]),
    "huge_rgba": (SIGNATURE + ihdr(65535, 65535, ctype=6) + GOOD[33:], T["mem"]),
    "length_ffffffff": (SIGNATURE + ihdr(4, 3) + b"\xff\xff\xff\xffIDAT" + b"\0" * 8, T["end"]),
    "length_2g": (SIGNATURE + ihdr(4, 3) + b"\x80\x00\x00\x00IDAT" + b"\0" * 8, T["end"]),
    "length_past_end": (SIGNATURE + ihdr(4, 3) + b"\x00\x00\x10\x00tEXt" + b"\0" * 8, T["end"]),
    "truncated_in_idat": (GOOD[:45], T["end"]),
    "truncated_in_crc": (GOOD[:-14], T["end"]),
    "truncated_before_iend": (GOOD[:-12], T["end"]),
    "idat_run_cut_short": (SIGNATURE + ihdr(4, 3) +
                           chunk(b"IDAT", zlib.compress(bytes(39))[:6]) + chunk(b"IEND", b""),
                           T["multi"]),
    "odd_palette": (SIGNATURE + ihdr(2, 1, depth=8, ctype=3) + chunk(b"PLTE", b"\0" * 4) +
                    GOOD[33:], T["pal"]),
    "palette_257": (SIGNATURE + ihdr(2, 1, depth=8, ctype=3) + chunk(b"PLTE", b"\0" * 771) +
                    GOOD[33:], T["pal"]),
    "trns_257": (SIGNATURE + ihdr(2, 1, depth=8, ctype=3) + chunk(b"PLTE", b"\0" * 6) +
                 chunk(b"tRNS", b"\0" * 257) + GOOD[33:], T["pal"]),
    "zlib_data_error": (_bad_zlib(), ("EVisPNGZLIBError", ZLIB + "data error (-3)")),
    "zlib_dictionary": (_with_dictionary(), ("EVisPNGZLIBError", ZLIB + "need dictionary (2)")),
    "idat_crc": (_corrupt_crc(GOOD, b"IDAT"), ("EVisPNGCRCError", 'This "Portable Network '
                 'Graphics" image is invalid because the checksum of its IDAT chunk does not '
                 "match its data.")),
    "ihdr_crc": (_corrupt_crc(GOOD, b"IHDR"), ("EVisPNGCRCError", None)),
    "plte_crc": (_corrupt_crc(SIGNATURE + ihdr(2, 1, depth=8, ctype=3) + chunk(b"PLTE", b"\0" * 6)
                              + GOOD[33:], b"PLTE"), ("EVisPNGCRCError", None)),
}


def test_hostile_files_raise_the_error_for_their_fault(tmp_path):
    names = list(ERROR_CASES)
    for n in names:
        (tmp_path / f"{n}.png").write_bytes(ERROR_CASES[n][0])
    results = run_tool(tmp_path, [f"decode {n}.png {n}.raw" for n in names], timeout=60)
    for n, res in zip(names, results):
        cls, text = ERROR_CASES[n][1]
        assert res.startswith(f"ERR {cls}|"), (n, res)
        if text is not None:
            assert res == f"ERR {cls}|{text}", (n, res)


def test_files_the_reader_must_get_through(tmp_path):
    raw = b"".join(b"\x00" + bytes((x * 40 + y) % 256 for x in range(12)) for y in range(3))
    z = zlib.compress(raw)
    ok = {
        # The last row comes before the chunk's data end: the reader skips to its end.
        "junk_after_stream": SIGNATURE + ihdr(4, 3) + chunk(b"IDAT", z + b"junk" * 50) +
        chunk(b"tEXt", b"k\0after") + chunk(b"IEND", b""),
        # A second IDAT run after another chunk is skipped.
        "second_run": SIGNATURE + ihdr(4, 3) + chunk(b"IDAT", z) + chunk(b"tEXt", b"k\0v") +
        chunk(b"IDAT", b"garbage") + chunk(b"IEND", b""),
        # A damaged ancillary chunk is dropped; a gAMA of the wrong size is ignored.
        "bad_text_crc": _corrupt_crc(SIGNATURE + ihdr(4, 3) + chunk(b"tEXt", b"k\0v") +
                                     chunk(b"IDAT", z) + chunk(b"IEND", b""), b"tEXt"),
        "short_gama": SIGNATURE + ihdr(4, 3) + chunk(b"gAMA", b"\0\0\xb1") + chunk(b"IDAT", z) +
        chunk(b"IEND", b""),
        # 65,535 pixels wide is still allowed.
        "width_65535": SIGNATURE + ihdr(65535, 1, depth=1, ctype=0) +
        chunk(b"IDAT", zlib.compress(b"\0" + b"\xaa" * 8192)) + chunk(b"IEND", b""),
        # A zTXt that inflates to 256 MB is cut, not expanded.
        "ztxt_bomb": SIGNATURE + ihdr(4, 3) + chunk(b"zTXt", b"k\0\0" + zlib.compress(
            bytes(256 << 20), 9)) + chunk(b"IDAT", z) + chunk(b"IEND", b""),
        "ztxt_method_1": SIGNATURE + ihdr(4, 3) + chunk(b"zTXt", b"k\0\1abc") + chunk(b"IDAT", z) +
        chunk(b"IEND", b""),
    }
    for n, d in ok.items():
        (tmp_path / f"{n}.png").write_bytes(d)
    cmds = []
    for n in ok:
        cmds += [f"decode {n}.png {n}.raw", f"chunks {n}.png"]
    res = dict(zip(cmds, run_tool(tmp_path, cmds)))
    want = expected_rgba(SIGNATURE + ihdr(4, 3) + chunk(b"IDAT", z) + chunk(b"IEND", b""))[2]
    for n in ok:
        assert res[f"decode {n}.png {n}.raw"].startswith("OK"), (n, res[f"decode {n}.png {n}.raw"])
        if n != "width_65535":
            assert (tmp_path / f"{n}.raw").read_bytes() == want, n
    assert res["chunks junk_after_stream.png"] == "OK IHDR IDAT tEXt:5 IEND"
    assert res["chunks second_run.png"] == "OK IHDR IDAT tEXt:1 IEND"
    assert res["chunks bad_text_crc.png"] == "OK IHDR IDAT IEND"
    assert res["chunks ztxt_bomb.png"] == f"OK IHDR zTXt:{1 << 20} IDAT IEND"
    assert res["chunks ztxt_method_1.png"] == "OK IHDR zTXt:0 IDAT IEND"
    row = (tmp_path / "width_65535.raw").read_bytes()
    assert row[:8] == bytes([255, 255, 255, 255, 0, 0, 0, 255])


def test_mutated_files_fail_cleanly_or_decode(tmp_path):
    """Flipped bytes (CRCs repaired so the damage reaches the decoder) and cuts of valid files:
    every one loads or raises one of the reader's errors; the process never dies or hangs."""
    rng = random.Random(2026)
    seeds = []
    for ctype, depth in [(0, 2), (2, 16), (3, 4), (4, 8), (6, 8)]:
        rows, opts = random_image(ctype, depth, 13, 11, rng)
        for interlace in (False, True):
            seeds.append(write_png(rows, 13, 11, interlace=interlace, **opts))
    names = []
    for i in range(400):
        data = bytearray(rng.choice(seeds))
        if i % 4 == 3:
            data = data[:rng.randrange(8, len(data))]
        else:
            chunks = split_chunks(bytes(data))
            k = rng.randrange(len(chunks))
            t, d = chunks[k]
            d = bytearray(d)
            for _ in range(rng.randint(1, 4)):
                if d:
                    d[rng.randrange(len(d))] = rng.randrange(256)
            chunks[k] = (t, bytes(d))
            data = join_chunks(chunks)
        (tmp_path / f"m{i}.png").write_bytes(bytes(data))
        names.append(f"m{i}")
    results = run_tool(tmp_path, [f"decode {n}.png {n}.raw" for n in names], timeout=120)
    for n, res in zip(names, results):
        assert res.startswith("OK") or res.startswith("ERR EVisPNG"), (n, res)


# ---- chunks that do not fit their image, and per-file limits ---------------------------------

def test_palette_in_a_grey_image_is_ignored_as_pil_does(tmp_path):
    ramp = zlib.compress(b"\x00" + bytes([0b00011011]))  # 2-bit greys 0, 1, 2, 3
    red = chunk(b"PLTE", b"\xff\x00\x00" + b"\x00" * 9)
    files = {
        "after_idat": SIGNATURE + ihdr(4, 1, depth=2, ctype=0) + chunk(b"IDAT", ramp) + red +
        chunk(b"IEND", b""),
        "before_idat": SIGNATURE + ihdr(4, 1, depth=2, ctype=0) + red + chunk(b"IDAT", ramp) +
        chunk(b"IEND", b""),
        "grey_alpha": SIGNATURE + ihdr(2, 1, depth=8, ctype=4) + red +
        chunk(b"IDAT", zlib.compress(b"\x00\x40\xff\xc0\x80")) + chunk(b"IEND", b""),
    }
    cmds = []
    for n, d in files.items():
        (tmp_path / f"{n}.png").write_bytes(d)
        code, out = pngcheck(tmp_path / f"{n}.png")
        assert code != 0 and "PLTE not allowed" in out, out
        cmds += [f"decode {n}.png {n}.raw", f"chunks {n}.png", f"resave {n}.png {n}_r.png 2 0 65535 7"]
    res = run_tool(tmp_path, cmds)
    for k, n in enumerate(files):
        assert res[3 * k].startswith("OK"), res[3 * k]
        assert "PLTE" not in res[3 * k + 1]
        got = (tmp_path / f"{n}.raw").read_bytes()
        want = Image.open(tmp_path / f"{n}.png").convert("RGBA").tobytes()
        assert got == want, n
        # Written back without the palette: pngcheck has nothing to say.
        assert pngcheck(tmp_path / f"{n}_r.png")[0] == 0
    assert (tmp_path / "after_idat.raw").read_bytes()[0::4] == bytes([0, 85, 170, 255])


def test_transparency_of_the_wrong_length_is_ignored(tmp_path):
    rgb = chunk(b"IDAT", zlib.compress(b"\x00" + bytes([0, 0, 0, 255, 255, 255])))
    grey = chunk(b"IDAT", zlib.compress(b"\x00\x00\xff"))
    pal = chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff")
    files = {f"rgb_{n}": SIGNATURE + ihdr(2, 1) + chunk(b"tRNS", bytes(n)) + rgb +
             chunk(b"IEND", b"") for n in (0, 1, 2, 3, 4, 5, 7)}
    files.update({
        "grey_1": SIGNATURE + ihdr(2, 1, ctype=0) + chunk(b"tRNS", b"\x00") + grey +
        chunk(b"IEND", b""),
        "grey_3": SIGNATURE + ihdr(2, 1, ctype=0) + chunk(b"tRNS", b"\x00" * 3) + grey +
        chunk(b"IEND", b""),
        "palette_longer": SIGNATURE + ihdr(2, 1, ctype=3) + pal + chunk(b"tRNS", b"\x00" * 3) +
        chunk(b"IDAT", zlib.compress(b"\x00\x00\x01")) + chunk(b"IEND", b""),
        "palette_before_plte": SIGNATURE + ihdr(2, 1, ctype=3) + chunk(b"tRNS", b"\x00") + pal +
        chunk(b"IDAT", zlib.compress(b"\x00\x00\x01")) + chunk(b"IEND", b""),
        "rgba": SIGNATURE + ihdr(1, 1, ctype=6) + chunk(b"tRNS", bytes(6)) +
        chunk(b"IDAT", zlib.compress(b"\x00\x00\x00\x00\xff")) + chunk(b"IEND", b""),
    })
    # The right lengths still key out their colour.
    good = {"rgb_6": SIGNATURE + ihdr(2, 1) + chunk(b"tRNS", bytes(6)) + rgb + chunk(b"IEND", b""),
            "grey_2": SIGNATURE + ihdr(2, 1, ctype=0) + chunk(b"tRNS", b"\x00\x00") + grey +
            chunk(b"IEND", b"")}
    cmds = []
    for n, d in {**files, **good}.items():
        (tmp_path / f"{n}.png").write_bytes(d)
        w = 1 if n == "rgba" else 2
        # Drawn over green: the black first pixel shows green only where it is keyed out.
        cmds += [f"decode {n}.png {n}.raw", f"chunks {n}.png", f"draw {n}.png 00ff00 {w} 1 {n}.rgb"]
    for n in files:
        code, out = pngcheck(tmp_path / f"{n}.png")
        assert code != 0 and "tRNS" in out, (n, out)
    res = run_tool(tmp_path, cmds)
    for k, n in enumerate(files):
        assert res[3 * k].startswith("OK"), (n, res[3 * k])
        assert "tRNS" not in res[3 * k + 1], n
        assert res[3 * k + 2] == "OK", (n, res[3 * k + 2])
        assert (tmp_path / f"{n}.rgb").read_bytes()[:3] == b"\x00\x00\x00", n
        if n != "rgba":
            assert res[3 * k].split()[-1] == "0", (n, res[3 * k])  # ptmNone
    for k, n in enumerate(good, len(files)):
        assert res[3 * k].split()[-1] == "1", (n, res[3 * k])  # ptmBit
        assert (tmp_path / f"{n}.rgb").read_bytes()[:3] == b"\x00\xff\x00", n
        assert Image.open(tmp_path / f"{n}.png").info["transparency"] in (0, (0, 0, 0))


def test_text_is_capped_per_file_and_written_back_whole(tmp_path):
    text = b"some words of text " * 27595 + b"abc"  # 524,308 bytes
    ztxt = chunk(b"zTXt", b"k\0\0" + zlib.compress(text, 9))
    body = chunk(b"IDAT", zlib.compress(b"\x00" + bytes(3)))
    three = SIGNATURE + ihdr(1, 1) + ztxt * 3 + body + chunk(b"IEND", b"")
    # The file of the report: 400 chunks of 1 MiB of zeros each, 400 MiB of text in 400 KB.
    bomb = chunk(b"zTXt", b"k\0\0" + zlib.compress(bytes(1 << 20), 9))
    many = SIGNATURE + ihdr(1, 1) + bomb * 400 + body + chunk(b"IEND", b"")
    assert len(many) < 500_000
    # More chunks than a file may keep.
    crowd = SIGNATURE + ihdr(1, 1) + chunk(b"tEXt", b"a\0b") * 65536 + body + chunk(b"IEND", b"")
    for n, d in {"three": three, "many": many, "crowd": crowd}.items():
        (tmp_path / f"{n}.png").write_bytes(d)
    res = run_tool(tmp_path, ["chunks three.png", "resave three.png three_r.png 2 0 65535 7",
                              "chunks many.png", "decode crowd.png crowd.raw"])
    limit = 1 << 20
    assert res[0] == f"OK IHDR zTXt:{len(text)} zTXt:{limit - len(text)} zTXt:0 IDAT IEND"
    # Saved again, the cut chunks are the bytes that were read: nothing of the text is lost.
    back = [c for c in split_chunks((tmp_path / "three_r.png").read_bytes()) if c[0] == b"zTXt"]
    assert back == [c for c in split_chunks(three) if c[0] == b"zTXt"]
    assert res[2] == f"OK IHDR zTXt:{limit} " + "zTXt:0 " * 399 + "IDAT IEND"
    assert res[3] == ('ERR EVisPNGLimitExceeded|This "Portable Network Graphics" image is not '
                      "supported because it holds more than 65536 chunks.")
