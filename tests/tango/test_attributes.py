"""Attributes made from the map: names, types, units; reads and writes that
land in the module's registers; merged reads."""
import pytest
import tango

from conftest import MAP, wait_until

DEVICE = "test/attributes/module"

RW = tango.AttrWriteType.READ_WRITE
R = tango.AttrWriteType.READ
W = tango.AttrWriteType.WRITE
SCALAR = tango.AttrDataFormat.SCALAR
SPECTRUM = tango.AttrDataFormat.SPECTRUM
T = tango.CmdArgType

# name, Tango type, format, access, unit, label (the map's spelling), description
ATTRIBUTES = [
    ("ctrl", T.DevUShort, SCALAR, RW, "", "ctrl", "control register"),
    ("ctrl_enable", T.DevBoolean, SCALAR, RW, "", "ctrl.enable", "run enable"),
    ("ctrl_gain", T.DevUShort, SCALAR, RW, "code", "ctrl.gain", "preamplifier gain"),
    ("ctrl_mode", T.DevShort, SCALAR, RW, "", "ctrl.mode", None),
    ("status_", T.DevULong, SCALAR, R, "", "status", "module status"),
    ("temp", T.DevDouble, SCALAR, R, "degC", "temp", "board temperature"),
    ("bias", T.DevDouble, SCALAR, RW, "V", "bias", "sensor bias"),
    ("offset", T.DevShort, SCALAR, RW, "", "offset", None),
    ("counter", T.DevULong64, SCALAR, R, "", "counter", None),
    ("thr", T.DevUShort, SPECTRUM, RW, "mV", "thr", "channel threshold"),
    ("trig_delay", T.DevULong, SCALAR, RW, "ns", "trig-delay", None),
    ("key", T.DevUChar, SPECTRUM, W, "", "key", None),
    ("fifo", T.DevULong, SCALAR, W, "", "fifo", "command FIFO"),
    ("serial", T.DevUChar, SPECTRUM, R, "", "serial", None),
]


@pytest.fixture
def module(start):
    emulator = start.emulator()
    server = start.server("attributes", {DEVICE: {"Port": emulator.port, "MapFile": MAP, "Timeout": 2}})
    return emulator, server.proxy(DEVICE)


def test_every_item_of_the_map_is_an_attribute_of_its_type(module):
    _, device = module
    found = {info.name: info for info in device.attribute_list_query()}
    assert sorted(found) == sorted([a[0] for a in ATTRIBUTES] + ["State", "Status"])
    for name, data_type, data_format, access, unit, label, description in ATTRIBUTES:
        info = found[name]
        assert (info.data_type, info.data_format, info.writable, info.unit, info.label) == (
            data_type, data_format, access, unit, label), name
        if description:
            assert info.description == description, name
    assert found["thr"].max_dim_x == 8
    assert found["serial"].max_dim_x == 12


def test_initial_values_read_through_the_map(module):
    _, device = module
    values = {a.name: a.value for a in device.read_attributes(["status_", "temp", "thr", "serial", "ctrl_enable"])}
    assert values["status_"] == 1
    assert values["temp"] == -12.5
    assert list(values["thr"]) == [100] * 8
    assert list(values["serial"]) == list(range(12))
    assert values["ctrl_enable"] is False


# attribute, value written, address and bytes it must leave in the module
ROUND_TRIPS = [
    pytest.param("ctrl", 0x1234, 0x0000, "1234", id="unsigned-16"),
    pytest.param("bias", 1.5, 0x000A, "0180", id="fixed-point"),
    pytest.param("offset", -3, 0x000C, "fd", id="signed-8"),
    pytest.param("trig_delay", 0xABCDEF, 0x0030, "abcdef", id="unsigned-24"),
    pytest.param("thr", list(range(1, 9)), 0x0020, "00010002000300040005000600070008", id="array"),
    pytest.param("key", list(range(16, 32)), 0x0040, bytes(range(16, 32)).hex(), id="bytes-write-only"),
    pytest.param("fifo", 0xDEADBEEF, 0x0050, "deadbeef", id="write-only"),
]


@pytest.mark.parametrize("name, value, address, expected", ROUND_TRIPS)
def test_a_write_lands_in_the_registers_and_reads_back(module, name, value, address, expected):
    emulator, device = module
    device.write_attribute(name, value)
    assert emulator.peek(address, len(expected) // 2).hex() == expected
    if device.get_attribute_config(name).writable == RW:
        back = device.read_attribute(name).value
        assert (list(back) if isinstance(value, list) else back) == value


def test_a_field_write_keeps_the_other_bits(module):
    emulator, device = module
    device.write_attribute("ctrl", 0xF00F)
    device.write_attribute("ctrl_gain", 5)
    assert emulator.peek(0, 2).hex() == "f05f"
    device.write_attribute("ctrl_mode", -2)
    assert emulator.peek(0, 2).hex() == "fe5f"
    device.write_attribute("ctrl_enable", False)
    assert emulator.peek(0, 2).hex() == "fe5e"
    values = {a.name: a.value for a in device.read_attributes(["ctrl", "ctrl_gain", "ctrl_mode", "ctrl_enable"])}
    assert values == {"ctrl": 0xFE5E, "ctrl_gain": 5, "ctrl_mode": -2, "ctrl_enable": False}


def test_one_request_for_every_attribute_costs_merged_reads(module):
    emulator, device = module
    readable = [a[0] for a in ATTRIBUTES if a[3] != W]
    before = len(emulator.requests())
    values = device.read_attributes(readable)
    assert [v.has_failed for v in values] == [False] * len(readable)

    def reads():
        # The watch thread's probe (ctrl, 2 bytes) may fall into the request; it is not part of it.
        return [r for r in emulator.requests()[before:] if r != ("read", 0x0000, 2)]

    # The emulator logs a request just after it answers it.
    wait_until(lambda: len(reads()) >= 2, 10, "the emulator's log of the request's reads")
    # Everything up to the write-only key and fifo in one read, serial in the second:
    # the planner never reads write-only registers.
    assert reads() == [("read", 0x0000, 0x33), ("read", 0x0060, 12)]


def test_dump_lists_every_register(module):
    emulator, device = module
    device.write_attribute("ctrl", 0x0102)
    lines = device.command_inout("Dump").splitlines()
    assert lines[0].startswith("ctrl 0x00000000 = 0x0102")
    assert any(line.startswith("thr[7] 0x0000002e = 0x0064") for line in lines), lines
    assert not any(line.startswith(("key", "fifo")) for line in lines), lines


def test_raw_blocks_by_address_and_length(module):
    emulator, device = module
    data = bytes(range(44))
    device.command_inout("WriteBlock", [0x1000] + list(data) * 7)
    assert bytes(device.command_inout("ReadBlock", [0x1000, 44 * 7])) == data * 7
    assert emulator.peek(0x1000 + 255, 10) == (data * 7)[255:265]
