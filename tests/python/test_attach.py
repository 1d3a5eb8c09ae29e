"""A simulator that several clients share: attach, watchers, reset between tests."""

import json
import os
import select
import subprocess
import sys
import threading
import time

import pytest

from hmg_simulator import ControlError, Simulator

DEADLINE_S = 30.0
DUMP_SIZE = 3512
CLOCK = "2026-06-24T09:00:00,frozen"

# Every kind of fault, each on a message it can act on; the cable faults act at once.
EVERY_FAULT = [
    {"kind": "delay", "on": "puthmgid", "ms": 300},
    {"kind": "silence", "on": "putddata"},
    {"kind": "crc", "on": "putmdata", "mode": "zero"},
    {"kind": "corrupt", "on": "puthmgid", "at": 10},
    {"kind": "drop", "on": "putmdata", "at": 100, "count": 16},
    {"kind": "duplicate", "on": "putddata", "at": 0},
    {"kind": "truncate", "on": "putmdata", "after": 1000},
    {"kind": "split", "on": "putmdata", "at": 8, "gap_ms": 500},
    {"kind": "junk", "on": "putddata", "hex": "00FF0D0A"},
    {"kind": "wrong_answer", "on": "putmdata", "as_": "puthmgid"},
    {"kind": "slow_line", "baud": 1200},
    {"kind": "noise", "ber": 0.01, "seed": 7},
    {"kind": "cable_cut"},
]


def read_exactly(port, size, deadline_s=DEADLINE_S):
    data = b""
    deadline = time.monotonic() + deadline_s
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(port.in_waiting or 1)
    return data


def dump(sim):
    """What a PC reads for getmdata; its port closed again."""
    port = sim.open_pc(timeout=5)
    try:
        port.write(b"getmdata")
        return read_exactly(port, DUMP_SIZE)
    finally:
        port.close()


class Watcher:
    """hmg-ctl TARGET events, as a user runs it beside a test."""

    def __init__(self, target):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "hmg_simulator.ctl", target, "events"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""
        self.greeting = self.next("its greeting")
        assert "hello" in self.greeting, self.greeting

    def next(self, what):
        deadline = time.monotonic() + DEADLINE_S
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                pytest.fail(f"hmg-ctl events: no {what} in time")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                pytest.fail(f"hmg-ctl events ended before {what}: "
                            f"{self.process.stderr.read().decode()}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def events_until(self, seq):
        """Its events up to and including seq."""
        events = []
        while not events or events[-1]["seq"] < seq:
            events.append(self.next(f"the event with seq {seq}"))
        return events

    def stop(self):
        self.process.terminate()
        self.process.wait(DEADLINE_S)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def shared(program, tmp_path):
    """A simulator whose harness holds standard input and output, with a socket beside it
    for watchers and other clients."""
    target = f"unix:{tmp_path / 'hmg.sock'}"
    with Simulator(program=program, line_speed="fast", clock=CLOCK,
                   extra_args=["--control", target]) as harness:
        harness.target = target
        yield harness


def test_two_watchers_and_a_driver_see_the_same_events_in_the_same_order(shared):
    watchers = [Watcher(shared.target), Watcher(shared.target)]
    try:
        with Simulator.attach(shared.target) as driver:
            assert driver.state()["clients"] == 4  # the harness, two watchers, the driver
            start = driver.last_seq
            driver.add_measurement(lactate=2.5)
            driver.step_test(preload=[1.0, 1.5], mainload=[3.0])
            driver.announce("swhmgoff")
            driver.clear()
            last = driver.last_seq  # the events of a request come before its reply
            driven = [e for e in driver.events if start < e["seq"] <= last]
            assert [e["seq"] for e in driven] == list(range(start + 1, last + 1))
            for watcher in watchers:
                seen = [e for e in watcher.events_until(last) if e["seq"] > start]
                assert seen == driven
            shared.state()  # its reply comes after the events before it
            harness_seen = [e for e in shared.events if start < e["seq"] <= last]
            assert harness_seen == driven
        # The driver's going is told to those still there.
        gone = shared.wait("client", after_seq=last)
        assert (gone["open"], gone["clients"]) == (False, 3)
    finally:
        for watcher in watchers:
            watcher.stop()


def test_the_others_learn_when_a_client_comes_and_goes(shared):
    seq = shared.last_seq
    watcher = Watcher(shared.target)
    try:
        came = shared.wait("client", after_seq=seq)
        assert (came["open"], came["clients"]) == (True, 2)
    finally:
        watcher.stop()
    went = shared.wait("client", after_seq=came["seq"])
    assert (went["open"], went["clients"]) == (False, 1)
    assert shared.state()["clients"] == 1


def test_replies_never_go_to_the_wrong_client(shared):
    # Both clients count their ids from 1 and ask at the same time.
    clients = [Simulator.attach(shared.target) for _ in range(2)]
    failures = []

    def ask(client, tag):
        try:
            for n in range(200):
                with pytest.raises(ControlError) as refused:
                    client.request(f"no_such_{tag}_{n}")
                assert refused.value.text == f"no_such_{tag}_{n}: no such command"
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=ask, args=(client, tag))
               for client, tag in zip(clients, "ab")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for client in clients:
        client.close()
    assert not failures, failures[0]


