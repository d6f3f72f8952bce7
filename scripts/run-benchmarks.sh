#!/usr/bin/env bash
# Builds the native-release preset and runs every benchmark, that is every
# build/native-release/bin/*_bench (see bench/CMakeLists.txt). With
# --smoke, each runs very briefly: enough to prove that it works (for CI),
# not to measure anything. Other arguments go to every benchmark (for
# instance --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--smoke" ]; then
    smoke=1
  else
    args+=("$arg")
  fi
done
if [ "$smoke" -eq 1 ]; then
  args+=(--benchmark_min_time=0.01)
fi

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$jobs"

dir=build/native-release/bin
found=0
for bench in "$dir"/*_bench; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" ${args[@]+"${args[@]}"}
done
if [ "$found" -eq 0 ]; then
  echo "run-benchmarks: no benchmarks in $dir" >&2
  exit 1
fi
