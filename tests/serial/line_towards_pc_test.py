"""The device's line towards the PC on every kind of line -- the virtual cable (pyserial on
its PC end) and the network lines (pyserial's socket:// and rfc2217://): a line that is
full never holds the device up."""

import os
import re
import struct
import time

import pytest
import serial

from hmg_simulator import Simulator

DUMP_SIZE = 3512  # "putmdata", 3500-byte block, CRC-16/ARC, two zero bytes
BLOCK = slice(8, 3508)
DUMPS = 20
LINES = ["virtual", "tcp", "rfc2217"]


def crc16_arc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def wait_for(condition, deadline_s=60.0):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def read_exactly(port, size, deadline_s):
    data = b""
    deadline = time.monotonic() + deadline_s
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(min(port.in_waiting or 1, size - len(data)))
    return data


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("HMG_SIMULATOR")
    if not path:
        pytest.fail("HMG_SIMULATOR must name the built hmg-simulator")
    return path


def simulator(program, line, speed, tmp_path):
    listen = None if line == "virtual" else f"{line}:127.0.0.1:0"
    return Simulator(program=program, listen=listen, line_speed=speed,
                     trace=tmp_path / "trace.txt")


def open_pc(sim):
    return serial.serial_for_url(sim.pc_port, baudrate=19200, bytesize=8, parity="N",
                                 stopbits=1, timeout=5)


def answers(sim):
    return sum(1 for event in sim.events
               if event["event"] == "answer" and event["name"] == "putmdata")


def line_full_events(sim):
    return [event for event in sim.events if event["event"] == "line_full"]


def fill_the_line(sim):
    """With the PC's twenty dumps on their way and the PC not reading: `state` answers
    while the device still has dumps to answer (a device that waits for its line answers
    them all first), and what the device then sends of itself, once its line is full, is
    dropped and told. Returns how many "menotify" were sent in all."""
    assert wait_for(lambda: answers(sim) >= 3), "the device answered no dumps"
    sim.state()
    assert answers(sim) < DUMPS
    announced = 0
    while not line_full_events(sim) and announced < 2000:
        sim.announce("menotify")
        announced += 1
    full = line_full_events(sim)
    assert full, "the line never filled"
    assert [(e["port"], e["lost"]) for e in full] == [("COM1", len(b"menotify"))]
    sim.state()
    assert answers(sim) < DUMPS
    return announced


@pytest.mark.parametrize("line", LINES)
def test_a_pc_that_reads_only_once_the_line_is_full_gets_all_twenty_paced_dumps(
        program, tmp_path, line):
    with simulator(program, line, "wire", tmp_path) as sim:
        with open_pc(sim) as pc:
            pc.write(b"getmdata" * DUMPS)
            announced = fill_the_line(sim)
            # The dumps arrive whole and in order at the line's pace (36.6 s at least),
            # with the "menotify" the line took among them; only the one told is missing.
            size = DUMPS * DUMP_SIZE + (announced - 1) * len(b"menotify")
            data = read_exactly(pc, size, deadline_s=180)
    assert len(data) == size
    dumps, notes, i = 0, 0, 0
    while i < len(data):
        if data.startswith(b"menotify", i):
            notes, i = notes + 1, i + 8
            continue
        dump = data[i:i + DUMP_SIZE]
        assert dump.startswith(b"putmdata"), f"at byte {i}"
        assert struct.unpack("<H", dump[3508:3510])[0] == crc16_arc(dump[BLOCK])
        dumps, i = dumps + 1, i + DUMP_SIZE
    assert (dumps, notes) == (DUMPS, announced - 1)


@pytest.mark.parametrize("line", LINES)
def test_a_pc_that_never_reads_holds_nothing_up_and_what_is_dropped_is_told(
        program, tmp_path, line):
    with simulator(program, line, "wire", tmp_path) as sim:
        with open_pc(sim) as pc:
            pc.write(b"getmdata" * DUMPS)
            fill_the_line(sim)
        sim.close()
    trace = sim.trace.read_text(encoding="cp1252")
    assert re.search(r"8 bytes to the PC lost \(.*\): the line towards the PC is full", trace)
