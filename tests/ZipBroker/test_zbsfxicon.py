"""The stub's icon: SFXIcon draws over the stub's icon image in place (icoutils read the
result back), and the icon walk over the resource tree of an executable stays inside it and
ends with an error on hostile trees (self-references, huge counts, offsets and sizes outside)
instead of hanging or crashing. Also the cap on the size of a stub taken into memory.
"""
import io
import struct
import subprocess
import zipfile
import time

from PIL import Image

from sfxicon import make_ico
from test_zbadd import BIN, run
from zbpeers import text, zblist

BLUE, GREEN = (0, 0, 255), (0, 255, 0)


def plain_zip(tmp):
    src = tmp / "src"
    src.mkdir()
    (src / "a.txt").write_bytes(b"first\n" * 100)
    (src / "b.txt").write_bytes(b"second\n")
    plain = tmp / "plain.zip"
    subprocess.run(["zip", "-q", str(plain), "a.txt", "b.txt"], cwd=src, check=True)
    return plain


def icon_pixels(exe, tmp):
    """The first icon of an executable as wrestool and icotool read it: (top, bottom) colours."""
    ico = tmp / "got.ico"
    subprocess.run(["wrestool", "-x", "-t", "14", "-o", str(ico), str(exe)], check=True)
    png = subprocess.run(["icotool", "-x", "-i", "1", "-o", "-", str(ico)], check=True,
                         capture_output=True).stdout
    img = Image.open(io.BytesIO(png)).convert("RGBA")
    assert img.size == (32, 32)
    return img.getpixel((16, 4)), img.getpixel((16, 28))


def test_sfx_icon_replaces_the_stub_icon_in_place(tmp_path):
    plain = plain_zip(tmp_path)
    ico = tmp_path / "new.ico"
    ico.write_bytes(make_ico(BLUE, GREEN))
    err, _, msgs, _, _ = run("tosfx", plain, "--sfx-icon", ico)
    assert err == 0, msgs
    exe = tmp_path / "plain.exe"
    stub = (BIN / "ZBSFX.BIN").read_bytes()[4:]
    data = exe.read_bytes()
    # the stub keeps its size: the settings block still starts right behind it
    assert data[len(stub):len(stub) + 4] == b"DZ\x00\x0c"
    assert data[:len(stub)] != stub
    assert icon_pixels(exe, tmp_path) == (BLUE + (255,), GREEN + (255,))
    r = subprocess.run(["unzip", "-t", str(exe)], capture_output=True, text=True)
    assert r.returncode == 0 and "extra bytes" not in r.stdout + r.stderr, r.stdout
    # reading the archive back gives the stub's icon as SFXIcon
    err, _, msgs, _, other = run("sfxinfo", exe)
    assert err == 0 and "SFXICON 32 32" in other, (msgs, other)


def test_without_sfx_icon_the_stub_keeps_its_own(tmp_path):
    plain = plain_zip(tmp_path)
    err, _, msgs, _, _ = run("tosfx", plain)
    assert err == 0, msgs
    assert icon_pixels(tmp_path / "plain.exe", tmp_path) == ((255, 0, 0, 255),) * 2


# ---- hostile executables ----

IMAGE = b"\x28\0\0\0" + b"I" * 36  # starts like a bitmap header; what the walk must find


def pe(tree=None, res_dir=True, sections=1, lfanew=64, pad=0x8000, res_rva=0x1000):
    """A 32-bit executable with one section at RVA 0x1000 holding `tree` (the resource area,
    which may point anywhere) padded to `pad` raw bytes."""
    tree = tree if tree is not None else good_tree()
    raw = (tree + b"\0" * pad)[:pad]
    opt = bytearray(224)
    struct.pack_into("<H", opt, 0, 0x10B)
    struct.pack_into("<I", opt, 92, 16)
    if res_dir:
        struct.pack_into("<II", opt, 112, res_rva, len(tree))
    head = bytearray(64)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 60, lfanew)
    nt = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, sections, 0, 0, 0, 224, 0x102) + bytes(opt)
    raw_ptr = 0x400
    sec = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", pad, 0x1000, pad, raw_ptr, 0, 0, 0, 0, 0)
    body = bytes(head) + nt + sec
    return body + b"\0" * (raw_ptr - len(body)) + raw


def rdir(entries):
    """A resource directory: 16-byte header, then (id, offset) entries."""
    return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries)) + b"".join(
        struct.pack("<II", i, o) for i, o in entries)


DIR = 0x80000000


