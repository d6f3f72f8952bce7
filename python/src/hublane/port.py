"""A connection to one device: :class:`Port`."""

from __future__ import annotations

import collections
import contextlib
import ctypes
import threading
import time
from typing import Any, Callable, Deque, Iterator, List, Optional, Union

from . import _runtime, errors, ethernet, parallel, serial
from ._runtime import CLASS_DATA, CLASS_STATUS, Event
from .records import PARALLEL, SERIAL, Record, port_type_name

#: Bit 31 of the record's first field: the port opens, but its reader waits
#: until the receive property is set to 1 (every stream module).
OPEN_HOLD_RECEIVE = 0x80000000
#: The receive property of every stream module: read 1 while receiving.
PROP_RECEIVE = 0x1000

DEFAULT_BUFFER_SIZE = 4 * 1024 * 1024
STATUS_QUEUE_SIZE = 1024
_WAIT_SLICE = 0.1
_COMPACT_AT = 64 * 1024

BufferLike = Union[bytes, bytearray, memoryview]


# Status events after which no more data comes until the port is opened
# again; the lock-lost event that every module shares ends only until the
# next lock.
_LOST_EVENTS = {SERIAL: serial.EVENT_LINE_LOST, PARALLEL: parallel.EVENT_LOST}


def _lock_lost(event: Event) -> bool:
    # 0x40000003 with first word 3: the library has released the lock.
    return event.code == ethernet.EVENT_STATUS and event.params[:1] == (ethernet.STATUS_LOST,)


