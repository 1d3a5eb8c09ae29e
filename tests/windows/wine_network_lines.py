#!/usr/bin/env python3
"""The Windows program's network lines under Wine, reached from this machine.

    wine_network_lines.py WINDOWS_EXE WINE_RUN_SH

hmg-simulator.exe --headless --listen COM1=rfc2217:127.0.0.1:0 and, started
once more, --listen COM1=tcp:127.0.0.1:0, each with a loaded image whose block
holds 0xFF bytes (doubled on an RFC 2217 line). The ready line names the URL;
pyserial's rfc2217:// or socket:// client then asks for the identity and the
dump (checksum checked, paced like the 19200-baud wire), a second client is
refused while the first goes on, and after a disconnect a new client finds the
port again. The RFC 2217 run also has --line-check device and a control
channel: a PC at 9600 baud is reported and not understood until it sets 19200,
and a cable cut ends the connection and refuses new ones until it is restored.
Every COM port of the throw-away prefix leads to a path that does
not exist: the device's port is the line's named pipe.

Exits 77 (skipped) when Wine or the Windows build is missing; fails without
pyserial, as the other Python tests do.
"""

import json
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from wine_support import (BLOCK_SIZE, DUMP_SIZE, IDENTITY, SKIP, check, crc16_arc, failures,
                          find_wine, image_file, stop, summary, wine_environment)

WIRE_SECONDS_PER_BYTE = 10 / 19200

try:
    import serial
except ImportError:
    serial = None


class Program:
    """The Windows program; the ready line comes on standard output."""

    def __init__(self, argv, env, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log,
                                            start_new_session=True)
        self.stdout = b""

    def url(self, scheme, deadline_s):
        pattern = re.compile(rb"COM1: PC end at (" + scheme.encode() +
                             rb"://127\.0\.0\.1:\d+)\r?\n")
        deadline = time.monotonic() + deadline_s
        while not pattern.search(self.stdout):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.stdout += chunk
        return pattern.search(self.stdout).group(1).decode()

    def control_port(self, deadline_s):
        """The port --control tcp:127.0.0.1:0 names on standard error."""
        pattern = re.compile(rb"listening on tcp:127\.0\.0\.1:(\d+)\r?\n")
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as log:
                found = pattern.search(log.read())
            if found:
                return int(found.group(1))
            time.sleep(0.1)
        return None

    def output(self):
        with open(self.log_path, "rb") as log:
            return (self.stdout + log.read()).decode(errors="replace")

    def stop(self):
        stop(self.process)


def read_exactly(port, size, deadline_s=30.0):
    data = b""
    deadline = time.monotonic() + deadline_s
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(port.in_waiting or 1)
    return data


def closed_by_peer(address, deadline_s=30.0):
    """Connects, and tells whether the other side closes the connection at once."""
    with socket.create_connection(address, timeout=deadline_s) as sock:
        try:
            while True:
                if not sock.recv(4096):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class Control:
    """A control channel client: requests, and the events that came meanwhile."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.reader = self.sock.makefile("rb")
        self.events = []
        self.hello = json.loads(self.reader.readline())
        self.next_id = 0

    def request(self, cmd, **args):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args:
            request["args"] = args
        self.sock.sendall((json.dumps(request) + "\n").encode())
        while True:
            message = json.loads(self.reader.readline())
            if "event" not in message and message.get("id") == self.next_id:
                return message
            self.events.append(message)

    def event(self, match):
        """The first event (since the start) for which match holds, within 30 s."""
        deadline = time.monotonic() + 30
        while True:
            for event in self.events:
                if "event" in event and match(event):
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                self.events.append(json.loads(self.reader.readline()))
            except (socket.timeout, ValueError):
                return None
            finally:
                self.sock.settimeout(60)

    def close(self):
        self.reader.close()
        self.sock.close()


def identity_answered(url):
    """A new client's identity request; None while the line still holds the last client."""
    try:
        with serial.serial_for_url(url, baudrate=19200, timeout=5) as port:
            port.write(b"gethmgid")
            return read_exactly(port, len(IDENTITY), 15)
    except (serial.SerialException, OSError):
        return None


