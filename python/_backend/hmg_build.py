"""The package's build backend: setuptools, run on a copy of this folder.

setuptools writes build/ and *.egg-info into the folder it builds, and pip builds
in the folder it is given: installing ./python would leave them in the source tree.
An editable install builds here, as it must.
"""

import os
import shutil
import tempfile
from pathlib import Path

from setuptools import build_meta as _setuptools

_HERE = Path(__file__).resolve().parent
_SOURCE = _HERE.parent
# This module's byte code was written as it was imported; nothing of the build stays here.
shutil.rmtree(_HERE / "__pycache__", ignore_errors=True)


def _in_a_copy(hook):
    def run(*args, **kwargs):
        # Where the results go, given relative to here, stays where it was meant.
        args = [os.path.abspath(a) if isinstance(a, str) else a for a in args]
        with tempfile.TemporaryDirectory(prefix="hmg-simulator-build-") as stage:
            copy = Path(stage) / "src"
            shutil.copytree(_SOURCE, copy, ignore=shutil.ignore_patterns(
                "build", "*.egg-info", "__pycache__", _HERE.name))
            here = os.getcwd()
            os.chdir(copy)
            try:
                return hook(*args, **kwargs)
            finally:
                os.chdir(here)
    return run


get_requires_for_build_wheel = _in_a_copy(_setuptools.get_requires_for_build_wheel)
prepare_metadata_for_build_wheel = _in_a_copy(_setuptools.prepare_metadata_for_build_wheel)
build_wheel = _in_a_copy(_setuptools.build_wheel)
get_requires_for_build_sdist = _in_a_copy(_setuptools.get_requires_for_build_sdist)
build_sdist = _in_a_copy(_setuptools.build_sdist)
get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
build_editable = _setuptools.build_editable
