"""THttpCli against real peers on loopback, through the driver program httpdrive.exe.

Peers: nginx and python's http.server (real servers), scripted servers (exact bytes, awkward
splits, hostile replies), tinyproxy (HTTP proxy), microsocks (SOCKS 5), dante (SOCKS 4) and a
scripted SOCKS server (levels 4, 4A and 5, recording the route each connection asked for).
Every peer binds 127.0.0.1, is bounded in time and is stopped when its test ends.
Protocol cases are data (PROTOCOL_CASES), replayed by one runner.

Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN (default tools/wine-run.sh).
"""
import hashlib
import os
import shutil
import socket
import struct
import sys
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN, winpath  # noqa: E402
from loopback_peers import dante_conf, free_port, nginx_argv, nginx_conf, wait_port  # noqa: E402
DRIVER = BUILD / "bin" / "httpdrive.exe"

ACCEPT = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"
AGENT = "Mozilla/4.0 (compatible; NET)"


# ---- the driver ------------------------------------------------------------------------------

class Drive:
    """What httpdrive printed, parsed."""

    def __init__(self, stdout, rc):
        self.rc = rc
        self.lines = stdout.replace("\r\n", "\n").splitlines()
        self.requests = []
        cur = None
        for line in self.lines:
            kind, _, rest = line.partition(" ")
            if kind == "REQUEST":
                cur = {"events": [], "headers": [], "exception": None, "returned": False, "busy": None}
                self.requests.append(cur)
            elif cur is None:
                continue
            elif kind == "EVENT":
                cur["events"].append(rest)
            elif kind == "HEADER":
                cur["headers"].append(rest)
            elif kind == "EXCEPTION":
                cls, _, msg = rest.partition(" ")
                code, _, text = msg.partition("|")
                cur["exception"] = (cls, int(code), text)
            elif kind == "RETURNED":
                cur["returned"] = True
            elif kind == "BUSY":
                cur["busy"] = rest
            elif kind in ("REASON", "TYPE", "CODING", "DOCNAME"):
                cur[kind.lower()] = rest
            elif kind == "RESULT":
                cur.update(dict(kv.split("=", 1) for kv in rest.split(" ")))

    def __getitem__(self, i):
        return self.requests[i]

    def __repr__(self):
        return "\n".join(self.lines[-60:])


def drive(url, method="GET", limit=30, **opts):
    assert DRIVER.exists(), f"no driver at {DRIVER} (set UPD_BUILD_DIR)"
    args = [str(WINE_RUN), str(DRIVER), url, method] + [f"{k}={v}" for k, v in opts.items()]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit,
                       stdin=subprocess.DEVNULL, text=True, errors="replace")
    d = Drive(p.stdout, p.returncode)
    assert p.returncode == 0, f"{d}\n{p.stderr[-2000:]}"
    assert d.requests, f"{d}\n{p.stderr[-2000:]}"
    return d


def events(req, drop=("SessionConnected", "HeaderBegin", "HeaderEnd")):
    return [e for e in req["events"] if e.split(" ")[0] not in drop]


# ---- peers -----------------------------------------------------------------------------------

class Peer:
    def __init__(self, args, port, cwd=None):
        self.port = port
        self.proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(port, self.proc)
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture
def docroot(tmp):
    root = tmp / "www"
    root.mkdir()
    data = os.urandom(300_000)
    (root / "file.bin").write_bytes(data)
    (root / "small.txt").write_bytes(b"hello from the server\n")
    return root


def start_nginx(d, server, log=None, http="", listen=""):
    """nginx run from folder d (made here) with one server block listening on a free port
    (`listen`: more parameters of its listen directive); peer.log is its access log."""
    port = free_port()
    d.mkdir(exist_ok=True)
    nginx_conf(d, f"listen 127.0.0.1:{port}{listen};\n        " + server, log=log, http=http)
    peer = Peer(nginx_argv(d), port)
    peer.log = d / "access.log"
    return peer


@pytest.fixture
def nginx(tmp, docroot):
    peer = start_nginx(tmp / "nginx", f"""root {docroot};
        location /moved {{ return 301 /file.bin; }}""",
                       log='$connection $connection_requests "$request" $status',
                       http="keepalive_timeout 10;")
    yield peer
    peer.stop()


@pytest.fixture
def pyhttp(docroot):
    port = free_port()
    peer = Peer([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                 "--directory", str(docroot)], port)
    yield peer
    peer.stop()


