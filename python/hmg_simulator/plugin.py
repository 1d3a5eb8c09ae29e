"""pytest fixtures for hmg-simulator: `hmg`, `hmg_factory`, `hmg_pc`.

Each simulator lives in a temporary folder of its own and traces into the test's
tmp_path, so tests run side by side (pytest-xdist) share no path. After each test
the plugin catches up with every simulator (a round trip that also writes out its
trace) before it judges the PC's line settings; a failing test's report carries the
simulator's last events and its traffic trace.

With --hmg-attach (ini hmg_attach, env HMG_ATTACH) `hmg` is a running simulator
instead, reset before each test; under pytest-xdist one of a comma-separated list
per worker.

With --hmg-device PORT (ini hmg_device) every simulator started is a bridge to
the real device on PORT; tests marked hmg_simulator_only are skipped.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from .client import Simulator

REPORT_EVENTS = 50
REPORT_TRACE_LINES = 200
REPORT_TRACE_BYTES = 256 * 1024
CATCH_UP_TIMEOUT = 10.0  # seconds; bounds a stopped simulator's hold on the report

_simulators_key = pytest.StashKey[list]()
_since_key = pytest.StashKey[dict]()  # id(simulator): the last seq before the test


def pytest_addoption(parser):
    group = parser.getgroup("hmg", "hmg-simulator")
    group.addoption("--hmg-program", default=None,
                    help="hmg-simulator executable (default: ini hmg_program, HMG_SIMULATOR, PATH)")
    group.addoption("--hmg-line-speed", default=None, choices=("wire", "fast"),
                    help="pace of the virtual cable (default: ini hmg_line_speed, else wire)")
    group.addoption("--hmg-device", default=None, metavar="PORT",
                    help="run against the real device on PORT (a serial port path, COMn on "
                         "Windows) through a bridge instead of a simulated device; tests marked "
                         "hmg_simulator_only are skipped (default: ini hmg_device)")
    group.addoption("--hmg-attach", default=None, metavar="TARGET[,TARGET...]",
                    help="let `hmg` attach to a running simulator's control channel "
                    "(unix:PATH or tcp:HOST:PORT) and reset it before each test instead of "
                    "starting one; under pytest-xdist one per worker, comma-separated "
                    "(default: ini hmg_attach, env HMG_ATTACH)")
    group.addoption("--hmg-attach-pc", default=None, metavar="URL[,URL...]",
                    help="the attached device's PC end as reached from here (a container's "
                    "published port: rfc2217://127.0.0.1:4001), one per --hmg-attach target "
                    "(default: ini hmg_attach_pc, env HMG_ATTACH_PC, else the one it names)")
    parser.addini("hmg_program", "hmg-simulator executable", default=None)
    parser.addini("hmg_device", "the real device's port, as --hmg-device", default=None)
    parser.addini("hmg_line_speed", "pace of the virtual cable: wire or fast", default=None)
    parser.addini("hmg_attach", "running simulators to attach to, comma-separated", default=None)
    parser.addini("hmg_attach_pc", "their PC ends as reached from here, comma-separated",
                  default=None)


def pytest_configure(config):
    targets = _list(config, "attach")
    workers = _workers(config)
    if targets and workers is not None and workers > len(targets):
        # Two workers on one device would reset it under each other's tests.
        raise pytest.UsageError(f"--hmg-attach names {len(targets)} devices for {workers} "
                                "pytest-xdist workers; give one device per worker")
    if targets and _setting(config, "device"):
        raise pytest.UsageError("--hmg-device starts its own bridges; not with --hmg-attach")
    config.addinivalue_line(
        "markers", "hmg_simulator_only: needs a simulated device (its memory, identity, clock); "
        "skipped when the tests run against a real device (--hmg-device)")
    config.addinivalue_line(
        "markers", "hmg_line_settings_ok: the PC may open the line with settings the device "
        "would not understand (19200 8N1 is all it hears)")


def _setting(config, name: str):
    return config.getoption(f"--hmg-{name.replace('_', '-')}") or config.getini(f"hmg_{name}") or None


def pytest_runtest_setup(item):
    device = _setting(item.config, "device")
    if device and item.get_closest_marker("hmg_simulator_only"):
        pytest.skip(f"needs a simulated device; the tests run against the real device on {device}")


def _list(config, name: str) -> list[str]:
    text = _setting(config, name) or os.environ.get(f"HMG_{name.upper()}") or ""
    return [item.strip() for item in text.split(",") if item.strip()]


def _workers(config) -> int | None:
    """How many pytest-xdist workers run the tests, when known (None without xdist)."""
    count = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if count and count.isdigit():
        return int(count)
    numprocesses = getattr(config.option, "numprocesses", None)
    return numprocesses if isinstance(numprocesses, int) and numprocesses > 0 else None


def _attach_target(config) -> tuple[str, str | None] | None:
    """This worker's device and its PC end, or None when `hmg` starts simulators."""
    targets = _list(config, "attach")
    if not targets:
        return None
    pcs = _list(config, "attach_pc")
    if pcs and len(pcs) != len(targets):
        raise pytest.UsageError(f"--hmg-attach-pc names {len(pcs)} PC ends for "
                                f"{len(targets)} --hmg-attach devices")
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0
    return targets[index], (pcs[index] if pcs else None)


