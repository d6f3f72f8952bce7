#!/usr/bin/env bash
# Builds the native-release preset and runs every benchmark, that is every
# build/native-release/bin/*_bench (see bench/CMakeLists.txt), each with 5
# repetitions in random interleaving, so that a baseline and its subject
# share the machine's moods and the summaries can give medians; then
# Tracewell's benchmark once more pinned to 2 CPUs (8 threads on 2 CPUs).
# Pin the whole run with taskset to measure on chosen CPUs: thread counts
# follow the affinity mask. With --smoke, each runs once and very briefly:
# enough to prove that it works (for CI), not to measure anything. Other
# arguments go to every benchmark (for instance --benchmark_filter=...).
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
else
  args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true ${args[@]+"${args[@]}"})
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

# 8 writers on 2 CPUs: the case where waiters outnumber the CPUs. The
# first two CPUs of this run's affinity list.
two_cpus() {
  local list part low high cpu
  local -a parts picked=()
  list=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //') || return 0
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    low=${part%-*}
    high=${part#*-}
    for ((cpu = low; cpu <= high && ${#picked[@]} < 2; cpu++)); do
      picked+=("$cpu")
    done
  done
  [ ${#picked[@]} -eq 2 ] && echo "${picked[0]},${picked[1]}"
  return 0
}
cpus=$(two_cpus)
if [ "$smoke" -eq 0 ] && [ -x "$dir/tracewell_bench" ] && [ -n "$cpus" ]; then
  echo "== tracewell_bench, pinned to CPUs $cpus"
  taskset -c "$cpus" "$dir/tracewell_bench" --benchmark_filter='threads:8' ${args[@]+"${args[@]}"}
fi
