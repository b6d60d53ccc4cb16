"""riltobcp.Emulator: a module emulator in this process."""

from . import _riltobcp
from ._module import Module, as_map

__all__ = ["Emulator"]


class Emulator(_riltobcp._Emulator):
    """A detector module, emulated in this process: its register bus over UDP
    and, if asked, its TCP data port.

    ::

        with riltobcp.Emulator() as emu, riltobcp.Module("127.0.0.1", emu.port) as m:
            m.write(0x10, b"\\x12\\x34")
            assert emu.peek(0x10, 2) == b"\\x12\\x34"

    map
        A register map (a path, or a RegisterMap) whose initial values the
        registers start with.
    address, port
        Where the register bus listens: loopback, and an ephemeral port
        (0) by default; ``port`` then gives the real one.
    register_bytes
        The size of the register space; addresses wrap modulo it.
    drop_rate, delay_rate, duplicate_rate, truncate_rate, oversize_rate, seed
        Random faults on the replies: each request draws at most one, with
        these probabilities (0 to 1, together at most 1), from a generator
        seeded with ``seed``, so a run can be repeated. ``delay`` is how late
        a delayed reply is, in seconds; other requests are served meanwhile.
        ``script()`` queues faults for particular requests.
    busy_poll
        The emulator spins on its socket instead of sleeping (costs a core;
        for benchmarks).
    data_port, data_words, data_pattern
        ``data_port=0`` (or a port number) also serves a TCP data port there
        (``data_port`` then gives its port); each read gets ``data_words``
        16-bit words, word i = data_pattern[i % len] (i mod 65536 when empty).

    The emulator serves from construction until ``stop()``; leaving a
    ``with`` block stops it cleanly (threads joined, sockets closed). Its
    threads never need the interpreter lock, and every method may be called
    from any thread.
    """

    def __init__(self, map=None, *, address="127.0.0.1", port=0, register_bytes=65536,
                 drop_rate=0.0, delay_rate=0.0, duplicate_rate=0.0, truncate_rate=0.0,
                 oversize_rate=0.0, delay=0.2, seed=1, busy_poll=False,
                 data_port=None, data_words=500, data_pattern=()):
        """Binds, starts serving and loads the map's initial values. ValueError
        for a bad setting; BusError when the system refuses the socket (errno
        EADDRINUSE for a port in use, EADDRNOTAVAIL for an address that is not
        this host's)."""
        register_map = as_map(map)
        if data_port is True:
            data_port = 0
        elif data_port is False:
            data_port = None
        super().__init__(address=address, port=port, register_bytes=register_bytes, busy_poll=busy_poll,
                         drop_rate=drop_rate, delay_rate=delay_rate, duplicate_rate=duplicate_rate,
                         truncate_rate=truncate_rate, oversize_rate=oversize_rate, delay=delay, seed=seed,
                         data_port=data_port, data_words=data_words, data_pattern=list(data_pattern))
        self._map = register_map
        if register_map is not None:
            for address, data in register_map.initial_values():
                self.load(address, data)

    def __enter__(self) -> "Emulator":
        """The emulator itself; the ``with`` block stops it on exit."""
        return self

    def __exit__(self, *exc_info) -> None:
        """Stops the emulator."""
        self.stop()

    def __repr__(self) -> str:
        data = f" data port {self.data_port}" if self.data_port is not None else ""
        state = " stopped" if self.stopped else ""
        return f"<riltobcp.Emulator {self.address}:{self.port}{data}{state}>"

    @property
    def map(self):
        """The register map the emulator started from, or None."""
        return self._map

    def module(self, map=None, **options) -> Module:
        """A :class:`Module` connected to this emulator, with this emulator's
        map unless another is given; ``options`` go to Module (timeout,
        echo_check)."""
        return Module(self.address, self.port, map=map if map is not None else self._map, **options)
