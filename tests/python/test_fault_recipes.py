"""The recipes of docs/fault-recipes.md: each one provokes a fault with the plugin's
fixtures and shows what examples/hmg_pc_client.py does about it. The page shows
these tests' code; test_recipes_page_shows_this_code keeps the two the same.
"""

import re
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_DIR

ROOT = PACKAGE_DIR.parent
sys.path.insert(0, str(ROOT / "examples"))

from hmg_pc_client import (  # noqa: E402  (the example is no installed package)
    ChecksumError,
    CutShort,
    DeviceError,
    DeviceOff,
    HmgClient,
    LineLost,
    NoAnswer,
    crc16_arc,
)

TIME = "2026-07-01T09:30:15"  # a fixed time: the same block and checksum every run


@pytest.fixture
def pc(hmg):
    """The example client on hmg's cable: a gap of 2 s ends an answer, 3 retries."""
    with HmgClient(hmg.pc_port, timeout=2.0, retries=3) as client:
        yield client


@pytest.fixture
def two_measurements(hmg):
    hmg.add_measurement(lactate=2.3, time=TIME, notify=False)
    hmg.add_measurement(lactate=4.7, temperature=23, time=TIME, notify=False)
    return [2.3, 4.7]


def lactates(records):
    return [record.lactate for record in records]


# --- recipe: a bad checksum ------------------------------------------------------------


@pytest.mark.parametrize("mode", ["flip", "zero", "swap"])
def test_bad_checksum_is_asked_for_again(hmg, pc, two_measurements, mode):
    hmg.fault("crc", on="putmdata", mode=mode)
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == ["ChecksumError"]


def test_a_dump_that_never_checks_out_is_an_error_not_data(hmg, pc, two_measurements):
    hmg.fault("crc", on="putmdata", count=pc.retries + 1)
    with pytest.raises(ChecksumError):
        pc.read_memory()
    assert pc.problems == ["ChecksumError"] * (pc.retries + 1)


# --- recipe: a dump cut short ----------------------------------------------------------


def test_dump_cut_short_is_asked_for_again(hmg, pc, two_measurements):
    hmg.fault("truncate", on="putmdata", after=1000)
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == ["CutShort"]


# --- recipe: no answer -----------------------------------------------------------------


def test_no_answer_is_asked_for_again(hmg, pc, two_measurements):
    hmg.fault("silence", on="putmdata")
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == ["NoAnswer"]


def test_a_device_that_stays_silent_is_given_up(hmg, pc):
    hmg.fault("silence", on="puthmgid", count=pc.retries + 1)
    with pytest.raises(NoAnswer):
        pc.identity()
    assert pc.problems == ["NoAnswer"] * (pc.retries + 1)


# --- recipe: a late answer -------------------------------------------------------------


def test_late_answer_is_taken_when_it_comes(hmg, pc):
    hmg.set_identity(hmg_id="LATE000001", sw_version="1.07")
    hmg.fault("delay", on="puthmgid", ms=3000)  # later than the client's time-out
    assert pc.identity() == ("LATE000001", 107)
    assert pc.problems[:1] == ["NoAnswer"]
    # The answer to the repeated request, when it comes, does not confuse the next one.
    pc.ping()


def test_a_little_late_is_no_fault(hmg, pc):
    hmg.fault("delay", on="puthmgid", ms=300)
    pc.identity()
    assert pc.problems == []


# --- recipe: an answer split in two ----------------------------------------------------


def test_answer_split_in_two_is_put_together(hmg, pc, two_measurements):
    hmg.fault("split", on="putmdata", at=8, gap_ms=500)
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == []


def test_a_gap_longer_than_the_time_out_cuts_the_answer(hmg, pc, two_measurements):
    hmg.fault("split", on="putmdata", at=100, gap_ms=4000)
    assert lactates(pc.records()) == two_measurements
    assert pc.problems[:1] == ["CutShort"]


# --- recipe: junk before the answer ----------------------------------------------------


def test_junk_before_the_answer_is_skipped(hmg, pc, two_measurements):
    hmg.fault("junk", on="putmdata", hex="00FF0D0A")
    assert lactates(pc.records()) == two_measurements
    assert (pc.problems, pc.junk_bytes) == ([], 4)


# --- recipe: the wrong answer ----------------------------------------------------------


def test_wrong_answer_is_asked_for_again(hmg, pc, two_measurements):
    hmg.fault("wrong_answer", on="putmdata", as_="puthmgid")
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == ["WrongAnswer"]


# --- recipe: the cable pulled mid-dump and put back ------------------------------------


def test_cable_pulled_mid_dump_and_put_back(hmg, pc, two_measurements):
    hmg.fault("cable_cut", on="putmdata", after=1000, ms=500)
    assert lactates(pc.records()) == two_measurements
    assert (pc.problems, pc.reconnects) == (["LineLost"], 1)
    cable = [event["cut"] for event in hmg.events if event["event"] == "cable"]
    assert cable == [True, False]


def test_cable_put_back_by_hand(hmg, pc, two_measurements):
    seq = hmg.last_seq
    hmg.fault("cable_cut")  # at once, until cable_restore
    hmg.wait("cable", after_seq=seq)
    pc.reconnect_timeout = 0.2
    with pytest.raises(LineLost):  # gone for longer than the client waits
        pc.read_memory()
    hmg.cable_restore()
    assert lactates(pc.records()) == two_measurements
    assert pc.reconnects == 1


# --- recipe: a slow or noisy line ------------------------------------------------------


def test_slow_line_still_delivers_the_dump(hmg, pc, two_measurements):
    # 3512 bytes at 9600 baud take 3.7 s: the client waits for gaps, not for a total.
    hmg.fault("slow_line", baud=9600)
    assert lactates(pc.records()) == two_measurements
    assert pc.problems == []


def test_noisy_line_yields_the_true_dump_or_none(hmg, pc, two_measurements):
    hmg.fault("noise", ber=0.00002, seed=7)
    pc.retries = 10
    assert lactates(pc.records()) == two_measurements


def test_very_noisy_line_gives_an_error_never_wrong_data(hmg, pc, two_measurements):
    hmg.fault("noise", ber=0.01, seed=7)
    pc.retries = 1
    with pytest.raises(DeviceError) as raised:
        pc.read_memory()
    assert isinstance(raised.value, (ChecksumError, CutShort, NoAnswer))


# --- recipe: the device switched off ---------------------------------------------------


def test_switched_off_device_is_not_asked_again(hmg, pc):
    hmg.quit(switch_off=True)
    with pytest.raises(DeviceOff):
        pc.identity()
    assert pc.switched_off
    with pytest.raises(DeviceError):  # and it stays off: no endless reconnecting
        pc.identity()


# --- the client's own parts and the page -----------------------------------------------


def test_crc16_arc_check_value():
    assert crc16_arc(b"123456789") == 0xBB3D
    assert crc16_arc(bytes(3500)) == 0


def test_recipes_page_shows_this_code():
    page = (ROOT / "docs" / "fault-recipes.md").read_text(encoding="utf-8")
    source = Path(__file__).read_text(encoding="utf-8")
    fences = re.findall(r"```python\n(.*?)```", page, re.S)
    assert fences, "no python fence in docs/fault-recipes.md"
    for fence in fences:
        assert fence in source, f"docs/fault-recipes.md shows code this file lacks:\n{fence}"
