"""TLS sockets and TLS HTTP clients freed after every kind of end, under wine's heap checking
(WINEDEBUG=warn+heap fills freed blocks and checks the heap, so a write to a freed block shows
at once): a good exchange, a refused connection, a peer that resets the connection during the
handshake, and every end (Abort, Close, Shutdown, ResetSSL) made inside every TLS handler.
The driver tlsfreedrive.exe frees each object at the end of its run; the test fails on any heap
error wine reports, on a crash and on a run that does not end.
Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN.
"""
import os
import socket
import ssl
import struct
import subprocess

import pytest

from buildenv import BUILD, WINE_RUN, winpath
from loopback_peers import LoopbackPeer, free_port, make_certs

DRIVER = BUILD / "bin" / "tlsfreedrive.exe"
HANDLERS = ["verify", "certreq", "newsession", "handshake"]
ENDS = ["abort", "close", "shutdown1", "shutdown2", "reset"]
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("sslfix"))


class TlsPeer(LoopbackPeer):
    """A TLS 1.3 server that asks for a client certificate (optional), sends session tickets
    after the handshake, answers one request with a short page and closes with close_notify.
    Any connection may end however the client ends it."""

    def __init__(self, certs):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
        self.ctx.verify_mode = ssl.CERT_OPTIONAL
        self.ctx.load_verify_locations(str(certs / "ca.pem"))
        super().__init__()

    def serve(self, raw):
        raw.settimeout(20)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as s:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                s.sendall(REPLY)
                s.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass


class ResetPeer(LoopbackPeer):
    """Takes the client's hello, then resets the connection."""

    def serve(self, raw):
        raw.settimeout(5)
        try:
            raw.recv(4096)
        except OSError:
            pass
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()


def runs_of(lines):
    runs = []
    for line in lines:
        if line.startswith("run "):
            runs.append([line])
        elif runs:
            runs[-1].append(line)
    return runs


@pytest.mark.i686
def test_tls_objects_freed_after_every_end_leave_the_heap_whole(certs):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} not built (set UPD_BUILD_DIR)", pytrace=False)
    peer, resetter = TlsPeer(certs), ResetPeer()
    refused = free_port()  # nothing listens there
    good = f"sock:{peer.port}:none:none"
    url = f"https://127.0.0.1:{peer.port}/"
    plan = [good, good, f"sock:{refused}:none:none", f"sock:{resetter.port}:none:none"]
    plan += [f"sock:{peer.port}:{w}:{e}" for w in HANDLERS for e in ENDS]
    plan += [f"http:{url}:none:none", f"http:https://127.0.0.1:{refused}/:none:none",
             f"http:https://127.0.0.1:{resetter.port}/:none:none"]
    plan += [f"http:{url}:{w}:{e}" for w, e in [("verify", "abort"), ("verify", "reset"),
                                                 ("certreq", "close"), ("newsession", "reset"),
                                                 ("handshake", "reset"), ("handshake", "abort")]]
    try:
        r = subprocess.run([str(WINE_RUN), str(DRIVER), winpath(certs), *plan], cwd=certs,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=100,
                           env=dict(os.environ, UPD_WINEDEBUG="warn+heap"))
    finally:
        peer.stop()
        resetter.stop()
    out = r.stdout.decode("latin-1").replace("\r", "").split("\n")
    err = r.stderr.decode("latin-1")
    heap = [l for l in err.split("\n") if "err:heap" in l or "warn:heap" in l]
    assert not heap, "\n".join(heap[:20])
    assert r.returncode == 0 and out[-2:] == ["end", ""], (r.returncode, out[-20:], err[-2000:])
    runs = runs_of(out)
    assert [run[0] for run in runs] == [f"run {i} {p}" for i, p in enumerate(plan)]
    assert all(run[-1] == "freed" for run in runs[:-1]) and "freed" in runs[-1]
    by = dict(zip(range(len(plan)), runs))
    # the good exchanges went through, the second offering the first one's session
    for i in (0, 1):
        assert [l.split()[:2] for l in by[i] if l.startswith("handshake")] == [["handshake", "0"]]
        assert f"received {len(REPLY)}" in by[i] and "closed 0" in by[i], by[i]
    http = plan.index(f"http:{url}:none:none")
    assert by[http].count("status 200 0") == 2, by[http]
    # nothing is reported as a good handshake once a handler inside it dropped the session
    # (an HTTP run's second request makes a handshake of its own)
    for i, p in enumerate(plan):
        if p.endswith(("verify:reset", "certreq:reset")):
            hs = [l.split()[1] for l in by[i] if l.startswith("handshake")]
            assert hs[:1] == ["1"] and (p.startswith("http") or hs == ["1"]), by[i]
