"""A module with a register map: registers, fields, arrays, signed and
fixed-point values by name, as Python numbers and numpy arrays; dump() in
few transactions; every bad name, value and access refused by name."""

import numpy
import pytest

import riltobcp

from conftest import REPLY_TIMEOUT

MAP_TEXT = """\
# name        address  size access  keys                              value
ctrl          0x0000   2    rw      desc="control register"
ctrl.enable   0                     desc="run enable"                  = 1
ctrl.gain     7..4                  unit=code                          = 3
ctrl.mode     15..14   r                                               = 2
thr           0x0100   2    rw      count=64 unit=mV desc="threshold"  = 100
dac           0x0400   1    rw      count=8 stride=4 signed            = -1
temp          0x0040   2    r       signed frac=4 unit=degC            = -12.5
offset        0x0042   4    rw      signed
gain          0x0046   2    rw      frac=8
wide          0x0048   8    rw
key           0x0200   16   w                                          = 00112233445566778899aabbccddeeff
fifo          0x0050   4    w
status        0x0054   4    r                                          = 0x600d
"""


@pytest.fixture(scope="module")
def register_map(tmp_path_factory):
    path = tmp_path_factory.mktemp("maps") / "regs.map"
    path.write_text(MAP_TEXT)
    return riltobcp.RegisterMap(path)


@pytest.fixture
def emulator(register_map):
    with riltobcp.Emulator(map=register_map) as emu:
        yield emu


@pytest.fixture
def module(emulator, register_map):
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=REPLY_TIMEOUT, map=register_map) as m:
        yield m


def reads(emulator):
    return emulator.counters()["reads_served"]


class TestTheMap:
    def test_names_in_file_order(self, register_map):
        assert list(register_map)[:5] == ["ctrl", "ctrl.enable", "ctrl.gain", "ctrl.mode", "thr"]
        assert "thr" in register_map and "thr[3]" in register_map
        assert "thr[64]" not in register_map and "c" not in register_map
        assert len(register_map) == len(register_map.names())

    def test_items_describe_themselves(self, register_map):
        gain = register_map["ctrl.gain"]
        assert (gain.kind, gain.register, gain.bits, gain.width, gain.unit) == ("field", "ctrl", (7, 4), 4, "code")
        thr = register_map["thr"]
        assert (thr.kind, thr.address, thr.size, thr.count, thr.stride, thr.span) == ("array", 0x100, 2, 64, 2, 128)
        assert thr.description == "threshold" and thr.dtype == numpy.uint16
        element = register_map["thr[0x3]"]
        assert (element.kind, element.name, element.index, element.address) == ("element", "thr[3]", 3, 0x106)
        temp = register_map["temp"]
        assert (temp.signed, temp.frac_bits, temp.access, temp.readable, temp.writable) == (True, 4, "r", True, False)
        assert register_map["ctrl"].fields == ["ctrl.enable", "ctrl.gain", "ctrl.mode"]

    @pytest.mark.parametrize("name, message", [
        ("nope", "no register or field 'nope'"),
        ("th", "abbreviates 'thr'"),
        ("thr[64]", "out of range 0..63"),
        ("ctrl.nope", "nope"),
        ("", "''"),
    ], ids=["unknown", "abbreviation", "index", "unknown-field", "empty"])
    def test_bad_names_are_key_errors_that_name_the_problem(self, register_map, name, message):
        with pytest.raises(KeyError, match=message):
            register_map[name]

    def test_lookup_takes_abbreviations_and_lists_ambiguous_ones(self, register_map):
        assert register_map.lookup("c.g").name == "ctrl.gain"
        with pytest.raises(KeyError, match="ambiguous.*temp.*thr|ambiguous.*thr.*temp"):
            register_map.lookup("t")

    def test_a_map_that_does_not_parse_names_file_and_line(self, tmp_path):
        path = tmp_path / "bad.map"
        path.write_text("ok 0x0 2 rw\nbad 0x2 300 rw\n")
        with pytest.raises(ValueError, match=r"bad\.map:2: .*300"):
            riltobcp.RegisterMap(path)
        with pytest.raises(FileNotFoundError):
            riltobcp.RegisterMap(tmp_path / "missing.map")
        assert riltobcp.RegisterMap.parse("a 0 1 r\n").path is None


