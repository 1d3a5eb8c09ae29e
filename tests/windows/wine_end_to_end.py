#!/usr/bin/env python3
"""The Windows program under Wine, answering a PC on a Linux pseudo-terminal.

    wine_end_to_end.py WINDOWS_EXE LINUX_EXE WINE_RUN_SH

A throw-away Wine prefix maps COM1 to the slave of a pseudo-terminal and every
other COM port to a path that does not exist. hmg-simulator.exe --headless
--port COM1 --load IMAGE then serves the PC on the master: its identity, and
the loaded image's dump byte for byte. The same image is served by the Linux
program, and both dumps must be the same bytes.

Then hmg-simulator.exe --headless --port COM1 --control stdio is driven over
its standard input and output: the greeting, a measurement added (the PC
receives "menotify" and finds the record in its dump), quit (exit status 0);
closed standard input ends it too. --control tcp:127.0.0.1:0 names its port on
standard error and answers a client of this machine on it.

Exits 77 (skipped) when Wine or the Windows build is missing.
"""

import json
import os
import pty
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty

from wine_support import (BLOCK_SIZE, DUMP_SIZE, IDENTITY, SKIP, check, crc16_arc, failures,
                          find_wine, image_file, stop, summary, wine_environment)

RECORD_SIZE = 14


class Pc:
    """The PC's end: the master of a raw pseudo-terminal."""

    def __init__(self):
        self.master, slave = pty.openpty()
        self.slave_path = os.ttyname(slave)
        tty.setraw(self.master)
        tty.setraw(slave)
        # Kept open so that the master does not read a hang-up before the program opens the slave.
        self.slave = slave

    def ask(self, command, length, deadline_s=30.0):
        os.write(self.master, command)
        return self.read(length, deadline_s)

    def read(self, length, deadline_s=30.0):
        """What the device sends, up to length bytes, by the deadline."""
        got = b""
        deadline = time.monotonic() + deadline_s
        while len(got) < length:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                got += os.read(self.master, length - len(got))
        return got

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Program:
    def __init__(self, argv, env):
        self.process = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.stderr = b""
        self.stdout = b""

    def wait_for_stderr(self, text, deadline_s):
        deadline = time.monotonic() + deadline_s
        while text not in self.stderr:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None and not self._read(0):
                return False
            self._read(min(left, 0.5))
        return True

    def _read(self, timeout):
        ready, _, _ = select.select([self.process.stderr], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.process.stderr.fileno(), 4096)
        self.stderr += chunk
        return bool(chunk)

    def read_message(self, deadline_s):
        """The next JSON line on standard output, or None by the deadline."""
        deadline = time.monotonic() + deadline_s
        while b"\n" not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            streams = [self.process.stdout, self.process.stderr]
            ready, _, _ = select.select(streams, [], [], left)
            if self.process.stderr in ready:
                self._read(0)  # drained, so that the program never blocks on it
            if self.process.stdout in ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.stdout += chunk
        line, self.stdout = self.stdout.split(b"\n", 1)
        return json.loads(line)

    def request(self, request_id, cmd, deadline_s=30.0, **args):
        """The reply to the request, past events."""
        request = {"id": request_id, "cmd": cmd}
        if args:
            request["args"] = args
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + deadline_s
        while True:
            message = self.read_message(max(0.0, deadline - time.monotonic()))
            if message is None or message.get("id") == request_id:
                return message

    def stop(self):
        stop(self.process)


def serve(program_argv, env, pc, ready_text):
    """Starts a program on the PC's pseudo-terminal; its identity and dump answers."""
    program = Program(program_argv, env)
    try:
        if not check(program.wait_for_stderr(ready_text.encode(), 120),
                     "ready: " + ready_text):
            print(program.stderr.decode(errors="replace"))
            return None, None
        identity = pc.ask(b"gethmgid", 21)
        dump = pc.ask(b"getmdata", DUMP_SIZE)
        return identity, dump
    finally:
        program.stop()


