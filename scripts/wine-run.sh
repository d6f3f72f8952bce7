#!/usr/bin/env bash
# Runs a Windows executable under Wine: the emulator of the Windows build's
# tests. The prefix is made on first use; scripts/test-all.sh makes it up
# front and keeps one wineserver running for the whole test run.
set -euo pipefail
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${HOME}/.cache/hublane/wineprefix}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c \
    '[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1'
fi
exec /usr/lib/wine/wine64 "$@"
