#!/usr/bin/env bash
# The whole test suite on every target: the native build with AddressSanitizer
# and UBSan and with ThreadSanitizer, and the Windows build under Wine. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2

echo "== native (AddressSanitizer + UBSan)"
cmake --preset native-debug >/dev/null
cmake --build --preset native-debug -j "$jobs"
ctest --preset native-debug -j "$jobs"

echo "== native (ThreadSanitizer)"
cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan -j "$jobs"
ctest --preset native-tsan -j "$jobs"

echo "== windows (MinGW-w64, under Wine)"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${HOME}/.cache/hublane/wineprefix}"
# One server for the whole run, so that tests don't each pay its start-up
# (it answers 2 when one is running already); then the prefix, made once.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
scripts/wine-run.sh cmd /c exit
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
