#!/usr/bin/env bash
# Peak resident memory of one forwarded 50 MiB answer (and upload), against
# the same process idle. Needs a build folder configured with
# -DBURROW_BENCH=ON (default: build-bench/ at the repository root).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBURROW_BENCH=ON -DBURROW_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target forward_memory -j2 >/dev/null
bin="$(find "$build" -name forward_memory -type f -perm -u+x | head -n1)"
for mode in length chunked upload; do
  "$bin" "$mode"
done
