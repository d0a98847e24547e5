"""Message definitions the user supplies, for recordings that store none.

rosbag2 SQLite files written before recorders kept a `message_definitions`
table name each topic's type ("velodyne_msgs/msg/VelodyneScan") but hold no
text for it. Given folders laid out as `pkg/msg/Type.msg` (or `.idl`), such
as a ROS installation's `share` folders, the text the codec takes is built
from them: the type's own definition first, then each type it uses, at any
depth, as a section of its own after a line of 80 '=' and a line naming it
("MSG: pkg/msg/Type", or "IDL: pkg/msg/Type" for IDL files).

    read_messages("run.db3", definitions="/opt/ros/humble/share")

A type found nowhere is a `DefinitionNotFoundError` (a ValueError) naming
the type, the type that uses it, and every place looked in.
"""

from __future__ import annotations

import functools
import os
import re
from collections.abc import Iterable

SEPARATOR = "=" * 80

# Schema encodings whose channels take a ROS 2 definition.
ROS2_ENCODINGS = ("ros2msg", "ros2idl")

# The types a .msg line may name that have no file of their own.
PRIMITIVES = frozenset(
    "bool byte char float32 float64 int8 uint8 int16 uint16 int32 uint32 int64 uint64 string wstring".split()
)

_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)\.idl[">]', re.MULTILINE)

DefinitionFolders = str | os.PathLike[str] | Iterable[str | os.PathLike[str]] | None


class DefinitionNotFoundError(ValueError):
    """A type with no definition in the recording nor in the folders given."""


def as_folders(definitions: DefinitionFolders) -> tuple[str, ...] | None:
    """The folders `definitions` names: None, one path (or several joined by
    os.pathsep, as in a search path), or an iterable of paths."""
    if definitions is None:
        return None
    items = [definitions] if isinstance(definitions, (str, os.PathLike)) else list(definitions)
    folders: list[str] = []
    for item in items:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(f"definitions must be folder paths, not {type(item).__name__}")
        folders.extend(part for part in os.fspath(item).split(os.pathsep) if part)
    return tuple(folders)


def _full_name(typename: str, package: str | None = None) -> str | None:
    """pkg/msg/Type for the ways a definition names a type; None for a
    primitive."""
    base = typename.split("[", 1)[0].split("<=", 1)[0]
    if base in PRIMITIVES:
        return None
    parts = base.split("/")
    if len(parts) == 3:
        return base
    if len(parts) == 2:
        return f"{parts[0]}/msg/{parts[1]}"
    if base == "Header":
        return "std_msgs/msg/Header"
    return f"{package}/msg/{base}" if package else base


def _msg_uses(text: str, package: str) -> list[str]:
    """The types a .msg text names, in the order of their first use."""
    found: list[str] = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        words = line.split()
        if len(words) < 2:
            continue
        name = _full_name(words[0], package)
        if name is not None and name not in found:
            found.append(name)
    return found


class Definitions:
    """Definitions looked up in `folders`, in order; each type's text is
    built once."""

    def __init__(self, folders: Iterable[str]) -> None:
        self.folders = tuple(folders)

    def _file(self, typename: str, suffix: str) -> str | None:
        for folder in self.folders:
            path = os.path.join(folder, *typename.split("/")) + suffix
            if os.path.isfile(path):
                return path
        return None

    def _read(self, path: str) -> str:
        with open(path, encoding="utf-8") as stream:
            return stream.read().rstrip("\n")

    def _not_found(self, typename: str, needed_by: str | None, suffixes: str) -> DefinitionNotFoundError:
        places = ", ".join(self.folders) if self.folders else "no folders"
        user = f" (used by {needed_by})" if needed_by else ""
        return DefinitionNotFoundError(
            f"no definition of {typename}{user}: looked for {typename}{suffixes} in {places}"
        )

    @functools.lru_cache(maxsize=None)  # noqa: B019 - one cache per instance, which lives as long
    def text(self, typename: str) -> tuple[str, str]:
        """(schema encoding, text) of `typename` ("pkg/msg/Type" or
        "pkg/Type"): the type's .msg and those of the types it uses, or,
        when it has only an .idl, its IDL and those it includes."""
        full = _full_name(typename) or typename
        if full.count("/") != 2:
            raise DefinitionNotFoundError(f"no definition of {typename}: not a type name of the form pkg/msg/Type")
        if self._file(full, ".msg") is None and self._file(full, ".idl") is not None:
            return "ros2idl", self._idl_text(full)
        return "ros2msg", self._msg_text(full)

    def _msg_text(self, typename: str) -> str:
        sections: list[tuple[str, str]] = []
        seen = {typename}
        # Depth first, each type at its first use.
        stack: list[tuple[str, str | None]] = [(typename, None)]
        while stack:
            name, user = stack.pop()
            path = self._file(name, ".msg")
            if path is None:
                raise self._not_found(name, user, ".msg" if user else ".msg or .idl")
            text = self._read(path)
            sections.append((name, text))
            package = name.split("/")[0]
            for used in reversed([u for u in _msg_uses(text, package) if u not in seen]):
                seen.add(used)
                stack.append((used, name))
        return _joined(sections, "MSG")

    def _idl_text(self, typename: str) -> str:
        sections: list[tuple[str, str]] = []
        seen = {typename}
        stack: list[tuple[str, str | None]] = [(typename, None)]
        while stack:
            name, user = stack.pop()
            path = self._file(name, ".idl")
            if path is None:
                raise self._not_found(name, user, ".idl")
            text = self._read(path)
            sections.append((name, text))
            for included in reversed(_INCLUDE.findall(text)):
                if included not in seen:
                    seen.add(included)
                    stack.append((included, name))
        return _joined(sections, "IDL")


def _joined(sections: list[tuple[str, str]], word: str) -> str:
    parts = [sections[0][1]]
    for name, text in sections[1:]:
        parts.append(f"{SEPARATOR}\n{word}: {name}\n{text}")
    return "\n".join(parts)


@functools.lru_cache(maxsize=16)
def definitions_in(folders: tuple[str, ...]) -> Definitions:
    """The one Definitions of `folders` in this process."""
    return Definitions(folders)


def supply(
    encoding: str, name: str, data: bytes, folders: tuple[str, ...] | None
) -> tuple[str, bytes] | None:
    """(encoding, text) to use for a schema whose text the recording does
    not hold, when `folders` have it; None when they do not."""
    if encoding not in ROS2_ENCODINGS or not folders:
        return None
    try:
        found_encoding, text = definitions_in(folders).text(name)
    except (DefinitionNotFoundError, OSError, UnicodeDecodeError):
        return None
    return found_encoding, text.encode()


def missing_reason(name: str, folders: tuple[str, ...] | None) -> str:
    """Why a schema that stores no definition is not decoded."""
    if not folders:
        return (
            f"the recording stores no definition of {name}; give folders of .msg/.idl files "
            f"laid out as pkg/msg/Type.msg (definitions=..., --definitions DIR)"
        )
    try:
        definitions_in(folders).text(name)
    except DefinitionNotFoundError as error:
        return str(error)
    except (OSError, UnicodeDecodeError) as error:
        return f"the definition of {name} cannot be read: {error}"
    return f"the definition of {name} was found only after the recording was opened"
