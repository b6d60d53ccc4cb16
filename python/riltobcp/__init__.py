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
RegisterMap, MapItem
    A register map file, and one named register, array, element or field
    of it: what it is and how its values are encoded.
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
    MapItem,
    RegisterMap,
    __version__,
    set_spin_cap,
    set_trace,
    spin_cap,
    trace,
)
from ._module import Module, RegisterArray
from ._emulator import Emulator

__all__ = [
    "BusError",
    "DataPort",
    "DEFAULT_PORT",
    "Emulator",
    "MAX_TRANSACTION_BYTES",
    "MapItem",
    "Module",
    "RegisterArray",
    "RegisterMap",
    "TimeoutError",
    "__version__",
    "set_spin_cap",
    "set_trace",
    "spin_cap",
    "trace",
]

for _public in (BusError, TimeoutError, Module, RegisterArray, Emulator, DataPort, RegisterMap, MapItem):
    _public.__module__ = __name__
del _public
