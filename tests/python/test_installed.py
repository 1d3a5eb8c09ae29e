"""The package as pip installs it: the plugin found by its entry point, hmg-ctl on the PATH."""

import os
import shutil
import subprocess
import sys

from conftest import PACKAGE_DIR


def test_installed_package_brings_the_plugin_and_hmg_ctl(tmp_path, program):
    source = tmp_path / "src"  # pip builds in the tree it is given: keep ours clean
    shutil.copytree(PACKAGE_DIR, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PATH"] = f"{venv / 'bin'}{os.pathsep}{env['PATH']}"
    subprocess.run([venv / "bin/python", "-m", "pip", "install", "-q", "--no-index",
                    "--no-build-isolation", source], check=True, env=env, timeout=300)

    (tmp_path / "test_user.py").write_text(
        "def test_user(hmg, hmg_pc):\n"
        "    hmg_pc.write(b'gethmgid')\n"
        "    assert hmg_pc.read(8) == b'puthmgid'\n")
    run = subprocess.run([venv / "bin/python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "test_user.py"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout

    ctl = subprocess.run(["hmg-ctl", "--help"], env=env, capture_output=True, text=True,
                         timeout=60)
    assert ctl.returncode == 0 and "Exit status" in ctl.stdout
