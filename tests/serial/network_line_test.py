"""Network lines (--listen) against the built program, with the clients PC programs use:
pyserial's socket:// and rfc2217:// and socat as a raw TCP client."""

import json
import logging
import os
import re
import socket
import struct
import subprocess
import time

import pytest
import serial

from hmg_simulator import Simulator
from line_support import BLOCK, DUMP_SIZE, crc16_arc

IDENTITY = b"puthmgid0000102031106"
# A measurement whose dump holds 0xFF in its block (the lactate) and in its CRC.
FF_MEASUREMENT = {"lactate": 6553.2, "temperature": 20, "time": "2026-07-01T09:30:15",
                  "notify": False}
IAC = 0xFF


def read_exactly(port, size, deadline_s=30.0):
    data = b""
    deadline = time.monotonic() + deadline_s
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(port.in_waiting or 1)
    return data


def recv_while(sock, more, deadline_s=30.0):
    """What the socket gives while more(data) holds, until the peer closes or the deadline."""
    data = b""
    deadline = time.monotonic() + deadline_s
    while more(data) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def recv_until(sock, wanted, deadline_s=30.0):
    """What the socket gives until `wanted` is in it, the peer closes, or the deadline."""
    return recv_while(sock, lambda data: wanted not in data, deadline_s)


def closed_by_peer(address, deadline_s=30.0):
    """Connects, and tells whether the other side closes the connection at once."""
    with socket.create_connection(address, timeout=deadline_s) as sock:
        sock.settimeout(deadline_s)
        try:
            while True:
                if not sock.recv(4096):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def address_of(url):
    host, port = re.match(r"^\w+://([\d.]+):(\d+)$", url).groups()
    return host, int(port)


def wait_for(condition, deadline_s=30.0):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("HMG_SIMULATOR")
    if not path:
        pytest.fail("HMG_SIMULATOR must name the built hmg-simulator")
    return path


@pytest.fixture(params=["tcp", "rfc2217"])
def kind(request):
    return request.param


@pytest.fixture
def sim(program, kind, tmp_path):
    with Simulator(program=program, listen=f"{kind}:127.0.0.1:0", line_speed="fast",
                   trace=tmp_path / "trace.txt") as simulator:
        yield simulator


@pytest.fixture
def no_client_warnings(caplog):
    """pyserial's RFC 2217 client logs what it dislikes; nothing of it may be a warning."""
    caplog.set_level(logging.DEBUG, logger="pySerial.rfc2217")
    yield
    bad = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert not bad


def open_pc(sim, **settings):
    url = sim.pc_port
    if url.startswith("rfc2217://"):
        url += "?logging=debug"
    options = {"baudrate": 19200, "bytesize": 8, "parity": "N", "stopbits": 1, "timeout": 5}
    options.update(settings)
    return serial.serial_for_url(url, **options)


def trace_of(sim):
    sim.close()  # the trace is complete once the program has ended
    return sim.trace.read_text(encoding="cp1252")


def test_ready_url_is_in_the_greeting(sim, kind):
    scheme = "socket" if kind == "tcp" else "rfc2217"
    assert re.match(rf"^{scheme}://127\.0\.0\.1:\d+$", sim.pc_port), sim.pc_port
    assert sim.greeting["hello"]["port"] == "COM1"


def test_identity(sim, no_client_warnings):
    with open_pc(sim) as port:
        port.write(b"gethmgid")
        assert read_exactly(port, len(IDENTITY)) == IDENTITY


def test_dump_with_0xff_in_block_and_crc_arrives_intact(sim, no_client_warnings):
    sim.add_measurement(**FF_MEASUREMENT)
    with open_pc(sim) as port:
        port.write(b"getmdata")
        dump = read_exactly(port, DUMP_SIZE)
    assert len(dump) == DUMP_SIZE and dump.startswith(b"putmdata")
    crc = dump[3508:3510]
    assert IAC in dump[BLOCK] and IAC in crc  # what this test is about
    assert struct.unpack("<H", crc)[0] == crc16_arc(dump[BLOCK])


