"""hmg-simulator as a context manager, driven over its control channel on stdio, or a
running one attached to at its control socket."""

from __future__ import annotations

import collections
import json
import os
import secrets
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Iterable

# Bounds on what the program may make us keep.
MAX_LINE = 16 * 1024 * 1024  # a reply with the whole memory is far smaller
MAX_EVENTS = 65536
STDERR_LINES = 200
STDERR_LINE = 64 * 1024


class ControlError(Exception):
    """The simulator refused a request: `code` as in its error reply, `text` its reason."""

    def __init__(self, code: str, text: str, cmd: str | None = None):
        super().__init__(f"{cmd + ': ' if cmd else ''}{code}: {text}")
        self.code = code
        self.text = text
        self.cmd = cmd


class SimulatorEnded(Exception):
    """The program ended (or never greeted) while it was needed."""

    def __init__(self, returncode: int | None, stderr_tail: str, what: str = "the simulator ended"):
        status = "still running" if returncode is None else f"exit status {returncode}"
        super().__init__(f"{what} ({status}); its last standard error:\n{stderr_tail}")
        self.returncode = returncode
        self.stderr_tail = stderr_tail


def find_program(program: str | os.PathLike | None = None) -> str:
    """The executable: `program`, else HMG_SIMULATOR, else hmg-simulator on PATH."""
    if program:
        return str(program)
    env = os.environ.get("HMG_SIMULATOR")
    if env:
        return env
    found = shutil.which("hmg-simulator")
    if not found:
        raise FileNotFoundError("hmg-simulator: not on PATH; set HMG_SIMULATOR or pass program=")
    return found


def fault_option(fault: str | dict) -> str:
    """`--fault` text for 'crc,on=putmdata' or {'kind': 'crc', 'on': 'putmdata'}."""
    if isinstance(fault, str):
        return fault
    fault = dict(fault)
    kind = fault.pop("kind")
    return ",".join([str(kind)] + [f"{key.rstrip('_')}={value}" for key, value in fault.items()])


def _args(args: dict) -> dict:
    # Python keywords ("as") are passed with a trailing underscore.
    return {key.rstrip("_"): value for key, value in args.items() if value is not None}


def connect_control(target: str, timeout: float = 30.0) -> socket.socket:
    """A connected socket to a control channel at unix:PATH or tcp:HOST:PORT."""
    if target.startswith("unix:") and hasattr(socket, "AF_UNIX"):
        family, address = socket.AF_UNIX, target[len("unix:"):]
    elif target.startswith("tcp:"):
        host, _, port = target[len("tcp:"):].rpartition(":")
        if not host or not port.isdigit():
            raise ValueError(f"{target}: expected tcp:HOST:PORT")
        family, address = socket.AF_INET, (host.strip("[]"), int(port))
        if ":" in host:
            family = socket.AF_INET6
    else:
        raise ValueError(f"{target}: expected unix:PATH or tcp:HOST:PORT")
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(address)
    except BaseException:
        sock.close()
        raise
    sock.settimeout(None)
    return sock


def _reachable(pc_end: str) -> bool:
    """Whether a PC end the greeting names can be opened from here: a URL is taken as it
    stands, a path only when it is there."""
    return "://" in pc_end or os.path.exists(pc_end)