def bcd(value):
    return (value // 10) << 4 | value % 10


def control(wine, windows_exe, env, pc):
    """The control channel on standard input and output, with the PC on COM1."""
    program = Program([wine, windows_exe, "--headless", "--port", "COM1", "--control", "stdio"],
                      env)
    try:
        hello = program.read_message(120)
        if not check(hello is not None and "hello" in hello, "control: greeting"):
            print(program.stderr.decode(errors="replace"))
            return
        check(hello["hello"]["port"] == "COM1", "control: greeting names COM1 (%s)" % hello)

        added = program.request(1, "add_measurement", lactate=2.5, temperature=24,
                                stage_length=120, time="2026-03-05T10:11:12")
        if not check(added is not None and "ok" in added, "control: add_measurement %s" % added):
            return
        number, slot = added["ok"]["number"], added["ok"]["slot"]

        check(pc.ask(b"", 8) == b"menotify", "control: the PC is told of the measurement")
        dump = pc.ask(b"getmdata", DUMP_SIZE)
        if not check(len(dump) == DUMP_SIZE and dump[:8] == b"putmdata",
                     "control: dump of %d bytes (got %d)" % (DUMP_SIZE, len(dump))):
            return
        block = dump[8:8 + BLOCK_SIZE]
        crc = crc16_arc(block)
        check(dump[8 + BLOCK_SIZE:] == bytes([crc & 0xFF, crc >> 8, 0, 0]), "control: checksum")
        record = block[slot * RECORD_SIZE:(slot + 1) * RECORD_SIZE]
        got_number, stage_length, kind, lactate, temperature = struct.unpack_from("<HHBHB",
                                                                                 record)
        check((got_number, stage_length, lactate, temperature) == (number, 120, 25, 24),
              "control: the record as added (%r)" % record)
        check(kind & 0x0F != 0 and (kind >> 4) & 0x03 == 0, "control: a single measurement")
        check(record[8:14] == bytes(bcd(v) for v in (12, 11, 10, 5, 3, 26)),
              "control: the record's time")

        reply = program.request(2, "quit")
        check(reply == {"id": 2, "ok": {}}, "control: quit %s" % reply)
        try:
            status = program.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "control: ends with status 0 (%s)" % status)
    finally:
        if failures:
            print(program.stderr.decode(errors="replace"))
        program.stop()

    # The end of standard input ends the program as a quit does.
    program = Program([wine, windows_exe, "--headless", "--port", "COM1", "--control", "stdio"],
                      env)
    try:
        hello = program.read_message(120)
        if check(hello is not None and "hello" in hello, "control: greeted again"):
            program.process.stdin.close()
            try:
                status = program.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 0, "control: closed input ends with status 0 (%s)" % status)
    finally:
        program.stop()

    control_tcp(wine, windows_exe, env)


