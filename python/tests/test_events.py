"""Module-level events: attributed to a port type by their code and run on
the package's event thread, never on the module's."""

from __future__ import annotations

import ctypes
import queue
import threading

import hublane
from hublane import _runtime, bluetooth, usb


def test_module_events_reach_the_handlers_of_their_type_on_the_event_thread() -> None:
    got: "queue.Queue[tuple]" = queue.Queue()

    def handler_for(name: str):
        return lambda event: got.put((name, event, threading.current_thread().name))

    removers = [
        hublane.on_module_event("usb", handler_for("usb")),
        hublane.on_module_event(5, handler_for("bluetooth")),
        hublane.on_module_event(None, handler_for("any")),
    ]
    try:
        words = (ctypes.c_uint32 * 4)(0x1234, 0x5678, 1, 7)
        # As a module's thread would raise them, through the C callback.
        for code in (usb.EVENT_ARRIVED, bluetooth.EVENT_ADAPTER, 0x80FF0000):
            assert _runtime.MODULE_CALLBACK(code, 4, words, 0, None, None) == 0
        seen = [got.get(timeout=10) for _ in range(7)]
    finally:
        for remove in removers:
            remove()
    assert {thread for _, _, thread in seen} == {"hublane-events"}
    by_code = {}
    for name, event, _ in seen:
        by_code.setdefault(event.code, set()).add(name)
        assert event.params == (0x1234, 0x5678, 1, 7)
    assert by_code == {
        usb.EVENT_ARRIVED: {"usb", "any"},
        bluetooth.EVENT_ADAPTER: {"bluetooth", "any"},
        0x80FF0000: {"usb", "bluetooth", "any"},
    }
    assert got.empty()
