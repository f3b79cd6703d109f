"""Names that differ only in letter case, on every road of the component and its engine: an
archive made by zip on a case-sensitive file system holds Case.txt and case.txt, each an
entry of its own. An exact name selects exactly its entry; a name that differs from one entry
only in case selects that one; a name that several entries differ from only in case selects
none. Every edit that ends in an error leaves the archive byte for byte as it was.

One run of bin/zbroads.exe works through the whole table; unzip, 7z and Python's zipfile
each unpack every archive written and must find what the table says."""
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BIN, WINE_RUN, winpath  # noqa: E402

PAIR = {"Case.txt": b"upper", "case.txt": b"lower", "keep.txt": b"keep"}
SINGLE = {"a.txt": b"alpha", "keep.txt": b"keep"}
UNCHANGED = "unchanged"  # the archive file is byte for byte the one before the edit


def zip_of(folder, entries, archive):
    folder.mkdir(parents=True)
    for name, data in entries.items():
        (folder / name).write_bytes(data)
    subprocess.run(["zip", "-qX", str(archive)] + sorted(entries), cwd=folder, check=True,
                   timeout=60)
    return archive


def with_case(entries, **changes):
    """entries with some replaced (a value of None drops the name)."""
    out = dict(entries)
    for name, data in changes.items():
        name = name.replace("__", ".")
        if data is None:
            out.pop(name)
        else:
            out[name] = data
    return out


# Each case: (road, archive, the road's arguments, expected (ErrCode or None for any error),
# expected archive afterwards: entries or UNCHANGED, and for reading roads what they gave).
# In arguments, {zip} is the case's archive, {root} a folder holding the file NAME with
# b"new", {src} an archive holding NAME with b"src", {out} a fresh folder or file.
CASES = {
    # adding a file: the entry of exactly its name is replaced; a name in another case takes
    # the one entry of that name, and is added beside several
    "add-exact-upper": ("add", PAIR, "Case.txt", 0, with_case(PAIR, Case__txt=b"new")),
    "add-exact-lower": ("add", PAIR, "case.txt", 0, with_case(PAIR, case__txt=b"new")),
    "add-variant": ("add", PAIR, "CASE.TXT", 0, with_case(PAIR, CASE__TXT=b"new")),
    "add-variant-single": ("add", SINGLE, "A.TXT", 0, {"A.TXT": b"new", "keep.txt": b"keep"}),
    "delete-exact-upper": ("delete", PAIR, "Case.txt", 0, with_case(PAIR, Case__txt=None)),
    "delete-exact-lower": ("delete", PAIR, "case.txt", 0, with_case(PAIR, case__txt=None)),
    "delete-variant": ("delete", PAIR, "CASE.TXT", 10401, UNCHANGED),
    "delete-variant-single": ("delete", SINGLE, "A.TXT", 0, {"keep.txt": b"keep"}),
    # reading roads: the files written, the stream's bytes, the number tested
    "extract-exact-upper": ("extract", PAIR, "Case.txt", 0, {"Case.txt": b"upper"}),
    "extract-exact-lower": ("extract", PAIR, "case.txt", 0, {"case.txt": b"lower"}),
    "extract-variant": ("extract", PAIR, "CASE.TXT", None, {}),
    "extract-variant-single": ("extract", SINGLE, "A.TXT", 0, {"a.txt": b"alpha"}),
    "test-exact-upper": ("test", PAIR, "Case.txt", 0, 1),
    "test-exact-lower": ("test", PAIR, "case.txt", 0, 1),
    "test-variant": ("test", PAIR, "CASE.TXT", None, 0),
    "stream-exact-upper": ("stream", PAIR, "Case.txt", 0, b"upper"),
    "stream-exact-lower": ("stream", PAIR, "case.txt", 0, b"lower"),
    "stream-variant": ("stream", PAIR, "CASE.TXT", None, b""),
    "stream-variant-single": ("stream", SINGLE, "A.TXT", 0, b"alpha"),
    # renaming: the source text is found in the entry it names
    "rename-exact-upper": ("rename", PAIR, "Case.txt", 0, with_case(PAIR, Case__txt=None, x__txt=b"upper")),
    "rename-exact-lower": ("rename", PAIR, "case.txt", 0, with_case(PAIR, case__txt=None, x__txt=b"lower")),
    "rename-variant": ("rename", PAIR, "CASE.TXT", 0, UNCHANGED),
    "rename-variant-single": ("rename", SINGLE, "A.TXT", 0, {"x.txt": b"alpha", "keep.txt": b"keep"}),
    "rename-spec-exact": ("rename-spec", PAIR, "case.txt", 0, with_case(PAIR, case__txt=None, x__txt=b"lower")),
    "rename-spec-variant": ("rename-spec", PAIR, "CASE.TXT", 0, UNCHANGED),
    # merging a source that holds NAME: replace (1) or keep (4) the destination's entry
    "merge-replace-exact": ("merge-1", PAIR, "Case.txt", 0, with_case(PAIR, Case__txt=b"src")),
    "merge-replace-variant": ("merge-1", PAIR, "CASE.TXT", 0, with_case(PAIR, CASE__TXT=b"src")),
    "merge-keep-exact": ("merge-4", PAIR, "case.txt", 10320, UNCHANGED),
    "merge-keep-variant": ("merge-4", PAIR, "CASE.TXT", 0, with_case(PAIR, CASE__TXT=b"src")),
    "merge-keep-variant-single": ("merge-4", SINGLE, "A.TXT", 10320, UNCHANGED),
    # copying NAME out of the case's archive into a new one, deleted from the source once copied
    "copy-exact-upper": ("copy", PAIR, "Case.txt", 0, with_case(PAIR, Case__txt=None)),
    "copy-exact-lower": ("copy", PAIR, "case.txt", 0, with_case(PAIR, case__txt=None)),
    "copy-variant": ("copy", PAIR, "CASE.TXT", None, UNCHANGED),
    # changing details of the entries NAME selects: a comment
    "details-exact-upper": ("details", PAIR, "Case.txt", 0, PAIR),
    "details-exact-lower": ("details", PAIR, "case.txt", 0, PAIR),
    "details-variant": ("details", PAIR, "CASE.TXT", 10320, UNCHANGED),
    "details-variant-single": ("details", SINGLE, "A.TXT", 0, SINGLE),
}

