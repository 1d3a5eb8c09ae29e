"""The container image as a CI service uses it: started with podman, its ports
published on 127.0.0.1, the PC side over pyserial's rfc2217:// and the test side
over the control channel's TCP port, both from this machine; stopped as the
engine stops it.

Run by `bash scripts/container.sh test` (after `build`), which names the image
in HMG_IMAGE and podman's settings in CONTAINERS_CONF.
"""

import itertools
import json
import os
import re
import socket
import struct
import subprocess
import time

import pytest
import serial

IMAGE = os.environ.get("HMG_IMAGE", "hmg-simulator:latest")
DEADLINE = 60.0  # seconds for anything a container is waited for; the machine may be loaded
PODMAN_TIMEOUT = 120

BLOCK_SIZE = 3500
DEFAULT_IDENTITY = b"puthmgid0000102031106"
# The device without the network lines: a virtual cable inside the container,
# the control channel on the container's own loopback (the health check's port).
LOCAL_ARGS = ["--headless", "--virtual", "COM1=/tmp/hmg/COM1", "--control", "tcp:127.0.0.1:4000"]

_names = itertools.count(1)


def podman(*args, check=True, input_text=None):
    result = subprocess.run(["podman", *args], capture_output=True, text=True, check=False,
                            timeout=PODMAN_TIMEOUT, input=input_text)
    if check and result.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: status {result.returncode}\n"
                             f"{result.stdout}{result.stderr}")
    return result


def crc16_arc(data):
    """The PC's CRC-16/ARC, bit by bit (reflected 0x8005, start 0)."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Container:
    """One detached container, removed at the end whatever happened."""

    def __init__(self, args=(), publish=False, env=()):
        self.name = f"hmg-test-{os.getpid()}-{next(_names)}"
        options = ["run", "-d", "--name", self.name]
        if publish:
            options += ["-p", "127.0.0.1::4000", "-p", "127.0.0.1::4001"]
        for variable in env:
            options += ["-e", variable]
        podman(*options, IMAGE, *args)

    def logs(self):
        result = podman("logs", self.name)
        return result.stdout + result.stderr

    def wait_for_log(self, pattern):
        """The logs once PATTERN is in them; fails if the program ended first."""
        end = time.monotonic() + DEADLINE
        while True:
            logs = self.logs()
            if re.search(pattern, logs):
                return logs
            if self.state() != "running":
                raise AssertionError(f"{self.name} ended before /{pattern}/:\n{logs}")
            if time.monotonic() > end:
                raise AssertionError(f"no /{pattern}/ in {DEADLINE} s:\n{logs}")
            time.sleep(0.1)

    def state(self):
        return podman("inspect", "--format", "{{.State.Status}}", self.name).stdout.strip()

    def host_port(self, port):
        mapped = podman("port", self.name, f"{port}/tcp").stdout.split()[0]
        host, _, number = mapped.rpartition(":")
        assert host == "127.0.0.1", mapped
        return int(number)

    def healthy(self):
        return podman("healthcheck", "run", self.name, check=False).returncode == 0

    def stop(self):
        """Stops it as the engine does, allowing one second before SIGKILL; the
        exit status."""
        podman("stop", "--time", "1", self.name)
        return int(podman("inspect", "--format", "{{.State.ExitCode}}", self.name).stdout)

    def remove(self):
        podman("rm", "--force", "--time", "0", self.name, check=False)


@pytest.fixture
def containers():
    started = []

    def start(*args, **options):
        container = Container(args, **options)
        started.append(container)
        return container

    yield start
    for container in started:
        container.remove()


def knows_network_lines():
    result = podman("run", "--rm", IMAGE, "--help", check=False)
    return "--listen" in result.stdout + result.stderr


needs_network_lines = pytest.mark.skipif(
    not knows_network_lines(),
    reason="the program in the image has no --listen (network lines), which the image's "
    "default command needs")


class ControlClient:
    """The control channel over TCP, JSON lines."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buffer = b""
        self.next_id = 1
        self.events = []  # events read while waiting for a reply

    def message(self):
        while b"\n" not in self.buffer:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise AssertionError("the control channel closed")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def request(self, cmd, **args):
        request_id = self.next_id
        self.next_id += 1
        self.socket.sendall((json.dumps({"id": request_id, "cmd": cmd, "args": args}) +
                             "\n").encode())
        while True:
            message = self.message()
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == request_id:
                assert "ok" in message, message
                return message["ok"]

    def event(self, kind, name):
        while True:
            message = self.events.pop(0) if self.events else self.message()
            if message.get("event") == kind and message.get("name") == name:
                return message

    def close(self):
        self.socket.close()


# The image itself.


def test_image_is_small_and_runs_as_an_unprivileged_user():
    info = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
    assert info["Size"] < 20 * 1024 * 1024
    config = info["Config"]
    assert config["User"] == "hmg"
    assert config["Entrypoint"] == ["/usr/bin/hmg-simulator"]
    assert config["Cmd"][:1] == ["--headless"]
    assert "TZ=UTC" in config["Env"]


