#!/usr/bin/env bash
# Builds Quillory (installing what it needs first) and runs it: scripts/run.sh URL LOCALFILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DQUILLORY_TESTS=OFF >/dev/null
cmake --build "$root/build" --target Quillory -j "$(nproc)" >/dev/null
exec "$root/build/Quillory" "$@"
