#!/usr/bin/env bash
# The whole test suite on every target: the native build with AddressSanitizer
# and UBSan and with ThreadSanitizer, and the Windows build under Wine; then
# the concurrency stress program on all three, the fuzz targets, clang-tidy
# and a smoke run of the benchmarks. Installs what is missing first.
#
# HUBLANE_STRESS_SECONDS and HUBLANE_FUZZ_SECONDS set the length of those
# runs (30 and 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
stress_seconds=${HUBLANE_STRESS_SECONDS:-30}
fuzz_seconds=${HUBLANE_FUZZ_SECONDS:-60}

passed=0
step() {
  echo
  echo "== $*"
}
done_step() { passed=$((passed + 1)); }

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

step "native (AddressSanitizer + UBSan)"
build_and_test native-debug
done_step

step "native (ThreadSanitizer)"
build_and_test native-tsan
done_step

step "windows (MinGW-w64, under Wine)"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${HOME}/.cache/hublane/wineprefix}"
# One server for the whole run, so that tests don't each pay its start-up
# (it answers 2 when one is running already); then the prefix, made once.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
scripts/wine-run.sh cmd /c exit
build_and_test windows
done_step

for build in native-tsan native-debug windows; do
  step "stress: $build, ${stress_seconds} s"
  scripts/run-stress.sh "build/$build" "$stress_seconds"
  done_step
done

step "fuzz: each target ${fuzz_seconds} s"
scripts/run-fuzz.sh "$fuzz_seconds"
done_step

step "clang-tidy"
scripts/run-clang-tidy.sh
done_step

if [ -x scripts/run-benchmarks.sh ] || [ -f scripts/run-benchmarks.sh ]; then
  step "benchmarks (smoke: each runs once, briefly; figures not judged)"
  bash scripts/run-benchmarks.sh --smoke
  done_step
fi

echo
echo "suites: ${passed} passed, 0 failed"
