"""Every request of THttpCli ends once, as its handlers asked: whatever ends it (the client's
Abort, the socket's Close, Abort or CloseDelayed) inside whichever handler, it gets exactly one
OnRequestDone, no event of it comes after that one, and its error is 0 only when the whole
reply came. Judged through the driver httpdrive.exe (jobs mode: one wine process per batch)
against a keep-alive peer on loopback, over plain TCP and TLS, under wine's heap checking.

The seeded random test draws handler, call, end, reply shape and size, connection (new or
kept), sync or async and plain or TLS, and around the data paths handlers that pump messages or
run a synchronous request of a second client, uploads, bandwidth control and TLS turned off in
a send handler; every document stored and every upload the peer took is compared byte for byte
with what the peer sent or the driver read. CI runs a fixed seed; by hand:
  UPD_END_SEED=123 UPD_END_COUNT=2000 pytest tests/http/test_request_end.py -k random
On a failure it prints the seed and the smallest failing case it found.
Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN.
"""
import functools
import hashlib
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN, winpath  # noqa: E402
from loopback_peers import LoopbackPeer, make_certs  # noqa: E402

DRIVER = BUILD / "bin" / "httpdrive.exe"
BIG = 200_000
HANDLERS = ["SessionConnected", "RequestHeaderBegin", "BeforeHeaderSend", "HeaderEnd",
            "BeforeAuth", "LocationChange", "DocBegin", "DocData", "DocEnd"]
ENDS = ["abort", "close", "sockabort", "closedelayed"]
# Replies a handler meets: a challenge before the page for OnBeforeAuth, a same-origin
# relocation before it for OnLocationChange, the page at once for the others.
ROUTE = {"BeforeAuth": "auth", "LocationChange": "reloc"}
SHAPES = ["len", "chunked", "close", "nobody", "reloc", "auth"]


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("endcerts"))


class Peer(LoopbackPeer):
    """A keep-alive HTTP/1.1 server on 127.0.0.1 (TLS with ctx). GET /r/KIND/SIZE answers:
    len (Content-Length), chunked, close (no length, the body runs to the close), nobody (204),
    reloc (302 to /r/len/SIZE on the same connection), auth (401 with a Basic challenge, then
    /r/len/SIZE once credentials come). Every reply is sent in one piece."""

    def __init__(self, ctx=None):
        self.ctx = ctx
        super().__init__()

    def stalls(self, s, path):
        """True when the request is read and never answered (the connection then ends)."""
        return False

    @staticmethod
    def reply(path, head):
        _, kind, size = (path.split("/") + ["", "", "0"])[1:4]
        size = int(size or 0)
        body = bytes(i % 251 for i in range(size))
        if kind == "auth" and "\r\nauthorization: basic " not in head.lower():
            return (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
                    b"Content-Length: 0\r\n\r\n"), False
        if kind == "reloc":
            return (f"HTTP/1.1 302 Found\r\nLocation: /r/len/{size}\r\n"
                    f"Content-Length: 0\r\n\r\n").encode(), False
        if kind == "nobody":
            return b"HTTP/1.1 204 No Content\r\n\r\n", False
        if kind == "chunked":
            out, i = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0
            while i < size:
                piece = body[i:i + 7000]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
                i += len(piece)
            return out + b"0\r\n\r\n", False
        if kind == "close":
            return b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, True
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + body, False

    def serve(self, raw):
        raw.settimeout(20)
        s = raw
        try:
            if self.ctx:
                s = self.ctx.wrap_socket(raw, server_side=True)
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                text = head.decode("latin-1")
                path = text.split(" ")[1]
                if self.stalls(s, path):
                    return
                body, data = read_body(s, text, data)
                reply, last = self.reply(path, text + "\r\n")
                if body is not None:  # what came of an upload goes back in the reply
                    line, _, rest = reply.partition(b"\r\n")
                    reply = line + b"\r\nX-Body: %d %s\r\n" % (
                        len(body), hashlib.md5(body).hexdigest().encode()) + rest
                s.sendall(reply)
                if last:
                    if self.ctx:
                        s.unwrap()  # the end of a body without length, told over TLS
                    return
        except (OSError, ssl.SSLError, ValueError, IndexError):
            pass
        finally:
            try:
                s.close()
            except OSError:
                pass


def read_body(s, head, data):
    """The body of a request with a Content-Length (None without one) and what follows it."""
    lengths = [line.split(":", 1)[1] for line in head.split("\r\n")
               if line.lower().startswith("content-length:")]
    if not lengths:
        return None, data
    length = int(lengths[0])
    while len(data) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ValueError("request body cut")
        data += chunk
    return data[:length], data[length:]


def expected_size(kind, size):
    return 0 if kind == "nobody" else size


def job(peer_port, case, tls, ca, extra=None):
    """One job line: case = (handler, call, end, kind, size, kept, async); extra: more driver
    options, "method" among them."""
    handler, call, end, kind, size, kept, async_ = case
    extra = dict(extra or {})
    method = extra.pop("method", "GET")
    scheme = "https" if tls else "http"
    opts = {"ver": "1.1", "timeout": "10", "linger": "40", "endat": f"{handler}:{call}",
            "end": end, "count": "2" if kept else "1", "endreq": "2" if kept else "1",
            "user": "u", "pass": "p"}
    if end is None:  # no handler ends it
        for k in ("endat", "end", "endreq"):
            del opts[k]
    if async_:
        opts["async"] = "1"
    if tls:
        opts["ca"] = ca
    opts.update(extra)
    return " ".join([f"{scheme}://127.0.0.1:{peer_port}/r/{kind}/{size}", method] +
                    [f"{k}={v}" for k, v in opts.items()])


