"""riltobcp.Detector: a whole detector of modules, one transaction on each of
them per sweep; riltobcp.EmulatorSet: many emulated modules and a Detector
for them."""

import collections
import collections.abc
import os

from . import _riltobcp
from ._emulator import Emulator
from ._errors import DetectorError
from ._module import Module, _as_array, _check_readable, _check_writable, _is_sequence, as_map

__all__ = ["Detector", "DetectorModule", "EmulatorSet", "SweepResult"]

DetectorModule = collections.namedtuple("DetectorModule", "name address port map line")
DetectorModule.__doc__ = """One module of a detector: its name, address, UDP port, RegisterMap (or
None) and the line of the detector file that names it (the entry's number,
from 1, for Detector.from_modules)."""


class SweepResult(dict):
    """What a sweep gives back: a dict from module name to its value (bytes
    for read(), the decoded value for get(), None for write() and set()) of
    every module that succeeded, in detector order, and ``errors``: a dict
    from module name to the :class:`BusError` or :class:`TimeoutError` of
    every module that failed. A module is in one of the two, never both.

    ::

        result = det.get("status")
        if not result.ok:
            print(result.errors)          # {'top3': riltobcp.TimeoutError(...)}
        det.read(0x10, 4).raise_for_errors()["top0"]
    """

    def __init__(self, values=(), errors=None) -> None:
        super().__init__(values)
        self.errors = dict(errors or {})

    @property
    def ok(self) -> bool:
        """True when no module failed."""
        return not self.errors

    def raise_for_errors(self) -> "SweepResult":
        """Raises a :class:`DetectorError` carrying every module's error when
        any module failed; otherwise returns the result itself."""
        if self.errors:
            raise DetectorError(self.errors)
        return self

    def __repr__(self) -> str:
        return f"SweepResult({dict.__repr__(self)}, errors={self.errors!r})"

    def __reduce__(self):
        return (type(self), (dict(self), self.errors))


def _field_text(value, what, entry):
    text = str(value)
    if not text or any(c.isspace() or c == "#" for c in text):
        raise ValueError(f"<modules>:{entry}: bad {what} {text!r}")
    return text


