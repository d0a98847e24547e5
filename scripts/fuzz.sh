#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs them.
#
#   bash scripts/fuzz.sh                 every target for 60 seconds each
#   bash scripts/fuzz.sh ros1 3600       one target for an hour
#   bash scripts/fuzz.sh all 20          the short pass scripts/test.sh runs
#
# Targets: ros2_cdr, ros1, cdr_model, idl_cdr, protobuf, json (and any other
# tests/fuzz/fuzz_NAME.cpp). Each runs on its generated seed corpus
# (build/fuzz/corpus/NAME, which also keeps what the run finds) and on the
# kept inputs of tests/fuzz/regressions/NAME; a crash, a sanitizer report,
# a broken invariant, a hang (-timeout) or a runaway allocation
# (-malloc_limit_mb, -rss_limit_mb) stops the run with the input written to
# build/fuzz/artifacts/ and a non-zero exit. Extra libFuzzer flags may be
# given in FUZZ_FLAGS (e.g. FUZZ_FLAGS="-jobs=1 -workers=1").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
target="${1:-all}"
seconds="${2:-60}"

bash scripts/setup.sh fuzz

build="build/fuzz"
clang="$(command -v clang++-16 || command -v clang++)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" \
  -DBRINDLE_FUZZ=ON -DTARNWELL_PYTHON=OFF -DBRINDLE_TESTS=OFF >/dev/null
if [ "$target" = "all" ]; then
  targets=()
  for source in tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    targets+=("${name#fuzz_}")
  done
else
  targets=("$target")
fi
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]/#/fuzz_}"

if [ ! -d "$build/corpus" ]; then
  python3 tests/fuzz/make_corpus.py "$build/corpus"
fi
mkdir -p "$build/artifacts"

# One target's run; its log tells the rest.
fuzz_one() {
  local name="$1"
  mkdir -p "$build/corpus/$name" "tests/fuzz/regressions/$name"
  local dict=()
  [ -f "tests/fuzz/dict/$name.dict" ] && dict=("-dict=tests/fuzz/dict/$name.dict")
  local log="$build/artifacts/$name.log"
  # ASan's own limit stays above libFuzzer's, which reports the input.
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1}" \
    "$build/fuzz_$name" "$build/corpus/$name" "tests/fuzz/regressions/$name" "${dict[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      ${FUZZ_FLAGS:-} >"$log" 2>&1; then
    grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -60
    echo "fuzz: $name FAILED (input and log in $build/artifacts/)"
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" |
    sed "s/^/fuzz: $name: /"
}

# Targets run side by side, one per core (JOBS).
failed=0
running=0
for name in "${targets[@]}"; do
  echo "fuzz: $name for ${seconds}s"
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "${JOBS:-2}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
