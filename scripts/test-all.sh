#!/usr/bin/env bash
# The whole test suite on every target: the native build with AddressSanitizer
# and UBSan and with ThreadSanitizer, and the Windows build under Wine; then
# the installed trees of the release and Windows builds used by consumer
# projects (scripts/check-install.sh); the concurrency stress program on
# those three and on a release build, the fuzz targets, clang-tidy, the
# formatting check and a smoke run of the benchmarks. Installs what is missing first.
#
# HUBLANE_STRESS_SECONDS and HUBLANE_FUZZ_SECONDS set the length of those
# runs (30 and 60 by default).
#
# Nothing the suite runs may leave a trace file in the system's temporary
# directory (or in the Wine prefix's): the run fails when one is there at
# the end that was not there at the start.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export WINEPREFIX="${WINEPREFIX:-${HOME}/.cache/hublane/wineprefix}"

# The trace files directly in the temporary directories, where Tracewell
# writes when TRACEWELL_DIR is not set: <process>-<pid>.csv and its
# rotations <process>-<pid>.<n>.csv.
trace_files_in_temp() {
  {
    echo "${TMPDIR:-/tmp}"
    if [ -d "$WINEPREFIX/drive_c" ]; then
      find "$WINEPREFIX/drive_c" -maxdepth 5 -type d -iname temp 2>/dev/null
    fi
  } | while read -r dir; do
    find "$dir" -maxdepth 1 -type f -regextype posix-extended -regex '.*-[0-9]+(\.[0-9]+)?\.csv' 2>/dev/null
  done | sort
}
trace_files_before=$(mktemp)
trace_files_in_temp >"$trace_files_before"

jobs=$(nproc)
[ "$jobs" -lt 2 ] && jobs=2
stress_seconds=${HUBLANE_STRESS_SECONDS:-30}
fuzz_seconds=${HUBLANE_FUZZ_SECONDS:-60}

passed=0
step() {
  echo
  echo "== $*"
}
done_step() { passed=$((passed + 1)); }

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

step "native (AddressSanitizer + UBSan)"
build_and_test native-debug
done_step

step "native (ThreadSanitizer)"
build_and_test native-tsan
done_step

step "the Python package (native-release: sanitizer builds do not load into python3)"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$jobs"
ctest --preset native-release -j "$jobs" -L python
done_step

step "windows (MinGW-w64, under Wine)"
export WINEDEBUG=-all
# One server for the whole run, so that tests don't each pay its start-up
# (it answers 2 when one is running already); then the prefix, made once.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
scripts/wine-run.sh cmd /c exit
build_and_test windows
done_step

step "install and consume: windows (MinGW and MSVC import libraries, under Wine)"
bash scripts/check-install.sh windows build/windows
done_step

step "install and consume: native (CMake package, pkg-config, subproject, docs, module guide)"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$jobs"
bash scripts/check-install.sh linux build/native-release
done_step

# The release build gives the fastest interleavings: races that the
# sanitizers' builds are too slow to meet. It runs longer, with more
# threads.
step "stress: native-release, $((stress_seconds * 4)) s, 24 threads"
scripts/run-stress.sh build/native-release "$((stress_seconds * 4))" --threads 24
done_step

for build in native-tsan native-debug windows; do
  step "stress: $build, ${stress_seconds} s"
  scripts/run-stress.sh "build/$build" "$stress_seconds"
  done_step
done

step "fuzz: each target ${fuzz_seconds} s"
scripts/run-fuzz.sh "$fuzz_seconds"
done_step

step "clang-tidy"
scripts/run-clang-tidy.sh
done_step

step "formatting (.clang-format)"
bash scripts/check-format.sh
done_step

if [ -x scripts/run-benchmarks.sh ] || [ -f scripts/run-benchmarks.sh ]; then
  step "benchmarks (smoke: each runs once, briefly; figures not judged)"
  bash scripts/run-benchmarks.sh --smoke
  done_step
fi

step "no trace files left in the temporary directories"
left=$(trace_files_in_temp | comm -13 "$trace_files_before" -)
rm -f "$trace_files_before"
if [ -n "$left" ]; then
  echo "the run left these trace files behind (point TRACEWELL_DIR at a directory of your own):" >&2
  echo "$left" >&2
  exit 1
fi
done_step

echo
echo "suites: ${passed} passed, 0 failed"