class Detector:
    """A whole detector: many modules, each transaction of a sweep on every
    module at once, from one connection each.

    ::

        with riltobcp.Detector("det.txt", timeout=0.5) as det:
            det.names                          # ('top0', 'top1', 'trigger')
            det.get("status", only="top*")     # {'top0': 1, 'top1': 1}, one sweep
            det.set("ctrl.gain", 9)            # a field: one read sweep, one write sweep
            det.read(0x10, 4).errors           # {'trigger': riltobcp.TimeoutError(...)}
            det["top0"]["thr"][3] = 250        # one module: a Module

    path
        A detector file: one module a line, ``name address port map``
        (the map relative to the file, ``-`` for none; ``#`` starts a
        comment). Errors in it are ValueError "FILE:LINE: reason", raised
        before anything is sent; so are the maps' errors (a map that cannot
        be read or parsed: the line that names it, then the map's error).
    timeout
        The time a sweep may take at most, in seconds: every request leaves
        first and the replies are collected together, so a sweep takes about
        one round trip, and silent modules cost it one time-out in all.
    echo_check
        As Module's: on (the default) a datagram whose header does not
        repeat the request's is passed over.

    Sweeps -- read(), write(), get(), set() -- run one transaction (of any
    size; above 255 bytes, blocks of 255 one after the other) on each
    module picked, with the interpreter lock released once per sweep.
    ``only`` picks modules by a shell pattern on their names ("top*",
    "mod[0-3]"), as the tool's --only does; a pattern that matches no
    module is a ValueError. Values may be one for all modules, or a dict
    from module name to that module's value (then only those modules).

    A module's failure never stops the others: each sweep returns a
    :class:`SweepResult`, the values of the modules that succeeded and the
    ``errors`` of those that failed; ``raise_for_errors()`` raises them
    all at once as a :class:`DetectorError`. Mistakes in the call (a name
    not in a module's map, a value that does not fit, a module without a
    map) are KeyError or ValueError, raised before anything is sent.

    ``det[name]`` is that module's own :class:`Module` (opened on first use,
    with the detector's time-out and the module's map), for single-module
    work between sweeps. ``len(det)``, ``iter(det)`` and ``name in det`` go
    by module names, in file order.

    Threads: sweeps of one Detector take turns (one group of connections
    serves one thread at a time); use one Detector per thread to sweep in
    parallel. Descriptors: SOCK_UDP_POOL_SIZE (4) per module, and as many
    for each Module opened with ``det[name]``.

    close(), or leaving a ``with`` block, closes every connection.
    """

    def __init__(self, path, timeout=1.0, *, echo_check=True):
        """Loads the detector file and its maps and opens a connection to
        each module; nothing is sent yet."""
        self._start(_riltobcp._Detector(os.fspath(path), timeout, echo_check), None)

    @classmethod
    def from_modules(cls, modules, timeout=1.0, *, echo_check=True) -> "Detector":
        """A detector from a list of ``(name, address, port, map)`` entries
        instead of a file; map is a RegisterMap, the path of a map file, or
        None (the entry may leave it out). Errors name the entry as
        ``<modules>:N: reason``, N counting from 1, with the file's rules
        (unique names and address-port pairs, dotted IPv4, ports 1 to
        65535)."""
        lines, maps, loaded = [], [], {}  # each map file read once
        for entry, module in enumerate(modules, start=1):
            module = tuple(module)
            if len(module) not in (3, 4):
                raise ValueError(f"<modules>:{entry}: {len(module)} fields; an entry is (name, address, port, map)")
            name, address, port = module[:3]
            lines.append(" ".join((_field_text(name, "name", entry), _field_text(address, "address", entry),
                                   _field_text(port, "port", entry), "-")))
            register_map = module[3] if len(module) == 4 else None
            if isinstance(register_map, (str, bytes, os.PathLike)):
                path = os.fspath(register_map)
                if path not in loaded:
                    loaded[path] = as_map(path)
                register_map = loaded[path]
            maps.append(as_map(register_map))
        self = cls.__new__(cls)
        self._start(_riltobcp._Detector._parse("\n".join(lines) + "\n", "<modules>", timeout, echo_check), maps)
        return self

    def _start(self, raw, maps):
        self._raw = raw
        self._modules = {}
        try:
            infos = [raw._module(i) for i in range(raw._size())]
            if maps is None:
                loaded = {}  # each map file read once
                maps = []
                for _, _, _, map_path, line in infos:
                    if map_path is not None and map_path not in loaded:
                        try:
                            loaded[map_path] = _riltobcp.RegisterMap(map_path)
                        except (OSError, ValueError) as error:
                            raise ValueError(f"{raw.path}:{line}: {error}") from error
                    maps.append(loaded.get(map_path) if map_path is not None else None)
        except BaseException:
            raw.close()
            raise
        self._infos = tuple(DetectorModule(name, address, port, register_map, line)
                            for (name, address, port, _, line), register_map in zip(infos, maps))
        self._index = {info.name: i for i, info in enumerate(self._infos)}

    # ---- the modules -------------------------------------------------------

    @property
    def names(self) -> tuple:
        """The modules' names, in file order."""
        return tuple(info.name for info in self._infos)

    @property
    def path(self):
        """The detector file; None for from_modules()."""
        return self._raw.path

    def info(self, name) -> DetectorModule:
        """The module's name, address, port, map and line (KeyError for an unknown name)."""
        return self._infos[self._position(name)]

    def __len__(self) -> int:
        return len(self._infos)

    def __iter__(self):
        return iter(self.names)

    def __contains__(self, name) -> bool:
        return name in self._index

    def __getitem__(self, name) -> Module:
        """The named module's own Module, opened on first use with the
        detector's time-out, echo check and the module's map; closed with the
        detector."""
        position = self._position(name)
        module = self._modules.get(name)
        if module is None:
            if self._raw.closed:
                raise ValueError("the detector is closed")
            info = self._infos[position]
            module = Module(info.address, info.port, self._raw.timeout, info.map, echo_check=self._raw.echo_check)
            self._modules[name] = module
        return module

    def _position(self, name) -> int:
        try:
            return self._index[name]
        except (KeyError, TypeError):
            raise KeyError(f"{name!r} is not a module of this detector") from None

    @property
    def timeout(self) -> float:
        """Seconds a sweep may take at most (settable; also the time-out of
        the Modules that ``det[name]`` opened)."""
        return self._raw.timeout

    @timeout.setter
    def timeout(self, seconds) -> None:
        self._raw.timeout = seconds
        for module in self._modules.values():
            module.timeout = seconds

    @property
    def echo_check(self) -> bool:
        """Whether datagrams that do not repeat the request's header are passed over."""
        return self._raw.echo_check

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self._raw.closed

    def close(self) -> None:
        """Closes every connection, the Modules of ``det[name]`` too. Idempotent."""
        self._raw.close()
        for module in self._modules.values():
            module.close()

    def __enter__(self) -> "Detector":
        """The detector itself; the ``with`` block closes it on exit."""
        return self

    def __exit__(self, *exc_info) -> None:
        """Closes every connection."""
        self.close()

    def __repr__(self) -> str:
        where = f" {self.path!r}" if self.path else ""
        state = " closed" if self.closed else ""
        return f"<riltobcp.Detector{where} of {len(self)} modules{state}>"

    # ---- sweeps ------------------------------------------------------------

    def read(self, address, length, only=None) -> SweepResult:
        """Reads `length` bytes from bus `address` on, on every module picked,
        in one sweep: name -> bytes."""
        return self._sweep({i: [(False, address, length)] for i in self._picked(only)})

    def write(self, address, data, only=None) -> SweepResult:
        """Writes `data` (any contiguous buffer; or a dict from module name to
        that module's bytes) from bus `address` on, in one sweep: name -> None
        for each module done."""
        return self._sweep({i: [(True, address, block)] for i, block in self._values(data, only)})

    def get(self, item, only=None) -> SweepResult:
        """The value of a register, field, element or array (by its exact
        name in each module's map), decoded as Module does: name -> value
        (an int or float; bytes above 8 bytes; a numpy array for an
        array). One sweep for a register, field or element; an array takes
        as many as the map's planner needs reads (one when its elements are
        back to back)."""
        jobs, decoders = {}, {}
        for i in self._picked(only):
            found = self._item(i, item)
            _check_readable(found)
            parts = [found.element(k) for k in range(found.count)] if found.kind == "array" else [found]
            plan = self._infos[i].map.plan(parts)
            jobs[i] = [(False, address, length) for address, length, _ in plan]
            decoders[i] = (found, parts, plan)
        result = self._sweep(jobs, keep=True)
        for name, replies in result.items():
            found, parts, plan = decoders[self._index[name]]
            values = [None] * len(parts)
            for (address, _, held), data in zip(plan, replies):
                for index in held:
                    part = parts[index]
                    offset = part.address - address
                    values[index] = part.decode(data[offset:offset + part.size])
            result[name] = _as_array(found, values) if found.kind == "array" else values[0]
        return result

    def set(self, item, value, only=None) -> SweepResult:
        """Writes a register, element or array (one value for all elements,
        or one each) by name on every module picked, or a field by one read
        sweep of its register and one write sweep with only the field's bits
        changed; `value` may be a dict from module name to that module's
        value. Every value is encoded (and refused, ValueError) before
        anything is sent. name -> None for each module done."""
        jobs, fields = {}, {}
        for i, one in self._values(value, only):
            found = self._item(i, item)
            _check_writable(found)
            if found.kind == "field":
                found.encode(one, bytes(found.size))  # a bad value is refused before anything is read
                fields[i] = (found, one)
            elif found.kind == "array":
                jobs[i] = [(True, address, data) for address, data in _array_writes(found, one)]
            else:
                jobs[i] = [(True, found.address, found.encode(one))]
        errors = {}
        if fields:
            current = self._sweep({i: [(False, f.address, f.size)] for i, (f, _) in fields.items()})
            errors.update(current.errors)
            for name, data in current.items():
                found, one = fields[self._index[name]]
                jobs[self._index[name]] = [(True, found.address, found.encode(one, data))]
        result = self._sweep(jobs)
        result.errors.update(errors)
        return _in_detector_order(self, result)

    # ---- helpers -----------------------------------------------------------

    def _picked(self, only) -> list:
        if only is None:
            return list(range(len(self._infos)))
        if not isinstance(only, str):
            raise TypeError(f"only= takes a shell pattern such as 'top*', not {type(only).__name__}")
        picked = self._raw._matching(only)
        if not picked:
            raise ValueError(f"no module's name matches {only!r}")
        return picked

    def _values(self, value, only):
        """(index, value) for each module picked: the same value for all, or
        a dict's value for each of its modules that `only` also picks."""
        picked = self._picked(only)
        if not isinstance(value, collections.abc.Mapping):
            return [(i, value) for i in picked]
        chosen = set(picked)
        wanted = sorted(self._position(name) for name in value)
        pairs = [(i, value[self._infos[i].name]) for i in wanted if i in chosen]
        if not pairs:
            raise ValueError(f"none of the modules given is picked by only={only!r}")
        return pairs

    def _item(self, index, name):
        info = self._infos[index]
        if info.map is None:
            raise KeyError(f"{name!r}: module {info.name} has no register map")
        try:
            return info.map[name]
        except KeyError:
            raise KeyError(f"{name!r} is not in the map of module {info.name}") from None

    def _sweep(self, jobs, keep=False) -> SweepResult:
        """Runs each module's transfers, the k-th of every module in sweep k;
        a module stops at its first failure. name -> the last reply (bytes
        or None), or with keep, the list of all of them."""
        replies = {i: [] for i in jobs}
        errors = {}
        step = 0
        while True:
            transfers = [(i, *steps[step]) for i, steps in jobs.items() if i not in errors and step < len(steps)]
            if not transfers:
                break
            for (i, *_), outcome in zip(transfers, self._raw._run(transfers)):
                if isinstance(outcome, BaseException):
                    errors[i] = outcome
                else:
                    replies[i].append(outcome)
            step += 1
        names = self._infos
        return SweepResult(((names[i].name, got if keep else (got[-1] if got else None))
                            for i, got in replies.items() if i not in errors),
                           {names[i].name: errors[i] for i in sorted(errors)})


