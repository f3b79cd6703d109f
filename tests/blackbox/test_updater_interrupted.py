"""The updater killed and run again: after every run that ends, the product is wholly one
version or its box says the install is incomplete; the archive that can finish an update is
never lost; no temporary file of the engine or of the download outlives a run that ends.

Kills inside the unpack come from zestop.dll, a stand-in for the engine DLL that passes
everything on to the shipped engine and ends the process at a chosen entry (UPD_ZESTOP, see
tests/app/zestop.cpp); kills during the download from a server that stops in the middle of
the body while the test ends the updater. The updater and the engine are the shipped ones."""
import io
import os
import random
import secrets
import shutil
import threading
import time
import zipfile
from pathlib import Path

import pytest

from winharness import free_port, winpath  # noqa: F401

REG_KEY = "Software\\Velkar\\Rostvin 2010"
NOT_INSTALLED = "not completely installed"
NOT_DOWNLOADED = "The update could not be downloaded: "
KILLED = 99  # zestop's exit code
BIG = 700_000  # three pieces of the engine's 256 KiB: a kill in its data leaves a part


# ---- versions of a product --------------------------------------------------------------

class Version:
    """One version of the product: its files (relative path -> bytes), and the archive that
    installs it, its entries in the order given (folder entries end in '/')."""

    def __init__(self, name, files, order, stored=()):
        self.name, self.files = name, files
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for entry in order:
                if entry.endswith("/"):
                    z.writestr(entry, b"")
                    continue
                method = zipfile.ZIP_STORED if entry in stored else zipfile.ZIP_DEFLATED
                z.writestr(entry, files[entry], compress_type=method)
        self.archive = buf.getvalue()

    def file_entries(self):
        """The entries in the order the engine meets them, folders left out."""
        return [i.filename for i in zipfile.ZipFile(io.BytesIO(self.archive)).infolist()
                if not i.filename.endswith("/")]


def version_is(folder, v, absent=()):
    """True when every file of v has v's bytes and none of `absent` is there."""
    for rel, data in v.files.items():
        p = folder / rel
        if not p.is_file() or p.read_bytes() != data:
            return False
    return not any((folder / rel).exists() for rel in absent)


def product_version(folder, versions):
    """The name of the version the product wholly is, or None. The first version lacks the
    files the later ones add: it is whole only without them."""
    first = versions[0]
    added = set().union(*(v.files for v in versions[1:])) - set(first.files)
    if version_is(folder, first, added):
        return first.name
    for v in versions[1:]:
        if version_is(folder, v):
            return v.name
    return None


def fixed_versions():
    """v1 installed, v2 served: v2 replaces every file of v1 (one of them big) and adds a
    file in a new folder; its first entry is a new file."""
    rnd = random.Random(59)

    def tree(tag, big):
        files = {"readme.txt": f"readme {tag}\r\n".encode(),
                 "bin/app.dat": big,
                 "bin/plugins/p1.cfg": f"[p1]\nversion={tag}\n".encode() * 40,
                 "bin/plugins/p2.cfg": f"[p2]\nversion={tag}\n".encode() * 40,
                 "docs/manual.txt": f"manual {tag} ".encode() * 3000,
                 "lib/core.dll": f"core {tag}".encode() * 900}
        return files

    v1 = tree("v1", rnd.randbytes(BIG))
    v2 = tree("v2", rnd.randbytes(BIG))
    v2["bin/new.dat"] = b"added in v2" * 700
    v2["extra/deep/more.txt"] = b"also added in v2\r\n"
    v1 = Version("v1", v1, ["readme.txt", "bin/", "bin/app.dat", "bin/plugins/p1.cfg",
                            "bin/plugins/p2.cfg", "docs/manual.txt", "lib/core.dll"])
    v2 = Version("v2", v2, ["bin/new.dat", "readme.txt", "bin/app.dat", "bin/plugins/p1.cfg",
                            "extra/", "extra/deep/more.txt", "bin/plugins/p2.cfg",
                            "docs/manual.txt", "lib/core.dll"], stored={"bin/app.dat"})
    return v1, v2


