"""A set is judged as one file is: every road that writes back from a component that read a
spanned set (its parts t001.zip... written by the component, or t.z01... written by
`zip -s`) refuses when another writer changed any part since, or reads the set again; the
files judged are held against other writers until they are replaced; and after a refusal
the component goes on with the archive as it is now.

One component is kept (bin/zbkeep.exe) while another writer changes its set between the
read and the edit. Judged by: nothing anyone wrote is lost, a refusal never answers 0 and
leaves every file as it was (the other archive of a copy byte for byte too), the list after
a refusal is the set as it is, and the same edit asked again works.
"""
import io
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_zbadd import run  # noqa: E402
from test_zip_stale_model import OLD, Kept, entries_of, read_set, set_files, write_zip  # noqa: E402

FILE_CHANGED = 11057
IN_USE = 11451

ENTRIES = {
    "a.txt": b"alpha line\n" * 40,
    "b.txt": b"bravo line\n" * 50,
    "sub/c.txt": b"charlie line\n" * 60,
    "big.bin": bytes((i * 7919 + (i >> 8) * 31) % 251 for i in range(200_000)),
}


# ---- sets and their contents ------------------------------------------------------------------

def keep_times(folder, times):
    """Every file of the set takes the time its part had (a new part that of the last)."""
    latest = max(times.values())
    for name in set_files(folder):
        t = times.get(name, latest)
        os.utime(folder / name, ns=(t, t))


def times_of(folder):
    return {n: (folder / n).stat().st_mtime_ns for n in set_files(folder)}


# ---- the sets, and the other writer's changes (made once, put in place per case) --------------

def plain_archive(path):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in ENTRIES.items():
            zf.writestr(zipfile.ZipInfo(name, OLD), data, zipfile.ZIP_STORED)
    return path


def ours(folder, work):
    """Three numbered parts written by the component: t001.zip-t003.zip."""
    err, _, msgs, _, _ = run("writespan", plain_archive(work / "plain.zip"), folder / "t.zip", "--max", "80000")
    assert err == 0, msgs


def zip_s(folder, work):
    """Three parts written by zip: t.z01, t.z02, t.zip."""
    src = work / "zsrc"
    src.mkdir()
    for name, data in ENTRIES.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    subprocess.run(["zip", "-q", "-0", "-s", "80k", str(folder / "t.zip")] + list(ENTRIES), cwd=src, check=True)


MAKERS = {"ours": ours, "zip-s": zip_s}


def span_add(folder, work):
    """A spanned Add of another component: new.txt joins the set."""
    root = work / "newroot"
    root.mkdir(exist_ok=True)
    (root / "new.txt").write_bytes(b"written by the other component\n" * 30)
    err, _, msgs, _, _ = run("add", folder / "t.zip", "--span", "--root", root, "--level", "0", "new.txt")
    assert err == 0, msgs


def replaced(folder, work):
    """a.txt replaced by other bytes of the same length (stored, as it was)."""
    root = work / "otherroot"
    root.mkdir(exist_ok=True)
    (root / "a.txt").write_bytes(b"ALPHA LINE\n" * 40)
    err, _, msgs, _, _ = run("add", folder / "t.zip", "--span", "--root", root, "--level", "0", "a.txt")
    assert err == 0, msgs


def commented(folder, work):
    """Another component gives b.txt a comment."""
    other = Kept()
    try:
        assert other.do("open", folder / "t.zip")[0] == 0
        err, _, _, msgs = other.do("details", "b.txt", "the other's comment")
        assert err == 0, msgs
    finally:
        other.close()


def part_removed(folder, work):
    middle = sorted(set_files(folder))[1]
    (folder / middle).unlink()


def joined(folder, work):
    """The set joined into the one file t.zip."""
    out = work / "joined.zip"
    err, _, msgs, _, _ = run("readspan", folder / "t.zip", out)
    assert err == 0, msgs
    for name in set_files(folder):
        (folder / name).unlink()
    shutil.move(out, folder / "t.zip")


