"""TLS objects against the system's openssl and Python's ssl: PEM files written by the
certificate class are read back by `openssl x509` and `openssl pkey -check`; the TLS client
socket talks to `openssl s_server` and to a Python ssl server on loopback.

Runs ssl_driver.exe under wine. Environment: UPD_BUILD_DIR (default build/x64 in the
checkout); the driver and OpenSSL's DLLs are in bin/ there.
"""
import hashlib
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN  # noqa: E402
from loopback_peers import free_port, make_certs  # noqa: E402
DRIVER = BUILD / "bin" / "ssl_driver.exe"
TIMEOUT = 30


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=TIMEOUT, env=dict(os.environ, OPENSSL_CONF="/dev/null"))


def driver(*args, cwd):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} not built (set UPD_BUILD_DIR)", pytrace=False)
    r = subprocess.run([str(WINE_RUN), str(DRIVER), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.decode("latin-1").strip()


@pytest.fixture
def keypair(tmp_path):
    r = openssl("req", "-x509", "-newkey", "rsa:2048", "-keyout", "key.pem", "-out", "cert.pem",
                "-days", "30", "-subj", "/O=Rostvin Test/CN=pem.example.test",
                "-addext", "subjectAltName=DNS:pem.example.test",
                "-passout", "pass:p4ss word", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return tmp_path


def test_written_pem_is_read_by_openssl(keypair):
    rc, out = driver("savepem", "cert.pem", "key.pem", "p4ss word", "out-cert.pem", "out-key.pem",
                     cwd=keypair)
    assert (rc, out) == (0, "ok")
    fp = [openssl("x509", "-in", name, "-noout", "-fingerprint", "-sha256", "-subject",
                  cwd=keypair) for name in ("cert.pem", "out-cert.pem")]
    assert fp[1].returncode == 0, fp[1].stderr
    assert fp[0].stdout == fp[1].stdout
    # the key is written unencrypted, whole, and belongs to the certificate
    check = openssl("pkey", "-in", "out-key.pem", "-check", "-noout", cwd=keypair)
    assert check.returncode == 0 and "Key is valid" in check.stdout + check.stderr, check.stderr
    pub = [openssl(*args, cwd=keypair).stdout for args in (
        ("x509", "-in", "out-cert.pem", "-noout", "-pubkey"),
        ("pkey", "-in", "out-key.pem", "-pubout"))]
    assert pub[0] and pub[0] == pub[1]


def test_wrong_pass_phrase_is_an_error_and_writes_nothing(keypair):
    rc, out = driver("savepem", "cert.pem", "key.pem", "wrong", "out-cert.pem", "out-key.pem",
                     cwd=keypair)
    assert rc == 1
    lines = [l for l in out.replace("\r", "").split("\n")]
    assert lines[:2] == ["error EX509Exception: ", 'Error reading private key file "key.pem"']
    assert "bad decrypt" in out  # the library's own reason follows
    assert not (keypair / "out-cert.pem").exists()


# ---- the TLS client socket against openssl s_server and a Python ssl server ----------------

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("sslfix"))


class SServer:
    """openssl s_server on 127.0.0.1 with the fixtures' server certificate."""

    def __init__(self, certs, *args, cert="server.pem", key="server-plain.key"):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", cert,
             "-key", key, *args], cwd=certs, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=dict(os.environ, OPENSSL_CONF="/dev/null"))
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            time.sleep(0.05)
        # the probe above was a connection too
        self.output = b""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.output = self.proc.communicate(timeout=10)[0]
        return self.output.decode("latin-1")


def client(certs, port, *opts, timeout=TIMEOUT):
    rc, out = driver("client", "127.0.0.1", str(port), *opts, cwd=certs)
    return rc, [l.strip() for l in out.replace("\r", "").split("\n") if l.strip()]


def handshake(lines):
    return [l for l in lines if l.startswith("handshake ")]


@pytest.fixture
def get_request(tmp_path):
    p = tmp_path / "get.txt"
    p.write_bytes(b"GET / HTTP/1.0\r\n\r\n")
    return p


@pytest.mark.i686
@pytest.mark.parametrize("proto,version", [("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2")])
def test_client_gets_a_page_from_s_server(certs, get_request, tmp_path, proto, version):
    srv = SServer(certs, "-www", proto, "-naccept", "2")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", f"send={get_request}",
                           f"out={tmp_path / 'page'}")
    finally:
        srv.stop()
    assert rc == 0, lines
    hs = handshake(lines)
    assert len(hs) == 1 and hs[0].startswith(f"handshake 0 {version} "), lines
    assert "peer=www.example.test verify=0" in hs[0]
    page = (tmp_path / "page").read_bytes()
    assert page.startswith(b"HTTP/1.0 200 ok")
    # s_server's page names the cipher it negotiated: the same as ours
    cipher = hs[0].split()[3]
    assert cipher.encode() in page
    assert lines[-3:] == ["closed 0", f"received {len(page)}", "end"]


def test_session_is_reused_through_the_client_session_events(certs, get_request):
    srv = SServer(certs, "-www", "-tls1_2", "-naccept", "3")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", f"send={get_request}", "runs=2")
    finally:
        srv.stop()
    assert rc == 0, lines
    hs = handshake(lines)
    assert [h.split()[4] for h in hs] == ["reused=0", "reused=1"], lines


