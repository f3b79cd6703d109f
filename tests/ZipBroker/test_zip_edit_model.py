"""After an edit the component keeps the model of the new archive without decoding its whole
directory again: that model must be exactly what reading the new file gives (every field of
every entry, the prefix offset, Zip64 and the comment), and the peers must accept the file."""
import os
import subprocess
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zbpeers import (WINE_RUN, ZBLIST, checked_by_peers, require_zblist, winpath)  # noqa: E402,F401
import json  # noqa: E402

pytestmark = pytest.mark.usefixtures("require_zblist")


def zblist_model(*args):
    """Runs an edit with ZBLIST_MODEL=1: (result line, model entry lines, model summary)."""
    env = dict(os.environ, ZBLIST_MODEL="1")
    p = subprocess.run([WINE_RUN, ZBLIST] + list(args), capture_output=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
    lines = [json.loads(l) for l in p.stdout.decode().splitlines() if l.strip().startswith("{")]
    return lines[0], lines[1:-1], lines[-1]


def read_back(path):
    p = subprocess.run([WINE_RUN, ZBLIST, "list", winpath(path)], capture_output=True, timeout=120)
    assert p.returncode == 0
    lines = [json.loads(l) for l in p.stdout.decode().splitlines() if l.strip().startswith("{")]
    return lines[:-1], lines[-1]


def by_python(path):
    with zipfile.ZipFile(path, "w") as zf:
        zf.comment = b"archive comment"
        zf.writestr("dir/", b"")
        zf.writestr("dir/stored.txt", b"stored " * 20, zipfile.ZIP_STORED)
        info = zipfile.ZipInfo("dir/with-comment.txt", (2020, 1, 2, 3, 4, 6))
        info.comment = b"entry comment"
        zf.writestr(info, b"deflated " * 50, zipfile.ZIP_DEFLATED)
        zf.writestr("\u00fcber/gr\u00fc\u00dfe.txt", b"utf-8 name", zipfile.ZIP_DEFLATED)
        for i in range(40):
            zf.writestr("many/f%02d.txt" % i, b"x" * i, zipfile.ZIP_DEFLATED)
    return path


def by_zip_with_prefix(path, tmp):
    """Info-ZIP's archive (extra fields, folder entries) behind a script prefix."""
    src = tmp / "tree"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"a" * 500)
    (src / "sub" / "b.bin").write_bytes(os.urandom(2000))
    (src / "sub" / "c.txt").write_bytes(b"c\n" * 40)
    plain = tmp / "plain.zip"
    subprocess.run(["zip", "-q", "-r", str(plain), "."], cwd=str(src), check=True)
    path.write_bytes(b"#!/bin/sh\nexec unzip \"$0\"\n" + plain.read_bytes())
    subprocess.run(["zip", "-qA", str(path)], check=True)
    return path


# The archive, and the entries a delete takes from it.
ARCHIVES = {
    "python": (lambda tmp: by_python(tmp / "py.zip"), ["many/f07.txt", "dir/stored.txt"]),
    "zip-prefixed": (lambda tmp: by_zip_with_prefix(tmp / "pre.zip", tmp), ["sub/c.txt"]),
}

EDITS = {
    "delete": lambda arc, gone: ("delete", winpath(arc), *gone),
    "rename": lambda arc, gone: ("rename", winpath(arc), "0", "0", "a.txt", "renamed.txt", "-", "0",
                                 "with-comment", "new-comment", "6e6577", "0"),
    "merge": lambda arc, gone: ("merge", winpath(arc), winpath(merged_source(arc)), "1"),
}


def merged_source(arc):
    src = arc.with_name("src.zip")
    with zipfile.ZipFile(src, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("a.txt", b"replaced")
        zf.writestr("added/new.txt", b"added " * 30)
    return src


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("kind", sorted(ARCHIVES))
def test_the_model_left_by_an_edit_is_the_archive_read_again(kind, edit, tmp_path):
    make, gone = ARCHIVES[kind]
    arc = make(tmp_path)
    before = read_back(arc)[0]
    result, model, summary = zblist_model(*EDITS[edit](arc, gone))
    assert result["err"] == 0 and result["success"] > 0, result
    assert summary.pop("model") and summary["err"] == 0
    entries, fresh = read_back(arc)
    assert fresh.pop("summary")
    assert model == entries
    assert summary == fresh
    assert len(entries) == len(before) + {"delete": -len(gone), "rename": 0, "merge": 1}[edit] + \
        (1 if edit == "merge" and kind == "python" else 0)
    assert checked_by_peers(str(arc)) == []
