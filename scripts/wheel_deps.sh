#!/usr/bin/env bash
# Builds the toolchain and the libraries the wheel links, for an old glibc,
# under build/wheel/ (called by scripts/wheel.sh; everything is kept there,
# so a second run only checks its stamps):
#
#   zig/                   the `ziglang` package from PyPI (pip --target): clang
#                          with libc++ and the glibc stubs and headers of any
#                          glibc version, so the objects link against the
#                          target's symbol versions, not the build machine's
#   zig-cache/             zig's cache (its libc++, libc stubs, compiler-rt)
#   sources/               Debian 12's source packages, fetched with apt-get
#                          source through a private deb-src list (apt/), the
#                          machine's apt configuration untouched
#   <target>/toolchain/    cc, c++, ar, ranlib wrappers and toolchain.cmake
#   <target>/prefix/       static position-independent libraries, compiled
#                          hidden, with headers, CMake package files and
#                          pkg-config files: libprotobuf, libzstd, liblz4,
#                          libbz2, libsqlite3 (the amalgamation) and the
#                          RapidJSON headers
#
#   bash scripts/wheel_deps.sh GLIBC     # e.g. 2.17; target <arch>-linux-gnu.GLIBC
#
# The C++ runtime is zig's libc++ (with libc++abi and libunwind), linked
# statically into each extension module; the modules' version scripts keep
# every symbol but PyInit_* local, so neither the runtime nor the libraries
# meet another extension's copies in the same process.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
glibc="${1:?usage: wheel_deps.sh GLIBC_VERSION}"
arch="$(uname -m)"
target="$arch-linux-gnu.$glibc"
jobs="${JOBS:-2}"

work="$here/build/wheel"
zig_version="0.17.1"
# Debian 12's source packages, at the versions its -dev packages carry for
# the development build, but for libzstd: its security update
# 1.5.4+dfsg2-5+deb12u1 (information disclosure when decompressing crafted
# input; the -dev package has it) is in the source index, but the mirror
# answers 404 for its files. Move the pin to it as soon as they are served.
PACKAGES=(
  "protobuf=3.21.12-3+deb12u1"
  "libzstd=1.5.4+dfsg2-5"
  "lz4=1.9.4-1"
  "bzip2=1.0.8-5"
  "sqlite3=3.40.1-2+deb12u2"
  "rapidjson=1.1.0+dfsg2-7.1"
)

log() { echo "wheel deps: $*" >&2; }

# The toolchain: zig from PyPI, pinned.
zig_dir="$work/zig"
if [ "$(cat "$zig_dir/.version" 2>/dev/null)" != "$zig_version" ]; then
  log "installing ziglang $zig_version"
  rm -rf "$zig_dir"
  python3 -m pip install -q --disable-pip-version-check --no-deps --target "$zig_dir" "ziglang==$zig_version"
  echo "$zig_version" >"$zig_dir/.version"
fi
zig="$zig_dir/ziglang/zig"
export ZIG_GLOBAL_CACHE_DIR="$work/zig-cache" ZIG_LOCAL_CACHE_DIR="$work/zig-cache"

tdir="$work/$target"
tools="$tdir/toolchain"
prefix="$tdir/prefix"
mkdir -p "$tools" "$prefix"
# A file is replaced only when its text changes, so that a second run leaves
# the extension's CMake tree as it was.
write() {  # path: stdin into path
  local text
  text="$(cat)"
  [ -f "$1" ] && [ "$(cat "$1")" = "$text" ] || printf '%s\n' "$text" >"$1"
}
for tool in cc c++; do
  write "$tools/$tool" <<EOF
#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR="$ZIG_GLOBAL_CACHE_DIR" ZIG_LOCAL_CACHE_DIR="$ZIG_LOCAL_CACHE_DIR"
exec "$zig" $tool -target $target "\$@"
EOF
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" | write "$tools/$tool"
done
chmod +x "$tools/cc" "$tools/c++" "$tools/ar" "$tools/ranlib"
# Used for the libraries below and for the extension modules. Everything is
# position-independent and hidden; the sections let the final link drop what
# the modules never call. The prefix comes first in every search, and
# pkg-config sees only its files.
write "$tools/toolchain.cmake" <<EOF
set(CMAKE_C_COMPILER "$tools/cc")
set(CMAKE_CXX_COMPILER "$tools/c++")
set(CMAKE_AR "$tools/ar")
set(CMAKE_RANLIB "$tools/ranlib")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--gc-sections")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_PREFIX_PATH "$prefix")
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(ENV{PKG_CONFIG_LIBDIR} "$prefix/lib/pkgconfig")
EOF

# A package is rebuilt when its version, this script (its comments aside),
# its patches, the toolchain, the target or the prefix (written into the
# package files) change.
recipe="$( (sed '/^[[:space:]]*#/d' "$here/scripts/wheel_deps.sh"; cat "$here"/scripts/wheel_deps/*
            echo "$zig_version $target $prefix") | sha256sum | cut -c1-16)"
stamp_of() { echo "$prefix/.stamps/$1"; }
current() { [ "$(cat "$(stamp_of "$1")" 2>/dev/null)" = "$2 $recipe" ]; }

todo=()
for entry in "${PACKAGES[@]}"; do
  current "${entry%%=*}" "${entry#*=}" || todo+=("$entry")
