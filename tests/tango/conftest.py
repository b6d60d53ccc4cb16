"""Scaffolding of the device server tests: emulators, device servers with and
without a database, and a Tango database for the session.

Every process is started by a fixture of this file and stopped by it, by its
own pid; nothing sleeps for a fixed time, every wait has a deadline.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = Path(os.environ.get("RILTOBCP_BUILD_DIR", ROOT / "build" / "release"))
EMULATOR = BUILD / "emulator" / "riltobcp-emulator"
SERVER = BUILD / "tango" / "riltobcp-tango"
TANGO_DB = ROOT / "scripts" / "tango-db.sh"
MAP = HERE / "module.map"

# How long a process may take to start or stop on a loaded 2-core machine.
START_SECONDS = 60


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, seconds, what):
    """Polls condition() until it is true; fails the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.02)


def in_netns(name):
    """The command prefix that runs a program in the named network namespace (`ip netns add`).

    nsenter switches the network namespace only; `ip netns exec` and `ip -n` first remount / as a
    slave, which fails where / is no mount point (a fresh machine's chroot, say)."""
    return ["nsenter", f"--net=/run/netns/{name}"]


class Program:
    """A program started by a test, its output lines collected by a thread."""

    def __init__(self, argv, env=None, netns=None):
        if netns:
            argv = in_netns(netns) + [str(a) for a in argv]
        self.argv = [str(a) for a in argv]
        self.process = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait_for_line(self, pattern, seconds=START_SECONDS):
        """The first match of pattern in the output; a program that does not print it in time is stopped."""
        try:
            return self._wait_for_line(pattern, seconds)
        except BaseException:
            self.stop()
            raise

    def _wait_for_line(self, pattern, seconds):
        regex = re.compile(pattern)

        def seen():
            if self.process.poll() is not None and not self.reader.is_alive():
                raise AssertionError(f"{self.argv[0]} ended ({self.process.returncode}):\n" + "\n".join(self.output()))
            return any(regex.search(line) for line in self.output())

        wait_until(seen, seconds, f"{' '.join(self.argv)} printing {pattern!r}")
        return next(regex.search(line) for line in self.output() if regex.search(line))

    def signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)


class Emulator(Program):
    """riltobcp-emulator on a loopback port, registers from the map, every request logged."""

    def __init__(self, map_file=MAP, netns=None, faults=()):
        super().__init__([EMULATOR, "--bind", "127.0.0.1", "--port", "0", "--map", map_file, "--verbose", *faults],
                         netns=netns)
        self.port = int(self.wait_for_line(r"listening udp 127\.0\.0\.1:(\d+)").group(1))

    def pause(self):
        """The module stops answering: its process stops (requests wait in its socket).

        Returns once every thread of the emulator is stopped: a signal is delivered
        asynchronously, and a thread still running would answer one more request."""
        self.signal(signal.SIGSTOP)
        tasks = Path(f"/proc/{self.process.pid}/task")

        def stopped():
            states = []
            for task in tasks.iterdir():
                try:
                    # The state follows the parenthesised command name.
                    states.append((task / "stat").read_text().rsplit(")", 1)[1].split()[0])
                except (FileNotFoundError, IndexError):
                    continue
            return states and all(state in ("T", "t") for state in states)

        wait_until(stopped, START_SECONDS, "the emulator stopping on SIGSTOP")

    def resume(self):
        self.signal(signal.SIGCONT)

    def requests(self):
        """(kind, address, length) of every request served so far."""
        found = []
        for line in self.output():
            match = re.match(r"(read|write) id \d+ address 0x([0-9a-f]+) length (\d+)", line)
            if match:
                found.append((match.group(1), int(match.group(2), 16), int(match.group(3))))
        return found

    def peek(self, address, length):
        """The module's bytes as a client of its own sees them (not through the device server)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as bus:
            bus.settimeout(5)
            bus.connect(("127.0.0.1", self.port))
            bus.send(struct.pack(">BBBBI", 0xFF, 0xC0, 1, length, address))
            reply = bus.recv(8 + length)
        assert len(reply) == 8 + length, f"short reply of {len(reply)} bytes"
        return reply[8:]


def property_file(path, server, devices):
    """A Tango property file: the server's devices and their properties."""
    lines = [f"{server}/DEVICE/DetectorModule: " + ", ".join(f'"{name}"' for name in devices)]
    for name, properties in devices.items():
        for key, value in properties.items():
            lines.append(f'{name}->{key}: "{value}"')
    path.write_text("\n".join(lines) + "\n")


