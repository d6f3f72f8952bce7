#!/usr/bin/env bash
# Installs what the build and the tests need and a fresh machine lacks:
# the MinGW-w64 cross compiler (posix thread model) and Wine for the
# Windows target, clang's libFuzzer for the fuzz targets, the libraries
# that only benchmarks, tools and IO modules use, the emulated-device and
# peer programs the tests talk to, and pytest, mypy and the wheels that pip
# builds the Python package with offline.
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

packages=(
  cmake g++ googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine64
  clang-14 libclang-rt-14-dev clang-tidy-14
  libspdlog-dev
  socat
  umockdev libumockdev-dev libusb-1.0-0-dev libbluetooth-dev
  libcli11-dev nlohmann-json3-dev help2man
  llvm-14 clang-format-14 pkg-config
  python3-pytest python3-venv python3-setuptools python3-setuptools-whl python3-wheel-whl python3-mypy
)

need=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    need+=("$package")
  fi
done

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${need[*]}) and not root; install them first" >&2
  exit 1
fi

echo "install-deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
