"""Shared by the zip component's black-box tests."""
import shutil

import pytest


@pytest.fixture
def big_room(tmp_path):
    """tmp_path for archives past 4 GiB, emptied when the test ends: pytest keeps the folders
    of its last runs, and a few runs' worth of such archives would fill the disk."""
    yield tmp_path
    shutil.rmtree(tmp_path, ignore_errors=True)
