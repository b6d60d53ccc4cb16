"""The interpreter lock is released during every transaction: threads with a
module each really run in parallel, and a module shared between threads
stays consistent."""

import threading
import time

import pytest

import riltobcp

from conftest import REPLY_TIMEOUT

THREADS = 4
READS = 10
REPLY_DELAY = 0.02  # every reply of the slow emulator comes this late


def run_in_threads(count, work):
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            work(index)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_threads_with_a_module_each_overlap():
    # Every reply takes REPLY_DELAY; the emulator serves others meanwhile.
    with riltobcp.Emulator(delay_rate=1.0, delay=REPLY_DELAY) as emu:
        spans = []  # (start, end) of each read, from all threads
        lock = threading.Lock()

        def reads(index):
            with riltobcp.Module("127.0.0.1", emu.port, timeout=REPLY_TIMEOUT) as m:
                for _ in range(READS):
                    begun = time.monotonic()
                    m.read(0x100 * index, 4)
                    with lock:
                        spans.append((begun, time.monotonic()))

        started = time.monotonic()
        run_in_threads(THREADS, reads)
        elapsed = time.monotonic() - started

    # One after the other, the reads cannot take less than this.
    serial = THREADS * READS * REPLY_DELAY
    assert elapsed < serial, f"{THREADS} x {READS} reads took {elapsed:.3f} s; one after the other: {serial:.3f} s"
    # And some read began while another was still waiting for its reply.
    events = sorted([(begun, 1) for begun, _ in spans] + [(ended, -1) for _, ended in spans],
                    key=lambda event: (event[0], event[1]))
    in_flight = most = 0
    for _, step in events:
        in_flight += step
        most = max(most, in_flight)
    assert most >= 2


def test_a_module_shared_between_threads_stays_consistent(emulator):
    # Each thread writes its own block and reads it back; shared calls take turns, so none sees another's bytes.
    with riltobcp.Module("127.0.0.1", emulator.port, timeout=REPLY_TIMEOUT) as shared:
        def work(index):
            data = bytes([index + 1]) * 300
            for _ in range(20):
                shared.write(0x1000 * (index + 1), data)
                assert shared.read(0x1000 * (index + 1), 300) == data

        run_in_threads(THREADS, work)
    assert emulator.counters()["reads_served"] == THREADS * 20 * 2


def test_closing_a_module_while_another_thread_uses_it_is_safe(emulator):
    m = riltobcp.Module("127.0.0.1", emulator.port, timeout=REPLY_TIMEOUT)
    outcomes = []
    reading = threading.Event()

    def reader(_):
        try:
            while True:
                m.read(0, 200)
                reading.set()
        except ValueError as error:
            outcomes.append(str(error))

    thread = threading.Thread(target=reader, args=(0,))
    thread.start()
    assert reading.wait(REPLY_TIMEOUT)
    m.close()
    thread.join(REPLY_TIMEOUT)
    assert not thread.is_alive()
    assert outcomes and "closed" in outcomes[0]
