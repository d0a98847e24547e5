"""Helpers for the IDL schema tests: the shared IDL corpora, and a small
reference reader that turns IDL text into classes of the independent XCDR
encoder (cyclonedds-idl), with random values and the value `decode` must
return for each.

The reference reader is deliberately separate from tarnwell's parser: its
own tokenizer, IDL's own scoping rules for names (innermost scope first),
and only the constructs a test needs (modules, structures, enumerations,
typedefs, constants passed over). Anything else it meets makes the types
that use it "not expressible", and the tests leave those out.
"""

from __future__ import annotations

import array
import dataclasses
import random
import re
import types
import typing
from pathlib import Path
from typing import Optional

import pytest

cyclone = pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl import IdlEnum, IdlStruct, make_idl_bitmask  # noqa: E402
from cyclonedds_idl._support import Endianness  # noqa: E402
from cyclonedds_idl.annotations import appendable, bit_bound, final, mutable  # noqa: E402
import cyclonedds_idl.types as ct  # noqa: E402

# ---------------------------------------------------------------- corpora

SHARED_IDL = Path(__file__).resolve().parents[3] / "shared" / "data" / "idl"
DDS_TYPES = SHARED_IDL / "dds-types-test" / "IDL"
FOXGLOVE = SHARED_IDL / "foxglove-schemas" / "schemas" / "omgidl" / "foxglove"

_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def with_includes(path: Path, resolve) -> str:
    """The file's text after the texts of everything it includes, each file
    once, in dependency order (as a recording stores an "omgidl" schema).
    `resolve(including_path, include_text)` finds an included file."""
    order: list[Path] = []

    def visit(p: Path):
        p = p.resolve()
        if p in order:
            return
        for included in _INCLUDE.findall(p.read_text()):
            visit(resolve(p, included))
        order.append(p)

    visit(path)
    return "\n".join(p.read_text() for p in order)


def foxglove_text(name: str) -> str:
    return with_includes(FOXGLOVE / f"{name}.idl", lambda _p, inc: FOXGLOVE / Path(inc).name)


def dds_text(name: str) -> str:
    return with_includes(DDS_TYPES / name, lambda p, inc: p.parent / inc)


def foxglove_roots() -> list[str]:
    """Foxglove message types: the files that define a structure."""
    if not FOXGLOVE.is_dir():
        return []
    return sorted(p.stem for p in FOXGLOVE.glob("*.idl") if re.search(r"\bstruct\b", p.read_text()))


def dds_files() -> list[str]:
    return sorted(p.name for p in DDS_TYPES.glob("*.idl")) if DDS_TYPES.is_dir() else []


# ---------------------------------------------------------------- types


@dataclasses.dataclass
class Prim:
    name: str  # bool, int8 ... float64, string


@dataclasses.dataclass
class Seq:
    elem: object
    bound: int = 0


@dataclasses.dataclass
class Arr:
    elem: object
    length: int


@dataclasses.dataclass
class Enum:
    name: str
    values: dict  # enumerator -> value
    cls: type = None
    bits: int = 0  # @bit_bound, 0 when none is written


@dataclasses.dataclass
class Map:
    key: object
    value: object
    bound: int = 0


@dataclasses.dataclass
class Bitmask:
    name: str
    positions: dict  # flag -> bit
    bits: int = 32
    cls: type = None


@dataclasses.dataclass
class Member:
    name: str
    type: object
    member_id: Optional[int] = None
    optional: bool = False


@dataclasses.dataclass
class Struct:
    name: str
    extensibility: str
    members: list = dataclasses.field(default_factory=list)
    cls: type = None


class NotExpressible(Exception):
    """A construct the reference reader does not handle."""


BASE_TYPES = {
    "boolean": "bool", "octet": "uint8", "char": "uint8", "int8": "int8", "uint8": "uint8",
    "short": "int16", "int16": "int16", "uint16": "uint16", "wchar": "uint16",
    "long": "int32", "int32": "int32", "uint32": "uint32", "int64": "int64", "uint64": "uint64",
    "float": "float32", "double": "float64", "string": "string",
}
_TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|^\s*#[^\n]*|"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\''
                    r'|::|[A-Za-z_]\w*|0[xX][0-9a-fA-F]+|\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|.', re.S | re.M)
_SKIPPED_BLOCKS = {"union", "bitset", "exception", "interface", "native"}