def test_renegotiation_started_by_the_client(certs, get_request, tmp_path):
    srv = SServer(certs, "-www", "-tls1_2", "-client_renegotiation", "-naccept", "2")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", "reneg=1", f"send={get_request}",
                           f"out={tmp_path / 'page'}")
    finally:
        srv.stop()
    assert rc == 0, lines
    assert "reneg started" in lines
    assert len(handshake(lines)) == 2 and all(h.startswith("handshake 0 ") for h in handshake(lines))
    assert (tmp_path / "page").read_bytes().startswith(b"HTTP/1.0 200 ok")


def test_client_certificate_on_request(certs, get_request, tmp_path):
    srv = SServer(certs, "-www", "-Verify", "1", "-CAfile", "ca.pem", "-naccept", "2")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", "cert=server.pem", "key=server.key",
                           "pass=s3cret", f"send={get_request}", f"out={tmp_path / 'page'}")
    finally:
        out = srv.stop()
    assert rc == 0, lines
    assert "certrequest" in lines
    assert handshake(lines)[0].startswith("handshake 0 ")
    assert (tmp_path / "page").read_bytes().startswith(b"HTTP/1.0 200 ok")
    assert "www.example.test" in out  # s_server saw our certificate's subject


def test_server_that_does_not_verify_fails_the_handshake(certs, get_request):
    srv = SServer(certs, "-www", "-naccept", "2", cert="cnonly.pem", key="cnonly.key")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", f"send={get_request}")
    finally:
        srv.stop()
    assert rc == 0, lines
    assert any(l.startswith("verify 0 ") for l in lines), lines
    assert handshake(lines) == [handshake(lines)[0]] and handshake(lines)[0].startswith(
        "handshake 1 "), lines
    assert "received 0" in lines and any(l.startswith("closed ") for l in lines)


def listener(rcvbuf=None):
    """A listening socket on 127.0.0.1 (a port the system picks) for one connection."""
    lsock = socket.socket()
    if rcvbuf:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(TIMEOUT)
    return lsock