done
if ((${#todo[@]} == 0)); then
  log "$target: all current in $prefix"
  exit 0
fi

# Fetch what is missing: a deb-src list made from the machine's Debian
# sources, in private apt directories.
sources="$work/sources"
apt_dir="$work/apt"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root -qq)
fetch=()
for entry in "${todo[@]}"; do
  name="${entry%%=*}" version="${entry#*=}"
  [ -f "$sources/${name}_${version#*:}.dsc" ] || fetch+=("$entry")
done
if ((${#fetch[@]})); then
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$sources"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources.list.d/debian-src.sources"
  else
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list.d/debian-src.list"
  fi
  log "fetching ${fetch[*]}"
  apt-get "${apt_opts[@]}" update
  (cd "$sources" && apt-get "${apt_opts[@]}" source --download-only "${fetch[@]}" >/dev/null)
fi

cc="$tools/cc" ar="$tools/ar"
cflags=(-O2 -fPIC -fvisibility=hidden -ffunction-sections -fdata-sections)
cmake_deps=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_TOOLCHAIN_FILE=$tools/toolchain.cmake"
            "-DCMAKE_INSTALL_PREFIX=$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
            -DCMAKE_POLICY_VERSION_MINIMUM=3.5)
pc() {  # name, description, version, library, extra libs
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Libs: -L\${libdir} -l$4${5:+ $5}
Cflags: -I\${includedir}
EOF
}

build="$tdir/build"
logs="$tdir/logs"
mkdir -p "$logs"
# A step's output goes to its package's log, shown when the step fails.
quiet() {
  "$@" >>"$logs/$name.log" 2>&1 || { tail -n 40 "$logs/$name.log" >&2; log "failed: $*; see $logs/$name.log"; exit 1; }
}
for entry in "${todo[@]}"; do
  name="${entry%%=*}" version="${entry#*=}"
  upstream="${version%-*}"
  src="$build/$name"
  log "$target: building $name $version"
  start=$SECONDS
  rm -rf "$src" "$logs/$name.log" && mkdir -p "$build"
  quiet dpkg-source -x "$sources/${name}_${version#*:}.dsc" "$src"
  case "$name" in
    protobuf)
      quiet cmake -S "$src" -B "$src/out" "${cmake_deps[@]}" -DCMAKE_CXX_STANDARD=17 \
        -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
        -Dprotobuf_WITH_ZLIB=OFF
      quiet cmake --build "$src/out" -j "$jobs"
      quiet cmake --install "$src/out"
      ;;
    libzstd)
      quiet cmake -S "$src/build/cmake" -B "$src/out" "${cmake_deps[@]}" -DZSTD_BUILD_PROGRAMS=OFF \
        -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON
      quiet cmake --build "$src/out" -j "$jobs"
      quiet cmake --install "$src/out"
      ;;
    lz4)
      quiet cmake -S "$src/build/cmake" -B "$src/out" "${cmake_deps[@]}" -DLZ4_BUILD_CLI=OFF \
        -DLZ4_BUILD_LEGACY_LZ4C=OFF -DBUILD_STATIC_LIBS=ON -DLZ4_POSITION_INDEPENDENT_LIB=ON
      quiet cmake --build "$src/out" -j "$jobs"
      quiet cmake --install "$src/out"
      ;;
    bzip2)  # a plain Makefile upstream: the library's seven files
      for f in blocksort huffman crctable randtable compress decompress bzlib; do
        quiet "$cc" "${cflags[@]}" -D_FILE_OFFSET_BITS=64 -c "$src/$f.c" -o "$src/$f.o"
      done
      quiet "$ar" rcs "$src/libbz2.a" "$src"/*.o
      install -D -m 644 "$src/libbz2.a" "$prefix/lib/libbz2.a"
      install -D -m 644 "$src/bzlib.h" "$prefix/include/bzlib.h"
      pc bzip2 "bzip2 compression library" "$upstream" bz2
      ;;
    sqlite3)  # the amalgamation, generated by the source tree's own tools
      mkdir -p "$src/out"
      (cd "$src/out" && quiet ../configure --disable-tcl && quiet make -j "$jobs" sqlite3.c)
      quiet "$cc" "${cflags[@]}" -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 \
        -DHAVE_USLEEP=1 -DHAVE_LOCALTIME_R=1 -DHAVE_GMTIME_R=1 -DHAVE_FDATASYNC=1 \
        -c "$src/out/sqlite3.c" -o "$src/out/sqlite3.o"
      quiet "$ar" rcs "$src/out/libsqlite3.a" "$src/out/sqlite3.o"
      install -D -m 644 "$src/out/libsqlite3.a" "$prefix/lib/libsqlite3.a"
      install -D -m 644 "$src/out/sqlite3.h" "$prefix/include/sqlite3.h"
      install -D -m 644 "$src/out/sqlite3ext.h" "$prefix/include/sqlite3ext.h"
      pc sqlite3 "SQL database engine (amalgamation, threadsafe, no extension loading)" "$upstream" sqlite3 "-lm -lpthread"
      ;;
    rapidjson)  # headers only
      quiet patch -d "$src" -p1 -i "$here/scripts/wheel_deps/rapidjson-string-ref-assignment.patch"
      rm -rf "$prefix/include/rapidjson"
      cp -r "$src/include/rapidjson" "$prefix/include/rapidjson"
      ;;
  esac
  rm -rf "$src"
  mkdir -p "$prefix/.stamps"
  echo "$version $recipe" >"$(stamp_of "$name")"
  log "$target: $name done in $((SECONDS - start)) s"
done
# Nothing shared may be found in the prefix: every library links statically.
if find "$prefix/lib" -name '*.so*' | grep -q .; then
  echo "wheel deps: shared libraries in $prefix/lib" >&2
  exit 1
fi
