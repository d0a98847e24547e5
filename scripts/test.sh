#!/usr/bin/env bash
# Builds and runs every C++ test (CTest), a short pass of every fuzz target
# (scripts/fuzz.sh) and every Python test (pytest).
# SANITIZE=1 builds the library and C++ tests with ASan and UBSan instead and
# runs only the C++ tests.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh test

jobs="${JOBS:-2}"
if [ "${SANITIZE:-0}" = "1" ]; then
  build="build/asan"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_TESTS=ON \
    -DBRINDLE_SANITIZE=ON -DTARNWELL_PYTHON=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  exit 0
fi

build="build/test"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=ON \
  -DTARNWELL_PYTHON=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# A short pass of every fuzz target keeps them building and replays the kept
# crash inputs; FUZZ=0 leaves it out, FUZZ_SECONDS sets its length.
if [ "${FUZZ:-1}" != "0" ]; then
  bash scripts/fuzz.sh all "${FUZZ_SECONDS:-20}"
fi
PYTHONPATH="$here/$build:$here/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests/python
