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
import shlex
import socket
import struct
import subprocess
import tarfile
import time
from pathlib import Path

import pytest
import serial
import yaml

IMAGE = os.environ.get("HMG_IMAGE", "hmg-simulator:latest")
SOURCE = Path(__file__).resolve().parents[2]
DOCS = SOURCE / "docs" / "container.md"
DEADLINE = 60.0  # seconds for anything a container is waited for; the machine may be loaded
PODMAN_TIMEOUT = 120

BLOCK_SIZE = 3500
DEFAULT_IDENTITY = b"puthmgid0000102031106"
# The device without the network lines: a virtual cable inside the container,
# the control channel on the container's own loopback (the health check's port).
LOCAL_ARGS = ["--headless", "--virtual", "COM1=/tmp/hmg/COM1", "--control", "tcp:127.0.0.1:4000"]

_names = itertools.count(1)


def podman(*args, check=True, input_text=None, cwd=None):
    result = subprocess.run(["podman", *args], capture_output=True, text=True, check=False,
                            timeout=PODMAN_TIMEOUT, input=input_text, cwd=cwd)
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

    def __init__(self, args=(), publish=False, env=(), options=()):
        self.name = f"hmg-test-{os.getpid()}-{next(_names)}"
        run = ["run", "-d", "--name", self.name]
        if publish:
            run += ["-p", "127.0.0.1::4000", "-p", "127.0.0.1::4001"]
        for variable in env:
            run += ["-e", variable]
        podman(*run, *options, IMAGE, *args)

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

    def reply(self, cmd, **args):
        """The whole reply, "ok" or "error"."""
        request_id = self.next_id
        self.next_id += 1
        self.socket.sendall((json.dumps({"id": request_id, "cmd": cmd, "args": args}) +
                             "\n").encode())
        while True:
            message = self.message()
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == request_id:
                return message

    def request(self, cmd, **args):
        message = self.reply(cmd, **args)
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


# A restart a client can see.


def greeting(container):
    """The control channel's greeting, once the (re)started container gives it,
    with the client that got it."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            control = ControlClient(container.host_port(4000))
            try:
                message = control.message()
            except (AssertionError, OSError):
                control.close()
                raise
            if "hello" in message:
                return message["hello"], control
            control.close()
        except (AssertionError, OSError):
            pass
        if time.monotonic() > end:
            raise AssertionError(f"no greeting in {DEADLINE} s:\n{container.logs()}")
        time.sleep(0.1)


@needs_network_lines
def test_a_killed_and_restarted_container_greets_with_a_new_instance(containers):
    container = containers(publish=True)
    hello, control = greeting(container)
    try:
        assert re.fullmatch(r"[0-9a-f]{32}", hello["instance"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", hello["started"])
        control.request("add_measurement", lactate=1.5)
        state = control.request("state")
        assert (state["instance"], state["started"]) == (hello["instance"], hello["started"])
        assert len(state["measurements"]) == 1
    finally:
        control.close()
    podman("kill", container.name)
    podman("start", container.name)
    again, control = greeting(container)
    try:
        assert again["instance"] != hello["instance"]
        assert again["started"] >= hello["started"]
        state = control.request("state")
        assert state["instance"] == again["instance"]
        assert state["measurements"] == []  # a fresh device, as the new instance says
    finally:
        control.close()


# Files over the open control channel.


@pytest.fixture
def files_folder(tmp_path):
    """A host folder to mount as the image's files folder, writable for the
    container's user, with links that lead out of it."""
    folder = tmp_path / "files"
    folder.mkdir()
    folder.chmod(0o777)
    (folder / "out-file.dat").symlink_to("/etc/passwd")
    (folder / "out-dir").symlink_to("/tmp")
    (folder / "in-file.dat").symlink_to("kept.dat")
    return folder


@needs_network_lines
def test_file_commands_stay_in_the_files_folder(containers, files_folder):
    container = containers(publish=True, options=["-v", f"{files_folder}:/home/hmg/files"])
    hello, control = greeting(container)
    try:
        # Inside: works, and the file is in the mounted folder.
        control.request("set_identity", hmg_id="0000000042")
        control.request("save_image", path="kept.dat")
        assert (files_folder / "kept.dat").stat().st_size == 3523
        control.request("set_identity", hmg_id="0000000001")
        control.request("load_image", path="/home/hmg/files/kept.dat")
        assert control.request("state")["hmg_id"] == "0000000042"
        control.request("load_image", path="in-file.dat")  # a link that stays inside

        control.request("clock", run=False)  # state shows the clock; its ticking is no change
        before = control.request("state")
        refusals = [
            ("load_image", "../x.dat", "'..' is not allowed"),
            ("save_image", "../x.dat", "'..' is not allowed"),
            ("load_image", "/proc/self/environ", "leads outside the folder"),
            ("save_image", "/tmp/x.dat", "leads outside the folder"),
            ("load_image", "out-file.dat", "leads outside the folder"),
            ("save_image", "out-dir/x.dat", "leads outside the folder"),
        ]
        for cmd, path, reason in refusals:
            reply = control.reply(cmd, path=path)
            assert reply.get("error", {}).get("code") == "refused", (cmd, path, reply)
            assert reason in reply["error"]["text"], reply
        assert control.request("state") == before
    finally:
        control.close()
    assert sorted(p.name for p in files_folder.iterdir()) == [
        "in-file.dat", "kept.dat", "out-dir", "out-file.dat"]


