#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the unit and integration tests. Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${QUARLO_JOBS:-$(nproc)}
source scripts/build_env.sh
use_compiler_cache
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
build=${QUARLO_TEST_BUILD:-build-test}
# QUARLO_UNITY=ON compiles each target's sources in batches: a cold build costs less, a rebuild after
# an edit more.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_TESTS=ON \
  -DQUARLO_UNITY="${QUARLO_UNITY:-OFF}" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
