#!/usr/bin/env bash
# The main job: builds the library and runs the example application, which
# prints the version and initialises and terminates the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target hublane_version_demo
./build/native-release/bin/hublane_version_demo
