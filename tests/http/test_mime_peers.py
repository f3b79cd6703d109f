"""MIME encodings, encoded words and the charset converter judged by independent peers:
Python's base64, quopri, email.header and codecs, and coreutils' base64.

All calls go through the driver mimedrive.exe (one wine start per test): a file of requests
in, one answer line per request out.

Environment: UPD_BUILD_DIR (default build/x64 in the checkout), UPD_WINE_RUN (default tools/wine-run.sh).
"""
import base64
import codecs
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


# ---- code pages the converter reads by its own rules, judged by Python's decoders ---------
#
# Python's incremental decoder (final=False) gives what a buffer holds: the text of its
# whole code points, invalid ones replaced, and the pending tail that the next buffer may
# complete. NetCscBufferToUnicodeString must give the same for every cut of the bytes.

DEFAULT_CHAR = {1200: "?", 1201: "?", 12000: "?", 12001: "?", 50220: "\u30fb", 50221: "\u30fb",
                50222: "\u30fb"}
for _cp, _ch in DEFAULT_CHAR.items():
    codecs.register_error(f"csc-{_cp}", lambda e, ch=_ch: (ch, e.end))

UTF_NAMES = {1200: "utf-16-le", 1201: "utf-16-be", 12000: "utf-32-le", 12001: "utf-32-be"}
# Characters whose low byte lies in D8-DF (mistaken for surrogate halves when a unit is
# read in the wrong byte order), one beyond the BMP, one whose high byte is D8-DF-like.
UTF_TEXT = "Gr\u00fc\u00dfe \u00d8degaard \u04d8 \u00dc\u00dd\u00de \u30c6\U0001F600\u00dfz"
JIS_TEXT = "ab\u4e9c\u5516 \u30c6\u30b9\u30c8 xyz\r\n\u6f22\u5b57\u30fb\u3067\u3059 end"


def python_pending(codec, cp, data):
    dec = codecs.getincrementaldecoder(codec)(f"csc-{cp}")
    text = dec.decode(data, final=False)
    return text, len(dec.getstate()[0])


def utf_cases():
    cases = []
    for cp, codec in UTF_NAMES.items():
        unit = 2 if cp in (1200, 1201) else 4
        order = "little" if cp in (1200, 12000) else "big"
        u = lambda *vals: b"".join(v.to_bytes(unit, order) for v in vals)  # noqa: E731
        text = UTF_TEXT.encode(codec)
        cases.append((cp, text))
        if unit == 2:
            # two high halves; a high half before a character; a lone low half
            cases += [(cp, u(0xD800, 0xD800)), (cp, u(0x41, 0xD800, 0x42, 0xDC00, 0xD83D, 0xDE00)),
                      (cp, text[:6] + u(0xD800, 0xD800, 0xD800, 0x00DC) + text[6:])]
        else:
            cases += [(cp, u(0x41, 0xD800, 0x110000, 0x1F600, 0xDC))]
    return cases


@pytest.mark.parametrize("cp,data", utf_cases(),
                         ids=lambda v: str(v) if isinstance(v, int) else v[:8].hex())
def test_utf_buffers_cut_anywhere_read_like_pythons_incremental_decoder(cp, data):
    answer = drive([f"bufcuts {cp} {hx(data)}"])[0].split(",")
    assert len(answer) == len(data) + 1
    for k, item in enumerate(answer):
        wide, failed = item.split(":")
        text, pending = python_pending(UTF_NAMES[cp], cp, data[:k])
        assert (unhex(wide).decode("utf-16-le"), int(failed)) == (text, pending), (k, item)


def test_utf_conversions_in_both_directions_agree_with_python():
    lone = "a\ud800b\udc00\u00dc"  # lone halves between characters
    reqs, expect = [], []
    for cp, codec in UTF_NAMES.items():
        wide = UTF_TEXT.encode("utf-16-le")
        raw = UTF_TEXT.encode(codec)
        for flags in (0, 0x80):
            reqs.append(f"fromwc {cp} {flags} {hx(wide)}")
            expect.append(hx(raw))
        for flags in (0, 8):
            reqs.append(f"towc {cp} {flags} {hx(raw)}")
            expect.append(hx(wide))
        lone_wide = lone.encode("utf-16-le", "surrogatepass")
        reqs.append(f"fromwc {cp} 0 {hx(lone_wide)}")
        expect.append(hx(lone.encode(codec, "replace")))
        reqs.append(f"fromwc {cp} 128 {hx(lone_wide)}")
        expect.append("ERR 1113")
        if cp in (1200, 1201):
            lone_raw = lone.encode(codec, "surrogatepass")
            reqs.append(f"towc {cp} 0 {hx(lone_raw)}")
            expect.append(hx(lone_raw.decode(codec, f"csc-{cp}").encode("utf-16-le")))
            reqs.append(f"towc {cp} 8 {hx(lone_raw)}")
            expect.append("ERR 1113")
    for r, e, a in zip(reqs, expect, drive(reqs)):
        assert a == e, r


