"""DataPort: one counted read from a module's TCP data port as a numpy array,
bounded as the data-port test client is (504 words), every failure raised."""

import errno
import time

import numpy
import pytest

import riltobcp

from conftest import REPLY_TIMEOUT

GRACE = 3.0


@pytest.fixture
def emulator():
    with riltobcp.Emulator(data_port=0) as emu:
        yield emu


@pytest.fixture
def port(emulator):
    with riltobcp.DataPort("127.0.0.1", emulator.data_port, timeout=REPLY_TIMEOUT) as data_port:
        yield data_port


@pytest.mark.parametrize("words", [0, 1, 500, 504], ids=["none", "one", "default", "most"])
def test_a_counted_read_gives_the_words(emulator, port, words):
    emulator.configure_data_port(words=words, pattern=[0x1234, 0xFFFF, 0x0001])
    values = port.read()
    assert values.dtype == numpy.uint16
    assert list(values) == [[0x1234, 0xFFFF, 0x0001][i % 3] for i in range(words)]


def test_the_request_is_the_read_request_and_the_connection_is_kept(emulator, port):
    for _ in range(3):
        port.read()
    assert emulator.data_requests() == [bytes.fromhex("a300000000000028")] * 3
    assert port.connected


def test_a_count_above_504_words_is_refused_after_504(emulator, port):
    emulator.configure_data_port(words=600)
    with pytest.raises(riltobcp.BusError, match="announces 600 words, more than the 504") as caught:
        port.read()
    assert caught.value.errno == errno.EMSGSIZE
    assert caught.value.count == 600
    assert list(caught.value.words) == list(range(504))
    # The rest of that answer is not taken for the next one.
    emulator.configure_data_port(words=3, pattern=[7])
    assert list(port.read()) == [7, 7, 7]


@pytest.mark.parametrize("fault, stage, received_words", [
    ("close_before_count", "count", 0),
    ("close_after_count", "data", 0),
    ("short_data", "data", 10),
], ids=["before-count", "after-count", "half-the-data"])
def test_a_port_that_closes_mid_answer_is_a_bus_error(emulator, port, fault, stage, received_words):
    emulator.configure_data_port(words=20, fault=fault)
    with pytest.raises(riltobcp.BusError, match=f"{stage}: the port closed the connection") as caught:
        port.read()
    assert not isinstance(caught.value, riltobcp.TimeoutError)
    assert caught.value.errno == errno.ECONNRESET
    assert list(caught.value.words) == list(range(received_words))
    assert not port.connected
    emulator.configure_data_port(words=2)
    assert list(port.read()) == [0, 1]


@pytest.mark.parametrize("fault", ["stall_before_count", "stall_after_count"])
def test_a_stalled_port_is_a_timeout_within_about_the_timeout(emulator, fault):
    emulator.configure_data_port(words=20, fault=fault)
    with riltobcp.DataPort("127.0.0.1", emulator.data_port, timeout=0.2) as port:
        started = time.monotonic()
        with pytest.raises(riltobcp.TimeoutError):
            port.read()
        assert 0.18 <= time.monotonic() - started < 0.2 + GRACE


def test_a_port_without_listener_is_refused(emulator):
    free = emulator.data_port
    emulator.stop()
    with riltobcp.DataPort("127.0.0.1", free, timeout=REPLY_TIMEOUT) as port:
        with pytest.raises(riltobcp.BusError) as caught:
            port.read()
    assert caught.value.errno == errno.ECONNREFUSED


def test_bad_arguments_and_a_closed_port(emulator):
    with pytest.raises(ValueError, match="not a dotted IPv4"):
        riltobcp.DataPort("module.local")
    with pytest.raises(ValueError, match="outside 1..65535"):
        riltobcp.DataPort("127.0.0.1", 0)
    with pytest.raises(ValueError, match="timeout"):
        riltobcp.DataPort("127.0.0.1", 23, timeout=-1)
    port = riltobcp.DataPort("127.0.0.1", emulator.data_port)
    port.close()
    with pytest.raises(ValueError, match="closed"):
        port.read()
    assert riltobcp.DataPort.MAX_WORDS == 504
