#!/usr/bin/env bash
# Builds the module of docs/writing-a-module.md from the guide's own text
# against an installed Hublane, checks that it is the example module's
# source, copies it into the installed library's directory as the guide
# says, and runs the guide's trial application.
# usage: check-guide-module.sh PREFIX WORK_DIR
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$2
src=$(cd "$(dirname "$0")/.." && pwd)

python3 "$src/scripts/doc-blocks.py" extract "$work/src" "$src/docs/writing-a-module.md"
diff -u "$src/examples/echo_module/echo_module.cpp" "$work/src/echo_module.cpp" || {
  echo "check-guide-module: the guide's module is not examples/echo_module/echo_module.cpp" >&2
  exit 1
}
cmake -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic -Werror -fsanitize=address,undefined" >/dev/null
cmake --build "$work/build"
# In place of the shipped parallel module, which is put back afterwards.
shipped="$prefix/lib/hublane/HlParallel.so"
if [ -f "$shipped" ]; then
  mv "$shipped" "$work/HlParallel.so.shipped"
  trap 'mv -f "$work/HlParallel.so.shipped" "$shipped"' EXIT
else
  trap 'rm -f "$shipped"' EXIT
fi
cp "$work/build/HlParallel.so" "$shipped"
# The module and the application are built with AddressSanitizer and
# UBSan: a first attempt at a module most often fails there.
"$work/build/try_echo"
