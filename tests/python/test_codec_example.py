"""The example program: writes its sample recording and decodes all of it."""

import importlib.util
import io
import sys
from pathlib import Path

import pytest

pytest.importorskip("mcap")
pytest.importorskip("rosbags")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "decode_example.py"


def _load_example():
    spec = importlib.util.spec_from_file_location("decode_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def test_sample_recording_decodes_completely(tmp_path):
    example = _load_example()
    path = str(tmp_path / "sample.mcap")
    written = example.write_sample(path)
    assert written > 500

    report = example.decode_recording(path, progress=io.StringIO())
    topics = {s.topic: s for s in report.channels.values()}
    assert {"/points", "/tf", "/imu", "/odom", "/scan", "/camera/image_raw", "/chatter"} <= set(topics)
    assert sum(s.messages for s in topics.values()) == written
    assert not report.failures and not report.skipped
    cloud = topics["/points"].sample
    assert len(cloud["data"]) == cloud["row_step"] * cloud["height"]
    assert [f["name"] for f in cloud["fields"]] == ["x", "y", "z", "intensity"]
    assert topics["/tf"].sample["transforms"][1]["child_frame_id"] == "laser"


def test_main_prints_the_summary(tmp_path, capsys):
    example = _load_example()
    path = str(tmp_path / "sample.mcap")
    example.write_sample(path, seconds=0.5)
    assert example.main([path]) == 0
    out = capsys.readouterr().out
    assert "sensor_msgs/msg/PointCloud2" in out
    assert "Decode failures by kind:\n  none" in out
