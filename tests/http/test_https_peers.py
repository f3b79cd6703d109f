"""TSslHttpCli against nginx with TLS on loopback (certificates made by the test with the
system's openssl), through the driver program httpdrive.exe (option ca= makes it the TLS
client); and a plain THttpCli given an https URL.
Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN.
"""
import hashlib
import socket
import threading
import time

import pytest

from test_http_peers import Peer, drive, microsocks, start_nginx, tinyproxy, tmp, winpath  # noqa: F401
from loopback_peers import make_certs, nginx_argv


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
    assert d.requests[0]["status"] == "200", d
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
