"""Every failure of a transaction is an exception with the system's errno:
time-outs as riltobcp.TimeoutError, anything else as riltobcp.BusError. A
short, foreign, late or duplicated reply is never taken for data."""

import builtins
import errno
import os
import pickle
import time

import pytest

import riltobcp

from conftest import REPLY_TIMEOUT

# Upper bound on how long past its time-out a call may take on a loaded machine.
GRACE = 3.0


def test_the_exception_tree():
    assert issubclass(riltobcp.BusError, OSError)
    assert issubclass(riltobcp.TimeoutError, builtins.TimeoutError)
    assert issubclass(riltobcp.TimeoutError, riltobcp.BusError)
    assert riltobcp.TimeoutError is not builtins.TimeoutError


def test_a_bus_error_survives_pickling():
    error = riltobcp.BusError(errno.EPROTO, os.strerror(errno.EPROTO), "read of 4 bytes at 0x00000010")
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.errno, copy.strerror, copy.detail) == (
        riltobcp.BusError, errno.EPROTO, os.strerror(errno.EPROTO), "read of 4 bytes at 0x00000010")
    assert str(copy) == str(error)


@pytest.mark.parametrize("operation", ["read", "write"])
def test_a_dropped_reply_is_a_timeout_within_about_the_timeout(emulator, operation):
    timeout = 0.2
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=timeout) as m:
        emulator.script("drop")
        started = time.monotonic()
        with pytest.raises(riltobcp.TimeoutError) as caught:
            m.read(0x10, 4) if operation == "read" else m.write(0x10, b"\x01\x02")
        elapsed = time.monotonic() - started
        assert timeout * 0.9 <= elapsed < timeout + GRACE
        assert caught.value.errno == errno.ETIMEDOUT
        assert caught.value.strerror == os.strerror(errno.ETIMEDOUT)
        assert "no reply within 0.2 s" in str(caught.value)
        # The connection stays usable.
        emulator.load(0x10, b"\x0a\x0b\x0c\x0d")
        m.timeout = REPLY_TIMEOUT
        assert m.read(0x10, 4) == b"\x0a\x0b\x0c\x0d"


def test_the_timeout_names_the_transaction_of_a_split_block(emulator):
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=0.2) as m:
        emulator.script("none", "drop")  # the second transaction of three
        with pytest.raises(riltobcp.TimeoutError, match=r"read of 255 bytes at 0x000010ff from 127.0.0.1:\d+ \(in a read of 600 bytes at 0x00001000\)"):
            m.read(0x1000, 600)


def test_a_module_that_is_not_there_is_refused(free_udp_port):
    with riltobcp.Module("127.0.0.1", free_udp_port, timeout=REPLY_TIMEOUT) as m:
        with pytest.raises(riltobcp.BusError) as caught:
            m.read(0, 4)
    assert not isinstance(caught.value, builtins.TimeoutError)
    assert caught.value.errno == errno.ECONNREFUSED
    assert caught.value.strerror == os.strerror(errno.ECONNREFUSED)


FOREIGN_READ_REPLY = bytes([0xFF, 0xC0, 0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 1, 2, 3, 4])  # for 0x20, not 0x10


# With the echo check on, the socket layer passes over a datagram that does not
# repeat the request's command, length and address (or is too short to): it
# waits on for the real reply, and without one the read times out. A reply
# with the right header but too few bytes is refused. With the echo check off,
# any whole reply is taken and only short ones are refused.
@pytest.mark.parametrize("fault, operation, echo_check, outcome", [
    ("truncate:5", "read", True, "timeout"),
    ("truncate:0", "read", True, "timeout"),
    ("truncate:7", "write", True, "timeout"),
    ("oversize:200", "read", True, "timeout"),
    ("oversize:9", "write", True, "timeout"),
    (FOREIGN_READ_REPLY, "read", True, "timeout"),
    ("truncate:11", "read", True, "reply of 11 bytes, 12 expected"),
    ("truncate:5", "read", False, "reply of 5 bytes, 12 expected"),
    ("truncate:0", "read", False, "reply of 0 bytes, 12 expected"),
    ("truncate:7", "write", False, "reply shorter than its 8-byte header"),
    ("oversize:200", "read", False, b"\x11\x22\x33\x44"),
    (FOREIGN_READ_REPLY, "read", False, b"\x01\x02\x03\x04"),
], ids=["cut-header-passed-over", "empty-passed-over", "write-cut-header-passed-over",
        "other-length-passed-over", "write-other-length-passed-over", "other-address-passed-over",
        "cut-data-refused", "no-echo-cut-header-refused", "no-echo-empty-refused", "no-echo-write-cut-header-refused",
        "no-echo-other-length-taken", "no-echo-other-address-taken"])
def test_a_short_or_foreign_reply_is_never_taken_for_data(emulator, fault, operation, echo_check, outcome):
    emulator.load(0x10, b"\x11\x22\x33\x44")
    # A short time-out only where one is expected.
    timeout = 0.2 if outcome == "timeout" else REPLY_TIMEOUT
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=timeout, echo_check=echo_check) as m:
        assert m.echo_check == echo_check
        emulator.script(fault)

        def transaction():
            return m.read(0x10, 4) if operation == "read" else m.write(0x10, b"\x55\x66")

        if outcome == "timeout":
            with pytest.raises(riltobcp.TimeoutError):
                transaction()
        elif isinstance(outcome, bytes):
            assert transaction() == outcome
        else:
            with pytest.raises(riltobcp.BusError, match=outcome) as caught:
                transaction()
            assert caught.value.errno == errno.EBADMSG
            assert not isinstance(caught.value, builtins.TimeoutError)
        # Whatever happened, the next transaction gets its own reply.
        m.timeout = REPLY_TIMEOUT
        assert m.read(0x10, 4) == (b"\x11\x22\x33\x44" if operation == "read" else b"\x55\x66\x33\x44")


def test_a_late_reply_is_never_taken_for_a_later_request(emulator):
    emulator.load(0x10, b"\x01\x01\x01\x01")
    emulator.load(0x20, b"\x02\x02\x02\x02")
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=0.1) as m:
        # The reply to 0x10 comes at 300 ms, while the request for 0x20 waits
        # for its own (at 100 + 400 ms): the first must not be taken for it.
        emulator.script("delay:300", "delay:400")
        with pytest.raises(riltobcp.TimeoutError):
            m.read(0x10, 4)
        m.timeout = REPLY_TIMEOUT
        assert m.read(0x20, 4) == b"\x02\x02\x02\x02"
        assert emulator.counters()["delayed"] == 2


def test_a_duplicated_reply_is_never_taken_for_the_next_request(emulator, module):
    emulator.load(0x10, b"\x01\x01\x01\x01")
    emulator.load(0x20, b"\x02\x02\x02\x02")
    emulator.script("duplicate")
    assert module.read(0x10, 4) == b"\x01\x01\x01\x01"
    assert module.read(0x20, 4) == b"\x02\x02\x02\x02"
    assert emulator.counters()["duplicated"] == 1
