"""The build under test, as every pytest folder finds it:

UPD_ARCH      x64 (default) or i686
UPD_BUILD_DIR the build (default build/x64, or build/i686, in the checkout)
UPD_WINE_RUN  the script that runs a program of that build (default tools/wine-run.sh, or
              tools/wine-run-i686.sh)

A test module puts the folder of this file (tests/) on sys.path before importing it."""
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ARCH = os.environ.get("UPD_ARCH", "x64")
BUILD = Path(os.environ.get("UPD_BUILD_DIR", str(ROOT / "build" / ("x64" if ARCH == "x64" else "i686"))))
BIN = BUILD / "bin"
WINE_RUN = Path(os.environ.get(
    "UPD_WINE_RUN", str(ROOT / "tools" / ("wine-run.sh" if ARCH == "x64" else "wine-run-i686.sh"))))


def winpath(path):
    """The Windows name of a Unix path: wine maps / to drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")
