#!/usr/bin/env bash
# Builds Quillory three times, warnings as errors: normally, with ThreadSanitizer and with
# AddressSanitizer and UndefinedBehaviorSanitizer. The whole test suite runs in the first and
# the last build; the service's own suites run in the ThreadSanitizer build. The fuzz targets
# are built a fourth time, with clang, and each runs for 20 seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

# Every option is given, so that a cache left in the folder by an earlier configuration
# cannot turn the tests off or a sanitizer on.
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DQUILLORY_WERROR=ON -DQUILLORY_TESTS=ON -DQUILLORY_FUZZ=OFF "$@"
}

# A build without tests is a failure, not a pass.
build_and_test() {
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

# The benchmarks are built here too, so that they keep building; they are run by hand. This
# build is the one packaged and tested as a package, so it has the package's flags.
build_and_test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=OFF \
  -DQUILLORY_TSAN=OFF -DQUILLORY_BENCHMARKS=ON -DQUILLORY_DEBIAN_BUILDFLAGS=ON

# The service's threads against the threads that call the service: its suites only, in a
# build of their own.
configure "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=OFF -DQUILLORY_TSAN=ON \
  -DQUILLORY_BENCHMARKS=OFF -DQUILLORY_DEBIAN_BUILDFLAGS=OFF
cmake --build "$root/build-tsan" -j "$jobs" \
  --target service_tests http_service_tests service_daemon_tests
"$root/build-tsan/tests/service/service_tests"
"$root/build-tsan/tests/service/transfer/http/http_service_tests"
"$root/build-tsan/tests/service/daemon/service_daemon_tests"

# Every parser of outside input under libFuzzer for a bounded time, all targets at once
# (scripts/fuzz.sh, with clang in a build of its own).
"$root/scripts/fuzz.sh" 20

# Last, so that the run ends on the whole suite's summary.
build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=ON -DQUILLORY_TSAN=OFF \
  -DQUILLORY_BENCHMARKS=OFF -DQUILLORY_DEBIAN_BUILDFLAGS=OFF
