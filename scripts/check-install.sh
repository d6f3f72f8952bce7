#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a new user would:
#   linux:   the headers compiled as C99 to C++20 (check-headers.sh); the
#            code blocks of the documentation compiled (doc-blocks.py); the
#            installed tools run; the example echo client built with
#            find_package(Hublane) and with pkg-config, and run against the
#            installed hl-devsim; the C99 version demo built with
#            pkg-config; Hublane built as a subproject; the module of
#            docs/writing-a-module.md built from the guide's text and tried.
#   windows: a version resource on every installed binary, the import
#            libraries, and the echo client built with MinGW against
#            libHublane.dll.a and against the MSVC import library
#            Hublane.lib, run under Wine against the installed hl-devsim.
# usage: check-install.sh linux|windows BUILD_DIR
set -euo pipefail
target=$1
build=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
# Whatever runs here traces into the run's own directory.
mkdir "$work/traces"
if [ "$target" = windows ]; then
  export TRACEWELL_DIR="Z:$work/traces"
else
  export TRACEWELL_DIR="$work/traces"
fi
echo "installed tree:"
(cd "$prefix" && find . | sort | sed 's|^\./|  |; /^\.$/d')

fail() {
  echo "check-install: $*" >&2
  exit 1
}
expect() {  # expect WHAT COMMAND...: the command succeeds
  local what=$1
  shift
  "$@" >"$work/out" 2>&1 || { cat "$work/out"; fail "$what"; }
  echo "ok: $what"
}

if [ "$target" = linux ]; then
  expect "headers C99..C++20, gcc/clang/MinGW" bash "$src/scripts/check-headers.sh" "$prefix/include"
  expect "C and C++ blocks of README.md and docs/ compile" \
    python3 "$src/scripts/doc-blocks.py" check "$prefix/include" "$src/README.md" "$src"/docs/*.md

  # The library's real file sits with its modules; lib/ links to it.
  [ "$(readlink "$prefix/lib/libhublane.so")" = libhublane.so.3 ] || fail "libhublane.so link"
  [ "$(readlink "$prefix/lib/libhublane.so.3")" = libhublane.so.3.12.0 ] || fail "libhublane.so.3 link"
  [ -f "$prefix/lib/hublane/libhublane.so.3.12.0" ] || fail "the real library file"
  readelf -d "$prefix/lib/hublane/libhublane.so.3.12.0" | grep -q 'SONAME.*\[libhublane\.so\.3\]' ||
    fail "SONAME"
  for tool in hlctl hltrace hl-devsim; do
    readelf -d "$prefix/bin/$tool" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib\]' || fail "$tool RPATH"
  done
  for tool in hlctl hltrace hl-devsim; do
    [ -s "$prefix/share/man/man1/$tool.1" ] || fail "no manual page for $tool"
  done
  expect "installed hlctl version" "$prefix/bin/hlctl" version
  grep -q "^Hublane 3.12.0.0" "$work/out" || fail "hlctl version text"

  devsim="$prefix/bin/hl-devsim"
  # find_package consumer.
  cmake -S "$src/tests/install/cmake_consumer" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DHUBLANE_EXAMPLE="$src/examples/echo_client/echo_client.cpp" >/dev/null
  expect "find_package consumer builds" cmake --build "$work/cmake_consumer"
  expect "find_package consumer runs (modules found in lib/hublane)" \
    bash "$src/scripts/with-devsim.sh" "$devsim" "$work/cmake_consumer/echo_client"

  # pkg-config consumers, C++ and C99; the library found by the run path
  # of lib/, through its links.
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  [ "$(pkg-config --modversion hublane)" = 3.12.0.0 ] || fail "pkg-config version"
  read -r -a flags <<<"$(pkg-config --cflags --libs hublane)"
  expect "pkg-config consumer builds (C++)" g++ -std=c++17 -o "$work/echo_client_pc" \
    "$src/examples/echo_client/echo_client.cpp" "${flags[@]}" -Wl,-rpath,"$prefix/lib"
  expect "pkg-config consumer runs (C++)" bash "$src/scripts/with-devsim.sh" "$devsim" "$work/echo_client_pc"
  expect "pkg-config consumer builds (C99)" gcc -std=c99 -pedantic -Wall -Werror -o "$work/version_demo" \
    "$src/examples/version_demo.c" "${flags[@]}" -Wl,-rpath,"$prefix/lib"
  expect "pkg-config consumer runs (C99)" "$work/version_demo"

  # Hublane as a subproject.
  cmake -S "$src/tests/install/subproject" -B "$work/subproject" -DHUBLANE_SOURCE_DIR="$src" >/dev/null
  expect "subproject builds, tests off" cmake --build "$work/subproject" -j 6
  expect "subproject application runs" bash "$src/scripts/with-devsim.sh" "$work/subproject/hublane/bin/hl-devsim" \
    "$work/subproject/echo_client"

  # The guide's module, from the guide's text alone.
  expect "module guide's module builds and works" \
    bash "$src/scripts/check-guide-module.sh" "$prefix" "$work/guide"
else
  export WINEDEBUG=-all
  bin=$prefix/bin
  for f in Hublane.dll HlEthernet.dll HlEthernetDhcp.dll HlSerial.dll HlParallel.dll Tracewell.dll \
           hlctl.exe hltrace.exe hl-devsim.exe; do
    [ -f "$bin/$f" ] || fail "$f not installed"
  done
  for f in "$bin"/*.dll "$bin"/*.exe; do
    name=$(basename "$f")
    x86_64-w64-mingw32-windres -i "$f" -O rc -o "$work/res.rc" 2>/dev/null || fail "$name: no resources"
    grep -q '"FileVersion", "3.12.0.0' "$work/res.rc" || fail "$name: no version resource"
    grep -q "\"OriginalFilename\", \"$name" "$work/res.rc" || fail "$name: wrong OriginalFilename"
  done
  echo "ok: a version resource on every installed binary"
  for f in libHublane.dll.a Hublane.lib Hublane.def; do
    [ -f "$prefix/lib/$f" ] || fail "lib/$f not installed"
  done

  devsim="$src/scripts/wine-run.sh $bin/hl-devsim.exe"
  cxx=(x86_64-w64-mingw32-g++-posix -std=c++17 -static -I"$prefix/include"
       "$src/examples/echo_client/echo_client.cpp")
  expect "MinGW consumer builds (libHublane.dll.a)" "${cxx[@]}" -L"$prefix/lib" -lHublane -o "$work/echo_mingw.exe"
  expect "MinGW consumer builds (MSVC import library Hublane.lib)" "${cxx[@]}" "$prefix/lib/Hublane.lib" \
    -o "$work/echo_msvclib.exe"
  # The applications find Hublane.dll, and it its modules, in bin/.
  export WINEPATH="Z:${bin//\//\\}"
  for exe in echo_mingw echo_msvclib; do
    expect "$exe runs under Wine" bash "$src/scripts/with-devsim.sh" "$devsim" \
      "$src/scripts/wine-run.sh" "$work/$exe.exe"
  done
fi
echo "check-install ($target): all passed"
