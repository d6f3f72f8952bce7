#!/usr/bin/env python3
"""Writes seed corpora for the fuzz targets into corpus/<target>/.

Each seed spells out, step by step, the values a target takes from its
input, in the order it takes them, encoded the way FuzzedDataProvider reads
them: integers from the end of the input (the first byte read is the most
significant), byte runs (texts) from the front. A seed that drifts from its
target still runs, it just reaches less; rerun this script after changing
what a target reads.

    python3 tests/fuzz/make_seeds.py
"""

import pathlib


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order read

    def integral(self, value, size):
        for shift in reversed(range(size)):
            self.back.append((value >> (8 * shift)) & 0xFF)
        return self

    def u8(self, value):
        return self.integral(value, 1)

    def u32(self, value):
        return self.integral(value, 4)

    def u64(self, value):
        return self.integral(value, 8)

    def in_range(self, value, low, high):
        """ConsumeIntegralInRange: as many bytes as the range needs."""
        span, size = high - low, 0
        while size < 8 and (span >> (8 * size)) > 0:
            size += 1
        return self.integral(value - low, size)

    def flag(self, value):
        return self.u8(1 if value else 0)

    def text(self, data, max_bytes):
        """ConsumeText: a length in range, then the bytes from the front."""
        self.in_range(len(data), 0, max_bytes)
        self.front += data
        return self

    def build(self):
        return bytes(self.front) + bytes(reversed(self.back))


def wide(text):
    """One byte per unit; 0xFE escapes a 16-bit unit (low byte first)."""
    out = bytearray()
    for ch in text:
        code = ord(ch)
        if code < 0xFE:
            out.append(code)
        else:
            out += bytes([0xFE, code & 0xFF, code >> 8])
    return bytes(out)


# ---- formatters: numbers from the end, the rest of the input is the text.

def formatters(value, value64, address, words, data, text):
    s = Seed().u32(value).u64(value64).u64(address)
    s.in_range(len(words), 0, 64)
    for w in words:
        s.u32(w)
    s.in_range(len(data), 0, 512)
    for b in data:
        s.u8(b)
    s.front += wide(text)
    return s.build()


FORMATTERS = {
    "plain": formatters(0x40000003, 0x1_0000000A, 0x7FF612340000, [1, 0x20, 0],
                        [0x41, 0x0D, 0xFF], "ab"),
    "quotes-commas": formatters(0, 2**64 - 1, 0, [], [], 'say "hi", x'),
    "line-break-wide": formatters(0xFFFFFFFF, 0x80000000_00000000, 1, [0xFFFFFFFF], [0],
                                  "a\r\nb\u20ac\uffff"),
    "empty": formatters(0x10, 0xFFFFFFFF_00000000, 0xFFFFFFFF_FFFFFFFF, [], [], ""),
    "padded-low-half": formatters(0x7, 0x1_00000000, 0x00007FF6_12340000, [7] * 8,
                                  list(range(32)), '"'),
}


# ---- arg_list: up to ten (type, slot) items, then the call record.

def arg_list(items, handle, name, outputs, result):
    """items: (type, slot) where slot is an int for value types, None for a
    null pointer, or the value behind the pointer (text, word or quad).
    outputs: the values the call writes to its word and quad outputs."""
    table = [0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 200]
    s = Seed()
    ended = False
    for i in range(10):
        kind, slot = items[i] if i < len(items) else (900, 0)
        if kind in table:
            s.u8(table.index(kind))
        elif kind == 900:
            s.u8(len(table) * 16)
        else:
            s.u8(0xFF).u32(kind)
        ended = ended or kind not in table
        if ended:
            s.u64(slot if isinstance(slot, int) else 0xDEAD)  # never read
        elif kind in (0, 1, 2, 3, 4, 200):
            s.u64(slot)
        elif slot is None:
            s.in_range(0, 0, 7)
        else:
            s.in_range(1, 0, 7)
            if kind in (5, 105):
                s.text(wide(slot), 24)
            elif kind == 100:
                s.u32(slot)
            else:
                s.u64(slot)
    s.u64(handle).text(wide(name), 16)
    for kind, value in outputs:
        s.integral(value, 4 if kind == 100 else 8)
    s.flag(result == 0)
    if result != 0:
        s.u32(result)
    return s.build()


