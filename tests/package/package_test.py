#!/usr/bin/env python3
"""Builds the Debian packages with scripts/package.sh and checks them as a user
meets them: control fields, contents, desktop entry, man page, the installed
program itself (unpacked with dpkg -x) answering a PC over a pseudo-terminal, and
the Python package installed by dpkg into a root of its own, used by Debian's
python3 and pytest.

Exit status 77 (skipped) when dpkg-deb is missing. Standard library only.

    package_test.py --source-dir DIR --version X.Y.Z [--packages DIR]

--packages checks .deb files built before instead of building them.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

SKIP = 77
FULL = "hmg-simulator"
HEADLESS = "hmg-simulator-headless"
PYTHON_PACKAGE = "python3-hmg-simulator"
DEBIAN_PYTHON = "/usr/bin/python3"
DEADLINE = 20.0  # seconds for anything the simulator is waited for

# What each package must hold (dpkg-deb -c paths); the documents may grow beyond these.
COMMON_FILES = {
    "./usr/bin/hmg-simulator",
    "./usr/share/man/man1/hmg-simulator.1.gz",
    "./usr/share/doc/hmg-simulator/README.md",
}
WINDOW_FILES = {
    "./usr/libexec/hmg-simulator/hmg-simulator-window",
    "./usr/share/applications/hmg-simulator.desktop",
    "./usr/share/icons/hicolor/48x48/apps/hmg-simulator.png",
    "./usr/share/icons/hicolor/scalable/apps/hmg-simulator.svg",
}
EXECUTABLES = {
    "./usr/bin/hmg-simulator",
    "./usr/libexec/hmg-simulator/hmg-simulator-window",
}

MEMORY_BLOCK_SIZE = 3500
RECORD_SIZE = 14
IMAGE_SIZE = 3523
HMG_ID = "0000123456"
SW_VERSION = 107
MDATA_ANSWER_SIZE = 8 + MEMORY_BLOCK_SIZE + 2 + 2


def crc16_arc(data):
    """The PC's CRC-16/ARC, bit by bit (reflected 0x8005, start 0)."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def bcd(value):
    return (value // 10) << 4 | value % 10


def record(number, kind, lactate, temperature, when):
    """One packed measurement: little-endian numbers, kind = status | type << 4 | first << 6
    | last << 7 (status 0 is an empty slot), the time in BCD."""
    second, minute, hour, day, month, year = when
    return bytes([number & 0xFF, number >> 8, 180, 0, kind, lactate & 0xFF, lactate >> 8,
                  temperature, bcd(second), bcd(minute), bcd(hour), bcd(day), bcd(month),
                  bcd(year - 2000)])


def memory_image():
    """A memory image with two measurements, so that the dump and its CRC are not all zero."""
    block = (record(1, 0x41, 23, 22, (30, 20, 10, 5, 3, 2024)) +
             record(2, 0x81, 47, 23, (30, 23, 10, 5, 3, 2024)))
    block += bytes(MEMORY_BLOCK_SIZE - len(block))
    image = bytearray(block)
    image += (0).to_bytes(4, "little")  # step-test phase
    image += (2).to_bytes(4, "little")  # last number
    image += HMG_ID.encode("ascii").ljust(11, b"\0")
    image += SW_VERSION.to_bytes(4, "little")
    assert len(image) == IMAGE_SIZE
    return bytes(image), block


def run(args, **kwargs):
    return subprocess.run(args, check=False, capture_output=True, text=True, **kwargs)


def read_exactly(fd, count, deadline):
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, count - len(data))
            if not chunk:
                break
            data += chunk
    return data


class Simulator:
    """The installed program as a child process, with its output read by line."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.text = {"stdout": "", "stderr": ""}

    def wait_for_line(self, stream_name, pattern):
        stream = getattr(self.process, stream_name)
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            match = re.search(pattern, self.text[stream_name], re.M)
            if match:
                return match
            if self.process.poll() is not None and not select.select([stream], [], [], 0)[0]:
                break
            ready, _, _ = select.select([stream], [], [], 0.2)
            if ready:
                chunk = os.read(stream.fileno(), 4096)
                self.text[stream_name] += chunk.decode("utf-8", "replace")
        raise AssertionError(f"no line matching {pattern!r} on {stream_name}; "
                             f"status {self.process.poll()}, output {self.text}")

    def stop(self):
        """SIGTERM, as a service manager ends it; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        finally:
            self.process.stdout.close()
            self.process.stderr.close()


