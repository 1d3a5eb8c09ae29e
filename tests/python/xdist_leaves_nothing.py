#!/usr/bin/env python3
"""Runs test files with pytest-xdist and checks that the run left nothing behind.

    xdist_leaves_nothing.py [-n 8] TEST_FILE...

The run gets a temporary folder of its own as TMPDIR (the simulators' folders,
links and any socket would be made there), its own --basetemp beside it, and a
mark in the environment that every simulator it starts inherits. Afterwards:
no process carries the mark, TMPDIR is empty, and no Unix socket is bound in it.
Exit status: pytest's, else 1 when something was left behind.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
SETTLE = 10.0  # seconds a process that is ending may take to be gone


def marked_processes(mark: str) -> list[str]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = Path(f"/proc/{entry}/environ").read_bytes()
            if mark.encode() in environ.split(b"\0"):
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ")
                found.append(f"{entry}: {cmdline.decode(errors='replace')}")
        except OSError:  # gone meanwhile, or a process we may not read
            continue
    return found


def bound_sockets(folder: str) -> list[str]:
    with open("/proc/net/unix", encoding="utf-8", errors="replace") as table:
        return [line.split()[-1] for line in table if line.split()[-1].startswith(folder)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", default="8", help="pytest-xdist workers")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="hmg-xdist-")
    tmpdir = os.path.join(work, "tmp")
    os.mkdir(tmpdir)
    mark = f"HMG_XDIST_RUN={uuid.uuid4().hex}"
    env = dict(os.environ, TMPDIR=tmpdir)
    env[mark.split("=")[0]] = mark.split("=")[1]
    try:
        run = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", args.n,
             "--basetemp", os.path.join(work, "basetemp"),
             *[str(HERE / name) for name in args.files]],
            env=env, cwd=HERE, check=False)
        if run.returncode != 0:
            return run.returncode

        deadline = time.monotonic() + SETTLE
        while True:
            processes = marked_processes(mark)
            left = sorted(str(path.relative_to(tmpdir)) for path in Path(tmpdir).rglob("*"))
            sockets = bound_sockets(tmpdir)
            if not (processes or left or sockets) or time.monotonic() > deadline:
                break
            time.sleep(0.1)  # a child being reaped by its parent: look again
        for what, items in (("processes", processes), ("files in TMPDIR", left),
                            ("bound sockets", sockets)):
            if items:
                print(f"left behind, {what}:", *items, sep="\n  ")
        if processes or left or sockets:
            return 1
        print(f"nothing left behind: no process, no file, no socket in {tmpdir}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
