"""The module object, the CdrCodec class and the UnsupportedMessage type."""

import inspect
import subprocess
import sys
import weakref

import pytest

import tarnwell

CODEC_DOC = (
    "A reusable decoder for one channel's schema: construct once, decode many\n"
    "messages. Mirrors how an MCAP reader caches one decoder per schema."
)
DECODE_DOC = (
    "Decode a full message \u2014 `payload` is the raw message bytes including the\n"
    "4-byte CDR encapsulation header \u2014 into a nested `dict`/`list`/scalar value."
)
DECODE_FIELDS_DOC = (
    'Decode only the dotted field `paths` (e.g. `["pose.position.x"]`),\n'
    "skipping every other subtree. Returns a `dict` containing just those paths."
)
UNSUPPORTED_DOC = (
    "A message contains a field with no well-defined CDR encoding (e.g. wstring) and was not "
    "decoded; callers should skip it rather than treat it as an error."
)


def test_module_imports_with_its_docstring():
    assert tarnwell.__doc__ == "The `tarnwell` Python module."


def test_import_emits_no_warning():
    # A fresh interpreter that turns every warning into an error.
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import tarnwell; tarnwell.CdrCodec.__module__"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize(
    "attribute, expected",
    [
        ("__name__", "CdrCodec"),
        ("__qualname__", "CdrCodec"),
        ("__module__", "tarnwell"),
        ("__doc__", CODEC_DOC),
        ("__text_signature__", "(schema_encoding, schema_data, schema_name)"),
    ],
)
def test_codec_class_attributes(attribute, expected):
    assert getattr(tarnwell.CdrCodec, attribute) == expected


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (tarnwell.CdrCodec, "(schema_encoding, schema_data, schema_name)", CODEC_DOC),
        (tarnwell.CdrCodec.decode, "(self, /, payload)", DECODE_DOC),
        (tarnwell.CdrCodec.decode_fields, "(self, /, payload, paths)", DECODE_FIELDS_DOC),
    ],
)
def test_signatures_and_docstrings_as_inspect_sees_them(obj, signature, doc):
    assert str(inspect.signature(obj)) == signature
    assert inspect.getdoc(obj) == doc


def test_help_shows_the_constructor_signature():
    text = subprocess.run(
        [sys.executable, "-c", "import pydoc, tarnwell; print(pydoc.render_doc(tarnwell.CdrCodec))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "CdrCodec(schema_encoding, schema_data, schema_name)" in text


def test_codec_instances_have_no_dict_and_no_weak_references():
    codec = tarnwell.CdrCodec("json", b"", "x")
    with pytest.raises(AttributeError):
        codec.__dict__
    with pytest.raises(AttributeError):
        codec.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(codec)


def test_codec_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (tarnwell.CdrCodec,), {})


def test_unsupported_message_type():
    exc = tarnwell.UnsupportedMessage
    assert repr(exc) == "<class 'tarnwell.UnsupportedMessage'>"
    assert exc.__module__ == "tarnwell"
    assert exc.__name__ == "UnsupportedMessage"
    assert exc.__bases__ == (Exception,)
    assert not issubclass(exc, ValueError)
    assert exc.__doc__ == UNSUPPORTED_DOC