NOTE = "a note"


def script_line(road, name, zipf, root, src, out):
    z, r, s, o = (winpath(p) for p in (zipf, root, src, out))
    return {
        "add": ["add", z, r, name],
        "delete": ["delete", z, name],
        "extract": ["extract", z, o, name],
        "test": ["test", z, name],
        "stream": ["stream", z, name, o],
        "rename": ["rename", z, name, "x.txt"],
        "rename-spec": ["rename", z, name, "x.txt", "2"],
        "merge-1": ["merge", z, s, "1"],
        "merge-4": ["merge", z, s, "4"],
        "copy": ["copy", z, o, "1", name],
        "details": ["details", z, name, NOTE],
    }[road]


def run_script(lines, tmp_path, cwd=BIN):
    script = tmp_path / "script.txt"
    script.write_text("".join("\t".join(l) + "\n" for l in lines))
    r = subprocess.run([str(WINE_RUN), str(BIN / "zbroads.exe"), winpath(script)], cwd=cwd,
                       capture_output=True, timeout=110, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    reports, current = {}, None
    for line in r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines():
        word, _, rest = line.partition(" ")
        if word == "CASE":
            current = reports.setdefault(int(rest), {"msgs": [], "skips": [], "include": [], "exclude": []})
        elif word == "MSG":
            ident, _, text = rest.partition(" ")
            current["msgs"].append((int(ident), text))
        elif word == "SKIP":
            kind, _, name = rest.partition(" ")
            current["skips"].append((int(kind), name))
        elif word == "RESULT":
            current["err"], current["success"] = (int(v) for v in rest.split())
        elif word in ("INCLUDE", "EXCLUDE"):
            current[word.lower()].append(rest)
        elif word in ("INDEX", "FOUND", "EACH"):
            current.setdefault(word.lower(), []).append(rest)
    # An "exclude" line sets the next operation's exclusions and has no report of its own.
    return [reports.get(i + 1) for i in range(len(lines))]


def unpacked(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(Path(folder).rglob("*")) if p.is_file()}


def peer_views(archive, tmp):
    """What unzip, 7z and zipfile each unpack: {peer: {name: bytes}}."""
    views = {}
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        views["zipfile"] = {n: zf.read(n) for n in zf.namelist()}
    for peer, argv in (("unzip", lambda d: ["unzip", "-qq", "-o", str(archive), "-d", str(d)]),
                       ("7z", lambda d: ["7z", "x", "-y", "-bd", "-o" + str(d), str(archive)])):
        dest = tmp / ("peer-" + peer)
        dest.mkdir(parents=True)
        r = subprocess.run(argv(dest), capture_output=True, timeout=60)
        assert r.returncode == 0, (peer, r.stdout[-800:], r.stderr[-800:])
        views[peer] = unpacked(dest)
    return views


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """Runs every case of CASES once: {case: (report, case folder, archive, bytes before)}."""
    tmp = tmp_path_factory.mktemp("cases")
    lines, prepared = [], {}
    for case, (road, entries, name, _, _) in CASES.items():
        d = tmp / case
        archive = zip_of(d / "made", entries, d / "case.zip")
        root = d / "root"
        root.mkdir()
        (root / name).write_bytes(b"new")
        src = zip_of(d / "srcmade", {name: b"src"}, d / "src.zip")
        out = d / ("out.bin" if road == "stream" else "out.zip" if road == "copy" else "out")
        if road == "extract":
            out.mkdir()
        lines.append(script_line(road, name, archive, root, src, out))
        prepared[case] = (d, archive, archive.read_bytes(), out)
    reports = run_script(lines, tmp)
    return {case: (rep,) + prepared[case] for case, rep in zip(CASES, reports)}


@pytest.mark.parametrize("case", list(CASES))
def test_a_name_selects_its_own_entry(case, table):
    road, before_entries, name, err, want = CASES[case]
    rep, folder, archive, before, out = table[case]
    if err is None:
        assert rep["err"] != 0, rep
    else:
        assert rep["err"] == err, rep
    if road == "extract":
        assert unpacked(out) == want
        return
    if road == "test":
        assert rep["success"] == want, rep
        return
    if road == "stream":
        assert (out.read_bytes() if out.exists() else b"") == want
        return
    if want == UNCHANGED:
        assert archive.read_bytes() == before
        return
    views = peer_views(archive, folder)
    for peer, got in views.items():
        assert got == want, (peer, got)
    if road == "copy":
        # the destination holds what left the source
        gone = set(before_entries) - set(want)
        for peer, got in peer_views(out, folder / "copied").items():
            assert got == {n: before_entries[n] for n in gone}, (peer, got)
    if road == "details":
        with zipfile.ZipFile(archive) as zf:
            noted = {i.filename for i in zf.infolist() if i.comment == NOTE.encode()}
        chosen = {"CASE.TXT": set(), "A.TXT": {"a.txt"}}.get(name, {name})
        assert noted == chosen
        zinfo = subprocess.run(["zipinfo", "-v", str(archive)], capture_output=True, timeout=60)
        assert zinfo.stdout.count(NOTE.encode()) == len(chosen)


def test_a_variant_that_several_entries_share_is_reported(table):
    """Nothing selected is said, never passed over in silence."""
    rep = table["delete-variant"][0]
    assert (11, "CASE.TXT") in rep["skips"] and rep["exclude"] == ["CASE.TXT"]
    rep = table["extract-variant"][0]
    assert any("CASE.TXT" in text for _, text in rep["msgs"]), rep


# ---- an edit is whole or not at all ---------------------------------------------------------

FAILING = {
    # the second item takes a name the first one just gave
    "rename-second-collides": (["rename2", "{zip}", "Case.txt", "x.txt", "case.txt", "x.txt"], 11309),
    # the first item takes the name of an entry the second would have freed
    "rename-onto-a-taken-name": (["rename2", "{zip}", "keep.txt", "case.txt", "case.txt", "y.txt"], 11309),
    # one entry of several cannot take its change
    "details-one-refused": (["refuse", "{zip}", "keep.txt", NOTE], 11310),
    "wildcard-rename-second-collides": (["rename", "{zip}", "*.txt", "one.txt", "2"], 11309),
}


def test_an_edit_that_fails_anywhere_leaves_the_archive_as_it_was(tmp_path):
    lines, archives = [], []
    for case, (argv, _) in FAILING.items():
        archive = zip_of(tmp_path / case / "made", PAIR, tmp_path / case / "case.zip")
        archives.append((archive, archive.read_bytes()))
        lines.append([winpath(archive) if a == "{zip}" else a for a in argv])
    reports = run_script(lines, tmp_path)
    for (case, (_, err)), rep, (archive, before) in zip(FAILING.items(), reports, archives):
        assert rep["err"] == err, (case, rep)
        assert rep["success"] == 0, (case, rep)
        assert rep["exclude"], (case, rep)  # the refused entries are named
        assert archive.read_bytes() == before, case
        assert not [f for f in os.listdir(archive.parent) if f.startswith("ZI$")], case


def test_index_of_and_find_take_the_entry_a_name_selects(tmp_path):
    archive = zip_of(tmp_path / "made", PAIR, tmp_path / "case.zip")
    single = zip_of(tmp_path / "made1", SINGLE, tmp_path / "single.zip")
    # zip stores its arguments in order: Case.txt, case.txt, keep.txt
    assert zipfile.ZipFile(archive).namelist() == ["Case.txt", "case.txt", "keep.txt"]
    queries = [(archive, "case.txt"), (archive, "Case.txt"), (archive, "CASE.TXT"),
               (archive, "*.TXT"), (single, "A.TXT")]
    reports = run_script([["indexof", winpath(a), q] for a, q in queries], tmp_path)
    got = [(r["index"][0], r.get("found", [])) for r in reports]
    assert got == [
        ("1 case.txt", ["1"]),
        ("0 Case.txt", ["0"]),
        ("-1 ", []),
        ("0 Case.txt", ["0", "1", "2"]),  # a wildcard spec matches every case
        ("0 a.txt", ["0"]),
    ]


def test_a_name_read_from_an_entry_is_never_a_pattern(tmp_path):
    """A source entry named "*.txt" (legal from other systems) meets only an entry of that
    name when merged, not every text file."""
    def python_zip(path, entries):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for name, data in entries.items():
                zf.writestr(name, data)
        return path
    dest = {"a.txt": b"a", "b.txt": b"b"}
    fresh = python_zip(tmp_path / "fresh.zip", dest)
    taken = python_zip(tmp_path / "taken.zip", dict(dest, **{"*.txt": b"old star"}))
    src = python_zip(tmp_path / "src.zip", {"*.txt": b"star"})
    reports = run_script([["merge", winpath(fresh), winpath(src), "4"],
                          ["merge", winpath(taken), winpath(src), "1"]], tmp_path)
    assert [r["err"] for r in reports] == [0, 0], reports
    want = dict(dest, **{"*.txt": b"star"})
    for archive in (fresh, taken):
        for peer, got in peer_views(archive, tmp_path / archive.stem).items():
            assert got == want, (peer, archive.name, got)


# ---- lists and names in other forms, on every road --------------------------------------------

LISTED = {"Case.txt": b"upper", "case.txt": b"lower", "keep.txt": b"keep", "x.me": b"me"}
# Each item of a list selects on its own, a plain name just what it selects alone; blanks
# around a name and separators before it are no part of it.
SPEC_TAKES = {
    "case.txt|*.me": {"case.txt", "x.me"},
    "case.txt|keep.txt": {"case.txt", "keep.txt"},
    "Case.txt|x.me": {"Case.txt", "x.me"},
    "\\Case.txt": {"Case.txt"},
    "/Case.txt": {"Case.txt"},
    "case.txt ": {"case.txt"},
}
# road: the script line for (archive, spec, out); out is a fresh folder
ROADS = {
    "delete": lambda z, s, o: ["delete", z, s],
    "delete-except": lambda z, s, o: ["delete", z, "*.*", s],
    "details": lambda z, s, o: ["details", z, s, NOTE],
    "copy": lambda z, s, o: ["copy", z, winpath(o / "out.zip"), "1", s],
    "merge-source": lambda z, s, o: ["merge", winpath(o / "out.zip"), z, "1", s],
    "indexof": lambda z, s, o: ["indexof", z, s],
    "rename-whole-name": lambda z, s, o: ["rename", z, s, "|", "2", NOTE],
    "extract": lambda z, s, o: ["extract", z, winpath(o), s],
    "extract-except": lambda z, s, o: ["extract", z, winpath(o), "*.*", s],
    "test": lambda z, s, o: ["test", z, s],
    "stream": lambda z, s, o: ["stream", z, s, winpath(o / "out.bin")],
}


def zip_names(archive):
    return set(zipfile.ZipFile(archive).namelist()) if archive.exists() else set()


def commented(archive):
    with zipfile.ZipFile(archive) as zf:
        return {i.filename for i in zf.infolist() if i.comment == NOTE.encode()}


@pytest.fixture(scope="module")
def spec_table(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("specs")
    made = zip_of(tmp / "made", LISTED, tmp / "listed.zip")
    assert zipfile.ZipFile(made).namelist() == ["Case.txt", "case.txt", "keep.txt", "x.me"]
    cases, lines = [], []
    for n, spec in enumerate(SPEC_TAKES):
        for road, line in ROADS.items():
            d = tmp / f"{n}-{road}"
            (d / "out").mkdir(parents=True)
            archive = d / "case.zip"
            archive.write_bytes(made.read_bytes())
            cases.append((spec, road, archive, d / "out"))
            lines.append(line(winpath(archive), spec, d / "out"))
    return {(spec, road): (rep, archive, out)
            for (spec, road, archive, out), rep in zip(cases, run_script(lines, tmp))}


def taken_by(road, rep, archive, out, everything=frozenset(LISTED)):
    """The entries the road took, as the peers and the reports tell."""
    if road == "delete":
        return everything - zip_names(archive)
    if road == "delete-except":
        return zip_names(archive)
    if road in ("details", "rename-whole-name"):
        return commented(archive)
    if road == "copy":
        assert zip_names(archive) == everything - zip_names(out / "out.zip")
        return zip_names(out / "out.zip")
    if road == "merge-source":
        return zip_names(out / "out.zip")
    if road == "indexof":
        found = [int(i) for i in rep.get("found", [])]
        first = rep["index"][0].split(" ", 1)[0]
        assert int(first) == (found[0] if found else -1), rep
        return {zipfile.ZipFile(archive).namelist()[i] for i in found}
    if road == "extract":
        return set(unpacked(out))
    if road == "extract-except":
        return everything - set(unpacked(out))
    if road == "test":
        return {t[len("tested: "):-len(" OK")].replace("\\", "/") for _, t in rep["msgs"]
                if t.startswith("tested: ") and t.endswith(" OK")}
    if road == "foreach":
        return {n.replace("\\", "/") for n in rep.get("each", [])}
    raise AssertionError(road)


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("spec", list(SPEC_TAKES))
def test_each_item_of_a_list_and_each_form_of_a_name_selects_alike(spec, road, spec_table):
    rep, archive, out = spec_table[(spec, road)]
    want = SPEC_TAKES[spec]
    if road == "stream":
        # a stream holds one entry: a list is refused, and nothing is written anywhere
        if "|" in spec:
            assert rep["err"] == 10307, rep
            assert os.listdir(out) == []
        else:
            assert rep["err"] == 0, rep
            assert os.listdir(out) == ["out.bin"]
            (name,) = want
            assert (out / "out.bin").read_bytes() == LISTED[name]
        return
    assert rep["err"] == 0, rep
    assert taken_by(road, rep, archive, out) == want, rep
    if road not in ("indexof", "extract", "extract-except", "test"):
        # every peer reads the archive written whole
        kept = set(LISTED) - want if road in ("delete", "copy") else set(LISTED)
        if road == "delete-except":
            kept = want
        for peer, got in peer_views(archive, out.parent / "peers").items():
            assert got == {n: LISTED[n] for n in kept}, (peer, got)


# ---- one wildcard match on every road ---------------------------------------------------------

WILD_HELD = {"sub/x.txt": b"x", "sub/y.txt": b"y", "top.txt": b"top", "a.txt": b"a",
             "a.txt|b.txt": b"bar", "予/b.txt": b"cjk", "予/c.dat": b"dat", "sub.d/n": b"n"}
# What a wildcard spec takes, the same on the component's roads and the engine's: '/' and '\'
# alike in the file spec and in the name, letter case ignored, '?' one character but no separator,
# a '|' in a name one of its characters (never the end of a list), a separator in front of a
# spec no part of it.
WILD_TAKES = {
    "sub/*.txt": {"sub/x.txt", "sub/y.txt"},
    "sub\\*.txt": {"sub/x.txt", "sub/y.txt"},
    "SUB/?.TXT": {"sub/x.txt", "sub/y.txt"},
    "?.txt": {"a.txt"},
    "a*": {"a.txt", "a.txt|b.txt"},
    "*.txt": {"sub/x.txt", "sub/y.txt", "top.txt", "a.txt", "a.txt|b.txt", "予/b.txt"},
    "予/*": {"予/b.txt", "予/c.dat"},
    "予\\*.TXT": {"予/b.txt"},
    "/top.*": {"top.txt"},
    "sub?x.txt": set(),
}
WILD_ROADS = dict({r: ROADS[r] for r in ROADS if r not in ("stream", "rename-whole-name")},
                  foreach=lambda z, s, o: ["foreach", z, s])


def contents(archive):
    """{name: bytes} of an archive zipfile finds whole; {} when the file is gone."""
    if not archive.exists():
        return {}
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        return {n: zf.read(n) for n in zf.namelist()}


@pytest.fixture(scope="module")
def wild_table(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("wild")
    made = tmp / "held.zip"
    with zipfile.ZipFile(made, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in WILD_HELD.items():
            zf.writestr(name, data)
    cases, lines = [], []
    for n, spec in enumerate(WILD_TAKES):
        for road, line in WILD_ROADS.items():
            d = tmp / f"{n}-{road}"
            (d / "out").mkdir(parents=True)
            archive = d / "case.zip"
            archive.write_bytes(made.read_bytes())
            cases.append((spec, road, archive, d / "out"))
            op, *rest = line(winpath(archive), spec, d / "out")
            lines.append(["utf8:" + op] + rest)  # UTF-8 mode: the file spec can name 予
    return {(spec, road): (rep, archive, out)
            for (spec, road, archive, out), rep in zip(cases, run_script(lines, tmp))}


@pytest.mark.parametrize("road", list(WILD_ROADS))
@pytest.mark.parametrize("spec", list(WILD_TAKES))
def test_a_wildcard_spec_takes_the_same_entries_on_every_road(spec, road, wild_table):
    rep, archive, out = wild_table[(spec, road)]
    everything = set(WILD_HELD)
    want = WILD_TAKES[spec]
    if road.startswith("extract"):
        # a '|' cannot stand in a Windows file name: such an entry is never written out
        want = {n for n in want if "|" not in n}
        everything = {n for n in everything if "|" not in n}
        assert set(unpacked(out)) == (everything - want if road == "extract-except" else want), rep
        return
    if not want and road not in ("delete-except", "indexof"):
        assert rep["err"] != 0 and rep["success"] == 0, rep
        assert zip_names(archive) == everything
        return
    assert rep["err"] == 0, rep
    assert taken_by(road, rep, archive, out, everything) == want, rep
    if road in ("delete", "delete-except", "copy"):
        kept = want if road == "delete-except" else everything - want
        assert contents(archive) == {n: WILD_HELD[n] for n in kept}


# ---- names kept as stored: only a rename changes a name ------------------------------------

import struct  # noqa: E402

WIDE = {"日本語.txt": b"ja", "Ωmega.txt": b"omega", "dir/日本語.txt": b"deep", "plain.txt": b"p"}
WIDE_NOTE = "注記 Ω"  # neither the ANSI nor the OEM page holds all of it


def python_zip(path, entries, comments=None):
    """zipfile sets the UTF-8 flag for every name that is not plain ASCII."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
            info.comment = (comments or {}).get(name, b"")
            zf.writestr(info, data)
    return path


def stored_entries(path):
    """{central name bytes: (flag, comment bytes, local name bytes, local flag, host)} read
    from the records themselves, in directory order."""
    raw = Path(path).read_bytes()
    end = raw.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack_from("<HII", raw, end + 10)
    out, at = {}, start
    for _ in range(count):
        assert raw[at:at + 4] == b"PK\x01\x02"
        host, flag = raw[at + 5], struct.unpack_from("<H", raw, at + 8)[0]
        nlen, xlen, clen = struct.unpack_from("<HHH", raw, at + 28)
        offset, = struct.unpack_from("<I", raw, at + 42)
        name = raw[at + 46:at + 46 + nlen]
        comment = raw[at + 46 + nlen + xlen:at + 46 + nlen + xlen + clen]
        lflag, = struct.unpack_from("<H", raw, offset + 6)
        lnlen, = struct.unpack_from("<H", raw, offset + 26)
        out[name] = (flag & 0x800, comment, raw[offset + 30:offset + 30 + lnlen], lflag & 0x800,
                     host)
        at += 46 + nlen + xlen + clen
    return out


def hexed(text):
    return "hex:" + text.encode("utf-8").hex()


# Roads that change only comments (or copy entries) × the two modes of the component: the
# script line (with {zip}, {src}, {out}), the comment each entry then has (None: as before).
KEEPING = {
    "details-ansi": (["details", "{zip}", "*.*", "a note"], "a note"),
    "details-utf8": (["utf8:details", "{zip}", "*.*", hexed(WIDE_NOTE)], WIDE_NOTE),
    "details-utf8-ascii": (["utf8:details", "{zip}", "*.*", "a note"], "a note"),
    "refuse-none-ansi": (["refuse", "{zip}", "no such entry", "a note"], "a note"),
    "comment-item-ansi": (["renamec", "{zip}", ".txt", "|", "a note"], "a note"),
    "comment-item-utf8": (["utf8:renamec", "{zip}", ".txt", "|", hexed(WIDE_NOTE)], WIDE_NOTE),
    "merge-ansi": (["merge", "{out}", "{zip}", "1"], None),
    "copy-ansi": (["copy", "{zip}", "{out}", "1", "*.*"], None),
    "copy-utf8": (["utf8:copy", "{zip}", "{out}", "1", "*.*"], None),
}


def test_an_edit_that_renames_nothing_keeps_every_stored_name(tmp_path):
    lines, made = [], {}
    for case, (argv, _) in KEEPING.items():
        d = tmp_path / case
        d.mkdir()
        archive = python_zip(d / "case.zip", WIDE, {"Ωmega.txt": "élan".encode()})
        out = d / "out.zip"
        if argv[0] == "merge":
            python_zip(out, {"other.txt": b"o"})
        made[case] = (archive, stored_entries(archive), out)
        lines.append([winpath(archive) if a == "{zip}" else winpath(out) if a == "{out}" else a
                      for a in argv])
    reports = run_script(lines, tmp_path)
    for (case, (argv, note)), rep in zip(KEEPING.items(), reports):
        archive, before, out = made[case]
        assert rep["err"] == 0, (case, rep)
        written = out if argv[0].endswith(("merge", "copy")) else archive
        after = stored_entries(written)
        for name, (flag, comment, lname, lflag, host) in before.items():
            assert name in after, (case, name, list(after))
            got = after[name]
            assert got[2] == name, case  # the local header too
            assert got[4] == host, (case, name)  # Unix modes ride on the host
            if name != b"plain.txt":  # a plain ASCII name reads alike with the flag or not
                assert (got[0], got[3]) == (flag, lflag), (case, name)
            want = note.encode() if note is not None else comment
            assert got[1] == want, (case, name, got[1])
        with zipfile.ZipFile(written) as zf:
            assert zf.testzip() is None
            names = {i.filename: i.comment for i in zf.infolist()}
            assert set(WIDE) <= set(names), (case, names)
            assert all(zf.read(n) == WIDE[n] for n in WIDE), case
        r = subprocess.run(["unzip", "-Z1", str(written)], capture_output=True, timeout=60,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        assert set(WIDE) <= set(r.stdout.decode("utf-8").split("\n")), (case, r.stdout)


# Renames in either mode: the new name is made from the entry's text, never from the form
# shown (ANSI mode shows what its page lacks as #$XXXX), and the comment keeps its text.
RENAMES = {
    "part-ansi": (["rename", "{zip}", "a.txt", "b.txt"], "日本語/b.txt"),
    "part-utf8": (["utf8:rename", "{zip}", "a.txt", "b.txt"], "日本語/b.txt"),
    "folder-utf8": (["utf8:rename", "{zip}", hexed("日本語"), hexed("Ωmega")], "Ωmega/a.txt"),
}


def test_a_rename_keeps_the_text_of_what_it_does_not_replace(tmp_path):
    lines, made = [], {}
    for case, (argv, _) in RENAMES.items():
        d = tmp_path / case
        d.mkdir()
        archive = python_zip(d / "case.zip", {"日本語/a.txt": b"a", "keep.txt": b"k"},
                             {"日本語/a.txt": WIDE_NOTE.encode()})
        made[case] = archive
        lines.append([winpath(archive) if a == "{zip}" else a for a in argv])
    reports = run_script(lines, tmp_path)
    for (case, (_, want)), rep in zip(RENAMES.items(), reports):
        assert (rep["err"], rep["success"]) == (0, 1), (case, rep)
        with zipfile.ZipFile(made[case]) as zf:
            got = {i.filename: (i.comment, zf.read(i)) for i in zf.infolist()}
        assert got == {want: (WIDE_NOTE.encode(), b"a"), "keep.txt": (b"", b"k")}, (case, got)
        assert stored_entries(made[case])[want.encode()][0] == 0x800, case


# ---- non-ASCII letter case: rename folds as the name key does ------------------------------

ACCENT_SINGLE = {"É.txt": b"upper", "keep.txt": b"keep"}
ACCENT_PAIR = {"É.txt": b"upper", "é.txt": b"lower", "keep.txt": b"keep"}


def test_every_road_takes_the_same_entry_for_a_non_ascii_name(tmp_path):
    """é.txt on an archive holding É.txt: delete, details, IndexOf and both renames take
    É.txt (the one name it differs from only in case); beside é.txt each takes its own, and
    a third spelling that both differ from takes none. In UTF-8 mode and in ANSI mode."""
    queries = [(ACCENT_SINGLE, "é.txt", "É.txt"), (ACCENT_SINGLE, "É.txt", "É.txt"),
               (ACCENT_PAIR, "é.txt", "é.txt"), (ACCENT_PAIR, "É.txt", "É.txt"),
               (ACCENT_PAIR, "É.TXT", None)]
    roads = ["delete", "details", "indexof", "rename", "rename-spec"]
    lines, cases = [], []
    for mode in ("utf8:", ""):
        for qi, (entries, query, chosen) in enumerate(queries):
            name = "hex:" + query.encode("utf-8" if mode else "cp1252").hex()
            for road in roads:
                d = tmp_path / ("%s%d-%s" % (mode[:-1] or "ansi", qi, road))
                d.mkdir()
                archive = python_zip(d / "case.zip", entries)
                z = winpath(archive)
                argv = {"delete": ["delete", z, name], "details": ["details", z, name, NOTE],
                        "indexof": ["indexof", z, name],
                        "rename": ["rename", z, name, "x.txt"],
                        "rename-spec": ["rename", z, name, "x.txt", "2"]}[road]
                argv[0] = mode + argv[0]
                lines.append(argv)
                cases.append((mode, query, road, archive, entries, chosen))
    reports = run_script(lines, tmp_path)
    for (mode, query, road, archive, entries, chosen), rep in zip(cases, reports):
        with zipfile.ZipFile(archive) as zf:
            now = {i.filename: (zf.read(i), i.comment) for i in zf.infolist()}
        if road == "indexof":
            index = int(rep["index"][0].split(" ")[0])
            took = list(entries)[index] if index >= 0 else None
        elif road == "delete":
            gone = set(entries) - set(now)
            took = gone.pop() if gone else None
            assert not gone
        elif road == "details":
            noted = [n for n, (_, c) in now.items() if c == NOTE.encode()]
            took = noted[0] if noted else None
        else:
            took = next((n for n, data in entries.items() if now.get("x.txt", (None,))[0] == data),
                        None)
            if took:
                assert rep["success"] == 1 and took not in now, (mode, query, road, rep)
        assert took == chosen, (mode, query, road, rep, now)


# ---- one reading of an exclusion on every road: the name as it is stored -------------------

EXCL_HELD = {"x.txt": b"top x", "top.dat": b"top dat", "sub/x.txt": b"sub x",
             "sub/deep/y.txt": b"deep y", "sub/z.dat": b"sub dat"}
# What an exclusion keeps out, read against the name as stored (an Add's too: never against
# the path on disk, nor against the file's name alone below its folders).
EXCL_TAKES = {
    "*\\*": {"sub/x.txt", "sub/deep/y.txt", "sub/z.dat"},
    "*/*": {"sub/x.txt", "sub/deep/y.txt", "sub/z.dat"},
    "sub\\*.txt": {"sub/x.txt", "sub/deep/y.txt"},
    "x.txt": {"x.txt"},
    "?.txt": {"x.txt"},
    "*.dat": {"top.dat", "sub/z.dat"},
    "deep\\*": set(),
}
EXCL_ROADS = {
    "add": lambda z, s, o, root: ["addall", z, winpath(root)],
    "add-span": lambda z, s, o, root: ["addall", z, winpath(root), "span"],
    "extract": lambda z, s, o, root: ["extract", z, winpath(o), "*.*"],
    "test": lambda z, s, o, root: ["test", z, "*.*"],
    "delete": lambda z, s, o, root: ["delete", z, "*.*"],
    "details": lambda z, s, o, root: ["details", z, "*.*", NOTE],
    "foreach": lambda z, s, o, root: ["foreach", z, "*.*"],
    "copy": lambda z, s, o, root: ["copy", z, winpath(o / "out.zip"), "1", "*.*"],
    "merge-source": lambda z, s, o, root: ["merge", winpath(o / "out.zip"), z, "1"],
}


@pytest.fixture(scope="module")
def excl_table(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("excl")
    root = tmp / "root"
    for name, data in EXCL_HELD.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    made = tmp / "held.zip"
    with zipfile.ZipFile(made, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in EXCL_HELD.items():
            zf.writestr(name, data)
    cases, lines = [], []
    for n, spec in enumerate(EXCL_TAKES):
        for road, line in EXCL_ROADS.items():
            d = tmp / f"{n}-{road}"
            (d / "out").mkdir(parents=True)
            archive = d / "case.zip"
            if not road.startswith("add"):
                archive.write_bytes(made.read_bytes())
            cases.append((spec, road, archive, d / "out"))
            lines.append(["exclude", spec])
            lines.append(line(winpath(archive), spec, d / "out", root))
    reports = run_script(lines, tmp)[1::2]
    return {(spec, road): (rep, archive, out)
            for (spec, road, archive, out), rep in zip(cases, reports)}


@pytest.mark.parametrize("road", list(EXCL_ROADS))
@pytest.mark.parametrize("spec", list(EXCL_TAKES))
def test_an_exclusion_reads_the_name_as_stored_on_every_road(spec, road, excl_table):
    rep, archive, out = excl_table[(spec, road)]
    everything = set(EXCL_HELD)
    left = everything - EXCL_TAKES[spec]
    assert rep["err"] == 0, rep
    if road.startswith("add"):
        files = {n: d for n, d in contents(archive).items() if not n.endswith("/")}
        assert files == {n: EXCL_HELD[n] for n in left}, rep
        for peer, got in peer_views(archive, out.parent / "peers").items():
            got = {n: d for n, d in got.items() if not n.endswith("/")}
            assert got == {n: EXCL_HELD[n] for n in left}, (peer, got)
        return
    if road == "delete":
        assert contents(archive) == {n: EXCL_HELD[n] for n in everything - left}
        return
    if road == "extract":
        assert unpacked(out) == {n: EXCL_HELD[n] for n in left}
        return
    assert taken_by(road, rep, archive, out, everything) == left, rep
    if road == "copy":
        assert contents(archive) == {n: EXCL_HELD[n] for n in everything - left}
