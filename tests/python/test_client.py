"""Simulator against the real program: identity, a dump, events, faults, errors, cleanup."""

import os
import signal
import struct
import subprocess
import sys
import time

import pytest

from hmg_simulator import ControlError, Simulator, SimulatorEnded

DUMP_SIZE = 3512  # "putmdata", 3500-byte block, CRC-16/ARC, two zero bytes
BLOCK = slice(8, 3508)


def crc16_arc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def read_exactly(port, size, deadline_s=30.0):
    data = b""
    deadline = time.monotonic() + deadline_s
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(port.in_waiting or 1)
    return data


def assert_gone(simulator, pc_port, tmpdir):
    """No process, no link, no temporary folder left."""
    assert simulator.process.poll() is not None
    with pytest.raises(ProcessLookupError):
        os.kill(simulator.process.pid, 0)  # reaped, not a zombie
    assert not os.path.lexists(pc_port)
    assert not os.path.exists(tmpdir)


def test_identity_through_the_pc_end(program):
    with Simulator(program=program, hmg_id="ABC1234567", sw_version="1.07") as sim:
        assert sim.pc_port == sim.greeting["hello"]["ports"]["COM1"]["pc_end"]
        port = sim.open_pc()
        port.write(b"gethmgid")
        answer = read_exactly(port, len(b"puthmgid") + 10 + 3)
        assert answer.startswith(b"puthmgidABC1234567")
        assert sim.wait("answer", name="puthmgid", after_seq=0)["name"] == "puthmgid"
    assert not port.is_open


@pytest.fixture
def sim(program):
    with Simulator(program=program, line_speed="fast") as simulator:
        yield simulator


def getmdata(sim):
    port = sim.open_pc()
    seq = sim.last_seq
    port.write(b"getmdata")
    dump = read_exactly(port, DUMP_SIZE)
    answer = sim.wait("answer", name="putmdata", after_seq=seq)
    assert answer["bytes"] == DUMP_SIZE
    return dump


def test_dump_carries_the_measurement_with_a_good_crc(sim):
    added = sim.add_measurement(lactate=2.3, temperature=37, notify=False)
    dump = getmdata(sim)
    assert len(dump) == DUMP_SIZE and dump.startswith(b"putmdata")
    assert struct.unpack("<H", dump[3508:3510])[0] == crc16_arc(dump[BLOCK])
    assert any(dump[BLOCK]), "the block holds the measurement"
    assert sim.state()["measurements"][0]["number"] == added["number"]


def test_crc_fault_is_armed_by_one_call(sim):
    fault_id = sim.fault("crc", on="putmdata", mode="flip")
    dump = getmdata(sim)
    assert struct.unpack("<H", dump[3508:3510])[0] == crc16_arc(dump[BLOCK]) ^ 1
    assert sim.wait("fault", after_seq=0)["id"] == fault_id
    with pytest.raises(ControlError) as error:
        sim.clear_faults(id=fault_id)  # spent
    assert error.value.code == "bad-argument"


def test_add_measurement_and_wait_for_menotify(sim):
    seq = sim.last_seq
    sim.add_measurement(lactate=4.0)
    event = sim.wait("announce", name="menotify", after_seq=seq)
    assert event["seq"] > seq
    assert [e["event"] for e in sim.events_since(seq)][:3] == [
        "measurement_added", "memory_changed", "announce"]
    seqs = [e["seq"] for e in sim.events]
    assert seqs == sorted(seqs)


def test_step_test_and_identity_calls(sim, tmp_path):
    assert sim.step_test(preload=[1.1], mainload=[2.4, 4.0]) == [1, 2, 3]
    sim.set_identity(hmg_id="X1", sw_version="2.00")
    assert (sim.state()["hmg_id"], sim.state()["sw_version"]) == ("X1", "2.00")
    sim.save_image(tmp_path / "m.dat")
    sim.clear()
    assert sim.state()["measurements"] == []
    sim.load_image(tmp_path / "m.dat")
    assert len(sim.state()["measurements"]) == 3
    sim.announce("swhmgoff")
    sim.cable_restore()
    sim.clear_faults()


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda s: s.add_measurement(lactate=-1), "bad-argument"),
        (lambda s: s.request("no_such"), "unknown-command"),
        (lambda s: s.fault("no_such_kind"), "bad-argument"),
        (lambda s: s.load_image("/nonexistent/m.dat"), "failed"),
        (lambda s: s.wait("command", name="gethmgid", timeout=0.1), "timeout"),
    ],
    ids=["bad-argument", "unknown-command", "unknown-fault", "failed", "timeout"],
)
def test_error_replies_raise_control_error(sim, call, code):
    with pytest.raises(ControlError) as error:
        call(sim)
    assert error.value.code == code and error.value.text
    assert sim.state()["measurements"] == []  # the channel goes on, nothing changed


