"""A PC-software test against hmg-simulator, driven over its control channel.

The simulator runs headless with a virtual cable; this test puts a step test
into the device's memory, plays the PC (asks for the memory with "getmdata"),
waits until the device has answered and checks the records it received.

Run:  HMG_SIMULATOR=path/to/hmg-simulator python3 -m pytest examples/
Needs only the standard library, pytest and pyserial.
"""

import json
import os
import select
import struct
import subprocess
import time

import pytest
import serial

SIMULATOR = os.environ.get("HMG_SIMULATOR", "hmg-simulator")

RECORD_SIZE = 14
SLOTS = 250
BLOCK_SIZE = RECORD_SIZE * SLOTS  # 3500
TYPES = {0: "single", 1: "preload", 2: "mainload", 3: "postload"}


class Simulator:
    """hmg-simulator with its control channel on standard input and output."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [SIMULATOR, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buffer = b""
        self.next_id = 0
        self.last_seq = 0  # the last event this side has read

    def read_message(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError("no line from the simulator")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("the simulator closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        if "event" in message:
            self.last_seq = message["seq"]
        return message

    def request(self, cmd, **args):
        """Sends one request and returns what its reply has under "ok"."""
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args:
            request["args"] = args
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        while True:
            message = self.read_message()
            # A reply carries no "event" (a fault event has an id of its own); an
            # error with a null id answers a request whose id could not be read.
            if "event" not in message and message.get("id") in (self.next_id, None):
                if "error" in message:
                    raise RuntimeError(f"{cmd}: {message['error']}")
                return message["ok"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # ends the simulator, as a quit would
            self.proc.wait(timeout=10)


def crc16_arc(data):
    """CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def bcd(byte):
    return (byte >> 4) * 10 + (byte & 0x0F)


def parse_record(raw):
    number, stage_length, kind, lactate, temperature = struct.unpack_from("<HHBHB", raw)
    second, minute, hour, day, month, year = (bcd(b) for b in raw[8:14])
    return {
        "number": number,
        "stage_length": stage_length,
        "status": kind & 0x0F,
        "type": TYPES[(kind >> 4) & 0x03],
        "first": bool(kind & 0x40),
        "last": bool(kind & 0x80),
        "lactate": lactate / 10,
        "temperature": temperature,
        "time": f"{2000 + year:04}-{month:02}-{day:02}T{hour:02}:{minute:02}:{second:02}",
    }


@pytest.fixture
def simulator(tmp_path):
    sim = Simulator("--headless", "--virtual", f"COM1={tmp_path / 'COM1'}", "--control", "stdio")
    yield sim
    sim.close()


def test_pc_reads_the_step_test(simulator, tmp_path):
    hello = simulator.read_message()["hello"]
    pc_end = hello["ports"]["COM1"]["pc_end"]
    assert pc_end == str(tmp_path / "COM1")

    added = simulator.request("step_test", stage_length=120, preload=[1.2],
                              mainload=[2.5, 4.1], postload=[3.0], temperature=24)
    assert added["numbers"] == [1, 2, 3, 4]
    stored = simulator.request("state")["measurements"]

    with serial.Serial(pc_end, 19200, timeout=10) as pc:
        # Events up to here are old news; the answer must come after them.
        after = simulator.last_seq
        pc.write(b"getmdata")
        answer = simulator.request("wait", event="answer", name="putmdata",
                                   after_seq=after, timeout_ms=10000)
        assert answer["bytes"] == 8 + BLOCK_SIZE + 4
        # The device announced each stage ("menotify"); those still on the
        # way when the PC opened its end come first.
        keyword = pc.read(8)
        while keyword == b"menotify":
            keyword = pc.read(8)
        reply = keyword + pc.read(answer["bytes"] - 8)

    assert reply[:8] == b"putmdata"
    block = reply[8:8 + BLOCK_SIZE]
    crc, padding = struct.unpack_from("<HH", reply, 8 + BLOCK_SIZE)
    assert crc == crc16_arc(block)
    assert padding == 0

    records = [parse_record(block[i:i + RECORD_SIZE]) for i in range(0, BLOCK_SIZE, RECORD_SIZE)]
    used = [r for r in records if r["status"] != 0]
    assert [r["type"] for r in used] == ["preload", "mainload", "mainload", "postload"]
    assert [r["lactate"] for r in used] == [1.2, 2.5, 4.1, 3.0]
    assert [(r["first"], r["last"]) for r in used] == [
        (True, False), (False, False), (False, False), (False, True)]
    assert all(r["stage_length"] == 120 and r["temperature"] == 24 for r in used)
    # The PC sees what the control channel reported.
    for record, state in zip(used, stored):
        assert record["number"] == state["number"]
        assert record["time"] == state["time"]
    assert block[len(used) * RECORD_SIZE:] == bytes(BLOCK_SIZE - len(used) * RECORD_SIZE)
