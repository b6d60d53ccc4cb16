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
Detector, SweepResult
    A whole detector of many modules (a detector file, or a list): one
    transaction on each module per sweep, each module's result or error.
EmulatorSet
    Many emulated modules, and a Detector for them.
BusError, TimeoutError, DetectorError
    What a failed transaction raises (OSError subclasses with errno); a
    sweep's failures together.
"""

from ._errors import BusError, DetectorError, TimeoutError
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
from ._detector import Detector, DetectorModule, EmulatorSet, SweepResult

__all__ = [
    "BusError",
    "DataPort",
    "DEFAULT_PORT",
    "Detector",
    "DetectorError",
    "DetectorModule",
    "Emulator",
    "EmulatorSet",
    "MAX_TRANSACTION_BYTES",
    "MapItem",
    "Module",
    "RegisterArray",
    "RegisterMap",
    "SweepResult",
    "TimeoutError",
    "__version__",
    "set_spin_cap",
    "set_trace",
    "spin_cap",
    "trace",
]

for _public in (BusError, TimeoutError, DetectorError, Module, RegisterArray, Emulator, DataPort, RegisterMap, MapItem,
                Detector, DetectorModule, EmulatorSet, SweepResult):
    _public.__module__ = __name__
del _public
