#!/usr/bin/env bash
# Brings block servers back to a full copy of the file system by reading all
# of it through a quarlofuse mount: every folder listed, every entry looked up
# and its attributes read, every file read whole and every symbolic link's
# target read, by a few workers at once. Each read repairs what some answering
# server lacks or holds differently, once that data has been quiet for the
# repairs' quiet hour.
#
# The mount's view is fresh enough as it is: quarlofuse lets the kernel keep
# entries and attributes for 1 s only, keeps no listing, and has the kernel
# drop a file's cached pages at each open, so every read below reaches the
# block servers. (The walk waits 2 s first for entries its caller just used.)
#
# Usage: scripts/repair-walk.sh [-j WORKERS] MOUNTPOINT
# Prints the counts and the failures; exits 1 when anything failed, 2 on a
# wrong command line.
set -uo pipefail

usage() {
  echo "usage: $0 [-j WORKERS] MOUNTPOINT" >&2
  exit 2
}

workers=4
while getopts "j:h" opt; do
  case $opt in
    j) [[ $OPTARG =~ ^[1-9][0-9]*$ ]] || usage; workers=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
mnt=$(realpath -e -- "$1") || exit 2
if ! awk -v m="$mnt" '$1 == "quarlofuse" && $2 == m { found = 1 } END { exit !found }' /proc/self/mounts; then
  echo "$mnt is not a quarlofuse mount" >&2
  exit 2
fi

# One batch of paths: each looked up with its attributes read, then the files
# read whole and the links' targets read. Prints "folders D files F bytes B
# links L" and sends the failures to standard error.
walk_batch() {
  local files=() links=() folders=0 bytes=0 line type rest size
  while IFS= read -r -d '' line; do
    type=${line%%/*}
    rest=${line#*/}
    size=${rest%%/*}
    case $type in
      d) folders=$((folders + 1)) ;;
      f) files+=("${rest#*/}") && bytes=$((bytes + size)) ;;
      l) links+=("${rest#*/}") ;;
    esac
  done < <(stat --printf '%F/%s/%n\0' -- "$@" |
    sed -z -e 's,^regular \(empty \)\?file/,f/,' -e 's,^symbolic link/,l/,' -e 's,^directory/,d/,')
  if [ ${#files[@]} -gt 0 ]; then cat -- "${files[@]}" >/dev/null; fi
  if [ ${#links[@]} -gt 0 ]; then readlink -- "${links[@]}" >/dev/null; fi
  echo "folders $folders files ${#files[@]} bytes $bytes links ${#links[@]}"
}
export -f walk_batch

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
sleep 2
start=$EPOCHREALTIME
# find lists every folder (the root included); the workers take the entries
# 64 at a time. Every message on standard error is a failure.
counts=$(find "$mnt" -print0 2>>"$errors" |
  xargs -0 -r -n 64 -P "$workers" bash -c 'walk_batch "$@"' walk 2>>"$errors")
failures=$(grep -c . "$errors")
echo "$counts" | awk -v failures="$failures" -v start="$start" -v end="$EPOCHREALTIME" '
  { folders += $2; files += $4; bytes += $6; links += $8 }
  END {
    printf "Walked %d folders, %d files (%d bytes), %d links in %.1f s; %d failures\n",
           folders, files, bytes, links, end - start, failures
  }'
if [ "$failures" -gt 0 ]; then
  head -n 100 "$errors" >&2
  exit 1
fi
