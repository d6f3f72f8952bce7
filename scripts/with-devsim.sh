#!/usr/bin/env bash
# Runs an application against the device simulator: starts hl-devsim on a
# free port of 127.0.0.1, runs APP with its arguments and then "127.0.0.1
# PORT", and stops the simulator again (only the one this script started).
# The application's trace goes into a directory of the run's own.
# usage: with-devsim.sh DEVSIM APP [arguments...]
#   DEVSIM is the simulator's command, split at spaces (for instance
#   "scripts/wine-run.sh P/bin/hl-devsim.exe").
set -euo pipefail
read -r -a devsim <<<"$1"
shift

work=$(mktemp -d)
devsim_pid=
cleanup() {
  if [ -n "$devsim_pid" ]; then
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The application's trace (and the simulator's: none) goes into the
# directory of this run, removed at the end, unless one was chosen already.
if [ -z "${TRACEWELL_DIR:-}" ]; then
  mkdir "$work/traces"
  export TRACEWELL_DIR="$work/traces"
  for arg in "$@"; do
    # Under Wine the host's root is drive Z:.
    [[ $arg == *.exe ]] && TRACEWELL_DIR="Z:$work/traces"
  done
fi
mkfifo "$work/out"
"${devsim[@]}" --max-seconds 60 >"$work/out" &
devsim_pid=$!
# The simulator prints the port it listens on as its first line.
exec 3<"$work/out"
if ! read -r -t 30 port <&3; then
  echo "with-devsim: the simulator printed no port" >&2
  exit 1
fi
port=${port//$'\r'/}
cat <&3 >/dev/null &
"$@" 127.0.0.1 "$port"