CHANGES = {
    "span-add": span_add,
    "entry-replaced": replaced,
    "comment": commented,
    "part-removed": part_removed,
    "joined": joined,
}


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """(maker, change) -> (the set as read, the set as the other writer left it keeping the
    parts' times); change None: the set as read."""
    made = {}
    for maker, make in MAKERS.items():
        work = tmp_path_factory.mktemp(maker)
        first = work / "first"
        first.mkdir()
        make(first, work)
        times = times_of(first)
        made[maker, None] = set_files(first)
        for change, apply in CHANGES.items():
            folder = work / change
            shutil.copytree(first, folder)
            apply(folder, work)
            keep_times(folder, times)
            made[maker, change] = (set_files(folder), times_of(folder))
        made[maker, "times"] = times
    return made


def put_in_place(folder, files, times):
    """The other writer's files take the places of the set's (each a new file, as a writer
    that writes beside and renames), with the parts' old times."""
    for name in set_files(folder):
        if name not in files:
            (folder / name).unlink()
    for name, data in files.items():
        (folder / (name + ".new")).write_bytes(data)
        os.replace(folder / (name + ".new"), folder / name)
        os.utime(folder / name, ns=(times[name], times[name]))


# ---- the edits ---------------------------------------------------------------------------------

SRC = {"merged.txt": (b"merged\n" * 30, b""), "moved.txt": (b"moved\n" * 30, b"")}
DEST = {"kept.txt": (b"kept\n" * 10, b"")}


def renamed(was, old, new):
    return {(new if n == old else n): v for n, v in was.items()}


def without(was, name):
    return {n: v for n, v in was.items() if n != name}


def pick(was, name):
    return {name: was[name]} if name in was else {}


# edit -> (driver line, set afterwards, source archive afterwards, destination afterwards),
# each from what the set held (was), the source and the destination before.
EDITS = {
    "delete": (("delete", "a.txt"), lambda w: without(w, "a.txt"), None, None),
    "rename": (("rename", "a.txt", "renamed.txt"), lambda w: renamed(w, "a.txt", "renamed.txt"), None, None),
    "details": (("details", "a.txt", "A's comment"),
                lambda w: dict(w, **{"a.txt": (w["a.txt"][0], b"A's comment")}), None, None),
    "setname": (("setname", "a.txt", "named.txt"), lambda w: renamed(w, "a.txt", "named.txt"), None, None),
    "merge-in": (("merge", "SRC"), lambda w: dict(w, **SRC), None, None),
    "copy-in": (("copyin", "SRC", "moved.txt"), lambda w: dict(w, **{"moved.txt": SRC["moved.txt"]}),
                lambda s: without(s, "moved.txt"), None),
    "merge-out": (("mergeout", "DEST"), lambda w: w, None, lambda w, d: dict(d, **w)),
    "copy-out": (("copyto", "DEST", "a.txt"), lambda w: w, None, lambda w, d: dict(d, **pick(w, "a.txt"))),
    "copy-delete": (("copyout", "DEST", "a.txt"), lambda w: without(w, "a.txt"), None,
                    lambda w, d: dict(d, **pick(w, "a.txt"))),
}


@pytest.fixture(scope="module")
def kept():
    k = Kept()
    yield k
    k.close()