class Scripted:
    """A scripted HTTP server. `replies` is consumed in order, one per request read; a reply
    is a list of steps: bytes (sent), a float (seconds of sleep), "close", "reset" (close
    with a TCP reset), "trickle" (send the following bytes one at a time), "hold" (keep the
    connection open without reading), ("relay", port) (from then on the connection is piped
    to 127.0.0.1:port both ways, as a proxy's tunnel is).
    Without "close" the connection stays open for the next request. Requests are recorded
    as (connection number, bytes)."""

    def __init__(self, replies, repeat_last=False):
        self.replies = list(replies)
        self.repeat_last = repeat_last
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.conns = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path="/p.zip", host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def next_reply(self):
        if self.replies:
            r = self.replies.pop(0) if (len(self.replies) > 1 or not self.repeat_last) else self.replies[0]
            return r
        return None

    def _serve(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.conns += 1
            threading.Thread(target=self._conn, args=(c, self.conns), daemon=True).start()

    @staticmethod
    def _read_request(c):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body

    def _conn(self, c, n):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.settimeout(10)
        try:
            while not self.stopping:
                req = self._read_request(c)
                if req is None:
                    return
                self.requests.append((n, req))
                reply = self.next_reply()
                if reply is None:
                    return
                trickle = False
                for step in reply:
                    if self.stopping:
                        return
                    if step == "close":
                        return
                    if step == "reset":
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    if isinstance(step, tuple) and step[0] == "relay":
                        self._relay(c, step[1])
                        return
                    if step == "trickle":
                        trickle = True
                    elif step == "hold":
                        while not self.stopping:
                            time.sleep(0.05)
                        return
                    elif isinstance(step, float):
                        time.sleep(step)
                    elif trickle:
                        for i in range(len(step)):
                            c.sendall(step[i:i + 1])
                            time.sleep(0.0005)
                    else:
                        c.sendall(step)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _relay(self, c, port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as o:
            def pipe(a, b):
                try:
                    while not self.stopping:
                        d = a.recv(65536)
                        if not d:
                            break
                        b.sendall(d)
                except OSError:
                    pass
                finally:
                    try:
                        b.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
            back = threading.Thread(target=pipe, args=(o, c), daemon=True)
            back.start()
            pipe(c, o)
            back.join(10)

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(5)


@pytest.fixture
def scripted():
    made = []

    def make(replies, repeat_last=False):
        s = Scripted(replies, repeat_last)
        made.append(s)
        return s
    yield make
    for s in made:
        s.stop()


def ok(body, extra=b"", version=b"1.0"):
    return b"HTTP/" + version + b" 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra + \
        b"\r\n" + body


# ---- real servers ----------------------------------------------------------------------------

@pytest.mark.parametrize("server", ["nginx", "pyhttp"])
@pytest.mark.parametrize("ver", ["1.0", "1.1"])
def test_get_file_from_real_server(request, server, ver, docroot, tmp):
    peer = request.getfixturevalue(server)
    out = tmp / "out.bin"
    d = drive(f"http://127.0.0.1:{peer.port}/file.bin", ver=ver, out=winpath(out))
    r = d[0]
    size = (docroot / "file.bin").stat().st_size
    assert r["status"] == "200" and r["error"] == "0", d
    assert r["exception"] is None and r["returned"]
    assert int(r["length"]) == size and int(r["rcvd"]) == size and int(r["data"]) == size
    assert out.read_bytes() == (docroot / "file.bin").read_bytes()
    assert r["headers"][0].startswith("HTTP/1.")
    assert any(h.lower().startswith("content-length:") for h in r["headers"])
    ev = events(r)
    assert ev[:3] == ["DocBegin", "DocData", "DocEnd"], d
    assert ev[-1] == "RequestDone 0"
    closes = server == "pyhttp" or ver == "1.0"
    # A connection that closes after the reply does so before the request is reported done.
    assert ("SessionClosed" in ev) == closes, d
    assert r["state"] == "httpReady"


def test_keep_alive_reuses_connection(nginx, docroot, tmp):
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", ver="1.1", count=3, out=winpath(tmp / "o"))
    size = (docroot / "file.bin").stat().st_size
    for r in d.requests:
        assert r["status"] == "200" and int(r["rcvd"]) == size, d
        # Only the first request waited for a connection to close.
        assert "SessionClosed" not in r["events"]
    for n in (1, 2, 3):
        suffix = "" if n == 1 else f".{n}"
        assert (tmp / f"o{suffix}").read_bytes() == (docroot / "file.bin").read_bytes()
    lines = nginx.log.read_text().splitlines()
    assert len(lines) == 3
    assert len({l.split()[0] for l in lines}) == 1, lines
    assert [l.split()[1] for l in lines] == ["1", "2", "3"]


def test_close_request_ends_kept_connection(nginx):
    d = drive(f"http://127.0.0.1:{nginx.port}/small.txt", ver="1.1", close=1)
    assert d[0]["status"] == "200", d
    # The connection outlived the request; the close request ended it and then reported done.
    assert d.lines[-3:] == ["EVENT SessionClosed", "EVENT RequestDone 0", "CLOSED 200 httpReady"], d
    assert d.lines.index("EVENT SessionClosed") > d.lines.index("REASON OK")


def test_head_has_no_body(nginx, docroot):
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", "HEAD", ver="1.1")
    r = d[0]
    assert r["status"] == "200" and r["data"] == "0" and r["rcvd"] == "0", d
    assert int(r["length"]) == (docroot / "file.bin").stat().st_size
    assert "DocBegin" not in r["events"] and r["events"][-1] == "RequestDone 0"


def test_post_put_refused_by_real_server(nginx, tmp):
    """nginx refuses POST and PUT on a static file: the body is sent, the refusal's own body
    is delivered, and the synchronous call raises with the server's status and reason."""
    (tmp / "send.bin").write_bytes(os.urandom(20_000))
    for method in ("POST", "PUT"):
        d = drive(f"http://127.0.0.1:{nginx.port}/small.txt", method, ver="1.1", send=winpath(tmp / "send.bin"))
        r = d[0]
        assert r["exception"] == ("EHttpException", 405, "Not Allowed"), d
        assert "SendEnd" in r["events"] and "DocEnd" in r["events"], d
        assert int(r["data"]) > 0 and r["state"] == "httpReady"
    log = nginx.log.read_text()
    assert '"POST /small.txt HTTP/1.1" 405' in log and '"PUT /small.txt HTTP/1.1" 405' in log


def test_head_against_python_server(pyhttp, docroot):
    d = drive(f"http://127.0.0.1:{pyhttp.port}/file.bin", "HEAD")
    r = d[0]
    assert r["status"] == "200" and r["data"] == "0" and r["exception"] is None, d
    assert int(r["length"]) == (docroot / "file.bin").stat().st_size
    assert "DocBegin" not in r["events"] and r["events"][-1] == "RequestDone 0"


def test_error_status_delivers_body_then_raises(nginx):
    d = drive(f"http://127.0.0.1:{nginx.port}/missing.bin")
    r = d[0]
    assert r["exception"] == ("EHttpException", 404, "Not Found"), d
    assert int(r["data"]) > 0 and "DocEnd" in r["events"]


def test_relocation_by_real_server(nginx, docroot, tmp):
    out = tmp / "o"
    d = drive(f"http://127.0.0.1:{nginx.port}/moved", ver="1.1", out=winpath(out))
    r = d[0]
    assert r["status"] == "200" and r["relocations"] == "1", d
    assert out.read_bytes() == (docroot / "file.bin").read_bytes()
    assert any(e.startswith("LocationChange http://127.0.0.1:") for e in r["events"])


def test_range_request_keeps_reply_range_apart(nginx, docroot, tmp):
    out = tmp / "o"
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", range="10-19", out=winpath(out))
    r = d[0]
    assert r["status"] == "206", d
    assert out.read_bytes() == (docroot / "file.bin").read_bytes()[10:20]
    assert r["range"] == "10-19" and r["nextrange"] == "-"


# ---- scripted protocol cases -----------------------------------------------------------------

def chunked(*pieces, trailer=b""):
    body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
    return body + b"0\r\n" + trailer + b"\r\n"


BODY26 = b"abcdefghijklmnopqrstuvwxyz"
CHUNK_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

# name, replies, driver options, expected. Expected keys: status, body, exception (code, text
# start), error, events (exact list after the setup events), requests (count), first request
# lines, relocations.
PROTOCOL_CASES = [
    ("plain_get_wire",
     [[ok(b"hi"), "close"]], {},
     dict(status=200, body=b"hi", error=0,
          events=["DocBegin", "DocData", "DocEnd", "SessionClosed", "RequestDone 0"],
          request=[b"GET /p.zip HTTP/1.0", b"Accept: " + ACCEPT.encode(), b"User-Agent: " + AGENT.encode(),
                   b"Host: 127.0.0.1:{port}", b""])),
    ("chunked_split_everywhere",
     [["trickle", CHUNK_HEAD + b"1a;ext=1\r\n" + BODY26 + b"\r\n" + chunked(b"x" * 300)]], {"ver": "1.1"},
     dict(status=200, body=BODY26 + b"x" * 300, error=0,
          events=["DocBegin", "DocData", "DocEnd", "RequestDone 0"])),
    ("length_split_everywhere",
     [["trickle", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n\r\n" + b"0123456789" * 4,
       "hold"]], {"ver": "1.1"},
     dict(status=200, body=b"0123456789" * 4, error=0,
          events=["DocBegin", "DocData", "DocEnd", "RequestDone 0"])),
    ("chunked_trailer_then_keepalive",
     [[CHUNK_HEAD + chunked(b"one", b"two", trailer=b"X-Sum: 1\r\nX-More: 2\r\n")], [ok(b"second", version=b"1.1")]],
     {"ver": "1.1", "count": 2},
     dict(status=200, body=b"onetwo", error=0, second_body=b"second", conns=1)),
    ("interim_reply",
     [[b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok(b"hello", version=b"1.1")]],
     {"ver": "1.1"},
     dict(status=200, body=b"hello", error=0)),
    ("length_by_close",
     [[b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"part one ", 0.05, b"part two", "close"]], {},
     dict(status=200, body=b"part one part two", error=0,
          events=["DocBegin", "DocData", "DocEnd", "SessionClosed", "RequestDone 0"])),
    ("error_status_with_body",
     [[b"HTTP/1.0 500 Internal Error\r\nContent-Length: 4\r\n\r\noops", "close"]], {},
     dict(status=500, body=b"oops", exception=(500, "Internal Error"),
          events=["DocBegin", "DocData", "DocEnd", "SessionClosed", "RequestDone 0"])),
    ("error_status_without_body",
     [[b"HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n"]], {"ver": "1.1"},
     dict(status=503, body=b"", exception=(503, "Unavailable"), events=["RequestDone 0"])),
    ("no_content_with_length",
     [[b"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "hold"]], {"ver": "1.1"},
     dict(status=204, body=b"", error=0, events=["RequestDone 0"])),
    ("not_modified",
     [[b"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", "hold"]], {"ver": "1.1"},
     dict(status=304, body=b"", error=0)),
    ("headerless_html",
     [[b"<HTML><body>x</body></HTML>\r\nmore", "close"]], {},
     dict(status=0, body=b"<HTML><body>x</body></HTML>\r\nmore", error=0)),
    ("zero_length",
     [[b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "close"]], {},
     dict(status=200, body=b"", error=0, events=["SessionClosed", "RequestDone 0"])),
    ("identity_coding_passes_through",
     [[b"HTTP/1.0 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 5\r\n\r\nplain", "close"]],
     {"coding": 1},
     dict(status=200, body=b"plain", error=0)),
    ("bandwidth_control",
     [[ok(bytes(range(256)) * 200), "close"]], {"bandwidth": 400000},
     dict(status=200, body=bytes(range(256)) * 200, error=0)),
    ("connect_tunnel_keeps_origin_secrets",
     [[b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "close"]],
     {"url": "https://origin.example/x", "proxy": "127.0.0.1:{port}", "user": "joe", "pass": "pw",
      "auth": "basic", "cookie": "s=1"},
     dict(status=403, exception=(403, "Forbidden"),
          request=[b"CONNECT origin.example:443 HTTP/1.0", b"User-Agent: " + AGENT.encode(),
                   b"Host: origin.example:443", b"Proxy-Connection: Keep-Alive", b"Content-Length: 0", b""])),
    ("proxy_relocation_keeps_absolute_uri",
     [[b"HTTP/1.0 302 Found\r\nLocation: /b?x=1\r\n\r\n", "close"], [ok(b"at b"), "close"]],
     {"url": "http://origin.example:8080/a", "proxy": "127.0.0.1:{port}"},
     dict(status=200, body=b"at b", relocations=1,
          paths=[b"http://origin.example:8080/a", b"http://origin.example:8080/b?x=1"])),
    # Relocation.
    ("relocation_absolute",
     [[b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/b\r\nContent-Length: 0\r\n\r\n"],
      [ok(b"at b", version=b"1.1")]], {"ver": "1.1"},
     dict(status=200, body=b"at b", relocations=1, conns=1, paths=[b"/p.zip", b"/b"])),
    ("relocation_relative",
     [[b"HTTP/1.0 302 Found\r\nLocation: c\r\n\r\n", "close"], [ok(b"at c"), "close"]],
     {"path": "/a/b?q"},
     dict(status=200, body=b"at c", relocations=1, conns=2, paths=[b"/a/b?q", b"/a/c"])),
    ("relocation_with_body_and_fragment",
     [[b"HTTP/1.0 301 Moved\r\nLocation: /x/y#frag\r\nContent-Length: 5\r\n\r\nmoved", "close"],
      [ok(b"final"), "close"]], {},
     dict(status=200, body=b"final", relocations=1, paths=[b"/p.zip", b"/x/y"])),
    ("relocation_chain_limit",
     [[b"HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n", "close"]], {"repeat": True},
     dict(status=302, exception=None, error=0, relocations=6, requests=6)),
    ("relocation_chain_limit_keepalive",
     [[b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"]], {"repeat": True, "ver": "1.1", "maxreloc": 2},
     dict(status=302, exception=None, relocations=3, requests=3, conns=1)),
    ("relocation_counted_once_per_hop",
     [[b"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", "close"],
      [b"HTTP/1.0 302 Found\r\nLocation: /c\r\n\r\n", "close"], [ok(b"c"), "close"]], {"maxreloc": 2},
     dict(status=200, body=b"c", relocations=2, requests=3)),
    ("relocation_not_followed",
     [[b"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", "close"]], {"follow": 0},
     dict(status=302, exception=None, relocations=0, requests=1)),
    # The relocated request is a GET; the body stream is back where the POST began.
    ("post_relocated_becomes_get",
     [[b"HTTP/1.0 303 See Other\r\nLocation: /result\r\n\r\n", "close"], [ok(b"done"), "close"]],
     {"method": "POST"},
     dict(status=200, body=b"done", methods=[b"POST", b"GET"], sendpos=0)),
    ("post_relocated_on_the_same_connection",
     [[b"HTTP/1.1 303 See Other\r\nLocation: /result\r\nContent-Length: 2\r\n\r\nno"],
      [ok(b"done", version=b"1.1")]], {"method": "POST", "ver": "1.1"},
     dict(status=200, body=b"done", relocations=1, methods=[b"POST", b"GET"], conns=1, sendpos=0)),
    # Hostile or broken replies: each ends the request with its own error.
    ("status_line_not_http",
     [[b"FTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hold"]], {},
     dict(exception=(404, "Invalid reply: status line is not HTTP"), error=30)),
    ("status_code_not_number",
     [[b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nhi", "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid reply: status code is not a number"), error=30)),
    ("header_line_without_end",
     [[b"HTTP/1.0 200 OK\r\nX-Long: " + b"a" * 40000, "hold"]], {},
     dict(exception=(404, "Reply header line too long"), error=31)),
    ("endless_header_block",
     [[b"HTTP/1.0 200 OK\r\n" + b"X-Again: yes\r\n" * 30000, "hold"]], {},
     dict(exception=(404, "Reply header too large"), error=32)),
    ("endless_interim_replies",
     [[b"HTTP/1.1 100 Continue\r\n\r\n" * 20000, "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Reply header too large"), error=32)),
    ("chunk_size_not_hex",
     [[CHUNK_HEAD + b"zz\r\nabc\r\n", "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunk size is not hexadecimal"), error=33)),
    ("chunk_size_overflow",
     [[CHUNK_HEAD + b"FFFFFFFFFFFFFFFFF\r\nabc\r\n", "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunk size too large"), error=33)),
    ("chunk_size_line_endless",
     [[CHUNK_HEAD + b"5;" + b"e" * 5000, "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunk size line too long"), error=34)),
    ("chunk_trailer_endless",
     [[CHUNK_HEAD + b"0\r\n" + b"X-T: t\r\n" * 12000, "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunked body trailer too long"), error=34)),
    ("chunk_size_above_int32",
     [[CHUNK_HEAD + b"100000000\r\nabc", "close"]], {"ver": "1.1"},
     dict(exception=(404, "Document incomplete"), error=35)),
    ("body_shorter_than_announced",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 50, "close"]], {},
     dict(exception=(404, "Document incomplete: 50 of 100 bytes received"), error=35, no_docend=True)),
    ("close_in_chunk",
     [[CHUNK_HEAD + b"10\r\nabcd", "close"]], {"ver": "1.1"},
     dict(exception=(404, "Document incomplete: connection closed in the body"), error=35, no_docend=True)),
    # Under wine a reset after the last byte reads like an orderly close, so only a body with
    # a length can tell it from the end of the document.
    ("reset_in_body",
     [[b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + b"x" * 1000, 0.2, "reset"]], {"ver": "1.1"},
     dict(exception=(404, "Document incomplete: "), error=35, no_docend=True)),
    # A data handler that raises (a full disk under the stream) fails the request, also when
    # the body has no length and the close would otherwise end it as complete.
    ("handler_raises_in_body_without_length",
     [[b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100, 0.2, b"y" * 100, "close"]], {"throw": 1},
     dict(exception=(404, "Handler failed on purpose"), error=38, no_docend=True)),
    ("docend_raises_without_length",
     [[b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100, "close"]], {"throw": "end"},
     dict(exception=(404, "Handler failed on purpose"), error=38)),
    ("docend_raises_with_length",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 100, "close"]], {"throw": "end"},
     dict(exception=(404, "Handler failed on purpose"), error=38)),
    ("std_exception_in_body_without_length",
     [[b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100, 0.2, b"y" * 100, "close"]], {"throw": "std"},
     dict(exception=(404, "Handler failed on purpose"), error=38, no_docend=True)),
    ("docend_raises_std_exception",
     [[b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100, "close"]], {"throw": "endstd"},
     dict(exception=(404, "Handler failed on purpose"), error=38)),
    ("docend_raises_async",
     [[b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100, "close"]], {"throw": "end", "async": 1},
     dict(error=38, reason="Handler failed on purpose")),
    ("handler_raises_async",
     [[b"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + b"x" * 100, 0.2, b"y" * 100]],
     {"ver": "1.1", "throw": 1, "async": 1},
     dict(error=38, reason="Handler failed on purpose", no_docend=True)),
    # The asynchronous road reports the same failures through OnRequestDone.
    ("body_short_async",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 50, "close"]], {"async": 1},
     dict(error=35, reason="Document incomplete: 50 of 100 bytes received", no_docend=True)),
    ("close_in_chunk_async",
     [[CHUNK_HEAD + b"10\r\nabcd", "close"]], {"ver": "1.1", "async": 1},
     dict(error=35, reason="Document incomplete: connection closed in the body", no_docend=True)),
    ("close_in_header_async",
     [[b"HTTP/1.1 200 OK\r\nContent-Le", "close"]], {"ver": "1.1", "async": 1},
     dict(error=36, reason="Connection closed before the end of the reply header")),
    ("close_in_header",
     [[b"HTTP/1.1 200 OK\r\nContent-Le", "close"]], {"ver": "1.1"},
     dict(exception=(404, "Connection closed before the end of the reply header"), error=36)),
    ("close_before_reply",
     [["close"]], {},
     dict(exception=(404, "Connection closed before the end of the reply header"), error=36)),
    ("relocation_without_location",
     [[b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "hold"]], {"ver": "1.1"},
     dict(exception=(404, "Relocation without Location"), error=37)),
    # An OnLocationChange handler that aborts ends the request there: no relocated request
    # starts after it was reported done, on a new connection or on the kept one.
    ("abort_from_location_change",
     [[b"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", "close"], [ok(b"b"), "close"]], {"abortonloc": 1},
     dict(exception=(404, "Connection aborted on request"), error=3, requests=1)),
    ("abort_from_location_change_keepalive",
     [[b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"], [ok(b"b", version=b"1.1")]],
     {"abortonloc": 1, "ver": "1.1"},
     dict(exception=(404, "Connection aborted on request"), error=3, requests=1)),
    ("inactivity_timeout",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", "hold"]], {"timeout": 1},
     dict(exception=(404, "Request aborted on timeout"), error=8)),
]

# Framing: a reply cut short, or framed in a way the client cannot follow, never ends as a
# complete document; a URL that cannot be reached ends at once. Each case also runs with its
# reply sent one byte at a time.
BAD_LENGTH = "Invalid reply: Content-Length is not a number"
FRAMING_CASES = [
    ("te_list_last_chunked",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, Chunked\r\n\r\n" + chunked(b"abc", b"de")]],
     {"ver": "1.1"}, dict(status=200, body=b"abcde", error=0)),
    ("te_two_lines_last_chunked",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"
       + chunked(b"abc")]], {"ver": "1.1"}, dict(status=200, body=b"abc", error=0)),
    ("te_list_cut_in_chunk",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n5\r\nabcde\r\n", "close"]],
     {"ver": "1.1"},
     dict(exception=(404, "Document incomplete: connection closed in the body"), error=35, no_docend=True)),
    ("te_chunked_overrides_length",
     [[b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b"abcde")]],
     {"ver": "1.1"}, dict(status=200, body=b"abcde", error=0)),
    ("te_gzip_chunked_cut",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n", "close"]],
     {"ver": "1.1"},
     dict(exception=(404, 'Invalid reply: transfer coding "gzip, chunked" not supported'), error=40,
          no_docend=True)),
    ("te_gzip_chunked_whole_async",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(b"abcde")]],
     {"ver": "1.1", "async": 1},
     dict(error=40, reason='Invalid reply: transfer coding "gzip, chunked" not supported', no_docend=True)),
    ("te_chunked_not_last",
     [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + chunked(b"abcde"), "close"]],
     {"ver": "1.1"},
     dict(exception=(404, "Invalid reply: transfer coding"), error=40, no_docend=True)),
] + [
    ("length_" + label,
     [[b"HTTP/1.0 200 OK\r\nContent-Length: " + value + b"\r\n\r\nabcde", "close"]], {},
     dict(exception=(404, BAD_LENGTH), error=39, no_docend=True))
    for label, value in [("beyond_64_bits", b"99999999999999999999"), ("negative", b"-5"),
                         ("not_a_number", b"abc"), ("hex", b"0x3"), ("plus_sign", b"+5"),
                         ("empty", b""), ("two_numbers", b"5 5")]
] + [
    ("length_duplicates_disagree",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 50\r\nContent-Length: 5\r\n\r\nabcde", "close"]], {},
     dict(exception=(404, "Invalid reply: Content-Length values disagree"), error=39, no_docend=True)),
    ("length_duplicates_agree",
     [[b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", "hold"]], {},
     dict(status=200, body=b"abcde", error=0)),
    ("length_of_interim_reply_forgotten",
     [[b"HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n" + ok(b"abcde", version=b"1.1")]],
     {"ver": "1.1"}, dict(status=200, body=b"abcde", error=0)),
    ("chunk_size_hex_prefix",
     [[CHUNK_HEAD + b"0x5\r\nabcde\r\n0\r\n\r\n", "close"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunk size is not hexadecimal"), error=33, no_docend=True)),
    ("chunk_size_with_junk",
     [[CHUNK_HEAD + b"5z\r\nabcde\r\n0\r\n\r\n", "close"]], {"ver": "1.1"},
     dict(exception=(404, "Invalid chunked body: Chunk size is not hexadecimal"), error=33, no_docend=True)),
] + [
    ("status_" + label,
     [[b"HTTP/1.1 " + code + b" OK\r\nContent-Length: 2\r\n\r\nhi", "close"]], {"ver": "1.1"},
     dict(exception=(404, text), error=30, no_docend=True))
    for label, code, text in [
        ("four_digits", b"2000", "Invalid reply: status code is not three digits"),
        ("eleven_digits", b"99999999999", "Invalid reply: status code is not three digits"),
        ("zero", b"000", "Invalid reply: status code out of range")]
] + [
    ("status_without_reason",
     [[b"HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nhi", "close"]], {},
     dict(status=200, body=b"hi", error=0)),
    ("location_port_minus_one",
     [[b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:-1/b\r\n\r\n", "close"]], {"timeout": 5},
     dict(exception=(404, 'Invalid port "-1"'), error=41, requests=1)),
    ("location_port_minus_one_async",
     [[b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:-1/b\r\n\r\n", "close"]], {"async": 1},
     dict(error=41, reason='Invalid port "-1"', requests=1)),
] + [
    # Nothing reaches the server: the URL itself ends the request.
    ("url_" + label + ("_async" if mode else ""), [],
     dict({"url": url, "timeout": 5}, **({"async": 1} if mode else {})),
     dict(error=41, reason=text, requests=0, **({} if mode else {"exception": (404, text)})))
    for label, url, text in [
        ("port_minus_one", "http://127.0.0.1:-1/p.zip", 'Invalid port "-1"'),
        ("port_zero", "http://127.0.0.1:0/p.zip", 'Invalid port "0"'),
        ("port_too_large", "http://127.0.0.1:65536/p.zip", 'Invalid port "65536"'),
        ("ipv6_literal", "http://[::1]:{port}/p.zip", "IPv6 address not supported: [::1]")]
    for mode in (0, 1)
]


# Hostile replies: a status line is the version, one space and three digits; a folded or
# spaced framing field makes the reply bad; nothing of a Location can break the request line.
MALFORMED = "Invalid reply: malformed status line"
NOT_NUMBER = "Invalid reply: status code is not a number"
HOSTILE_CASES = [
    ("status_" + label,
     [[line + b"\r\nContent-Length: 2\r\n\r\nhi", "close"]], {"ver": "1.1"},
     dict(exception=(404, text), error=30, no_docend=True))
    for label, line, text in [
        ("version_1_10", b"HTTP/1.10 200 OK", MALFORMED),
        ("run_into_header", b"HTTP/1.1Content-Length: 500", MALFORMED),
        ("version_only", b"HTTP/1.1", MALFORMED),
        ("word_before_code", b"HTTP/1.1 abc 200 OK", NOT_NUMBER),
        ("letter_before_code", b"HTTP/1.1 x200 OK", NOT_NUMBER),
        ("two_spaces", b"HTTP/1.1  200 OK", NOT_NUMBER)]
] + [
    ("framing_" + label,
     [[b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + body, "close"]], {"ver": "1.1"},
     dict(exception=(404, text), error=code, no_docend=True))
    for label, head, body, code, text in [
        ("folded_transfer_encoding", b"Transfer-Encoding:\r\n chunked\r\n", b"5\r\nabcde\r\n", 40,
         "Invalid reply: folded transfer-encoding line"),
        ("folded_transfer_encoding_tab", b"Transfer-Encoding: identity\r\n\tchunked\r\n", b"5\r\nabcde\r\n", 40,
         "Invalid reply: folded transfer-encoding line"),
        ("folded_content_length", b"Content-Length: 5\r\n 0\r\n", b"abcde", 39,
         "Invalid reply: folded content-length line"),
        ("space_before_colon_length", b"Content-Length : 5\r\n", b"abcde", 39,
         "Invalid reply: white space in the content-length field name"),
        ("space_before_colon_coding", b"Transfer-Encoding\t: chunked\r\n", b"5\r\nabcde\r\n", 40,
         "Invalid reply: white space in the transfer-encoding field name")]
] + [
    # Folding elsewhere changes no framing: the reply stands.
    ("folded_other_field",
     [[b"HTTP/1.1 200 OK\r\nX-Note: a\r\n b: c\r\nContent-Length: 2\r\n\r\nhi", "close"]], {"ver": "1.1"},
     dict(status=200, body=b"hi", error=0)),
] + [
    ("location_" + label,
     [[b"HTTP/1.0 302 Found\r\nLocation: " + value + b"\r\n\r\n", "close"], [ok(b"b"), "close"]], {},
     dict(exception=(404, "Invalid reply: Location holds a line break or a NUL"), error=42, requests=1))
    for label, value in [("bare_cr", b"/x\rX-Injected: 1"), ("nul", b"/x\0y"),
                         ("absolute_cr", b"http://127.0.0.1:{port}/x\r\rHost: evil")]
] + [
    ("location_bytes_percent_encoded",
     [[b'HTTP/1.0 302 Found\r\nLocation: /a b"<>\x01\x7f\xff`{|}^\\?q=1 2#frag x\r\n\r\n', "close"],
      [ok(b"b"), "close"]], {},
     dict(status=200, body=b"b", relocations=1,
          paths=[b"/p.zip", b"/a%20b%22%3C%3E%01%7F%FF%60%7B%7C%7D%5E%5C?q=1%202"])),
    ("location_relative_space",
     [[b"HTTP/1.1 301 Moved\r\nLocation: my file.txt\r\nContent-Length: 0\r\n\r\n"], [ok(b"c", version=b"1.1")]],
     {"ver": "1.1", "path": "/dir/x"},
     dict(status=200, body=b"c", relocations=1, conns=1, paths=[b"/dir/x", b"/dir/my%20file.txt"])),
    # A proxy's CONNECT answer opens the tunnel only with a status of exactly 200.
    ("proxy_connect_reply_code_2000",
     [[b"HTTP/1.0 2000 OK\r\nContent-Length: 0\r\n\r\n", "close"]],
     {"url": "https://origin.example/x", "proxy": "127.0.0.1:{port}"},
     dict(exception=(404, "Invalid reply: status code is not three digits"), error=30, requests=1)),
    ("location_host_with_space",
     [[b"HTTP/1.0 302 Found\r\nLocation: http://ev il:{port}/x\r\n\r\n", "close"]], {},
     dict(exception=(404, 'Invalid host name "ev il"'), error=41, requests=1)),
    ("location_host_with_tab_async",
     [[b"HTTP/1.0 302 Found\r\nLocation: http://a\tb/x\r\n\r\n", "close"]], {"async": 1},
     dict(error=41, reason='Invalid host name "a?b"', requests=1)),
    # The kept connection closes right after the relocation: one completion, after the
    # relocated request, which goes on a new connection.
] + [
    ("relocation_kept_connection_closed" + label + ("_async" if mode else ""),
     [[b"HTTP/1.1 302 Found\r\nLocation: /b\r\n" + body, "close"], [ok(b"at b", version=b"1.1")]],
     dict({"ver": "1.1"}, **({"async": 1} if mode else {})),
     dict(status=200, body=b"at b", error=0, relocations=1, requests=2, conns=2, paths=[b"/p.zip", b"/b"]))
    for label, body in [("", b"Content-Length: 0\r\n\r\n"), ("_with_body", b"Content-Length: 5\r\n\r\nmoved"),
                        ("_chunked_body", b"Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\n\r\n")]
    for mode in (0, 1)
] + [
    # Every hop's request goes on the kept connection, which the server closes unanswered:
    # each hop goes once more on a new connection.
    ("relocation_chain_each_kept_connection_closed" + ("_async" if mode else ""),
     [reply for hop in (b"b", b"c", b"d")
      for reply in ([b"HTTP/1.1 302 Found\r\nLocation: /" + hop + b"\r\nContent-Length: 0\r\n\r\n"], ["close"])]
     + [[ok(b"at d", version=b"1.1")]],
     dict({"ver": "1.1"}, **({"async": 1} if mode else {})),
     dict(status=200, body=b"at d", error=0, relocations=3, conns=4,
          paths=[b"/p.zip", b"/b", b"/b", b"/c", b"/c", b"/d", b"/d"]))
    for mode in (0, 1)
]


def fed_byte_by_byte(cases):
    """The same cases with every reply sent one byte at a time."""
    return [(name + "_bytewise", [["trickle"] + list(r) for r in replies], opts, exp)
            for name, replies, opts, exp in cases if replies]


PROTOCOL_CASES += FRAMING_CASES + fed_byte_by_byte(FRAMING_CASES) + HOSTILE_CASES


def replay(cases, tmp):
    """Replays cases in one driver process: a scripted server per case, one job line per
    case. Yields {case name: (Drive, server, output folder)}."""
    servers, jobs, names = [], [], []
    try:
        for name, replies, opts, exp in cases:
            opts = dict(opts)
            repeat = opts.pop("repeat", False)
            method = opts.pop("method", "GET")
            path = opts.pop("path", "/p.zip")
            url = opts.pop("url", None)
            srv = Scripted([], repeat)
            opts = {k: (v.replace("{port}", str(srv.port)) if isinstance(v, str) else v) for k, v in opts.items()}
            servers.append(srv)
            # Replies may name the server's own port.
            srv.replies = [[x.replace(b"{port}", str(srv.port).encode()) if isinstance(x, bytes) else x
                            for x in r] for r in replies]
            d = tmp / name
            d.mkdir()
            if method in ("POST", "PUT"):
                (d / "send.bin").write_bytes(b"field=value")
                opts["send"] = winpath(d / "send.bin")
            opts["out"] = winpath(d / "out.bin")
            jobs.append(" ".join([url or srv.url(path), method] + [f"{k}={v}" for k, v in opts.items()]))
            names.append(name)
        (tmp / "jobs.txt").write_text("\n".join(jobs) + "\n")
        p = subprocess.run([str(WINE_RUN), str(DRIVER), "jobs", winpath(tmp / "jobs.txt")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                           stdin=subprocess.DEVNULL, text=True, errors="replace")
        parts = {}
        cur = None
        for line in p.stdout.replace("\r\n", "\n").splitlines():
            if line.startswith("JOB "):
                cur = names[int(line[4:]) - 1]
                parts[cur] = []
            elif cur is not None:
                parts[cur].append(line)
        yield {n: (Drive("\n".join(parts.get(n, [])), p.returncode), servers[i], tmp / n)
               for i, n in enumerate(names)}
    finally:
        for srv in servers:
            srv.stop()


@pytest.fixture(scope="module")
def protocol_runs(tmp_path_factory):
    yield from replay(PROTOCOL_CASES, tmp_path_factory.mktemp("protocol"))


@pytest.mark.parametrize("case", PROTOCOL_CASES, ids=[c[0] for c in PROTOCOL_CASES])
def test_protocol_case(case, protocol_runs):
    check_case(case, protocol_runs)


def check_case(case, runs):
    name, replies, opts, exp = case
    d, srv, folder = runs[name]
    assert d.requests, f"no output for {name}"
    out = folder / "out.bin"
    r = d[0]
    if "status" in exp:
        assert int(r["status"]) == exp["status"], d
    if "exception" in exp:
        if exp["exception"] is None:
            assert r["exception"] is None and r["returned"], d
        else:
            code, text = exp["exception"]
            assert r["exception"] is not None, d
            assert r["exception"][0] == "EHttpException" and r["exception"][1] == code, d
            assert r["exception"][2].startswith(text), d
    elif opts.get("async"):
        assert r["exception"] is None and "ASYNC not done" not in d.lines, d
    else:
        assert r["exception"] is None and r["returned"], d
    if "error" in exp:
        assert int(r["error"]) == exp["error"], d
        if opts.get("async"):
            assert r["events"][-1] == f"RequestDone {exp['error']}", d
    if "reason" in exp:
        assert r["reason"] == exp["reason"], d
    assert r["state"] == "httpReady", d
    assert r["events"][-1].startswith("RequestDone"), d
    assert sum(e.startswith("RequestDone") for e in r["events"]) == 1, d
    if "body" in exp:
        # The stream keeps only the final document; OnDocData also saw relocation bodies.
        assert out.read_bytes() == exp["body"], d
        if "all_data" in exp:  # pages read and dropped before the document
            assert int(r["data"]) == exp["all_data"], d
        elif not exp.get("relocations"):
            assert int(r["data"]) == len(exp["body"])
    if "second_status" in exp:
        r2 = d[1]
        assert int(r2["status"]) == exp["second_status"], d
        assert r2["state"] == "httpReady" and r2["events"][-1].startswith("RequestDone"), d
        assert sum(e.startswith("RequestDone") for e in r2["events"]) == 1, d
    if "second_body" in exp:
        assert (folder / "out.bin.2").read_bytes() == exp["second_body"], d
    if "events" in exp:
        assert events(r) == exp["events"], d
    if exp.get("no_docend"):
        assert "DocEnd" not in r["events"], d
    if "relocations" in exp:
        assert int(r["relocations"]) == exp["relocations"], d
    if "requests" in exp:
        assert len(srv.requests) == exp["requests"], srv.requests
    if "conns" in exp:
        assert srv.conns == exp["conns"], srv.requests
    if "conn_of" in exp:  # the connection each request came on, in order
        assert [n for n, _ in srv.requests] == exp["conn_of"], srv.requests
    if "creds" in exp:
        header, carried = exp["creds"]
        assert [any(l.startswith(header + b": ") for l in q.split(b"\r\n")) for _, q in srv.requests] == carried, \
            srv.requests
    if "paths" in exp:
        assert [q.split(b" ")[1] for _, q in srv.requests] == exp["paths"]
    if "methods" in exp:
        assert [q.split(b" ")[0] for _, q in srv.requests] == exp["methods"]
    if "sendpos" in exp:
        assert int(r["sendpos"]) == exp["sendpos"], d
    if "request" in exp:
        want = [l.replace(b"{port}", str(srv.port).encode()) for l in exp["request"]]
        assert srv.requests[0][1].split(b"\r\n")[:len(want)] == want
    if "header" in exp:
        assert exp["header"] in r["headers"], d
    if "auth" in exp:
        assert [any(l.startswith(b"Authorization: " + exp["auth"]) for l in q.split(b"\r\n"))
                for _, q in srv.requests] == [False, True], srv.requests


# ---- which replies relocate ------------------------------------------------------------------
#
# Only a redirect status follows its Location (a POST goes on as a GET, a PUT stays where it
# is); any other reply is the answer, with its own status and body, and its Location stays a
# header line. Each case runs synchronously and asynchronously.

def moved(code, body=b"moved", version=b"1.0", extra=b""):
    return (b"HTTP/" + version + b" " + str(code).encode() + b" Reason\r\nLocation: /b\r\n" + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


DIGEST_CHALLENGE = b'WWW-Authenticate: Digest realm="r", nonce="n", qop="auth"\r\n'
_location_table = (
    [(f"{code}_followed", [[moved(code), "close"], [ok(b"at b"), "close"]], {},
      dict(status=200, body=b"at b", relocations=1, paths=[b"/p.zip", b"/b"]))
     for code in (301, 302, 303, 307, 308)] +
    [(f"{code}_post_followed_as_get", [[moved(code), "close"], [ok(b"at b"), "close"]], {"method": "POST"},
      dict(status=200, body=b"at b", relocations=1, methods=[b"POST", b"GET"], sendpos=0))
     for code in (301, 302, 303, 307, 308)] +
    [("302_put_stays", [[moved(302), "close"]], {"method": "PUT"},
      dict(status=302, body=b"moved", relocations=0, requests=1, header="Location: /b", exception=None))] +
    [(f"{code}_is_the_answer", [[moved(code, body), "close"], [ok(b"at b"), "close"]], {"method": method},
      dict(status=code, body=body, relocations=0, requests=1, header="Location: /b",
           exception=(code, "Reason") if code >= 400 and code != 401 else None))
     for code, body, method in [(200, b"page", "GET"), (201, b"made", "POST"), (202, b"later", "GET"),
                                (204, b"", "GET"), (300, b"choices", "GET"), (304, b"", "GET"),
                                (305, b"proxy", "GET"), (400, b"bad", "GET"), (401, b"who", "GET"),
                                (403, b"no", "GET"), (404, b"gone", "GET"), (500, b"oops", "GET")]] +
    [("location_in_continue_ignored",
      [[b"HTTP/1.1 100 Continue\r\nLocation: /b\r\n\r\n" + ok(b"final", version=b"1.1")], [ok(b"at b")]],
      {"ver": "1.1"}, dict(status=200, body=b"final", relocations=0, requests=1, exception=None)),
     # A challenge is answered where it came from, not at its Location.
     ("401_with_location_answers_the_challenge",
      [[moved(401, b"", extra=DIGEST_CHALLENGE), "close"], [ok(b"welcome"), "close"]],
      {"user": "joe", "pass": "pw", "auth": "digest"},
      dict(status=200, body=b"welcome", relocations=0, paths=[b"/p.zip", b"/p.zip"], auth=b"Digest"))])


def sync_and_async(table):
    """Each case of a table twice: synchronous as written, and asynchronous (nothing raised)."""
    return [(name + ("_async" if mode else ""), replies, dict(opts, **({"async": 1} if mode else {})),
             {k: v for k, v in exp.items() if not (mode and k == "exception")})
            for name, replies, opts, exp in table for mode in (0, 1)]


LOCATION_CASES = sync_and_async(_location_table)


@pytest.fixture(scope="module")
def location_runs(tmp_path_factory):
    yield from replay(LOCATION_CASES, tmp_path_factory.mktemp("location"))


@pytest.mark.parametrize("case", LOCATION_CASES, ids=[c[0] for c in LOCATION_CASES])
def test_location_case(case, location_runs):
    check_case(case, location_runs)


# ---- replies whose end is unknown or ambiguous, on a kept connection ---------------------------
#
# A connection carries the next request only when the last reply ended cleanly on it: its end
# known from its own framing, unambiguous, and nothing after it. A reply with neither
# Content-Length nor chunking (none, or only "identity") has a body that runs to the close,
# whatever its status (a redirect, a 401, a proxy's 407): what follows its header on the
# connection (here the bytes of a whole reply) is that body, never the next reply, and the next
# request (the relocated one, the one with credentials, the caller's next) goes on a new
# connection, as curl reads it. The server sends those bytes a moment after the header, once a
# client that took the reply as bodyless has sent its next request on the connection. With a
# length the connection is kept (the control). Every other row runs a second request on the
# same client and follows, by the server's record, the connection each request went on.

WOULD_BE_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"
_unframed_table = (
    [(f"{code}_{form}_without_length_reads_to_the_close",
      [[b"HTTP/1.1 " + str(code).encode() + b" Moved\r\nLocation: /b\r\n" + extra + b"\r\n", 0.2,
        WOULD_BE_REPLY, "close"], [ok(b"at b", version=b"1.1"), "close"]],
      {"ver": "1.1"}, dict(status=200, body=b"at b", relocations=1, conns=2, paths=[b"/p.zip", b"/b"]))
     for code in (301, 302, 303, 307, 308)
     for form, extra in [("bare", b""), ("identity", b"Transfer-Encoding: identity\r\n")]] +
    [(f"{code}_with_length_keeps_the_connection",
      [[moved(code, version=b"1.1")], [ok(b"at b", version=b"1.1"), "close"]],
      {"ver": "1.1"}, dict(status=200, body=b"at b", relocations=1, conns=1, paths=[b"/p.zip", b"/b"]))
     for code in (301, 302, 303, 307, 308)] +
    [
        # The challenge's page is read to the close; the answer goes on a new connection,
        # which the next request keeps.
        ("401_without_length_answered_on_a_new_connection",
         [[b"HTTP/1.1 401 Unauthorized\r\n" + DIGEST_CHALLENGE + b"\r\n", 0.2, WOULD_BE_REPLY, "close"],
          [ok(b"welcome", version=b"1.1")], [ok(b"next", version=b"1.1")]],
         {"ver": "1.1", "count": 2, "user": "u", "pass": "p"},
         dict(status=200, body=b"welcome", all_data=len(WOULD_BE_REPLY) + 7, conn_of=[1, 2, 2],
              creds=(b"Authorization", [False, True, False]), second_status=200, second_body=b"next")),
        # Without credentials the 401 and its page are the answer.
        ("401_without_length_is_the_answer",
         [[b"HTTP/1.1 401 Unauthorized\r\n" + DIGEST_CHALLENGE + b"\r\n", 0.2, WOULD_BE_REPLY, "close"],
          [ok(b"next", version=b"1.1")]],
         {"ver": "1.1", "count": 2},
         dict(status=401, body=WOULD_BE_REPLY, exception=None, conn_of=[1, 2], second_status=200,
              second_body=b"next")),
        ("407_without_length_from_a_proxy",
         [[b"HTTP/1.1 407 Proxy Authentication Required\r\n"
           b'Proxy-Authenticate: Digest realm="p", nonce="n", qop="auth"\r\n\r\n', 0.2, WOULD_BE_REPLY,
           "close"],
          [ok(b"through", version=b"1.1")], [ok(b"next", version=b"1.1")]],
         {"ver": "1.1", "count": 2, "url": "http://origin.example/x", "proxy": "127.0.0.1:{port}",
          "proxyuser": "pu", "proxypass": "pp"},
         dict(status=200, body=b"through", all_data=len(WOULD_BE_REPLY) + 7, conn_of=[1, 2, 2],
              creds=(b"Proxy-Authorization", [False, True, False]), second_status=200,
              second_body=b"next")),
        # Leftover bytes after a complete reply: the next reply goes on a new connection, whole.
        ("bytes_after_the_reply",
         [[ok(b"hi", version=b"1.1") + b"HTTP/1.1 200 OK X"],
          [b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"]],
         {"ver": "1.1", "count": 2},
         dict(status=200, body=b"hi", conn_of=[1, 2], second_status=404, second_body=b"gone")),
        # The same bytes while the connection waits for the next request.
        ("bytes_while_the_connection_waits",
         [[ok(b"hi", version=b"1.1"), 0.1, b"HTTP/1.1 200 OK X"],
          [b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"]],
         {"ver": "1.1", "count": 2, "gap": 1000},
         dict(status=200, body=b"hi", conn_of=[1, 2], second_status=404, second_body=b"gone")),
        # No upgrade was asked for: the connection speaks something else from then on.
        ("101_not_asked_for",
         [[b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"],
          [ok(b"next", version=b"1.1")]],
         {"ver": "1.1", "count": 2},
         dict(exception=(404, "Invalid reply: 101 Switching Protocols"), error=30, body=b"",
              conn_of=[1, 2], second_status=200, second_body=b"next")),
        # A transfer coding and a length name two ends: the coding frames the body, and the
        # connection is not trusted with the next request.
        ("chunked_beside_a_length",
         [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked(b"abcde")],
          [ok(b"next", version=b"1.1")]],
         {"ver": "1.1", "count": 2},
         dict(status=200, body=b"abcde", conn_of=[1, 2], second_status=200, second_body=b"next")),
    ] +
    # A coding the client cannot undo fails the reply whatever length is named beside it.
    [(f"{coding}_coded_body_with_length_0",
      [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding.encode() + b"\r\nContent-Length: 0\r\n\r\n", 0.2,
        WOULD_BE_REPLY, "close"], [ok(b"next", version=b"1.1")]],
      {"ver": "1.1", "count": 2},
      dict(exception=(404, f'Invalid reply: transfer coding "{coding}" not supported'), error=40, body=b"",
           no_docend=True, conn_of=[1, 2], second_status=200, second_body=b"next"))
     for coding in ("gzip", "x-unknown")])
UNFRAMED_CASES = sync_and_async(_unframed_table)


@pytest.fixture(scope="module")
def unframed_runs(tmp_path_factory):
    yield from replay(UNFRAMED_CASES, tmp_path_factory.mktemp("unframed"))


@pytest.mark.parametrize("case", UNFRAMED_CASES, ids=[c[0] for c in UNFRAMED_CASES])
def test_reply_end_on_a_kept_connection(case, unframed_runs):
    check_case(case, unframed_runs)


def test_post_and_put_send_body_and_headers(scripted, tmp):
    payload = os.urandom(50_000)
    (tmp / "send.bin").write_bytes(payload)
    for method in ("POST", "PUT"):
        srv = scripted([[ok(b"stored"), "close"]])
        d = drive(srv.url("/up"), method, send=winpath(tmp / "send.bin"), out=winpath(tmp / "o"))
        r = d[0]
        assert r["status"] == "200" and r["exception"] is None, d
        req = srv.requests[0][1]
        head, _, body = req.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        assert lines[0] == method.encode() + b" /up HTTP/1.0"
        assert b"Content-Type: application/x-www-form-urlencoded" in lines
        assert b"Content-Length: %d" % len(payload) in lines
        assert body == payload
        assert "SendEnd" in r["events"]


def test_request_headers_from_properties(scripted):
    srv = scripted([[ok(b"x"), "close"]])
    drive(srv.url("/p"), nocache=1, cookie="a=b", user="joe", **{"pass": "pw"}, auth="basic", coding=1)
    lines = srv.requests[0][1].split(b"\r\n")
    assert b"Pragma: no-cache" in lines
    assert b"Cookie: a=b" in lines
    assert b"Authorization: Basic am9lOnB3" in lines
    assert b"Accept-Encoding: identity;q=0, *;q=0" in lines


def test_relocation_to_other_host_and_port(scripted):
    b = scripted([[ok(b"from b"), "close"]])
    a = scripted([[b"HTTP/1.1 301 Moved\r\nLocation: http://localhost:%d/there\r\nContent-Length: 0\r\n\r\n"
                   % b.port]])
    d = drive(a.url("/here"), ver="1.1")
    r = d[0]
    assert r["status"] == "200" and r["relocations"] == "1", d
    assert len(a.requests) == 1 and len(b.requests) == 1
    assert b"Host: localhost:%d" % b.port in b.requests[0][1].split(b"\r\n")


def test_async_get_event_order(scripted, tmp):
    srv = scripted([[b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nasync", 0.05, b" body"]])
    d = drive(srv.url(), ver="1.1", out=winpath(tmp / "o"), **{"async": 1})
    r = d[0]
    assert r["status"] == "200" and (tmp / "o").read_bytes() == b"async body", d
    assert r["events"] == ["SessionConnected", "HeaderBegin", "HeaderEnd", "DocBegin", "DocData", "DocEnd",
                           "RequestDone 0"], d


# ---- the synchronous wait --------------------------------------------------------------------

def test_get_stops_when_application_terminates(scripted):
    srv = scripted([["hold"]])
    d = drive(srv.url(), terminate=300)
    r = d[0]
    assert r["exception"] == ("EHttpException", 404, "Request aborted"), d
    assert r["error"] == "3"


def test_second_get_from_handler_is_busy(scripted, tmp):
    srv = scripted([[b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabc", 0.1, b"def", "close"]])
    d = drive(srv.url(), busy=1, out=winpath(tmp / "o"))
    r = d[0]
    assert r["busy"] == "1|HTTP component HttpCli is busy", d
    assert r["status"] == "200" and (tmp / "o").read_bytes() == b"abcdef"
    assert len(srv.requests) == 1


def test_abort_of_async_request(scripted):
    srv = scripted([["hold"]])
    d = drive(srv.url(), abort=300, **{"async": 1})
    r = d[0]
    assert r["events"][-1] == "RequestDone 3", d
    assert r["reason"] == "Connection aborted on request"


def test_unresolvable_host_and_refused_connection():
    d = drive("http://no-such-host.invalid/x")
    assert d[0]["exception"] == ("EHttpException", 404, "can't resolve hostname to IP address"), d
    port = free_port()
    d = drive(f"http://127.0.0.1:{port}/x")
    assert d[0]["exception"][1] == 404 and d[0]["exception"][2].startswith("Connection refused (Error #10061)"), d


# ---- proxies ---------------------------------------------------------------------------------

def test_proxy_request_line_and_headers(scripted):
    proxy = scripted([[ok(b"via proxy"), "close"]])
    d = drive("http://origin.example:8080/dir/f.zip", proxy=f"127.0.0.1:{proxy.port}")
    assert d[0]["status"] == "200", d
    lines = proxy.requests[0][1].split(b"\r\n")
    assert lines[0] == b"GET http://origin.example:8080/dir/f.zip HTTP/1.0"
    assert b"Host: origin.example:8080" in lines


@pytest.fixture
def tinyproxy(tmp):
    peer = start_tinyproxy(tmp / "tinyproxy")
    yield peer
    peer.stop()


def start_tinyproxy(d, extra=""):
    """tinyproxy run from folder d (made here); `extra`: more lines of its configuration."""
    port = free_port()
    d.mkdir()
    conf = d / "tinyproxy.conf"
    conf.write_text(f"""Port {port}
Listen 127.0.0.1
Timeout 10
MaxClients 8
Allow 127.0.0.1
LogFile "{d}/tinyproxy.log"
LogLevel Info
PidFile "{d}/tinyproxy.pid"
DisableViaHeader Yes
{extra}""")
    return Peer(["tinyproxy", "-d", "-c", str(conf)], port)


def test_get_through_tinyproxy(tinyproxy, nginx, docroot, tmp):
    out = tmp / "o"
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", proxy=f"127.0.0.1:{tinyproxy.port}", out=winpath(out))
    assert d[0]["status"] == "200", d
    assert out.read_bytes() == (docroot / "file.bin").read_bytes()
    log = nginx.log.read_text()
    assert f'"GET /file.bin HTTP/1.' in log


@pytest.fixture
def microsocks():
    made = []

    def start(user=None, password=None):
        port = free_port()
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
        if user:
            args += ["-u", user, "-P", password]
        p = Peer(args, port)
        made.append(p)
        return p
    yield start
    for p in made:
        p.stop()


@pytest.fixture
def dante(tmp):
    port = free_port()
    d = tmp / "dante"
    d.mkdir()
    conf = dante_conf(d / "danted.conf", port, log=f"{d}/danted.log")
    peer = Peer(["danted", "-f", str(conf), "-p", str(d / "danted.pid")], port)
    yield peer
    peer.stop()


@pytest.mark.parametrize("auth", [False, True])
def test_get_through_socks5(microsocks, nginx, docroot, tmp, auth):
    socks = microsocks("joe", "secret") if auth else microsocks()
    opts = {"socks": f"127.0.0.1:{socks.port}", "sockslevel": "5", "out": winpath(tmp / "o")}
    if auth:
        opts.update(socksuser="joe", sockspass="secret")
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", **opts)
    assert d[0]["status"] == "200", d
    assert (tmp / "o").read_bytes() == (docroot / "file.bin").read_bytes()
    # the client passes the SOCKS authentication steps on (begin, then end)
    steps = [e for e in d[0]["events"] if e.startswith("SocksAuthState")]
    assert steps == (["SocksAuthState 0", "SocksAuthState 1"] if auth else []), d[0]["events"]


def test_get_through_socks4(dante, nginx, docroot, tmp):
    d = drive(f"http://127.0.0.1:{nginx.port}/file.bin", socks=f"127.0.0.1:{dante.port}", sockslevel="4",
              out=winpath(tmp / "o"))
    assert d[0]["status"] == "200", d
    assert (tmp / "o").read_bytes() == (docroot / "file.bin").read_bytes()


# ---- the route of a kept connection ----------------------------------------------------------

class SocksServer:
    """A scripted SOCKS server of levels 4, 4A and 5 (no authentication or user name and
    password, as the client offers) that relays each connection to its target. It listens on
    `port` of every address in `addrs` (0: one the system chooses, then `self.port`) and
    records, per connection, the route it was asked for: "socks ADDR:PORT LEVEL METHOD
    USER:PASSWORD", under the local port of its own connection to the target while that is
    open (so the target tells which came through it)."""

    def __init__(self, addrs, port, routes):
        self.routes = routes  # shared: local port of the relayed connection -> route
        self.stopping = False
        self.socks = []
        for a in addrs:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((a, port))
            port = s.getsockname()[1]  # port 0: the system's choice, then the same on every address
            s.listen(16)
            s.settimeout(0.2)
            self.socks.append(s)
        self.port = port
        self.threads = [threading.Thread(target=self._serve, args=(s,), daemon=True)
                        for s in self.socks]
        for t in self.threads:
            t.start()

    def _serve(self, s):
        while not self.stopping:
            try:
                c, _ = s.accept()
            except OSError:
                continue
            threading.Thread(target=self._conn, args=(c, s.getsockname()), daemon=True).start()

    @staticmethod
    def _read(c, n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    @staticmethod
    def _cstr(c):
        data = b""
        while not data.endswith(b"\0"):
            data += SocksServer._read(c, 1)
        return data[:-1].decode()

    def _conn(self, c, listen):
        c.settimeout(10)
        try:
            with c:
                user = password = ""
                if self._read(c, 1) == b"\x04":
                    _, port, ip = struct.unpack("!BH4s", self._read(c, 7))
                    user = self._cstr(c)
                    level, method = "4", "-"
                    host = socket.inet_ntoa(ip)
                    if ip[:3] == b"\0\0\0" and ip[3] != 0:
                        level, host = "4A", self._cstr(c)
                else:
                    methods = self._read(c, self._read(c, 1)[0])
                    method = 2 if 2 in methods else 0
                    c.sendall(bytes([5, method]))
                    if method == 2:
                        self._read(c, 1)
                        user = self._read(c, self._read(c, 1)[0]).decode()
                        password = self._read(c, self._read(c, 1)[0]).decode()
                        c.sendall(b"\x01\x00")
                    _, _, _, atyp = self._read(c, 4)
                    assert atyp == 3, atyp
                    host = self._read(c, self._read(c, 1)[0]).decode()
                    port = struct.unpack("!H", self._read(c, 2))[0]
                    level, method = "5", str(method)
                o = socket.create_connection((host, port), timeout=10)
                local = o.getsockname()[1]
                self.routes[local] = \
                    f"socks {listen[0]}:{listen[1]} {level} {method} {user}:{password}"
                try:
                    c.sendall(b"\0\x5a" + struct.pack("!H", port) + socket.inet_aton("127.0.0.1")
                              if level != "5" else b"\x05\0\0\x01" + bytes(4) + b"\0\0")
                    self._relay(c, o)
                finally:
                    self.routes.pop(local, None)
        except (OSError, AssertionError):
            pass

    def _relay(self, c, o):
        def pipe(a, b):
            try:
                while not self.stopping:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            finally:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        with o:
            back = threading.Thread(target=pipe, args=(o, c), daemon=True)
            back.start()
            pipe(c, o)
            back.join(10)

    def stop(self):
        self.stopping = True
        for s in self.socks:
            s.close()
        for t in self.threads:
            t.join(5)


class KeepAliveServer:
    """An HTTP/1.1 server that keeps its connections (Python's http.server), as an origin or
    as a proxy that answers itself: /go?Q relocates to /b?Q (with a body), /auth asks for
    Basic credentials (with a body) until it gets them, any other path answers. Every
    request is recorded in the shared list `seen` as (connection, request line, route): the
    connection is the role and its number, the route "proxy", or for the origin the route
    the SOCKS servers recorded under the client's port ("direct" when none did)."""

    def __init__(self, role, seen, routes):
        import http.server
        import itertools
        numbers = itertools.count()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.number = next(numbers)

            def do_GET(self):
                route = "proxy" if role == "proxy" else routes.get(self.client_address[1], "direct")
                seen.append(((role, self.number), self.requestline, route))
                path = self.path
                if path.startswith("http://"):
                    path = "/" + path[7:].partition("/")[2]
                path, _, query = path.partition("?")
                if path == "/go":
                    self.reply(302, b"moved", ("Location", "/b?" + query))
                elif path == "/auth" and not self.headers.get("Authorization"):
                    self.reply(401, b"who", ("WWW-Authenticate", 'Basic realm="r"'))
                else:
                    self.reply(200, b"ok\n")

            def reply(self, code, body, *fields):
                self.send_response(code)
                for name, value in fields:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


# The roads on which one transfer puts a second request on the connection of the first (a
# relocation to the same origin, the request again with credentials, the application's next
# request) and the handlers that run between the two (EVENT:N, the N-th call of the handler;
# None: between the two requests, from the application). The route settings change there.
ROUTE_ROADS = {
    "next request": ("/b", {"count": "2"}, [None, "RequestDone:1", "DocEnd:1", "HeaderEnd:1",
                                             "SessionConnected:2", "BeforeHeaderSend:2"]),
    "relocation": ("/go", {}, ["HeaderEnd:1", "DocEnd:1", "LocationChange:1"]),
    "credentials": ("/auth", {"user": "u", "pass": "p"}, ["HeaderEnd:1", "DocEnd:1",
                                                          "BeforeAuth:1"]),
}

# Route changes: the settings of the first request, the change, and the route each of the two
# requests must take ({s1}, {s2}: the two SOCKS servers' ports, {px}: the proxy's).
S1 = "socks=127.0.0.1:{s1} sockslevel=5"
ROUTE_CHANGES = {
    "none": (S1, "", "socks 127.0.0.1:{s1} 5 0 :", None),
    "socks port, no server": ("", "socksport:{s2}", "direct", None),
    "socks set": ("", "socksserver:127.0.0.1;socksport:{s1}", "direct",
                  "socks 127.0.0.1:{s1} 5 0 :"),
    "socks cleared": (S1, "socksserver:", "socks 127.0.0.1:{s1} 5 0 :", "direct"),
    "socks server": (S1, "socksserver:127.0.0.2", "socks 127.0.0.1:{s1} 5 0 :",
                     "socks 127.0.0.2:{s1} 5 0 :"),
    "socks port": (S1, "socksport:{s2}", "socks 127.0.0.1:{s1} 5 0 :",
                   "socks 127.0.0.1:{s2} 5 0 :"),
    "socks level 5 to 4": (S1, "sockslevel:4", "socks 127.0.0.1:{s1} 5 0 :",
                           "socks 127.0.0.1:{s1} 4 - :"),
    "socks level 4 to 4A": ("socks=127.0.0.1:{s1} sockslevel=4", "sockslevel:4A",
                            "socks 127.0.0.1:{s1} 4 - :", "socks 127.0.0.1:{s1} 4A - :"),
    "socks user": (S1 + " socksuser=u1 sockspass=p1", "socksuser:u2",
                   "socks 127.0.0.1:{s1} 5 2 u1:p1", "socks 127.0.0.1:{s1} 5 2 u2:p1"),
    "socks password": (S1 + " socksuser=u1 sockspass=p1", "sockspass:p2",
                       "socks 127.0.0.1:{s1} 5 2 u1:p1", "socks 127.0.0.1:{s1} 5 2 u1:p2"),
    "socks authentication": (S1 + " socksuser=u1 sockspass=p1 socksauth=none", "socksauth:user",
                             "socks 127.0.0.1:{s1} 5 0 :", "socks 127.0.0.1:{s1} 5 2 u1:p1"),
    "proxy set": ("", "proxy:127.0.0.1:{px}", "direct", "proxy"),
    "proxy cleared": ("proxy=127.0.0.1:{px}", "proxy:", "proxy", "direct"),
}


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("road", list(ROUTE_ROADS))
def test_route_changed_between_two_requests(tmp_path, road, mode):
    """HTTP/1.1 to an origin that keeps its connections, directly, through an HTTP proxy or
    through SOCKS servers (two ports; the first also on a second address). A route setting
    set, changed or cleared between two requests of a transfer, or in a handler between
    them, however late: the second request goes on a new connection, by the new route; with
    no change of the route (also a SOCKS port without a server) it goes on the kept one."""
    from test_https_peers import drive_jobs
    seen, routes = [], {}
    origin, proxy = KeepAliveServer("origin", seen, routes), KeepAliveServer("proxy", seen, routes)
    # the system chooses each server's port (two free_port() calls may give the same one)
    socks = [SocksServer(["127.0.0.1", "127.0.0.2"], 0, routes),
             SocksServer(["127.0.0.1"], 0, routes)]
    s1, s2 = socks[0].port, socks[1].port
    ports = {"s1": s1, "s2": s2, "px": proxy.port}
    path, opts, handlers = ROUTE_ROADS[road]
    base = dict(opts, ver="1.1", timeout="20", **({"async": "1"} if mode == "async" else {}))
    cases, jobs = [], []
    try:
        for change, (first, then, route1, route2) in ROUTE_CHANGES.items():
            for at in handlers:
                o = dict(base, **dict(kv.split("=", 1) for kv in first.format(**ports).split()))
                if then:
                    o.update(route=then.format(**ports), **({"routeat": at} if at else {}))
                n = len(jobs)
                cases.append((change, at, route1.format(**ports),
                              (route2 or route1).format(**ports), route2 is None))
                jobs.append((f"http://127.0.0.1:{origin.port}{path}?j{n}", "GET",
                             *[f"{k}={v}" for k, v in o.items()]))
        runs = drive_jobs(tmp_path, jobs, limit=110)
    finally:
        origin.stop()
        proxy.stop()
        for s in socks:
            s.stop()
    wrong = []
    for n, ((change, at, route1, route2, kept), d) in enumerate(zip(cases, runs)):
        served = [conn for conn, line, _ in seen if f"?j{n} " in line]
        taken = [route for _, line, route in seen if f"?j{n} " in line]
        ok = [r["status"] for r in d.requests] == ["200"] * len(d.requests) and \
            taken == [route1, route2] and (served[0] == served[1]) == kept
        if not ok:
            wrong.append((change, at, [r["status"] for r in d.requests], taken, served))
    assert wrong == []
