#!/usr/bin/env bash
# The operator's repair walk (scripts/repair-walk.sh) on a tree of small files
# over four test block servers on loopback, with the release build.
#
# The tree (FILES files, 10,000 by default, in folders of 100: most of 1 byte
# to 4 KiB, every tenth folder's of two to five blocks) is copied in through a
# mount and walked once with nothing to repair (the peer); then server 3's
# store is replaced (killed, emptied, started again under its identity and
# address), what the servers hold is aged past the repairs' quiet hour (the test server's age_stored_secs knob), and the walk
# runs through a fresh mount; then the same for server 0. Each walk reports
# its time, the requests each server got during it (from the servers' traces)
# and quarlofuse's peak resident memory (VmHWM). Then server 1 is ended and
# every file is compared with its source through another fresh mount: the
# files right show what the walks put back on servers 3 and 0.
#
# Usage: bench/repair_walk.sh [FILES (10000)] [WORKERS (4)]
# Needs root and /dev/fuse; runs in a mount namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "bench/repair_walk.sh must run as root (FUSE mounts, a mount namespace)" >&2
  exit 1
fi
if [ -z "${REPAIR_WALK_NS:-}" ]; then
  exec env REPAIR_WALK_NS=1 unshare -m --propagation private bash "$0" "$@"
fi
files=${1:-10000}
workers=${2:-4}
source scripts/build_env.sh
build_release quarlofuse vuvizezedaduvaved

work=$(mktemp -d /tmp/repair-walk-XXXXXX)
host=127.57.$((RANDOM % 256)).$((1 + RANDOM % 250))
server_pids=(0 0 0 0)
addrs=()
fuse_pid=0
cleanup() {
  if [ "$fuse_pid" != 0 ]; then
    fusermount3 -u -z "$work/mnt" 2>/dev/null || true
    kill -9 "$fuse_pid" 2>/dev/null || true
  fi
  for pid in "${server_pids[@]}"; do
    if [ "$pid" != 0 ]; then kill -9 "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  # quarlofuse's log stays for a look at a failed walk.
  if mv "$work/fuse.log" "${work}.fuse.log" 2>/dev/null; then echo "quarlofuse's log: ${work}.fuse.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts server i on its address (port 0 the first time) and waits for it.
start_server() {
  local i=$1 listen=${addrs[$1]:-$host:0}
  mkdir -p "$work/s$i"
  build/testbin/vuvizezedaduvaved --engine rocksdb --path "$work/s$i" --listen "$listen" \
    --uuid "u$i" >"$work/s$i.out" 2>&1 &
  server_pids[i]=$!
  for _ in $(seq 100); do
    if grep -q '^listening ' "$work/s$i.out"; then break; fi
    sleep 0.05
  done
  addrs[i]=$(sed -n 's/^listening //p' "$work/s$i.out")
  [ -n "${addrs[i]}" ] || { echo "server $i did not start" >&2; cat "$work/s$i.out" >&2; exit 1; }
}
stop_server() {
  kill -9 "${server_pids[$1]}"
  wait "${server_pids[$1]}" 2>/dev/null || true
  server_pids[$1]=0
}
# Every server's knobs (each server applies them before its next request).
control_all() {
  for i in 0 1 2 3; do
    echo "$1" >"$work/s$i/control.json.tmp"
    mv "$work/s$i/control.json.tmp" "$work/s$i/control.json"
  done
  sleep 0.2
}
mount_fresh() {
  local args=()
  for i in 0 1 2 3; do args+=(-b "u$i@${addrs[i]}"); done
  mkdir -p "$work/mnt"
  build/bin/quarlofuse "${args[@]}" "$work/mnt" >>"$work/fuse.log" 2>&1 &
  fuse_pid=$!
  for _ in $(seq 300); do
    if awk -v m="$work/mnt" '$2 == m { f = 1 } END { exit !f }' /proc/self/mounts; then return; fi
    sleep 0.1
  done
  echo "quarlofuse did not mount" >&2
  cat "$work/fuse.log" >&2
  exit 1
}
unmount() {
  fusermount3 -u "$work/mnt"
  wait "$fuse_pid" || true
  fuse_pid=0
}

# The requests each server got since its trace was emptied, by kind.
requests() {
  for i in 0 1 2 3; do
    printf '  server %d: %7d  ' "$i" "$(wc -l <"$work/s$i/trace.log")"
    awk '{ sub(/[ ({].*/, ""); n[$0]++ } END { for (k in n) printf "%s %d, ", k, n[k]; print "" }' \
      "$work/s$i/trace.log" | sed 's/, $//'
    : >"$work/s$i/trace.log"
  done
}
# Walks the tree through a fresh mount and reports the walk as $1.
walk_and_report() {
  for i in 0 1 2 3; do : >"$work/s$i/trace.log"; done
  mount_fresh
  local t0=$EPOCHREALTIME status=0
  bash scripts/repair-walk.sh -j "$workers" "$work/mnt" >"$work/walk.out" 2>&1 || status=$?
  local secs
  secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  head -n 5 "$work/walk.out"
  # The repairs of the last reads finish after they answered.
  sleep 5
  local hwm
  hwm=$(awk '/^VmHWM/ { print $2, $3 }' "/proc/$fuse_pid/status")
  unmount
  echo "Walk $1: exit $status, $secs s (the script's 2 s wait included), quarlofuse peak resident" \
    "memory $hwm; requests per server:"
  requests
}
# Replaces server i's store, ages what the servers hold past the quiet hour
# and walks the tree.
replace_and_walk() {
  echo "Replacing server $1's store, ageing what the servers hold, walking..."
  stop_server "$1"
  rm -rf "$work/s$1"
  start_server "$1"
  control_all '{"age_stored_secs": 7200}'
  walk_and_report "after server $1's store was replaced"
}

for i in 0 1 2 3; do start_server "$i"; done

echo "Making $files files in $work/src and copying them in..."
mkdir -p "$work/src"
folders=$(((files + 99) / 100))
for ((k = 0; k < folders; k++)); do
  n=$((files - k * 100 < 100 ? files - k * 100 : 100))
  if ((k % 10 == 9)); then size=$((8192 + (k * 1237) % 12288)); else size=$((1 + (k * 997) % 4096)); fi
  mkdir "$work/src/d$k"
  head -c $((n * size)) /dev/urandom | (cd "$work/src/d$k" && split -b "$size" -a 3 -d - f)
done
mount_fresh
t0=$EPOCHREALTIME
(cd "$work/src" && ls | xargs -P 8 -I{} cp -r {} "$work/mnt/")
echo "Copied in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
unmount
echo "Requests per server while copying in:"
requests

# The peer: the same walk of the whole tree with nothing to repair.
control_all '{"age_stored_secs": 7200}'
walk_and_report "of the whole tree, nothing to repair"
replace_and_walk 3
replace_and_walk 0

echo "Server 1 ended; comparing every file through a fresh mount..."
stop_server 1
mount_fresh
# A folder that fails its lookup fails each of its files after the retries
# (seconds each): the comparison stops after 10 minutes.
right=$(cd "$work/src" && find . -type f -print0 |
  timeout 600 xargs -0 -r -n 200 -P "$workers" sh -c 'for f; do cmp -s "$f" "$0/$f" && echo; done' "$work/mnt" |
  wc -l)
listed=$(timeout 600 find "$work/mnt" -type f 2>/dev/null | wc -l)
unmount
echo "Files right with server 1 down: $right of $files ($listed listed)"