def run_jobs(lines, limit=110):
    assert DRIVER.exists(), f"no driver at {DRIVER} (set UPD_BUILD_DIR)"
    jobs = Path(os.environ.get("TMPDIR", "/tmp")) / f"endjobs-{os.getpid()}-{threading.get_ident()}.txt"
    jobs.write_text("\n".join(lines) + "\n")
    try:
        p = subprocess.run([str(WINE_RUN), str(DRIVER), "jobs", winpath(jobs)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, UPD_WINEDEBUG="warn+heap"))
    finally:
        jobs.unlink()
    out = p.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
    err = p.stderr.decode("latin-1")
    heap = [line for line in err.splitlines() if "err:heap" in line]
    assert not heap, "\n".join(heap[:20])
    runs, cur = [], None
    for line in out:
        if line.startswith("JOB "):
            cur = []
            runs.append(cur)
        elif cur is not None:
            cur.append(line)
    assert p.returncode == 0 and len(runs) == len(lines), (p.returncode, out[-30:], err[-2000:])
    return runs


def requests_of(run):
    reqs, cur = [], None
    for line in run:
        if line.startswith("REQUEST "):
            cur = []
            reqs.append(cur)
        elif cur is not None:
            cur.append(line)
    return reqs


def fault(case, run):
    """What breaks the invariant in one job's output, or None: each request has exactly one
    OnRequestDone, no event of it after that one (the connection's own close aside: a kept
    connection may close later), and error 0 only with the whole reply."""
    kind, size = case[3], case[4]
    reqs = requests_of(run)
    if len(reqs) != (2 if case[5] else 1):
        return f"{len(reqs)} requests ran"
    for n, req in enumerate(reqs, 1):
        events = [line[6:] for line in req if line.startswith("EVENT ")]
        done = [i for i, e in enumerate(events) if e.startswith("RequestDone")]
        if len(done) != 1:
            return f"request {n}: {len(done)} RequestDone"
        after = [e for e in events[done[0] + 1:] if e != "SessionClosed"]
        if after:
            return f"request {n}: {after} after RequestDone"
        result = dict(kv.split("=", 1) for kv in next(
            line for line in req if line.startswith("RESULT "))[7:].split(" "))
        err, status = int(events[done[0]].split()[1]), int(result["status"])
        if int(result["error"]) != err:
            return f"request {n}: RequestDone {err}, RequestDoneError {result['error']}"
        whole = 200 <= status < 300 and int(result["data"]) == expected_size(kind, size)
        if err == 0 and not whole:
            return f"request {n}: error 0, status {status}, {result['data']} bytes"
        ended = "ENDING" in "\n".join(req) or any(line.startswith("SSLOFF") for line in req)
        if not ended and not (err == 0 and whole):
            return f"request {n}: not ended by a handler, yet error {err} status {status}"
    return None


@functools.lru_cache(maxsize=16)
def body_of(kind, size):
    """The document the peer sends for /r/KIND/SIZE (a relocation's and a challenge's end in
    /r/len/SIZE)."""
    return b"" if kind == "nobody" else bytes(i % 251 for i in range(size))


@functools.lru_cache(maxsize=16)
def upload_of(size):
    """The bytes an upload of SIZE sends: no slice of 8 KB repeats another."""
    return bytes(i % 253 for i in range(size))


NESTED = 60_000  # the document a second client gets from inside a handler