class TestValues:
    @pytest.mark.parametrize("name, expected", [
        ("ctrl", 0x8031),         # mode 2, gain 3, enable 1
        ("ctrl.enable", 1),
        ("ctrl.gain", 3),
        ("ctrl.mode", 2),
        ("thr[63]", 100),
        ("dac[7]", -1),
        ("temp", -12.5),
        ("status", 0x600D),
    ])
    def test_initial_values_read_back_as_numbers(self, module, name, expected):
        value = module[name]
        assert value == expected and type(value) is type(expected)

    @pytest.mark.parametrize("name, value, raw", [
        ("offset", -2, b"\xff\xff\xff\xfe"),
        ("offset", -(2**31), b"\x80\x00\x00\x00"),
        ("gain", 1.5, b"\x01\x80"),
        ("gain", 2, b"\x02\x00"),
        ("gain", "0x0180", b"\x01\x80"),
        ("wide", 2**64 - 1, b"\xff" * 8),
        ("wide", numpy.uint64(5), bytes(7) + b"\x05"),
        ("ctrl", "0x1234", b"\x12\x34"),
        ("thr[2]", numpy.int32(7), b"\x00\x07"),
    ], ids=["signed", "signed-min", "fixed-point", "fixed-point-int", "fixed-point-hex", "64-bit",
            "numpy-uint", "hex-text", "numpy-element"])
    def test_writes_put_the_right_bytes_on_the_bus(self, emulator, module, register_map, name, value, raw):
        module[name] = value
        item = register_map[name]
        assert emulator.peek(item.address, item.size) == raw
        assert module[name] == (value if not isinstance(value, str) else item.decode(raw))

    def test_a_field_write_changes_only_its_bits(self, emulator, module):
        module["ctrl.gain"] = 0xA
        assert module["ctrl"] == 0x80A1
        module["ctrl.enable"] = 0
        assert emulator.peek(0, 2) == b"\x80\xa0"

    @pytest.mark.parametrize("name, value, error, message", [
        ("ctrl.gain", 16, ValueError, "16 out of range 0..15"),
        ("ctrl.gain", -1, ValueError, "out of range"),
        ("ctrl", 0x10000, ValueError, "out of range|too wide"),
        ("offset", 2**31, ValueError, "out of range"),
        ("wide", 2**64, ValueError, "too wide"),
        ("ctrl", 1.5, ValueError, "whole numbers"),
        ("gain", float("nan"), ValueError, ""),
        ("ctrl", "twelve", ValueError, ""),
        ("ctrl", None, TypeError, "takes a number or text"),
        ("key", b"short", ValueError, "takes 16 bytes"),
        ("temp", 1, ValueError, "'temp' is read-only"),
        ("ctrl.mode", 1, ValueError, "'ctrl.mode' is read-only"),
        ("nope", 1, KeyError, "nope"),
    ], ids=["field-too-wide", "field-negative", "register-too-wide", "signed-too-wide", "beyond-64-bits",
            "fraction-for-integer", "nan", "bad-text", "none", "block-size", "read-only", "read-only-field",
            "unknown"])
    def test_bad_writes_are_refused_before_the_wire(self, emulator, module, name, value, error, message):
        before = emulator.counters()["datagrams_received"]
        with pytest.raises(error, match=message):
            module[name] = value
        assert emulator.counters()["datagrams_received"] == before

    def test_write_only_items_are_never_read(self, emulator, module):
        before = reads(emulator)
        with pytest.raises(ValueError, match="write-only"):
            module["fifo"]
        with pytest.raises(ValueError, match="write-only"):
            module.dump("key")
        assert reads(emulator) == before
        module["key"] = bytes(range(16))
        assert emulator.peek(0x200, 16) == bytes(range(16))

    def test_a_module_without_a_map_has_no_names(self, emulator):
        with riltobcp.Module("127.0.0.1", emulator.port) as m:
            with pytest.raises(KeyError, match="no register map"):
                m["ctrl"]


