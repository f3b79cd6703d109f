"""Black-box harness: runs our Windows programs under wine, looks at their windows through
wintool, and serves them HTTP on loopback. conftest.py turns these into fixtures.

Every process and server started here is bounded in time and stopped by the fixture that
started it, also when the test fails.
"""
import functools
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN, winpath  # noqa: E402,F401  (winpath: for the tests)
from loopback_peers import free_port  # noqa: E402,F401  (for the fixtures)


def build_dir():
    return BUILD


def ship_dir():
    """Where the shipped Updater.exe and RirAvo190.dll come from: UPD_SHIP_DIR (the packaged
    release, in the i686 stage), else the build's bin folder."""
    given = os.environ.get("UPD_SHIP_DIR")
    return Path(given) if given else build_dir() / "bin"


def wine_runner():
    """The script that runs a program of the build under test (wine64, or the 32-bit loader)."""
    return WINE_RUN


class Result:
    def __init__(self, args, returncode, stdout, stderr):
        self.args, self.returncode = args, returncode
        self.stdout, self.stderr = stdout, stderr

    @property
    def lines(self):
        """stdout split into lines; wine's GUI programs end theirs with CRLF."""
        return self.stdout.replace("\r\n", "\n").splitlines()

    def __repr__(self):
        return (f"Result(rc={self.returncode}, args={self.args!r}, "
                f"stdout={self.stdout[-2000:]!r}, stderr={self.stderr[-2000:]!r})")


class WineProcess:
    """A program running under wine in its own process group, so a kill reaches every wine
    process it started."""

    def __init__(self, args, cwd=None, env=None):
        self.args = args
        self.popen = subprocess.Popen(
            args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.result = None

    def wait(self, timeout):
        """Waits for the end and returns the exit code; kills the program and fails the test
        when it does not end in time."""
        return self.communicate(timeout).returncode

    def communicate(self, timeout):
        if self.result is None:
            try:
                out, err = self.popen.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                pytest.fail(f"{self.args[1:]} did not end within {timeout} s", pytrace=False)
            self.result = Result(self.args, self.popen.returncode,
                                 out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
        return self.result

    def running(self):
        return self.popen.poll() is None

    def kill(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.popen.communicate(timeout=10)
        except (subprocess.TimeoutExpired, ValueError):
            pass


class Wine:
    """Starts programs of the build under test; `program` is a name in the build's bin/ or a
    path. Arguments are passed as they are."""

    def __init__(self, bin_dir, runner):
        self.bin_dir, self.runner = Path(bin_dir), Path(runner)
        self.started = []

    def path(self, program):
        p = Path(program)
        if not p.is_absolute():
            p = self.bin_dir / p
        if not p.exists():
            pytest.fail(f"program not built: {p}", pytrace=False)
        return p

    def start(self, program, *args, cwd=None, env=None):
        full_env = dict(os.environ, **(env or {}))
        proc = WineProcess([str(self.runner), str(self.path(program)), *map(str, args)],
                           cwd=cwd, env=full_env)
        self.started.append(proc)
        return proc

    def run(self, program, *args, timeout=30, cwd=None, env=None):
        return self.start(program, *args, cwd=cwd, env=env).communicate(timeout)

    def stop_all(self):
        for proc in self.started:
            proc.kill()


class WinTool:
    """The window list and button presses of the wine session, through wintool.exe."""

    KEY = "Software\\Velkar\\Rostvin 2010"

    def __init__(self, wine):
        self.wine = wine

    def _run(self, *args, timeout=30):
        return self.wine.run("wintool.exe", *args, timeout=timeout)

    def list(self):
        """Every top-level window: hwnd, pid, class, title, visible, x, y (screen position of
        the client area), width, height (client size), window [l, t, r, b], children (hwnd,
        class, text, id, visible, x, y, width, height relative to the client area)."""
        r = self._run("list")
        assert r.returncode == 0, r
        return [json.loads(line) for line in r.lines if line.strip()]

    def find(self, title_part):
        """The visible top-level windows whose title contains the text."""
        return [w for w in self.list() if w["visible"] and title_part in w["title"]]

    def wait(self, title_part, timeout_ms=10000):
        """The first visible window whose title contains the text, or None after the time."""
        r = self._run("wait", title_part, timeout_ms, timeout=timeout_ms / 1000 + 30)
        if r.returncode != 0:
            return None
        return json.loads(r.lines[0])

    def press(self, window, button):
        """Presses the button (its text without '&', any case, or '#id') of the window (a
        title part or an hwnd). True when the press was delivered."""
        return self._run("press", window, button).returncode == 0

    def close(self, window):
        return self._run("close", window).returncode == 0

    def setreg(self, key, name, value):
        assert self._run("setreg", key, name, value).returncode == 0

    def getreg(self, key, name):
        r = self._run("getreg", key, name)
        return r.lines[0] if r.returncode == 0 and r.lines else None

    def delreg(self, key, name=None):
        args = ("delreg", key) if name is None else ("delreg", key, name)
        return self._run(*args).returncode == 0


def recv_head(conn, limit=65536):
    """Reads an HTTP request head (through the blank line), at most `limit` bytes."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class ScriptedServer:
    """A loopback TCP server that answers each connection with the next scripted reply:
    bytes (sent, then the connection is closed) or a callable reply(conn, request_head).
    It accepts at most len(replies) connections and stops by itself after `lifetime` s.
    `requests` holds the raw request heads received, in order."""

    def __init__(self, replies, lifetime=60, io_timeout=10):
        self.replies = list(replies)
        self.requests = []
        self.errors = []
        self.io_timeout = io_timeout
        self.deadline = time.monotonic() + lifetime
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                return self.sock.accept()[0]
            except socket.timeout:
                continue
            except OSError:
                return None
        return None

    def _serve(self):
        for reply in self.replies:
            conn = self._accept()
            if conn is None:
                break
            with conn:
                try:
                    conn.settimeout(self.io_timeout)
                    head = recv_head(conn)
                    self.requests.append(head)
                    if callable(reply):
                        reply(conn, head)
                    else:
                        conn.sendall(reply)
                except OSError as e:
                    self.errors.append(e)
        self.sock.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=self.io_timeout + 5)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        self.server.log.append(fmt % args)


class StaticServer:
    """Python's http.server serving a folder on 127.0.0.1 (port chosen by the system), shut
    down by stop() or after `lifetime` s. `log` holds its request log lines."""

    def __init__(self, folder, lifetime=120):
        handler = functools.partial(_QuietHandler, directory=str(folder))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.log = []
        self.log = self.httpd.log
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.timer = threading.Timer(lifetime, self.httpd.shutdown)
        self.timer.daemon = True
        self.timer.start()

    def stop(self):
        self.timer.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=15)


class Servers:
    """Factory of loopback servers for one test; all are stopped when the test ends."""

    def __init__(self):
        self.running = []

    def serve_dir(self, folder, **kw):
        s = StaticServer(folder, **kw)
        self.running.append(s)
        return s

    def scripted(self, replies, **kw):
        s = ScriptedServer(replies, **kw)
        self.running.append(s)
        return s

    def stop_all(self):
        for s in self.running:
            s.stop()
