"""A golden-file test: the dump a PC reads compared byte for byte with a stored one.

With --clock the device's clock starts at the same moment on every run and a
scenario's lines see their own scheduled moments, so the measurements carry the
same times and the dump is the same bytes every time. Two runs also give the
same record of the line (--record), apart from each entry's time "t".

Run:  HMG_SIMULATOR=path/to/hmg-simulator python3 -m pytest examples/
Write the stored dump afresh (after a deliberate change):  HMG_GOLDEN_UPDATE=1
Needs only the standard library, pytest and pyserial.
"""

import json
import os
import pathlib
import subprocess
import time

import serial

SIMULATOR = os.environ.get("HMG_SIMULATOR", "hmg-simulator")
HERE = pathlib.Path(__file__).resolve().parent
SCENARIO = HERE / "golden" / "step_test.jsonl"
GOLDEN = HERE / "golden" / "step_test_dump.hex"
DUMP_SIZE = 8 + 3500 + 4
STAGES = 6


def read_exactly(port, count, timeout=30.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < deadline:
        data += port.read(count - len(data))
    return data


def play(tmp_path, name):
    """One run of the scenario; the dump the PC reads and the record of the line."""
    link = tmp_path / f"{name}-COM1"
    record = tmp_path / f"{name}.jsonl"
    env = dict(os.environ, TZ="Europe/Berlin")
    proc = subprocess.Popen(
        [SIMULATOR, "--headless", "--virtual", f"COM1={link}", "--clock", "2026-06-24T09:00:00",
         "--scenario", str(SCENARIO), "--speed", "1000", "--record", str(record)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 30
        while not link.exists():
            assert proc.poll() is None, proc.stderr.read().decode()
            assert time.monotonic() < deadline, "the virtual cable never appeared"
            time.sleep(0.05)
        with serial.Serial(str(link), 19200, timeout=1) as pc:
            # Every stage is announced; the dump is asked for after the last.
            assert read_exactly(pc, 8 * STAGES) == b"menotify" * STAGES
            pc.write(b"getmdata")
            dump = read_exactly(pc, DUMP_SIZE)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    assert proc.returncode == 0, proc.stderr.read().decode()
    entries = [json.loads(line) for line in record.read_text().splitlines() if line.strip()]
    for entry in entries:
        entry.pop("t", None)
    return dump, entries


def hex_lines(data):
    text = data.hex()
    return "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))


def test_the_dump_is_the_stored_one_on_every_run(tmp_path):
    first_dump, first_record = play(tmp_path, "first")
    second_dump, second_record = play(tmp_path, "second")
    assert len(first_dump) == DUMP_SIZE
    assert first_dump == second_dump
    assert first_record == second_record
    assert [e["dir"] for e in first_record if e.get("dir") == "pc"] == ["pc"]
    if os.environ.get("HMG_GOLDEN_UPDATE"):
        GOLDEN.write_text(hex_lines(first_dump))
    assert hex_lines(first_dump) == GOLDEN.read_text()
