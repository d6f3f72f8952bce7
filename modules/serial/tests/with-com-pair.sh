#!/usr/bin/env bash
# Runs a Windows test binary under Wine with a serial line to talk over:
# socat joins two raw pseudo-terminals, a Wine prefix of this run's own maps
# COM7 and COM8 onto them, and the test learns the ports from
# HL_SERIAL_DEVICE (the one the code under test opens) and HL_SERIAL_PEER
# (the far end). Everything is taken down again afterwards: socat (only the
# one started here), this prefix's wineserver, the temporary directory.
# usage: with-com-pair.sh WINE_RUN TEST_BINARY [gtest arguments...]
#   WINE_RUN  scripts/wine-run.sh, which prepares a prefix on first use
set -euo pipefail
wine_run=$1
test_binary=$2
shift 2

if ! command -v socat >/dev/null; then
  echo "with-com-pair: socat is not installed" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hublane-com-pair.XXXXXX")
export WINEDEBUG=-all
export WINEPREFIX="$work/prefix"
socat_pid=
cleanup() {
  if [ -n "$socat_pid" ]; then
    kill "$socat_pid" 2>/dev/null || true
    wait "$socat_pid" 2>/dev/null || true
  fi
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh line for every test, as the pseudo-terminal peers give on Linux:
# what one test left in the line never reaches the next. The links keep
# their names, so the mapping made once stays right.
start_line() {
  rm -f "$work/device" "$work/peer"
  socat "pty,raw,echo=0,link=$work/device" "pty,raw,echo=0,link=$work/peer" &
  socat_pid=$!
  for wait in $(seq 1 100); do
    [ -e "$work/device" ] && [ -e "$work/peer" ] && return 0
    kill -0 "$socat_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "with-com-pair: socat made no pseudo-terminals" >&2
  return 1
}
stop_line() {
  kill "$socat_pid" 2>/dev/null || true
  wait "$socat_pid" 2>/dev/null || true
  socat_pid=
}

# The mapping is read when the prefix's server starts: map, then restart it.
# The server started here stays up for the run, its output (a dump of its
# objects when it is stopped) out of the test's.
"$wine_run" reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$work/device" /f >/dev/null 2>&1
"$wine_run" reg add 'HKLM\Software\Wine\Ports' /v COM8 /t REG_SZ /d "$work/peer" /f >/dev/null 2>&1
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -p >/dev/null 2>&1

export HL_SERIAL_DEVICE='\\.\COM7' HL_SERIAL_PEER='\\.\COM8'
tests=$("$wine_run" "$test_binary" --gtest_list_tests "$@" | tr -d '\r' | awk '
  /^[^ ]/ { suite = $1; next }
  /^  / { print suite $1 }')
if [ -z "$tests" ]; then
  echo "with-com-pair: no test matches" >&2
  exit 1
fi
failed=0
for name in $tests; do
  start_line
  "$wine_run" "$test_binary" --gtest_filter="$name" || failed=1
  stop_line
done
exit $failed
