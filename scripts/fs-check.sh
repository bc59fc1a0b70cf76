#!/usr/bin/env bash
# Builds the programs (release) and runs the file-system model checker long:
# seeded random file operations on a quarlofuse mount over four test block
# servers, every read and size compared with a model and the files compared
# in full through a fresh mount. Healthy runs, then runs with one block server
# at a time SIGKILLed and started again, under each version numbering of the
# servers (a quarter as many healthy runs as chaos ones). One line per run, a
# summary per batch; exit status non-zero when a run broke. Environment: RUNS (chaos runs per numbering, default 100), OPS
# (default 2000), PARALLEL (default 4), SEED (default 1). Arguments go to
# every batch (e.g. --otrunc). Needs root (a mount namespace, FUSE mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/fs-check.sh must run as root (a mount namespace, FUSE mounts)" >&2
  exit 1
fi
bash scripts/deps.sh
source scripts/build_env.sh
build_release quarlofuse quarlo-fs-check vuvizezedaduvaved
RUNS=${RUNS:-100}
OPS=${OPS:-2000}
PARALLEL=${PARALLEL:-4}
SEED=${SEED:-1}
check=(build/testbin/quarlo-fs-check --build-dir "$PWD/build" --ops "$OPS" --parallel "$PARALLEL")
status=0
"${check[@]}" --seed "$SEED" --runs $(((RUNS + 3) / 4)) --numbering count "$@" || status=1
"${check[@]}" --seed "$((SEED + 50000))" --runs $(((RUNS + 3) / 4)) --numbering clock "$@" || status=1
"${check[@]}" --seed "$((SEED + 100000))" --runs "$RUNS" --chaos --numbering count "$@" || status=1
"${check[@]}" --seed "$((SEED + 200000))" --runs "$RUNS" --chaos --numbering clock "$@" || status=1
exit $status