class Reader:
    """Reads IDL text into Struct/Enum descriptions by scoped name."""

    def __init__(self, text: str):
        self.tokens = [t for t in _TOKEN.findall(text)
                       if t.strip() and not t.startswith(("//", "/*", "#"))]
        self.pos = 0
        self.types: dict[str, object] = {}  # scoped name -> description or NotExpressible
        self.constants: dict[str, tuple] = {}  # scoped name -> (value tokens, scope)
        self.scope: list[str] = []
        while self.pos < len(self.tokens):
            self.definition()

    # -- tokens
    def peek(self, k=0):
        return self.tokens[self.pos + k] if self.pos + k < len(self.tokens) else ""

    def take(self, expected=None):
        token = self.peek()
        if expected is not None and token != expected:
            raise SyntaxError(f"expected {expected!r}, found {token!r} at token {self.pos}")
        self.pos += 1
        return token

    def skip_balanced(self, open_, close):
        depth = 0
        while True:
            t = self.take()
            depth += (t == open_) - (t == close)
            if depth == 0 and t == close:
                return

    def annotations(self):
        found = []
        while self.peek() == "@":
            self.take()
            name = self.take()
            while self.peek() == "::":
                self.take()
                name = self.take()
            args = []
            if self.peek() == "(":
                start = self.pos
                self.skip_balanced("(", ")")
                args = self.tokens[start + 1:self.pos - 1]
            found.append((name, args))
        return found

    # -- definitions
    def definition(self):
        if self.peek() == "@" and self.peek(1) == "annotation":
            while self.take() != "{":
                pass
            self.pos -= 1
            self.skip_balanced("{", "}")
            self.take(";")
            return
        annotations = self.annotations()
        keyword = self.take()
        if keyword == "module":
            self.scope.append(self.take())
            self.take("{")
            while self.peek() != "}":
                self.definition()
            self.take("}")
            self.scope.pop()
        elif keyword == "struct":
            self.structure(annotations)
        elif keyword == "enum":
            self.enumeration(annotations)
        elif keyword == "bitmask":
            self.bitmask(annotations)
        elif keyword == "typedef":
            target = self.type_spec()
            while True:
                name, dims = self.declarator()
                self.types[self.scoped(name)] = self.with_dims(target, dims)
                if self.peek() != ",":
                    break
                self.take()
        elif keyword == "const":
            tokens = []
            while self.peek() != ";":
                tokens.append(self.take())
            equals = tokens.index("=")
            self.constants[self.scoped(tokens[equals - 1])] = (tokens[equals + 1:], list(self.scope))
        elif keyword in _SKIPPED_BLOCKS or keyword in ("abstract", "local"):
            name = self.take() if keyword not in ("abstract", "local") else (self.take(), self.take())[1]
            self.types[self.scoped(name)] = NotExpressible(f"{keyword} {name}")
            while self.peek() not in ("{", ";"):
                self.take()
            if self.peek() == "{":
                self.skip_balanced("{", "}")
            while self.peek() != ";":
                self.take()
        else:
            raise SyntaxError(f"definition {keyword!r}")
        self.take(";")

    def scoped(self, name):
        return "::".join(self.scope + [name])

    def structure(self, annotations):
        name = self.take()
        key = self.scoped(name)
        if self.peek() == ";":
            # A forward declaration: the definition fills this same object.
            self.types.setdefault(key, Struct(key, "appendable"))
            return
        ext = "appendable"
        for a, _ in annotations:
            if a in ("final", "appendable", "mutable"):
                ext = a
                break
        struct = self.types.get(key)
        if isinstance(struct, Struct) and not struct.members:
            struct.extensibility = ext
        else:
            struct = Struct(key, ext)
        if self.peek() == ":":
            # A base structure's members come first, as XTypes lays them out.
            self.take()
            name = self.take()
            while self.peek() == "::":
                self.take()
                name += "::" + self.take()
            base = self.lookup(name)
            if isinstance(base, Struct):
                struct.members = list(base.members)
            else:
                struct = NotExpressible(f"base type of {key}")
        self.types[key] = struct
        self.take("{")
        while self.peek() != "}":
            member_annotations = self.annotations()
            member_type = self.type_spec()
            while True:
                member, dims = self.declarator()
                if isinstance(struct, Struct):
                    if isinstance(member_type, NotExpressible):
                        self.types[key] = struct = member_type
                    else:
                        m = Member(member, self.with_dims(member_type, dims))
                        for a, args in member_annotations:
                            if a == "id":
                                m.member_id = int(args[0], 0)
                            elif a == "optional":
                                m.optional = True
                            elif a not in ("key", "default", "unit", "verbatim", "range"):
                                self.types[key] = struct = NotExpressible(f"@{a} in {key}")
                                break
                        if isinstance(struct, Struct):
                            struct.members.append(m)
                if self.peek() != ",":
                    break
                self.take()
            self.take(";")
        self.take("}")

    def bitmask(self, annotations):
        name = self.take()
        self.take("{")
        positions, counter = {}, 0
        while self.peek() != "}":
            at = counter
            for a, args in self.annotations():
                if a == "position":
                    at = int("".join(args), 0)
            positions[self.take()] = at
            counter = at + 1
            if self.peek() == ",":
                self.take()
        self.take("}")
        bits = 32
        for a, args in annotations:
            if a == "bit_bound":
                bits = int("".join(args), 0)
        self.types[self.scoped(name)] = Bitmask(self.scoped(name), positions, bits)

    def enumeration(self, annotations=()):
        name = self.take()
        self.take("{")
        values, counter = {}, 0
        while self.peek() != "}":
            value = counter
            for a, args in self.annotations():
                if a == "value":
                    value = int("".join(args), 0)
            values[self.take()] = value
            counter = value + 1
            if self.peek() == ",":
                self.take()
        self.take("}")
        bits = 0
        for a, args in annotations:
            if a == "bit_bound":
                bits = int("".join(args), 0)
        self.types[self.scoped(name)] = Enum(self.scoped(name), values, bits=bits)

    def declarator(self):
        name = self.take()
        dims = []
        while self.peek() == "[":
            self.take()
            tokens = []
            while self.peek() != "]":
                tokens.append(self.take())
            self.take("]")
            value = self.evaluate(tokens, self.scope)
            if dims is not None and value is not None and value >= 0:
                dims.append(value)
            else:
                dims = None
        return name, dims

    def evaluate(self, tokens, scope, depth=0):
        """An integer constant expression, names looked up by IDL scoping;
        None when it has no integer value."""
        if depth > 50:
            return None
        text, i = [], 0
        while i < len(tokens):
            t = tokens[i]
            if re.fullmatch(r"0[0-7]+", t):
                text.append(str(int(t, 8)))
            elif re.fullmatch(r"\d+|0[xX][0-9a-fA-F]+", t):
                text.append(str(int(t, 0)))
            elif t in ("|", "^", "&", "+", "-", "*", "%", "~", "(", ")"):
                text.append(t)
            elif t in ("<", ">") and i + 1 < len(tokens) and tokens[i + 1] == t:
                text.append(t * 2)
                i += 1
            elif t == "/":
                text.append("//")
            elif re.fullmatch(r"[A-Za-z_]\w*|::", t):
                name = ""
                while i < len(tokens) and re.fullmatch(r"[A-Za-z_]\w*|::", tokens[i]):
                    name += tokens[i]
                    i += 1
                i -= 1
                absolute = name.startswith("::")
                name = name.lstrip(":")
                found = None
                for d in ([0] if absolute else range(len(scope), -1, -1)):
                    key = "::".join(scope[:d] + [name])
                    if key in self.constants:
                        found = self.constants[key]
                        break
                if found is None:
                    return None
                value = self.evaluate(found[0], found[1], depth + 1)
                if value is None:
                    return None
                text.append(f"({value})")
            else:
                return None
            i += 1
        try:
            value = eval(" ".join(text), {"__builtins__": {}})  # noqa: S307 - digits and operators only
        except Exception:  # noqa: BLE001
            return None
        return value if isinstance(value, int) else None

    @staticmethod
    def with_dims(t, dims):
        if dims is None:
            return NotExpressible("array dimension that is not a literal")
        if isinstance(t, NotExpressible):
            return t
        for length in reversed(dims):
            t = Arr(t, length)
        return t

    def type_spec(self):
        """A type description, or a NotExpressible for a type the reader does
        not handle; either way the whole type's tokens are consumed."""
        words = [self.take()]
        if words[0] in ("unsigned", "long"):
            while self.peek() in ("short", "long", "double"):
                words.append(self.take())
        spelled = " ".join(words)
        fixed = {"unsigned short": "uint16", "unsigned long": "uint32", "long long": "int64",
                 "unsigned long long": "uint64"}
        bound = 0
        args = []
        if spelled in ("sequence", "string", "wstring", "map", "fixed") and self.peek() == "<":
            self.take()
            if spelled in ("sequence", "map"):
                args.append(self.type_spec())
                if self.peek() == ",":
                    self.take()
            if spelled == "map":
                args.append(self.type_spec())
                if self.peek() == ",":
                    self.take()
            while self.peek() != ">":
                token = self.take()
                bound = int(token, 0) if re.fullmatch(r"\d+|0[xX][0-9a-fA-F]+", token) else -1
            self.take(">")
        if spelled in fixed:
            return Prim(fixed[spelled])
        if spelled in BASE_TYPES:
            return Prim(BASE_TYPES[spelled])
        if spelled == "sequence":
            if isinstance(args[0], NotExpressible):
                return args[0]
            if bound < 0:
                return NotExpressible("sequence bound")
            return Seq(args[0], bound)
        if spelled == "map":
            for a in args:
                if isinstance(a, NotExpressible):
                    return a
            if bound < 0:
                return NotExpressible("map bound")
            return Map(args[0], args[1], bound)
        if spelled in ("long double", "any", "fixed", "wstring"):
            return NotExpressible(spelled)
        name = spelled
        while self.peek() == "::":
            self.take()
            name += "::" + self.take()
        return self.lookup(name)

    def lookup(self, name):
        """IDL scoping: the innermost enclosing scope that declares the name."""
        name = name.lstrip(":")
        for depth in range(len(self.scope), -1, -1):
            key = "::".join(self.scope[:depth] + [name])
            if key in self.types:
                return self.types[key]
        return NotExpressible(f"unknown type {name}")


