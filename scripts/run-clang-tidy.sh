#!/usr/bin/env bash
# clang-tidy over the library's own code with the checks of .clang-tidy.
# Exits non-zero on any finding (the configuration makes every warning an
# error) or when clang-tidy cannot run.
#
# The compile commands come from a native configuration of their own, made
# with clang++ (so that every flag in them is one that clang-tidy's front
# end knows; g++-only flags such as -fno-gnu-unique are added for GNU
# only) and without the tests, which need not be configured to check src/.
#
# Every file in src/ and platform/ is checked except platform/src/win32/: those files
# include <windows.h> and need the MinGW-w64 headers and target, which a
# native configuration does not have. They are compiled, with -Werror, by
# the windows preset.
#
# Usage: scripts/run-clang-tidy.sh [build-dir]   (default build/clang-tidy)
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=clang-tidy-14
runner=run-clang-tidy-14
for tool in "$tidy" "$runner" clang++-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-clang-tidy: $tool not found (Debian package clang-tidy-14 / clang-14)" >&2
    exit 2
  fi
done

build=${1:-build/clang-tidy}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DHUBLANE_BUILD_TESTS=OFF >/dev/null

# The translation units of src/ and platform/ in the compile commands,
# Win32 files aside.
mapfile -t files < <(
  python3 - "$build/compile_commands.json" "$PWD" <<'EOF'
import json, os, sys
commands, top = sys.argv[1], sys.argv[2]
roots = tuple(os.path.join(top, room) + os.sep for room in ("src", "platform"))
win32 = os.path.join(top, "platform", "src", "win32") + os.sep
seen = set()
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(roots) and not path.startswith(win32) and path not in seen:
        seen.add(path)
        print(path)
EOF
)
if [ ${#files[@]} -eq 0 ]; then
  echo "run-clang-tidy: no source files of src/ or platform/ in $build/compile_commands.json" >&2
  exit 2
fi

echo "run-clang-tidy: ${#files[@]} files"
# run-clang-tidy fails when any clang-tidy run fails, which every finding
# does; -quiet keeps the output to the findings themselves.
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -quiet \
  -j "$(nproc)" "${files[@]}"
