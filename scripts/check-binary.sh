#!/usr/bin/env bash
# Checks the built library's binary conventions: it exports exactly the
# names of src/api/hublane.def and nothing else; the Windows DLL imports
# only system DLLs; the Linux library has its SONAME and no symbol that
# would keep it mapped after dlclose.
#   check-binary.sh linux   path/to/libhublane.so
#   check-binary.sh windows path/to/Hublane.dll
set -euo pipefail
kind=$1
file=$2
root=$(cd "$(dirname "$0")/.." && pwd)

expected=$(awk 'f && NF {print $1} /^EXPORTS/ {f=1}' "$root/src/api/hublane.def" | sort)
fail=0

case "$kind" in
linux)
  actual=$(nm -D --defined-only "$file" | awk '{print $3}' | sed 's/@.*//' | sort)
  soname=$(readelf -d "$file" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  if [ "$soname" != "libhublane.so.3" ]; then
    echo "SONAME is '$soname', expected libhublane.so.3"; fail=1
  fi
  if readelf -sW "$file" | grep -q UNIQUE; then
    echo "STB_GNU_UNIQUE symbols present: dlclose would not unload the library"; fail=1
  fi
  ;;
windows)
  dump=$(x86_64-w64-mingw32-objdump -p "$file")
  actual=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {f=1; next} f && NF==0 {f=0} f {print $NF}' | sort)
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
  while read -r dll; do
    [ -z "$dll" ] && continue
    case "${dll,,}" in
      kernel32.dll|msvcrt.dll|ntdll.dll|user32.dll|advapi32.dll|ws2_32.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
      *) echo "imports a non-system DLL: $dll"; fail=1 ;;
    esac
  done <<< "$imports"
  ;;
*)
  echo "usage: $0 linux|windows FILE" >&2; exit 2 ;;
esac

if [ "$actual" != "$expected" ]; then
  echo "exports differ from hublane.def:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  fail=1
fi
[ "$fail" -eq 0 ] && echo "binary conventions hold: $(printf '%s\n' "$actual" | wc -l) exports"
exit "$fail"