# ---------------------------------------------------------------- encoder classes

_PRIM_CT = {
    "bool": bool, "int8": ct.int8, "uint8": ct.uint8, "int16": ct.int16, "uint16": ct.uint16,
    "int32": ct.int32, "uint32": ct.uint32, "int64": ct.int64, "uint64": ct.uint64,
    "float32": ct.float32, "float64": ct.float64, "string": str,
}
_EXTENSIBILITY = {"final": final, "appendable": appendable, "mutable": mutable}


def cyclone_type(t):
    if isinstance(t, Prim):
        return _PRIM_CT[t.name]
    if isinstance(t, Seq):
        inner = cyclone_type(t.elem)
        return ct.sequence[inner, t.bound] if t.bound else ct.sequence[inner]
    if isinstance(t, Arr):
        return ct.array[cyclone_type(t.elem), t.length]
    if isinstance(t, Enum):
        if t.cls is None:
            t.cls = types.new_class(t.name.replace("::", "_"), (IdlEnum,), {"typename": t.name},
                                    lambda ns, t=t: [ns.__setitem__(k, v) for k, v in t.values.items()])
            if t.bits:
                if t.bits not in (8, 16, 32):
                    # The encoder rounds other bounds to the wrong holder.
                    raise NotExpressible(f"bit bound {t.bits}")
                t.cls = bit_bound(t.bits)(t.cls)
        return t.cls
    if isinstance(t, Bitmask):
        if t.cls is None:
            t.cls = bit_bound(t.bits)(make_idl_bitmask(
                t.name.replace("::", "_"), t.name, list(t.positions),
                field_annotations={k: {"position": v} for k, v in t.positions.items()}))
        return t.cls
    if isinstance(t, Map):
        return typing.Dict[cyclone_type(t.key), cyclone_type(t.value)]
    if isinstance(t, Struct):
        if t.cls is None:
            annotations = {}
            for m in t.members:
                inner = cyclone_type(m.type)
                annotations[m.name] = Optional[inner] if m.optional else inner

            def body(ns, t=t, annotations=annotations):
                ns["__annotations__"] = annotations
                for m in t.members:
                    if m.member_id is not None:
                        ns["__idl_field_annotations__"].setdefault(m.name, {})["id"] = m.member_id

            cls = types.new_class(t.name.replace("::", "_"), (IdlStruct,), {"typename": t.name}, body)
            t.cls = dataclasses.dataclass(_EXTENSIBILITY[t.extensibility](cls))
        return t.cls
    raise NotExpressible(repr(t))