@pytest.fixture
def hmg_factory(request, tmp_path):
    """Starts simulators: hmg_factory(load=..., faults=[...], ...); all end after the test.

    Each one traces the line into the test's tmp_path (hmg1-trace.txt, ...). With
    --hmg-device each one is a bridge to that device instead: the PC's end, trace,
    events and faults as before; what only a simulator can do raises ControlError
    (bad-state).
    """
    config = request.config
    simulators: list[Simulator] = request.node.stash.setdefault(_simulators_key, [])

    def start(**options) -> Simulator:
        options.setdefault("program", _setting(config, "program"))
        options.setdefault("line_speed", _setting(config, "line_speed"))
        options.setdefault("trace", tmp_path / f"hmg{len(simulators) + 1}-trace.txt")
        device = _setting(config, "device")
        if device:
            bridge = f"{options.get('port', 'COM1')}={device}"
            options["extra_args"] = [*options.get("extra_args", ()), "--bridge", bridge]
        simulator = Simulator(**options)
        simulators.append(simulator)
        return simulator.start()

    yield start
    errors = []
    for simulator in reversed(simulators):
        try:
            simulator.close()
        except Exception as error:  # end the others all the same
            errors.append(error)
    if errors:
        raise errors[0]


@pytest.fixture(scope="session")
def _hmg_attached(request):
    """The running simulator this worker attaches to (one connection for the session)."""
    target = _attach_target(request.config)
    if target is None:
        yield None
        return
    control, pc = target
    simulator = Simulator.attach(control, pc)
    try:
        yield simulator
    finally:
        simulator.close()


@pytest.fixture
def hmg(request, _hmg_attached) -> Simulator:
    """A fresh simulator for this test: started, or with --hmg-attach the running one, reset."""
    if _hmg_attached is None:
        yield request.getfixturevalue("hmg_factory")()
        return
    simulator = _hmg_attached
    simulator.reset()
    request.node.stash.setdefault(_simulators_key, []).append(simulator)
    request.node.stash.setdefault(_since_key, {})[id(simulator)] = simulator.last_seq
    try:
        yield simulator
    finally:
        simulator.close_pc_ports()  # the next test's PC opens it afresh


@pytest.fixture
def hmg_pc(hmg):
    """The PC end of `hmg`'s cable, open at 19200 8N1 (pyserial)."""
    return hmg.open_pc()


def _tail(path: Path, lines: int) -> str:
    """The last lines of the trace (UTF-8 text), read from its end only."""
    try:
        with open(path, "rb") as file:
            file.seek(max(0, file.seek(0, 2) - REPORT_TRACE_BYTES))
            text = file.read().decode("utf-8", "replace").splitlines()
    except OSError as error:
        return f"(no trace: {error})"
    return "\n".join(text[-lines:]) or "(empty)"


def _events(item, simulator) -> list[dict]:
    """The simulator's events during this test (an attached one's began before it)."""
    since = item.stash.get(_since_key, {}).get(id(simulator), 0)
    return [event for event in simulator.events if event.get("seq", 0) > since]


def _wrong_line_settings(item, simulators) -> str | None:
    """Why the PC's line would fail against the device, from the line_settings events."""
    for simulator in simulators:
        for event in _events(item, simulator):
            if event.get("event") == "line_settings" and not event.get("match", True):
                return (f"the PC opened {event.get('port')} at {event.get('pc')}; the device "
                        f"listens at {event.get('device')} only and would not understand it "
                        "(mark the test hmg_line_settings_ok if this is intended)")
    return None


def _catch_up(simulators) -> None:
    """Brings every event up to now to this side and has the trace written out.

    The reply to the request comes after every event sent before it, since the channel
    answers in order; a simulator that ended or does not answer in time is left as it is.
    """
    for simulator in simulators:
        if simulator.returncode is not None or simulator.greeting is None:
            continue
        try:
            simulator.flush_trace(timeout=CATCH_UP_TIMEOUT)
        except Exception:  # the report shows what there is
            pass


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    simulators = item.stash.get(_simulators_key, [])
    if report.when == "call" or (report.failed and report.when != "teardown"):
        _catch_up(simulators)
    if report.when == "call" and report.passed and not item.get_closest_marker(
            "hmg_line_settings_ok"):
        reason = _wrong_line_settings(item, simulators)
        if reason:
            # Passed against the simulator, but would fail against the device.
            report.outcome = "failed"
            report.longrepr = reason
    if not report.failed or report.when == "teardown":
        return
    for number, simulator in enumerate(simulators, 1):
        label = "hmg" if len(simulators) == 1 else f"hmg {number}"
        events = _events(item, simulator)[-REPORT_EVENTS:]
        report.sections.append(
            (f"{label} events (last {REPORT_EVENTS})",
             "\n".join(json.dumps(event) for event in events) or "(none)"))
        if simulator.trace is not None:
            report.sections.append((f"{label} trace ({simulator.trace})",
                                    _tail(simulator.trace, REPORT_TRACE_LINES)))
        stderr = simulator.stderr_tail()
        if stderr:
            report.sections.append((f"{label} stderr", stderr))
