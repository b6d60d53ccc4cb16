"""The exceptions of the riltobcp package.

Every failure of a transaction is a :class:`BusError`, an :class:`OSError`
with the ``errno`` and the system's reason (``strerror``); a time-out is the
more particular :class:`TimeoutError`. Mistakes in the call itself (a name
that is not in the map, a value too wide for its field, an address outside
32 bits) are :class:`ValueError` or :class:`KeyError`, raised before anything
goes on the wire.
"""

import builtins

__all__ = ["BusError", "DetectorError", "TimeoutError"]


class BusError(OSError):
    """A transaction with a module or its data port failed.

    ``errno`` and ``strerror`` are the system's (``ECONNREFUSED``, "Connection
    refused"); a reply shorter than the request asks for is ``EBADMSG``.
    ``detail`` says which transaction failed and how, e.g.
    ``"read of 4 bytes at 0x00000010 from 127.0.0.1:4660: reply of 10 bytes, 12 expected"``.
    """

    def __init__(self, errno: int, strerror: str, detail: "str | None" = None) -> None:
        super().__init__(errno, strerror)
        self.detail = detail

    def __str__(self) -> str:
        text = super().__str__()
        return f"{text}: {self.detail}" if self.detail else text

    def __reduce__(self):
        return (type(self), (self.errno, self.strerror, self.detail))


class TimeoutError(BusError, builtins.TimeoutError):
    """No reply came within the time-out.

    A subclass of the built-in :class:`TimeoutError` (so ``except
    TimeoutError`` catches it either way) and of :class:`BusError`; ``errno``
    is ``ETIMEDOUT``. The connection stays usable: a reply that comes later
    can never be taken for the answer to a later request.
    """



class DetectorError(BusError):
    """One or more modules of a detector's sweep failed.

    Raised by :meth:`SweepResult.raise_for_errors`. A :class:`BusError`, so
    ``except riltobcp.BusError`` catches a sweep's failures as it does a
    single module's. ``errors`` maps each failed module's name to its own
    :class:`BusError` or :class:`TimeoutError` (with its ``errno`` and
    ``detail``), in detector order; ``errno`` and ``strerror`` are those of
    the first of them, ``detail`` names them all.
    """

    def __init__(self, errors: "dict[str, BusError]") -> None:
        errors = dict(errors)
        if not errors:
            raise ValueError("a DetectorError needs at least one module's error")
        first = next(iter(errors.values()))
        count = len(errors)
        detail = f"{count} module{'s' if count != 1 else ''} failed: " + "; ".join(
            f"{name}: {error}" for name, error in errors.items())
        super().__init__(first.errno, first.strerror, detail)
        self.errors = errors

    def __reduce__(self):
        return (type(self), (self.errors,))