def _array_writes(item, value):
    """(address, bytes) of each write of an array: one block when its
    elements are back to back, else one per element."""
    if not _is_sequence(value):
        value = [value] * item.count
    value = list(value)
    if len(value) != item.count:
        raise ValueError(f"{len(value)} values for {item.count} elements of '{item.name}'")
    encoded = [item.element(k).encode(v) for k, v in enumerate(value)]
    if item.stride == item.size:
        return [(item.address, b"".join(encoded))]
    return [(item.element(k).address, data) for k, data in enumerate(encoded)]


def _in_detector_order(detector, result):
    order = detector._index
    ordered = SweepResult(sorted(result.items(), key=lambda pair: order[pair[0]]),
                          dict(sorted(result.errors.items(), key=lambda pair: order[pair[0]])))
    return ordered


class EmulatorSet:
    """Many emulated modules in this process -- one :class:`Emulator` each,
    on loopback and ephemeral ports -- and a :class:`Detector` for them.

    ::

        with riltobcp.EmulatorSet(64, map="regs.map") as emus, emus.detector(timeout=0.5) as det:
            emus[3].set_faults(drop_rate=1.0)        # module mod3 falls silent
            result = det.get("status")               # result.errors: {'mod3': TimeoutError(...)}

    n
        The number of modules (at least 1).
    map
        A register map (a path or a RegisterMap) every module starts from,
        and the map of every module of detector().
    names
        The modules' names: a list of n, or a prefix (``"mod"``: mod0,
        mod1, ...).
    options
        The rest of Emulator's settings (address, register_bytes, the fault
        rates, seed, busy_poll, ...), the same for every module; each module
        gets a port of its own.

    ``emus[i]`` is module i's Emulator (its faults, script, counters and
    registers), ``ports`` their UDP ports, ``names`` their names.
    ``detector()`` opens a Detector on all of them. Each module serves on a
    thread of its own; stop(), or leaving a ``with`` block, stops them all.
    """

    def __init__(self, n, map=None, *, names="mod", **options):
        """Binds and starts every module; errors as Emulator()."""
        if n < 1:
            raise ValueError(f"an EmulatorSet needs at least one module, not {n}")
        if isinstance(names, str):
            names = [f"{names}{i}" for i in range(n)]
        names = [str(name) for name in names]
        if len(names) != n:
            raise ValueError(f"{len(names)} names for {n} modules")
        self._map = as_map(map)
        self._names = tuple(names)
        self._emulators = []
        try:
            for _ in range(n):
                self._emulators.append(Emulator(self._map, **options))
        except BaseException:
            self.stop()
            raise

    @property
    def names(self) -> tuple:
        """The modules' names, as detector() names them."""
        return self._names

    @property
    def ports(self) -> list:
        """The modules' UDP ports, in order."""
        return [emulator.port for emulator in self._emulators]

    @property
    def emulators(self) -> list:
        """The modules' Emulators, in order."""
        return list(self._emulators)

    @property
    def map(self):
        """The register map the modules started from, or None."""
        return self._map

    def __len__(self) -> int:
        return len(self._emulators)

    def __getitem__(self, index) -> Emulator:
        """Module `index`'s Emulator (an int), or the module named so (a str)."""
        if isinstance(index, str):
            try:
                index = self._names.index(index)
            except ValueError:
                raise KeyError(f"{index!r} is not a module of this set") from None
        return self._emulators[index]

    def __iter__(self):
        return iter(self._emulators)

    def modules(self) -> list:
        """The ``(name, address, port, map)`` entries of the modules, as
        Detector.from_modules takes them."""
        return [(name, emulator.address, emulator.port, self._map)
                for name, emulator in zip(self._names, self._emulators)]

    def detector_text(self) -> str:
        """The modules as a detector file's lines (map "-": write the map's
        path in yourself, relative to where the file goes)."""
        return "".join(f"{name} {emulator.address} {emulator.port} -\n"
                       for name, emulator in zip(self._names, self._emulators))

    def detector(self, timeout=1.0, *, echo_check=True) -> Detector:
        """A Detector on every module, with the set's map."""
        return Detector.from_modules(self.modules(), timeout, echo_check=echo_check)

    def stop(self) -> None:
        """Stops every module. Idempotent."""
        for emulator in self._emulators:
            emulator.stop()

    def __enter__(self) -> "EmulatorSet":
        """The set itself; the ``with`` block stops it on exit."""
        return self

    def __exit__(self, *exc_info) -> None:
        """Stops every module."""
        self.stop()

    def __repr__(self) -> str:
        return f"<riltobcp.EmulatorSet of {len(self)} modules, ports {self.ports[0]}..>"
