#!/usr/bin/env python3
"""Measures the container image as a test farm runs it: four containers at once,
each its own device on its own published ports. Prints, per container, the time
from `podman run` to the ready line and the program's resident memory, then the
image's size. Measurements only; nothing here passes or fails on a figure.

    bash scripts/container.sh bench      (names the image in HMG_IMAGE)
"""
import os
import re
import subprocess
import sys
import time

IMAGE = os.environ.get("HMG_IMAGE", "hmg-simulator:latest")
COUNT = 4
DEADLINE = 60.0


def podman(*args):
    return subprocess.run(["podman", *args], capture_output=True, text=True, check=True,
                          timeout=120).stdout


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def seconds_of_day(stamp):
    """Seconds since midnight of a time as podman writes it (nanoseconds, UTC)."""
    hours, minutes, seconds, fraction = re.search(r"(\d\d):(\d\d):(\d\d)(\.\d+)?",
                                                  stamp).groups()
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds) + float(fraction or 0)


def program_to_ready(name):
    """From the program's start in the container to its ready line, by podman's clocks."""
    started = podman("inspect", "--format", "{{.State.StartedAt}}", name).strip()
    for line in podman("logs", "--timestamps", name).splitlines():
        if "PC end at" in line:
            return f"{(seconds_of_day(line.split()[0]) - seconds_of_day(started)) * 1000:.0f} ms"
    return "not ready"


def main():
    help_text = subprocess.run(["podman", "run", "--rm", IMAGE, "--help"], capture_output=True,
                               text=True, check=False).stdout
    if "--listen" in help_text:
        args = []  # the image's default command
    else:
        print("(the program has no --listen: a virtual cable inside each container)")
        args = ["--headless", "--virtual", "COM1=/tmp/hmg/COM1", "--control",
                "tcp:127.0.0.1:4000"]
    names = [f"hmg-bench-{os.getpid()}-{n}" for n in range(COUNT)]
    try:
        # All four at once, as a CI engine starts a job's services.
        began = time.monotonic()
        runs = [subprocess.Popen(["podman", "run", "-d", "--name", name, "-p", "127.0.0.1::4000",
                                  "-p", "127.0.0.1::4001", IMAGE, *args],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for name in names]
        for run in runs:
            # Without systemd podman cannot schedule the health check and says so.
            _, errors = run.communicate(timeout=120)
            if run.returncode != 0:
                print(errors, file=sys.stderr)
                return 1
        ready = {}
        end = time.monotonic() + DEADLINE
        while len(ready) < COUNT and time.monotonic() < end:
            for name in names:
                if name not in ready:
                    result = subprocess.run(["podman", "logs", name], capture_output=True,
                                            text=True, check=False)
                    if "PC end at" in result.stdout + result.stderr:
                        ready[name] = time.monotonic() - began
            time.sleep(0.02)
        print(f"{'container':<24} {'run to ready':>12} {'program start to ready':>22} "
              f"{'resident':>10}")
        for name in names:
            pid = int(podman("inspect", "--format", "{{.State.Pid}}", name))
            seconds = f"{ready[name]:.2f} s" if name in ready else "not ready"
            print(f"{name:<24} {seconds:>12} {program_to_ready(name):>22} "
                  f"{resident_kib(pid) / 1024:>7.1f} MiB")
        print("(podman marks a container started once its program runs, so a few ms either "
              "way mean at once)")
        if len(ready) == COUNT:
            print(f"all {COUNT} ready {max(ready.values()):.2f} s after they were started")
        stop_began = time.monotonic()
        podman("stop", "--time", "1", *names)
        print(f"all {COUNT} stopped in {time.monotonic() - stop_began:.2f} s")
        size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE))
        print(f"image {IMAGE}: {size / 1024 / 1024:.1f} MiB")
    finally:
        subprocess.run(["podman", "rm", "--force", "--time", "0", *names], capture_output=True,
                       check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
