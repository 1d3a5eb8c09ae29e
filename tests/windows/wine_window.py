"""The Windows program's window under Wine, on a virtual screen (Xvfb), driven by
control id through window messages as UI automation drives it on Windows.

    wine_window.py WINDOWS_EXE WINDOW_DRIVER_EXE WINE_RUN_SH

COM1 of a throw-away prefix leads to a pseudo-terminal of this machine, whose
master plays the PC. The driver types 2,5 into the lactate edit, clicks
"Messung hinzufügen", reads list 1014 and the detail labels, and types a new
HMG-ID; the PC then gets menotify, a checksummed dump holding the new
measurement and the new HMG-ID, and swhmgoff when the driver clicks Exit.
A second run ends with Escape: the PC gets nothing.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from wine_end_to_end import Pc, Program
from wine_support import (BLOCK_SIZE, DUMP_SIZE, SKIP, check, crc16_arc, find_wine, stop,
                          summary, wine_environment)

RECORD_SIZE = 14


def start_screen():
    """Xvfb on a display it picks itself; (process, display) or (None, None)."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        return None, None
    read_end, write_end = os.pipe()
    process = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0",
                                "1024x768x24", "-nolisten", "tcp"],
                               pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 60
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        stop(process)
        return None, None
    return process, ":" + number.strip().decode()


def drive(wine, driver, env, *args):
    result = subprocess.run([wine, driver, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=300)
    values = {}
    for line in result.stdout.decode("utf-8", errors="replace").splitlines():
        name, _, value = line.partition("=")
        values[name] = values[name] + "; " + value if name in values else value
    return result.returncode, values


def run_window(wine, windows_exe, env, pc):
    program = Program([wine, windows_exe, "--port", "COM1"], env)
    if not check(program.wait_for_stderr(b"COM1 opened", 180), "the window's port opened"):
        print(program.stderr.decode(errors="replace"))
        program.stop()
        return None
    return program


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    windows_exe, driver, wine_run = argv[1:]
    wine = find_wine()
    if wine is None:
        print("SKIP: wine64 is not installed (scripts/windows.sh installs it)")
        return SKIP
    for path in (windows_exe, driver):
        if not os.path.isfile(path):
            print("SKIP: no Windows build at " + path + " (scripts/windows.sh builds it)")
            return SKIP
    screen, display = start_screen()
    if screen is None:
        print("SKIP: no Xvfb (scripts/install-deps.sh windows installs it)")
        return SKIP

    work = tempfile.mkdtemp(prefix="hmg-wine-window-")
    prefix = os.path.join(work, "prefix")
    env, wineserver = wine_environment(prefix)
    pc = Pc()
    program = None
    try:
        subprocess.run([wine_run, "--prefix", prefix, "--init"], env=env, check=True)
        subprocess.run([wine, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1",
                        "/t", "REG_SZ", "/d", pc.slave_path, "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wineserver, "-w"], env=env, check=True)  # mapped at the next start
        shown = dict(env, DISPLAY=display)

        program = run_window(wine, windows_exe, shown, pc)
        if program is None:
            return 1
        status, values = drive(wine, driver, shown, "rects")
        check(status == 0 and values.get("rects_checked") == "37",
              "the rectangles of the 37 controls with an id read (%s)"
              % values.get("rects_checked"))
        check(values.get("base_units", "0,0").split(",")[0] != "0"
              and values.get("base_units", "0,0").split(",")[1] != "0",
              "the client area is 436 x 242 dialog units (%s)" % values.get("base_units"))
        check("rect_mismatch" not in values,
              "each control where the table puts it (%s)" % values.get("rect_mismatch"))
        check(values.get("icon") == "9:48,32,16",
              "icon 128: nine images, at 48, 32 and 16 pixels (%s)" % values.get("icon"))
        check(values.get("version") == "1.0.6.0",
              "the program's version resource (%s)" % values.get("version"))
        status, values = drive(wine, driver, shown, "add", "2,5", "4711")
        check(status == 0 and values.get("window") == "found", "the driver found the window")
        check(values.get("rows") == "1", "list 1014 holds one row (%s)" % values.get("rows"))
        check(values.get("last_row") == "1", "its text is the number 1")
        check(values.get("detail_id") == "1", "detail ID 1")
        check(values.get("detail_lactate") == "2.5 mmol/l",
              "detail lactate %r" % values.get("detail_lactate"))
        check(values.get("detail_type") == "Einzelmessung", "detail type")
        check(values.get("next_id") == "2", "the ID field shows the next number")
        check(values.get("hmg_id") == "4711", "the HMG-ID field")

        check(pc.read(8, 60) == b"menotify", "the PC was told of the measurement")
        dump = pc.ask(b"getmdata", DUMP_SIZE)
        check(len(dump) == DUMP_SIZE and dump[:8] == b"putmdata", "a dump")
        block = dump[8:8 + BLOCK_SIZE]
        crc = crc16_arc(block)
        check(dump[8 + BLOCK_SIZE:] == bytes([crc & 0xFF, crc >> 8, 0, 0]), "its checksum")
        records = [block[i:i + RECORD_SIZE] for i in range(0, BLOCK_SIZE, RECORD_SIZE)]
        stored = [r for r in records if r[4] & 0x0F]
        check(len(stored) == 1 and stored[0][5] | stored[0][6] << 8 == 25,
              "the dump holds the new measurement, 2.5 mmol/l")
        identity = pc.ask(b"gethmgid", 21)
        check(identity[:8 + 10] == b"puthmgid" + b"4711".ljust(10, b"\0"),
              "the PC reads the new HMG-ID (%r)" % identity)

        status, _ = drive(wine, driver, shown, "exit")
        check(pc.read(8, 60) == b"swhmgoff", "Exit switches the device off")
        check(program.process.wait(timeout=120) == 0, "the program ends after Exit")
        program = None

        program = run_window(wine, windows_exe, shown, pc)
        if program is None:
            return 1
        status, _ = drive(wine, driver, shown, "escape")
        check(program.process.wait(timeout=120) == 0, "the program ends after Escape")
        program = None
        ready, _, _ = select.select([pc.master], [], [], 0)
        check(not ready, "Escape sends nothing")
    finally:
        if program is not None:
            program.stop()
        pc.close()
        subprocess.run([wineserver, "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run([wine_run, "--prefix", prefix, "--remove"], env=env)
        shutil.rmtree(work, ignore_errors=True)
        stop(screen)
    return summary("the window under Wine")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
