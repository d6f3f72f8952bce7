#!/usr/bin/env bash
# Runs the concurrency stress program of a build directory:
#   scripts/run-stress.sh BUILD_DIR SECONDS [extra hublane_stress arguments]
# e.g. scripts/run-stress.sh build/native-tsan 30 --seed 42
# A Windows build directory (hublane_stress.exe) runs under Wine. Exit code:
# the program's (0 clean, 1 violations, 2 no bench, 3 a hang), or 4 when it
# ended without its summary line (a crash, which Wine may report as 0).
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [hublane_stress arguments]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$build/bin/hublane_stress.exe" ]; then
  run=(bash "$root/scripts/wine-run.sh" "$build/bin/hublane_stress.exe")
elif [ -x "$build/bin/hublane_stress" ]; then
  run=("$build/bin/hublane_stress")
else
  echo "$0: no hublane_stress in $build/bin (build the target hublane_stress first)" >&2
  exit 2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${run[@]}" --seconds "$seconds" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && ! grep -Eq '^hublane_stress: seed [0-9]+: .* violations' "$log"; then
  echo "$0: the run ended without its summary" >&2
  status=4
fi
exit "$status"
