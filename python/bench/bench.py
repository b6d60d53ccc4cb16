#!/usr/bin/env python3
"""Python against C: the same reads through riltobcp.Module and through the C
library alone (riltobcp_c_baseline, a loop in C++, with the same reply checks
as Module), in one process, against one emulator, in rounds that take the
contestants in a random order, so load on the machine weighs on both alike.
The machine's load moves the figures a lot; pin the process to a few cores
(taskset -c 4-7 ...) for steadier ones.

  read 4 B          4-byte reads: Module.read (a new bytes object each time)
                    and Module.read_into (a caller's buffer) against the C
                    library's riltobcp_read_registers, in transactions per second
  read_into 64 KiB  65536 bytes into a numpy array (257 transactions each)
                    against the C library reading the same into a buffer

Each figure is the median over the rounds; Python/C is the ratio of the
medians. The emulator runs in this process on its own thread (which never
needs the interpreter lock), or elsewhere with --emulator-port.

Usage (from the build tree, after cmake --build):
  /usr/bin/python3 build/release/python/bench/bench.py [--rounds N] [--quick]
      [--busy-poll] [--spin-cap US] [--emulator-port PORT]
"""

import argparse
import os
import random
import statistics
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
# The build tree: the package one folder up, riltobcp_c_baseline beside this script.
sys.path[:0] = [os.path.dirname(HERE), HERE]

import numpy  # noqa: E402

import riltobcp  # noqa: E402
import riltobcp_c_baseline  # noqa: E402

ADDRESS = 0x1000
BIG = 65536


def python_read(module, count):
    started = time.perf_counter()
    for _ in range(count):
        module.read(ADDRESS, 4)
    return time.perf_counter() - started


def python_read_into(module, count):
    buffer = bytearray(4)
    started = time.perf_counter()
    for _ in range(count):
        module.read_into(ADDRESS, buffer)
    return time.perf_counter() - started


def python_read_into_big(module, count):
    frame = numpy.empty(BIG, dtype=numpy.uint8)
    started = time.perf_counter()
    for _ in range(count):
        module.read_into(0, frame)
    return time.perf_counter() - started


def peak_python_memory(loop):
    """Bytes of Python memory in use at the peak of loop(), over what was in use before."""
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        loop()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before


def python_memory_of_read_into(module, count=1000):
    """Python memory that `count` read_into calls take beyond the same loop
    without them (0: the raw path allocates no Python memory)."""
    buffer = bytearray(4)

    def reads():
        for _ in range(count):
            module.read_into(ADDRESS, buffer)

    def nothing():
        for _ in range(count):
            pass

    reads()
    return peak_python_memory(reads) - peak_python_memory(nothing)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--small-reads", type=int, default=3000, help="4-byte reads per contestant and round")
    parser.add_argument("--big-reads", type=int, default=12, help="64 KiB reads per contestant and round")
    parser.add_argument("--quick", action="store_true", help="a short run that only shows everything works")
    parser.add_argument("--busy-poll", action="store_true", help="the in-process emulator spins on its socket")
    parser.add_argument("--spin-cap", type=int, help="the socket layer's spin cap in microseconds (0: off)")
    parser.add_argument("--emulator-port", type=int, help="an emulator already serving on 127.0.0.1:PORT")
    options = parser.parse_args()
    if options.quick:
        options.rounds, options.small_reads, options.big_reads = 2, 50, 2
    if options.spin_cap is not None:
        # Each extension has its own copy of the socket layer: set both alike.
        riltobcp.set_spin_cap(options.spin_cap)
        riltobcp_c_baseline.set_spin_cap(options.spin_cap)
    assert riltobcp.spin_cap() == riltobcp_c_baseline.spin_cap()

    emulator = None
    port = options.emulator_port
    if port is None:
        emulator = riltobcp.Emulator(busy_poll=options.busy_poll, register_bytes=BIG)
        port = emulator.port
    try:
        with riltobcp.Module("127.0.0.1", port, timeout=5.0) as module:
            small, big = options.small_reads, options.big_reads
            contestants = {
                "C read 4 B": lambda: riltobcp_c_baseline.read_loop(port, ADDRESS, 4, small) / small,
                "Python read 4 B": lambda: python_read(module, small) / small,
                "Python read_into 4 B": lambda: python_read_into(module, small) / small,
                "C read 64 KiB": lambda: riltobcp_c_baseline.read_loop(port, 0, BIG, big) / big,
                "Python read_into 64 KiB": lambda: python_read_into_big(module, big) / big,
            }
            for measure in contestants.values():  # warm up: sockets, caches, round-trip estimates
                measure()
            seconds = {name: [] for name in contestants}
            for _ in range(options.rounds):
                order = list(contestants)
                random.shuffle(order)
                for name in order:
                    seconds[name].append(contestants[name]())
            read_into_memory = python_memory_of_read_into(module)
    finally:
        if emulator is not None:
            emulator.stop()

    median = {name: statistics.median(values) for name, values in seconds.items()}
    command = " ".join([sys.executable] + sys.argv)
    print(f"command: {command}")
    print(f"emulator: {'in-process' if options.emulator_port is None else 'port %d' % options.emulator_port}"
          f"{', busy-poll' if options.busy_poll else ''}; spin cap {riltobcp.spin_cap()} us; "
          f"{options.rounds} rounds of {options.small_reads} small and {options.big_reads} big reads")
    print()
    print("| read | C | Python | Python/C |")
    print("|---|---:|---:|---:|")
    for python_name, unit in (("Python read 4 B", "reads/s"), ("Python read_into 4 B", "reads/s")):
        c_rate, python_rate = 1 / median["C read 4 B"], 1 / median[python_name]
        label = python_name.removeprefix("Python ")
        print(f"| {label} | {c_rate:,.0f} {unit} | {python_rate:,.0f} {unit} | {python_rate / c_rate:.2f} |")
    c_rate, python_rate = BIG / median["C read 64 KiB"] / 2**20, BIG / median["Python read_into 64 KiB"] / 2**20
    print(f"| read_into 64 KiB (numpy) | {c_rate:,.1f} MiB/s ({median['C read 64 KiB'] * 1e3:.2f} ms) | "
          f"{python_rate:,.1f} MiB/s ({median['Python read_into 64 KiB'] * 1e3:.2f} ms) | {python_rate / c_rate:.2f} |")
    print()
    print(f"Python memory that 1000 read_into calls take, beyond the loop itself: {read_into_memory} bytes")


if __name__ == "__main__":
    main()
