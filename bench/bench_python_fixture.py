#!/usr/bin/env python3
"""What the pytest plugin's `hmg` fixture costs a test: the simulator started, its
greeting awaited, and the simulator ended again (quit, wait, folder removed), as
the fixture does it (a trace file, the default pace). Beside it, in the same run
and interleaved with it, starting /bin/true and waiting for it: the floor any
program start has on this machine (goals: start and greeting at most 2 times it,
teardown below 3 ms).

    python3 bench/bench_python_fixture.py [--program PATH] [--runs N]

The program is PATH, else HMG_SIMULATOR, else build/bench/app/hmg-simulator,
else hmg-simulator on the PATH. Prints median, 90th percentile and minimum in ms,
and each median as a ratio to that of /bin/true.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "python"))

from hmg_simulator import Simulator  # noqa: E402  (from the source tree)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def program_path(given):
    if given:
        return given
    if os.environ.get("HMG_SIMULATOR"):
        return os.environ["HMG_SIMULATOR"]
    built = SOURCE / "build/bench/app/hmg-simulator"
    if built.exists():
        return str(built)
    found = shutil.which("hmg-simulator")
    if not found:
        sys.exit("bench_python_fixture: no program; build the bench preset or pass --program")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    program = program_path(args.program)

    rows = {"start and greeting": [], "teardown": [], "fixture in all": [], "/bin/true": []}
    with tempfile.TemporaryDirectory(prefix="hmg-bench-") as work:
        for run in range(args.runs + 1):
            began = time.perf_counter()
            subprocess.run(["/bin/true"], check=True)
            true_ms = (time.perf_counter() - began) * 1000

            simulator = Simulator(program=program, trace=Path(work) / f"trace{run}.txt")
            began = time.perf_counter()
            simulator.start()
            greeted = time.perf_counter()
            simulator.close()
            ended = time.perf_counter()
            if run == 0:
                continue  # the first run fills the caches
            rows["/bin/true"].append(true_ms)
            rows["start and greeting"].append((greeted - began) * 1000)
            rows["teardown"].append((ended - greeted) * 1000)
            rows["fixture in all"].append((ended - began) * 1000)

    floor = statistics.median(rows["/bin/true"])
    print(f"{args.runs} runs of {program}")
    print(f"{'':22} {'median':>8} {'p90':>8} {'min':>8}  (ms)  {'÷ /bin/true':>11}")
    for name, values in rows.items():
        ratio = statistics.median(values) / floor if floor > 0 else 0
        print(f"{name:22} {statistics.median(values):8.1f} {percentile(values, 0.9):8.1f} "
              f"{min(values):8.1f}       {ratio:11.2f}")


if __name__ == "__main__":
    main()
