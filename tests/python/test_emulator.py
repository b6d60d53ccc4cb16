"""The emulator in-process: where it listens, what it serves, its faults and
its clean stop."""

import errno

import pytest

import riltobcp

from conftest import REPLY_TIMEOUT


def test_it_listens_on_loopback_on_an_ephemeral_port():
    with riltobcp.Emulator() as emu:
        assert emu.address == "127.0.0.1"
        assert 0 < emu.port < 65536
        assert emu.data_port is None
        assert f"127.0.0.1:{emu.port}" in repr(emu)


def test_load_and_peek_bypass_the_bus(emulator):
    emulator.load(0x10, bytearray(b"\x01\x02"))
    assert emulator.peek(0x10, 2) == b"\x01\x02"
    assert emulator.counters()["datagrams_received"] == 0


def test_stop_closes_the_sockets(free_udp_port):
    emu = riltobcp.Emulator()
    with emu.module(timeout=REPLY_TIMEOUT) as m:
        m.write(0, b"\x01")
        emu.stop()
        assert emu.stopped
        # Nothing listens any more: refused at once, no time-out.
        with pytest.raises(riltobcp.BusError) as caught:
            m.read(0, 1)
        assert caught.value.errno == errno.ECONNREFUSED
    with pytest.raises(ValueError, match="stopped"):
        emu.peek(0, 1)
    emu.stop()  # idempotent
    assert emu.port > 0  # still says where it was


def test_a_port_in_use_is_a_bus_error(emulator):
    with pytest.raises(riltobcp.BusError) as caught:
        riltobcp.Emulator(port=emulator.port)
    assert caught.value.errno == errno.EADDRINUSE


@pytest.mark.parametrize("kwargs, message", [
    (dict(drop_rate=1.5), "drop_rate 1.5 is outside 0..1"),
    (dict(delay_rate=-0.1), "delay_rate"),
    (dict(drop_rate=0.6, duplicate_rate=0.6), ""),
    (dict(delay=-1), "delay"),
    (dict(address="::1"), "not a dotted IPv4"),
    (dict(port=65536), "outside 0..65535"),
    (dict(register_bytes=0), "register_bytes"),
], ids=["rate-above-1", "negative-rate", "rates-above-1-together", "negative-delay", "ipv6", "port", "no-registers"])
def test_bad_settings_are_value_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        riltobcp.Emulator(**kwargs)


def test_a_script_that_is_no_fault_is_a_value_error(emulator):
    with pytest.raises(ValueError, match="'explode' is not a fault"):
        emulator.script("drop", "explode")
    assert emulator.scripted_pending == 0


def test_random_faults_repeat_with_the_seed():
    def drops(seed):
        # A reply that is not dropped comes at once; the time-out only needs to outlast a loaded machine.
        with riltobcp.Emulator(drop_rate=0.5, seed=seed) as emu, emu.module(timeout=0.25) as m:
            outcome = []
            for _ in range(10):
                try:
                    m.read(0, 1)
                    outcome.append(True)
                except riltobcp.TimeoutError:
                    outcome.append(False)
            assert emu.counters()["dropped"] == outcome.count(False)
            return outcome

    first = drops(7)
    assert first == drops(7)
    assert True in first and False in first


def test_set_faults_replaces_the_rates(emulator, module):
    emulator.set_faults(truncate_rate=1.0)
    with pytest.raises(riltobcp.BusError):
        module.read(0, 4)
    emulator.set_faults()
    assert module.read(0, 4) == bytes(4)


def test_the_data_port_is_optional_and_configurable():
    with riltobcp.Emulator(data_port=True, data_words=4, data_pattern=[9]) as emu:
        assert emu.data_port > 0
        with riltobcp.DataPort("127.0.0.1", emu.data_port, timeout=REPLY_TIMEOUT) as port:
            assert list(port.read()) == [9, 9, 9, 9]
            emu.configure_data_port(words=2, count=5, fault="none")
            with pytest.raises(riltobcp.TimeoutError):
                port.timeout = 0.2
                port.read()
    with riltobcp.Emulator() as emu, pytest.raises(ValueError, match="no data port"):
        emu.configure_data_port(words=1)
    with riltobcp.Emulator(data_port=0) as emu:
        with pytest.raises(ValueError, match="not a data-port fault"):
            emu.configure_data_port(fault="melt")
