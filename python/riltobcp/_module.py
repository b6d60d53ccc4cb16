"""riltobcp.Module: one detector module's register bus, raw and by name."""

import os

import numpy

from . import _riltobcp
from ._riltobcp import MapItem, RegisterMap

__all__ = ["Module", "RegisterArray", "as_map"]


def as_map(map):
    """A RegisterMap from what a caller passes as ``map=``: None, a RegisterMap,
    or the path of a map file."""
    if map is None or isinstance(map, RegisterMap):
        return map
    if isinstance(map, (str, bytes, os.PathLike)):
        return RegisterMap(map)
    raise TypeError(f"map= takes a RegisterMap or the path of a map file, not {type(map).__name__}")


class Module(_riltobcp._Module):
    """One detector module's register bus, over UDP.

    ::

        with riltobcp.Module("192.168.0.16", map="regs.map") as m:
            m["threshold"] = 0x123          # a register, by name
            gain = m["ctrl.gain"]           # a bit field
            m["dac"][3] = -12.5             # an element of an array
            levels = m["dac"][:]            # the whole array, as a numpy array
            status = m.dump()               # every readable item, few transactions
            raw = m.read(0x10, 4)           # raw bytes, in bus order

    address
        The module's dotted IPv4 address.
    port
        The UDP port of its register bus.
    timeout
        Seconds to wait for each reply; a block above 255 bytes takes one
        transaction, and one time-out, per 255 bytes.
    map
        A register map -- a RegisterMap, or the path of a map file -- for
        access by name.
    echo_check
        On (the default), a datagram whose header does not repeat the
        request's command, length and address is passed over -- a stray or
        late reply is never taken, and the real one still is; without a real
        one the call times out. Off, any whole reply is taken (for modules
        that do not echo the request's header). Either way a reply must be
        whole: a short one is a BusError (EBADMSG).

    Raw access -- read(), read_into(), write() -- moves blocks of bytes in
    bus order; blocks above 255 bytes are split into transactions.

    By name (with a map): ``m[name]`` reads a register, field or element and
    gives its value as a Python number (int; float for fixed-point items;
    bytes for registers above 8 bytes); ``m[name] = value`` writes it (a
    field by reading its register and writing it back with only its bits
    changed); ``m[array]`` is a RegisterArray, indexed and sliced like a
    sequence. Names are exact ("ctrl.gain", "dac[3]"); the map's lookup()
    takes abbreviations.

    Errors: riltobcp.TimeoutError when a reply does not come in time;
    riltobcp.BusError (an OSError with errno) for anything else the module
    or the system does, a short reply included; KeyError for a
    name that is not in the map; ValueError for a value that the item cannot
    hold, an item that may not be read or written, or an address outside 32
    bits. Nothing fails silently.

    Threads: the interpreter lock is released during every transaction, so
    threads that each have their own Module run in parallel. Use one Module
    per thread; a Module shared between threads stays consistent, but its
    calls take turns (and a field's read-modify-write is not atomic against
    another writer). A RegisterMap may be shared by any number of modules
    and threads, read-only.

    The connection is open from construction to close(); leaving a ``with``
    block closes it.
    """

    def __init__(self, address, port=_riltobcp.DEFAULT_PORT, timeout=1.0, map=None, *, echo_check=True):
        """Loads the map (when a path is given) and opens and connects the UDP
        socket; nothing is sent yet. ValueError for a bad address, port or
        time-out; the map's errors as RegisterMap() raises them."""
        self._map = as_map(map)
        super().__init__(address, port, timeout, echo_check)

    def __enter__(self) -> "Module":
        """The module itself; the ``with`` block closes it on exit."""
        return self

    def __exit__(self, *exc_info) -> None:
        """Closes the connection."""
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        mapped = f" map {self._map.path!r}" if self._map is not None and self._map.path else ""
        return f"<riltobcp.Module {self.address}:{self.port}{mapped}{state}>"

    @property
    def map(self):
        """The RegisterMap, or None."""
        return self._map

    # ---- by name -----------------------------------------------------------

    def item(self, name) -> MapItem:
        """The map's item of that exact name (KeyError when there is none, or no map)."""
        if isinstance(name, MapItem):
            return name
        if self._map is None:
            raise KeyError(f"{name!r}: this module has no register map (Module(..., map=PATH))")
        return self._map[name]

    def __getitem__(self, name):
        """``m[name]``: the value of a register, field or element, read now; for
        an array, a RegisterArray on it (no read yet)."""
        item = self.item(name)
        if item.kind == "array":
            return RegisterArray(self, item)
        _check_readable(item)
        return item.decode(self.read(item.address, item.size))

    def __setitem__(self, name, value) -> None:
        """``m[name] = value``: writes a register, element or array (one value
        for all elements, or one each); a field by reading its register and
        writing it back with only the field's bits changed."""
        item = self.item(name)
        _check_writable(item)
        if item.kind == "array":
            RegisterArray(self, item)[:] = value
        elif item.kind == "field":
            item.encode(value, bytes(item.size))  # a bad value is refused before anything is read
            current = self.read(item.address, item.size)
            self.write(item.address, item.encode(value, current))
        else:
            self.write(item.address, item.encode(value))

    def dump(self, *names) -> dict:
        """The values of many items at once, read in few transactions.

        Without names: every readable item of the map (registers, arrays,
        fields; write-only registers are never read). With names: those
        items. A dict from name to value, in map order (in the order given);
        arrays are numpy arrays. The reads come from the map's planner: each
        at most 255 bytes, neighbouring registers in one.
        """
        if self._map is None:
            raise KeyError("dump(): this module has no register map (Module(..., map=PATH))")
        if names:
            wanted = [self.item(name) for name in names]
            for item in wanted:
                _check_readable(item)
        else:
            wanted = [item for item in self._map.items() if item.readable]
        # Arrays are read element by element, so each element decodes from one reply.
        plain = []
        for item in wanted:
            if item.kind == "array":
                plain.extend(item.element(i) for i in range(item.count))
            else:
                plain.append(item)
        values = _read_planned(self, plain)
        result = {}
        position = 0
        for item in wanted:
            if item.kind == "array":
                result[item.name] = _as_array(item, values[position:position + item.count])
                position += item.count
            else:
                result[item.name] = values[position]
                position += 1
        return result