# ---------------------------------------------------------------- values

TYPECODES = {"int8": "b", "int16": "h", "uint16": "H", "int32": "i", "uint32": "I",
             "int64": "q", "uint64": "Q", "float32": "f", "float64": "d"}
_RANGES = {"int8": 7, "int16": 15, "int32": 31, "int64": 63}
TEXT = "abcXYZ 019_/.\u00e9\u00df\u4e2d\U0001f600"


def random_value(rng: random.Random, t, depth=0):
    """(value for the encoder, value `decode` must return)."""
    if isinstance(t, Prim):
        n = t.name
        if n == "bool":
            v = rng.random() < 0.5
        elif n == "string":
            v = "".join(rng.choice(TEXT) for _ in range(rng.randint(0, 6)))
        elif n.startswith("float"):
            v = rng.choice([0.0, -1.5, 0.25, 1e6, rng.randint(-1000, 1000) / 8])
        elif n.startswith("uint"):
            bits = int(n[4:])
            v = rng.choice([0, 2**bits - 1, rng.randrange(2**bits)])
        else:
            bits = _RANGES[n]
            v = rng.choice([-(2**bits), 2**bits - 1, 0, rng.randint(-(2**bits), 2**bits - 1)])
        return v, v
    if isinstance(t, Enum):
        name = rng.choice(list(t.values))
        return cyclone_type(t)[name], t.values[name]
    if isinstance(t, Bitmask):
        flags = {k: rng.random() < 0.5 for k in t.positions}
        return cyclone_type(t)(**flags), sum(1 << t.positions[k] for k, v in flags.items() if v)
    if isinstance(t, Map):
        cyclone_type(t)
        given, want = {}, {}
        for _ in range(rng.randint(0, 3) if depth < 4 else 0):
            k_given, k_want = random_value(rng, t.key, depth + 1)
            v_given, v_want = random_value(rng, t.value, depth + 1)
            given[k_given], want[k_want] = v_given, v_want
        return given, want
    if isinstance(t, Struct):
        cls = cyclone_type(t)
        given, want = {}, {}
        for m in t.members:
            if m.optional and rng.random() < 0.4:
                given[m.name] = None
                continue
            given[m.name], want[m.name] = random_value(rng, m.type, depth + 1)
        return cls(**given), want
    count = t.length if isinstance(t, Arr) else rng.randint(0, min(t.bound or 3, 3) if depth < 4 else 0)
    pairs = [random_value(rng, t.elem, depth + 1) for _ in range(count)]
    given = [g for g, _ in pairs]
    return given, packed([w for _, w in pairs], t.elem)


