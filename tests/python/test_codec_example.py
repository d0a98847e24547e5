"""The example program: writes its sample recording and decodes all of it."""

import importlib.util
import sys
from pathlib import Path

import pytest

pytest.importorskip("mcap")
pytest.importorskip("rosbags")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "decode_example.py"


def _load_example():
    spec = importlib.util.spec_from_file_location("decode_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def test_sample_recording_decodes_completely(tmp_path):
    example = _load_example()
    path = str(tmp_path / "sample.mcap")
    written = example.write_sample(path)
    assert written > 500

    counts, first = example.decode_recording(path)
    assert set(counts) == {"/points", "/tf", "/imu", "/odom", "/scan", "/camera/image_raw", "/chatter"}
    assert sum(counts.values()) == written
    cloud = first["/points"]
    assert len(cloud["data"]) == cloud["row_step"] * cloud["height"]
    assert [f["name"] for f in cloud["fields"]] == ["x", "y", "z", "intensity"]
    assert first["/tf"]["transforms"][1]["child_frame_id"] == "laser"


def test_main_prints_the_summary(tmp_path, capsys):
    example = _load_example()
    path = str(tmp_path / "sample.mcap")
    example.write_sample(path, seconds=0.5)
    assert example.main([path]) == 0
    out = capsys.readouterr().out
    assert "/points (5 messages): {'header':" in out
    assert "tarnwell info RECORDING" in out
