"""Module's raw side: blocks of bytes round trip through the library and the
emulator, split into transactions of at most 255 bytes, into and out of any
buffer; every argument that cannot be right is refused before the wire."""

import array

import numpy
import pytest

import riltobcp

from conftest import REPLY_TIMEOUT


def pattern(size, seed=0):
    return bytes((seed + 7 * i + (i >> 8)) & 0xFF for i in range(size))


@pytest.mark.parametrize("size, transactions", [(0, 1), (1, 1), (255, 1), (256, 2), (1000, 4)],
                         ids=["0", "1", "255", "256", "1000"])
class TestRoundTrip:
    def test_write_then_read(self, emulator, module, size, transactions):
        data = pattern(size, seed=size)
        module.write(0x1000, data)
        assert emulator.peek(0x1000, size) == data
        assert module.read(0x1000, size) == data
        counters = emulator.counters()
        assert (counters["writes_served"], counters["reads_served"]) == (transactions, transactions)

    def test_read_into_fills_the_callers_buffer(self, emulator, module, size, transactions):
        data = pattern(size, seed=3)
        emulator.load(0x2000, data)
        target = bytearray(size)
        assert module.read_into(0x2000, target) is None
        assert target == data
        words = numpy.zeros(size // 2, dtype=">u2")
        module.read_into(0x2000, words)
        assert words.tobytes() == data[: 2 * (size // 2)]


@pytest.mark.parametrize("make", [
    pytest.param(lambda data: data, id="bytes"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(lambda data: numpy.frombuffer(data, dtype=numpy.uint8), id="numpy-u8"),
    pytest.param(lambda data: numpy.frombuffer(data, dtype=">u4"), id="numpy-be32"),
    pytest.param(lambda data: array.array("B", data), id="array"),
])
def test_write_takes_any_contiguous_buffer(emulator, module, make):
    data = pattern(300, seed=9)
    module.write(0x300, make(data))
    assert emulator.peek(0x300, 300) == data


def test_read_into_writes_in_place_into_a_slice_of_a_numpy_array(emulator, module):
    emulator.load(0x40, bytes(range(16)))
    frame = numpy.full(32, 0xEE, dtype=numpy.uint8)
    module.read_into(0x40, frame[8:24])
    assert list(frame[8:24]) == list(range(16))
    assert (frame[:8] == 0xEE).all() and (frame[24:] == 0xEE).all()


def test_blocks_reach_the_last_address(emulator, module):
    # The emulator's registers wrap, so the last bytes of the bus land at the end of its space.
    module.write(0xFFFFFFFC, b"\x01\x02\x03\x04")
    assert module.read(0xFFFFFFFC, 4) == b"\x01\x02\x03\x04"


@pytest.mark.parametrize("call, message", [
    (lambda m: m.read(0x1_0000_0000, 4), "outside 32 bits"),
    (lambda m: m.read(-1, 4), "outside 32 bits"),
    (lambda m: m.write(2**64, b"x"), "outside 32 bits"),
    (lambda m: m.read_into(2**40, bytearray(4)), "outside 32 bits"),
    (lambda m: m.read(0, -1), "negative"),
    (lambda m: m.read(0xFFFFFFF0, 17), "runs past 0xffffffff"),
    (lambda m: m.write(0xFFFFFFFF, b"ab"), "runs past 0xffffffff"),
], ids=["read-above", "read-negative", "write-above", "read_into-above", "negative-length",
        "read-past-end", "write-past-end"])
def test_bad_addresses_and_lengths_are_value_errors(emulator, module, call, message):
    with pytest.raises(ValueError, match=message):
        call(module)
    assert emulator.counters()["datagrams_received"] == 0


@pytest.mark.parametrize("call, error", [
    (lambda m: m.read(1.5, 4), TypeError),
    (lambda m: m.read("16", 4), TypeError),
    (lambda m: m.read_into(0, b"read-only"), (BufferError, TypeError)),
    (lambda m: m.read_into(0, numpy.zeros(8)[::2]), (BufferError, ValueError)),
    (lambda m: m.write(0, "text is no bytes"), TypeError),
    (lambda m: m.write(0, [1, 2, 3]), TypeError),
], ids=["float-address", "text-address", "read-only-buffer", "strided-buffer", "text-data", "list-data"])
def test_wrong_types_are_refused(emulator, module, call, error):
    with pytest.raises(error):
        call(module)
    assert emulator.counters()["datagrams_received"] == 0


def test_arguments_by_keyword_and_pythons_own_type_errors(emulator, module):
    module.write(address=0x30, data=b"\x01\x02")
    assert module.read(0x30, length=2) == b"\x01\x02"
    target = bytearray(2)
    module.read_into(buffer=target, address=0x30)
    assert target == b"\x01\x02"
    for call, message in [
        (lambda: module.read(0x30), "missing required argument 'length'"),
        (lambda: module.read(0x30, 2, 3), "takes 2 arguments"),
        (lambda: module.read(0x30, size=2), "unexpected keyword argument 'size'"),
        (lambda: module.write(0x30, b"", address=1), "multiple values for argument 'address'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()


def test_numpy_integers_are_addresses(emulator, module):
    emulator.load(0x20, b"\xAB")
    assert module.read(numpy.uint32(0x20), numpy.int64(1)) == b"\xAB"


@pytest.mark.parametrize("kwargs, message", [
    (dict(address="localhost"), "not a dotted IPv4 address"),
    (dict(address="256.1.1.1"), "not a dotted IPv4 address"),
    (dict(port=0), "port 0 is outside 1..65535"),
    (dict(port=70000), "outside 1..65535"),
    (dict(timeout=0), "not a positive number"),
    (dict(timeout=float("nan")), "not a positive number"),
    (dict(timeout=-1), "not a positive number"),
])
def test_bad_module_arguments_are_value_errors(kwargs, message):
    arguments = dict(address="127.0.0.1", port=4660, timeout=1.0) | kwargs
    with pytest.raises(ValueError, match=message):
        riltobcp.Module(**arguments)


def test_a_closed_module_refuses_every_call(emulator):
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=REPLY_TIMEOUT) as m:
        m.write(0, b"\x01")
    assert m.closed
    for call in (lambda: m.read(0, 1), lambda: m.write(0, b"\x01"), lambda: m.read_into(0, bytearray(1))):
        with pytest.raises(ValueError, match="closed"):
            call()
    m.close()  # idempotent


def test_timeout_is_settable_and_checked(module):
    module.timeout = 0.25
    assert module.timeout == 0.25
    with pytest.raises(ValueError):
        module.timeout = 0
    assert module.timeout == 0.25
