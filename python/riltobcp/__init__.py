"""riltobcp: detector readout modules, their register maps and the module
emulator, from Python.

A thin layer over the C library: every transaction is the library's, with
the interpreter lock released while it runs.

::

    >>> import riltobcp
    >>> with riltobcp.Emulator() as emu, riltobcp.Module("127.0.0.1", emu.port) as m:
    ...     m.write(0x10, bytes([1, 2, 3, 4]))
    ...     m.read(0x10, 4)
    b'\\x01\\x02\\x03\\x04'

Module
    A module's register bus: raw blocks of bytes, and registers, fields and
    arrays by name with a register map.
DataPort
    A module's TCP data port: one counted read of 16-bit words per call.
Emulator
    A module emulated in this process, with scriptable faults.
BusError, TimeoutError
    What a failed transaction raises (OSError subclasses with errno).
"""

from ._errors import BusError, TimeoutError
from . import _riltobcp
from ._riltobcp import (
    DEFAULT_PORT,
    MAX_TRANSACTION_BYTES,
    DataPort,
    __version__,
    set_spin_cap,
    set_trace,
    spin_cap,
    trace,
)
from ._module import Module
from ._emulator import Emulator

DataPort.__module__ = __name__

__all__ = [
    "BusError",
    "DataPort",
    "DEFAULT_PORT",
    "Emulator",
    "MAX_TRANSACTION_BYTES",
    "Module",
    "TimeoutError",
    "__version__",
    "set_spin_cap",
    "set_trace",
    "spin_cap",
    "trace",
]

for _public in (BusError, TimeoutError, Module, Emulator):
    _public.__module__ = __name__
del _public
