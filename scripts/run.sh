#!/usr/bin/env bash
# Builds the programs (release) and starts the node daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/quarlod --help