# ---- the program folder -----------------------------------------------------------------

class Folder:
    """A program folder: the shipped updater (under a name of its own, so that its boxes are
    told from those of other runs by their title), zestop under the engine's name with the
    shipped engine beside it, the stand-in product, and version `installed` with its archive."""

    def __init__(self, path, bin_dir, ship_dir, installed):
        self.path = path
        path.mkdir()
        self.title = "Upd" + secrets.token_hex(4)
        self.exe = path / (self.title + ".exe")
        if installed is None:  # filled by the caller
            return
        shutil.copy(ship_dir / "Updater.exe", self.exe)
        shutil.copy(ship_dir / "RirAvo190.dll", path / "RirAvo190-engine.dll")
        shutil.copy(bin_dir / "zestop.dll", path / "RirAvo190.dll")
        shutil.copy(bin_dir / "recorder.exe", path / "recorder.exe")
        for rel, data in installed.files.items():
            (path / rel).parent.mkdir(parents=True, exist_ok=True)
            (path / rel).write_bytes(data)
        self.archive.write_bytes(installed.archive)

    @property
    def archive(self):
        return self.path / "u.zip"

    def write_ini(self, url):
        (self.path / "update.ini").write_text(
            f"[UPDATE]\r\nPLIK=u.zip\r\nHOST={url}\r\nSTART=recorder.exe\r\nDLUGOSC=1000\r\n")

    def leftovers(self):
        """Temporary files of the engine and of the download."""
        return sorted(str(p.relative_to(self.path)) for p in self.path.rglob("*")
                      if (p.name.lower().startswith("~ze") and p.name.lower().endswith(".tmp"))
                      or p.name.endswith(".part"))

    def starts(self):
        log = self.path / "recorder.log"
        return log.read_text().count("cwd=") if log.exists() else 0

    def wait_starts(self, n, timeout=15):
        """The number of starts of the product once it reached n (START runs as the updater
        ends, and records itself a moment later), or as it is after the time."""
        end = time.monotonic() + timeout
        while self.starts() < n and time.monotonic() < end:
            time.sleep(0.05)
        return self.starts()


def boxes_of(wintool, title):
    return [w for w in wintool.list() if w["visible"] and w["title"] == title and w["children"]]


class Run:
    def __init__(self, rc, texts):
        self.rc, self.texts = rc, texts

    @property
    def text(self):
        return "\n".join(self.texts)


def run_updater(wine, wintool, folder, stop=None, timeout=90):
    """Runs the updater to its end, answering each box it shows (their texts are kept)."""
    proc = wine.start(folder.exe, env={"UPD_ZESTOP": stop or ""})
    texts, end, polled = [], time.monotonic() + timeout, 0.0
    while proc.running():
        if time.monotonic() > end:
            proc.kill()
            pytest.fail(f"the updater did not end within {timeout} s; boxes: {texts}")
        if time.monotonic() - polled > 0.4:
            polled = time.monotonic()
            for box in boxes_of(wintool, folder.title):
                texts.append(" ".join(c["text"] for c in box["children"] if c["text"]))
                wintool.press(box["hwnd"], "OK")
        time.sleep(0.05)
    return Run(proc.wait(30), texts)


# ---- servers ----------------------------------------------------------------------------