class DataPaths:
    """The files of the data-path draws of a batch: the documents stored (out=), the uploads
    sent (send=), the second client's documents; judged against what the peers sent and got."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="enddata-"))

    def options(self, j, extra, plain_port):
        """The driver options of job j for its drawn extras."""
        opts = {"out": winpath(self.dir / f"doc{j}")}
        for k, v in extra:
            if k == "upload":
                f = self.dir / f"up{v}"
                if not f.exists():
                    f.write_bytes(upload_of(v))
                opts["send"] = winpath(f)
            elif k == "nestat":
                opts[k] = v
                opts["nestget"] = f"http://127.0.0.1:{plain_port}/r/len/{NESTED}"
            else:
                opts[k] = v
        return opts

    def fault(self, j, case, extra, run):
        """Every byte of every document and upload against what the peer sent or received:
        a document stored is a prefix of the peer's and whole with error 0, an upload the
        peer took whole is the one sent, the second client's document is whole, and no
        request waits for the time-out."""
        extra = dict(extra)
        want = body_of(case[3], case[4])
        for n, req in enumerate(requests_of(run), 1):
            text = "\n".join(req)
            if "ASYNC not done" in text:
                return f"request {n}: no end within 20 s"
            done = [line for line in req if line.startswith("EVENT RequestDone")]
            err = int(done[0].split()[2]) if done else -1
            if err == 8:
                return f"request {n}: ended by the time-out"
            f = self.dir / (f"doc{j}" + (f".{n}" if n > 1 else ""))
            got = f.read_bytes() if f.exists() else b""
            if not want.startswith(got):
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), len(want))
                return f"request {n}: document differs from the peer's at byte {at}"
            if err == 0 and got != want:
                return f"request {n}: error 0 with {len(got)} of {len(want)} bytes stored"
            if extra.get("method") == "POST":
                sent = upload_of(extra["upload"])
                ok = f"HEADER X-Body: {len(sent)} {hashlib.md5(sent).hexdigest()}"
                bodies = [line for line in req if line.startswith("HEADER X-Body:")]
                if any(line != ok for line in bodies):
                    return f"request {n}: the peer received another upload: {bodies[0]}"
                if err == 0 and case[3] not in ("reloc",) and not bodies:
                    return f"request {n}: error 0 without the upload's reply"
            for k, line in enumerate((x for x in req if x.startswith("NESTED ")), 1):
                nested = self.dir / f"doc{j}.nested.{k}"
                if line.split()[1:3] != ["200", "0"] or nested.read_bytes() != body_of(
                        "len", NESTED):
                    return f"request {n}: the second client's request: {line}"
        return None

    def clear(self):
        for f in self.dir.glob("doc*"):
            f.unlink()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.mark.parametrize("kept", [False, True], ids=["new", "kept"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("async_", [False, True], ids=["sync", "async"])
def test_every_end_in_every_handler_ends_the_request_once(tls, async_, kept, certs):
    peer = Peer(server_ctx(certs) if tls else None)
    cases = [(h, 1, e, ROUTE.get(h, "len"), BIG, kept, async_) for h in HANDLERS for e in ENDS]
    try:
        runs = run_jobs([job(peer.port, c, tls, winpath(certs / "ca.pem")) for c in cases])
    finally:
        peer.stop()
    bad = [(c, f, run) for c, run in zip(cases, runs) if (f := fault(c, run))]
    assert not bad, "\n".join(f"{c[0]}/{c[2]}/{'kept' if c[5] else 'new'}: {f}"
                              for c, f, _ in bad) + "\n" + "\n".join(bad[0][2][-40:])
    # the ends did happen where asked (a table that ends nowhere would judge nothing)
    assert all(any(line.startswith("ENDING") for line in run) for run in runs)


def test_a_tls_close_while_the_reply_arrives_still_ends(certs):
    """A CloseDelayed asked before the request goes out runs while the TLS reply is arriving:
    the socket's shutdown must still end in its close, and the request with an error. The
    timing varies from run to run, so the case runs a number of times on one peer."""
    peer = Peer(server_ctx(certs))
    case = ("BeforeHeaderSend", 1, "closedelayed", "chunked", 70_000, False, True)
    try:
        runs = run_jobs([job(peer.port, case, True, winpath(certs / "ca.pem"))] * 20)
    finally:
        peer.stop()
    bad = [f for run in runs if (f := fault(case, run))]
    assert not bad, f"{len(bad)} of {len(runs)}: {bad[0]}"


def server_ctx(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(certs / "server.pem"), str(certs / "server-plain.key"))
    return ctx


def random_case(rng):
    handler = rng.choice(HANDLERS)
    case = (handler, rng.randint(1, 3), rng.choice(ENDS), rng.choice(SHAPES),
            rng.choice([0, 1, 100, 5000, 70_000, 300_000]), rng.random() < 0.5,
            rng.random() < 0.5, rng.random() < 0.3)
    return widen_data_paths(rng, case)


def widen_data_paths(rng, case):
    """What happens around the data paths, as extras (sorted key, value pairs) after the case:
    a handler that pumps messages or runs a synchronous request of a second client, an upload
    (POST, its send handlers among those), bandwidth control, TLS turned off in a send handler,
    and the delayed close in the first handler of a TLS reply that runs to the close."""
    handler, call, end, kind, size, kept, async_, tls = case
    if rng.random() < 0.05:
        handler, call, end = rng.choice(["DocData", "DocBegin"]), 1, "closedelayed"
        kind, size, tls = "close", 300_000, True
    extra = {}
    hooks = ["DocData", "HeaderEnd", "DocBegin"]
    if rng.random() < 0.25:
        extra["method"] = "POST"
        extra["upload"] = rng.choice([1, 20_000, 300_000, 1_000_000])
        hooks += ["SendData", "SendBegin"]
        if tls and rng.random() < 0.15:
            extra["ssloffat"] = f"{rng.choice(['SendBegin', 'SendData'])}:{rng.randint(1, 2)}"
    if rng.random() < 0.35:
        extra["pumpat"] = f"{rng.choice(hooks)}:{rng.choice([0, 1, 2])}"
        extra["pumpms"] = rng.choice(["0", "0", "20"])
    if rng.random() < 0.1:
        extra["nestat"] = f"{rng.choice(hooks)}:1"
    if size <= 300_000 and rng.random() < 0.2:
        extra["bandwidth"] = "2000000"
    return (handler, call, end, kind, size, kept, async_, tls, tuple(sorted(extra.items())))


def smaller(case):
    """Simpler neighbours of a case, for the shrinking of a failure."""
    handler, call, end, kind, size, kept, async_, tls = case[:8]
    rest = case[8:]
    if call > 1:
        yield (handler, 1, end, kind, size, kept, async_, tls) + rest
    for s in (0, 1, 100, 5000):
        if s < size:
            yield (handler, call, end, kind, s, kept, async_, tls) + rest
    if kind != "len":
        yield (handler, call, end, "len", size, kept, async_, tls) + rest
    for flag in (5, 6, 7):
        if case[flag]:
            yield case[:flag] + (False,) + case[flag + 1:]
    if end != "abort":
        yield (handler, call, "abort", kind, size, kept, async_, tls) + rest
    upload = {"method", "upload", "ssloffat"}  # these go together
    for drop in (rest[0] if rest else ()):
        gone = upload if drop[0] in upload else {drop[0]}
        yield case[:8] + (tuple(x for x in rest[0] if x[0] not in gone),) + rest[1:]


def run_cases(cases, certs):
    plain, secure = Peer(), Peer(server_ctx(certs))
    ca = winpath(certs / "ca.pem")
    data = DataPaths()
    try:
        results = []
        for i in range(0, len(cases), 100):
            batch = cases[i:i + 100]
            extras = [c[8] if len(c) > 8 else () for c in batch]
            runs = run_jobs([job((secure if c[7] else plain).port, c[:7], c[7], ca,
                                 data.options(j, extras[j], plain.port))
                             for j, c in enumerate(batch)])
            results += [fault(c, run) or data.fault(j, c, extras[j], run)
                        for j, (c, run) in enumerate(zip(batch, runs))]
            data.clear()
        return results
    finally:
        plain.stop()
        secure.stop()
        data.remove()


SLICES = 6  # the cases run in this many tests, each a sixth of them


@pytest.mark.parametrize("part", range(SLICES))
def test_random_handler_ends_keep_the_one_end(part, certs):
    seed = int(os.environ.get("UPD_END_SEED", "51"))
    count = int(os.environ.get("UPD_END_COUNT", "300"))
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(count)]
    cases = cases[part * count // SLICES:(part + 1) * count // SLICES]
    faults = run_cases(cases, certs)
    failing = [(c, f) for c, f in zip(cases, faults) if f]
    if not failing:
        return
    case, why = failing[0]
    for _ in range(20):  # shrink: the first simpler neighbour that still fails
        for cand in smaller(case):
            f = run_cases([cand], certs)[0]
            if f:
                case, why = cand, f
                break
        else:
            break
    pytest.fail(f"seed {seed} (part {part}): {len(failing)} of {len(cases)} cases fail; "
                f"smallest: {case}: {why}",
                pytrace=False)


def data_table(cases, certs):
    bad = [(c, f) for c, f in zip(cases, run_cases(cases, certs)) if f]
    assert not bad, f"{len(bad)} of {len(cases)} fail:\n" + "\n".join(
        f"{c}: {f}" for c, f in bad)


def test_a_handler_that_pumps_messages_gets_every_byte_once(certs):
    """A handler of the reply that pumps messages (a window repainting) or runs a synchronous
    request of a second client: the document is the peer's, byte for byte, over TLS and over
    plain TCP with bandwidth control, whatever frames the reply."""
    cases = []
    for kind in ("len", "chunked", "close"):
        for i, hook in enumerate(("DocData:0", "HeaderEnd:1", "DocBegin:1")):
            cases.append((None, 1, None, kind, 1_000_000, False, i % 2 == 1, True,
                          (("pumpat", hook),)))
        cases.append((None, 1, None, kind, 1_000_000, False, False, True,
                      (("nestat", "DocData:1"),)))
        for hook in ("DocData:0", "HeaderEnd:1"):
            cases.append((None, 1, None, kind, 300_000, False, True, False,
                          (("bandwidth", "2000000"), ("pumpat", hook))))
    data_table(cases, certs)


def test_a_send_handler_that_pumps_messages_sends_every_byte_once(certs):
    """OnSendData pumps messages in every call of a 3 MB upload: the peer receives the stream
    as it is, over plain TCP and TLS."""
    cases = [(None, 1, None, "len", 100, kept, async_, tls,
              (("method", "POST"), ("pumpat", "SendData:0"), ("upload", 3_000_000)))
             for tls in (False, True) for async_ in (False, True) for kept in (False, True)]
    data_table(cases, certs)


def test_a_delayed_close_in_a_reply_to_the_close_is_not_its_end(certs):
    """CloseDelayed in the first OnDocBegin or OnDocData of a reply without length that the
    server sends at once, then closes: the close that follows is the handler's, so the reply
    is cut and the request ends with an error, never 0 with part of the document. The timing
    varies from run to run: each case runs a few times."""
    cases = [(hook, 1, "closedelayed", "close", 300_000, kept, async_, tls, ())
             for hook in ("DocData", "DocBegin") for async_ in (False, True)
             for kept in (False, True) for tls in (True, True, True, False)]
    data_table(cases, certs)


class Relay:
    """Forwards each connection on 127.0.0.1 to a peer and keeps what the client sent."""

    def __init__(self, port):
        self.target = port
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.lsock.settimeout(0.5)
        self.port = self.lsock.getsockname()[1]
        self.sent = []
        self.stopping = False
        self.threads = [threading.Thread(target=self.run, daemon=True)]
        self.threads[0].start()

    def run(self):
        while not self.stopping:
            try:
                raw, _ = self.lsock.accept()
            except OSError:
                continue
            up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            got = bytearray()
            self.sent.append(got)
            for a, b, keep in ((raw, up, got), (up, raw, None)):
                t = threading.Thread(target=self.pipe, args=(a, b, keep), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def pipe(a, b, keep):
        a.settimeout(10)
        try:
            while True:
                chunk = a.recv(65536)
                if not chunk:
                    break
                if keep is not None:
                    keep += chunk
                b.sendall(chunk)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(15)
        self.lsock.close()


def test_tls_turned_off_in_an_upload_sends_nothing_in_clear(certs, tmp_path):
    """OnSendBegin or OnSendData of an https POST turns the socket's TLS off: the request
    fails, and no byte of the body crosses the wire readable."""
    peer = Peer(server_ctx(certs))
    relay = Relay(peer.port)
    body = tmp_path / "body"
    body.write_bytes(b"CLEARTEXT-UPLOAD " * 20_000)
    hooks = ["SendBegin:1", "SendData:1", "SendData:2", "SendData:5"]
    try:
        runs = run_jobs([f"https://127.0.0.1:{relay.port}/r/len/5 POST send={winpath(body)} "
                         f"ssloffat={hook} {mode} ca={winpath(certs / 'ca.pem')} linger=100"
                         for hook in hooks for mode in ("async=1", "ver=1.1")])
    finally:
        relay.stop()
        peer.stop()
    leaked = [i for i, got in enumerate(relay.sent) if b"CLEARTEXT-UPLOAD" in got]
    assert not leaked, f"{len(leaked)} connections carried the body in clear"
    for run in runs:
        assert any(line.startswith("SSLOFF") for line in run), run
        done = [line for line in run if line.startswith("EVENT RequestDone")]
        assert len(done) == 1 and done[0] != "EVENT RequestDone 0", run


class Recorder:
    """Accepts on 127.0.0.1 and keeps the first bytes of each connection, answering nothing."""

    def __init__(self):
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.lsock.settimeout(5)
        self.port = self.lsock.getsockname()[1]
        self.got = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            raw, _ = self.lsock.accept()
        except OSError:
            return
        raw.settimeout(3)
        data = b""
        try:
            while len(data) < 4096:
                chunk = raw.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        self.got.append(data)
        raw.close()

    def stop(self):
        self.thread.join(10)
        self.lsock.close()


def test_an_https_request_never_leaves_in_clear(certs):
    """OnSessionConnected turns TLS off: the request fails instead of going out readable."""
    rec = Recorder()
    try:
        (run,) = run_jobs([f"https://127.0.0.1:{rec.port}/r/len/5 GET ssloff=1 async=1 "
                           f"ca={winpath(certs / 'ca.pem')}"])
    finally:
        rec.stop()
    assert not any(b"GET " in got for got in rec.got), rec.got
    done = [line for line in run if line.startswith("EVENT RequestDone")]
    assert len(done) == 1 and done[0] != "EVENT RequestDone 0", run


class CountingPeer(Peer):
    def __init__(self, extra):
        self.extra, self.connections = extra, 0
        super().__init__()

    def serve(self, raw):
        self.connections += 1
        raw.settimeout(10)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = raw.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                _, _, data = data.partition(b"\r\n\r\n")
                raw.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + self.extra)
        except OSError:
            pass
        finally:
            raw.close()


def test_bytes_after_a_head_reply_end_its_connection():
    """A HEAD reply is its header alone: bytes after it (a body a server sent all the same)
    cannot be told from the next reply, so the next request takes a new connection; a clean
    one keeps it."""
    peers = [CountingPeer(b""), CountingPeer(b"0123456789")]
    try:
        runs = run_jobs([f"http://127.0.0.1:{p.port}/h HEAD ver=1.1 count=2" for p in peers])
    finally:
        for p in peers:
            p.stop()
    for run in runs:
        reqs = requests_of(run)
        assert [sum(line.startswith("EVENT RequestDone 0") for line in r) for r in reqs] == [1, 1], run
    assert [p.connections for p in peers] == [1, 2]


# ---- chains of requests: each starts where the one before asked -------------------------------
#
# chaindrive.exe runs requests of one client one after another, the next started from a
# handler of the end (OnRequestDone, OnSessionClosed, OnStateChange(httpReady)) or right after
# it, while whatever the ended request left behind (posted messages, socket notifications, TLS
# events) may still be queued. Each request may meet one or two ends inside its handlers (TLS
# events included), a handler that raises, a Release, an Abort from a timer, or a peer that
# never answers (a synchronous request's time-out). Judged per request: one OnRequestDone each,
# in order, none of its handlers after it, error 0 only for the whole document (every byte
# compared with the peer's), an error only where an end was asked or the time-out was due, a
# synchronous request that failed raises, and no end waits for the time-out. Around the chain
# the application: with or without an application object the socket layer pumps through,
# bandwidth control, handlers that post the application's quit (a synchronous request then
# waiting ends with 3, and the quit reaches the application's loop) or run a modal loop of
# their own, and a window of the application whose messages must all come, in order.

CHAIN = BUILD / "bin" / "chaindrive.exe"
CHAIN_EVENTS = ["SessionConnected", "RequestHeaderBegin", "HeaderEnd", "DocBegin", "DocData",
                "DocEnd", "StateReady", "SessionClosed"]
TLS_EVENTS = ["SslHandshakeDone", "SslCliNewSession", "SslCliGetSession"]
CHAIN_ENDS = ["abort", "close", "sockabort", "closedelayed", "raise"]
NEXT_AT = ["done", "closed", "ready", "now"]
CHAIN_KINDS = ["len", "chunked", "close", "nobody", "reloc", "auth"]
# What a handler may do besides ending: pump messages for a while (pump), pump while an end
# comes from a timer inside that pump (pump+END; with next "now" the next request is asked
# for there too), or run a synchronous Get of the same client, which must say busy (same).
PUMP_ENDS = ["abort", "close", "sockabort", "closedelayed"]
RUNNING_EVENTS = ["SessionConnected", "RequestHeaderBegin", "HeaderEnd", "DocBegin", "DocData",
                  "DocEnd"]


class ChainPeer(Peer):
    """Peer, and GET /stall: read, never answered (until the client goes); GET
    /r/xreloc/SIZE: a 302 to /r/len/SIZE of another origin (`other`, a peer of the same
    scheme on another port)."""

    other = None

    def reply(self, path, head):
        if path.startswith("/r/xreloc/"):
            return (f"HTTP/1.1 302 Found\r\nLocation: {self.other}/r/len/{path.split('/')[3]}\r\n"
                    f"Content-Length: 0\r\n\r\n").encode(), False
        return Peer.reply(path, head)

    def stalls(self, s, path):
        if not path.startswith("/stall"):
            return False
        while s.recv(65536):
            pass
        return True


def chain_job(port, case, ca):
    """case = (tls, requests[, options]); a request = (kind, size, sync, ends, next): ends a
    tuple of (how, event, call) or ("outside", ms); options: the chain's (key, value) pairs
    (app, bw)."""
    tls, reqs = case[:2]
    opts = [f"n={len(reqs)}", "timeout=" + ("1" if any(r[0] == "stall" for r in reqs) else "10")]
    opts += [f"{k}={v}" for k, v in chain_options(case)]
    if tls:
        opts.append(f"ca={ca}")
    for i, (kind, size, sync, ends, nxt) in enumerate(reqs, 1):
        opts += [f"p{i}=/r/{kind}/{size}" if kind != "stall" else f"p{i}=/stall",
                 f"m{i}={'sync' if sync else 'async'}", f"x{i}={nxt}"]
        for key, end in zip("efgh", ends):
            opts.append(f"{key}{i}=outside@{end[1]}" if end[0] == "outside"
                        else f"{key}{i}={end[0]}@{end[1]}:{end[2]}")
    return f"{'https' if tls else 'http'}://127.0.0.1:{port} " + " ".join(opts)


def run_chain_jobs(lines, limit=110):
    assert CHAIN.exists(), f"no driver at {CHAIN} (set UPD_BUILD_DIR)"
    jobs = Path(os.environ.get("TMPDIR", "/tmp")) / f"chainjobs-{os.getpid()}-{threading.get_ident()}.txt"
    jobs.write_text("\n".join(lines) + "\n")
    try:
        p = subprocess.run([str(WINE_RUN), str(CHAIN), "jobs", winpath(jobs)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, UPD_WINEDEBUG="warn+heap"))
    finally:
        jobs.unlink()
    out = p.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
    err = p.stderr.decode("latin-1")
    heap = [line for line in err.splitlines() if "err:heap" in line]
    assert not heap, "\n".join(heap[:20])
    runs = []
    for line in out:
        if line.startswith("JOB "):
            runs.append([])
        elif runs:
            runs[-1].append(line)
    # a driver that died part-way leaves its last jobs without output: each of them fails
    assert p.returncode == 0 or len(runs) > 0, (p.returncode, out[-30:], err[-2000:])
    while len(runs) < len(lines):
        runs.append([f"DIED {p.returncode}"])
    if runs and p.returncode != 0:
        runs[-1].append(f"DIED {p.returncode}")
    return runs


def chain_options(case):
    return case[2] if len(case) > 2 else ()


def chain_fault(case, run):
    """What breaks the invariant in one chain's output, or None."""
    reqs = case[1]
    n = len(reqs)
    app = ("app", 1) in chain_options(case)
    if any(line.startswith("DIED") for line in run):
        return f"the driver died: {run[-1]}"
    if "END" not in run:
        return "the job did not finish"
    # the application's own messages and its quit: none lost, none out of order
    appmsg = next((x.split() for x in run if x.startswith("APPMSG ")), None)
    if appmsg and (appmsg[1] != appmsg[2] or appmsg[3] != "1"):
        return f"the application's messages: {appmsg[1]} posted, {appmsg[2]} came, in order: {appmsg[3]}"
    quits = [i for i, x in enumerate(run) if x.startswith("QUITASKED ")]
    if quits and not any(x == ("TERMINATED" if app else "QUITSEEN") for x in run[quits[0]:]):
        return "the quit of the application was lost"
    if any(line.startswith("STUCK") for line in run):
        return "a request never ended: " + next(x for x in run if x.startswith("STUCK"))
    dones = [(i, line.split()) for i, line in enumerate(run) if line.startswith("DONE ")]
    if len(dones) != n:
        return f"{len(dones)} OnRequestDone for {n} requests"
    released = any(line.startswith("ENDING ") and line.endswith(" release") for line in run)
    freed = [i for i, line in enumerate(run) if line == "FREED"]
    if released and (not freed or freed[0] < dones[-1][0]):
        return "released: " + ("never freed" if not freed else "freed before its OnRequestDone")
    if not released and freed:
        return "freed without a Release"
    starts = {int(line.split()[1]): i for i, line in enumerate(run) if line.startswith("START ")}
    for k, (at, words) in enumerate(dones, 1):
        kind, size, sync, ends, _ = reqs[k - 1]
        err, data = int(words[2]), int(words[3])
        asked = [i for i, line in enumerate(run) if line.startswith(f"ENDING {k} ")]
        if any(i > at and not run[i].endswith(" outside") and " pump " not in run[i]
               and not closed_after(run, i) for i in asked):
            return f"request {k}: a handler of it ran after its OnRequestDone"
        ending = [i for i in asked if i < at]
        # a synchronous request waiting while the application ends is aborted
        if sync and any(i < at for i in quits):
            if err not in (0, 3) and not ending:
                return f"request {k}: the application ended, and it ended {err}"
            ending.append(at)
        if f"NESTRAN {k}" in run:
            return f"request {k}: a synchronous Get of the same client ran inside its handler"
        bad = [x for x in run if x.startswith(f"BADBYTE {k} ")]
        if bad:
            return f"request {k}: a wrong byte in its document: {bad[0]}"
        whole = kind != "stall" and data == expected_size(kind, size)
        if err == 0 and not whole:
            return f"request {k}: error 0 with {data} bytes of {expected_size(kind, size)}"
        if err != 0 and not ending and kind != "stall":
            return f"request {k}: error {err}, yet nothing ended it"
        if err == 8 and [i for i in ending if not closed_after(run, i)]:
            return f"request {k}: an end asked in it waited for the time-out"
        if kind == "stall" and not ending and err != 8:
            return f"request {k}: a peer that never answered, yet error {err}"
        if sync and k in starts:
            raised = any(x.startswith(f"RAISED {k} ") for x in run)
            returned = f"RETURNED {k}" in run
            if err != 0 and not raised:
                return f"request {k}: synchronous, error {err}, and it did not raise"
            if err == 0 and not returned:
                return f"request {k}: synchronous, error 0, and it raised"
        # nothing of the request after its end but its connection's close
        nxt = starts.get(k + 1, len(run))
        later = [x for x in run[at + 1:nxt] if x.startswith("EVENT ") and x != "EVENT SessionClosed"]
        if later:
            return f"request {k}: {later[:3]} after its OnRequestDone"
    return None


