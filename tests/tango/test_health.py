"""State and Status follow the module: FAULT when it stops answering, ON again
when it answers, and a silent module never holds up the other devices."""
import re
import threading
import time

import tango

from conftest import MAP, wait_until

SILENT = "test/health/silent"
OTHER = "test/health/other"
TIMEOUT = 1.0
UTC_TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"


def start_two(start):
    silent_module, other_module = start.emulator(), start.emulator()
    server = start.server("health", {
        SILENT: {"Port": silent_module.port, "MapFile": MAP, "Timeout": TIMEOUT},
        OTHER: {"Port": other_module.port, "MapFile": MAP, "Timeout": TIMEOUT},
    })
    return silent_module, server, server.proxy(SILENT), server.proxy(OTHER)


def test_fault_while_silent_and_on_again_without_restart(start):
    module, _, device, _ = start_two(start)
    assert device.state() == tango.DevState.ON
    assert "answers" in device.status()

    module.pause()
    paused = time.monotonic()
    # No client request: the device's own watch notices.
    wait_until(lambda: device.state() == tango.DevState.FAULT, 10 * TIMEOUT, "FAULT after the module went silent")
    print(f"FAULT {time.monotonic() - paused:.2f} s after the module went silent (time-out {TIMEOUT} s)")
    status = device.status()
    assert re.search(f"does not answer since {UTC_TIME}: no reply within 1 s", status), status
    try:
        device.read_attribute("ctrl")
        raise AssertionError("a read of a silent module succeeded")
    except tango.DevFailed as refused:
        assert refused.args[0].reason == "RILTOBCP_ModuleNotAnswering"
        assert "no reply within 1 s" in refused.args[0].desc

    module.resume()
    resumed = time.monotonic()
    wait_until(lambda: device.state() == tango.DevState.ON, 10 * TIMEOUT, "ON after the module answered again")
    print(f"ON {time.monotonic() - resumed:.2f} s after the module answered again")
    assert re.search(f"answers. Last failure at {UTC_TIME}: no reply within 1 s", device.status()), device.status()
    device.write_attribute("ctrl", 0x4321)
    assert device.read_attribute("ctrl").value == 0x4321


def test_the_other_devices_answer_while_one_waits_for_a_silent_module(start):
    module, server, _, other = start_two(start)
    other.read_attribute("ctrl")
    module.pause()
    pending = threading.Event()
    finished = threading.Event()
    outcome = []

    def read_silent():
        # A proxy of this thread's own, so the two requests do not share a client connection.
        proxy = server.proxy(SILENT)
        pending.set()
        try:
            proxy.read_attribute("ctrl")
            outcome.append("answered")
        except tango.DevFailed as error:
            outcome.append(error.args[0].reason)
        finished.set()

    reader = threading.Thread(target=read_silent)
    reader.start()
    pending.wait(10)
    answered_meanwhile = 0
    while not finished.is_set():
        other.read_attribute("ctrl")
        if not finished.is_set():
            answered_meanwhile += 1
    reader.join()
    print(f"the other device answered {answered_meanwhile} reads while the silent one waited")
    assert outcome == ["RILTOBCP_ModuleNotAnswering"]
    assert answered_meanwhile > 0
    assert other.state() == tango.DevState.ON


def test_duplicate_and_late_replies_never_pass_for_the_answer_to_a_later_request(start):
    # Half the replies twice, a third late by a fifth of the time-out: a read that took
    # an earlier request's reply would give an earlier value.
    module = start.emulator(faults=["--duplicate-rate", "0.5", "--delay-rate", "0.3", "--delay-ms", "200"])
    server = start.server("echo", {SILENT: {"Port": module.port, "MapFile": MAP, "Timeout": TIMEOUT}})
    device = server.proxy(SILENT)
    for value in range(0x100, 0x100 + 20 * 0x111, 0x111):
        device.write_attribute("ctrl", value)
        assert device.read_attribute("ctrl").value == value
    assert device.state() == tango.DevState.ON, device.status()