def archive_file(path, entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, (data, comment) in entries.items():
            info = zipfile.ZipInfo(name, OLD)
            info.comment = comment
            zf.writestr(info, data)
    path.write_bytes(buf.getvalue())
    return path


def one_edit(kept, edit, folder, others):
    """Runs the edit and judges it; the answer."""
    fields, after_set, after_src, after_dest = EDITS[edit]
    line = [others[f] if f in others else f for f in fields]
    before = set_files(folder)
    src_before, dest_before = others["SRC"].read_bytes(), others["DEST"].read_bytes()
    was = read_set(before)
    err, _, _, msgs = kept.do(*line)
    if err != 0:
        assert set_files(folder) == before, "a refusal (%d) changed the set" % err
        assert others["SRC"].read_bytes() == src_before, "a refusal (%d) changed the source" % err
        assert others["DEST"].read_bytes() == dest_before, "a refusal (%d) changed the destination" % err
        return err
    assert was is not None, "0 answered over files that are no archive: %s" % msgs
    assert read_set(set_files(folder)) == after_set(was), "0 answered, and the set lost what was in it"
    src_was, dest_was = entries_of(src_before), entries_of(dest_before)
    assert entries_of(others["SRC"].read_bytes()) == (after_src(src_was) if after_src else src_was)
    assert entries_of(others["DEST"].read_bytes()) == (after_dest(was, dest_was) if after_dest else dest_was)
    return 0


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_an_edit_of_a_set_another_writer_changed_keeps_what_it_wrote(maker, edit, change, sets, kept, tmp_path):
    folder = tmp_path / "set"
    folder.mkdir()
    for name, data in sets[maker, None].items():
        (folder / name).write_bytes(data)
        os.utime(folder / name, ns=(sets[maker, "times"][name],) * 2)
    others = {"SRC": archive_file(tmp_path / "src.zip", SRC), "DEST": archive_file(tmp_path / "dest.zip", DEST)}
    assert kept.do("open", folder / "t.zip")[:2] == (0, len(ENTRIES))
    files, times = sets[maker, change]
    put_in_place(folder, files, times)
    err = one_edit(kept, edit, folder, others)
    if err == 0:
        return
    # The component goes on with the set as it is now: its list, and the same edit again.
    now = read_set(set_files(folder))
    listed = kept.do("list")[2]
    if now is not None:
        assert sorted(n.replace("\\", "/") for n in listed) == sorted(now), "the list after a refusal (%d) is not the set" % err
    again = one_edit(kept, edit, folder, others)
    if now is not None:
        assert again == 0, "the same edit after a refusal (%d) was refused (%d)" % (err, again)


# ---- held against other writers, and going on after a refusal ----------------------------------

@pytest.mark.parametrize("edit", ["delete", "details", "copy-out"])
@pytest.mark.parametrize("held", ["t.zip", "t002.zip"])
def test_a_file_another_program_has_open_for_writing_is_not_written_over(held, edit, kept, tmp_path):
    """Another program has the archive (or a part of the set) open for writing, sharing it:
    what it writes must not go into a file the edit then replaces, so the edit refuses."""
    folder = tmp_path / "set"
    folder.mkdir()
    if held == "t.zip":
        archive_file(folder / "t.zip", {n: (d, b"") for n, d in ENTRIES.items()})
    else:
        ours(folder, tmp_path)
    others = {"SRC": archive_file(tmp_path / "src.zip", SRC), "DEST": archive_file(tmp_path / "dest.zip", DEST)}
    assert kept.do("open", folder / "t.zip")[0] == 0
    holder = Kept()
    try:
        assert holder.do("hold", folder / held)[0] == 0
        err = one_edit(kept, edit, folder, others)
        assert err != 0
        if held != "t.zip":  # the archive itself is found not writable (11051) before
            assert err == IN_USE
        assert holder.do("letgo")[0] == 0
    finally:
        holder.close()
    assert one_edit(kept, edit, folder, others) == 0


def test_after_a_file_changed_refusal_the_next_edit_works_on_the_file_as_it_is(kept, tmp_path):
    arc = write_zip(tmp_path / "t.zip", {"a.txt": b"alpha\n", "b.txt": b"bravo\n"})
    assert kept.do("open", arc)[0] == 0
    write_zip(arc, {"a.txt": b"alpha\n", "b.txt": b"bravo\n", "c.txt": b"the other's\n"})
    before = arc.read_bytes()
    err, _, _, msgs = kept.do("delete", "a.txt")
    assert err == FILE_CHANGED, msgs
    assert arc.read_bytes() == before
    assert sorted(kept.do("list")[2]) == ["a.txt", "b.txt", "c.txt"]
    err, _, _, msgs = kept.do("details", "b.txt", "a comment")
    assert err == 0, msgs
    err, _, _, msgs = kept.do("delete", "a.txt")
    assert err == 0, msgs
    with zipfile.ZipFile(arc) as zf:
        assert {i.filename: i.comment for i in zf.infolist()} == {"b.txt": b"a comment", "c.txt": b""}
