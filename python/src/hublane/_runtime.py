"""The library's lifetime in this process, and the C callbacks.

``HL_Initialize`` runs on first use and ``HL_Terminate`` at interpreter
exit (through ``atexit``) or when the last :func:`initialize` is ended by
:func:`shutdown`. Three C callbacks, made once and never freed, serve every
port: they find the port by the number given as user data, copy what the
event carries and return. From the moment the interpreter starts to exit
they return at once, and the exit handler unregisters them and terminates
the library, which waits for callbacks that are running, so no callback
runs Python code once the interpreter is finalising.
"""

from __future__ import annotations

import atexit
import ctypes
import itertools
import queue
import threading
import traceback
import weakref
from typing import TYPE_CHECKING, Any, Callable, List, NamedTuple, Optional, Tuple

from . import bluetooth, errors, records, usb
from ._library import EVENT_CALLBACK, load_library

if TYPE_CHECKING:
    from .port import Port

CLASS_DATA = 0
CLASS_STATUS = 2
CLASS_MODULE = 3


class Event(NamedTuple):
    """A status or module-level event: its code, its parameter words and
    the bytes it carried; ``port_type`` for a module-level event whose
    module is known from its code, else None."""

    code: int
    params: Tuple[int, ...]
    data: bytes
    port_type: Optional[int] = None


#: Module-level event codes that tell the module that raised them, as the
#: modules' headers give them: (mask, value, port type). Events of no entry
#: go to every handler.
MODULE_EVENT_TYPES: List[Tuple[int, int, int]] = [
    (0xFFFFFFFF, usb.EVENT_ARRIVED, records.USB),
    (0xFFFFFFFF, usb.EVENT_LEFT, records.USB),
    (0xFFFFFFFF, bluetooth.EVENT_ADAPTER, records.BLUETOOTH),
]


class _State:
    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.lib: Optional[ctypes.CDLL] = None
        self.loaded_from = ""
        self.initialized = False
        self.users = 0
        self.exit_handler_set = False
        # Set once the interpreter starts to exit: callbacks return at once.
        self.exiting = False
        # Weak: a port that nobody holds any more is closed by its __del__.
        self.ports: "weakref.WeakValueDictionary[int, Port]" = weakref.WeakValueDictionary()
        self.keys = itertools.count(1)
        self.module_handlers: List[Tuple[Optional[int], Callable[[Event], Any]]] = []
        self.module_registered = False
        self.dispatch_queue: "queue.SimpleQueue[Optional[Tuple[Callable[[Event], Any], Event]]]" = queue.SimpleQueue()
        self.dispatcher: Optional[threading.Thread] = None


_state = _State()


def _params(count: int, params: Any) -> Tuple[int, ...]:
    return tuple(params[i] for i in range(count)) if count and params else ()


def _bytes(length: int, data: Optional[int]) -> bytes:
    return ctypes.string_at(data, length) if length and data else b""


def _on_data(code: int, count: int, params: Any, length: int, data: Optional[int], user: Optional[int]) -> None:
    port = _state.ports.get(user or 0)
    if port is not None:
        port._received(_bytes(length, data))


def _on_status(code: int, count: int, params: Any, length: int, data: Optional[int], user: Optional[int]) -> None:
    port = _state.ports.get(user or 0)
    if port is not None:
        port._status(Event(code, _params(count, params), _bytes(length, data)))


def _on_module(code: int, count: int, params: Any, length: int, data: Optional[int], user: Optional[int]) -> None:
    port_type = next((t for mask, value, t in MODULE_EVENT_TYPES if code & mask == value), None)
    event = Event(code, _params(count, params), _bytes(length, data), port_type)
    for wanted, handler in list(_state.module_handlers):
        if port_type is None or wanted is None or wanted == port_type:
            dispatch(handler, event)


def _c_callback(body: Callable[..., None]) -> Any:
    """The C callback around ``body``: returns at once while the
    interpreter exits, and lets nothing reach the module's thread."""

    def callback(code: int, count: int, params: Any, length: int, data: Optional[int], user: Optional[int]) -> int:
        if _state.exiting:
            return 0
        try:
            body(code, count, params, length, data, user)
        except BaseException:
            pass
        return 0

    return EVENT_CALLBACK(callback)


