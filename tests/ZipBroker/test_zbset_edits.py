"""Spanned sets under edits and failures: a set written over an old one is written beside it
whatever form its name takes (drive letter, "\\\\?\\", "\\\\.\\", a drive letter mapped to
another volume), a failure while the new parts take their names puts back only what was
moved, an edit of a set keeps its parts and their size and leaves no old part behind, and
the messages of an archive in use and of a full disk say what happened. zip joins the sets
(`zip -s 0`); unzip, 7z and Python's zipfile judge them."""
import contextlib
import os
import random
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_zbadd import check_peers, run, small_volume  # noqa: E402
from test_zip_rewrite_safety import OLD, contents, folder_state, incompressible  # noqa: E402
from buildenv import winpath  # noqa: E402

IN_USE = 11451  # "Cannot open in-use file '%s'"


def wine_prefix():
    return Path(os.environ.get("WINEPREFIX", os.path.expanduser("~/.cache/updater-test/wineprefix")))


@contextlib.contextmanager
def mapped_letter(folder):
    """A drive letter of the wine session that stands for folder, taken away afterwards."""
    devices = wine_prefix() / "dosdevices"
    for letter in "ponmlkjihg":
        link = devices / (letter + ":")
        if not os.path.lexists(link):
            break
    else:
        pytest.fail("no free drive letter in %s" % devices)
    link.symlink_to(folder)
    try:
        yield letter.upper() + ":"
    finally:
        link.unlink()


def target_name(form, path, mapped=None):
    if form == "mapped":
        return mapped + "\\" + path.name
    return {"drive": "", "long": "\\\\?\\", "device": "\\\\.\\"}[form] + winpath(path)


def state_and_names(folder):
    state = folder_state(folder)
    return state, sorted(p.name for p in Path(folder).iterdir())


# ---- a failed write over a set, through every form of its name ----------------------------

@pytest.mark.parametrize("form", ["drive", "long", "device", "mapped"])
def test_a_failed_write_over_a_set_leaves_it_whatever_form_its_name_takes(form, tmp_path):
    with small_volume(tmp_path / "mnt", megabytes=3) as mnt, contextlib.ExitStack() as stack:
        mapped = stack.enter_context(mapped_letter(mnt)) if form == "mapped" else None
        target = target_name(form, mnt / "out.zip", mapped)
        small = incompressible(tmp_path / "small.zip", 900_000, 11)
        err, _, msgs, _, _ = run("writespan", small, target, "--max", "300000")
        assert err == 0, msgs
        before = state_and_names(mnt)
        assert len(before[1]) == 4
        large = incompressible(tmp_path / "large.zip", 2_500_000, 12)
        err, _, msgs, _, _ = run("writespan", large, target, "--max", "300000")
        # A write error; where the drive tells its own free space, the lack of it.
        assert err in (11010, 11032), msgs
        assert state_and_names(mnt) == before  # byte for byte, and nothing beside it
        # (read back through Z:, which every wine program knows; a letter mapped while the
        # session runs is missing from its drive list)
        back = tmp_path / "back.zip"
        assert run("readspan", mnt / "out.zip", back)[0] == 0
        assert contents(back) == contents(small)


# ---- something else holds a final part name -------------------------------------------------

@pytest.mark.parametrize("holder", ["folder", "link"])
def test_a_part_name_held_by_a_folder_or_link_fails_and_moves_nothing(holder, tmp_path):
    folder = tmp_path / "set"
    folder.mkdir()
    target = folder / "out.zip"
    first = incompressible(tmp_path / "first.zip", 250_000, 13)
    assert run("writespan", first, target, "--max", "100000", "--compat")[0] == 0
    assert sorted(p.name for p in folder.iterdir()) == ["out.z01", "out.z02", "out.zip"]
    # The new set needs a fourth part: its name is taken.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"not the set's")
    blocker = folder / "out.z03"
    if holder == "folder":
        blocker.mkdir()
        (blocker / "keep.txt").write_bytes(b"not the set's")
    else:
        blocker.symlink_to(outside, target_is_directory=True)
    before = state_and_names(folder)
    second = incompressible(tmp_path / "second.zip", 420_000, 14)
    err, _, msgs, _, _ = run("writespan", second, target, "--max", "100000", "--compat")
    assert err != 0, msgs
    assert state_and_names(folder) == before
    assert (blocker / "keep.txt").read_bytes() == b"not the set's"
    assert (outside / "keep.txt").read_bytes() == b"not the set's"
    assert sorted(p.name for p in outside.iterdir()) == ["keep.txt"]
    assert holder == "folder" or blocker.is_symlink()
    back = tmp_path / "back.zip"
    assert run("readspan", target, back)[0] == 0
    assert contents(back) == contents(first)