@needs_network_lines
def test_an_open_channel_without_files_refuses_file_commands(containers):
    container = containers("--headless", "--listen", "COM1=rfc2217:0.0.0.0:4001", "--control",
                           "tcp:0.0.0.0:4000", "--allow-remote", publish=True)
    _, control = greeting(container)
    try:
        for cmd in ("load_image", "save_image"):
            reply = control.reply(cmd, path="x.dat")
            assert reply["error"]["code"] == "refused", reply
            assert "--files DIR" in reply["error"]["text"]
    finally:
        control.close()


# The recipes of docs/container.md, run as written (the image's name and the
# machine's ports aside).


def docs_section(title):
    """The text under the heading TITLE, up to the next heading of its level or above."""
    lines = DOCS.read_text(encoding="utf-8").splitlines(keepends=True)
    section, level, fenced = None, 0, False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#+) (.*)\n", line)
        if heading and section is None and heading.group(2) == title:
            section, level = [], len(heading.group(1))
        elif heading and section is not None and len(heading.group(1)) <= level:
            break
        elif section is not None:
            section.append(line)
    assert section is not None, f"no section {title!r} in {DOCS}"
    return "".join(section)


def code_blocks(section, kind):
    return re.findall(rf"^```{kind}\n(.*?)^```", section, re.MULTILINE | re.DOTALL)


def local_ports(ports):
    """-p options for the documented ports, on 127.0.0.1 ports this machine picks."""
    options = []
    for port in ports:
        host, _, container_port = port.rpartition(":")
        assert host.split(":")[0] == "127.0.0.1", port
        options += ["-p", f"127.0.0.1::{container_port}"]
    return options


def test_the_service_recipe_becomes_healthy_with_its_exact_options(containers):
    service = yaml.safe_load(code_blocks(docs_section("GitHub Actions service"), "yaml")[0])
    hmg = service["jobs"]["test"]["services"]["hmg"]
    options = shlex.split(hmg["options"])
    container = containers(options=local_ports(hmg["ports"]) + options)
    # The image's own check, in exec form: the image has no shell for CMD-SHELL.
    check = json.loads(podman("inspect", "--format", "{{json .Config.Healthcheck}}",
                              container.name).stdout)
    assert check["Test"][0] == "CMD", check
    # Without systemd podman runs no timer; asked as the engine's timer would ask.
    end = time.monotonic() + DEADLINE
    while not container.healthy():
        assert time.monotonic() < end, f"not healthy in {DEADLINE} s:\n{container.logs()}"
        time.sleep(0.5)
    status = podman("inspect", "--format", "{{.State.Health.Status}}", container.name).stdout
    assert status.strip() == "healthy"


@needs_network_lines
def test_the_documented_podman_run_logs_what_the_docs_show(containers):
    block = code_blocks(docs_section("Running it"), "console")[0]
    commands = [line[2:] for line in block.splitlines() if line.startswith("# ")]
    run = shlex.split(commands[0])
    assert run[:4] == ["podman", "run", "-d", "--name"], run
    options = run[5:-1]
    ports = [options[i + 1] for i, option in enumerate(options) if option == "-p"]
    assert len(ports) * 2 == len(options), options
    container = containers(options=local_ports(ports))
    container.wait_for_log(r"PC end at")
    shown = block.split("# podman logs hmg\n")[1].split("\n# ")[0].splitlines()
    logs = container.logs().splitlines()
    pts = re.compile(r"/dev/pts/\d+")
    assert sorted(pts.sub("/dev/pts/N", line) for line in logs) == sorted(
        pts.sub("/dev/pts/N", line) for line in shown)


def documented_manifests():
    """The Kubernetes Pod and Service of the docs, and the ports of the local form."""
    section = docs_section("Kubernetes pod and Service")
    blocks = code_blocks(section, "yaml")
    manifests = list(yaml.safe_load_all(blocks[0]))
    local = yaml.safe_load(blocks[1])["ports"]
    return manifests, local


