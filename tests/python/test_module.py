"""The module object, the CdrCodec class and the UnsupportedMessage type."""

import importlib
import inspect
import struct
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


# Names a linker may define in any shared object, whatever it is told to export.
LINKER_DEFINED = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def exported_symbols(path: str) -> set[str]:
    """The names an ELF shared object defines in its dynamic symbol table with
    global, weak or unique binding and default or protected visibility: what
    another module loaded into the process can bind to."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF"
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section_fmt, sym_fmt = order + "IIQQQQIIQQ", order + "IBBHQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        section_fmt, sym_fmt = order + "IIIIIIIIII", order + "IIIBBH"
    sections = [struct.unpack_from(section_fmt, data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for sh_type, offset, size, link, entsize in (
        (s[1], s[4], s[5], s[6], s[9]) for s in sections
    ):
        if sh_type != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, entsize):
            sym = struct.unpack_from(sym_fmt, data, at)
            name, info, other, shndx = (
                (sym[0], sym[1], sym[2], sym[3]) if wide else (sym[0], sym[3], sym[4], sym[5])
            )
            binding, visibility = info >> 4, other & 3
            if shndx == 0 or binding not in (1, 2, 10) or visibility not in (0, 3):
                continue
            end = data.index(b"\0", strtab + name)
            names.add(data[strtab + name : end].decode())
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads ELF")
@pytest.mark.parametrize(
    "module, initialiser",
    [
        ("tarnwell", "PyInit_tarnwell"),
        # the add-on's column builder links the same library and must not
        # leak its symbols either
        ("tarnwell_mcap._native", "PyInit__native"),
    ],
)
def test_the_module_exports_only_its_initialiser(module, initialiser):
    exported = exported_symbols(importlib.import_module(module).__file__)
    assert exported - LINKER_DEFINED == {initialiser}


@pytest.mark.parametrize(
    "encoding, text, name, payload, expected",
    [
        ("ros2msg", b"int32 a", "test/msg/A", b"\x00\x01\x00\x00\x07\x00\x00\x00", {"a": 7}),
        ("ros1msg", b"string s", "test/S", b"\x02\x00\x00\x00hi", {"s": "hi"}),
    ],
)
def test_codecs_pickle_by_their_schema(encoding, text, name, payload, expected):
    import pickle

    codec = tarnwell.CdrCodec(encoding, text, name)
    copy = pickle.loads(pickle.dumps(codec))
    assert type(copy) is tarnwell.CdrCodec and copy is not codec
    assert copy.decode(payload) == expected
    # A bound decode (what decoder factories hand out) travels the same way.
    assert pickle.loads(pickle.dumps(codec.decode))(payload) == expected
    assert codec.__reduce__() == (tarnwell.CdrCodec, (encoding, text, name))


def test_version_is_a_string():
    assert isinstance(tarnwell.__version__, str) and tarnwell.__version__[0].isdigit()