def test_encoded_words_in_utf16_and_utf32_decode_with_email_header():
    text = "Gr\u00fc\u00dfe \u00d8degaard \u04d8\U0001F600"
    names = {1200: "utf-16le", 1201: "utf-16be", 12000: "utf-32le", 12001: "utf-32be"}
    reqs = [f"mbcs {typ} {cp} 1 {maxlen} {name} {hx(text.encode('utf-16-le'))}"
            for cp, name in names.items() for typ in "BQ" for maxlen in (40, 76)]
    for r, out in zip(reqs, driven_bytes(reqs)):
        assert decoded_header(out) == text, (r, out)


# ISO-2022-JP through the platform: the sizer reads the escapes itself, so a buffer is read
# past them. The platform reads CR LF inside a two-byte run its own way, so the texts keep
# line ends in ASCII, as RFC 1468 asks.
JIS_CASES = [JIS_TEXT.encode("iso2022_jp"), b'ab\x1b$B0!0"', b'\x1b$B0!\x1b(B', b"\x1b(B",
             b'\x1b$B!&0!\x1b(Jab\x1b(Bc']


@pytest.mark.parametrize("cp", [50220, 50221, 50222])
def test_iso2022jp_buffers_cut_anywhere_read_like_python(cp):
    answers = drive([f"bufcuts {cp} {hx(d)}" for d in JIS_CASES])
    for data, answer in zip(JIS_CASES, answers):
        items = answer.split(",")
        for k, item in enumerate(items):
            wide, failed = item.split(":")
            text, pending = python_pending("iso2022_jp", cp, data[:k])
            assert (unhex(wide).decode("utf-16-le"), int(failed)) == (text, pending), \
                (data, k, item)


def boundaries(codec, data):
    """Where a code point ends: the cuts after which Python's decoder holds nothing back."""
    ends = []
    for k in range(1, len(data) + 1):
        dec = codecs.getincrementaldecoder(codec)("replace")
        dec.decode(data[:k], final=False)
        if not dec.getstate()[0]:
            ends.append(k)
    return ends


@pytest.mark.parametrize("cp,codec,text", [
    (50220, "iso2022_jp", JIS_TEXT), (50222, "iso2022_jp", JIS_TEXT),
    (52936, "hz", "ab\u554a\u963f x~y \u4e2d\u6587\r\n\u6c49\u5b57 end"),
    (1201, "utf-16-be", UTF_TEXT), (12001, "utf-32-be", UTF_TEXT),
    (65000, "utf-7", b"a+!b c+AGE-d+~e+-f".decode("utf-7", "replace"))])
def test_stepping_ends_each_code_point_where_python_does(cp, codec, text):
    data = text.encode(codec) if cp != 65000 else b"a+!b c+AGE-d+~e+-f"
    # Invalid bytes are stepped over (flag 1) as Python's decoder skips them.
    steps = drive([f"steps {cp} 1 {hx(data)}"])[0].split(",")
    ends, at = [], 0
    for s in steps:
        assert int(s) > 0, steps
        at += int(s)
        ends.append(at)
    assert ends == boundaries(codec, data)


def test_hz_text_is_converted_or_reported_failed():
    # wine converts no HZ: a buffer is then failed whole, never an empty success.
    data = "ab\u554a\u963f~".encode("hz") + b"~"
    items = drive([f"bufcuts 52936 {hx(data)}"])[0].split(",")
    for k, item in enumerate(items):
        wide, failed = item.split(":")
        text, pending = python_pending("hz", 1200, data[:k])
        if wide == "-" and text:
            assert int(failed) == k, (k, item)
        else:
            assert (unhex(wide).decode("utf-16-le"), int(failed)) == (text, pending), (k, item)


# ---- text read in parts through one converter ---------------------------------------------
#
# A reader of a stream hands the converter each buffer as it comes, with the tail the last
# one left over in front: the escapes (and UTF-7 runs) read so far still count. Python's
# incremental decoder, fed the same pieces, is the judge of each piece's text and tail.

ISSUE_JIS = b"ab\x1b$BF|K\\\x1b(Bcd"  # "ab", two kanji, back to ASCII, "cd"
HZ_TEXT = "ab\u554a\u963f x~y \u4e2d\u6587\r\n\u6c49\u5b57 end"
UTF7_TEXT = "a\u20ac b+c ~\\ \u65e5\u672c-x"
PART_TEXTS = [(50220, "iso2022_jp", JIS_TEXT.encode("iso2022_jp")), (50220, "iso2022_jp", ISSUE_JIS),
              (50221, "iso2022_jp", ISSUE_JIS), (50222, "iso2022_jp", JIS_TEXT.encode("iso2022_jp")),
              (52936, "hz", HZ_TEXT.encode("hz")), (52936, "hz", b"ab~{VPND~}cd"),
              (65000, "utf-7", UTF7_TEXT.encode("utf-7"))]


