"""The update client end to end: the real Updater.exe under wine in a program folder of its
own, a real HTTP server on loopback, a zip made by `zip`, a running "product" whose id is in
the registry, and a stand-in product (recorder.exe) that the updater starts at the end."""
import filecmp
import os
import shutil
import subprocess
import threading
import time
import zipfile
from pathlib import Path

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


class Program:
    """A program folder holding the updater, the engine DLL and the stand-in product."""

    def __init__(self, folder, bin_dir):
        self.folder = folder
        folder.mkdir()
        for name in ("Updater.exe", "RirAvo190.dll", "recorder.exe"):
            shutil.copy(bin_dir / name, folder / name)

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
def program(tmp_path, bin_dir, wintool):
    wintool.delreg(REG_KEY, "CurrentProcessID")
    yield Program(tmp_path / "prog", bin_dir)
    wintool.delreg(REG_KEY, "CurrentProcessID")


def updater_window(wintool, timeout=20):
    """The update form, waited for."""
    w = wintool.wait(FORM_TITLE, timeout * 1000)
    assert w is not None, "the update window did not appear"
    return w


def boxes_of(wintool, pid):
    return [w for w in wintool.list()
            if w["pid"] == pid and w["visible"] and w["title"] != FORM_TITLE and w["children"]]


def wait_box(wintool, pid, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = boxes_of(wintool, pid)
        if found:
            return found[0]
        time.sleep(0.2)
    return None


def box_texts(box):
    return [c["text"] for c in box["children"] if c["text"]]


def start_product(wine, wintool):
    """A running program of ours standing for the product; returns (process, windows pid)."""
    title = f"Running product {time.monotonic_ns()}"
    proc = wine.start("msgbox.exe", title, "running")
    box = wintool.wait(title, 10000)
    assert box is not None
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

    product, product_pid = start_product(wine, wintool)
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
    program.write_ini(PLIK="slow.zip", HOST=server.url, START="", DLUGOSC=len(body))
    updater = wine.start(program.exe)
    assert updater.wait(90) == 0, updater.result
    assert server.requests and server.requests[0].startswith(b"GET /slow.zip HTTP/1.0\r\n")
    assert (program.folder / "big.bin").read_bytes() == (src / "big.bin").read_bytes()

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


@pytest.mark.parametrize("dlugosc", ["0", "-5", "abc"])
def test_odd_expected_lengths_still_update(program, wine, servers, tmp_path, dlugosc):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f.txt").write_bytes(b"payload")
    archive = zip_tree(src, tmp_path / "o.zip")
    server = servers.scripted([(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n"
                                % archive.stat().st_size) + archive.read_bytes()])
    program.write_ini(PLIK="o.zip", HOST=server.url, START="", DLUGOSC=dlugosc)
    updater = wine.start(program.exe)
    assert updater.wait(90) == 0, updater.result
    assert (program.folder / "f.txt").read_bytes() == b"payload"


def test_missing_ini_shows_cannot_create(program, wine, wintool):
    updater = wine.start(program.exe)
    # the box comes from the show handler, before the form is on screen
    box = wintool.wait("Updater", 20000)
    assert box is not None, "no message box"
    assert any(t.startswith('Cannot create file "') for t in box_texts(box)), box
    assert wintool.press(box["hwnd"], "OK")
    # the window stays and nothing is started
    time.sleep(1)
    assert updater.running()
    assert not program.recorder_log.exists()


def failing_server(kind, servers):
    if kind == "refused":
        s = servers.scripted([])
        s.stop()
        return s.url
    if kind == "unknown-host":
        return "http://no-such-host.invalid"
    if kind == "error-without-body":
        return servers.scripted([b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"]).url
    if kind == "short-body":
        # a download cut short is a failed download, not an archive to unpack
        return servers.scripted([b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"
                                 + b"PK\x03\x04" + b"\0" * 4000]).url
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["refused", "unknown-host", "error-without-body", "short-body"])
def test_failed_download_keeps_window_and_starts_nothing(program, wine, wintool, servers, kind):
    url = failing_server(kind, servers)
    program.write_ini(PLIK="u.zip", HOST=url, START="recorder.exe", DLUGOSC=100)
    updater = wine.start(program.exe)
    form = updater_window(wintool)
    time.sleep(3)
    assert updater.running(), updater.communicate(1)
    assert wintool.find(FORM_TITLE)
    assert boxes_of(wintool, form["pid"]) == []
    assert not program.recorder_log.exists()
    assert (program.folder / "u.zip").stat().st_size == (4004 if kind == "short-body" else 0)


def not_a_zip():
    return b"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + b"this is no archive " * 263 + b"xxx"


def error_with_body():
    return b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"


@pytest.mark.parametrize("reply", [not_a_zip, error_with_body])
def test_body_that_is_no_archive_is_reported(program, wine, wintool, servers, reply):
    server = servers.scripted([reply()])
    program.write_ini(PLIK="u.zip", HOST=server.url, START="recorder.exe", DLUGOSC=100)
    updater = wine.start(program.exe)
    form = updater_window(wintool)
    box = wait_box(wintool, form["pid"])
    assert box is not None, "the zip component showed no message"
    assert box_texts(box), box
    for _ in range(5):  # answer every box the component shows
        if not wintool.press(box["hwnd"], "OK"):
            break
        box = wait_box(wintool, form["pid"], timeout=3)
        if box is None:
            break
    assert updater.wait(60) == 0, updater.result
    # the window closed and the configured program ran, as after any end of document
    assert program.wait_recorded() is not None


def test_hostile_archive_writes_nothing_outside(program, wine, wintool, servers, tmp_path):
    archive = tmp_path / "h.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("good.txt", b"good")
        z.writestr("../evil.txt", b"evil")
        z.writestr("sub/../../evil2.txt", b"evil")
    body = archive.read_bytes()
    server = servers.scripted([(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body])
    program.write_ini(PLIK="h.zip", HOST=server.url, START="", DLUGOSC=len(body))
    updater = wine.start(program.exe)
    form = updater_window(wintool)
    end = time.monotonic() + 60
    while updater.running() and time.monotonic() < end:
        for box in boxes_of(wintool, form["pid"]):
            wintool.press(box["hwnd"], "OK")
        time.sleep(0.3)
    assert updater.wait(30) == 0, updater.result
    assert (program.folder / "good.txt").read_bytes() == b"good"
    assert not (tmp_path / "evil.txt").exists()
    assert not (tmp_path / "evil2.txt").exists()
    assert not list(tmp_path.rglob("evil*.txt"))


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
    form = updater_window(wintool)
    assert closed.wait(60), "the client never gave up on the silent server"
    time.sleep(1)
    assert updater.running()
    assert wintool.find(FORM_TITLE)
    assert boxes_of(wintool, form["pid"]) == []
    assert not program.recorder_log.exists()