class Simulator:
    """hmg-simulator, headless, with one virtual cable and its control channel on stdio.

    With `listen` ("tcp:127.0.0.1:0" or "rfc2217:127.0.0.1:0") the port is a network line
    instead of a cable; `pc_port` is then its URL, which `open_pc` opens as well.

    Use it as a context manager; it is ended on leaving (quit, at most `end_timeout`
    seconds' wait, then a kill) and its temporary folder with the cable's link is removed,
    also on exceptions. The program makes that folder and removes it when it ends, so a
    harness killed outright leaves none behind.

    `Simulator.attach(control)` is the same client for a simulator that runs already.
    """

    def __init__(
        self,
        *,
        load: str | os.PathLike | None = None,
        hmg_id: str | None = None,
        sw_version: str | None = None,
        line_speed: str | None = None,
        clock: str | None = None,
        faults: Iterable[str | dict] = (),
        program: str | os.PathLike | None = None,
        trace: str | os.PathLike | None = None,
        port: str = "COM1",
        listen: str | None = None,
        extra_args: Iterable[str] = (),
        start_timeout: float = 30.0,
        request_timeout: float = 30.0,
        end_timeout: float = 1.0,
    ):
        self._init_client(start_timeout=start_timeout, request_timeout=request_timeout,
                          end_timeout=end_timeout)
        self.program = find_program(program)
        self.trace = Path(trace) if trace else None
        self._port = port
        self._listen = listen
        self._options = [
            *(["--load", str(load)] if load is not None else []),
            *(["--hmg-id", hmg_id] if hmg_id is not None else []),
            *(["--sw-version", str(sw_version)] if sw_version is not None else []),
            *(["--line-speed", line_speed] if line_speed is not None else []),
            *(["--clock", clock] if clock is not None else []),
            *[arg for fault in faults for arg in ("--fault", fault_option(fault))],
            *(["--trace", str(self.trace)] if self.trace else []),
            *extra_args,
        ]

    @classmethod
    def attach(cls, control: str, pc: str | None = None, *, start_timeout: float = 30.0,
               request_timeout: float = 30.0) -> "Simulator":
        """A client for a simulator that runs already, at unix:PATH or tcp:HOST:PORT.

        The same typed calls, events and errors as a started one. `pc` is the PC end as a
        URL or path ("rfc2217://127.0.0.1:4001", "socket://...", "/dev/pts/5"); without it,
        the one the greeting names, when it can be reached from here. Leaving the `with`
        block (or close()) closes this client and the PC ports it opened, never the
        simulator.
        """
        sim = cls.__new__(cls)
        sim._init_client(start_timeout=start_timeout, request_timeout=request_timeout,
                         end_timeout=10.0)
        sim.control = control
        sim._pc = pc
        try:
            sim._sock = connect_control(control, start_timeout)
            thread = threading.Thread(target=sim._read_stdout, args=(sim._sock.makefile("rb"),),
                                      daemon=True)
            thread.start()
            sim._threads.append(thread)
            sim._await_greeting(f"{control}: the simulator closed the connection before its "
                                "greeting")
            # A wait without after_seq looks at what comes after the attach, not at
            # what happened to the device before this client came.
            sim._wait_seq = sim.state().get("seq", 0)
            return sim
        except BaseException:
            sim.close()
            raise

    def _init_client(self, *, start_timeout: float, request_timeout: float,
                     end_timeout: float) -> None:
        """What a started and an attached client both keep."""
        self.program: str | None = None
        self.trace: Path | None = None
        self.start_timeout = start_timeout
        self.request_timeout = request_timeout
        self.end_timeout = end_timeout
        self.greeting: dict | None = None
        self.process: subprocess.Popen | None = None
        self.tmpdir: str | None = None
        self._lock = threading.Condition()
        self._events: collections.deque[dict] = collections.deque(maxlen=MAX_EVENTS)
        self._replies: dict[Any, dict] = {}
        self._pending: set[int] = set()  # ids whose reply someone waits for
        self._stderr: collections.deque[str] = collections.deque(maxlen=STDERR_LINES)
        self._stdout_done = False
        self._next_id = 0
        self._wait_seq = 0  # where the next wait without after_seq starts
        self._request_lock = threading.Lock()
        self._threads: list[threading.Thread] = []
        self._serials: list[Any] = []
        self.last_seq = 0
        self._sock: socket.socket | None = None  # attached: the control socket
        self.control: str | None = None  # attached: where
        self._pc: str | None = None  # attached: the PC end as given

    @property
    def attached(self) -> bool:
        """True for a client of a simulator that runs on its own (attach)."""
        return self.control is not None

    # --- life -----------------------------------------------------------------------------

    def __enter__(self) -> "Simulator":
        if not self.attached:  # an attached one is connected already
            self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> "Simulator":
        try:
            if self._listen:
                line = ["--listen", f"{self._port}={self._listen}"]
            else:
                # A fresh name that the program makes (0700) and removes when it ends.
                self.tmpdir = os.path.join(tempfile.gettempdir(),
                                           f"hmg-simulator-{secrets.token_hex(8)}")
                line = ["--virtual", f"{self._port}={os.path.join(self.tmpdir, self._port)}"]
            command = [self.program, "--headless", *line, "--control", "stdio", *self._options]
            self.process = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                bufsize=0, start_new_session=True)  # Ctrl-C reaches us, and we end it in order
            for target, stream in ((self._read_stdout, self.process.stdout),
                                   (self._read_stderr, self.process.stderr)):
                thread = threading.Thread(target=target, args=(stream,), daemon=True)
                thread.start()
                self._threads.append(thread)
            self._await_greeting("the simulator ended before its greeting")
            self._check_folder()
            return self
        except BaseException:
            self.close()
            raise

    def _await_greeting(self, ended: str) -> None:
        deadline = time.monotonic() + self.start_timeout
        with self._lock:
            while self.greeting is None and not self._stdout_done:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SimulatorEnded(None, self.stderr_tail(),
                                         f"no greeting within {self.start_timeout} s")
                self._lock.wait(left)
            greeted = self.greeting is not None
        if not greeted:  # outside the lock: the stderr reader takes the last lines
            self._raise_ended(ended)

    def _check_folder(self) -> None:
        # Another user may have made a folder of that name first: then it is not ours.
        if self.tmpdir is None:
            return
        try:
            info = os.lstat(self.tmpdir)
        except FileNotFoundError:
            return  # the program published its PC end elsewhere
        if info.st_uid != os.geteuid() or info.st_mode & 0o077 or not stat.S_ISDIR(info.st_mode):
            folder, self.tmpdir = self.tmpdir, None  # not ours to remove
            raise RuntimeError(f"{folder}: not a private folder of this user")

    def close(self) -> None:
        """Ends the program (quit, bounded wait, kill) and removes every trace of it; an
        attached client only closes its connection and its PC ports."""
        self.close_pc_ports()
        if self._sock is not None:
            self._close_socket()
            return
        try:
            self._end_process()
        finally:  # also when interrupted while waiting for the end
            if self.tmpdir is not None:
                shutil.rmtree(self.tmpdir, ignore_errors=True)
                self.tmpdir = None

    def close_pc_ports(self) -> None:
        """Closes the PC ports open_pc opened."""
        for port in self._serials:
            try:
                port.close()
            except Exception:
                pass
        self._serials.clear()

    def _close_socket(self) -> None:
        sock, self._sock = self._sock, None
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()  # the reader's file holds it until the reader has seen the end
        for thread in self._threads:
            thread.join(5)

    def _end_process(self) -> None:
        process = self.process
        if process is None:
            return
        if process.poll() is None:
            try:
                self._send(b'{"id":"close","cmd":"quit"}\n')
            except (OSError, ValueError):
                pass
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(self.end_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            for thread in self._threads:
                thread.join(5)
            for stream in (process.stdout, process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass

    @property
    def returncode(self) -> int | None:
        return None if self.process is None else self.process.poll()

    # --- what the program says ---------------------------------------------------------------

    @property
    def pc_port(self) -> str:
        """Where the PC software opens its end of the cable (a path, or a network line's URL);
        attached, the one given to attach if any."""
        if self._pc:
            return self._pc
        hello = (self.greeting or {}).get("hello", {})
        ports = hello.get("ports", {})
        name = hello.get("port")
        if name not in ports or "pc_end" not in ports[name]:
            raise RuntimeError(f"the simulator opened no virtual cable (greeting: {self.greeting})")
        pc_end = ports[name]["pc_end"]
        if self.attached and not _reachable(pc_end):
            raise RuntimeError(f"{self.control}: the simulator's PC end {pc_end} is not "
                               "reachable from here; pass pc= to attach (--hmg-attach-pc)")
        return pc_end

    @property
    def events(self) -> list[dict]:
        """Every event received so far (the newest ones, when very many came), in order."""
        with self._lock:
            return list(self._events)

    def events_since(self, seq: int) -> list[dict]:
        with self._lock:
            return [event for event in self._events if event["seq"] > seq]

    def stderr_tail(self, lines: int = 30) -> str:
        with self._lock:
            return "\n".join(list(self._stderr)[-lines:])

    def open_pc(self, **kw):
        """The PC end as a pyserial Serial at 19200 8N1; closed with the simulator."""
        import serial  # only needed here

        settings = {"baudrate": 19200, "bytesize": 8, "parity": "N", "stopbits": 1, "timeout": 5}
        settings.update(kw)
        port = serial.serial_for_url(self.pc_port, **settings)
        self._serials.append(port)
        return port

    # --- the channel ------------------------------------------------------------------------

    def request(self, cmd: str, args: dict | None = None, timeout: float | None = None) -> Any:
        """Sends one request; returns its reply's "ok", raises ControlError for an error."""
        with self._request_lock:
            with self._lock:
                self._next_id += 1
                ident = self._next_id
                self._pending.add(ident)
            message = {"id": ident, "cmd": cmd}
            if args:
                message["args"] = args
            try:
                self._send((json.dumps(message) + "\n").encode())
            except (OSError, ValueError):
                self._wait_end()
                self._raise_ended()
            limit = self.request_timeout if timeout is None else timeout
            deadline = time.monotonic() + limit
            with self._lock:
                while ident not in self._replies and not self._stdout_done:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self._pending.discard(ident)
                        raise TimeoutError(f"{cmd}: no reply within {limit} s")
                    self._lock.wait(None if limit == float("inf") else left)
                reply = self._replies.pop(ident, None)
                self._pending.discard(ident)
            if reply is None:
                self._raise_ended()
        if "error" in reply:
            error = reply["error"]
            raise ControlError(error.get("code", ""), error.get("text", ""), cmd)
        return reply.get("ok")

    def state(self) -> dict:
        return self.request("state")

    def add_measurement(self, lactate: float, **kw) -> dict:
        return self.request("add_measurement", _args({"lactate": lactate, **kw}))

    def step_test(self, preload=None, mainload=None, postload=None, **kw) -> list[int]:
        args = _args({"preload": preload, "mainload": mainload, "postload": postload, **kw})
        stages = sum(len(args.get(key, [])) for key in ("preload", "mainload", "postload"))
        timeout = self.request_timeout + float(args.get("interval", 0)) * stages
        return self.request("step_test", args, timeout)["numbers"]

    def clear(self) -> None:
        self.request("clear")

    def load_image(self, path: str | os.PathLike) -> None:
        self.request("load_image", {"path": str(path)})

    def load_dump(self, path: str | os.PathLike) -> bool:
        """Loads a device's dump (its putmdata answer, or a record holding one).

        True when a record's puthmgid answer set the identity too.
        """
        return bool(self.request("load_dump", {"path": str(path)})["identity"])

    def save_image(self, path: str | os.PathLike) -> None:
        self.request("save_image", {"path": str(path)})

    def set_identity(self, hmg_id: str | None = None, sw_version: str | float | None = None) -> None:
        self.request("set_identity", _args({"hmg_id": hmg_id, "sw_version": sw_version}))

    def announce(self, what: str) -> None:
        self.request("announce", {"what": what})

    def fault(self, kind: str, **args) -> int:
        """Arms a fault (parameters as documented; `as_=` for "as"); returns its id."""
        return self.request("fault", _args({"kind": kind, **args}))["id"]

    def clear_faults(self, id: int | None = None) -> None:  # noqa: A002 - named as the argument
        self.request("clear_faults", _args({"id": id}))

    def clock(self, set: str | None = None, run: bool | None = None,  # noqa: A002 - as the argument
              advance_s: int | None = None) -> dict:
        """Sets, runs, stops or moves the device clock; returns it as `state` shows it."""
        return self.request("clock", _args({"set": set, "run": run, "advance_s": advance_s}))

    def cable_restore(self) -> None:
        self.request("cable_restore")

    def flush_trace(self, timeout: float | None = None) -> None:
        """Has the program write out the trace it holds; returns once it is written.

        Being a round trip, it also brings every event sent before it into `events`.
        """
        self.request("flush_trace", timeout=timeout)

    def wait(self, event: str, name: str | None = None, timeout: float | None = 10.0,
             after_seq: int | None = None) -> dict:
        """The simulator's own wait for such an event (ControlError "timeout" if none).

        Without `after_seq` it looks at the events after the one the previous `wait`
        returned (for the first `wait`, at every event since the start), so an event
        that came while the caller did something else is found all the same. With
        `after_seq` it looks at the events after that seq.
        """
        if after_seq is None:
            after_seq = self._wait_seq
        args = _args({"event": event, "name": name, "after_seq": after_seq,
                      "timeout_ms": None if timeout is None else int(timeout * 1000)})
        reply_timeout = float("inf") if timeout is None else timeout + self.request_timeout
        found = self.request("wait", args, reply_timeout)
        if isinstance(found, dict) and isinstance(found.get("seq"), int):
            self._wait_seq = found["seq"]
        return found

    def reset(self) -> None:
        """Brings the device back to its start (memory, identity, clock, faults, line)."""
        self.request("reset")
        # The reset event came before the reply: a wait without after_seq looks after it.
        with self._lock:
            self._wait_seq = self.last_seq

    def quit(self, switch_off: bool = False) -> int | None:
        """Ends the program as `quit` does; returns its exit status (None when attached)."""
        self.request("quit", _args({"switch_off": switch_off or None}))
        return self._wait_end()

    # --- internals --------------------------------------------------------------------------

    def _send(self, data: bytes) -> None:
        if self.attached:
            if self._sock is None:
                raise ValueError("the client is closed")
            self._sock.sendall(data)
            return
        # An unbuffered pipe may take a long request in parts.
        view = memoryview(data)
        while view:
            view = view[self.process.stdin.write(view):]

    def _wait_end(self) -> int | None:
        if self.process is None:  # attached: the end of the connection
            deadline = time.monotonic() + self.end_timeout
            with self._lock:
                while not self._stdout_done and time.monotonic() < deadline:
                    self._lock.wait(deadline - time.monotonic())
            return None
        # The program was asked to end, or has begun to: a loaded machine may take a while.
        try:
            return self.process.wait(self.request_timeout)
        except subprocess.TimeoutExpired:
            return self.process.poll()

    def _raise_ended(self, what: str = "the simulator ended") -> None:
        if self.process is None:
            raise SimulatorEnded(None, "", f"{what} ({self.control}: the connection closed)")
        try:
            self.process.wait(self.request_timeout)
        except subprocess.TimeoutExpired:
            pass
        # Give the stderr reader a moment to take the last lines.
        for thread in self._threads[1:]:
            thread.join(1)
        raise SimulatorEnded(self.process.poll(), self.stderr_tail(), what)

    def _read_stdout(self, stream) -> None:
        try:
            while True:
                line = stream.readline(MAX_LINE)
                if not line:
                    break
                if not line.endswith(b"\n") and len(line) >= MAX_LINE:
                    while line and not line.endswith(b"\n"):  # too long: dropped whole
                        line = stream.readline(MAX_LINE)
                    continue
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(message, dict) or isinstance(message.get("id"), (list, dict)):
                    continue
                with self._lock:
                    if "event" in message:
                        self._events.append(message)
                        self.last_seq = message.get("seq", self.last_seq)
                    elif "hello" in message and self.greeting is None:
                        self.greeting = message
                    elif message.get("id") in self._pending:  # else late: dropped
                        self._replies[message["id"]] = message
                    elif message.get("id") is None and "error" in message and len(
                            self._pending) == 1:
                        # A request whose id could not be read: the one outstanding.
                        self._replies[next(iter(self._pending))] = message
                    self._lock.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            if self.attached:
                stream.close()
            with self._lock:
                self._stdout_done = True
                self._lock.notify_all()

    def _read_stderr(self, stream) -> None:
        try:
            while True:
                line = stream.readline(STDERR_LINE)
                if not line:
                    break
                with self._lock:
                    self._stderr.append(line.decode("utf-8", "replace").rstrip("\r\n"))
        except (OSError, ValueError):
            pass

