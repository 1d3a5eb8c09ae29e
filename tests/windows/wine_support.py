"""What the tests of the Windows program under Wine share: the device's numbers, the
memory image, finding Wine, a throw-away prefix, and checks that are counted."""

import os
import shutil
import signal
import struct
import subprocess

SKIP = 77
BLOCK_SIZE = 3500
IMAGE_SIZE = 3523
DUMP_SIZE = 8 + BLOCK_SIZE + 4
HMG_ID = b"4711"
VERSION = 203
IDENTITY = b"puthmgid" + HMG_ID.ljust(10, b"\0") + b"%03d" % VERSION

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def crc16_arc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def image_file(block):
    trailer = struct.pack("<ii", 0, 0) + HMG_ID.ljust(11, b"\0") + struct.pack("<i", VERSION)
    data = bytes(block) + trailer
    assert len(data) == IMAGE_SIZE
    return data


def find_wine():
    for name in ("wine64", "wine"):
        path = shutil.which(name)
        if path:
            return path
    if os.access("/usr/lib/wine/wine64", os.X_OK):
        return "/usr/lib/wine/wine64"
    return None


def wine_environment(prefix):
    """The environment for a throw-away prefix (no display, the machine's own zone),
    and the wineserver that ends it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TZ", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree=;mshtml=")
    return env, shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def stop(process):
    """Ends a program started in a session of its own, and all it started."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def summary(what):
    print(what + ": " + ("%d checks failed" % len(failures) if failures
                         else "all checks passed"))
    return 1 if failures else 0
