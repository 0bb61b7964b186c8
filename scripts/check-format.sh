#!/usr/bin/env bash
# Checks that every tracked C/C++ file is formatted as .clang-format says,
# with clang-format 14 (Debian's clang-format-14, installed by scripts/deps.sh).
# Lists the files that are not and exits 1 when there is any; changes nothing.
# To format a file: clang-format-14 -i FILE.
#
#   scripts/check-format.sh            every tracked C/C++ file
#   scripts/check-format.sh FILE...    only these files
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" --version | grep -q "version 14\."; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "check-format: clang-format 14 not found (scripts/deps.sh installs clang-format-14)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi

offenders=()
for f in "${files[@]}"; do
  if ! "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1; then
    offenders+=("$f")
  fi
done

if [ ${#offenders[@]} -gt 0 ]; then
  echo "check-format: ${#offenders[@]} of ${#files[@]} files are not formatted ($formatter -i FILE):" >&2
  printf '  %s\n' "${offenders[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
