#!/usr/bin/env bash
# Runs a test binary under umockdev-wrapper, so that libusb in it sees the
# test bed's emulated devices in place of the kernel's.
# usage: with-umockdev.sh TEST_BINARY [gtest arguments...]
set -euo pipefail
if ! command -v umockdev-wrapper >/dev/null; then
  echo "with-umockdev: umockdev-wrapper is not installed" >&2
  exit 1
fi
# The wrapper's preload comes before the sanitizer runtimes.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# Under ThreadSanitizer, the races inside the uninstrumented system libraries
# are not ours to see.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(dirname "$0")/tsan.supp"
exec umockdev-wrapper "$@"