def server_context(certs, minimum=None, maximum=None):
    """A Python ssl server context with the fixtures' server certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
    return ctx


def test_close_during_the_handshake(certs):
    """A peer that reads the hello and closes: the handshake ends with an error, then the
    session closes."""
    lsock = listener()

    def peer():
        try:
            c, _ = lsock.accept()
            c.recv(4096)
            c.close()
        except OSError:
            pass

    t = threading.Thread(target=peer, daemon=True)
    t.start()
    try:
        rc, lines = client(certs, lsock.getsockname()[1], "ca=ca.pem")
    finally:
        lsock.close()
        t.join(5)
    assert rc == 0, lines
    events = [l.split()[0] for l in lines if l.split()[0] in ("handshake", "closed")]
    assert events == ["handshake", "closed"], lines
    assert handshake(lines)[0].startswith("handshake 1 ")


def echo_server(certs, protocol):
    """A Python ssl server on 127.0.0.1 that echoes one connection until the client's
    close_notify, then closes; returns (port, thread, result dict)."""
    ctx = server_context(certs, protocol, protocol)
    lsock = listener()
    result = {"received": hashlib.sha256(), "count": 0}

    def run():
        try:
            raw, _ = lsock.accept()
            raw.settimeout(TIMEOUT)
            with ctx.wrap_socket(raw, server_side=True) as c:
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    result["received"].update(d)
                    result["count"] += len(d)
                    c.sendall(d)
                try:
                    c.unwrap()
                except (ssl.SSLError, OSError):
                    pass
        except (OSError, ssl.SSLError) as e:
            result["error"] = repr(e)
        finally:
            lsock.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return lsock.getsockname()[1], t, result


@pytest.mark.parametrize("protocol,opts", [
    (ssl.TLSVersion.TLSv1_3, []),
    (ssl.TLSVersion.TLSv1_2, ["sndbuf=4096"]),  # partial sends: cipher text must keep order
])
def test_eight_megabytes_each_way(certs, tmp_path, protocol, opts):
    payload = tmp_path / "payload"
    data = os.urandom(8 << 20)
    payload.write_bytes(data)
    port, t, result = echo_server(certs, protocol)
    rc, lines = client(certs, port, "ca=ca.pem", f"send={payload}", f"out={tmp_path / 'back'}",
                       f"expect={len(data)}", "timeout=25000", *opts)
    t.join(TIMEOUT)
    if rc:
        print("\n".join(l for l in lines if "recv(" not in l)[-3000:])
        print(result)
    assert rc == 0, lines
    assert "error" not in result, result
    want = hashlib.sha256(data).hexdigest()
    assert result["count"] == len(data) and result["received"].hexdigest() == want
    assert hashlib.sha256((tmp_path / "back").read_bytes()).hexdigest() == want
    assert "sent 0" in lines and "closed 0" in lines


@pytest.mark.parametrize("proto", ["-tls1_3", "-tls1_2"])
def test_server_mode_echoes_to_s_client(certs, proto):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} not built (set UPD_BUILD_DIR)", pytrace=False)
    data = os.urandom(100_000).hex().encode() + b"\n"  # 200 KB of text
    srv = subprocess.Popen([str(WINE_RUN), str(DRIVER), "serve", "server.pem", "server-plain.key",
                            "timeout=20000", f"closeafter={len(data)}"], cwd=certs, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = srv.stdout.readline().decode().strip()
        assert first.startswith("listening "), first
        port = first.split()[1]
        # s_client keeps reading after its input ended, until our server closes
        cli = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", proto,
                              "-CAfile", "ca.pem", "-brief", "-ign_eof"],
                             cwd=certs, input=data, capture_output=True, timeout=TIMEOUT,
                             env=dict(os.environ, OPENSSL_CONF="/dev/null"))
        rest = srv.communicate(timeout=TIMEOUT)[0].decode().replace("\r", "").split("\n")
    finally:
        if srv.poll() is None:
            srv.kill()
    ours = [l for l in rest if l.startswith("handshake ")]
    assert len(ours) == 1 and ours[0].startswith("handshake 0 "), rest
    _, _, version, cipher = ours[0].split()
    theirs = cli.stderr.decode()
    assert f"Protocol version: {version}" in theirs and f"Ciphersuite: {cipher}" in theirs, theirs
    assert "Verification: OK" in theirs
    assert cli.stdout == data
    assert f"closed 0 echoed {len(data)}" in rest, rest


@pytest.mark.parametrize("notify", [True, False])
def test_peer_close_with_and_without_close_notify(certs, tmp_path, notify):
    """The server sends a reply and closes, once after its close_notify and once without one
    (the TCP connection just ends). The data arrives either way; the session closes cleanly
    only after the close_notify, which our own answers. Without it nothing shows that the
    stream was not cut (the truncation attack): the close is an error."""
    ctx = server_context(certs)
    # Python ignores a missing close_notify by default; here its absence must show
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    lsock = listener()
    reply = os.urandom(50_000)
    result = {}

    def run():
        try:
            raw, _ = lsock.accept()
            raw.settimeout(TIMEOUT)
            c = ctx.wrap_socket(raw, server_side=True)
            c.sendall(reply)
            if notify:
                c.unwrap().close()  # returns once our close_notify came back
                result["answered"] = True
            else:
                raw2 = socket.socket(fileno=c.detach())  # no close_notify, just the TCP close
                raw2.close()
        except (OSError, ssl.SSLError) as e:
            result["error"] = repr(e)
        finally:
            lsock.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    rc, lines = client(certs, lsock.getsockname()[1], "ca=ca.pem", f"out={tmp_path / 'got'}")
    t.join(TIMEOUT)
    assert rc == 0, lines
    assert (tmp_path / "got").read_bytes() == reply
    assert "error" not in result, result
    closed = [l for l in lines if l.startswith("closed ")]
    if notify:
        assert result.get("answered") and closed == ["closed 0"], (result, lines)
    else:
        assert closed == ["closed 10053"], lines


def test_destroying_a_socket_that_holds_decrypted_data_closes_at_once(certs):
    """Our client reads nothing of the server's reply, so the reply waits decrypted inside the
    socket; the socket is destroyed while the process lives on: the server sees the connection
    end right away, not when the process ends."""
    ctx = server_context(certs)
    lsock = listener()
    result = {}
    freed = threading.Event()

    def run():
        try:
            raw, _ = lsock.accept()
            with ctx.wrap_socket(raw, server_side=True) as c:
                c.sendall(os.urandom(50_000))
                freed.wait(TIMEOUT)
                c.settimeout(5)
                t0 = time.monotonic()
                try:
                    result["read"] = c.recv(100)
                except (OSError, ssl.SSLError) as e:  # a reset or a ragged end counts too
                    result["read"] = repr(e)
                result["after"] = time.monotonic() - t0
        except (OSError, ssl.SSLError) as e:
            result["error"] = repr(e)
        finally:
            lsock.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    proc = subprocess.Popen([str(WINE_RUN), str(DRIVER), "client", "127.0.0.1",
                             str(lsock.getsockname()[1]), "ca=ca.pem", "hold=1"], cwd=certs,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    lines = []
    try:
        for raw_line in proc.stdout:
            lines.append(raw_line.decode("latin-1").strip())
            if lines[-1] == "freed":
                freed.set()
                break
        t.join(TIMEOUT)
        alive = proc.poll() is None  # still running: the close did not come from its exit
    finally:
        try:  # ends its stdin: the driver exits
            rest = proc.communicate(timeout=TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            proc.kill()
            rest = proc.communicate()[0]
    lines += rest.decode("latin-1").replace("\r", "").split()
    assert any(l.startswith("holding ") for l in lines), lines
    assert "freed" in lines and alive, lines
    assert "error" not in result, result
    # recv timed out (5 s) as an exception "timed out" if the connection stayed open
    assert "timed out" not in str(result.get("read")), result
    assert result["after"] < 4, result


class Lines:
    """The driver's output read line by line on a thread, so a test waits for an event line
    with a time-out instead of sleeping."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("latin-1").strip())
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the end of the output
            self.cond.notify_all()

    def wait(self, pred, timeout=TIMEOUT):
        with self.cond:
            ok = self.cond.wait_for(lambda: pred(self.lines) or None in self.lines, timeout)
            return bool(ok) and pred(self.lines)

    def text(self):
        with self.cond:
            return [l for l in self.lines if l]


