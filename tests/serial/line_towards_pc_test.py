"""The device's line towards the PC on every kind of line -- the virtual cable (pyserial on
its PC end) and the network lines (pyserial's socket:// and rfc2217://, bare sockets):
a line that is full never holds the device up, and a cut armed after so many bytes falls
once the PC has them."""

import os
import re
import socket
import struct
import time

import pytest
import serial

from hmg_simulator import Simulator
from line_support import BLOCK, DUMP_SIZE, crc16_arc

DUMPS = 20
LINES = ["virtual", "tcp", "rfc2217"]
CUT_AFTER = 1000
CUT_RUNS = 15  # each case in turn; the fault this catches showed in one run of two or three
IAC, SB, SE = 0xFF, 0xFA, 0xF0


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


def telnet_data(wire):
    """The data in what a Telnet server sent to a client that agreed to nothing:
    negotiation and subnegotiation skipped, IAC IAC read as 0xFF, CR NUL as a bare CR."""
    data = bytearray()
    i = 0
    while i < len(wire):
        byte = wire[i]
        if byte == IAC:
            following = wire[i + 1] if i + 1 < len(wire) else None
            if following == IAC:
                data.append(IAC)
                i += 2
            elif following == SB:
                end = wire.find(bytes([IAC, SE]), i + 2)
                i = len(wire) if end < 0 else end + 2
            elif following is not None and 0xFB <= following <= 0xFE:
                i += 3  # WILL/WONT/DO/DONT and the option
            else:
                i += 2
            continue
        data.append(byte)
        i += 2 if byte == 0x0D and wire[i + 1:i + 2] == b"\0" else 1
    return bytes(data)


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


def test_a_reset_drops_what_waits_for_a_pc_that_does_not_read(program, tmp_path):
    # What the device handed to its line and the PC has not taken yet belongs to the
    # test before: a reset drops it, and the trace says how much.
    with simulator(program, "virtual", "wire", tmp_path) as sim:
        with open_pc(sim) as pc:
            pc.write(b"getmdata" * DUMPS)
            fill_the_line(sim)
            sim.reset()
        sim.close()
    trace = sim.trace.read_text(encoding="cp1252")
    dropped = re.search(r"reset: (\d+) bytes on their way to the PC dropped", trace)
    assert dropped, trace[-2000:]
    assert int(dropped.group(1)) > 0


# --- a cut after so many bytes ------------------------------------------------------------


def until_cut_by_cable(path):
    """A PC on the virtual cable asks for a dump and reads until its end is hung up."""
    data = b""
    with serial.Serial(path, 19200, timeout=0.2) as port:
        port.write(b"getmdata")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                data += port.read(port.in_waiting or 1)
            except (serial.SerialException, OSError):
                break
    return data


def until_cut_by_network(url):
    """A PC with a bare socket asks for a dump and reads until the line closes the
    connection; on an RFC 2217 line what it got is read as Telnet."""
    host, port = re.match(r"^\w+://([\d.]+):(\d+)$", url).groups()
    wire = b""
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        sock.sendall(b"getmdata")
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            wire += chunk
    return telnet_data(wire) if url.startswith("rfc2217://") else wire


@pytest.mark.parametrize("line, speed", [(line, speed) for line in LINES
                                         for speed in ("wire", "fast")],
                         ids=lambda value: value)
def test_a_cut_after_1000_bytes_falls_once_the_pc_has_them(program, tmp_path, line, speed):
    with simulator(program, line, speed, tmp_path) as sim:
        for run in range(CUT_RUNS):
            seq = sim.last_seq
            sim.fault("cable_cut", on="putmdata", after=CUT_AFTER)
            if line == "virtual":
                got = until_cut_by_cable(sim.pc_port)
            else:
                got = until_cut_by_network(sim.pc_port)
            assert sim.wait("cable", after_seq=seq)["cut"] is True
            assert (run, len(got), got[:8]) == (run, CUT_AFTER, b"putmdata")
            seq = sim.last_seq
            sim.cable_restore()
            assert sim.wait("cable", after_seq=seq)["cut"] is False
