"""The update client end to end: the real Updater.exe under wine in a program folder of its
own, a real HTTP server on loopback, a zip made by `zip`, a running "product" whose id is in
the registry, and a stand-in product (recorder.exe) that the updater starts at the end."""
import filecmp
import os
import re
import shutil
import subprocess
import threading
import time
import zipfile

import pytest

from winharness import winpath

FORM_TITLE = "FormUpdateMain"
REG_KEY = "Software\\Velkar\\Rostvin 2010"


def make_tree(root):
    """A small product tree with nested folders, an empty folder and a binary file."""
    (root / "bin" / "plugins").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "readme.txt").write_bytes(b"new readme\r\n")
    (root / "bin" / "product.dat").write_bytes(os.urandom(200_000))
    (root / "bin" / "plugins" / "p1.cfg").write_bytes(b"[p1]\nenabled=1\n" * 50)
    return root


def zip_tree(src, dest):
    subprocess.run(["zip", "-qr", str(dest), "."], cwd=src, check=True)
    return dest


def unzip_reference(archive, dest):
    dest.mkdir()
    subprocess.run(["unzip", "-q", str(archive), "-d", str(dest)], check=True)
    return dest


def assert_same_tree(expected, actual):
    for path in expected.rglob("*"):
        rel = path.relative_to(expected)
        other = actual / rel
        if path.is_dir():
            assert other.is_dir(), f"folder {rel} missing"
        else:
            assert other.is_file(), f"file {rel} missing"
            assert filecmp.cmp(path, other, shallow=False), f"file {rel} differs"


def drawn_captions(result):
    """The texts the program drew, from wine's trace (run with TRACE_TEXT)."""
    return re.findall(r'trace:text:DrawTextExW L"([^"]*)"', result.stderr)


TRACE_TEXT = {"UPD_WINEDEBUG": "-all,trace+text"}