def test_renegotiation_started_by_the_server(certs):
    """s_server renegotiates when a line "r" comes alone on its stdin. It reads its stdin only
    between its own socket reads and takes the command only when the read brings nothing but
    "r\\n", so the command is given once our handshake is done, and the data follows only
    after the second handshake."""
    srv = SServer(certs, "-tls1_2", "-naccept", "2")  # the probe takes the first accept
    drv = subprocess.Popen([str(WINE_RUN), str(DRIVER), "client", "127.0.0.1", str(srv.port),
                            "ca=ca.pem", "expect=20"], cwd=certs, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = Lines(drv.stdout)
    hs = lambda ls: [l for l in ls if l and l.startswith("handshake ")]
    try:
        assert out.wait(lambda ls: len(hs(ls)) >= 1), out.text()
        srv.proc.stdin.write(b"r\n")
        srv.proc.stdin.flush()
        assert out.wait(lambda ls: len(hs(ls)) >= 2), out.text()
        srv.proc.stdin.write(b"after renegotiation\n")
        srv.proc.stdin.flush()
        rc = drv.wait(TIMEOUT)
        out.thread.join(TIMEOUT)
    finally:
        if drv.poll() is None:
            drv.kill()
        log = srv.stop()
    lines = out.text()
    assert rc == 0, lines
    assert [h.split()[:3] for h in hs(lines)] == [["handshake", "0", "TLSv1.2"]] * 2, lines
    assert "SSL_do_handshake -> 1" in log, log  # the server itself started the second one
    assert lines[-3:] == ["closed 0", "received 20", "end"], lines


def test_partial_sends_to_a_slow_reader_keep_order_and_finish(certs, tmp_path):
    """A 4 KB send buffer on our side and a small window on a peer that reads 2 KB at a time
    with a pause: most sends are partial. The cipher text must arrive in order (a record
    overtaking the queued tail of another is a bad record MAC), and the tail of a partial send
    must go out without a new FD_WRITE (Winsock sends none after a partial send)."""
    data = os.urandom(2 << 20)
    (tmp_path / "payload").write_bytes(data)
    ctx = server_context(certs, maximum=ssl.TLSVersion.TLSv1_2)
    lsock = listener(rcvbuf=4096)  # the accepted socket inherits the small buffer
    result = {"hash": hashlib.sha256(), "count": 0}

    def run():
        try:
            raw, _ = lsock.accept()
            raw.settimeout(TIMEOUT)
            with ctx.wrap_socket(raw, server_side=True) as c:
                while result["count"] < len(data):
                    d = c.recv(2048)
                    if not d:
                        break
                    result["hash"].update(d)
                    result["count"] += len(d)
                    time.sleep(0.0005)
                c.sendall(b"all read")
                c.recv(10)  # until our close
        except (OSError, ssl.SSLError) as e:
            result["error"] = repr(e)
        finally:
            lsock.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    rc, lines = client(certs, lsock.getsockname()[1], "ca=ca.pem",
                       f"send={tmp_path / 'payload'}", "expect=8", "sndbuf=4096")
    t.join(TIMEOUT)
    assert "error" not in result, result
    assert result["count"] == len(data), (result, lines)
    assert result["hash"].hexdigest() == hashlib.sha256(data).hexdigest()
    assert rc == 0, lines
    assert "sent 0" in lines and "closed 0" in lines and "received 8" in lines, lines


def test_server_session_events_resume_a_session(certs, tmp_path):
    """Our server keeps its sessions only through its session events: s_client's first
    connection stores one (svnew), its second offers it back and is resumed from there
    (svget found)."""
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} not built (set UPD_BUILD_DIR)", pytrace=False)
    srv = subprocess.Popen([str(WINE_RUN), str(DRIVER), "serve", "server.pem", "server-plain.key",
                            "timeout=20000", "closeafter=6", "clients=2", "svcache=1"], cwd=certs,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    sess = tmp_path / "sess.pem"
    try:
        first = srv.stdout.readline().decode().strip()
        assert first.startswith("listening "), first
        port = first.split()[1]
        clients = []
        for sess_opt in (["-sess_out", str(sess)], ["-sess_in", str(sess)]):
            # no tickets: the session is found by its id, through our events
            clients.append(subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2", "-no_ticket",
                 "-CAfile", "ca.pem", "-ign_eof", *sess_opt], cwd=certs, input=b"hello\n",
                capture_output=True, timeout=TIMEOUT, env=dict(os.environ, OPENSSL_CONF="/dev/null")))
        rest = srv.communicate(timeout=TIMEOUT)[0].decode().replace("\r", "").split("\n")
    finally:
        if srv.poll() is None:
            srv.kill()
    assert srv.returncode == 0, (srv.returncode, rest)
    assert [c.stdout.count(b"hello\n") for c in clients] == [1, 1]
    assert b"New, TLSv1.2" in clients[0].stdout and b"Reused, TLSv1.2" in clients[1].stdout
    events = [l.split() for l in rest if l.split() and l.split()[0] in ("svnew", "svget",
                                                                          "handshake")]
    assert [e[0] for e in events] == ["svnew", "handshake", "svget", "handshake"], rest
    assert events[2][1:] == [events[0][1], "found"], rest
    assert [events[1][-1], events[3][-1]] == ["reused=0", "reused=1"], rest