def packed(values, elem):
    """A row of decoded elements as `decode` delivers it: bytes for uint8,
    array.array for other numbers and enumerations, a list otherwise."""
    if isinstance(elem, Prim) and elem.name == "uint8":
        return bytes(values)
    if isinstance(elem, Prim) and elem.name in TYPECODES:
        return array.array(TYPECODES[elem.name], values)
    if isinstance(elem, Enum):
        return array.array("i", values)
    if isinstance(elem, Bitmask):
        code = "B" if elem.bits <= 8 else "H" if elem.bits <= 16 else "I" if elem.bits <= 32 else "Q"
        return bytes(values) if code == "B" else array.array(code, values)
    return list(values)


FORMS = [(v2, e) for v2 in (False, True) for e in (Endianness.Little, Endianness.Big)]


def form_name(form) -> str:
    v2, e = form
    return f"{'XCDR2' if v2 else 'XCDR1'}-{'LE' if e == Endianness.Little else 'BE'}"


# ---------------------------------------------------------------- ros2idl

ROS_SEPARATOR = "=" * 80
_ROS_BASE = {
    "bool": "boolean", "byte": "octet", "char": "uint8", "float32": "float", "float64": "double",
    "int8": "int8", "uint8": "uint8", "int16": "int16", "uint16": "uint16", "int32": "int32",
    "uint32": "uint32", "int64": "int64", "uint64": "uint64", "string": "string", "wstring": "wstring",
}


def _ros_sections(text: str, root: str):
    """(full name pkg/msg/Type, lines) of each definition of a ROS 2 schema."""
    name, lines = root, []
    for line in text.splitlines():
        if line.strip() and set(line.strip()) == {"="}:
            yield name, lines
            name, lines = None, []
        elif name is None and line.startswith("MSG: "):
            name = line[5:].strip()
        else:
            lines.append(line)
    yield name, lines


