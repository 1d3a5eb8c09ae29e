"""The image as a service that a CI job's tests attach to: started with podman, its control
and PC ports published on 127.0.0.1, and an example pytest suite run against it with
--hmg-attach and --hmg-attach-pc, one container per pytest-xdist worker. The same suite
runs against a simulator pytest starts itself, when HMG_SIMULATOR names the program.

Run by `bash scripts/container.sh test` (after `build`), which names the image in
HMG_IMAGE and podman's settings in CONTAINERS_CONF.
"""

import itertools
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

IMAGE = os.environ.get("HMG_IMAGE", "hmg-simulator:latest")
DEADLINE = 60.0  # seconds for anything a container is waited for; the machine may be loaded
PODMAN_TIMEOUT = 120
PACKAGE_DIR = Path(__file__).resolve().parents[2] / "python"

# What a user's suite does: each test leaves the device changed, and each finds it as
# the program started, whichever ran before.
SUITE = '''
import pytest

@pytest.mark.parametrize("hmg_id", ["FIRST", "SECOND", "THIRD", "FOURTH"])
def test_the_pc_reads_what_the_test_set(hmg, hmg_pc, hmg_id):
    state = hmg.state()
    assert state["measurements"] == [] and state["hmg_id"] == "0000102031"
    assert state["clock"]["set"] is False
    hmg.set_identity(hmg_id=hmg_id)
    hmg.add_measurement(lactate=2.5, notify=False)
    hmg.fault("crc", on="putmdata")
    seq = hmg.last_seq
    hmg_pc.write(b"gethmgid")
    assert hmg_pc.read(8 + len(hmg_id)) == b"puthmgid" + hmg_id.encode()
    hmg.wait("answer", name="puthmgid", after_seq=seq, timeout=30)
'''

_names = itertools.count(1)


def podman(*args, check=True):
    result = subprocess.run(["podman", *args], capture_output=True, text=True, check=False,
                            timeout=PODMAN_TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: status {result.returncode}\n"
                             f"{result.stdout}{result.stderr}")
    return result


class Service:
    """One container with the image's own command, its two ports published."""

    def __init__(self):
        self.name = f"hmg-attach-{os.getpid()}-{next(_names)}"
        podman("run", "-d", "--name", self.name, "-p", "127.0.0.1::4000", "-p",
               "127.0.0.1::4001", IMAGE)

    def ready(self):
        """Control and PC URLs as reached from here, once the device is ready."""
        end = time.monotonic() + DEADLINE
        while not re.search(r"COM1: PC end at", self.logs()):
            if time.monotonic() > end:
                raise AssertionError(f"{self.name} not ready in {DEADLINE} s:\n{self.logs()}")
            time.sleep(0.2)
        return (f"tcp:127.0.0.1:{self.host_port(4000)}",
                f"rfc2217://127.0.0.1:{self.host_port(4001)}")

    def host_port(self, port):
        return int(podman("port", self.name, f"{port}/tcp").stdout.split()[0].rpartition(":")[2])

    def logs(self):
        result = podman("logs", self.name)
        return result.stdout + result.stderr

    def remove(self):
        podman("rm", "--force", "--time", "0", self.name, check=False)


@pytest.fixture
def services():
    started = []

    def start():
        service = Service()
        started.append(service)
        return service

    yield start
    for service in started:
        service.remove()


def run_suite(folder, *args, env=None):
    (folder / "test_suite.py").write_text(SUITE)
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(PACKAGE_DIR), environment.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "hmg_simulator.plugin", "-p",
         "no:cacheprovider", "-W", "ignore::DeprecationWarning", *args],
        cwd=folder, env=environment, capture_output=True, text=True, timeout=600)


def assert_passed(result, count):
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"{count} passed" in result.stdout, result.stdout


@pytest.mark.skipif(not os.environ.get("HMG_SIMULATOR"),
                    reason="HMG_SIMULATOR names no program to start locally")
def test_the_suite_passes_against_a_started_simulator(tmp_path):
    assert_passed(run_suite(tmp_path), 4)


def test_the_suite_passes_attached_to_the_service(services, tmp_path):
    control, pc = services().ready()
    assert_passed(run_suite(tmp_path, "--hmg-attach", control, "--hmg-attach-pc", pc), 4)


def test_two_workers_each_attached_to_a_service_of_its_own(services, tmp_path):
    ready = [services().ready() for _ in range(2)]
    controls = ",".join(control for control, _ in ready)
    pcs = ",".join(pc for _, pc in ready)
    assert_passed(run_suite(tmp_path, "-n", "2", "--hmg-attach", controls,
                            "--hmg-attach-pc", pcs), 4)