def control_tcp(wine, windows_exe, env):
    """--control tcp:127.0.0.1:0: the port on standard error, a client of this machine."""
    program = Program([wine, windows_exe, "--headless", "--port", "COM1", "--control",
                       "tcp:127.0.0.1:0"], env)
    client = None
    try:
        if not check(program.wait_for_stderr(b"listening on tcp:127.0.0.1:", 120),
                     "tcp: the port is named"):
            print(program.stderr.decode(errors="replace"))
            return
        pattern = re.compile(rb"listening on tcp:127\.0\.0\.1:(\d+)\r?\n")
        deadline = time.monotonic() + 10
        while not pattern.search(program.stderr) and time.monotonic() < deadline:
            program.wait_for_stderr(b"\n", 1)
            program._read(0.2)
        found = pattern.search(program.stderr)
        if not check(found is not None, "tcp: the port's line is whole"):
            return
        port = int(found.group(1))
        check(port != 0, "tcp: a port was picked (%d)" % port)
        client = socket.create_connection(("127.0.0.1", port), timeout=60)
        reader = client.makefile("rb")
        hello = json.loads(reader.readline())
        check("hello" in hello, "tcp: greeting")
        client.sendall(b'{"id":"a","cmd":"clear"}\n')
        reply = json.loads(reader.readline())
        while "id" not in reply:
            reply = json.loads(reader.readline())
        check(reply == {"id": "a", "ok": {}}, "tcp: a request answered (%s)" % reply)
        # Clients share the device: a second one is served beside the first, up to 16.
        others = []
        try:
            second = socket.create_connection(("127.0.0.1", port), timeout=60)
            others.append(second)
            second_reader = second.makefile("rb")
            check("hello" in json.loads(second_reader.readline()), "tcp: a second client greeted")
            second.sendall(b'{"id":"b","cmd":"state"}\n')
            state = json.loads(second_reader.readline())
            while "id" not in state:
                state = json.loads(second_reader.readline())
            check(state.get("ok", {}).get("clients") == 2,
                  "tcp: the second client served, two connected (%s)" % state)
            for _ in range(14):
                other = socket.create_connection(("127.0.0.1", port), timeout=60)
                others.append(other)
                json.loads(other.makefile("rb").readline())
            with socket.create_connection(("127.0.0.1", port), timeout=60) as extra:
                busy = json.loads(extra.makefile("rb").readline())
                check(busy.get("error", {}).get("code") == "busy", "tcp: a 17th client refused")
        finally:
            for other in others:
                other.close()
        client.sendall(b'{"id":"q","cmd":"quit"}\n')
        try:
            status = program.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "tcp: quit ends with status 0 (%s)" % status)
    finally:
        if client is not None:
            client.close()
        program.stop()


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    windows_exe, linux_exe, wine_run = argv[1:]
    wine = find_wine()
    if wine is None:
        print("SKIP: wine64 is not installed (scripts/windows.sh installs it)")
        return SKIP
    if not os.path.isfile(windows_exe):
        print("SKIP: no Windows build at " + windows_exe + " (scripts/windows.sh builds it)")
        return SKIP

    work = tempfile.mkdtemp(prefix="hmg-wine-e2e-")
    prefix = os.path.join(work, "prefix")
    env, wineserver = wine_environment(prefix)
    pcs = []
    try:
        # Both programs read the image in the machine's own time zone (TZ unset), which Wine
        # hands on as the prefix's zone.
        subprocess.run([wine_run, "--prefix", prefix, "--init"], env=env, check=True)
        random.seed(20260101)
        raw = image_file(random.randbytes(BLOCK_SIZE))
        raw_path = os.path.join(work, "random.dat")
        with open(raw_path, "wb") as f:
            f.write(raw)

        # The Linux program's dump of the image: the block as the device keeps it.
        linux_pc = Pc()
        pcs.append(linux_pc)
        linux_identity, linux_dump = serve(
            [linux_exe, "--headless", "--port", "COM1=" + linux_pc.slave_path, "--load", raw_path],
            env, linux_pc, "COM1 opened")
        if not check(linux_dump is not None and len(linux_dump) == DUMP_SIZE,
                     "Linux program dumps %d bytes" % DUMP_SIZE):
            return 1
        block = linux_dump[8:8 + BLOCK_SIZE]
        image_path = os.path.join(work, "image.dat")
        with open(image_path, "wb") as f:
            f.write(image_file(block))

        pc = Pc()
        pcs.append(pc)
        subprocess.run([wine, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1",
                        "/t", "REG_SZ", "/d", pc.slave_path, "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wineserver, "-w"], env=env, check=True)  # mapped at the next start

        windows_image = "Z:" + image_path.replace("/", "\\")
        identity, dump = serve(
            [wine, windows_exe, "--headless", "--port", "COM1", "--load", windows_image],
            env, pc, "COM1 opened (\\\\.\\COM1)")
        links = {name: os.readlink(os.path.join(prefix, "dosdevices", name))
                 for name in os.listdir(os.path.join(prefix, "dosdevices"))
                 if name.startswith("com")}
        check(links.get("com1") == pc.slave_path, "COM1 led to " + pc.slave_path)
        check(all(not target.startswith("/dev/tty")
                  for name, target in links.items() if name != "com256"),
              "no COM port led to a serial device of this machine")
        if identity is None:
            return 1

        check(identity == IDENTITY, "identity %r" % identity)
        check(identity == linux_identity, "identity as from the Linux program")
        check(len(dump) == DUMP_SIZE, "dump of %d bytes (got %d)" % (DUMP_SIZE, len(dump)))
        check(dump[:8] == b"putmdata", "dump keyword")
        check(dump[8:8 + BLOCK_SIZE] == block, "the loaded image's block byte for byte")
        crc = crc16_arc(block)
        check(dump[8 + BLOCK_SIZE:] == bytes([crc & 0xFF, crc >> 8, 0, 0]), "checksum")
        check(dump == linux_dump, "dump as from the Linux program")
        check(block != bytes(BLOCK_SIZE), "the image holds measurements")

        control(wine, windows_exe, env, pc)
    finally:
        for pc in pcs:
            pc.close()
        subprocess.run([wineserver, "-k"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    return summary("end to end")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
