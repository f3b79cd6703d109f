"""Fixtures of the black-box tests (helpers in winharness.py).

Environment: UPD_BUILD_DIR (the build under test, default build/x64 in the checkout), UPD_ARCH (x64 or
i686), UPD_WINE_RUN (the script that runs a program of that build under wine), UPD_SHIP_DIR (the
packaged release whose Updater.exe and RirAvo190.dll are tested, default the build's bin folder).
Tests marked `i686` (tests/conftest.py) also run in the stage against the shipped 32-bit build.
"""
import pytest

import winharness


@pytest.fixture(scope="session")
def build_dir():
    d = winharness.build_dir()
    if not (d / "bin").is_dir():
        pytest.fail(f"no build at {d} (set UPD_BUILD_DIR)", pytrace=False)
    return d


@pytest.fixture(scope="session")
def bin_dir(build_dir):
    return build_dir / "bin"


@pytest.fixture(scope="session")
def ship_dir():
    d = winharness.ship_dir()
    missing = [n for n in ("Updater.exe", "RirAvo190.dll") if not (d / n).is_file()]
    if missing:
        pytest.fail(f"no {', '.join(missing)} in {d} (UPD_SHIP_DIR)", pytrace=False)
    return d


@pytest.fixture
def wine(bin_dir):
    """Runs programs of the build under wine: wine.run(name, *args, timeout=) -> Result,
    wine.start(...) -> WineProcess. Whatever is still running at the end is killed."""
    w = winharness.Wine(bin_dir, winharness.wine_runner())
    yield w
    w.stop_all()


@pytest.fixture
def wintool(wine):
    return winharness.WinTool(wine)


@pytest.fixture
def free_port():
    return winharness.free_port


@pytest.fixture
def servers():
    """servers.serve_dir(folder) and servers.scripted(replies): loopback HTTP peers, stopped
    when the test ends."""
    s = winharness.Servers()
    yield s
    s.stop_all()