def closed_after(run, i):
    """The end asked at line i came from OnSessionClosed or OnStateChange(httpReady): the
    request was ending already (or had ended) when it was asked."""
    while i > 0 and run[i - 1].startswith("ENDING "):
        i -= 1
    return i > 0 and (run[i - 1] == "EVENT SessionClosed" or run[i - 1].startswith("READY "))


def random_chain(rng, tls):
    reqs = []
    count = rng.randint(2, 4)
    for i in range(count):
        kind = rng.choice(CHAIN_KINDS + ["stall"] if rng.random() < 0.1 else CHAIN_KINDS)
        sync = rng.random() < 0.5
        ends = []
        if kind == "stall" and not sync:
            ends.append(("outside", rng.choice([0, 50, 200])))
        elif rng.random() < 0.75:
            for _ in range(1 if rng.random() < 0.7 else 2):
                r = rng.random()
                if r < 0.1:
                    ends.append(("outside", rng.choice([0, 20, 100])))
                    continue
                events = CHAIN_EVENTS + (TLS_EVENTS if tls else [])
                how = rng.choice(CHAIN_ENDS + (["release"] if i == count - 1 else []))
                event = rng.choice(events)
                ends.append((how, event, rng.randint(1, 2)))
        size = rng.choice([0, 1, 100, 5000, 70_000, 300_000])
        reqs.append((kind, size, sync, tuple(ends), rng.choice(NEXT_AT)))
    return (tls, tuple(reqs))


