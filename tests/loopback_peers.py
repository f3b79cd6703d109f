"""Peers on loopback for the peer tests and the benchmarks: a free port, the wait for a peer's
port to open, and nginx run in the foreground from a folder of its own (its configuration,
logs, pid and temporary files all stay in that folder).

The http and socket tests and the benchmarks put the folder of this file (tests/) on sys.path
before importing it."""
import socket
import subprocess
import threading
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=10):
    """Returns once 127.0.0.1:port takes connections; raises when the peer exits first or the
    time runs out."""
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"peer exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} did not open")


def nginx_conf(d, server, log=None, http="", connections=64):
    """Writes d/nginx.conf for one nginx process of one worker and returns its path. `server` is
    the body of the one server block; with `log` (a log_format) every request is logged to
    d/access.log, else nothing is; `http` holds more lines of the http block."""
    d = Path(d)
    if log:
        access = f"log_format peer '{log}';\n    access_log {d}/access.log peer;"
    else:
        access = "access_log off;"
    conf = d / "nginx.conf"
    conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections {connections}; }}
http {{
    {access}
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    {http}
    server {{
        {server}
    }}
}}
""")
    return conf


def nginx_argv(d):
    """The command that runs the nginx configured in folder d."""
    return ["nginx", "-c", str(Path(d) / "nginx.conf"), "-p", str(d)]


def dante_conf(path, port, log="stderr"):
    """Writes a SOCKS server configuration for dante: no authentication, clients and targets on
    loopback only, listening on 127.0.0.1:port, logging to `log`."""
    Path(path).write_text(f"""logoutput: {log}
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }}
""")
    return path


def make_certs(d):
    """The TLS fixtures (a CA, server and client certificates and keys) made in folder d by
    tests/socket/ssl_fixtures.sh with the system's openssl."""
    script = Path(__file__).resolve().parent / "socket" / "ssl_fixtures.sh"
    subprocess.run(["bash", str(script), str(d)], check=True, timeout=60)
    return d


class LoopbackPeer:
    """Accepts on 127.0.0.1 until stopped and serves each connection on a thread of its own."""

    def __init__(self):
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.lsock.settimeout(0.5)
        self.port = self.lsock.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            try:
                raw, _ = self.lsock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        raise NotImplementedError

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        self.lsock.close()