@pytest.mark.parametrize("end", ["abort", "close"])
@pytest.mark.parametrize("where", ["verify", "certreq"])
def test_ending_the_socket_inside_a_tls_handler(certs, where, end):
    """OnSslVerifyPeer and OnSslCliCertRequest run inside OpenSSL. Abort or Close there ends
    the socket once the library's call has returned: no crash, no silent connection, and the
    session closes at once (a close during the handshake fails it with 10053)."""
    args = ["-Verify", "1", "-CAfile", "ca.pem"] if where == "certreq" else []
    srv = SServer(certs, "-www", "-naccept", "2", *args)
    opts = ["cert=server.pem", "key=server.key", "pass=s3cret"] if where == "certreq" else []
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", f"in={where}", f"end={end}", *opts)
    finally:
        srv.stop()
    assert rc == 0, lines  # neither a crash nor the driver's time-out
    assert lines.count(f"ending in {where}") == 1, lines
    closed = [l for l in lines if l.startswith("closed ")]
    if end == "abort":
        assert closed == ["closed 0"] and not handshake(lines), lines
    else:
        assert closed == ["closed 10053"], lines
        assert [h.split()[1] for h in handshake(lines)] == ["1"], lines


@pytest.mark.parametrize("accept", [False, True])
def test_a_certificate_for_another_host_fails_as_a_bad_chain_does(certs, get_request, accept):
    """The server's certificate names www.example.test, the client asks for other.test: the
    verify handler sees the mismatch (error 62) as it sees a chain's fault, and the handshake
    fails unless the handler lets it through."""
    srv = SServer(certs, "-www", "-naccept", "2")
    opts = ["accept=1"] if accept else []
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", "host=other.test",
                           f"send={get_request}", *opts)
    finally:
        srv.stop()
    assert rc == 0, lines
    assert "verify 0 www.example.test 62" in lines, lines
    assert [h.split()[1] for h in handshake(lines)] == ["0" if accept else "1"], lines


@pytest.mark.parametrize("protocol", ["TLSv1.2", "TLSv1.3"])
def test_sessions_are_resumed_on_nginx(tmp_path, certs, get_request, protocol):
    """Three connections in a row, each offering the session of the one before through the
    client session events: nginx resumes the second and the third, in TLS 1.3 from the tickets
    it sends after the handshake."""
    from loopback_peers import nginx_argv, nginx_conf, wait_port
    port = free_port()
    d = tmp_path / "nginx"
    d.mkdir()
    nginx_conf(d, f"""listen 127.0.0.1:{port} ssl;
        ssl_certificate {certs / 'server.pem'};
        ssl_certificate_key {certs / 'server-plain.key'};
        ssl_protocols {protocol};
        ssl_session_cache shared:tls:1m;
        location / {{ return 200 "ok\\n"; }}""", log="$ssl_protocol $ssl_session_reused")
    proc = subprocess.Popen(nginx_argv(d), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        rc, lines = client(certs, port, "ca=ca.pem", f"send={get_request}", "runs=3",
                           "host=www.example.test")
    finally:
        proc.terminate()
        proc.wait(10)
    assert rc == 0, lines
    assert [h.split()[4] for h in handshake(lines)] == ["reused=0", "reused=1", "reused=1"], lines
    assert "newsession reused=0" in lines, lines
    log = (d / "access.log").read_text().split()
    assert log == [protocol, ".", protocol, "r", protocol, "r"], log


@pytest.mark.parametrize("host,ok", [("mirror.test", True), ("www.example.test", False)])
def test_peer_certificates_are_of_the_sockets_certificate_class(certs, get_request, host, ok):
    """X509Class: the certificates the verify handler and the handshake's end see are of the
    application's own class, and that class's name check is the one the handshake asks: it
    names mirror.test alone, so the server's www.example.test certificate passes for
    mirror.test and fails for its own name."""
    srv = SServer(certs, "-www", "-naccept", "2")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", f"host={host}", "x509class=mirror.test",
                           f"send={get_request}")
    finally:
        srv.stop()
    assert rc == 0, lines
    assert "verifyclass TOwnX509" in lines and "peerclass TOwnX509" in lines, lines
    if not ok:
        assert "verify 0 www.example.test 62" in lines, lines
    assert [h.split()[1] for h in handshake(lines)] == ["0" if ok else "1"], lines


def test_server_name_with_a_final_dot(certs, get_request):
    """A host written with its final dot is the same host: the hello names it without the dot
    (RFC 6066 leaves it out), and the certificate's DNS name localhost matches it."""
    names = []
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(certs / "names-good.pem"), str(certs / "server-plain.key"))
    ctx.sni_callback = lambda sock, name, _: names.append(name)
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(TIMEOUT)

    def serve():
        try:
            conn, _ = lsock.accept()
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(4096)
                tls.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")
        except OSError:
            pass

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        rc, lines = client(certs, lsock.getsockname()[1], "ca=ca.pem", "host=localhost.",
                           f"send={get_request}")
    finally:
        try:
            lsock.shutdown(socket.SHUT_RDWR)  # wakes an accept still waiting
        except OSError:
            pass
        lsock.close()
        t.join(10)
    assert rc == 0, lines
    assert names == ["localhost"], names
    assert [h.split()[1] for h in handshake(lines)] == ["0"], lines


