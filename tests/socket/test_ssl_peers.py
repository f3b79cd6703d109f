"""TLS objects against the system's openssl: PEM files written by the certificate class are
read back by `openssl x509` and `openssl pkey -check`.

Runs ssl_driver.exe under wine. Environment: UPD_BUILD_DIR (default build/x64 in the
checkout); the driver and OpenSSL's DLLs are in bin/ there.
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE_RUN = pathlib.Path(os.environ.get("UPD_WINE_RUN", str(ROOT / "tools" / "wine-run.sh")))
BUILD = pathlib.Path(os.environ.get("UPD_BUILD_DIR", str(ROOT / "build" / "x64")))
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
