"""MIME encodings, encoded words and the charset converter judged by independent peers:
Python's base64, quopri, email.header and codecs, and coreutils' base64.

All calls go through the driver mimedrive.exe (one wine start per test): a file of requests
in, one answer line per request out.

Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN (default tools/wine-run.sh).
"""
import base64
import email.header
import quopri
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN, winpath  # noqa: E402
DRIVER = BUILD / "bin" / "mimedrive.exe"


def hx(b):
    return b.hex() if b else "-"


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def drive(requests):
    """Runs the requests, returns one answer string per request."""
    assert DRIVER.exists(), f"{DRIVER} is not built"
    with tempfile.TemporaryDirectory() as tmp:
        req, ans = Path(tmp, "req.txt"), Path(tmp, "ans.txt")
        req.write_text("\n".join(requests) + "\n")
        subprocess.run([str(WINE_RUN), str(DRIVER), winpath(req), winpath(ans)],
                       check=True, timeout=120, capture_output=True)
        answers = ans.read_text().splitlines()
    assert len(answers) == len(requests)
    return answers


def driven_bytes(requests):
    out = []
    for r, a in zip(requests, drive(requests)):
        assert not a.startswith("EXC"), (r, a)
        out.append(unhex(a))
    return out


# ---- Base64 and quoted-printable ----------------------------------------------------------

def test_base64_equals_python_and_decodes_wrapped_text():
    rnd = random.Random(1601)
    lengths = [0, 1, 2, 3, 4, 56, 57, 58, 76, 2999, 3000] + [rnd.randint(0, 3000) for _ in range(40)]
    datas = [rnd.randbytes(n) for n in lengths]
    reqs = [f"b64enc {hx(d)}" for d in datas]
    wrapped = []
    for d in datas:
        enc = base64.b64encode(d)
        wrapped.append(b"".join(enc[i:i + 76] + b"\r\n" for i in range(0, len(enc), 76)))
    reqs += [f"b64dec {hx(w)}" for w in wrapped]
    got = driven_bytes(reqs)
    for d, e in zip(datas, got[:len(datas)]):
        assert e == base64.b64encode(d), len(d)
    for d, back in zip(datas, got[len(datas):]):
        assert back == d, len(d)


def qp_samples():
    rnd = random.Random(1602)
    texts = ["plain text", "caf\u00e9 = 100%\r\nnext line\tand tab ", "a" * 200 + "=" * 30,
             "\u65e5\u672c\u8a9e " * 20]
    return [rnd.randbytes(rnd.randint(0, 600)) for _ in range(20)] + \
           [t.encode("utf-8") for t in texts] + [b"", b"=", b"." * 80, bytes(range(256))]


