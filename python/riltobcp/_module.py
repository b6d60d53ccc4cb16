"""riltobcp.Module: one detector module's register bus."""

from . import _riltobcp

__all__ = ["Module"]


class Module(_riltobcp._Module):
    """One detector module's register bus, over UDP.

    ::

        with riltobcp.Module("192.168.0.16") as m:
            m.write(0x10, b"\\x01\\x23")
            print(m.read(0x10, 2).hex())

    Module(address, port=4660, timeout=1.0, map=None, *, echo_check=True)

    address
        The module's dotted IPv4 address.
    port
        The UDP port of its register bus.
    timeout
        Seconds to wait for each reply; a block above 255 bytes takes one
        transaction, and one time-out, per 255 bytes.
    map
        A register map (a path, or a RegisterMap already loaded) for access
        by name: ``m["threshold"]``.
    echo_check
        Whether a reply's header must name its request's address and length
        (on by default; every reply must always be whole).

    Raw access -- ``read``, ``read_into``, ``write`` -- moves blocks of bytes
    in bus order. Every failure raises: :class:`riltobcp.TimeoutError` when a
    reply does not come in time, :class:`riltobcp.BusError` (an OSError with
    errno) for anything else the module or the system does, ValueError for a
    call that cannot be right (an address outside 32 bits).

    Threads: the interpreter lock is released during every transaction, so
    threads that each have their own Module run in parallel. Use one Module
    per thread; a Module shared between threads stays consistent, but its
    calls take turns. A RegisterMap may be shared by any number of modules
    and threads, read-only.

    The connection is open from construction to close(); leaving a ``with``
    block closes it.
    """

    def __init__(self, address, port=_riltobcp.DEFAULT_PORT, timeout=1.0, map=None, *, echo_check=True):
        self._map = map
        super().__init__(address, port, timeout, echo_check)

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<riltobcp.Module {self.address}:{self.port}{state}>"

    @property
    def map(self):
        """The register map, or None."""
        return self._map
