#!/usr/bin/env bash
# Lists the C and C++ files under version control that .clang-format would
# change, and exits 1 when there is any. Reformat one with
#   clang-format-14 -i <file>
#
# Usage: check-format.sh [clang-format binary]   (default clang-format-14)
set -euo pipefail
format=${1:-clang-format-14}
cd "$(dirname "$0")/.."

unformatted=0
while IFS= read -r -d '' file; do
  if ! "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file"
    unformatted=$((unformatted + 1))
  fi
done < <(git ls-files -z -- '*.c' '*.h' '*.cpp')

if [ "$unformatted" -gt 0 ]; then
  echo "$unformatted file(s) not formatted as .clang-format says" >&2
  exit 1
fi
