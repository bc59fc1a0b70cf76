#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) in build-fuzz/ and runs
# each for a fixed time over its seed corpus. Usage:
#   scripts/fuzz.sh [seconds per harness] [harness...]
# CI runs a few seconds each; run longer by hand, e.g. scripts/fuzz.sh 600.
# New inputs go to build-fuzz/corpus/<name>/, crashes to build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
secs=${1:-5}
shift || true
jobs=${QUARLO_JOBS:-$(nproc)}
source scripts/build_env.sh
use_compiler_cache
build=${QUARLO_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DQUARLO_FUZZ=ON -DQUARLO_TESTS=OFF -DQUARLO_UNITY="${QUARLO_UNITY:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/crashes"
failed=()
for n in "${names[@]}"; do
  mkdir -p "$build/corpus/$n"
  echo "== fuzz_$n for ${secs}s"
  # Inputs up to 1 MiB, so deep nesting and long lists are within reach; the
  # seed corpus is only read, new inputs land in the build tree.
  if ! "$build/fuzzbin/fuzz_$n" -max_total_time="$secs" -max_len=1048576 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -timeout=20 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$n-" "$build/corpus/$n" "fuzz/corpus/$n" 2>"$build/fuzz-$n.log"; then
    tail -n 40 "$build/fuzz-$n.log" >&2
    failed+=("$n")
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz-$n.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