def widen_chain_pumps(rng, case):
    """Adds to some requests a handler that pumps messages (maybe meeting an end from a timer
    inside its pump) or runs a synchronous Get of the same client."""
    tls, reqs = case
    out = []
    for i, (kind, size, sync, ends, nxt) in enumerate(reqs):
        if rng.random() < 0.4 and not (ends and ends[0][0] == "outside"):
            r = rng.random()
            if r < 0.2:
                extra = ("same", rng.choice(RUNNING_EVENTS + (TLS_EVENTS if tls else [])),
                         rng.randint(1, 2))
            else:
                how = "pump"
                if r < 0.7:
                    how += "+" + rng.choice(PUMP_ENDS + (["release"] if i == len(reqs) - 1
                                                         else []))
                extra = (how, rng.choice(CHAIN_EVENTS + (TLS_EVENTS if tls else [])),
                         rng.choice([0, 1, 2]) if how == "pump" else rng.randint(1, 2))
            ends = ends + (extra,)
        out.append((kind, size, sync, ends, nxt))
    return (tls, tuple(out))


def widen_chain_app(rng, case):
    """Draws the application around the chain: an application object the socket layer pumps
    through, bandwidth control, handlers that post the application's quit or run a modal loop
    of their own; and relocations to another origin."""
    tls, reqs = case[:2]
    opts = ()
    if rng.random() < 0.4:
        opts += (("app", 1),)
    if rng.random() < 0.3:
        opts += (("bw", rng.choice([300_000, 1_000_000])),)
    out = []
    for kind, size, sync, ends, nxt in reqs:
        if kind == "reloc" and rng.random() < 0.5:
            kind = "xreloc"  # to another origin: a new connection
        if rng.random() < 0.25:
            ends = ends + ((rng.choice(["quit", "quit", "modal"]),
                            rng.choice(CHAIN_EVENTS + (TLS_EVENTS if tls else [])),
                            rng.randint(1, 2)),)
        out.append((kind, size, sync, ends, nxt))
    return (tls, tuple(out), opts)