def good_tree(data_rva=None, data_len=len(IMAGE)):
    # type dir at 0, name dir at 0x20, language dir at 0x40, data entry at 0x60, image at 0x80
    t = rdir([(10, DIR | 0x20), (3, DIR | 0x20)]).ljust(0x20, b"\0")
    t += rdir([(1, DIR | 0x40)]).ljust(0x20, b"\0")
    t += rdir([(0x409, 0x60)]).ljust(0x20, b"\0")
    t += struct.pack("<IIII", data_rva if data_rva is not None else 0x1080, data_len, 0, 0)
    t = t.ljust(0x80, b"\0") + IMAGE
    return t


HOSTILE = {
    "self-referencing type directory": (pe(rdir([(3, DIR | 0)]).ljust(0x40, b"\0")), 10906),
    "name directory pointing back up": (
        pe(rdir([(3, DIR | 0x20)]).ljust(0x20, b"\0") + rdir([(1, DIR | 0)])), 10906),
    "huge entry count": (pe(struct.pack("<IIHHHH", 0, 0, 0, 0, 0xFFFF, 0xFFFF)), 10906),
    "directory offset outside": (pe(rdir([(3, DIR | 0x7FFFFFF0)])), 10906),
    "data outside the image": (pe(good_tree(data_rva=0x7FFF0000)), 10906),
    "data size beyond the section": (pe(good_tree(data_len=0xFFFFFFF0)), 10906),
    "no icon type": (pe(rdir([(10, DIR | 0x20)]).ljust(0x40, b"\0")), 10909),
    "no resource directory": (pe(res_dir=False), 10907),
    "resources in no section": (pe(res_rva=0x900000), 10907),
    "section table cut off": (pe(sections=90, res_rva=0x900000)[:0x180], 10908),
    "PE header past the end": (pe(lfanew=0x7FFFFFF0), 10902),
    "not an executable": (b"ZM" + b"\0" * 500, 10902),
}


def test_the_icon_walk_refuses_hostile_resource_trees_quickly(tmp_path):
    names = list(HOSTILE) + ["valid"]
    files = []
    for i, name in enumerate(names):
        f = tmp_path / f"h{i}.exe"
        f.write_bytes(HOSTILE[name][0] if name in HOSTILE else pe())
        files.append(f)
    start = time.monotonic()
    err, _, msgs, _, other = run("stubicon", *files, timeout=60)
    assert time.monotonic() - start < 30
    got = [l.split() for l in other if l.startswith("ICON ")]
    assert len(got) == len(names), other
    for name, (_, ident, off, size) in zip(names, got):
        if name == "valid":
            data = files[-1].read_bytes()
            assert (int(ident), data[int(off):int(off) + int(size)]) == (0, IMAGE)
        else:
            assert int(ident) == HOSTILE[name][1], name


def with_settings_and_zip(exe, tmp):
    """exe followed by an empty settings block and a zip archive, offsets adjusted by zip -A."""
    block = struct.pack("<IHHHH", 0x0C005A44, 12, 0, 2, 0)
    sfx = tmp / "hostile.exe"
    sfx.write_bytes(exe + block + plain_zip(tmp).read_bytes())
    subprocess.run(["zip", "-qA", str(sfx)], check=True)
    return sfx


def test_opening_an_archive_behind_a_self_referencing_tree_still_works(tmp_path):
    sfx = with_settings_and_zip(pe(rdir([(3, DIR | 0)]).ljust(0x40, b"\0")), tmp_path)
    err, _, msgs, _, other = run("sfxinfo", sfx, timeout=60)
    assert err == 0 and "SFXICON none" in other, (msgs, other)
    assert sorted(text(e["name"]) for e in zblist("list", sfx)[:-1]) == ["a.txt", "b.txt"]


def test_an_oversized_stub_is_not_taken_but_an_edit_keeps_it(tmp_path):
    # a 1.5 MB executable in front of the zip data: readable, but no stub of ours; an edit
    # keeps it in front of the zip data as it was
    sfx = with_settings_and_zip(pe(pad=0x180000), tmp_path)
    before = sfx.read_bytes()
    with zipfile.ZipFile(sfx) as zf:
        front = min(i.header_offset for i in zf.infolist())
    out = zblist("delete", sfx, "a.txt")
    assert out[-1]["err"] == 0, out[-1]
    assert sfx.read_bytes()[:front] == before[:front]
    with zipfile.ZipFile(sfx) as zf:
        assert [i.filename for i in zf.infolist()] == ["b.txt"]
    r = subprocess.run(["unzip", "-t", str(sfx)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
