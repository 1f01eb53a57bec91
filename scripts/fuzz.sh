#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (folder build-fuzz) and runs each for SECONDS (default 20), all at once, on its kept corpus
# (tests/fuzz/corpus/TARGET). Fails when any target finds a fault; the input that found it is
# left in build-fuzz/findings/TARGET/. What a run learns goes to build-fuzz/corpus/TARGET/, so
# that a longer run goes on from there; the kept corpus is changed only by hand.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
"$root/scripts/setup.sh"
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_FUZZ=ON -DQUILLORY_WERROR=ON -DQUILLORY_TESTS=OFF \
  -DQUILLORY_BENCHMARKS=OFF -DQUILLORY_SANITIZE=OFF -DQUILLORY_TSAN=OFF \
  -DQUILLORY_DEBIAN_BUILDFLAGS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

# The store's target writes a store file for every input: on tmpfs it runs twice as fast.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  # The first folder takes what the run finds; the kept one is only read. One process for
  # each target, so that the targets share the machine's cores.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target/" \
    "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" \
    >"$build/findings/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
      "$build/findings/${targets[$i]}.log" | grep -o '[0-9]*$') inputs, no fault"
  else
    failed=1
    echo "fuzz ${targets[$i]}: FAULT FOUND (log: $build/findings/${targets[$i]}.log)" >&2
    grep -E 'property does not hold|ERROR:|SUMMARY:|Test unit written' \
      "$build/findings/${targets[$i]}.log" >&2 || true
  fi
done
exit "$failed"
