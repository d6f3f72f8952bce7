#!/usr/bin/env python3
"""The C and C++ code blocks of the documentation, compiled as extracted.

A block is fenced as ```c or ```cpp; words after the language tell how it
is compiled:

  ```c                a whole translation unit, compiled as it stands
  ```c fragment       declarations: compiled after a prelude that includes
                      every public C header, <stdio.h> and <string.h>
  ```c statements     statements: compiled as the body of a function of that
                      prelude, with `HL_HANDLE h` in scope
  ```cpp file=NAME    a piece of the file NAME: the pieces of one file, in
                      order and one blank line apart, make the file (the
                      module guide's module); `extract` writes them out

C blocks are compiled as C11 with gcc, C++ blocks as C++20 with g++, both
with -Wall -Wextra -pedantic -Werror.

usage: doc-blocks.py check INCLUDE_DIR MARKDOWN...
       doc-blocks.py extract OUT_DIR MARKDOWN...
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)(.*)$")
C_HEADERS = ["hublane.h", "iomodule.h", "tracelog.h"]


def blocks(path):
    """Yields (line, language, attributes, text) for every fenced block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and lines[j].rstrip() != "```":
            j += 1
        attrs = {}
        for word in m.group(2).split():
            key, _, value = word.partition("=")
            attrs[key] = value or True
        yield start, m.group(1), attrs, "\n".join(lines[start:j]) + "\n"
        i = j + 1


def prelude(include_dir, cpp):
    names = sorted(n for n in os.listdir(os.path.join(include_dir, "hublane"))
                   if n.endswith(".h") and n != "module_sdk.h")
    text = "".join(f"#include <hublane/{n}>\n" for n in names)
    text += "#include <stdio.h>\n#include <string.h>\n"
    if cpp:
        text += "#include <hublane/module_sdk.h>\n"
    return text


def source_of(include_dir, language, attrs, text):
    cpp = language in ("cpp", "c++")
    if "statements" in attrs:
        return cpp, prelude(include_dir, cpp) + (
            "void doc_block(HL_HANDLE h);\nvoid doc_block(HL_HANDLE h)\n{\n(void)h;\n" + text + "}\n")
    if "fragment" in attrs:
        return cpp, prelude(include_dir, cpp) + text
    return cpp, text


def check(include_dir, paths):
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as work:
        for path in paths:
            for line, language, attrs, text in blocks(path):
                if language not in ("c", "cpp", "c++") or "file" in attrs:
                    continue
                cpp, source = source_of(include_dir, language, attrs, text)
                name = os.path.join(work, "block" + (".cpp" if cpp else ".c"))
                with open(name, "w", encoding="utf-8") as f:
                    f.write(source)
                command = (["g++", "-std=c++20"] if cpp else ["gcc", "-std=c11"]) + [
                    "-fsyntax-only", "-Wall", "-Wextra", "-pedantic", "-Werror",
                    "-I" + include_dir, name]
                result = subprocess.run(command, capture_output=True, text=True)
                checked += 1
                if result.returncode != 0:
                    failures += 1
                    print(f"{path}:{line}: the {language} block does not compile:")
                    print(result.stderr)
    print(f"doc blocks: {checked - failures} of {checked} compile")
    return 1 if failures or checked == 0 else 0


def extract(out_dir, paths):
    files = {}
    for path in paths:
        for _, _, attrs, text in blocks(path):
            if isinstance(attrs.get("file"), str):
                files.setdefault(attrs["file"], []).append(text.strip("\n"))
    os.makedirs(out_dir, exist_ok=True)
    for name, pieces in files.items():
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            f.write("\n\n".join(pieces) + "\n")
        print(f"extracted {name} ({len(pieces)} pieces)")
    return 0 if files else 1


def main(argv):
    if len(argv) < 4 or argv[1] not in ("check", "extract"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "check":
        return check(os.path.abspath(argv[2]), argv[3:])
    return extract(argv[2], argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
