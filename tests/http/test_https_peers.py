"""TSslHttpCli against nginx with TLS on loopback (certificates made by the test with the
system's openssl), through the driver program httpdrive.exe (option ca= makes it the TLS
client); and a plain THttpCli given an https URL.
Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN.
"""
import hashlib
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from test_http_peers import Peer, drive, microsocks, start_nginx, start_tinyproxy, tinyproxy, tmp, winpath  # noqa: F401
from loopback_peers import free_port, make_certs, nginx_argv, nginx_conf


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("sslfix"))


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    (root / "file.bin").write_bytes(bytes(range(256)) * 4096)  # 1 MB
    return root


def nginx_tls(tmp_path, certs, www, cert="server.pem", key="server-plain.key"):
    return start_nginx(tmp_path / "nginx", f"""ssl_certificate {certs / cert};
        ssl_certificate_key {certs / key};
        root {www};
        location /post {{ return 200 "posted\\n"; }}""", log='"$request" $status $request_length', listen=" ssl")


def log_lines(peer):
    peer.stop()
    return peer.log.read_text().splitlines()


@pytest.mark.i686
def test_get_over_https(tmp_path, certs, www):
    peer = nginx_tls(tmp_path, certs, www)
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"),
                  out=winpath(tmp_path / "body"))
    finally:
        lines = log_lines(peer)
    req = d.requests[0]
    assert req["status"] == "200", d
    assert "SslHandshakeDone 0 www.example.test" in req["events"], d
    want = hashlib.sha256((www / "file.bin").read_bytes()).hexdigest()
    assert hashlib.sha256((tmp_path / "body").read_bytes()).hexdigest() == want
    assert [l.split(" ")[:3] for l in lines] == [['"GET', "/file.bin", 'HTTP/1.0"']]


class BodyHashServer:
    """An https server (Python's http.server and ssl) that reads each POST body whole and
    answers with its SHA-256; it records every request line."""

    def __init__(self, certs):
        import http.server
        import ssl
        import threading
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                seen.append((self.requestline, len(body)))
                reply = hashlib.sha256(body).hexdigest().encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.timeout = 10
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


def test_post_over_https_is_sent_once_after_the_handshake(tmp_path, certs):
    data = bytes(range(256)) * 400  # 100 KB
    body = tmp_path / "post.bin"
    body.write_bytes(data)
    srv = BodyHashServer(certs)
    try:
        d = drive(f"https://127.0.0.1:{srv.port}/post", "POST", ca=winpath(certs / "ca.pem"),
                  send=winpath(body), out=winpath(tmp_path / "reply"))
    finally:
        srv.stop()
    # the server closes without a close_notify; the reply was complete by its length
    assert d.requests[0]["status"] == "200" and d.requests[0]["error"] == "0", d
    assert (tmp_path / "reply").read_bytes() == hashlib.sha256(data).hexdigest().encode()
    assert srv.seen == [("POST /post HTTP/1.0", len(data))]  # once, whole


def test_server_that_does_not_verify_fails_at_once(tmp_path, certs, www):
    peer = nginx_tls(tmp_path, certs, www, cert="cnonly.pem", key="cnonly.key")
    start = time.time()
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"))
    finally:
        lines = log_lines(peer)
    req = d.requests[0]
    assert time.time() - start < 15
    assert req["status"] == "404" and req.get("reason") == "SSL handshake failed", d
    assert req["exception"] is not None, d
    assert lines == []  # no request reached the server


def test_plain_client_given_https_ends_at_once(tmp_path, certs, www):
    peer = nginx_tls(tmp_path, certs, www)
    start = time.time()
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", timeout=20)
    finally:
        lines = log_lines(peer)
    assert time.time() - start < 10, d
    req = d.requests[0]
    assert req["exception"] is not None and req["status"] != "200", d
    assert lines == [] or all(" 400 " in l for l in lines)  # no clear-text request got through


def test_get_over_https_through_an_http_proxy_tunnel(tmp_path, certs, www, tinyproxy):
    peer = nginx_tls(tmp_path, certs, www)
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"),
                  proxy=f"127.0.0.1:{tinyproxy.port}", out=winpath(tmp_path / "body"))
    finally:
        lines = log_lines(peer)
    assert d.requests[0]["status"] == "200", d
    assert (tmp_path / "body").read_bytes() == (www / "file.bin").read_bytes()
    # one request, inside the tunnel (the client names the absolute URL, as it does to a proxy)
    assert len(lines) == 1 and '/file.bin HTTP/1.0" 200' in lines[0], lines


def test_certificate_refused_inside_a_tunnel_is_a_failed_handshake(tmp_path, certs, www,
                                                                    tinyproxy):
    """Through a proxy's CONNECT tunnel, a certificate the client refuses ends the request as
    it does on a direct connection: a failed handshake, not a reply header cut short."""
    peer = nginx_tls(tmp_path, certs, www, cert="cnonly.pem", key="cnonly.key")
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"),
                  proxy=f"127.0.0.1:{tinyproxy.port}")
    finally:
        lines = log_lines(peer)
    req = d.requests[0]
    assert any(e.startswith("SslHandshakeDone 1") for e in req["events"]), d
    assert req["status"] == "404" and req.get("reason") == "SSL handshake failed", d
    assert req["exception"] is not None, d
    assert lines == []  # no request reached the server


def test_get_over_https_through_socks5(tmp_path, certs, www, microsocks):
    socks = microsocks()
    peer = nginx_tls(tmp_path, certs, www)
    try:
        d = drive(f"https://127.0.0.1:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"),
                  socks=f"127.0.0.1:{socks.port}", sockslevel="5",
                  out=winpath(tmp_path / "body"))
    finally:
        lines = log_lines(peer)
    assert d.requests[0]["status"] == "200", d
    assert (tmp_path / "body").read_bytes() == (www / "file.bin").read_bytes()
    assert len(lines) == 1, lines


