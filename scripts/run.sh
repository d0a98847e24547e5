#!/usr/bin/env bash
# Builds and installs the tarnwell module, then runs the example: with no
# arguments it decodes a sample recording it writes itself; otherwise it
# decodes the MCAP files given.
#
# The build tree (build/pip) is kept between runs, so a second run only
# compiles what changed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
recordings=()
for path in "$@"; do recordings+=("$(realpath "$path")"); done
cd "$here"
bash scripts/setup.sh
CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-2}" python3 -m pip install -q --disable-pip-version-check \
  --no-build-isolation -Cbuild-dir=build/pip .
# Run from outside the source tree so that the installed module is the one imported.
cd /tmp && python3 "$here/examples/decode_example.py" ${recordings[@]+"${recordings[@]}"}