def test_several_commands_in_one_write(sim, no_client_warnings):
    with open_pc(sim) as port:
        port.write(b"gethmgidgetmdatagethmgid")
        data = read_exactly(port, 2 * len(IDENTITY) + DUMP_SIZE)
    assert data.startswith(IDENTITY) and data.endswith(IDENTITY)
    assert data[len(IDENTITY):len(IDENTITY) + 8] == b"putmdata"


def test_second_client_is_refused_and_the_first_goes_on(sim, no_client_warnings):
    with open_pc(sim) as port:
        sim.wait("pc_end", after_seq=0)
        assert closed_by_peer(address_of(sim.pc_port))
        port.write(b"gethmgid")
        assert read_exactly(port, len(IDENTITY)) == IDENTITY
    assert "refused: a PC is already connected (one at a time)" in trace_of(sim)


def test_disconnect_closes_the_pc_end_and_a_reconnect_finds_a_fresh_port(sim, no_client_warnings):
    seq = sim.last_seq
    with open_pc(sim) as port:
        assert sim.wait("pc_end", after_seq=seq)["open"] is True
        port.write(b"gethmgid")
        assert read_exactly(port, len(IDENTITY)) == IDENTITY
        seq = sim.last_seq
    assert sim.wait("pc_end", after_seq=seq)["open"] is False
    seq = sim.last_seq
    with open_pc(sim) as port:
        assert sim.wait("pc_end", after_seq=seq)["open"] is True
        port.write(b"gethmgid")
        assert read_exactly(port, len(IDENTITY)) == IDENTITY


def test_immediate_reconnects_of_bare_sockets_are_each_the_next_pc(sim):
    # Each connects as soon as the one before has closed its side, before the line
    # can have read that close.
    address = address_of(sim.pc_port)
    for cycle in range(200):
        with socket.create_connection(address, timeout=30) as sock:
            sock.sendall(b"gethmgid")
            got = recv_until(sock, IDENTITY)
        assert (cycle, IDENTITY in got) == (cycle, True), got


def test_what_a_departed_pc_left_unread_leaves_with_it(program, kind, tmp_path):
    # At wire pace the line takes 4096 of these bytes and leaves the rest unread.
    with Simulator(program=program, listen=f"{kind}:127.0.0.1:0",
                   trace=tmp_path / "trace.txt") as sim:
        address = address_of(sim.pc_port)
        with socket.create_connection(address, timeout=30) as sock:
            sock.sendall(b"x" * 20000)
        with socket.create_connection(address, timeout=30) as sock:
            sock.sendall(b"gethmgid")
            assert IDENTITY in recv_until(sock, IDENTITY)
        trace = trace_of(sim)
    # The line may have read some of those bytes before it saw the close; no more of
    # them reach the device once it has, and the next PC is no second one.
    assert "refused" not in trace
    first, second = trace.split("PC connection closed: the PC disconnected")[:2]
    assert "command gethmgid" in second and "command" not in first


def test_what_the_device_sends_with_no_pc_is_lost_and_traced(sim):
    sim.add_measurement(lactate=2.5)  # announced to nobody
    assert wait_for(lambda: [e for e in sim.events if e["event"] == "announce"])
    announce = next(e for e in sim.events if e["event"] == "announce")
    assert (announce["name"], announce["lost"]) == ("menotify", 8)
    lost = re.compile(r"8 bytes to the PC lost \(.*\): no PC holds its end")
    assert wait_for(lambda: lost.search(sim.trace.read_text(encoding="cp1252")))
    with open_pc(sim) as port:
        port.write(b"gethmgid")
        assert read_exactly(port, len(IDENTITY)) == IDENTITY  # not the old announcement