# Made once; the library holds their addresses until HL_Terminate.
DATA_CALLBACK = _c_callback(_on_data)
STATUS_CALLBACK = _c_callback(_on_status)
MODULE_CALLBACK = _c_callback(_on_module)


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use (no HL_Initialize)."""
    with _state.lock:
        if _state.lib is None:
            _state.lib, _state.loaded_from = load_library()
        return _state.lib


def loaded_from() -> str:
    """The path or name the library was loaded by, "" before loading."""
    return _state.loaded_from


def ensure_initialized() -> ctypes.CDLL:
    """The library, initialised (HL_Initialize on first use)."""
    with _state.lock:
        if _state.exiting:
            raise errors.NotInitialized(errors.NOT_INITIALIZED, "the interpreter is exiting", "hublane")
        lib = library()
        if not _state.initialized:
            errors.check(lib.HL_Initialize(), "HL_Initialize")
            _state.initialized = True
            if _state.dispatcher is None:
                # Runs on_status and module-event handlers, so that the
                # modules' threads only copy and return.
                _state.dispatcher = threading.Thread(target=_dispatch_loop, name="hublane-events", daemon=True)
                _state.dispatcher.start()
            if not _state.exit_handler_set:
                atexit.register(_at_exit)
                _state.exit_handler_set = True
        return lib


def initialize() -> None:
    """Starts one use of the library: HL_Initialize if it is not running.
    Each call is ended by one :func:`shutdown`."""
    with _state.lock:
        ensure_initialized()
        _state.users += 1


def shutdown() -> None:
    """Ends one :func:`initialize`; when none is left (or there was none,
    the library being used implicitly), closes every port and calls
    HL_Terminate. The next use initialises the library again."""
    with _state.lock:
        if _state.users > 0:
            _state.users -= 1
            if _state.users > 0:
                return
        _terminate()


def _terminate() -> None:
    with _state.lock:
        if not _state.initialized:
            return
        ports = list(_state.ports.values())
        for port in ports:
            port._abandon()
        lib = _state.lib
        assert lib is not None
        if _state.module_registered:
            lib.HL_UnRegisterCallback(CLASS_MODULE, 0)
            _state.module_registered = False
        # Closes every connection and waits for callbacks that still run;
        # ctypes lets go of the GIL meanwhile, so they can finish.
        lib.HL_Terminate()
        _state.initialized = False
        _state.ports.clear()


def _at_exit() -> None:
    _state.exiting = True
    _state.users = 0
    _terminate()


def add_port(port: "Port") -> int:
    """Enters a port; its number is the user data of its callbacks."""
    key = next(_state.keys)
    _state.ports[key] = port
    return key


def remove_port(key: int) -> None:
    _state.ports.pop(key, None)


def exiting() -> bool:
    return _state.exiting


def _dispatch_loop() -> None:
    while True:
        item = _state.dispatch_queue.get()
        if item is None:
            return
        handler, event = item
        try:
            handler(event)
        except BaseException:  # a handler's failure ends neither the thread nor later events
            traceback.print_exc()


def dispatch(handler: Callable[[Event], Any], event: Event) -> None:
    """Runs ``handler(event)`` on the package's event thread, in order.
    Takes no lock: callbacks call it while HL_Terminate may wait for them."""
    _state.dispatch_queue.put((handler, event))


def on_module_event(port_type: Optional[int], handler: Callable[[Event], Any]) -> Callable[[], None]:
    with _state.lock:
        lib = ensure_initialized()
        if not _state.module_registered:
            errors.check(lib.HL_RegisterCallback(CLASS_MODULE, 0, MODULE_CALLBACK, None), "HL_RegisterCallback")
            _state.module_registered = True
        entry = (port_type, handler)
        _state.module_handlers.append(entry)

    def remove() -> None:
        with _state.lock:
            if entry in _state.module_handlers:
                _state.module_handlers.remove(entry)

    return remove