def test_wait_without_timeout_and_a_long_request(sim):
    opened = sim.wait("port", after_seq=0, timeout=None)  # at start-up, before the greeting
    assert opened["open"] is True
    with pytest.raises(ControlError) as error:
        sim.request("clear", {"unknown": "x" * 500_000})  # far more than a pipe holds
    assert error.value.code == "bad-argument"
    assert sim.state()["measurements"] == []


def test_standard_error_is_read_all_along_and_its_tail_kept(program):
    # The hex trace of five dumps on standard error: more than a pipe holds.
    with Simulator(program=program, line_speed="fast", extra_args=["--trace", "--trace-hex"]) as sim:
        sim.add_measurement(lactate=2.3, notify=False)
        for _ in range(5):
            assert len(getmdata(sim)) == DUMP_SIZE
        tail = sim.stderr_tail(lines=1000).splitlines()
        assert 0 < len(tail) <= 200  # only the last lines are kept


def test_quit_ends_the_program(program):
    with Simulator(program=program) as sim:
        assert sim.quit() == 0
        with pytest.raises(SimulatorEnded):
            sim.state()


def test_cleanup_after_a_normal_end(program):
    with Simulator(program=program) as sim:
        sim.open_pc()
        pc_port, tmpdir = sim.pc_port, sim.tmpdir
    assert sim.process.returncode == 0
    assert_gone(sim, pc_port, tmpdir)


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt], ids=lambda e: e.__name__)
def test_cleanup_after_an_exception(program, error):
    with pytest.raises(error):
        with Simulator(program=program) as sim:
            pc_port, tmpdir = sim.pc_port, sim.tmpdir
            raise error("in the test")
    assert_gone(sim, pc_port, tmpdir)


def test_killed_program_raises_with_its_status_and_is_cleaned_up(program):
    with Simulator(program=program) as sim:
        pc_port, tmpdir = sim.pc_port, sim.tmpdir
        sim.process.send_signal(signal.SIGKILL)
        with pytest.raises(SimulatorEnded) as ended:
            sim.state()
        assert ended.value.returncode == -signal.SIGKILL
    assert_gone(sim, pc_port, tmpdir)


def test_program_that_refuses_to_start_names_its_status_and_stderr(program, tmp_path):
    with pytest.raises(SimulatorEnded) as ended:
        Simulator(program=program, load=tmp_path / "missing.dat").start()
    assert ended.value.returncode not in (None, 0)
    assert "missing.dat" in ended.value.stderr_tail