def test_cut_ends_the_connection_and_refuses_new_ones_until_restored(sim, no_client_warnings):
    port = open_pc(sim)
    try:
        sim.wait("pc_end", after_seq=0)
        seq = sim.last_seq
        sim.fault("cable_cut")
        assert sim.wait("cable", after_seq=seq)["cut"] is True
        assert wait_for(lambda: not_readable(port))
    finally:
        port.close()
    assert closed_by_peer(address_of(sim.pc_port))
    seq = sim.last_seq
    sim.cable_restore()
    assert sim.wait("cable", after_seq=seq)["cut"] is False
    with open_pc(sim) as again:
        again.write(b"gethmgid")
        assert read_exactly(again, len(IDENTITY)) == IDENTITY


def test_noise_flips_bits_both_ways(sim, no_client_warnings):
    # Every bit flipped: the PC sends the command inverted, the device hears it right, and
    # its answer arrives inverted.
    sim.fault("noise", ber=1)
    invert = bytes.maketrans(bytes(range(256)), bytes(255 - b for b in range(256)))
    with open_pc(sim) as port:
        port.write(b"gethmgid".translate(invert))
        assert read_exactly(port, len(IDENTITY)) == IDENTITY.translate(invert)
    # Each way's burst is told once it is over: every bit of every byte, offsets from
    # the first byte that went that way since the noise was set.
    assert wait_for(lambda: sum(e["event"] == "noise" for e in sim.events) == 2)
    flips = {e["dir"]: e for e in sim.events if e["event"] == "noise"}
    assert (flips["pc"]["bits"], flips["pc"]["offsets"]) == (64, list(range(8)))
    assert (flips["device"]["bits"], flips["device"]["offsets"]) == (
        8 * len(IDENTITY), list(range(len(IDENTITY))))


def test_slow_line_paces_a_fast_line(sim, no_client_warnings):
    sim.fault("slow_line", baud=19200)
    with open_pc(sim) as port:
        port.write(b"getmdata")
        first = read_exactly(port, 1)
        start = time.monotonic()
        rest = read_exactly(port, DUMP_SIZE - 1)
        elapsed = time.monotonic() - start
    assert len(first + rest) == DUMP_SIZE
    assert elapsed >= (DUMP_SIZE - 20) * 10 / 19200  # a lower bound, some bytes early


def not_readable(port):
    """True once the connection is gone: pyserial reports it as an error or an empty read."""
    try:
        port.write(b"gethmgid")
        return port.read(len(IDENTITY)) != IDENTITY
    except serial.SerialException:
        return True


@pytest.mark.parametrize("settings", [
    {"baudrate": 19200, "bytesize": 8, "parity": "N", "stopbits": 1},
    {"baudrate": 9600, "bytesize": 7, "parity": "E", "stopbits": 1},
    {"baudrate": 115200, "bytesize": 8, "parity": "O", "stopbits": 2},
    {"baudrate": 2400, "bytesize": 5, "parity": "M", "stopbits": 1.5},
], ids=["19200-8N1", "9600-7E1", "115200-8O2", "2400-5M1.5"])
def test_rfc2217_client_configures_the_port(program, tmp_path, settings, no_client_warnings):
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast",
                   trace=tmp_path / "trace.txt") as sim:
        with open_pc(sim, **settings) as port:
            port.write(b"gethmgid")  # the bytes cross whatever was set (no UART model here)
            assert read_exactly(port, len(IDENTITY)) == IDENTITY
            port.baudrate = 19200  # changed while open, answered again
            port.dtr = False
            port.rts = False
        trace = trace_of(sim)
    b, d, p, s = (settings[k] for k in ("baudrate", "bytesize", "parity", "stopbits"))
    assert f"COM1: PC line settings now {b} {d}{p}{s}" in trace
    assert "COM1: PC sets DTR off" in trace and "COM1: PC sets RTS off" in trace


def line_settings_event(sim, match):
    """The line_settings event with the given verdict (the first such since the start)."""
    assert wait_for(lambda: any(e["event"] == "line_settings" and e["match"] == match
                                for e in sim.events))
    return next(e for e in sim.events if e["event"] == "line_settings" and e["match"] == match)


