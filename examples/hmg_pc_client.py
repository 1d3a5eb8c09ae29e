"""A small PC client for the device, written the way PC software should talk to it.

It asks for the device's identity ("gethmgid"), checks the line ("getddata") and
reads the memory ("getmdata"), and it copes with a device that misbehaves:

- a reader thread takes every byte as it arrives, so that announcements the
  device sends unasked ("menotify", "swhmgoff") are seen even when the device
  hangs up right after them;
- bytes before an answer's keyword are skipped as line noise;
- an answer is given up when no byte came for `timeout` seconds (a gap, not a
  total time: a slow line still delivers a long dump);
- the memory dump's CRC-16/ARC is checked, and a dump with a wrong checksum, one
  cut short, no answer or the wrong answer is asked for again, up to `retries`
  more times;
- when the line hangs up (a cable pulled, an adapter unplugged) the port is
  closed, opened again once it is back (up to `reconnect_timeout` seconds) and
  the request is sent again;
- "swhmgoff" ends it all: the device was switched off, nothing is retried.

Needs pyserial. Used by tests/python/test_fault_recipes.py, one test a recipe of
docs/fault-recipes.md.
"""

from __future__ import annotations

import sys
import threading
import time
from dataclasses import dataclass

import serial

MEMORY_BLOCK_SIZE = 3500
RECORD_SIZE = 14
ANSWER_SIZES = {b"putddata": 8, b"puthmgid": 21, b"putmdata": 8 + MEMORY_BLOCK_SIZE + 4}
ANNOUNCEMENTS = (b"menotify", b"swhmgoff")
KEYWORDS = tuple(ANSWER_SIZES) + ANNOUNCEMENTS
KEYWORD_SIZE = 8
MAX_BUFFER = 64 * 1024  # more unread bytes than any answer: the line is babbling


class DeviceError(Exception):
    """The device did not give a usable answer."""


class NoAnswer(DeviceError):
    """Nothing came back within the time-out."""


class CutShort(DeviceError):
    """The answer began but stopped before its end."""


class ChecksumError(DeviceError):
    """The memory dump's CRC-16 does not match its block."""


class WrongAnswer(DeviceError):
    """The device answered, but not to what was asked."""


class LineLost(DeviceError):
    """The line hung up and did not come back."""


class DeviceOff(DeviceError):
    """The device announced that it was switched off."""


