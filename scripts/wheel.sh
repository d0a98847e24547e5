#!/usr/bin/env bash
# Builds the abi3 wheel for old Linux systems, then checks it as a user would
# install it.
#
# The extension modules are compiled by zig's clang for glibc $GLIBC (2.17 by
# default: the manylinux2014 baseline, so Ubuntu 20.04, RHEL 8 and 7, Amazon
# Linux 2 and every later glibc), against static position-independent copies
# of the libraries they link, built from Debian 12's source packages by
# scripts/wheel_deps.sh and cached under build/wheel/. The C++ runtime
# (libc++) is linked into each module; the modules export PyInit_* alone.
# auditwheel then tags the wheel with that manylinux level and fails if any
# symbol needs a later glibc; this script fails as well if a module needs a
# shared library beyond glibc's or exports anything else.
#
# The check installs the wheel with its mcap and arrow extras (the mcap
# package writes the check's recordings) into a fresh virtual environment
# and, with Debian's libprotobuf hidden from the loader (bind-mounted away in
# a private mount namespace), imports the module, decodes, runs the command
# line, reads Arrow tables from zstd, lz4 and uncompressed recordings and
# type-checks a user program against the installed stubs.
#
#   bash scripts/wheel.sh               # the wheel lands in dist/
#   CHECK=0 bash scripts/wheel.sh       # build and tag only
#   GLIBC=2.28 bash scripts/wheel.sh    # another glibc baseline
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh wheel

glibc="${GLIBC:-2.17}"
arch="$(uname -m)"
target="$arch-linux-gnu.$glibc"
plat="manylinux_${glibc/./_}_$arch"
jobs="${JOBS:-2}"
JOBS="$jobs" bash scripts/wheel_deps.sh "$glibc"

work="build/wheel"
rm -rf "$work/raw" "$work/dist"
mkdir -p "$work/raw" dist
# No isolation: the build tools come from requirements-wheel.txt, and the
# CMake tree under build/wheel/<target>/cmake is reused by the next run.
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m build --wheel --no-isolation \
  --outdir "$work/raw" -Cbuild-dir="$work/$target/cmake" \
  -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$here/$work/$target/toolchain/toolchain.cmake" .
raw="$(ls "$work"/raw/tarnwell-*.whl)"

# Each module may need glibc's libraries alone and export its initialiser alone.
unpacked="$work/raw/unpacked"
python3 -m zipfile -e "$raw" "$unpacked"
modules=()
while IFS= read -r -d '' module; do modules+=("$module"); done < <(find "$unpacked" -name '*.so' -print0)
((${#modules[@]})) || { echo "wheel: no extension module in $raw" >&2; exit 1; }
for module in "${modules[@]}"; do
  name="${module#"$unpacked"/}"
  needed="$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
  for library in $needed; do
    case "$library" in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-*.so.2) ;;
      *) echo "wheel: $name needs $library" >&2; exit 1 ;;
    esac
  done
  exported="$(nm -D --defined-only "$module" | awk '{print $3}')"
  if [[ "$(wc -l <<<"$exported")" != 1 || "$exported" != PyInit_* ]]; then
    echo "wheel: $name exports" $exported >&2
    exit 1
  fi
  echo "wheel: $name needs $needed; exports $exported"
done

auditwheel repair --plat "$plat" --wheel-dir "$work/dist" "$raw"
wheel="$(ls "$work"/dist/tarnwell-*.whl)"
auditwheel show "$wheel"
rm -f dist/tarnwell-*.whl
cp "$wheel" dist/
wheel="dist/$(basename "$wheel")"
echo "wheel: $wheel ($(du -k "$wheel" | cut -f1) KiB)"
[ "${CHECK:-1}" = "1" ] || exit 0

venv="$work/venv"
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "${wheel}[mcap,arrow]"

# Every file of Debian's libprotobuf reads as empty inside the namespace:
# a module still linked against it fails to load.
hide=""
for lib in /usr/lib/*-linux-gnu/libprotobuf*.so.*; do
  [ -f "$lib" ] && [ ! -L "$lib" ] && hide+="mount --bind /dev/null '$lib'; "
done
if ! unshare -m true 2>/dev/null; then
  echo "wheel: cannot make a private mount namespace (needs root); checking with the system libraries visible" >&2
  hide=""
  run=(bash -c)
else
  run=(unshare -m bash -c)
fi
"${run[@]}" "$hide exec '$venv/bin/python' scripts/wheel_check.py '$venv'"