# ---- an edit of a set keeps the set ---------------------------------------------------------

def zip_s_set(tmp_path):
    """Four parts of 100 KiB written by zip: set.z01-.z03 and set.zip. (zip's own join of a
    set whose central directory is cut between two parts is damaged: its parts are chosen
    large enough that it is not.)"""
    src = tmp_path / "zsrc"
    src.mkdir()
    rnd = random.Random(31)
    (src / "big.bin").write_bytes(rnd.randbytes(320_000))
    (src / "small.txt").write_bytes(b"small text\n" * 50)
    (src / "other.txt").write_bytes(b"other text\n" * 30)
    folder = tmp_path / "zset"
    folder.mkdir()
    subprocess.run(["zip", "-q", "-s", "100k", str(folder / "set.zip"), "big.bin", "small.txt", "other.txt"],
                   cwd=src, check=True)
    want = {p.name: p.read_bytes() for p in src.iterdir()}
    return folder / "set.zip", want, 102400


def our_set(tmp_path):
    """Four numbered parts of at most 80000 bytes written by us: set001.zip-set004.zip."""
    plain = tmp_path / "plain.zip"
    rnd = random.Random(32)
    want = {"big.bin": rnd.randbytes(250_000), "small.txt": b"small text\n" * 50, "other.txt": b"o\n" * 30}
    with zipfile.ZipFile(plain, "w") as zf:
        for name, data in want.items():
            zf.writestr(zipfile.ZipInfo(name, OLD), data, zipfile.ZIP_STORED)
    folder = tmp_path / "oset"
    folder.mkdir()
    assert run("writespan", plain, folder / "set.zip", "--max", "80000")[0] == 0
    return folder / "set.zip", want, 80000


def joined_contents(target, tmp_path):
    """The set joined by zip, checked by every peer. zip joins only sets named ".z01" on:
    numbered parts are copied under those names first (a part's bytes do not depend on its
    name)."""
    parts = sorted(p for p in target.parent.iterdir())
    first = target
    if parts[0].name == "set001.zip":
        renamed = tmp_path / "renamed"
        renamed.mkdir()
        for i, p in enumerate(parts):
            last = i == len(parts) - 1
            (renamed / ("set.zip" if last else "set.z%02d" % (i + 1))).write_bytes(p.read_bytes())
        first = renamed / "set.zip"
    joined = tmp_path / "joined.zip"
    subprocess.run(["zip", "-q", "-s", "0", str(first), "--out", str(joined)], check=True)
    check_peers(joined)
    return contents(joined)


def part_names(folder):
    return sorted(p.name for p in folder.iterdir())


EDITS = {
    "delete": lambda target, tmp: run("delete", target, "other.txt"),
    "merge": lambda target, tmp: run("merge", target, tmp / "more.zip"),
    "add": lambda target, tmp: run("add", target, "--root", tmp / "more", "--level", "0", "added.bin"),
}


def edited(edit, want):
    want = dict(want)
    if edit == "delete":
        del want["other.txt"]
    else:
        want["added.bin"] = random.Random(33).randbytes(70_000)
    return want


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("maker", [zip_s_set, our_set], ids=["zip-s", "ours"])
def test_an_edit_of_a_set_keeps_its_parts_and_their_size(maker, edit, tmp_path):
    target, want, size = maker(tmp_path)
    (tmp_path / "more").mkdir()
    added = random.Random(33).randbytes(70_000)
    (tmp_path / "more" / "added.bin").write_bytes(added)
    with zipfile.ZipFile(tmp_path / "more.zip", "w") as zf:
        zf.writestr(zipfile.ZipInfo("added.bin", OLD), added, zipfile.ZIP_STORED)
    before = part_names(target.parent)
    assert len(before) == 4
    err, _, msgs, _, _ = EDITS[edit](target, tmp_path)
    assert err == 0, msgs
    after = part_names(target.parent)
    # Named as before, one part more or less as the archive grew or shrank; nothing of the
    # old set beside it and nothing temporary.
    numbered = before[0] == "set001.zip"
    n = len(after)
    assert 3 <= n <= 6
    if numbered:
        assert after == ["set%03d.zip" % (i + 1) for i in range(n)]
    else:
        assert after == ["set.z%02d" % (i + 1) for i in range(n - 1)] + ["set.zip"]
    sizes = [(target.parent / p).stat().st_size for p in after]
    # Every part but the last as large as the set's parts were (a header that may not be
    # split can end one a little early).
    assert all(size - 1024 <= s <= size for s in sizes[:-1]), sizes
    assert sizes[-1] <= size
    got = joined_contents(target, tmp_path)
    assert got == edited(edit, want)