class PackageTest(unittest.TestCase):
    source_dir = None
    version = None
    packages_dir = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="hmg-package-test-")
        if cls.packages_dir is None:
            cls.packages_dir = os.path.join(cls.work, "packages")
            built = subprocess.run(["bash", os.path.join(cls.source_dir, "scripts/package.sh"),
                                    cls.packages_dir], check=False)
            if built.returncode != 0:
                raise AssertionError(f"scripts/package.sh failed with {built.returncode}")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.arch = arch
        cls.debs = {}
        cls.roots = {}
        for name in (FULL, HEADLESS):
            deb = os.path.join(cls.packages_dir, f"{name}_{cls.version}_{arch}.deb")
            if not os.path.isfile(deb):
                raise AssertionError(f"{deb} was not built; found {os.listdir(cls.packages_dir)}")
            cls.debs[name] = deb
            root = os.path.join(cls.work, "root-" + name)
            extracted = run(["dpkg", "-x", deb, root])
            if extracted.returncode != 0:
                raise AssertionError(f"dpkg -x {deb}: {extracted.stderr}")
            cls.roots[name] = root
        cls.python_deb = os.path.join(cls.packages_dir, f"{PYTHON_PACKAGE}_{cls.version}_all.deb")
        cls.image_path = os.path.join(cls.work, "two.dat")
        image, cls.block = memory_image()
        with open(cls.image_path, "wb") as file:
            file.write(image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name, field):
        return run(["dpkg-deb", "-f", self.debs[name], field]).stdout.strip()

    def program(self, name):
        return os.path.join(self.roots[name], "usr/bin/hmg-simulator")

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["TZ"] = "Europe/Berlin"  # the records' times are local times
        env["XDG_RUNTIME_DIR"] = self.work
        env.update(extra)
        return env

    def test_control_fields(self):
        other = {FULL: HEADLESS, HEADLESS: FULL}
        for name in (FULL, HEADLESS):
            with self.subTest(package=name):
                self.assertEqual(self.field(name, "Package"), name)
                self.assertEqual(self.field(name, "Version"), self.version)
                self.assertEqual(self.field(name, "Architecture"), self.arch)
                self.assertRegex(self.field(name, "Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>\s]+>$")
                summary, _, long_text = self.field(name, "Description").partition("\n")
                self.assertTrue(0 < len(summary) < 80, summary)
                self.assertGreaterEqual(len(long_text.splitlines()), 3, long_text)
                # Both install /usr/bin/hmg-simulator: only one at a time, each replaces the other.
                self.assertIn(other[name], re.split(r",\s*", self.field(name, "Conflicts")))
                self.assertIn(other[name], re.split(r",\s*", self.field(name, "Replaces")))

                depends = [re.split(r"[\s(]", d.strip())[0]
                           for d in self.field(name, "Depends").split(",")]
                self.assertIn("libc6", depends, "shlibdeps did not run")
                self.assertIn("libstdc++6", depends)
                qt = [d for d in depends if "qt" in d.lower()]
                if name == HEADLESS:
                    self.assertEqual(qt, [], "the headless package must not need Qt")
                else:
                    for needed in ("libqt6core6", "libqt6gui6", "libqt6widgets6",
                                   "qt6-qpa-plugins"):
                        self.assertIn(needed, depends)

    def test_contents(self):
        for name in (FULL, HEADLESS):
            with self.subTest(package=name):
                listing = run(["dpkg-deb", "-c", self.debs[name]])
                self.assertEqual(listing.returncode, 0, listing.stderr)
                entries = {}
                for line in listing.stdout.splitlines():
                    mode, owner, _size, _date, _time, path = line.split(None, 5)
                    entries[path.split(" -> ")[0]] = (mode, owner)
                files = {p for p, (mode, _) in entries.items() if not mode.startswith("d")}
                expected = COMMON_FILES | (WINDOW_FILES if name == FULL else set())
                self.assertEqual(expected - files, set(), "missing")
                if name == HEADLESS:
                    self.assertEqual(files & WINDOW_FILES, set(), "window parts without a window")
                for path, (mode, owner) in entries.items():
                    self.assertTrue(path.startswith("./usr/"), path)
                    self.assertEqual(owner, "root/root", path)
                    self.assertNotRegex(path, r"/usr/local/|/build/|\.a$|/include/", path)
                    if mode.startswith("d"):
                        self.assertEqual(mode, "drwxr-xr-x", path)
                    elif path in EXECUTABLES:
                        self.assertEqual(mode, "-rwxr-xr-x", path)
                    else:  # an example script may be executable
                        self.assertIn(mode, ("-rw-r--r--", "-rwxr-xr-x"), path)

    def test_desktop_entry(self):
        root = self.roots[FULL]
        entry = os.path.join(root, "usr/share/applications/hmg-simulator.desktop")
        validated = run(["desktop-file-validate", entry])
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        with open(entry, encoding="utf-8") as file:
            keys = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
        # Started from a menu: the installed program, with a port, so that it starts usefully.
        exec_words = keys["Exec"].split()
        self.assertEqual(exec_words[0], "hmg-simulator")
        self.assertTrue(os.access(os.path.join(root, "usr/bin", exec_words[0]), os.X_OK))
        self.assertIn("--virtual", exec_words)
        self.assertNotIn("--headless", exec_words)
        for icon in ("48x48/apps/{}.png", "scalable/apps/{}.svg"):
            path = os.path.join(root, "usr/share/icons/hicolor", icon.format(keys["Icon"]))
            self.assertTrue(os.path.isfile(path), path)
        with open(os.path.join(root, "usr/share/icons/hicolor/48x48/apps/hmg-simulator.png"),
                  "rb") as file:
            header = file.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(header[16:20], "big"),
                          int.from_bytes(header[20:24], "big")), (48, 48))

    def test_man_page(self):
        for name in (FULL, HEADLESS):
            with self.subTest(package=name):
                page = os.path.join(self.roots[name], "usr/share/man/man1/hmg-simulator.1.gz")
                env = self.environment(LC_ALL="C", MANWIDTH="200")
                checked = run(["man", "--warnings", "-l", page], env=env)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertEqual(checked.stderr, "", "man page warnings")
                text = checked.stdout
                self.assertIn(f"hmg-simulator {self.version}", text)
                for section in ("SYNOPSIS", "OPTIONS", "CONTROL CHANNEL", "EXIT STATUS", "FILES",
                                "EXAMPLES"):
                    self.assertRegex(text, rf"(?m)^{section}$")
                if name == HEADLESS:
                    self.assertNotIn("window", text.lower(), "the headless page describes a window")
                # Every option that the program offers is described.
                shown = run([self.program(name), "--help"], env=self.environment())
                self.assertEqual(shown.returncode, 0, shown.stderr)
                options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", shown.stdout))
                self.assertIn("--headless", options)
                for option in sorted(options):
                    self.assertRegex(text, rf"(?<![\w-]){option}(?![\w-])", option)

    def test_version(self):
        for name in (FULL, HEADLESS):
            with self.subTest(package=name):
                shown = run([self.program(name), "--version"], env=self.environment())
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                                 (0, f"hmg-simulator {self.version}\n", ""))

    def check_pc_dialogue(self, fd):
        """Plays the PC: the identity from the loaded image, then the whole memory."""
        os.write(fd, b"gethmgid")
        answer = read_exactly(fd, 21, time.monotonic() + DEADLINE)
        self.assertEqual(answer, f"puthmgid{HMG_ID}{SW_VERSION}".encode("ascii"))
        os.write(fd, b"getmdata")
        dump = read_exactly(fd, MDATA_ANSWER_SIZE, time.monotonic() + DEADLINE)
        self.assertEqual(len(dump), MDATA_ANSWER_SIZE)
        self.assertEqual(dump[:8], b"putmdata")
        block = dump[8:8 + MEMORY_BLOCK_SIZE]
        self.assertEqual(block[:2 * RECORD_SIZE], self.block[:2 * RECORD_SIZE])
        self.assertEqual(block, self.block)
        crc = crc16_arc(block)
        self.assertNotEqual(crc, 0)
        self.assertEqual(dump[-4:], crc.to_bytes(2, "little") + b"\0\0")
        self.assertEqual(read_exactly(fd, 1, time.monotonic() + 0.3), b"", "more than the answer")

    def test_headless_getmdata_over_pty(self):
        for name in (FULL, HEADLESS):
            with self.subTest(package=name):
                master, slave = os.openpty()  # both ends stay open while the simulator runs
                try:
                    simulator = Simulator(
                        [self.program(name), "--headless", "--port",
                         "COM1=" + os.ttyname(slave), "--load", self.image_path],
                        self.environment())
                    try:
                        simulator.wait_for_line("stderr", r"^COM1 opened")
                        self.check_pc_dialogue(master)
                    finally:
                        status = simulator.stop()
                    self.assertEqual(status, 0, simulator.text)
                finally:
                    os.close(master)
                    os.close(slave)

    def test_python_package_fields_and_contents(self):
        deb = self.python_deb
        self.assertTrue(os.path.isfile(deb), f"{deb} was not built")
        fields = {field: run(["dpkg-deb", "-f", deb, field]).stdout.strip()
                  for field in ("Package", "Version", "Architecture", "Depends", "Recommends")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         (PYTHON_PACKAGE, self.version, "all"))
        self.assertRegex(fields["Depends"], r"^python3 \(>= 3\.11\)$")
        for name in (FULL, HEADLESS):
            with self.subTest(recommended_by=name):
                recommends = [r.strip() for r in self.field(name, "Recommends").split(",")]
                self.assertIn(PYTHON_PACKAGE, recommends)
        listing = run(["dpkg-deb", "-c", deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path] = (mode, owner)
        site = "./usr/lib/python3/dist-packages/"
        for path in ("./usr/bin/hmg-ctl", site + "hmg_simulator/__init__.py",
                     site + "hmg_simulator/plugin.py",
                     site + f"hmg_simulator-{self.version}.dist-info/entry_points.txt"):
            self.assertIn(path, entries)
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
            self.assertNotRegex(path, r"/usr/local/|__pycache__|\.pyc$|direct_url", path)
            if path.endswith("/"):
                self.assertEqual(mode, "drwxr-xr-x", path)
            elif path == "./usr/bin/hmg-ctl":
                self.assertEqual(mode, "-rwxr-xr-x", path)
            else:
                self.assertEqual(mode, "-rw-r--r--", path)

    def test_python_package_installed(self):
        # dpkg installs into a root of its own (its own database; scripts run as for a
        # root being built), so that this machine's system is left alone. Debian's python3
        # and pytest then find the package there as they find it under /usr.
        for needed in ("pytest", "serial"):
            if run([DEBIAN_PYTHON, "-c", f"import {needed}"]).returncode != 0:
                self.skipTest(f"Debian's python3 lacks {needed} (install-deps.sh test)")
        root = os.path.join(self.work, "python-root")
        admin = os.path.join(root, "var/lib/dpkg")
        os.makedirs(os.path.join(admin, "updates"))
        os.makedirs(os.path.join(admin, "info"))
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless"]
        installed = run(dpkg + ["-i", self.python_deb])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}",
                      PYTHON_PACKAGE])
        self.assertEqual(status.stdout, "install ok installed")

        site = os.path.join(root, "usr/lib/python3/dist-packages")
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        # Debian's programs only: no private Python first in PATH. The installed headless
        # program is the hmg-simulator on PATH, as it is on a system with both packages.
        env = self.environment(PYTHONPATH=site, PATH=os.pathsep.join(
            [os.path.join(root, "usr/bin"), os.path.join(self.roots[HEADLESS], "usr/bin"),
             "/usr/bin", "/bin"]))
        env.pop("HMG_SIMULATOR", None)
        env.pop("PYTHONDONTWRITEBYTECODE", None)  # byte code written as on a user's system

        imported = run([DEBIAN_PYTHON, "-c", "import hmg_simulator; print(hmg_simulator.__file__)"],
                       cwd=empty, env=env)
        self.assertEqual(imported.returncode, 0, imported.stderr)
        self.assertTrue(imported.stdout.startswith(site), imported.stdout)

        fixtures = run(["pytest", "-p", "no:cacheprovider", "--fixtures"], cwd=empty, env=env,
                       timeout=120)
        self.assertEqual(fixtures.returncode, 0, fixtures.stdout + fixtures.stderr)
        for fixture in ("hmg", "hmg_factory", "hmg_pc"):
            self.assertRegex(fixtures.stdout, rf"(?m)^{fixture} -- ", fixture)

        ctl = shutil.which("hmg-ctl", path=env["PATH"])
        self.assertEqual(ctl, os.path.join(root, "usr/bin/hmg-ctl"))
        shown = run(["hmg-ctl", "--help"], cwd=empty, env=env, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("hmg-ctl", shown.stdout)

        # A user's first test, with nothing but the installed packages.
        with open(os.path.join(empty, "test_user.py"), "w", encoding="utf-8") as file:
            file.write("def test_user(hmg, hmg_pc):\n"
                       "    hmg_pc.write(b'gethmgid')\n"
                       "    assert hmg_pc.read(8) == b'puthmgid'\n")
        user = run(["pytest", "-q", "-p", "no:cacheprovider", "test_user.py"], cwd=empty,
                   env=env, timeout=300)
        self.assertEqual(user.returncode, 0, user.stdout + user.stderr)
        self.assertIn("1 passed", user.stdout)

        # Removed, it leaves nothing behind, not even the byte code Python wrote meanwhile.
        self.assertTrue(os.path.isdir(os.path.join(site, "hmg_simulator", "__pycache__")))
        purged = run(dpkg + ["-P", PYTHON_PACKAGE])
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        left = [os.path.join(folder, name) for folder, _, names in os.walk(os.path.join(root, "usr"))
                for name in names]
        self.assertEqual(left, [])

    def test_window_program_found_in_libexec(self):
        # Not headless: the installed hmg-simulator hands over to the window program
        # (offscreen), which answers on a virtual cable as the desktop entry starts it.
        root = self.roots[FULL]
        pc_end = os.path.join(self.work, "cable", "COM1")
        simulator = Simulator(
            [self.program(FULL), "--virtual", "COM1=" + pc_end, "--line-speed", "fast",
             "--load", self.image_path],
            self.environment(QT_QPA_PLATFORM="offscreen"))
        try:
            match = simulator.wait_for_line("stdout", r"^COM1: PC end at (\S+)$")
            self.assertEqual(match.group(1), pc_end)
            exe = os.readlink(f"/proc/{simulator.process.pid}/exe")
            self.assertEqual(exe, os.path.join(root, "usr/libexec/hmg-simulator/"
                                               "hmg-simulator-window"))
            fd = os.open(pc_end, os.O_RDWR | os.O_NOCTTY)
            try:
                tty.setraw(fd)
                self.check_pc_dialogue(fd)
            finally:
                os.close(fd)
        finally:
            status = simulator.stop()
        self.assertEqual(status, 0, simulator.text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--packages", help="check the .deb files in this folder, build none")
    args, rest = parser.parse_known_args()
    if shutil.which("dpkg-deb") is None:
        print("package test: dpkg-deb is missing; skipped")
        return SKIP
    PackageTest.source_dir = os.path.abspath(args.source_dir)
    PackageTest.version = args.version
    if args.packages:
        PackageTest.packages_dir = os.path.abspath(args.packages)
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
