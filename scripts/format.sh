#!/usr/bin/env bash
# Formats every C++ file of the tree with the tree's .clang-format settings.
# Usage: scripts/format.sh           rewrites the files in place
#        scripts/format.sh --check   changes nothing; fails naming the files that differ
# The formatter is pinned to clang-format 14 (Debian 12's): other versions lay out code differently.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=""
for c in clang-format-14 clang-format; do
  if command -v "$c" >/dev/null && "$c" --version | grep -q 'version 14\.'; then fmt=$c; break; fi
done
if [ -z "$fmt" ]; then
  echo "clang-format 14 is not installed: run 'bash scripts/deps.sh'" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.c')

if [ "${1:-}" != "--check" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" -i --style=file
  exit 0
fi

# Each file is compared with its formatted form, several at once.
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" bash -c '
  for f; do "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' "$fmt" | sort)
if [ "${#bad[@]}" -gt 0 ]; then
  echo "These files are not formatted:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Format them with: bash scripts/format.sh" >&2
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