def test_a_wait_holds_only_its_own_client(shared):
    with Simulator.attach(shared.target) as waiter, Simulator.attach(shared.target) as driver:
        result = {}
        seq = waiter.last_seq
        thread = threading.Thread(target=lambda: result.update(
            waiter.wait("announce", name="menotify", after_seq=seq, timeout=DEADLINE_S)))
        thread.start()
        # Served while the other client waits; its announcement ends that wait.
        driver.clear()
        driver.announce("menotify")
        thread.join(DEADLINE_S)
        assert result["event"] == "announce"
        assert result["name"] == "menotify"


def test_leaving_an_attached_client_never_ends_the_simulator(shared):
    with Simulator.attach(shared.target) as client:
        assert client.attached
        assert client.pc_port == shared.pc_port  # the greeting's, reachable from here
        client.add_measurement(lactate=4.0, notify=False)
        with pytest.raises(ControlError) as refused:
            client.add_measurement(lactate=-1)
        assert refused.value.code == "bad-argument"
    assert client.returncode is None
    assert [m["lactate"] for m in shared.state()["measurements"]] == [4.0]
    with Simulator.attach(shared.target, pc="/no/such/pc/end") as again:
        assert again.pc_port == "/no/such/pc/end"  # as given, not the greeting's


def test_reset_brings_a_used_device_back_to_a_fresh_programs_state_and_dump(program, tmp_path):
    options = dict(program=program, line_speed="fast", clock=CLOCK, hmg_id="ABC1234567",
                   trace=tmp_path / "used-trace.txt")
    with Simulator(**options) as used:
        start = used.state()
        used.step_test(preload=[1.0, 1.2], mainload=[2.0, 3.0, 4.5])
        for n in range(260):  # more than the memory holds: it wraps
            used.add_measurement(lactate=n / 10, notify=False)
        used.step_test(preload=[1.0])  # and one under way
        used.set_identity(hmg_id="OTHER", sw_version="2.00")
        used.clock(set="2030-01-01T12:00:00", run=True)
        armed = used.last_seq
        for fault in EVERY_FAULT:
            used.fault(**fault)
        assert used.wait("cable", name="COM1", after_seq=armed)["cut"] is True
        assert used.state() != start
        seq = used.last_seq
        used.reset()
        told = used.wait("reset", after_seq=seq)
        assert told["seq"] > seq  # the count goes on
        after = used.state()
        used_dump = dump(used)
    options["trace"] = tmp_path / "fresh-trace.txt"
    with Simulator(**options) as fresh:
        assert after == fresh.state()
        assert used_dump == dump(fresh)
    assert len(used_dump) == DUMP_SIZE and used_dump.startswith(b"putmdata")


# --- the pytest plugin in attach mode, run as its users run it -----------------------------

PLUGIN = ("-p", "hmg_simulator.plugin", "-p", "no:cacheprovider")

# Order matters here: the second test finds what the first left, unless the device was
# reset in between.
SUITE = """
import json, os
from pathlib import Path

def note(hmg):
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    with open(Path(os.environ["NOTES"]) / f"{worker}.txt", "a") as file:
        file.write(hmg.control + "\\n")

def test_uses_the_device(hmg, hmg_pc):
    note(hmg)
    hmg.add_measurement(lactate=2.0, notify=False)
    hmg.set_identity(hmg_id="USED")
    hmg.fault("crc", on="putmdata")
    hmg.clock(set="2030-01-01T00:00:00")
    hmg_pc.write(b"gethmgid")
    assert hmg_pc.read(12) == b"puthmgidUSED"

def test_finds_it_fresh(hmg, hmg_pc):
    note(hmg)
    state = hmg.state()
    assert state["measurements"] == [] and state["hmg_id"] == "0000102031"
    assert state["clock"]["time"] == "2026-06-24T09:00:00"
    hmg_pc.write(b"gethmgid")
    assert hmg_pc.read(18) == b"puthmgid0000102031"
"""