def chain_smaller(case):
    tls, reqs = case[:2]
    opts = chain_options(case)
    for k in range(len(opts)):
        yield (tls, reqs, opts[:k] + opts[k + 1:])
    for i in range(len(reqs)):
        if len(reqs) > 1:
            yield (tls, reqs[:i] + reqs[i + 1:], opts)
    for i, (kind, size, sync, ends, nxt) in enumerate(reqs):
        for s in (0, 100):
            if s < size:
                yield (tls, reqs[:i] + ((kind, s, sync, ends, nxt),) + reqs[i + 1:], opts)
        if len(ends) >= 2:
            for k in range(len(ends)):
                yield (tls, reqs[:i] + ((kind, size, sync, ends[:k] + ends[k + 1:], nxt),)
                       + reqs[i + 1:], opts)
        if kind not in ("len", "stall"):
            yield (tls, reqs[:i] + (("len", size, sync, ends, nxt),) + reqs[i + 1:], opts)
        if nxt != "done":
            yield (tls, reqs[:i] + ((kind, size, sync, ends, "done"),) + reqs[i + 1:], opts)


def run_chains(cases, certs):
    plain, secure = ChainPeer(), ChainPeer(server_ctx(certs))
    plain.other_peer, secure.other_peer = ChainPeer(), ChainPeer(server_ctx(certs))
    plain.other = f"http://127.0.0.1:{plain.other_peer.port}"
    secure.other = f"https://127.0.0.1:{secure.other_peer.port}"
    ca = winpath(certs / "ca.pem")
    try:
        results = []
        for i in range(0, len(cases), 40):
            batch = cases[i:i + 40]
            runs = run_chain_jobs([chain_job((secure if c[0] else plain).port, c, ca)
                                   for c in batch])
            results += [(chain_fault(c, run), run) for c, run in zip(batch, runs)]
        return results
    finally:
        for peer in (plain, secure, plain.other_peer, secure.other_peer):
            peer.stop()


