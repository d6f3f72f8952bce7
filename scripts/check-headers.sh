#!/usr/bin/env bash
# Compiles every public header, alone and all together, as C99, C11,
# C++11, C++17 and C++20 with gcc, clang and MinGW-w64, with -Wall -Wextra
# -pedantic -Werror (and clang's -Wold-style-cast for C++). module_sdk.h is
# C++17 and later: below that it must stop with its #error.
#
# Usage: check-headers.sh <include dir>   (an installed prefix's include/)
set -euo pipefail
include_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

headers=()
for h in "$include_dir"/hublane/*.h; do
  headers+=("$(basename "$h")")
done

# A translation unit that includes the headers and uses their macros, so
# that the expansions are compiled too.
make_tu() {
  local out=$1
  shift
  {
    for h in "$@"; do echo "#include <hublane/$h>"; done
    cat <<'C'
#if HUBLANE_VERSION < HUBLANE_MAKE_VERSION(3, 12, 0, 0)
#error "HUBLANE_VERSION"
#endif
int hublane_header_check(void);
int hublane_header_check(void)
{
    HL_RESULT result = HL_ERR_FAILED;
    HL_OPEN_PARAM param = {0, HL_PORT_ETHERNET, 0, 0};
    /* The packing macros of the module headers, where included. */
#ifdef HL_SERIAL_SETTINGS
    param.moduleValue16 = HL_SERIAL_SETTINGS(9600, 8, 0, 1, 0, 0);
#endif
#ifdef HL_PAR_TIMINGS
    param.moduleValue16 = HL_PAR_TIMINGS(1000, 10);
#endif
#ifdef HL_USB_DEVICE
    param.moduleValue16 = HL_USB_DEVICE(0x1234, 0x5678);
#endif
    return (result != HL_OK && param.portType == HL_PORT_ETHERNET &&
            HL_ResultName(result)[0] == 'H') ? 0 : 1;
}
C
  } >"$out"
}

failures=0
run() {
  if ! "$@" 2>"$work/err"; then
    echo "FAILED: $*"
    cat "$work/err"
    failures=$((failures + 1))
  fi
}

c_headers=()
for h in "${headers[@]}"; do
  [ "$h" = module_sdk.h ] || c_headers+=("$h")
done
make_tu "$work/all.c" "${c_headers[@]}"
make_tu "$work/all.cpp" "${headers[@]}"
make_tu "$work/no_sdk.cpp" "${c_headers[@]}"
for h in "${c_headers[@]}"; do
  make_tu "$work/one_${h%.h}.c" hublane.h "$h"
done

compilers_c=(gcc clang-14 x86_64-w64-mingw32-gcc-posix)
compilers_cxx=(g++ clang++-14 x86_64-w64-mingw32-g++-posix)
common=(-fsyntax-only -I"$include_dir" -Wall -Wextra -pedantic -Werror)
checked=0
for cc in "${compilers_c[@]}"; do
  for std in c99 c11; do
    for tu in "$work"/all.c "$work"/one_*.c; do
      run "$cc" -std=$std "${common[@]}" "$tu"
      checked=$((checked + 1))
    done
  done
done
for cxx in "${compilers_cxx[@]}"; do
  extra=()
  [[ $cxx == clang* ]] && extra=(-Wold-style-cast)
  for std in c++11 c++17 c++20; do
    if [ $std = c++11 ]; then
      run "$cxx" -std=$std "${common[@]}" "${extra[@]}" "$work/no_sdk.cpp"
      # Below C++17 the module SDK stops with its own message.
      if "$cxx" -std=$std "${common[@]}" "$work/all.cpp" 2>"$work/err" ||
         ! grep -q "needs C++17 or later" "$work/err"; then
        echo "FAILED: $cxx -std=$std: module_sdk.h does not stop with its #error"
        failures=$((failures + 1))
      fi
    else
      run "$cxx" -std=$std "${common[@]}" "${extra[@]}" "$work/all.cpp"
    fi
    checked=$((checked + 1))
  done
done

if [ $failures -ne 0 ]; then
  echo "headers: $failures of $checked checks failed"
  exit 1
fi
echo "headers: $checked checks passed (${#headers[@]} headers)"