def test_rfc2217_pc_at_the_wrong_speed_is_reported_and_not_understood_under_the_device_check(
        program, tmp_path):
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast",
                   extra_args=["--line-check", "device"]) as sim:
        with open_pc(sim, baudrate=9600, timeout=1) as port:
            event = line_settings_event(sim, False)
            assert (event["port"], event["pc"], event["device"]) == ("COM1", "9600 8N1",
                                                                   "19200 8N1")
            port.write(b"gethmgid")
            assert port.read(len(IDENTITY)) != IDENTITY
            assert not [e for e in sim.events if e["event"] == "command"]
            port.baudrate = 19200
            event = line_settings_event(sim, True)
            assert event["pc"] == "19200 8N1"
            port.write(b"gethmgid")
            assert read_exactly(port, len(IDENTITY)) == IDENTITY
        assert [e["name"] for e in sim.events if e["event"] == "command"] == ["gethmgid"]


def test_rfc2217_malformed_telnet_is_traced_and_the_line_stays_usable(program, tmp_path):
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast",
                   trace=tmp_path / "trace.txt") as sim:
        with socket.create_connection(address_of(sim.pc_port), timeout=30) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(bytes([IAC, 250, 44, 1]) + b"\x25" * 65536 + bytes([IAC, 240]))
            sock.sendall(bytes([IAC, 250, 99, 1, 2, IAC, 240]))  # an option nobody spoke of
            sock.sendall(bytes([IAC, 250, 44, 1, 0, 0]) + bytes([IAC, 241]))  # no SE
            sock.sendall(b"gethmg" + bytes([IAC]))  # IAC at the end of a write
            sock.sendall(bytes([241]) + b"id")
            assert IDENTITY in recv_until(sock, IDENTITY)
        trace = trace_of(sim)
    assert "suboption of 65538 bytes dropped (at most 256)" in trace
    assert "suboption for option 99 ignored" in trace
    assert "suboption not ended by IAC SE" in trace
    assert "PC line settings" not in trace


def test_paced_dump_takes_the_wire_time_at_least(program):
    # 3512 bytes at 19200 baud, ten bits each: 1.83 s; a lower bound only (upper in bench/).
    # Timed from the command, so a slow first read cannot shorten what is measured.
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0") as sim:
        with open_pc(sim) as port:
            start = time.monotonic()
            port.write(b"getmdata")
            dump = read_exactly(port, DUMP_SIZE)
            elapsed = time.monotonic() - start
    assert len(dump) == DUMP_SIZE
    assert elapsed >= DUMP_SIZE * 10 / 19200


def telnet_data(wire):
    """The data in what a Telnet server sent outside binary mode: negotiation skipped,
    IAC IAC read as 0xFF, CR NUL as a bare CR."""
    data = bytearray()
    i = 0
    while i < len(wire):
        if wire[i] == IAC:
            if wire[i + 1:i + 2] == bytes([IAC]):
                data.append(IAC)
                i += 2
            else:
                i += 3  # WILL/WONT/DO/DONT and the option
            continue
        data.append(wire[i])
        i += 2 if wire[i] == 0x0D and wire[i + 1:i + 2] == b"\0" else 1
    return bytes(data)


def test_rfc2217_purge_towards_the_device_takes_what_came_in_the_same_read(program):
    purge_both = bytes([IAC, 0xFA, 44, 12, 3, IAC, 0xF0])
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast") as sim:
        with socket.create_connection(address_of(sim.pc_port), timeout=30) as sock:
            sock.sendall(b"gethmgid" + purge_both + b"getmdata")
            wire = recv_until(sock, b"putmdata")
    assert b"putmdata" in wire and b"puthmgid" not in wire


@pytest.mark.parametrize("url_options", ["", "&poll_modem"], ids=["told", "polled"])
def test_rfc2217_modem_lines_are_those_a_null_modem_shows(program, url_options,
                                                          no_client_warnings):
    # The device raises DTR and lowers RTS: the PC sees DSR and DCD on, CTS off.
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast") as sim:
        url = sim.pc_port + "?logging=debug" + url_options
        with serial.serial_for_url(url, baudrate=19200, timeout=5) as port:
            port.write(b"gethmgid")  # what the line told before this answer has been read
            assert read_exactly(port, len(IDENTITY)) == IDENTITY
            assert (port.dsr, port.cd, port.cts, port.ri) == (True, True, False, False)


