"""The in-process test runner's own guarantees: a test program that crashes, fails or hangs
is reported by ctest as a failure of that one test, within its time-out, never as a pass."""
import os
import subprocess

import pytest

CASES = [
    # misbehaviour, test, the word ctest prints for it
    ("crash", "HarnessSelf.CrashOnRequest", "Failed"),
    ("fail", "HarnessSelf.FailureOnRequest", "Failed"),
    ("hang", "HarnessSelf.HangOnRequest", "Timeout"),
]


@pytest.mark.parametrize("what,test,word", CASES)
def test_misbehaving_test_fails_alone(build_dir, what, test, word):
    env = dict(os.environ, UPD_HARNESS_MISBEHAVE=what)
    r = subprocess.run(
        ["ctest", "--test-dir", str(build_dir), "-R", "^HarnessSelf\\.", "--output-on-failure"],
        env=env, capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode != 0, out
    assert "67% tests passed, 1 tests failed out of 3" in out, out
    failed = [l for l in out.splitlines() if "***" in l or "Failed" in l or "Timeout" in l]
    assert any(test in l and word in l for l in failed), out


def test_well_behaved_run_passes(build_dir):
    env = {k: v for k, v in os.environ.items() if k != "UPD_HARNESS_MISBEHAVE"}
    r = subprocess.run(["ctest", "--test-dir", str(build_dir), "-R", "^HarnessSelf\\."],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "100% tests passed" in r.stdout, r.stdout + r.stderr