def run_suite(pytester, *args):
    pytester.makepyfile(test_suite=SUITE)
    return pytester.runpytest_subprocess(*PLUGIN, *args, timeout=300)


@pytest.fixture
def notes(tmp_path, monkeypatch):
    folder = tmp_path / "notes"
    folder.mkdir()
    monkeypatch.setenv("NOTES", str(folder))
    return folder


@pytest.fixture
def second(program, tmp_path):
    """Another running device, for a second worker."""
    target = f"unix:{tmp_path / 'second.sock'}"
    with Simulator(program=program, line_speed="fast", clock=CLOCK,
                   extra_args=["--control", target]) as harness:
        harness.target = target
        yield harness


def test_hmg_attach_resets_the_running_device_before_each_test(pytester, shared, notes):
    result = run_suite(pytester, "--hmg-attach", shared.target,
                       "--hmg-attach-pc", shared.pc_port)
    result.assert_outcomes(passed=2)
    assert (notes / "main.txt").read_text().split() == [shared.target] * 2
    assert shared.returncode is None  # the device runs on
    assert shared.state()["clients"] == 1


def test_hmg_attach_from_the_environment_or_the_ini_file(pytester, shared, notes, monkeypatch):
    monkeypatch.setenv("HMG_ATTACH", shared.target)
    run_suite(pytester).assert_outcomes(passed=2)
    monkeypatch.delenv("HMG_ATTACH")
    pytester.makeini(f"[pytest]\nhmg_attach = {shared.target}\n")
    run_suite(pytester).assert_outcomes(passed=2)


def test_a_failing_attached_test_reports_its_own_events_only(pytester, shared):
    pytester.makepyfile(test_failing="""
        def test_before(hmg):
            hmg.add_measurement(lactate=1.0, notify=False)

        def test_fails(hmg):
            hmg.add_measurement(lactate=7.5, notify=False)
            assert False
    """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--hmg-attach", shared.target, timeout=300)
    result.assert_outcomes(passed=1, failed=1)
    report = result.stdout.str()
    section = report[report.index("hmg events"):]
    assert section.count('"event": "measurement_added"') == 1  # test_before's is not there


def test_one_device_per_xdist_worker(pytester, shared, second, notes):
    result = run_suite(pytester, "-n", "2", "--hmg-attach", f"{shared.target},{second.target}")
    result.assert_outcomes(passed=2)
    used = {path.stem: path.read_text().split() for path in notes.iterdir()}
    expected = {"gw0": shared.target, "gw1": second.target}
    for worker, controls in used.items():
        assert set(controls) == {expected[worker]}


def test_fewer_devices_than_xdist_workers_is_refused(pytester, shared, notes):
    result = run_suite(pytester, "-n", "2", "--hmg-attach", shared.target)
    assert result.ret != 0
    assert "give one device per worker" in result.stdout.str() + result.stderr.str()
    assert not list(notes.iterdir())  # no test ran


def test_reset_keeps_a_network_lines_pc_connected_and_drops_what_waits_for_it(program,
                                                                               tmp_path):
    trace = tmp_path / "trace.txt"
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", trace=trace) as sim:
        pc = sim.open_pc(timeout=5)
        opened = sim.wait("pc_end", after_seq=0)
        assert opened["open"] is True
        # An answer held back by a long delay is on its way when the reset comes.
        sim.fault("delay", on="puthmgid", ms=600000)
        seq = sim.last_seq
        pc.write(b"gethmgid")
        sim.wait("answer", name="puthmgid", after_seq=seq)
        sim.reset()
        pc.write(b"gethmgid")
        # The same connection serves, and only the new answer comes.
        assert read_exactly(pc, 21) == b"puthmgid0000102031106"
        assert not [e for e in sim.events_since(opened["seq"])
                    if e["event"] == "pc_end"]  # never closed
    assert "** reset: 21 bytes on their way to the PC dropped" in trace.read_text()