def test_program_runs_as_hmg_and_stops_on_sigterm_within_a_second(containers):
    container = containers(*LOCAL_ARGS)
    logs = container.wait_for_log(r"COM1: PC end at /tmp/hmg/COM1")
    assert "control: listening on tcp:127.0.0.1:4000" in logs
    assert podman("top", container.name, "user").stdout.split()[1:] == ["hmg"]
    # Status 0 means the program ended by itself: after the second the engine
    # would have killed it (137).
    assert container.stop() == 0
    assert "Error" not in container.logs()


def test_health_check_is_healthy_once_the_control_channel_greets(containers):
    container = containers(*LOCAL_ARGS)
    container.wait_for_log(r"PC end at")
    assert container.healthy()


def test_health_check_fails_without_a_control_channel(containers):
    container = containers("--headless", "--virtual", "COM1=/tmp/hmg/COM1")
    container.wait_for_log(r"PC end at")
    assert not container.healthy()


def test_bad_options_end_the_container_with_status_2():
    result = podman("run", "--rm", IMAGE, "--no-such-option", check=False)
    assert result.returncode == 2
    assert "--no-such-option" in result.stderr


@pytest.mark.parametrize("zone, accepted", [
    pytest.param("UTC", True, id="utc_has_the_hour"),
    pytest.param("Europe/Berlin", False, id="berlin_skips_it_for_summer_time"),
])
def test_tz_selects_the_devices_local_time(zone, accepted):
    # 02:30 on the last Sunday of March 2026 does not exist where clocks go
    # forward then: the device refuses it only if it found the zone data.
    request = {"id": 1, "cmd": "add_measurement",
               "args": {"lactate": 1.5, "time": "2026-03-29T02:30:00"}}
    result = podman("run", "--rm", "-i", "-e", f"TZ={zone}", IMAGE, "--headless", "--virtual",
                    "COM1=/tmp/hmg/COM1", "--control", "stdio",
                    input_text=json.dumps(request) + "\n")
    replies = [json.loads(line) for line in result.stdout.splitlines()]
    reply = next(message for message in replies if message.get("id") == 1)
    assert ("ok" in reply) == accepted, reply


def test_four_containers_each_run_their_own_device(containers):
    started = [containers(*LOCAL_ARGS, "--hmg-id", f"00000000{n:02}") for n in range(4)]
    for container in started:
        container.wait_for_log(r"PC end at")
    assert all(container.healthy() for container in started)
    assert all(container.stop() == 0 for container in started)


# End to end with the default command: the network lines on published ports.


@needs_network_lines
def test_pc_and_test_reach_the_device_from_the_host(containers):
    container = containers(publish=True)
    logs = container.wait_for_log(r"COM1: PC end at rfc2217://")
    control = ControlClient(container.host_port(4000))
    try:
        hello = control.message()["hello"]
        assert hello["port"] == "COM1"
        assert hello["line_speed"] == "wire"
        # The channel is ours now; the health check's "busy" still means ready.
        assert container.healthy()
        pc = serial.serial_for_url(f"rfc2217://127.0.0.1:{container.host_port(4001)}",
                                   baudrate=19200, timeout=DEADLINE)
        try:
            pc.write(b"gethmgid")
            assert pc.read(len(DEFAULT_IDENTITY)) == DEFAULT_IDENTITY

            pc.write(b"getmdata")
            reply = pc.read(8 + BLOCK_SIZE + 4)
            assert reply[:8] == b"putmdata"
            crc, padding = struct.unpack_from("<HH", reply, 8 + BLOCK_SIZE)
            assert crc == crc16_arc(reply[8:8 + BLOCK_SIZE])
            assert padding == 0

            added = control.request("add_measurement", lactate=2.35)
            assert added["number"] == 1
            assert control.event("announce", "menotify")
            assert pc.read(8) == b"menotify"

            control.request("fault", kind="cable_cut")
            pc.timeout = 1
            end = time.monotonic() + DEADLINE
            with pytest.raises(serial.SerialException):
                while time.monotonic() < end:
                    assert pc.read(1) == b""
        finally:
            pc.close()
    finally:
        control.close()
    assert "PC end at" in logs
    assert container.stop() == 0


@needs_network_lines
def test_four_containers_on_their_own_ports_answer_their_own_identity(containers):
    started = [
        containers("--headless", "--listen", "COM1=rfc2217:0.0.0.0:4001", "--control",
                   "tcp:0.0.0.0:4000", "--allow-remote", "--hmg-id", f"00000000{n:02}",
                   "--trace", publish=True) for n in range(4)
    ]
    for container in started:
        container.wait_for_log(r"PC end at rfc2217://")
    for n, container in enumerate(started):
        url = f"rfc2217://127.0.0.1:{container.host_port(4001)}"
        with serial.serial_for_url(url, baudrate=19200, timeout=DEADLINE) as pc:
            pc.write(b"gethmgid")
            assert pc.read(21) == f"puthmgid00000000{n:02}106".encode()
        # The trace on standard error is in the container's logs.
        container.wait_for_log(f"answer puthmgid: id 00000000{n:02}")
    assert all(container.stop() == 0 for container in started)
