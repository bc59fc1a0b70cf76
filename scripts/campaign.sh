#!/usr/bin/env bash
# Builds the programs (release) and runs the fault campaign: four quarlod nodes
# with their block servers, shared storage and units, rounds of faults drawn
# from a seed (printed), one line per round and a summary of figures at the
# end. Arguments go to the campaign: --seed N --rounds K replays a run,
# --seed N --from R --rounds 1 replays its round R, --faults a,b picks kinds
# (--list names them). Needs root (namespaces, mounts, /etc and /var/lib folders).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/campaign.sh must run as root (network namespaces, FUSE mounts, /etc and /var/lib folders)" >&2
  exit 1
fi
bash scripts/deps.sh
source scripts/build_env.sh
build_release quarlod quarlofuse quarlo-fault-campaign quarlo-test-hub \
  quarlo-sample-app vuvizezedaduvaved
exec build/testbin/quarlo-fault-campaign --build-dir "$PWD/build" "$@"
