"""Fixtures for the riltobcp package's tests: an emulator in this process on
an ephemeral loopback port, a module connected to it, and map files."""

import pytest

import riltobcp

# Time-outs for tests that expect a reply: long enough for a loaded machine.
REPLY_TIMEOUT = 5.0


@pytest.fixture
def emulator():
    with riltobcp.Emulator() as emu:
        yield emu


@pytest.fixture
def module(emulator):
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=REPLY_TIMEOUT) as m:
        yield m


@pytest.fixture
def free_udp_port():
    """A loopback UDP port with nothing behind it: requests to it are refused.
    Taken from below the ephemeral range, so no socket of this process gets it."""
    import socket

    for port in range(20000, 30000, 7):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    pytest.skip("no free UDP port below the ephemeral range")