def _full_name(name: str) -> str:
    parts = name.split("/")
    return f"{parts[0]}/msg/{parts[-1]}" if len(parts) in (2, 3) else name


def _idl_type(ros_type: str, package: str) -> str:
    if ros_type in _ROS_BASE:
        return _ROS_BASE[ros_type]
    for prefix in ("string<=", "wstring<="):
        if ros_type.startswith(prefix):
            return f"{prefix[:-2]}<{ros_type[len(prefix):]}>"
    if ros_type in ("time", "duration"):
        return f"builtin_interfaces::msg::{ros_type.capitalize()}"
    if "/" not in ros_type:
        ros_type = f"{package}/{ros_type}"
    return _full_name(ros_type).replace("/", "::")


def ros2idl_definition(full_name: str, lines: list[str]) -> tuple[str, list[str]]:
    """One type's IDL as rosidl writes it (constants module, array typedefs,
    default annotations, comments as verbatim annotations), and the types it
    includes."""
    package, _, type_name = full_name.split("/")
    constants, typedefs, members, includes = [], [], [], []
    comment: list[str] = []
    for raw in lines:
        code, _, note = raw.partition("#")
        code = code.strip()
        if not code:
            if note.strip():
                comment.append(note.strip())
            continue
        if "=" in code.split()[1] if len(code.split()) > 1 else False:
            ros_type, rest = code.split(None, 1)
            name, value = (s.strip() for s in rest.split("=", 1))
            idl_type = _idl_type(ros_type, package)
            if idl_type.startswith("string"):
                value = '"' + value.strip("'\"").replace('"', '\\"') + '"'
            constants.append(f"      const {idl_type} {name} = {value};")
            continue
        parts = code.split(None, 2)
        ros_type, name = parts[0], parts[1]
        default = parts[2] if len(parts) > 2 else None
        base, bracket, size = ros_type.partition("[")
        idl_type = _idl_type(base, package)
        if "::" in idl_type:
            includes.append(idl_type.replace("::", "/"))
        annotations = []
        if note.strip() or comment:
            text = "\" \"\\n\"\n        \"".join(comment + ([note.strip()] if note.strip() else []))
            annotations.append(f'@verbatim (language="comment", text=\n        "{text}")')
        comment = []
        if default is not None:
            annotations.append(f'@default (value={default if not bracket else repr(default)})')
        if bracket:
            size = size.rstrip("]")
            if not size:
                idl_type = f"sequence<{idl_type}>"
            elif size.startswith("<="):
                idl_type = f"sequence<{idl_type}, {size[2:]}>"
            else:
                alias = f"{idl_type.replace('::', '__')}__{size}"
                typedefs.append(f"    typedef {idl_type} {alias}[{size}];")
                idl_type = alias
        members.extend(f"      {a}" for a in annotations)
        members.append(f"      {idl_type} {name};")
    if not any(not m.lstrip().startswith("@") for m in members):
        members.append("      uint8 structure_needs_at_least_one_member;")
    out = ["// generated from rosidl_adapter/resource/msg.idl.em",
           f"// with input from {full_name}.msg", "// generated code does not contain a copyright notice", ""]
    out += [f'#include "{inc}.idl"' for inc in dict.fromkeys(includes)] + ["", f"module {package} {{", "  module msg {"]
    if constants:
        out += [f"    module {type_name}_Constants {{"] + constants + ["    };"]
    out += list(dict.fromkeys(typedefs))
    out += [f"    struct {type_name} {{"] + members + ["    };", "  };", "};", ""]
    return "\n".join(out), includes


def ros2idl_schema(msg_text: str, root: str) -> str:
    """The "ros2idl" schema text a ROS 2 recorder stores for the type whose
    "ros2msg" text is given: the root's IDL, then every type it uses after a
    separator line and an "IDL: pkg/msg/Type" header."""
    sections = [(_full_name(n), ls) for n, ls in _ros_sections(msg_text, root)]
    parts = []
    for i, (name, lines) in enumerate(sections):
        idl, _ = ros2idl_definition(name, lines)
        parts.append(idl if i == 0 else f"{ROS_SEPARATOR}\nIDL: {name}\n{idl}")
    return "\n".join(parts)