def test_an_edit_of_a_set_takes_the_part_size_the_caller_sets(tmp_path):
    target, want, _ = zip_s_set(tmp_path)
    err, _, msgs, _, _ = run("delete", target, "other.txt", "--max", "150000")
    assert err == 0, msgs
    after = part_names(target.parent)
    assert after == ["set.z01", "set.z02", "set.zip"]
    assert all((target.parent / p).stat().st_size <= 150000 for p in after)
    assert joined_contents(target, tmp_path) == edited("delete", want)


# ---- messages ---------------------------------------------------------------------------------

READS_AND_EDITS = {
    "open": lambda arc, tmp: run("sfxinfo", arc, "--lock", arc),
    "delete": lambda arc, tmp: run("delete", arc, "a.txt", "--lock", arc),
    "merge": lambda arc, tmp: run("merge", arc, tmp / "src.zip", "--lock", arc),
    "add": lambda arc, tmp: run("add", arc, "--root", tmp, "--lock", arc, "src.zip"),
}


@pytest.mark.parametrize("op", sorted(READS_AND_EDITS))
def test_an_archive_another_program_holds_open_is_said_to_be_in_use(op, tmp_path):
    (tmp_path / "arc").mkdir()
    arc = tmp_path / "arc" / "held.zip"
    with zipfile.ZipFile(arc, "w") as zf:
        zf.writestr("a.txt", b"alpha")
        zf.writestr("b.txt", b"beta")
    with zipfile.ZipFile(tmp_path / "src.zip", "w") as zf:
        zf.writestr("c.txt", b"gamma")
    before = folder_state(arc.parent)
    err, _, msgs, _, _ = READS_AND_EDITS[op](arc, tmp_path)
    assert err == IN_USE, msgs
    assert any(ident == IN_USE and text == "Cannot open in-use file '%s'" % winpath(arc)
               for ident, text in msgs), msgs
    assert folder_state(arc.parent) == before


@pytest.mark.parametrize("mode", ["tosfx", "tozip"])
def test_self_extracting_conversions_on_a_full_disk_return_the_positive_code(mode, tmp_path):
    with small_volume(tmp_path / "mnt", megabytes=1) as mnt:
        arc = incompressible(mnt / "arc.zip", 600_000, 15)
        if mode == "tozip":
            # an archive behind a stub of its own, to be written without it
            arc = mnt / "arc.exe"
            (mnt / "arc.zip").rename(arc)
        before = folder_state(mnt)
        err, _, msgs, _, _ = run(mode, arc)
        assert err in (11010, 11055), msgs  # a write error, reported as every other one
        assert any(ident == err for ident, _ in msgs), msgs
        assert folder_state(mnt) == before


# ---- a part of a set held open, on every road that opens one --------------------------------

@contextlib.contextmanager
def unc_share(folder, share):
    """A "\\\\?\\UNC\\" name for folder: the wine session reads "\\\\?\\UNC\\HOST\\SHARE"
    through its dosdevices/unc/HOST/SHARE link."""
    host = wine_prefix() / "dosdevices" / "unc" / "localhost"
    host.mkdir(parents=True, exist_ok=True)
    link = host / ("%s%d" % (share, os.getpid()))
    link.symlink_to(folder)
    try:
        yield "\\\\?\\UNC\\localhost\\" + link.name
    finally:
        link.unlink()


# (A drive letter mapped while the wine session runs is missing from its drive list: the
# component refuses it before any part is opened, so that form is tried where a file is
# written, above.)
HELD_FORMS = ["drive", "long", "device", "unc"]