def restricted_violations(pod):
    """What the "restricted" Pod Security Standard (baseline included) finds
    wrong with POD; empty when it passes."""
    body = pod["spec"]  # the Pod's own field, as Kubernetes names it
    found = []
    pod_context = body.get("securityContext", {})
    for key in ("hostNetwork", "hostPID", "hostIPC"):
        if body.get(key):
            found.append(key)
    for volume in body.get("volumes", []):
        kinds = set(volume) - {"name"}
        if not kinds <= {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
                         "persistentVolumeClaim", "projected", "secret"}:
            found.append(f"volume {volume['name']}: {kinds}")
    pod_seccomp = pod_context.get("seccompProfile", {}).get("type")
    for container in body.get("containers", []) + body.get("initContainers", []):
        name = container["name"]
        context = container.get("securityContext", {})
        if context.get("privileged"):
            found.append(f"{name}: privileged")
        if context.get("allowPrivilegeEscalation") is not False:
            found.append(f"{name}: allowPrivilegeEscalation is not false")
        capabilities = context.get("capabilities", {})
        if "ALL" not in capabilities.get("drop", []):
            found.append(f"{name}: capabilities not all dropped")
        if set(capabilities.get("add", [])) - {"NET_BIND_SERVICE"}:
            found.append(f"{name}: capabilities added")
        if not context.get("runAsNonRoot", pod_context.get("runAsNonRoot")):
            found.append(f"{name}: runAsNonRoot is not true")
        if context.get("runAsUser", pod_context.get("runAsUser")) == 0:
            found.append(f"{name}: runAsUser 0")
        if context.get("seccompProfile", {}).get("type", pod_seccomp) not in (
                "RuntimeDefault", "Localhost"):
            found.append(f"{name}: no RuntimeDefault or Localhost seccomp profile")
        for port in container.get("ports", []):
            if port.get("hostPort"):
                found.append(f"{name}: hostPort {port['hostPort']}")
        for key in ("seLinuxOptions", "procMount", "sysctls"):
            if context.get(key):
                found.append(f"{name}: {key}")
    return found


def test_the_documented_pod_meets_the_restricted_standard():
    manifests, local = documented_manifests()
    pod = next(m for m in manifests if m["kind"] == "Pod")
    assert restricted_violations(pod) == []
    # The checker itself: what the manifests had before, and a local port, fail it.
    old = json.loads(json.dumps(pod))
    del old["spec"]["securityContext"]["seccompProfile"]
    del old["spec"]["containers"][0]["securityContext"]
    old["spec"]["containers"][0]["ports"] = local
    assert len(restricted_violations(old)) == 5


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@needs_network_lines
def test_the_documented_pod_runs_with_kube_play_on_loopback(tmp_path):
    manifests, local = documented_manifests()
    pod = next(m for m in manifests if m["kind"] == "Pod")
    name = f"hmg-test-{os.getpid()}-{next(_names)}"
    pod["metadata"]["name"] = name
    container = pod["spec"]["containers"][0]
    container["image"] = IMAGE
    ports = {}
    for port in local:
        port["hostPort"] = ports[port["containerPort"]] = free_port()
    container["ports"] = local
    manifest = tmp_path / "hmg-1.yaml"
    manifest.write_text(yaml.safe_dump_all(manifests), encoding="utf-8")
    podman("kube", "play", manifest.name, cwd=tmp_path)
    try:
        running = f"{name}-{container['name']}"
        published = podman("port", running).stdout.split()
        assert all(address.startswith("127.0.0.1:") for address in published[2::3]), published
        security = podman("inspect", "--format",
                          "{{.Config.User}} {{.EffectiveCaps}} {{.HostConfig.SecurityOpt}}",
                          running).stdout.strip()
        assert security == "10001:10001 [] [no-new-privileges]", security
        control = ControlClient(ports[4000])
        try:
            hello = control.message()["hello"]
            assert hello["port"] == "COM1"
        finally:
            control.close()
        with serial.serial_for_url(f"rfc2217://127.0.0.1:{ports[4001]}", baudrate=19200,
                                   timeout=DEADLINE) as pc:
            pc.write(b"gethmgid")
            assert pc.read(len(DEFAULT_IDENTITY)) == DEFAULT_IDENTITY
    finally:
        podman("kube", "down", manifest.name, cwd=tmp_path, check=False)


def test_save_replaces_an_archive_that_docker_loads_under_the_documented_name(tmp_path):
    archive = tmp_path / "hmg-simulator.tar"
    archive.write_bytes(b"an older archive")
    result = subprocess.run(["bash", str(SOURCE / "scripts/container.sh"), "save", str(archive)],
                            capture_output=True, text=True, timeout=PODMAN_TIMEOUT, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    with tarfile.open(archive) as tar:
        manifest = json.load(tar.extractfile("manifest.json"))
    tags = manifest[0]["RepoTags"]
    # Docker's short form of docker.io/library/NAME is NAME.
    loaded = [tag.removeprefix("docker.io/library/") for tag in tags]
    shown = re.findall(r"^Loaded image: (\S+)$", docs_section("Building the image"), re.MULTILINE)
    assert loaded == shown == [IMAGE.removeprefix("localhost/")], (tags, shown)
    # The local image keeps its names and gains none.
    names = json.loads(podman("image", "inspect", IMAGE).stdout)[0]["RepoTags"]
    assert not any(name.startswith("docker.io/") for name in names), names
