"""TWSocket against foreign peers on loopback: Python TCP servers, microsocks and danted
(SOCKS 4 and 5, with and without user/password) and a scripted Python SOCKS 4A proxy.

Each test starts its peers on 127.0.0.1, runs socket_driver.exe under wine with the ports as
arguments and checks the event trace it prints. Environment: UPD_BUILD_DIR (default
build/x64 in the checkout); the driver is bin/socket_driver.exe there.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN  # noqa: E402
from loopback_peers import dante_conf, free_port, wait_port  # noqa: E402
DRIVER = BUILD / "bin" / "socket_driver.exe"
TIMEOUT = 30


def run_driver(**args):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} not built (set UPD_BUILD_DIR)", pytrace=False)
    argv = [str(WINE_RUN), str(DRIVER)] + [f"{k}={v}" for k, v in args.items()]
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    lines = [l.strip() for l in r.stdout.decode("latin-1").splitlines() if l.strip()]
    return r.returncode, lines


def received(lines):
    last = [l for l in lines if l.startswith("received ")][-1].split(" ")
    return bytes.fromhex(last[2]) if len(last) > 2 else b""


def events(lines):
    return [l for l in lines if not l.startswith(("received", "sent", "line"))]


class TcpPeer:
    """A one-shot scripted TCP server on 127.0.0.1; `script(conn)` runs for each connection
    (at most `count`), bounded by a time-out; everything it read is kept in `got`."""

    def __init__(self, script, count=1):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.count = count
        self.got = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for _ in range(self.count):
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    self.script(conn, self)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        self.thread.join(5)


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def peers():
    started = []

    def tcp(script, count=1):
        p = TcpPeer(script, count)
        started.append(p.close)
        return p

    def process(argv):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        started.append(lambda: (proc.kill(), proc.wait(5)))
        return proc

    ns = type("Peers", (), {})()
    ns.tcp = tcp
    ns.process = process
    yield ns
    for stop in reversed(started):
        stop()


def wait_listening(port, proc):
    try:
        wait_port(port, proc)
    except RuntimeError as e:
        pytest.fail(str(e))


def echo_target(peers, reply=b"pong from target"):
    def script(conn, p):
        p.got.append(recv_exactly(conn, 4))
        conn.sendall(reply)
    return peers.tcp(script)


# ---- plain TCP against Python servers ------------------------------------------------------------

def test_exact_bytes_both_ways(peers):
    request = bytes(range(256)) * 4

    def script(conn, p):
        p.got.append(recv_exactly(conn, len(request)))
        conn.sendall(b"\x00\xff\r\nreply")

    peer = peers.tcp(script)
    rc, lines = run_driver(host="127.0.0.1", port=peer.port, send="".join(f"\\x{b:02x}" for b in request))
    assert rc == 0, lines
    assert peer.got == [request]
    assert received(lines) == b"\x00\xff\r\nreply"
    assert events(lines) == ["connected 0", "closed 0"]


def test_split_writes_and_early_close_lose_nothing(peers):
    body = os.urandom(300000)

    def script(conn, p):
        conn.sendall(body[:1])
        time.sleep(0.05)
        conn.sendall(body[1:7])
        time.sleep(0.05)
        conn.sendall(body[7:])
        # and close at once, with data still in flight

    peer = peers.tcp(script)
    rc, lines = run_driver(host="127.0.0.1", port=peer.port)
    assert rc == 0, lines
    total = [l for l in lines if l.startswith("received ")][0].split(" ")[1]
    assert int(total) == len(body)
    assert received(lines) == body[:4096]
    assert events(lines) == ["connected 0", "closed 0"]


def test_close_after_data_sent_delivers_everything_to_a_slow_reader(peers):
    """OnDataSent says the system holds every byte; a Close from there must not reset the
    connection and drop what the peer has not read yet."""
    size = 4_000_000
    pattern = bytes(ord("a") + i % 26 for i in range(26))
    payload = (pattern * (size // 26 + 1))[:size]

    def script(conn, p):
        time.sleep(0.5)  # reads nothing yet: most of the data waits in the system's buffers
        data = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            p.got.append("reset")
        p.got.append(data)

    peer = peers.tcp(script)
    peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    rc, lines = run_driver(host="127.0.0.1", port=peer.port, sendsize=size, closeaftersent=1)
    assert rc == 0, lines
    assert events(lines) == ["connected 0", "closed 0"]
    peer.thread.join(TIMEOUT)
    assert not peer.thread.is_alive(), "peer did not finish"
    assert len(peer.got) == 1 and len(peer.got[0]) == size and peer.got[0] == payload, \
        [g if isinstance(g, str) else len(g) for g in peer.got]


def test_refused_port():
    rc, lines = run_driver(host="127.0.0.1", port=free_port())
    assert events(lines) == ["connected 10061", "closed 0"]


def test_server_socket_echoes_to_python_clients():
    """Our listening socket on the other side: it accepts two Python clients at once, adopts
    each connection and echoes every byte; each client half-closes and reads to the end."""
    proc = subprocess.Popen([str(WINE_RUN), str(DRIVER), "mode=serve", "clients=2"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline().decode("latin-1").split()
        assert first[:1] == ["listening"], first
        port = int(first[1])
        payloads = [os.urandom(50000), bytes(range(256)) * 20]
        conns = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in payloads]
        echoed = [b""] * len(payloads)

        def talk(i):
            c = conns[i]
            c.sendall(payloads[i])
            c.shutdown(socket.SHUT_WR)
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                echoed[i] += chunk

        threads = [threading.Thread(target=talk, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        out, _ = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        for c in locals().get("conns", []):
            c.close()
    lines = [l.strip() for l in out.decode("latin-1").splitlines() if l.strip()]
    assert proc.returncode == 0, lines
    assert echoed == payloads
    assert sorted(l for l in lines if l.startswith("accepted")) == ["accepted 1 state 5", "accepted 2 state 5"]
    closed = sorted(l for l in lines if l.startswith("client"))
    assert closed == sorted([f"client 1 closed 0 echoed {len(payloads[0])}",
                             f"client 2 closed 0 echoed {len(payloads[1])}"]) or \
        closed == sorted([f"client 1 closed 0 echoed {len(payloads[1])}",
                          f"client 2 closed 0 echoed {len(payloads[0])}"]), lines


def test_line_mode_against_python(peers):
    def script(conn, p):
        conn.sendall(b"HTTP/1.0 200 OK\r")
        time.sleep(0.05)
        conn.sendall(b"\nA: b\r\n\r\nlast")

    peer = peers.tcp(script)
    rc, lines = run_driver(host="127.0.0.1", port=peer.port, linemode=1)
    got = [bytes.fromhex(l.split(" ")[1]) for l in lines if l.startswith("line ")]
    assert got == [b"HTTP/1.0 200 OK\r\n", b"A: b\r\n", b"\r\n", b"last"]
    assert lines.index("closed 0") > max(i for i, l in enumerate(lines) if l.startswith("line "))


def test_name_lookup_matches_python():
    rc, lines = run_driver(mode="dns", host="localhost")
    assert rc == 0, lines
    assert lines[0] == "dns 0"
    ours = {l.split(" ")[1] for l in lines if l.startswith("addr ")}
    theirs = {ai[4][0] for ai in socket.getaddrinfo("localhost", None, socket.AF_INET)}
    assert ours and ours <= theirs | {"127.0.0.1"}
    assert "127.0.0.1" in ours


# ---- SOCKS through microsocks ----------------------------------------------------------------------

@pytest.fixture
def microsocks():
    # the peers are installed by tools/setup.sh: one that is missing fails the test
    if not shutil.which("microsocks"):
        pytest.fail("microsocks is not installed (tools/setup.sh installs it)", pytrace=False)

@pytest.mark.parametrize("auth", [False, True])
def test_socks5_microsocks(peers, microsocks, auth):
    target = echo_target(peers)
    port = free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if auth:
        argv += ["-u", "alice", "-P", "s3cret"]
    wait_listening(port, peers.process(argv))
    extra = dict(user="alice", **{"pass": "s3cret"}, auth=1) if auth else {}
    rc, lines = run_driver(host="127.0.0.1", port=target.port, socks=f"127.0.0.1:{port}", level=5,
                           send="ping", **extra)
    assert rc == 0, lines
    expected = ["socksconnected 0"]
    if auth:
        expected += ["auth start", "auth success"]
    assert events(lines) == expected + ["connected 0", "closed 0"]
    assert target.got == [b"ping"]
    assert received(lines) == b"pong from target"


def test_socks5_microsocks_wrong_password(peers, microsocks):
    target = echo_target(peers)
    port = free_port()
    proc = peers.process(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "alice", "-P", "s3cret"])
    wait_listening(port, proc)
    rc, lines = run_driver(host="127.0.0.1", port=target.port, socks=f"127.0.0.1:{port}", level=5,
                           user="alice", **{"pass": "wrong"}, auth=1)
    ev = events(lines)
    assert ev[:2] == ["socksconnected 0", "auth start"]
    # microsocks answers a bad password with status 1 (or just closes): either way a failure.
    assert ev[-1] in ("closed 20015", "closed 10053"), ev
    assert ev[-2] == ev[-1].replace("closed", "connected")
    assert target.got == []


def test_socks5_microsocks_refuses_unoffered_method(peers, microsocks):
    """The client offers only "no authentication"; a proxy that insists on user/password is
    refused instead of being sent credentials it was never offered."""
    target = echo_target(peers)
    port = free_port()
    proc = peers.process(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "alice", "-P", "s3cret"])
    wait_listening(port, proc)
    rc, lines = run_driver(host="127.0.0.1", port=target.port, socks=f"127.0.0.1:{port}", level=5)
    ev = events(lines)
    assert ev[0] == "socksconnected 0"
    assert ev[-1] in ("closed 20003", "closed 10053"), ev
    assert target.got == []


# ---- SOCKS through danted --------------------------------------------------------------------------

@pytest.fixture
def danted(peers, tmp_path):
    exe = shutil.which("danted") or "/usr/sbin/danted"
    if not os.path.exists(exe):
        pytest.fail("dante-server is not installed (tools/setup.sh installs it)", pytrace=False)
    port = free_port()
    conf = dante_conf(tmp_path / "danted.conf", port)
    proc = peers.process([exe, "-f", str(conf), "-N", "1"])
    wait_listening(port, proc)
    return port


@pytest.mark.parametrize("level", ["5", "4"])
def test_socks_danted(peers, danted, level):
    target = echo_target(peers)
    rc, lines = run_driver(host="127.0.0.1", port=target.port, socks=f"127.0.0.1:{danted}", level=level,
                           user="bob", send="ping")
    assert rc == 0, lines
    assert events(lines) == ["socksconnected 0", "connected 0", "closed 0"]
    assert target.got == [b"ping"]
    assert received(lines) == b"pong from target"


def test_socks5_danted_refused_target(peers, danted):
    rc, lines = run_driver(host="127.0.0.1", port=free_port(), socks=f"127.0.0.1:{danted}", level=5)
    ev = events(lines)
    assert ev[0] == "socksconnected 0"
    # danted reports the refused target with REP 5 (or a general failure, REP 1).
    assert ev[1] in ("sockserror 20008 connection refused", "sockserror 20004 general SOCKS server failure"), ev
    code = ev[1].split(" ")[1]
    assert ev[2:] == [f"connected {code}", f"closed {code}"]


# ---- SOCKS 4A through a scripted Python proxy ----------------------------------------------------

def test_socks4a_scripted_proxy(peers):
    target = echo_target(peers, reply=b"via 4a")
    seen = []

    def proxy(conn, p):
        head = recv_exactly(conn, 8)
        rest = b""
        while rest.count(b"\0") < 2:
            chunk = conn.recv(1)
            if not chunk:
                return
            rest += chunk
        userid, name = rest.split(b"\0")[:2]
        seen.append((head, userid, name))
        port = int.from_bytes(head[2:4], "big")
        with socket.create_connection((name.decode(), port), timeout=5) as up:
            conn.sendall(b"\x00\x5a" + head[2:4] + b"\x00\x00\x00\x00")
            up.sendall(recv_exactly(conn, 4))
            conn.sendall(recv_exactly(up, 6))

    proxy_peer = peers.tcp(proxy)
    rc, lines = run_driver(host="localhost", port=target.port, socks=f"127.0.0.1:{proxy_peer.port}",
                           level="4A", user="u", send="ping")
    assert rc == 0, lines
    assert seen and seen[0][0][:2] == b"\x04\x01" and seen[0][0][4:8] == b"\x00\x00\x00\x01"
    assert seen[0][1:] == (b"u", b"localhost")
    assert events(lines) == ["socksconnected 0", "connected 0", "closed 0"]
    assert received(lines) == b"via 4a"


def test_socks5_proxy_closing_mid_negotiation(peers):
    def proxy(conn, p):
        recv_exactly(conn, 3)
        conn.sendall(b"\x05")  # half a greeting reply, then gone

    proxy_peer = peers.tcp(proxy)
    rc, lines = run_driver(host="example.test", port=80, socks=f"127.0.0.1:{proxy_peer.port}", level=5)
    assert events(lines) == ["socksconnected 0", "sockserror 10053 data receive error", "connected 10053",
                             "closed 10053"]
