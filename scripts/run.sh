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
source scripts/build_env.sh
build_release quarlod quarlohubctl quarlofuse quarlo-demo quarlo-sample-hub \
  quarlo-sample-app vuvizezedaduvaved
exec build/testbin/quarlo-demo --build-dir "$PWD/build" "$@"