def test_quoted_printable_decodes_with_quopri():
    datas = qp_samples()
    reqs = [f"qpenc {hx(d)}" for d in datas]
    encoded = driven_bytes(reqs)
    for d, e in zip(datas, encoded):
        assert quopri.decodestring(e) == d
    # Splitting into soft-broken lines and the column-bounded encoder keep the content.
    reqs = [f"qpsplit {hx(e)}" for e in encoded]
    reqs += [f"strencqp {col} {hx(d)}" for d in datas for col in (16, 40, 76)]
    got = driven_bytes(reqs)
    for d, s in zip(datas, got[:len(datas)]):
        assert quopri.decodestring(s) == d
        assert all(len(line) <= 76 for line in s.split(b"\r\n"))
    for i, s in enumerate(got[len(datas):]):
        d, col = datas[i // 3], (16, 40, 76)[i % 3]
        assert quopri.decodestring(s) == d
        assert all(len(line) < col for line in s.split(b"\r\n")), (col, s)


# ---- encoded words ------------------------------------------------------------------------

TEXTS = ["Hello world", "Caf\u00e9 cr\u00e8me, \u00e0 la carte (sp\u00e9cial) = ?_",
         "\u65e5\u672c\u8a9e\u306e\u4ef6\u540d\u3067\u3059 \u30c6\u30b9\u30c8 " * 4,
         "Gr\u00fc\u00dfe an alle " * 8, "mixed \u65e5\u672c and ascii \u00e9 \U0001F600 end"]
CHARSETS = {65001: "UTF-8", 932: "shift_jis", 1252: "windows-1252"}


def encodable(text, cp):
    try:
        text.encode(email.charset.Charset(CHARSETS[cp]).input_codec or CHARSETS[cp])
        return cp != 932 or "\U0001F600" not in text
    except (UnicodeEncodeError, LookupError):
        return False


def python_codec(cp):
    return {65001: "utf-8", 932: "cp932", 1252: "cp1252"}[cp]


def decoded_header(value):
    return str(email.header.make_header(email.header.decode_header(value.decode("ascii"))))


def word_cases():
    cases = []
    for text in TEXTS:
        for cp in CHARSETS:
            try:
                raw = text.encode(python_codec(cp))
            except UnicodeEncodeError:
                continue
            cases.append((text, cp, raw))
    return cases


def test_encoded_words_decode_to_the_text_and_keep_the_column():
    reqs, expect = [], []
    for text, cp, raw in word_cases():
        for typ in "BQ":
            for col in (25, 40, 76):
                for mbsafe in (0, 1):
                    reqs.append(f"hdr {typ} {cp} 1 {col} {mbsafe} {CHARSETS[cp]} {hx(raw)}")
                    expect.append((text, col))
            for maxlen in (30, 76):
                reqs.append(f"mbcs {typ} {cp} 1 {maxlen} {CHARSETS[cp]} "
                            f"{hx(text.encode('utf-16-le'))}")
                expect.append((text, maxlen - 4))
    got = driven_bytes(reqs)
    for r, (text, col), out in zip(reqs, expect, got):
        assert decoded_header(out) == text, (r, out)
        words = out.split(b"\r\n\t")
        # A multibyte-safe B word and a Q word may not split a character.
        assert all(len(w) <= col for w in words), (r, out)


def test_a_character_wider_than_a_word_still_gets_its_word():
    text = "\U0001F600\u00e9\U0001F601"
    utf16 = hx(text.encode("utf-16-le"))
    raw = hx(text.encode("utf-8"))
    reqs = [f"mbcs B 65001 1 20 UTF-8 {utf16}", f"mbcs Q 65001 1 20 UTF-8 {utf16}",
            f"hdr B 65001 1 25 1 a-very-long-charset-name-x {raw}"]
    for r, out in zip(reqs, driven_bytes(reqs)):
        words = out.split(b"\r\n\t")
        assert len(words) >= 2, out
        if "long-charset" in r:
            pieces = [base64.b64decode(w.split(b"?")[3]) for w in words]
            assert b"".join(pieces) == text.encode()
            assert all(len(p) == 4 for p in pieces[::2])  # each emoji whole in its own word
        else:
            assert decoded_header(out) == text, out


# ---- files ----------------------------------------------------------------------------------

FILE_SIZES = [0, 1, 2, 3, 57, 1481, 1482, 1483, 2964, 5000, 70001]


def test_file_encoders_against_base64_quopri_and_the_file(tmp_path):
    rnd = random.Random(1603)
    files = []
    for n in FILE_SIZES:
        p = tmp_path / f"f{n}.bin"
        p.write_bytes(rnd.randbytes(n))
        files.append(p)
    text = tmp_path / "text.txt"
    lines = ["first", "", "second\r", "x" * 1500, "." * 5, "last without end"]
    text.write_bytes("\n".join(lines).encode())
    reqs = []
    for p in files:
        for kind in ("b64", "qp", "raw"):
            reqs.append(f"file {kind} {hx(winpath(p).encode())}")
    reqs.append(f"file text {hx(winpath(text).encode())}")
    got = driven_bytes(reqs)
    for i, p in enumerate(files):
        data = p.read_bytes()
        b64, qp, raw = got[3 * i:3 * i + 3]
        assert all(len(line) <= 76 for line in b64.split(b"\r\n"))
        back = subprocess.run(["base64", "-d"], input=b64.replace(b"\r\n", b"\n"),
                              capture_output=True, check=True).stdout
        assert back == data, p.name
        assert all(len(line) <= 76 for line in qp.split(b"\r\n"))
        assert quopri.decodestring(qp) == data, p.name
        assert raw == data, p.name
    expect = [l.rstrip("\r") for l in lines]
    long_line = expect[3]
    expect[3:4] = [long_line[:1022], long_line[1022:]]
    assert got[-1].split(b"\r\n") == [l.encode() for l in expect]


# ---- the charset converter ----------------------------------------------------------------

CONVERTER_TEXT = "a\u00e9\u20ac\u65e5\u672c \u30c6\U00010348z~+"
CODECS = {
    65001: "utf-8", 1200: "utf-16-le", 1201: "utf-16-be", 12000: "utf-32-le",
    12001: "utf-32-be", 54936: "gb18030", 51932: "euc_jp", 932: "cp932", 1252: "cp1252",
}


def encodable_text(codec):
    # The platform's EUC-JP has no JIS X 0212 (three-byte) characters; the sizer's handling
    # of them is tested in-process.
    return "".join(c for c in CONVERTER_TEXT
                   if c.encode(codec, "ignore") and not c.encode(codec, "ignore").startswith(b"\x8f"))


@pytest.mark.parametrize("cp", sorted(CODECS))
def test_every_cut_gives_the_decoded_prefix_and_the_incomplete_tail(cp):
    codec = CODECS[cp]
    text = encodable_text(codec)
    raw = text.encode(codec)
    bounds = [0]
    for c in text:
        bounds.append(bounds[-1] + len(c.encode(codec)))
    # Code pages the platform cannot convert (wine lacks GB18030) still size correctly;
    # the count and the text are then the platform's answer: nothing.
    answer, probe = drive([f"cuts {cp} {hx(raw)}", f"towc {cp} 0 {hx(raw)}"])
    converts = not probe.startswith("ERR")
    assert converts or cp == 54936
    for k, item in enumerate(answer.split(",")):
        count, tail, wide = item.split(":")
        whole = max(b for b in bounds if b <= k)
        assert int(tail) == k - whole, (k, item)
        prefix = raw[:whole].decode(codec)
        if converts:
            assert unhex(wide).decode("utf-16-le") == prefix, (k, item)
            assert int(count) == len(prefix.encode("utf-16-le")) // 2
        else:
            assert probe == "ERR 87" and int(count) == 0 and wide == "-"


def test_utf7_cuts_decode_like_python():
    text = "a\u20ac b+c ~\\ \u65e5\u672c-x"
    raw = text.encode("utf-7")
    answer = drive([f"cuts 65000 {hx(raw)}"])[0].split(",")
    for k, item in enumerate(answer):
        count, tail, wide = item.split(":")
        done = raw[:k - int(tail)]
        assert unhex(wide).decode("utf-16-le") == done.decode("utf-7"), (k, item)
    assert answer[-1].split(":")[1] == "0"
    assert unhex(answer[-1].split(":")[2]).decode("utf-16-le") == text


def test_conversions_agree_with_python_codecs():
    reqs, expect = [], []
    for cp, codec in CODECS.items():
        text = encodable_text(codec)
        reqs.append(f"towc {cp} 0 {hx(text.encode(codec))}")
        expect.append(text.encode("utf-16-le"))
        reqs.append(f"fromwc {cp} 0 {hx(text.encode('utf-16-le'))}")
        expect.append(text.encode(codec))
    answers = drive(reqs)
    lacking = set()
    for r, e, a in zip(reqs, expect, answers):
        cp = int(r.split()[1])
        if a == "ERR 87":  # the platform's own answer for a code page it lacks
            lacking.add(cp)
            continue
        assert unhex(a) == e, (r, a)
    assert lacking <= {54936}, lacking
