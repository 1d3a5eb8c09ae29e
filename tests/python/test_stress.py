"""Fifty short tests, each with simulators of its own, meant for `pytest -n 8`
(xdist_leaves_nothing.py runs them so and checks that nothing is left behind).

Each test gives its device an identity of its own and checks that its PC end
answers with exactly that one: a path, a link or a channel shared between two
workers' simulators would show as another test's identity or a failed start.
"""

import pytest

from hmg_simulator import ControlError

RUNS = 50


def identity(port) -> bytes:
    port.write(b"gethmgid")
    return port.read(21)


@pytest.mark.parametrize("run", range(RUNS), ids=lambda run: f"run{run:02d}")
def test_own_device(hmg_factory, run):
    hmg_ids = [f"STRESS{run:04d}"] + ([f"OTHER{run:05d}"] if run % 5 == 0 else [])
    devices = [hmg_factory(hmg_id=hmg_id, line_speed="fast") for hmg_id in hmg_ids]
    assert len({device.pc_port for device in devices}) == len(devices)
    ports = [device.open_pc() for device in devices]
    for port, hmg_id in zip(ports, hmg_ids):
        assert identity(port) == f"puthmgid{hmg_id}106".encode()

    device, port = devices[0], ports[0]
    if run % 3 == 0:  # the control channel's errors stay with this device
        with pytest.raises(ControlError) as raised:
            device.add_measurement(lactate=-1)
        assert raised.value.code == "bad-argument"
    number = device.add_measurement(lactate=run / 10, notify=False)["number"]
    assert number == 1
    seq = device.last_seq
    port.write(b"getmdata")
    answer = port.read(3512)
    assert answer[:8] == b"putmdata" and len(answer) == 3512
    device.wait("answer", name="putmdata", after_seq=seq)
    if run % 7 == 0:  # and one ends by quit, before the fixture would end it
        assert device.quit() == 0