# road -> the zbroads line for the set named s (in the form under test) in the case folder c;
# a plain archive and a file to add lie beside the set there.
HELD_ROADS = {
    "add": lambda s, c: ["add", s, winpath(c / "more"), "added.txt"],
    "extract": lambda s, c: ["extract", s, winpath(c / "out"), "small.txt"],
    "test": lambda s, c: ["test", s, "small.txt"],
    "stream": lambda s, c: ["stream", s, "big.bin", winpath(c / "out.bin")],
    "delete": lambda s, c: ["delete", s, "other.txt"],
    "rename": lambda s, c: ["rename", s, "other.txt", "renamed.txt"],
    "details": lambda s, c: ["details", s, "other.txt", "a note"],
    "merge-into": lambda s, c: ["merge", s, winpath(c / "plain.zip"), "1"],
    "merge-from": lambda s, c: ["merge", winpath(c / "plain.zip"), s, "1"],
    "copy-from": lambda s, c: ["copy", s, winpath(c / "plain.zip"), "1", "small.txt"],
}

# set -> (its maker, the part held): a part read while the set is read (zip's first part),
# and the part that ends a set of numbered parts, which opening the set looks for.
HELD_SETS = {"zip-s": (zip_s_set, "set.z01"), "ours": (our_set, "set004.zip")}


def held_part_cases(parts, held_part, root, base):
    """Each road on its own copy of the set in root (named base in the form under test):
    the script lines (hold, road, release) and {road: (its line's index, case folder, the
    held part's name)}."""
    lines, cases = [], {}
    for road, line in HELD_ROADS.items():
        case = root / road
        (case / "set").mkdir(parents=True)
        for part in parts:
            (case / "set" / part.name).write_bytes(part.read_bytes())
        (case / "more").mkdir()
        (case / "more" / "added.txt").write_bytes(b"added\n")
        with zipfile.ZipFile(case / "plain.zip", "w") as zf:
            zf.writestr("plain.txt", b"plain")
        named = base + "\\" + road + "\\set\\"
        held = winpath(case / "set" / held_part)
        lines += [["hold", held], line(named + "set.zip", case), ["release", held]]
        cases[road] = (len(lines) - 2, case, named + held_part)
    return lines, cases


@pytest.fixture(scope="module")
def held_part_table(tmp_path_factory):
    """Every road through every form of the set's name, with one part held open by another
    program: {(set, form, road): (report, case folder, states before, held part's name)}."""
    from test_zip_case_names import run_script  # noqa: E402
    tmp = tmp_path_factory.mktemp("held")
    lines, cases = [], {}
    with contextlib.ExitStack() as stack:
        for kind, (maker, held_part) in HELD_SETS.items():
            (tmp / "made" / kind).mkdir(parents=True)
            parts = sorted(maker(tmp / "made" / kind)[0].parent.iterdir())
            for form in HELD_FORMS:
                root = tmp / kind / form
                root.mkdir(parents=True)
                if form == "unc":
                    base = stack.enter_context(unc_share(root, kind))
                else:
                    base = {"drive": "", "long": "\\\\?\\", "device": "\\\\.\\"}[form] + winpath(root)
                more, by_road = held_part_cases(parts, held_part, root, base)
                for road, (i, case, name) in by_road.items():
                    cases[(kind, form, road)] = (len(lines) + i, case, name)
                lines += more
        states = {k: (folder_state(c / "set"), folder_state(c)) for k, (_, c, _) in cases.items()}
        reports = run_script(lines, tmp)
    assert all(reports[i - 1]["err"] == 0 for i, _, _ in cases.values())  # each part was held
    return {k: (reports[i], c, states[k], name) for k, (i, c, name) in cases.items()}


@pytest.mark.parametrize("road", sorted(HELD_ROADS))
@pytest.mark.parametrize("form", HELD_FORMS)
@pytest.mark.parametrize("kind", sorted(HELD_SETS))
def test_a_part_another_program_holds_open_is_said_to_be_in_use(kind, form, road, held_part_table):
    rep, case, (set_before, beside_before), part = held_part_table[(kind, form, road)]
    assert rep["err"] == IN_USE, rep
    assert (IN_USE, "Cannot open in-use file '%s'" % part) in rep["msgs"], rep
    # The set and everything beside it as they were, nothing left behind.
    assert folder_state(case / "set") == set_before
    assert folder_state(case) == beside_before
    assert not (case / "out").exists() or not list((case / "out").iterdir())
