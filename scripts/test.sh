#!/usr/bin/env bash
# Builds Quillory twice, normally and with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, and runs the whole test suite in both builds; the service's own suites
# run once more under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DQUILLORY_WERROR=ON -DQUILLORY_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The benchmarks are built here too, so that they keep building; they are run by hand.
build_and_test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_BENCHMARKS=ON

# The service thread against the threads that call the service: its suites only, in a
# build of their own.
cmake -S "$root" -B "$root/build-tsan" -DQUILLORY_WERROR=ON -DQUILLORY_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_TSAN=ON
cmake --build "$root/build-tsan" -j "$jobs" --target service_tests http_service_tests
"$root/build-tsan/tests/service/service_tests"
"$root/build-tsan/tests/service/http/http_service_tests"

# Last, so that the run ends on the whole suite's summary.
build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=ON
