#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang-14, AddressSanitizer and
# UBSan) and runs each one: first once over the inputs of crashes found
# before (tests/fuzz/regressions/<target>/), then for SECONDS (default 60)
# from a scratch copy of its seed corpus (tests/fuzz/corpus/<target>/), so
# that the corpus a run grows stays out of the tree. The targets run side by
# side. Fails when any input crashes, leaks, hangs or breaks a check.
#
#   scripts/run-fuzz.sh [SECONDS] [TARGET...]     TARGET: formatters arg_list events
#
# Extra libFuzzer options go in HUBLANE_FUZZ_OPTIONS, for instance
# HUBLANE_FUZZ_OPTIONS="-fork=8" for eight processes per target. The scratch
# directory (corpus, logs, crash inputs) is kept when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
[ "${#targets[@]}" -eq 0 ] && targets=(formatters arg_list events)

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target hublane_fuzz >/dev/null

bin=build/fuzz/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/hublane-fuzz.XXXXXX")
read -r -a options <<< "${HUBLANE_FUZZ_OPTIONS:-}"
failed=0

# A run that takes longer than this on one input counts as a hang.
per_input_timeout=25

for target in "${targets[@]}"; do
  regressions=tests/fuzz/regressions/$target
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$bin/fuzz_$target" -timeout="$per_input_timeout" "$regressions"/* \
        >"$work/$target-regressions.log" 2>&1; then
      echo "fuzz_$target: a regression input fails again (log: $work/$target-regressions.log)"
      failed=1
    fi
  fi
done

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target" "$work/crashes/$target"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/$target/"
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout="$per_input_timeout" \
    -print_final_stats=1 -artifact_prefix="$work/crashes/$target/" "${options[@]}" \
    "$work/corpus/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$work/$target.log
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  corpus=$(find "$work/corpus/$target" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$target: ok, ${runs:-?} runs in ${seconds} s (${rate:-?}/s), corpus ${corpus} inputs"
  else
    failed=1
    echo "fuzz_$target: FAILED (exit $status); log $log"
    # The failed check or the sanitizer's report, with what led up to it.
    grep -m 1 -B 6 -A 1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" || true
    for crash in "$work/crashes/$target"/*; do
      [ -e "$crash" ] || continue
      echo "  input: $crash"
      echo "  keep it as a regression: cp '$crash' tests/fuzz/regressions/$target/"
    done
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "scratch directory kept: $work"
  exit 1
fi
rm -rf "$work"
