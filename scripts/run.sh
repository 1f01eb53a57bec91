#!/usr/bin/env bash
# Builds Quillory (installing what it needs first) and runs it: scripts/run.sh URL LOCALFILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# A folder of its own, every option set: a cache left by another build (test.sh's, one made
# by hand) neither changes this build nor is changed by it.
cmake -S "$root" -B "$root/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_TESTS=OFF \
  -DQUILLORY_BENCHMARKS=OFF -DQUILLORY_WERROR=OFF -DQUILLORY_SANITIZE=OFF -DQUILLORY_TSAN=OFF \
  -DQUILLORY_FUZZ=OFF -DQUILLORY_DEBIAN_BUILDFLAGS=OFF \
  >/dev/null
cmake --build "$root/build-run" --target Quillory quillory-service -j "$(nproc)" >/dev/null
exec "$root/build-run/Quillory" "$@"
