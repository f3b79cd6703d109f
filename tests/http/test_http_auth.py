"""Authentication of THttpCli against real peers on loopback, and its hashes against openssl.

Peers: openssl dgst/enc and md5sum (MD5, MD4, DES); nginx auth_basic (Basic); apache2
mod_auth_digest and lighttpd mod_auth (Digest); a scripted keep-alive server (NTLM with the
MS-NLMP vectors); squid with basic_ncsa_auth, digest_file_auth and ntlm_fake_auth (407).
Every peer binds 127.0.0.1, runs in the foreground and is stopped when its test ends.
"""
import base64
import hashlib
import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

from test_http_peers import BUILD, WINE_RUN, Peer, drive, free_port, ok, winpath
from test_http_peers import start_nginx as nginx_peer
from test_http_peers import tmp, scripted  # noqa: F401  (fixtures)

HASHDRIVE = BUILD / "bin" / "hashdrive.exe"
LEGACY = ["-provider", "legacy", "-provider", "default"]


def run_hashdrive(tmp, jobs):
    jobfile = tmp / "jobs.txt"
    jobfile.write_text("\n".join("\t".join(j) for j in jobs) + "\n")
    p = subprocess.run([str(WINE_RUN), str(HASHDRIVE), winpath(jobfile)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, stdin=subprocess.DEVNULL, text=True)
    assert p.returncode == 0, p.stderr[-2000:]
    lines = p.stdout.replace("\r\n", "\n").splitlines()
    assert len(lines) == len(jobs), p.stdout
    return lines


def openssl_digest(alg, path):
    extra = LEGACY if alg == "md4" else []
    out = subprocess.run(["openssl", "dgst", "-" + alg, "-r"] + extra + [str(path)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.split()[0]


def md5sum(data):
    return subprocess.run(["md5sum"], input=data, check=True, stdout=subprocess.PIPE).stdout.split()[0].decode()


SIZES = [0, 1, 55, 56, 63, 64, 65, 16 * 1024, 100 * 1024, 3 * 1024 * 1024 + 7]


def test_md5_md4_against_openssl_and_md5sum(tmp):
    files = []
    for n in SIZES:
        f = tmp / f"in{n}.bin"
        f.write_bytes(os.urandom(n))
        files.append(f)
    for i, text in enumerate([b"abc", b"message digest", b"1234567890" * 8]):  # RFC suites
        f = tmp / f"rfc{i}.txt"
        f.write_bytes(text)
        files.append(f)
    jobs = [(kind, winpath(f)) for f in files for kind in ("md5", "md4", "filemd5")]
    got = iter(run_hashdrive(tmp, jobs))
    for f in files:
        assert next(got) == openssl_digest("md5", f), f
        assert next(got) == openssl_digest("md4", f), f
        assert next(got) == md5sum(f.read_bytes()), f


def test_file_list_md5_equals_md5sum_of_sorted_concatenation(tmp):
    names = ["b.bin", "A.bin", "c.BIN"]
    for n in names:
        (tmp / n).write_bytes(os.urandom(150_000))
    order = sorted(names, key=str.lower)
    expect = md5sum(b"".join((tmp / n).read_bytes() for n in order))
    got = run_hashdrive(tmp, [["list"] + [winpath(tmp / n) for n in names],
                              ["list"] + [winpath(tmp / n).upper() for n in reversed(names)]])
    assert got == [expect, expect]


def test_des_against_openssl(tmp):
    cases = [("133457799BBCDFF1", "0123456789ABCDEF")]
    cases += [(os.urandom(8).hex(), os.urandom(8).hex()) for _ in range(12)]
    jobs = []
    for key, block in cases:
        jobs.append(["des", key, block, "e"])
        jobs.append(["des", key, block, "d"])
        # The same key with every parity bit flipped.
        flipped = bytes(b ^ 1 for b in bytes.fromhex(key)).hex()
        jobs.append(["des", flipped, block, "e"])
    got = iter(run_hashdrive(tmp, jobs))
    for key, block in cases:
        def enc(mode):
            args = ["openssl", "enc", "-des-ecb", "-nopad", "-K", key] + LEGACY
            if mode == "d":
                args.append("-d")
            return subprocess.run(args, input=bytes.fromhex(block), check=True,
                                  stdout=subprocess.PIPE).stdout.hex()
        e = next(got)
        assert e == enc("e"), key
        assert next(got) == enc("d"), key
        assert next(got) == e, key
    assert run_hashdrive(tmp, [jobs[0]]) == ["85e813540f0ab405"]  # FIPS vector


# ---- Basic against nginx ---------------------------------------------------------------------

def start_nginx(tmp, server_block):
    return nginx_peer(tmp / "nginx", server_block, log='$connection "$request" $status user=$remote_user')


def peer_log(peer):
    """The peer's access log, read once the peer has stopped: every line is written then."""
    peer.stop()
    return peer.log.read_text().splitlines() if peer.log.exists() else []


@pytest.fixture
def nginx_basic(tmp):
    www = tmp / "www"
    www.mkdir()
    (www / "secret.txt").write_bytes(b"basic secret\n")
    (www / "open").mkdir()
    (www / "open" / "f.txt").write_bytes(b"open to all\n")
    pw = subprocess.run(["openssl", "passwd", "-apr1", "s3cret"], check=True, stdout=subprocess.PIPE,
                        text=True).stdout.strip()
    (tmp / "htpasswd").write_text(f"alice:{pw}\n")
    peer = start_nginx(tmp, f"""root {www};
        location / {{ auth_basic "members"; auth_basic_user_file {tmp}/htpasswd; }}
        location /open/ {{ }}""")
    yield peer
    peer.stop()


@pytest.mark.parametrize("password,status,body", [("s3cret", 200, b"basic secret\n"), ("wrong", 401, None)])
def test_basic_against_nginx(nginx_basic, tmp, password, status, body):
    out = tmp / "out.txt"
    d = drive(f"http://127.0.0.1:{nginx_basic.port}/secret.txt", user="alice", **{"pass": password},
              out=winpath(out))
    assert d[0]["status"] == str(status), d
    lines = peer_log(nginx_basic)
    assert len(lines) == 2, lines
    assert '" 401 user=-' in lines[0]  # the first request carries no credentials
    assert f'" {status} user=alice' in lines[1], lines
    if body is not None:
        assert out.read_bytes() == body


def test_before_auth_can_refuse(nginx_basic):
    d = drive(f"http://127.0.0.1:{nginx_basic.port}/secret.txt", user="alice", beforeauth="deny",
              **{"pass": "s3cret"})
    assert d[0]["status"] == "401", d
    assert any(l.startswith('BEFOREAUTH 1 0 Basic realm="members"') for l in d.lines), d
    assert len(peer_log(nginx_basic)) == 1


# ---- NTLM against a scripted keep-alive server ------------------------------------------------

CHALLENGE = bytes.fromhex("0123456789abcdef")
LM_VECTOR = "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"
NT_VECTOR = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"


def ntlm_type2(challenge=CHALLENGE):
    target = "DOMAIN".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    head = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), 48) + \
        struct.pack("<I", 0x00828201) + challenge + b"\0" * 8 + struct.pack("<HHI", len(info), len(info), 48 + len(target))
    return base64.b64encode(head + target + info)


def header_value(req, name):
    for line in req.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


def ntlm_fields(msg3):
    m = base64.b64decode(msg3)
    assert m[:8] == b"NTLMSSP\0" and struct.unpack_from("<I", m, 8)[0] == 3

    def buf(at):
        ln, _, off = struct.unpack_from("<HHI", m, at)
        return m[off:off + ln]
    return {"lm": buf(12).hex(), "nt": buf(20).hex(), "domain": buf(28), "user": buf(36).decode("utf-16-le"),
            "flags": struct.unpack_from("<I", m, 60)[0]}


KEEP = b"Connection: Keep-Alive\r\n"


def unauthorized(extra=b""):
    return b"HTTP/1.1 401 Unauthorized\r\n" + extra + b"Content-Length: 0\r\n\r\n"


@pytest.mark.parametrize("password,final", [("Password", 200), ("Wrong", 401)])
def test_ntlm_against_scripted_server(scripted, tmp, password, final):
    body = os.urandom(20_000)
    send = tmp / "body.bin"
    send.write_bytes(body)
    last = ok(b"welcome", version=b"1.1") if final == 200 else unauthorized(b"WWW-Authenticate: NTLM\r\n")
    s = scripted([[unauthorized(b"WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"), "close"],
                  [unauthorized(KEEP + b"WWW-Authenticate: NTLM " + ntlm_type2() + b"\r\n")],
                  [last, "close"]])
    d = drive(s.url("/ntlm"), "POST", user="User", send=winpath(send), **{"pass": password})
    assert d[0]["status"] == str(final), d
    assert len(s.requests) == 3, s.requests
    (c1, r1), (c2, r2), (c3, r3) = s.requests
    assert c3 == c2, "messages 1 and 3 must travel on one connection"
    assert header_value(r1, b"Authorization") is None
    assert header_value(r2, b"Connection") == b"Keep-alive"
    msg1 = base64.b64decode(header_value(r2, b"Authorization")[5:])
    assert msg1 == b"NTLMSSP\0" + struct.pack("<II", 1, 0x8207) + b"\0" * 16
    assert header_value(r2, b"Content-Length") == b"0" and r2.endswith(b"\r\n\r\n")
    f = ntlm_fields(header_value(r3, b"Authorization")[5:])
    assert f["user"] == "User" and f["domain"] == b"" and f["flags"] == 0x8205
    if password == "Password":
        assert (f["lm"], f["nt"]) == (LM_VECTOR, NT_VECTOR)
    assert r3.endswith(b"\r\n\r\n" + body), "the POST body goes again, whole"
    assert header_value(r3, b"Content-Length") == str(len(body)).encode()


def test_ntlm_server_auth_sends_message1_first(scripted):
    s = scripted([[unauthorized(KEEP + b"WWW-Authenticate: NTLM " + ntlm_type2() + b"\r\n")],
                  [ok(b"in", version=b"1.1"), "close"]])
    d = drive(s.url("/n"), user="User", auth="ntlm", **{"pass": "Password"})
    assert d[0]["status"] == "200", d
    (c1, r1), (c2, r2) = s.requests
    assert c1 == c2
    assert header_value(r1, b"Authorization").startswith(b"NTLM TlRMTVNTUAABAAAA")
    assert ntlm_fields(header_value(r2, b"Authorization")[5:])["nt"] == NT_VECTOR


@pytest.mark.parametrize("bad", [b"", b"TlRMTVNTUAACAAAA", base64.b64encode(b"NTLMSSP\0\3\0\0\0" + b"\xff" * 40)])
def test_ntlm_bad_message2_ends_with_401(scripted, bad):
    s = scripted([[unauthorized(b"WWW-Authenticate: NTLM " + bad + b"\r\n")]] * 3)
    d = drive(s.url("/n"), user="User", auth="ntlm", **{"pass": "Password"})
    assert d[0]["status"] == "401", d
    assert len(s.requests) == 1  # no message 3 answers a challenge that is not there


# ---- Digest against apache2 and lighttpd -----------------------------------------------------

SECRET = b"digest secret\n"


@pytest.fixture
def shared_dir():
    """A folder the servers' unprivileged workers can read (pytest's own is private)."""
    import shutil
    import tempfile
    d = Path(tempfile.mkdtemp(prefix="upd-auth-"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def digest_site(d, realm="vault"):
    (d / "www" / "prot").mkdir(parents=True)
    (d / "www" / "prot" / "s.txt").write_bytes(SECRET)
    ha1 = hashlib.md5(f"bob:{realm}:pw1".encode()).hexdigest()
    (d / "htdigest").write_text(f"bob:{realm}:{ha1}\n")
    for p in [d] + list(d.rglob("*")):
        p.chmod(0o755 if p.is_dir() else 0o644)


@pytest.fixture
def apache(shared_dir):
    digest_site(shared_dir)
    port = free_port()
    mods = "/usr/lib/apache2/modules"
    (shared_dir / "httpd.conf").write_text(f"""
ServerRoot {shared_dir}
ServerName localhost
Listen 127.0.0.1:{port}
PidFile {shared_dir}/httpd.pid
ErrorLog {shared_dir}/error.log
LoadModule mpm_prefork_module {mods}/mod_mpm_prefork.so
LoadModule authn_core_module {mods}/mod_authn_core.so
LoadModule authn_file_module {mods}/mod_authn_file.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule authz_user_module {mods}/mod_authz_user.so
LoadModule auth_digest_module {mods}/mod_auth_digest.so
LoadModule alias_module {mods}/mod_alias.so
User nobody
Group nogroup
KeepAlive On
DocumentRoot {shared_dir}/www
LogFormat "%{{c}}a \\"%r\\" %>s user=%u" conn
CustomLog {shared_dir}/access.log conn
Redirect /old /prot/s.txt
<Location /prot>
  AuthType Digest
  AuthName "vault"
  AuthDigestProvider file
  AuthUserFile {shared_dir}/htdigest
  AuthDigestQop auth
  Require valid-user
</Location>
""")
    peer = Peer(["apache2", "-X", "-f", str(shared_dir / "httpd.conf")], port)
    peer.log = shared_dir / "access.log"
    yield peer
    peer.stop()


@pytest.fixture
def lighttpd(shared_dir):
    digest_site(shared_dir)
    port = free_port()
    conf = shared_dir / "lighttpd.conf"
    conf.write_text(f"""
server.document-root = "{shared_dir}/www"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")
server.errorlog = "{shared_dir}/error.log"
accesslog.filename = "{shared_dir}/access.log"
accesslog.format = "%h \\"%r\\" %>s user=%u"
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{shared_dir}/htdigest"
auth.require = ( "/prot" => ( "method" => "digest", "algorithm" => "MD5|SHA-256",
                              "realm" => "vault", "require" => "valid-user" ) )
""")
    peer = Peer(["lighttpd", "-D", "-f", str(conf)], port)
    peer.log = shared_dir / "access.log"
    yield peer
    peer.stop()


@pytest.mark.parametrize("server", ["apache", "lighttpd"])
@pytest.mark.parametrize("password,status", [("pw1", 200), ("bad", 401)])
@pytest.mark.parametrize("auth", ["none", "digest"])
def test_digest_against_real_servers(request, server, password, status, auth, tmp):
    peer = request.getfixturevalue(server)
    out = tmp / "out.txt"
    d = drive(f"http://127.0.0.1:{peer.port}/prot/s.txt", user="bob", auth=auth, out=winpath(out),
              **{"pass": password})
    assert d[0]["status"] == str(status), d
    lines = peer_log(peer)
    assert len(lines) == 2, lines
    assert '" 401 user=-' in lines[0], lines  # Digest waits for the challenge
    assert f'" {status} user=' in lines[1], lines
    if status == 200:
        assert "user=bob" in lines[1]
        assert out.read_bytes() == SECRET


def test_digest_uri_follows_relocation(apache, tmp):
    out = tmp / "out.txt"
    d = drive(f"http://127.0.0.1:{apache.port}/old", user="bob", out=winpath(out), **{"pass": "pw1"})
    assert d[0]["status"] == "200", d
    assert out.read_bytes() == SECRET
    assert [l.split('"')[1] for l in peer_log(apache)] == [
        "GET /old HTTP/1.0", "GET /prot/s.txt HTTP/1.0", "GET /prot/s.txt HTTP/1.0"]


# ---- proxy authentication through squid ------------------------------------------------------

SCHEMES = {
    "basic": "auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\n"
             "auth_param basic realm proxyrealm\n",
    "digest": "auth_param digest program /usr/lib/squid/digest_file_auth {d}/digest_pw\n"
              "auth_param digest realm proxyrealm\n",
    "ntlm": "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
            "auth_param ntlm children 1\n",
}


@pytest.fixture
def squid(shared_dir):
    made = []

    def start(scheme):
        d = shared_dir / f"squid-{scheme}"
        d.mkdir()
        pw = subprocess.run(["openssl", "passwd", "-apr1", "pw2"], check=True, stdout=subprocess.PIPE,
                            text=True).stdout.strip()
        (d / "passwd").write_text(f"carol:{pw}\n")
        (d / "digest_pw").write_text("carol:pw2\n")
        port = free_port()
        (d / "squid.conf").write_text(f"""
http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
logformat authlog %>Hs %rm %ru %>p user=%un
access_log stdio:{d}/access.log authlog
cache_log {d}/cache.log
cache_store_log none
cache deny all
coredump_dir {d}
shutdown_lifetime 0 seconds
{SCHEMES[scheme].format(d=d)}
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
""")
        for p in [d] + list(d.iterdir()):
            p.chmod(0o777 if p.is_dir() else 0o644)
        peer = Peer(["squid", "-N", "-f", str(d / "squid.conf")], port)
        peer.log = d / "access.log"
        made.append(peer)
        return peer
    yield start
    for p in made:
        p.stop()


def squid_log(peer):
    # The start-up probe's empty connection is logged too.
    return [l for l in peer_log(peer) if "transaction-end-before-headers" not in l]


@pytest.mark.parametrize("scheme", ["basic", "digest", "ntlm"])
@pytest.mark.parametrize("tunnel", [False, True], ids=["plain", "connect"])
def test_proxy_auth_through_squid(squid, nginx_basic, scheme, tunnel, tmp):
    proxy = squid(scheme)
    out = tmp / "out.txt"
    url = f"{'https' if tunnel else 'http'}://127.0.0.1:{nginx_basic.port}/open/f.txt"
    d = drive(url, proxy=f"127.0.0.1:{proxy.port}", proxyuser="carol", proxypass="pw2",
              out=winpath(out))
    lines = squid_log(proxy)
    method = "CONNECT" if tunnel else "GET"
    assert [l.split()[1] for l in lines] == [method] * len(lines), lines
    # Basic and Digest: 407, then the answer; NTLM: 407, message 1 (407), message 3.
    statuses = ["407", "407", "200"] if scheme == "ntlm" else ["407", "200"]
    assert [l.split()[0] for l in lines] == statuses, lines
    assert lines[0].endswith("user=-") and lines[-1].endswith("user=carol"), lines
    if tunnel:
        # The tunnel is open; what follows is the origin's TLS handshake, not authentication.
        assert d[0]["status"] != "407" and "Proxy" not in d[0]["reason"], d
    else:
        assert d[0]["status"] == "200", d
        assert out.read_bytes() == b"open to all\n"


def test_proxy_basic_credentials_go_with_each_request_on_a_kept_connection(squid, nginx_basic):
    """ProxyAuth Basic: the credentials go with the first request, before any challenge, and
    with each request after it on the connection kept to the proxy, which asks for them on
    every request: three requests on one connection, each answered, none with a 407."""
    proxy = squid("basic")
    d = drive(f"http://127.0.0.1:{nginx_basic.port}/open/f.txt", proxy=f"127.0.0.1:{proxy.port}",
              proxyauth="basic", proxyuser="carol", proxypass="pw2", ver="1.1", count=3)
    assert [r["status"] for r in d.requests] == ["200"] * 3, d
    lines = squid_log(proxy)
    assert [(l.split()[0], l.split()[-1]) for l in lines] == [("200", "user=carol")] * 3, lines
    assert len({l.split()[3] for l in lines}) == 1, lines  # the client's port: one connection


@pytest.mark.parametrize("scheme", ["basic", "digest"])
def test_proxy_auth_wrong_password(squid, nginx_basic, scheme):
    proxy = squid(scheme)
    d = drive(f"http://127.0.0.1:{nginx_basic.port}/secret.txt", proxy=f"127.0.0.1:{proxy.port}",
              proxyuser="carol", proxypass="nope")
    assert d[0]["status"] == "407", d
    assert len(squid_log(proxy)) == 2


def test_proxy_and_server_credentials_together(squid, nginx_basic, tmp):
    proxy = squid("basic")
    out = tmp / "out.txt"
    d = drive(f"http://127.0.0.1:{nginx_basic.port}/secret.txt", proxy=f"127.0.0.1:{proxy.port}",
              proxyuser="carol", proxypass="pw2", user="alice", out=winpath(out), **{"pass": "s3cret"})
    assert d[0]["status"] == "200", d
    assert out.read_bytes() == b"basic secret\n"
    assert [l.split()[0] for l in squid_log(proxy)] == ["407", "401", "200"]
    assert [l.rsplit(" ", 2)[1:] for l in peer_log(nginx_basic)] == [["401", "user=-"], ["200", "user=alice"]]


def test_server_digest_through_proxy_uses_request_line_uri(squid, apache, tmp):
    proxy = squid("basic")
    out = tmp / "out.txt"
    d = drive(f"http://127.0.0.1:{apache.port}/prot/s.txt", proxy=f"127.0.0.1:{proxy.port}",
              proxyuser="carol", proxypass="pw2", user="bob", out=winpath(out), **{"pass": "pw1"})
    assert d[0]["status"] == "200", d
    assert out.read_bytes() == SECRET


def test_basic_post_body_goes_again_whole(scripted, tmp):
    body = os.urandom(50_000)
    send = tmp / "body.bin"
    send.write_bytes(body)
    s = scripted([[unauthorized(b'WWW-Authenticate: Basic realm="r"\r\n'), "close"],
                  [ok(b"stored"), "close"]])
    d = drive(s.url("/up"), "POST", user="u", send=winpath(send), **{"pass": "p"})
    assert d[0]["status"] == "200", d
    (_, r1), (_, r2) = s.requests
    assert r1.endswith(b"\r\n\r\n" + body) and header_value(r1, b"Authorization") is None
    assert r2.endswith(b"\r\n\r\n" + body)
    assert header_value(r2, b"Authorization") == b"Basic " + base64.b64encode(b"u:p")


def digest_param(req, header, name):
    m = re.search(name.encode() + rb'="?([^",]*)', header_value(req, header))
    return m.group(1).decode()


def test_proxy_digest_count_grows_per_line_for_one_challenge(scripted):
    # The proxy's challenge is answered, the origin then asks for Basic on a closing
    # connection: the proxy line goes again on the next one, counted up.
    s = scripted([[b'HTTP/1.0 407 Auth\r\nProxy-Authenticate: Digest realm="p", nonce="N1", qop="auth"\r\n'
                   b"Content-Length: 0\r\n\r\n", "close"],
                  [unauthorized(b'WWW-Authenticate: Basic realm="o"\r\n'), "close"],
                  [ok(b"through"), "close"]])
    d = drive("http://origin.example/doc", proxy=f"127.0.0.1:{s.port}", proxyuser="pu",
              proxypass="pp", user="u", **{"pass": "p"})
    assert d[0]["status"] == "200", d
    (_, r1), (_, r2), (_, r3) = s.requests
    assert header_value(r1, b"Proxy-Authorization") is None
    assert [digest_param(r, b"Proxy-Authorization", "nc") for r in (r2, r3)] == ["00000001", "00000002"]
    assert digest_param(r2, b"Proxy-Authorization", "uri") == "http://origin.example/doc"
    assert header_value(r3, b"Authorization") == b"Basic " + base64.b64encode(b"u:p")


@pytest.mark.parametrize("opts,requests", [({"auth": "digest"}, 2),
                                           ({"auth": "digest", "noauth": "digest"}, 1),
                                           ({"noauth": "digest"}, 2)])
def test_no_digest_option_applies_to_the_chosen_scheme(scripted, opts, requests):
    challenge = unauthorized(b'WWW-Authenticate: Digest realm="r", nonce="n", qop="auth"\r\n')
    s = scripted([[challenge, "close"], [ok(b"in"), "close"]])
    d = drive(s.url("/d"), user="u", **{"pass": "p"}, **opts)
    assert len(s.requests) == requests
    assert d[0]["status"] == ("200" if requests == 2 else "401"), d


def test_ntlm_post_answered_without_challenge_sends_body(scripted, tmp):
    body = os.urandom(30_000)
    send = tmp / "body.bin"
    send.write_bytes(body)
    s = scripted([[ok(b"no auth here", extra=KEEP)], [ok(b"stored"), "close"]])
    d = drive(s.url("/up"), "POST", user="User", auth="ntlm", send=winpath(send), **{"pass": "Password"})
    assert d[0]["status"] == "200", d
    (_, r1), (_, r2) = s.requests
    assert header_value(r1, b"Content-Length") == b"0"
    assert header_value(r2, b"Authorization") is None
    assert r2.endswith(b"\r\n\r\n" + body)


def digest_challenge(nonce, extra=b"", qop=b"auth"):
    return unauthorized(b'WWW-Authenticate: Digest realm="r", nonce="' + nonce + b'", qop="' + qop + b'"' + extra +
                        b"\r\n")


def digest_ok(req, nonce, uri="/d", user="u", password="p"):
    """The request's Digest line answers `nonce` with the right response for user:password."""
    line = header_value(req, b"Authorization").decode()
    assert line.startswith("Digest ")
    f = dict(re.findall(r'(\w+)="?([^",]*)"?', line[7:]))
    ha1 = hashlib.md5(f"{user}:r:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"GET:{uri}".encode()).hexdigest()
    want = hashlib.md5(f"{ha1}:{nonce}:{f['nc']}:{f['cnonce']}:auth:{ha2}".encode()).hexdigest()
    return f["nonce"] == nonce and f["response"] == want and f["qop"] == "auth"


# A stale nonce is answered once more with the new nonce, quoted or not; a second stale, or
# a refusal that is not stale, ends the request with its 401.
@pytest.mark.parametrize("second,third,status,nonces", [
    (b", stale=true", None, 200, [b"N1", b"N2"]),
    (b', stale="true"', None, 200, [b"N1", b"N2"]),
    (b", stale=TRUE", None, 200, [b"N1", b"N2"]),
    (b", stale=false", None, 401, [b"N1"]),
    (b"", None, 401, [b"N1"]),
    (b", stale=true", b", stale=true", 401, [b"N1", b"N2"]),
], ids=["unquoted", "quoted", "upper", "false", "absent", "twice"])
def test_digest_stale_nonce_answered_once(scripted, second, third, status, nonces):
    replies = [[digest_challenge(b"N1"), "close"], [digest_challenge(b"N2", second), "close"]]
    if third is not None:
        replies.append([digest_challenge(b"N3", third), "close"])
    replies.append([ok(b"in"), "close"])
    s = scripted(replies)
    d = drive(s.url("/d"), user="u", **{"pass": "p"})
    assert d[0]["status"] == str(status), d
    reqs = [r for _, r in s.requests]
    assert header_value(reqs[0], b"Authorization") is None
    assert len(reqs) == 1 + len(nonces), reqs
    for req, nonce in zip(reqs[1:], nonces):
        assert digest_ok(req, nonce.decode()), req


# /p.zip is relocated to /b on the kept connection, /b asks for Digest, and the credentialed
# request meets the close of that connection before any reply: it goes once more on a new
# connection exactly as it was, to /b with an answer for /b, and the one relocation counts
# once (one relocation allowed).
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_retry_after_relocation_and_challenge_asks_what_it_retries(scripted, mode):
    s = scripted([[b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"],
                  [digest_challenge(b"N1")], ["close"], [ok(b"at b", version=b"1.1"), "close"]])
    opts = {"async": 1} if mode == "async" else {}
    d = drive(s.url("/p.zip"), ver="1.1", maxreloc=1, user="u", **{"pass": "p"}, **opts)
    assert (d[0]["status"], d[0]["error"], d[0]["relocations"]) == ("200", "0", "1"), d
    assert d[0]["data"] == "4", d
    assert [(n, r.split(b" ")[1]) for n, r in s.requests] == \
        [(1, b"/p.zip"), (1, b"/b"), (1, b"/b"), (2, b"/b")], s.requests
    assert header_value(s.requests[1][1], b"Authorization") is None
    assert all(digest_ok(r, "N1", uri="/b") for _, r in s.requests[2:]), s.requests


# A qop list (both offered, as servers send when auth-int is on too): "auth" is chosen.
@pytest.mark.parametrize("qop", [b"auth,auth-int", b"auth-int, auth"])
def test_digest_qop_list_answered_with_auth(scripted, qop):
    s = scripted([[digest_challenge(b"Q1", qop=qop), "close"], [ok(b"in"), "close"]])
    d = drive(s.url("/d"), user="u", **{"pass": "p"})
    assert d[0]["status"] == "200", d
    assert len(s.requests) == 2 and digest_ok(s.requests[1][1], "Q1")


# No byte of a challenge that would break the request header goes back to the server: the
# challenge is refused and the request ends with its 401.
@pytest.mark.parametrize("challenge", [
    b'Digest realm="a\rX-Injected: 1", nonce="n", qop="auth"',
    b'Digest realm="r", nonce="n\0X", qop="auth"',
    b'Digest realm="r", nonce="n", opaque="o\x01", qop="auth"',
    b'Digest realm="r", nonce="n", opaque="o\rX: y"',
], ids=["realm_cr", "nonce_nul", "opaque_ctl", "opaque_cr_no_qop"])
def test_digest_challenge_with_control_bytes_refused(scripted, challenge):
    s = scripted([[unauthorized(b"WWW-Authenticate: " + challenge + b"\r\n"), "close"], [ok(b"in"), "close"]])
    d = drive(s.url("/d"), user="u", **{"pass": "p"})
    assert d[0]["status"] == "401", d
    assert len(s.requests) == 1, s.requests


# ---- credentials stay with their origin --------------------------------------------------------

BASIC_UP = b"Basic " + base64.b64encode(b"u:p")
ASK_BASIC = unauthorized(b'WWW-Authenticate: Basic realm="r"\r\n')
ASK_DIGEST = digest_challenge(b"N1")
ASK_NTLM = unauthorized(b"WWW-Authenticate: NTLM\r\n")


def moved(to):
    return b"HTTP/1.1 302 Found\r\nLocation: " + to + b"\r\nContent-Length: 0\r\n\r\n"


def creds_of(req):
    return header_value(req, b"Authorization"), header_value(req, b"Proxy-Authorization")


# name, driver options, A's replies (B_URL: B's URL; A_ALIAS: A under another host name), B's
# replies, the A requests that carry credentials, whether B may see credentials, final status.
ORIGIN_CASES = [
    ("basic_after_401", {}, [[ASK_BASIC, "close"], [moved(b"B_URL"), "close"]], [[ASK_BASIC, "close"]],
     [False, True], 401),
    ("basic_at_once", {"auth": "basic"}, [[moved(b"B_URL"), "close"]], [[ASK_BASIC, "close"]], [True], 401),
    ("basic_at_once_b_content", {"auth": "basic"}, [[moved(b"B_URL"), "close"]], [[ok(b"b"), "close"]],
     [True], 200),
    ("digest_after_401", {}, [[ASK_DIGEST, "close"], [moved(b"B_URL"), "close"]], [[ASK_DIGEST, "close"]],
     [False, True], 401),
    ("ntlm_after_401", {}, [[ASK_NTLM, "close"], [unauthorized(KEEP + b"WWW-Authenticate: NTLM " + ntlm_type2() + b"\r\n")],
                            [moved(b"B_URL"), "close"]],
     [[ASK_NTLM, "close"]], [False, True, True], 401),
    ("ntlm_at_once_kept_connection", {"auth": "ntlm", "ver": "1.1"},
     [[unauthorized(KEEP + b"WWW-Authenticate: NTLM " + ntlm_type2() + b"\r\n")], [moved(b"B_URL")]],
     [[ASK_NTLM, "close"]], [True, True], 401),
    # The same server under another host name is another origin.
    ("other_host_name_same_port", {}, [[ASK_BASIC, "close"], [moved(b"A_ALIAS"), "close"], [ASK_BASIC, "close"]], [],
     [False, True, False], 401),
    # A relocation at the origin keeps them; back at the origin they hold again.
    ("same_origin_keeps", {}, [[ASK_BASIC, "close"], [moved(b"/other"), "close"], [ok(b"a"), "close"]], [],
     [False, True, True], 200),
    ("back_at_origin", {}, [[ASK_BASIC, "close"], [moved(b"B_URL"), "close"], [ASK_BASIC, "close"],
                            [ok(b"a"), "close"]],
     [[moved(b"A_BACK"), "close"]], [False, True, False, True], 200),
    # Credentials a Location names are that Location's own.
    ("location_with_own_credentials", {}, [[moved(b"B_URL_WITH_USER"), "close"]],
     [[ASK_BASIC, "close"], [ok(b"b"), "close"]], [False], 200),
]


@pytest.mark.parametrize("case", ORIGIN_CASES, ids=[c[0] for c in ORIGIN_CASES])
def test_credentials_stay_with_their_origin(scripted, case):
    name, opts, a_replies, b_replies, a_creds, status = case
    b = scripted(b_replies)
    a = scripted([])

    def fill(step):
        if not isinstance(step, bytes):
            return step
        return (step.replace(b"B_URL_WITH_USER", b"http://u2:p2@127.0.0.1:%d/b" % b.port)
                .replace(b"B_URL", b"http://127.0.0.1:%d/b" % b.port)
                .replace(b"A_ALIAS", b"http://localhost:%d/alias" % a.port)
                .replace(b"A_BACK", b"http://127.0.0.1:%d/back" % a.port))
    a.replies = [[fill(x) for x in r] for r in a_replies]
    b.replies = [[fill(x) for x in r] for r in b_replies]
    d = drive(a.url("/a"), user="u", **{"pass": "p"}, **opts)
    assert d[0]["status"] == str(status), d
    assert [creds_of(r)[0] is not None for _, r in a.requests] == a_creds, a.requests
    assert all(creds_of(r)[1] is None for _, r in a.requests + b.requests)
    if name == "location_with_own_credentials":
        assert [creds_of(r)[0] for _, r in b.requests] == [None, b"Basic " + base64.b64encode(b"u2:p2")]
    else:
        assert all(creds_of(r)[0] is None for _, r in b.requests), b.requests
    if name == "basic_after_401":
        assert creds_of(a.requests[1][1])[0] == BASIC_UP


# A 407 is a proxy's answer only through a proxy: an origin asking for proxy credentials gets
# none, and neither side's credentials answer the other side's challenge.
@pytest.mark.parametrize("reply,opts,status", [
    (b'HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic realm="p"\r\nContent-Length: 0\r\n\r\n', {}, 407),
    (b'HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic realm="p"\r\nContent-Length: 0\r\n\r\n',
     {"proxyauth": "basic"}, 407),
    (b'HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Digest realm="p", nonce="n"\r\nContent-Length: 0\r\n\r\n',
     {}, 407),
    (b'HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n', {}, 407),
    (b'HTTP/1.1 401 Auth\r\nProxy-Authenticate: Basic realm="p"\r\nContent-Length: 0\r\n\r\n',
     {"user": "u", "pass": "p"}, 401),
], ids=["basic", "basic_proxyauth_set", "digest", "ntlm", "401_with_proxy_challenge"])
def test_proxy_credentials_never_go_to_an_origin(scripted, reply, opts, status):
    s = scripted([[reply, "close"]], repeat_last=True)
    d = drive(s.url("/x"), proxyuser="pu", proxypass="pp", **opts)
    assert d[0]["status"] == str(status), d
    assert len(s.requests) == 1, s.requests
    assert creds_of(s.requests[0][1]) == (None, None)


def test_origin_challenge_through_proxy_is_not_answered_with_proxy_credentials(scripted):
    # Through a proxy, a 407 that carries only the origin's challenge is no proxy challenge.
    s = scripted([[b'HTTP/1.0 407 Auth\r\nWWW-Authenticate: Basic realm="o"\r\nContent-Length: 0\r\n\r\n', "close"]],
                 repeat_last=True)
    d = drive("http://origin.example/x", proxy=f"127.0.0.1:{s.port}", proxyuser="pu", proxypass="pp",
              user="u", **{"pass": "p"})
    assert d[0]["status"] == "407", d
    assert len(s.requests) == 1 and creds_of(s.requests[0][1]) == (None, None)