def serve_over(kind, scheme, wine, windows_exe, image, env, work, extra_args=(), then=None):
    name = kind + ": "
    program = Program([wine, windows_exe, "--headless", "--listen",
                       "COM1=%s:127.0.0.1:0" % kind, "--load", image, *extra_args], env,
                      os.path.join(work, kind + ".log"))
    try:
        url = program.url(scheme, 120)
        if not check(url is not None, name + "the ready line names the PC end"):
            return
        print("     " + url, flush=True)
        host, port_number = re.match(r"^\w+://([\d.]+):(\d+)$", url).groups()
        address = (host, int(port_number))

        with serial.serial_for_url(url, baudrate=19200, timeout=5) as port:
            port.write(b"gethmgid")
            check(read_exactly(port, len(IDENTITY)) == IDENTITY, name + "identity")

            started = time.monotonic()
            port.write(b"getmdata")
            dump = read_exactly(port, DUMP_SIZE, 60)
            took = time.monotonic() - started
            if check(len(dump) == DUMP_SIZE and dump[:8] == b"putmdata",
                     name + "dump of %d bytes (got %d)" % (DUMP_SIZE, len(dump))):
                block = dump[8:8 + BLOCK_SIZE]
                crc = crc16_arc(block)
                check(dump[8 + BLOCK_SIZE:] == bytes([crc & 0xFF, crc >> 8, 0, 0]),
                      name + "checksum")
                check(0xFF in block, name + "the block holds 0xFF bytes")
                check(took >= DUMP_SIZE * WIRE_SECONDS_PER_BYTE * 0.95,
                      name + "paced like the wire (%.2f s)" % took)

            check(closed_by_peer(address), name + "a second client is refused")
            port.write(b"gethmgid")
            check(read_exactly(port, len(IDENTITY)) == IDENTITY,
                  name + "the first client goes on")

        # The line takes the next client once it has seen the first one go.
        answer = None
        deadline = time.monotonic() + 30
        while answer != IDENTITY and time.monotonic() < deadline:
            answer = identity_answered(url)
            if answer != IDENTITY:
                time.sleep(0.3)
        check(answer == IDENTITY, name + "a client after a disconnect is answered")
        if then is not None:
            then(program, url)
    finally:
        program.stop()
        if failures:
            print(program.output())


def line_check_and_cut(program, url):
    """Under --line-check device, with the control channel on a TCP port."""
    port_number = program.control_port(30)
    if not check(port_number is not None, "control: the port is named"):
        return
    control = Control(port_number)
    try:
        with serial.serial_for_url(url, baudrate=9600, timeout=1) as port:
            event = control.event(lambda e: e["event"] == "line_settings" and not e["match"])
            check(event is not None and event["pc"] == "9600 8N1",
                  "line check: a PC at 9600 baud is reported (%s)" % event)
            port.write(b"gethmgid")
            check(port.read(len(IDENTITY)) != IDENTITY,
                  "line check: the device does not understand it")
            port.baudrate = 19200
            event = control.event(lambda e: e["event"] == "line_settings" and e["match"])
            check(event is not None, "line check: 19200 baud is reported as matching")
            port.write(b"gethmgid")
            check(read_exactly(port, len(IDENTITY)) == IDENTITY,
                  "line check: then the device answers")

            reply = control.request("fault", kind="cable_cut")
            check("ok" in reply, "cut: armed (%s)" % reply)
            event = control.event(lambda e: e["event"] == "cable" and e["cut"])
            check(event is not None, "cut: the cable event")
            gone = False
            deadline = time.monotonic() + 30
            while not gone and time.monotonic() < deadline:
                try:
                    port.write(b"gethmgid")
                    gone = port.read(len(IDENTITY)) != IDENTITY
                except serial.SerialException:
                    gone = True
            check(gone, "cut: the connection ended")
        host, number = re.match(r"^\w+://([\d.]+):(\d+)$", url).groups()
        check(closed_by_peer((host, int(number))), "cut: a new client is refused")
        reply = control.request("cable_restore")
        check("ok" in reply, "cut: restored (%s)" % reply)
        check(control.event(lambda e: e["event"] == "cable" and not e["cut"]) is not None,
              "cut: the cable event on restoring")
        check(identity_answered(url) == IDENTITY, "cut: after restoring a client is answered")
    finally:
        control.close()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    windows_exe, wine_run = argv[1:]
    wine = find_wine()
    if wine is None:
        print("SKIP: wine64 is not installed (scripts/windows.sh installs it)")
        return SKIP
    if serial is None:
        print("FAIL pyserial is not installed (apt-get install python3-serial)")
        return 1
    if not os.path.isfile(windows_exe):
        print("SKIP: no Windows build at " + windows_exe + " (scripts/windows.sh builds it)")
        return SKIP

    work = tempfile.mkdtemp(prefix="hmg-wine-net-")
    prefix = os.path.join(work, "prefix")
    env, wineserver = wine_environment(prefix)
    try:
        subprocess.run([wine_run, "--prefix", prefix, "--init"], env=env, check=True)
        random.seed(20261218)
        image_path = os.path.join(work, "image.dat")
        with open(image_path, "wb") as f:
            f.write(image_file(random.randbytes(BLOCK_SIZE)))
        image = "Z:" + image_path.replace("/", "\\")
        serve_over("rfc2217", "rfc2217", wine, windows_exe, image, env, work,
                   ["--line-check", "device", "--control", "tcp:127.0.0.1:0"], line_check_and_cut)
        serve_over("tcp", "socket", wine, windows_exe, image, env, work)
    finally:
        subprocess.run([wineserver, "-k"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    return summary("network lines")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
