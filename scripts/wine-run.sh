#!/usr/bin/env bash
# Runs a Windows executable under Wine: the emulator of the Windows build's
# tests. The prefix is made on first use; scripts/test-all.sh makes it up
# front and keeps one wineserver running for the whole test run.
#
# A new prefix has a crash debugger set up that makes a crashed program
# exit with 0; the prefix is prepared with no debugger, so that a crash
# ends the program with a failure code and fails its test.
set -euo pipefail
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${HOME}/.cache/hublane/wineprefix}"
ready="$WINEPREFIX/.hublane-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c '
    [ -f "$0" ] && exit 0
    [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    /usr/lib/wine/wine64 reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" \
      /v Debugger /t REG_SZ /d "" /f >/dev/null 2>&1
    touch "$0"' "$ready"
fi
exec /usr/lib/wine/wine64 "$@"