CHAIN_SLICES = 3


@pytest.mark.parametrize("part", range(CHAIN_SLICES))
def test_random_chains_each_request_ends_once_and_alone(part, certs):
    """Seeded: UPD_CHAIN_SEED and UPD_CHAIN_COUNT by hand."""
    seed = int(os.environ.get("UPD_CHAIN_SEED", "56"))
    count = int(os.environ.get("UPD_CHAIN_COUNT", "90"))
    rng = random.Random(seed)
    cases = [random_chain(rng, rng.random() < 0.35) for _ in range(count)]
    wide = random.Random(f"{seed} pumps")  # the cases of a seed drawn before stay the same
    cases = [widen_chain_pumps(wide, c) for c in cases]
    app = random.Random(f"{seed} app")
    cases = [widen_chain_app(app, c) for c in cases]
    cases = cases[part * count // CHAIN_SLICES:(part + 1) * count // CHAIN_SLICES]
    results = run_chains(cases, certs)
    failing = [(c, f, run) for c, (f, run) in zip(cases, results) if f]
    if not failing:
        return
    case, why, run = failing[0]
    until = time.monotonic() + 90  # shrink for a while: the first simpler neighbour that fails
    while time.monotonic() < until:
        for cand in chain_smaller(case):
            if time.monotonic() >= until:
                break
            f, r = run_chains([cand], certs)[0]
            if f:
                case, why, run = cand, f, r
                break
        else:
            break
    pytest.fail(f"seed {seed} (part {part}): {len(failing)} of {len(cases)} chains fail; "
                f"smallest: {case}: {why}\n" + "\n".join(run[-40:]), pytrace=False)


# A synchronous request while the application ends: its quit is queued (posted by a handler
# before the reply, by a modal loop that met it and put it back, or by the request before).
# With or without an application object the request ends at once with 3 and raises, and the
# quit stays for the application's loop; without an application object the quit, taken first
# by every pump, kept the bandwidth timer from ever resuming a throttled reply.
QUIT_CASES = [
    (False, (("len", 300_000, True, (("quit", "SessionConnected", 1),), "done"),),
     (("bw", 300_000),)),
    (True, (("len", 300_000, True, (("quit", "SslHandshakeDone", 1),), "done"),),
     (("bw", 300_000),)),
    (False, (("len", 300_000, True, (("quit", "SessionConnected", 1),), "done"),),
     (("bw", 300_000), ("app", 1))),
    (False, (("len", 300_000, True, (("quit", "SessionConnected", 1),
                                     ("modal", "SessionConnected", 1)), "done"),),
     (("bw", 300_000),)),
    (False, (("len", 100, True, (("quit", "DocEnd", 1),), "done"),
             ("len", 300_000, True, (), "done")), (("bw", 300_000),)),
]


def test_a_synchronous_request_ends_with_the_application(certs):
    results = run_chains(QUIT_CASES, certs)
    for case, (why, run) in zip(QUIT_CASES, results):
        assert why is None, (case, why, run)
        k = len(case[1])
        assert f"RAISED {k} 404|Request aborted" in run, (case, run)


# An Abort from a timer during the TLS handshake; the next request, synchronous, asked for in
# the closed event, where the aborted connection is still alive (its handshake may even end
# there): the new request opens a connection of its own instead of taking that one as kept.
HANDSHAKE_ABORT_CASES = [
    (True, (("len", 0, False, (("outside", 0),), "closed"), ("len", 0, True, (), "done")))
] * 12


def test_a_request_started_as_an_aborted_handshake_closes_takes_a_new_connection(certs):
    for case, (why, run) in zip(HANDSHAKE_ABORT_CASES,
                                run_chains(HANDSHAKE_ABORT_CASES, certs)):
        assert why is None, (case, why, run)


# The next request, asked for in OnStateChange(httpReady) while the TLS connection of the one
# before still ends, closes that connection as it starts; an Abort in the closed event ends
# it there: it opens no connection, and the request after it gets a connection of its own.
CLOSED_EVENT_ABORT_CASES = [
    (True, (("len", 0, True, (("raise", "SslCliNewSession", 1),), "ready"),
            ("len", 0, False, (("abort", "SessionClosed", 1),), "done"),
            ("len", 5000, True, (), "done")))
] * 3


def test_a_request_ended_as_it_closes_the_old_connection_opens_none(certs):
    for case, (why, run) in zip(CLOSED_EVENT_ABORT_CASES,
                                run_chains(CLOSED_EVENT_ABORT_CASES, certs)):
        assert why is None, (case, why, run)


# A socket Abort in a TLS event; the next request, synchronous, runs inside the closed event
# that follows, and the one after it, asked for in that request's OnRequestDone, takes its
# kept connection: when the closed event returns, that request is not its to end.
CLOSED_EVENT_CHAIN_CASES = [
    (True, (("len", 0, True, (("sockabort", "SslCliGetSession", 1),), "closed"),
            ("len", 0, True, (), "done"), ("len", 5000, False, (), "done")))
] * 8


def test_the_closed_event_ends_no_request_its_handler_started(certs):
    for case, (why, run) in zip(CLOSED_EVENT_CHAIN_CASES,
                                run_chains(CLOSED_EVENT_CHAIN_CASES, certs)):
        assert why is None, (case, why, run)


# The peer's close ends a reply that runs to it; a handler of that closed event raises, the
# next request (synchronous) runs from OnStateChange(httpReady) inside it, and the one after
# that opens a connection from its OnRequestDone: the socket keeps that connection when the
# peer's closed event returns, plain and TLS.
PEER_CLOSE_CHAIN_CASES = [
    (tls, (("close", 0, False, (("raise", "SessionClosed", 1),), "ready"),
           ("close", 0, True, (), "done"), ("len", 5000, False, (), "done")))
    for tls in (False, False, True, True)
]


def test_the_peers_closed_event_keeps_the_connection_its_handlers_made(certs):
    for case, (why, run) in zip(PEER_CLOSE_CHAIN_CASES,
                                run_chains(PEER_CLOSE_CHAIN_CASES, certs)):
        assert why is None, (case, why, run)


class RelocatingPeer:
    """Answers every request with a 302 to `location` and keeps the request lines."""

    def __init__(self, location):
        self.location, self.lines = location, []
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.lsock.settimeout(5)
        self.port = self.lsock.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                raw, _ = self.lsock.accept()
            except OSError:
                return
            raw.settimeout(5)
            data = b""
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = raw.recv(4096)
                        if not chunk:
                            raise OSError
                        data += chunk
                    head, _, data = data.partition(b"\r\n\r\n")
                    self.lines.append(head.split(b"\r\n")[0].decode("latin-1"))
                    raw.sendall(f"HTTP/1.1 302 Found\r\nLocation: {self.location}\r\n"
                                f"Content-Length: 0\r\n\r\n".encode())
            except OSError:
                pass
            raw.close()

    def stop(self):
        self.lsock.close()
        self.thread.join(10)


@pytest.mark.parametrize("location", ["ftp://127.0.0.1/u.zip", "file:///c:/u.zip",
                                      "FTP://h/x"])
def test_a_relocation_to_a_scheme_not_followed_ends_at_once(location):
    """The client follows http and https only: another scheme is no path on the same server;
    the request ends at its first reply with its own error, sync (raising) and async."""
    peer = RelocatingPeer(location)
    try:
        runs = run_jobs([f"http://127.0.0.1:{peer.port}/a GET ver=1.1",
                         f"http://127.0.0.1:{peer.port}/a GET ver=1.1 async=1"])
    finally:
        peer.stop()
    assert peer.lines == ["GET /a HTTP/1.1"] * 2, peer.lines
    for run in runs:
        assert [x for x in run if x.startswith("EVENT RequestDone")] == ["EVENT RequestDone 44"], run
    assert any(x.startswith("EXCEPTION EHttpException 404|Relocation to a scheme") for x in runs[0])