# ---- sessions kept to their host; ending while data, a ticket and data wait ------------------

@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
@pytest.mark.parametrize("second,ok", [("www.example.test", True), ("other.test", False)])
def test_a_session_is_offered_only_to_the_host_it_was_made_for(certs, get_request, proto,
                                                                 second, ok):
    """The client's session handler offers the last session it got to every connection, as a
    simple application cache does. The server's certificate names www.example.test, not
    other.test: a resumed session skips the certificate check, so a session of
    www.example.test resumed for other.test would let a certificate of another host pass. It
    is offered only to its own host; for the other, a full handshake checks the certificate."""
    srv = SServer(certs, "-www", proto, "-naccept", "3")
    try:
        rc, lines = client(certs, srv.port, "ca=ca.pem", "host=www.example.test",
                           f"send={get_request}", "runs=2", f"host2={second}")
    finally:
        srv.stop()
    assert rc == 0, lines
    hs = handshake(lines)
    assert len(hs) == 2 and hs[0].startswith("handshake 0 ") and "reused=0" in hs[0], lines
    assert "newsession reused=0" in lines, lines  # the first connection gave a session
    if ok:
        assert hs[1].startswith("handshake 0 ") and "reused=1" in hs[1], lines
    else:
        assert hs[1].startswith("handshake 1 "), lines
        # the full handshake saw the certificate of another host
        assert "verify 0 www.example.test 62" in lines[lines.index(hs[0]):], lines