class DeviceServer(Program):
    """riltobcp-tango with its devices, from a property file or from a database."""

    def __init__(self, instance, devices, tmp_path=None, database=None, host="127.0.0.1", port=None, netns=None,
                 tango_host=None):
        # Inside a namespace of its own any port is free.
        self.port = port or free_port()
        self.host = host
        self.database = database
        env = dict(os.environ)
        argv = [SERVER, instance]
        if database is None:
            properties = Path(tmp_path) / f"{instance}.properties"
            property_file(properties, f"riltobcp-tango/{instance}", devices)
            argv.append(f"-file={properties}")
        else:
            database.register(f"riltobcp-tango/{instance}", devices)
            env["TANGO_HOST"] = tango_host or database.tango_host
        argv += ["-ORBendPoint", f"giop:tcp:{host}:{self.port}"]
        # e.g. RILTOBCP_TANGO_WRAPPER="valgrind --error-exitcode=99" to run every server under a checker
        wrapper = os.environ.get("RILTOBCP_TANGO_WRAPPER", "").split()
        super().__init__(wrapper + argv, env=env, netns=netns)
        self.wait_for_line(r"Ready to accept request")

    def proxy(self, device):
        import tango

        if self.database is None:
            return tango.DeviceProxy(f"tango://{self.host}:{self.port}/{device}#dbase=no")
        return tango.DeviceProxy(f"tango://{self.database.tango_host}/{device}")


class Database:
    """MariaDB and DataBaseds of scripts/tango-db.sh, in a directory of their own."""

    def __init__(self, directory):
        self.directory = directory
        self.port = free_port()
        result = subprocess.run([TANGO_DB, "start", directory, str(self.port)], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        self.tango_host = f"127.0.0.1:{self.port}"

    def client(self):
        import tango

        return tango.Database("127.0.0.1", self.port)

    def register(self, server, devices):
        import tango

        database = self.client()
        for name, properties in devices.items():
            info = tango.DbDevInfo()
            info.server, info._class, info.name = server, "DetectorModule", name
            database.add_device(info)
            database.put_device_property(name, {key: [str(value)] for key, value in properties.items()})

    def stop(self):
        subprocess.run([TANGO_DB, "stop", self.directory], timeout=120, check=False)


def pytest_configure(config):
    for program in (EMULATOR, SERVER):
        if not program.exists():
            raise pytest.UsageError(f"{program} is not built (set RILTOBCP_BUILD_DIR to the build directory)")


@pytest.fixture
def start(tmp_path):
    """Starts emulators and device servers for one test and stops them after it."""
    started = []

    class Starter:
        def emulator(self, **options):
            started.append(Emulator(**options))
            return started[-1]

        def server(self, instance, devices, **options):
            started.append(DeviceServer(instance, devices, tmp_path=tmp_path, **options))
            return started[-1]

    yield Starter()
    for program in reversed(started):
        program.stop()


@pytest.fixture(scope="session")
def database():
    """One Tango database for the whole session (MariaDB starts once)."""
    for needed in ("/usr/sbin/mariadbd", "/usr/lib/tango/DataBaseds"):
        if not Path(needed).exists():
            pytest.skip(f"{needed} is missing: install mariadb-server and tango-db (scripts/deps.sh test)")
    directory = tempfile.mkdtemp(prefix="riltobcp-tango-db-")
    db = Database(os.path.join(directory, "db"))
    yield db
    db.stop()
    shutil.rmtree(directory, ignore_errors=True)
