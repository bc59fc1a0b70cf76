#!/usr/bin/env bash
# The daemon's rooms (the folders of quarlod/src and quarlod/include/quarlod, each
# source's room its first folder, "top" for the files directly in them) and the
# includes between them. Prints one line per room, lowest first, with the rooms
# it includes; fails naming the rooms of a circle when the includes form one.
# Usage: scripts/rooms.sh [-v]   (-v also prints every include between rooms)
set -euo pipefail
cd "$(dirname "$0")/.."

room_of() {  # a path below quarlod/src/ or quarlod/include/quarlod/, or an include's target
  case "$1" in
    */*) echo "${1%%/*}" ;;
    *) echo top ;;
  esac
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r f; do
  rel=${f#quarlod/src/}
  rel=${rel#quarlod/include/quarlod/}
  from=$(room_of "$rel")
  while IFS= read -r target; do
    to=$(room_of "$target")
    if [ "$from" != "$to" ]; then
      echo "$from $to $f $target" >>"$edges"
    fi
  done < <(sed -nE 's@^#include [<"]quarlod/([^">]+)[">].*@\1@p' "$f")
done < <(git ls-files -- 'quarlod/src/*' 'quarlod/include/quarlod/*' | grep -E '\.(cpp|hpp)$')

if [ "${1:-}" = "-v" ]; then sort "$edges"; echo; fi

# Kahn's order: a room comes once every room it includes has come.
python3 - "$edges" <<'EOF'
import sys
deps = {}
for line in open(sys.argv[1]):
    a, b = line.split()[:2]
    deps.setdefault(a, set()).add(b)
    deps.setdefault(b, set())
order, left = [], dict(deps)
while left:
    ready = sorted(r for r, d in left.items() if not (d - set(order)))
    if not ready:
        print("circle among:", " ".join(sorted(left)), file=sys.stderr)
        for r in sorted(left):
            print(f"  {r} -> {' '.join(sorted(deps[r] & set(left)))}", file=sys.stderr)
        sys.exit(1)
    for r in ready:
        order.append(r)
        del left[r]
for r in order:
    print(f"{r}: {' '.join(sorted(deps[r])) or '-'}")
EOF
