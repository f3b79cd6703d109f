"""The harness's own checks: wintool reads and answers a real message box, and the loopback
servers serve and record what they are asked."""
import urllib.request

import pytest


@pytest.mark.parametrize("button,code", [("OK", 1), ("&cancel", 2), ("#1", 1)])
def test_message_box_is_read_and_answered(wine, wintool, button, code):
    title = f"Harness box {code} {button}"
    proc = wine.start("msgbox.exe", title, "Text with \"quotes\" and é")
    box = wintool.wait(title, 10000)
    assert box is not None, "the message box did not appear"
    assert box["visible"] and box["width"] > 0 and box["height"] > 0
    texts = {c["text"] for c in box["children"]}
    assert "Text with \"quotes\" and é" in texts
    assert {"OK", "Cancel"} <= texts
    assert wintool.press(title, button)
    assert proc.wait(10) == code
    assert not wintool.find(title)


def test_press_reports_missing_window_and_button(wine, wintool):
    assert not wintool.press("No such window title", "OK")
    title = "Harness box no button"
    proc = wine.start("msgbox.exe", title, "x")
    assert wintool.wait(title) is not None
    assert not wintool.press(title, "Retry")
    assert wintool.press(title, "Cancel")
    assert proc.wait(10) == 2
    assert wintool.wait("No such window title", 100) is None


@pytest.mark.i686
def test_list_shows_the_session_window(wintool):
    # the session's keep-alive notepad: a window of another process, with its controls
    pads = wintool.find("Notepad")
    assert pads, wintool.list()
    assert pads[0]["pid"] > 0 and pads[0]["width"] > 0
    assert any(c["class"] == "Edit" for c in pads[0]["children"])


@pytest.mark.i686
def test_registry_values_round_trip(wintool):
    key = "Software\\UpdaterHarness\\Sub key"
    wintool.delreg("Software\\UpdaterHarness")
    assert wintool.getreg(key, "Value") is None
    wintool.setreg(key, "Value", "1234 é")
    assert wintool.getreg(key, "Value") == "1234 é"
    assert wintool.delreg(key, "Value")
    assert wintool.getreg(key, "Value") is None
    assert wintool.delreg("Software\\UpdaterHarness")


def test_servers_serve_and_record(servers, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"payload")
    static = servers.serve_dir(tmp_path)
    with urllib.request.urlopen(static.url + "/a.txt", timeout=10) as r:
        assert r.read() == b"payload"
    assert any("GET /a.txt" in line for line in static.log)

    reply = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"
    scripted = servers.scripted([reply])
    with urllib.request.urlopen(scripted.url + "/x?y", timeout=10) as r:
        assert r.read() == b"hi"
    assert scripted.requests[0].startswith(b"GET /x?y HTTP/1.1\r\n")
