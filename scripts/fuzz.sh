#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) in build-fuzz/
# and runs each one on its kept corpus.
#
#   scripts/fuzz.sh                     every target, 60 s in all (CI)
#   scripts/fuzz.sh --seconds 600       every target, 600 s each
#   scripts/fuzz.sh --seconds 600 json  the named targets only
#
# New inputs a run finds go to build-fuzz/corpus/<name>/, never into the
# repository's fuzz/corpus/; a crash is written to build-fuzz/crashes/ and
# fails the run. To keep an input as a regression case, copy it into
# fuzz/corpus/<name>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds=""
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

"$root/scripts/install-packages.sh" clang-14 libclang-rt-14-dev
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBURROW_FUZZ=ON -DBURROW_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_all

if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
if [ -z "$seconds" ]; then
  seconds=$(( (60 + ${#targets[@]} - 1) / ${#targets[@]} ))
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/crashes"
failed=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  kept="$root/fuzz/corpus/$name"
  found="$build/corpus/$name"
  mkdir -p "$found"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/crashes/$name-")
  if [ -f "$root/fuzz/dict/$name.dict" ]; then args+=(-dict="$root/fuzz/dict/$name.dict"); fi
  echo "fuzz: $name for ${seconds}s"
  log="$build/$name.log"
  if "$binary" "${args[@]}" "$found" "$kept" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "fuzz: $name passed: ${runs:-?} executions, ${cov:-cov: ?} edges"
  else
    tail -n 40 "$log"
    echo "fuzz: $name FAILED (log: $log)"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed"
