#!/usr/bin/env bash
# Installs what building (and, with `test`, testing) tarnwell needs on a
# fresh Debian machine. Idempotent: system packages already present are
# skipped, and pip skips what is installed.
#
#   bash scripts/setup.sh          # the build: compiler, libraries, CMake, Ninja
#   bash scripts/setup.sh test     # and GoogleTest, clang for the fuzz targets, the Python test packages
#   bash scripts/setup.sh fuzz     # the build and clang for the fuzz targets
#   bash scripts/setup.sh wheel    # the build, the wheel's tools and its check's type checkers
set -euo pipefail
mode="${1:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"

# CMake (3.26 or later, for abi3 modules) and Ninja come from pip: Debian 12's
# CMake is too old.
APT_PACKAGES=(
  build-essential
  libprotobuf-dev protobuf-compiler
  rapidjson-dev
  libzstd-dev liblz4-dev libbz2-dev
  libsqlite3-dev
)
[ "$mode" = "test" ] && APT_PACKAGES+=(libgtest-dev)
# The wheel's libraries are built from Debian's source packages (dpkg-source
# unpacks them); SQLite's amalgamation is generated with tclsh.
[ "$mode" = "wheel" ] && APT_PACKAGES+=(dpkg-dev tcl)
# The fuzz targets (scripts/fuzz.sh, and its short pass in scripts/test.sh)
# need clang with libFuzzer; FUZZ=0 leaves them out of the test setup.
if [ "$mode" = "fuzz" ] || { [ "$mode" = "test" ] && [ "${FUZZ:-1}" != "0" ]; }; then
  APT_PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pip=(python3 -m pip install -q --disable-pip-version-check)
if [ "$mode" = "test" ]; then
  "${pip[@]}" -r "$here/requirements-dev.txt"
elif [ "$mode" = "fuzz" ]; then
  "${pip[@]}" -r "$here/requirements-build.txt"
elif [ "$mode" = "wheel" ]; then
  "${pip[@]}" -r "$here/requirements-wheel.txt"
else
  "${pip[@]}" -r "$here/requirements-build.txt" -r "$here/examples/requirements.txt"
fi