def test_rfc2217_plain_telnet_client_gets_a_bare_cr_as_cr_nul(program, tmp_path):
    # A Telnet client that refuses BINARY speaks the network virtual terminal: a CR it
    # sends comes with a NUL, which is no data for the device; a CR towards it is sent
    # as CR NUL. A lactate of 1.3 is 0x000D in the dump's block.
    record = tmp_path / "record.jsonl"
    with Simulator(program=program, listen="rfc2217:127.0.0.1:0", line_speed="fast",
                   extra_args=["--record", str(record)]) as sim:
        sim.add_measurement(lactate=1.3, temperature=20, time="2026-07-01T09:30:15",
                            notify=False)
        with socket.create_connection(address_of(sim.pc_port), timeout=30) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(bytes([IAC, 254, 0, IAC, 252, 0]))  # DONT BINARY, WONT BINARY
            sock.sendall(b"\r\0getmdata")
            wire = recv_while(sock, lambda wire: len(telnet_data(wire)) < DUMP_SIZE)
        assert wait_for(lambda: any(e["event"] == "answer" for e in sim.events))
        answer = next(e for e in sim.events if e["event"] == "answer")
        sim.close()
    sent = bytes.fromhex(answer["sent"])
    assert b"\r" in sent[BLOCK]
    assert sent.count(b"\r") == wire.count(b"\r\0")
    assert telnet_data(wire) == sent
    assert crc16_arc(sent[BLOCK]) == struct.unpack("<H", sent[3508:3510])[0]
    heard = b"".join(bytes.fromhex(entry["hex"]) for entry in
                     map(json.loads, record.read_text().splitlines()) if entry["dir"] == "pc")
    assert heard == b"\rgetmdata"


def test_socat_as_a_raw_tcp_client(program):
    sim = subprocess.Popen([program, "--headless", "--listen", "COM1=tcp:127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        match = re.match(r"^COM1: PC end at socket://127\.0\.0\.1:(\d+)$", line.strip())
        assert match, line
        # Standard input stays open, as when a user types: socat ends with it.
        socat = subprocess.Popen(["socat", "-", f"TCP:127.0.0.1:{match.group(1)}"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            socat.stdin.write(b"gethmgid")
            socat.stdin.flush()
            assert socat.stdout.read(len(IDENTITY)) == IDENTITY
        finally:
            socat.stdin.close()
            socat.wait(30)
    finally:
        sim.terminate()
        sim.wait(30)
    assert sim.returncode == 0


@pytest.mark.parametrize("args, message", [
    (["--listen", "COM1=tcp:0.0.0.0:0"], "loopback address (127.0.0.1 or ::1) only"),
    (["--listen", "COM1=udp:127.0.0.1:0"], "expected COMn=tcp:HOST:PORT"),
    (["--listen", "COM1=tcp:localhost:0"], "HOST must be an IP address"),
    (["--listen", "COM1=tcp:127.0.0.1:70000"], "PORT must be a number"),
    (["--listen", "COM1=tcp:127.0.0.1:0", "--virtual", "COM1"], "named more than once"),
    (["--control", "tcp:0.0.0.0:0"], "--allow-remote"),
], ids=["remote-host", "unknown-kind", "host-name", "port-too-big", "com-twice",
        "remote-control"])
def test_refused_command_lines(program, args, message):
    done = subprocess.run([program, "--headless", *args], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2
    assert message in done.stderr


def test_allow_remote_says_so_once(program):
    # Taken at its word on a loopback address: tests listen on nothing else.
    sim = subprocess.Popen([program, "--headless", "--allow-remote",
                            "--listen", "COM1=tcp:127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        assert re.match(r"^COM1: PC end at socket://127\.0\.0\.1:\d+$", line.strip()), line
    finally:
        sim.terminate()
        _, err = sim.communicate(timeout=30)
    assert err.count("whoever reaches the port talks to the device") == 1