def python_parts(codec, cp, parts):
    dec = codecs.getincrementaldecoder(codec)(f"csc-{cp}" if cp in DEFAULT_CHAR else "strict")
    out = []
    for part in parts:
        text = dec.decode(part, final=False)
        out.append((text, len(dec.getstate()[0])))
    return out


def driven_parts(answer, chars):
    """(text, tail) per part; the count query agrees with the text it announced."""
    out = []
    for item in answer.split(","):
        if chars:
            wide, tail = item.split(":")
        else:
            count, tail, wide, failed = item.split(":")
            assert int(count) == len(unhex(wide)) // 2 and tail == failed, item
        out.append((unhex(wide).decode("utf-16-le"), int(tail)))
    return out


def check_parts(cp, codec, cases):
    """Runs each list of parts through one converter, by both roads, in one driver start.
    A code page the platform refuses to convert (HZ, under wine) must say so for every
    part: no text, and the whole buffer failed (its tail kept for the next part)."""
    reqs = [f"{op} {cp} " + " ".join(hx(p) for p in parts)
            for parts in cases for op in ("parts", "charparts")]
    sample = "a\u4e2d".encode(codec)
    answers = drive(reqs + [f"towc {cp} 0 {hx(sample)}"])
    refused = answers[-1].startswith("ERR")
    answers = iter(answers[:-1])
    for parts in cases:
        want = python_parts(codec, cp, parts)
        for chars in (False, True):
            answer = next(answers)
            if not refused:
                assert driven_parts(answer, chars) == want, (parts, chars, answer)
                continue
            carry = b""
            for part, item in zip(parts, answer.split(",")):
                fields = item.split(":")
                assert fields[-2 if chars else 2] == "-", (parts, answer)
                if not chars:
                    assert int(fields[3]) == len(carry + part), (parts, answer)
                    carry += part


@pytest.mark.parametrize("cp,codec,data", PART_TEXTS, ids=lambda v: str(v) if isinstance(v, int) else None)
def test_text_cut_anywhere_in_two_parts_reads_like_pythons_incremental_decoder(cp, codec, data):
    check_parts(cp, codec, [[data[:k], data[k:]] for k in range(len(data) + 1)])


@pytest.mark.parametrize("cp,codec,parts", [
    # What follows a cut inside a two-byte run is read in that run, with the odd byte held back.
    (50220, "iso2022_jp", [b"ab\x1b$BF|", b"abc"]), (50220, "iso2022_jp", [b"\x1b$B", b"F|", b"\x1b(Bz"]),
    (52936, "hz", [b"ab~{VP", b"NDc"]), (65000, "utf-7", [b"a+Z", b"eVnLw-x"])])
def test_text_after_a_cut_is_read_in_the_state_before_it(cp, codec, parts):
    check_parts(cp, codec, [parts])


# ---- byte-order marks, also where the ANSI code page is UTF-8 -----------------------------

BOMS = [(codecs.BOM_UTF32_LE, 12000), (codecs.BOM_UTF32_BE, 12001), (codecs.BOM_UTF16_LE, 1200),
        (codecs.BOM_UTF16_BE, 1201), (codecs.BOM_UTF8, 65001)]


@pytest.mark.parametrize("driver", ["mimedrive.exe", "mimedrive_utf8.exe"])
def test_bom_detection_finds_marks_and_nothing_else(driver):
    global DRIVER
    datas = [b"AB", b"", b"\xef\xbb", b"\xef\xbb\xbfx", b"\xff\xfe\x00\x00A\x00\x00\x00",
             b"\xff\xfeA\x00", b"\xfe\xff\x00A", "\u00e9t\u00e9".encode("utf-8")]
    saved = DRIVER
    DRIVER = BUILD / "bin" / driver
    try:
        acp, *answers = drive(["acp"] + [f"bom 1252 {hx(d)}" for d in datas] +
                              [f"bom 65001 {hx(d)}" for d in datas])
    finally:
        DRIVER = saved
    acp = int(acp)
    assert acp == (65001 if driver == "mimedrive_utf8.exe" else acp)
    for i, (data, answer) in enumerate(zip(datas + datas, answers)):
        start_cp = 1252 if i < len(datas) else 65001
        mark = next(((len(b), cp) for b, cp in BOMS if data.startswith(b)), (0, acp))
        own = dict((cp, b) for b, cp in BOMS).get(start_cp, b"")
        plain = len(own) if own and data.startswith(own) else 0
        assert answer == f"{plain} {mark[0]} {mark[1]}", (driver, data, answer)
