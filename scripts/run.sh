#!/usr/bin/env bash
# Builds and installs the tarnwell module, then runs the bundled example.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check .
cd /tmp && python3 "$here/examples/decode_example.py"