def test_a_session_is_not_offered_to_another_port_of_its_host(tmp_path, certs, get_request):
    """nginx serves one site on two ports with one session cache, so a session made on one port
    would resume on the other. The client's handler offers its last session every time: the
    session of the first port is not offered on the second (a full handshake), the second
    port's own session is."""
    from loopback_peers import nginx_argv, nginx_conf, wait_port
    ports = [free_port(), free_port()]
    d = tmp_path / "nginx"
    d.mkdir()
    nginx_conf(d, f"""listen 127.0.0.1:{ports[0]} ssl;
        listen 127.0.0.1:{ports[1]} ssl;
        ssl_certificate {certs / 'server.pem'};
        ssl_certificate_key {certs / 'server-plain.key'};
        ssl_session_cache shared:tls:1m;
        location / {{ return 200 "ok\\n"; }}""", log="$server_port $ssl_session_reused")
    proc = subprocess.Popen(nginx_argv(d), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(ports[0], proc)
        wait_port(ports[1], proc)
        rc, lines = client(certs, ports[0], "ca=ca.pem", f"send={get_request}", "runs=3",
                           "host=www.example.test", f"port2={ports[1]}")
    finally:
        proc.terminate()
        proc.wait(10)
    assert rc == 0, lines
    assert [h.split()[4] for h in handshake(lines)] == ["reused=0", "reused=0", "reused=1"], lines
    log = (d / "access.log").read_text().split()
    assert log == [str(ports[0]), ".", str(ports[1]), ".", str(ports[1]), "r"], log


LIBSSL = None


def ssl_pointer(obj):
    """The library's SSL object behind a Python ssl.SSLObject: CPython keeps it right after
    the object's header and its socket reference. Checked through the library itself."""
    global LIBSSL
    import ctypes
    if LIBSSL is None:
        LIBSSL = ctypes.CDLL("libssl.so.3")  # the library Python's ssl module runs on
        for name in ("SSL_new_session_ticket", "SSL_is_server", "SSL_version"):
            getattr(LIBSSL, name).argtypes = [ctypes.c_void_p]
    size = ctypes.sizeof(ctypes.c_void_p)
    p = ctypes.c_void_p.from_address(id(obj._sslobj) + 3 * size).value
    assert p and LIBSSL.SSL_is_server(p) == 1 and LIBSSL.SSL_version(p) == 0x304, \
        "no SSL object found behind Python's ssl object"
    return p


class TicketFlightServer:
    """A TLS 1.3 server on 127.0.0.1 (Python's ssl over memory BIOs) that answers the handshake
    without a ticket, then sends the parts with a session ticket between each two in one TCP
    write, and reads until the client's connection ends. Python's ssl has no call for a ticket
    after the handshake: the library's own SSL_new_session_ticket is called through ctypes.
    With `certreq`, one connection per entry, in turn; those marked True ask for a client
    certificate. `results` holds one dict per connection, `result` the first."""

    def __init__(self, certs, *parts, certreq=(False,)):
        self.certs, self.parts, self.certreq = certs, parts, certreq
        self.lsock = listener()
        self.port = self.lsock.getsockname()[1]
        self.results = []
        self.result = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            for ask in self.certreq:
                self.results.append({} if self.results else self.result)
                raw, _ = self.lsock.accept()
                with raw:
                    self.serve(raw, ask, self.results[-1])
        except OSError as e:
            self.result["error"] = repr(e)
        finally:
            self.lsock.close()

    def serve(self, raw, ask, result):
        ctx = server_context(self.certs, ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)
        ctx.num_tickets = 0
        if ask:
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(str(self.certs / "ca.pem"))
        try:
            raw.settimeout(TIMEOUT)
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = ctx.wrap_bio(inc, out, server_side=True)
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    if out.pending:
                        raw.sendall(out.read())
                    d = raw.recv(65536)
                    if not d:
                        raise EOFError("the client left during the handshake")
                    inc.write(d)
            ptr = ssl_pointer(obj)
            for i, part in enumerate(self.parts):
                if i:  # the ticket goes out first, with the next write
                    result["ticket"] = LIBSSL.SSL_new_session_ticket(ptr)
                obj.write(part)
            raw.sendall(out.read())
            while True:
                # what came with the end of the handshake is read first
                try:
                    while obj.read(65536):
                        pass
                    result["close_notify"] = True  # the read found the client's close_notify
                except ssl.SSLWantReadError:
                    pass
                try:
                    d = raw.recv(65536)
                except OSError:  # a reset after the close counts as its end too
                    break
                if not d:
                    break
                inc.write(d)
        except (OSError, ssl.SSLError, EOFError, AssertionError) as e:
            result["error"] = repr(e)


@pytest.mark.parametrize("read", [16384, 65536])
def test_close_in_the_new_session_handler_delivers_every_byte(certs, tmp_path, read):
    """A TLS 1.3 server sends 16 KB, a ticket and 5,000 bytes in one flight. The ticket reaches
    OnSslCliNewSession in the middle of the application's read, and the handler calls Close:
    as a Close outside the handler, the clear text already decrypted (in the reader's buffer or
    still waiting) is delivered first, then the session closes cleanly."""
    first, second = os.urandom(16384), os.urandom(5000)
    srv = TicketFlightServer(certs, first, second)
    rc, lines = client(certs, srv.port, "ca=ca.pem", "in=newsession", "end=close",
                       f"read={read}", f"out={tmp_path / 'got'}")
    srv.thread.join(TIMEOUT)
    assert "error" not in srv.result, srv.result
    assert srv.result.get("ticket") == 1, srv.result
    assert rc == 0, lines
    assert lines.count("ending in newsession") == 1, lines
    assert (tmp_path / "got").read_bytes() == first + second, lines
    assert [l for l in lines if l.startswith("closed ")] == ["closed 0"], lines
    assert srv.result.get("close_notify"), srv.result  # a TLS close, not a cut


def runs_of(lines):
    """The driver's lines of a plan, cut at each "run K IN END" line."""
    runs = []
    for l in lines:
        if l.startswith("run "):
            runs.append([l])
        elif runs:
            runs[-1].append(l)
    return runs


HANDLERS = ["verify", "certreq", "newsession", "handshake"]
ENDS = ["abort", "close", "shutdown1", "shutdown2"]


def test_every_end_in_every_tls_handler_against_one_flight(certs, tmp_path):
    """Abort, Close, Shutdown(1) and Shutdown(2) in each handler (OnSslVerifyPeer,
    OnSslCliCertRequest and OnSslCliNewSession run inside OpenSSL, OnSslHandshakeDone outside),
    one connection each, against a TLS 1.3 peer that sends 100 bytes, a ticket, 100 bytes, a
    ticket and 100 bytes in one flight. Inside a handshake every end fails it (reported once,
    with 1; an abort reports no handshake); after it, the bytes received are the peer's in order
    with none missing, the handshake is reported good once, and a close or shutdown ends the
    session with the peer's close_notify. Exactly one close event each."""
    parts = [bytes([65 + i]) * 100 for i in range(3)]
    stream = b"".join(parts)
    plan = [(w, e) for w in HANDLERS for e in ENDS]
    srv = TicketFlightServer(certs, *parts, certreq=[w == "certreq" for w, _ in plan])
    rc, lines = client(certs, srv.port, "ca=ca.pem", "cert=server.pem", "key=server.key",
                       "pass=s3cret", "plan=" + ",".join(f"{w}:{e}" for w, e in plan),
                       f"out={tmp_path / 'got'}")
    srv.thread.join(TIMEOUT)
    assert rc == 0, lines
    runs = runs_of(lines)
    assert [r[0] for r in runs] == [f"run {i} {w} {e}" for i, (w, e) in enumerate(plan)], lines
    failures = []
    for i, ((where, end), run) in enumerate(zip(plan, runs)):
        got = (tmp_path / f"got.{i}").read_bytes()
        peer = srv.results[i]
        closed = [l for l in run if l.startswith("closed ")]
        hs = [h.split()[:3] for h in handshake(run)]
        ok = "ending in " + where in run and len(closed) == 1
        if where in ("verify", "certreq"):
            ok = ok and got == b"" and closed == ["closed 0" if end == "abort" else "closed 10053"]
            ok = ok and [h[:2] for h in hs] == ([] if end == "abort" else [["handshake", "1"]])
            ok = ok and "error" in peer  # the peer saw the handshake fail
        else:
            ok = ok and hs == [["handshake", "0", "TLSv1.3"]] and closed == ["closed 0"]
            ok = ok and got == stream[:len(got)]  # in order, none missing
            if where == "newsession":
                # The ticket came after the first 100 bytes: those were read before the
                # handler ran, and a close delivers the rest, decrypted or not yet.
                ok = ok and len(got) >= (len(stream) if end == "close" else 100)
            if end != "abort":
                ok = ok and peer.get("close_notify") and "error" not in peer
        if not ok:
            failures.append(f"{where} {end}: {len(got)} bytes, peer {peer}, " + " | ".join(run))
    assert not failures, "\n".join(failures)


def test_reset_in_every_tls_handler_ends_the_session(certs, tmp_path):
    """ResetSSL in each handler, one connection each, against the TLS 1.3 flight of the test
    above. Inside the library's call (verify, certreq, newsession) the reset waits until the
    call has returned; in OnSslHandshakeDone until the handler has. Then the session is gone
    and so is the link: a handshake still under way is reported failed, never good, and the
    close comes once with 10053; the bytes received before are the peer's, in order. No hang
    (the driver's time-out) and no crash."""
    parts = [bytes([65 + i]) * 100 for i in range(3)]
    stream = b"".join(parts)
    srv = TicketFlightServer(certs, *parts, certreq=[w == "certreq" for w in HANDLERS])
    rc, lines = client(certs, srv.port, "ca=ca.pem", "cert=server.pem", "key=server.key",
                       "pass=s3cret", "plan=" + ",".join(f"{w}:reset" for w in HANDLERS),
                       f"out={tmp_path / 'got'}", "timeout=6000")
    srv.thread.join(TIMEOUT)
    assert rc == 0, lines
    runs = runs_of(lines)
    assert [r[0] for r in runs] == [f"run {i} {w} reset" for i, w in enumerate(HANDLERS)], lines
    failures = []
    for i, (where, run) in enumerate(zip(HANDLERS, runs)):
        got = (tmp_path / f"got.{i}").read_bytes()
        closed = [l for l in run if l.startswith("closed ")]
        hs = [h.split()[1] for h in handshake(run)]
        ok = run.count("ending in " + where) == 1 and closed == ["closed 10053"]
        ok = ok and got == stream[:len(got)]
        # the handshake's end is reported once: failed when the reset came inside it
        ok = ok and hs == (["1"] if where in ("verify", "certreq") else ["0"])
        if where in ("verify", "certreq"):
            ok = ok and got == b"" and "error" in srv.results[i]
        if not ok:
            failures.append(f"{where}: {len(got)} bytes, peer {srv.results[i]}, " + " | ".join(run))
    assert not failures, "\n".join(failures)


def test_one_way_shutdown_with_peer_data_unread(certs):
    """After a good TLS 1.3 handshake, data, a ticket and data wait unread when the client
    shuts its side down (Shutdown(1)): the shutdown completes without error, the handshake is
    reported once and as good, and the session closes without error."""
    srv = TicketFlightServer(certs, os.urandom(16384), os.urandom(5000))
    rc, lines = client(certs, srv.port, "ca=ca.pem", "shutdown=1")
    srv.thread.join(TIMEOUT)
    assert "error" not in srv.result, srv.result
    assert rc == 0, lines
    assert "shutting down" in lines, lines
    assert [h.split()[:3] for h in handshake(lines)] == [["handshake", "0", "TLSv1.3"]], lines
    assert "shutdown 0 0" in lines, lines
    assert [l for l in lines if l.startswith("closed ")] == ["closed 0"], lines
    assert srv.result.get("close_notify"), srv.result


@pytest.mark.parametrize("verify,ca,ok", [
    ("True", "ca.pem", True),
    ("False", "ca.pem", True),
    ("True", "cnonly.pem", False),  # a CA file that did not issue the server's certificate
])
def test_context_and_socket_read_from_a_form(certs, tmp_path, verify, ca, ok):
    """A TSslContext and a TSslWSocket streamed from a form, as a program's form holds them:
    the socket's address, port, TLS switch and context reference, and the context's CA file,
    verification and cipher list, all act in a real handshake with s_server."""
    srv = SServer(certs, "-www", "-tls1_2", "-naccept", "2")
    cipher = "ECDHE-RSA-AES128-GCM-SHA256"
    form = tmp_path / "form.txt"
    form.write_text(f"""object Root: TFormRoot
  object Ctx: TSslContext
    SslCAFile = '{ca}'
    SslVerifyPeer = {verify}
    SslVersionMethod = sslV23_CLIENT
    SslCipherList = '{cipher}'
  end
  object Sock: TSslWSocket
    Addr = '127.0.0.1'
    Port = '{srv.port}'
    SslEnable = True
    SslContext = Ctx
  end
end
""")
    try:
        rc, out = driver("form", str(form), cwd=certs)
    finally:
        srv.stop()
    lines = [l.strip() for l in out.replace("\r", "").split("\n") if l.strip()]
    assert rc == 0, lines
    verified = [l for l in lines if l.startswith("verify ")]
    if not ok:
        assert [h.split()[1] for h in handshake(lines)] == ["1"], lines
        assert verified and verified[0].startswith("verify 0 "), lines
        return
    peer = "www.example.test" if verify == "True" else ""
    assert handshake(lines) == [f"handshake 0 TLSv1.2 {cipher} peer={peer}".strip()], lines
    assert bool(verified) == (verify == "True"), lines
    assert lines[-1] != "received 0" and lines[-1].startswith("received "), lines