def test_inactivity_timeout_during_a_stalled_handshake(certs):
    """A server that accepts the connection and never answers the hello."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    held = []

    def hold():
        try:
            lsock.settimeout(20)
            c, _ = lsock.accept()
            held.append(c)
        except OSError:
            pass

    t = threading.Thread(target=hold, daemon=True)
    t.start()
    start = time.time()
    try:
        d = drive(f"https://127.0.0.1:{lsock.getsockname()[1]}/x", ca=winpath(certs / "ca.pem"),
                  timeout=2)
    finally:
        for c in held:
            c.close()
        lsock.close()
        t.join(5)
    req = d.requests[0]
    assert 1.5 < time.time() - start < 15
    assert req["exception"] is not None and req.get("reason") == "Request aborted on timeout", d


def test_relocation_from_http_to_https_and_back(tmp_path, certs, www):
    tls = nginx_tls(tmp_path, certs, www)
    plain = start_nginx(tmp_path / "plain", f"""root {www};
        location /to-tls {{ return 302 https://127.0.0.1:{tls.port}/to-plain; }}""")
    plain_port = plain.port
    # the TLS server sends the client back to plain http for the file, on the same port
    tls.stop()
    conf = (tmp_path / "nginx" / "nginx.conf").read_text().replace(
        "location /post", f"location /to-plain {{ return 302 http://127.0.0.1:{plain_port}/file.bin; }}\n        location /post")
    (tmp_path / "nginx" / "nginx.conf").write_text(conf)
    tls = Peer(nginx_argv(tmp_path / "nginx"), tls.port)
    tls.log = tmp_path / "nginx" / "access.log"
    try:
        d = drive(f"http://127.0.0.1:{plain_port}/to-tls", ca=winpath(certs / "ca.pem"),
                  out=winpath(tmp_path / "body"))
    finally:
        plain.stop()
        lines = log_lines(tls)
    req = d.requests[0]
    assert req["status"] == "200" and req["relocations"] == "2", d
    assert (tmp_path / "body").read_bytes() == (www / "file.bin").read_bytes()
    assert [l.split(" ")[1] for l in lines] == ["/to-plain"]


# ---- keep-alive over TLS ------------------------------------------------------------------

@pytest.mark.parametrize("case", ["tls1.2", "tls1.3", "tunnel", "tunnel, proxy credentials",
                                  "relocation"])
def test_keep_alive_over_https(tmp_path, certs, www, tinyproxy, case):
    """HTTP/1.1 requests to nginx over TLS go out on the connection the first one opened,
    directly (TLS 1.2 and 1.3), through a CONNECT tunnel (also one opened with Basic
    credentials sent before the proxy asks: the requests in it are not the proxy's), and
    for a same-host relocation."""
    protocols = "TLSv1.2" if case == "tls1.2" else "TLSv1.3"
    peer = start_nginx(tmp_path / "nginx", f"""ssl_certificate {certs / 'server.pem'};
        ssl_certificate_key {certs / 'server-plain.key'};
        ssl_protocols {protocols};
        root {www};
        location /moved {{ return 301 /file.bin; }}""",
                       log='$connection $connection_requests "$request" $status',
                       http="keepalive_timeout 30;", listen=" ssl")
    path, count = ("/moved", 1) if case == "relocation" else ("/file.bin", 3)
    opts = {"proxy": f"127.0.0.1:{tinyproxy.port}"} if case == "tunnel" else {}
    if case == "tunnel, proxy credentials":
        guarded = start_tinyproxy(tmp_path / "guarded", "BasicAuth carol pw2\n")
        opts = {"proxy": f"127.0.0.1:{guarded.port}", "proxyauth": "basic",
                "proxyuser": "carol", "proxypass": "pw2"}
    try:
        d = drive(f"https://127.0.0.1:{peer.port}{path}", ca=winpath(certs / "ca.pem"),
                  ver="1.1", count=count, timeout=20, out=winpath(tmp_path / "body"), **opts)
    finally:
        lines = log_lines(peer)
        if case == "tunnel, proxy credentials":
            guarded.stop()
    assert [r["status"] for r in d.requests] == ["200"] * count, d
    want = (www / "file.bin").read_bytes()
    assert (tmp_path / "body").read_bytes() == want
    seen = [l.split(" ") for l in lines]
    expected = 2 if case == "relocation" else 3
    # one connection, its requests numbered 1, 2, 3 by nginx
    assert len(seen) == expected and len({s[0] for s in seen}) == 1, lines
    assert [s[1] for s in seen] == [str(i + 1) for i in range(expected)], lines
    assert all(s[-1] in ("200", "301") for s in seen), lines


# ---- cut streams and alerts ------------------------------------------------------------------

class RecordServer:
    """One TLS connection served by Python's ssl through memory BIOs, so the test holds every
    byte that goes on the wire: it reads the request, then `script(self)` sends what the case
    wants. The TCP connection stays open until the client closes it (or 60 s pass), unless the
    script closes it."""

    def __init__(self, certs, script, version=None, verify_client=False):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if version:
            self.ctx.minimum_version = self.ctx.maximum_version = version
        self.ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
        if verify_client:  # asks for a client certificate our client does not have
            self.ctx.verify_mode = ssl.CERT_REQUIRED
            self.ctx.load_verify_locations(str(certs / "ca.pem"))
        self.script = script
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.lsock.settimeout(30)
        self.port = self.lsock.getsockname()[1]
        self.result = {}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def flush(self):
        data = self.out.read()
        if data:
            self.raw.sendall(data)

    def _feed(self):
        data = self.raw.recv(65536)
        if not data:
            raise ConnectionError("client closed")
        self.last_in = data
        self.inc.write(data)

    def _run(self):
        try:
            self.raw, _ = self.lsock.accept()
            self.raw.settimeout(60)
            self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.obj = self.ctx.wrap_bio(self.inc, self.out, server_side=True)
            while True:
                try:
                    self.obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self.flush()
                    self._feed()
            self.flush()
            request = b""
            while b"\r\n\r\n" not in request:
                try:
                    request += self.obj.read(65536)
                except ssl.SSLWantReadError:
                    self.flush()
                    self._feed()
            self.result["request"] = request
            self.script(self)
        except (OSError, ssl.SSLError, ConnectionError) as e:
            self.result["error"] = repr(e)
            self.flush_quietly()
        finally:
            self.hold()

    def flush_quietly(self):
        try:
            self.flush()
        except OSError:
            pass

    def hold(self):
        """Keeps the TCP connection open until the client ends it."""
        try:
            while self.raw.recv(65536):
                pass
        except OSError:
            pass
        finally:
            self.raw.close()
            self.lsock.close()

    def records(self, data):
        """The cipher text of `data` as the server would send it."""
        self.obj.write(data)
        return self.out.read()

    def stop(self):
        self.thread.join(70)


def _reply_then(end):
    """A script: an HTTP/1.0 reply whose body ends with the connection, then `end`."""
    def script(srv):
        srv.raw.sendall(srv.records(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream"
                                    b"\r\n\r\n" + CUT_BODY[:60_000]))
        end(srv)
    return script


def _clean_end(srv):
    srv.raw.sendall(srv.records(CUT_BODY[60_000:]))
    try:
        srv.obj.unwrap()  # sends close_notify; ours has not come yet
    except ssl.SSLWantReadError:
        pass
    srv.flush()
    srv.raw.shutdown(socket.SHUT_WR)


def _tcp_close(srv):
    srv.raw.sendall(srv.records(CUT_BODY[60_000:]))  # all of it, but no close_notify
    srv.raw.shutdown(socket.SHUT_WR)


def _cut_in_record(srv):
    data = srv.records(CUT_BODY[60_000:])
    srv.raw.sendall(data[:-100])  # the last record is cut short
    srv.raw.shutdown(socket.SHUT_WR)


def _bad_record(srv):
    data = bytearray(srv.records(CUT_BODY[60_000:]))
    data[-40] ^= 0x55  # the last record fails its check (bad_record_mac); TCP stays open
    srv.raw.sendall(bytes(data))


def _alert(srv):
    """The server gets a replayed (so failing) copy of our last record and answers it as
    OpenSSL does, with a fatal alert, encrypted; TCP stays open."""
    srv.inc.write(srv.last_in)
    try:
        srv.obj.read(65536)
    except ssl.SSLError as e:
        srv.alert = repr(e)
    srv.flush()


CUT_BODY = hashlib.sha256(b"cut").digest() * 3125  # 100,000 bytes


@pytest.mark.parametrize("case,end,version", [
    ("close_notify", _clean_end, "TLSv1_3"),
    ("close_notify", _clean_end, "TLSv1_2"),
    ("tcp_close", _tcp_close, "TLSv1_3"),
    ("tcp_close", _tcp_close, "TLSv1_2"),
    ("cut_in_record", _cut_in_record, "TLSv1_3"),
    ("bad_record", _bad_record, "TLSv1_3"),
    ("bad_record", _bad_record, "TLSv1_2"),
    ("alert", _alert, "TLSv1_3"),
    ("alert", _alert, "TLSv1_2"),
])
def test_close_delimited_body_over_tls(tmp_path, certs, case, end, version):
    """An HTTP/1.0 body that ends with the connection is complete only when the TLS stream
    ended with the server's close_notify. A TCP close without it, a record cut short and a
    record that fails its check and a fatal alert from the server (the server keeping TCP
    open) end the request with an error at once, not at the time-out, and never as a complete
    200."""
    srv = RecordServer(certs, _reply_then(end), version=getattr(ssl.TLSVersion, version))
    try:
        d = drive(f"https://127.0.0.1:{srv.port}/doc", ca=winpath(certs / "ca.pem"), timeout=60,
                  out=winpath(tmp_path / "body"), limit=100)
    finally:
        srv.stop()
    req = d.requests[0]
    assert "error" not in srv.result, srv.result
    if case == "alert":  # the server refused the record (so it sent its fatal alert)
        assert "SSLError" in getattr(srv, "alert", ""), srv.result
    if case == "close_notify":
        assert req["status"] == "200" and req["error"] == "0", d
        assert (tmp_path / "body").read_bytes() == CUT_BODY
        return
    assert req["exception"] is not None, d
    assert req.get("reason", "").startswith("Document incomplete"), d
    assert req["error"] != "0", d
    if case != "tcp_close":  # there every byte came, but nothing showed it was the end
        assert len((tmp_path / "body").read_bytes()) < len(CUT_BODY)


def test_alert_instead_of_the_reply(tmp_path, certs):
    """A TLS 1.3 server that wants a client certificate refuses ours (none) with an alert after
    our handshake has ended, and keeps TCP open: the request ends at once with an error."""
    srv = RecordServer(certs, lambda s: None, version=ssl.TLSVersion.TLSv1_3,
                       verify_client=True)
    try:
        d = drive(f"https://127.0.0.1:{srv.port}/doc", ca=winpath(certs / "ca.pem"), timeout=60,
                  limit=100)
    finally:
        srv.stop()
    req = d.requests[0]
    assert "CERTIFICATE_REQUIRED" in srv.result.get("error", "").upper() or \
        "certificate" in srv.result.get("error", ""), srv.result
    assert req["exception"] is not None and req["status"] != "200", d
    assert req.get("reason") != "Request aborted on timeout", d


# ---- the server's name ---------------------------------------------------------------------

NAMED = {  # certificate name: (subject CN, subjectAltName or None)
    "cn_other": ("other.test", None),
    "san_other": ("localhost", "DNS:other.test"),  # the CN matches, the SAN does not
    "bare_wildcard": ("x", "DNS:*"),
    "partial_wildcard": ("x", "DNS:local*"),
    "ip_other": ("x", "IP:127.0.0.2"),
    "ip_as_dns": ("x", "DNS:127.0.0.1"),
    "localhost": ("localhost", "DNS:localhost"),
}


def issue_certs(certs, d, names, first_serial):
    """Certificates of the fixtures' CA written to folder d, NAME.pem for every entry
    NAME: (CN, subjectAltName or None) of names, all for the one key d/named.key."""
    env = dict(os.environ, OPENSSL_CONF="/dev/null")
    run = lambda *a: subprocess.run(["openssl", *a], cwd=d, env=env, check=True,
                                    capture_output=True, timeout=60)
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "named.key")
    for serial, (name, (cn, san)) in enumerate(names.items(), start=first_serial):
        run("req", "-new", "-key", "named.key", "-subj", f"/CN={cn}", "-out", f"{name}.csr")
        ext = d / f"{name}.ext"
        ext.write_text("basicConstraints=critical,CA:FALSE\n" +
                       (f"subjectAltName={san}\n" if san else ""))
        run("x509", "-req", "-in", f"{name}.csr", "-CA", str(certs / "ca.pem"), "-CAkey",
            str(certs / "ca.key"), "-set_serial", str(serial), "-days", "30", "-extfile",
            str(ext), "-out", f"{name}.pem")
    return d


@pytest.fixture(scope="module")
def named_certs(certs, tmp_path_factory):
    """Certificates of the fixtures' CA issued to the names of NAMED, one key for all."""
    return issue_certs(certs, tmp_path_factory.mktemp("named"), NAMED, 100)


@pytest.mark.parametrize("cert,host,acceptable,ok", [
    pytest.param("cn_other", "localhost", None, False, marks=pytest.mark.i686),
    ("san_other", "localhost", None, False),
    ("bare_wildcard", "localhost", None, False),
    ("partial_wildcard", "localhost", None, False),
    ("ip_other", "127.0.0.1", None, False),
    ("ip_as_dns", "127.0.0.1", None, False),
    ("localhost", "localhost", None, True),
    ("cn_other", "localhost", "a.test; LOCALHOST", True),  # listed as acceptable
])
def test_certificate_must_name_the_host(tmp_path, certs, named_certs, www, cert, host,
                                        acceptable, ok):
    """With verification on, a certificate of a trusted CA issued to another name fails the
    handshake, as a failed chain does; names in SslAcceptableHosts are accepted too."""
    peer = nginx_tls(tmp_path, certs, www, cert=named_certs / f"{cert}.pem",
                     key=named_certs / "named.key")
    opts = {"acceptable": acceptable} if acceptable else {}
    try:
        d = drive(f"https://{host}:{peer.port}/file.bin", ca=winpath(certs / "ca.pem"), **opts)
    finally:
        lines = log_lines(peer)
    req = d.requests[0]
    if ok:
        assert req["status"] == "200", d
        assert len(lines) == 1, lines
    else:
        assert req["status"] == "404" and req.get("reason") == "SSL handshake failed", d
        assert any(e.startswith("SslHandshakeDone 1") for e in req["events"]), d
        assert lines == []  # no request reached the server


@pytest.mark.parametrize("host,sni", [("localhost", "localhost"), ("127.0.0.1", "-")])
def test_server_name_is_sent(tmp_path, certs, named_certs, www, host, sni):
    """The host name goes with the hello (SNI), never an address: nginx with two servers on
    one port answers with the certificate of the name asked for."""
    port = free_port()
    d = tmp_path / "nginx"
    d.mkdir()
    nginx_conf(d, f"""listen 127.0.0.1:{port} ssl default_server;
        ssl_certificate {certs / 'server.pem'};
        ssl_certificate_key {certs / 'server-plain.key'};
        root {www};
    }}
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name localhost;
        ssl_certificate {named_certs / 'localhost.pem'};
        ssl_certificate_key {named_certs / 'named.key'};
        root {www};""", log='$ssl_server_name $server_name "$request" $status')
    peer = Peer(nginx_argv(d), port)
    peer.log = d / "access.log"
    try:
        drv = drive(f"https://{host}:{port}/file.bin", ca=winpath(certs / "ca.pem"))
    finally:
        lines = log_lines(peer)
    req = drv.requests[0]
    assert req["status"] == "200", drv
    want = "localhost" if sni != "-" else "www.example.test"
    assert f"SslHandshakeDone 0 {want}" in req["events"], drv
    assert [l.split(" ")[0] for l in lines] == [sni], lines


def test_a_kept_tunnel_serves_only_its_own_origin(tmp_path, certs, www, tinyproxy):
    """Through one proxy, the second request goes to another origin: the tunnel (and TLS
    session) of the first cannot carry it, a new one is opened."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = nginx_tls(tmp_path / "a", certs, www)
    b = nginx_tls(tmp_path / "b", certs, www)
    try:
        d = drive(f"https://127.0.0.1:{a.port}/file.bin", ca=winpath(certs / "ca.pem"),
                  ver="1.1", count=2, next=f"https://localhost:{b.port}/file.bin",
                  acceptable="localhost", proxy=f"127.0.0.1:{tinyproxy.port}", timeout=20)
    finally:
        lines_a, lines_b = log_lines(a), log_lines(b)
    assert [r["status"] for r in d.requests] == ["200", "200"], d
    assert len(lines_a) == 1 and len(lines_b) == 1, (lines_a, lines_b)


# ---- how a certificate's names are trusted ---------------------------------------------------

class NamedTlsServer:
    """A TLS server on 127.0.0.1 (Python's ssl) with one certificate of the fixtures: each
    connection gets a short 200 reply; connections refused by the client end quietly."""

    def __init__(self, certs, cert, key=None, host="127.0.0.1"):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(certs / cert), str(key or certs / "server-plain.key"))
        self.lsock = socket.socket()
        self.lsock.bind((host, 0))
        self.lsock.listen(8)
        self.lsock.settimeout(60)
        self.port = self.lsock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.lsock.accept()
            except OSError:
                return
            try:
                conn.settimeout(10)
                with self.ctx.wrap_socket(conn, server_side=True) as tls:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        piece = tls.recv(4096)
                        if not piece:
                            break
                        data += piece
                    tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            except (OSError, ssl.SSLError):
                conn.close()

    def stop(self):
        try:
            self.lsock.shutdown(socket.SHUT_RDWR)  # wakes the accept (a close alone does not)
        except OSError:
            pass
        self.lsock.close()
        self.thread.join(10)


def curl_accepts(certs, host, port, proxy=None):
    """curl's verdict on the server's certificate for https://host:port/, localhost pinned to
    127.0.0.1."""
    via = ["-x", f"http://127.0.0.1:{proxy}"] if proxy else []
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "--cacert",
                        str(certs / "ca.pem"), "--resolve", f"localhost:{port}:127.0.0.1",
                        *via, f"https://{host}:{port}/"], timeout=30)
    return r.returncode == 0


def drive_jobs(tmp_path, jobs, limit=90):
    """Runs httpdrive over a job file (URL METHOD key=value per line) and returns one parsed
    Drive per job."""
    from test_http_peers import DRIVER, Drive
    from buildenv import WINE_RUN
    jobfile = tmp_path / "jobs.txt"
    jobfile.write_text("".join(" ".join(j) + "\n" for j in jobs))
    p = subprocess.run([str(WINE_RUN), str(DRIVER), "jobs", winpath(jobfile)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       timeout=limit, text=True, errors="replace")
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-2000:]
    chunks = p.stdout.replace("\r\n", "\n").split("JOB ")[1:]
    assert len(chunks) == len(jobs), p.stdout[-3000:]
    return [Drive(c.partition("\n")[2], 0) for c in chunks]


def test_certificate_names_are_trusted_as_the_certificate_holds_them(tmp_path, certs):
    """Certificates of the trusted CA whose names only look like localhost or 127.0.0.1 once
    read as text (a CR LF inside one value, letters that fold to ASCII, NUL bytes, an address
    written as a name), against https://localhost and https://127.0.0.1 with verification on:
    each refused, as curl refuses them; the sound ones accepted, as curl accepts them."""
    from name_certs import CASES
    servers = {name: NamedTlsServer(certs, f"names-{name}.pem") for name in CASES}
    hosts = ("localhost", "127.0.0.1")
    try:
        jobs = [(f"https://{host}:{servers[name].port}/", "GET", f"ca={winpath(certs / 'ca.pem')}")
                for name in CASES for host in hosts]
        runs = iter(drive_jobs(tmp_path, jobs))
        wrong = []
        for name, (_, _, *want) in CASES.items():
            for host, accept in zip(hosts, want):
                req = next(runs).requests[0]
                ours = req["status"] == "200"
                if not ours:
                    assert req.get("reason") == "SSL handshake failed", (name, host, req)
                curl = curl_accepts(certs, host, servers[name].port)
                if (ours, curl) != (accept, accept):
                    wrong.append(f"{name} {host}: ours {ours}, curl {curl}, expected {accept}")
    finally:
        for srv in servers.values():
            srv.stop()
    assert wrong == []


@pytest.mark.parametrize("target,ok", [("127.0.0.1", False), ("localhost", True)])
def test_a_relocation_to_another_host_does_not_resume_the_session(tmp_path, certs, named_certs,
                                                                  www, target, ok):
    """The application's session cache offers the last session to every connection. Inside
    one Get, https://localhost/go answers with a relocation; its certificate names localhost
    only. Relocated to 127.0.0.1, the session of localhost is not offered: the full handshake
    finds the certificate does not name 127.0.0.1 and the request fails there. Relocated to
    localhost itself, the session is resumed."""
    peer = start_nginx(tmp_path / "nginx", f"""ssl_certificate {named_certs / 'localhost.pem'};
        ssl_certificate_key {named_certs / 'named.key'};
        ssl_session_cache shared:tls:1m;
        root {www};
        location /go {{ return 302 https://{target}:$server_port/file.bin; }}""",
                       log='$ssl_server_name $ssl_session_reused "$request" $status', listen=" ssl")
    try:
        d = drive(f"https://localhost:{peer.port}/go", ca=winpath(certs / "ca.pem"), sessions=1,
                  out=winpath(tmp_path / "body"))
    finally:
        lines = log_lines(peer)
    req = d.requests[0]
    assert f"LocationChange https://{target}:{peer.port}/file.bin" in req["events"], d
    assert "SslNewSession 0" in req["events"], d  # the cache got the first connection's session
    if ok:
        assert req["status"] == "200", d
        assert [l.split(" ")[:3] for l in lines] == [["localhost", ".", '"GET'],
                                                    ["localhost", "r", '"GET']], lines
    else:
        assert req["status"] == "404" and req.get("reason") == "SSL handshake failed", d
        assert [e.split(" ")[:2] for e in req["events"] if e.startswith("SslHandshakeDone")] \
            == [["SslHandshakeDone", "0"], ["SslHandshakeDone", "1"]], d
        assert len(lines) == 1 and '"GET /go ' in lines[0], lines  # nothing else was served


# ---- an address in the URL is checked as the address connected to ----------------------------

# One address, 127.0.0.8, written in each form the platform's look-up reads. Read as plain
# dotted decimal, the octal form would name 127.0.0.10; the others would be names.
HOST_FORMS = {"dotted": "127.0.0.8", "octal": "127.0.0.010", "hex": "0x7f.0.0.8",
              "short": "127.8", "integer": "2130706440"}
# the certificates: the address connected to, the address the octal form misreads as, and a
# DNS name of the URL's own text
FORM_CERTS = {"ip": "IP:127.0.0.8", "ip-misread": "IP:127.0.0.10",
              **{f"dns-{form}": f"DNS:{text}" for form, text in HOST_FORMS.items()}}


@pytest.fixture(scope="module")
def form_certs(certs, tmp_path_factory):
    return issue_certs(certs, tmp_path_factory.mktemp("forms"),
                       {name: ("x", san) for name, san in FORM_CERTS.items()}, 300)


class Relocator:
    """A plain HTTP server on 127.0.0.1 that answers GET /go?URL with 302 and Location: URL."""

    def __init__(self):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(302)
                self.send_header("Location", self.path.partition("?")[2])
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def test_an_address_in_any_form_is_checked_as_the_address_connected_to(tmp_path, certs,
                                                                       form_certs, tinyproxy,
                                                                       microsocks):
    """https://127.0.0.010/ (octal), https://0x7f.0.0.8/, https://127.8/ and
    https://2130706440/ all reach 127.0.0.8. On every road (direct, through a CONNECT tunnel,
    through SOCKS 5, relocated to from a plain http URL, and the TLS socket given the text as
    its address and server name) a certificate for IP 127.0.0.8 is accepted, and one for
    127.0.0.10 or for a DNS name of the URL's text is refused, as curl decides. (The socket is
    not given the hexadecimal form: this platform's look-up finds no address for it.)"""
    from buildenv import BUILD, WINE_RUN
    servers = {name: NamedTlsServer(form_certs, f"{name}.pem", key=form_certs / "named.key",
                                    host="127.0.0.8") for name in FORM_CERTS}
    cases = [(form, cert) for form in HOST_FORMS
             for cert in ("ip", "ip-misread", f"dns-{form}")]
    ca = winpath(certs / "ca.pem")
    proxy = f"127.0.0.1:{tinyproxy.port}"
    socks = microsocks()
    relocator = Relocator()
    http_roads = {"direct": ("", ()), "tunnel": ("", (f"proxy={proxy}",)),
                  "socks": ("", (f"socks=127.0.0.1:{socks.port}", "sockslevel=5")),
                  "relocation": (f"http://127.0.0.1:{relocator.port}/go?", ())}
    try:
        jobs = [(f"{before}https://{HOST_FORMS[form]}:{servers[cert].port}/", "GET", f"ca={ca}",
                 *via) for before, via in http_roads.values() for form, cert in cases]
        runs = iter(drive_jobs(tmp_path, jobs, limit=110))
        roads = {road: [] for road in http_roads}
        for road in roads:
            for form, cert in cases:
                req = next(runs).requests[0]
                # the client reads the host once and always connects: a refusal is the check's
                refused = req.get("reason") == "SSL handshake failed"
                roads[road].append(True if req["status"] == "200" else False if refused else
                                   req.get("reason"))
        # the socket itself, one connection per case; not the hexadecimal form, for which this
        # platform's look-up finds no address (the socket would connect nowhere)
        sock_cases = [(form, cert) for form, cert in cases if form != "hex"]
        (tmp_path / "get.txt").write_bytes(b"GET / HTTP/1.0\r\n\r\n")
        (tmp_path / "list.txt").write_text("".join(
            f"{HOST_FORMS[form]} {servers[cert].port} {HOST_FORMS[form]}\n"
            for form, cert in sock_cases))
        r = subprocess.run([str(WINE_RUN), str(BUILD / "bin" / "ssl_driver.exe"), "client", "-",
                            "0", f"ca={ca}", f"list={winpath(tmp_path / 'list.txt')}",
                            f"send={winpath(tmp_path / 'get.txt')}", "timeout=10000"],
                           capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
        out = r.stdout.decode("latin-1").replace("\r\n", "\n")
        assert r.returncode == 0, out
        runs = ("\n" + out).split("\nrun ")[1:]
        assert len(runs) == len(sock_cases) and "\nexception " not in out, out
        got = iter("\nhandshake 0 " in run for run in runs)
        roads["socket"] = [None if form == "hex" else next(got) for form, _ in cases]
        curl = [curl_accepts(certs, HOST_FORMS[form], servers[cert].port) for form, cert in cases]
        curl_tunnel = [curl_accepts(certs, HOST_FORMS[form], servers[cert].port, tinyproxy.port)
                       for form, cert in cases]
    finally:
        relocator.stop()
        for srv in servers.values():
            srv.stop()
    want = [cert == "ip" for _, cert in cases]
    assert curl == want and curl_tunnel == want, list(zip(cases, curl, curl_tunnel))
    wrong = [(road, form, cert, ours) for road, verdicts in roads.items()
             for (form, cert), ours in zip(cases, verdicts)
             if ours is not None and ours != (cert == "ip")]
    assert wrong == []


# ---- a verdict holds only under the trust it was made under ----------------------------------

@pytest.fixture(scope="module")
def other_ca(tmp_path_factory):
    """A CA that has issued none of the fixtures' certificates."""
    d = tmp_path_factory.mktemp("otherca")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "other-ca.key", "-out",
                    "other-ca.pem", "-days", "30", "-subj", "/CN=Unrelated Test Root"],
                   cwd=d, env=dict(os.environ, OPENSSL_CONF="/dev/null"), check=True,
                   capture_output=True, timeout=60)
    return d / "other-ca.pem"


# each change of trust: the certificate served, the client's options, what changes after the
# first request. Under the new trust a fresh handshake refuses the server: server.pem comes from
# another CA than the one now trusted; revoked.pem is revoked by the CRL now loaded, and names
# neither 127.0.0.1 nor anything once the acceptable names are gone or verification is on.
TRUST_CHANGES = {
    "other CA": ("server", {}, "ca:{other}"),
    "CRL added": ("revoked", {"acceptable": "127.0.0.1"}, "crl:{crl}"),
    "verification on": ("revoked", {"verify": "0"}, "verify"),
    "acceptable hosts emptied": ("revoked", {"acceptable": "127.0.0.1"}, "acceptable:"),
}


def test_a_verdict_is_kept_only_under_the_trust_it_was_made_under(tmp_path, certs, www,
                                                                  other_ca):
    """Two requests, the trust changed between them, on TLS 1.2 and 1.3: a session of the first
    (offered by the application's cache to the second connection) is not resumed, and an
    HTTP/1.1 connection kept from the first does not carry the second; a new handshake refuses
    the server. The control, a new context of the same settings, resumes the session and keeps
    the connection."""
    peers = {}
    for proto in ("TLSv1.2", "TLSv1.3"):
        for cert in ("server", "revoked"):
            key = "server-plain.key" if cert == "server" else "revoked.key"
            peers[proto, cert] = start_nginx(tmp_path / f"nginx-{proto}-{cert}", f"""
        ssl_certificate {certs / (cert + '.pem')};
        ssl_certificate_key {certs / key};
        ssl_protocols {proto};
        ssl_session_cache shared:tls:1m;
        root {www};""", log='$connection $connection_requests $ssl_session_reused "$request" $status',
                                             http="keepalive_timeout 30;", listen=" ssl")
    ca = winpath(certs / "ca.pem")
    cases, jobs = [], []
    for proto in ("TLSv1.2", "TLSv1.3"):
        for change, (cert, opts, then) in TRUST_CHANGES.items():
            for variant in ("changed", "same"):
                for mode in ("session", "kept"):
                    n = len(cases)
                    cases.append((proto, change, variant, mode, n))
                    after = then.format(other=winpath(other_ca), crl=winpath(certs / "crl.pem"))
                    o = dict(opts, ca=ca, count="2", then=after if variant == "changed" else "same")
                    o.update({"sessions": "1"} if mode == "session" else {"ver": "1.1"})
                    jobs.append((f"https://127.0.0.1:{peers[proto, cert].port}/file.bin?j{n}",
                                 "GET", *[f"{k}={v}" for k, v in o.items()]))
    try:
        runs = drive_jobs(tmp_path, jobs, limit=100)
    finally:
        lines = [l for p in peers.values() for l in log_lines(p)]
    wrong = []
    for (proto, change, variant, mode, n), d in zip(cases, runs):
        served = [l.split(" ") for l in lines if f"?j{n} " in l]
        status = [r["status"] for r in d.requests]
        if variant == "changed":
            ok = status == ["200", "404"] and d.requests[1].get("reason") == \
                "SSL handshake failed" and len(served) == 1
        elif mode == "session":
            ok = status == ["200", "200"] and [s[2] for s in served] == [".", "r"]
        else:
            ok = status == ["200", "200"] and [s[:2] for s in served] == \
                [[served[0][0], "1"], [served[0][0], "2"]]
        if not ok:
            wrong.append((proto, change, variant, mode, status, served))
    assert wrong == []


class KeepAliveTlsServer:
    """An HTTP/1.1 server over TLS (Python's http.server and ssl) that keeps its connections:
    /go?Q relocates to /b?Q (with a body), /auth asks for Basic credentials (with a body)
    until it gets them, any other path answers. It records (client port, request line) of
    every request."""

    def __init__(self, certs):
        import http.server
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append((self.client_address[1], self.requestline))
                path, _, query = self.path.partition("?")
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
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


# The roads on which one transfer puts a second request on the connection of the first: a
# relocation, the request again with credentials, the application's next request. For each,
# the handlers that run between the two requests (EVENT:N, the N-th call of the handler).
TRUST_ROADS = {
    "relocation": ("/go", {}, ["HeaderEnd:1", "DocEnd:1", "LocationChange:1"]),
    "credentials": ("/auth", {"user": "u", "pass": "p"}, ["HeaderEnd:1", "DocEnd:1",
                                                          "BeforeAuth:1"]),
    "next request": ("/b", {"count": "2"}, ["DocEnd:1"]),
}
SENDING_HANDLERS = ["SessionConnected:2", "RequestHeaderBegin:2", "BeforeHeaderSend:2",
                    "RequestHeaderEnd:2"]


def test_trust_changed_in_a_handler_between_two_requests(tmp_path, certs, other_ca):
    """Verification off, a CA that did not sign the server: the first request is answered.
    A handler that turns verification on between it and the next request of the transfer
    leaves that request no road to the kept connection: it goes on a new one, whose
    handshake refuses the server, whichever handler changed the trust and however late. Without
    a change the second request goes on the kept connection (the control)."""
    srv = KeepAliveTlsServer(certs)
    base = {"ca": winpath(other_ca), "verify": "0", "ver": "1.1", "timeout": "20"}
    cases, jobs = [], []
    for road, (path, opts, handlers) in TRUST_ROADS.items():
        for at in [None] + handlers + SENDING_HANDLERS:
            o = dict(base, **opts, **({"then": "verify", "trustat": at} if at else {}))
            cases.append((road, at, len(cases)))
            jobs.append((f"https://127.0.0.1:{srv.port}{path}?j{len(jobs)}", "GET",
                         *[f"{k}={v}" for k, v in o.items()]))
    try:
        runs = drive_jobs(tmp_path, jobs, limit=110)
    finally:
        srv.stop()
    wrong = []
    for (road, at, n), d in zip(cases, runs):
        served = [conn for conn, line in srv.seen if f"?j{n} " in line]
        last = d.requests[-1]
        if at is None:
            ok = last["status"] == "200" and len(served) == 2 and len(set(served)) == 1
        else:  # only the first request reached the server
            ok = last["status"] == "404" and last.get("reason") == "SSL handshake failed" and \
                len(served) == 1
        if not ok:
            wrong.append((road, at, [r["status"] for r in d.requests], last.get("reason"), served))
    assert wrong == []


# ---- the proxy's answer to CONNECT -----------------------------------------------------------

CONNECT_BODY = b"Content-Length: 10\r\n\r\nproxy body"


def test_the_proxy_answer_to_connect_is_never_the_origins(tmp_path, certs):
    """Scripted proxies answer an https GET's CONNECT. A redirect (to a plain http URL) is not
    followed and a body is never the document: the request fails as curl's "CONNECT tunnel
    failed" does, with or without a TLS context; an error ends it with the proxy's status; a
    407 is answered with the proxy credentials on the kept connection; a 2xx opens the tunnel
    whatever length it announces, also when it comes byte by byte, and bytes the proxy sends
    after it are no reply of the origin. Each synchronously and asynchronously."""
    from test_http_peers import replay, sync_and_async
    origin = NamedTlsServer(certs, "server.pem")
    ca = {"ca": winpath(certs / "ca.pem")}
    url = f"https://www.example.test:{origin.port}/file.bin"  # the proxy alone resolves it
    refused = dict(status=404, error=43, requests=1)
    moved = b"Moved\r\nLocation: http://127.0.0.1:9/evil\r\n"
    table = [
        ("301_not_followed", [[b"HTTP/1.1 301 " + moved + CONNECT_BODY]], ca, refused),
        ("301_not_followed_without_tls", [[b"HTTP/1.1 301 " + moved + CONNECT_BODY]], {},
         refused),
        ("302_to_plain_http_not_followed", [[b"HTTP/1.1 302 " + moved + CONNECT_BODY]], ca,
         refused),
        ("302_not_followed_without_tls", [[b"HTTP/1.0 302 " + moved + b"\r\n", "close"]], {},
         refused),
        ("200_with_a_body", [[b"HTTP/1.1 200 OK\r\n" + CONNECT_BODY, "hold"]], ca,
         dict(status=404, error="failed", requests=1)),
        ("407_without_credentials",
         [[b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
           b"realm=\"p\"\r\n" + CONNECT_BODY, "close"]], ca, dict(status=407, error=0, requests=1)),
        ("407_answered_then_500",
         [[b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest "
           b"realm=\"p\", nonce=\"n\", qop=\"auth\"\r\n" + CONNECT_BODY],
          [b"HTTP/1.1 500 Internal Server Error\r\n" + CONNECT_BODY, "close"]],
         dict(ca, proxyauth="digest", proxyuser="u", proxypass="p", ver="1.1"),
         dict(status=500, error=0, requests=2, conns=1, proxyauth=True)),
        ("500_ends_with_its_status",
         [[b"HTTP/1.1 500 Internal Server Error\r\n" + CONNECT_BODY, "close"]], ca,
         dict(status=500, error=0, requests=1)),
        ("200_with_a_length_opens_the_tunnel",
         [[b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ("relay", origin.port)]], ca,
         dict(status=200, error=0, requests=1, body=b"ok\n")),
        ("200_byte_by_byte_opens_the_tunnel",
         [["trickle", b"HTTP/1.1 200 Connection established\r\n\r\n",
           ("relay", origin.port)]], ca, dict(status=200, error=0, requests=1, body=b"ok\n")),
        # a connection the proxy answered with a 407 is no tunnel, not even to an origin a
        # tunnel of an earlier connection led to: the next request asks for one again
        ("refused_connection_is_no_tunnel",
         [[b"HTTP/1.1 200 Connection established\r\n\r\n", ("relay", origin.port)],
          [b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
           b"realm=\"p\"\r\n" + CONNECT_BODY],
          [b"HTTP/1.1 500 Internal Server Error\r\n" + CONNECT_BODY, "close"]],
         dict(ca, ver="1.1", count=3), dict(status=200, body=b"ok\n", requests=3, connects=3)),
    ]
    cases = sync_and_async([(name, replies, dict(opts, url=url, proxy="127.0.0.1:{port}"), exp)
                            for name, replies, opts, exp in table])
    gen = replay(cases, tmp_path)
    try:
        runs = next(gen)
        wrong = []
        for name, _, opts, exp in cases:
            d, srv, folder = runs[name]
            r = d[0] if d.requests else {}
            out = folder / "out.bin"
            got = out.read_bytes() if out.exists() else b""
            facts = dict(status=int(r.get("status", -1)), error=int(r.get("error", -1)),
                         requests=len(srv.requests), conns=srv.conns, body=got,
                         connects=sum(q.startswith(b"CONNECT ") for _, q in srv.requests),
                         proxyauth=any(b"\r\nProxy-Authorization: Digest " in q
                                       for _, q in srv.requests[1:]))
            seen = {k: facts[k] for k in exp}
            good = all(facts[k] != 0 if v == "failed" else facts[k] == v for k, v in exp.items())
            if "body" not in exp:  # nothing of the proxy's is a document
                good = good and got == b"" and "DocBegin" not in r.get("events", [])
            done = [e for e in r.get("events", []) if e.startswith("RequestDone")]
            good = good and len(done) == 1 and r.get("state") == "httpReady"
            if not opts.get("async"):  # a failure raises; a 407 is left to its challenge, raising nothing
                raises = r.get("exception") is not None
                good = good and raises == (exp["status"] >= 400 and exp["status"] != 407)
            if not good:
                wrong.append((name, seen, r.get("exception"), d))
    finally:
        gen.close()
        origin.stop()
    assert wrong == []


PROXY_FIELDS = (b"Content-Type: text/html\r\nContent-Encoding: gzip\r\n"
                b"Content-Range: bytes 100-104/1000\r\n")


def test_the_proxy_answer_to_connect_leaves_no_field_to_the_origins_reply(tmp_path, certs):
    """Scripted proxies answer CONNECT with fields of a document (type, coding, range), in a
    2xx that follows interim replies or in the interim reply itself, then relay to an origin
    whose reply names none of them: the document has no type, coding or range and keeps its
    name, as after a bare 200."""
    from test_http_peers import replay, sync_and_async
    origin = NamedTlsServer(certs, "server.pem")
    opts = {"ca": winpath(certs / "ca.pem"), "proxy": "127.0.0.1:{port}",
            "url": f"https://www.example.test:{origin.port}/download"}
    relay = ("relay", origin.port)
    table = [
        ("after_100", [[b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + PROXY_FIELDS +
                        b"\r\n", relay]]),
        ("after_two_interim", [[b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                b"HTTP/1.0 200 Connection established\r\n" + PROXY_FIELDS +
                                b"\r\n", relay]]),
        ("in_the_interim_reply", [[b"HTTP/1.1 100 Continue\r\n" + PROXY_FIELDS +
                                   b"\r\nHTTP/1.1 200 OK\r\n\r\n", relay]]),
        ("in_a_bare_200", [[b"HTTP/1.1 200 OK\r\n" + PROXY_FIELDS + b"\r\n", relay]]),
    ]
    cases = sync_and_async([(name, replies, opts, {}) for name, replies in table])
    gen = replay(cases, tmp_path)
    try:
        runs = next(gen)
        got = {}
        for name, *_ in cases:
            d, srv, folder = runs[name]
            r = d[0] if d.requests else {}
            out = folder / "out.bin"
            got[name] = (r.get("status"), out.read_bytes() if out.exists() else b"",
                         r.get("type"), r.get("coding"), r.get("range"), r.get("docname"),
                         r.get("reason"))
    finally:
        gen.close()
        origin.stop()
    want = ("200", b"ok\n", "", "", "-", "download")
    assert {name: g for name, g in got.items() if g[:-1] != want} == {}