def crc16_arc(data: bytes) -> int:
    """CRC-16/ARC: reflected polynomial 0x8005, start value 0."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


@dataclass
class Record:
    number: int
    lactate: float  # mmol/l
    temperature: int  # degrees Celsius


def parse_block(block: bytes) -> list[Record]:
    """The measurements in a memory block, empty slots (status 0) left out."""
    records = []
    for offset in range(0, len(block), RECORD_SIZE):
        raw = block[offset:offset + RECORD_SIZE]
        if raw[4] & 0x0F == 0:
            continue
        records.append(Record(number=int.from_bytes(raw[0:2], "little"),
                              lactate=int.from_bytes(raw[5:7], "little") / 10,
                              temperature=raw[7]))
    return records


class HmgClient:
    """One device on one serial port. Use as a context manager."""

    def __init__(self, port: str, *, timeout: float = 1.0, retries: int = 3,
                 reconnect_timeout: float = 10.0, baudrate: int = 19200):
        self.path = port
        self.timeout = timeout
        self.retries = retries
        self.reconnect_timeout = reconnect_timeout
        self.baudrate = baudrate
        # What happened, for the log (and the tests): the errors that were retried,
        # how often the port was opened again, the noise skipped, announcements seen.
        self.problems: list[str] = []
        self.reconnects = 0
        self.junk_bytes = 0
        self.notifications = 0
        self.switched_off = False
        self._port: serial.Serial | None = None
        self._reader: threading.Thread | None = None
        self._buffer = bytearray()
        self._lost = False
        self._stop = False
        self._last_byte = 0.0
        self._lock = threading.Condition()

    # --- the port ---------------------------------------------------------------------------

    def __enter__(self) -> "HmgClient":
        self.open()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def open(self) -> None:
        # A short read time-out only lets the reader notice close(); answers are timed here.
        self._port = serial.Serial(self.path, baudrate=self.baudrate, bytesize=8, parity="N",
                                   stopbits=1, timeout=0.05)
        with self._lock:
            self._buffer.clear()
            self._lost = False
            self._stop = False
        self._reader = threading.Thread(target=self._read, args=(self._port,), daemon=True)
        self._reader.start()

    def close(self) -> None:
        with self._lock:
            self._stop = True
        if self._reader is not None:
            self._reader.join()
            self._reader = None
        if self._port is not None:
            self._port.close()
            self._port = None

    def _read(self, port: serial.Serial) -> None:
        # Read what is waiting rather than a whole answer: when the line hangs up,
        # the bytes that came before are kept.
        while True:
            with self._lock:
                if self._stop:
                    return
            try:
                data = port.read(port.in_waiting or 1)
            except (serial.SerialException, OSError):
                with self._lock:
                    self._lost = True
                    self._lock.notify_all()
                return
            if data:
                with self._lock:
                    self._buffer += data
                    del self._buffer[:-MAX_BUFFER]
                    self._last_byte = time.monotonic()
                    self._lock.notify_all()

    def _reconnect(self) -> None:
        self.close()
        deadline = time.monotonic() + self.reconnect_timeout
        while True:
            try:
                self.open()
                self.reconnects += 1
                return
            except (serial.SerialException, OSError) as error:
                if self.switched_off or time.monotonic() >= deadline:
                    raise LineLost(f"{self.path}: not back within "
                                   f"{self.reconnect_timeout} s ({error})") from error
            time.sleep(0.05)  # the cable's end comes back as a new link: look again shortly

    # --- requests ---------------------------------------------------------------------------

    def ping(self) -> None:
        """"getddata": is the device there?"""
        self._transact(b"getddata", b"putddata")

    def identity(self) -> tuple[str, int]:
        """"gethmgid": the device id and the software version (1.06 is 106)."""
        answer = self._transact(b"gethmgid", b"puthmgid", check=_check_identity)
        return answer[8:18].rstrip(b"\0").decode("cp1252"), int(answer[18:21])

    def read_memory(self) -> bytes:
        """"getmdata": the memory block, its checksum verified."""
        return self._transact(b"getmdata", b"putmdata", check=_check_dump)[8:8 + MEMORY_BLOCK_SIZE]

    def records(self) -> list[Record]:
        return parse_block(self.read_memory())

    def _transact(self, command: bytes, keyword: bytes, check=None) -> bytes:
        attempt = 0
        while True:
            self._discard_stale()  # a "swhmgoff" that came meanwhile ends it here
            if self._port is None or self._lost:
                self._reconnect()  # a port that does not come back ends it too
            try:
                try:
                    self._port.write(command)
                except (serial.SerialException, OSError):
                    with self._lock:
                        self._lost = True
                    raise LineLost(f"{self.path}: writing {command.decode()} failed") from None
                answer = self._answer(keyword)
                if check is not None:
                    check(answer)
                return answer
            except DeviceOff:
                raise
            except DeviceError as error:
                self.problems.append(type(error).__name__)
                if attempt >= self.retries:
                    raise
                attempt += 1

    def _discard_stale(self) -> None:
        """Drops what came unasked (a late answer to an earlier request), but not an announcement."""
        with self._lock:
            self._skip_to_keyword(expected=None)
            self.junk_bytes += len(self._buffer)
            self._buffer.clear()

    def _answer(self, keyword: bytes) -> bytes:
        size = ANSWER_SIZES[keyword]
        with self._lock:
            self._last_byte = time.monotonic()  # the gap is counted from the request
            while True:
                found = self._skip_to_keyword(expected=keyword)
                if found and len(self._buffer) >= size:
                    answer = bytes(self._buffer[:size])
                    del self._buffer[:size]
                    return answer
                if self._lost:
                    raise LineLost(f"{self.path}: the line hung up during {keyword.decode()}")
                left = self._last_byte + self.timeout - time.monotonic()
                if left <= 0:
                    if found:
                        got = len(self._buffer)
                        self._buffer.clear()
                        raise CutShort(f"{keyword.decode()}: {got} of {size} bytes")
                    raise NoAnswer(f"no {keyword.decode()} within {self.timeout} s")
                self._lock.wait(left)

    def _skip_to_keyword(self, expected: bytes | None) -> bool:
        """Skips noise and handles announcements; True when the buffer starts with `expected`.

        Another answer's keyword raises WrongAnswer. Call with the lock held.
        """
        while True:
            hits = [(self._buffer.find(word), word) for word in KEYWORDS]
            hits = [(at, word) for at, word in hits if at >= 0]
            if not hits:
                # Keep what may be the start of a keyword still arriving.
                junk = max(0, len(self._buffer) - (KEYWORD_SIZE - 1))
                self.junk_bytes += junk
                del self._buffer[:junk]
                return False
            at, word = min(hits)
            self.junk_bytes += at
            del self._buffer[:at]
            if word == b"menotify":
                self.notifications += 1
                del self._buffer[:KEYWORD_SIZE]
                continue
            if word == b"swhmgoff":
                del self._buffer[:KEYWORD_SIZE]
                self.switched_off = True
                raise DeviceOff("the device was switched off")
            if expected is None:
                return False
            if word != expected:
                del self._buffer[:KEYWORD_SIZE]
                raise WrongAnswer(f"{word.decode()} instead of {expected.decode()}")
            return True


def _check_dump(answer: bytes) -> None:
    block = answer[8:8 + MEMORY_BLOCK_SIZE]
    sent = int.from_bytes(answer[8 + MEMORY_BLOCK_SIZE:], "little")
    if sent != crc16_arc(block):
        raise ChecksumError(f"CRC-16 {sent:#06x} sent, {crc16_arc(block):#06x} computed")


def _check_identity(answer: bytes) -> None:
    # No checksum here: at least the version must be three digits.
    if not answer[18:21].isdigit():
        raise WrongAnswer(f"version {answer[18:21]!r} is not three digits")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Reads a device's identity and memory.")
    parser.add_argument("port", help="serial port, e.g. /dev/ttyUSB0 or a virtual cable's PC end")
    options = parser.parse_args()
    with HmgClient(options.port) as client:
        hmg_id, version = client.identity()
        print(f"device {hmg_id}, software {version / 100:.2f}")
        for record in client.records():
            print(f"{record.number:5d}  {record.lactate:5.1f} mmol/l  {record.temperature} °C")
        print(f"(retried: {', '.join(client.problems) or 'nothing'}; "
              f"port opened again {client.reconnects} times)", file=sys.stderr)
