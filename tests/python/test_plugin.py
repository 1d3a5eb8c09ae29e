"""The pytest plugin as its users meet it: test files run by pytest in a child process."""

import json
import os

import pytest

PLUGIN = ("-p", "hmg_simulator.plugin", "-p", "no:cacheprovider")

# Each test file below writes what it started to record.json, so that this side
# can check afterwards that nothing of it is left.
RECORD = """
import json, os
from pathlib import Path

def record(*simulators):
    Path("record.json").write_text(json.dumps(
        [{"pid": s.process.pid, "pc_port": s.pc_port, "tmpdir": s.tmpdir} for s in simulators]))
"""


def assert_nothing_left(path):
    for started in json.loads((path / "record.json").read_text()):
        with pytest.raises(ProcessLookupError):
            os.kill(started["pid"], 0)
        assert not os.path.lexists(started["pc_port"])
        assert not os.path.exists(started["tmpdir"])


def run(pytester, *args):
    return pytester.runpytest_subprocess(*PLUGIN, *args, timeout=300)


def test_fixtures_give_fresh_simulators_and_an_open_pc_port(pytester):
    pytester.makeconftest(RECORD)
    pytester.makepyfile("""
        from conftest import record

        def test_hmg_pc(hmg, hmg_pc):
            record(hmg)
            hmg_pc.write(b"gethmgid")
            assert hmg_pc.read(18) == b"puthmgid0000102031"
            hmg.add_measurement(lactate=1.0, notify=False)

        def test_fresh_each_time(hmg):
            assert hmg.state()["measurements"] == []

        def test_factory(hmg_factory):
            first = hmg_factory(hmg_id="FIRST")
            second = hmg_factory(hmg_id="SECOND", line_speed="fast")
            record(first, second)
            assert first.pc_port != second.pc_port
            assert [s.state()["hmg_id"] for s in (first, second)] == ["FIRST", "SECOND"]
            assert second.greeting["hello"]["line_speed"] == "fast"
    """)
    result = run(pytester)
    result.assert_outcomes(passed=3)
    assert_nothing_left(pytester.path)


LINE_SPEED_TEST = """
    import os

    def test_line_speed(hmg):
        assert hmg.greeting["hello"]["line_speed"] == os.environ["EXPECTED"]
"""


@pytest.mark.parametrize(
    "ini, args, expected",
    [
        (None, [], "wire"),
        (None, ["--hmg-line-speed", "fast"], "fast"),
        ("fast", [], "fast"),
        ("fast", ["--hmg-line-speed", "wire"], "wire"),
    ],
    ids=["default", "option", "ini", "option-over-ini"],
)
def test_line_speed_option_and_ini(pytester, monkeypatch, ini, args, expected):
    if ini:
        pytester.makeini(f"[pytest]\nhmg_line_speed = {ini}\n")
    pytester.makepyfile(LINE_SPEED_TEST)
    monkeypatch.setenv("EXPECTED", expected)
    run(pytester, *args).assert_outcomes(passed=1)


@pytest.mark.parametrize("how", ["option", "ini"])
def test_program_option_and_ini(pytester, monkeypatch, program, how):
    monkeypatch.delenv("HMG_SIMULATOR")
    monkeypatch.setenv("PATH", "/nonexistent")
    pytester.makepyfile("""
        def test_started(hmg):
            assert hmg.state()["hmg_id"] == "0000102031"
    """)
    if how == "ini":
        pytester.makeini(f"[pytest]\nhmg_program = {program}\n")
        run(pytester).assert_outcomes(passed=1)
    else:
        run(pytester, f"--hmg-program={program}").assert_outcomes(passed=1)
    # Without it, the fixture says what is missing.
    if how == "option":
        result = run(pytester)
        result.assert_outcomes(errors=1)
        result.stdout.fnmatch_lines(["*hmg-simulator: not on PATH*"])


def test_failing_test_reports_events_and_trace_and_is_cleaned_up(pytester):
    pytester.makeconftest(RECORD)
    pytester.makepyfile("""
        from conftest import record

        def test_fails(hmg, hmg_pc):
            record(hmg)
            hmg.add_measurement(lactate=3.3, notify=False)
            hmg_pc.write(b"gethmgid")
            hmg.wait("answer", name="puthmgid", after_seq=0)
            assert False, "the PC software got it wrong"
    """)
    result = run(pytester)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*- hmg events (last 50) -*",
        '*"event": "measurement_added"*',
        "*- hmg trace (*/test_fails0/hmg1-trace.txt) -*",
        "*PC \N{RIGHTWARDS ARROW} device*command gethmgid",
        # The answer as well, though the trace writes a burst only once it went quiet.
        "*device \N{RIGHTWARDS ARROW} PC*puthmgid*",
    ])
    assert_nothing_left(pytester.path)


