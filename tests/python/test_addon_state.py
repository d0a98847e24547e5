"""The add-on's extension module keeps everything in its module state: a
second copy of tarnwell_mcap._native, loaded from the same file, has types
and a RecordingError of its own, builds values with constants of its own,
and goes on working when the other copy is gone (and the other way round)."""

from __future__ import annotations

import array
import gc
import importlib.util
import io

import pytest

from tarnwell_mcap import _native

pytest.importorskip("google.protobuf")
pytest.importorskip("mcap")

from protobuf_support import Types, proto2_file, proto3_file, write_protobuf_recording  # noqa: E402

TYPES = Types(proto3_file(), proto2_file())
Sample = TYPES.cls("pkg.Sample")


def fresh_copy():
    spec = importlib.util.find_spec("tarnwell_mcap._native")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_all(native, path):
    reader = native.Reader(str(path))
    out = []
    for schema, channel, message in reader.messages(lambda c, s: (s, c, None)):
        assert type(message) is native.Message
        codec = native.ProtobufCodec(schema[3], schema[1])
        out.append(codec.decode(message.data))
    return out


@pytest.fixture
def recording(tmp_path):
    messages = [(1, Sample(r_int32=[1, -2], texts=["a"])), (2, Sample(r_double=[0.5], f_int64=-7))]
    return write_protobuf_recording(tmp_path / "p.mcap", [("/sample", TYPES, "pkg.Sample", messages)])


def test_a_second_copy_has_types_and_errors_of_its_own(recording):
    other = fresh_copy()
    assert other is not _native
    for name in ("Reader", "Message", "MessageIterator", "TableFiller", "JsonLines", "TableBuilder", "ProtobufCodec", "RecordingError"):
        mine, theirs = getattr(_native, name), getattr(other, name)
        assert mine is not theirs and mine.__name__ == theirs.__name__ and mine.__module__ == theirs.__module__
    with pytest.raises(other.RecordingError) as raised:
        other.Reader(io.BytesIO(b"not a recording" * 8))
    assert not isinstance(raised.value, _native.RecordingError)

    values = read_all(other, recording)
    assert values == read_all(_native, recording)
    assert values[0]["r_int32"] == array.array("i", [1, -2]) and values[1]["f_int64"] == -7


def test_each_copy_outlives_the_other(recording):
    expected = read_all(_native, recording)
    other = fresh_copy()
    codec = other.ProtobufCodec(TYPES.descriptor_set, "pkg.Sample")
    del other
    gc.collect()
    # The codec keeps its module, and so the constants it builds with.
    payload = Sample(r_int32=[1, -2], texts=["a"]).SerializeToString()
    assert codec.decode(payload) == expected[0]
    assert read_all(_native, recording) == expected
    del codec
    gc.collect()
    assert read_all(fresh_copy(), recording) == expected