class Port:
    """An open connection, made by :func:`hublane.open`.

    Received bytes are collected in a bounded buffer that :meth:`read`
    drains; when it is full the module's reader waits for room (the device
    is slowed down, nothing is dropped). Status events are kept for
    :meth:`status_events` and handed to ``on_status`` on the package's
    event thread. Closing the port (also by leaving a ``with`` block)
    ends the connection.
    """

    on_status: Optional[Callable[[Event], Any]]

    def __init__(
        self,
        record: Record,
        *,
        hold_receive: bool = True,
        lock: bool = True,
        buffer_size: int = DEFAULT_BUFFER_SIZE,
        on_status: Optional[Callable[[Event], Any]] = None,
    ) -> None:
        """Opens the connection the record names; see :func:`hublane.open`."""
        if not isinstance(buffer_size, int) or buffer_size <= 0:
            raise errors.InvalidParameter(errors.INVALID_PARAMETER, "buffer_size must be a positive integer")
        self._lib = _runtime.ensure_initialized()
        self.port_type: int = record.port_type
        self.on_status = on_status
        self._record = record.copy_with_value0(record.param.moduleValue0 | OPEN_HOLD_RECEIVE) if hold_receive else record
        self._buffer_size = buffer_size
        self._cond = threading.Condition(threading.Lock())
        self._data = bytearray()  # guarded by _cond
        self._start = 0  # guarded by _cond: bytes of _data already read
        self._events: Deque[Event] = collections.deque(maxlen=STATUS_QUEUE_SIZE)  # guarded by _cond
        self._closing = False  # guarded by _cond
        self._lost = False  # guarded by _cond: no more data is coming
        self._lost_lock = False  # guarded by _cond: ... until lock() connects again
        self._control_calls = 0  # guarded by _cond: calls other than HL_Send running
        self._handle: Optional[int] = None
        self._key = 0
        handle = ctypes.c_uint64(0)
        errors.check(self._lib.HL_Open(ctypes.byref(self._record.param), ctypes.byref(handle)), "HL_Open")
        self._handle = handle.value
        self._key = _runtime.add_port(self)
        try:
            self._call("HL_RegisterCallback", CLASS_DATA, _runtime.DATA_CALLBACK, self._key)
            self._call("HL_RegisterCallback", CLASS_STATUS, _runtime.STATUS_CALLBACK, self._key)
            if hold_receive:
                self._start_receiving()
            if lock:
                self.lock()
        except BaseException:
            self.close()
            raise

    def _start_receiving(self) -> None:
        try:
            self.set_property(PROP_RECEIVE, 1)
        except errors.Error as error:
            # A module without the property has no hold either: it reads
            # from the open on.
            if error.code != errors.NOT_SUPPORTED:
                raise

    # ---- the library calls -------------------------------------------------
    def _live_handle(self) -> int:
        handle = self._handle
        if handle is None:
            raise errors.PortClosed(errors.PORT_CLOSED, "the port is closed", "hublane")
        return handle

    def _call(self, name: str, *args: Any) -> None:
        handle = self._live_handle()
        function = getattr(self._lib, name)
        if name == "HL_Send":
            result = function(handle, *args)
        else:
            # A control call may wait for the module's reader (a reconnect,
            # a new line setting): meanwhile the reader must not wait for
            # room in the buffer.
            with self._cond:
                self._control_calls += 1
                self._cond.notify_all()
            try:
                if name in ("HL_RegisterCallback", "HL_UnRegisterCallback"):
                    result = function(args[0], handle, *args[1:])
                else:
                    result = function(handle, *args)
            finally:
                with self._cond:
                    self._control_calls -= 1
        if result != errors.OK:
            if self._handle is None and result in (errors.INVALID_HANDLE, errors.NOT_INITIALIZED):
                # Closed by another thread meanwhile.
                raise errors.PortClosed(errors.PORT_CLOSED, "the port was closed", name)
            raise errors.error_for(result, name)

    @property
    def handle(self) -> int:
        """The connection's handle (PortClosed once closed)."""
        return self._live_handle()

    @property
    def closed(self) -> bool:
        """True once the port is closed."""
        return self._handle is None

    @property
    def connection_lost(self) -> bool:
        """True after the module reported the connection lost (until
        :meth:`lock` connects again, where the module does that)."""
        return self._lost

    @property
    def in_waiting(self) -> int:
        """The number of received bytes waiting to be read."""
        with self._cond:
            return len(self._data) - self._start

    def lock(self) -> None:
        """Takes the port lock (HL_Lock); a lost Ethernet connection is
        made again. :meth:`write` needs the lock."""
        self._call("HL_Lock")
        with self._cond:
            if self._lost_lock:  # connected again; the receive hold stays released
                self._lost = self._lost_lock = False

    def unlock(self) -> None:
        """Gives the port lock back (HL_Unlock)."""
        self._call("HL_Unlock")

    @contextlib.contextmanager
    def locked(self) -> Iterator["Port"]:
        """``with port.locked():`` holds the lock for the block and
        unlocks at its end."""
        self.lock()
        try:
            yield self
        finally:
            if not self.closed:
                self.unlock()

    def write(self, data: BufferLike) -> int:
        """Sends the bytes (HL_Send); returns how many the module sent.
        Raises NotLocked without the lock (also after a lost connection)."""
        payload = bytes(data)
        if not payload:
            return 0
        if len(payload) > 0xFFFFFFFF:
            raise errors.InvalidParameter(errors.INVALID_PARAMETER, "one write takes at most 4 GiB - 1", "HL_Send")
        word = ctypes.c_uint32(0)
        self._call("HL_Send", 0, 0, payload, len(payload), ctypes.byref(word))
        return word.value

    def cancel(self) -> None:
        """Cancels a send running on another thread (HL_CancelOperation)."""
        self._call("HL_CancelOperation")

    def reset(self) -> None:
        """Resets the device (HL_ResetDevice)."""
        self._call("HL_ResetDevice")

    def extend(self, value1: int, value2: int = 0, data: BufferLike = b"", out_size: int = 0) -> bytes:
        """A module's own function (HL_ExtendFunction) with ``data`` in and
        up to ``out_size`` bytes out; returns the bytes the module gave."""
        payload = bytes(data)
        inbuf = ctypes.create_string_buffer(payload, max(len(payload), 1))
        outbuf = ctypes.create_string_buffer(out_size) if out_size else None
        word = ctypes.c_uint32(0)
        self._call("HL_ExtendFunction", value1, value2, inbuf, len(payload), outbuf, out_size, ctypes.byref(word))
        if outbuf is None:
            return b""
        return outbuf.raw[: min(word.value, out_size)]

    def get_property(self, property_id: int, value1: int = 0) -> int:
        """A property's value (HL_GetProperty)."""
        value = ctypes.c_uint64(0)
        self._call("HL_GetProperty", value1, property_id, ctypes.byref(value))
        return value.value

    def set_property(self, property_id: int, value: int, value1: int = 0) -> None:
        """Sets a property (HL_SetProperty)."""
        self._call("HL_SetProperty", value1, property_id, value)

    def capability(self, value1: int, value2: int = 0) -> int:
        """A capability's value (HL_GetCapability). The serial module takes
        the id in ``value1``, the Ethernet modules in ``value2``."""
        value = ctypes.c_uint64(0)
        self._call("HL_GetCapability", value1, value2, ctypes.byref(value))
        return value.value

    # ---- receiving ---------------------------------------------------------
    def _wait(self, deadline: Optional[float]) -> bool:
        """Waits one slice for news under _cond; False when time is up."""
        if deadline is None:
            self._cond.wait(_WAIT_SLICE)
            return True
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        # Short slices let KeyboardInterrupt through on every platform.
        self._cond.wait(min(remaining, _WAIT_SLICE))
        return True

    def _take(self, count: int) -> bytes:
        start = self._start
        chunk = bytes(self._data[start : start + count])
        self._start = start + len(chunk)
        if self._start >= len(self._data):
            self._data.clear()
            self._start = 0
        elif self._start >= _COMPACT_AT and self._start * 2 >= len(self._data):
            del self._data[: self._start]
            self._start = 0
        self._cond.notify_all()  # room for a waiting reader thread
        return chunk

    def _check_open(self) -> None:
        if self._closing:
            raise errors.PortClosed(errors.PORT_CLOSED, "the port is closed", "hublane")

    def read(self, size: int = 1, timeout: Optional[float] = None) -> bytes:
        """At most ``size`` received bytes. Waits up to ``timeout`` seconds
        (None: without limit) for the first; b"" when none came in time or
        the connection was lost with nothing left to read."""
        if size <= 0:
            return b""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while len(self._data) == self._start:
                self._check_open()
                if self._lost or not self._wait(deadline):
                    return b""
            return self._take(size)

    def read_until(self, expected: bytes = b"\n", size: Optional[int] = None, timeout: Optional[float] = None) -> bytes:
        """Received bytes up to and including ``expected``, or ``size``
        bytes if that comes first. On timeout, or when the connection was
        lost, what arrived so far (possibly b"")."""
        if not expected:
            raise errors.InvalidParameter(errors.INVALID_PARAMETER, "expected must not be empty", "read_until")
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            searched = self._start
            while True:
                found = self._data.find(expected, max(searched, self._start))
                available = len(self._data) - self._start
                if found >= 0:
                    count = found + len(expected) - self._start
                    return self._take(count if size is None else min(count, size))
                if size is not None and available >= size:
                    return self._take(size)
                searched = max(self._start, len(self._data) - len(expected) + 1)
                self._check_open()
                if self._lost or not self._wait(deadline):
                    return self._take(available)

    def reset_input_buffer(self) -> None:
        """Discards the received bytes not read yet."""
        with self._cond:
            self._take(len(self._data) - self._start)

    def _received(self, chunk: bytes) -> None:
        # On the module's thread: copy and return; wait only while the
        # buffer is full, until a reader makes room, the port closes, or a
        # control call needs the module's reader.
        with self._cond:
            while len(self._data) - self._start >= self._buffer_size and not self._control_calls:
                if self._closing or _runtime.exiting():
                    return
                self._cond.wait(_WAIT_SLICE)
            if self._closing:
                return
            self._data += chunk
            self._cond.notify_all()

    # ---- status events -----------------------------------------------------
    def _status(self, event: Event) -> None:
        with self._cond:
            self._events.append(event)
            if _lock_lost(event):
                self._lost = self._lost_lock = True
            elif _LOST_EVENTS.get(self.port_type) == event.code:
                self._lost = True
            self._cond.notify_all()
        handler = self.on_status
        if handler is not None:
            _runtime.dispatch(handler, event)

    def status_events(self) -> List[Event]:
        """The status events received since the last call, oldest first
        (the newest 1024 are kept)."""
        with self._cond:
            events = list(self._events)
            self._events.clear()
            return events

    def wait_status_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The oldest status event not yet taken, waiting up to ``timeout``
        seconds (None: without limit) for one; None on timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while not self._events:
                self._check_open()
                if not self._wait(deadline):
                    return None
            return self._events.popleft()

    # ---- closing -----------------------------------------------------------
    def _abandon(self) -> None:
        """Marks the port closed and wakes every waiter; the caller ends
        the connection (HL_Close or HL_Terminate)."""
        self._handle = None
        with self._cond:
            self._closing = True
            self._cond.notify_all()

    def close(self) -> None:
        """Closes the connection (HL_Close). Closing again does nothing."""
        handle = self._handle
        if handle is None:
            return
        self._abandon()
        try:
            result = self._lib.HL_Close(handle)
        finally:
            _runtime.remove_port(self._key)
        if result not in (errors.OK, errors.INVALID_HANDLE, errors.NOT_INITIALIZED):
            raise errors.error_for(result, "HL_Close")

    def __del__(self) -> None:
        # A port dropped without close(): end its connection now rather
        # than at exit (at exit the library ends it anyway).
        if getattr(self, "_handle", None) is not None and not _runtime.exiting():
            try:
                self.close()
            except Exception:
                pass

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self._handle}"
        return f"<hublane.Port {port_type_name(self.port_type)} {state}>"
