"""Many hosts, one database: two device servers on two hosts (network
namespaces joined by a bridge), the database on a third, one client there
reading the devices of both.

  rtg-db  10.77.0.1  DataBaseds (on the session's MariaDB, through its socket file) and the client
  rtg-a   10.77.0.2  riltobcp-tango hosta, its module's emulator on its own 127.0.0.1
  rtg-b   10.77.0.3  riltobcp-tango hostb, likewise
  rtg-sw             the bridge the three hosts' links meet on

The addresses exist only inside these namespaces, which the test makes and
always deletes.
"""
import json
import os
import subprocess

import pytest

from conftest import MAP, TANGO_DB, DeviceServer, Emulator, Program, in_netns

DB_ADDRESS = "10.77.0.1"
HOSTS = {"a": "10.77.0.2", "b": "10.77.0.3"}
TANGO_PORT = 10000
SERVER_PORT = 30000


def ip(*args):
    command = ["ip", *args]
    if args[0] == "-n":  # ip -n NAME ...: see in_netns
        command = in_netns(args[1]) + ["ip", *args[2:]]
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=30)


@pytest.fixture
def network():
    if os.geteuid() != 0:
        pytest.skip("network namespaces with a bridge need root (ip netns add); run as root, as CI does")
    prefix = f"rtg{os.getpid()}"
    names = {role: f"{prefix}-{role}" for role in ("sw", "db", "a", "b")}
    made = []
    try:
        for name in names.values():
            try:
                ip("netns", "add", name)
            except subprocess.CalledProcessError as error:
                pytest.skip(f"cannot make a network namespace: {error.stderr.strip()}")
            made.append(name)
        switch = names["sw"]
        ip("-n", switch, "link", "add", "br0", "type", "bridge")
        ip("-n", switch, "link", "set", "br0", "up")
        for role, address in [("db", DB_ADDRESS)] + list(HOSTS.items()):
            host = names[role]
            ip("-n", switch, "link", "add", f"to-{role}", "type", "veth", "peer", "name", "eth0", "netns", host)
            ip("-n", switch, "link", "set", f"to-{role}", "master", "br0", "up")
            ip("-n", host, "addr", "add", f"{address}/24", "dev", "eth0")
            ip("-n", host, "link", "set", "eth0", "up")
            ip("-n", host, "link", "set", "lo", "up")
        yield names
    finally:
        for name in reversed(made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


CLIENT = r"""
import json, sys, tango
for name in sys.argv[1:]:
    device = tango.DeviceProxy(name)
    value = int(name[-1], 16) * 0x1111
    device.write_attribute("ctrl", value)
    print(json.dumps({"device": name, "state": str(device.state()), "ctrl": int(device.read_attribute("ctrl").value),
                      "written": value, "exported": tango.Database().get_device_info(name).exported,
                      "status": device.status()}))
"""


def test_one_client_reads_devices_on_two_hosts_through_one_database(database, network):
    started = []
    try:
        databaseds = Program([TANGO_DB, "serve", database.directory, f"{DB_ADDRESS}:{TANGO_PORT}"], netns=network["db"])
        started.append(databaseds)
        databaseds.wait_for_line("Ready to accept request")
        devices = []
        for role, address in HOSTS.items():
            module = Emulator(netns=network[role])
            started.append(module)
            device = f"test/host{role}/module{len(devices) + 1}"
            started.append(DeviceServer(f"host{role}", {device: {"Port": module.port, "MapFile": MAP}}, database=database,
                                        host=address, port=SERVER_PORT, netns=network[role],
                                        tango_host=f"{DB_ADDRESS}:{TANGO_PORT}"))
            devices.append(device)

        env = dict(os.environ, TANGO_HOST=f"{DB_ADDRESS}:{TANGO_PORT}")
        client = subprocess.run(in_netns(network["db"]) + ["/usr/bin/python3", "-c", CLIENT, *devices],
                                capture_output=True, text=True, env=env, timeout=120)
        assert client.returncode == 0, client.stdout + client.stderr
        answers = [json.loads(line) for line in client.stdout.splitlines()]
        assert [a["device"] for a in answers] == devices
        for answer in answers:
            assert answer["state"] == "ON", answer
            assert answer["ctrl"] == answer["written"] and answer["exported"], answer
        print("\n".join(client.stdout.splitlines()))
    finally:
        for program in reversed(started):
            program.stop()