def test_passing_test_has_no_sections(pytester):
    pytester.makepyfile("""
        def test_passes(hmg):
            hmg.state()
    """)
    result = run(pytester, "-rA")
    result.assert_outcomes(passed=1)
    assert "hmg events" not in result.stdout.str()


def test_interrupted_test_is_cleaned_up(pytester):
    pytester.makeconftest(RECORD)
    pytester.makepyfile("""
        from conftest import record

        def test_interrupted(hmg_factory):
            record(hmg_factory(), hmg_factory())
            raise KeyboardInterrupt
    """)
    result = run(pytester)
    assert result.ret == pytest.ExitCode.INTERRUPTED
    assert_nothing_left(pytester.path)


def test_side_by_side_under_xdist(pytester):
    # pytest-xdist is one of the test packages (scripts/install-deps.sh test): missing, this fails.
    pytester.makeconftest(RECORD.replace('Path("record.json")',
                                         'Path(f"record-{simulators[0].process.pid}.json")'))
    pytester.makepyfile("""
        import pytest
        from conftest import record

        @pytest.mark.parametrize("n", range(6))
        def test_parallel(hmg, hmg_pc, n):
            record(hmg)
            hmg.set_identity(hmg_id=f"ID{n}")
            hmg_pc.write(b"gethmgid")
            assert hmg_pc.read(11) == f"puthmgidID{n}".encode()
    """)
    result = run(pytester, "-n", "2")
    result.assert_outcomes(passed=6)
    records = list(pytester.path.glob("record-*.json"))
    assert len(records) == 6
    for path in records:
        path.rename(pytester.path / "record.json")
        assert_nothing_left(pytester.path)


def test_a_pc_at_the_wrong_settings_fails_the_test_unless_marked(pytester):
    pytester.makepyfile("""
        import pytest

        def at_9600(hmg):
            with hmg.open_pc(baudrate=9600) as pc:
                pc.write(b"gethmgid")
                assert hmg.wait("line_settings", timeout=30, after_seq=0)["match"] is False

        def test_wrong(hmg):
            at_9600(hmg)

        @pytest.mark.hmg_line_settings_ok
        def test_wrong_on_purpose(hmg):
            at_9600(hmg)

        def test_right(hmg, hmg_pc):
            hmg_pc.write(b"gethmgid")
            assert hmg_pc.read(18) == b"puthmgid0000102031"
    """)
    result = run(pytester, "-rf")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["the PC opened COM1 at 9600 8N1; the device listens at 19200 8N1 "
                                 "only*", "FAILED *::test_wrong"])


@pytest.mark.parametrize("speed", ["wire", "fast"])
def test_wrong_settings_fail_the_test_though_their_event_was_not_read(pytester, speed):
    # The test ends at once: its line_settings event comes after, and is fetched.
    pytester.makepyfile("""
        def test_writes_at_9600_and_ends(hmg):
            with hmg.open_pc(baudrate=9600) as pc:
                pc.write(b"gethmgid")
                assert pc.read(21)

        def test_opens_at_9600_and_ends(hmg):
            hmg.open_pc(baudrate=9600).write(b"gethmgid")
    """)
    result = run(pytester, "-rf", f"--hmg-line-speed={speed}")
    result.assert_outcomes(failed=2)
    result.stdout.fnmatch_lines(["*the PC opened COM1 at 9600 8N1*"])


def test_hmg_device_runs_the_same_tests_against_a_device_through_a_bridge(pytester, program):
    # The "real device" is a second simulator; the bridge cannot tell the difference.
    from hmg_simulator import Simulator

    with Simulator(program=program, hmg_id="REAL-7", line_speed="fast") as device:
        pytester.makepyfile("""
            import pytest
            from hmg_simulator import ControlError

            def test_through_the_bridge(hmg, hmg_pc):
                hmg_pc.write(b"gethmgid")
                assert hmg_pc.read(21) == b"puthmgidREAL-7" + bytes(4) + b"106"
                assert hmg.wait("answer", name="puthmgid", after_seq=0)["bytes"] == 21
                with pytest.raises(ControlError) as refused:
                    hmg.add_measurement(lactate=1.0)
                assert refused.value.code == "bad-state"
                assert "the device is real" in refused.value.text

            @pytest.mark.hmg_simulator_only
            def test_needs_a_simulated_device(hmg):
                hmg.add_measurement(lactate=1.0)
        """)
        result = run(pytester, f"--hmg-program={program}", f"--hmg-device={device.pc_port}",
                     "-rs")
        result.assert_outcomes(passed=1, skipped=1)
        result.stdout.fnmatch_lines(["*needs a simulated device; the tests run against the real "
                                     "device on*"])