ARG_LIST = {
    "connector-types": arg_list(
        [(0, 0xFFFFFFFF_00000001), (3, 2**64 - 1), (5, "a,b"), (100, 0x11), (200, 0x2A)],
        0x10, "HL_Send", [(100, 0xBEEF)], 0),
    "handle-first-failed": arg_list([(3, 2**64 - 1), (0, 0), (100, 7)], 2**64 - 1, "HL_Open",
                                    [(100, 9)], 0x80000001),
    "outputs": arg_list(
        [(101, 0x1_00000000), (102, 5), (103, 2**64 - 1), (104, 0x80000000_00000001),
         (105, 'say "x"')],
        1, "HL_GetProperty", [(101, 0x7FF6_12340000), (102, 0), (103, 0), (104, 2**63)], 0),
    "unknown-type-ends": arg_list([(0, 1), (6, 0), (5, "never read")], 3, "x", [], 0),
    "end-at-once": arg_list([(900, 0)], 0, "", [], 0x40000008),
    "null-pointers": arg_list([(5, None), (100, None), (101, None), (105, None), (200, 0)],
                              4, "HL_Close", [], 0),
}


# ---- events: steps on one port and one module binding.

class Events:
    def __init__(self):
        self.s = Seed()

    def op(self, number):
        self.s.in_range(number, 0, 7)
        return self

    def registration(self, callback, user_data):
        self.s.in_range(callback, 0, 2).u64(user_data)

    def register(self, data_class, callback=0, user_data=0x2A):
        self.op(0).s.flag(data_class)
        self.registration(callback, user_data)
        return self

    def unregister(self, data_class):
        self.op(1).s.flag(data_class)
        return self

    def register_module(self, callback=2, user_data=0):
        self.op(2).registration(callback, user_data)
        return self

    def unregister_module(self):
        return self.op(3)

    def lock(self):
        return self.op(4)

    def set_mode(self, mode):
        self.op(5).s.in_range(mode, 0, 3)
        return self

    def block(self, values, null_size, max_count, size):
        """A pointer and its count: null with null_size beside it, or values."""
        if null_size is not None:
            self.s.in_range(0, 0, 7).u32(null_size)
        else:
            self.s.in_range(1, 0, 7).in_range(len(values), 0, max_count)
            for value in values:
                self.s.integral(value, size)

    def event(self, module, code, params=(), data=b"", null_params=None, null_data=None,
              result=0, reentry=0, replacement=(1, 0x99)):
        """null_params / null_data: the count or length beside a null pointer."""
        s = self.op(7 if module else 6).s
        s.u32(code)
        self.block(params, null_params, 32, 4)
        self.block(data, null_data, 256, 1)
        s.u32(result).in_range(reentry, 0, 2)
        self.registration(*replacement)
        return self

    def build(self):
        return self.s.build()


EVENTS = {
    "data-address-only": Events().register(True)
        .event(False, 0x10000000, [1, 2], b"\x41\x0d\xff", result=7)
        .event(False, 0x10000001, [], b"\x00\x01")
        .event(False, 0x50000000, [3]).build(),
    "lock-lost": Events().register(False, 1, 0).lock()
        .event(False, 0x40000003, [3, 0x20], b"\x41\x0d\xff")
        .lock().event(False, 0x40000003, []).event(False, 0x40000003, [2]).build(),
    "mode-restored": Events().set_mode(1).event(False, 0x40000000, [2])
        .set_mode(3).set_mode(0).event(False, 0x40000000, null_params=1)
        .event(False, 0x20000000, [2]).build(),
    "module-events": Events().register_module()
        .event(True, 0x80000001, [5], b"\xaa", result=0x80000005)
        .event(True, 0x00000001, [5]).unregister_module().event(True, 0x80000002).build(),
    "callback-reentry": Events().register(True).register(False, 2, 0)
        .event(False, 0x10000002, reentry=1).event(False, 0x10000002)
        .event(False, 0x40000001, reentry=2).event(False, 0x40000001)
        .register_module().event(True, 0x80000000, reentry=1).event(True, 0x80000000).build(),
    "null-buffers": Events().register(True).register(False)
        .event(False, 0x10000000, null_params=0xFFFFFFFF, null_data=5)
        .event(False, 0x40000002, null_params=0, null_data=0xFFFFFFFF).unregister(True)
        .event(False, 0x10000000, [1]).build(),
}


def main():
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    for target, seeds in (("formatters", FORMATTERS), ("arg_list", ARG_LIST),
                          ("events", EVENTS)):
        directory = root / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
