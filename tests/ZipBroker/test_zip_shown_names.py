"""An entry's own shown name, given back, is no rename: on the roads that take a name for an
entry (SetNameComment, SetFileName) in both modes, the stored name keeps its bytes and its
flag bit 11 in the central and the local header, read back by Python's zipfile and by hand.
In ANSI mode a name the code page lacks is shown with escapes ("#$65E5..."), which read as
text would be a new name."""
import struct
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import winpath  # noqa: E402
from test_zip_case_names import run_script  # noqa: E402

# name: (data, comment bytes); Python sets flag bit 11 for the names that are not ASCII.
ENTRIES = {
    "\u65e5\u672c.txt": (b"no code page holds it", b""),
    "caf\u00e9.txt": (b"the ANSI page holds it", b"old"),
    "sub/a.txt": (b"in a folder", b""),
}
NOTE = "a note"


def make(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, (data, comment) in ENTRIES.items():
            info = zipfile.ZipInfo(name, (2020, 9, 13, 12, 0, 0))
            info.comment = comment
            z.writestr(info, data)
    return path


def headers(path):
    """name -> (central name bytes, central flag, local name bytes, local flag, comment)."""
    raw = Path(path).read_bytes()
    out = {}
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        for i in z.infolist():
            o = i.header_offset
            flag, = struct.unpack_from("<H", raw, o + 6)
            n, = struct.unpack_from("<H", raw, o + 26)
            central = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
            out[i.filename] = (central, i.flag_bits & 0x800, raw[o + 30:o + 30 + n], flag & 0x800, i.comment)
    return out


@pytest.mark.parametrize("mode", ["utf8", "ansi"])
def test_an_entrys_shown_name_given_back_renames_nothing(tmp_path, mode):
    prefix = "utf8:" if mode == "utf8" else ""
    named = make(tmp_path / "named.zip")
    kept = make(tmp_path / "kept.zip")
    original = headers(named)
    before = kept.read_bytes()
    reports = run_script([[prefix + "shown", winpath(named), "comment", NOTE],
                          [prefix + "shown", winpath(kept), "name"]], tmp_path)
    # SetNameComment: the comment changes, every name keeps its bytes and flag.
    assert (reports[0]["err"], reports[0]["success"]) == (0, 3), reports[0]
    after = headers(named)
    assert sorted(after) == sorted(ENTRIES)
    for name, (cname, cflag, lname, lflag, _) in original.items():
        assert after[name] == (cname, cflag, lname, lflag, NOTE.encode()), name
    with zipfile.ZipFile(named) as z:
        assert {n: z.read(n) for n in z.namelist()} == {n: d for n, (d, _) in ENTRIES.items()}
    # SetFileName: nothing changes, the folder of sub/a.txt included (no AddDirNames).
    assert (reports[1]["err"], reports[1]["success"]) == (0, 0), reports[1]
    assert kept.read_bytes() == before
