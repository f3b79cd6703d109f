"""An edit acts on exactly the entries it chose. A copy with delete-from-source takes out of
the source the entries it wrote into the destination, whatever their names hold ('*', '?',
'|', blanks); a text that names nothing selects nothing on any road, writes nothing and
answers the road's error.

One run of bin/zbroads.exe works through each table; Python's zipfile and unzip read every
archive afterwards."""
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_zip_case_names import run_script  # noqa: E402
from buildenv import winpath  # noqa: E402


def python_zip(path, entries):
    """An archive holding entries ({name: bytes}) in this order, written by zipfile, which
    takes any byte of a name as it is."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries.items():
            zf.writestr(name, data)
    return path


def contents(path):
    """{name: bytes} as zipfile reads the archive, after unzip found it whole; {} when the file
    is gone."""
    if not path.exists():
        return {}
    r = subprocess.run(["unzip", "-tqq", str(path)], capture_output=True, timeout=60)
    assert r.returncode == 0, (path, r.stdout[-800:], r.stderr[-800:])
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        return {n: zf.read(n) for n in zf.namelist()}


# ---- copy with delete-from-source ----------------------------------------------------------

# Each case: (source entries, destination entries or None for no destination yet, spec,
# merge option, the entries that move). A name re-read as a spec would take other entries:
# 'x*.txt' matches 'xyz.txt', 'keep.txt|x' is the list 'keep.txt' and 'x', blanks around a
# name are dropped; and a name the destination kept read as an exclusion would spare the
# entry that was copied.
MOVES = {
    "star-in-name": ({"x*.txt": b"star", "xyz.txt": b"xyz", "keep.txt": b"keep"}, None,
                     "x?.txt", 1, {"x*.txt"}),
    "bar-in-name": ({"p|q.txt": b"bar", "q.txt": b"q", "keep.txt": b"keep"}, None, "p*", 1,
                    {"p|q.txt"}),
    "bar-before-a-name": ({"keep.txt|x": b"bar", "x": b"x", "y.doc": b"y"}, None, "keep*", 1,
                          {"keep.txt|x"}),
    "trailing-blank": ({"tail.txt ": b"blank", "tail.txt": b"plain", "keep.txt": b"keep"}, None,
                       "tail*", 1, {"tail.txt ", "tail.txt"}),
    "leading-blank": ({" lead.txt": b"blank", "keep.txt": b"keep"}, None, "*lead*", 1,
                      {" lead.txt"}),
    "kept-name-with-query": ({"w?.txt": b"src q", "wz.txt": b"src z", "keep.txt": b"keep"},
                             {"w?.txt": b"dest q"}, "w*", 4, {"wz.txt"}),
    "kept-name-with-star": ({"a*.txt": b"src star", "ab.txt": b"src ab", "keep.txt": b"keep"},
                            {"a*.txt": b"dest star"}, "a*", 4, {"ab.txt"}),
    "every-entry": ({"only*.txt": b"only", "o.txt": b"o"}, None, "o*", 1,
                    {"only*.txt", "o.txt"}),
}


@pytest.fixture(scope="module")
def moves(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("moves")
    lines, made = [], {}
    for case, (src, dst, spec, opt, _) in MOVES.items():
        source = python_zip(tmp / case / "src.zip", src)
        dest = tmp / case / "dst.zip"
        if dst is not None:
            python_zip(dest, dst)
        lines.append(["copy", winpath(source), winpath(dest), str(opt), spec])
        made[case] = (source, dest)
    return {case: (rep,) + made[case] for case, rep in zip(MOVES, run_script(lines, tmp))}


@pytest.mark.parametrize("case", list(MOVES))
def test_a_copy_takes_out_of_the_source_exactly_what_it_copied(case, moves):
    src, dst, _, _, moving = MOVES[case]
    rep, source, dest = moves[case]
    assert rep["err"] == 0, rep
    left, arrived = contents(source), contents(dest)
    gone = {n: src[n] for n in src if n not in left}
    new = {n: d for n, d in arrived.items() if n not in (dst or {})}
    assert set(gone) == moving, (left, rep)
    assert new == gone, (arrived, rep)
    # what stays is untouched; what the destination had is still its own
    assert left == {n: d for n, d in src.items() if n not in moving}
    for n, d in (dst or {}).items():
        assert arrived[n] == d
    # the source names what it gave away, and what it kept because the destination had it
    assert sorted(rep["include"]) == (sorted(moving) if left else [])
    assert sorted(rep["exclude"]) == sorted(set(dst or {}) & set(src))


# ---- texts that name nothing -----------------------------------------------------------------

HELD = {"a.txt": b"alpha", "b/c.txt": b"deep", "keep.txt": b"keep"}
NOTHING = ["|", "||", " | ", "   ", "", "/", "/ ", "\\ | /"]
# road: (script line for (archive, text, out folder), the error it answers)
ROADS = {
    "extract": (lambda z, t, o: ["extract", z, winpath(o), t], 10320),
    "test": (lambda z, t, o: ["test", z, t], 10320),
    "stream-out": (lambda z, t, o: ["stream", z, t, winpath(o / "out.bin")], 10301),
    "stream-in": (lambda z, t, o: ["streamin", z, t], 10301),
    "delete": (lambda z, t, o: ["delete", z, t], 10401),
    "details": (lambda z, t, o: ["details", z, t, "a note"], 10320),
    "copy": (lambda z, t, o: ["copy", z, winpath(o / "out.zip"), "1", t], 10320),
    "merge": (lambda z, t, o: ["merge", winpath(o / "out.zip"), z, "1", t], 10320),
    "foreach": (lambda z, t, o: ["foreach", z, t], 10320),
}


@pytest.fixture(scope="module")
def nothing_table(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("nothing")
    made = python_zip(tmp / "held.zip", HELD)
    cases, lines = [], []
    for n, text in enumerate(NOTHING):
        for road, (line, _) in ROADS.items():
            d = tmp / f"{n}-{road}"
            (d / "out").mkdir(parents=True)
            archive = d / "case.zip"
            archive.write_bytes(made.read_bytes())
            cases.append((text, road, archive, d / "out"))
            lines.append(line(winpath(archive), text, d / "out"))
    # the driver runs in a folder of its own: an entry written "into the current folder"
    # shows there
    cwd = tmp / "cwd"
    cwd.mkdir()
    reports = run_script(lines, tmp, cwd=cwd)
    return {(text, road): (rep, archive, out) for (text, road, archive, out), rep in
            zip(cases, reports)}, made.read_bytes(), cwd


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("text", NOTHING)
def test_a_text_that_names_nothing_selects_nothing(text, road, nothing_table):
    table, before, cwd = nothing_table
    rep, archive, out = table[(text, road)]
    assert rep["err"] == ROADS[road][1], rep
    assert rep["success"] == 0, rep
    assert archive.read_bytes() == before
    assert os.listdir(out) == [], os.listdir(out)
    assert os.listdir(cwd) == []
    assert "each" not in rep
    assert not [t for _, t in rep["msgs"] if t.startswith("tested: ")], rep


# ---- a tab is a character of a name on every road ------------------------------------------

TABBED = {"a.txt": b"plain", "a.txt\t": b"tab", "keep.txt": b"keep"}


def hexed(text):
    return "hex:" + text.encode().hex()


# Blanks around a name are no part of it on every road; a tab is, on the stream roads as on
# the others: each takes the entry "a.txt<tab>", never "a.txt", and a stream is not added
# under a name other than the one given: the engine refuses the name (no entry it writes
# holds a tab) and nothing is written.
TAB_ROADS = {
    "stream-out": (lambda z, o: ["stream", z, hexed("a.txt\t"), winpath(o / "out.bin")], 0,
                   {"a.txt\t"}),
    "test": (lambda z, o: ["test", z, hexed("a.txt\t")], 0, {"a.txt\t"}),
    "delete": (lambda z, o: ["delete", z, hexed("a.txt\t")], 0, {"a.txt\t"}),
    "foreach": (lambda z, o: ["foreach", z, hexed("a.txt\t")], 0, {"a.txt\t"}),
    "stream-in": (lambda z, o: ["streamin", z, hexed("n.txt\t")], 11665, set()),
}


@pytest.mark.parametrize("road", list(TAB_ROADS))
def test_a_tab_at_the_end_of_a_name_is_part_of_it_on_every_road(road, tmp_path):
    line, err, taken = TAB_ROADS[road]
    archive = python_zip(tmp_path / "tabbed.zip", TABBED)
    before = archive.read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    (rep,) = run_script([line(winpath(archive), out)], tmp_path)
    assert rep["err"] == err, rep
    if road == "stream-out":
        assert (out / "out.bin").read_bytes() == b"tab"
    elif road == "test":
        assert {t[len("tested: "):-len(" OK")] for _, t in rep["msgs"]
                if t.startswith("tested: ") and t.endswith(" OK")} == taken, rep
    elif road == "foreach":
        assert set(rep.get("each", [])) == taken, rep
    elif road == "delete":
        assert contents(archive) == {n: d for n, d in TABBED.items() if n not in taken}
    if road != "delete":
        assert archive.read_bytes() == before