def test_a_frozen_clock_stamps_the_measurements(program, monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    with Simulator(program=program, clock="2026-06-24T09:00:00,frozen") as sim:
        assert sim.state()["clock"] == {"time": "2026-06-24T09:00:00", "running": False,
                                        "set": True}
        sim.add_measurement(lactate=1.5, notify=False)
        assert sim.clock(advance_s=-60) == {"time": "2026-06-24T08:59:00", "running": False,
                                            "set": True}
        sim.add_measurement(lactate=1.6, notify=False)
        times = [m["time"] for m in sim.state()["measurements"]]
        assert times == ["2026-06-24T09:00:00", "2026-06-24T08:59:00"]
        with pytest.raises(ControlError, match="does not exist in local time"):
            sim.clock(set="2026-03-29T02:30:00")


def test_faults_at_start_up(program):
    with Simulator(program=program, faults=["crc,on=putmdata,mode=zero",
                                            {"kind": "delay", "on": "puthmgid", "ms": 10}]) as sim:
        sim.add_measurement(lactate=2.3, notify=False)
        port = sim.open_pc()
        seq = sim.last_seq
        port.write(b"getmdata")
        dump = read_exactly(port, DUMP_SIZE)
        assert dump[3508:3510] == b"\0\0" and crc16_arc(dump[BLOCK]) != 0
        assert sim.wait("fault", after_seq=seq)["kind"] == "crc"


HANGING_PROGRAM = """#!/usr/bin/python3
# Greets like the simulator, then neither reads nor ends: a program that hangs.
import json, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
link = sys.argv[sys.argv.index("--virtual") + 1].split("=", 1)[1]
print(json.dumps({"hello": {"port": "COM1", "ports": {"COM1": {"pc_end": link}}}}), flush=True)
time.sleep(3600)
"""


@pytest.fixture
def hanging_program(tmp_path):
    path = tmp_path / "hanging"
    path.write_text(HANGING_PROGRAM)
    path.chmod(0o755)
    return path


def test_a_program_that_does_not_end_is_killed(hanging_program):
    with Simulator(program=hanging_program, end_timeout=0.2) as sim:
        tmpdir = sim.tmpdir
    assert sim.process.returncode == -signal.SIGKILL
    assert not os.path.exists(tmpdir)


def test_interrupted_while_waiting_for_the_end(hanging_program):
    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            with Simulator(program=hanging_program, end_timeout=120) as sim:
                tmpdir = sim.tmpdir
                signal.setitimer(signal.ITIMER_REAL, 0.3)  # falls while close() waits
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert sim.process.returncode == -signal.SIGKILL
    assert not os.path.exists(tmpdir)


def test_wait_finds_what_came_while_the_test_was_busy(sim):
    port = sim.open_pc()
    answers = []
    for _ in range(2):
        port.write(b"gethmgid")
        assert read_exactly(port, 21).startswith(b"puthmgid")
        sim.state()  # a round trip: the answer's event has been read by now
        answers.append(sim.wait("answer", name="puthmgid", timeout=5))
    # Each wait goes on after the event the one before returned.
    assert answers[0]["seq"] < answers[1]["seq"]
    with pytest.raises(ControlError) as error:
        sim.wait("answer", name="puthmgid", timeout=0.1)
    assert error.value.code == "timeout"
    # after_seq still looks where it is told.
    assert sim.wait("answer", name="puthmgid", after_seq=0)["seq"] == answers[0]["seq"]


def test_an_error_without_an_id_answers_the_one_request(sim):
    # Nested too deep to be read, the request's id is unknown: the error has "id": null.
    deep = {}
    for _ in range(300):
        deep = {"x": deep}
    with pytest.raises(ControlError) as error:
        sim.request("state", deep, timeout=30)
    assert error.value.code == "bad-request"
    assert sim.state()["measurements"] == []  # the channel goes on


def test_a_stopped_program_is_killed_after_a_second(program):
    sim = Simulator(program=program).start()
    pc_port, tmpdir = sim.pc_port, sim.tmpdir
    os.kill(sim.process.pid, signal.SIGSTOP)
    began = time.monotonic()
    sim.close()
    # Far below the ten seconds it once waited: a bound, not a measurement.
    assert time.monotonic() - began < 8
    assert sim.process.returncode == -signal.SIGKILL
    assert_gone(sim, pc_port, tmpdir)


KILLED_HARNESS = """
import os, sys, time
from hmg_simulator import Simulator
sim = Simulator(program=sys.argv[1]).start()
print(sim.process.pid, sim.tmpdir, flush=True)
time.sleep(3600)
"""


def running(pid):
    """Whether the process runs (an orphan no one reaped yet has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_a_harness_killed_outright_leaves_no_folder(program, tmp_path):
    (tmp_path / "tmp").mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    harness = subprocess.Popen([sys.executable, "-c", KILLED_HARNESS, program], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        pid, folder = harness.stdout.readline().split()
        assert os.path.isdir(folder) and folder.startswith(str(tmp_path / "tmp"))
    finally:
        harness.kill()
        harness.wait()
        harness.stdout.close()
    # Its input closed, the program ends and takes its folder with it.
    deadline = time.monotonic() + 30
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not running(pid), "the simulator outlived its harness"
    assert list((tmp_path / "tmp").iterdir()) == []


def test_a_split_answer_is_done_after_its_gap_and_all_its_bytes(program):
    with Simulator(program=program) as sim:  # at wire speed: 10 bit times a byte at 19200
        port = sim.open_pc()
        sim.fault("split", on="puthmgid", at=8, gap_ms=500)
        port.write(b"gethmgid")
        assert len(read_exactly(port, 21)) == 21
        answer = sim.wait("answer", name="puthmgid")
        # The gap, then every byte's time; t and done_t are each rounded to the millisecond.
        assert answer["done_t"] - answer["t"] == pytest.approx(0.5 + 21 * 10 / 19200, abs=0.0021)


def test_load_dump_of_a_record_takes_its_dump_and_identity(sim, tmp_path):
    import json
    from pathlib import Path

    record = Path(__file__).resolve().parents[2] / "examples" / "device-session.jsonl"
    entries = [json.loads(line) for line in record.read_text().splitlines()]
    dump = next(bytes.fromhex(e["hex"]) for e in entries if e["what"] == "answer putmdata")
    assert sim.load_dump(record) is True
    pc = sim.open_pc()
    pc.write(b"getmdata")
    assert read_exactly(pc, DUMP_SIZE) == dump

    # The bytes of the answer alone: the block, no identity; a wrong CRC changes nothing.
    raw = tmp_path / "dump.bin"
    raw.write_bytes(dump)
    assert sim.load_dump(raw) is False
    broken = tmp_path / "broken.bin"
    broken.write_bytes(dump[:3508] + bytes([dump[3508] ^ 1]) + dump[3509:])
    before = sim.state()
    with pytest.raises(ControlError) as refused:
        sim.load_dump(broken)
    assert refused.value.code == "failed"
    assert "CRC mismatch" in refused.value.text
    assert sim.state()["measurements"] == before["measurements"]
