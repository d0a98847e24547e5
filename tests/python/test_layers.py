"""The source tree's layers: no folder of src/ includes a header of a layer
above it (scripts/layers.py lists the layers and prints the graph)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "layers.py"


def test_no_include_runs_up_the_layers():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