class Program:
    """A program folder holding the updater, the engine DLL and the stand-in product."""

    def __init__(self, folder, bin_dir, ship_dir):
        self.folder = folder
        folder.mkdir()
        # the shipped files (the packaged release in the i686 stage) and the test's stand-in
        for name in ("Updater.exe", "RirAvo190.dll"):
            shutil.copy(ship_dir / name, folder / name)
        shutil.copy(bin_dir / "recorder.exe", folder / "recorder.exe")

    def write_ini(self, **keys):
        lines = ["[UPDATE]"] + [f"{k}={v}" for k, v in keys.items()]
        (self.folder / "update.ini").write_text("\r\n".join(lines) + "\r\n")

    @property
    def exe(self):
        return self.folder / "Updater.exe"

    @property
    def recorder_log(self):
        return self.folder / "recorder.log"

    def wait_recorded(self, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.recorder_log.exists() and self.recorder_log.read_text().count("\n") >= 2:
                return self.recorder_log.read_text()
            time.sleep(0.1)
        return None


@pytest.fixture
def program(tmp_path, bin_dir, ship_dir, wintool):
    wintool.delreg(REG_KEY, "CurrentProcessID")
    yield Program(tmp_path / "prog", bin_dir, ship_dir)
    wintool.delreg(REG_KEY, "CurrentProcessID")


def box_texts(box):
    return [c["text"] for c in box["children"] if c["text"]]


def start_product(wine, wintool, held_file):
    """A running program of ours standing for the product, keeping one of its files open
    without sharing; returns (process, windows pid)."""
    title = f"Running product {time.monotonic_ns()}"
    proc = wine.start("recorder.exe", "hold", winpath(held_file), title)
    box = wintool.wait(title, 30000)
    assert box is not None, proc.communicate(5) if not proc.running() else "no product window"
    return proc, box["pid"]


@pytest.mark.i686
def test_update_road(program, wine, wintool, servers, tmp_path):
    src = make_tree(tmp_path / "src")
    www = tmp_path / "www"
    www.mkdir()
    archive = zip_tree(src, www / "update.zip")
    reference = unzip_reference(archive, tmp_path / "reference")
    # an old copy of a file that the update replaces
    (program.folder / "readme.txt").write_bytes(b"old readme, longer than the new one\r\n")

    # the product holds the file that the update replaces: it must be gone before extraction
    product, product_pid = start_product(wine, wintool, program.folder / "readme.txt")
    wintool.setreg(REG_KEY, "CurrentProcessID", str(product_pid))
    server = servers.serve_dir(www)
    program.write_ini(PLIK="update.zip", HOST=server.url, START="recorder.exe",
                      DLUGOSC=archive.stat().st_size)

    updater = wine.start(program.exe)
    assert updater.wait(90) == 0, updater.result

    assert product.wait(10) == 0, "the recorded process was not terminated"
    assert (program.folder / "update.zip").read_bytes() == archive.read_bytes()
    assert_same_tree(reference, program.folder)
    assert any("GET /update.zip" in line for line in server.log)
    record = program.wait_recorded()
    assert record is not None, "the configured program was not started"
    assert f"cwd={winpath(program.folder)}" in record.replace("\r", "")


@pytest.mark.i686
def test_window_and_slow_download(program, wine, wintool, servers, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(os.urandom(300_000))
    archive = zip_tree(src, tmp_path / "slow.zip")
    body = archive.read_bytes()
    seen = {}

    def slow_reply(conn, head):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        step = len(body) // 20 + 1
        for i in range(0, len(body), step):
            conn.sendall(body[i:i + step])
            time.sleep(0.15)
            if i == step * 5 and "window" not in seen:
                seen["window"] = wintool.find(FORM_TITLE)

    server = servers.scripted([slow_reply])
    expected = len(body) * 2 // 3  # the download is longer than announced: past 100 %
    program.write_ini(PLIK="slow.zip", HOST=server.url, START="", DLUGOSC=expected)
    # wine's trace of the text the bars draw: the captions as they reach the screen
    updater = wine.start(program.exe, env=TRACE_TEXT)
    assert updater.wait(90) == 0, updater.result
    assert server.requests and server.requests[0].startswith(b"GET /slow.zip HTTP/1.0\r\n")
    assert (program.folder / "big.bin").read_bytes() == (src / "big.bin").read_bytes()

    drawn = drawn_captions(updater.result)
    assert drawn, "no caption drawn (traced): " + updater.result.stderr[-500:]
    counts = [int(t) for t in drawn if t.isdigit()]
    percents = [t for t in drawn if t.endswith(" %")]
    # the first bar counts the bytes received, piece by piece, up to the whole body
    assert len(set(counts)) >= 3 and counts == sorted(counts), drawn
    assert counts[-1] == len(body)
    # the second bar shows the percentage of DLUGOSC for those counts, truncated
    assert set(percents) <= {f"{c * 100 // expected} %" for c in counts}, drawn
    assert len(set(percents)) >= 3 and percents[-1] == f"{len(body) * 100 // expected} %"
    assert int(percents[-1].split()[0]) > 100
    # then the first bar says it unpacks
    assert drawn[-1] == "Please wait ..."

    windows = seen.get("window")
    assert windows, "the update window was not shown during the download"
    w = windows[0]
    assert (w["width"], w["height"]) == (415, 72)
    left, top, right, bottom = w["window"]
    # borderless: the window is exactly its client area
    assert (right - left, bottom - top) == (415, 72)
    # centred on wine's 1024 x 768 screen of the null driver
    assert abs(left * 2 + 415 - 1024) <= 1 and abs(top * 2 + 72 - 768) <= 1


def test_request_line_and_hex_length(program, wine, wintool, servers, tmp_path):
    src = make_tree(tmp_path / "src")
    archive = zip_tree(src, tmp_path / "u.zip")
    body = archive.read_bytes()
    reply = (b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    server = servers.scripted([reply])
    # a HOST with a trailing slash is joined as it stands
    program.write_ini(PLIK="u.zip", HOST=server.url + "/", START="recorder.exe", DLUGOSC="0x10")
    updater = wine.start(program.exe)
    assert updater.wait(90) == 0, updater.result
    head = server.requests[0].decode("latin-1")
    assert head.startswith("GET //u.zip HTTP/1.0\r\n")
    assert "User-Agent: Mozilla/4.0 (compatible; NET)\r\n" in head
    assert program.wait_recorded() is not None
    assert (program.folder / "readme.txt").read_bytes() == b"new readme\r\n"


# DLUGOSC as written -> the second bar's caption for n bytes (None: the bar is left alone)
ODD_LENGTHS = {
    "0": lambda n: None,
    "-5": lambda n: f"{-(n * 100 // 5)} %",  # truncated toward zero
    "abc": lambda n: f"{n * 100} %",  # not a number: 1
    None: lambda n: f"{n * 100} %",  # the key is missing: 1
}


@pytest.mark.i686
@pytest.mark.parametrize("dlugosc", list(ODD_LENGTHS))
def test_odd_expected_lengths_still_update(program, wine, servers, tmp_path, dlugosc):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f.txt").write_bytes(b"payload")
    archive = zip_tree(src, tmp_path / "o.zip")
    size = archive.stat().st_size
    server = servers.scripted([(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                               + archive.read_bytes()])
    keys = dict(PLIK="o.zip", HOST=server.url, START="")
    if dlugosc is not None:
        keys["DLUGOSC"] = dlugosc
    program.write_ini(**keys)
    updater = wine.start(program.exe, env=TRACE_TEXT)
    assert updater.wait(90) == 0, updater.result
    drawn = drawn_captions(updater.result)
    assert str(size) in drawn, drawn
    percents = [t for t in drawn if t.endswith(" %")]
    want = ODD_LENGTHS[dlugosc](size)
    assert percents == ([] if want is None else percents[:1] * len(percents)), drawn
    assert (percents[-1] if percents else None) == want, drawn
    assert (program.folder / "f.txt").read_bytes() == b"payload"


@pytest.mark.parametrize("ini", [None, {"HOST": "http://127.0.0.1:9", "START": "recorder.exe"}],
                         ids=["no-file", "no-PLIK"])
def test_missing_ini_shows_cannot_create(program, wine, wintool, ini):
    # without a file name the download would go to the program folder itself
    if ini is not None:
        program.write_ini(**ini)
    updater = wine.start(program.exe)
    # the box comes from the show handler, before the form is on screen
    box = wintool.wait("Updater", 20000)
    assert box is not None, "no message box"
    assert any(t.startswith('Cannot create file "') for t in box_texts(box)), box
    assert wintool.press(box["hwnd"], "OK")
    # nothing to download: the window closes and START, when there is one, runs
    assert updater.wait(30) == 0
    if ini is None:
        assert not program.recorder_log.exists()
    else:
        assert program.wait_recorded() is not None, "START did not run"


def updater_boxes(wintool):
    """The visible message boxes of the updater (titled with the program's name)."""
    return [w for w in wintool.list()
            if w["visible"] and w["title"] == "Updater" and w["children"]]


def wait_updater_box(wintool, timeout=40):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = updater_boxes(wintool)
        if found:
            return found[0]
        time.sleep(0.2)
    return None


def small_archive(tmp_path, name="u.zip"):
    src = tmp_path / "payload"
    src.mkdir()
    (src / "payload.txt").write_bytes(b"must not be unpacked\r\n" * 200)
    return zip_tree(src, tmp_path / name).read_bytes()


def failing_url(kind, servers, body):
    if kind == "refused":
        s = servers.scripted([])
        s.stop()
        return s.url
    if kind == "unknown-host":
        return "http://no-such-host.invalid"
    if kind == "error-without-body":
        return servers.scripted([b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"]).url
    if kind == "error-with-archive-body":
        # an error page that happens to be a whole archive is still no update
        return servers.scripted([b"HTTP/1.0 500 Server Error\r\nContent-Length: %d\r\n\r\n"
                                 % len(body) + body]).url
    if kind == "short-body":
        # the first half of the archive, then the server hangs up
        return servers.scripted([b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                                 + body[:len(body) // 2]]).url
    raise AssertionError(kind)


FAILURES = {  # what the box says after "The update could not be downloaded: "
    "refused": "refused",
    "unknown-host": "resolve",
    "error-without-body": "Not Found",
    "error-with-archive-body": "Server Error",
    "short-body": "incomplete",
}


def check_failure_reported(updater, wintool, program, reason):
    """The user sees why, the window closes and the product is started again; nothing of the
    reply is unpacked."""
    box = wait_updater_box(wintool)
    assert box is not None, "no message box about the failed download"
    text = " ".join(box_texts(box))
    assert "The update could not be downloaded: " in text, text
    assert reason.lower() in text.lower(), text
    assert not program.recorder_log.exists(), "the product was started before the box was answered"
    assert wintool.press(box["hwnd"], "OK")
    assert updater.wait(60) == 0, updater.result
    assert program.wait_recorded() is not None, "the configured program was not started"
    assert not (program.folder / "payload.txt").exists()
    assert not [w for w in wintool.find(FORM_TITLE) if w["pid"] == box["pid"]]


@pytest.mark.i686
@pytest.mark.parametrize("kind", list(FAILURES))
def test_failed_download_is_reported_and_gives_the_product_back(program, wine, wintool, servers,
                                                               tmp_path, kind):
    body = small_archive(tmp_path)
    program.write_ini(PLIK="u.zip", HOST=failing_url(kind, servers, body), START="recorder.exe",
                      DLUGOSC=100)
    updater = wine.start(program.exe)
    check_failure_reported(updater, wintool, program, FAILURES[kind])


def test_relocation_body_is_not_unpacked(program, wine, servers, tmp_path):
    wrong = small_archive(tmp_path, "wrong.zip")
    src = make_tree(tmp_path / "src")
    body = zip_tree(src, tmp_path / "real.zip").read_bytes()
    # HTTP/1.0: one reply per connection; the relocation's body is itself an archive
    server = servers.scripted([
        b"HTTP/1.0 302 Found\r\nLocation: /real.zip\r\nContent-Length: %d\r\n\r\n" % len(wrong)
        + wrong,
        b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body])
    program.write_ini(PLIK="u.zip", HOST=server.url, START="recorder.exe", DLUGOSC=len(body))
    updater = wine.start(program.exe)
    assert updater.wait(90) == 0, updater.result
    assert [r.split(b"\r\n")[0] for r in server.requests] == [b"GET /u.zip HTTP/1.0",
                                                               b"GET /real.zip HTTP/1.0"]
    assert (program.folder / "u.zip").read_bytes() == body
    assert not (program.folder / "payload.txt").exists()
    assert_same_tree(src, program.folder)
    assert program.wait_recorded() is not None


def serve_once(servers, body):
    return servers.scripted([(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
                             + body])


INCOMPLETE = "The update was not completely installed: "


def check_incomplete_reported(updater, wintool, program, archive_name):
    """One box says the update is incomplete; once it is answered the window closes, the
    product starts once and the updater ends. Returns the box's text."""
    box = wait_updater_box(wintool)
    assert box is not None, "no message box about the incomplete update"
    text = " ".join(box_texts(box))
    assert INCOMPLETE in text, text
    assert len(updater_boxes(wintool)) == 1
    assert not program.recorder_log.exists(), "the product was started before the box was answered"
    assert wintool.press(box["hwnd"], "OK")
    # a second box would keep the updater from ending
    assert updater.wait(60) == 0, updater.result
    assert program.wait_recorded() is not None, "the configured program was not started"
    assert program.recorder_log.read_text().count("cwd=") == 1, "START ran more than once"
    assert (program.folder / archive_name).is_file(), "the downloaded archive was removed"
    return text


@pytest.mark.i686
def test_body_that_is_no_archive_is_reported(program, wine, wintool, servers):
    server = serve_once(servers, b"this is no archive " * 263 + b"xxx")
    program.write_ini(PLIK="u.zip", HOST=server.url, START="recorder.exe", DLUGOSC=100)
    updater = wine.start(program.exe)
    # a page in the archive's place could cost the archive that finishes an update
    check_failure_reported(updater, wintool, program, "the server sent no archive (200 OK")
    assert sorted(p.name for p in program.folder.iterdir()) == [
        "RirAvo190.dll", "Updater.exe", "recorder.exe", "recorder.log", "update.ini"]


@pytest.mark.i686
def test_entry_with_bad_crc_is_reported(program, wine, wintool, servers, tmp_path):
    archive = tmp_path / "c.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("good1.txt", b"first good")
        # stored, so one byte of its data can be changed behind its CRC
        z.writestr("sub/bad.bin", b"DAMAGED-ENTRY-0123456789", compress_type=zipfile.ZIP_STORED)
        z.writestr("sub/good2.txt", b"second good" * 100, compress_type=zipfile.ZIP_DEFLATED)
    body = archive.read_bytes().replace(b"DAMAGED-ENTRY-0", b"DAMAGED-ENTRY-X")
    (program.folder / "sub").mkdir()
    (program.folder / "sub" / "bad.bin").write_bytes(b"old version")
    program.write_ini(PLIK="c.zip", HOST=serve_once(servers, body).url, START="recorder.exe",
                      DLUGOSC=len(body))
    updater = wine.start(program.exe)
    text = check_incomplete_reported(updater, wintool, program, "c.zip")
    assert "CRC" in text and "sub/bad.bin" in text, text
    assert "good" not in text, text
    assert (program.folder / "good1.txt").read_bytes() == b"first good"
    assert (program.folder / "sub" / "good2.txt").read_bytes() == b"second good" * 100
    # the damaged data never replace the old file
    assert (program.folder / "sub" / "bad.bin").read_bytes() == b"old version"


def test_encrypted_entry_is_reported_without_a_password_prompt(program, wine, wintool, servers,
                                                               tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "plain.txt").write_bytes(b"plain")
    (src / "secret.txt").write_bytes(b"secret")
    archive = tmp_path / "e.zip"
    subprocess.run(["zip", "-q", str(archive), "plain.txt"], cwd=src, check=True)
    subprocess.run(["zip", "-q", "-P", "pw", str(archive), "secret.txt"], cwd=src, check=True)
    body = archive.read_bytes()
    program.write_ini(PLIK="e.zip", HOST=serve_once(servers, body).url, START="recorder.exe",
                      DLUGOSC=len(body))
    updater = wine.start(program.exe)
    text = check_incomplete_reported(updater, wintool, program, "e.zip")
    assert "secret.txt" in text and "plain.txt" not in text, text
    assert (program.folder / "plain.txt").read_bytes() == b"plain"
    assert not (program.folder / "secret.txt").exists()


@pytest.mark.i686
def test_traversal_names_are_reported_and_write_nothing_outside(program, wine, wintool, servers,
                                                               tmp_path):
    archive = tmp_path / "h.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("good.txt", b"good")
        z.writestr("../evil.txt", b"evil")
        z.writestr("sub/../../evil2.txt", b"evil")
        z.writestr("also-good.txt", b"also good")
    body = archive.read_bytes()
    program.write_ini(PLIK="h.zip", HOST=serve_once(servers, body).url, START="recorder.exe",
                      DLUGOSC=len(body))
    updater = wine.start(program.exe)
    text = check_incomplete_reported(updater, wintool, program, "h.zip")
    assert "../evil.txt" in text and "sub/../../evil2.txt" in text, text
    assert (program.folder / "good.txt").read_bytes() == b"good"
    assert (program.folder / "also-good.txt").read_bytes() == b"also good"
    assert not list(tmp_path.rglob("evil*.txt"))


@pytest.mark.i686
def test_file_held_open_is_reported(program, wine, wintool, servers, tmp_path):
    archive = tmp_path / "l.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("before.txt", b"new before")
        z.writestr("plugin.dll", b"new plugin" * 100)
        z.writestr("after.txt", b"new after")
    body = archive.read_bytes()
    held = program.folder / "plugin.dll"
    held.write_bytes(b"old plugin")
    # a program of ours that is not the recorded product keeps the file open without sharing
    holder, _ = start_product(wine, wintool, held)
    program.write_ini(PLIK="l.zip", HOST=serve_once(servers, body).url, START="recorder.exe",
                      DLUGOSC=len(body))
    updater = wine.start(program.exe)
    text = check_incomplete_reported(updater, wintool, program, "l.zip")
    assert "plugin.dll" in text and "before.txt" not in text, text
    assert holder.running(), "the holder was ended"
    holder.kill()
    assert (program.folder / "before.txt").read_bytes() == b"new before"
    assert (program.folder / "after.txt").read_bytes() == b"new after"
    assert held.read_bytes() == b"old plugin"


def test_stalled_server_times_out(program, wine, wintool, servers):
    closed = threading.Event()

    def stall(conn, head):
        # say nothing; the client gives up after its 30 s of inactivity and hangs up
        conn.settimeout(60)
        try:
            if conn.recv(1) == b"":
                closed.set()
        except OSError:
            pass

    server = servers.scripted([stall], lifetime=90, io_timeout=70)
    program.write_ini(PLIK="u.zip", HOST=server.url, START="recorder.exe", DLUGOSC=100)
    updater = wine.start(program.exe)
    assert closed.wait(60), "the client never gave up on the silent server"
    check_failure_reported(updater, wintool, program, "timeout")