class RegisterArray:
    """An array of a module's register map, on that module: ``m["dac"]``.

    ``a[i]`` reads element i and ``a[i] = v`` writes it; ``a[2:5]``,
    ``a[:]``, ``a.read()`` and ``numpy.asarray(a)`` read several or all
    elements as a numpy array (in few transactions); ``a[:] = values`` (or
    ``m["dac"] = values``) writes them (one value for all, or one per
    element). Negative indexes count from the end. Holds no values itself:
    every access is a transaction.
    """

    __slots__ = ("_module", "_item")

    def __init__(self, module: Module, item: MapItem) -> None:
        self._module = module
        self._item = item

    @property
    def item(self) -> MapItem:
        """The array's MapItem (address, count, stride, unit, ...)."""
        return self._item

    def __len__(self) -> int:
        return self._item.count

    def __repr__(self) -> str:
        item = self._item
        return (f"<riltobcp.RegisterArray {item.name}[{item.count}] at {item.address:#010x}, "
                f"{item.size} bytes each, on {self._module.address}:{self._module.port}>")

    def _indexes(self, key):
        count = self._item.count
        if isinstance(key, slice):
            return range(*key.indices(count)), True
        index = key.__index__() if hasattr(key, "__index__") else None
        if index is None:
            raise TypeError(f"{self._item.name} takes an int or a slice as index, not {type(key).__name__}")
        if index < 0:
            index += count
        if not 0 <= index < count:
            raise IndexError(f"index {key} out of range 0..{count - 1} of '{self._item.name}'")
        return range(index, index + 1), False

    def __getitem__(self, key):
        _check_readable(self._item)
        indexes, many = self._indexes(key)
        if not many:
            element = self._item.element(indexes[0])
            return element.decode(self._module.read(element.address, element.size))
        return self._read(indexes)

    def __setitem__(self, key, value) -> None:
        item = self._item
        _check_writable(item)
        indexes, many = self._indexes(key)
        if not many:
            element = item.element(indexes[0])
            self._module.write(element.address, element.encode(value))
            return
        if not len(indexes):
            return
        if not _is_sequence(value):
            value = [value] * len(indexes)
        value = list(value)
        if len(value) != len(indexes):
            raise ValueError(f"{len(value)} values for {len(indexes)} elements of '{item.name}'")
        if indexes.step == 1 and item.stride == item.size:
            # Elements back to back: one block, split into transactions as needed.
            data = b"".join(item.element(i).encode(v) for i, v in zip(indexes, value))
            self._module.write(item.element(indexes[0]).address, data)
        else:
            for i, v in zip(indexes, value):
                element = item.element(i)
                self._module.write(element.address, element.encode(v))

    def read(self):
        """All elements, as a numpy array."""
        _check_readable(self._item)
        return self._read(range(self._item.count))

    def __array__(self, dtype=None):
        values = self.read()
        return values if dtype is None else values.astype(dtype)

    def __iter__(self):
        return iter(self.read())

    def _read(self, indexes):
        # Through the planner, which reads the whole array in one transaction
        # where it can, but never a write-only register in a stride's gap.
        item = self._item
        values = _read_planned(self._module, [item.element(i) for i in indexes])
        return _as_array(item, values)


def _read_planned(module, items):
    """The values of the items, from the planner's reads."""
    if not items:
        return []
    values = [None] * len(items)
    for address, length, held in module.map.plan(items):
        data = module.read(address, length)
        for index in held:
            item = items[index]
            offset = item.address - address
            values[index] = item.decode(data[offset:offset + item.size])
    return values


def _as_array(item, values):
    if item.numeric:
        return numpy.array(values, dtype=item.dtype)
    return numpy.frombuffer(b"".join(values), dtype=numpy.uint8).reshape(len(values), item.size).copy()


def _is_sequence(value) -> bool:
    if isinstance(value, (str, bytes, bytearray, memoryview)):
        return False
    return hasattr(value, "__len__") and hasattr(value, "__getitem__") or isinstance(value, numpy.ndarray)


def _check_readable(item) -> None:
    if not item.readable:
        raise ValueError(f"'{item.name}' is write-only: it is never read")


def _check_writable(item) -> None:
    if not item.writable:
        raise ValueError(f"'{item.name}' is read-only")
