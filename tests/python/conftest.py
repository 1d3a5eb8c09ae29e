"""The Python package's tests: run against the built program (HMG_SIMULATOR)."""

import os
import sys
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parents[2] / "python"

# Run from the source tree when the package is not installed; child pytest runs
# (pytester's subprocesses) find it through PYTHONPATH.
if str(PACKAGE_DIR) not in sys.path:
    sys.path.insert(0, str(PACKAGE_DIR))
if str(PACKAGE_DIR) not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), os.environ.get("PYTHONPATH")]))

# The plugin as "-p hmg_simulator.plugin" loads it; installed, its entry point has the
# same name, so the two are one.
pytest_plugins = ["pytester", "hmg_simulator.plugin"]


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("HMG_SIMULATOR")
    if not path:
        pytest.fail("HMG_SIMULATOR must name the built hmg-simulator")
    return path
