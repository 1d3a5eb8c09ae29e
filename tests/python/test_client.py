"""Simulator against the real program: identity, a dump, events, faults, errors, cleanup."""

import os
import signal
import struct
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