def reply_of(body, cut=False):
    head = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
    return head + (body[:len(body) // 2] if cut else body)


def start_server(servers, state, body=b""):
    """The server of one run: 'up' serves the archive, 'cut' half of it (its length
    announced whole), 'page' a page that is no archive, 'down' refuses."""
    if state == "down":
        s = servers.scripted([])
        s.stop()
        return s.url
    if state == "page":
        page = b"<html><body>Please log in to use this network.</body></html>"
        return servers.scripted([reply_of(page)]).url
    return servers.scripted([reply_of(body, cut=state == "cut")]).url


def run_killed_in_download(wine, servers, folder, body):
    """Starts the updater against a server that sends half of the body and waits, ends the
    updater there and lets the server go."""
    sent, release = threading.Event(), threading.Event()

    def stall(conn, head):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        conn.sendall(body[:len(body) // 2])
        sent.set()
        release.wait(60)

    folder.write_ini(servers.scripted([stall], lifetime=90, io_timeout=70).url)
    proc = wine.start(folder.exe, env={"UPD_ZESTOP": ""})
    try:
        assert sent.wait(60), "the updater never asked for the archive"
        # half of the body is on its way: whatever part of it arrived, the run ends here
        proc.kill()
    finally:
        release.set()


def check_run_that_ended(folder, run, versions, starts_before):
    """What must hold after every run that ends. Returns the product's version (or None)."""
    assert run.rc == 0, run.text
    assert len(run.texts) <= 1, run.texts
    assert folder.wait_starts(starts_before + 1) == starts_before + 1, "START did not run once"
    assert folder.leftovers() == [], run.text
    version = product_version(folder.path, versions)
    if version is None:
        assert NOT_INSTALLED in run.text, f"a mix of versions, and the box said: {run.text!r}"
    return version


@pytest.fixture
def make_folder(tmp_path, bin_dir, ship_dir, wintool):
    wintool.delreg(REG_KEY, "CurrentProcessID")
    n = iter(range(1000))
    return lambda installed: Folder(tmp_path / f"prog{next(n)}", bin_dir, ship_dir, installed)


# ---- the table --------------------------------------------------------------------------

V1, V2 = fixed_versions()
ENTRIES = V2.file_entries()
BIG_AT = ENTRIES.index("bin/app.dat") + 1
# where the first run ends: during the download, before the first entry, or at an entry (a
# new file made and still empty, inside the big file that replaces an old one, all done)
KILLS = ["download", "exec", "1:begin", f"{BIG_AT}:data", f"{len(ENTRIES)}:end"]
_seeded = random.Random(5959)
while len(KILLS) < 6:
    point = f"{_seeded.randint(2, len(ENTRIES) - 1)}:{_seeded.choice(['begin', 'data', 'end'])}"
    if point not in KILLS:
        KILLS.append(point)
# "cut" fails the download as "down" does, once a body has begun to arrive
ROWS = [(k, s) for k in KILLS for s in ("up", "down")] + [
    ("download", "cut"), (f"{BIG_AT}:data", "cut"), (f"{len(ENTRIES)}:end", "cut")]
I686_ROWS = {("download", "down"), (f"{BIG_AT}:data", "up"), (f"{len(ENTRIES)}:end", "cut")}


@pytest.fixture(scope="module")
def killed_once(tmp_path_factory):
    """The folder as the first run of each kill point left it, made once for the rows that
    share the point."""
    return {"root": tmp_path_factory.mktemp("killed"), "made": {}}


def folder_killed_at(kill, killed_once, make_folder, wine, wintool, servers):
    """A program folder with v1 installed and its archive, where a run that downloads v2 was
    ended at `kill`."""
    made = killed_once["made"]
    if kill not in made:
        folder = make_folder(V1)
        if kill == "download":
            run_killed_in_download(wine, servers, folder, V2.archive)
        else:
            folder.write_ini(start_server(servers, "up", V2.archive))
            first = run_updater(wine, wintool, folder, stop=kill)
            assert first.rc == KILLED and first.texts == [], first.text
        snapshot = killed_once["root"] / kill.replace(":", "-")
        shutil.copytree(folder.path, snapshot, symlinks=True)
        made[kill] = (snapshot, folder.exe.name)
    snapshot, exe = made[kill]
    folder = make_folder(None)
    shutil.rmtree(folder.path)
    shutil.copytree(snapshot, folder.path, symlinks=True)
    (folder.path / exe).rename(folder.exe)
    return folder


@pytest.mark.parametrize("kill,state", [
    pytest.param(k, s, marks=[pytest.mark.i686] if (k, s) in I686_ROWS else [], id=f"{k}-{s}")
    for k, s in ROWS])
def test_a_killed_update_is_finished_or_kept_by_the_next_run(killed_once, make_folder, wine,
                                                             wintool, servers, kill, state):
    folder = folder_killed_at(kill, killed_once, make_folder, wine, wintool, servers)
    # a download that did not end leaves the archive in the folder as it was; a whole one took
    # the archive's place before the first entry was written
    kept, then = (V1, "v1") if kill == "download" else (V2, "v2")
    assert folder.archive.read_bytes() == kept.archive, "the archive that can finish was lost"
    assert folder.starts() == 0

    folder.write_ini(start_server(servers, state, V2.archive))
    run = run_updater(wine, wintool, folder)
    version = check_run_that_ended(folder, run, [V1, V2], 0)
    if state == "up":
        assert version == "v2" and run.texts == [], run.text
        assert folder.archive.read_bytes() == V2.archive
    else:
        # the download failed: said so, and the unpack that was under way was finished from
        # the archive the first run kept (or nothing had been unpacked)
        assert version == then, run.text
        assert NOT_DOWNLOADED in run.text and NOT_INSTALLED not in run.text, run.text
        assert folder.archive.read_bytes() == kept.archive


@pytest.mark.i686
def test_a_new_archive_of_some_files_is_unpacked_over_the_finished_interrupted_one(
        killed_once, make_folder, wine, wintool, servers):
    folder = folder_killed_at(f"{BIG_AT}:data", killed_once, make_folder, wine, wintool, servers)
    # the next version changes one file only, one the killed run had not reached
    v3 = Version("v3", {"lib/core.dll": b"core v3" * 900}, ["lib/core.dll"])
    folder.write_ini(start_server(servers, "up", v3.archive))
    run = run_updater(wine, wintool, folder)
    assert run.rc == 0 and run.texts == [], run.text
    assert folder.wait_starts(1) == 1 and folder.leftovers() == []
    # what v1, v2, v3 installed one after the other leave
    assert version_is(folder.path, Version("v2+v3", {**V2.files, **v3.files}, [])), \
        "files of the interrupted version were left as the version before it"
    assert folder.archive.read_bytes() == v3.archive


@pytest.mark.i686
@pytest.mark.parametrize("harm", ["missing", "damaged"])
def test_an_unpack_that_cannot_be_finished_is_reported_with_what_to_do(
        killed_once, make_folder, wine, wintool, servers, harm):
    folder = folder_killed_at(f"{BIG_AT}:data", killed_once, make_folder, wine, wintool, servers)
    # the archive goes (or is damaged) by other hands while the server is unreachable
    if harm == "missing":
        folder.archive.unlink()
    else:
        folder.archive.write_bytes(V2.archive[:len(V2.archive) // 3])
    folder.write_ini(start_server(servers, "down"))
    run = run_updater(wine, wintool, folder)
    check_run_that_ended(folder, run, [V1, V2], 0)
    assert NOT_DOWNLOADED in run.text and NOT_INSTALLED in run.text, run.text
    assert "u.zip" in run.text and "Run the updater again" in run.text, run.text
    if harm == "missing":
        # the next run that can download the update finishes it
        folder.write_ini(start_server(servers, "up", V2.archive))
        run = run_updater(wine, wintool, folder)
        assert check_run_that_ended(folder, run, [V1, V2], 1) == "v2" and run.texts == []


@pytest.mark.i686
def test_a_page_that_is_no_archive_keeps_the_archive_that_finishes(make_folder, wine, wintool,
                                                                  servers):
    folder = make_folder(V1)
    folder.write_ini(start_server(servers, "up", V2.archive))
    assert run_updater(wine, wintool, folder, stop="2:end").rc == KILLED
    # a portal or a proxy answers in the server's place with a page of its own
    folder.write_ini(start_server(servers, "page"))
    run = run_updater(wine, wintool, folder)
    assert check_run_that_ended(folder, run, [V1, V2], 0) == "v2"
    assert NOT_DOWNLOADED + "the server sent no archive (200 OK" in run.text, run.text
    assert folder.archive.read_bytes() == V2.archive


@pytest.mark.i686
def test_a_second_updater_leaves_the_folder_to_the_first(make_folder, wine, wintool, servers):
    folder = make_folder(V1)
    body = V2.archive
    first_half, release = threading.Event(), threading.Event()

    def slow(conn, head):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        conn.sendall(body[:1000])
        first_half.set()
        release.wait(60)
        conn.sendall(body[1000:])

    server = servers.scripted([slow, reply_of(body)], lifetime=90, io_timeout=70)
    folder.write_ini(server.url)
    first = wine.start(folder.exe, env={"UPD_ZESTOP": ""})
    try:
        assert first_half.wait(60), "the first updater never asked for the archive"
        second = run_updater(wine, wintool, folder)
        # it asked for nothing, said nothing, started nothing, and ended
        assert second.rc == 0 and second.texts == [], second.text
        assert len(server.requests) == 1
        assert folder.starts() == 0, "START ran while the first updater was at work"
    finally:
        release.set()
    assert first.wait(90) == 0, first.result
    assert folder.wait_starts(1) == 1
    assert version_is(folder.path, V2) and folder.leftovers() == []


def test_an_entry_whose_two_names_disagree_is_reported_and_not_installed(make_folder, wine,
                                                                        wintool, servers):
    folder = make_folder(V1)
    body = bytearray(V2.archive)
    # one letter of the central name changed in transit: d1 -> l1 ("docs" -> "locs")
    at = body.rindex(b"docs/manual.txt")
    assert at > body.index(b"docs/manual.txt"), "the central name follows the local one"
    body[at] = ord("l")
    folder.write_ini(start_server(servers, "up", bytes(body)))
    run = run_updater(wine, wintool, folder)
    assert run.rc == 0 and len(run.texts) == 1, run.text
    assert NOT_INSTALLED in run.text and "locs/manual.txt" in run.text, run.text
    assert not (folder.path / "locs").exists()
    # the old file stays; every other entry is in place
    assert (folder.path / "docs/manual.txt").read_bytes() == V1.files["docs/manual.txt"]
    for rel, data in V2.files.items():
        if rel != "docs/manual.txt":
            assert (folder.path / rel).read_bytes() == data, rel


def test_an_entry_named_like_the_record_of_the_unpack_is_reported(make_folder, wine, wintool,
                                                                  servers):
    folder = make_folder(V1)
    files = {**V2.files, "update.unpacking": b"[UNPACK]\r\nPLIK=nothing.zip\r\n"}
    v = Version("v2r", files, ["update.unpacking"] + V2.file_entries())
    folder.write_ini(start_server(servers, "up", v.archive))
    run = run_updater(wine, wintool, folder)
    assert run.rc == 0 and len(run.texts) == 1, run.text
    assert NOT_INSTALLED in run.text and "update.unpacking" in run.text, run.text
    assert version_is(folder.path, V2)


# ---- the random test --------------------------------------------------------------------

def random_versions(rng):
    """Three versions of a product of random shape: files in folders of random depth, some
    empty, some big, stored or deflated, entries in random order with folder entries among
    them. Later versions add files to the first and change every file."""
    def name(i):
        depth = rng.randint(0, 3)
        return "/".join([f"d{rng.randint(0, 2)}" for _ in range(depth)] + [f"f{i:03}.dat"])

    paths = sorted({name(i) for i in range(rng.randint(3, 14))})
    added = set(rng.sample(paths, rng.randint(1, max(1, len(paths) // 3))))

    def content(tag, rel):
        kind = rng.random()
        if kind < 0.15:
            return b""
        if kind < 0.3:
            return rng.randbytes(rng.randint(BIG // 2, BIG))
        return f"{tag}:{rel}:".encode() * rng.randint(1, 3000)

    versions = []
    for tag in ("v1", "v2", "v3"):
        files = {rel: content(tag, rel) for rel in paths if tag != "v1" or rel not in added}
        order = list(files)
        rng.shuffle(order)
        folders = sorted({rel.rsplit("/", 1)[0] + "/" for rel in files if "/" in rel})
        for f in rng.sample(folders, rng.randint(0, len(folders))):
            order.insert(rng.randint(0, len(order)), f)
        stored = {rel for rel in files if rng.random() < 0.3}
        versions.append(Version(tag, files, order, stored))
    return versions


def random_steps(rng, versions, count):
    """Runs: the server's state and what it serves, and where the run is ended (None: it
    runs to its end)."""
    steps = []
    for _ in range(count):
        v = rng.choice(versions[1:])
        state = rng.choice(["up", "up", "down", "cut", "page"])
        kill = None
        if state == "up" and rng.random() < 0.7:
            n = len(v.file_entries())
            kill = rng.choice(["download", "exec"] + [
                f"{rng.randint(1, n)}:{p}" for p in ("begin", "data", "end")])
        steps.append((state, v.name, kill))
    return steps


def play(folder_factory, wine, wintool, servers, versions, steps):
    """Plays the runs; returns None, or what went wrong at which step."""
    by_name = {v.name: v for v in versions}
    folder = folder_factory(versions[0])
    starts = 0
    # archives that ever came whole: the archive in the folder is always one of them
    whole = {versions[0].archive}
    for i, (state, vname, kill) in enumerate(steps):
        v = by_name[vname]
        try:
            if kill == "download":
                run_killed_in_download(wine, servers, folder, v.archive)
            else:
                folder.write_ini(start_server(servers, state, v.archive))
                run = run_updater(wine, wintool, folder, stop=kill)
                if state == "up":
                    whole.add(v.archive)
                if run.rc != KILLED:
                    check_run_that_ended(folder, run, versions, starts)
                    starts += 1
            assert folder.archive.read_bytes() in whole, "the archive in the folder is not whole"
        except AssertionError as e:
            return i, str(e).splitlines()[0]
        except pytest.fail.Exception as e:
            return i, str(e).splitlines()[0]
    return None


def test_random_interrupted_and_whole_runs_leave_one_version_or_say_so(make_folder, wine,
                                                                        wintool, servers):
    seed = int(os.environ.get("UPD_UPDATER_SEED", "59"))
    cases = int(os.environ.get("UPD_UPDATER_CASES", "5"))
    for case in range(cases):
        rng = random.Random(f"{seed}/{case}")
        versions = random_versions(rng)
        steps = random_steps(rng, versions, rng.randint(2, 4))
        failed = play(make_folder, wine, wintool, servers, versions, steps)
        if failed is None:
            continue
        # the smallest failing case: the runs up to the failing one, then each earlier run
        # left out while the failure stays
        smallest = steps[:failed[0] + 1]
        for i in range(len(smallest) - 2, -1, -1):
            shorter = smallest[:i] + smallest[i + 1:]
            again = play(make_folder, wine, wintool, servers, versions, shorter)
            if again is not None and again[0] == len(shorter) - 1:
                smallest, failed = shorter, again
        shapes = {v.name: v.file_entries() for v in versions}
        pytest.fail(f"seed {seed} case {case}: run {failed[0] + 1} of {smallest}: {failed[1]}\n"
                    f"entries: {shapes}")
