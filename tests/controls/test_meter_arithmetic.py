"""The meters' extended arithmetic in the build under test, above all the shipped 32-bit one:
which percentages light how many segments depends on 80-bit intermediates that the two
compilers may keep differently. Runs the control tests that check it, in ControlsTests.exe of
the build (UPD_BUILD_DIR), through UPD_WINE_RUN.
"""
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from buildenv import BUILD, WINE_RUN  # noqa: E402

# The conversions themselves, and the segments a painted bar really lights.
FILTER = ("MeterMath.*:ProgressPaint.LitSegmentCountFollowsThePercentage:"
          "ProgressPaint.SegmentGeometryOfTheUpdateFormBar:MeterValue.*")


@pytest.mark.i686
def test_meter_arithmetic_of_the_build():
    exe = BUILD / "bin" / "ControlsTests.exe"
    if not exe.exists():
        pytest.fail(f"not built: {exe}", pytrace=False)
    r = subprocess.run([str(WINE_RUN), str(exe), f"--gtest_filter={FILTER}"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "[  PASSED  ]" in out and "FAILED" not in out, out
