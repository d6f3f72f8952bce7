#!/usr/bin/env bash
# The main job, end to end: builds Hublane, the Ethernet module, the
# Tracewell trace-log library, the device simulator and the two tools
# (native-release preset); starts hl-devsim on a free loopback port; sends
# "hello" to it with hlctl through Hublane and HlEthernet with tracing on;
# checks that the echo came back as a data event; and summarises the run's
# trace file with hltrace. Ends with "demo: OK ..." or an error and a
# non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

bash scripts/install-deps.sh

preset=native-release
build=build/$preset
bin=$build/bin
cmake --preset "$preset" >/dev/null || fail "configuring the $preset preset failed"

# Build only what the job runs. A piece is found by its target name; a
# missing one is named here instead of failing somewhere later.
targets=$(cmake --build --preset "$preset" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
wanted=()
for candidates in "hublane" "HlEthernet hl_ethernet" "Tracewell tracewell" \
                  "hl-devsim hl_devsim" "hlctl" "hltrace"; do
  found=""
  for name in $candidates; do
    if grep -qx -- "$name" <<<"$targets"; then
      found=$name
      break
    fi
  done
  [ -n "$found" ] || fail "the build has no target ${candidates%% *} (is it written yet?)"
  wanted+=("$found")
done
cmake --build --preset "$preset" -j "$(nproc)" --target "${wanted[@]}" || fail "the build failed"

for file in hlctl hltrace hl-devsim HlEthernet.so Tracewell.so; do
  [ -e "$bin/$file" ] || fail "$bin/$file was not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hublane-demo.XXXXXX")
devsim_pid=""
cleanup() {
  # Only the simulator that this script started, by its own id.
  if [ -n "$devsim_pid" ] && kill -0 "$devsim_pid" 2>/dev/null; then
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator picks a free port and prints it on its first line.
"$bin/hl-devsim" --port 0 >"$work/devsim.out" 2>"$work/devsim.err" &
devsim_pid=$!
port=""
for _ in $(seq 100); do
  if [ -s "$work/devsim.out" ]; then
    port=$(head -n 1 "$work/devsim.out" | grep -oE '[0-9]+' | tail -n 1 || true)
    [ -n "$port" ] && break
  fi
  kill -0 "$devsim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "hl-devsim printed no port: $(cat "$work/devsim.out" "$work/devsim.err")"
echo "demo: hl-devsim listens on 127.0.0.1:$port"

# Tracewell writes <process>-<pid>.csv into TRACEWELL_DIR.
export TRACEWELL_DIR=$work/trace
mkdir -p "$TRACEWELL_DIR"
set +e
"$bin/hlctl" send ethernet "127.0.0.1:$port" "hello" --wait-reply 2000 >"$work/hlctl.out" 2>"$work/hlctl.err" &
hlctl_pid=$!
wait "$hlctl_pid"
hlctl_rc=$?
set -e
cat "$work/hlctl.out"
[ "$hlctl_rc" -eq 0 ] || fail "hlctl send exited with $hlctl_rc: $(cat "$work/hlctl.err")"

# Each data event is a line "data 0xCODE N bytes: TEXT"; the echo may come
# in more than one piece.
echo_text=$(sed -n 's/^data 0x[0-9a-f]* [0-9]* bytes: //p' "$work/hlctl.out" | tr -d '\n')
[ "$echo_text" = "hello" ] || fail "the echo came back as '$echo_text', not 'hello'"

trace=$TRACEWELL_DIR/hlctl-$hlctl_pid.csv
[ -s "$trace" ] || fail "no trace file $trace (found: $(ls "$TRACEWELL_DIR"))"
set +e
"$bin/hltrace" summary "$trace" >"$work/summary.out" 2>"$work/summary.err"
summary_rc=$?
set -e
cat "$work/summary.out"
[ "$summary_rc" -eq 0 ] || fail "hltrace summary exited with $summary_rc: $(cat "$work/summary.err")"
grep -q "Send" "$work/summary.out" || fail "the trace summary shows no Send call"

echo "demo: OK — \"hello\" went through Hublane and HlEthernet to hl-devsim on port $port," \
     "the echo came back as a data event, and hltrace summarised the run's trace"
