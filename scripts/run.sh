#!/usr/bin/env bash
# Builds the programs (release) and runs a whole cluster on this machine: the
# sample hub and four quarlod nodes in network namespaces on one bridge, each
# with its block server, together forming the cluster's replicated storage.
# quarlohubctl creates units, the leader places them, the mesh answers, a file
# goes through the shared storage, and the leader is killed. Each step prints
# one line; the cluster then runs until Ctrl-C, which removes everything but
# the logs. Needs root (namespaces, mounts, /etc and /var/lib folders).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/run.sh must run as root (network namespaces, FUSE mounts, /etc and /var/lib folders)" >&2
  exit 1
fi
bash scripts/deps.sh
# Paths relative to the checkout, so every clone shares one compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_TESTS=OFF >/dev/null
echo "Building the programs in build/ (several minutes the first time)..."
cmake --build build -j "$(nproc)" --target quarlod quarlohubctl quarlofuse quarlo-demo quarlo-sample-hub \
  quarlo-sample-app vuvizezedaduvaved
echo
exec build/testbin/quarlo-demo --build-dir "$PWD/build" "$@"
