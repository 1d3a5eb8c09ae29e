"""hmg-ctl against the program with its control channel on a Unix-domain socket."""

import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest
import serial

DEADLINE_S = 30.0


def ctl(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "hmg_simulator.ctl", *args],
                          capture_output=True, text=True, timeout=timeout)


def read_line(stream, what, deadline_s=DEADLINE_S):
    """The next line on a pipe, failing after the deadline rather than hanging."""
    deadline = time.monotonic() + deadline_s
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([stream], [], [], max(0, deadline - time.monotonic()))[0]:
            pytest.fail(f"no {what} in time")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            pytest.fail(f"the stream ended before {what}")
        line += chunk
    return line.decode()


@pytest.fixture
def target(program, tmp_path):
    """A running simulator on unix:<tmp>/hmg.sock, ready once it names the PC end."""
    sock = tmp_path / "hmg.sock"
    process = subprocess.Popen(
        [program, "--headless", "--virtual", f"COM1={tmp_path / 'COM1'}", "--line-speed", "fast",
         "--control", f"unix:{sock}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while "PC end at" not in read_line(process.stdout, "ready line"):
            pass
        yield f"unix:{sock}"
    finally:
        process.terminate()
        process.wait(DEADLINE_S)
        process.stdout.close()


def test_request_prints_the_reply_and_exits_0(target):
    done = ctl(target, "add_measurement", "lactate=2.3", "temperature=37", "notify=false")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"id": 1, "ok": {"number": 1, "slot": 0}}
    # JSON where it parses (lists), text where not.
    done = ctl(target, "step_test", "preload=[1.1]", "mainload=[2.4,4.0]")
    assert json.loads(done.stdout)["ok"] == {"numbers": [2, 3, 4]}
    assert ctl(target, "set_identity", "hmg_id=0123ABC").returncode == 0
    state = json.loads(ctl(target, "state").stdout)["ok"]
    assert state["hmg_id"] == "0123ABC" and len(state["measurements"]) == 4


def test_tcp_target(program, tmp_path):
    process = subprocess.Popen(
        [program, "--headless", "--virtual", f"COM1={tmp_path / 'COM1'}",
         "--control", "tcp:127.0.0.1:0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        line = ""
        while "listening on tcp:" not in line:
            line = read_line(process.stderr, "listening line")
        target = line.split("listening on ")[1].strip()
        done = ctl(target, "state")
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["ok"]["port"]["name"] == "COM1"
    finally:
        process.terminate()
        process.wait(DEADLINE_S)
        process.stderr.close()


def test_wait_finds_the_announcement(target):
    assert ctl(target, "add_measurement", "lactate=1.0").returncode == 0
    done = ctl(target, "wait", "event=announce:menotify", "after_seq=0", "timeout=5")
    assert done.returncode == 0, done.stdout
    assert json.loads(done.stdout)["ok"]["name"] == "menotify"


@pytest.mark.parametrize(
    "args, status, code",
    [
        (["add_measurement", "lactate=-1"], 5, "bad-argument"),
        (["no_such"], 4, "unknown-command"),
        (["load_image", "path=/nonexistent/m.dat"], 7, "failed"),
        (["wait", "event=command", "name=gethmgid", "timeout=0.1"], 8, "timeout"),
    ],
    ids=["bad-argument", "unknown-command", "failed", "timeout"],
)
def test_error_replies_exit_by_code(target, args, status, code):
    done = ctl(target, *args)
    assert done.returncode == status
    assert json.loads(done.stdout)["error"]["code"] == code


@pytest.mark.parametrize(
    "args, status",
    [
        (["unix:/nonexistent/hmg.sock", "state"], 1),
        (["serial:COM1", "state"], 2),
        (["tcp:127.0.0.1", "state"], 2),
        (["unix:/nonexistent/hmg.sock", "state", "novalue"], 2),
        (["unix:/nonexistent/hmg.sock"], 2),
    ],
    ids=["unreachable", "unknown-target", "tcp-without-port", "not-key-value", "no-command"],
)
def test_usage_and_unreachable(args, status):
    done = ctl(*args)
    assert done.returncode == status
    assert done.stdout == "" and done.stderr


def test_events_stream_as_they_come(target, tmp_path):
    events = subprocess.Popen([sys.executable, "-m", "hmg_simulator.ctl", target, "events"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert "hello" in json.loads(read_line(events.stdout, "greeting"))
        # A second client is served while the first watches, which sees it come and go.
        state = ctl(target, "state")
        assert state.returncode == 0 and json.loads(state.stdout)["ok"]["clients"] == 2
        came, went = (json.loads(read_line(events.stdout, "client event")) for _ in range(2))
        assert [(e["event"], e["open"], e["clients"]) for e in (came, went)] == [
            ("client", True, 2), ("client", False, 1)]
        with serial.Serial(str(tmp_path / "COM1"), 19200, timeout=5) as pc:
            pc.write(b"gethmgid")
            seen = []
            while "answer" not in seen:
                seen.append(json.loads(read_line(events.stdout, "event"))["event"])
        assert seen[-2:] == ["command", "answer"]
    finally:
        events.send_signal(signal.SIGINT)
        assert events.wait(DEADLINE_S) == 130
        events.stdout.close()
        events.stderr.close()
