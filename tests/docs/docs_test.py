"""Every command the documents give, run exactly as written.

The commands are the lines of the README's and docs/*.md's code blocks marked
`sh` (blocks marked otherwise are output, requests or synopses) and of the man
page's examples (`$ ` marks a command where a block also shows output). Each
runs in bash at the top of the source tree, with the built program first on the
PATH and no display. A command that keeps running (a simulator) passes once it
prints its ready line and then ends with status 0 on SIGTERM, as a user's
Ctrl+C would end it; any other passes when it ends with status 0 by itself.
What installs packages, needs a real port or runs the whole suite is skipped
with its reason; what makes files where it runs (a virtual environment) runs in
a folder of its own and must leave the source tree as it was.

Beside the commands: control.md's "A whole session" is replayed against the
program, every relative link of the documents leads to a file (in the source
tree and as installed), and every build script compiles through ccache.

    HMG_SOURCE_DIR=... HMG_PROGRAM=.../hmg-simulator python3 -m pytest tests/docs
"""

import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("HMG_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PROGRAM = Path(os.environ.get("HMG_PROGRAM", SOURCE / "build/dev/app/hmg-simulator"))
READY = re.compile(rb"PC end at ")
DEADLINE = 120.0  # seconds for one command; sanitizer builds and a loaded machine are slow

# What the test does not run, and why. Matched against the command's start.
SKIPPED = [
    (r"bash scripts/run\.sh", "installs Debian packages and builds the release preset; "
     "the tests build and run the same program"),
    (r"bash scripts/test\.sh", "runs the whole test suite, of which this test is part"),
    (r"bash scripts/flake-hunt\.sh", "runs the whole test suite again and again under load"),
    (r"bash scripts/install-deps\.sh", "installs Debian packages"),
    (r"apt ", "installs a package"),
    (r"bash scripts/package\.sh", "builds both packages from fresh build folders; "
     "ctest --preset package does that and checks them"),
    (r"bash scripts/windows\.sh", "installs MinGW-w64 and Wine and cross-builds"),
    (r".*/dev/ttyUSB", "needs a real serial port"),
]

# Commands that need a program beside them, as the text around them says.
NEEDS = {
    "HMG_SIMULATOR=build/release/app/hmg-simulator": SOURCE / "build/release/app/hmg-simulator",
}


@dataclass
class Session:
    """A command that talks to a simulator started before it, as the text says."""
    simulator: str      # run first, until its ready line
    typed: bytes        # what the user types into the command
    answer: bytes       # what the command then prints
    unset: tuple = ()   # variables the text assumes unset


SESSIONS = {
    # README: "as root without XDG_RUNTIME_DIR: /tmp/hmg-simulator-0/COM1".
    "socat - /tmp/hmg-simulator-0/COM1": Session(
        "hmg-simulator --virtual COM1", b"gethmgid\n", b"puthmgid0000102031106",
        ("XDG_RUNTIME_DIR",)),
}


# Commands that make files where they run (a virtual environment) run in a folder
# of the test's own, with these parts of the source tree linked in; those must hold
# afterwards what they held before. Then the check: what the command made works.
@dataclass
class OwnFolder:
    linked: tuple
    check: tuple


OWN_FOLDER = {
    "python3 -m venv --system-site-packages venv": OwnFolder(
        ("python",),
        ("venv/bin/python -c 'import hmg_simulator.plugin, pytest, serial'",
         "venv/bin/hmg-ctl --help >/dev/null")),
}


@dataclass
class Command:
    source: str
    line: int
    text: str

    def __str__(self):
        return f"{self.source}:{self.line}"


def markdown_commands(path):
    """The lines of the blocks marked sh; a fence without a language is an error."""
    commands, language, pending = [], None, None
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = re.match(r"\s*```(\S*)\s*$", raw)
        if fence:
            if language is None:
                assert fence.group(1), f"{path.name}:{number}: a code block without a language"
                language = fence.group(1)
            else:
                language = None
            continue
        if language != "sh":
            continue
        text = raw.strip()
        if pending:
            pending.text += " " + text
        elif text and not text.startswith("#"):
            pending = Command(path.name, number, text)
        if pending and not pending.text.endswith("\\"):
            commands.append(pending)
            pending = None
        elif pending:
            pending.text = pending.text[:-1].rstrip()
    return commands


def man_text(line):
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def man_page_commands(path):
    """The man page's examples: every line of a block, or its `$ ` lines when it has any."""
    commands, block = [], None
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if raw.startswith(".EX"):
            block = []
        elif raw.startswith(".EE"):
            prompted = [(n, t) for n, t in block if t.startswith("$ ")]
            for n, t in prompted or block:
                commands.append(Command(path.name, n, t[2:] if prompted else t))
            block = None
        elif block is not None:
            block.append((number, man_text(raw)))
    return commands


def documented_commands():
    commands = markdown_commands(SOURCE / "README.md")
    for document in sorted((SOURCE / "docs").glob("*.md")):
        commands += markdown_commands(document)
    return commands + man_page_commands(SOURCE / "packaging/hmg-simulator.1")


COMMANDS = documented_commands()


@pytest.fixture
def environment(tmp_path):
    env = dict(os.environ)
    # python3 is the one running this test, which has pytest and pyserial.
    python = Path(sys.executable).parent
    env["PATH"] = os.pathsep.join([str(PROGRAM.parent), str(python), env.get("PATH", "")])
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HMG_SIMULATOR"):
        env.pop(name, None)
    # The default PC ends in a folder of the test's own, not the user's.
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    env["TZ"] = "Europe/Berlin"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Running:
    """A shell command in a process group of its own, its output collected."""

    def __init__(self, command, env, stdin=subprocess.DEVNULL, cwd=SOURCE):
        self.command = command
        self.proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.output = {self.proc.stdout.fileno(): b"", self.proc.stderr.fileno(): b""}
        self.open = set(self.output)

    def text(self):
        return b"".join(self.output.values())

    def stdout(self):
        return self.output[self.proc.stdout.fileno()]

    def read_until(self, found, deadline):
        """Reads until found(output) or until every writer closed the output (the command and
        whatever it left running have ended); False once the deadline passed."""
        while not found(self.text()) and self.open:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            for fd in select.select(list(self.open), [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if chunk:
                    self.output[fd] += chunk
                else:
                    self.open.discard(fd)
        return True

    def signal(self, number):
        try:
            os.killpg(self.proc.pid, number)
        except ProcessLookupError:
            pass

    def finish(self, deadline):
        """Waits for the end of the command and of all it started; its status."""
        ended = self.read_until(lambda _: False, deadline)
        status = self.proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        if not ended:
            self.signal(signal.SIGKILL)
            pytest.fail(f"{self.command!r} left something running:\n{self.text().decode()}")
        return status

    def kill(self):
        self.signal(signal.SIGKILL)
        self.proc.wait()


def run_documented(command, env):
    """Runs it to its end, or to its ready line and then SIGTERM."""
    deadline = time.monotonic() + DEADLINE
    running = Running(command, env)
    try:
        if not running.read_until(lambda out: READY.search(out), deadline):
            pytest.fail(f"{command!r} neither ended nor got ready:\n{running.text().decode()}")
        if READY.search(running.text()):
            running.signal(signal.SIGTERM)
        status = running.finish(deadline)
    finally:
        running.kill()
    assert status == 0, f"{command!r} ended with status {status}:\n{running.text().decode()}"


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def run_in_own_folder(command, own, env, folder):
    before = {name: listing(SOURCE / name) for name in own.linked}
    for name in own.linked:
        (folder / name).symlink_to(SOURCE / name)
    deadline = time.monotonic() + DEADLINE
    for step in (command, *own.check):
        running = Running(step, env, cwd=folder)
        try:
            status = running.finish(deadline)
        finally:
            running.kill()
        assert status == 0, f"{step!r} ended with status {status}:\n{running.text().decode()}"
    for name in own.linked:
        assert listing(SOURCE / name) == before[name], f"{command!r} left files in {name}/"


def run_session(command, session, env):
    for name in session.unset:
        env.pop(name, None)
    deadline = time.monotonic() + DEADLINE
    simulator = Running(session.simulator, env)
    try:
        assert simulator.read_until(lambda out: READY.search(out), deadline), \
            simulator.text().decode()
        assert READY.search(simulator.text()), simulator.text().decode()
        assert f" {command.split()[-1]}\n".encode() in simulator.stdout(), \
            f"the simulator published its PC end elsewhere:\n{simulator.text().decode()}"
        client = Running(command, env, stdin=subprocess.PIPE)
        try:
            client.proc.stdin.write(session.typed)
            client.proc.stdin.flush()
            client.read_until(lambda out: session.answer in out, deadline)
            assert session.answer in client.stdout(), client.text().decode()
            client.signal(signal.SIGINT)  # Ctrl+C
            client.finish(deadline)
        finally:
            client.kill()
        simulator.signal(signal.SIGTERM)
        assert simulator.finish(deadline) == 0, simulator.text().decode()
    finally:
        simulator.kill()


@pytest.mark.parametrize("command", COMMANDS, ids=str)
def test_documented_command_works_as_written(command, environment, tmp_path):
    for pattern, reason in SKIPPED:
        if re.match(pattern, command.text):
            pytest.skip(f"{command.text}: {reason}")
    for prefix, needed in NEEDS.items():
        if command.text.startswith(prefix) and not needed.exists():
            pytest.skip(f"{command.text}: needs {needed.relative_to(SOURCE)}, which the run "
                        "command builds")
    own = next((own for prefix, own in OWN_FOLDER.items() if command.text.startswith(prefix)),
               None)
    session = SESSIONS.get(command.text.split("#")[0].strip())
    if own is not None:
        work = tmp_path / "work"
        work.mkdir()
        run_in_own_folder(command.text, own, environment, work)
    elif session is not None:
        if os.getuid() != 0:
            pytest.skip(f"{command.text}: the documented path is root's")
        run_session(command.text, session, environment)
    else:
        run_documented(command.text, environment)


def test_the_documents_give_commands_to_run():
    sources = {c.source for c in COMMANDS}
    assert {"README.md", "control.md", "hmg-simulator.1"} <= sources, sources
    assert any(c.text.startswith("hmg-simulator ") for c in COMMANDS)


def render_man_page(tmp_path, with_window):
    page = tmp_path / ("window.1" if with_window else "headless.1")
    subprocess.run(["cmake", f"-DIN={SOURCE / 'packaging/hmg-simulator.1'}", f"-DOUT={page}",
                    "-DVERSION=0", f"-DWITH_WINDOW={'ON' if with_window else 'OFF'}",
                    "-P", str(SOURCE / "cmake/ManPage.cmake")], check=True)
    # What a reader sees: the page without its comments.
    return "\n".join(line for line in page.read_text(encoding="utf-8").splitlines()
                     if not line.startswith('.\\"'))


def test_the_headless_package_man_page_describes_no_window(tmp_path):
    headless = render_man_page(tmp_path, with_window=False)
    assert "window" not in headless.lower()
    assert "hmg-simulator-headless" in headless
    window = render_man_page(tmp_path, with_window=True)
    assert "hmg-simulator-window" in window and "opens a window" in window


@pytest.mark.parametrize("installed", [False, True], ids=["SourceTree", "Installed"])
def test_help_names_the_control_document_where_it_is(tmp_path, installed):
    program = PROGRAM
    if installed:
        prefix = tmp_path / "usr"
        (prefix / "bin").mkdir(parents=True)
        program = prefix / "bin/hmg-simulator"
        shutil.copy2(PROGRAM, program)
        docs = prefix / "share/doc/hmg-simulator"
        docs.mkdir(parents=True)
        shutil.copy2(SOURCE / "docs/control.md", docs / "control.md")
    result = subprocess.run([str(program), "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    want = str(prefix / "share/doc/hmg-simulator/control.md") if installed else "docs/control.md"
    assert f"See {want}." in " ".join(result.stdout.split()), result.stdout


# "A whole session" in control.md, replayed: what it sends is sent, what it shows
# received must come, equal but for what differs from run to run.
SESSION_VARIES = {"t", "done_t", "device", "version", "time", "instance", "started"}


def session_block():
    text = (SOURCE / "docs/control.md").read_text(encoding="utf-8")
    part = text.split("\n## A whole session\n", 1)[1]
    return re.search(r"```text\n(.*?)```", part, re.S).group(1).splitlines()


def shape(value):
    """The value with what varies between runs reduced to its type."""
    if isinstance(value, dict):
        return {key: type(item).__name__ if key in SESSION_VARIES else shape(item)
                for key, item in value.items()}
    if isinstance(value, list):
        return [shape(item) for item in value]
    return value


def read_line(stream, deadline):
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            pytest.fail(f"no line in time (so far {line!r})")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            pytest.fail(f"the program's output ended (so far {line!r})")
        line += chunk
    return line.decode()


def test_a_whole_session_runs_as_control_md_shows_it(environment, tmp_path):
    import serial  # the test's Python has pyserial, as the PC software's would

    def here(text):
        return text.replace("/tmp/t/", f"{tmp_path}/t/")

    lines = session_block()
    assert lines[0].startswith("$ hmg-simulator "), lines[0]
    process = subprocess.Popen(shlex.split(here(lines[0][2:])), env=environment,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    pc = None
    deadline = time.monotonic() + DEADLINE
    try:
        lines = iter(lines[1:])
        for line in lines:
            told = line.strip()
            if line.startswith("> "):
                process.stdin.write(here(line[2:]).encode() + b"\n")
                process.stdin.flush()
            elif line.startswith("< "):
                got = read_line(process.stdout, deadline)
                assert shape(json.loads(got)) == shape(json.loads(here(line[2:]))), \
                    f"control.md shows\n{line[2:]}\nthe program said\n{got}"
            elif told.startswith("(the PC software opens "):
                pc = serial.Serial(here(told[len("(the PC software opens "):-1]), 19200,
                                   timeout=5)
            elif told.startswith("(the PC software writes "):
                pc.write(told.split('"')[1].encode())
            elif told == "$ echo $?":
                assert process.wait(DEADLINE) == int(next(lines))
            else:
                assert told.startswith("("), f"control.md: not part of a session: {line}"
        assert process.poll() is not None, "the session ends the program"
        assert process.stdout.read() == b"", "the program said more than control.md shows"
    finally:
        if pc is not None:
            pc.close()
        process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()


def relative_links(page):
    targets = re.findall(r"\]\(([^)\s#]+)", page.read_text(encoding="utf-8"))
    return [target for target in targets if "://" not in target]


@pytest.mark.parametrize("installed", [False, True], ids=["SourceTree", "Installed"])
def test_the_documents_links_lead_to_files(tmp_path, installed):
    if installed:
        # This build's install, as the packages hold it.
        build = PROGRAM.parent.parent
        done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
        pages = sorted((tmp_path / "share/doc/hmg-simulator").glob("*.md"))
    else:
        pages = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
    assert "README.md" in {page.name for page in pages}
    broken = [f"{page.name}: {target}" for page in pages for target in relative_links(page)
              if not (page.parent / target).exists()]
    assert broken == []


def test_every_build_script_compiles_through_ccache():
    # As the README says: what was compiled once is not compiled again.
    builders = []
    for script in sorted((SOURCE / "scripts").glob("*.sh")):
        text = script.read_text(encoding="utf-8")
        build = re.search(r"^\s*cmake --(preset|build)", text, re.M)
        if build:
            builders.append(script.name)
            sourced = text.find("\nsource scripts/ccache.sh\n")
            assert 0 <= sourced < build.start(), f"{script.name} builds without ccache"
    assert {"run.sh", "test.sh", "package.sh"} <= set(builders)
    if shutil.which("ccache") is None:
        pytest.skip("ccache is not installed")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("CCACHE_", "CMAKE_")) and key != "PWD"}
    done = subprocess.run(
        ["bash", "-c", "source scripts/ccache.sh && echo $CMAKE_C_COMPILER_LAUNCHER "
         "$CMAKE_CXX_COMPILER_LAUNCHER $CCACHE_BASEDIR"],
        cwd=SOURCE, env=env, capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["ccache", "ccache", str(SOURCE.resolve())]
