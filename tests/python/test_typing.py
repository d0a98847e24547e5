"""Type checkers see tarnwell and tarnwell_mcap as the wheel installs them:
the stubs of the extension (tarnwell-stubs) and the add-on's own inline
types (py.typed). A small user program passes `mypy --strict` and pyright,
and the same program with type errors fails both, so the checkers did not
just fall back to Any. The stubs are also held against the running module."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnwell

pytest.importorskip("mypy")
pytest.importorskip("mcap")

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

USER_PROGRAM = Path(__file__).with_name("typed_user_program.py")

# One fault per line; each checker must report every one of them.
WRONG_PROGRAM = """
    import tarnwell
    from tarnwell_mcap import read_messages

    codec = tarnwell.CdrCodec("ros2msg", "int32 n", "test/msg/Count")
    count: int = codec.decode(b"")
    codec.decode_fields(b"", "n", "m")
    for message in read_messages("x.mcap", errors="ignore"):
        pass
"""
WRONG_LINES = [5, 6, 7, 8]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A virtual environment holding the wheel's files as it installs them:
    the extension, its stubs and the add-on, at the top of site-packages."""
    root = tmp_path_factory.mktemp("typing")
    venv = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    purelib = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    site_packages = Path(purelib)
    # The packages the tests run with (the mcap reader among them) come from
    # this interpreter's site folders, which are a virtual environment's own
    # when the tests run in one: `--system-site-packages` would give the base
    # interpreter's instead. A .pth file appends them after the wheel's files.
    outer = [p for p in sys.path if p.endswith(("site-packages", "dist-packages")) and Path(p).is_dir()]
    (site_packages / "outer_site.pth").write_text("".join(f"{p}\n" for p in outer))
    shutil.copy(tarnwell.__file__, site_packages)
    for package in ("tarnwell_mcap", "tarnwell-stubs"):
        shutil.copytree(PYTHON_DIR / package, site_packages / package, ignore=shutil.ignore_patterns("__pycache__"))
    # The add-on's compiled part, which a build tree keeps in its own folder.
    from tarnwell_mcap import _native

    shutil.copy(_native.__file__, site_packages / "tarnwell_mcap")
    return root, python


def _write(root: Path, name: str, text: str) -> Path:
    path = root / name
    path.write_text(textwrap.dedent(text))
    return path


def _clean_env() -> dict[str, str]:
    # What the venv has installed, not this checkout's build tree.
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}


def _mypy(root: Path, python: Path, program: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", str(python),
         "--config-file", os.devnull, str(program)],
        capture_output=True, text=True, cwd=root, env=_clean_env(),
    )


def _pyright(root: Path, python: Path, program: Path) -> subprocess.CompletedProcess[str]:
    pyright = shutil.which("pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    return subprocess.run(
        [pyright, "--pythonpath", str(python), str(program)],
        capture_output=True, text=True, cwd=root, env=_clean_env(),
    )


@pytest.mark.parametrize("checker", [_mypy, _pyright], ids=["mypy", "pyright"])
def test_a_user_program_type_checks(site, checker):
    root, python = site
    program = Path(shutil.copy(USER_PROGRAM, root / "user_program.py"))
    result = checker(root, python, program)
    assert result.returncode == 0, result.stdout + result.stderr
    run = subprocess.run([str(python), str(program)], capture_output=True, text=True, env=_clean_env())
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("checker", [_mypy, _pyright], ids=["mypy", "pyright"])
def test_type_errors_are_caught(site, checker):
    root, python = site
    program = _write(root, "wrong_program.py", WRONG_PROGRAM)
    result = checker(root, python, program)
    assert result.returncode != 0
    for line in WRONG_LINES:
        assert f"wrong_program.py:{line}:" in result.stdout, result.stdout


def test_stubs_match_the_module(tmp_path):
    shutil.copy(PYTHON_DIR / "tarnwell-stubs" / "__init__.pyi", tmp_path / "tarnwell.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join([str(Path(tarnwell.__file__).parent), env.get("PYTHONPATH", "")])
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnwell", "--mypy-config-file", os.devnull],
        capture_output=True, text=True, cwd=tmp_path, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
