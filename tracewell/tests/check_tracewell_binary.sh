#!/usr/bin/env bash
# Checks the built Tracewell: it exports the four trace-log entries and
# nothing else; on Windows it imports only system DLLs; on Linux it holds
# no symbol that would keep it mapped after dlclose.
#   check_tracewell_binary.sh linux|windows FILE
set -euo pipefail
kind=$1
file=$2
expected=$(printf '%s\n' TWLog_Initialize TWLog_Log TWLog_LogData TWLog_Terminate)
fail=0
case "$kind" in
linux)
  actual=$(nm -D --defined-only "$file" | awk '{print $3}' | sort)
  if readelf -sW "$file" | grep -q UNIQUE; then
    echo "STB_GNU_UNIQUE symbols present: dlclose would not unload the library"; fail=1
  fi
  ;;
windows)
  dump=$(x86_64-w64-mingw32-objdump -p "$file")
  actual=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {f=1; next} f && NF==0 {f=0} f {print $NF}' | sort)
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll|msvcrt.dll|ntdll.dll|advapi32.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
      *) echo "imports a non-system DLL: $dll"; fail=1 ;;
    esac
  done < <(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
  ;;
*)
  echo "usage: $0 linux|windows FILE" >&2; exit 2 ;;
esac
if [ "$actual" != "$expected" ]; then
  echo "exports differ:"; diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true; fail=1
fi
[ "$fail" -eq 0 ] && echo "Tracewell exports the four entries and nothing else"
exit "$fail"