class TestArrays:
    def test_elements_by_index_and_by_name(self, emulator, module):
        dac = module["dac"]
        assert len(dac) == 8
        dac[3] = -5
        assert module["dac[3]"] == -5 and dac[-5] == -5
        assert emulator.peek(0x40C, 1) == b"\xfb"
        assert emulator.peek(0x40D, 3) == b"\x00\x00\x00"  # the stride's gap is untouched
        with pytest.raises(IndexError, match="out of range 0..7"):
            dac[8]

    def test_the_whole_array_is_a_numpy_array(self, emulator, module):
        module["thr"] = numpy.arange(64)
        for values in (module["thr"][:], module["thr"].read(), numpy.asarray(module["thr"])):
            assert values.dtype == numpy.uint16
            assert list(values) == list(range(64))
        assert list(module["thr"][10:13]) == [10, 11, 12]
        assert list(module["thr"][::16]) == [0, 16, 32, 48]
        signed = module["dac"][:]
        assert signed.dtype == numpy.int8 and list(signed) == [-1] * 8

    def test_slices_write_one_value_or_one_each(self, emulator, module):
        module["thr"][4:8] = 9
        module["dac"][0:3] = [1, 2, 3]
        assert list(module["thr"][3:9]) == [100, 9, 9, 9, 9, 100]
        assert list(module["dac"][:4]) == [1, 2, 3, -1]
        with pytest.raises(ValueError, match="2 values for 3 elements"):
            module["dac"][0:3] = [1, 2]
        with pytest.raises(ValueError, match="3 values for 64 elements"):
            module["thr"] = [1, 2, 3]

    def test_a_whole_array_read_takes_few_transactions(self, emulator, module):
        before = reads(emulator)
        module["thr"][:]
        assert reads(emulator) - before == 1   # 128 bytes: one transaction
        before = reads(emulator)
        module["dac"][:]
        assert reads(emulator) - before == 1   # 29 bytes from first to last element


def test_an_array_read_never_touches_a_write_only_register_in_its_gaps():
    # Elements every 4 bytes; a command register in the gap after element 0.
    register_map = riltobcp.RegisterMap.parse("lvl 0x0 1 rw count=4 stride=4\ncmd 0x1 1 w\n")
    with riltobcp.Emulator() as emulator, emulator.module(map=register_map, timeout=REPLY_TIMEOUT) as m:
        emulator.clear_requests()
        assert list(m["lvl"][:]) == [0, 0, 0, 0]
        assert list(m.dump()["lvl"]) == [0, 0, 0, 0]
        for request in emulator.requests():
            address, length = int.from_bytes(request[4:8], "big"), request[3]
            assert not address <= 0x1 < address + length, f"a read of {length} bytes at {address:#x}"


class TestDump:
    def test_every_readable_item_in_few_transactions(self, emulator, module, register_map):
        before = reads(emulator)
        values = module.dump()
        transactions = reads(emulator) - before
        assert list(values) == [item.name for item in register_map.items() if item.readable]
        assert values["ctrl.gain"] == 3 and values["temp"] == -12.5 and values["status"] == 0x600D
        assert list(values["thr"]) == [100] * 64 and values["dac"].dtype == numpy.int8
        # ctrl .. temp .. wide up to the write-only fifo; status with the first of thr; the rest
        # of thr; dac: 4 transactions for some hundred items.
        assert transactions == len(module.map.plan(register_map.readable_items())) == 4

    def test_names_pick_items_in_the_order_given(self, module):
        assert list(module.dump("temp", "ctrl.gain")) == ["temp", "ctrl.gain"]

    def test_the_plan_never_touches_write_only_registers(self, register_map):
        forbidden = [(0x200, 0x210), (0x50, 0x54)]
        for address, length, _ in register_map.plan(register_map.readable_items()):
            assert length <= 255
            for low, high in forbidden:
                assert address + length <= low or address >= high
