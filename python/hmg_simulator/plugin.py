"""pytest fixtures for hmg-simulator: `hmg`, `hmg_factory`, `hmg_pc`.

Each simulator lives in a temporary folder of its own and traces into the test's
tmp_path, so tests run side by side (pytest-xdist) share no path. A failing test's
report carries the simulator's last events and its traffic trace.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from .client import Simulator

REPORT_EVENTS = 50
REPORT_TRACE_LINES = 200
REPORT_TRACE_BYTES = 256 * 1024

_simulators_key = pytest.StashKey[list]()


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
    parser.addini("hmg_program", "hmg-simulator executable", default=None)
    parser.addini("hmg_device", "the real device's port, as --hmg-device", default=None)
    parser.addini("hmg_line_speed", "pace of the virtual cable: wire or fast", default=None)


def pytest_configure(config):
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


@pytest.fixture
def hmg(hmg_factory) -> Simulator:
    """A fresh simulator for this test."""
    return hmg_factory()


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


def _wrong_line_settings(simulators) -> str | None:
    """Why the PC's line would fail against the device, from the line_settings events."""
    for simulator in simulators:
        for event in simulator.events:
            if event.get("event") == "line_settings" and not event.get("match", True):
                return (f"the PC opened {event.get('port')} at {event.get('pc')}; the device "
                        f"listens at {event.get('device')} only and would not understand it "
                        "(mark the test hmg_line_settings_ok if this is intended)")
    return None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.passed and not item.get_closest_marker(
            "hmg_line_settings_ok"):
        reason = _wrong_line_settings(item.stash.get(_simulators_key, []))
        if reason:
            # Passed against the simulator, but would fail against the device.
            report.outcome = "failed"
            report.longrepr = reason
    if not report.failed or report.when == "teardown":
        return
    simulators = item.stash.get(_simulators_key, [])
    for number, simulator in enumerate(simulators, 1):
        label = "hmg" if len(simulators) == 1 else f"hmg {number}"
        events = simulator.events[-REPORT_EVENTS:]
        report.sections.append(
            (f"{label} events (last {REPORT_EVENTS})",
             "\n".join(json.dumps(event) for event in events) or "(none)"))
        if simulator.trace is not None:
            report.sections.append((f"{label} trace ({simulator.trace})",
                                    _tail(simulator.trace, REPORT_TRACE_LINES)))
        stderr = simulator.stderr_tail()
        if stderr:
            report.sections.append((f"{label} stderr", stderr))
