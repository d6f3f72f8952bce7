#!/usr/bin/env bash
# Runs a test binary against socat as a TCP echo server on 127.0.0.1:
# picks a free port, starts socat there, names the port in HL_SOCAT_PORT,
# runs the test, and stops socat again (only the socat this script started).
# usage: with-socat.sh TEST_BINARY [gtest arguments...]
set -euo pipefail
test_binary=$1
shift

if ! command -v socat >/dev/null; then
  echo "with-socat: socat is not installed" >&2
  exit 1
fi

socat_pid=
cleanup() {
  if [ -n "$socat_pid" ]; then
    kill "$socat_pid" 2>/dev/null || true
    wait "$socat_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

for attempt in $(seq 1 20); do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  socat "TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork" EXEC:cat &
  socat_pid=$!
  # Ready once a connection is accepted; gone when the port was taken.
  for wait in $(seq 1 50); do
    if ! kill -0 "$socat_pid" 2>/dev/null; then
      break
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then
      HL_SOCAT_PORT=$port "$test_binary" "$@"
      exit $?
    fi
    sleep 0.1
  done
  cleanup
  socat_pid=
done
echo "with-socat: could not start socat on a free port" >&2
exit 1
