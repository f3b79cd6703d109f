"""Server certificates whose names are built byte by byte (what a certificate request cannot
carry: control bytes, NUL bytes, any string type), issued by the fixtures' CA for the key
server-plain.key. Run by ssl_fixtures.sh in its output folder:
    python3 name_certs.py OUTDIR
writes names-<case>.pem for every case of CASES; the DER is put together here and signed by
`openssl dgst` with the CA's key.

CASES maps each case to (common names, subjectAltName entries, verdict for localhost, verdict
for 127.0.0.1), the verdicts being what a client that checks names as the certificate holds
them decides: True when the certificate names the host.
"""
import subprocess
import sys
from pathlib import Path

UTF8, PRINTABLE, IA5, BMP = 0x0C, 0x13, 0x16, 0x1E
DNS, IP = 0x82, 0x87  # [2] IA5String, [7] OCTET STRING

FULLWIDTH = "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54"  # full-width "localhost"


def s(text, kind=UTF8):
    """A string value of the given ASN.1 type."""
    raw = text.encode("utf-16-be") if kind == BMP else text.encode("utf-8")
    return kind, raw


CASES = {
    # a certificate naming both hosts, and the common name alone in three forms
    "good": ([s("localhost", PRINTABLE)], [(DNS, b"localhost"), (IP, bytes([127, 0, 0, 1]))],
             True, True),
    "cn": ([s("localhost", PRINTABLE)], None, True, False),
    "cn-bmp-ascii": ([s("localhost", BMP)], None, True, False),
    "cn-two": ([s("evil.example"), s("localhost")], None, True, False),
    # one value that reads as two names once joined into lines
    "cn-crlf": ([s("evil.example\r\nlocalhost")], None, False, False),
    "san-dns-crlf": ([s("evil.example", PRINTABLE)], [(DNS, b"evil.example\r\nDNS=localhost")],
                     False, False),
    "san-dns-crlf-ip": ([s("evil.example", PRINTABLE)],
                        [(DNS, b"evil.example\r\nIP Address=127.0.0.1")], False, False),
    # letters that fold to ASCII by best fit
    "cn-fullwidth-utf8": ([s(FULLWIDTH)], None, False, False),
    "cn-fullwidth-bmp": ([s(FULLWIDTH, BMP)], None, False, False),
    "cn-lstroke-utf8": ([s("\u0142ocalhost")], None, False, False),
    "cn-lstroke-bmp": ([s("\u0142ocalhost", BMP)], None, False, False),
    "san-dns-fullwidth": ([s("evil.example", PRINTABLE)], [(DNS, FULLWIDTH.encode("utf-8"))],
                          False, False),
    # a NUL byte that ends the name for a reader of C strings
    "cn-nul": ([s("localhost\0.evil.example")], None, False, False),
    "san-dns-nul": ([s("evil.example", PRINTABLE)], [(DNS, b"localhost\0.evil.example")],
                    False, False),
    # an address only as the four (or sixteen) bytes of an address entry
    "san-ip-long": ([s("evil.example", PRINTABLE)], [(IP, bytes([127, 0, 0, 1, 0, 0, 0, 0]))],
                    False, False),
    "san-dns-address": ([s("evil.example", PRINTABLE)], [(DNS, b"127.0.0.1")], False, False),
}


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, out)


def elements(der):
    """The TLVs inside one constructed value, as raw bytes each."""
    body, out = read(der)[1], []
    while body:
        end = len(body) - len(read(body)[2])
        out.append(body[:end])
        body = body[end:]
    return out


def read(der):
    """(tag, content, rest) of the first TLV."""
    tag, n, i = der[0], der[1], 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(der[2:2 + k], "big")
        i = 2 + k
    return tag, der[i:i + n], der[i + n:]


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kw).stdout


def make(out, name, cns, san, serial, issuer, spki):
    algorithm = seq(oid("1.2.840.113549.1.1.11"), tlv(0x05, b""))  # sha256WithRSAEncryption
    subject = seq(*[tlv(0x31, seq(oid("2.5.4.3"), tlv(kind, raw))) for kind, raw in cns])
    validity = seq(tlv(0x17, b"200101000000Z"), tlv(0x17, b"491231235959Z"))
    fields = [tlv(0xA0, tlv(0x02, b"\x02")), tlv(0x02, serial.to_bytes(2, "big")), algorithm,
              issuer, validity, subject, spki]
    if san is not None:
        names = seq(*[tlv(kind, raw) for kind, raw in san])
        fields.append(tlv(0xA3, seq(seq(oid("2.5.29.17"), tlv(0x04, names)))))
    tbs = seq(*fields)
    signature = openssl("dgst", "-sha256", "-sign", str(out / "ca.key"), input=tbs)
    der = seq(tbs, algorithm, tlv(0x03, b"\0" + signature))
    openssl("x509", "-inform", "DER", "-out", str(out / f"names-{name}.pem"), input=der)


def main(out):
    out = Path(out)
    ca_fields = elements(elements(openssl("x509", "-in", str(out / "ca.pem"), "-outform",
                                          "DER"))[0])
    if ca_fields[0][0] == 0xA0:  # a version 3 certificate
        ca_fields = ca_fields[1:]
    issuer = ca_fields[4]  # serial, algorithm, issuer, validity, subject
    spki = openssl("pkey", "-in", str(out / "server-plain.key"), "-pubout", "-outform", "DER")
    for serial, (name, (cns, san, _, _)) in enumerate(CASES.items(), start=0x5000):
        make(out, name, cns, san, serial, issuer, spki)


if __name__ == "__main__":
    main(sys.argv[1])
